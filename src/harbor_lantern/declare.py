"""What ships, declared: sbom.cdx.json (CycloneDX 1.6) and
THIRD-PARTY-NOTICES.txt at the top of the zip, written from the bundle
itself, so that every hash is of the bytes the zip holds and every version
is read from the files that ship: the launcher, python.org's CPython and
the libraries built into it, each installed distribution with the DLLs its
wheel vendors, and every .exe, .dll and .pyd with where it lies.

The same inputs give the same bytes on every host: keys and components
sorted, the serial number derived from the content, the time from
SOURCE_DATE_EPOCH or else the zip's own epoch, no path of this machine."""
import csv
import email.parser
import email.utils
import fnmatch
import hashlib
import io
import json
import os
import re
import time
import uuid
from concurrent.futures import ThreadPoolExecutor
from importlib import resources as package_data

from packaging.licenses import InvalidLicenseExpression, canonicalize_license_expression
from packaging.requirements import InvalidRequirement, Requirement
from packaging.utils import canonicalize_name

from . import __version__, resources
from .app import LAUNCHER, SITE_PACKAGES
from .archive import read_content
from .refusal import Refusal, warn
from .runtime import fixed_version, pe_imports
from .signing import der_value

SBOM = "sbom.cdx.json"
NOTICES = "THIRD-PARTY-NOTICES.txt"
NATIVE = (".exe", ".dll", ".pyd")
# With no SOURCE_DATE_EPOCH: the zip's own epoch, which no host changes.
FIXED_TIME = "1980-01-01T00:00:00Z"
NAMESPACE = uuid.UUID("5d3c8f0e-7a6b-4c1e-9f2d-3b8a1e6c4d70")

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
OPUS_INFO = bytes.fromhex("060a2b06010401823702010c")

# -- licences of distributions -----------------------------------------------
# Trove classifiers that name one licence, and one version of it.
CLASSIFIERS = {
    "MIT License": "MIT", "MIT No Attribution License (MIT-0)": "MIT-0",
    "Apache Software License": "Apache-2.0", "ISC License (ISCL)": "ISC",
    "Mozilla Public License 2.0 (MPL 2.0)": "MPL-2.0",
    "Python Software Foundation License": "PSF-2.0", "zlib/libpng License": "Zlib",
    "The Unlicense (Unlicense)": "Unlicense", "Boost Software License 1.0 (BSL-1.0)":
    "BSL-1.0", "Universal Permissive License (UPL)": "UPL-1.0",
    "Eclipse Public License 2.0 (EPL-2.0)": "EPL-2.0",
}
# How License fields spell them when not in SPDX's words.
SPELLINGS = {"apache 2.0": "Apache-2.0", "apache license 2.0": "Apache-2.0",
             "apache license, version 2.0": "Apache-2.0", "apache 2": "Apache-2.0",
             "apache-2": "Apache-2.0", "mit license": "MIT", "mpl 2.0": "MPL-2.0",
             "psf": "PSF-2.0", "bsd-3": "BSD-3-Clause", "new bsd": "BSD-3-Clause",
             "new bsd license": "BSD-3-Clause", "3-clause bsd": "BSD-3-Clause"}
LICENCE_FILE = re.compile(r"(LICEN[CS]E|COPYING|NOTICE|COPYRIGHT|AUTHORS)[^/]*", re.I)
# Standard texts given in full where a package ships only its id or a notice.
FULL_TEXTS = {"Apache-2.0": ("Apache-2.0.txt", "TERMS AND CONDITIONS FOR USE, REPRODUCTION")}
# Their sources must be available to whoever gets the binaries.
SOURCE_LICENCES = re.compile(r"\b(MPL|LGPL|GPL|AGPL)-")


def notice_text(name):
    return (package_data.files(__package__) / "notices" / name).read_text("utf-8")


def sha(data, algorithm):
    return hashlib.new(algorithm, data).hexdigest()


def hashes(data):
    return [{"alg": "SHA-256", "content": sha(data, "sha256")},
            {"alg": "SHA-512", "content": sha(data, "sha512")}]


