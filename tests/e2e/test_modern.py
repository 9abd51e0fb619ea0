"""Apps packed on today's CPythons, python.org's own 3.11.9, 3.12.9 and
3.13.2 runtimes (fetched as tools/real_runtimes.py says), with compiled
dependencies from the real package index, started under Wine from a folder
with a non-ASCII name; their console output goes through a pipe."""
import hashlib
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest
import zipfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tools"))
sys.path.insert(0, os.path.join(HERE, ".."))
import real_runtimes  # noqa: E402
from stage_package import packer_env, stage  # noqa: E402
from test_branding import make_signing_chain  # noqa: E402
from test_dependencies import pypi_reachable  # noqa: E402
from test_package import write  # noqa: E402
from wine import WINE, end_session, start_session  # noqa: E402

LAUNCHER = os.environ["HL_LAUNCHER"]
TIMEOUT = 120
# Compiled wheels for each of these versions; numpy 2.x needs ucrtbase.crealf,
# which Wine 8.0 lacks.
DEPENDENCIES = ["PyYAML==6.0.2", "msgpack==1.1.0"]
FIRSTRUN = """\
import json, sys
import msgpack, msgpack._cmsgpack, yaml
document = yaml.load("n: [1, 2, 3]\\nword: caf\\u00e9\\n", Loader=yaml.CSafeLoader)
packed = msgpack.packb(document)
print(json.dumps({"python": sys.version.split()[0], "argv": sys.argv[1:],
                  "libyaml": yaml.__with_libyaml__, "yaml": yaml.__version__,
                  "msgpack": msgpack.version, "extension": msgpack.Packer.__module__,
                  "round trip": msgpack.unpackb(packed), "size": len(packed)}))
"""


SIGNED_DEPENDENCIES = ["PyYAML==6.0.2", "MarkupSafe==3.0.2", "msgpack==1.1.0",
                       "charset-normalizer==3.4.1", "psutil==6.1.1"]
FIVE = """\
import json
import charset_normalizer, markupsafe, msgpack, psutil, yaml
from markupsafe import _speedups
guess = charset_normalizer.from_bytes("caf\\u00e9 cr\\u00e8me".encode("cp1252")).best()
print(json.dumps({"escaped": str(markupsafe.escape("<caf\\u00e9>")),
                  "cpus": psutil.cpu_count() > 0, "libyaml": yaml.__with_libyaml__,
                  "round trip": msgpack.unpackb(msgpack.packb([1])),
                  "encoding": isinstance(guess.encoding, str)}))
"""


def read(path):
    with open(path, "rb") as f:
        return f.read()


def verify(path, root):
    return subprocess.run(["osslsigncode", "verify", "-ignore-crl", "-CAfile", root,
                           "-in", path], capture_output=True).returncode


def setUpModule():
    start_session()


def tearDownModule():
    end_session()


