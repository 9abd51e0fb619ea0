"""What the packer reads of a Windows executable or DLL, with pefile: the
machine it is built for, the DLLs it imports, its fixed file version, its
Authenticode certificate table. The resource writer (resources.py) is the
packer's own: no maintained library rewrites resources in place."""
import struct

import pefile

IMPORT = pefile.DIRECTORY_ENTRY["IMAGE_DIRECTORY_ENTRY_IMPORT"]
RESOURCE = pefile.DIRECTORY_ENTRY["IMAGE_DIRECTORY_ENTRY_RESOURCE"]
SECURITY = pefile.DIRECTORY_ENTRY["IMAGE_DIRECTORY_ENTRY_SECURITY"]


def headers(data):
    """The image's headers, or None for what is no PE file."""
    try:
        return pefile.PE(data=data, fast_load=True)
    except (pefile.PEFormatError, struct.error, ValueError):
        return None


def machine(head):
    """The PE machine field (0x8664 x64, 0xAA64 ARM64, ...), or None; the
    first few KiB of the file are enough."""
    image = headers(head)
    return image.FILE_HEADER.Machine if image else None


def imports(data):
    """The names of the DLLs the module imports."""
    image = headers(data)
    if image is None:
        return []
    try:
        image.parse_data_directories(directories=[IMPORT], import_dllnames_only=True)
    except (pefile.PEFormatError, struct.error, ValueError):
        return []
    return [entry.dll.decode("ascii", "replace")
            for entry in getattr(image, "DIRECTORY_ENTRY_IMPORT", [])]


def fixed_version(data):
    """(the high and the low 32 bits) of the module's fixed file version,
    or None."""
    image = headers(data)
    if image is None:
        return None
    try:
        image.parse_data_directories(directories=[RESOURCE])
    except (pefile.PEFormatError, struct.error, ValueError):
        return None
    found = getattr(image, "VS_FIXEDFILEINFO", None)
    return (found[0].FileVersionMS, found[0].FileVersionLS) if found else None


def certificate_table(data):
    """The bytes of the Authenticode certificate table, or None. Its
    directory entry holds a file offset, not an address."""
    image = headers(data)
    if image is None or len(image.OPTIONAL_HEADER.DATA_DIRECTORY) <= SECURITY:
        return None
    entry = image.OPTIONAL_HEADER.DATA_DIRECTORY[SECURITY]
    if not entry.Size:
        return None
    return data[entry.VirtualAddress:entry.VirtualAddress + entry.Size]
