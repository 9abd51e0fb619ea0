"""msitools: wixl builds an MSI's database from WiX source on any OS, and
msidump and msibuild read and rewrite its tables. Found, run and turned
into one line each here."""
import os
import shutil
import subprocess

from ..refusal import Refusal


def wixl():
    path = shutil.which("wixl")
    if path is None:
        raise Refusal("--msi needs wixl, the MSI builder of msitools: install it "
                      "(apt install wixl, dnf install msitools, brew install msitools, "
                      "or MSYS2's mingw-w64-x86_64-msitools on Windows).")
    return path


def check(arch, given):
    """Whether an MSI can be built here for arch: wixl is there, and the
    target is one it has."""
    if arch != "x64":
        raise Refusal(f"{given} with a runtime for {arch}: wixl, the MSI builder, has "
                      "no ARM64 target, so no ARM64 MSI can be built; ship the zip for "
                      "ARM64, or an MSIX: --msix instead.")
    wixl()


def build_database(folder, source, built):
    """Builds built from the WiX source file in folder, whose paths are
    relative to it. wixl has no ARM64 target: an MSI is built for x64."""
    result = subprocess.run([wixl(), "-a", "x64", "-o", built, source], cwd=folder,
                            capture_output=True, text=True)
    if result.returncode != 0:
        reason = (result.stderr.strip().splitlines() or [f"exit {result.returncode}"])[-1]
        raise Refusal(f"wixl could not build the MSI ({reason}): a name outside the "
                      "Latin letters of code page 1252 is one cause; rename it.")


def dump_tables(built, folder):
    """The database's tables as .idt files in folder. msidump writes the
    binary streams (the icon's copy of the launcher) into a folder of the
    working directory, whatever -d says: it runs in folder, never in the
    maker's."""
    subprocess.run(["msidump", "-d", ".", "-t", os.path.abspath(built)], check=True,
                   capture_output=True, cwd=folder)


def msibuild(built, *arguments, what):
    result = subprocess.run(["msibuild", os.path.abspath(built), *arguments],
                            capture_output=True, text=True,
                            cwd=os.path.dirname(os.path.abspath(built)))
    if result.returncode != 0:
        raise Refusal(f"msibuild could not {what} "
                      f"({result.stderr.strip() or result.returncode}).")
