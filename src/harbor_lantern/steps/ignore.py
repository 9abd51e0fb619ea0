"""What of the maker's app folder goes into the zip. Left out: what never
belongs in it (version control, caches, virtual environments, the packer's
own output, the pack's settings), what git ignores there, what the maker
excludes, and what is private whether or not an ignore file names it
(secrets, private keys, the files the pack signs with). Every file left
out is named: a handful by path on one line, all of them with --verbose."""
import hashlib
import os
import re
import zipfile
from collections import Counter

import pathspec

from .. import report
from ..app import PACKED, REQUIREMENTS, collect_folder
from ..tools import git
from ..tools.git import IGNORED_ITSELF
from .names import refusal_of

# Version control, and the caches of Python and of the tools makers run.
NOT_SHIPPED = {"__pycache__", ".git", ".hg", ".svn", ".bzr", ".tox", ".nox",
               ".mypy_cache", ".pytest_cache", ".ruff_cache"}
# Version control's own files, read by git on the maker's machine only.
GIT_FILES = {".gitignore", ".gitattributes", ".gitmodules", ".git"}
# An archive or installer this large at the app's top is rarely meant to ship.
LARGE = 5_000_000
INSTALLERS = (".zip", ".msi", ".msix", ".exe")
# Holds the pack's settings: the maker's runtime folders, key paths, index
# URLs with their credentials. The app itself never reads it.
SETTINGS = "pyproject.toml"
# Private by their names alone: credentials of the maker's tools, SSH keys,
# key containers.
SECRET_NAMES = {".netrc": "credentials", "_netrc": "credentials",
                ".pypirc": "an upload token", ".git-credentials": "credentials"}
SSH_KEY = re.compile(r"id_(rsa|dsa|ecdsa|ed25519)(_sk)?")
KEY_CONTAINER = re.compile(r".+\.(pfx|p12)")
DOT_ENV = re.compile(r"\.env(\..+)?")
# Read, as their names cannot tell: a .pem or .key may be a certificate
# bundle, which ships, or a private key, which does not; an .npmrc may hold
# only a registry's address.
PRIVATE_KEY = re.compile(rb"-----BEGIN (?:[A-Z0-9]+ )*PRIVATE KEY-----")
NPM_TOKEN = re.compile(rb"(^|[:\s])_(authToken|auth|password)\s*=", re.M)
SHOWN = 5
# Whose a file left out of the app folder is, in the pack's report, and
# the reasons it leaves unnamed there: a .git folder or a virtual
# environment holds thousands of files.
APP_FOLDER = "the app folder"
CACHE = "version control or a cache"
VENV = "a virtual environment"
OUTPUT_FOLDER = "the pack's output folder"
OUTPUT = "the pack's output"
OWN_SETTINGS = "the pack's settings"
ROUTINE = {CACHE, VENV, OUTPUT_FOLDER, OUTPUT, OWN_SETTINGS}
# What --include ships back from the app folder.
IGNORED = "ignored by git"
# The requirements file stays home not as a secret but because what it
# lists is installed.
LISTS_DEPENDENCIES = "it lists the dependencies, which are installed from it"


def gitignore_files(app_dir):
    """{folder of the app, relative ("" or ending in /), or an ancestor as a
    negative depth: its .gitignore's spec}. Above the app, up to the
    repository's root when there is one."""
    specs = {}
    folder, depth = os.path.realpath(app_dir), 0
    while True:
        path = os.path.join(folder, ".gitignore")
        if depth and os.path.isfile(path):
            with open(path, encoding="utf-8", errors="replace") as f:
                specs[-depth] = pathspec.GitIgnoreSpec.from_lines(f)
        parent = os.path.dirname(folder)
        if os.path.exists(os.path.join(folder, ".git")) or parent == folder:
            return specs
        folder, depth = parent, depth + 1


