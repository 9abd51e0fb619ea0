"""The command: harbor-lantern pack, in the manner of pip and uv."""
import argparse

from . import __version__, settings, tool_schema
from .pack import pack
from .refusal import Refusal
from .report import Reporter
from .tools import openssl

PROG = "harbor-lantern"

DESCRIPTION = """\
Packs a Python application with a Windows Python runtime and the
Harbor-Lantern launcher into a zip that users unpack and double-click.
Works on Windows, macOS and Linux; needs no compiler."""

PACK_EPILOG = """\
Every option but --verbose, --quiet and the signing ones can also be set in
the app's pyproject.toml, under [tool.harbor-lantern], named like the option
without its dashes (python, arch, python-zip, python-dir, python-own-build
= true, requirements, wheels, index-url, icon, exe-name, out, windowed = true,
tkinter = true, tkinter-from, bytecode, compression, exclude = [...],
include = [...], console-tool = true, msi = true, publisher, upgrade-code,
msix = true, msix-identity, msix-publisher, report = false, winget, updates, updates-key,
updates-next-key, updates-expire-days, updates-interval-hours, name, entry,
build = false, strict = true); paths there are relative to
the pyproject.toml. [project] gives the name, the version, the
dependencies, requires-python (which chooses the runtime when none is
named) and the publisher (authors). The command line wins.

examples:
  harbor-lantern pack --python 3.12
  harbor-lantern pack myapp --python-zip python-3.12.8-embed-amd64.zip \\
      --wheels wheels --icon app.ico"""


