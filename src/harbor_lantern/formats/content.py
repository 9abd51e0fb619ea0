"""The content model of a bundle: each path in the zip maps to bytes, a
source file, a Member of another zip (copied with its compressed bytes), or
None for an empty folder. The readers and the file times every format
writing a bundle shares."""
import os
import re
import stat
import struct
import time
import zipfile
from dataclasses import dataclass

from zlib_ng import zlib_ng as zlib

from ..refusal import Refusal

# 1980-01-01 00:00:00, the earliest time a zip entry can carry: a folder's.
DOS_TIME, DOS_DATE = 0, (1 << 5) | 1
EPOCH_1980 = 315532800
# The times a file can get: 20 years from 1980, in the 2 seconds a DOS time
# counts.
SPAN = 20 * 365 * 24 * 3600 // 2


@dataclass(frozen=True)
class Member:
    """An entry of a zip file on disk, to be copied with its compressed bytes."""
    archive: str
    name: str
    header_offset: int
    method: int
    crc: int
    compressed_size: int
    size: int


def read_content(content, size=None):
    """The bytes of an entry's content (all of them, or the first size)."""
    if content is None:
        return b""
    if isinstance(content, bytes):
        return content if size is None else content[:size]
    if isinstance(content, Member):
        with zipfile.ZipFile(content.archive) as archive, archive.open(content.name) as f:
            return f.read(-1 if size is None else size)
    with open(content, "rb") as f:
        return f.read(-1 if size is None else size)


def on_disk(content, folder, path):
    """A file a tool can read the content at: its own source file, or a copy
    written under folder at path (the path in the bundle)."""
    if isinstance(content, str):
        return content
    target = os.path.join(folder, *path.split("/"))
    os.makedirs(os.path.dirname(target), exist_ok=True)
    with open(target, "wb") as f:
        f.write(read_content(content))
    return target


def order(files):
    """Depth first, names sorted at each level; a folder is an entry only
    when it is empty."""
    names = sorted(files, key=lambda n: n.rstrip("/").split("/"))
    folders = {n[:i + 1] for n in names for i, c in enumerate(n.rstrip("/")) if c == "/"}
    return [n for n in names if not (n.endswith("/") and n in folders)]



def total_size(files):
    """The bytes of all the contents of a bundle, as they will be read."""
    return sum(len(c) if isinstance(c, bytes) else c.size if isinstance(c, Member)
               else os.path.getsize(c) if c else 0 for c in files.values())



def size_of(content):
    if isinstance(content, bytes):
        return len(content)
    if isinstance(content, Member):
        return content.size
    return os.path.getsize(content)


def content_time(crc, size):
    """Seconds since 1970 for a file of this CRC-32 and size. Python's
    timestamp-based caches (the __pycache__ a runtime writes as it runs)
    trust a .pyc whose source has the time and size it recorded: one fixed
    time for every file would let a module edited to the same size run its
    old code after an upgrade unpacked or installed over the old version.
    The same bytes still get the same time, so packs stay reproducible."""
    slot = zlib.crc32(struct.pack("<IQ", crc, size)) % SPAN
    return EPOCH_1980 + 2 * slot


def dos_stamp(seconds):
    """(DOS time, DOS date) of seconds since 1970, in UTC."""
    t = time.gmtime(seconds)
    return (t.tm_hour << 11 | t.tm_min << 5 | t.tm_sec // 2,
            (t.tm_year - 1980) << 9 | t.tm_mon << 5 | t.tm_mday)


def read_zip_entries(path, label):
    """(relative path, content) of each entry: a Member, copied into the zip
    with its compressed bytes, or bytes for one compressed some other way.
    An entry that would land outside the runtime folder is refused, never
    extracted."""
    try:
        archive = zipfile.ZipFile(path)
    except (zipfile.BadZipFile, OSError) as error:
        raise Refusal(f"{label} cannot be read as a zip ({error}): name the "
                      "embeddable zip as downloaded.")
    entries = []
    with archive:
        for info in archive.infolist():
            name = info.filename.replace("\\", "/")
            parts = name.rstrip("/").split("/")
            if name.startswith("/") or re.match(r"[A-Za-z]:", name) or ".." in parts:
                raise Refusal(f"{label} has an entry {info.filename} that points "
                              "outside its folder: use the zip as downloaded.")
            if stat.S_ISLNK(info.external_attr >> 16):
                raise Refusal(f"{label} has a link {info.filename}: use the zip as "
                              "downloaded.")
            relative = "/".join(p for p in parts if p not in ("", "."))
            if not relative:
                continue
            if info.is_dir():
                entries.append((relative + "/", None))
            elif info.compress_type in (zipfile.ZIP_STORED, zipfile.ZIP_DEFLATED) \
                    and not info.flag_bits & 1:
                entries.append((relative, Member(
                    os.path.abspath(path), info.filename, info.header_offset,
                    info.compress_type, info.CRC, info.compress_size, info.file_size)))
            else:
                try:
                    entries.append((relative, archive.read(info)))
                except (zipfile.BadZipFile, OSError, EOFError) as error:
                    raise Refusal(f"{label} is damaged at {info.filename} ({error}): "
                                  "download it again.")
    return entries
