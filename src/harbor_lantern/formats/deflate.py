"""Deflate as the packer's formats write it. libdeflate's and zlib-ng's, at
the versions the package pins, not the zlib that Python was built with:
they are several times faster for the same size, and the same compressors,
whose output does not depend on the CPU's vector instructions, give the
same bytes on every host. libdeflate deflates a whole buffer in one call,
faster and smaller than zlib-ng; it cannot carry a stream across calls, so
zlib-ng deflates the chunks of large files, and fast is zlib-ng's level 1
throughout, faster than libdeflate's.

A file larger than one chunk is deflated chunk by chunk on a pool's
threads (both compressors release the GIL), each chunk primed with the
32 KiB before it and ended on a byte boundary, so that the chunks join into
one deflate stream whose bytes do not depend on the threads; its CRC is
put together from the chunks' own.
"""
from dataclasses import dataclass

import deflate as libdeflate
from zlib_ng import zlib_ng as zlib

from ..refusal import Refusal
from .content import read_content


def zlib_ng_deflate(data, level, primer=b"", mode=zlib.Z_FINISH):
    packer = (zlib.compressobj(level, zlib.DEFLATED, -15, zdict=primer) if primer
              else zlib.compressobj(level, zlib.DEFLATED, -15))
    return packer.compress(data) + packer.flush(mode)


def libdeflate_deflate(data, level):
    return libdeflate.deflate_compress(data, level)


@dataclass(frozen=True)
class Compression:
    """How a --compression deflates: an entry of one chunk with each
    (compressor, level) of whole, the chunks of a larger file with each
    zlib-ng level of chunks, the smallest kept. small weighs every byte:
    nothing is stored unless deflating fails to shrink it, and the runtime's
    entries are deflated again."""
    whole: tuple
    chunks: tuple
    every_byte: bool = False


# Measured on real files (a scientific stack), against zlib's level 9:
# zlib-ng 1 is the fastest there is, a third bigger; libdeflate 6 is 0.4 %
# smaller at two and a half times zlib 6's speed; libdeflate 9 is 1.2 %
# smaller in three quarters of zlib-ng 9's time. For chunks, zlib-ng 6 is
# within 3 %, and on data that hardly compresses zlib-ng's 6 can beat its 9,
# so small tries both.
COMPRESSIONS = {
    "fast": Compression(((zlib_ng_deflate, 1),), (1,)),
    "default": Compression(((libdeflate_deflate, 6),), (6,)),
    "small": Compression(((libdeflate_deflate, 9),), (9, 6), every_byte=True),
}
DICTIONARY = 32 << 10
# The samples that tell data that hardly compresses, and how little it must
# shrink at level 1 to be stored.
SAMPLE = 16 << 10
INCOMPRESSIBLE = 0.97
CRC_POLYNOMIAL = 0xEDB88320


# -- CRC-32 of a file from the CRCs of its chunks ----------------------------
# crc(A + B) is crc(A) moved on by len(B) zero bytes, xor crc(B). Moving a
# CRC on is linear over GF(2): a 32 x 32 matrix, kept as the images of the
# 32 bits, for each power of two bytes.

def _apply(operator, value):
    result, bit = 0, 0
    while value:
        if value & 1:
            result ^= operator[bit]
        value >>= 1
        bit += 1
    return result


def _one_zero_byte(bit):
    register = 1 << bit
    for _ in range(8):
        register = (register >> 1) ^ (CRC_POLYNOMIAL if register & 1 else 0)
    return register


_SHIFTS = [[_one_zero_byte(bit) for bit in range(32)]]
for _ in range(63):
    _SHIFTS.append([_apply(_SHIFTS[-1], column) for column in _SHIFTS[-1]])


def crc32_combine(crc_a, crc_b, length_b):
    power = 0
    while length_b:
        if length_b & 1:
            crc_a = _apply(_SHIFTS[power], crc_a)
        length_b >>= 1
        power += 1
    return crc_a ^ crc_b


# -- the work done on the pool's threads -------------------------------------

def incompressible(data):
    """Whether samples from the start, middle and end of data hardly shrink
    at level 1: native code's data, media and archives inside an app. Such
    data is stored (level 0) at once, where deflating it would cost as much
    as compressible data and save next to nothing. Small data is always
    tried whole."""
    if len(data) < 4 * SAMPLE:
        return False
    kept = 0
    for at in (0, (len(data) - SAMPLE) // 2, len(data) - SAMPLE):
        packer = zlib.compressobj(1, zlib.DEFLATED, -15)
        kept += len(packer.compress(data[at:at + SAMPLE]) + packer.flush())
    return kept >= 3 * SAMPLE * INCOMPRESSIBLE


def compress_whole(content, compression):
    """(CRC-32, method, stored bytes, size) of an entry of one chunk: stored
    when deflating would not shrink it, or at once when samples say it will
    not, unless every byte counts (small)."""
    data = read_content(content)
    crc = zlib.crc32(data)
    if compression.every_byte or not incompressible(data):
        deflated = min((compress(data, level) for compress, level in compression.whole),
                       key=len)
        if len(deflated) < len(data):
            return crc, 8, deflated, len(data)
    return crc, 0, data, len(data)


def deflate_chunk(data, compression, primer=b"", mode=zlib.Z_FINISH):
    """The chunk as deflate blocks that end on a byte boundary (or end the
    stream): stored blocks for data that would not shrink, unless every
    byte counts."""
    levels = (compression.chunks if compression.every_byte or not incompressible(data)
              else (0,))
    return min((zlib_ng_deflate(data, level, primer, mode) for level in levels), key=len)


def compress_chunk(path, start, length, last, compression):
    """(CRC-32, deflated bytes) of one chunk of a large file."""
    primer_start = max(0, start - DICTIONARY)
    with open(path, "rb") as f:
        f.seek(primer_start)
        primer = f.read(start - primer_start)
        data = f.read(length)
    if len(data) != length:
        raise Refusal(f"{path} changed while it was being packed: pack again.")
    # Each chunk ends on a byte boundary and the next is primed with the data
    # before it, whatever level deflated it: the chunks join into one stream.
    return zlib.crc32(data), deflate_chunk(data, compression, primer,
                                           zlib.Z_FINISH if last else zlib.Z_SYNC_FLUSH)
