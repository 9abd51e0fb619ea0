"""The installed app's check for its next version, on a thread of its own
that never delays the app's start or its exit: at most once an interval,
unless a policy turns it off, it asks for the feed (and nothing else), acts
only on a feed that feed.accept takes, fetches the files that differ from
the running version's by range requests into the released zip (the whole
zip where the server answers without ranges), checks each against the
feed's SHA-256, and stages the new version complete beside the running
one, which it never touches: a folder of its own, renamed into place, then
named in "staged". The exe at the top starts it next time. Every check is
one line in updates.log, a failure with its reason; the user sees nothing
of a failure, and a console app's user one line once a version is ready."""
import atexit
import hashlib
import json
import os
import shutil
import struct
import sys
import tempfile
import threading
import time
import urllib.request
import zlib

from . import feed, mark

STATE = "updates-state.json"
# In the files of an installation that Windows Installer made: it updates
# by a newer MSI, run once the app has ended.
MSI_MARK = "installed-by"
LOG = "updates.log"
# A log that grows past this starts again.
LOG_LIMIT = 256 << 10
ready = []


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


def read_limited(response, limit):
    data = response.read(limit + 1)
    if len(data) > limit:
        raise feed.Refused(f"the server sent more than {limit} bytes")
    return data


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


def fetch(release, wanted, user_agent):
    """{path: bytes} of the wanted files, by range where the server serves
    ranges; (their bytes, the bytes fetched)."""
    found, fetched = {}, 0
    pending = sorted(wanted, key=lambda e: e["offset"])
    for start, end in feed.merged([(e["offset"], e["end"]) for e in pending]):
        with request(release["url"], user_agent, start, end) as response:
            if response.status != 206:
                # No ranges here: the whole zip, once, for every file.
                data = read_limited(response, release["size"])
                fetched += len(data)
                if hashlib.sha256(data).hexdigest() != release["sha256"]:
                    raise feed.Refused("the zip does not match the feed's SHA-256")
                return {e["path"]: member(data, e["offset"], e) for e in pending}, fetched
            data = read_limited(response, end - start)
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


def stage(top, running, description, arch, user_agent):
    """Stages the feed's version beside the running one; the bytes fetched."""
    version, release = description["version"], description["releases"][arch]
    if os.path.exists(os.path.join(top, version, "bad")):
        raise feed.Refused(f"{version} could not start here before")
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
    fetched_files, fetched = fetch(release, wanted, user_agent) if wanted else ({}, 0)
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
    final = os.path.join(top, version)
    if os.path.exists(final):
        shutil.rmtree(final)
    os.replace(partial, final)
    replace(os.path.join(top, "staged"), version.encode("utf-8"))
    return fetched, release["size"], len(wanted)


def installer_path(pinned):
    """Where the newer MSI is downloaded: the user's temporary folder, not
    the app's, which Windows Installer owns."""
    return os.path.join(tempfile.gettempdir(), f"{pinned['name']}-update.msi")


def fetch_installer(top, description, arch, user_agent, pinned):
    """The feed's MSI, downloaded whole, checked against the feed's SHA-256
    and signed by the certificate that signed the exe the user starts;
    the bytes fetched."""
    entry = description["releases"][arch].get("msi")
    if not entry:
        raise feed.Refused("the feed names no MSI, by which this installation updates")
    path = installer_path(pinned)
    digest, size = hashlib.sha256(), 0
    try:
        with request(entry["url"], user_agent) as response, open(path + ".partial", "wb") as f:
            for block in iter(lambda: response.read(1 << 20), b""):
                size += len(block)
                if size > entry["size"]:
                    raise feed.Refused("the server sent more than the MSI's size")
                digest.update(block)
                f.write(block)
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


def check(now=None):
    """One check, its outcome in the log."""
    folder = mark.version_folder()
    if folder is None:
        return
    top, running = os.path.dirname(folder), os.path.basename(folder)
    pinned = read_json(os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                    "pinned.json"), None)
    if not pinned:
        return
    now = int(time.time()) if now is None else now
    state = read_json(os.path.join(top, STATE), {})
    if now - state.get("checked", 0) < pinned["interval_hours"] * 3600:
        return
    if not policy_allows(pinned.get("publisher") or pinned["name"], pinned["name"]):
        log(top, "not checked: turned off by a policy or the user's setting")
        return
    state["checked"] = now
    replace(os.path.join(top, STATE), json.dumps(state).encode())
    by_msi = read_text(os.path.join(top, MSI_MARK)) == "msi"
    if by_msi:
        # The MSI of the last update, installed by now.
        try:
            os.remove(installer_path(pinned))
        except OSError:
            pass
    else:
        remove_old(top, {running, *(read_text(os.path.join(top, n))
                                    for n in ("current", "staged", "previous"))},
                   pinned["order"])
    user_agent = f"{pinned['name']}/{pinned['version']} (Harbor-Lantern)"
    arch = "arm64" if "ARM64" in sys.version.upper() else "x64"
    try:
        with request(pinned["url"] + pinned["feed"], user_agent) as response:
            data = read_limited(response, feed.MAX_FEED)
        description = feed.accept(data, state.get("keys") or pinned["keys"], arch,
                                  pinned["order"], state.get("published"), now,
                                  _verifier())
        if by_msi:
            fetched = fetch_installer(top, description, arch, user_agent, pinned)
        else:
            fetched, size, count = stage(top, folder, description, arch, user_agent)
    except (OSError, ValueError, KeyError, feed.Refused) as error:
        log(top, f"no update: {error}")
        return
    state.update(published=description["published"], keys=description["keys"])
    replace(os.path.join(top, STATE), json.dumps(state).encode())
    ready.append(f"{pinned['name']} {description['version']} is ready and starts next time.")
    if by_msi:
        log(top, f"downloaded the MSI of {description['version']} ({fetched} bytes): it "
                 "installs once the app has ended")
    else:
        log(top, f"staged {description['version']}: {count} files, {fetched} of the zip's "
                 f"{size} bytes fetched")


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
        folder = mark.version_folder()
        if folder:
            log(os.path.dirname(folder), f"no update: {type(error).__name__}: {error}")


def start():
    """The check on a thread of its own, which the app's exit does not wait for."""
    atexit.register(said_at_exit)
    thread = threading.Thread(target=guarded, name="harbor-lantern-update", daemon=True)
    thread.start()
