"""What the packer reads of a Windows executable or DLL: the machine it is
built for and its Authenticode certificate table, with pefile; the DLLs it
imports and its fixed file version, with the reader of the resource writer
(resources.py), the packer's own: no maintained library rewrites resources
in place."""
import struct

import pefile

from ..refusal import Refusal
from . import resources

IMPORT = pefile.DIRECTORY_ENTRY["IMAGE_DIRECTORY_ENTRY_IMPORT"]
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


# The DLLs a module imports and its version are read for every .exe, .dll
# and .pyd a pack declares: there the resource writer's own reader is used,
# which reads only what is asked (pefile parses every section header and
# the whole resource tree first, 10 to 20 times the time per file, which a
# pack of a few hundred binaries would feel).

def imports(data):
    """The names of the DLLs a 64-bit PE file imports."""
    try:
        image = resources.read_image(data, "the module")
        rva, size = image.directory(IMPORT)
        names, at = [], image.offset_of(rva) if size else None
        while at is not None:
            descriptor = struct.unpack_from("<5I", data, at)
            if not any(descriptor):
                break
            start = image.offset_of(descriptor[3])
            names.append(data[start:data.index(b"\0", start)].decode("ascii", "replace"))
            at += 20
        return names
    except (Refusal, ValueError, struct.error):
        return []


def fixed_version(data):
    """(the high and the low 32 bits) of the fixed file version of the
    module's first version resource, whatever its name and language; or
    None."""
    try:
        image = resources.read_image(data, "the DLL")
        languages = next(iter(resources.read_tree(image)[resources.RT_VERSION].values()))
        block, _ = resources.parse_block(next(iter(languages.values())).data)
        return struct.unpack_from("<8xII", block.value)
    except (Refusal, KeyError, ValueError, StopIteration, struct.error):
        return None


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


def security_entry(head):
    """(offset, size) of the certificate table's directory entry, (0, 0)
    for none, or None for what is no PE file; the first few KiB are enough.
    Read for every binary a pack holds, so read directly: pefile would
    parse every section header first."""
    try:
        at = struct.unpack_from("<I", head, 0x3C)[0]
        if head[:2] != b"MZ" or head[at:at + 4] != b"PE\0\0":
            return None
        optional = at + 24
        magic = struct.unpack_from("<H", head, optional)[0]
        if magic not in (0x10B, 0x20B):
            return None
        count_at = optional + (92 if magic == 0x10B else 108)
        if struct.unpack_from("<I", head, count_at)[0] <= SECURITY:
            return 0, 0
        return struct.unpack_from("<II", head, count_at + 4 + 8 * SECURITY)
    except struct.error:
        return None


def is_signed(head):
    """Whether the file carries an Authenticode certificate table."""
    entry = security_entry(head)
    return bool(entry and entry[1])
