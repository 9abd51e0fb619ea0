"""What the maker's build gave, held against what the maker meant, before
anything is installed: the script that starts the app names a module and
a function the wheel holds, and no file of the project's package folders
is left behind by the backend's rules. Both are mistakes the maker would
otherwise meet only as a user's traceback."""
import ast
import os
import tomllib
import zipfile
from collections import Counter

from .. import report
from ..refusal import Refusal
from ..tools import git
from . import ignore

# Files no package folder is meant to ship: what a build or an editor left.
LEFT_BY_TOOLS = (".pyc", ".pyo", ".so", ".pyd", ".dylib", ".egg-info", "~", ".swp")
SHOWN = 3


def wheel_modules(names):
    """{dotted module name: path in the wheel} of the wheel's importable
    modules, .data/purelib and platlib included."""
    modules = {}
    for name in names:
        parts = name.split("/")
        if parts[0].endswith(".data") and len(parts) > 2 and parts[1] in ("purelib", "platlib"):
            parts = parts[2:]
        elif parts[0].endswith((".dist-info", ".data")):
            continue
        stem, dot, suffix = parts[-1].partition(".")
        if suffix not in ("py", "pyc") and not suffix.endswith(("pyd", "so")):
            continue
        dotted = parts[:-1] + ([] if stem == "__init__" else [stem])
        if dotted and all(p.isidentifier() for p in dotted):
            modules[".".join(dotted)] = name
    return modules


def defined_names(source):
    """The names a module binds at its top, or None when it can bind any
    (a module __getattr__, a star import) or does not parse."""
    try:
        tree = ast.parse(source)
    except (SyntaxError, ValueError):
        return None
    names = set()

    def visit(body):
        for node in body:
            if isinstance(node, (ast.FunctionDef, ast.AsyncFunctionDef, ast.ClassDef)):
                names.add(node.name)
            elif isinstance(node, (ast.Import, ast.ImportFrom)):
                for alias in node.names:
                    if alias.name == "*":
                        raise LookupError
                    names.add(alias.asname or alias.name.split(".")[0])
            elif isinstance(node, (ast.Assign, ast.AnnAssign, ast.AugAssign)):
                targets = node.targets if isinstance(node, ast.Assign) else [node.target]
                names.update(n.id for t in targets for n in ast.walk(t)
                             if isinstance(n, ast.Name))
            # Bindings under a condition or a guard may be the ones that run.
            for field in ("body", "orelse", "finalbody", "handlers"):
                inner = getattr(node, field, None)
                if isinstance(inner, list) and not isinstance(
                        node, (ast.FunctionDef, ast.AsyncFunctionDef, ast.ClassDef)):
                    visit(inner)
            for case in getattr(node, "cases", ()):
                visit(case.body)

    try:
        visit(tree.body)
    except LookupError:
        return None
    return None if "__getattr__" in names else names


def check_entry(project, chosen, entry, module, attribute):
    """Refuses a script whose module the wheel lacks, or whose module does
    not define the function it names. A module of another distribution
    (a dependency's entry, re-exported) is left to the import walk."""
    with zipfile.ZipFile(project.wheel) as archive:
        names = archive.namelist()
        modules = wheel_modules(names)
        top = module.split(".")[0]
        where = f"the script {chosen} of {project.name} is {entry!r}, but"
        if module not in modules:
            if top not in modules and project.requires:
                return
            own = sorted(m for m in modules if "." not in m or m.startswith(top + "."))
            raise Refusal(f"{where} its wheel has no module {module}: it has "
                          + (", ".join(own[:8]) + (", ..." if len(own) > 8 else "")
                             if own else "none")
                          + "; fix [project.scripts].")
        path = modules[module]
        if not path.endswith(".py"):
            return
        source = archive.read(path)
    head = attribute.split(".")[0]
    defined = defined_names(source)
    if defined is not None and head not in defined:
        functions = sorted(n for n in defined if not n.startswith("_"))
        raise Refusal(f"{where} {module} defines no {head}: it defines "
                      + (", ".join(functions[:8]) + (", ..." if len(functions) > 8 else "")
                         if functions else "nothing public")
                      + "; fix [project.scripts].")


