"""harbor-lantern pack: the layout it writes, the ._pth it makes work, the
wheels it installs for Windows, the pyproject.toml it reads, and the inputs
it refuses without writing anything."""
import base64
import hashlib
import os
import re
import pty
import shutil
import struct
import subprocess
import sys
import tempfile
import unittest
import zipfile

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
sys.path.insert(0, os.path.join(ROOT, "tools"))
sys.path.insert(0, os.path.join(ROOT, "src"))
# The packer's run-time dependencies, as make installs them for the checkout.
sys.path.insert(1, os.path.join(ROOT, "build", "pydeps"))
from harbor_lantern.steps import pth  # noqa: E402
from stage_package import packer_env, stage  # noqa: E402

LAUNCHER = os.environ.get("HL_LAUNCHER")

OFFICIAL_PTH = ("python312.zip\r\n.\r\n\r\n# Uncomment to run site.main() "
                "automatically\r\n#import site\r\n")


def fake_pe(machine):
    """Just enough of a PE file for its machine field to be read."""
    data = bytearray(256)
    data[0:2] = b"MZ"
    struct.pack_into("<I", data, 0x3C, 0x80)
    data[0x80:0x84] = b"PE\0\0"
    struct.pack_into("<H", data, 0x84, machine)
    return bytes(data)


def read(path):
    with open(path, "rb") as f:
        return f.read()


def write(path, content=b""):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(content.encode() if isinstance(content, str) else content)
    return path


def make_wheel(folder, name, tag, files, scripts=False, metadata="", version="1.0"):
    """A wheel as installers want it, written here: no network, no build
    backend. metadata: more lines for METADATA (Requires-Dist, ...)."""
    info = f"{name}-{version}.dist-info"
    contents = dict(files)
    contents[f"{info}/METADATA"] = (f"Metadata-Version: 2.1\nName: {name}\n"
                                    f"Version: {version}\n" + metadata)
    contents[f"{info}/WHEEL"] = (f"Wheel-Version: 1.0\nGenerator: test\nRoot-Is-Purelib: "
                                 f"{str(tag.endswith('any')).lower()}\nTag: {tag}\n")
    if scripts:
        contents[f"{info}/entry_points.txt"] = f"[console_scripts]\n{name}-cli = {name}:main\n"
    record = []
    for path, text in contents.items():
        digest = base64.urlsafe_b64encode(hashlib.sha256(text.encode()).digest())
        record.append(f"{path},sha256={digest.rstrip(b'=').decode()},{len(text)}")
    contents[f"{info}/RECORD"] = "\n".join(record + [f"{info}/RECORD,,"]) + "\n"
    path = os.path.join(folder, f"{name}-{version}-{tag}.whl")
    with zipfile.ZipFile(write(path), "w") as archive:
        for member, text in contents.items():
            archive.writestr(member, text)
    return path


class Pth(unittest.TestCase):
    def test_additions_keep_every_line_of_the_makers_file(self):
        edited = "python312.zip\n.\n..\nLib/site-packages\nimport site\n"
        cases = [
            # (the maker's ._pth, packages installed, tkinter added, lines added)
            (OFFICIAL_PTH, False, False, [".."]),
            (OFFICIAL_PTH, True, False, ["..", "Lib\\site-packages", "import site"]),
            (OFFICIAL_PTH, True, True, ["..", "Lib", "Lib\\site-packages", "import site"]),
            (edited, True, False, []),
            (edited, False, True, ["Lib"]),
            ("python312.zip\n.\nimport site", True, False, ["..", "Lib\\site-packages"]),
            ("", False, False, [".."]),
        ]
        for text, installed, lib, added in cases:
            with self.subTest(text=text, installed=installed, lib=lib):
                result = pth.edit_pth(text, installed, lib)
                self.assertTrue(result.startswith(text))
                if added:
                    self.assertEqual(result[len(text):].strip().splitlines()[1:], added)
                else:
                    self.assertEqual(result, text)
                newline = "\r\n" if "\r\n" in text else "\n"
                self.assertEqual(result.count(newline), result.count("\n"))


class TkinterParts(unittest.TestCase):
    def test_only_what_tkinter_needs_and_every_tcl_tk_dll(self):
        from harbor_lantern.steps import tcltk
        package = ["python.exe", "python313.dll", "DLLs/_tkinter.pyd", "DLLs/_ssl.pyd",
                   "DLLs/tcl86t.dll", "DLLs/tk86t.dll", "DLLs/tcl90.dll", "DLLs/tcl9tk90.dll",
                   "DLLs/zlib1.dll", "DLLs/libssl-3.dll", "Lib/os.py", "Lib/turtle.py",
                   "Lib/tkinter/__init__.py", "Lib/tkinter/__pycache__/ttk.cpython-313.pyc",
                   "Lib/turtledemo/clock.py", "Lib/idlelib/idle.py", "tcl/tcl8.6/init.tcl",
                   "tcl/tk8.6/tk.tcl", "Scripts/pip.exe"]
        chosen = tcltk.parts({name: b"" for name in package}, "the package")
        self.assertEqual(sorted(chosen), [
            "Lib/tkinter/__init__.py", "Lib/turtle.py", "_tkinter.pyd", "tcl/tcl8.6/init.tcl",
            "tcl/tk8.6/tk.tcl", "tcl86t.dll", "tcl90.dll", "tcl9tk90.dll", "tk86t.dll",
            "zlib1.dll"])


