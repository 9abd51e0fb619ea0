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
import sys
import tomllib
import zipfile
from dataclasses import dataclass, field

from packaging.utils import InvalidWheelFilename, canonicalize_name, parse_wheel_filename

from .app import SCRIPT, has_build_system
from . import ignore
from .dependencies import (DEFAULT_INDEX, UNREACHABLE, Request, cause, requested, run_uv,
                           uv_binary)
from .fetch import cache_folder
from .refusal import Refusal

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


def build(inputs, runtime, scratch, say):
    """The project built into a wheel by its own backend, through uv in an
    isolated environment."""
    out = os.path.join(scratch, "project")
    cache = os.path.join(cache_folder(), "uv")
    command = [uv_binary(), "build", "--wheel", "--no-config", "--out-dir", out,
               "--cache-dir", cache, "--python", sys.executable, "--no-progress",
               # The system's certificates, as for installing: a company
               # network that inspects TLS, or a mirror with its own CA.
               "--system-certs"]
    if inputs.wheels:
        attempts = [["--no-index", "--find-links", os.path.abspath(inputs.wheels),
                     "--offline"]]
    else:
        index = ["--index-url", inputs.index_url or DEFAULT_INDEX]
        attempts = [index + ["--offline"], index]
    label = inputs.label("app_dir")
    for options in attempts:
        status, said = run_uv(command + options + [os.path.abspath(inputs.app_dir)])
        if status == 0 or "--offline" not in options or UNREACHABLE.search(said):
            break
    if status != 0:
        log = os.path.join(cache_folder(), "logs", "build-project.log")
        os.makedirs(os.path.dirname(log), exist_ok=True)
        with open(log, "w", encoding="utf-8") as f:
            f.write(said)
        raise Refusal(f"{label} did not build with its own backend: {cause(said)} -- "
                      "fix the build, or pack the folder as it is with --no-build; the "
                      f"whole build log is in {log}")
    [wheel] = glob.glob(os.path.join(glob.escape(out), "*.whl"))
    _, _, _, tags = parse_wheel_filename(os.path.basename(wheel))
    if not any(t.abi == "none" and t.platform == "any" for t in tags):
        raise Refusal(f"{label} builds a wheel with compiled code ({os.path.basename(wheel)}"
                      "), which this machine can build only for itself: build its "
                      f"Windows wheel for CPython {runtime.version} (on Windows, or with "
                      "cibuildwheel) and put it in --wheels, where it is taken instead.")
    project = read_wheel(wheel)
    say(f"built {label} with its own backend: {project.name} {project.version}")
    return project


def prebuilt(inputs, runtime):
    """The project's own wheel for the runtime, when the maker put one in
    --wheels: a project with compiled code is built for Windows elsewhere.
    The newest version of those that fit."""
    path = os.path.join(inputs.app_dir, "pyproject.toml")
    if not inputs.wheels or not os.path.isfile(path):
        return None
    with open(path, "rb") as f:
        name = tomllib.load(f).get("project", {}).get("name")
    if not isinstance(name, str):
        return None
    platform = {"x64": "win_amd64", "arm64": "win_arm64"}[runtime.arch]
    interpreter = "cp" + runtime.version.replace(".", "")
    fitting = []
    for wheel in glob.glob(os.path.join(glob.escape(inputs.wheels), "*.whl")):
        try:
            found, version, _, tags = parse_wheel_filename(os.path.basename(wheel))
        except InvalidWheelFilename:
            continue
        if found == canonicalize_name(name) and any(
                t.platform in (platform, "any") and (t.interpreter == interpreter or
                                                     t.abi in ("abi3", "none"))
                for t in tags):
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


def request(inputs, project):
    """What to install: the built wheel, with the maker's pins when given."""
    arguments = ["-r", os.path.abspath(inputs.requirements)] if inputs.requirements else []
    return Request(arguments + ["--", project.wheel],
                   f"the project {project.name} {project.version}"
                   + (f" and {inputs.label('requirements')}" if inputs.requirements
                      else ""))


def start_script(inputs, project):
    """(the start's source, its kind) from the scripts the wheel declares."""
    if not project.scripts:
        raise Refusal(f"{inputs.label('app_dir')} has no {SCRIPT} at its top and "
                      f"{project.name} declares no scripts: add [project.scripts] "
                      f"(or {SCRIPT}).")
    if inputs.entry:
        if inputs.entry not in project.scripts:
            raise Refusal(f"{inputs.label('entry')} is not a script of {project.name}: "
                          "give one of " + ", ".join(sorted(project.scripts)) + ".")
        chosen = inputs.entry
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
    head = attribute.split(".")[0]
    call = attribute
    source = (f"# The start of {project.name}, written by harbor-lantern: its script "
              f"{chosen!r}\n# ({entry}), called as pip's script wrappers call it.\n"
              f"import sys\nfrom {module} import {head}\n\n"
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


def take(inputs, runtime, scratch, say):
    if inputs.firstrun:
        return App({SCRIPT: inputs.firstrun}, requested(inputs), how="script")
    if inputs.build is False or not has_build_system(inputs.app_dir):
        files = ignore.select(inputs, inputs.label("app_dir"), say)
        say(f"packed {inputs.label('app_dir')} as a folder, {SCRIPT} its start"
            + (" (--no-build)" if inputs.build is False else
               " (it has no build system to build it with)"))
        return App(files, requested(inputs))
    project = prebuilt(inputs, runtime)
    if project:
        say(f"took the project's own wheel {os.path.basename(project.wheel)} from "
            f"{inputs.label('wheels')}, instead of building it")
    else:
        project = build(inputs, runtime, scratch, say)
    own = os.path.join(inputs.app_dir, SCRIPT)
    # Nothing twice: the project's modules are in the wheel; the folder
    # gives only a start of the maker's own.
    if os.path.isfile(own):
        start, gui = own, False
        say(f"the project {project.name} is started by {SCRIPT} of {inputs.label('app_dir')}")
    else:
        start, kind, chosen = start_script(inputs, project)
        gui = kind == "gui"
        say(f"the project {project.name} is started by its {kind} script {chosen}")
    return App({SCRIPT: start}, request(inputs, project), project.name, project.version,
               gui, how="project")
