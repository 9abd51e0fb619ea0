"""The MSI's container, a compound file ([MS-CFB], version 3, 512-byte
sectors), rewritten here with the cabinets written straight into it.

msibuild holds every stream it adds in memory and rewrites the whole file
each time it adds one: for an app of gigabytes that is gigabytes of memory,
or a rewrite per cabinet. So wixl and msibuild build the database with a
small placeholder for each cabinet, and this module copies that file's
directory and small streams as they are, putting each cabinet in its
placeholder's place as it is compressed: the cabinets are written once,
and held in memory never."""
import os
import struct

from ..refusal import Refusal

SIGNATURE = bytes.fromhex("d0cf11e0a1b11ae1")
SECTOR = 512
MINI_SECTOR = 64
MINI_CUTOFF = 4096
FREE, END, FAT_SECTOR, DIFAT_SECTOR = 0xFFFFFFFF, 0xFFFFFFFE, 0xFFFFFFFD, 0xFFFFFFFC
HEADER_DIFAT = 109
ENTRY = 128
STREAM, ROOT = 2, 5


def sectors(size, unit=SECTOR):
    return (size + unit - 1) // unit


def read(path):
    """(directory entries as bytearrays, {entry index: stream bytes}) of a
    compound file small enough to read whole, as wixl's database is."""
    with open(path, "rb") as f:
        data = f.read()
    if data[:8] != SIGNATURE or struct.unpack_from("<H", data, 30)[0] != 9:
        raise Refusal(f"{path} is not a compound file of 512-byte sectors: msitools "
                      "wrote something else; report it.")
    (fat_count, first_directory, _, mini_cutoff, first_minifat, _, first_difat,
     difat_count) = struct.unpack_from("<IIIIIIII", data, 44)
    difat = list(struct.unpack_from(f"<{HEADER_DIFAT}I", data, 76))
    at = first_difat
    for _ in range(difat_count):
        words = struct.unpack_from("<128I", data, SECTOR * (at + 1))
        difat += words[:127]
        at = words[127]
    fat = []
    for number in difat[:fat_count]:
        fat += struct.unpack_from("<128I", data, SECTOR * (number + 1))

    def chain(start, table=fat):
        found, at = [], start
        while at not in (END, FREE) and len(found) <= len(table):
            found.append(at)
            at = table[at]
        return found

    def stream(start, size):
        return b"".join(data[SECTOR * (s + 1):SECTOR * (s + 2)]
                        for s in chain(start))[:size]

    directory = stream(first_directory, len(data))
    entries = [bytearray(directory[i:i + ENTRY]) for i in range(0, len(directory), ENTRY)]
    raw = stream(first_minifat, len(data)) if first_minifat != END else b""
    minifat = list(struct.unpack(f"<{len(raw) // 4}I", raw))
    root_start, root_size = struct.unpack_from("<IQ", entries[0], 116)
    mini = stream(root_start, root_size)
    streams = {}
    for index, entry in enumerate(entries):
        if entry[66] != STREAM:
            continue
        start, size = struct.unpack_from("<IQ", entry, 116)
        size &= 0xFFFFFFFF
        if size < mini_cutoff:
            streams[index] = b"".join(mini[MINI_SECTOR * s:MINI_SECTOR * (s + 1)]
                                      for s in chain(start, minifat))[:size]
        else:
            streams[index] = stream(start, size)
    return entries, streams


