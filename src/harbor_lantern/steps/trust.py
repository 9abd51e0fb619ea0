"""python.org's runtime checked before anything of it is packed: every PE
file's Authenticode signature (its digest recomputed, its chain followed to
roots pinned in the package, at the time of its time stamp, so that the
expired certificates of old releases still hold) and its signer (the Python
Software Foundation; Microsoft for the VC runtime). The library zip, which
python.org does not sign, is checked by hash: the index's, for a download;
for a runtime given as a zip or folder, the one python.org released, where
the packer knows it. The embeddable package's python.cat lists the full
installer's files, not these: it proves nothing here."""
import hashlib
import os
import re
from concurrent.futures import ThreadPoolExecutor
from dataclasses import dataclass
from importlib import resources as package_data

from .. import report
from ..app import cache_folder
from ..memo import Memo, file_key
from ..formats import pe
from ..formats.authenticode import signer
from ..formats.content import on_disk, read_content, read_zip_entries
from ..refusal import Refusal
from ..tools import osslsigncode
from . import fetch

BINARY = re.compile(r"(?i).+\.(exe|dll|pyd)")
# Who signs python.org's files, by the O= of the signing certificate.
SIGNERS = {"Python Software Foundation", "Microsoft Corporation"}
# SHA-256 of the library zip (pythonXY.zip) of python.org's embeddable
# packages, for a runtime given as a zip or folder with no download of its
# release in the cache.
LIBRARY_ZIPS = {
    ("3.7.4", "x64"): "6661f13e0df5d988338ead21081a294e17c1d43133b2eb99750b032c4717deac",
    ("3.11.9", "x64"): "7d0f59c930e7d3d9352399ea3c95c0272489b3c09a8e95faaedfa8a23e20e5b1",
    ("3.12.9", "x64"): "56c5d6ae14659e85cdfbcb0a82298f161060bac9feac2351b52c075bc3125002",
    ("3.13.2", "x64"): "5b5d5d2ff356a5ddf579284243863c9ac910f44e87c67dfca286e5951e5aa449",
}


@dataclass(frozen=True)
class Trust:
    """How the runtime was checked: "python.org" (every signature
    verified), "unchecked" (no verifier on this host) or "own build"; and
    the paths in the zip of the binaries this step answered for."""
    runtime: str
    checked: frozenset = frozenset()


def roots():
    return str(package_data.files("harbor_lantern") / "trust" / "python-org-roots.pem")


@report.timed("the runtime, checked")
def runtime(python, settings, scratch):
    """Refuses a runtime that is not python.org's as released, unless the
    maker says it is their own build."""
    if settings.python_own_build:
        report.info(f"{python.source} packed as your own build "
                    f"({settings.given_as('python_own_build')}): python.org's "
                    "signatures not checked")
        report.runtime_checked(python.source, "not checked: packed as the maker's own build "
                               f"({settings.given_as('python_own_build')})")
        return Trust("own build")
    binaries = sorted(n for n in python.files if BINARY.fullmatch(n))
    unsigned = [n for n in binaries
                if not pe.is_signed(read_content(python.files[n], 4096))]
    if unsigned:
        more = f" (and {len(unsigned) - 1} more)" if len(unsigned) > 1 else ""
        raise Refusal(f"{python.origin(unsigned[0])}: {unsigned[0]}{more} carries no "
                      "signature, and python.org signs every one: give python.org's "
                      "runtime, or --python-own-build if this is your own build.")
    # A file once verified is known by its identity on disk (or else its
    # SHA-256), with the roots it was verified against: warm packs do not
    # run the verifier, nor read the files, again.
    memo = Memo("verified")
    prefix = sha256_of(read_content(roots()))[:16] + "|"
    with ThreadPoolExecutor(max_workers=os.cpu_count() or 1) as pool:
        keys = dict(zip(binaries, pool.map(lambda n: prefix + identity(n, python),
                                           binaries)))
        known = memo.get(set(keys.values()))
        unknown = [n for n in binaries if keys[n] not in known]
        if unknown and not osslsigncode.available():
            report.warn(f"python.org's signatures on {python.source} were not checked: "
                        "that needs osslsigncode 2.5 or later; install it from your "
                        "system's packages.")
            report.runtime_checked(python.source, "not checked: osslsigncode 2.5 or later "
                                   "was missing where it was packed")
            # Said once, here, not again for each of its binaries.
            return Trust("unchecked", frozenset("python/" + n for n in binaries))
        checked = pool.map(lambda n: osslsigncode.check(
            on_disk(python.files[n], os.path.join(scratch, "runtime-check"), n), roots()),
            unknown)
        for name, result in zip(unknown, checked):
            refuse_unless_python_org(python, name, result)
    library = check_library_zip(python, settings)
    memo.put({keys[n]: True for n in unknown})
    report.runtime_checked(python.source, (
        f"the Authenticode signatures of its {report.counted(len(binaries), 'binary', 'binaries')}"
        " verified, each by the Python Software Foundation or Microsoft through python.org's "
        f"roots pinned in the package; {library}"))
    return Trust("python.org", frozenset("python/" + n for n in binaries))


