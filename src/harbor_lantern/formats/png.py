"""The logos an MSIX names, made from the maker's .ico: its largest image
(a PNG, or a 32- or 24-bit bitmap, as icon editors write them) scaled to
each size by averaging the source pixels each target pixel covers, and
written as 8-bit RGBA PNG. No imaging library: these few lines are all a
logo needs."""
import struct

from zlib_ng import zlib_ng as zlib

from .resources import read_icon

# The logo where the maker gave no icon: a tile in one colour.
PLAIN = (0x2B, 0x57, 0x9A, 0xFF)


def chunk(kind, data):
    return (struct.pack(">I", len(data)) + kind + data
            + struct.pack(">I", zlib.crc32(kind + data)))


def encode(width, height, rgba):
    """A PNG of rows of RGBA bytes."""
    raw = b"".join(b"\0" + rgba[y * width * 4:(y + 1) * width * 4] for y in range(height))
    return (b"\x89PNG\r\n\x1a\n"
            + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


def decode_png(data):
    """(width, height, RGBA bytes) of an 8-bit, non-interlaced PNG in RGBA,
    RGB, grey or palette; None for any other."""
    at, idat, palette, alpha = 8, b"", None, None
    header = None
    while at + 8 <= len(data):
        length, kind = struct.unpack_from(">I4s", data, at)
        body = data[at + 8:at + 8 + length]
        if kind == b"IHDR":
            header = struct.unpack(">IIBBBBB", body)
        elif kind == b"PLTE":
            palette = body
        elif kind == b"tRNS":
            alpha = body
        elif kind == b"IDAT":
            idat += body
        at += 12 + length
    if header is None:
        return None
    width, height, depth, colour, _, _, interlace = header
    channels = {0: 1, 2: 3, 3: 1, 4: 2, 6: 4}.get(colour)
    if depth != 8 or interlace or channels is None or (colour == 3 and not palette):
        return None
    raw, stride = zlib.decompress(idat), width * channels
    rows, previous = [], bytearray(stride)
    for y in range(height):
        start = y * (stride + 1)
        kind, row = raw[start], bytearray(raw[start + 1:start + 1 + stride])
        for x in range(stride):
            left = row[x - channels] if x >= channels else 0
            up = previous[x]
            corner = previous[x - channels] if x >= channels else 0
            if kind == 1:
                row[x] = (row[x] + left) & 0xFF
            elif kind == 2:
                row[x] = (row[x] + up) & 0xFF
            elif kind == 3:
                row[x] = (row[x] + (left + up) // 2) & 0xFF
            elif kind == 4:
                p = left + up - corner
                pa, pb, pc = abs(p - left), abs(p - up), abs(p - corner)
                row[x] = (row[x] + (left if pa <= pb and pa <= pc else up if pb <= pc
                                    else corner)) & 0xFF
        rows.append(bytes(row))
        previous = row
    out = bytearray()
    for row in rows:
        for x in range(width):
            pixel = row[x * channels:(x + 1) * channels]
            if colour == 6:
                out += pixel
            elif colour == 2:
                out += pixel + b"\xff"
            elif colour == 0:
                out += bytes((pixel[0],) * 3) + b"\xff"
            elif colour == 4:
                out += bytes((pixel[0],) * 3) + pixel[1:]
            else:
                index = pixel[0]
                out += palette[3 * index:3 * index + 3] + bytes(
                    (alpha[index] if alpha and index < len(alpha) else 255,))
    return width, height, bytes(out)


def decode_bitmap(data):
    """(width, height, RGBA bytes) of an icon's 32- or 24-bit bitmap (its
    height counts the AND mask too, and its rows go bottom up); None for
    any other depth."""
    size, width, height, _, bits = struct.unpack_from("<IiiHH", data)
    height //= 2
    if bits not in (24, 32) or width <= 0 or height <= 0:
        return None
    stride = (width * bits // 8 + 3) & ~3
    mask_stride = ((width + 31) // 32) * 4
    mask_at = size + stride * height
    out = bytearray()
    for y in range(height - 1, -1, -1):
        row = data[size + y * stride:size + (y + 1) * stride]
        mask = data[mask_at + y * mask_stride:mask_at + (y + 1) * mask_stride]
        for x in range(width):
            b, g, r = row[x * bits // 8:x * bits // 8 + 3]
            if bits == 32:
                a = row[x * 4 + 3]
            else:
                a = 0 if mask and mask[x // 8] >> (7 - x % 8) & 1 else 255
            out += bytes((r, g, b, a))
    return width, height, bytes(out)


def largest_image(icon, what):
    """(width, height, RGBA) of the largest image of the .ico that can be
    read, or None."""
    images, _ = read_icon(icon, what)
    decoded = [decode_png(i) if i.startswith(b"\x89PNG") else decode_bitmap(i)
               for i in images]
    decoded = [d for d in decoded if d]
    return max(decoded, key=lambda d: d[0] * d[1]) if decoded else None


def scaled(image, size):
    """The image scaled to size by size, each pixel the mean of those it
    covers (weighted by alpha, so that transparent edges do not darken)."""
    width, height, rgba = image
    out = bytearray()
    for ty in range(size):
        y0, y1 = ty * height // size, max(ty * height // size + 1, (ty + 1) * height // size)
        for tx in range(size):
            x0, x1 = tx * width // size, max(tx * width // size + 1, (tx + 1) * width // size)
            r = g = b = a = n = 0
            for y in range(y0, y1):
                for x in range(x0, x1):
                    at = (y * width + x) * 4
                    weight = rgba[at + 3]
                    r += rgba[at] * weight
                    g += rgba[at + 1] * weight
                    b += rgba[at + 2] * weight
                    a += weight
                    n += 1
            out += (bytes((r // a, g // a, b // a, a // n)) if a else b"\0\0\0\0")
    return bytes(out)


def logos(icon, sizes, what="--icon"):
    """{size: PNG bytes} from the .ico's bytes, or the plain tile without one."""
    image = largest_image(icon, what) if icon else None
    if image is None:
        image = (1, 1, bytes(PLAIN))
    return {size: encode(size, size, scaled(image, size)) for size in sizes}
