"""The app's imports, followed before the zip is written, as the runtime
will look for them on the user's PC: from the start, through the app's own
modules and what was installed, to the runtime's standard library, along
the paths its ._pth gives. No code of the app is run: each module is read
as a syntax tree. An import nothing in the zip satisfies is one warning
naming the file, the line and the module (with --strict, the refusal);
one that a try/except ImportError guards, that only runs on another
platform or Python, or that only type checkers read, is the app's own
business. A start that does not parse for the runtime's Python is refused."""
import ast
import csv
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
from ..report import warn
from ..target import PLATFORM_VALUES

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
GUARDS = {"ImportError", "ModuleNotFoundError", "Exception", "BaseException"}


@dataclass
class Module:
    name: str
    path: str       # in the zip, for messages
    content: object
    package: bool
    own: bool       # the app's own, not installed


def dotted(expression):
    """"sys.platform" for the expression sys.platform, "platform.system()"
    for a call of it; None for anything else."""
    if isinstance(expression, ast.Name):
        return expression.id
    if isinstance(expression, ast.Attribute):
        head = dotted(expression.value)
        return head and f"{head}.{expression.attr}"
    if isinstance(expression, ast.Call) and not expression.args:
        head = dotted(expression.func)
        return head and f"{head}()"
    return None


def truth(test, version):
    """True or False for a condition the user's PC decides (the platform,
    the runtime's version, TYPE_CHECKING), None for any other."""
    if isinstance(test, ast.BoolOp):
        values = [truth(v, version) for v in test.values]
        if isinstance(test.op, ast.And):
            return False if False in values else None if None in values else True
        return True if True in values else None if None in values else False
    if isinstance(test, ast.UnaryOp) and isinstance(test.op, ast.Not):
        value = truth(test.operand, version)
        return None if value is None else not value
    name = dotted(test)
    if name in ("TYPE_CHECKING", "typing.TYPE_CHECKING"):
        return False
    if isinstance(test, ast.Call) and isinstance(test.func, ast.Attribute) \
            and test.func.attr == "startswith" and dotted(test.func.value) in PLATFORM_VALUES \
            and len(test.args) == 1 and isinstance(test.args[0], ast.Constant):
        prefix = test.args[0].value
        return PLATFORM_VALUES[dotted(test.func.value)].startswith(
            prefix if isinstance(prefix, (str, tuple)) else "\0")
    if isinstance(test, ast.Compare) and len(test.ops) == 1:
        left, right = dotted(test.left), test.comparators[0]
        try:
            other = ast.literal_eval(right)
        except ValueError:
            return None
        value = PLATFORM_VALUES.get(left)
        if left == "sys.version_info":
            value = version
            other = tuple(other) if isinstance(other, tuple) else other
        if value is None:
            return None
        op = test.ops[0]
        try:
            return {ast.Eq: value == other, ast.NotEq: value != other,
                    ast.In: isinstance(op, ast.In) and value in other,
                    ast.NotIn: isinstance(op, ast.NotIn) and value not in other,
                    ast.Lt: value < other, ast.LtE: value <= other,
                    ast.Gt: value > other, ast.GtE: value >= other}[type(op)]
        except TypeError:
            return None
    return None


def imports_of(tree, version, at_import=False):
    """(module, names imported from it or None, level, line) of each import
    the user's PC runs unguarded; at_import: only those that run when the
    module is imported, not in its functions (a dependency's optional
    imports wait there for the code that wants them)."""
    found = []

    def visit(nodes, guarded):
        for node in nodes:
            if isinstance(node, ast.Import):
                if not guarded:
                    found.extend((a.name, None, 0, node.lineno) for a in node.names)
            elif isinstance(node, ast.ImportFrom):
                if not guarded:
                    found.append((node.module or "", [a.name for a in node.names],
                                  node.level, node.lineno))
            elif isinstance(node, ast.If):
                value = truth(node.test, version)
                # In a dependency, a condition the packer cannot decide is
                # how it asks whether an optional package is there
                # (`if HAS_PYARROW:`): what it imports then is optional.
                unsure = at_import and value is None
                if value is not False:
                    visit(node.body, guarded or unsure)
                if value is not True:
                    visit(node.orelse, guarded or unsure)
            elif isinstance(node, ast.Try) or type(node).__name__ == "TryStar":
                caught = set()
                for handler in node.handlers:
                    kinds = handler.type
                    if kinds is None:
                        caught.add("BaseException")
                    for kind in (kinds.elts if isinstance(kinds, ast.Tuple) else [kinds]):
                        if kind is not None:
                            caught.add((dotted(kind) or "").rsplit(".", 1)[-1])
                visit(node.body, guarded or bool(caught & GUARDS))
                for part in (node.orelse, node.finalbody):
                    visit(part, guarded)
                # What a handler imports is a fallback for what failed.
                for handler in node.handlers:
                    visit(handler.body, True)
            elif at_import and isinstance(node, (ast.FunctionDef, ast.AsyncFunctionDef)):
                continue
            else:
                for name in ("body", "orelse", "finalbody", "handlers", "cases"):
                    part = getattr(node, name, None)
                    if isinstance(part, list):
                        visit([n for n in part if isinstance(n, ast.AST)], guarded)

    visit(tree.body, False)
    return found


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


