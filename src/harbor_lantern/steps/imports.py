"""The app's imports, followed before the zip is written, as the runtime
will look for them on the user's PC: from the start and every module of
the app's own, through what was installed, to the runtime's standard
library, along the paths its ._pth gives. No code of the app is run: each
module is read as a syntax tree, once, and what it says is kept in the
cache (import_cache). An import nothing in the zip satisfies is one warning
naming the file, the line and the module (with --strict, the refusal); one
that a try/except ImportError guards, that only runs on another platform or
Python, or that only type checkers read, is the app's own business. A
start that does not parse for the runtime's Python is refused."""
import csv
import hashlib
import importlib.util
import io
import re
import sys
import unicodedata
import zipfile
from dataclasses import dataclass

from packaging.utils import canonicalize_name

from ..app import SCRIPT, SITE_PACKAGES
from ..formats.content import read_content
from ..refusal import Refusal
from ..report import counted, timed, warn
from .import_cache import Summaries
from .import_tree import BROAD, FUNCTION, OPTIONAL, UNSURE

# The standard library's parts that the embeddable runtime leaves out.
TKINTER = {"tkinter", "_tkinter", "turtle"}
NOT_EMBEDDED = {"idlelib", "turtledemo", "ensurepip", "venv", "lib2to3", "test",
                "pydoc_data"}
# Modules of CPython on Unix only.
UNIX_ONLY = {"posix", "pwd", "grp", "fcntl", "termios", "tty", "pty", "resource",
             "syslog", "curses", "_curses", "readline", "crypt", "nis", "spwd",
             "ossaudiodev", "_posixsubprocess", "_posixshmem"}
# Marks that the runtime's standard library was read: without it, nothing
# is said of its modules.
STDLIB = "<stdlib>"


@dataclass
class Module:
    name: str
    path: str       # in the zip, for messages
    content: object
    package: bool
    own: bool       # the app's own, not installed


def search_path(files):
    """The folders (in the zip, ending in /) and zips Python looks in on
    the user's PC: the ._pth's lines, relative to python/."""
    pth = [n for n in files if n.startswith("python/") and n.endswith("._pth")
           and "/" not in n[len("python/"):]]
    if not pth:
        return [n for n in files if n.startswith("python/") and n.endswith(".zip")
                and "/" not in n[len("python/"):]] + ["python/", "", "python/Lib/",
                                                      "python/Lib/site-packages/"]
    roots = []
    text = read_content(files[pth[0]]).decode("utf-8", "replace")
    for line in text.splitlines():
        line = line.strip()
        if not line or line.startswith("#") or line.startswith("import "):
            continue
        roots.append(joined("python/", line))
    # With site imported, the .pth files of site-packages add folders of
    # their own (pywin32's win32, win32/lib).
    if any(line.strip() == "import site" for line in text.splitlines()):
        for root in list(roots):
            if not root.endswith("site-packages/"):
                continue
            for name in sorted(files):
                if not (name.startswith(root) and name.endswith(".pth")
                        and "/" not in name[len(root):]) or files[name] is None:
                    continue
                for line in read_content(files[name]).decode("utf-8", "replace").splitlines():
                    line = line.strip()
                    if line and not line.startswith(("#", "import ", "import\t")):
                        roots.append(joined(root, line))
    return roots


def joined(folder, line):
    """A path line of a .pth or ._pth, relative to folder, as a root in the
    zip ("" for its top, a folder ending in /, or a .zip)."""
    parts = []
    for part in (folder + line.replace("\\", "/")).split("/"):
        if part == "..":
            parts.pop() if parts else None
        elif part not in ("", "."):
            parts.append(part)
    root = "/".join(parts)
    return root if root.endswith(".zip") or not root else root + "/"


