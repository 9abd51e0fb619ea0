"""The updater that ships inside an app packed with --updates, as the
package harbor_lantern_update beside the runtime's: what it pins
(pinned.json), the feed's rules (feed), Windows' own signature checks
(cng, signer), the check (check) and the app's own asking (now). Python's
standard library and ctypes only, for CPython 3.7 and later; the packer
never imports it.

This module is what runs as the app's interpreter starts (from a .pth
file, harbor_lantern_update.pth): the mark that a version of an updatable
app has started, and the check for the next version when it is due. Both
cost the start next to nothing: it is one module, a version already
marked good needs no watching, the interval comes with the call, and the
check, its imports included, runs on a thread of its own, only once an
interval.

The mark is the file "good" in the version's folder. Until it is there,
the exe at the top takes a start that ends as a failed one, and goes back
to the previous version. A start script the packer writes calls reached()
once the app's imports have succeeded, just before its entry runs. For an
app with a firstrun.py of its own, watch() marks the version when the app
ends, unless it ended on an import or syntax error that nothing caught,
and after a while of running, for an app that is never closed."""
import atexit
import os
import sys

# An app still running after this long has got past its imports.
RUNNING = 15.0
# Set for the check handed off to a process of its own, which has nothing
# to watch and is the check itself.
CHECKING = "HARBOR_LANTERN_UPDATE_CHECK"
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


def number(path, key):
    """The number after "key": in a JSON file this updater wrote, read
    without the json module, whose import would be most of what this
    costs a start; None when it is not there."""
    try:
        with open(path, "rb") as f:
            text = f.read(1 << 16).decode("utf-8")
    except (OSError, ValueError):
        return None
    after = text.partition(f'"{key}":')[2].lstrip()
    digits = after[:len(after) - len(after.lstrip("0123456789"))]
    return int(digits) if digits else None


def due(folder, hours):
    """Whether the interval since the last check of this installation has
    passed."""
    checked = number(os.path.join(os.path.dirname(folder), "updates-state.json"), "checked")
    import time
    return time.time() - (checked or 0) >= hours * 3600


def watch(interval_hours):
    if os.environ.get(CHECKING):
        return
    folder = version_folder()
    if folder is None:
        return
    if not os.path.exists(os.path.join(folder, "good")):
        import threading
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
    if due(folder, interval_hours):
        import threading
        thread = threading.Thread(target=checked, name="harbor-lantern-update", daemon=True)
        atexit.register(hand_off, thread)
        thread.start()


def checked():
    from . import check
    atexit.register(check.said_at_exit)
    check.guarded()


def hand_off(thread):
    """A check still running as the app ends goes on in a process of its
    own, which the app's exit does not wait for: an app whose runs are
    shorter than a check still gets its updates."""
    if not thread.is_alive():
        return
    import subprocess
    runtime = os.path.dirname(os.path.abspath(sys.executable))
    detached, no_window = 0x00000008, 0x08000000
    try:
        subprocess.Popen([os.path.join(runtime, "pythonw.exe"), "-c",
                          "from harbor_lantern_update import check; check.guarded()"],
                         cwd=runtime, env=dict(os.environ, **{CHECKING: "1"}),
                         creationflags=detached | no_window, close_fds=True,
                         stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                         stderr=subprocess.DEVNULL)
    except OSError:
        pass
