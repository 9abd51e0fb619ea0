"""A per-user Windows Installer package of the same staged files as the
zip: its WiX source, the rows msitools cannot write, the summary fixed.

It installs into %LOCALAPPDATA%\\Programs\\<name> with no administrator, puts
a shortcut to the launcher in the Start menu, registers the product with
Windows (Settings, Apps), replaces an older version of the same app (one
UpgradeCode per app) and refuses to replace a newer one.

A per-user component's key path is a registry value under HKCU, as Windows
Installer wants for files in the user's profile; each folder is one
component, removed with its folder on uninstall. wixl stamps every build
with a random package code and the build's time: both are set here from
the package's contents, so the same inputs give the same bytes.
"""
import os
import re
import struct
import uuid
from xml.sax.saxutils import quoteattr

from ..app import SCRIPT
from ..refusal import Refusal
from .content import order, read_content

# The namespace of the UpgradeCodes derived from an app's name.
NAMESPACE = uuid.UUID("6f1d3c52-8a43-4c1e-9a57-2b0a8f3e7d41")
# 1980-01-01 00:00:00 UTC as a FILETIME: the zip entries' time too.
FIXED_FILETIME = 119600064000000000
SUMMARY_FMTID = uuid.UUID("F29F85E0-4FF9-1068-AB91-08002B27B3D9").bytes_le
PID_REVISION, PID_CREATED, PID_SAVED = 9, 12, 13
# Enough to hold the summary information's whole property set.
SUMMARY_WINDOW = 4096
VERSION = re.compile(r"(\d+)(?:\.(\d+))?(?:\.(\d+))?")


def product_version(version, label):
    """Windows Installer compares up to three numbers: 255.255.65535."""
    match = VERSION.fullmatch(version)
    parts = [int(p or 0) for p in match.groups()] if match else None
    if not parts or parts[0] > 255 or parts[1] > 255 or parts[2] > 65535:
        raise Refusal(f"{label} {version} is not a version Windows Installer can "
                      "compare: --msi needs up to three numbers, such as 2.1 or 2.1.3.")
    return ".".join(str(p) for p in parts)


def upgrade_code(name, given, label):
    if given:
        try:
            return str(uuid.UUID(given)).upper()
        except ValueError:
            raise Refusal(f"{label} {given} is not a GUID: give one such as "
                          f"{{{str(uuid.uuid4()).upper()}}} and keep it for every version.")
    return str(uuid.uuid5(NAMESPACE, name.casefold())).upper()


def stage(files, folder, exe):
    """Lays out the bundle's files under folder for wixl, empty but for the
    launcher (the source of the shortcut's icon): their bytes go into the
    cabinets written here, not into wixl's."""
    for relative in order(files):
        path = os.path.join(folder, *relative.rstrip("/").split("/"))
        if relative.endswith("/"):
            os.makedirs(path, exist_ok=True)
            continue
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            if relative == exe:
                f.write(read_content(files[relative]))


def source(text):
    # wixl's preprocessor reads $ as the start of a variable: $$ is one $.
    return quoteattr(text.replace("$", "$$"))


def wxs(files, product):
    """({folder: (its Directory id, its component)}, {file key: its path in
    the bundle}, the WiX source: a tree of folders, each a component with
    its files)."""
    tree = {}
    for relative in order(files):
        parts = relative.rstrip("/").split("/")
        node = tree
        for part in parts[:-1] if not relative.endswith("/") else parts:
            node = node.setdefault(part + "/", {})
        if not relative.endswith("/"):
            node[parts[-1]] = relative
    ids = {"folder": 0, "file": 0}
    components, lines = [], []
    key = f"Software\\{product['name']}\\Harbor-Lantern"

    folders, keys = {}, {}

    def folder(node, directory, directory_id, indent):
        number = len(components)
        components.append(f"c{number}")
        folders[directory] = (directory_id, f"c{number}")
        lines.append(f'{indent}<Component Id="c{number}" '
                     f'Guid="{component_guid(product, directory)}">')
        lines.append(f'{indent}  <RegistryValue Root="HKCU" Key={source(key)} '
                     f'Name="c{number}" Type="integer" Value="1" KeyPath="yes"/>')
        for name, relative in sorted(node.items()):
            if isinstance(relative, str):
                ids["file"] += 1
                keys[f'f{ids["file"]}'] = relative
                lines.append(f'{indent}  <File Id="f{ids["file"]}" Name={source(name)} '
                             f'Source={source("files/" + relative)}/>')
        if not node:
            # A folder the zip holds empty: the app may write into it.
            lines.append(f"{indent}  <CreateFolder/>")
        lines.append(f'{indent}  <RemoveFolder Id="r{number}" On="uninstall"/>')
        lines.append(f"{indent}</Component>")
        for name, child in sorted(node.items()):
            if isinstance(child, dict):
                ids["folder"] += 1
                lines.append(f'{indent}<Directory Id="d{ids["folder"]}" '
                             f'Name={source(name[:-1])}>')
                folder(child, directory + name, f'd{ids["folder"]}', indent + "  ")
                lines.append(f"{indent}</Directory>")

    folder(tree, "", "INSTALLDIR", " " * 12)
    menu = len(components)
    components.append(f"c{menu}")
    # The folder of the windowed launcher's error report, taken on uninstall.
    reports = len(components)
    components.append(f"c{reports}")
    refs = "".join(f'<ComponentRef Id="{c}"/>' for c in components)
    folders["<reports>"] = ("reports", f"c{reports}")
    return folders, keys, f"""<?xml version="1.0" encoding="utf-8"?>
<Wix xmlns="http://schemas.microsoft.com/wix/2006/wi">
  <Product Id="{product['product_code']}" Name={source(product['name'])} Language="1033"
      Version="{product['version']}" Manufacturer={source(product['publisher'])}
      UpgradeCode="{product['upgrade_code']}" Codepage="1252">
    <Package InstallerVersion="500" Compressed="yes" InstallScope="perUser"
        Description={source(product['name'])} Manufacturer={source(product['publisher'])}/>
    <MajorUpgrade DowngradeErrorMessage={source(
        f"A newer version of {product['name']} is already installed.")}/>
    <Media Id="1" Cabinet="app.cab" EmbedCab="yes"/>
    <Icon Id="launcher.exe" SourceFile={source("files/" + product["exe"])}/>
    <Property Id="ARPPRODUCTICON" Value="launcher.exe"/>
    <Property Id="ARPNOMODIFY" Value="1"/>
    <Directory Id="TARGETDIR" Name="SourceDir">
      <Directory Id="LocalAppDataFolder">
        <Directory Id="reports" Name={source(product['name'])}>
          <Component Id="c{reports}" Guid="{component_guid(product, '<reports>')}">
            <RegistryValue Root="HKCU" Key={source(key)} Name="reports" Type="integer"
                Value="1" KeyPath="yes"/>
            <RemoveFolder Id="rreports" On="uninstall"/>
          </Component>
        </Directory>
        <Directory Id="ProgramsFolder" Name="Programs">
          <Directory Id="INSTALLDIR" Name={source(product['name'])}>
{chr(10).join(lines)}
          </Directory>
        </Directory>
      </Directory>
      <Directory Id="ProgramMenuFolder">
        <Component Id="c{menu}" Guid="{component_guid(product, '<menu>')}">
          <Shortcut Id="menu" Name={source(product['name'])}
              Target={source("[INSTALLDIR]" + product["exe"])} WorkingDirectory="INSTALLDIR"
              Icon="launcher.exe"/>
          <RegistryValue Root="HKCU" Key={source(key)} Name="menu" Type="integer"
              Value="1" KeyPath="yes"/>
        </Component>
      </Directory>
    </Directory>
    <Feature Id="App" Level="1">{refs}</Feature>
  </Product>
</Wix>
"""


