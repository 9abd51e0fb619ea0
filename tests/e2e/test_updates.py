"""An updatable app on the real binaries and runtime under Wine, unpacked
into a folder with spaces and accents: it reads 1.1's feed with its own
Python and its own harbor_lantern_update, the signature checked by
Windows' CNG (an ECDSA P-256 updates key, and the maker's RSA signing key);
and the exe at its top starts the current version, moves to a staged one
at a start, and goes back by itself from one that cannot start."""
import json
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import time
import unittest
import zipfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tools"))
sys.path.insert(0, os.path.join(HERE, ".."))
from stage_package import packer_env, stage  # noqa: E402
from feeds import WAITS, key_record, resign  # noqa: E402
from harbor_lantern.formats import feed as feed_format  # noqa: E402
from test_branding import make_signing_chain  # noqa: E402
from test_package import write  # noqa: E402
from wine import WINE, windows_path  # noqa: E402
import served  # noqa: E402

LAUNCHER = os.environ["HL_LAUNCHER"]
SWITCH = os.environ["HL_SWITCH"]
RUNTIME = os.environ.get("HL_REAL_RUNTIME", "")
CHECK = """\
import json, sys, time
from harbor_lantern_update import cng, feed
with open(sys.argv[1], "rb") as f:
    data = f.read()
with open(sys.argv[2], "rb") as f:
    pinned = json.load(f)
changed = data.replace(b'1.1-win64.zip', b'1.2-win64.zip')
for label, candidate in (("as written", data), ("changed", changed)):
    try:
        found = feed.accept(candidate, pinned["keys"], "x64", pinned["order"], None,
                            int(time.time()), cng.verifies)
        print(label, "accepted", found["version"])
    except feed.Refused as refused:
        print(label, "refused:", refused)
"""


class Packs(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if not os.path.isfile(RUNTIME):
            raise unittest.SkipTest("!!! THE REAL CPYTHON RUNTIME WAS NOT FOUND: "
                                    "python-3.7.4-embed-amd64.zip in ../shared/runtimes !!!")
        cls.root = tempfile.mkdtemp(prefix="hl-updates-wine-")
        cls.tool = stage(os.path.join(cls.root, "tool"), {"x64/console.exe": LAUNCHER,
                                                          "x64/switch.exe": SWITCH})
        make_signing_chain(cls.root)
        write(os.path.join(cls.root, "app", "firstrun.py"), "print('tally')\n")

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.root, ignore_errors=True)

    def hl(self, *arguments):
        result = subprocess.run(
            [sys.executable, "-m", "harbor_lantern", *arguments],
            env=packer_env(self.tool, HARBOR_LANTERN_CACHE=os.path.join(self.root, "cache")),
            capture_output=True, text=True, timeout=300)
        self.assertEqual(result.returncode, 0, result.stderr)


class InstalledAppChecks(Packs):
    def test_cng_checks_the_feed_as_the_packer_signed_it(self):
        self.hl("keygen", os.path.join(self.root, "updates.pem"))
        keys = {"ECDSA P-256": ["--updates-key", os.path.join(self.root, "updates.pem")],
                "RSA": ["--sign-cert", os.path.join(self.root, "leaf.pem"), "--sign-key",
                        os.path.join(self.root, "leaf.key")]}
        for label, key in keys.items():
            with self.subTest(label):
                out = {}
                for version in ("1.0", "1.1"):
                    out[version] = os.path.join(self.root, label, version)
                    self.hl("pack", os.path.join(self.root, "app"), "--python-zip", RUNTIME,
                            "--bytecode", "sources", "--no-sbom", "--app-version", version,
                            "--updates", "http://127.0.0.1:8/", "--out", out[version], *key)
                installed = os.path.join(self.root, label, "Mes t\u00e9l\u00e9chargements")
                with zipfile.ZipFile(os.path.join(out["1.0"], "app-1.0-win64.zip")) as z:
                    z.extractall(installed)
                folder = os.path.join(installed, "app-1.0", "1.0")
                write(os.path.join(folder, "check.py"), CHECK)
                pinned = os.path.join(folder, "python", "Lib", "site-packages",
                                      "harbor_lantern_update", "pinned.json")
                ran = subprocess.run(
                    [*WINE, os.path.join(folder, "python", "python.exe"), "check.py",
                     windows_path(os.path.join(out["1.1"], "app-updates.json")),
                     windows_path(pinned)], cwd=folder, stdin=subprocess.DEVNULL,
                    capture_output=True, text=True, timeout=300)
                self.assertEqual(ran.stdout.splitlines(), [
                    "as written accepted 1.1",
                    "changed refused: the feed is not signed by a key this app accepts"],
                    ran.stderr)
                with open(pinned) as f:
                    self.assertEqual(json.load(f)["keys"][0]["type"],
                                     {"RSA": "rsa"}.get(label, "ecdsa-p256"))