class Selection:
    """The rules, asked of each path as the app folder is walked."""

    def __init__(self, app_dir, out=None, exclude=(), include=(), private_inputs=None):
        self.app_dir = app_dir
        self.out = os.path.realpath(out) if out else None
        # The packer's output where the maker packed before with the default --out.
        self.default_out = os.path.realpath(os.path.join(self.app_dir, "dist"))
        self.excluded = pathspec.GitIgnoreSpec.from_lines(exclude or ())
        self.included = pathspec.GitIgnoreSpec.from_lines(include or ())
        # Each pattern alone, to tell the maker of one that names nothing.
        self.alone = {id(spec): [(p, pathspec.GitIgnoreSpec.from_lines([p])) for p in given]
                      for spec, given in ((self.excluded, exclude or ()),
                                          (self.included, include or ()))}
        self.matched = set()
        self.git, self.git_not_asked = git.ignored(self.app_dir)
        self.ancestors = ({} if self.git is not None or self.git_not_asked == IGNORED_ITSELF
                          else gitignore_files(self.app_dir))
        self.own = {}
        self.read_ignores = bool(self.ancestors)
        self.inputs = pack_inputs(private_inputs or {})
        self.left_out = []
        self.reals = {}

    def gitignore(self, folder):
        """The .gitignore of the app's folder (relative, "" or ending in /)."""
        if folder not in self.own:
            path = os.path.join(self.app_dir, folder, ".gitignore")
            self.own[folder] = None
            if os.path.isfile(path):
                self.read_ignores = True
                with open(path, encoding="utf-8", errors="replace") as f:
                    self.own[folder] = pathspec.GitIgnoreSpec.from_lines(f)
        return self.own[folder]

    def names(self, spec, relative):
        """Whether the patterns name the path; each one that does is noted."""
        if not spec.match_file(relative):
            return False
        self.matched.update(p for p, alone in self.alone[id(spec)]
                            if alone.match_file(relative))
        return True

    def ignored(self, relative, is_dir):
        """Whether git (or, without it, the .gitignore files) ignores it."""
        tail = "/" if is_dir else ""
        if self.git is not None:
            parts = relative.split("/")
            return (relative + tail in self.git
                    or any("/".join(parts[:n]) + "/" in self.git
                           for n in range(1, len(parts))))
        parts = relative.split("/")
        for depth in range(len(parts)):
            folder = "".join(p + "/" for p in parts[:depth])
            spec = self.gitignore(folder)
            if spec and spec.match_file("/".join(parts[depth:]) + tail):
                return True
        if self.ancestors:
            here = os.path.realpath(self.app_dir).split(os.sep)
            for depth, spec in self.ancestors.items():
                prefix = "".join(p + "/" for p in here[len(here) + depth:])
                if spec.match_file(prefix + relative + tail):
                    return True
        return False

    def why_not(self, relative, path, is_dir):
        """Why the file or folder is left out, or None when it ships; a
        folder left out takes all it holds with it."""
        name = relative.rsplit("/", 1)[-1]
        if is_dir:
            if name in NOT_SHIPPED:
                return CACHE
            if os.path.isfile(os.path.join(path, "pyvenv.cfg")):
                return VENV
            if os.path.realpath(path) == self.out:
                return OUTPUT_FOLDER
            if self.names(self.excluded, relative + "/"):
                return "--exclude"
            # Ignored folders are walked: one file in them may be included,
            # and every file left out is named. An empty one has nothing to
            # walk.
            if (not self.names(self.included, relative + "/") and not os.listdir(path)
                    and self.ignored(relative, True)):
                return IGNORED
            return None
        if name.endswith(".pyc") or name in GIT_FILES:
            return CACHE
        if packer_output(name, path, self.real(os.path.dirname(path)) == self.default_out):
            return OUTPUT
        if relative == SETTINGS:
            return OWN_SETTINGS
        if self.names(self.excluded, relative):
            return "--exclude"
        # Windows opens a name such as Aux.pem as a device, which never
        # ends: the walk refuses it, unread.
        readable = not refusal_of(name)
        # Only a pack with signing files has inputs to look for.
        given = self.inputs and (self.inputs.get(os.path.realpath(path), (None,))[0] or (
            readable and self.same_bytes(path)))
        if given == REQUIREMENTS:
            return LISTS_DEPENDENCIES
        if given:
            return f"private: {given}"
        if self.names(self.included, relative):
            return None
        secret = private(name, path if readable else None)
        if secret:
            return f"private: {secret}"
        if self.ignored(relative, False):
            return IGNORED
        return None

    def real(self, folder):
        # Once a folder, not once a file: realpath stats every part of the
        # path, and an app can hold tens of thousands of files.
        if folder not in self.reals:
            self.reals[folder] = os.path.realpath(folder)
        return self.reals[folder]

    def same_bytes(self, path):
        """The pack input this file is a copy of, under whatever name."""
        if not self.inputs:
            return None
        size = os.path.getsize(path)
        for option, length, digest in self.inputs.values():
            if length and size == length and file_digest(path) == digest:
                return option
        return None

    def ships(self, relative, is_dir):
        path = os.path.join(self.app_dir, relative)
        why = self.why_not(relative, path, is_dir)
        if why is None:
            return True
        if is_dir:
            self.left_out.extend(
                (f"{os.path.relpath(folder, self.app_dir)}/{f}".replace(os.sep, "/"), why)
                for folder, _, files in sorted(os.walk(path)) for f in sorted(files))
        else:
            self.left_out.append((relative, why))
        return False


def packer_output(name, path, in_default_out):
    """Whether a file is what a pack wrote, by what it is wherever it lies:
    a zip whose top folder holds the launcher beside python/, an MSIX with
    the launcher, an MSI or a .sha256 or .cdx.json by the names a pack gives
    them (anywhere under the default output folder, dist/)."""
    folded = name.casefold()
    if PACKED.fullmatch(name) and in_default_out:
        return True
    if PACKED.fullmatch(name) and not folded.endswith((".zip", ".msix")):
        return not folded.endswith(".msi") or has_magic(path, CFB)
    if not folded.endswith((".zip", ".msix")):
        return False
    try:
        with zipfile.ZipFile(path) as archive:
            names = set(archive.namelist())
    except (OSError, zipfile.BadZipFile, ValueError):
        return False
    if "AppxManifest.xml" in names and "python/python.exe" in names:
        return True
    # The launcher (or an updatable app's switch) at the top folder's top,
    # and a runtime in it or in a version's folder.
    tops = {n.split("/", 1)[0] for n in names if n.endswith(".exe") and n.count("/") == 1}
    return any(n.startswith(top + "/") and "python/python.exe" in n
               for top in tops for n in names)