def licence(expression=None, name=None):
    if expression:
        return [{"expression": expression, "acknowledgement": "declared"}]
    if name:
        return [{"license": {"name": name, "acknowledgement": "declared"}}]
    return None


def spdx(text):
    """text as a canonical SPDX expression, or None."""
    if not text or len(text) > 200 or "\n" in text.strip():
        return None
    for candidate in (text.strip(), SPELLINGS.get(" ".join(text.lower().split()))):
        if candidate:
            try:
                return canonicalize_license_expression(candidate)
            except InvalidLicenseExpression:
                pass
    return None


# -- versions read from the binaries -------------------------------------------

def dotted_version(data):
    """a.b.c.d from the module's fixed file version, or None."""
    fixed = fixed_version(data)
    if fixed is None:
        return None
    high, low = fixed
    return f"{high >> 16}.{high & 0xFFFF}.{low >> 16}.{low & 0xFFFF}"


def der(blob, at, tag):
    """(start, end) of the content of the DER item of that tag at `at`."""
    if blob[at] != tag:
        raise ValueError(f"tag {blob[at]:#x}")
    return der_value(blob, at)


def signature_description(data):
    """The description in the file's Authenticode signature, or None."""
    try:
        image = resources.read_image(data, "the DLL")
        offset, size = image.directory(4)
        blob = data[offset:offset + size]
        at = blob.find(OPUS_INFO)
        if at < 0:
            return None
        at += len(OPUS_INFO)
        for tag in (0x31, 0x30, 0xA0):
            at, _ = der(blob, at, tag)
        if blob[at] == 0x80:
            start, end = der(blob, at, 0x80)
            return blob[start:end].decode("utf-16-be")
        start, end = der(blob, at, 0x81)
        return blob[start:end].decode("ascii")
    except (Refusal, ValueError, IndexError, UnicodeDecodeError):
        return None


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


# -- the parts ------------------------------------------------------------------

class Bom:
    """The components by bom-ref, and the graph between them."""
    def __init__(self):
        self.components = {}
        self.depends = {}
        self.children = {}

    def add(self, ref, component, parent=None):
        if ref not in self.components:
            self.components[ref] = dict(component, **{"bom-ref": ref})
            self.depends.setdefault(ref, set())
            if parent:
                self.children.setdefault(parent, []).append(ref)
        return ref

    def needs(self, ref, *others):
        self.depends.setdefault(ref, set()).update(o for o in others if o != ref)

    def tree(self, ref):
        component = dict(self.components[ref])
        kids = sorted(self.children.get(ref, []))
        if kids:
            component["components"] = [self.tree(k) for k in kids]
        return component

    def document(self, top, timestamp, manufacturer, subject):
        nested = {k for kids in self.children.values() for k in kids}
        metadata = {"timestamp": timestamp, "component": subject,
                    "tools": {"components": [{
                        "type": "application", "name": "harbor-lantern",
                        "version": __version__, "purl": f"pkg:pypi/harbor-lantern@{__version__}"}]}}
        if manufacturer:
            metadata["manufacturer"] = {"name": manufacturer}
        return {
            "$schema": "http://cyclonedx.org/schema/bom-1.6.schema.json",
            "bomFormat": "CycloneDX", "specVersion": "1.6", "version": 1,
            "metadata": metadata,
            "components": [self.tree(r) for r in sorted(self.components)
                           if r not in nested and r != top],
            "dependencies": [{"ref": r, "dependsOn": sorted(self.depends[r])}
                             if self.depends[r] else {"ref": r}
                             for r in sorted(self.depends)],
        }


def native_facts(path, content, release):
    """(hashes, the DLLs it imports, {library: version} of the runtime's
    libraries it holds) of a native file."""
    data = read_content(content)
    versions = {}
    if path.startswith("python/") and "/" not in path[7:]:
        for key, library in LIBRARIES.items():
            if re.fullmatch(library[4], path[7:], re.I):
                versions[key] = library_version(key, library[5], path[7:], data, release)
    return hashes(data), sorted({n.casefold() for n in pe_imports(data)}), versions


def file_component(bom, path, digests, parent, licences=None):
    component = {"type": "file", "name": path.rsplit("/", 1)[-1], "hashes": digests,
                 "evidence": {"occurrences": [{"location": path}]}}
    if licences:
        component["licenses"] = licences
    return bom.add(f"file:{path}", component, parent)