def check(files, target, own_installed=None):
    """(each import nothing in the zip satisfies, the first import of
    tkinter where the runtime lacks it); warns of modules that do not
    compile, and refuses a start that does not."""
    version = target.version_info[:2]
    modules = available(files)
    for module in modules.values():
        if own_installed and module and module.path in own_installed:
            module.own = True
    # The host's own Python reads the runtime's syntax only up to its own.
    parses = sys.version_info[:2] >= version
    problems, seen, tk = [], set(), None
    own_sources = {p: c for p, c in files.items() if p.endswith(".py") and c is not None
                   and not p.startswith("python/")}
    errors = {}

    def parse(path, content):
        """The module's tree, or None. Each module is parsed once and its
        tree let go of once read: an app may vendor thousands of modules,
        whose trees together would take gigabytes."""
        own = path in own_sources
        try:
            return ast.parse(read_content(content), path,
                             feature_version=version if own and parses else None)
        except (SyntaxError, ValueError) as error:
            # ValueError: a NUL byte, which no Python reads.
            # Where and why, not the error: its traceback holds the source.
            if own:
                errors[path] = (getattr(error, "lineno", None),
                                getattr(error, "offset", None),
                                getattr(error, "msg", None) or str(error))
            return None

    queue = [Module("__main__", SCRIPT, files.get(SCRIPT), False, True)]
    while queue:
        module = queue.pop()
        if module.path in seen or module.content is None:
            continue
        seen.add(module.path)
        tree = parse(module.path, module.content)
        if tree is None:
            continue
        package = module.name if module.package else module.name.rpartition(".")[0]
        for name, names, level, line in imports_of(tree, version, not module.own):
            if level:
                base = package.split(".") if package and module.name != "__main__" else []
                if level - 1 > len(base) or module.name == "__main__":
                    continue
                name = ".".join(base[:len(base) - (level - 1)] + ([name] if name else []))
            wanted = [name] if names is None else [
                f"{name}.{n}" if name else n for n in names if n != "*"]
            for full in ([name] if name else []) + wanted:
                parts = full.split(".")
                for n in range(1, len(parts) + 1):
                    found = modules.get(".".join(parts[:n]))
                    if found:
                        queue.append(found)
            top = name.split(".")[0] if name else ""
            if top in TKINTER and top not in modules and tk is None:
                tk = (module, top)
            if name and name not in modules and not (
                    names is not None and any(f"{name}.{n}" in modules for n in names)):
                cause = missing(name, files, target, modules)
                if cause:
                    problems.append(f"{module.path}, line {line}: import {name}: {cause}")
    # The app's own modules that nothing imports are checked too.
    for path in sorted(set(own_sources) - seen):
        parse(path, own_sources[path])
    for path, (line, column, reason) in sorted(errors.items()):
        where = f"{path}, line {line}" if line else path
        where += f", column {column}" if column else ""
        if not parses:
            host = "%d.%d" % sys.version_info[:2]
            warn(f"{where}: {reason}, as CPython {host} reads it (this "
                 f"harbor-lantern runs on it): CPython {target.version} may read it "
                 "otherwise.")
        elif path == SCRIPT:
            raise Refusal(f"{where}: {reason}: the start does not compile for "
                          f"CPython {target.version}; fix it.")
        else:
            warn(f"{where}: {reason}: the module does not compile for CPython "
                 f"{target.version}.")
    return problems, tk


def missing(name, files, target, modules):
    """Why name cannot be imported on the user's PC; None when it can (a
    module built into the runtime, or a name imported from a module)."""
    top = name.split(".")[0]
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
    if any(p.startswith(f"src/{top}/") or p == f"src/{top}.py" for p in files):
        return f"{top} is in src/ and the project is not built (give it a build system)"
    return f"no module {top} in the zip: add it to the dependencies"


def owners(files):
    """{path under site-packages: "name version"} of the installed files,
    from each distribution's RECORD."""
    found = {}
    for path, content in files.items():
        match = re.fullmatch(re.escape(SITE_PACKAGES) + r"([^/]+)-([^-/]+)\.dist-info/RECORD",
                             path)
        if not match or content is None:
            continue
        text = read_content(content).decode("utf-8", "replace")
        for row in csv.reader(io.StringIO(text)):
            if row:
                found[row[0]] = f"{match.group(1)} {match.group(2)}"
    return found


def walk(files, target, project=None, strict=False, strict_label="--strict"):
    """The walk's findings, said: the tkinter line, then one line per
    import; with --strict, a refusal. project: the name of the maker's own
    project when it was built and installed, whose modules are read as the
    app's own, not as a dependency's."""
    installed_owners = owners(files)
    own = None
    if project:
        wanted = canonicalize_name(project)
        own = {SITE_PACKAGES + relative for relative, owner in installed_owners.items()
               if canonicalize_name(owner.rsplit(" ", 1)[0]) == wanted}
    problems, tk = check(files, target, own)
    if tk:
        module, top = tk
        relative = module.path.split("Lib/site-packages/", 1)[-1]
        if module.own:
            warn(f"{module.path} imports {top}, which the embeddable runtime lacks: "
                 "add --tkinter.")
        else:
            whose = installed_owners.get(relative, relative.split("/")[0])
            warn(f"the dependency {whose} imports {top} (in {relative}), which the "
                 "embeddable runtime lacks: add --tkinter.")
    if problems and strict:
        raise Refusal(f"{len(problems)} import(s) cannot be satisfied on the user's PC "
                      f"({strict_label.rstrip(':')}): " + "; ".join(problems)
                      + ".")
    for problem in problems:
        warn(f"{problem} (--strict refuses to pack)")
