"""The libraries built into python.org's runtime, and the runtime itself,
as the SBOM names them: each version read from the files that ship
(version resources, strings, the signature's description), else from a
table of what each release was built with."""
import re

from ...formats import pe
from ...formats.authenticode import signature_description, signer
from ...formats.content import read_content
from .licences import licence
from .sbom import hashes

# -- the libraries built into python.org's runtime ----------------------------
# key: (name, SPDX licence or None, its notice file when python's own
# LICENSE.txt may lack it, the word that LICENSE.txt holds when it has it,
# the files it lies in, how its version is read, purl type/name, CPE vendor:product)
LIBRARIES = {
    "openssl": ("OpenSSL", "Apache-2.0", None, None, r"lib(crypto|ssl)-[\w-]+\.dll",
                "resource", "openssl:openssl"),
    "sqlite": ("SQLite", "blessing", "sqlite.txt", "SQLite", r"sqlite3\.dll", "resource",
               "sqlite:sqlite"),
    "libffi": ("libffi", "MIT", None, None, r"libffi(-\d+)?\.dll", "signature",
               "libffi_project:libffi"),
    "bzip2": ("bzip2", "bzip2-1.0.6", None, None, r"_bz2\.pyd",
              rb"(\d+\.\d+\.\d+), \d{1,2}-\w+-\d{4}", "bzip:bzip2"),
    "expat": ("expat", "MIT", "expat.txt", "Expat", r"pyexpat\.pyd",
              rb"expat_(\d+\.\d+\.\d+)", "libexpat_project:libexpat"),
    # zlib's version string, alone between NULs; the DLL has no other such.
    "zlib": ("zlib", "Zlib", "zlib.txt", "zlib", r"python3\d+\.dll",
             rb"\0(1\.\d+\.\d+(?:\.\d+)?)\0", "zlib:zlib"),
    "mpdecimal": ("mpdecimal", "BSD-2-Clause", "mpdecimal.txt", "mpdecimal",
                  r"_decimal\.pyd", rb"mpdecimal-(\d+\.\d+\.\d+)|\0(2\.\d+\.\d+)\0",
                  "bytereef:mpdecimal"),
    # Older builds keep liblzma's version string; newer ones do not.
    "xz": ("xz", None, "xz.txt", "XZ Utils", r"_lzma\.pyd", rb"(?<![\d.])(5\.\d+\.\d+)\0",
           "tukaani:xz"),
    # Vendored into CPython's own tree, which pins its revision: the code is
    # named by that tree at the release's tag.
    "hacl-star": ("HACL*", "MIT", "hacl-star.txt", "HACL", r"python3(1[2-9]|[2-9]\d)\.dll",
                  "cpython", None),
    "msvc-runtime": ("Microsoft Visual C++ Runtime", None, None, None,
                     r"vcruntime140(_1)?\.dll", "resource", None),
    "tcl": ("Tcl", "TCL", None, None, r"tcl\d+t?\.dll", "tcl", "tcl:tcl"),
    "tk": ("Tk", "TCL", None, None, r"(tcl\d+)?tk\d+t?\.dll", "tcl", "tcl:tk"),
    "zlib1": ("zlib", "Zlib", "zlib.txt", "zlib", r"zlib1\.dll",
              rb"inflate (\d+\.\d+\.\d+(?:\.\d+)?) Copyright", "zlib:zlib"),
}
# Where nothing in the binaries says, each CPython release's build files do
# (PCbuild/get_externals.bat); a release missing here gets one warning.
TABLE = {
    "xz": {"3.11.9": "5.2.5", "3.12.9": "5.2.5", "3.13.2": "5.2.5"},
    "mpdecimal": {"3.11.9": "2.5.1", "3.12.9": "2.5.1"},
}
LICENCE_NAMES = {
    "xz": "Public domain (liblzma)",
    "msvc-runtime": "Microsoft Visual C++ Redistributable: see python/LICENSE.txt, "
                    "Additional Conditions for this Windows binary build",
}
# SpcSpOpusInfo, which holds the description a signer gave.


# -- versions read from the binaries -------------------------------------------

def dotted_version(data):
    """a.b.c.d from the module's fixed file version, or None."""
    fixed = pe.fixed_version(data)
    if fixed is None:
        return None
    high, low = fixed
    return f"{high >> 16}.{high & 0xFFFF}.{low >> 16}.{low & 0xFFFF}"