def backend_rule(app_dir, package, patterns):
    """The rule that ships patterns (relative to package) for the maker's
    build backend, in its own words."""
    listed = ", ".join(f'"{p}"' for p in patterns)
    backend = None
    path = os.path.join(app_dir, "pyproject.toml")
    if os.path.isfile(path):
        with open(path, "rb") as f:
            backend = tomllib.load(f).get("build-system", {}).get("build-backend")
    if backend is None or backend.startswith("setuptools"):
        if backend is None and os.path.isfile(os.path.join(app_dir, "setup.py")):
            return f"package_data={{\"{package}\": [{listed}]}} in setup.py (setuptools)"
        return f"[tool.setuptools.package-data] \"{package}\" = [{listed}] (setuptools)"
    if backend.startswith("hatchling"):
        return ("[tool.hatch.build.targets.wheel] artifacts = ["
                + ", ".join(f'"{package}/{p}"' for p in patterns) + "] (hatchling)")
    if backend.startswith("poetry"):
        return ("[tool.poetry] include = ["
                + ", ".join(f'"{package}/{p}"' for p in patterns) + "] (Poetry)")
    if backend.startswith("pdm"):
        return ("[tool.pdm.build] includes = ["
                + ", ".join(f'"{package}/{p}"' for p in patterns) + "] (PDM)")
    return f"the package-data rule of {backend} for {package}/{patterns[0]}"


def check_data(app_dir, wheel):
    """One line naming the files of the project's package folders that the
    built wheel lacks: not modules (a subpackage may be left out on
    purpose), but the data beside the modules that ship."""
    with zipfile.ZipFile(wheel) as archive:
        shipped = set(archive.namelist())
    packages = sorted({n.split("/")[0] for n in shipped if n.count("/") == 1
                       and n.endswith("/__init__.py")})
    ignored, _ = git.ignored(app_dir)
    ignored = ignored or set()
    missing = {}
    for package in packages:
        for base in ("", "src/"):
            source = os.path.join(app_dir, base, package)
            if os.path.isfile(os.path.join(source, "__init__.py")):
                break
        else:
            continue
        for folder, dirs, files in os.walk(source):
            relative = os.path.relpath(folder, os.path.join(app_dir, base)).replace(os.sep, "/")
            dirs[:] = sorted(d for d in dirs if d != "__pycache__" and not d.startswith(".")
                             and not ignored_path(ignored, f"{base}{relative}/{d}/"))
            if not module_folder_ships(relative, source, shipped, package):
                continue
            for name in sorted(files):
                path = f"{relative}/{name}"
                if (name.endswith(".py") or name.endswith(LEFT_BY_TOOLS) or name.startswith(".")
                        or path in shipped or ignored_path(ignored, base + path)
                        or ignore.private(name, os.path.join(folder, name))):
                    continue
                missing.setdefault(package, []).append(path)
    if not missing:
        return
    files = [p for paths in missing.values() for p in paths]
    package, paths = next(iter(missing.items()))
    patterns = sorted(Counter(pattern(p, package) for p in paths))
    report.warn(f"the built wheel lacks {len(files)} file{'s' if len(files) != 1 else ''} "
                f"of the project's package folders ({', '.join(files[:SHOWN])}"
                + (f" and {len(files) - SHOWN} more" if len(files) > SHOWN else "")
                + "), which the app cannot then open on the user's PC: ship them with "
                + backend_rule(app_dir, package, patterns) + ".")


def module_folder_ships(relative, source_root, shipped, package):
    """Whether the nearest folder at or above relative that holds modules
    ships modules in the wheel: data beside a subpackage left out on
    purpose is left out with it."""
    parts = relative.split("/")
    base = os.path.dirname(source_root)
    while parts:
        folder = "/".join(parts)
        here = os.path.join(base, *parts)
        if any(n.endswith(".py") for n in os.listdir(here)):
            return any(n.startswith(folder + "/") and n.endswith(".py")
                       and n.count("/") == folder.count("/") + 1 for n in shipped)
        parts.pop()
    return True


def ignored_path(ignored, path):
    parts = path.rstrip("/").split("/")
    return path in ignored or any("/".join(parts[:n]) + "/" in ignored
                                  for n in range(1, len(parts)))


def pattern(path, package):
    """fonts/*.ttf for djtally/fonts/a.ttf: the rule for its kind in its folder."""
    folder, _, name = path[len(package) + 1:].rpartition("/")
    extension = "*." + name.rsplit(".", 1)[1] if "." in name.strip(".") else name
    return f"{folder}/{extension}" if folder else extension
