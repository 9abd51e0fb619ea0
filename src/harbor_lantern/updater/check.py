"""The installed app's check for its next version, on a thread of its own
(or, when the app ends first, a process of its own) that never delays the
app's start or its exit: at most once an interval, unless a policy turns
it off, it asks for the feed (and nothing else), acts only on a feed that
feed.accept takes, fetches the files that differ from the running
version's by range requests into the released zip (the whole zip where
the server answers without ranges), checks each against the feed's
SHA-256, and stages the new version complete beside the running one,
which it never touches: a folder of its own, renamed into place, then
named in "staged". The exe at the top starts it next time. An
installation made by an MSI takes a newer MSI instead. Every check is one
line in updates.log, a failure with its reason; the user sees nothing of
a failure, and a console app's user one line once a version is ready."""
import hashlib
import json
import os
import shutil
import struct
import sys
import tempfile
import time
import urllib.request
import zlib

from . import feed, version_folder

STATE = "updates-state.json"
# In the files of an installation that Windows Installer made: it updates
# by a newer MSI, run once the app has ended.
MSI_MARK = "installed-by"
LOG = "updates.log"
# A log that grows past this starts again.
LOG_LIMIT = 256 << 10
ready = []
# Held while a version is fetched and staged: by one check at a time of
# all the app's processes (a byte lock, which Windows drops with its
# process).
LOCK = "updates.lock"


def policy_allows(publisher, name):
    """False when a machine policy (HKLM\\Software\\Policies\\<publisher>\\
    <name>, Updates = 0) or the user's own setting (HKCU\\Software\\
    <publisher>\\<name>, Updates = 0) turns the checks off; the user's
    cannot turn on what the policy turned off."""
    try:
        import winreg
    except ImportError:
        return True
    for root, key in ((winreg.HKEY_LOCAL_MACHINE, f"Software\\Policies\\{publisher}\\{name}"),
                      (winreg.HKEY_CURRENT_USER, f"Software\\{publisher}\\{name}")):
        try:
            with winreg.OpenKey(root, key) as opened:
                value, _ = winreg.QueryValueEx(opened, "Updates")
        except OSError:
            continue
        if value == 0:
            return False
    return True


def log(top, text):
    path = os.path.join(top, LOG)
    try:
        if os.path.getsize(path) > LOG_LIMIT:
            os.replace(path, path + ".old")
    except OSError:
        pass
    try:
        with open(path, "a", encoding="utf-8") as f:
            f.write(time.strftime("%Y-%m-%d %H:%M:%S ") + text + "\n")
    except OSError:
        pass


def read_json(path, default):
    try:
        with open(path, "rb") as f:
            return json.loads(f.read().decode("utf-8"))
    except (OSError, ValueError):
        return default


def replace(path, data):
    """Written beside, flushed, moved over: never a part of it."""
    with open(path + ".new", "wb") as f:
        f.write(data)
        f.flush()
        os.fsync(f.fileno())
    os.replace(path + ".new", path)


def request(url, user_agent, start=None, end=None):
    headers = {"User-Agent": user_agent}
    if start is not None:
        headers["Range"] = f"bytes={start}-{end - 1}"
    return urllib.request.urlopen(urllib.request.Request(url, headers=headers), timeout=60)


def read_limited(response, limit, progress=None):
    blocks, count = [], 0
    while True:
        block = response.read(min(1 << 16, limit + 1 - count))
        if not block:
            return b"".join(blocks)
        count += len(block)
        if count > limit:
            raise feed.Refused(f"the server sent more than {limit} bytes")
        blocks.append(block)
        if progress:
            progress(len(block))


class Progress:
    """Bytes fetched so far, told to the app's own report(done, total)."""

    def __init__(self, report, total):
        self.report, self.total, self.done = report, total, 0

    def __call__(self, count):
        self.done += count
        self.report(self.done, max(self.total, self.done))


def member(data, at, entry):
    """The file of the member whose span starts at `at` in data, checked
    against the feed."""
    span = data[at:at + entry["end"] - entry["offset"]]
    if span[:4] != b"PK\x03\x04":
        raise feed.Refused(f"no zip member where the feed places {entry['path']}")
    method, = struct.unpack_from("<H", span, 8)
    name_length, extra_length = struct.unpack_from("<HH", span, 26)
    body = span[30 + name_length + extra_length:]
    if method == 8:
        try:
            body = zlib.decompressobj(-15).decompress(body, entry["size"] + 1)
        except zlib.error:
            raise feed.Refused(f"{entry['path']} does not match the feed's SHA-256")
    elif method != 0:
        raise feed.Refused(f"{entry['path']} is compressed in a way this app cannot read")
    if len(body) != entry["size"] or hashlib.sha256(body).hexdigest() != entry["sha256"]:
        raise feed.Refused(f"{entry['path']} does not match the feed's SHA-256")
    return body


