"""The MSIX and winget's manifests of a console app with PyYAML 6.0.2 and
tzdata 2025.2 (Etc/GMT+0 and the like) and a file whose name holds every
character the packaging SDK percent-encodes, on
python.org's CPython 3.13.2: unpacked by Microsoft's makemsix (block map,
schema, digests, publisher), its signature verified by osslsigncode against
a test CA, its manifest validated by xmllint against the AppxManifest
schemas, its launcher started under Wine; the manifests checked against
winget's 1.10 schemas and what winget validate adds."""
import glob
import hashlib
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest
import urllib.request
import zipfile
from xml.etree import ElementTree

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.join(HERE, "..", "..")
sys.path.insert(0, os.path.join(ROOT, "tools"))
sys.path.insert(0, os.path.join(HERE, ".."))
sys.path.insert(2, os.path.join(ROOT, "build", "testdeps"))
import jsonschema  # noqa: E402
import yaml  # noqa: E402
import real_runtimes  # noqa: E402
from stage_package import packer_env, stage  # noqa: E402
from test_branding import make_signing_chain  # noqa: E402
from test_package import write  # noqa: E402
from wine import WINE  # noqa: E402

LAUNCHER = os.environ["HL_LAUNCHER"]
SWITCH = os.environ["HL_SWITCH"]
# Beside the checkout, or where this machine keeps it, as CMake looks for
# the runtimes: a fresh clone elsewhere still finds it.
SHARED = next((p for p in (os.path.join(ROOT, "..", "shared"), "/work/shared")
               if os.path.isdir(os.path.join(p, "tools", "makemsix"))),
              os.path.join(ROOT, "..", "shared"))
MAKEMSIX = os.path.join(SHARED, "tools", "makemsix", "makemsix")
SCHEMAS = os.path.join(SHARED, "schemas")
URL = "https://example.invalid/tally/releases/"
TIMEOUT = 600
PROJECT = """\
[project]
name = "Tally"
version = "2.1.0"
description = "Counts what it is given."
license = "MIT"
authors = [{name = "Tally"}]
dependencies = ["PyYAML==6.0.2", "tzdata==2025.2"]

[project.urls]
Homepage = "https://example.invalid/tally"
"Bug Tracker" = "https://example.invalid/tally/issues"
"""
ODD_NAME = "a+b!c$d&e'f(g)h,i;j=k@l.txt"


def tree(folder):
    """Every path under folder with its bytes: what a pack must leave as it
    found it."""
    found = {}
    for parent, dirs, files in os.walk(folder):
        found.update((os.path.relpath(os.path.join(parent, d), folder), None) for d in dirs)
        for name in files:
            with open(os.path.join(parent, name), "rb") as f:
                found[os.path.relpath(os.path.join(parent, name), folder)] = f.read()
    return found


def unpack(package, folder, *check):
    """makemsix, in the folder above the one it unpacks into: when it
    refuses a package, it removes what it unpacked by names relative to its
    working folder."""
    shutil.rmtree(folder, ignore_errors=True)
    return subprocess.run([MAKEMSIX, "unpack", "-p", package, "-d", folder, *check],
                          capture_output=True, text=True, cwd=os.path.dirname(folder))


def verify(package, root):
    return subprocess.run(["osslsigncode", "verify", "-CAfile", root, "-in", package],
                          capture_output=True, text=True).returncode


