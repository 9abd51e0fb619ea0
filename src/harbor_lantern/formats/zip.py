"""The zip the user unpacks, and its .sha256.

Entries are written in a fixed order, each file with a time taken from its
content (content_time), no owner and the same permission bits for every
file and every folder, so the same inputs give the same bytes on any
machine.
Memory stays bounded whatever the size of the app: the work is cut into
chunks of at most CHUNK input bytes that a pool of threads compresses at
most WINDOW bytes ahead of the writer, and the SHA-256 is taken as the
bytes are written. A file larger than one chunk has its CRC and sizes,
known only at its end, after its data in a data descriptor.
CRC and sizes, known only at its end, follow its data in a data descriptor.
Entries of the runtime's zip that are already deflated or stored are copied
with their compressed bytes, checked against their CRC on the way; only
--compression small deflates them again, as python.org's zip is not
compressed at the highest level, and keeps python.org's bytes where they
are smaller.

ZIP64 records (APPNOTE 4.5, 4.3.14-4.3.15) are written only where the plain
format ends: more than 65,535 entries, or a size or offset at or above
4 GiB. zipfile can neither copy compressed bytes nor compress in parallel,
so the few records of the format are written here.
"""
import hashlib
import os
import struct
import tempfile
from collections import deque
from concurrent.futures import ThreadPoolExecutor
from dataclasses import dataclass

from zlib_ng import zlib_ng as zlib

from ..refusal import Refusal
from ..report import silent
from .content import (DOS_DATE, DOS_TIME, Member, content_time, dos_stamp, order,
                      total_size)
from .deflate import (COMPRESSIONS, compress_chunk, compress_whole,
                      crc32_combine)

# The largest member of the runtime's zip that small deflates again, in
# memory as one piece.
RECOMPRESSED = 64 << 20
CHUNK = 4 << 20
WINDOW = 64 << 20
# Entries waiting at once, whatever their size: many tiny files cost memory
# for their bookkeeping too.
MAX_AHEAD = 4096
MSDOS_DIRECTORY = 0x10
MADE_ON_UNIX = 3 << 8
UNIX_FILE = 0o100644
UNIX_DIRECTORY = 0o040755
UTF8_NAMES = 0x800
DATA_DESCRIPTOR = 0x08
LIMIT = 0xFFFFFFFF
MAX_ENTRIES = 0xFFFF
ZIP64_EXTRA = 0x0001


class Output:
    """The zip being written: where it is, and its SHA-256 so far."""

    def __init__(self, f):
        self.f, self.offset, self.digest = f, 0, hashlib.sha256()

    def write(self, data):
        self.f.write(data)
        self.digest.update(data)
        self.offset += len(data)


@dataclass
class Entry:
    name: bytes
    flags: int
    content: object
    size: int
    chunks: int       # 0: written by the writer itself (a folder, a member)
    folder: bool
    offset: int = 0
    crc: int = 0
    compressed: int = 0
    method: int = 8
    zip64: bool = False  # sizes in ZIP64 form in its local header
    stamp: tuple = (DOS_TIME, DOS_DATE)


def local_header(entry, crc, compressed, size):
    version = 45 if entry.zip64 else 20 if entry.method == 8 or entry.folder else 10
    extra = b""
    if entry.zip64:
        extra = struct.pack("<HHQQ", ZIP64_EXTRA, 16, size, compressed)
        compressed = size = LIMIT
    return struct.pack("<IHHHHHIIIHH", 0x04034B50, version, entry.flags, entry.method,
                       *entry.stamp, crc, compressed, size, len(entry.name),
                       len(extra)) + entry.name + extra


