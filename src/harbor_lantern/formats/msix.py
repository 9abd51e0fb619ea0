"""An MSIX package: a zip (in the Open Packaging Conventions' naming) of
the app's files and AppxManifest.xml, with AppxBlockMap.xml giving the
SHA-256 of every 64 KiB block of every file and [Content_Types].xml. Each
file is deflated a block at a time, each block ending on a full flush, so
the block map can give each block's compressed size, and written as it is
read: a file of any size takes a block's memory. Every time stamp is the
zip's earliest, so the same files give the same bytes."""
import base64
import hashlib
import struct
import urllib.parse
import zipfile
from xml.sax.saxutils import quoteattr

from zlib_ng import zlib_ng as zlib

from .content import DOS_DATE, DOS_TIME, Member
from .zip import LIMIT, ZIP64_EXTRA

BLOCK = 64 * 1024
MANIFEST = "AppxManifest.xml"
BLOCK_MAP = "AppxBlockMap.xml"
CONTENT_TYPES = "[Content_Types].xml"
# Names the package format keeps for itself, at its top.
RESERVED = {n.casefold() for n in (MANIFEST, BLOCK_MAP, CONTENT_TYPES, "AppxSignature.p7x",
                                    "AppxMetadata")}
TYPES = {"exe": "application/x-msdownload", "dll": "application/x-msdownload",
         "pyd": "application/x-msdownload", "png": "image/png", "ico": "image/vnd.microsoft.icon",
         "xml": "application/xml", "json": "application/json", "txt": "text/plain",
         "py": "text/plain", "zip": "application/x-zip-compressed"}
OTHER = "application/octet-stream"
DATA_DESCRIPTOR = 0x08
UTF8 = 0x800


def part_name(path):
    """The path as a zip entry of a package names it: percent-encoded UTF-8
    (the format's own files by their names). The packaging SDK encodes the
    sub-delimiters too (tzdata's Etc/GMT+0 is Etc/GMT%2B0) and refuses a
    package whose entry names the file otherwise than its block map does."""
    if path in (MANIFEST, BLOCK_MAP, CONTENT_TYPES):
        return path
    return urllib.parse.quote(path, safe="/-._~")


def chunks(content):
    """The content a block at a time, never all of it at once."""
    if isinstance(content, bytes):
        for at in range(0, len(content), BLOCK):
            yield content[at:at + BLOCK]
        return
    if isinstance(content, Member):
        with zipfile.ZipFile(content.archive) as archive, archive.open(content.name) as f:
            yield from iter(lambda: f.read(BLOCK), b"")
        return
    with open(content, "rb") as f:
        yield from iter(lambda: f.read(BLOCK), b"")


class Writer:
    def __init__(self, f):
        self.f, self.offset, self.central, self.block_map = f, 0, [], []

    def write(self, data):
        self.f.write(data)
        self.offset += len(data)

    def add(self, path, content, mapped=True):
        """Writes one file; with mapped, its blocks go into the block map."""
        name = part_name(path).encode()
        offset, crc, size, written, blocks = self.offset, 0, 0, 0, []
        header = struct.pack("<IHHHHHIIIHH", 0x04034B50, 45, DATA_DESCRIPTOR | UTF8, 8,
                             DOS_TIME, DOS_DATE, 0, 0, 0, len(name), 0) + name
        self.write(header)
        deflater = zlib.compressobj(9, zlib.DEFLATED, -15)
        pending = None
        for block in chunks(content):
            if pending is not None:
                written += self.block(deflater, pending, blocks, zlib.Z_FULL_FLUSH)
            crc = zlib.crc32(block, crc)
            size += len(block)
            pending = block
        written += self.block(deflater, pending or b"", blocks, zlib.Z_FINISH)
        if size == 0:
            blocks = []
        self.write(struct.pack("<IIQQ", 0x08074B50, crc, written, size))
        self.central.append((name, crc, written, size, offset))
        if mapped:
            self.block_map.append((path.replace("/", "\\"), size, len(header), blocks))

    def block(self, deflater, data, blocks, flush):
        out = deflater.compress(data) + deflater.flush(flush)
        self.write(out)
        blocks.append((base64.b64encode(hashlib.sha256(data).digest()).decode(), len(out)))
        return len(out)

    def finish(self):
        start = self.offset
        for name, crc, compressed, size, offset in self.central:
            extra = struct.pack("<HHQQQ", ZIP64_EXTRA, 24, size, compressed, offset)
            self.write(struct.pack("<IHHHHHHIIIHHHHHII", 0x02014B50, 45, 45,
                                   DATA_DESCRIPTOR | UTF8, 8, DOS_TIME, DOS_DATE, crc,
                                   LIMIT, LIMIT, len(name), len(extra), 0, 0, 0, 0, LIMIT)
                       + name + extra)
        end, count = self.offset, len(self.central)
        self.write(struct.pack("<IQHHIIQQQQ", 0x06064B50, 44, 45, 45, 0, 0, count, count,
                               end - start, start))
        self.write(struct.pack("<IIQI", 0x07064B50, 0, end, 1))
        self.write(struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, 0xFFFF, 0xFFFF, LIMIT, LIMIT, 0))


