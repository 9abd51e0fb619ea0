"""The settings of a pack: the command line first, then the app's
pyproject.toml ([tool.harbor-lantern], then [project]), read into one
immutable record and checked before anything is staged. Every setting
remembers where it came from, so that a refusal names it as the maker wrote
it."""
import functools
import os
import re
import tomllib
from dataclasses import dataclass, field
from importlib.metadata import entry_points

from packaging.specifiers import InvalidSpecifier, SpecifierSet
from validate_pyproject import api
from validate_pyproject.errors import ValidationError
from validate_pyproject.plugins import PluginWrapper

from . import tool_schema
from .app import LAUNCHER, REQUIREMENTS, check_app_dir, has_build_system, is_inside
from .refusal import Refusal
from .steps.names import refusal_of

# The keys of [tool.harbor-lantern], named like the options, as its schema
# gives them; the paths are relative to the pyproject.toml's folder.
TOOL_KEYS = tool_schema.kinds()
RUNTIME_KEYS = ("python_zip", "python_dir", "python")
# The name and version name the zip and its top folder.
LABEL = re.compile(r"[^\W_][\w.+ -]{0,99}", re.UNICODE)


@dataclass(frozen=True)
class Signing:
    """How the launcher (and the MSI) are signed: key files, a token, or
    the maker's own command; all None when not signing."""
    cert: str = None
    key: str = None
    pkcs12: str = None
    password_file: str = None
    pkcs11_module: str = None
    pin_file: str = None
    command: str = None
    timestamp_url: str = None

    @property
    def files(self):
        """{path: option} of the files it signs with, which never ship."""
        return {getattr(self, k): "--sign-" + k.replace("_", "-")
                for k in ("cert", "key", "pkcs12", "password_file", "pin_file")
                if getattr(self, k)}


@dataclass(frozen=True)
class Settings:
    """The command line and [tool.harbor-lantern] as one, resolved: every
    default applied, every value checked. Nothing changes it once read."""
    app_dir: str = None
    firstrun: str = None
    python_zip: str = None
    python_dir: str = None
    python_own_build: bool = False
    python: str = None
    arch: str = None
    requirements: str = None
    wheels: str = None
    dependencies: tuple = None
    dependencies_source: str = None
    requires_python: str = None
    index_url: str = None
    refresh: bool = False
    name: str = None
    version: str = None
    icon: str = None
    # The exe the user starts, without ".exe"; None: Harbor-Lantern.exe.
    exe_name: str = None
    out: str = "dist"
    # None: not given, and so chosen by the project's scripts.
    windowed: bool = None
    console_tool: bool = False
    msi: bool = False
    publisher: str = None
    upgrade_code: str = None
    msix: bool = False
    msix_identity: str = None
    msix_publisher: str = None
    winget: str = None
    updates: str = None
    updates_key: str = None
    updates_next_key: str = None
    updates_expire_days: int = 30
    updates_interval_hours: int = 24
    # From [project], for the winget manifests and the MSIX.
    description: str = None
    license: str = None
    urls: dict = field(default_factory=dict, compare=False)
    tkinter: bool = False
    tkinter_from: str = None
    bytecode: str = "compiled"
    compression: str = "default"
    exclude: tuple = ()
    include: tuple = ()
    verbose: bool = False
    quiet: bool = False
    # None: built when the folder has a build system.
    build: bool = None
    entry: str = None
    strict: bool = False
    sbom: bool = True
    report: bool = True
    report_json: str = None
    signing: Signing = field(default_factory=Signing)
    # How each input was given, for messages: "--wheels" or "wheels in ...".
    labels: dict = field(default_factory=dict, compare=False)

    def given_as(self, key):
        return (self.labels.get(key) or OPTION_NAMES.get(key)
                or "--" + key.replace("_", "-"))

    def label(self, key):
        value = getattr(self, key)
        # "APP_DIR ." says nothing to the maker who typed no APP_DIR.
        if key == "app_dir" and value and os.path.isdir(value):
            return f"the folder {os.path.basename(os.path.abspath(value))}"
        return f"{self.given_as(key)} {value}"

    @property
    def exe(self):
        """The file name of the exe the user starts."""
        return self.exe_name + ".exe" if self.exe_name else LAUNCHER

    @property
    def index(self):
        """The package index asked, or None: --wheels installs offline."""
        return None if self.wheels else self.index_url or DEFAULT_INDEX

    @property
    def private_inputs(self):
        """{path: how it was given} of the pack's own input files, which never
        ship under any name."""
        found = dict(self.signing.files)
        for key in ("updates_key", "updates_next_key"):
            if getattr(self, key):
                found[getattr(self, key)] = self.given_as(key).rstrip(":")
        if self.requirements:
            found[self.requirements] = REQUIREMENTS
        return found