def central_record(entry):
    fields, compressed, size, offset = [], entry.compressed, entry.size, entry.offset
    if entry.zip64 or size >= LIMIT:
        fields.append(size)
        size = LIMIT
    if entry.zip64 or compressed >= LIMIT:
        fields.append(compressed)
        compressed = LIMIT
    if offset >= LIMIT:
        fields.append(offset)
        offset = LIMIT
    extra = (struct.pack("<HH", ZIP64_EXTRA, 8 * len(fields))
             + b"".join(struct.pack("<Q", v) for v in fields)) if fields else b""
    version = 45 if fields else 20 if entry.method == 8 or entry.folder else 10
    # "Made on Unix", with the mode in the high half of the attributes and the
    # DOS ones in the low: Info-ZIP's unzip reads the names of entries made on
    # MS-DOS in the DOS code page, UTF-8 flag or not; every reader takes these.
    attributes = (UNIX_DIRECTORY << 16 | MSDOS_DIRECTORY if entry.folder
                  else UNIX_FILE << 16)
    return struct.pack("<IHHHHHHIIIHHHHHII", 0x02014B50, MADE_ON_UNIX | version, version,
                       entry.flags, entry.method, *entry.stamp, entry.crc,
                       compressed, size, len(entry.name), len(extra), 0, 0, 0,
                       attributes, offset) + entry.name + extra


def members(path):
    """[(name, unpacked size, compressed size)] of each file of a zip, read
    from its central directory alone: a zip of 20,000 files is read in a
    few hundredths of a second, as its report needs."""
    with open(path, "rb") as f:
        f.seek(0, os.SEEK_END)
        f.seek(max(0, f.tell() - 22 - 0xFFFF))
        tail = f.read()
        at = tail.rfind(b"PK\x05\x06")
        if at < 0:
            raise ValueError(f"{path} has no end of central directory")
        count, size, start = struct.unpack_from("<HII", tail, at + 10)
        if LIMIT in (size, start) or count == MAX_ENTRIES:
            locator = tail.rfind(b"PK\x06\x07", 0, at)
            f.seek(struct.unpack_from("<Q", tail, locator + 8)[0])
            count, size, start = struct.unpack_from("<QQQ", f.read(56), 32)
        f.seek(start)
        central = f.read(size)
    found, at = [], 0
    while at < len(central):
        flags, compressed, unpacked, length, extra, comment = struct.unpack_from(
            "<H10xIIHHH", central, at + 8)
        name = central[at + 46:at + 46 + length].decode(
            "utf-8" if flags & UTF8_NAMES else "cp437")
        if LIMIT in (compressed, unpacked):
            wide = iter(zip64_fields(central[at + 46 + length:at + 46 + length + extra]))
            unpacked = next(wide) if unpacked == LIMIT else unpacked
            compressed = next(wide) if compressed == LIMIT else compressed
        if not name.endswith("/"):
            found.append((name, unpacked, compressed))
        at += 46 + length + extra + comment
    return found


def zip64_fields(extra):
    at = 0
    while at + 4 <= len(extra):
        kind, length = struct.unpack_from("<HH", extra, at)
        if kind == ZIP64_EXTRA:
            return struct.unpack_from(f"<{length // 8}Q", extra, at + 4)
        at += 4 + length
    return ()


def end_records(out, count, start, size):
    if count > MAX_ENTRIES or start >= LIMIT or size >= LIMIT:
        at = out.offset
        out.write(struct.pack("<IQHHIIQQQQ", 0x06064B50, 44, 45, 45, 0, 0, count, count,
                              size, start))
        out.write(struct.pack("<IIQI", 0x07064B50, 0, at, 1))
    out.write(struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, min(count, MAX_ENTRIES),
                          min(count, MAX_ENTRIES), min(size, LIMIT), min(start, LIMIT), 0))