class Packer(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.addCleanup(self.tmp.cleanup)
        self.root = self.tmp.name
        self.exe = LAUNCHER
        self.exe_arm64 = write(self.path("build-arm64/Harbor-Lantern.exe"), fake_pe(0xAA64))
        self.exe_windowed = write(self.path("build/windowed.exe"), fake_pe(0x8664) + b"w")
        self.tool = stage(self.path("tool"), {"x64/console.exe": self.exe,
                                              "arm64/console.exe": self.exe_arm64,
                                              "x64/windowed.exe": self.exe_windowed})
        self.out = self.path("dist")
        self.app = self.path("app")
        write(self.path("app/firstrun.py"), "import helper\n")
        write(self.path("app/helper.py"), "VALUE = 1\n")
        write(self.path("app/data/words.txt"), "hej\n")
        write(self.path("app/__pycache__/helper.cpython-312.pyc"), b"\0")
        write(self.path("app/stale.pyc"), b"\0")
        write(self.path("app/.git/HEAD"), "ref\n")
        os.makedirs(self.path("app/empty"))
        self.runtime_zip = self.make_runtime_zip("python-3.12.8-embed-amd64.zip")

    def path(self, relative):
        return os.path.join(self.root, relative)

    def make_runtime_zip(self, name, machine=0x8664, dll="python312.dll", extra=()):
        path = self.path(name)
        with zipfile.ZipFile(path, "w") as archive:
            archive.writestr("python.exe", fake_pe(machine))
            archive.writestr(dll, b"dll")
            archive.writestr("python312.zip", b"stdlib")
            archive.writestr("python312._pth", OFFICIAL_PTH)
            archive.writestr("DLLs/", b"")
            for member, data in extra:
                archive.writestr(member, data)
        return path

    def pack(self, *options, cwd=None):
        return subprocess.run(
            # Stand-in runtimes: their libraries have no versions to declare.
            [sys.executable, "-m", "harbor_lantern", "pack", "--python-own-build", "--no-sbom",
             "--bytecode", "sources", "--out", self.out, *options],
            # A dead index: a pack that names no runtime never reaches python.org.
            env=packer_env(self.tool, HARBOR_LANTERN_CACHE=self.path("cache"),
                           HARBOR_LANTERN_PYTHON_INDEX="http://127.0.0.1:9/index.json"),
            cwd=cwd, capture_output=True, text=True, timeout=120)

    def packed(self, *options):
        result = self.pack(*options)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(result.stderr, "")
        [name] = [n for n in os.listdir(self.out) if n.endswith(".zip")]
        with zipfile.ZipFile(os.path.join(self.out, name)) as archive:
            return {n: archive.read(n) for n in archive.namelist()}, name

    def test_app_folder_and_runtime_zip(self):
        before = read(self.runtime_zip)
        archive, name = self.packed("--python-zip", self.runtime_zip, self.app)
        self.assertEqual(name, "app-1.1.0-win64.zip")
        top = "app-1.1.0/"
        self.assertEqual([n[len(top):] for n in list(archive)], [
            "Harbor-Lantern.exe", "data/words.txt", "empty/", "firstrun.py",
            "helper.py", "python/DLLs/", "python/python.exe", "python/python312._pth",
            "python/python312.dll", "python/python312.zip"])
        self.assertEqual(archive[top + "python/python312._pth"].decode(),
                         OFFICIAL_PTH + "# added by harbor-lantern\r\n..\r\n")
        self.assertEqual(read(self.runtime_zip), before)
        digest = hashlib.sha256(read(os.path.join(self.out, name))).hexdigest()
        with open(os.path.join(self.out, name + ".sha256")) as f:
            self.assertEqual(f.read(), f"{digest}  {name}\n")

    def test_version_and_architecture_choose_the_zip_and_launcher(self):
        cases = [
            # A single script names nothing: the packer's own name.
            (0x8664, "python312.dll", "Harbor-Lantern-1.1.0-win64.zip", self.exe),
            (0xAA64, "python313.dll", "Harbor-Lantern-1.1.0-win-arm64.zip", self.exe_arm64),
        ]
        for machine, dll, expected, launcher in cases:
            with self.subTest(dll=dll):
                runtime = self.path(f"runtime-{machine}")
                write(os.path.join(runtime, "python.exe"), fake_pe(machine))
                write(os.path.join(runtime, dll))
                result = self.pack("--python-dir", runtime, "--firstrun",
                                   self.path("app/helper.py"))
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertIn(f"CPython 3.{dll[7:9]}", result.stdout)
                self.assertIn(expected, os.listdir(self.out))
                # No ._pth: the runtime goes in as it is.
                with zipfile.ZipFile(os.path.join(self.out, expected)) as archive:
                    self.assertFalse([n for n in archive.namelist() if "_pth" in n])
                    self.assertEqual(archive.read("Harbor-Lantern-1.1.0/Harbor-Lantern.exe"),
                                     read(launcher))

    def test_what_no_run_needs_stays_home(self):
        wheels = self.path("wheels")
        make_wheel(wheels, "plain", "py3-none-any", {
            "plain/__init__.py": "", "plain/__init__.pyi": "", "plain/py.typed": "",
            "plain/tests/__init__.py": "", "plain/tests/test_it.py": "",
            "plain/tests/LICENSE": "MIT", "plain/include/plain.h": "",
            "plain/examples/demo.py": "", "plain/data/font.ttf": "x"})
        # Imports its own tests package as it is imported.
        make_wheel(wheels, "selfish", "py3-none-any", {
            "selfish/__init__.py": "from .tests import check\n",
            "selfish/tests/__init__.py": "from .test_all import check\n",
            "selfish/tests/test_all.py": "def check(): return 1\n"})
        requirements = write(self.path("requirements.txt"), "plain\nselfish\n")
        write(self.path("app/firstrun.py"), "import plain, selfish\n")
        write(self.path("app/tests/test_app.py"))
        shipped = {"selfish/tests/__init__.py", "selfish/tests/test_all.py",
                   "plain/tests/LICENSE", "plain/py.typed", "plain/data/font.ttf",
                   "plain/__init__.py", "selfish/__init__.py"}
        tests = {"plain/tests/__init__.py", "plain/tests/test_it.py"}
        nowhere = "python/Lib/site-packages/nowhere/"
        cases = [
            # (options, what of the two wheels ships, the app's own, what stderr says)
            ((), shipped | {"plain/examples/demo.py"}, True, ""),
            (("--include", "*/tests/*"), shipped | tests | {"plain/examples/demo.py"}, True,
             ""),
            # The app folder's patterns keep their meaning; the zip's reach
            # further, but never a licence.
            (("--exclude", "tests/", "--exclude", "python/Lib/site-packages/plain/examples/",
              "--exclude", "python/Lib/site-packages/plain/tests/LICENSE", "--exclude",
              nowhere), shipped, False,
             "--exclude 'python/Lib/site-packages/plain/tests/LICENSE' matches no file"),
        ]
        site = "app-1.1.0/python/Lib/site-packages/"
        for options, ships, own_tests, warned in cases:
            with self.subTest(options):
                shutil.rmtree(self.out, ignore_errors=True)
                result = self.pack("--python-zip", self.runtime_zip, self.app, "--requirements",
                                   requirements, "--wheels", wheels, *options)
                self.assertEqual(result.returncode, 0, result.stderr)
                with zipfile.ZipFile(os.path.join(self.out,
                                                  "app-1.1.0-win64.zip")) as z:
                    names = z.namelist()
                self.assertEqual({n[len(site):] for n in names if n.startswith(site)
                                  and ".dist-info/" not in n}, ships)
                self.assertEqual("app-1.1.0/tests/test_app.py" in names, own_tests)
                self.assertIn(warned, result.stderr)
                self.assertEqual(len(result.stderr.strip().splitlines()), bool(warned) * 2,
                                 result.stderr)
                stayed = 4 if options[:1] != ("--include",) else 2
                self.assertIn(f"left out {stayed:,} files no run needs", result.stdout)

    def test_an_msix_for_arm64(self):
        """wixl builds no ARM64 MSI; an MSIX has no such limit."""
        runtime = self.make_runtime_zip("arm64.zip", machine=0xAA64)
        archive, _ = self.packed("--python-zip", runtime, self.app, "--msix")
        package = os.path.join(self.out, "app-1.1.0-win-arm64.msix")
        with zipfile.ZipFile(package) as msix:
            manifest = msix.read("AppxManifest.xml").decode()
            self.assertEqual(msix.read("Harbor-Lantern.exe"),
                             archive["app-1.1.0/Harbor-Lantern.exe"])
        self.assertIn('ProcessorArchitecture="arm64"', manifest)
        self.assertIn('Publisher="CN=app"', manifest)

    def test_each_remedy_works_with_the_options_given(self):
        """The remedy a refusal names, followed with the same inputs, packs."""
        arm64 = self.make_runtime_zip("arm64-remedy.zip", machine=0xAA64)
        app = [self.app, "--python-zip"]
        cases = [
            # (options refused, what the refusal advises, the options that follow it)
            (app + [arm64, "--msi"], "or an MSIX: --msix instead", app + [arm64, "--msix"]),
            (app + [self.runtime_zip, "--winget", "https://example.invalid/"],
             "add --msi, or --msix with signing", app + [self.runtime_zip, "--winget",
                                                         "https://example.invalid/", "--msi"]),
            (app + [self.runtime_zip, "--winget", "https://example.invalid/", "--msix"],
             "winget cannot install an unsigned MSIX; sign the pack, or add --msi",
             app + [self.runtime_zip, "--winget", "https://example.invalid/", "--msix",
                    "--msi"]),
            (app + [self.runtime_zip, "--windowed"], "or leave out --windowed",
             app + [self.runtime_zip]),
            (app + [self.runtime_zip, "--msix", "--app-version", "nightly"],
             "give --app-version such as 2.1.0",
             app + [self.runtime_zip, "--msix", "--app-version", "2.1.0"]),
        ]
        for refused, advice, followed in cases:
            with self.subTest(advice):
                shutil.rmtree(self.out, ignore_errors=True)
                self.refused(advice, *refused)
                result = self.pack(*followed)
                self.assertEqual(result.returncode, 0, result.stderr)

    def test_what_makers_met(self):
        app = self.path("My Tool")
        write(os.path.join(app, "firstrun.py"), "print('tool')\n")
        write(os.path.join(app, ".gitattributes"), "* text=auto\n")
        # A previous pack's outputs in the default folder, SBOM included.
        for old in ("dist/My Tool-1.0-win64.zip.cdx.json", "dist/My Tool-1.0-win64.msi"):
            write(os.path.join(app, old), "{}")
        write(os.path.join(app, "setup.exe"), b"MZ" + bytes(6_000_000))

        def pack(out, *options):
            result = self.pack("--python-zip", self.runtime_zip, app, "--out",
                               os.path.join(app, out), *options)
            self.assertEqual(result.returncode, 0, result.stderr)
            with zipfile.ZipFile(os.path.join(app, out, "My.Tool-1.1.0-win64.zip")) as z:
                return result, [n.split("/", 1)[1] for n in z.namelist()]

        first, _ = pack("out1")
        # The second pack finds the first's outputs by what they are, under
        # a folder name no rule knows.
        second, shipped = pack("out2", "-q")
        self.assertEqual([n for n in shipped if not n.startswith("python/")],
                         ["Harbor-Lantern.exe", "firstrun.py", "setup.exe"])
        self.assertIn("setup.exe at the top of the folder My Tool", first.stderr)
        # Quiet: warnings alone, as pip's and uv's -q.
        self.assertEqual(second.stdout, "")
        self.assertEqual(second.stderr.count("harbor-lantern: warning:"),
                         len(second.stderr.splitlines()))

    def test_dependencies_from_a_wheel_folder(self):
        wheels = self.path("wheels")
        make_wheel(wheels, "tidy", "py3-none-any", {"tidy/__init__.py": "def main(): pass\n"},
                   scripts=True)
        make_wheel(wheels, "fast", "cp312-cp312-win_amd64", {"fast/__init__.py": ""})
        make_wheel(wheels, "oldabi", "cp311-cp311-win_amd64", {"oldabi/__init__.py": ""})
        make_wheel(wheels, "unixonly", "cp312-cp312-manylinux_2_17_x86_64",
                   {"unixonly/__init__.py": ""})
        requirements = write(self.path("requirements.txt"), "tidy\nfast\n")
        archive, _ = self.packed("--python-zip", self.runtime_zip, self.app,
                                 "--requirements", requirements, "--wheels", wheels)
        names = list(archive)
        site = "app-1.1.0/python/Lib/site-packages/"
        self.assertIn(site + "tidy/__init__.py", names)
        self.assertIn(site + "fast/__init__.py", names)
        self.assertEqual([n for n in names if n.endswith(".pyc") or "/bin/" in n], [])
        self.assertTrue(archive["app-1.1.0/python/python312._pth"].decode()
                        .endswith("..\r\nLib\\site-packages\r\nimport site\r\n"))
        packed = os.path.join(self.out, "app-1.1.0-win64.zip")
        first = read(packed)
        self.packed("--python-zip", self.runtime_zip, self.app,
                    "--requirements", requirements, "--wheels", wheels)
        self.assertEqual(read(packed), first)

        self.clear_out()
        for wanted in ("oldabi", "unixonly"):
            with self.subTest(wanted):
                write(requirements, wanted + "\n")
                self.refused(f"no wheel of {wanted} for CPython 3.12 on Windows x64",
                             "--python-zip", self.runtime_zip, self.app,
                             "--requirements", requirements, "--wheels", wheels)

    def test_pyproject_gives_the_defaults(self):
        wheels = self.path("wheels")
        make_wheel(wheels, "tidy", "py3-none-any", {"tidy/__init__.py": ""})
        write(self.path("app/pyproject.toml"),
              '[project]\nname = "Tally"\nversion = "2.1"\ndependencies = ["tidy"]\n')
        archive, name = self.packed("--python-zip", self.runtime_zip, self.app,
                                    "--wheels", wheels)
        self.assertEqual(name, "Tally-2.1-win64.zip")
        self.assertIn("Tally-2.1/python/Lib/site-packages/tidy/__init__.py",
                      list(archive))
        self.clear_out()
        archive, name = self.packed("--python-zip", self.runtime_zip, self.app,
                                    "--wheels", wheels, "--name", "Other", "--app-version", "3")
        self.assertEqual(name, "Other-3-win64.zip")

    def test_tool_table_and_the_command_line_over_it(self):
        wheels = self.path("app/vendor")
        make_wheel(wheels, "tidy", "py3-none-any", {"tidy/__init__.py": ""})
        write(self.path("app/runtime.zip"), read(self.runtime_zip))
        write(self.path("app/pyproject.toml"),
              '[project]\nname = "Tally"\ndynamic = ["version"]\ndependencies = ["tidy"]\n'
              '[tool.harbor-lantern]\npython-zip = "runtime.zip"\nwheels = "vendor"\n'
              'python = "3.99"\nout = "../table-out"\n')
        # From the app's own folder, as makers run it: the zip goes to the
        # table's out, and the runtime given here replaces the table's.
        result = self.pack(cwd=self.app)
        self.assertIn("name the Windows Python runtime once", result.stderr)
        self.out = self.path("table-out")
        result = subprocess.run(
            [sys.executable, "-m", "harbor_lantern", "pack", "--python-own-build",
             "--bytecode", "sources", "--python-zip",
             self.runtime_zip], env=packer_env(self.tool), cwd=self.app,
            capture_output=True, text=True, timeout=120)
        self.assertEqual(result.returncode, 0, result.stderr)
        with zipfile.ZipFile(self.path("table-out/Tally-1.1.0-win64.zip")) as archive:
            names = archive.namelist()
        self.assertIn("Tally-1.1.0/python/Lib/site-packages/tidy/__init__.py", names)
        self.assertIn("Tally-1.1.0/vendor/tidy-1.0-py3-none-any.whl", names)

        self.clear_out()
        write(self.path("app/pyproject.toml"), '[tool.harbor-lantern]\nicon_file = "a"\n')
        self.refused("has no key icon_file; the keys are python, arch, python-zip",
                     self.app, "--python-zip", self.runtime_zip)

    def test_only_what_belongs_in_the_zip(self):
        outside = self.path("elsewhere")
        write(os.path.join(outside, "pyvenv.cfg"), "home = /usr/bin\n")
        os.symlink(outside, self.path("app/linked-env"))
        for relative in (".venv/pyvenv.cfg", ".venv/lib/site.py", ".tox/py/log.txt",
                         ".mypy_cache/x.json", "dist/Harbor-Lantern-1.0-win64.zip",
                         "dist/Harbor-Lantern-1.0-win64.zip.sha256", "dist/notes.txt",
                         "build/out.o", "run.log", "keep.log", "docs/guide.md",
                         "data/big.bin", "data/small.bin"):
            write(self.path("app/" + relative), "x")
        os.symlink("/usr/bin/python3", self.path("app/.venv/python"))
        write(self.path("app/.gitignore"), "build/\n*.log\n!keep.log\n")
        write(self.path("app/data/.gitignore"), "big.bin\n")
        write(self.path("app/pyproject.toml"), "[tool.harbor-lantern]\n"
              'exclude = ["docs/"]\n')
        result = self.pack("--python-zip", self.runtime_zip, self.app)
        self.assertEqual(result.returncode, 0, result.stderr)
        with zipfile.ZipFile(os.path.join(self.out, "app-1.1.0-win64.zip")) as archive:
            shipped = sorted(n.split("/", 1)[1] for n in archive.namelist()
                             if not n.split("/", 1)[1].startswith("python/"))
        self.assertEqual(shipped, [
            "Harbor-Lantern.exe", "data/small.bin",
            "data/words.txt", "dist/notes.txt", "empty/", "firstrun.py", "helper.py",
            "keep.log"])
        self.assertIn("left out 16 files that do not belong in the zip: .git/HEAD, "
                      ".gitignore, .mypy_cache/x.json, .tox/py/log.txt, build/out.o and 11 "
                      "more, which --verbose names (--exclude leaves out more)",
                      result.stdout)
        self.assertIn("git was not asked what to leave out (it is not in a git work "
                      "tree)", result.stdout)
        # A folder emptied of the packer's old zips is not packed; one the
        # maker made empty still is.
        self.clear_out()
        os.remove(self.path("app/dist/notes.txt"))
        result = self.pack("--python-zip", self.runtime_zip, self.app, "--verbose")
        with zipfile.ZipFile(os.path.join(self.out, "app-1.1.0-win64.zip")) as archive:
            self.assertNotIn("app-1.1.0/dist/", archive.namelist())
            self.assertIn("app-1.1.0/empty/", archive.namelist())
        self.assertIn("left out data/big.bin (ignored by git)\n", result.stdout)
        self.assertIn("left out dist/Harbor-Lantern-1.0-win64.zip (the pack's output)\n",
                      result.stdout)
        self.clear_out()
        os.symlink(self.path("secret.txt"), self.path("app/key.txt"))
        self.refused("put a copy of what it names in its place, or leave it out "
                     "(--exclude key.txt)", "--python-zip", self.runtime_zip, self.app)
        self.pack("--python-zip", self.runtime_zip, self.app, "--exclude", "key.txt")
        self.assertTrue(os.listdir(self.out))

    def test_pyproject_mistakes_are_one_line(self):
        cases = [
            ('name = "T"\nversion = "1"\ndepenencies = ["tidy"]\n',
             "[project] must not contain {'depenencies'} properties"),
            ('name = "T"\nversion = 2\n', "[project] version must be string"),
            ('name = "T"\nversion = "1"\nrequires-python = ">>3"\n',
             "[project] requires-python must be pep508-versionspec"),
            ('name = "T"\nversion = "1"\ndependencies = ["a b c"]\n',
             "[project] dependencies[0] must be pep508"),
        ]
        for project, message in cases:
            with self.subTest(message=message):
                write(self.path("app/pyproject.toml"), "[project]\n" + project)
                self.refused(f"{os.path.join(self.app, 'pyproject.toml')}: {message}",
                             "--python-zip", self.runtime_zip, self.app)

    def test_windowed_from_the_table(self):
        runtime = self.make_runtime_zip("w.zip", extra=[("pythonw.exe", fake_pe(0x8664))])
        write(self.path("app/pyproject.toml"), "[tool.harbor-lantern]\nwindowed = true\n")
        archive, _ = self.packed("--python-zip", runtime, self.app)
        self.assertEqual(archive["app-1.1.0/Harbor-Lantern.exe"],
                         read(self.exe_windowed))
        self.clear_out()
        self.refused("has no pythonw.exe, which a windowed app starts",
                     "--python-zip", self.runtime_zip, self.app)

    def test_only_imports_that_reach_tkinter_are_warned(self):
        wheels = self.path("wheels")
        make_wheel(wheels, "guikit", "py3-none-any",
                   {"guikit/__init__.py": "", "guikit/windows.py": "import tkinter\n"})
        # The runtime is the maker's zip: Tcl/Tk comes from a package they name.
        remedy = ("add --tkinter-from with python.org's full package of CPython 3.12 (or a "
                  "Windows Python folder of that release).\n")
        own = ("harbor-lantern: warning: gui/window.py imports tkinter, which the "
               "embeddable runtime lacks: " + remedy)
        cases = [
            # (what firstrun.py imports, whether the app has gui/window.py, the warning)
            ("gui.window", True, own),
            # Loaded by name, say from a config file: still the app's own.
            ("os", True, own),
            ("guikit.windows", False, "harbor-lantern: warning: the dependency guikit 1.0 "
             "imports tkinter (in guikit/windows.py), which the embeddable runtime lacks: "
             + remedy),
            # As pillow is used through PIL.Image alone: ImageTk is never reached.
            ("guikit", False, ""),
        ]
        for imported, gui, warning in cases:
            with self.subTest(imported):
                shutil.rmtree(self.out, ignore_errors=True)
                shutil.rmtree(self.path("app/gui"), ignore_errors=True)
                if gui:
                    write(self.path("app/gui/__init__.py"), "")
                    write(self.path("app/gui/window.py"), "import os\nfrom tkinter import ttk\n")
                write(self.path("app/firstrun.py"), f"import {imported}\n")
                result = self.pack("--python-zip", self.runtime_zip, self.app,
                                   "--wheels", wheels)
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertEqual(result.stderr, warning)

    def test_the_walk_remembers_only_what_is_unchanged(self):
        """Warm packs take what each module imports from the cache: an app's
        module by its source, a dependency's by its RECORD."""
        wheels = self.path("remembered")
        steps = [  # (firstrun.py, kit's version and __init__.py, the missing modules said)
            ("import kit\n", ("1.0", "import os\n"), []),
            ("import kit\nimport gone\n", ("1.0", "import os\n"), ["gone"]),
            ("import kit\n", ("1.0", "import os\n"), []),
            ("import kit\n", ("2.0", "import vanished\n"), ["vanished"]),
        ]
        for firstrun, (version, kit), missing in steps:
            with self.subTest(firstrun=firstrun, kit=version):
                shutil.rmtree(wheels, ignore_errors=True)
                make_wheel(wheels, "kit", "py3-none-any", {"kit/__init__.py": kit},
                           version=version)
                write(self.path("app/firstrun.py"), firstrun)
                result = self.pack("--python-zip", self.runtime_zip, self.app,
                                   "--wheels", wheels)
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertEqual(re.findall(r"import (\w+): no module", result.stderr),
                                 missing)

    def test_many_of_a_kind_are_one_line(self):
        app = self.path("many")
        write(os.path.join(app, "firstrun.py"), "".join(f"import gone{i}\n" for i in range(7)))
        for i in range(7):
            write(os.path.join(app, "broken", f"m{i}.py"), "def (:\n")
        for options, count in (((), 2), (("--verbose",), 14)):
            with self.subTest(options=options):
                shutil.rmtree(self.out, ignore_errors=True)
                result = self.pack("--python-zip", self.runtime_zip, app, *options)
                self.assertEqual(result.returncode, 0, result.stderr)
                said = [line for line in result.stderr.splitlines()
                        if "broken/" in line or "import" in line]
                self.assertEqual(len(said), count, said)
        self.assertRegex(said[0], r"broken/m0.py, line 1, column \d+: invalid syntax")
        result = self.pack("--python-zip", self.runtime_zip, app)
        self.assertRegex(result.stderr, r"7 modules do not compile for CPython 3.12"
                         r"( as CPython 3.\d+ reads them)?: broken/m0.py, line 1")
        self.assertIn("7 imports cannot be satisfied on the user's PC: firstrun.py, line 1: "
                      "import gone0", result.stderr)
        self.assertIn("; and 4 more (--verbose names each", result.stderr)

    def test_imports_the_users_pc_cannot_satisfy(self):
        write(self.path("app/firstrun.py"), (
            "import sys\nimport helper\nimport idlelib\nimport nothere\n"
            "try:\n    import fancy\nexcept ImportError:\n    fancy = None\n"
            "if sys.platform != 'win32':\n    import fcntl\n"
            "if sys.platform.startswith('linux') or sys.version_info < (3, 8):\n"
            "    import backport\nelse:\n    from pkg import inner\n"
            "from typing import TYPE_CHECKING\nif TYPE_CHECKING:\n    import stubs\n"
            "import harbourpkg\n"))
        write(self.path("app/pkg/__init__.py"), "from . import inner\nfrom .inner import x\n")
        write(self.path("app/pkg/inner.py"), "import termios\nx = 1\n")
        write(self.path("app/src/harbourpkg/__init__.py"), "")
        write(self.path("app/broken.py"), "def f(:\n    pass\n")
        # A runtime whose syntax the packer's own Python reads.
        runtime = self.make_runtime_zip("python-3.11.9-embed-amd64.zip", dll="python311.dll")
        result = self.pack("--python-zip", runtime, self.app)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(result.stderr.replace("harbor-lantern: warning: ", "").splitlines(), [
            "broken.py, line 1, column 7: invalid syntax: the module does not compile for "
            "CPython 3.11.",
            "firstrun.py, line 3: import idlelib: idlelib is not in the embeddable runtime "
            "(--strict refuses to pack)",
            "firstrun.py, line 4: import nothere: no module nothere in the zip: add it to "
            "the dependencies (--strict refuses to pack)",
            "firstrun.py, line 18: import harbourpkg: harbourpkg is in src/ and the project "
            "is not built (give it a build system) (--strict refuses to pack)",
            "pkg/inner.py, line 1: import termios: termios exists on Unix only (--strict "
            "refuses to pack)"])
        self.clear_out()
        # A dependency is read as Python runs it on import: its optional
        # packages wait in functions, handlers and conditions of its own.
        wheels = self.path("wheels")
        make_wheel(wheels, "optkit", "py3-none-any", {"optkit/__init__.py": (
            "HAVE = False\nif HAVE:\n    import fastopt\n"
            "def plot():\n    import plotopt\n"
            "try:\n    import json\nexcept ImportError:\n    import simplejson\n"
            "import needed\n"),
            # As pywin32 adds win32 and win32/lib to the path.
            "optkit.pth": "# its folders\noptkit_extra\n", "optkit_extra/extramod.py": ""})
        write(self.path("app/helper.py"), "import optkit\nimport extramod\n")
        result = self.pack("--python-zip", runtime, self.app, "--wheels", wheels)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertIn("warning: python/Lib/site-packages/optkit/__init__.py, line 10: "
                      "import needed: no module needed in the zip", result.stderr)
        for optional in ("fastopt", "plotopt", "simplejson", "extramod"):
            self.assertNotIn(optional, result.stderr)
        write(self.path("app/helper.py"), "VALUE = 1\n")
        self.clear_out()
        os.remove(self.path("app/broken.py"))
        self.refused("4 imports cannot be satisfied on the user's PC (--strict): "
                     "firstrun.py, line 3: import idlelib", "--python-zip", runtime,
                     self.app, "--strict")
        write(self.path("app/firstrun.py"), "import helper\nprint('a' 'b\n")
        self.refused("firstrun.py, line 2, column 11: unterminated string literal "
                     "(detected at line 2): the start does not compile for CPython 3.11",
                     "--python-zip", runtime, self.app)

    def test_output_folder_inside_the_app_is_left_out(self):
        self.packed("--python-zip", self.runtime_zip, self.app)
        os.replace(self.out, self.path("app/dist"))
        self.out = self.path("app/dist")
        archive, _ = self.packed("--python-zip", self.runtime_zip, self.app)
        self.assertEqual([n for n in archive if "/dist/" in n], [])

    def app_entries(self, *options, env=None):
        """(the app's own entries in the zip, the pack's output)."""
        result = subprocess.run(
            [sys.executable, "-m", "harbor_lantern", "pack",
             "--python-own-build", "--bytecode", "sources",
             "--out", self.out, *options], env=env or packer_env(self.tool),
            capture_output=True, text=True, timeout=120)
        self.assertEqual(result.returncode, 0, result.stderr)
        [name] = [n for n in os.listdir(self.out) if n.endswith(".zip")]
        with zipfile.ZipFile(os.path.join(self.out, name)) as archive:
            entries = {n.split("/", 1)[1]: archive.read(n) for n in archive.namelist()}
        self.clear_out()
        # What the packer declares of the zip names no path of this machine.
        for declared in ("sbom.cdx.json", "THIRD-PARTY-NOTICES.txt"):
            self.assertNotIn(self.root.encode(), entries.pop(declared))
        return {n: data for n, data in entries.items()
                if not n.startswith("python/") and n != "Harbor-Lantern.exe"}, result.stdout

    def test_what_git_ignores_in_a_repository_never_ships(self):
        """The app two levels inside a repository, whose root .gitignore,
        info/exclude and the maker's excludes file each name some of it."""
        repo, app = self.path("repo"), self.path("repo/apps/tally")
        git = ["git", "-C", repo, "-c", "user.name=m", "-c", "user.email=m@example.com"]
        subprocess.run(["git", "init", "-q", repo], check=True)
        write(f"{repo}/.gitignore", "secrets.env\ndebug.log\nbuild/\n*.csv\n")
        write(f"{repo}/.git/info/exclude", "local.txt\n")
        subprocess.run(git + ["config", "core.excludesFile", write(
            self.path("global-ignore"), "*.tmp\n")], check=True)
        for relative in ("firstrun.py", "secrets.env", "debug.log", "build/out.bin",
                         "data/private.csv", "data/shipped.csv", "local.txt",
                         "scratch.tmp", "tally/__init__.py", "tally/version.py"):
            write(f"{app}/{relative}", relative)
        write(f"{app}/.gitignore", "tally/version.py\n")
        runtime = self.path("runtime dir")
        with zipfile.ZipFile(self.runtime_zip) as archive:
            archive.extractall(runtime)
        write(f"{app}/pyproject.toml", f'[tool.harbor-lantern]\npython-dir = "{runtime}"\n')
        # Tracked, so shipped, though a pattern names it.
        subprocess.run(git + ["add", "-f", "apps/tally/data/shipped.csv"], check=True)
        subprocess.run(git + ["commit", "-q", "-m", "a"], check=True)
        status = subprocess.run(git + ["status", "--ignored", "--porcelain", "-uall"],
                                capture_output=True, text=True, check=True).stdout
        ignored = {line[3:].removeprefix("apps/tally/") for line in status.splitlines()
                   if line.startswith("!! ")}
        self.assertEqual(ignored, {"secrets.env", "debug.log", "build/out.bin",
                                   "data/private.csv", "local.txt", "scratch.tmp",
                                   "tally/version.py"})
        shipped, said = self.app_entries(app)
        self.assertEqual(sorted(shipped), ["data/shipped.csv", "firstrun.py",
                                           "tally/__init__.py"])
        self.assertIn("left out 8 files that do not belong in the zip: .gitignore, "
                      "build/out.bin, data/private.csv, debug.log, local.txt and 3 more, "
                      "which", said)
        # No entry holds this machine's path to the runtime.
        with zipfile.ZipFile(self.runtime_zip) as archive:
            runtime_entries = {n: archive.read(n) for n in archive.namelist()}
        self.assertFalse([n for n, data in shipped.items() if runtime.encode() in data])
        self.assertFalse([n for n, data in runtime_entries.items()
                          if runtime.encode() in data])
        # One module left out alone is named by its path.
        os.remove(f"{app}/pyproject.toml")
        for relative in ("secrets.env", "debug.log", "build/out.bin", "data/private.csv",
                         "local.txt", "scratch.tmp"):
            os.remove(f"{app}/{relative}")
        _, said = self.app_entries(app, "--python-dir", runtime)
        self.assertIn("left out 2 files that do not belong in the zip: "
                      ".gitignore, tally/version.py (--exclude", said)
        # An app in a folder git ignores as a whole is packed as asked.
        write(f"{repo}/.gitignore", "apps/\n")
        shipped, said = self.app_entries(app, "--python-dir", runtime)
        self.assertEqual(sorted(shipped), ["build/", "data/shipped.csv",
                                           "firstrun.py", "tally/__init__.py"])
        self.assertIn("git ignores the app folder itself: packed as asked", said)
        write(f"{repo}/.gitignore", "secrets.env\ndebug.log\nbuild/\n*.csv\n")
        # Without git, the .gitignore files up to the repository's root, as
        # the packer reads them: what git tracks cannot be told.
        shipped, said = self.app_entries(app, "--python-dir", runtime, env=packer_env(
            self.tool, PATH=os.path.dirname(self.path("no-git/x"))))
        self.assertEqual(sorted(shipped), ["firstrun.py", "tally/__init__.py"])
        self.assertIn("git was not asked what to leave out (there is no git on PATH)",
                      said)

    def test_private_files_never_ship_unless_included(self):
        key = "-----BEGIN OPENSSH PRIVATE KEY-----\nb3Blbn\n-----END OPENSSH PRIVATE KEY-----\n"
        certificate = "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n"
        cases = [
            # (file, content, ships)
            (".env", "TOKEN=1", False),
            (".env.production", "TOKEN=1", False),
            ("config/.env.example", "TOKEN=", True),
            ("id_rsa", key, False),
            ("id_rsa.pub", "ssh-rsa AAAA", True),
            ("keys/ID_ED25519", key, False),
            (".netrc", "machine x login y password z", False),
            (".pypirc", "[pypi]\npassword = pypi-x", False),
            ("signing/maker.pfx", "\x30\x82", False),
            ("signing/maker.p12", "\x30\x82", False),
            ("certs/bundle.pem", certificate, True),
            ("certs/server.pem", certificate + key, False),
            ("certs/server.key", key, False),
            (".npmrc", "//registry.npmjs.org/:_authToken=npm_x\n", False),
            ("web/.npmrc", "registry=https://registry.npmjs.org/\n", True),
        ]
        for relative, content, _ in cases:
            write(self.path("app/" + relative), content)
        shipped, said = self.app_entries(
            "--python-zip", self.runtime_zip, self.app, "--include", ".env.example")
        for relative, _, ships in cases:
            with self.subTest(relative):
                self.assertEqual(relative in shipped, ships)
        self.assertIn("left out 11 private files: .env, .env.production, .netrc, "
                      ".npmrc, .pypirc, certs/server.key, certs/server.pem, id_rsa, "
                      "keys/ID_ED25519, signing/maker.p12, signing/maker.pfx (", said)

    def test_a_compiled_project_from_its_own_windows_wheel(self):
        """Built elsewhere for Windows and put in --wheels: taken, not built
        (its backend is not even there to build it)."""
        project = self.path("fastcalc")
        write(os.path.join(project, "pyproject.toml"),
              '[build-system]\nrequires = ["no-such-backend==9"]\n'
              'build-backend = "no_such_backend"\n[project]\nname = "FastCalc"\n'
              'version = "1.0"\n[project.scripts]\nfastcalc-cli = "fastcalc:main"\n')
        write(os.path.join(project, "fastcalc", "__init__.py"), "")
        wheels = self.path("wheels")
        make_wheel(wheels, "fastcalc", "cp312-cp312-win_amd64",
                   {"fastcalc/__init__.py": "def main():\n    import nosuchlib\n",
                    "fastcalc/_speed.pyd": "MZ"}, scripts=True)
        make_wheel(wheels, "fastcalc", "cp311-cp311-win_amd64", {}, version="2.0")
        result = self.pack("--python-zip", self.runtime_zip, project, "--wheels", wheels)
        self.assertEqual(result.returncode, 0, result.stderr)
        # The project's own modules are read as the app's: all their imports.
        self.assertEqual(result.stderr, "harbor-lantern: warning: python/Lib/site-packages/"
                         "fastcalc/__init__.py, line 2: import nosuchlib: no module "
                         "nosuchlib in the zip: add it to the dependencies (--strict "
                         "refuses to pack)\n")
        [name] = [n for n in os.listdir(self.out) if n.endswith(".zip")]
        with zipfile.ZipFile(os.path.join(self.out, name)) as packed:
            archive = {n: packed.read(n) for n in packed.namelist()}
        self.assertEqual(name, "FastCalc-1.0-win64.zip")
        self.assertIn("FastCalc-1.0/python/Lib/site-packages/fastcalc/_speed.pyd", archive)
        self.assertIn(b"from fastcalc import main", archive["FastCalc-1.0/firstrun.py"])

    def test_progress_on_a_terminal_and_nowhere_else(self):
        with open(self.path("app/data/noise.bin"), "wb") as f:
            f.write(os.urandom(120 << 20))
        for label, terminal, options in (("terminal", True, ()), ("pipe", False, ()),
                                         ("quiet", True, ("--quiet",))):
            with self.subTest(label):
                shutil.rmtree(self.out, ignore_errors=True)
                command = [sys.executable, "-m", "harbor_lantern", "pack",
                           "--python-own-build", "--bytecode",
                           "sources", "--out", self.out, "--python-zip", self.runtime_zip,
                           self.app, *options]
                env = packer_env(self.tool)
                if terminal:
                    parent, child = pty.openpty()
                    process = subprocess.Popen(command, env=env, stdout=child, stderr=child,
                                               stdin=subprocess.DEVNULL)
                    os.close(child)
                    said = b""
                    while True:
                        try:
                            chunk = os.read(parent, 65536)
                        except OSError:  # the terminal's other end is closed
                            break
                        if not chunk:
                            break
                        said += chunk
                    os.close(parent)
                    self.assertEqual(process.wait(), 0, said)
                    said = said.decode()
                else:
                    result = subprocess.run(command, env=env, capture_output=True, text=True)
                    self.assertEqual(result.returncode, 0, result.stderr)
                    said = result.stdout + result.stderr
                readings = said.count("\rwriting the zip: ")
                if label == "terminal":
                    self.assertGreaterEqual(readings, 3, said)
                    self.assertIn("of 125.8 MB", said)
                else:
                    self.assertEqual((readings, "\r" in said.replace("\r\n", "")), (0, False),
                                     said)
                self.assertEqual(("wrote " in said, "left out" in said),
                                 (label != "quiet",) * 2)

    def clear_out(self):
        for old in os.listdir(self.out):
            os.remove(os.path.join(self.out, old))

    def refused(self, message, *options):
        result = self.pack(*options)
        self.assertNotEqual(result.returncode, 0)
        self.assertIn(message, result.stderr)
        self.assertEqual(len(result.stderr.strip().splitlines()), 1, result.stderr)
        self.assertFalse(os.path.isdir(self.out) and os.listdir(self.out))

    def test_refusals_write_no_zip(self):
        zip_ = ["--python-zip", self.runtime_zip]
        app = [self.app]
        outside = write(self.path("secret.txt"), "secret")
        linked_app = self.path("linked")
        write(os.path.join(linked_app, "firstrun.py"))
        os.symlink(outside, os.path.join(linked_app, "key.txt"))
        linked_runtime = self.path("linked-runtime")
        write(os.path.join(linked_runtime, "python.exe"), fake_pe(0x8664))
        os.symlink(self.root, os.path.join(linked_runtime, "Lib"))
        for label, top_entry in (("python-entry", "python/x.py"),
                                 ("exe-entry", "Harbor-Lantern.exe")):
            write(self.path(f"{label}/firstrun.py"))
            write(self.path(f"{label}/{top_entry}"))
        write(self.path("display-name/firstrun.py"))
        write(self.path("display-name/pyproject.toml"),
              '[project]\nname = "Native Mix"\nversion = "1"\n')
        cases = [
            ("no runtime, no index", app, "no runtime named, so the newest CPython: "
             "cannot read the index http://127.0.0.1:9/index.json"),
            ("two runtimes", zip_ + ["--python-dir", self.app] + app,
             "name the Windows Python runtime once"),
            ("no python.exe", ["--python-dir", self.app] + app, "has no python.exe"),
            ("windowed and a console tool", zip_ + app + ["--windowed", "--console-tool"],
             "--windowed and --console-tool: an app is either double-clicked"),
            ("32-bit", ["--python-zip", self.make_runtime_zip("x86.zip", 0x14C)] + app,
             "32-bit (x86) runtime"),
            ("no version", ["--python-zip", self.make_runtime_zip("v.zip", dll="py.dll")]
             + app, "python3XY.dll"),
            ("entry with ..", ["--python-zip", self.make_runtime_zip(
                "dots.zip", extra=[("../evil.txt", b"x")])] + app, "points outside"),
            ("absolute entry", ["--python-zip", self.make_runtime_zip(
                "abs.zip", extra=[("/etc/evil", b"x")])] + app, "points outside"),
            ("not a zip", ["--python-zip", outside] + app, "cannot be read as a zip"),
            ("no firstrun.py", zip_ + [self.path("app/data")],
             "has no firstrun.py"),
            ("python at the top", zip_ + [self.path("python-entry")],
             "entry named python"),
            ("launcher at the top", zip_ + [self.path("exe-entry")],
             "entry named Harbor-Lantern.exe"),
            ("link out of the app", zip_ + [linked_app], "outside"),
            ("link out of the runtime", ["--python-dir", linked_runtime] + app, "outside"),
            ("script missing", zip_ + ["--firstrun", self.path("nope.py")], "is not a file"),
            ("bad name", zip_ + app + ["--name", "../up"], "--name ../up cannot name"),
            ("zip in the app itself", zip_ + app + ["--out", self.app], "itself"),
            ("python and arch", ["--python", "3.12", "--arch", "x86"] + app,
             "--arch x86 is not an architecture"),
            ("windowed without pythonw", zip_ + app + ["--windowed"],
             "has no pythonw.exe, which a windowed app starts: use the official "
             "embeddable runtime, or leave out --windowed."),
            ("arch of a zip", zip_ + app + ["--arch", "arm64"],
             "is a runtime for x64, not for --arch arm64"),
            ("tkinter from a runtime", zip_ + app + ["--tkinter-from", self.runtime_zip],
             "has no DLLs\\_tkinter.pyd"),
            ("tkinter of another build", zip_ + app + ["--tkinter-from", self.make_runtime_zip(
                "arm.zip", extra=[("DLLs/_tkinter.pyd", fake_pe(0xAA64))])],
             "is tkinter for CPython (unknown) on arm64, and --python-zip"),
            ("tkinter from files and the index", app + ["--python", "3.12",
                                                        "--tkinter-from", self.app],
             "with --python, Tcl/Tk comes from the index's full package"),
            ("tkinter without a source", zip_ + app + ["--tkinter"],
             "name python.org's full package of the same release with --tkinter-from"),
            ("winget without an installer", zip_ + app + ["--winget", "https://example.invalid/"],
             "winget installs an MSI or a signed MSIX; add --msi, or --msix with signing."),
            ("a display name as the project's", zip_ + [self.path("display-name")],
             "[project] name must be pep508-identifier: fix it ([project] name is the "
             "distribution's name; a name to show, with spaces, goes in "
             "[tool.harbor-lantern] name)"),
            ("winget over http", zip_ + app + ["--msix", "--winget", "http://example.invalid/"],
             "is not an https:// address"),
            ("msix identity", zip_ + app + ["--msix", "--msix-identity", "a b"],
             "--msix-identity a b cannot be an MSIX identity"),
            ("msix publisher", zip_ + app + ["--msix", "--msix-publisher", "Tally"],
             "--msix-publisher Tally is not a distinguished name"),
            ("msix version", zip_ + app + ["--msix", "--app-version", "nightly"],
             "the version 'nightly' cannot be an MSIX's"),
        ]
        for label, options, message in cases:
            with self.subTest(label):
                self.refused(message, *options)


if __name__ == "__main__":
    unittest.main()