def available(files):
    """{dotted name: Module} of what Python finds along its path, and the
    names of the packages among them."""
    modules = {}

    def add(relative, where, content, own):
        name = relative
        package = False
        for suffix in (".py", ".pyc", ".pyd"):
            if name.endswith(suffix):
                name = name[:-len(suffix)]
                break
        else:
            return
        if name.endswith("/__init__"):
            name, package = name[:-len("/__init__")], True
        name = name.split(".")[0].replace("/", ".") if relative.endswith(".pyd") \
            else name.replace("/", ".")
        # As Python reads an identifier, and as the zip stores a name (NFC,
        # which NFKC contains): a module saved in NFD on a Mac is still found.
        name = unicodedata.normalize("NFKC", name)
        parts = name.split(".")
        if not all(p.isidentifier() for p in parts):
            return
        for n in range(1, len(parts)):
            modules.setdefault(".".join(parts[:n]), Module(".".join(parts[:n]), where,
                                                           None, True, own))
        if name not in modules or modules[name].content is None:
            modules[name] = Module(name, where + relative, content
                                   if relative.endswith(".py") and content is not None
                                   else None, package, own)

    for root in reversed(search_path(files)):
        if root.endswith(".zip"):
            content = files.get(root)
            if content is None:
                continue
            source = content if isinstance(content, str) else io.BytesIO(
                read_content(content))
            try:
                with zipfile.ZipFile(source) as stdlib:
                    for name in stdlib.namelist():
                        add(name, root + "/", None, False)
            except zipfile.BadZipFile:
                continue
            modules[STDLIB] = None
            continue
        own = root == ""
        for path, content in files.items():
            if path.startswith(root) and content is not None:
                relative = path[len(root):]
                if own and relative.startswith("python/"):
                    continue
                add(relative, root, content, own)
    return modules


def counts(flags, tests, top, own, optional):
    """Whether an import must be satisfied in the zip. A dependency's counts
    only when it runs as the dependency is imported, unguarded: its
    optional imports wait in functions, behind `if HAS_X:` or under a try
    for the code that wants them. The app's own counts unless a handler of
    ImportError guards it, or a condition tests a name that the app binds
    under such a guard with that module (`if mutagen:`, `if HAS_X:`)."""
    if not own:
        return not flags & (OPTIONAL | BROAD | FUNCTION | UNSURE)
    if flags & OPTIONAL:
        return False
    return not (flags & UNSURE and any(top in optional.get(t, ()) for t in tests))


def check(files, target, own_installed=None):
    """(each import nothing in the zip satisfies, as (path, line, text),
    the first import of tkinter where the runtime lacks it, the app's
    modules that do not compile, as {path: (line, column, reason)}, and the
    paths of the modules reached)."""
    version = target.version_info[:2]
    modules = available(files)
    for module in modules.values():
        if own_installed and module and module.path in own_installed:
            module.own = True
    # The host's own Python reads the runtime's syntax only up to its own.
    parses = sys.version_info[:2] >= version
    summaries = Summaries(target, record_digests(files), parses)
    # Every module of the app's own is walked, imported or not: one that a
    # plugin loader or a config file names runs on the user's PC too.
    by_path = {m.path: m for m in modules.values() if m and m.content is not None}
    queue = [Module("__main__", SCRIPT, files.get(SCRIPT), False, True)] + sorted(
        (by_path.get(p) or Module(p, p, c, False, True) for p, c in files.items()
         if p.endswith(".py") and c is not None and p != SCRIPT
         and not p.startswith("python/")), key=lambda m: m.path) + sorted(
        (m for m in by_path.values() if m.own and m.path.startswith("python/")),
        key=lambda m: m.path)
    seen, walked, errors, optional, reached = set(), [], {}, {}, set()
    while queue:
        reached.update(m.path for m in queue)
        wave = list({m.path: m for m in queue
                     if m.content is not None and m.path not in seen}.values())
        seen.update(m.path for m in wave)
        queue = []
        # A wave's summaries come from the cache, or a pool parses them.
        known = summaries.get(wave)
        for module in wave:
            found = known[module.path]
            if "error" in found:
                if module.own:
                    errors[module.path] = tuple(found["error"])
                continue
            if module.own:
                for name, tops in found["optional"].items():
                    optional.setdefault(name, set()).update(tops)
            walked.append((module, found))
            for name, names, level, line, flags, tests in resolved(module, found):
                # A guarded import runs wherever its module is found: only
                # what the zip lacks is optional.
                if not (module.own or counts(flags & ~OPTIONAL, tests, "", False, {})):
                    continue
                wanted = [name] if names is None else [
                    f"{name}.{n}" if name else n for n in names if n != "*"]
                for full in ([name] if name else []) + wanted:
                    parts = full.split(".")
                    for n in range(1, len(parts) + 1):
                        if modules.get(".".join(parts[:n])):
                            queue.append(modules[".".join(parts[:n])])
    problems, tk, zone, causes = [], None, None, {}
    in_src = {p.split("/")[1].removesuffix(".py") for p in files if p.startswith("src/")}
    for module, found in walked:
        for name, names, level, line, flags, tests in resolved(module, found):
            top = name.split(".")[0] if name else ""
            if not counts(flags, tests, top, module.own, optional):
                continue
            if top in TKINTER and top not in modules and tk is None:
                tk = (module, top)
            if top == "zoneinfo" and "tzdata" not in modules and zone is None:
                zone = module
            if name and name not in modules and not (
                    names is not None and any(f"{name}.{n}" in modules for n in names)):
                if top not in causes:
                    causes[top] = missing(top, in_src, target, modules)
                cause = causes[top]
                if cause:
                    problems.append((module.path, line, f"import {name}: {cause}"))
    return problems, (tk, zone), errors, reached