def fetch(release, wanted, user_agent, report=None):
    """{path: bytes} of the wanted files, by range where the server serves
    ranges; (their bytes, the bytes fetched)."""
    found, fetched = {}, 0
    pending = sorted(wanted, key=lambda e: e["offset"])
    spans = feed.merged([(e["offset"], e["end"]) for e in pending])
    progress = Progress(report, sum(end - start for start, end in spans)) if report else None
    for start, end in spans:
        with request(release["url"], user_agent, start, end) as response:
            if response.status != 206:
                # No ranges here: the whole zip, once, for every file.
                if progress:
                    progress.total = release["size"]
                data = read_limited(response, release["size"], progress)
                fetched += len(data)
                if hashlib.sha256(data).hexdigest() != release["sha256"]:
                    raise feed.Refused("the zip does not match the feed's SHA-256")
                return {e["path"]: member(data, e["offset"], e) for e in pending}, fetched
            data = read_limited(response, end - start, progress)
            fetched += len(data)
        for entry in pending:
            if start <= entry["offset"] and entry["end"] <= end:
                found[entry["path"]] = member(data, entry["offset"] - start, entry)
    return found, fetched


def file_sha256(path):
    digest = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            digest.update(block)
    return digest.hexdigest()


def stage(top, running, description, arch, user_agent, report=None):
    """Stages the feed's version beside the running one; the bytes fetched."""
    version, release = description["version"], description["releases"][arch]
    if os.path.exists(os.path.join(top, version, "bad")):
        raise feed.Refused(f"{version} could not start here before")
    final = os.path.join(top, version)
    # Staged already, by the check in the background or by the app's asking.
    if read_text(os.path.join(top, "staged")) == version and os.path.isdir(final):
        return 0, release["size"], 0
    prefix = version + "/"
    files = [e for e in release["files"] if e["path"].startswith(prefix)]
    if not files:
        raise feed.Refused("the feed's zip holds no folder of its version")
    # What the running version has that is the same, by size then hash.
    same = {}
    for entry in files:
        path = os.path.join(running, *entry["path"][len(prefix):].split("/"))
        if os.path.isfile(path) and os.path.getsize(path) == entry["size"] \
                and file_sha256(path) == entry["sha256"]:
            same[entry["path"]] = path
    wanted = [e for e in files if e["path"] not in same]
    fetched_files, fetched = fetch(release, wanted, user_agent, report) if wanted else ({}, 0)
    partial = os.path.join(top, version + ".partial")
    shutil.rmtree(partial, ignore_errors=True)
    for entry in files:
        target = os.path.join(partial, *entry["path"][len(prefix):].split("/"))
        os.makedirs(os.path.dirname(target), exist_ok=True)
        if entry["path"] in same:
            shutil.copyfile(same[entry["path"]], target)
        else:
            with open(target, "wb") as f:
                f.write(fetched_files[entry["path"]])
    if os.path.exists(final):
        shutil.rmtree(final)
    os.replace(partial, final)
    replace(os.path.join(top, "staged"), version.encode("utf-8"))
    return fetched, release["size"], len(wanted)


def installer_path(pinned):
    """Where the newer MSI is downloaded: the user's temporary folder, not
    the app's, which Windows Installer owns."""
    return os.path.join(tempfile.gettempdir(), f"{pinned['name']}-update.msi")


def fetch_installer(top, description, arch, user_agent, pinned, report=None):
    """The feed's MSI, downloaded whole, checked against the feed's SHA-256
    and signed by the certificate that signed the exe the user starts;
    the bytes fetched."""
    entry = description["releases"][arch].get("msi")
    if not entry:
        raise feed.Refused("the feed names no MSI, by which this installation updates")
    path = installer_path(pinned)
    digest, size = hashlib.sha256(), 0
    progress = Progress(report, entry["size"]) if report else None
    try:
        with request(entry["url"], user_agent) as response, open(path + ".partial", "wb") as f:
            for block in iter(lambda: response.read(1 << 20), b""):
                size += len(block)
                if size > entry["size"]:
                    raise feed.Refused("the server sent more than the MSI's size")
                digest.update(block)
                f.write(block)
                if progress:
                    progress(len(block))
        if size != entry["size"] or digest.hexdigest() != entry["sha256"]:
            raise feed.Refused("the MSI does not match the feed's SHA-256")
        from . import signer
        if not signer.same_signer(path + ".partial", os.path.join(top, pinned["exe"])):
            raise feed.Refused("the MSI is not signed by the certificate that signed "
                               f"{pinned['exe']}")
        os.replace(path + ".partial", path)
    finally:
        if os.path.exists(path + ".partial"):
            os.remove(path + ".partial")
    # The exe at the top runs it once the app has ended.
    replace(os.path.join(top, "install"), path.encode("utf-8"))
    return size


