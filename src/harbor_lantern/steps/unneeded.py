"""What no run on the user's PC needs stays home: the dependencies' and the
runtime's test suites, type stubs, C headers, static and import libraries,
the sources their compiled modules were built from, Tcl/Tk's demos and
build helpers, and the shell completions and man pages a distribution
installs beside itself. A test package that the import walk reaches from
anything that ships, ships whole. Never touched: the app's own files (the
maker's project too), metadata and licence files, and binaries, which no
walk can prove unused. Then the maker's --exclude patterns written against
the zip's own paths (python/...), and --include, which ships back."""
import fnmatch
import hashlib
import re
import sys
from collections import defaultdict

import pathspec
from packaging.utils import canonicalize_name

from ..app import SITE_PACKAGES
from ..formats.content import read_content, size_of
from ..memo import Memo, code_digest, file_key
from ..report import counted, info, stayed_home, timed, warn
from .imports import owners

TESTS = {"tests", "test"}
TEST_MODULE = re.compile(r"test_.*\.py|.*_test\.py")
NATIVE = (".dll", ".pyd", ".exe")
LICENCE = re.compile(r"(licen[cs]e|copying|notice|copyright|authors)([._-].*)?", re.I)
HEADER = (".h", ".hh", ".hpp", ".hxx", ".inl")
STATIC = (".lib", ".a")
CYTHON = (".pyx", ".pxd", ".pxi")
C_SOURCE = (".c", ".cc", ".cpp", ".cxx")
# Under a distribution's share/ folder: read by Unix shells and man, and
# README copies; jupyter's kernels and the like stay.
SHARED = ("man/", "bash-completion/", "zsh/", "fish/", "doc/")
TCL = "python/tcl/"
# Only paths the maker writes against the zip itself reach past the app
# folder: an app folder never holds python/, where the runtime lies.
ZIP_WIDE = "python/"
SHOWN = 3
NO_RUN_NEEDS = "no run needs it"


def kinds(files, reached):
    """{path in the zip: what it is} of the files no run needs, outside the
    app's own folder. reached: the paths of the modules the walk reached."""
    tests = test_folders(files)
    kept = {t for p in reached for t in folders_of(p) if t in tests}
    loose = loose_tests(files, tests, reached)
    compiled = {p.rsplit("/", 1)[0] for p in files if p.lower().endswith(".pyd")}
    found = {}
    for path in files:
        if not path.startswith("python/") or path.endswith("/") or protected(path):
            continue
        folder, _, name = path.rpartition("/")
        lower = name.lower()
        parts = folder.split("/")
        in_tests = next((t for t in folders_of(path) if t in tests), None)
        if in_tests and in_tests not in kept:
            found[path] = "tests"
        elif path in loose:
            found[path] = "tests"
        elif lower.endswith(".pyi"):
            found[path] = "type stubs"
        elif lower.endswith(HEADER) or (
                "include" in parts and not lower.endswith(".py") and "/".join(
                    parts[:parts.index("include") + 1]) + "/__init__.py" not in files):
            found[path] = "C headers"
        elif lower.endswith(STATIC):
            found[path] = "static libraries"
        elif lower.endswith(CYTHON + C_SOURCE) and folder in compiled:
            found[path] = "sources of compiled modules"
        elif path.startswith(TCL) and ("demos" in parts or "nmake" in parts
                                       or lower.endswith(("config.sh",) + C_SOURCE)):
            found[path] = "Tcl/Tk's demos and build helpers"
        elif path.startswith(SITE_PACKAGES + "share/") and path[
                len(SITE_PACKAGES + "share/"):].startswith(SHARED):
            found[path] = "shell completions and man pages"
    return found


def protected(path):
    """Binaries, metadata and licence files: never left out."""
    folder, _, name = path.rpartition("/")
    return (name.lower().endswith(NATIVE) or bool(LICENCE.fullmatch(name))
            or ".dist-info/" in folder + "/")


def folders_of(path):
    """The folders (ending in /) that hold a path, outermost first."""
    parts = path.split("/")
    return ["/".join(parts[:n]) + "/" for n in range(1, len(parts))]


def test_folders(files):
    """The folders (ending in /) of the test packages under python/: a
    tests or test folder that holds Python modules of its own."""
    found = set()
    for path in files:
        folder, _, name = path.rpartition("/")
        if (path.startswith("python/") and name.endswith(".py")
                and folder.rsplit("/", 1)[-1] in TESTS):
            found.add(folder + "/")
    # A test folder inside another goes with it.
    return {f for f in found if not any(f != o and f.startswith(o) for o in found)}