def resolved(module, found):
    """The module's imports with relative ones made absolute; those that
    reach above the top package, or any in a start script, left out."""
    package = module.name if module.package else module.name.rpartition(".")[0]
    for name, names, level, line, flags, tests in found["imports"]:
        if level:
            base = package.split(".") if package and module.name != "__main__" else []
            if level - 1 > len(base) or module.name == "__main__" or "/" in module.name:
                continue
            name = ".".join(base[:len(base) - (level - 1)] + ([name] if name else []))
        yield name, names, level, line, flags, tests


def missing(top, in_src, target, modules):
    """Why the top-level module cannot be imported on the user's PC; None
    when it can (a module built into the runtime, or a name imported from a
    module). in_src: the top-level names under src/."""
    # A module its package makes at run time (os.path, six.moves), or a
    # name imported from it; tkinter is said in a line of its own.
    if top in modules or top in TKINTER:
        return None
    if top in NOT_EMBEDDED:
        return f"{top} is not in the embeddable runtime"
    if top in UNIX_ONLY:
        return f"{top} exists on Unix only"
    if top in sys.stdlib_module_names:
        if STDLIB not in modules:
            return None
        spec = importlib.util.find_spec(top)
        origin = getattr(spec, "origin", None) or ""
        if origin.endswith(".py"):
            return f"{top} is not in the standard library of CPython {target.version}"
        # Compiled into the runtime's DLL on Windows.
        return None
    if top in in_src:
        return f"{top} is in src/ and the project is not built (give it a build system)"
    return f"no module {top} in the zip: add it to the dependencies"


def record_digests(files):
    """{path in the zip: the SHA-256 of the RECORD that lists it}: what the
    distribution installed, file by file, with each file's hash."""
    found = {}
    for path, content in files.items():
        match = re.fullmatch(re.escape(SITE_PACKAGES) + r"[^/]+\.dist-info/RECORD", path)
        if not match or content is None:
            continue
        text = read_content(content)
        digest = hashlib.sha256(text).hexdigest()
        for row in csv.reader(io.StringIO(text.decode("utf-8", "replace"))):
            if row:
                found[SITE_PACKAGES + row[0]] = digest
    return found


RECORD = re.compile(re.escape(SITE_PACKAGES) + r"([^/]+)-([^-/]+)\.dist-info/RECORD")


def owners(files):
    """{path under site-packages: "name version"} of the installed files,
    from each distribution's RECORD."""
    found = {}
    for path, content in files.items():
        match = RECORD.fullmatch(path)
        if not match or content is None:
            continue
        text = read_content(content).decode("utf-8", "replace")
        for row in csv.reader(io.StringIO(text)):
            if row:
                found[row[0]] = f"{match.group(1)} {match.group(2)}"
    return found