class Distribution:
    def __init__(self, folder, files):
        self.folder = folder            # python/Lib/site-packages/x-1.0.dist-info/
        self.metadata = email.parser.HeaderParser().parsestr(
            read_content(files[folder + "METADATA"]).decode("utf-8", "replace"))
        self.name = self.metadata.get("Name", folder.rsplit("/", 2)[-2].split("-")[0])
        self.version = self.metadata.get("Version", "")
        self.canonical = canonicalize_name(self.name)
        self.ref = f"pkg:pypi/{self.canonical}@{self.version}"
        self.expression = self.licence_expression()
        inside = sorted(n for n in files if n.startswith(folder) and not n.endswith("/"))
        self.licence_files = [n for n in inside if n.startswith(folder + "licenses/")] or [
            n for n in inside if LICENCE_FILE.fullmatch(n[len(folder):])]
        self.licence_files += [n for n in inside if n not in self.licence_files
                               and LICENCE_FILE.fullmatch(n.rsplit("/", 1)[-1])
                               and "NOTICE" in n.rsplit("/", 1)[-1].upper()]
        self.sboms = [n for n in inside if n.startswith(folder + "sboms/")]
        record = folder + "RECORD"
        self.paths = []
        if record in files:
            text = read_content(files[record]).decode("utf-8", "replace")
            self.paths = [SITE_PACKAGES + row[0] for row in csv.reader(io.StringIO(text))
                          if row and not row[0].startswith("..")]

    def licence_expression(self):
        expression = spdx(self.metadata.get("License-Expression"))
        if expression:
            return expression
        expression = spdx(self.metadata.get("License"))
        if expression:
            return expression
        named = {c.split(" :: ")[-1] for c in self.metadata.get_all("Classifier", [])
                 if c.startswith("License :: ")}
        ids = {CLASSIFIERS.get(n) for n in named}
        return ids.pop() if len(ids) == 1 and None not in ids else None

    def licence_name(self):
        """What it calls its licence when that is no SPDX expression: a
        short License field, else its licence classifiers; or None."""
        text = " ".join((self.metadata.get("License") or "").split())
        if text and len(text) <= 100 and text.upper() != "UNKNOWN":
            return text
        named = sorted({c.split(" :: ")[-1] for c in self.metadata.get_all("Classifier", [])
                        if c.startswith("License :: ")})
        return " AND ".join(named) or None

    def authors(self):
        """Who made it, by name: Author, else the names in Author-email,
        else the same of the maintainers. Addresses are left out: many a
        package's are not ones an SBOM may hold."""
        for field in ("Author", "Author-email", "Maintainer", "Maintainer-email"):
            value = (self.metadata.get(field) or "").strip()
            if not value or value.upper() == "UNKNOWN":
                continue
            if field.endswith("email"):
                names = [n.strip() for n, _ in email.utils.getaddresses([value]) if n.strip()]
            else:
                names = [value] if "\n" not in value and len(value) < 200 else []
            if names:
                return names
        return []

    def requirements(self):
        for line in self.metadata.get_all("Requires-Dist", []):
            try:
                yield Requirement(line)
            except InvalidRequirement:
                continue

    def blocks(self, files):
        """(name, files pattern, licence) of the bundled libraries its licence
        files list in Name:/Files:/License: blocks, as numpy's do."""
        found = []
        for path in self.licence_files:
            text = read_content(files[path]).decode("utf-8", "replace")
            for block in re.split(r"\n\s*\n(?=Name:)", text):
                fields = dict(re.findall(r"^(Name|Files|License):[ \t]*(.+)$", block, re.M))
                if {"Name", "Files", "License"} <= set(fields):
                    found.append((fields["Name"].strip(), fields["Files"].strip(),
                                  fields["License"].strip()))
        return found


def windows_environment(runtime):
    return {"os_name": "nt", "sys_platform": "win32", "platform_system": "Windows",
            "platform_machine": "ARM64" if runtime.arch == "arm64" else "AMD64",
            "platform_release": "10", "platform_version": "10.0",
            "python_version": runtime.version,
            "python_full_version": runtime.full_version or runtime.version,
            "implementation_name": "cpython", "platform_python_implementation": "CPython",
            "implementation_version": runtime.full_version or runtime.version, "extra": ""}


