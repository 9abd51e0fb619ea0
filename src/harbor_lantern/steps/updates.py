"""Updates, the maker's side: the key that signs the feed is settled before
anything is packed (the updates key, or the key the binaries are signed
with), its public key is pinned in the app, and once the zip is written
the feed is written beside it, signed. Packs for x64 and ARM64 into one
--out make one feed naming both."""
import json
import os
import time
import urllib.parse
from dataclasses import dataclass
from importlib import resources as package_data

from .. import report
from ..formats import appinstaller, feed
from ..refusal import Refusal
from ..tools import openssl
from ..tools.openssl import FeedKey
from . import launcher, sign
from .names import published

# The updater, among the installed packages under a name no distribution
# takes, with what it pins and where it looks.
PACKAGE = "harbor_lantern_update/"
PINNED = PACKAGE + "pinned.json"
MODULES = ("__init__.py", "feed.py", "cng.py", "check.py", "signer.py", "now.py")
# In an MSI's files alone: an installation that Windows Installer owns
# updates by a newer MSI, never by staging files of its own.
MSI_MARK = "installed-by"
# What the switch and the updater may write at run time, which the MSI's
# uninstall takes with it: at the top, and in the version's folder.
RUN_TIME_FILES = ("previous", "staged", "current.new", "previous.new", "staged.new",
                  "updates.log", "updates.log.old", "updates-state.json",
                  "updates-state.json.new", "install", "install.new", "updates.lock")
VERSION_MARKS = ("good", "bad", "bad.new")
# Run by site as the interpreter starts: it marks the version good once its
# app has been reached, whatever starts it.
HOOK = "harbor_lantern_update.pth"
# The interval comes with the call: one file fewer to read at every start.
HOOK_LINE = "import harbor_lantern_update; harbor_lantern_update.watch({hours})\n"
DAY = 24 * 3600


@dataclass(frozen=True)
class Plan:
    url: str
    key: FeedKey
    record: dict
    accepted: list       # the keys apps accept from this feed on
    expire_days: int
    interval_hours: int
    arch: str
    feed_name: str
    publisher: str
    switch: bytes        # the exe at the app's top, branded and signed


def plan(settings, signing, scratch, arch, names, kind):
    """The feed's key and the public key the app pins; None without
    --updates."""
    if not settings.updates:
        return None
    if settings.updates_key:
        key = FeedKey(settings.updates_key)
    elif signing and signing.pkcs12:
        key = FeedKey(signing.pkcs12, signing.password_file, pkcs12=True)
    elif signing and signing.pkcs11_module:
        key = FeedKey(signing.key, signing.pin_file, pkcs11_module=signing.pkcs11_module,
                      certificate=signing.cert)
    elif signing and signing.key:
        key = FeedKey(signing.key, signing.password_file)
    else:
        raise Refusal(f"{settings.label('updates')} needs a key to sign the feed with"
                      + (" (--sign-command signs files, not feeds)" if signing else "")
                      + ": make one once with harbor-lantern keygen updates-key.pem, and "
                      "give it as --updates-key updates-key.pem (kept out of the app "
                      "folder and of git).")
    try:
        record = feed.key_record(openssl.public_key(key, scratch))
    except ValueError as error:
        raise Refusal(f"{key.label} cannot sign the updates feed ({error}): give an "
                      "ECDSA P-256 key made with harbor-lantern keygen, or an RSA or P-256 "
                      "signing key.")
    if settings.updates_key and record["type"] != "ecdsa-p256":
        raise Refusal(f"{settings.label('updates_key')} is not an ECDSA P-256 key: make "
                      "one with harbor-lantern keygen FILE.")
    accepted = [record]
    if settings.updates_next_key:
        try:
            accepted = [feed.key_record(openssl.public_key(
                FeedKey(settings.updates_next_key), scratch))]
        except ValueError:
            accepted = []
        if not accepted or accepted[0]["type"] != "ecdsa-p256" or accepted == [record]:
            raise Refusal(f"{settings.label('updates_next_key')} is not a new ECDSA P-256 "
                          "key: make one with harbor-lantern keygen FILE.")
    version = names.version
    if version != version.strip(" .") or "/" in version:
        raise Refusal(f"the version {version!r} cannot name a folder on Windows, as each "
                      "version of an updatable app has: give "
                      f"{settings.given_as('version').rstrip(':')} such as 2.1.0.")
    # A windowed app's exe shows its few messages in a dialog, as its
    # launcher does, and opens no console.
    variant = "switch-windowed" if kind == "windowed" else "switch"
    switch = sign.launcher(signing, launcher.branded(variant, arch, names, settings),
                           names.name, scratch, "switch.exe")
    return Plan(settings.updates.rstrip("/") + "/", key, record, accepted,
                settings.updates_expire_days,
                settings.updates_interval_hours, arch, f"{published(names.name)}-updates.json",
                settings.publisher or names.name, switch)


