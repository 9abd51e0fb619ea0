"""The launcher the zip starts with: the prebuilt variant for the runtime's
architecture and the kind of app, branded with the app's name, version and
icon. Its name and version also name the zip, its top folder and the MSI."""
import os
import re
from dataclasses import dataclass
from importlib import resources as package_data

from .. import __version__, report
from ..formats import resources
from ..refusal import Refusal
from ..settings import LABEL


@dataclass(frozen=True)
class Names:
    name: str
    version: str
    strings: dict     # the launcher's version strings to set
    exe: str          # the file name of the exe the user starts


def named(settings, app):
    """The maker's name and version, else the build's, else a folder app's
    folder's name; with no version anywhere, the packer's, said."""
    given = settings.name or app.name
    name = given or folder_name(settings.app_dir, app) or "Harbor-Lantern"
    version = settings.version or app.version
    if version is None:
        version = __version__
        report.info(f"no version given ([project] version, or --app-version): {name} is "
                    f"named {name}-{version}, after this harbor-lantern's own version.")
    for what, value in (("name", name), ("version", version)):
        if not LABEL.fullmatch(value):
            option = "app-version" if what == "version" else "name"
            raise Refusal(f"the {what} {value!r} that the build gave cannot name a zip "
                          f"and its folder: give --{option} "
                          "with up to 100 letters, digits, spaces and . _ + - only.")
    strings = {}
    # A folder's name names the zip, not the launcher: the maker gave none.
    if given and name != "Harbor-Lantern":
        strings["ProductName"] = name
    if settings.version or version != __version__:
        strings["ProductVersion"] = version
    if settings.exe_name:
        strings.update(OriginalFilename=settings.exe, InternalName=settings.exe_name)
    return Names(name, version, strings, settings.exe)


def folder_name(app_dir, app):
    """A folder app's own folder's name, made fit to name a zip: what the
    maker calls the app when nothing else names it."""
    if app.how != "folder" or not app_dir:
        return None
    name = re.sub(r"[^\w.+ -]+", " ", os.path.basename(os.path.realpath(app_dir)))
    name = " ".join(name.split()).lstrip("_.+ -")[:100].rstrip()
    return name if LABEL.fullmatch(name) else None


def kind(settings, gui, runtime):
    """console, windowed or tool. A gui-script is started with no console,
    unless the maker chose."""
    windowed = settings.windowed or (settings.windowed is None and gui
                                     and not settings.console_tool)
    # No console: a console program started from it would open one.
    if windowed and "pythonw.exe" not in runtime.files:
        raise Refusal(f"{runtime.source} has no pythonw.exe, which a windowed app "
                      "starts: use the official embeddable runtime, or leave out "
                      + settings.given_as("windowed").rstrip(":") + ".")
    return "windowed" if windowed else "tool" if settings.console_tool else "console"


def prebuilt(arch, kind):
    """The prebuilt launcher for the runtime's architecture: an x64 one would
    start an ARM64 Python on Windows 11 only, through emulation."""
    path = package_data.files("harbor_lantern") / "launchers" / arch / f"{kind}.exe"
    if not path.is_file():
        raise Refusal(f"this harbor-lantern has no {kind} {arch} launcher: install it "
                      "from its wheel (in a checkout, make dist builds them).")
    return path.read_bytes()


def branded(kind, arch, names, settings):
    """The launcher with the app's names and the maker's --icon."""
    launcher = prebuilt(arch, kind)
    icon = None
    if settings.icon:
        with open(settings.icon, "rb") as f:
            icon = f.read()
    if not names.strings and icon is None:
        return launcher
    return resources.brand(launcher, f"the {arch} launcher", icon,
                           settings.label("icon") if icon else None, names.strings)
