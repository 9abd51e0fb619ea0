"""The Windows Python runtime: python.org's, by version from its index, or
as the maker gives it (the embeddable zip, read directly, or an unpacked
folder), with Tcl/Tk and tkinter when asked for. Its version comes from
python3XY.dll, its architecture from python.exe's PE machine field."""
import re
from dataclasses import dataclass, field

from packaging.specifiers import SpecifierSet
from packaging.version import Version

from .. import report
from ..app import collect_folder
from ..formats import pe
from ..formats.content import read_content, read_zip_entries
from ..refusal import Refusal
from ..target import MACHINES, MACHINES_32_BIT
from . import fetch, tcltk


@dataclass
class Runtime:
    version: str     # "3.12"
    machine: int
    files: dict      # relative path under python/: bytes, a source path, or None
    source: str      # how the maker named it, for messages
    pth_files: list
    full_version: str = None  # "3.12.8" where the DLL says, else version
    origins: dict = field(default_factory=dict)  # files added from elsewhere: label

    def origin(self, name):
        """Where the file came from, for messages."""
        return self.origins.get(name, self.source)

    @property
    def arch(self):
        return MACHINES[self.machine][0]



def read_runtime(python_zip=None, python_dir=None, label=None):
    if python_dir:
        files = dict(collect_folder(python_dir, f"{label}:"))
    else:
        files = dict(read_zip_entries(python_zip, label))
    return inspect(files, label)


def full_version(dll, version):
    """X.Y.Z from the DLL's fixed file version, whose third field CPython
    writes as micro * 1000 + release level * 10 + serial. A pre-release, or a
    DLL without one, gives X.Y alone."""
    fixed = pe.fixed_version(read_content(dll))
    if fixed is None:
        return version
    high, low = fixed
    field = low >> 16
    if f"{high >> 16}.{high & 0xFFFF}" != version or (field % 1000) // 10 != 15:
        return version
    return f"{version}.{field // 1000}"


def inspect(files, label):
    if "python.exe" not in files:
        raise Refusal(f"{label} has no python.exe at its top: such a zip would only "
                      "show its users the missing-interpreter message; name a "
                      "Windows Python runtime.")
    top = [name for name in files if "/" not in name]
    versions = sorted({m.group(1) for m in
                       (re.fullmatch(r"python3(\d+)\.dll", n, re.I) for n in top) if m})
    if len(versions) != 1:
        raise Refusal(f"{label} has {'no' if not versions else 'more than one'} "
                      "python3XY.dll at its top, so its Python version is unknown: "
                      "name an unpacked Windows Python runtime.")
    machine = pe.machine(read_content(files["python.exe"], 4096))
    if machine in MACHINES_32_BIT:
        raise Refusal(f"{label} is a 32-bit ({MACHINES_32_BIT[machine]}) runtime: "
                      "the launcher is 64-bit; use the 64-bit (amd64) or ARM64 "
                      "embeddable zip.")
    if machine not in MACHINES:
        raise Refusal(f"{label}: python.exe is not an x64 or ARM64 Windows program "
                      "(machine " + (f"0x{machine:04X}" if machine is not None else
                                     "unreadable") + "): name a Windows Python runtime.")
    pth = sorted(n for n in top if n.lower().endswith("._pth"))
    version = "3." + versions[0]
    [dll] = [n for n in top if n.lower() == f"python3{versions[0]}.dll"]
    return Runtime(version=version, machine=machine, files=files, source=label,
                   pth_files=pth, full_version=full_version(files[dll], version))


def from_the_index(settings):
    """(label, fetched) for the runtime named by version or, with none named,
    the newest that requires-python allows."""
    arch = settings.arch or "x64"
    if settings.python:
        got = fetch.fetch(settings.python, arch, full=settings.tkinter)
        return f"--python {settings.python} ({got.path})", got
    if settings.requires_python:
        specifier = SpecifierSet(settings.requires_python)
        why = f"the newest that requires-python {settings.requires_python!r} allows"
        got = fetch.fetch(
            settings.requires_python, arch, full=settings.tkinter,
            what=f"{settings.given_as('requires_python')} {settings.requires_python!r}",
            allows=lambda v: not Version(v).is_prerelease and specifier.contains(v))
    else:
        why = "the newest final release ([project] sets no requires-python)"
        got = fetch.fetch("3", arch, full=settings.tkinter,
                          what="no runtime named, so the newest CPython",
                          allows=lambda v: not Version(v).is_prerelease)
    where = (f" in the cache, as the index cannot be read ({got.offline})"
             if got.offline else "")
    report.info(f"no runtime named: CPython {got.version} for {arch}, {why}{where}; "
        "--python X.Y names another.")
    return f"CPython {got.version} ({got.path})", got


@report.timed("the runtime, read")
def read(settings):
    """The runtime the settings name, with Tcl/Tk added when asked for."""
    if not (settings.python_zip or settings.python_dir):
        label, got = from_the_index(settings)
        runtime = read_runtime(python_zip=got.path, label=label)
        if got.package:
            tcltk.add(runtime, got.package, f"the full package {got.package}",
                      from_index=True)
    else:
        runtime = read_runtime(settings.python_zip, settings.python_dir,
                               settings.label("python_zip" if settings.python_zip
                                            else "python_dir"))
        if settings.arch and settings.arch != runtime.arch:
            raise Refusal(f"{runtime.source} is a runtime for {runtime.arch}, not for "
                          f"{settings.label('arch')}: name the runtime for {settings.arch}.")
        if settings.tkinter_from:
            tcltk.add(runtime, settings.tkinter_from, settings.label("tkinter_from"))
        elif settings.tkinter and not tcltk.has_tkinter(runtime):
            raise Refusal(f"{settings.given_as('tkinter').rstrip(':')} with "
                          f"{runtime.source}: name python.org's full package of the "
                          "same release with --tkinter-from, or use --python X.Y.Z, "
                          "which downloads it.")
    return runtime