def write(source, target, placeholders, write_stream):
    """Copies the compound file source to target, each stream whose bytes
    are placeholders[n] replaced by what write_stream(n, f) writes into the
    open target from its position on (and may seek within)."""
    entries, streams = read(source)
    by_content = {content: n for n, content in enumerate(placeholders)}
    replaced = {index: by_content[data] for index, data in streams.items()
                if data in by_content}
    if len(replaced) != len(placeholders):
        raise Refusal(f"{source} lacks a cabinet's placeholder: msibuild did not add it; "
                      "report it.")
    fat = []
    with open(target, "w+b") as f:
        f.write(bytes(SECTOR))

        def place(index, start_sector, size):
            """A stream of whole sectors from start_sector on, chained in order."""
            count = sectors(size)
            fat.extend(range(start_sector + 1, start_sector + count))
            fat.append(END)
            struct.pack_into("<IQ", entries[index], 116, start_sector, size)

        small = {}
        for index in sorted(replaced):
            start = f.tell()
            write_stream(replaced[index], f)
            f.seek(0, os.SEEK_END)
            size = f.tell() - start
            if size < MINI_CUTOFF:
                # The cutoff decides where a reader looks: a stream this small
                # lives in the mini stream.
                f.seek(start)
                small[index] = f.read(size)
                f.seek(start)
                f.truncate()
                continue
            f.write(bytes(-size % SECTOR))
            place(index, (start - SECTOR) // SECTOR, size)
        small.update((i, d) for i, d in streams.items() if i not in replaced
                     and len(d) < MINI_CUTOFF)
        for index, data in sorted(streams.items()):
            if index in replaced or len(data) < MINI_CUTOFF:
                continue
            start_sector = len(fat)
            f.write(data + bytes(-len(data) % SECTOR))
            place(index, start_sector, len(data))
        minifat, mini = [], bytearray()
        for index, data in sorted(small.items()):
            if not data:
                struct.pack_into("<IQ", entries[index], 116, END, 0)
                continue
            first = len(minifat)
            count = sectors(len(data), MINI_SECTOR)
            minifat.extend(range(first + 1, first + count))
            minifat.append(END)
            mini += data + bytes(-len(data) % MINI_SECTOR)
            struct.pack_into("<IQ", entries[index], 116, first, len(data))
        if mini:
            start_sector = len(fat)
            f.write(bytes(mini) + bytes(-len(mini) % SECTOR))
            place(0, start_sector, len(mini))
        else:
            struct.pack_into("<IQ", entries[0], 116, END, 0)
        for entry in entries:
            if entry[66] not in (STREAM, ROOT):
                struct.pack_into("<IQ", entry, 116, 0, 0)
        directory_start = len(fat)
        directory = b"".join(entries)
        directory += bytes(-len(directory) % SECTOR)
        fat.extend(range(directory_start + 1, directory_start + len(directory) // SECTOR))
        fat.append(END)
        f.write(directory)
        minifat_start, minifat_count = END, sectors(len(minifat) * 4)
        if minifat:
            minifat_start = len(fat)
            table = struct.pack(f"<{len(minifat)}I", *minifat)
            table += b"\xff" * (-len(table) % SECTOR)
            fat.extend(range(minifat_start + 1, minifat_start + len(table) // SECTOR))
            fat.append(END)
            f.write(table)
        # The FAT covers its own sectors and the DIFAT's: grow both until
        # they cover themselves.
        fat_count = difat_count = 0
        while True:
            total = len(fat) + fat_count + difat_count
            need_fat = sectors(total * 4)
            need_difat = sectors(max(0, need_fat - HEADER_DIFAT) * 4, SECTOR - 4)
            if (need_fat, need_difat) == (fat_count, difat_count):
                break
            fat_count, difat_count = need_fat, need_difat
        fat_start = len(fat)
        fat_sectors = list(range(fat_start, fat_start + fat_count))
        difat_sectors = list(range(fat_start + fat_count, fat_start + fat_count + difat_count))
        fat += [FAT_SECTOR] * fat_count + [DIFAT_SECTOR] * difat_count
        table = struct.pack(f"<{len(fat)}I", *fat)
        f.write(table + b"\xff" * (fat_count * SECTOR - len(table)))
        rest = fat_sectors[HEADER_DIFAT:]
        for n, sector in enumerate(difat_sectors):
            words = rest[127 * n:127 * (n + 1)]
            words += [FREE] * (127 - len(words))
            words.append(difat_sectors[n + 1] if n + 1 < len(difat_sectors) else END)
            f.write(struct.pack("<128I", *words))
        head = fat_sectors[:HEADER_DIFAT]
        f.seek(0)
        f.write(SIGNATURE + bytes(16) + struct.pack(
            "<HHHHH6xIIIIIIIII", 0x3E, 3, 0xFFFE, 9, 6, 0, fat_count, directory_start,
            0, MINI_CUTOFF, minifat_start, minifat_count,
            difat_sectors[0] if difat_sectors else END, difat_count)
            + struct.pack(f"<{HEADER_DIFAT}I", *(head + [FREE] * (HEADER_DIFAT - len(head)))))