def block_map_xml(files):
    lines = ['<?xml version="1.0" encoding="UTF-8" standalone="no"?>',
             '<BlockMap xmlns="http://schemas.microsoft.com/appx/2010/blockmap" '
             'HashMethod="http://www.w3.org/2001/04/xmlenc#sha256">']
    for name, size, header, blocks in files:
        lines.append(f"<File Name={quoteattr(name)} Size=\"{size}\" LfhSize=\"{header}\">"
                     + "".join(f'<Block Hash="{h}" Size="{n}"/>' for h, n in blocks)
                     + "</File>")
    lines.append("</BlockMap>")
    return "\r\n".join(lines).encode()


def content_types_xml(paths):
    """A type for each extension, and one for each file without one."""
    defaults, overrides = {}, []
    for path in paths:
        name = path.rsplit("/", 1)[-1]
        extension = name.rsplit(".", 1)[1].lower() if "." in name.strip(".") else None
        if extension and all(c.isalnum() or c in "-_" for c in extension):
            defaults.setdefault(extension, TYPES.get(extension, OTHER))
        else:
            overrides.append(("/" + part_name(path), OTHER))
    overrides += [("/" + MANIFEST, "application/vnd.ms-appx.manifest+xml"),
                  ("/" + BLOCK_MAP, "application/vnd.ms-appx.blockmap+xml")]
    defaults.pop("xml", None)
    return ('<?xml version="1.0" encoding="UTF-8" standalone="no"?>\r\n'
            '<Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">'
            '<Default Extension="xml" ContentType="application/xml"/>'
            + "".join(f'<Default Extension={quoteattr(e)} ContentType="{t}"/>'
                      for e, t in sorted(defaults.items()))
            + "".join(f'<Override PartName={quoteattr(p)} ContentType="{t}"/>'
                      for p, t in overrides)
            + "</Types>").encode()


def write_msix(target, files, manifest, step=None):
    """Writes the package of files ({path: content}, folders left out: a
    package holds files only) with its manifest (bytes) at target."""
    paths = sorted((p for p, c in files.items() if not p.endswith("/") and c is not None),
                   key=lambda p: p.split("/"))
    done = step("writing the MSIX", len(paths)) if step else None
    with open(target, "wb") as f:
        writer = Writer(f)
        for number, path in enumerate(paths, 1):
            writer.add(path, files[path])
            if done:
                done(number)
        writer.add(MANIFEST, manifest)
        writer.add(BLOCK_MAP, block_map_xml(writer.block_map), mapped=False)
        writer.add(CONTENT_TYPES, content_types_xml(paths), mapped=False)
        writer.finish()
    if done:
        done(len(paths), last=True)


def reserved(files):
    """The paths of files that the package format keeps for itself."""
    return sorted(p for p in files if p.split("/")[0].casefold() in RESERVED)


def settle_time(path, name):
    """Gives a file that a signing tool added (AppxSignature.p7x, stamped
    with the time it was signed) the package's one time stamp, in its local
    header and its central record: the signature covers neither, and the
    same inputs then give the same bytes."""
    with zipfile.ZipFile(path) as archive:
        info = archive.getinfo(name)
        start = archive.start_dir
    with open(path, "r+b") as f:
        f.seek(info.header_offset)
        if f.read(4) != b"PK\x03\x04":
            return
        f.seek(info.header_offset + 10)
        f.write(struct.pack("<HH", DOS_TIME, DOS_DATE))
        f.seek(start)
        directory, at = f.read(), 0
        while directory[at:at + 4] == b"PK\x01\x02":
            length, extra, comment = struct.unpack_from("<HHH", directory, at + 28)
            if directory[at + 46:at + 46 + length] == name.encode():
                f.seek(start + at + 12)
                f.write(struct.pack("<HH", DOS_TIME, DOS_DATE))
                return
            at += 46 + length + extra + comment


def member(path, name):
    """The bytes of one file of a package, by its name in the zip."""
    with zipfile.ZipFile(path) as archive:
        return archive.read(name)