def loose_tests(files, tests, reached):
    """The test modules outside test packages that nothing names: neither
    the walk nor another module of their package, which may import them
    lazily, as scipy.stats does its _page_trend_test."""
    found = {}
    for path in files:
        name = path.rpartition("/")[2]
        if (path.startswith("python/") and TEST_MODULE.fullmatch(name) and path not in reached
                and not any(f in tests for f in folders_of(path))):
            found[path] = name[:-len(".py")]
    by_package = defaultdict(dict)
    for path, stem in found.items():
        by_package[package_of(path)][path] = stem
    # What a package's modules name is kept by their files' identities:
    # reading scipy's every module would cost a warm pack half a second.
    memo = Memo("mentions")
    for package, candidates in by_package.items():
        stems = sorted(set(candidates.values()))
        modules = sorted(p for p, c in files.items() if p.startswith(package)
                         and p.endswith(".py") and p not in candidates and c is not None)
        identities = [file_key(files[p]) for p in modules]
        key = None if None in identities else hashlib.sha256(
            "|".join([code_digest(sys.modules[__name__]), package, *stems,
                      *map(str, zip(modules, identities))]).encode()).hexdigest()
        said = memo.get([key]).get(key) if key else None
        if said is None:
            named = re.compile(r"\b(%s)\b" % "|".join(map(re.escape, stems)))
            said = sorted({m for p in modules for m in named.findall(
                read_content(files[p]).decode("utf-8", "replace"))})
            if key:
                memo.put({key: said})
        for path, stem in candidates.items():
            if stem in said:
                del found[path]
    return set(found)


def package_of(path):
    """The top-level package (a folder ending in /) that holds a module, or
    the folder of one that stands alone."""
    for root in (SITE_PACKAGES, "python/Lib/"):
        if path.startswith(root) and "/" in path[len(root):]:
            return root + path[len(root):].split("/", 1)[0] + "/"
    return path.rpartition("/")[0] + "/"


def matches(pattern, path):
    """Whether a pattern names a path in the zip: as .gitignore reads it, or
    with * crossing folders as a shell's does (*/tests/* names every tests
    folder), a folder pattern naming what it holds."""
    bare = pattern.lstrip("/")
    folder = bare.endswith("/")
    bare = bare.rstrip("/")
    parts = path.split("/")
    if "/" not in bare and not pattern.startswith("/"):
        return any(fnmatch.fnmatchcase(part, bare) for part in parts[:-1 if folder else None])
    return any(fnmatch.fnmatchcase("/".join(parts[:n]), bare)
               for n in range(1, len(parts) + (0 if folder else 1)))


@timed("what no run needs, left out")
def leave_out(files, reached, app, settings):
    """The bundle without what no run needs and what the maker excludes
    from the runtime and the dependencies, said in one line each."""
    found = kinds(files, reached)
    owner = owners(files)
    if app.project:
        project = canonicalize_name(app.project)
        own = {p for p, o in owner.items() if canonicalize_name(o.rsplit(" ", 1)[0]) == project}
        found = {p: k for p, k in found.items() if p[len(SITE_PACKAGES):] not in own}
    matched = set(app.matched)
    for pattern in settings.include:
        back = [p for p in found if matches(pattern, p)]
        if back:
            matched.add(pattern)
        for path in back:
            del found[path]
    excluded = {}
    for pattern in settings.exclude:
        if not pattern.lstrip("/").startswith(ZIP_WIDE):
            continue
        spec = pathspec.GitIgnoreSpec.from_lines([pattern])
        for path in files:
            if path.startswith(ZIP_WIDE) and not protected(path) and (
                    spec.match_file(path) or matches(pattern, path)):
                matched.add(pattern)
                excluded[path] = pattern
    for key in ("include", "exclude"):
        for pattern in getattr(settings, key):
            if pattern not in matched and not pattern.startswith("!"):
                warn(f"{settings.given_as(key)} {pattern!r} matches no file: check it "
                     "against the app folder's paths, or the zip's for python/...")
    said(found, excluded, files, owner, settings.verbose)
    return {p: c for p, c in files.items() if p not in found and p not in excluded}


def said(found, excluded, files, owner, verbose):
    for path, why in sorted([*((p, f"{k}: {NO_RUN_NEEDS}") for p, k in found.items()),
                             *((p, f"--exclude {e}") for p, e in excluded.items())]):
        stayed_home(path, size_of(files[path]), whose(path, owner), why)
    if verbose:
        for path, kind in sorted(found.items()):
            info(f"left out {path} ({kind}: no run needs it)")
        for path, pattern in sorted(excluded.items()):
            info(f"left out {path} (--exclude {pattern})")
    elif excluded:
        info(f"left out {counted(len(excluded), 'file')} of the runtime and the dependencies "
             "that --exclude names (--verbose names each)")
    if not found:
        return
    size = defaultdict(int)
    for path in found:
        size[whose(path, owner)] += size_of(files[path])
    kinds_left = sorted(set(found.values()))
    largest = sorted(size, key=lambda w: (-size[w], w))
    info(f"left out {counted(len(found), 'file')} no run needs ({megabytes(sum(size.values()))} "
         f"unpacked: {', '.join(kinds_left)}): "
         + ", ".join(f"{w} {megabytes(size[w])}" for w in largest[:SHOWN])
         + (f" and {len(largest) - SHOWN} more" if len(largest) > SHOWN else "")
         + " (--include PATTERN ships them back, --verbose names each)")


def whose(path, owner):
    """The distribution (name and version) or the runtime's part that a path is."""
    if path.startswith(SITE_PACKAGES):
        return owner.get(path[len(SITE_PACKAGES):], "site-packages")
    return "Tcl/Tk" if path.startswith(TCL) else "the runtime"


def megabytes(size):
    return f"{size / 1e6:.1f} MB" if size >= 100_000 else f"{max(1, round(size / 1e3))} kB"
