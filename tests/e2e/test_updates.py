"""The installed app's check of a feed, on the real binary and runtime under
Wine: an app packed at 1.0 with --updates, unpacked into a folder with
spaces and accents, reads 1.1's feed with its own Python and its own
harbor_lantern_update, the signature checked by Windows' CNG: an ECDSA
P-256 updates key, and the maker's RSA signing key."""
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


class InstalledAppChecks(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if not os.path.isfile(RUNTIME):
            raise unittest.SkipTest("!!! THE REAL CPYTHON RUNTIME WAS NOT FOUND: "
                                    "python-3.7.4-embed-amd64.zip in ../shared/runtimes !!!")
        cls.root = tempfile.mkdtemp(prefix="hl-updates-wine-")
        cls.tool = stage(os.path.join(cls.root, "tool"), {"x64/console.exe": LAUNCHER})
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
                folder = os.path.join(installed, "app-1.0")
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


if __name__ == "__main__":
    unittest.main()
