"""The app's dependencies, installed by uv as a Windows PC with the
runtime's architecture and Python version would install them. What uv
leaves that names this machine is taken out, and a dependency whose build
here may have chosen for this machine is named."""
import email.parser
import glob
import json
import os
import re
import shutil
import urllib.parse
import urllib.request
from dataclasses import dataclass
from html.parser import HTMLParser

from packaging.utils import (InvalidWheelFilename, canonicalize_name,
                             parse_wheel_filename)
from packaging.version import InvalidVersion, Version

from .. import report
from ..app import collect_folder
from ..tools import uv

SDIST = re.compile(r"(.+)-[^-]+\.(tar\.gz|zip)")
PYLOCK = re.compile(r"pylock(\.[^.]+)?\.toml")
SIMPLE_TYPES = ("application/vnd.pypi.simple.v1+json, "
                "application/vnd.pypi.simple.v1+html;q=0.2, text/html;q=0.1")


@dataclass
class Request:
    """What to install: uv's requirement arguments, and how the maker gave
    them, for messages."""
    arguments: list
    source: str


def requested(settings):
    if settings.requirements:
        path = os.path.abspath(settings.requirements)
        arguments = ["-r", path]
        if PYLOCK.fullmatch(os.path.basename(path)):
            arguments = ["--preview-features", "pylock"] + arguments
        return Request(arguments, settings.label("requirements"))
    # After --, so that no requirement is ever read as an option.
    if settings.dependencies:
        return Request(["--", *settings.dependencies], settings.dependencies_source)
    if settings.wheels:
        # By name from the folder, not by file: a file installed by path
        # leaves its absolute path on this machine in direct_url.json.
        names = set()
        for entry in os.listdir(settings.wheels):
            if entry.endswith(".whl"):
                names.add(entry.split("-", 1)[0])
            elif SDIST.fullmatch(entry):
                names.add(SDIST.fullmatch(entry).group(1))
        return Request(["--", *sorted(names)], settings.label("wheels"))
    return None


class Links(HTMLParser):
    """The file names an index's simple page links to (PEP 503)."""

    def __init__(self):
        super().__init__()
        self.names = []

    def handle_starttag(self, tag, attributes):
        href = dict(attributes).get("href") if tag == "a" else None
        if href:
            self.names.append(urllib.parse.unquote(
                urllib.parse.urlsplit(href).path.rsplit("/", 1)[-1]))


def wheel_versions(index, name, target):
    """The final versions of name on the index with a wheel that installs on
    the target, newest first; none when the index cannot say."""
    request = urllib.request.Request(f"{index.rstrip('/')}/{canonicalize_name(name)}/",
                                     headers={"Accept": SIMPLE_TYPES})
    try:
        with urllib.request.urlopen(request, timeout=30) as response:
            page = response.read().decode("utf-8", "replace")
            kind = response.headers.get("Content-Type", "")
    except (OSError, ValueError):
        return []
    if "json" in kind:
        names = [f.get("filename", "") for f in json.loads(page).get("files", [])]
    else:
        links = Links()
        links.feed(page)
        names = links.names
    found = set()
    for file_name in names:
        try:
            _, version, _, tags = parse_wheel_filename(file_name)
        except (InvalidWheelFilename, InvalidVersion):
            continue
        if not version.is_prerelease and target.installs(tags):
            found.add(version)
    return [str(v) for v in sorted(found, reverse=True)]


def forget_the_cache(target):
    """What uv leaves in what it installs that says where it came from on
    this machine: uv_cache.json (from a folder of wheels: the wheel file's
    time, which a mere copy of the folder changes) and the direct_url.json
    of what was installed from a local file (the maker's own path). The
    installed package needs neither; their RECORD lines go with them."""
    for entry in os.listdir(target):
        if not entry.endswith(".dist-info"):
            continue
        gone = []
        for name in ("uv_cache.json", "direct_url.json"):
            path = os.path.join(target, entry, name)
            if not os.path.isfile(path):
                continue
            if name == "direct_url.json":
                with open(path, encoding="utf-8") as f:
                    if not json.load(f).get("url", "").startswith("file:"):
                        continue
            os.remove(path)
            gone.append(f"{entry}/{name},")
        if not gone:
            continue
        record = os.path.join(target, entry, "RECORD")
        with open(record, encoding="utf-8", newline="") as f:
            rows = [row for row in f if not row.startswith(tuple(gone))]
        with open(record, "w", encoding="utf-8", newline="") as f:
            f.writelines(rows)


def warn_if_built_here(built, cache):
    """One line for each dependency built from its sources whose own
    dependencies its build chose: the sdist's PKG-INFO older than 2.2 (PEP
    643), or Requires-Dist marked dynamic there. Its setup.py ran on this
    machine, and may have chosen by this machine's platform. The sdist's
    own metadata says so, not the wheel's: setuptools 75 and later write
    metadata 2.2 with nothing dynamic into every wheel they build."""
    for name, version in built:
        # uv keeps each sdist it built, unpacked, as
        # sdists-v*/<source>/<hash>/<name>/<version>/<revision>/src.
        found = glob.glob(os.path.join(glob.escape(cache), "sdists-v*", "*", "*",
                                       canonicalize_name(name), glob.escape(version),
                                       "*", "src", "PKG-INFO"))
        for path in sorted(found):
            with open(path, encoding="utf-8", errors="replace") as f:
                metadata = email.parser.Parser().parse(f, headersonly=True)
            old = Version(metadata.get("Metadata-Version", "1.0")) < Version("2.2")
            dynamic = "requires-dist" in {d.lower() for d in metadata.get_all("Dynamic", [])}
            if old or dynamic:
                report.warn(f"{name} {version} was built from its sources on this machine, and "
                     "its build chose its dependencies ("
                     + ("metadata " + metadata.get("Metadata-Version", "1.0") if old
                        else "Dynamic: Requires-Dist")
                     + "): on Windows they may differ; a Windows wheel of it avoids that.")
                break


@report.timed("the dependencies, installed")
def install(request, target, wheels, index, refresh, scratch):
    """{relative path under Lib/site-packages/: source file} of what was
    installed."""
    if request is None or request.arguments == ["--"]:
        return {}
    folder = os.path.join(scratch, "site-packages")
    done = uv.install(request.arguments, folder, target, request.source, wheels, index,
                      refresh, lambda name: wheel_versions(index, name, target))
    if done.offline:
        report.note(f"packed offline: the dependencies came from the cache {uv.cache()}"
                    + ("" if refresh else " (--refresh asks the index for newer releases)"))
    # Console-script wrappers: Unix scripts for this machine, of no use on
    # Windows; and the lock uv holds on the folder while it installs.
    shutil.rmtree(os.path.join(folder, "bin"), ignore_errors=True)
    if os.path.exists(os.path.join(folder, ".lock")):
        os.remove(os.path.join(folder, ".lock"))
    if not os.path.isdir(folder):
        return {}
    forget_the_cache(folder)
    installed = sorted(
        (m.group(1), m.group(2)) for m in (
            re.fullmatch(r"(.+)-([^-]+)\.dist-info", n) for n in os.listdir(folder)) if m)
    report.info("installed " + ", ".join(f"{n} {v}" for n, v in installed))
    warn_if_built_here(done.built, uv.cache())
    return dict(collect_folder(folder, "installed"))