def requires(requirement, environment, installed):
    """Whether the requirement holds on Windows: with no extra; or under an
    extra that the one needing it asked for, which shows by its target
    being installed."""
    target = canonicalize_name(requirement.name)
    if target not in installed:
        return False
    marker = requirement.marker
    if marker is None or marker.evaluate(environment):
        return True
    return "extra" in str(marker) and any(
        marker.evaluate(dict(environment, extra=e))
        for e in re.findall(r"extra\s*==\s*['\"]([^'\"]+)['\"]", str(marker)))


# -- the document ------------------------------------------------------------

def add(files, runtime, name, version, bytecode, publisher, reporter=None):
    """files with sbom.cdx.json and THIRD-PARTY-NOTICES.txt added; and the
    SBOM, to be written beside the zip with the zip as its subject."""
    bom = Bom()
    app = {"type": "application", "name": name, "version": version, "bom-ref": "app"}
    if publisher:
        app["supplier"] = {"name": publisher}
    bom.add("app", app)
    launcher_ref = bom.add("launcher", {
        "type": "application", "name": "Harbor-Lantern launcher", "version": __version__,
        "purl": f"pkg:generic/harbor-lantern-launcher@{__version__}",
        "licenses": licence("MIT"),
        "description": "starts the bundled Python on firstrun.py"})
    cpython_ref = "cpython"
    release = runtime.full_version or runtime.version
    bom.add(cpython_ref, cpython_component(files, runtime, release))
    bom.needs("app", launcher_ref, cpython_ref)

    distributions = sorted(
        (Distribution(n[:-len("METADATA")], files) for n in files
         if re.fullmatch(re.escape(SITE_PACKAGES) + r"[^/]+\.dist-info/METADATA", n)),
        key=lambda d: d.canonical)
    owner = {}
    for dist in distributions:
        bom.add(dist.ref, distribution_component(dist, files))
        owner.update((p, dist) for p in dist.paths)

    native = sorted(n for n in files if n.lower().endswith(NATIVE))
    by_name = {}
    for path in native:
        by_name.setdefault(path.rsplit("/", 1)[-1].casefold(), []).append(path)
    vendored = {}
    for dist in distributions:
        vendored.update(vendored_libraries(bom, dist, files, native))
    found = {}
    done = reporter.step("declaring what ships", len(native)) if reporter else None
    # Hashing is most of the time, and hashlib lets go of the interpreter
    # while it hashes: a file per thread, each in memory only while read.
    with ThreadPoolExecutor(max_workers=min(4, os.cpu_count() or 1)) as pool:
        read = pool.map(lambda path: native_facts(path, files[path], release), native)
        for count, (path, (digests, imports, versions)) in enumerate(zip(native, read)):
            if done:
                done(count)
            dist = owner.get(path)
            if path == LAUNCHER:
                parent = launcher_ref
            elif dist is not None:
                parent = dist.ref
            elif path.startswith("python/") and not path.startswith(SITE_PACKAGES):
                parent = cpython_ref
            else:
                parent = None
            licences, bundled = vendored.get(path, (None, []))
            ref = file_component(bom, path, digests, parent, licences)
            bom.needs(ref, *bundled)
            if parent is None:
                bom.needs("app", ref)
            folder = path.rsplit("/", 1)[0] + "/" if "/" in path else ""
            for imported in imports:
                # The DLL that Windows would load: beside the importer first,
                # else the runtime's own folder.
                for candidate in (folder + imported, "python/" + imported):
                    match = [p for p in by_name.get(imported, [])
                             if p.casefold() == candidate.casefold()]
                    if match:
                        bom.needs(ref, f"file:{match[0]}")
                        break
            for key, version in versions.items():
                found.setdefault(key, []).append((path, version))

    libraries, unknown = runtime_libraries(bom, found, release)
    bom.needs(cpython_ref, *libraries)
    for missing in unknown:
        warn(f"{missing}: the SBOM names it without a version; name a runtime "
             "harbor-lantern knows, or add it to the SBOM yourself.")

    installed = {d.canonical: d for d in distributions}
    environment = windows_environment(runtime)
    needed = set()
    for dist in distributions:
        targets = {installed[canonicalize_name(r.name)].ref for r in dist.requirements()
                   if requires(r, environment, installed)}
        bom.needs(dist.ref, *targets)
        needed |= targets - {dist.ref}
    bom.needs("app", *(d.ref for d in distributions if d.ref not in needed))

    notices = notices_text(files, runtime, distributions, libraries, bom)
    files = dict(files)
    files[NOTICES] = notices.encode("utf-8")
    for dist in distributions:
        if bytecode == "only" and dist.expression and SOURCE_LICENCES.search(dist.expression):
            warn(f"{dist.name} {dist.version} is under {dist.expression}, and --bytecode "
                 "only ships it without its sources: make them available as that licence "
                 "asks, or pack with --bytecode compiled.")
    document = bom.document("app", timestamp(), publisher, bom.tree("app"))
    files[SBOM] = serialise(document)
    return files, document


