"""The MSI, built from the bundle: msitools build its database from the WiX
source written here, with a small placeholder for each cabinet; the
cabinets (cab.py) are then compressed straight into the container (cfb.py),
so an app of gigabytes is never held in memory or rewritten."""
import os
import uuid
from concurrent.futures import ThreadPoolExecutor

from ..formats import cab, cfb
from ..formats.content import total_size
from ..formats.msi import (ERROR_REPORT, cache_rows, fix_summary, read_table, stage, wxs,
                           write_table)
from ..report import silent
from ..tools import msitools


def finish_tables(built, folder, files, folders, keys, product):
    """What wixl cannot write, with msitools' own tools: the cabinets
    written here in place of wixl's (the files' sizes and hashes, a Media
    row for each, a placeholder stream for each), the rows that remove
    Python's caches and the windowed launcher's error report on uninstall.
    The groups of files, one a cabinet, and their placeholders."""
    tables = os.path.join(folder, "tables")
    os.makedirs(tables, exist_ok=True)
    msitools.dump_tables(built, tables)
    head, rows = read_table(os.path.join(tables, "File.idt"))
    rows.sort(key=lambda row: int(row[7]))
    groups = cab.plan([(row[0], files[keys[row[0]]]) for row in rows])
    for row in rows:
        row[3] = str(cab.size_of(files[keys[row[0]]]))
    write_table(os.path.join(tables, "File.idt"), head, rows)
    # wixl's hashes are of its empty stand-ins. The table is optional: with
    # the old version removed before the new one is installed, no file is
    # compared with one on disk.
    head, _ = read_table(os.path.join(tables, "MsiFileHash.idt"))
    write_table(os.path.join(tables, "MsiFileHash.idt"), head, [])
    head, _ = read_table(os.path.join(tables, "Media.idt"))
    last = [sum(len(g) for g in groups[:n]) for n in range(1, len(groups) + 1)]
    write_table(os.path.join(tables, "Media.idt"), head, [
        [str(n), str(last[n - 1]), "", f"#hl{n}.cab", "", ""]
        for n in range(1, len(groups) + 1)])
    directories, removes = cache_rows(files, folders, product["cache_tag"])
    removes.append(("report", folders["<reports>"][1], ERROR_REPORT, "reports"))
    for folder, names in sorted(product.get("created", {}).items()):
        directory, component = folders[folder]
        removes += [(f"s{len(removes) + n}", component, name, directory)
                    for n, name in enumerate(names)]
    for name, added in (("Directory", directories),
                        ("RemoveFile", [(*row, "2") for row in removes])):
        with open(os.path.join(tables, f"{name}.idt"), "a", encoding="utf-8",
                  newline="\r\n") as f:
            f.writelines("\t".join(row) + "\n" for row in added)
    # A placeholder for each cabinet, its bytes its own: the cabinets go in
    # their places when the file is written out (write_out).
    placeholders = []
    for number in range(1, len(groups) + 1):
        placeholders.append(f"harbor-lantern cabinet {number}".encode())
        with open(os.path.join(tables, f"hl{number}.cab"), "wb") as f:
            f.write(placeholders[-1])
    msitools.msibuild(built, "-q", "DELETE FROM `_Streams` WHERE `Name` = 'app.cab'",
                      what="take wixl's cabinet out")
    tables_in = [a for name in ("File", "MsiFileHash", "Media", "Directory", "RemoveFile")
                 for a in ("-i", os.path.join(tables, f"{name}.idt"))]
    cabinets_in = [a for n in range(1, len(groups) + 1)
                   for a in ("-a", f"hl{n}.cab", os.path.join(tables, f"hl{n}.cab"))]
    msitools.msibuild(built, *tables_in, *cabinets_in, what="write the tables wixl cannot")
    return groups, placeholders


def write_out(built, target, groups, placeholders, done):
    """The database built, with each cabinet compressed straight into its
    placeholder's place."""
    read = 0

    def advanced(count):
        nonlocal read
        read += count
        done(read)

    with ThreadPoolExecutor(max_workers=os.cpu_count() or 1) as pool:
        cfb.write(built, target, placeholders,
                       lambda n, f: cab.write(f, groups[n], pool, advanced))
    done(read, last=True)


def product_code(product):
    """A new product code for each version and content, as a major upgrade
    needs."""
    return str(uuid.uuid5(uuid.UUID(product["upgrade_code"]),
                          product["contents"] + product["version"])).upper()


def build(files, target, product, scratch, step=None):
    """Writes the MSI of files (the bundle's, by their path in it) to target.
    product: name, version, publisher, upgrade_code, cache_tag, exe (the file
    name of the exe the user starts), created ({folder: names} of files made
    at run time, which the uninstall removes), and contents:
    the SHA-256 of the zip of the same files, which names them all."""
    folder = os.path.join(scratch, "msi")
    stage(files, os.path.join(folder, "files"), product["exe"])
    # The package code follows the product code.
    product = dict(product, product_code=product_code(product))
    folders, keys, source_text = wxs(files, product)
    with open(os.path.join(folder, "app.wxs"), "w", encoding="utf-8") as f:
        f.write(source_text)
    built = os.path.join(folder, "app.msi")
    msitools.build_database(folder, "app.wxs", built)
    done = step("writing the MSI's cabinets", total_size(files), "bytes") if step \
        else silent
    groups, placeholders = finish_tables(built, folder, files, folders, keys, product)
    fix_summary(built, str(uuid.uuid5(uuid.UUID(product["product_code"]), "package"))
                .upper())
    write_out(built, target, groups, placeholders, done)
    return target