# The command line's names where they are not the field's own.
OPTION_NAMES = {"app_dir": "APP_DIR", "version": "--app-version"}
DEFAULT_INDEX = "https://pypi.org/simple"
SIGNING_PREFIX = "sign_"


def read(given):
    """The settings of a pack. given: {field: value} from the command line,
    absent or empty when not given there; the signing options as sign_*."""
    values, labels = {}, {}
    for key, value in given.items():
        if value not in (None, ""):
            values[key] = value
    if values.get("app_dir") is None and values.get("firstrun") is None:
        values["app_dir"] = "."
    app_dir = values.get("app_dir")
    if app_dir and os.path.isdir(app_dir):
        apply_pyproject(values, labels, os.path.join(app_dir, "pyproject.toml"))
    signing = Signing(**{k[len(SIGNING_PREFIX):]: values.pop(k) for k in list(values)
                         if k.startswith(SIGNING_PREFIX)})
    for key in ("exclude", "include", "dependencies"):
        if key in values:
            values[key] = tuple(values[key])
    if values.get("tkinter_from"):
        values["tkinter"] = True
    if isinstance(values.get("exe_name"), str) and values["exe_name"].lower().endswith(".exe"):
        values["exe_name"] = values["exe_name"][:-4]
    settings = Settings(**values, signing=signing, labels=labels)
    check(settings)
    return settings


def apply_pyproject(values, labels, path):
    if not os.path.isfile(path):
        return
    try:
        with open(path, "rb") as f:
            document = tomllib.load(f)
    except (tomllib.TOMLDecodeError, UnicodeDecodeError) as error:
        raise Refusal(f"{path} is not valid TOML ({error}): fix it.")
    validate(document, path)
    tool = document.get("tool", {}).get("harbor-lantern", {})
    folder = os.path.dirname(path)
    runtime_given = any(values.get(k) for k in RUNTIME_KEYS)
    for key, kind in TOOL_KEYS.items():
        if key not in tool:
            continue
        value = tool[key]
        attribute = key.replace("-", "_")
        # Patterns from both places count.
        if kind is list:
            values[attribute] = list(value) + list(values.get(attribute) or [])
            continue
        # One runtime: the command line's replaces the file's.
        if values.get(attribute) not in (None, False) or (
                runtime_given and attribute in RUNTIME_KEYS):
            continue
        values[attribute] = os.path.join(folder, value) if kind == "path" else value
        labels[attribute] = f"{key} in {path}:"
    project = document.get("project", {})
    if not isinstance(project, dict):
        return
    if isinstance(project.get("description"), str):
        values["description"] = project["description"]
    if isinstance(project.get("urls"), dict):
        values["urls"] = {k: v for k, v in project["urls"].items() if isinstance(v, str)}
    licence = project.get("license")
    licence = licence.get("text") if isinstance(licence, dict) else licence
    if isinstance(licence, str) and licence.strip():
        values["license"] = licence.strip()
    for key in ("name", "version"):
        if values.get(key) is None and isinstance(project.get(key), str):
            values[key] = project[key]
            labels[key] = f"[project] {key} in {path}:"
    authors = project.get("authors")
    if values.get("publisher") is None and isinstance(authors, list) and authors \
            and isinstance(authors[0], dict):
        values["publisher"] = authors[0].get("name") or authors[0].get("email")
        labels["publisher"] = f"[project] authors in {path}:"
    if isinstance(project.get("requires-python"), str):
        values["requires_python"] = project["requires-python"]
        labels["requires_python"] = f"requires-python in {path}:"
    if values.get("requirements") is None and isinstance(project.get("dependencies"), list):
        values["dependencies"] = [str(d) for d in project["dependencies"]]
        values["dependencies_source"] = f"[project] dependencies in {path}"


