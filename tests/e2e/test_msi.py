"""The per-user MSI, built by wixl on Linux from the same staged files as the
zip, installed, upgraded, refused as a downgrade and removed by Wine's
msiexec in a prefix of its own, with the real CPython 3.7.4 runtime."""
import hashlib
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tools"))
sys.path.insert(0, os.path.join(HERE, ".."))
from stage_package import packer_env, stage  # noqa: E402
from test_branding import make_signing_chain  # noqa: E402
from test_package import OFFICIAL_PTH, fake_pe, write  # noqa: E402
from wine import WINE, end_session, start_session, windows_path  # noqa: E402
from feeds import WAITS, resign  # noqa: E402
import served  # noqa: E402

LAUNCHER = os.environ["HL_LAUNCHER"]
SWITCH = os.environ.get("HL_SWITCH")
RUNTIME = os.environ.get("HL_REAL_RUNTIME", "")
TIMEOUT = 120
UNINSTALL = r"HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall"


class Installer(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if not os.path.isfile(RUNTIME):
            raise unittest.SkipTest("no real CPython runtime beside the checkout "
                                    "(../shared/runtimes)")
        cls.root = tempfile.mkdtemp(prefix="hl-msi-")
        # Wine hands the Unix environment to Windows programs: a Python that
        # may not write bytecode here would hide what the user's writes.
        os.environ.pop("PYTHONDONTWRITEBYTECODE", None)
        # A prefix of its own: what is installed here touches no other test.
        os.environ["WINEPREFIX"] = os.path.join(cls.root, "prefix")
        subprocess.run(["sh", os.path.join(HERE, "..", "..", "tools", "make-wine-prefix.sh")],
                       check=True, capture_output=True)
        start_session()
        cls.tool = stage(os.path.join(cls.root, "tool"), {"x64/console.exe": LAUNCHER,
                                                          "x64/switch.exe": SWITCH})
        cls.env = packer_env(cls.tool)
        cls.programs = os.path.join(cls.root, "prefix", "drive_c", "users", os.environ.get(
            "USER", "root"), "AppData", "Local", "Programs")
        cls.menu = os.path.join(os.path.dirname(os.path.dirname(cls.programs)), "Roaming",
                                "Microsoft", "Windows", "Start Menu", "Programs")

    @classmethod
    def tearDownClass(cls):
        end_session()
        shutil.rmtree(cls.root, ignore_errors=True)

    def pack(self, version, extra_files=(), *options, name="Tally", files=None):
        app = os.path.join(self.root, f"app-{name}-{version}")
        write(os.path.join(app, "firstrun.py"),
              "import sys\nprint('Tally', sys.version.split()[0])\n")
        write(os.path.join(app, "pyproject.toml"), f"[project]\nname = '{name}'\n"
              f"version = '{version}'\nauthors = [{{name = 'Harbor Makers'}}]\n")
        for extra in extra_files:
            write(os.path.join(app, extra), extra)
        for relative, content in (files or {}).items():
            if content is None:
                os.makedirs(os.path.join(app, relative), exist_ok=True)
            else:
                write(os.path.join(app, relative), content)
        out = os.path.join(self.root, f"out-{name}-{version}")
        result = subprocess.run(
            [sys.executable, "-m", "harbor_lantern", "pack", app, "--python-zip", RUNTIME,
             "--bytecode", "sources", "--msi", "--out", out, *options],
            env=self.env, capture_output=True, text=True, timeout=TIMEOUT)
        self.assertEqual(result.returncode, 0, result.stderr)
        return os.path.join(out, f"{name}-{version}-win64.msi")

    def msiexec(self, *arguments):
        return subprocess.run([*WINE, "msiexec", *arguments, "/qn"],
                              stdin=subprocess.DEVNULL, capture_output=True,
                              timeout=TIMEOUT).returncode

    def apps_entries(self):
        """{DisplayName, DisplayVersion, Publisher} of each product registered."""
        export = os.path.join(self.root, "uninstall.reg")
        if os.path.exists(export):
            os.remove(export)
        subprocess.run([*WINE, "reg", "export", UNINSTALL, windows_path(export)],
                       stdin=subprocess.DEVNULL, capture_output=True, timeout=TIMEOUT)
        entries, current = [], None
        if not os.path.exists(export):
            return entries
        with open(export, encoding="utf-16") as f:
            for line in f:
                if line.startswith("[") and line.strip().endswith("}]"):
                    current = {}
                    entries.append(current)
                elif current is not None and line.startswith('"'):
                    key, _, value = line.strip().partition("=")
                    if key.strip('"') in ("DisplayName", "DisplayVersion", "Publisher"):
                        current[key.strip('"')] = value.strip('"')
        return [e for e in entries if e]

    def test_install_upgrade_downgrade_and_remove(self):
        first = self.pack("2.1", ["old.txt"])
        with open(first, "rb") as f:
            digest = hashlib.sha256(f.read()).hexdigest()
        again = self.pack("2.1", ["old.txt"], "--out", os.path.join(self.root, "again"))
        with open(again, "rb") as f:
            self.assertEqual(hashlib.sha256(f.read()).hexdigest(), digest,
                             "the same inputs give the same MSI")
        # Described beside it, by its own hash.
        with open(first + ".cdx.json") as f:
            self.assertEqual(json.load(f)["metadata"]["component"]["hashes"],
                             [{"alg": "SHA-256", "content": digest}])
        second = self.pack("2.2")
        folder = os.path.join(self.programs, "Tally")
        steps = [  # what is done, its status, files in the folder, the Apps entries
            ("install 2.1", ["/i", windows_path(first)], 0, ["old.txt"], ["2.1.0"]),
            ("upgrade to 2.2", ["/i", windows_path(second)], 0, [], ["2.2.0"]),
            # 1603, of which a Unix parent sees the low 8 bits.
            ("2.1 over 2.2", ["/i", windows_path(first)], 1603 & 0xFF, [], ["2.2.0"]),
        ]
        for label, arguments, status, extra, versions in steps:
            with self.subTest(label):
                self.assertEqual(self.msiexec(*arguments), status)
                self.assertEqual(sorted(os.listdir(folder)), sorted(
                    ["Harbor-Lantern.exe", "THIRD-PARTY-NOTICES.txt", "firstrun.py",
                     "python", "sbom.cdx.json"]
                    + extra))
                self.assertEqual(self.apps_entries(), [
                    {"DisplayName": "Tally", "DisplayVersion": v,
                     "Publisher": "Harbor Makers"} for v in versions])
                self.assertTrue(os.path.isfile(os.path.join(self.menu, "Tally.lnk")))
        ran = subprocess.run([*WINE, os.path.join(folder, "Harbor-Lantern.exe")],
                             stdin=subprocess.DEVNULL, capture_output=True, timeout=TIMEOUT)
        self.assertEqual(ran.stdout.strip(), b"Tally 3.7.4")
        self.assertEqual(self.msiexec("/x", windows_path(second)), 0)
        self.assertFalse(os.path.exists(folder))
        self.assertFalse(os.path.exists(os.path.join(self.menu, "Tally.lnk")))
        self.assertEqual(self.apps_entries(), [])
        query = subprocess.run([*WINE, "reg", "query", r"HKCU\Software\Tally"],
                               stdin=subprocess.DEVNULL, capture_output=True)
        self.assertNotEqual(query.returncode, 0, "the app's registry key is gone")

    def test_an_upgrade_runs_the_new_code_and_empty_folders_are_made(self):
        """The runtime caches the module it imports beside it, by the
        source's time and size; the next version's module has the same
        size."""
        folder = os.path.join(self.programs, "Ledger")
        ran = []
        for version in ("1.0", "1.1"):
            installer = self.pack(version, name="Ledger", files={
                "firstrun.py": "import version, ledger.books\nprint(version.VERSION)\n",
                "version.py": f"VERSION = '{version}'\n", "ledger/__init__.py": "",
                "ledger/books.py": "", "data/empty": None})
            self.assertEqual(self.msiexec("/i", windows_path(installer)), 0)
            self.assertTrue(os.path.isdir(os.path.join(folder, "data", "empty")))
            started = subprocess.run([*WINE, os.path.join(folder, "Harbor-Lantern.exe")],
                                     stdin=subprocess.DEVNULL, capture_output=True,
                                     timeout=TIMEOUT)
            ran.append(started.stdout.strip())
            self.assertTrue(os.path.isfile(os.path.join(
                folder, "__pycache__", "version.cpython-37.pyc")))
        self.assertEqual(ran, [b"1.0", b"1.1"])
        # As the windowed launcher leaves it after a failed run.
        report = write(os.path.join(os.path.dirname(self.programs), "Ledger",
                                    "last-errors.txt"), "Traceback")
        self.assertEqual(self.msiexec("/x", windows_path(installer)), 0)
        self.assertFalse(os.path.exists(os.path.dirname(report)))
        left = [os.path.join(top, name) for top, _, names in os.walk(folder) for name in names]
        self.assertEqual(left, [])
        self.assertFalse(os.path.exists(folder))

    def test_a_big_app_in_bounded_memory(self):
        """600 MB, half of it incompressible, in several cabinets: built in at
        most 500 MB of memory (the pack and every program it starts), and
        installed whole. The times are said, not judged: this machine's
        load is not the pack's."""
        app = os.path.join(self.root, "app-Big")
        random = __import__("random").Random(7)
        write(os.path.join(app, "firstrun.py"), "print('big')\n")
        sources = {}
        for n in range(3):
            sources[f"noise/{n}.bin"] = random.randbytes(100 << 20)
            sources[f"text/{n}.txt"] = (b"".join(
                b"line %d of a log the app ships\n" % i for i in range(3 << 20)))[:100 << 20]
        for n in range(500):
            sources[f"small/{n}.txt"] = b"small %d\n" % n * 50
        for relative, data in sources.items():
            write(os.path.join(app, relative), data)
        measure = ("import resource, subprocess, sys, time; t = time.monotonic(); "
                   "r = subprocess.run(sys.argv[1:]); "
                   "print(r.returncode, time.monotonic() - t, "
                   "resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss)")
        figures = {}
        for label, options in (("zip", ()), ("msi", ("--msi",))):
            out = os.path.join(self.root, "big-" + label)
            said = subprocess.run(
                [sys.executable, "-c", measure, sys.executable, "-m", "harbor_lantern",
                 "pack", app, "--python-zip", RUNTIME, "--bytecode", "sources", "-q",
                 "--name", "Big", "--app-version", "1.0", "--out", out, *options],
                env=self.env, capture_output=True, text=True, timeout=TIMEOUT * 5)
            status, seconds, peak = said.stdout.split()[-3:]
            self.assertEqual(status, "0", said.stderr)
            figures[label] = float(seconds), int(peak) * 1024
        print(f"\nbig app: zip {figures['zip'][0]:.1f} s, zip and MSI "
              f"{figures['msi'][0]:.1f} s, peak {figures['msi'][1] >> 20} MB",
              file=sys.stderr)
        self.assertLessEqual(figures["msi"][1], 500 << 20)
        installer = os.path.join(self.root, "big-msi", "Big-1.0-win64.msi")
        cabinets = subprocess.run(["msiinfo", "streams", installer], capture_output=True,
                                  text=True, check=True).stdout.split()
        self.assertGreaterEqual(len([c for c in cabinets if c.endswith(".cab")]), 5)
        self.assertEqual(self.msiexec("/i", windows_path(installer)), 0)
        folder = os.path.join(self.programs, "Big")
        for relative, data in sources.items():
            with open(os.path.join(folder, *relative.split("/")), "rb") as f:
                self.assertEqual(hashlib.sha256(f.read()).digest(),
                                 hashlib.sha256(data).digest(), relative)
        self.assertEqual(self.msiexec("/x", windows_path(installer)), 0)
        self.assertFalse(os.path.exists(folder))

    def test_an_installed_msi_updates_by_a_newer_one_signed_alike(self):
        """Served over TLS: 3.0 installed takes 3.1's MSI, which Windows
        Installer puts in its place once the app has ended; a 3.2 signed by
        another certificate is refused; the uninstall leaves nothing."""
        make_signing_chain(self.root)
        self.addCleanup(served.untrust,
                        served.trusted_ca(os.path.join(self.root, "tls")))
        root, url = served.serve(self, os.path.join(self.root, "server"),
                                 os.path.join(self.root, "tls"), 16)
        signed = ["--sign-cert", os.path.join(self.root, "leaf.pem"),
                  "--sign-key", os.path.join(self.root, "leaf.key")]
        msis = {v: self.pack(v, (), "--updates", url, "--updates-interval-hours", "0",
                             *signed, files={"firstrun.py": WAITS.format(version=f"Tally {v}")})
                for v in ("3.0", "3.1", "3.2")}
        www = os.path.join(root, "www")

        def publish(version, msi=None, feed=None):
            out = os.path.dirname(msis[version])
            for name in (f"Tally-{version}-win64.zip", f"Tally-{version}-win64.msi"):
                shutil.copy(os.path.join(out, name), www)
            if msi:
                write(os.path.join(www, f"Tally-{version}-win64.msi"), msi)
            with open(os.path.join(out, "Tally-updates.json"), "rb") as f:
                write(os.path.join(www, "Tally-updates.json"), feed(f.read()) if feed
                      else f.read())

        folder = os.path.join(self.programs, "Tally")

        def start():
            ran = subprocess.run([*WINE, os.path.join(folder, "Harbor-Lantern.exe")],
                                 stdin=subprocess.DEVNULL, capture_output=True,
                                 timeout=TIMEOUT)
            log = os.path.join(folder, "updates.log")
            if not os.path.isfile(log):
                return ran.stdout.decode().strip(), ran.stderr.decode().strip(), None
            with open(log, encoding="utf-8") as f:
                return (ran.stdout.decode().strip(), ran.stderr.decode().strip(),
                        f.read().splitlines()[-1])

        self.assertEqual(self.msiexec("/i", windows_path(msis["3.0"])), 0)
        self.assertEqual(sorted(os.listdir(folder)), [
            "3.0", "Harbor-Lantern.exe", "current", "installed-by", "name"])
        publish("3.1")
        # Windows Installer runs once the app has ended, on its own: the
        # uninstall of 3.0 it begins with takes 3.0's log with it.
        self.assertEqual(start()[:2], ("Tally 3.0", "Tally 3.1 is ready and starts next time."))
        for _ in range(240):
            if self.apps_entries() == [{"DisplayName": "Tally", "DisplayVersion": "3.1.0",
                                        "Publisher": "Harbor Makers"}]:
                break
            time.sleep(0.5)
        self.assertEqual(self.apps_entries()[0]["DisplayVersion"], "3.1.0")
        self.assertEqual(start()[0], "Tally 3.1")
        self.assertFalse(os.path.exists(os.path.join(folder, "3.0")), list(os.walk(folder)))
        # 3.2 signed by a certificate of another: its feed by the app's key.
        other = os.path.join(self.root, "other")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes",
                        "-keyout", other + ".key", "-out", other + ".pem", "-days", "2",
                        "-subj", "/CN=Harbor Makers"], capture_output=True, check=True)
        bare, resigned = (os.path.join(self.root, n) for n in ("bare.msi", "resigned.msi"))
        subprocess.run(["osslsigncode", "remove-signature", "-in", msis["3.2"], "-out", bare],
                       capture_output=True, check=True)
        subprocess.run(["osslsigncode", "sign", "-certs", other + ".pem", "-key",
                        other + ".key", "-in", bare, "-out", resigned],
                       capture_output=True, check=True)
        with open(resigned, "rb") as f:
            msi = f.read()

        def names_it(described):
            described["releases"]["x64"]["msi"].update(
                size=len(msi), sha256=hashlib.sha256(msi).hexdigest())
        publish("3.2", msi, lambda data: resign(data, names_it,
                                                 os.path.join(self.root, "leaf.key")))
        said, _, logged = start()
        self.assertEqual(said, "Tally 3.1")
        self.assertIn("the MSI is not signed by the certificate that signed "
                      "Harbor-Lantern.exe", logged)
        self.assertEqual(self.apps_entries()[0]["DisplayVersion"], "3.1.0")
        self.assertEqual(self.msiexec("/x", windows_path(msis["3.1"])), 0)
        self.assertFalse(os.path.exists(folder), list(os.walk(folder)))
        self.assertEqual(self.apps_entries(), [])

    def test_a_signed_msi_and_the_refusals(self):
        keys = os.path.join(self.root, "keys")
        os.makedirs(keys)
        make_signing_chain(keys)
        signed = self.pack("3.0", (), "--sign-cert", os.path.join(keys, "chain.pem"),
                           "--sign-key", os.path.join(keys, "leaf.key"))
        verified = subprocess.run(["osslsigncode", "verify", "-CAfile",
                                   os.path.join(keys, "root.pem"), "-in", signed],
                                  capture_output=True, text=True)
        self.assertEqual(verified.returncode, 0, verified.stdout + verified.stderr)
        arm64 = os.path.join(self.root, "arm64-runtime")
        write(os.path.join(arm64, "python.exe"), fake_pe(0xAA64))
        write(os.path.join(arm64, "python312.dll"))
        write(os.path.join(arm64, "python312._pth"), OFFICIAL_PTH)
        app = os.path.join(self.root, "app-Tally-3.0")
        cases = [
            (["--python-dir", arm64, "--python-own-build"],
             "wixl, the MSI builder, has no ARM64 target"),
            (["--python-zip", RUNTIME, "--app-version", "1.0rc1"],
             "--app-version 1.0rc1 is not a version Windows Installer can compare"),
        ]
        for options, message in cases:
            with self.subTest(message=message):
                result = subprocess.run(
                    [sys.executable, "-m", "harbor_lantern", "pack", app, "--msi",
                     "--bytecode", "sources", "--out", os.path.join(self.root, "refused"),
                     *options], env=self.env, capture_output=True, text=True,
                    timeout=TIMEOUT)
                self.assertEqual(result.returncode, 1)
                self.assertEqual(result.stderr.count("\n"), 1, result.stderr)
                self.assertIn(message, result.stderr)
                self.assertFalse(os.path.exists(os.path.join(self.root, "refused")))


if __name__ == "__main__":
    unittest.main()
