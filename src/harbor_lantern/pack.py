"""The pipeline of `harbor-lantern pack`: read the inputs and check them,
read the runtime (with Tcl/Tk when asked for), stage the bundle, install the
dependencies, make the ._pth work, check the names as Windows will hold
them, brand the launcher, sign it, zip. The bundle is staged as a map from
each path in the zip to its content, so nothing is copied before the zip."""
import hashlib
import os
import shutil
import tempfile
from importlib import resources as package_data

from packaging.specifiers import SpecifierSet
from packaging.version import Version

from . import (__version__, archive, bytecode, declare, dependencies, fetch, imports, msi,
               names, project, pth, resources, signing, tcltk)
from .app import LAUNCHER, SITE_PACKAGES
from .config import LABEL, check_inputs
from .progress import Progress
from .refusal import Refusal
from .runtime import read_runtime


def launcher_bytes(arch, kind):
    """The prebuilt launcher for the runtime's architecture: an x64 one would
    start an ARM64 Python on Windows 11 only, through emulation."""
    path = package_data.files(__package__) / "launchers" / arch / f"{kind}.exe"
    if not path.is_file():
        raise Refusal(f"this harbor-lantern has no {kind} {arch} launcher: install it "
                      "from its wheel (in a checkout, make dist builds them).")
    return path.read_bytes()


def from_the_index(inputs, say):
    """(label, fetched) for the runtime named by version or, with none named,
    the newest that requires-python allows."""
    arch = inputs.arch or "x64"
    if inputs.python:
        got = fetch.fetch(inputs.python, arch, full=inputs.tkinter)
        return f"--python {inputs.python} ({got.path})", got
    if inputs.requires_python:
        specifier = SpecifierSet(inputs.requires_python)
        why = f"the newest that requires-python {inputs.requires_python!r} allows"
        got = fetch.fetch(
            inputs.requires_python, arch, full=inputs.tkinter,
            what=f"{inputs.given_as('requires_python')} {inputs.requires_python!r}",
            allows=lambda v: not Version(v).is_prerelease and specifier.contains(v))
    else:
        why = "the newest final release ([project] sets no requires-python)"
        got = fetch.fetch("3", arch, full=inputs.tkinter,
                          what="no runtime named, so the newest CPython",
                          allows=lambda v: not Version(v).is_prerelease)
    where = (f" in the cache, as the index cannot be read ({got.offline})"
             if got.offline else "")
    say(f"no runtime named: CPython {got.version} for {arch}, {why}{where}; "
        "--python X.Y names another.")
    return f"CPython {got.version} ({got.path})", got


def read_the_runtime(inputs, say):
    if not (inputs.python_zip or inputs.python_dir):
        label, got = from_the_index(inputs, say)
        runtime = read_runtime(python_zip=got.path, label=label)
        if got.package:
            tcltk.add(runtime, got.package, f"the full package {got.package}",
                      from_index=True)
    else:
        runtime = read_runtime(inputs.python_zip, inputs.python_dir,
                               inputs.label("python_zip" if inputs.python_zip
                                            else "python_dir"))
        if inputs.arch and inputs.arch != runtime.arch:
            raise Refusal(f"{runtime.source} is a runtime for {runtime.arch}, not for "
                          f"{inputs.label('arch')}: name the runtime for {inputs.arch}.")
        if inputs.tkinter_from:
            tcltk.add(runtime, inputs.tkinter_from, inputs.label("tkinter_from"))
        elif inputs.tkinter and not tcltk.has_tkinter(runtime):
            raise Refusal(f"{inputs.given_as('tkinter').rstrip(':')} with "
                          f"{runtime.source}: name python.org's full package of the "
                          "same release with --tkinter-from, or use --python X.Y.Z, "
                          "which downloads it.")
    return runtime


def named(inputs, app, say):
    """(name, version) of the zip, its top folder, the launcher and the MSI:
    the maker's, else the build's; with no version anywhere, the packer's,
    said."""
    name = inputs.name or app.name or "Harbor-Lantern"
    version = inputs.version or app.version
    if version is None:
        version = __version__
        say(f"no version given ([project] version, or --app-version): {name} is "
            f"named {name}-{version}, after this harbor-lantern's own version.")
    for what, value in (("name", name), ("version", version)):
        if not LABEL.fullmatch(value):
            raise Refusal(f"the {what} {value!r} that the build gave cannot name a zip "
                          f"and its folder: give --{'app-version' if what == 'version' else 'name'} "
                          "with up to 100 letters, digits, spaces and . _ + - only.")
    return name, version


def branded(inputs, runtime, name, version):
    kind = ("windowed" if inputs.windowed else "tool" if inputs.console_tool
            else "console")
    launcher = launcher_bytes(runtime.arch, kind)
    strings = {}
    if name != "Harbor-Lantern":
        strings["ProductName"] = name
    if inputs.version or version != __version__:
        strings["ProductVersion"] = version
    icon = None
    if inputs.icon:
        with open(inputs.icon, "rb") as f:
            icon = f.read()
    if not strings and icon is None:
        return launcher
    return resources.brand(launcher, f"the {runtime.arch} launcher", icon,
                           inputs.label("icon") if inputs.icon else None, strings)


