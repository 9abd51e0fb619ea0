"""An updatable app on the real binaries and runtime under Wine, unpacked
into a folder with spaces and accents: it reads 1.1's feed with its own
Python and its own harbor_lantern_update, the signature checked by
Windows' CNG (an ECDSA P-256 updates key, and the maker's RSA signing key);
and the exe at its top starts the current version, moves to a staged one
at a start, and goes back by itself from one that cannot start."""
import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest
import zipfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tools"))
sys.path.insert(0, os.path.join(HERE, ".."))
from stage_package import packer_env, stage  # noqa: E402
from test_branding import make_signing_chain  # noqa: E402
from test_package import write  # noqa: E402
from wine import WINE, windows_path  # noqa: E402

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
import sys
print("{version}", sys.argv[1:])
sys.stdout.flush()
{body}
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
                "--out", out)
        return os.path.join(out, f"Tally-{version}-win64.zip")

    def start(self, top, *arguments):
        ran = subprocess.run([*WINE, os.path.join(top, "Harbor-Lantern.exe"), *arguments],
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
                         ["1.0", "Harbor-Lantern.exe", "current", "name"])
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


if __name__ == "__main__":
    unittest.main()