def validate(document, path):
    """The file as build tools read it, and [tool.harbor-lantern] by its
    schema: a misspelt or mistyped key would otherwise pack an app without
    what the maker meant."""
    try:
        validator()(document)
    except ValidationError as error:
        if error.name == "`tool.harbor-lantern`" and error.rule == "additionalProperties":
            unknown = sorted(set(error.value) - set(TOOL_KEYS))
            if unknown:
                raise Refusal(f"{path}: [tool.harbor-lantern] has no key {unknown[0]}; the "
                              "keys are " + ", ".join(TOOL_KEYS) + ".")
        # `project.dependencies[0]` must be pep508: [project] dependencies[0] ...
        message = re.sub(r"`(project|tool|build-system)(?:\.([^`]*))?`",
                         lambda m: f"[{m.group(1)}]" + (f" {m.group(2)}" if m.group(2)
                                                        else ""), error.message)
        display = (" ([project] name is the distribution's name; a name to show, with "
                   "spaces, goes in [tool.harbor-lantern] name)"
                   if error.name == "`project.name`" else "")
        raise Refusal(f"{path}: {message.replace('`', '')}: fix it{display} (build tools "
                      "read it so too).")


@functools.cache
def validator():
    # Its own schema: from its entry point when installed, given here when
    # run from a checkout, which has none (given twice, it is said twice).
    installed = entry_points(group="validate_pyproject.tool_schema", name=tool_schema.TOOL)
    return api.Validator(extra_plugins=[] if installed else [
        PluginWrapper(tool_schema.TOOL, tool_schema.plugin)])