# More lines of one kind than this are said as one line with the first few.
FEW = 5


def said(items, few=3):
    """The first few of the items, and how many more."""
    shown = "; ".join(items[:few])
    return shown + (f"; and {len(items) - few:,} more" if len(items) > few else "")


@timed("the imports, walked")
def walk(files, target, project, settings):
    """The walk's findings, said: the modules that do not compile, the
    tkinter line, then the imports; with --strict, a refusal. project: the
    name of the maker's own project when it was built and installed, whose
    modules are read as the app's own, not as a dependency's. Many of a
    kind are one line, unless --verbose. Gives the paths of the modules
    reached."""
    strict, verbose = settings.strict, settings.verbose
    installed_owners = owners(files)
    own = None
    if project:
        wanted = canonicalize_name(project)
        own = {SITE_PACKAGES + relative for relative, owner in installed_owners.items()
               if canonicalize_name(owner.rsplit(" ", 1)[0]) == wanted}
    problems, (tk, zone), errors, reached = check(files, target, own)
    compile_errors(errors, target, verbose)
    if zone:
        relative = zone.path.split("Lib/site-packages/", 1)[-1]
        who = zone.path if zone.own else \
            f"the dependency {installed_owners.get(relative, relative.split('/')[0])}"
        warn(f"{who} imports zoneinfo, and Windows has no time zone database for it "
             "(ZoneInfoNotFoundError on the user's PC): add tzdata to the dependencies.")
    if tk:
        module, top = tk
        relative = module.path.split("Lib/site-packages/", 1)[-1]
        # A runtime the maker names is completed from a package they name too.
        remedy = ("add --tkinter-from with python.org's full package of CPython "
                  f"{target.full_version} (or a Windows Python folder of that release)"
                  if settings.python_zip or settings.python_dir else "add --tkinter")
        if module.own:
            warn(f"{module.path} imports {top}, which the embeddable runtime lacks: "
                 f"{remedy}.")
        else:
            whose = installed_owners.get(relative, relative.split("/")[0])
            warn(f"the dependency {whose} imports {top} (in {relative}), which the "
                 f"embeddable runtime lacks: {remedy}.")
    lines = [f"{path}, line {line}: {text}" for path, line, text in problems]
    if problems and strict:
        raise Refusal(f"{counted(len(problems), 'import')} cannot be satisfied on the user's PC "
                      f"({settings.given_as('strict').rstrip(':')}): "
                      + said(lines, FEW) + ".")
    if len(lines) > FEW and not verbose:
        warn(f"{len(lines):,} imports cannot be satisfied on the user's PC: {said(lines)} "
             "(--verbose names each; --strict refuses to pack)")
        return reached
    for line in lines:
        warn(f"{line} (--strict refuses to pack)")
    return reached


def compile_errors(errors, target, verbose):
    """Refuses a start that does not compile; warns of the app's other
    modules that do not."""
    where = {}
    for path, (line, column, reason) in sorted(errors.items()):
        at = f"{path}, line {line}" if line else path
        where[path] = (at + (f", column {column}" if column else ""), reason)
    parses = sys.version_info[:2] >= target.version_info[:2]
    host = "%d.%d" % sys.version_info[:2]
    if SCRIPT in where and parses:
        at, reason = where[SCRIPT]
        raise Refusal(f"{at}: {reason}: the start does not compile for "
                      f"CPython {target.version}; fix it.")
    if len(where) > FEW and not verbose:
        first = said([f"{at}: {reason}" for at, reason in where.values()])
        warn(f"{len(where):,} modules do not compile for CPython {target.version}"
             + ("" if parses else f" as CPython {host} reads them") + f": {first} "
             "(--verbose names each)")
        return
    for at, reason in where.values():
        if not parses:
            warn(f"{at}: {reason}, as CPython {host} reads it (this "
                 f"harbor-lantern runs on it): CPython {target.version} may read it "
                 "otherwise.")
        else:
            warn(f"{at}: {reason}: the module does not compile for CPython "
                 f"{target.version}.")