CFB = b"\xd0\xcf\x11\xe0\xa1\xb1\x1a\xe1"


def has_magic(path, magic):
    with open(path, "rb") as f:
        return f.read(len(magic)) == magic


def pack_inputs(given):
    """{real path: (the option, size, SHA-256)} of the files the pack signs
    with and the requirements it reads ({path: how it was given}): they
    never ship, under any name."""
    return {os.path.realpath(path): (option, os.path.getsize(path), file_digest(path))
            for path, option in given.items() if path and os.path.isfile(path)}


def file_digest(path):
    with open(path, "rb") as f:
        return hashlib.file_digest(f, "sha256").digest()


def private(name, path):
    """What makes a file private by its name or, for the few names that
    cannot tell, its first bytes; None for the app's own."""
    folded = name.casefold()
    if folded in SECRET_NAMES:
        return SECRET_NAMES[folded]
    if DOT_ENV.fullmatch(folded):
        return "environment secrets"
    if SSH_KEY.fullmatch(folded):
        return "an SSH private key"
    if KEY_CONTAINER.fullmatch(folded):
        return "a key container"
    if path is None:
        return None
    if folded.endswith((".pem", ".key")):
        with open(path, "rb") as f:
            if PRIVATE_KEY.search(f.read(1 << 20)):
                return "a private key"
    if folded == ".npmrc":
        with open(path, "rb") as f:
            if NPM_TOKEN.search(f.read(1 << 20)):
                return "a registry token"
    return None


def select(app_dir, label, out=None, exclude=(), include=(), private_inputs=None,
           verbose=False):
    """The application's files by their path in the zip, and the --exclude
    and --include patterns that named any; one line for each kind of what
    was left out. private_inputs: {path: how it was
    given} of the pack's own inputs that must never ship."""
    rules = Selection(app_dir, out, exclude, include, private_inputs)
    found = dict(collect_folder(app_dir, f"{label}:", rules.ships, excludable=True))
    if rules.git_not_asked == IGNORED_ITSELF:
        report.info(f"{IGNORED_ITSELF}: packed as asked, with only the .gitignore files inside "
            "it read")
    elif rules.git is None and rules.read_ignores:
        report.info(f"git was not asked what to leave out ({rules.git_not_asked}): the "
            ".gitignore files in and above the app folder were read as git reads them")
    for path, why in rules.left_out:
        report.stayed_home(path, size_on_disk(os.path.join(app_dir, path)), APP_FOLDER, why)
    large = [p for p, source in found.items() if "/" not in p and p.casefold().endswith(
        INSTALLERS) and isinstance(source, str) and os.path.getsize(source) > LARGE]
    if large:
        report.warn(f"{', '.join(large)} at the top of {label}: an archive or installer this "
                    "large is rarely meant to ship; --exclude leaves it out.")
    if verbose:
        for path, why in rules.left_out:
            report.info(f"left out {path} ({why})")
        return found, rules.matched
    # Python's own caches, and the settings file every such app has, go
    # without a word: a line on every pack would teach makers to skip it.
    said = [(p, why) for p, why in rules.left_out
            if "__pycache__/" not in p + "/" and p != SETTINGS]
    secret = [p for p, why in said if why.startswith("private")]
    listing = [p for p, why in said if why == LISTS_DEPENDENCIES]
    other = [p for p, why in said if not why.startswith("private") and p not in listing]
    for path in listing:
        report.info(f"left out {path}: {LISTS_DEPENDENCIES}")
    if other:
        report.info(f"left out {report.counted(len(other), 'file')} that do not belong in "
                    f"the zip: {named(other)} (--exclude leaves out more)")
    # Each private file by its path: they are few, and the maker must know
    # that keys/id_rsa was lying there.
    if secret:
        report.info(f"left out {report.counted(len(secret), 'private file')}: "
                    f"{', '.join(secret)} (--include PATTERN ships one deliberately, but "
                    "never the pack's own signing files)")
    return found, rules.matched


def size_on_disk(path):
    try:
        return os.lstat(path).st_size
    except OSError:
        return 0


def named(paths):
    """A handful of paths by name; past that, the folders that hold several
    by their counts, after the files that stand alone, so that one file
    left out among thousands in a virtual environment is still seen."""
    if len(paths) <= SHOWN:
        return ", ".join(paths)
    groups = Counter(p.split("/", 1)[0] + ("/" if "/" in p else "") for p in paths)
    alone = {top: next(p for p in paths if p.startswith(top))
             for top, n in groups.items() if n == 1}
    order = sorted(groups, key=lambda top: (groups[top], top))
    items = [alone.get(top) or f"{top} ({groups[top]:,})" for top in order]
    rest = sum(groups[top] for top in order[SHOWN:])
    return (", ".join(items[:SHOWN])
            + (f" and {rest:,} more, which --verbose names" if rest else ""))
