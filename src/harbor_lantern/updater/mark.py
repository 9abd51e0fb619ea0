"""The mark that a version of an updatable app has started: the file "good"
in the version's folder. Until it is there, the exe at the top takes a
start that ends as a failed one, and goes back to the previous version.

A start script the packer writes calls reached() once the app's imports
have succeeded, just before its entry runs. For an app with a firstrun.py
of its own, watch() (run by site, from a .pth file, as the interpreter
starts) marks the version when the app ends, unless it ended on an import
or syntax error that nothing caught, and after a while of running, for an
app that is never closed."""
import atexit
import os
import sys
import threading

# An app still running after this long has got past its imports.
RUNNING = 15.0
failed = False


def version_folder():
    """The running version's folder, when the app is laid out for updates
    (python\\ inside a version's folder, the top's "current" beside it)."""
    folder = os.path.dirname(os.path.dirname(os.path.abspath(sys.executable)))
    if os.path.isfile(os.path.join(os.path.dirname(folder), "current")):
        return folder
    return None


def reached():
    """Marks the running version good."""
    folder = version_folder()
    if folder is None or failed:
        return
    path = os.path.join(folder, "good")
    if not os.path.exists(path):
        try:
            open(path, "ab").close()
        except OSError:
            pass


def watch():
    if version_folder() is None:
        return
    before = sys.excepthook

    def noted(kind, value, trace):
        global failed
        if issubclass(kind, (ImportError, SyntaxError)):
            failed = True
        before(kind, value, trace)

    sys.excepthook = noted
    atexit.register(reached)
    timer = threading.Timer(RUNNING, reached)
    timer.daemon = True
    timer.start()
    from . import check
    check.start()