def remove_old(top, keep, below):
    """Versions below the running one (by the order each pins), or marked
    bad, that no start runs any more: a newer one may be being staged by
    another instance, and is never touched. Moved away first, which Windows
    refuses while a process uses a file inside, then removed; a refusal is
    tried again at the next check. A version marked bad keeps its folder
    with the mark alone, so that it is never fetched again."""
    for name in os.listdir(top):
        path = os.path.join(top, name)
        if name.endswith(".removing"):
            shutil.rmtree(path, ignore_errors=True)
            continue
        pinned = read_json(os.path.join(path, "python", "Lib", "site-packages",
                                        "harbor_lantern_update", "pinned.json"), {})
        bad = os.path.exists(os.path.join(path, "bad"))
        if name in keep or not isinstance(pinned, dict) or not pinned.get("order") \
                or not (bad or list(pinned["order"]) < list(below)):
            continue
        away = path + ".removing"
        try:
            if bad:
                os.makedirs(away, exist_ok=True)
                for entry in os.listdir(path):
                    if entry != "bad":
                        os.replace(os.path.join(path, entry), os.path.join(away, entry))
            else:
                os.replace(path, away)
        except OSError:
            continue
        shutil.rmtree(away, ignore_errors=True)


class Installed:
    """An installation laid out for updates, as the running version sees it."""

    def __init__(self, folder, pinned):
        self.top, self.folder = os.path.dirname(folder), folder
        self.running, self.pinned = os.path.basename(folder), pinned
        self.by_msi = read_text(os.path.join(self.top, MSI_MARK)) == "msi"
        self.user_agent = f"{pinned['name']}/{pinned['version']} (Harbor-Lantern)"
        self.arch = "arm64" if "ARM64" in sys.version.upper() else "x64"

    def state(self):
        return read_json(os.path.join(self.top, STATE), {})

    def allowed(self):
        return policy_allows(self.pinned.get("publisher") or self.pinned["name"],
                             self.pinned["name"])


def installed():
    """The running installation, or None when the app is not laid out for
    updates."""
    folder = version_folder()
    pinned = read_json(os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                    "pinned.json"), None)
    return Installed(folder, pinned) if folder and pinned else None


def find(here, now):
    """The description of a feed to act on; Refused, OSError or ValueError
    otherwise."""
    state = here.state()
    with request(here.pinned["url"] + here.pinned["feed"], here.user_agent) as response:
        data = read_limited(response, feed.MAX_FEED)
    return feed.accept(data, state.get("keys") or here.pinned["keys"], here.arch,
                       here.pinned["order"], state.get("published"), now, _verifier())


def take(here, description, report=None):
    """Fetches the feed's version and stages it (or its MSI), then keeps
    the feed's keys and age."""
    version = description["version"]
    import msvcrt
    with open(os.path.join(here.top, LOCK), "a+b") as lock:
        lock.seek(0)
        try:
            msvcrt.locking(lock.fileno(), msvcrt.LK_NBLCK, 1)
        except OSError:
            raise feed.Refused("another process of the app is fetching it")
        try:
            if here.by_msi:
                fetched = fetch_installer(here.top, description, here.arch, here.user_agent,
                                          here.pinned, report)
                said = (f"downloaded the MSI of {version} ({fetched} bytes): it installs "
                        "once the app has ended")
            else:
                fetched, size, count = stage(here.top, here.folder, description, here.arch,
                                             here.user_agent, report)
                said = (f"staged {version}: {count} files, {fetched} of the zip's {size} "
                        "bytes fetched")
            state = here.state()
            state.update(published=description["published"], keys=description["keys"])
            replace(os.path.join(here.top, STATE), json.dumps(state).encode())
        finally:
            lock.seek(0)
            msvcrt.locking(lock.fileno(), msvcrt.LK_UNLCK, 1)
    ready.append(f"{here.pinned['name']} {version} is ready and starts next time.")
    log(here.top, said)


def check(now=None):
    """One check, at most once an interval, its outcome in the log; the
    time of the check is kept once it has ended, so that a check cut short
    (the app ended, the machine went off) is made again at the next start."""
    here = installed()
    if here is None:
        return
    top, pinned = here.top, here.pinned
    now = int(time.time()) if now is None else now
    if now - here.state().get("checked", 0) < pinned["interval_hours"] * 3600:
        return
    if not here.allowed():
        log(top, "not checked: turned off by a policy or the user's setting")
    elif here.by_msi:
        # The MSI of the last update, installed by now.
        try:
            os.remove(installer_path(pinned))
        except OSError:
            pass
    else:
        remove_old(top, {here.running, *(read_text(os.path.join(top, n))
                                         for n in ("current", "staged", "previous"))},
                   pinned["order"])
    if here.allowed():
        try:
            take(here, find(here, now))
        except (OSError, ValueError, KeyError, feed.Refused) as error:
            log(top, f"no update: {error}")
    state = here.state()
    state["checked"] = now
    replace(os.path.join(top, STATE), json.dumps(state).encode())


def read_text(path):
    try:
        with open(path, "rb") as f:
            return f.read().decode("utf-8").strip()
    except (OSError, ValueError):
        return ""


def _verifier():
    from . import cng
    return cng.verifies


def said_at_exit():
    if ready and sys.stderr is not None:
        try:
            sys.stderr.write(ready[-1] + "\n")
        except (OSError, ValueError):
            pass


def guarded():
    """A check that fails in a way not foreseen is still the log's concern
    alone, never the user's."""
    try:
        check()
    except Exception as error:
        folder = version_folder()
        if folder:
            log(os.path.dirname(folder), f"no update: {type(error).__name__}: {error}")