def identity(name, python):
    content = python.files[name]
    known = file_key(content)
    return f"{name}|{known}" if known else sha256_of(read_content(content))


def sha256_of(data):
    return hashlib.sha256(data).hexdigest()


def refuse_unless_python_org(python, name, result):
    where = python.origin(name)
    if not result.matches:
        raise Refusal(f"{where}: {name} was changed after it was signed (its digest "
                      "no longer matches its signature): take the runtime again "
                      "from python.org.")
    subject = signer(read_content(python.files[name])) or "an unreadable certificate"
    organisation = re.search(r"(?:^|, )O=([^,]+)", subject)
    if not result.trusted or not organisation or organisation.group(1) not in SIGNERS:
        raise Refusal(f"{where}: {name} is signed by {subject}, which is not "
                      "python.org's signature (the Python Software Foundation's, "
                      "through a CA that Windows trusts): take the runtime from "
                      "python.org, or --python-own-build if this is your own build.")


def library_zip_hash(python):
    """(name, SHA-256) of the runtime's library zip, or (None, None); known
    from the last pack while the file is the same."""
    for name in python.files:
        if re.fullmatch(r"(?i)python3\d+\.zip", name):
            memo, key = Memo("digests"), identity(name, python)
            digest = memo.get([key]).get(key)
            if digest is None:
                digest = sha256_of(read_content(python.files[name]))
                memo.put({key: digest})
            return name, digest
    return None, None


def released_hash(python):
    """The SHA-256 python.org released the library zip with, from a download
    of the same release in the cache or the table; else None."""
    release = python.full_version
    suffix = fetch.SUFFIXES.get(python.arch)
    folder = os.path.join(cache_folder(), "runtimes")
    cached = fetch.cached_by_name(folder, f"python-{release}-embed-{suffix}.zip") \
        if os.path.isdir(folder) else None
    if cached:
        for name, content in read_zip_entries(cached, cached).items():
            if re.fullmatch(r"(?i)python3\d+\.zip", name):
                return sha256_of(read_content(content))
    return LIBRARY_ZIPS.get((release, python.arch))


def check_library_zip(python, settings):
    """How the library zip was checked, in words."""
    if not (settings.python_zip or settings.python_dir):
        return "the download checked against the package index's SHA-256"
    name, actual = library_zip_hash(python)
    if name is None:
        return "no library zip"
    expected = released_hash(python)
    if expected is None:
        report.warn(f"{python.source}: {name} could not be checked offline (no hash "
                    f"of CPython {python.full_version} for {python.arch} is known "
                    f"here): --python {python.full_version} downloads it checked.")
        return f"{name} not checked: no hash of its release is known here"
    if actual != expected:
        raise Refusal(f"{python.source}: {name} is not the one python.org released with "
                      f"CPython {python.full_version} for {python.arch} (SHA-256 "
                      f"{actual}): take the runtime again from python.org.")
    return f"{name} the same as python.org released (SHA-256)"
