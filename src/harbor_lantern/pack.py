"""The pipeline of `harbor-lantern pack`, one step a line. The bundle is a
map from each path in the zip to its content, so nothing is copied before
the zip is written; each step takes plain values and gives back what it
made, and what it adds to the bundle shows at its call."""
import tempfile

from . import report, target as windows
from .steps import (bytecode, declare, dependencies, imports, launcher, outputs, project,
                    runtime, sign, stage, trust, unneeded, updates)
from .steps import names as names_step


def pack(settings, reporter=None):
    """Packs the app that the settings name; returns the zip's path."""
    with report.using(reporter or report.Reporter(quiet=settings.quiet)), \
            tempfile.TemporaryDirectory(prefix="harbor-lantern-") as scratch:
        signing = sign.ready(settings.signing)
        python = runtime.read(settings)
        checked = trust.runtime(python, settings, scratch)
        target = windows.of(python)
        app = project.take(settings, target, scratch)
        names = launcher.named(settings, app)
        kind = launcher.kind(settings, app.gui, python)
        installers = outputs.plan(settings, target, names, kind, signing, scratch)
        installed = dependencies.install(app.request, target, settings.wheels,
                                         settings.index, settings.refresh, scratch)
        bundle = stage.bundle(app.files, python, updates.pin(installed, installers.updates,
                                                             names), lib=settings.tkinter)
        reached = imports.walk(bundle, target, app.project, settings)
        bundle = unneeded.leave_out(bundle, reached, app, settings)
        bundle = bytecode.compile_files(bundle, python, target, settings.bytecode, scratch,
                                        settings.given_as("bytecode"))
        bundle = names_step.windows_names(bundle)
        zip_path = outputs.zip_path(settings.out, names, target)
        names_step.warn_if_too_long(bundle, names, zip_path)
        exe = launcher.branded(kind, target.arch, names, settings)
        bundle = sign.binaries({**bundle, names.exe: exe}, signing, checked, names, scratch)
        bundle, sbom = declare.add(bundle, python, checked, names.name, names.version,
                                   settings, updates.switch_exe(installers.updates))
        bundle = updates.layout(bundle, installers.updates, names)
        digest = outputs.write_zip(zip_path, names, bundle, settings.compression, sbom,
                                   signing, target)
        outputs.write_installers(installers, zip_path, digest, bundle, sbom, signing, scratch)
    return zip_path
