"""The maker's app as it is laid out: a folder with firstrun.py at its top,
packed as it is; or a project with a build system ([build-system] in its
pyproject.toml, or a setup.py), built into a wheel by its own backend and
installed with its dependencies, its start written from the entry point
its wheel declares. The build runs in the maker's folder, so versions taken
from git tags come out right."""
import configparser
import email.parser
import glob
import os
import re
import shutil
import tomllib
import zipfile
from dataclasses import dataclass, field

from packaging.utils import InvalidWheelFilename, canonicalize_name, parse_wheel_filename

from .. import report
from ..app import SCRIPT, has_build_system
from ..refusal import Refusal
from ..tools import uv
from . import built, ignore
from .dependencies import Request, requested

# The largest file a backend is known to rewrite in a project: metadata and
# version files.
REWRITTEN = 64 << 10
ENTRY = re.compile(r"\s*([\w.]+)\s*(?::\s*([\w.]+))?\s*(\[.*\])?\s*")


@dataclass
class Project:
    """A project built into a wheel: what it is called, what it declares as
    its scripts, and where the wheel is."""
    wheel: str
    name: str
    version: str
    scripts: dict = field(default_factory=dict)   # name: (entry, "console"/"gui")
    requires: list = field(default_factory=list)


def build(settings, target, scratch):
    """The project built into a wheel by its own backend, through uv in an
    isolated environment."""
    out = os.path.join(scratch, "project")
    label = settings.label("app_dir")
    before = tree(settings.app_dir)
    try:
        uv.build_wheel(settings.app_dir, out, label, settings.wheels, settings.index)
    finally:
        tidy(settings.app_dir, before)
    [wheel] = glob.glob(os.path.join(glob.escape(out), "*.whl"))
    _, _, _, tags = parse_wheel_filename(os.path.basename(wheel))
    if not any(t.abi == "none" and t.platform == "any" for t in tags):
        raise Refusal(f"{label} builds a wheel with compiled code ({os.path.basename(wheel)}"
                      "), which this machine can build only for itself: build its "
                      f"Windows wheel for CPython {target.version} (on Windows, or with "
                      "cibuildwheel) and put it in --wheels, where it is taken instead.")
    project = read_wheel(wheel)
    report.info(f"built {label} with its own backend: {project.name} {project.version}")
    return project


def tree(folder):
    """Every path under folder but version control's, to tell what a build
    adds: backends write build/ and *.egg-info into the project, which the
    pack must not leave behind. Backends also rewrite small files the
    project has (setuptools its .egg-info, setuptools-scm its version
    file): the bytes and times of small files are kept to be put back."""
    found = {}
    for parent, dirs, files in os.walk(folder):
        dirs[:] = [d for d in dirs if d not in (".git", ".hg", ".svn")]
        found.update((os.path.join(parent, n), None) for n in dirs)
        for name in files:
            path = os.path.join(parent, name)
            state = os.lstat(path)
            found[path] = None
            if state.st_size <= REWRITTEN and os.path.isfile(path) \
                    and not os.path.islink(path):
                with open(path, "rb") as f:
                    found[path] = (f.read(), state.st_mtime_ns)
    return found


def tidy(folder, before):
    """Removes what was added under folder since before was taken, the
    topmost added folder whole, and puts back what was rewritten."""
    for path, kept in before.items():
        if kept is None or not os.path.isfile(path):
            continue
        with open(path, "rb") as f:
            if f.read() == kept[0]:
                continue
        with open(path, "wb") as f:
            f.write(kept[0])
        os.utime(path, ns=(kept[1], kept[1]))
    for path in sorted(set(tree(folder)) - set(before)):
        if not os.path.lexists(path):
            continue
        if os.path.isdir(path) and not os.path.islink(path):
            shutil.rmtree(path, ignore_errors=True)
        else:
            os.remove(path)


def prebuilt(settings, target):
    """The project's own wheel for the runtime, when the maker put one in
    --wheels: a project with compiled code is built for Windows elsewhere.
    The newest version of those that fit."""
    path = os.path.join(settings.app_dir, "pyproject.toml")
    if not settings.wheels or not os.path.isfile(path):
        return None
    with open(path, "rb") as f:
        name = tomllib.load(f).get("project", {}).get("name")
    if not isinstance(name, str):
        return None
    fitting = []
    for wheel in glob.glob(os.path.join(glob.escape(settings.wheels), "*.whl")):
        try:
            found, version, _, tags = parse_wheel_filename(os.path.basename(wheel))
        except InvalidWheelFilename:
            continue
        if found == canonicalize_name(name) and target.installs(tags):
            fitting.append((version, wheel))
    return read_wheel(max(fitting)[1]) if fitting else None


