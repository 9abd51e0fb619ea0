"""The bundle: the app's own files, the runtime under python/, the installed
distributions under python/Lib/site-packages, and the runtime's ._pth made
to find them."""
from ..app import SITE_PACKAGES
from . import pth


def bundle(app_files, runtime, installed, lib=False):
    """{path in the zip: content}. lib: the standard library's files under
    python/Lib (tkinter's) are listed in the ._pth."""
    files = dict(app_files)
    files.update(("python/" + k, v) for k, v in runtime.files.items())
    # What the maker's runtime folder already holds stays as it is.
    for relative, source in installed.items():
        files.setdefault(SITE_PACKAGES + relative, source)
    packages = any(k.startswith(SITE_PACKAGES) and not k.endswith("/") for k in files)
    files.update(("python/" + k, v) for k, v in pth.edited_pth_files(
        runtime, packages, lib=lib).items())
    return files