class Msix(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if not os.path.isfile(MAKEMSIX):
            raise unittest.SkipTest(f"!!! NO MAKEMSIX AT {MAKEMSIX}: no MSIX was checked !!!")
        try:
            urllib.request.urlopen("https://pypi.org/simple/pyyaml/", timeout=15).close()
            cls.runtime = real_runtimes.get("python-3.13.2-embed-amd64")
        except (OSError, real_runtimes.Unreachable) as error:
            raise unittest.SkipTest(f"!!! THE PACKAGE INDEX CANNOT BE REACHED ({error}): "
                                    "no MSIX was packed !!!")
        cls.root = tempfile.mkdtemp(prefix="hl-msix-")
        cls.tool = stage(os.path.join(cls.root, "tool"), {"x64/console.exe": LAUNCHER,
                                                          "x64/switch.exe": SWITCH})
        cls.keys = os.path.join(cls.root, "keys")
        os.makedirs(cls.keys)
        make_signing_chain(cls.keys, subject="/C=US/O=Tally/CN=Tally")
        cls.app = os.path.join(cls.root, "tally")
        write(os.path.join(cls.app, "pyproject.toml"), PROJECT)
        write(os.path.join(cls.app, "firstrun.py"),
              "import sys, yaml, zoneinfo\nzoneinfo.ZoneInfo('Etc/GMT+0')\n"
              "print(yaml.safe_dump({'args': sys.argv[1:]}).strip())\n")
        write(os.path.join(cls.app, ODD_NAME), "odd")
        cls.said = {}
        cls.maker_folder = tree(cls.app)
        cls.signed = cls.pack("signed", "--sign-cert", os.path.join(cls.keys, "leaf.pem"),
                              "--sign-key", os.path.join(cls.keys, "leaf.key"),
                              "--exe-name", "tally-cli")
        cls.maker_folder_after = tree(cls.app)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.root, ignore_errors=True)

    @classmethod
    def pack(cls, out, *options, check=True, runtime=None):
        out = os.path.join(cls.root, out)
        result = subprocess.run(
            [sys.executable, "-m", "harbor_lantern", "pack", cls.app, "--python-dir",
             runtime or cls.runtime, "--bytecode", "sources", "--msix", "--msi", "--winget", URL,
             "--out", out, *options], capture_output=True, text=True, timeout=TIMEOUT,
            env=packer_env(cls.tool, HARBOR_LANTERN_CACHE=os.path.join(cls.root, "cache")),
            cwd=cls.app)
        cls.said[os.path.basename(out)] = result.stderr
        if check:
            assert result.returncode == 0, result.stderr
        return out if check else result

    def path(self, out, suffix):
        return os.path.join(out, "Tally-2.1.0-win64" + suffix)

    def test_the_makers_folder_is_left_as_it_was_and_each_warning_said_once(self):
        self.assertEqual(self.maker_folder_after, self.maker_folder)
        # The launcher, the MSI and the MSIX signed by a leaf alone: one line.
        [warning] = self.said["signed"].splitlines()
        self.assertIn("the signing certificate came alone", warning)

    def test_the_package_holds_the_zip_and_is_checked_as_windows_would(self):
        package = self.path(self.signed, ".msix")
        unpacked = os.path.join(self.root, "unpacked")
        self.assertEqual(unpack(package, unpacked, "-ac").returncode, 0)
        self.assertEqual(verify(package, os.path.join(self.keys, "root.pem")), 0)
        with zipfile.ZipFile(self.path(self.signed, ".zip")) as archive:
            for name in archive.namelist():
                if not name.endswith("/"):
                    with open(os.path.join(unpacked, name.split("/", 1)[1]), "rb") as f:
                        self.assertEqual(f.read(), archive.read(name), name)
        manifest = os.path.join(unpacked, "AppxManifest.xml")
        validated = subprocess.run(
            ["xmllint", "--noout", "--schema",
             os.path.join(SCHEMAS, "appxmanifest", "appxmanifest-all.xsd"), manifest],
            capture_output=True, text=True)
        self.assertEqual(validated.returncode, 0, validated.stderr)
        with open(manifest, encoding="utf-8") as f:
            text = f.read()
        for wanted in ('Name="Tally"', 'Publisher="CN=Tally, O=Tally, C=US"',
                       'Version="2.1.0.0"', 'ProcessorArchitecture="x64"',
                       'EntryPoint="Windows.FullTrustApplication"',
                       'desktop4:Subsystem="console"', 'Alias="tally-cli.exe"',
                       'Executable="tally-cli.exe"',
                       'Capability Name="runFullTrust"'):
            self.assertIn(wanted, text)
        self.assertEqual(self.start(unpacked, "tally-cli.exe"), (0, ["args:", "-", "a", "b"]))

    def start(self, unpacked, exe="Harbor-Lantern.exe"):
        ran = subprocess.run([*WINE, os.path.join(unpacked, exe), "a b"],
                             cwd=unpacked, stdin=subprocess.DEVNULL, capture_output=True,
                             timeout=TIMEOUT)
        return ran.returncode, ran.stdout.decode().split()

    def test_a_changed_file_fails_both_checks(self):
        package = self.path(self.signed, ".msix")
        changed = os.path.join(self.root, "changed.msix")
        with zipfile.ZipFile(package) as source, zipfile.ZipFile(changed, "w") as target:
            for info in source.infolist():
                data = source.read(info)
                if info.filename == "firstrun.py":
                    data = data.replace(b"args", b"ARGS")
                target.writestr(info, data)
        self.assertNotEqual(unpack(changed, os.path.join(self.root, "c"), "-ac").returncode, 0)
        self.assertNotEqual(verify(changed, os.path.join(self.keys, "root.pem")), 0)

    def test_unsigned_for_the_store_and_the_same_bytes_again(self):
        """On 3.11.9, whose bytecode this machine compiles: started from the
        package, the runtime writes nothing beside itself, as it must in the
        read-only folder Windows installs a package into."""
        try:
            runtime = real_runtimes.get("python-3.11.9-embed-amd64")
        except real_runtimes.Unreachable as error:
            self.skipTest(real_runtimes.skip_message(error))
        first, second = (self.pack(out, "--bytecode", "compiled", runtime=runtime)
                         for out in ("store-1", "store-2"))
        package = self.path(first, ".msix")
        with open(package, "rb") as f, open(self.path(second, ".msix"), "rb") as g:
            self.assertEqual(f.read(), g.read())
        unpacked = os.path.join(self.root, "store")
        self.assertEqual(unpack(package, unpacked, "-ss").returncode, 0)
        for name in (ODD_NAME, "python/Lib/site-packages/tzdata/zoneinfo/Etc/GMT+0"):
            self.assertTrue(os.path.isfile(os.path.join(unpacked, name)), name)
        # winget cannot install an unsigned MSIX: its manifests name the MSI.
        self.assertIn("winget's manifests name the MSI alone", self.said["store-1"])
        with open(os.path.join(first, "Tally-2.1.0-winget", "Tally.Tally.installer.yaml"),
                  encoding="utf-8") as f:
            self.assertEqual(re.findall(r'InstallerType: "(\w+)"', f.read()), ["msi"])
        with zipfile.ZipFile(package) as archive:
            self.assertNotIn("AppxSignature.p7x", archive.namelist())
        before = sorted(glob.glob(os.path.join(unpacked, "**"), recursive=True))
        self.assertEqual(self.start(unpacked), (0, ["args:", "-", "a", "b"]))
        self.assertEqual(sorted(glob.glob(os.path.join(unpacked, "**"), recursive=True)),
                         before)
        again = self.pack("signed-again", "--sign-cert", os.path.join(self.keys, "leaf.pem"),
                          "--sign-key", os.path.join(self.keys, "leaf.key"),
                          "--exe-name", "tally-cli")
        with open(self.path(again, ".msix"), "rb") as f, \
                open(self.path(self.signed, ".msix"), "rb") as g:
            self.assertEqual(f.read(), g.read())

    def test_a_publisher_that_is_not_the_certificate_is_refused(self):
        result = self.pack("refused", "--msix-publisher", "CN=Someone Else",
                           "--sign-cert", os.path.join(self.keys, "leaf.pem"),
                           "--sign-key", os.path.join(self.keys, "leaf.key"), check=False)
        self.assertNotEqual(result.returncode, 0)
        self.assertEqual(len(result.stderr.strip().splitlines()), 1, result.stderr)
        self.assertIn("'CN=Tally, O=Tally, C=US'", result.stderr)
        self.assertFalse(os.path.exists(os.path.join(self.root, "refused")))

    def test_an_updatable_app_names_its_msix_for_windows_to_update(self):
        out = self.pack("updatable", "--sign-cert", os.path.join(self.keys, "leaf.pem"),
                        "--sign-key", os.path.join(self.keys, "leaf.key"), "--updates", URL)
        with zipfile.ZipFile(self.path(out, ".msix")) as archive:
            manifest = ElementTree.fromstring(archive.read("AppxManifest.xml"))
        [identity] = [e for e in manifest if e.tag.endswith("}Identity")]
        installer = ElementTree.parse(os.path.join(out, "Tally.appinstaller")).getroot()
        space = "{http://schemas.microsoft.com/appx/appinstaller/2021}"
        main = installer.find(space + "MainPackage")
        self.assertEqual({k: main.get(k) for k in identity.keys()}, dict(identity.items()))
        self.assertEqual((installer.get("Uri"), installer.get("Version"), main.get("Uri")),
                         (URL + "Tally.appinstaller", identity.get("Version"),
                          URL + "Tally-2.1.0-win64.msix"))
        self.assertEqual(installer.find(f"{space}UpdateSettings/{space}OnLaunch").get(
            "HoursBetweenUpdateChecks"), "24")
        # winget leaves an app that updates itself to its own updater.
        read = self.validated(os.path.join(out, "Tally-2.1.0-winget"))
        self.assertEqual([(i["UpgradeBehavior"], i["RequireExplicitUpgrade"])
                          for i in read["installer"]["Installers"]], [("install", True)] * 2)

    def validated(self, folder):
        """winget's manifests in folder, each checked against its schema."""
        read = {}
        for name in sorted(os.listdir(folder)):
            with open(os.path.join(folder, name), encoding="utf-8") as f:
                text = f.read()
            kind = re.match(r"# yaml-language-server: \$schema=https://aka\.ms/"
                            r"winget-manifest\.(\w+)\.1\.10\.0\.schema\.json\n", text)
            self.assertTrue(kind, name)
            with open(os.path.join(SCHEMAS, "winget-1.10.0",
                                   f"manifest.{kind.group(1)}.1.10.0.json")) as f:
                schema = json.load(f)
            document = yaml.safe_load(text)
            jsonschema.Draft7Validator(schema).validate(document)
            # winget validate refuses fields its schema does not name, in
            # any case: the schemas themselves allow them.
            self.assertLessEqual(set(document), set(schema["properties"]), name)
            for installer in document.get("Installers", []):
                known = schema["definitions"]["Installer"]["properties"]
                self.assertLessEqual(set(installer), set(known))
                for entry in installer.get("AppsAndFeaturesEntries", []):
                    self.assertLessEqual(set(entry), set(
                        schema["definitions"]["AppsAndFeaturesEntry"]["properties"]))
            read[kind.group(1)] = document
        self.assertEqual(set(read), {"version", "installer", "defaultLocale"})
        return read

    def test_winget_manifests(self):
        read = self.validated(os.path.join(self.signed, "Tally-2.1.0-winget"))
        self.assertEqual({(d["PackageIdentifier"], d["PackageVersion"], d["ManifestVersion"])
                          for d in read.values()}, {("Tally.Tally", "2.1.0", "1.10.0")})
        self.assertEqual(read["version"]["DefaultLocale"],
                         read["defaultLocale"]["PackageLocale"])
        self.assertEqual(read["defaultLocale"]["License"], "MIT")
        self.assertEqual((read["defaultLocale"]["PackageUrl"],
                          read["defaultLocale"]["PublisherSupportUrl"]),
                         ("https://example.invalid/tally", "https://example.invalid/tally/issues"))
        msi, package = read["installer"]["Installers"]
        property_table = subprocess.run(["msiinfo", "export", self.path(self.signed, ".msi"),
                                         "Property"], capture_output=True, text=True).stdout
        codes = dict(line.split("\t")[:2] for line in property_table.splitlines()
                     if "\t" in line)
        shortcut = subprocess.run(["msiinfo", "export", self.path(self.signed, ".msi"),
                                   "Shortcut"], capture_output=True, text=True).stdout
        self.assertIn("[INSTALLDIR]tally-cli.exe", shortcut)
        for entry, suffix, kind in ((msi, ".msi", "msi"), (package, ".msix", "msix")):
            with open(self.path(self.signed, suffix), "rb") as f:
                self.assertEqual(entry["InstallerSha256"],
                                 hashlib.sha256(f.read()).hexdigest().upper())
            self.assertEqual(entry["InstallerUrl"], URL + f"Tally-2.1.0-win64{suffix}")
            self.assertEqual((entry["InstallerType"], entry["Architecture"]), (kind, "x64"))
        self.assertEqual((msi["Scope"], msi["ProductCode"]), ("user", codes["ProductCode"]))
        self.assertEqual(msi["AppsAndFeaturesEntries"][0]["UpgradeCode"],
                         codes["UpgradeCode"])
        self.assertNotIn("ProductCode", package)
        with zipfile.ZipFile(self.path(self.signed, ".msix")) as archive:
            self.assertEqual(package["SignatureSha256"], hashlib.sha256(
                archive.read("AppxSignature.p7x")).hexdigest().upper())


if __name__ == "__main__":
    unittest.main()