def copy_member(out, entry):
    """Writes a member of another zip with its compressed bytes, inflating
    them on the way only to check its CRC."""
    member = entry.content
    label = f"{member.archive} at {member.name}"
    with open(member.archive, "rb") as f:
        f.seek(member.header_offset)
        header = f.read(30)
        if len(header) < 30 or header[:4] != b"PK\3\4":
            raise Refusal(f"{label} is damaged (no local header): download it again.")
        name_length, extra_length = struct.unpack_from("<HH", header, 26)
        f.seek(member.header_offset + 30 + name_length + extra_length)
        out.write(local_header(entry, member.crc, member.compressed_size, member.size))
        inflater = zlib.decompressobj(-15) if member.method == 8 else None
        crc, size, left = 0, 0, member.compressed_size
        while left:
            block = f.read(min(left, CHUNK // 4))
            if not block:
                raise Refusal(f"{label} is cut short: download it again.")
            left -= len(block)
            out.write(block)
            try:
                plain = inflater.decompress(block) if inflater else block
            except zlib.error:
                crc = None
                break
            crc, size = zlib.crc32(plain, crc), size + len(plain)
    if (crc, size) != (member.crc, member.size):
        raise Refusal(f"{label} does not match its CRC: download it again.")


def entries(top, files, recompress=False):
    for relative in order(files):
        content = files[relative]
        name = f"{top}/{relative}"
        try:
            encoded, flags = name.encode("ascii"), 0
        except UnicodeEncodeError:
            encoded, flags = name.encode("utf-8"), UTF8_NAMES
        folder = relative.endswith("/")
        if folder:
            yield Entry(encoded, flags, None, 0, 0, True, method=0)
        elif isinstance(content, Member) and not (recompress and content.size
                                                  <= RECOMPRESSED):
            yield Entry(encoded, flags, content, content.size, 0, False,
                        crc=content.crc, compressed=content.compressed_size,
                        method=content.method,
                        zip64=max(content.size, content.compressed_size) >= LIMIT,
                        stamp=dos_stamp(content_time(content.crc, content.size)))
        elif isinstance(content, Member):
            yield Entry(encoded, flags, content, content.size, 1, False)
        else:
            size = len(content) if isinstance(content, bytes) else os.path.getsize(content)
            chunks = 1 if size <= CHUNK else -(-size // CHUNK)
            entry = Entry(encoded, flags, content, size, chunks, False)
            if chunks > 1:
                entry.flags |= DATA_DESCRIPTOR
                # Deflate's worst case grows the data a little: 4 GiB is
                # reached a little before the input reaches it.
                entry.zip64 = size + (size >> 11) + 4096 >= LIMIT
            yield entry


def tasks(top, files, compression):
    """(entry, chunk index, work to submit, input bytes) in the zip's order."""
    for entry in entries(top, files, recompress=compression.every_byte):
        if entry.chunks == 0:
            yield entry, 0, None, 0
        elif entry.chunks == 1:
            yield entry, 0, (compress_whole, entry.content, compression), entry.size
        else:
            for i in range(entry.chunks):
                length = min(CHUNK, entry.size - i * CHUNK)
                last = i == entry.chunks - 1
                yield entry, i, (compress_chunk, entry.content, i * CHUNK, length,
                                 last, compression), length


@dataclass
class Known:
    """A result taken from what was kept, standing for the work's."""
    value: tuple

    def result(self):
        return self.value


def write_entries(out, top, files, compression_name, done, kept=None):
    """kept: where deflated bytes are kept between packs (get and put), or
    None."""
    compression = COMPRESSIONS[compression_name]
    central = bytearray()
    count, consumed = 0, 0
    with ThreadPoolExecutor(max_workers=os.cpu_count() or 1) as pool:
        ahead, ahead_bytes, source = deque(), 0, tasks(top, files, compression)
        try:
            while True:
                for entry, index, work, size in source:
                    known = kept and entry.chunks == 1 and kept.get(entry.content,
                                                                    compression_name)
                    future = Known(known) if known else pool.submit(*work) if work else None
                    ahead.append((entry, index, future, size))
                    ahead_bytes += size
                    if ahead_bytes >= WINDOW or len(ahead) >= MAX_AHEAD:
                        break
                if not ahead:
                    break
                entry, index, future, size = ahead.popleft()
                ahead_bytes -= size
                consumed += size or (entry.size if index == 0 else 0)
                done(consumed)
                if index == 0:
                    entry.offset = out.offset
                    count += 1
                if entry.folder:
                    out.write(local_header(entry, 0, 0, 0))
                elif future is None:
                    copy_member(out, entry)
                elif entry.chunks == 1:
                    # Its size as read, should the file have changed since.
                    entry.crc, entry.method, data, entry.size = future.result()
                    if kept and not isinstance(future, Known):
                        kept.put(entry.content, compression_name, future.result())
                    entry.stamp = dos_stamp(content_time(entry.crc, entry.size))
                    member = entry.content if isinstance(entry.content, Member) else None
                    if member and entry.crc != member.crc:
                        raise Refusal(f"{member.archive} at {member.name} does not match "
                                      "its CRC: download it again.")
                    if member and member.compressed_size <= len(data):
                        # python.org's own deflate was as small: copied as it is.
                        entry.method, entry.compressed = member.method, member.compressed_size
                        copy_member(out, entry)
                    else:
                        entry.compressed = len(data)
                        out.write(local_header(entry, entry.crc, entry.compressed,
                                               entry.size))
                        out.write(data)
                else:
                    crc, data = future.result()
                    if index == 0:
                        # Its header comes before its CRC is known: the first
                        # chunk's stands for it (only sources need the time
                        # to change, and they are rarely this large).
                        entry.stamp = dos_stamp(content_time(crc, entry.size))
                        out.write(local_header(entry, 0, 0, 0))
                    entry.crc = crc if index == 0 else crc32_combine(
                        entry.crc, crc, min(CHUNK, entry.size - index * CHUNK))
                    entry.compressed += len(data)
                    out.write(data)
                    if index < entry.chunks - 1:
                        continue
                    out.write(struct.pack("<IIQQ" if entry.zip64 else "<IIII", 0x08074B50,
                                          entry.crc, entry.compressed, entry.size))
                central += central_record(entry)
        except BaseException:
            pool.shutdown(cancel_futures=True)
            raise
    start = out.offset
    out.write(central)
    end_records(out, count, start, len(central))


def write_zip(target, top, files, compression="default", step=None, kept=None):
    """Writes target and target.sha256; returns the SHA-256. files maps each
    path in the bundle to bytes, a source file, a Member of another zip, or
    None for an empty folder."""
    done = step("writing the zip", total_size(files), "bytes") if step else silent
    folder = os.path.dirname(os.path.abspath(target))
    os.makedirs(folder, exist_ok=True)
    # Both are written beside the targets and renamed at the end, the zip
    # last but one: a failure, a full disk among them, never leaves a zip
    # that looks finished.
    handle, partial = tempfile.mkstemp(dir=folder, suffix=".partial")
    sums = partial + ".sha256"
    try:
        try:
            with os.fdopen(handle, "wb") as f:
                out = Output(f)
                write_entries(out, top, files, compression, done, kept)
            done(total_size(files) if step else 0, last=True)
            digest = out.digest.hexdigest()
            # Binary: sha256sum wants a line feed, and Windows' text mode
            # would write CR LF.
            with open(sums, "wb") as f:
                f.write(f"{digest}  {os.path.basename(target)}\n".encode())
        except OSError as error:
            raise Refusal(f"cannot write {target} ({error.strerror or error}): free "
                          "some space or give --out another folder; no zip was written.")
        # mkstemp's file is private to its owner; a zip is not.
        umask = os.umask(0)
        os.umask(umask)
        os.chmod(partial, 0o666 & ~umask)
        os.replace(partial, target)
        os.replace(sums, target + ".sha256")
    except BaseException:
        for leftover in (partial, sums):
            if os.path.exists(leftover):
                os.remove(leftover)
        raise
    return digest