def check(inputs):
    runtimes = [k for k in RUNTIME_KEYS if getattr(inputs, k)]
    if len(runtimes) > 1:
        raise Refusal("name the Windows Python runtime once: --python X.Y[.Z] (with "
                      "--arch), --python-zip (the embeddable zip) or --python-dir "
                      "(its unpacked folder)" + (
                          ", not " + " and ".join(inputs.label(k) for k in runtimes)
                          if runtimes else "") + ".")
    if inputs.windowed and inputs.console_tool:
        raise Refusal(f"{inputs.given_as('windowed').rstrip(':')} and "
                      f"{inputs.given_as('console_tool').rstrip(':')}: an app is either "
                      "double-clicked with its own window or typed at a prompt; give one.")
    if inputs.app_dir and inputs.firstrun:
        raise Refusal("name the application once: APP_DIR (a folder with firstrun.py "
                      "at its top) or --firstrun (a single script).")
    # What the command line gives unchecked is checked by the rules that
    # [tool.harbor-lantern] is checked by: the schema states them once.
    if inputs.python and not tool_schema.allows("python", inputs.python):
        raise Refusal(f"{inputs.label('python')} is not a version: give X.Y or X.Y.Z, "
                      "such as 3.12 or 3.12.8 (or a pre-release such as 3.15.0a8).")
    if inputs.arch and not tool_schema.allows("arch", inputs.arch):
        raise Refusal(f"{inputs.label('arch')} is not an architecture: give "
                      + " or ".join(tool_schema.choices("arch")) + ".")
    if inputs.index_url and not tool_schema.allows("index-url", inputs.index_url):
        raise Refusal(f"{inputs.label('index_url')} is not a URL: name a package "
                      "index such as https://pypi.org/simple.")
    if inputs.winget and not tool_schema.allows("winget", inputs.winget):
        raise Refusal(f"{inputs.label('winget')} is not an https:// address: name the "
                      "folder the installers will be published at, such as "
                      "https://github.com/you/app/releases/download/v1.0/.")
    if inputs.updates and not tool_schema.allows("updates", inputs.updates):
        raise Refusal(f"{inputs.label('updates')} is not an https:// address (http:// is "
                      "taken for a loopback address alone): name the folder the releases "
                      "will be published at, such as "
                      "https://github.com/you/app/releases/latest/download/.")
    if inputs.exe_name is not None:
        reason = refusal_of(inputs.exe) if inputs.exe_name.strip(" .") else "it is empty"
        if reason or len(inputs.exe_name) > 100 or "/" in inputs.exe_name:
            raise Refusal(f"{inputs.label('exe_name')} cannot name a file on Windows "
                          f"({reason or 'it is longer than 100 characters or holds /'}): "
                          "give a name such as tally, which makes tally.exe.")
    signing = inputs.signing
    if inputs.updates and inputs.msi and not (signing.cert or signing.pkcs12
                                              or signing.command):
        raise Refusal(f"{inputs.label('updates')} with {inputs.given_as('msi').rstrip(':')}: "
                      "an installed MSI takes a newer MSI only when the same certificate "
                      "signed both; sign the pack (--sign-cert and --sign-key, a .pfx, or "
                      "--sign-command).")
    if inputs.updates_next_key and not inputs.updates:
        raise Refusal(f"{inputs.label('updates_next_key')} is named by the updates feed: "
                      "give --updates URL too, or leave it out.")
    if inputs.updates_key and not inputs.updates:
        raise Refusal(f"{inputs.label('updates_key')} signs the updates feed: give "
                      "--updates URL too, or leave it out.")
    if inputs.winget and not (inputs.msi or inputs.msix):
        raise Refusal(f"{inputs.label('winget')}: winget installs an MSI or a signed MSIX; "
                      "add --msi, or --msix with signing.")
    if not runtimes and inputs.requires_python:
        try:
            SpecifierSet(inputs.requires_python)
        except InvalidSpecifier:
            raise Refusal(f"{inputs.given_as('requires_python')} "
                          f"{inputs.requires_python!r} is not a version specifier: "
                          "write it as pip reads it, such as \">=3.11\".")
    named = [
        ("python_dir", os.path.isdir, "is not a folder: name the folder of a Windows "
         "Python runtime, with python.exe at its top."),
        ("python_zip", os.path.isfile, "is not a file: name the embeddable zip as "
         "downloaded from python.org."),
        ("firstrun", os.path.isfile, "is not a file: name the script to ship as "
         "firstrun.py."),
        ("app_dir", os.path.isdir, "is not a folder: name the folder of your "
         "application, with firstrun.py at its top."),
        ("requirements", os.path.isfile, "is not a file: name a pip requirements file."),
        ("wheels", os.path.isdir, "is not a folder: name the folder that holds the "
         ".whl files."),
        ("icon", os.path.isfile, "is not a file: name a Windows .ico file."),
        ("updates_key", os.path.isfile, "is not a file: name the key made with "
         "harbor-lantern keygen FILE."),
        ("updates_next_key", os.path.isfile, "is not a file: name the new key made with "
         "harbor-lantern keygen FILE."),
        ("tkinter_from", os.path.exists, "is not there: name python.org's full "
         "package zip or a Windows Python installation folder."),
    ]
    for key, exists, advice in named:
        if getattr(inputs, key) and not exists(getattr(inputs, key)):
            raise Refusal(f"{inputs.label(key)} {advice}")
    if inputs.app_dir:
        check_app_dir(inputs.app_dir, inputs.label("app_dir"),
                      inputs.build is not False and has_build_system(inputs.app_dir),
                      inputs.sbom, inputs.exe)
    for key in ("name", "version"):
        value = getattr(inputs, key)
        if value is not None and not LABEL.fullmatch(value):
            raise Refusal(f"{inputs.label(key)} cannot name a zip and its folder: use "
                          "up to 100 letters, digits, spaces and . _ + - only.")
    if inputs.tkinter_from and inputs.python:
        raise Refusal(f"{inputs.label('tkinter_from')} and {inputs.label('python')}: "
                      "with --python, Tcl/Tk comes from the index's full package of the "
                      "same release; give --tkinter alone, or --python-zip with "
                      "--tkinter-from.")
    if inputs.index_url and inputs.wheels:
        raise Refusal(f"{inputs.label('index_url')} and {inputs.label('wheels')} name "
                      "two sources: give one (--wheels installs offline from that "
                      "folder alone).")
    out = os.path.realpath(inputs.out)
    if inputs.python_dir and is_inside(out, os.path.realpath(inputs.python_dir)):
        raise Refusal(f"the output folder {inputs.out} lies inside "
                      f"{inputs.label('python_dir')}: the zip would pack itself; "
                      "write it elsewhere.")
    if inputs.app_dir and out == os.path.realpath(inputs.app_dir):
        raise Refusal(f"the output folder {inputs.out} is {inputs.label('app_dir')} "
                      "itself: the zip would pack itself; give --out another folder.")
