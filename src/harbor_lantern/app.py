"""The maker's application folder, and the walk that every folder packed
goes through: sorted, links kept inside their folder, empty folders kept."""
import os
import re
import sys
import tomllib

from .steps.names import refusal_of
from .refusal import Refusal

SCRIPT = "firstrun.py"
LAUNCHER = "Harbor-Lantern.exe"
# Where the installed distributions lie in the zip.
SITE_PACKAGES = "python/Lib/site-packages/"
# How the requirements file is named among the pack's own inputs.
REQUIREMENTS = "the requirements"
# What the packer declares at the zip's top, unless told not to.
DECLARED = ("sbom.cdx.json", "THIRD-PARTY-NOTICES.txt")
# What the packer writes: zips, installers and their hashes.
PACKED = re.compile(r".+-win(64|-arm64)\.(zip|msi|msix)(\.sha256|\.cdx\.json|\.report\.html)?")


def cache_folder():
    if os.environ.get("HARBOR_LANTERN_CACHE"):
        return os.environ["HARBOR_LANTERN_CACHE"]
    if sys.platform == "win32":
        base = os.environ.get("LOCALAPPDATA") or os.path.expanduser("~\\AppData\\Local")
    elif sys.platform == "darwin":
        base = os.path.expanduser("~/Library/Caches")
    else:
        base = os.environ.get("XDG_CACHE_HOME") or os.path.expanduser("~/.cache")
    return os.path.join(base, "harbor-lantern")


def is_inside(path, folder):
    return path == folder or path.startswith(folder.rstrip(os.sep) + os.sep)


def collect_folder(root, what, ship=lambda relative, is_dir: True, excludable=False):
    """(relative path, source file) for every file under root to ship, and
    (relative path + "/", None) for every folder that is empty (not one
    emptied by what ship leaves out of it). A link may only lead
    to somewhere inside root: nothing from elsewhere on this machine."""
    real_root = os.path.realpath(root)
    found = []

    def visit(folder, relative):
        # scandir tells files, folders and links from the folder's own
        # listing, without a stat of each: an app can hold tens of thousands.
        with os.scandir(folder) as listing:
            found_here = sorted(listing, key=lambda entry: entry.name)
        for entry in found_here:
            name, path = entry.name, entry.path
            child = f"{relative}{name}"
            is_dir = entry.is_dir()
            if not ship(child, is_dir):
                continue
            if entry.is_symlink():
                target = os.path.realpath(path)
                if not is_inside(target, real_root) or not os.path.exists(path):
                    raise Refusal(f"{what} {path} is a link to {target}, outside "
                                  f"{root}: put a copy of what it names in its place"
                                  + (f", or leave it out (--exclude {child})."
                                     if excludable else "."))
                if is_dir and is_inside(os.path.realpath(folder), target):
                    raise Refusal(f"{what} {path} is a link to a folder that holds "
                                  "it: remove the loop.")
            if is_dir:
                visit(path, child + "/")
            elif refusal_of(name):
                # Before the file is opened: Windows lists an Aux.py as a
                # file, but opening it opens the AUX device, which never
                # ends.
                raise Refusal(f"{child} cannot be unpacked on Windows "
                              f"({refusal_of(name)}): rename it.")
            elif entry.is_file():
                found.append((child, path))
            else:
                raise Refusal(f"{what} {path} is neither a file nor a folder: "
                              "remove it.")
        if relative and not found_here:
            found.append((relative, None))

    visit(root, "")
    return found


def has_build_system(app_dir):
    """A project that its own backend builds: [build-system] in its
    pyproject.toml, or a setup.py."""
    path = os.path.join(app_dir, "pyproject.toml")
    if os.path.isfile(os.path.join(app_dir, "setup.py")):
        return True
    if not os.path.isfile(path):
        return False
    with open(path, "rb") as f:
        return "build-system" in tomllib.load(f)


def check_app_dir(app_dir, label, built=False, declared=True, exe=LAUNCHER):
    """built: the folder is a project to build, whose start may come from
    its scripts (and whose other files the zip does not hold); declared:
    the zip gets its SBOM and notices at its top."""
    if not built and not os.path.isfile(os.path.join(app_dir, SCRIPT)):
        raise Refusal(f"{label} has no {SCRIPT} at its top: the launcher starts "
                      f"{SCRIPT}; add it, name the right folder, or give the project a "
                      "build system and [project.scripts].")
    for entry in os.listdir(app_dir):
        if entry.casefold() in ("python", exe.casefold()):
            raise Refusal(f"{label} has an entry named {entry} at its top, where the "
                          "zip puts the launcher's own: rename it.")
        if declared and not built and entry.casefold() in (
                d.casefold() for d in DECLARED):
            raise Refusal(f"{label} has an entry named {entry} at its top, where the "
                          "zip puts its own: rename it, or leave the SBOM out "
                          "(--no-sbom).")