def component_guid(product, folder):
    return str(uuid.uuid5(uuid.UUID(product["upgrade_code"]), "component:" + folder)).upper()


def find(f, needle):
    """The offset of needle's first occurrence in the open file, read a
    megabyte at a time (an MSI may be gigabytes), or -1."""
    f.seek(0)
    offset, tail = 0, b""
    while True:
        data = f.read(1 << 20)
        if not data:
            return -1
        at = (tail + data).find(needle)
        if at >= 0:
            return offset - len(tail) + at
        tail = data[-len(needle):]
        offset += len(data)


def fix_summary(path, revision):
    """Sets the summary information's package code and times in place: wixl
    writes a random code and the time of the build. The stream is small and
    found by its format id; nothing around it moves."""
    with open(path, "r+b") as f:
        at = find(f, SUMMARY_FMTID)
        start = at - 28
        if at < 28:
            return False
        f.seek(start)
        data = bytearray(f.read(SUMMARY_WINDOW))
        at -= start
        if data[0:2] != b"\xfe\xff":
            return False
        section = struct.unpack_from("<I", data, at + 16)[0]
        count = struct.unpack_from("<I", data, section + 4)[0]
        for n in range(count):
            pid, offset = struct.unpack_from("<II", data, section + 8 + 8 * n)
            value = section + offset
            kind = struct.unpack_from("<I", data, value)[0]
            if pid in (PID_CREATED, PID_SAVED) and kind == 0x40:
                struct.pack_into("<Q", data, value + 4, FIXED_FILETIME)
            elif pid == PID_REVISION and kind == 0x1E:
                size = struct.unpack_from("<I", data, value + 4)[0]
                text = ("{" + revision + "}").encode("ascii") + b"\0"
                if size != len(text):
                    return False
                data[value + 8:value + 8 + size] = text
        f.seek(start)
        f.write(data)
    return True


def cache_rows(files, folders, tag):
    """(Directory rows, RemoveFile rows) that name each .pyc the runtime may
    write beside a module it imports, and each __pycache__ folder it may
    make: Python caches what it imports at run time, and an uninstall must
    take that too. wixl has no RemoveFile element, and Wine's msiexec
    ignores rows with wildcards: each file is named."""
    directories, removes, made = [], [], set()
    for relative in order(files):
        head, _, name = relative.rpartition("/")
        folder = head + "/" if head else ""
        if (not name.endswith(".py") or relative == SCRIPT or folder not in folders
                or f"{folder}__pycache__/{name[:-3]}.{tag}.pyc" in files):
            continue
        directory, component = folders[folder]
        cache = folders.get(folder + "__pycache__/", (None,))[0]
        if cache is None:
            cache = f"p{directory}"
            if cache not in made:
                made.add(cache)
                directories.append((cache, directory, "__pycache__"))
                removes.append((f"x{len(removes)}", component, "", cache))
        removes.append((f"x{len(removes)}", component, f"{name[:-3]}.{tag}.pyc", cache))
    return directories, removes


# Where the windowed launcher keeps a failed run's error output:
# %LOCALAPPDATA%\<name>\last-errors.txt.
ERROR_REPORT = "last-errors.txt"


def read_table(path):
    """(the three header lines, rows as lists) of an .idt file."""
    with open(path, encoding="utf-8", newline="") as f:
        lines = f.read().split("\r\n")
    return lines[:3], [line.split("\t") for line in lines[3:] if line]


def write_table(path, head, rows):
    with open(path, "w", encoding="utf-8", newline="") as f:
        f.write("".join(line + "\r\n" for line in head + ["\t".join(r) for r in rows]))
