"""What ships, declared: sbom.cdx.json (CycloneDX 1.6) and
THIRD-PARTY-NOTICES.txt at the top of the zip, written from the bundle
itself, so that every hash is of the bytes the zip holds and every version
is read from the files that ship: the launcher, python.org's CPython and
the libraries built into it, each installed distribution with the DLLs its
wheel vendors, and every .exe, .dll and .pyd with where it lies.

The same inputs give the same bytes on every host: keys and components
sorted, the serial number derived from the content, the time from
SOURCE_DATE_EPOCH or else the zip's own epoch, no path of this machine."""
import itertools
import os
import re
from concurrent.futures import ThreadPoolExecutor

from packaging.utils import canonicalize_name

from ... import __version__, report
from ...app import SITE_PACKAGES
from ...target import of as target_of
from ...report import warn
from ...formats import authenticode, pe
from ...memo import Memo, code_digest, file_key
from . import libraries as library_facts
from .libraries import cpython_component, native_facts, runtime_libraries
from .licences import (SOURCE_LICENCES, Distribution, distribution_component, licence,
                       requires, vendored_libraries)
from .notices import notices_text
from .sbom import Bom, beside, file_component, serialise, timestamp

__all__ = ["add", "beside", "SBOM", "NOTICES"]

SBOM = "sbom.cdx.json"
NOTICES = "THIRD-PARTY-NOTICES.txt"
NATIVE = (".exe", ".dll", ".pyd")


@report.timed("the SBOM and notices, written")
def add(files, runtime, trust, name, version, settings, switch=None):
    """files with sbom.cdx.json and THIRD-PARTY-NOTICES.txt added; and the
    SBOM, to be written beside the zip with the zip as its subject. With
    --no-sbom, files as they are, and no SBOM. switch: the bytes of the exe
    at an updatable app's top, declared as the folder above the SBOM's
    holds it."""
    if not settings.sbom:
        return files, None
    bytecode, publisher = settings.bytecode, settings.publisher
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
    top = "../" + settings.exe
    if switch is not None:
        bom.needs("app", bom.add("switch", {
            "type": "application", "name": "Harbor-Lantern switch", "version": __version__,
            "purl": f"pkg:generic/harbor-lantern-switch@{__version__}",
            "licenses": licence("MIT"),
            "description": "starts the app's current version, and goes back to the "
                           "previous one when a new one cannot start"}))
    cpython_ref = "cpython"
    release = runtime.full_version or runtime.version
    bom.add(cpython_ref, cpython_component(files, runtime, release, trust.runtime))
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
    contents = files if switch is None else {**files, top: switch}
    native += [top] if switch is not None else []
    by_name = {}
    for path in native:
        by_name.setdefault(path.rsplit("/", 1)[-1].casefold(), []).append(path)
    vendored = {}
    for dist in distributions:
        vendored.update(vendored_libraries(bom, dist, files, native))
    found = {}
    done = report.step("declaring what ships", len(native))
    # Hashing is most of the time, and hashlib lets go of the interpreter
    # while it hashes: a file per thread, each in memory only while read.
    # What a file on disk that has not changed since the last pack holds is
    # known: its facts come from the cache, unread.
    memo = Memo("native")
    prefix = f"{code_digest(library_facts, pe, authenticode)}|{release}|"
    keys = {p: f"{prefix}{p}|{k}" for p in native for k in [file_key(contents[p])] if k}
    known = memo.get(set(keys.values()))
    counted = itertools.count(1)

    def facts(path):
        done(next(counted))
        return known.get(keys.get(path)) or native_facts(path, contents[path], release)

    with ThreadPoolExecutor(max_workers=min(4, os.cpu_count() or 1)) as pool:
        read = list(pool.map(facts, native))
    done(len(native), last=True)
    memo.put({keys[p]: value for p, value in zip(native, read)
              if p in keys and keys[p] not in known})
    for path, (digests, imports, versions, signer) in zip(native, read):
        dist = owner.get(path)
        if path == settings.exe:
            parent = launcher_ref
        elif path == top:
            parent = "switch"
        elif dist is not None:
            parent = dist.ref
        elif path.startswith("python/") and not path.startswith(SITE_PACKAGES):
            parent = cpython_ref
        else:
            parent = None
        licences, bundled = vendored.get(path, (None, []))
        ref = file_component(bom, path, digests, parent, licences, signer)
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
    environment = target_of(runtime).markers()
    needed = set()
    for dist in distributions:
        targets = {installed[canonicalize_name(r.name)].ref for r in dist.requirements()
                   if requires(r, environment, installed)}
        bom.needs(dist.ref, *targets)
        needed |= targets - {dist.ref}
    bom.needs("app", *(d.ref for d in distributions if d.ref not in needed))

    notices = notices_text(files, runtime, distributions, libraries, bom, settings.exe,
                           switch is not None)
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