def cpython_component(files, runtime, release):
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
        "description": f"python.org's embeddable CPython {release} for Windows "
                       f"{runtime.arch}",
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


def distribution_component(dist, files):
    component = {"type": "library", "name": dist.name, "version": dist.version,
                 "purl": dist.ref}
    licences = licence(dist.expression, dist.licence_name())
    if licences:
        component["licenses"] = licences
    authors = dist.authors()
    if authors:
        component["authors"] = [{"name": name} for name in authors]
    references = [{"type": "bom", "url": path,
                   "hashes": [{"alg": "SHA-256",
                               "content": sha(read_content(files[path]), "sha256")}],
                   "comment": "the wheel's own SBOM, as it shipped it"}
                  for path in dist.sboms]
    if references:
        component["externalReferences"] = references
    return component


def vendored_libraries(bom, dist, files, native):
    """{path: (licences, refs)} of the DLLs the wheel vendors in <name>.libs/:
    what its licence files declare for each."""
    found = {}
    blocks = dist.blocks(files)
    for path in native:
        relative = path[len(SITE_PACKAGES):]
        if path not in dist.paths or not re.match(r"[^/]+\.libs/", relative):
            continue
        matching = [b for b in blocks if fnmatch.fnmatch(
            relative, b[1].replace("\\", "/"))]
        refs, expressions = [], []
        for block_name, _, block_licence in matching:
            expression = spdx(block_licence)
            ref = f"{dist.ref}#{block_name}"
            bom.add(ref, {"type": "library", "name": block_name,
                          "licenses": licence(expression, None if expression
                                              else block_licence),
                          "description": f"bundled by {dist.name} {dist.version} in "
                                         f"{relative}"}, dist.ref)
            refs.append(ref)
            if expression:
                expressions.append(f"({expression})" if " " in expression
                                   else expression)
        found[path] = (licence(" AND ".join(dict.fromkeys(expressions)))
                       if expressions else None, refs)
    return found


def timestamp():
    epoch = os.environ.get("SOURCE_DATE_EPOCH", "").strip()
    if epoch.isdigit():
        return time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(int(epoch)))
    return FIXED_TIME


def serialise(document):
    """The document's bytes, its serial number derived from the rest."""
    document = dict(document)
    document.pop("serialNumber", None)
    body = json.dumps(document, sort_keys=True, ensure_ascii=False, indent=2)
    digest = hashlib.sha256(body.encode("utf-8")).hexdigest()
    document["serialNumber"] = f"urn:uuid:{uuid.uuid5(NAMESPACE, digest)}"
    return (json.dumps(document, sort_keys=True, ensure_ascii=False, indent=2)
            + "\n").encode("utf-8")