def read_wheel(wheel):
    with zipfile.ZipFile(wheel) as archive:
        names = archive.namelist()
        [info] = {n.split("/")[0] for n in names if n.split("/")[0].endswith(".dist-info")}
        metadata = email.parser.Parser().parsestr(
            archive.read(f"{info}/METADATA").decode("utf-8", "replace"), headersonly=True)
        scripts = {}
        if f"{info}/entry_points.txt" in names:
            entries = configparser.ConfigParser(delimiters=("=",), interpolation=None)
            entries.optionxform = str
            entries.read_string(archive.read(f"{info}/entry_points.txt").decode())
            for section, kind in (("console_scripts", "console"), ("gui_scripts", "gui")):
                if entries.has_section(section):
                    scripts.update((k, (v, kind)) for k, v in entries.items(section))
    return Project(wheel, metadata["Name"], metadata["Version"], scripts,
                   metadata.get_all("Requires-Dist", []))


def request(settings, project):
    """What to install: the built wheel, with the maker's pins when given."""
    arguments = ["-r", os.path.abspath(settings.requirements)] if settings.requirements else []
    return Request(arguments + ["--", project.wheel],
                   f"the project {project.name} {project.version}"
                   + (f" and {settings.label('requirements')}" if settings.requirements
                      else ""))


def start_script(settings, project):
    """(the start's source, its kind) from the scripts the wheel declares."""
    if not project.scripts:
        raise Refusal(f"{settings.label('app_dir')} has no {SCRIPT} at its top and "
                      f"{project.name} declares no scripts: add [project.scripts] "
                      f"(or {SCRIPT}).")
    if settings.entry:
        if settings.entry not in project.scripts:
            raise Refusal(f"{settings.label('entry')} is not a script of {project.name}: "
                          "give one of " + ", ".join(sorted(project.scripts)) + ".")
        chosen = settings.entry
    elif len(project.scripts) == 1:
        [chosen] = project.scripts
    else:
        raise Refusal(f"{project.name} declares {len(project.scripts)} scripts ("
                      + ", ".join(sorted(project.scripts)) + "): choose the one to "
                      "start with --entry NAME, or entry = \"NAME\" under "
                      "[tool.harbor-lantern].")
    entry, kind = project.scripts[chosen]
    match = ENTRY.fullmatch(entry)
    if not match or not match.group(2):
        raise Refusal(f"the script {chosen} of {project.name} is {entry!r}, not "
                      "module:function: fix its entry point.")
    module, attribute = match.group(1), match.group(2)
    built.check_entry(project, chosen, entry, module, attribute)
    head = attribute.split(".")[0]
    call = attribute
    # With updates, the version is marked started once its imports are done.
    mark = ("import harbor_lantern_update\nharbor_lantern_update.reached()\n"
            if settings.updates else "")
    source = (f"# The start of {project.name}, written by harbor-lantern: its script "
              f"{chosen!r}\n# ({entry}), called as pip's script wrappers call it.\n"
              f"import sys\nfrom {module} import {head}\n{mark}\n"
              f"if __name__ == \"__main__\":\n    sys.argv[0] = {chosen!r}\n"
              f"    sys.exit({call}())\n")
    return source.encode(), kind, chosen


@dataclass
class App:
    """What the maker's app puts into the zip: its own files (by their path
    in the zip), what to install, and the name and version its build gave."""
    files: dict
    request: object
    name: str = None
    version: str = None
    gui: bool = False
    how: str = "folder"
    matched: frozenset = frozenset()   # the --exclude/--include patterns that named a file

    @property
    def project(self):
        """The maker's own project when it was built and installed, whose
        modules are the app's own, not a dependency's."""
        return self.name if self.how == "project" else None


@report.timed("the project, built")
def take(settings, target, scratch):
    """The app as its layout has it: a script, a folder, or a project."""
    if settings.firstrun:
        return App({SCRIPT: settings.firstrun}, requested(settings), how="script")
    if settings.build is False or not has_build_system(settings.app_dir):
        files, matched = ignore.select(settings.app_dir, settings.label("app_dir"), settings.out,
                              settings.exclude, settings.include, settings.private_inputs,
                              settings.verbose)
        report.info(f"packed {settings.label('app_dir')} as it is, {SCRIPT} its start"
            + (" (--no-build)" if settings.build is False else
               " (it has no build system to build it with)"))
        return App(files, requested(settings), matched=frozenset(matched))
    project = prebuilt(settings, target)
    built_here = project is None
    if project:
        report.info(f"took the project's own wheel {os.path.basename(project.wheel)} from "
            f"{settings.label('wheels')}, instead of building it")
    else:
        project = build(settings, target, scratch)
    own = os.path.join(settings.app_dir, SCRIPT)
    # Nothing twice: the project's modules are in the wheel; the folder
    # gives only a start of the maker's own.
    if os.path.isfile(own):
        start, gui = own, False
        report.info(f"the project {project.name} is started by {SCRIPT} of "
                    f"{settings.label('app_dir')}")
    else:
        start, kind, chosen = start_script(settings, project)
        gui = kind == "gui"
        report.info(f"the project {project.name} is started by its {kind} script {chosen}")
    # After the start is settled: a script refused is said alone.
    if built_here:
        built.check_data(settings.app_dir, project.wheel)
    return App({SCRIPT: start}, request(settings, project), project.name, project.version,
               gui, how="project")