def switch_exe(plan):
    return plan.switch if plan else None


def layout(bundle, plan, names):
    """The zip's files laid out for switching: at the top the exe the user
    starts and the state files; the version in a folder of its own, as a
    zip without updates holds it."""
    if plan is None:
        return bundle
    files = {f"{names.version}/{path}": content for path, content in bundle.items()}
    files.update({names.exe: plan.switch, "current": names.version.encode(),
                  "name": names.name.encode()})
    return files


def pin(installed, plan, names):
    """What was installed (by its path under site-packages), with the
    updater and the app's own record of its updates: where to look, how
    often, and the keys it accepts."""
    if plan is None:
        return installed
    source = package_data.files("harbor_lantern") / "updater"
    modules = {PACKAGE + module: (source / module).read_bytes() for module in MODULES}
    hook = HOOK_LINE.format(hours=plan.interval_hours).encode()
    return {**installed, **modules, HOOK: hook, PINNED: json.dumps({
        "url": plan.url, "feed": plan.feed_name, "publisher": plan.publisher,
        "exe": names.exe,
        "name": names.name, "version": names.version,
        "order": feed.order_key(names.version), "interval_hours": plan.interval_hours,
        "keys": plan.accepted}, sort_keys=True, indent=1).encode()}


def write(plan, zip_path, name, version, arch, scratch, msi_path=None):
    """Writes the feed beside the zip (and names the MSI, which installed
    copies update by); the other architecture's release of the same
    version, from a feed written there before, is kept."""
    if plan is None:
        return None
    path = os.path.join(os.path.dirname(zip_path), plan.feed_name)
    releases = {}
    if os.path.isfile(path):
        try:
            with open(path, "rb") as f:
                _, before, _ = feed.read(f.read())
            if before.get("version") == version:
                releases = {a: r for a, r in before["releases"].items() if a != arch}
        except (ValueError, KeyError, TypeError):
            releases = {}
    digest_file = zip_path + ".sha256"
    with open(digest_file, encoding="utf-8") as f:
        digest = f.read().split()[0]
    releases[arch] = {
        "zip": os.path.basename(zip_path),
        "url": plan.url + urllib.parse.quote(os.path.basename(zip_path)),
        "size": os.path.getsize(zip_path), "sha256": digest,
        "top": f"{name}-{version}", "files": feed.members(zip_path)}
    if msi_path:
        with open(msi_path + ".sha256", encoding="utf-8") as f:
            releases[arch]["msi"] = {
                "file": os.path.basename(msi_path),
                "url": plan.url + urllib.parse.quote(os.path.basename(msi_path)),
                "size": os.path.getsize(msi_path), "sha256": f.read().split()[0]}
    when = int(os.environ.get("SOURCE_DATE_EPOCH") or time.time())
    expires = int(time.time()) + plan.expire_days * DAY
    signed = feed.description({"name": name}, version,
                              when, expires, plan.accepted, releases)
    signature = feed.raw_signature(openssl.sign(plan.key, signed, scratch), plan.record)
    data = feed.envelope(signed, [(plan.record["id"], signature)])
    with open(path + ".partial", "wb") as f:
        f.write(data)
    os.replace(path + ".partial", path)
    report.result(f"wrote {path}: the updates feed of {name} {version} for "
                  + " and ".join(sorted(releases)) + f", signed by {plan.key.label}; "
                  f"upload it with the zip to {plan.url}")
    return path


def write_appinstaller(plan, package, msix_path):
    """The App Installer file beside a signed MSIX, so that Windows updates
    the package itself, from the address the releases are published at.
    x64's is <name>.appinstaller, ARM64's <name>-arm64.appinstaller: each
    names one package."""
    suffix = "" if plan.arch == "x64" else "-" + plan.arch
    file_name = plan.feed_name[:-len("-updates.json")] + suffix + ".appinstaller"
    path = os.path.join(os.path.dirname(msix_path), file_name)
    text = appinstaller.text(plan.url + urllib.parse.quote(file_name), package.identity,
                             package.publisher, package.version, plan.arch,
                             plan.url + urllib.parse.quote(os.path.basename(msix_path)),
                             plan.interval_hours)
    with open(path + ".partial", "w", encoding="utf-8", newline="\n") as f:
        f.write(text)
    os.replace(path + ".partial", path)
    report.result(f"wrote {path}: Windows updates the MSIX from {plan.url} by it; upload "
                  "it with the MSIX")


def for_msi(plan, bundle, version):
    """The MSI's files, with its mark, and the files made at run time that
    its uninstall removes ({folder: names}); the bundle alone without
    --updates."""
    if plan is None:
        return bundle, {}
    return {**bundle, MSI_MARK: b"msi\n"}, {"": RUN_TIME_FILES,
                                            version + "/": VERSION_MARKS}