def beside(target, document, digest):
    """<target>.cdx.json: the same SBOM with the zip (or MSI) itself, and its
    SHA-256, as its subject."""
    subject = dict(document["metadata"]["component"])
    subject.update({"type": "file", "name": os.path.basename(target),
                    "hashes": [{"alg": "SHA-256", "content": digest}]})
    subject.pop("components", None)
    subject.pop("bom-ref", None)
    contents = {"bom-ref": "app", **{k: v for k, v in document["metadata"]["component"]
                                     .items() if k != "components"}}
    document = json.loads(json.dumps(document))
    document["metadata"]["component"] = dict(subject, **{
        "bom-ref": "package", "components": [contents]})
    document["dependencies"].append({"ref": "package", "dependsOn": ["app"]})
    document["dependencies"].sort(key=lambda d: d["ref"])
    path = target + ".cdx.json"
    with open(path + ".partial", "wb") as f:
        f.write(serialise(document))
    os.replace(path + ".partial", path)
    return path


# -- the notices ----------------------------------------------------------------

def notices_text(files, runtime, distributions, libraries, bom):
    sections = []
    licence_txt = read_content(files.get("python/LICENSE.txt")).decode("utf-8", "replace")
    sections.append(("Harbor-Lantern launcher (Harbor-Lantern.exe)", "MIT",
                     notice_text("Harbor-Lantern-LICENSE.txt")))
    release = runtime.full_version or runtime.version
    done = set()
    sections.append((f"CPython {release}", "PSF-2.0",
                     "python.org's licence for CPython, and the notices of the libraries "
                     "it names, are in python/LICENSE.txt." if licence_txt else
                     "python/LICENSE.txt is missing from this runtime: see "
                     "https://docs.python.org/3/license.html"))
    for ref, key in sorted(libraries.items()):
        name, spdx_id, notice, word, *_ = LIBRARIES[key]
        component = bom.components[ref]
        title = f"{name} {component.get('version', '')}".strip() + ", in CPython"
        if notice and word.lower() not in licence_txt.lower() and title not in done:
            done.add(title)
            sections.append((title, spdx_id or LICENCE_NAMES.get(key, ""),
                             notice_text(notice)))
    tcl_terms = sorted(n for n in files if n.lower().startswith("python/tcl/")
                       and n.lower().endswith("/license.terms")
                       and "/demos/" not in n.lower())
    seen = set()
    for path in tcl_terms:
        text = read_content(files[path]).decode("utf-8", "replace")
        if text not in seen:
            seen.add(text)
            sections.append((f"Tcl/Tk ({path})", "TCL", text))
    for dist in distributions:
        title = f"{dist.name} {dist.version}"
        texts = [(path[len(dist.folder):], read_content(files[path]).decode(
            "utf-8", "replace")) for path in dist.licence_files]
        if not dist.expression and texts:
            warn(f"{title} names no SPDX licence (License-Expression, License or a licence "
                 "classifier of one licence): the SBOM names it as "
                 f"{dist.licence_name()!r}; its licence files are in "
                 "THIRD-PARTY-NOTICES.txt.")
        elif not dist.expression:
            warn(f"{title} declares no licence (License-Expression, License or a licence "
                 "classifier): find its terms before you ship it.")
        if not texts:
            warn(f"{title} ships no licence text: THIRD-PARTY-NOTICES.txt names its licence "
                 "only; add its notice yourself if the licence asks for one.")
        body = "\n\n".join(f"--- {name} ---\n{text.rstrip()}" for name, text in texts)
        for spdx_id, (full, marker) in FULL_TEXTS.items():
            if dist.expression and re.search(rf"\b{re.escape(spdx_id)}\b", dist.expression) \
                    and not any(marker in text for _, text in texts):
                body += (f"\n\n--- the full text of {spdx_id}, which {title} names ---\n"
                         + notice_text(full).rstrip())
        sections.append((title, dist.expression or dist.licence_name() or "no licence declared",
                         body or "(no licence text shipped)"))
    index = "\n".join(f"{i:3}. {title} — {spdx_id}"
                      for i, (title, spdx_id, _) in enumerate(sections, 1))
    out = [f"Third-party software in this package, and the notices its licences ask to "
           f"be given with it.\n\n{index}\n"]
    for i, (title, spdx_id, text) in enumerate(sections, 1):
        out.append(f"\n{'=' * 78}\n{i}. {title} — {spdx_id}\n{'=' * 78}\n\n{text.rstrip()}\n")
    return "".join(out)
