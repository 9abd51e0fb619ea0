"""The MSI's files as MSZIP cabinets ([MS-CAB]), written here as a stream:
wixl builds its cabinet in memory, several times the size of the app, so
the packer has wixl write the database alone and puts these in its place.

Each cabinet holds one folder of whole files, in the order of their
sequence numbers, below CABINET_BYTES of data and 65,535 files, well
inside the format's 2 GiB a folder. Each is written straight into the MSI
as it is compressed (cfb.py). The data is cut into blocks of 32 KiB, each deflated on its own
(a complete deflate stream, which MSZIP allows), by a pool of threads a
bounded window ahead of the writer. The same files give the same bytes:
the compressor is the pinned libdeflate, and each file's time is the one
its zip entry has."""
import struct
import zlib
from collections import deque

import deflate as libdeflate

from ..refusal import Refusal
from .content import content_time, dos_stamp, read_content, size_of
from .deflate import incompressible

BLOCK = 32 << 10
CABINET_BYTES = 128 << 20
MAX_FILES = 65535
# A cabinet's folder counts its blocks in 16 bits: 2 GiB at most.
MAX_FOLDER = 65535 * BLOCK
# Tasks of about a megabyte each compressed ahead of the writer.
WINDOW = 8
MSZIP = 1
LEVEL = 6


def chunks_of(content):
    """The content's bytes, a megabyte at a time: large files are never
    read whole."""
    if isinstance(content, str):
        with open(content, "rb") as f:
            while True:
                data = f.read(1 << 20)
                if not data:
                    return
                yield data
    else:
        yield read_content(content)


def plan(entries):
    """entries: (key, content) in sequence order, sequences from 1. The
    groups of entries, each one cabinet."""
    groups, current, size = [], [], 0
    for key, content in entries:
        length = size_of(content)
        if length > MAX_FOLDER:
            raise Refusal(f"{key} is {length:,} bytes: a cabinet holds at most "
                          f"{MAX_FOLDER:,}, so no MSI can carry it; ship the zip.")
        if current and (size + length > CABINET_BYTES or len(current) == MAX_FILES):
            groups.append(current)
            current, size = [], 0
        current.append((key, content))
        size += length
    if current:
        groups.append(current)
    return groups


def xor_words(data):
    """The XOR of data's little-endian 32-bit words (len(data) % 4 == 0),
    folded as one big number: a word at a time would cost seconds."""
    value, width = int.from_bytes(data, "little"), len(data) * 8
    while width > 32:
        half = (width // 32 + 1) // 2 * 32
        value, width = (value & ((1 << half) - 1)) ^ (value >> half), half
    return value


def checksum(data, seed=0):
    """[MS-CAB]'s checksum: the words XORed, then the 1 to 3 bytes left,
    the first of them highest."""
    whole = len(data) // 4 * 4
    value = seed ^ xor_words(data[:whole])
    rest = 0
    for byte in data[whole:]:
        rest = rest << 8 | byte
    return value ^ rest


def mszip(blocks, store):
    """CFDATA records, each block deflated on its own after MSZIP's "CK"
    (stored when its data would not shrink), with its checksum (readers
    such as gcab check it)."""
    records = []
    for block in blocks:
        packed = b"CK" + libdeflate.deflate_compress(block, 0 if store else LEVEL)
        sizes = struct.pack("<HH", len(packed), len(block))
        records.append(struct.pack("<I", checksum(sizes, checksum(packed))) + sizes + packed)
    return len(records), b"".join(records)


def write(out, group, pool, done):
    """One cabinet of the group's files ((key, content) pairs), into the
    open file out from its position on. The header and the file records
    come first and are filled in once the data is written."""
    names = [key.encode("ascii") for key, _ in group]
    records_at = 36 + 8
    data_at = records_at + sum(16 + len(n) + 1 for n in names)
    base = out.tell()
    out.write(b"\0" * data_at)
    blocks, stamps, carry, ahead = 0, [], b"", deque()

    def emit(final=False):
        nonlocal blocks
        while len(ahead) > (0 if final else WINDOW):
            count, records = ahead.popleft().result()
            out.write(records)
            blocks += count

    def push(data, last=False):
        # Blocks of 32 KiB across file boundaries, a megabyte or so a
        # task; as the zip does, data whose samples hardly shrink is
        # stored.
        nonlocal carry
        data = carry + data
        whole = len(data) if last else len(data) // BLOCK * BLOCK
        view = memoryview(data)
        if whole:
            ahead.append(pool.submit(
                mszip, [bytes(view[i:i + BLOCK]) for i in range(0, whole, BLOCK)],
                incompressible(data)))
            emit()
        carry = bytes(view[whole:])

    for key, content in group:
        crc, length = 0, 0
        for data in chunks_of(content):
            crc, length = zlib.crc32(data, crc), length + len(data)
            push(data)
            done(len(data))
        if length != size_of(content):
            raise Refusal(f"{content if isinstance(content, str) else key} changed "
                          "while it was being packed: pack again.")
        stamps.append((length, dos_stamp(content_time(crc, length))))
    push(b"", last=True)
    emit(final=True)
    total = out.tell() - base
    out.seek(base)
    out.write(struct.pack("<4sIIIIIBBHHHHH", b"MSCF", 0, total, 0, records_at, 0, 3, 1,
                          1, len(group), 0, 0, 0))
    out.write(struct.pack("<IHH", data_at, blocks, MSZIP))
    offset = 0
    for name, (length, (time, date)) in zip(names, stamps):
        out.write(struct.pack("<IIHHHH", length, offset, 0, date, time, 0x20)
                  + name + b"\0")
        offset += length
