"""A per-user Windows Installer package of the same staged files as the zip,
built by wixl (msitools), which builds MSI files on any OS.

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
import hashlib
import os
import re
import shutil
import struct
import subprocess
import uuid
import zlib
from xml.sax.saxutils import quoteattr

from .app import SCRIPT
from .progress import silent
from .archive import content_time, order, read_content, total_size
from .refusal import Refusal

# The namespace of the UpgradeCodes derived from an app's name.
NAMESPACE = uuid.UUID("6f1d3c52-8a43-4c1e-9a57-2b0a8f3e7d41")
# 1980-01-01 00:00:00 UTC as a FILETIME: the zip entries' time too.
FIXED_FILETIME = 119600064000000000
SUMMARY_FMTID = uuid.UUID("F29F85E0-4FF9-1068-AB91-08002B27B3D9").bytes_le
PID_REVISION, PID_CREATED, PID_SAVED = 9, 12, 13
VERSION = re.compile(r"(\d+)(?:\.(\d+))?(?:\.(\d+))?")


def wixl():
    path = shutil.which("wixl")
    if path is None:
        raise Refusal("--msi needs wixl, the MSI builder of msitools: install it "
                      "(apt install wixl, dnf install msitools, brew install msitools, "
                      "or MSYS2's mingw-w64-x86_64-msitools on Windows).")
    return path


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


def stage(files, folder, done=silent):
    """Writes the bundle's files under folder, each with the time its entry
    in the zip has, as the cabinet stores each file's time and the
    installer gives it to the installed file; returns the SHA-256 of names
    and contents."""
    digest, staged = hashlib.sha256(), 0
    for relative in order(files):
        path = os.path.join(folder, *relative.rstrip("/").split("/"))
        digest.update(relative.encode() + b"\0")
        if relative.endswith("/"):
            os.makedirs(path, exist_ok=True)
            continue
        os.makedirs(os.path.dirname(path), exist_ok=True)
        data = read_content(files[relative])
        staged += len(data)
        done(staged)
        digest.update(hashlib.sha256(data).digest())
        with open(path, "wb") as f:
            f.write(data)
        stamp = content_time(zlib.crc32(data), len(data))
        os.utime(path, (stamp, stamp))
    return digest


def source(text):
    return quoteattr(text)


def wxs(files, product):
    """The WiX source: a tree of folders, each a component with its files;
    and {folder: (its Directory id, its component)}."""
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

    folders = {}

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
    return folders, f"""<?xml version="1.0" encoding="utf-8"?>
<Wix xmlns="http://schemas.microsoft.com/wix/2006/wi">
  <Product Id="{product['product_code']}" Name={source(product['name'])} Language="1033"
      Version="{product['version']}" Manufacturer={source(product['publisher'])}
      UpgradeCode="{product['upgrade_code']}" Codepage="1252">
    <Package InstallerVersion="500" Compressed="yes" InstallScope="perUser"
        Description={source(product['name'])} Manufacturer={source(product['publisher'])}/>
    <MajorUpgrade DowngradeErrorMessage={source(
        f"A newer version of {product['name']} is already installed.")}/>
    <Media Id="1" Cabinet="app.cab" EmbedCab="yes"/>
    <Icon Id="launcher.exe" SourceFile="files/Harbor-Lantern.exe"/>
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
              Target="[INSTALLDIR]Harbor-Lantern.exe" WorkingDirectory="INSTALLDIR"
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


def fix_summary(path, revision):
    """Sets the summary information's package code and times in place: wixl
    writes a random code and the time of the build. The stream is small and
    found by its format id; nothing around it moves."""
    with open(path, "r+b") as f:
        data = bytearray(f.read())
        at = data.find(SUMMARY_FMTID)
        start = at - 28
        if at < 28 or data[start:start + 2] != b"\xfe\xff":
            return False
        section = start + struct.unpack_from("<I", data, at + 16)[0]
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
        f.seek(0)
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


def remove_caches(built, folder, files, folders, product):
    """Adds cache_rows, and a row that takes the windowed launcher's error
    report, to the tables wixl wrote, with msitools' own tools."""
    directories, removes = cache_rows(files, folders, product["cache_tag"])
    removes.append(("report", folders["<reports>"][1], ERROR_REPORT, "reports"))
    tables = os.path.join(folder, "tables")
    os.makedirs(tables, exist_ok=True)
    subprocess.run(["msidump", "-d", tables, "-t", built], check=True,
                   capture_output=True)
    for name, rows in (("Directory", directories),
                       ("RemoveFile", [(*row, "2") for row in removes])):
        with open(os.path.join(tables, f"{name}.idt"), "a", encoding="utf-8",
                  newline="\r\n") as f:
            f.writelines("\t".join(row) + "\n" for row in rows)
    result = subprocess.run(["msibuild", built, "-i", os.path.join(tables, "Directory.idt"),
                             "-i", os.path.join(tables, "RemoveFile.idt")],
                            capture_output=True, text=True)
    if result.returncode != 0:
        raise Refusal("msibuild could not add the rows that remove Python's caches on "
                      f"uninstall ({result.stderr.strip() or result.returncode}).")


def build(files, target, product, scratch, reporter=None):
    """Writes the MSI of files (the bundle's, by their path in it) to target.
    product: name, version, publisher, upgrade_code."""
    folder = os.path.join(scratch, "msi")
    done = silent
    if reporter:
        done = reporter.step("staging the MSI's files", total_size(files), "bytes")
    digest = stage(files, os.path.join(folder, "files"), done)
    # A new product code for each version and content, as a major upgrade
    # needs; the package code follows it.
    digest.update(product["version"].encode())
    product = dict(product, product_code=str(uuid.uuid5(
        uuid.UUID(product["upgrade_code"]), digest.hexdigest())).upper())
    folders, source_text = wxs(files, product)
    with open(os.path.join(folder, "app.wxs"), "w", encoding="utf-8") as f:
        f.write(source_text)
    built = os.path.join(folder, "app.msi")
    # wixl says nothing while it works, for minutes on a big app: the time
    # it has taken is what there is to show.
    waited = reporter.step("building the MSI with wixl", 0) if reporter else silent
    with subprocess.Popen([wixl(), "-a", "x64", "-o", built, "app.wxs"], cwd=folder,
                          stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                          text=True) as running:
        while True:
            try:
                errors = running.communicate(timeout=0.5)[1]
                break
            except subprocess.TimeoutExpired:
                waited(0)
    result = subprocess.CompletedProcess(running.args, running.returncode, "", errors)
    if result.returncode != 0:
        reason = (result.stderr.strip().splitlines() or [f"exit {result.returncode}"])[-1]
        raise Refusal(f"wixl could not build the MSI ({reason}): a name outside the "
                      "Latin letters of code page 1252 is one cause; rename it.")
    remove_caches(built, folder, files, folders, product)
    fix_summary(built, str(uuid.uuid5(uuid.UUID(product["product_code"]), "package"))
                .upper())
    shutil.move(built, target)
    return target
