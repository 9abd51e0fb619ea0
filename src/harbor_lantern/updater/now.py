"""Updates when the app's user asks for them, for an app with an update
button of its own. The same rules as the check in the background: a
feed signed by a key the app accepts, never older, never a lower version,
every file checked; a machine policy that turns updates off turns these
off too.

    from harbor_lantern_update import now

    version = now.available()          # "1.1", or None
    if version and user_says_yes(version):
        if now.fetch(lambda done, total: bar.set(done / total)):
            now.restart()

Each call may wait on the network: call it from a thread of the app's
own, not from its window's. Why nothing was found or fetched is in
updates.log, as for the check in the background."""
import os
import subprocess
import sys
import time

from . import check, feed

_found = {}


def available():
    """The version the feed offers above the running one, or None (none,
    offline, refused, turned off, or the app is not laid out for updates)."""
    here = check.installed()
    if here is None or not here.allowed():
        return None
    try:
        description = check.find(here, int(time.time()))
    except (OSError, ValueError, KeyError, feed.Refused) as error:
        check.log(here.top, f"no update: {error}")
        return None
    _found[description["version"]] = description
    return description["version"]


def fetch(progress=None):
    """Fetches and stages the version available() found; progress(done,
    total) is told the bytes fetched. True once it is ready to start."""
    here = check.installed()
    if here is None or not _found:
        return False
    description = _found[max(_found, key=lambda v: _found[v]["order"])]
    try:
        check.take(here, description, progress)
    except (OSError, ValueError, KeyError, feed.Refused) as error:
        check.log(here.top, f"no update: {error}")
        return False
    return True


def restart():
    """Ends the app and starts it anew in the fetched version, with the
    arguments it was started with. An installation made by an MSI ends,
    and Windows Installer puts the new version in place: the user starts
    it again once its progress has gone."""
    here = check.installed()
    # It starts now, not next time.
    check.ready.clear()
    if here is not None and not here.by_msi:
        subprocess.Popen([os.path.join(here.top, here.pinned["exe"]), *sys.argv[1:]],
                         close_fds=True)
    sys.exit(0)