def library_version(key, how, name, data, release):
    if how == "resource":
        found = dotted_version(data)
        # OpenSSL 3 and SQLite write their three numbers and a 0; OpenSSL
        # 1.1.1 its letter as a number (1.1.1.23 is 1.1.1w).
        if found and found.endswith(".0"):
            return found[:-2]
        if found and key == "openssl" and found.startswith("1."):
            return found.rsplit(".", 1)[0] + chr(ord("a") - 1 + int(found.rsplit(".", 1)[1]))
        return found
    if how == "signature":
        match = re.search(r"libffi-(\d+(?:\.\d+)+)", signature_description(data) or "")
        return match.group(1) if match else None
    if how == "tcl":
        digits = re.search(r"(\d)(\d)", name)
        wanted = rb"\b(%s\.%s\.\d+)\b" % (digits.group(1).encode(), digits.group(2).encode())
        # The patch level, and lower ones that it requires of Tcl (Tk says 8.6.0).
        found = {m.group(1).decode() for m in re.finditer(wanted, data)}
        return max(found, key=lambda v: [int(p) for p in v.split(".")], default=None)
    if how == "table":
        return TABLE.get(key, {}).get(release)
    if how == "cpython":
        return f"v{release}" if release.count(".") == 2 else None
    found = {next(g for g in m.groups() if g) for m in re.finditer(how, data)}
    if len(found) == 1:
        return found.pop().decode()
    return TABLE.get(key, {}).get(release)


def native_facts(path, content, release):
    """(hashes, the DLLs it imports, {library: version} of the runtime's
    libraries it holds, the subject of its signer or "") of a native file."""
    data = read_content(content)
    versions = {}
    if path.startswith("python/") and "/" not in path[7:]:
        for key, library in LIBRARIES.items():
            if re.fullmatch(library[4], path[7:], re.I):
                versions[key] = library_version(key, library[5], path[7:], data, release)
    return (hashes(data), sorted({n.casefold() for n in pe.imports(data)}), versions,
            signer(data) or "")


# Where the runtime comes from, as the maker says it. How far this host
# could check it is said when packing, not here: every host writes the
# same SBOM.
ORIGINS = {"python.org": "python.org", "unchecked": "python.org",
           "own build": "the maker's own build"}


def cpython_component(files, runtime, release, trust):
    edits = []
    for pth in runtime.pth_files:
        before = read_content(runtime.files.get(pth)).decode("utf-8", "replace")
        after = read_content(files.get("python/" + pth)).decode("utf-8", "replace")
        if before != after:
            edits.append(f"python/{pth} rewritten, to read:\n{after}")
    if any(n.casefold() == "python/_tkinter.pyd" for n in files):
        edits.append("Tcl/Tk and tkinter added beside python.exe from python.org's full "
                     "package of the same release")
    component = {
        "type": "framework", "name": "CPython", "version": release,
        "purl": f"pkg:generic/cpython@{release}",
        "cpe": f"cpe:2.3:a:python:python:{release}:*:*:*:*:*:*:*",
        "supplier": {"name": "Python Software Foundation", "url": ["https://www.python.org"]},
        "licenses": licence("PSF-2.0"),
        "description": (f"CPython {release} for Windows {runtime.arch}, the maker's own "
                        "build" if trust == "own build" else
                        f"python.org's embeddable CPython {release} for Windows "
                        f"{runtime.arch}"),
        "properties": [{"name": "harbor-lantern:runtime-origin", "value": ORIGINS[trust]}],
        "externalReferences": [{"type": "website", "url": "https://www.python.org"}],
    }
    if edits:
        component["pedigree"] = {
            "ancestors": [{"type": "framework", "name": "CPython", "version": release,
                           "purl": f"pkg:generic/cpython@{release}"}],
            "notes": "Changed by harbor-lantern when packed: " + "; ".join(edits)}
    return component


def runtime_libraries(bom, found, release):
    """The refs of the libraries built into the runtime's files, by
    {key: [(path, version read there)]}, one component for each name and
    version; and those whose version could not be had."""
    refs, unknown = {}, []
    for key, where in sorted(found.items()):
        name, spdx_id, _, _, _, _, cpe = LIBRARIES[key]
        versions = {v for _, v in where}
        version = versions.pop() if len(versions) == 1 else None
        slug = re.sub(r"[^a-z0-9]+", "-", name.lower()).strip("-")
        ref = f"cpython-lib:{slug}" + (f"@{version}" if version else "")
        occurrences = [{"location": path} for path, _ in where]
        if ref in bom.components:
            bom.components[ref]["evidence"]["occurrences"] += occurrences
        else:
            component = {"type": "library", "name": name,
                         "licenses": licence(spdx_id, LICENCE_NAMES.get(key)),
                         "evidence": {"occurrences": occurrences}}
            if version and LIBRARIES[key][5] == "cpython":
                component.update(
                    version=version, purl=f"pkg:github/python/cpython@{version}#Modules/_hacl",
                    description=f"as vendored in CPython's Modules/_hacl at {version}, "
                                "whose refresh.sh pins its hacl-star revision")
            elif version:
                component.update(version=version, purl=f"pkg:generic/{slug}@{version}")
                if cpe:
                    component["cpe"] = f"cpe:2.3:a:{cpe}:{version}:*:*:*:*:*:*:*"
            else:
                unknown.append(f"{name} in CPython {release} ("
                               + ", ".join(p[7:] for p, _ in where) + ")")
            bom.add(ref, component)
        for path, _ in where:
            bom.needs(f"file:{path}", ref)
        refs.setdefault(ref, key)
    return refs, unknown