APP = """\
import os, sys, time
print("{version}", sys.argv[1:])
sys.stdout.flush()
{body}
# Running on: until a file is there, or gone.
for _ in range(600 if sys.argv[1:2] in (["until"], ["while"]) else 0):
    if os.path.exists(sys.argv[2]) == (sys.argv[1] == "until"):
        break
    time.sleep(0.1)
sys.exit(int(sys.argv[1]) if sys.argv[1:] and sys.argv[1].isdigit() else 0)
"""


class Switch(Packs):
    def packed(self, version, body=""):
        """The folder of one version, packed for updates."""
        app = os.path.join(self.root, "app-" + version)
        write(os.path.join(app, "firstrun.py"), APP.format(version=version, body=body))
        out = os.path.join(self.root, "out-" + version)
        self.hl("pack", app, "--python-zip", RUNTIME, "--bytecode", "sources", "--no-sbom",
                "--name", "Tally", "--app-version", version, "--updates",
                "http://127.0.0.1:8/", "--updates-key", os.path.join(self.root, "key.pem"),
                "--exe-name", "tally", "--out", out)
        return os.path.join(out, f"Tally-{version}-win64.zip")

    def start(self, top, *arguments):
        ran = subprocess.run([*WINE, os.path.join(top, "tally.exe"), *arguments],
                             cwd=top, stdin=subprocess.DEVNULL, capture_output=True,
                             timeout=300)
        return (ran.returncode, ran.stdout.decode().replace("\r\n", "\n"),
                ran.stderr.decode().replace("\r\n", "\n"))

    def stage(self, top, zip_path, version):
        """As the updater stages a version: its folder complete, then named."""
        with zipfile.ZipFile(zip_path) as archive:
            for name in archive.namelist():
                if name.split("/")[1:2] == [version]:
                    target = os.path.join(top, *name.split("/")[1:])
                    if name.endswith("/"):
                        os.makedirs(target, exist_ok=True)
                    else:
                        write(target, archive.read(name))
        write(os.path.join(top, "staged"), version)

    def state(self, top, name):
        path = os.path.join(top, name)
        if not os.path.isfile(path):
            return None
        with open(path) as f:
            return f.read()

    def test_a_staged_version_starts_next_and_a_failed_one_goes_back(self):
        self.hl("keygen", os.path.join(self.root, "key.pem"))
        installed = os.path.join(self.root, "Mes t\u00e9l\u00e9chargements")
        with zipfile.ZipFile(self.packed("1.0")) as archive:
            archive.extractall(installed)
        top = os.path.join(installed, "Tally-1.0")
        self.assertEqual(sorted(os.listdir(top)),
                         ["1.0", "current", "name", "tally.exe"])
        self.assertTrue(os.path.isfile(os.path.join(top, "1.0", "tally.exe")))
        self.assertEqual(self.start(top, "a  b"), (0, "1.0 ['a  b']\n", ""))
        self.stage(top, self.packed("1.1"), "1.1")
        # The tail verbatim and the exit code back, as the launcher's own
        # (Wine hands a Unix parent the code's low byte).
        for code in (0, 2, 1, 255):
            with self.subTest(code=code):
                status, out, _ = self.start(top, str(code), "x y")
                self.assertEqual((status, out.splitlines()[0]),
                                 (code, f"1.1 ['{code}', 'x y']"))
        self.assertEqual((self.state(top, "current"), self.state(top, "previous"),
                          self.state(top, "staged")), ("1.1", "1.0", None))
        self.assertTrue(os.path.isfile(os.path.join(top, "1.1", "good")))
        # 1.2 cannot import: 1.1 runs in the same start, with one line.
        self.stage(top, self.packed("1.2", "import no_such_module"), "1.2")
        status, out, err = self.start(top, "5")
        self.assertEqual((status, out), (5, "1.2 ['5']\n1.1 ['5']\n"))
        self.assertIn("Tally 1.2 could not start; 1.1 runs instead\n", err)
        self.assertEqual(self.state(top, "current"), "1.1")
        self.assertTrue(os.path.isfile(os.path.join(top, "1.2", "bad")))
        write(os.path.join(top, "staged"), "1.2")
        self.assertEqual(self.start(top)[:2], (0, "1.1 []\n"))
        # 1.3 ends with an error of its own, after its start: it stays.
        self.stage(top, self.packed("1.3", "print('no such file', file=sys.stderr)"), "1.3")
        self.assertEqual(self.start(top, "1")[:2], (1, "1.3 ['1']\n"))
        self.assertEqual(self.start(top)[:2], (0, "1.3 []\n"))
        self.assertEqual(self.state(top, "current"), "1.3")
        # Stopped at each point where a start writes: the state it leaves,
        # and what the next start runs from it, whole.
        cases = [  # label, the state files, what runs, current after
            ("before anything was written", {"current": "1.3", "staged": "1.1"}, "1.1", "1.1"),
            ("previous written, current not yet", {"current": "1.1", "previous": "1.1",
                                                   "staged": "1.3"}, "1.3", "1.3"),
            ("a replacement cut short", {"current": "1.3", "current.new": "1."}, "1.3", "1.3"),
            ("current moved, staged not yet forgotten", {"current": "1.1", "staged": "1.1"},
             "1.1", "1.1"),
            ("marked bad, not yet gone back", {"current": "1.2", "previous": "1.1"},
             "1.1", "1.1"),
        ]
        for label, files, runs, current in cases:
            with self.subTest(label):
                for name in ("current", "current.new", "staged", "previous"):
                    if os.path.exists(os.path.join(top, name)):
                        os.remove(os.path.join(top, name))
                for name, text in files.items():
                    write(os.path.join(top, name), text)
                status, out, err = self.start(top)
                self.assertEqual((status, out.replace(" []", "").strip()), (0, runs), err)
                self.assertEqual(self.state(top, "current"), current)
                self.assertIsNone(self.state(top, "staged"))
        # Two versions side by side: 1.1 runs on in one console while 1.3,
        # staged, starts in another; 1.0's folder goes once nothing runs
        # from it, 1.1's stays for the way back.
        with zipfile.ZipFile(os.path.join(self.root, "out-1.0", "Tally-1.0-win64.zip")) as z:
            z.extractall(os.path.join(self.root, "side by side"))
        top = os.path.join(self.root, "side by side", "Tally-1.0")
        self.stage(top, os.path.join(self.root, "out-1.1", "Tally-1.1-win64.zip"), "1.1")
        go = os.path.join(top, "go")
        first = subprocess.Popen([*WINE, os.path.join(top, "tally.exe"), "until",
                                  windows_path(go)], cwd=top, stdin=subprocess.DEVNULL,
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.addCleanup(first.kill)
        self.assertTrue(first.stdout.readline().startswith(b"1.1 "))
        self.stage(top, os.path.join(self.root, "out-1.3", "Tally-1.3-win64.zip"), "1.3")
        # Once 1.1's check has ended, the next start's is due again.
        state = os.path.join(top, "updates-state.json")
        for _ in range(600):
            if os.path.exists(state):
                break
            time.sleep(0.1)
        write(state, '{"checked": 0}')
        status, out, err = self.start(top, "while", windows_path(os.path.join(top, "1.0")))
        self.assertEqual((status, out.split()[0]), (0, "1.3"), err)
        self.assertEqual(first.poll(), None)
        write(go, "")
        first.communicate(timeout=120)
        self.assertEqual(first.returncode, 0)
        self.assertEqual(sorted(n for n in os.listdir(top) if n[0] == "1"), ["1.1", "1.3"])


BUTTON = """\
import sys
print("{version}", sys.argv[1:])
sys.stdout.flush()
if "{version}" == "1.0":
    from harbor_lantern_update import now
    found, told = now.available(), []
    fetched = now.fetch(lambda done, total: told.append((done, total)))
    print(found, fetched, bool(told) and told[-1][0] == told[-1][1])
    sys.stdout.flush()
    now.restart()
"""


class Fetch(Packs):
    """Served over TLS by Debian's nginx, with ranges and without, its test
    CA trusted by the Wine prefix as an admin's would be by Windows."""

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.trusted = served.trusted_ca(os.path.join(cls.root, "tls"))

    @classmethod
    def tearDownClass(cls):
        served.untrust(cls.trusted)
        super().tearDownClass()

    def serve(self, ranges, name=None):
        return served.serve(self, os.path.join(self.root, name or f"server-{ranges}"),
                            os.path.join(self.root, "tls"), ranges)

    def start(self, top):
        ran = subprocess.run([*WINE, os.path.join(top, "Harbor-Lantern.exe")], cwd=top,
                             stdin=subprocess.DEVNULL, capture_output=True, text=True,
                             timeout=300)
        with open(os.path.join(top, "updates.log"), encoding="utf-8") as f:
            return ran.stdout.split(), ran.stderr, f.read().splitlines()[-1]

    def test_an_installed_app_stages_its_next_version_and_starts_it_next(self):
        key = os.path.join(self.root, "fetch.pem")
        self.hl("keygen", key)
        for ranges in (0, 16):
            with self.subTest(ranges=ranges):
                root, url = self.serve(ranges)
                zips = {}
                for version in ("1.0", "1.1"):
                    app = os.path.join(root, "app-" + version)
                    write(os.path.join(app, "firstrun.py"), WAITS.format(version=version))
                    # Data that does not change, as most of an app's files.
                    write(os.path.join(app, "data.bin"), bytes(range(256)) * 4096)
                    out = os.path.join(root, "out-" + version)
                    self.hl("pack", app, "--python-zip", RUNTIME, "--bytecode", "sources",
                            "--no-sbom", "--name", "Tally", "--app-version", version,
                            "--updates", url, "--updates-key", key,
                            "--updates-interval-hours", "0", "--out", out)
                    zips[version] = os.path.join(out, f"Tally-{version}-win64.zip")
                for name in ("Tally-1.1-win64.zip", "Tally-updates.json"):
                    shutil.copy(os.path.join(root, "out-1.1", name), os.path.join(root, "www"))
                installed = os.path.join(root, "Mes t\u00e9l\u00e9chargements")
                with zipfile.ZipFile(zips["1.0"]) as archive:
                    archive.extractall(installed)
                top = os.path.join(installed, "Tally-1.0")
                out, err, logged = self.start(top)
                self.assertEqual(out, ["1.0"], logged)
                self.assertIn("Tally 1.1 is ready and starts next time.", err, logged)
                self.assertIn("staged 1.1", logged)
                self.assertEqual(self.start(top)[0], ["1.1"])
                with zipfile.ZipFile(zips["1.1"]) as archive:
                    for info in archive.infolist():
                        if info.filename.startswith("Tally-1.1/1.1/") and not info.is_dir():
                            with open(os.path.join(top, *info.filename.split("/")[1:]),
                                      "rb") as f:
                                self.assertEqual(f.read(), archive.read(info), info.filename)
                with open(os.path.join(root, "access.log")) as f:
                    requests = [line.split() for line in f if "win64.zip" in line]
                sent = sum(int(r[4]) for r in requests)
                size = os.path.getsize(zips["1.1"])
                if ranges:
                    self.assertTrue(all(r[3] == "206" for r in requests), requests)
                    self.assertLessEqual(sent, size // 50)
                else:
                    self.assertEqual(sent, size)
        self.refused_feeds_leave_the_app_as_it_was(root, key, zips["1.0"])
        # A machine policy turns every check off: not one request is made.
        policy = ["HKLM\\Software\\Policies\\Tally\\Tally", "/v", "Updates"]
        subprocess.run([*WINE, "reg", "add", *policy, "/t", "REG_DWORD", "/d", "0", "/f"],
                       capture_output=True, check=True)
        self.addCleanup(subprocess.run, [*WINE, "reg", "delete", *policy, "/f"],
                        capture_output=True)
        requests = os.path.getsize(os.path.join(root, "access.log"))
        again = os.path.join(root, "again")
        with zipfile.ZipFile(zips["1.0"]) as archive:
            archive.extractall(again)
        out, _, logged = self.start(os.path.join(again, "Tally-1.0"))
        self.assertEqual(out, ["1.0"])
        self.assertEqual(os.path.getsize(os.path.join(root, "access.log")), requests)
        self.assertIn("turned off by a policy", logged)

    def test_an_app_with_its_own_button_fetches_and_restarts_when_asked(self):
        key = os.path.join(self.root, "button.pem")
        self.hl("keygen", key)
        root, url = self.serve(16, "server-button")
        for version in ("1.0", "1.1"):
            app = os.path.join(root, "app-" + version)
            write(os.path.join(app, "firstrun.py"), BUTTON.format(version=version))
            self.hl("pack", app, "--python-zip", RUNTIME, "--bytecode", "sources",
                    "--no-sbom", "--name", "Tally", "--app-version", version,
                    "--updates", url, "--updates-key", key, "--out", root)
        for name in ("Tally-1.1-win64.zip", "Tally-updates.json"):
            shutil.copy(os.path.join(root, name), os.path.join(root, "www"))
        with zipfile.ZipFile(os.path.join(root, "Tally-1.0-win64.zip")) as archive:
            archive.extractall(os.path.join(root, "installed"))
        top = os.path.join(root, "installed", "Tally-1.0")
        # Checked in the background a moment ago: only the button fetches.
        write(os.path.join(top, "updates-state.json"), json.dumps({"checked": time.time()}))
        ran = subprocess.run([*WINE, os.path.join(top, "Harbor-Lantern.exe"), "a b"], cwd=top,
                             stdin=subprocess.DEVNULL, capture_output=True, text=True,
                             timeout=300)
        self.assertEqual(ran.stdout.splitlines(), ["1.0 ['a b']", "1.1 True True", "1.1 ['a b']"],
                         ran.stderr)
        self.assertEqual(self.state(top)[0], "1.1")

    def refused_feeds_leave_the_app_as_it_was(self, root, key, zip_path):
        """Each feed the app must not act on, served in turn to a fresh 1.0:
        it runs on as it was, the reason in its log; then a key change."""
        www = os.path.join(root, "www")
        with open(os.path.join(www, "Tally-updates.json"), "rb") as f:
            data = f.read()
        with open(os.path.join(www, "Tally-1.1-win64.zip"), "rb") as f:
            released = f.read()
        other, following = (os.path.join(self.root, n) for n in ("other.pem", "next.pem"))
        self.hl("keygen", other)
        self.hl("keygen", following)
        installed = os.path.join(root, "refusals")
        with zipfile.ZipFile(zip_path) as archive:
            archive.extractall(installed)
        top = os.path.join(installed, "Tally-1.0")
        now = int(time.time())
        [changed] = [e for e in json.loads(json.loads(data)["signed"])["releases"]["x64"]
                     ["files"] if e["path"] == "1.1/firstrun.py"]
        tampered = bytearray(released)
        # The first byte of its data, after the member's local header.
        tampered[changed["offset"] + 30 + sum(struct.unpack_from(
            "<HH", released, changed["offset"] + 26))] ^= 0xFF
        flipped = data.replace(b'\\"version\\":\\"1.1\\"', b'\\"version\\":\\"1.2\\"')
        self.assertNotEqual(flipped, data)
        older = dict(version="0.9", order=feed_format.order_key("0.9"))
        cases = [  # label, the feed, the zip, the reason logged
            ("a byte changed", flipped, released, "not signed by a key this app accepts"),
            ("another key", resign(data, lambda d: None, other), released,
             "not signed by a key this app accepts"),
            ("expired", resign(data, lambda d: d.update(expires=now - 1), key), released,
             "the feed has expired"),
            ("naming 0.9", resign(data, lambda d: d.update(older), key), released,
             "the feed names 0.9, not above the installed version"),
            ("a path out", resign(data, lambda d: d["releases"]["x64"]["files"][0].update(
                path="..\\evil.dll"), key), released, "a path outside the app"),
            ("50 MB", data + b" " * (50 << 20), released, "the server sent more than"),
            ("a member changed", data, bytes(tampered),
             "1.1/firstrun.py does not match the feed's SHA-256"),
        ]
        for label, served, zipped, reason in cases:
            with self.subTest(label):
                write(os.path.join(www, "Tally-updates.json"), served)
                write(os.path.join(www, "Tally-1.1-win64.zip"), zipped)
                out, err, logged = self.start(top)
                self.assertEqual((out, err), (["1.0"], ""), logged)
                self.assertIn(reason, logged)
                self.assertEqual(sorted(n for n in os.listdir(top) if n[0] == "1"), ["1.0"])
                self.assertEqual(self.state(top), ("1.0", None))
        # A key change: the old key's feed names the next key, after which
        # only the next key's feeds are taken, and no older one.
        write(os.path.join(www, "Tally-1.1-win64.zip"), released)

        def next_version(described, published):
            """1.2, the same files as 1.1's."""
            described.update(version="1.2", order=feed_format.order_key("1.2"),
                             published=published)
            for entry in described["releases"]["x64"]["files"]:
                if entry["path"].startswith("1.1/"):
                    entry["path"] = "1.2/" + entry["path"][len("1.1/"):]
        steps = [  # the feed, what runs, what the log says
            (resign(data, lambda d: d.update(keys=[key_record(following)], published=now),
                    key), "1.0", "staged 1.1"),
            (resign(data, lambda d: next_version(d, now + 1), key), "1.1",
             "not signed by a key this app accepts"),
            (resign(data, lambda d: next_version(d, now - 1), following), "1.1",
             "the feed is older than one accepted before"),
            (resign(data, lambda d: next_version(d, now + 1), following), "1.1",
             "staged 1.2"),
        ]
        for served, runs, said in steps:
            with self.subTest(said):
                write(os.path.join(www, "Tally-updates.json"), served)
                out, _, logged = self.start(top)
                self.assertEqual(out, [runs], logged)
                self.assertIn(said, logged)
        self.assertEqual(self.state(top), ("1.1", "1.2"))

    def state(self, top):
        def read(name):
            if os.path.exists(os.path.join(top, name)):
                with open(os.path.join(top, name)) as f:
                    return f.read()
        return read("current"), read("staged")


if __name__ == "__main__":
    unittest.main()