def parser():
    top = argparse.ArgumentParser(prog=PROG, description=DESCRIPTION)
    top.add_argument("--version", action="version", version=f"{PROG} {__version__}")
    commands = top.add_subparsers(dest="command", metavar="COMMAND")
    pack_command = commands.add_parser(
        "pack", help="pack an application into a zip for Windows",
        description="Packs APP_DIR (a folder with firstrun.py at its top) into "
        "<out>/<name>-<version>-win64.zip (or -win-arm64.zip).",
        epilog=PACK_EPILOG, formatter_class=argparse.RawDescriptionHelpFormatter)
    pack_command.add_argument("app_dir", nargs="?", metavar="APP_DIR",
                              help="the application folder (default: this folder)")
    pack_command.add_argument("--firstrun", metavar="SCRIPT",
                              help="pack a single script as firstrun.py instead")
    project_group = pack_command.add_argument_group(
        "a project with a build system ([build-system] or setup.py): built into a "
        "wheel by its own backend and installed with its dependencies")
    project_group.add_argument(
        "--entry", metavar="NAME",
        help="the script of [project.scripts] or [project.gui-scripts] to start, when "
        "it has several (with no firstrun.py)")
    project_group.add_argument(
        "--no-build", dest="build", action="store_false", default=None,
        help="pack the folder as it is, firstrun.py its start, without building it")
    project_group.add_argument(
        "--strict", action="store_true", default=None,
        help="refuse to pack when an import of the app cannot be found in what the "
        "zip will hold (otherwise a warning)")
    runtime = pack_command.add_argument_group(
        "the Windows Python runtime (one of the first three; with none, the newest "
        "CPython that [project] requires-python allows, from python.org)")
    runtime.add_argument("--python", metavar="X.Y[.Z]",
                         help="download it from python.org (the newest X.Y.Z for "
                         "X.Y; a pre-release only by its exact version), checked and "
                         "cached")
    runtime.add_argument("--python-zip", metavar="FILE",
                         help="the embeddable zip from python.org")
    runtime.add_argument("--python-dir", metavar="DIR", help="an unpacked runtime")
    runtime.add_argument("--python-own-build", action="store_true", default=None,
                         help="the runtime is your own build (or from your own index), "
                         "not python.org's: pack it without checking python.org's "
                         "signatures (the SBOM says so)")
    runtime.add_argument("--arch", metavar="{x64,arm64}",
                         help="the architecture for --python (default: x64)")
    deps = pack_command.add_argument_group(
        "dependencies (default: [project] dependencies), installed as Windows would "
        "install them")
    deps.add_argument("--requirements", metavar="FILE",
                      help="a requirements file (hashes are checked) or a pylock.toml")
    deps.add_argument("--wheels", metavar="DIR",
                      help="install only from this folder of wheels and sdists, offline")
    deps.add_argument("--index-url", metavar="URL",
                      help="the package index (default: https://pypi.org/simple), "
                      "such as a company mirror")
    deps.add_argument("--refresh", action="store_true", default=None,
                      help="ask the index for newer releases than the cache holds")
    tk = pack_command.add_argument_group(
        "tkinter, which the embeddable runtime lacks")
    tk.add_argument("--tkinter", action="store_true", default=None,
                    help="add Tcl/Tk and tkinter from python.org's full package of the "
                    "runtime's release (with --python: downloaded, checked, cached)")
    tk.add_argument("--tkinter-from", metavar="FILE|DIR",
                    help="take them from this full package zip or Windows Python "
                    "folder instead (with --python-zip or --python-dir)")
    contents = pack_command.add_argument_group("what goes into the zip, and how")
    contents.add_argument(
        "--exclude", action="append", metavar="PATTERN",
        help="leave out what this .gitignore-style pattern names in the app folder, or, "
        "written against the zip's own paths (python/Lib/site-packages/pkg/examples/), "
        "in the runtime and the dependencies (repeatable); version control, caches, "
        "virtual environments, the packer's own output, pyproject.toml, what git "
        "ignores and the dependencies' tests, stubs and headers are left out anyway")
    contents.add_argument(
        "--include", action="append", metavar="PATTERN",
        help="ship what this .gitignore-style pattern names even though git ignores "
        "it or it looks private (.env, SSH keys, .pfx ...), or what no run needs "
        "(\"*/tests/*\" ships the dependencies' tests; repeatable); the pack's own "
        "signing files never ship")
    contents.add_argument("-v", "--verbose", action="store_true", default=None,
                          help="name every file left out, and why")
    contents.add_argument("-q", "--quiet", action="store_true", default=None,
                          help="say only warnings and errors: no progress, no lines "
                          "of what was done or written (the outputs are in --out)")
    contents.add_argument(
        "--no-sbom", dest="sbom", action="store_false", default=None,
        help="leave out sbom.cdx.json (CycloneDX: every part of the zip, its version, "
        "licence and hashes), THIRD-PARTY-NOTICES.txt and the <zip>.cdx.json beside "
        "the zip, which are written by default")
    contents.add_argument(
        "--no-report", dest="report", action="store_false", default=None,
        help="leave out <zip>.report.html, the page that draws what the zip holds and "
        "says what the pack decided, which is written by default")
    contents.add_argument(
        "--report-json", metavar="FILE",
        help="also write the report's data as JSON, for scripts, with the time each "
        "step of the pack took")
    contents.add_argument(
        "--bytecode", choices=tool_schema.choices("bytecode"),
        help="compiled (default): each module with its .pyc, compiled with a CPython of "
        "the runtime's X.Y, so the first start is as fast as the next; sources: "
        "modules as source only; only: .pyc in place of each module, no source "
        "(firstrun.py stays source)")
    contents.add_argument(
        "--compression", choices=tool_schema.choices("compression"),
        help="fast: the quickest pack, for trying a build; default: within 3 %% of "
        "the smallest in a fraction of its time; small: the smallest zip, slower")
    brand = pack_command.add_argument_group("the launcher")
    brand.add_argument("--name", metavar="NAME",
                       help="names the zip and the launcher's ProductName")
    brand.add_argument("--app-version", dest="version", metavar="VERSION",
                       help="names the zip and the launcher's ProductVersion")
    brand.add_argument("--icon", metavar="FILE.ico", help="the launcher's icon")
    brand.add_argument("--exe-name", metavar="NAME",
                       help="the exe the user starts is NAME.exe, as a command-line tool "
                       "is typed and as Task Manager shows it (default: Harbor-Lantern)")
    brand.add_argument("--windowed", action="store_true", default=None,
                       help="for an app with its own window: a launcher with no "
                       "console that starts pythonw.exe and shows failures in a dialog")
    brand.add_argument("--console-tool", action="store_true", default=None,
                       help="for a command-line tool typed at a prompt: the app starts in "
                       "the user's current folder and its exit code is passed on with no "
                       "message and no pause")
    installer = pack_command.add_argument_group("the installer")
    installer.add_argument("--msi", action="store_true", default=None,
                           help="also write a per-user MSI installer beside the zip (needs "
                           "wixl, from msitools)")
    installer.add_argument("--publisher", metavar="NAME",
                           help="the publisher shown in Settings > Apps (default: the "
                           "first of [project] authors)")
    installer.add_argument("--upgrade-code", metavar="GUID",
                           help="the MSI's UpgradeCode (default: derived from the name); "
                           "keep it for every version")
    installer.add_argument("--msix", action="store_true", default=None,
                           help="also write an MSIX package beside the zip, for the Microsoft "
                           "Store (unsigned) and for sideloading (signed)")
    installer.add_argument("--msix-identity", metavar="NAME",
                           help="the MSIX's identity name (the Store's is in Partner Center; "
                           "default: from the app's name)")
    installer.add_argument("--msix-publisher", metavar="DN",
                           help="the MSIX's Publisher, such as \"CN=Tally, O=Tally, C=US\" "
                           "(the Store's is in Partner Center; default: the signing "
                           "certificate's subject)")
    installer.add_argument("--winget", metavar="URL",
                           help="also write winget's manifests for the MSI and the MSIX, "
                           "published under this https:// address")
    updates = pack_command.add_argument_group(
        "updates: a feed beside the zip, signed by a key the app pins, from which "
        "installed copies take their next version")
    updates.add_argument("--updates", metavar="URL",
                         help="the https:// address the releases are published at: "
                         "<name>-updates.json is written beside the zip, to be uploaded "
                         "with it")
    updates.add_argument("--updates-key", metavar="PEM",
                         help="the ECDSA P-256 key that signs the feed (harbor-lantern "
                         "keygen FILE makes one); a pack signed with key files signs "
                         "it with their key instead. Never packed")
    updates.add_argument("--updates-next-key", metavar="PEM",
                         help="move to a new key: the feed, still signed by the current "
                         "one, names this one, which installed apps accept from then on "
                         "instead; this app pins it. Never packed")
    updates.add_argument("--updates-expire-days", metavar="DAYS", type=int,
                         help="days until the feed expires (default: 30)")
    updates.add_argument("--updates-interval-hours", metavar="HOURS", type=int,
                         help="hours between the installed app's checks (default: 24; "
                         "0: at every start)")
    sign = pack_command.add_argument_group(
        "signing (Authenticode) of the launcher, every unsigned .exe, .dll and .pyd, "
        "and the MSI: key files, a token, or your own command")
    sign.add_argument("--sign-cert", metavar="PEM",
                      help="the certificate chain, leaf first (or the leaf alone)")
    sign.add_argument("--sign-key", metavar="PEM|URI",
                      help="its private key: a PEM file, or pkcs11:token=...;object=... "
                      "on a token")
    sign.add_argument("--sign-pkcs12", metavar="PFX",
                      help="certificate and key in one file, instead")
    sign.add_argument("--sign-password-file", metavar="FILE",
                      help="the key's password, read from this file only")
    sign.add_argument("--sign-pkcs11-module", metavar="MODULE",
                      help="the token's or HSM's PKCS#11 library")
    sign.add_argument("--sign-pin-file", metavar="FILE",
                      help="the token's PIN, read from this file only")
    sign.add_argument("--sign-command", metavar="'TOOL ARGS {file}'",
                      help="sign with your own tool instead (a signing service's "
                      "client, signtool, jsign): run once for each file to sign, named "
                      "by {file}; or once for all, named by the word {files}")
    sign.add_argument("--sign-timestamp-url", metavar="URL",
                      help="an RFC 3161 time-stamping service")
    contents.add_argument("--out", metavar="DIR",
                          help="where the zip (and the MSI) go (default: dist)")
    keygen = commands.add_parser(
        "keygen", help="make the key that signs the updates feed",
        description="Writes a new ECDSA P-256 private key (PEM) to FILE, for "
        "--updates-key. Keep it as you keep a signing key: whoever has it can "
        "publish updates your users' apps accept; lost, the apps already installed "
        "take no further update signed by another.")
    keygen.add_argument("file", metavar="FILE", help="where the key goes (not overwritten)")
    return top


def main(argv=None):
    arguments = parser().parse_args(argv)
    if arguments.command not in ("pack", "keygen"):
        parser().print_help()
        return 2
    reporter = Reporter(quiet=bool(getattr(arguments, "quiet", False)))
    try:
        if arguments.command == "keygen":
            reporter.result(f"wrote {openssl.keygen(arguments.file)}: the updates key; "
                            "give it as --updates-key, and keep it private")
            return 0
        given = {k: v for k, v in vars(arguments).items() if k != "command"}
        pack(settings.read(given), reporter)
    except Refusal as refusal:
        reporter.error(str(refusal))
        return 1
    return 0