def pack(inputs, say=print):
    if inputs.tkinter_from:
        inputs.tkinter = True
    check_inputs(inputs)
    reporter = Progress(quiet=inputs.quiet)
    written = said(reporter, say)
    say = said(reporter, (lambda text: None) if inputs.quiet else say)
    sign = signing.read_signing(signing.Signing(
        inputs.sign_cert, inputs.sign_key, inputs.sign_pkcs12, inputs.sign_password_file,
        inputs.sign_pkcs11_module, inputs.sign_pin_file, inputs.sign_command,
        inputs.sign_timestamp_url))
    runtime = read_the_runtime(inputs, say)
    with tempfile.TemporaryDirectory(prefix="harbor-lantern-") as scratch:
        app = project.take(inputs, runtime, scratch, say)
        name, version = named(inputs, app, say)
        top = f"{name}-{version}"
        # A gui-script is started with no console, unless the maker chose.
        if app.gui and not inputs.console_tool and "windowed" not in inputs.labels:
            inputs.windowed = True
        # No console: a console program started from it would open one.
        if inputs.windowed and "pythonw.exe" not in runtime.files:
            raise Refusal(f"{runtime.source} has no pythonw.exe, which a windowed app "
                          "starts: use the official embeddable runtime, or leave out "
                          + inputs.given_as("windowed").rstrip(":") + ".")
        if inputs.msi:
            if runtime.arch != "x64":
                raise Refusal(f"{inputs.given_as('msi').rstrip(':')} with a runtime for "
                              f"{runtime.arch}: wixl, the MSI builder, has no ARM64 "
                              "target, so no ARM64 MSI can be built; ship the zip for "
                              "ARM64.")
            msi.wixl()
            product = {"name": name, "publisher": inputs.publisher or name,
                       "cache_tag": "cpython-" + runtime.version.replace(".", ""),
                       "version": msi.product_version(version, inputs.given_as("version")
                                                      .rstrip(":")),
                       "upgrade_code": msi.upgrade_code(name, inputs.upgrade_code,
                                                        inputs.given_as("upgrade_code")
                                                        .rstrip(":"))}
        launcher = branded(inputs, runtime, name, version)
        wanted = app.request
        files = dict(app.files)
        files.update(("python/" + k, v) for k, v in runtime.files.items())
        installed = dependencies.install(wanted, runtime, inputs.wheels, inputs.index_url,
                                         inputs.refresh, scratch, say)
        # What the maker's runtime folder already holds stays as it is.
        for relative, source in installed.items():
            files.setdefault(SITE_PACKAGES + relative, source)
        packages = any(k.startswith(SITE_PACKAGES) and not k.endswith("/")
                       for k in files)
        files.update(("python/" + k, v) for k, v in pth.edited_pth_files(
            runtime, packages, lib=inputs.tkinter).items())
        imports.report(files, runtime, inputs, dependencies.owners(installed),
                       app.name if app.how == "project" else None)
        files = bytecode.compile_files(files, runtime, inputs.bytecode or "compiled",
                                       scratch, inputs.given_as("bytecode"), reporter)
        files = names.windows_names(files)
        target = os.path.join(inputs.out, f"{top}-{runtime.zip_suffix}.zip")
        names.warn_if_too_long([f"{top}/{n}" for n in files], os.path.basename(target))
        files[LAUNCHER] = signing.sign(sign, launcher, name, scratch, say)
        sbom = None
        if inputs.sbom is not False:
            files, sbom = declare.add(files, runtime, name, version, inputs.bytecode,
                                      inputs.publisher, reporter)
        digest = archive.write_zip(target, top, files, inputs.compression or "default",
                                   reporter)
        written(f"wrote {target} ({os.path.getsize(target):,} bytes): CPython "
                f"{runtime.version} for {runtime.arch}" + (", signed" if sign else ""))
        written(f"SHA-256 {digest}")
        if sbom:
            written(f"wrote {declare.beside(target, sbom, digest)}: what the zip holds "
                    "(CycloneDX)")
        if inputs.msi:
            installer = target[:-len(".zip")] + ".msi"
            built = msi.build(files, os.path.join(scratch, "app.msi"),
                              dict(product, contents=digest), scratch, reporter)
            if sign:
                built = signing.sign_file(sign, built, name, scratch, say,
                                          os.path.basename(installer))
            digest = move_with_sha256(built, installer)
            written(f"wrote {installer} ({os.path.getsize(installer):,} bytes): installs "
                    "per user into "
                    f"%LOCALAPPDATA%\\Programs\\{name}" + (", signed" if sign else ""))
            written(f"SHA-256 {digest}")
            if sbom:
                written(f"wrote {declare.beside(installer, sbom, digest)}")
    return target


def said(reporter, say):
    """say, after the progress line is taken away."""
    def line(text):
        reporter.clear()
        say(text)
    return line


def move_with_sha256(source, target):
    """source moved to target, and target.sha256 beside it, each renamed
    into place whole; the file is hashed a megabyte at a time."""
    with open(source, "rb") as f:
        digest = hashlib.file_digest(f, "sha256").hexdigest()
    shutil.move(source, target + ".partial")
    with open(target + ".sha256.partial", "wb") as f:
        f.write(f"{digest}  {os.path.basename(target)}\n".encode())
    os.replace(target + ".partial", target)
    os.replace(target + ".sha256.partial", target + ".sha256")
    return digest