class TodaysPythons(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if not pypi_reachable():
            raise unittest.SkipTest("!!! THE PACKAGE INDEX https://pypi.org CANNOT BE "
                                    "REACHED: the tests on CPython 3.11-3.13 were not run !!!")
        cls.root = tempfile.mkdtemp(prefix="hl-modern-")
        write(os.path.join(cls.root, "app", "firstrun.py"), FIRSTRUN)
        write(os.path.join(cls.root, "app", "pyproject.toml"),
              "[project]\nname = 'Tally'\nversion = '3.0'\n"
              f"dependencies = {json.dumps(DEPENDENCIES)}\n")
        cls.tool = stage(os.path.join(cls.root, "tool"), {
            "x64/console.exe": LAUNCHER, "x64/tool.exe": os.environ.get("HL_TOOL_LAUNCHER")})
        cls.env = packer_env(cls.tool, HARBOR_LANTERN_CACHE=os.path.join(cls.root, "cache"))
        os.makedirs(os.path.join(cls.root, "keys"))
        make_signing_chain(os.path.join(cls.root, "keys"))
        write(os.path.join(cls.root, "five", "firstrun.py"), FIVE)
        write(os.path.join(cls.root, "five", "pyproject.toml"), "[project]\nname = 'Tally'\n"
              f"version = '3.0'\ndependencies = {json.dumps(SIGNED_DEPENDENCIES)}\n")

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.root, ignore_errors=True)

    def runtime(self, version):
        try:
            return real_runtimes.get(real_runtimes.EMBEDDED[version])
        except real_runtimes.Unreachable as error:
            self.skipTest(real_runtimes.skip_message(error))

    def pack(self, label, version, *options, app=None):
        """The zip's path."""
        out = os.path.join(self.root, label)
        packed = subprocess.run(
            [sys.executable, "-m", "harbor_lantern", "pack",
             app or os.path.join(self.root, "app"),
             "--python-dir", self.runtime(version), "--out", out, *options],
            env=self.env, capture_output=True, text=True, timeout=600)
        self.assertEqual(packed.returncode, 0, packed.stderr)
        return os.path.join(out, "Tally-3.0-win64.zip")

    def pack_and_run(self, label, version, *options, app=None):
        packed = self.pack(label, version, *options, app=app)
        unpacked = os.path.join(self.root, f"T\u00e9l\u00e9chargements {label}")
        with zipfile.ZipFile(packed) as archive:
            archive.extractall(unpacked)
        exe = os.path.join(unpacked, "Tally-3.0", "Harbor-Lantern.exe")
        ran = subprocess.run([*WINE, exe, "--flag", "a b"], stdin=subprocess.DEVNULL,
                             capture_output=True, timeout=TIMEOUT)
        self.assertEqual(ran.returncode, 0, ran.stderr.decode(errors="replace"))
        return exe, json.loads(ran.stdout)

    def test_compiled_dependencies_import_and_compute(self):
        for version in real_runtimes.EMBEDDED:
            with self.subTest(version=version):
                _, result = self.pack_and_run(version, version)
                self.assertEqual(result, {
                    "python": version, "argv": ["--flag", "a b"], "libyaml": True,
                    "yaml": "6.0.2", "msgpack": [1, 1, 0],
                    "extension": "msgpack._cmsgpack",
                    "round trip": {"n": [1, 2, 3], "word": "caf\u00e9"}, "size": 18})

    def test_every_binary_signed_on_3_13(self):
        """python.org's binaries ship byte for byte as python.org signed them,
        every other one signed by the maker, in the zip and in the MSI; the
        same inputs give the same bytes; the signed app runs."""
        keys, app = os.path.join(self.root, "keys"), os.path.join(self.root, "five")
        signing = ["--sign-cert", os.path.join(keys, "chain.pem"),
                   "--sign-key", os.path.join(keys, "leaf.key")]
        exe, result = self.pack_and_run("signed", "3.13.2", *signing, "--msi", app=app)
        self.assertEqual(result, {"escaped": "&lt;caf\u00e9&gt;", "cpus": True,
                                  "libyaml": True, "round trip": [1], "encoding": True})
        zip_path = os.path.join(self.root, "signed", "Tally-3.0-win64.zip")
        again = self.pack("signed-again", "3.13.2", *signing, app=app)
        self.assertEqual(read(zip_path), read(again))
        runtime = self.runtime("3.13.2")
        msi = os.path.join(self.root, "signed-msi")
        subprocess.run(["msiextract", "-C", msi, zip_path[:-4] + ".msi"], check=True,
                       capture_output=True)
        with zipfile.ZipFile(zip_path) as archive:
            binaries = {n.split("/", 1)[1]: archive.read(n) for n in archive.namelist()
                        if n.lower().endswith((".exe", ".dll", ".pyd"))}
        top = os.path.join(msi, "Programs", "Tally")
        installed = {os.path.relpath(os.path.join(d, n), top).replace(os.sep, "/"):
                     os.path.join(d, n) for d, _, names in os.walk(top) for n in names}
        ours = 0
        for name, data in binaries.items():
            with self.subTest(binary=name):
                self.assertEqual(read(installed[name]), data)  # the MSI holds the same
                original = os.path.join(runtime, name[len("python/"):])
                if name.startswith("python/") and os.path.isfile(original):
                    self.assertEqual(data, read(original))
                    continue
                ours += 1
                self.assertEqual(verify(installed[name], os.path.join(keys, "root.pem")),
                                 0, name)
        # The launcher, and the compiled modules of all five distributions.
        self.assertGreaterEqual(ours, 7)
        self.assertIn("Harbor-Lantern.exe", binaries)

    def test_unsigned_counted_and_a_command_run_once_for_each(self):
        app = os.path.join(self.root, "five")
        packed = subprocess.run(
            [sys.executable, "-m", "harbor_lantern", "pack", app, "--python-dir",
             self.runtime("3.13.2"), "--out", os.path.join(self.root, "unsigned")],
            env=self.env, capture_output=True, text=True, timeout=600)
        self.assertEqual(packed.returncode, 0, packed.stderr)
        counted = re.search(r"(\d+) of the \d+ binaries .* carry no signature: Smart "
                            r"App Control", packed.stdout)
        self.assertTrue(counted, packed.stdout)
        keys, log = os.path.join(self.root, "keys"), os.path.join(self.root, "signed.log")
        command = ("sh -c 'echo \"$1\" >> \"$0\" && osslsigncode sign -certs "
                   f"{keys}/chain.pem -key {keys}/leaf.key -in \"$1\" -out \"$1.s\" && "
                   f"mv \"$1.s\" \"$1\"' {log} {{file}}")
        signed = self.pack("by-command", "3.13.2", "--sign-command", command, app=app)
        with open(log) as f:
            self.assertEqual(len(f.read().splitlines()), int(counted.group(1)))
        # Signed after the same files were declared unsigned: the SBOM names
        # the bytes that ship, not what the cache knew of the others.
        for zip_path in (os.path.join(self.root, "unsigned", "Tally-3.0-win64.zip"), signed):
            checked = 0
            with zipfile.ZipFile(zip_path) as archive:
                sbom = json.loads(archive.read("Tally-3.0/sbom.cdx.json"))
                for component in sbom["components"]:
                    for part in [component, *component.get("components", [])]:
                        if part["type"] != "file":
                            continue
                        where = part["evidence"]["occurrences"][0]["location"]
                        digest = hashlib.sha256(archive.read("Tally-3.0/" + where))
                        self.assertIn({"alg": "SHA-256", "content": digest.hexdigest()},
                                      part["hashes"], where)
                        checked += 1
            self.assertGreater(checked, 30)

    def test_a_runtime_not_as_python_org_signed_it_is_refused(self):
        keys = os.path.join(self.root, "look-alike")
        os.makedirs(keys, exist_ok=True)
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes",
                        "-keyout", "key.pem", "-out", "cert.pem", "-days", "30", "-subj",
                        "/C=US/ST=Oregon/L=Beaverton/O=Python Software Foundation/"
                        "CN=Python Software Foundation"], cwd=keys, check=True,
                       capture_output=True)

        def flip(path):
            data = bytearray(read(path))
            data[len(data) // 2] ^= 1
            write(path, bytes(data))

        def re_sign(path):
            subprocess.run(["osslsigncode", "remove-signature", "-in", path, "-out",
                            path + ".bare"], check=True, capture_output=True)
            os.remove(path)
            subprocess.run(["osslsigncode", "sign", "-certs", f"{keys}/cert.pem", "-key",
                            f"{keys}/key.pem", "-in", path + ".bare", "-out", path],
                           check=True, capture_output=True)

        cases = [  # where, the file, what is done to it, what the refusal says
            ("runtime", "python313.dll", flip,
             "python313.dll was changed after it was signed"),
            ("runtime", "python.exe", re_sign, "python.exe is signed by CN=Python "
             "Software Foundation, O=Python Software Foundation, L=Beaverton, S=Oregon, "
             "C=US, which is not python.org's signature"),
            ("runtime", "python313.zip", lambda p: write(p, read(p) + b"\0"),
             "python313.zip is not the one python.org released with CPython 3.13.2"),
            # A signed binary of the maker's own, changed since.
            ("app", "python3.dll", flip, "python3.dll (from the app's own files) was "
             "changed after it was signed"),
        ]
        for where, name, change, said in cases:
            with self.subTest(where=where, name=name):
                runtime, app = self.runtime("3.13.2"), os.path.join(self.root, "app")
                copy = os.path.join(self.root, f"changed-{where}-{name}")
                shutil.copytree(runtime if where == "runtime" else app, copy)
                shutil.copyfile(os.path.join(runtime, name), os.path.join(copy, name))
                change(os.path.join(copy, name))
                runtime, app = (copy, app) if where == "runtime" else (runtime, copy)
                out = os.path.join(self.root, f"refused-{where}-{name}")
                refused = subprocess.run(
                    [sys.executable, "-m", "harbor_lantern", "pack", app,
                     "--python-dir", runtime, "--out", out],
                    env=self.env, capture_output=True, text=True, timeout=600)
                self.assertEqual(refused.returncode, 1, refused.stderr)
                self.assertIn(said, refused.stderr)
                self.assertFalse(os.path.exists(out))

    def test_a_command_line_tool_on_3_13(self):
        """Typed at a prompt in the user's own folder: a relative path is
        found there, and exit code 1 (a linter's "would change") ends the
        launcher at once with nothing written."""
        if not os.environ.get("HL_TOOL_LAUNCHER"):
            self.skipTest("no command-line tool launcher named (HL_TOOL_LAUNCHER)")
        app = os.path.join(self.root, "tool-app")
        write(os.path.join(app, "firstrun.py"),
              "import sys\nwith open(sys.argv[1]) as f:\n    print(f.read().strip())\n"
              "raise SystemExit(1)\n")
        write(os.path.join(app, "pyproject.toml"),
              "[project]\nname = 'Tally'\nversion = '3.0'\n")
        out = os.path.join(self.root, "tool-out")
        packed = subprocess.run(
            [sys.executable, "-m", "harbor_lantern", "pack", app, "--console-tool",
             "--python-dir", self.runtime("3.13.2"), "--out", out],
            env=self.env, capture_output=True, text=True, timeout=600)
        self.assertEqual(packed.returncode, 0, packed.stderr)
        with zipfile.ZipFile(os.path.join(out, "Tally-3.0-win64.zip")) as archive:
            archive.extractall(os.path.join(self.root, "tool-unpacked"))
        user = os.path.join(self.root, "the user's folder")
        write(os.path.join(user, "rel.txt"), "found from the user's folder\n")
        ran = subprocess.run([*WINE, os.path.join(self.root, "tool-unpacked", "Tally-3.0",
                                                  "Harbor-Lantern.exe"), "rel.txt"],
                             cwd=user, stdin=subprocess.DEVNULL, capture_output=True,
                             timeout=TIMEOUT)
        self.assertEqual((ran.returncode, ran.stdout.strip(), ran.stderr),
                         (1, b"found from the user's folder", b""))


if __name__ == "__main__":
    unittest.main()
