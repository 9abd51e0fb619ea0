"""Apps as makers lay them out, packed with no options beyond the runtime and
started under Wine: real sdists from the package index (tabulate 0.9.0,
its version from setuptools_scm, its start from [project.scripts]; yt-dlp
2025.12.8 and its optional dependencies), Poetry's
src/ layout (rich-cli 1.8.0, with its dependencies) and a hatch-vcs project
in a git checkout whose version comes from its tag. Pinned; skipped loudly
without the index."""
import os
import re
import shutil
import struct
import subprocess
import sys
import tarfile
import tempfile
import unittest
import urllib.request
import zipfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tools"))
sys.path.insert(0, os.path.join(HERE, ".."))
from stage_package import packer_env, stage  # noqa: E402
from test_package import make_wheel, write  # noqa: E402
import real_runtimes  # noqa: E402
from wine import WINE  # noqa: E402

LAUNCHER = os.environ["HL_LAUNCHER"]
WINDOWED = os.environ["HL_WINDOWED_LAUNCHER"]
RUNTIME = os.environ.get("HL_REAL_RUNTIME", "")
TIMEOUT = 600

HATCH_PROJECT = """\
[build-system]
requires = ["hatchling==1.27.0", "hatch-vcs==0.4.0"]
build-backend = "hatchling.build"

[project]
name = "mytool"
dynamic = ["version"]
requires-python = ">=3.7"

[project.scripts]
mytool = "mytool.cli:main"

[project.gui-scripts]
mytool-gui = "mytool.cli:main"

[tool.hatch.version]
source = "vcs"

[tool.hatch.build.hooks.vcs]
version-file = "mytool/_version.py"
"""


def setUpModule():
    try:
        urllib.request.urlopen("https://pypi.org/simple/tabulate/", timeout=15).close()
    except OSError as error:
        raise unittest.SkipTest(f"!!! THE PACKAGE INDEX https://pypi.org CANNOT BE REACHED "
                                f"({error}): real projects were not packed !!!")


def tree(folder):
    """Every path under folder, each file with its bytes."""
    found = {}
    for parent, dirs, files in os.walk(folder):
        found.update((os.path.relpath(os.path.join(parent, d), folder), None) for d in dirs)
        for name in files:
            with open(os.path.join(parent, name), "rb") as f:
                found[os.path.relpath(os.path.join(parent, name), folder)] = f.read()
    return found


def subsystem(exe):
    """The PE optional header's subsystem: 2 windowed, 3 console."""
    return struct.unpack_from("<H", exe, struct.unpack_from("<I", exe, 0x3C)[0] + 92)[0]


class Projects(unittest.TestCase):
    def setUp(self):
        if not os.path.isfile(RUNTIME):
            self.skipTest("no real CPython runtime beside the checkout (../shared/runtimes)")
        self.root = tempfile.mkdtemp(prefix="hl-projects-")
        self.addCleanup(shutil.rmtree, self.root, True)
        self.tool = stage(os.path.join(self.root, "tool"), {"x64/console.exe": LAUNCHER,
                                                            "x64/windowed.exe": WINDOWED})

    def pack(self, app, *options, runtime=("--python-zip", RUNTIME)):
        out = os.path.join(self.root, "out")
        shutil.rmtree(out, ignore_errors=True)
        result = subprocess.run(
            [sys.executable, "-m", "harbor_lantern", "pack", *runtime, "--bytecode",
             "sources", "--out", out, *options], cwd=app, capture_output=True, text=True,
            env=packer_env(self.tool, HARBOR_LANTERN_CACHE=os.path.join(self.root, "c")),
            timeout=TIMEOUT)
        zips = [n for n in os.listdir(out) if n.endswith(".zip")] if os.path.isdir(out) \
            else []
        return result, zips

    def real(self, name):
        """python.org's runtime of that name, or the test skipped, loudly."""
        try:
            return real_runtimes.get(name)
        except real_runtimes.Unreachable as error:
            self.skipTest(real_runtimes.skip_message(error))

    def start(self, packed, *arguments, files=()):
        """Unpacks the zip into a folder with spaces and accents, adds files
        to it, and starts it; (exit status, its standard output)."""
        unpacked = os.path.join(self.root, "Mes t\u00e9l\u00e9chargements")
        shutil.rmtree(unpacked, ignore_errors=True)
        with zipfile.ZipFile(os.path.join(self.root, "out", packed)) as archive:
            archive.extractall(unpacked)
        [bundle] = [os.path.join(unpacked, n) for n in os.listdir(unpacked)]
        for name, text in dict(files).items():
            write(os.path.join(bundle, name), text)
        ran = subprocess.run([*WINE, os.path.join(bundle, "Harbor-Lantern.exe"), *arguments],
                             cwd=bundle, stdin=subprocess.DEVNULL, capture_output=True,
                             timeout=TIMEOUT)
        return ran.returncode, ran.stdout.decode("utf-8", "replace")

    def sdist(self, requirement):
        subprocess.run([sys.executable, "-m", "pip", "download", "-q", "--no-deps",
                        "--no-binary", ":all:", "-d", self.root, requirement], check=True)
        [name] = [n for n in os.listdir(self.root) if n.endswith(".tar.gz")]
        with tarfile.open(os.path.join(self.root, name)) as archive:
            archive.extractall(self.root)
        return os.path.join(self.root, name[:-len(".tar.gz")])

    def test_tabulate_as_its_sdist_unpacks(self):
        app = self.sdist("tabulate==0.9.0")
        before = tree(app)
        result, zips = self.pack(app)
        self.assertEqual(result.returncode, 0, result.stderr)
        # setuptools' build/ is not left in the maker's folder, nor its
        # rewrite of the sdist's own .egg-info.
        self.assertEqual(tree(app), before)
        self.assertEqual(zips, ["tabulate-0.9.0-win64.zip"])
        self.assertIn("is started by its console script tabulate", result.stdout)
        with zipfile.ZipFile(os.path.join(self.root, "out", zips[0])) as archive:
            names = archive.namelist()
        self.assertIn("tabulate-0.9.0/python/Lib/site-packages/tabulate/version.py", names)
        self.assertFalse([n for n in names if n.endswith("direct_url.json")])
        self.assertFalse([n for n in names if n.startswith("tabulate-0.9.0/test/")])
        # The file is read from the launcher's folder, the app's working one.
        code, out = self.start(zips[0], "-f", "grid", "data.txt",
                               files={"data.txt": "a 1\nbb 22\n"})
        self.assertEqual((code, out.replace("\r\n", "\n")), (0, (
            "+----+----+\n| a  |  1 |\n+----+----+\n| bb | 22 |\n+----+----+\n")))

    def test_a_makers_slips_are_said_before_the_user_meets_them(self):
        """A setuptools project: a mistyped script refused, naming what is
        there; a font beside the modules that no rule ships, one line with
        the rule that does."""
        app = os.path.join(self.root, "djtally")
        write(os.path.join(app, "djtally", "__init__.py"), "")
        write(os.path.join(app, "djtally", "main.py"), "def main():\n    print('tally')\n")
        write(os.path.join(app, "djtally", "fonts", "Karten.ttf"), "font")
        write(os.path.join(app, "LICENSE"), "MIT License\n")
        cases = [  # the script, the refusal or the warning
            ("djtally.mian:main", "the script djtally of djtally is 'djtally.mian:main', but "
             "its wheel has no module djtally.mian: it has djtally, djtally.main; fix "
             "[project.scripts]."),
            ("djtally.main:mian", "but djtally.main defines no mian: it defines main; fix "
             "[project.scripts]."),
            ("djtally.main:main", "the built wheel lacks 1 file of the project's package "
             "folders (djtally/fonts/Karten.ttf), which the app cannot then open on the "
             "user's PC: ship them with [tool.setuptools.package-data] \"djtally\" = "
             "[\"fonts/*.ttf\"] (setuptools)."),
        ]
        for script, said in cases:
            with self.subTest(script):
                write(os.path.join(app, "pyproject.toml"), (
                    '[build-system]\nrequires = ["setuptools==75.8.0"]\n'
                    'build-backend = "setuptools.build_meta"\n[project]\nname = "djtally"\n'
                    f'version = "1.0"\nlicense = {{text = "MIT"}}\n'
                    f'[project.scripts]\ndjtally = "{script}"\n'
                    '[tool.setuptools]\npackages = ["djtally"]\n'))
                before = tree(app)
                result, zips = self.pack(app)
                [line] = [line for line in result.stderr.splitlines()
                          if line.startswith(("harbor-lantern: warning:",
                                              "harbor-lantern: error:"))]
                self.assertIn(said, line)
                self.assertEqual((result.returncode, zips), (0, ["djtally-1.0-win64.zip"])
                                 if "lacks" in said else (1, []))
                self.assertEqual(tree(app), before)

    def test_a_hatch_vcs_project_tagged_in_git(self):
        app = os.path.join(self.root, "mytool")
        write(os.path.join(app, "pyproject.toml"), HATCH_PROJECT)
        write(os.path.join(app, ".gitignore"), "mytool/_version.py\n")
        write(os.path.join(app, "mytool", "__init__.py"), "")
        write(os.path.join(app, "mytool", "cli.py"),
              "from mytool._version import __version__\n\n"
              "def main():\n    print('mytool', __version__)\n    return 3\n")
        git = ["git", "-C", app, "-c", "user.name=m", "-c", "user.email=m@example.com"]
        subprocess.run(["git", "init", "-q", app], check=True)
        subprocess.run(git + ["add", "."], check=True)
        subprocess.run(git + ["commit", "-q", "-m", "first"], check=True)
        subprocess.run(git + ["tag", "v2.3.4"], check=True)
        result, zips = self.pack(app)
        self.assertEqual(result.returncode, 1)
        self.assertIn("mytool declares 2 scripts (mytool, mytool-gui): choose the one to "
                      "start with --entry NAME", result.stderr)
        self.assertEqual(zips, [])
        for entry, launcher in (("mytool", LAUNCHER), ("mytool-gui", WINDOWED)):
            with self.subTest(entry):
                result, zips = self.pack(app, "--entry", entry)
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertEqual(zips, ["mytool-2.3.4-win64.zip"])
                with zipfile.ZipFile(os.path.join(self.root, "out", zips[0])) as archive:
                    names = archive.namelist()
                    exe = archive.read("mytool-2.3.4/Harbor-Lantern.exe")
                self.assertIn("mytool-2.3.4/python/Lib/site-packages/mytool/_version.py",
                              names)
                with open(launcher, "rb") as f:
                    self.assertEqual(subsystem(exe), subsystem(f.read()))
        result, zips = self.pack(app, "--entry", "mytool")
        code, out = self.start(zips[0])
        self.assertEqual((code, out.strip()), (3, "mytool 2.3.4"))

    def test_yt_dlp_optional_dependencies_are_optional(self):
        """yt-dlp binds mutagen, yt_dlp_ejs, requests ... under try/except
        ImportError in one module and imports them elsewhere only under a
        test of those bindings: --strict packs it with no word of them."""
        runtime = self.real("python-3.11.9-embed-amd64")
        result, zips = self.pack(self.sdist("yt-dlp==2025.12.8"), "--strict",
                                 runtime=("--python-dir", runtime))
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(zips, ["yt-dlp-2025.12.8-win64.zip"])
        self.assertNotRegex(result.stderr, "mutagen|yt_dlp_ejs|import")

    def test_sympy_and_networkx_leave_what_no_run_needs_home(self):
        """sympy 1.13.3, networkx 3.4.2 and mpmath on CPython 3.13.2, beside a
        dependency that imports its own tests package as it is imported."""
        runtime = self.real("python-3.13.2-embed-amd64")
        wheels = os.path.join(self.root, "wheels")
        subprocess.run([sys.executable, "-m", "pip", "download", "-q", "--no-deps",
                        "--only-binary", ":all:", "--python-version", "3.13", "--platform",
                        "win_amd64", "-d", wheels, "sympy==1.13.3", "networkx==3.4.2",
                        "mpmath==1.3.0"], check=True)
        make_wheel(wheels, "selfish", "py3-none-any", {
            "selfish/__init__.py": "from .tests import check\n",
            "selfish/tests/__init__.py": "from .test_all import check\n",
            "selfish/tests/test_all.py": "def check():\n    return 'checked'\n"})
        requirements = write(os.path.join(self.root, "requirements.txt"),
                             "sympy==1.13.3\nnetworkx==3.4.2\nselfish\n")
        app = os.path.join(self.root, "app")
        write(os.path.join(app, "firstrun.py"),
              "import networkx, selfish, sympy\nx = sympy.symbols('x')\n"
              "print(sympy.integrate(x**2, x), networkx.shortest_path_length("
              "networkx.path_graph(5), 0, 4), selfish.check())\n")
        options = ("--requirements", requirements, "--wheels", wheels)
        site = "python/Lib/site-packages/"
        unneeded = re.compile(r"/(sympy|networkx|mpmath)/(.+/)?tests?/|\.(pyi|h|lib|a|pyx|pxd)$")
        for include, shipped_back in (((), False), (("--include", "*/tests/*"), True)):
            with self.subTest(include=include):
                result, zips = self.pack(app, *options, *include,
                                         runtime=("--python-dir", runtime))
                self.assertEqual(result.returncode, 0, result.stderr)
                with zipfile.ZipFile(os.path.join(self.root, "out", zips[0])) as archive:
                    names = [n.split("/", 1)[1] for n in archive.namelist()]
                self.assertIn(site + "selfish/tests/test_all.py", names)
                self.assertEqual(site + "sympy/core/tests/test_basic.py" in names, shipped_back)
                if not shipped_back:
                    self.assertEqual([n for n in names if unneeded.search(n)], [])
                    self.assertRegex(result.stdout, r"left out [\d,]+ files no run needs "
                                     r"\(\d+\.\d MB unpacked: .*\): sympy 1\.13\.3 ")
                    code, out = self.start(zips[0])
                    self.assertEqual((code, out.split()), (0, ["x**3/3", "4", "checked"]))

    def test_a_data_app_without_its_tests(self):
        """pandas 2.2.3, matplotlib 3.9.2 and scipy 1.14.1, packed as makers
        have them (compiled): their tests are most of what no run needs."""
        runtime = self.real("python-3.11.9-embed-amd64")
        app = os.path.join(self.root, "data")
        write(os.path.join(app, "pyproject.toml"),
              '[project]\nname = "Data"\nversion = "1.0"\ndependencies = ["pandas==2.2.3", '
              '"matplotlib==3.9.2", "scipy==1.14.1", "numpy==1.26.4"]\n')
        write(os.path.join(app, "firstrun.py"), "import pandas, matplotlib, scipy\n")
        sizes = []
        for include in ((), ("--include", "*/tests/*")):
            result, zips = self.pack(app, "--bytecode", "compiled", *include,
                                     runtime=("--python-dir", runtime))
            self.assertEqual(result.returncode, 0, result.stderr)
            sizes.append(os.path.getsize(os.path.join(self.root, "out", zips[0])))
        self.assertLessEqual(sizes[0], 0.85 * sizes[1], sizes)

    def test_the_tkinter_remedy_with_a_runtime_folder(self):
        """The warning's remedy is what the options given accept; Tcl/Tk's
        demos and build files stay home."""
        runtime = self.real("python-3.13.2-embed-amd64")
        tk = self.real("python-3.13.2-tkinter-amd64")
        app = os.path.join(self.root, "Clicks")
        write(os.path.join(app, "firstrun.py"), "import tkinter\nprint(tkinter.TkVersion)\n")
        given = ("--python-dir", runtime)
        result, _ = self.pack(app, runtime=given)
        self.assertIn("add --tkinter-from with python.org's full package of CPython 3.13.2",
                      result.stderr)
        result, _ = self.pack(app, "--tkinter", runtime=given)
        self.assertNotEqual(result.returncode, 0)
        result, zips = self.pack(app, "--tkinter-from", tk, runtime=given)
        self.assertEqual((result.returncode, result.stderr), (0, ""))
        self.assertRegex(result.stdout, r"left out [\d,]+ files no run needs .*Tcl/Tk")
        with zipfile.ZipFile(os.path.join(self.root, "out", zips[0])) as archive:
            names = archive.namelist()
        # Licence files always ship, the demos' too.
        self.assertEqual([n for n in names if ("/demos/" in n or n.endswith(".lib"))
                          and not n.endswith("/license.terms")], [])
        self.assertIn("Clicks-1.1.0/python/tcl/tk8.6/tk.tcl", names)
        self.assertEqual(self.start(zips[0]), (0, "8.6\r\n"))

    def test_pillow_warns_of_tkinter_only_through_imagetk(self):
        runtime = self.real("python-3.11.9-embed-amd64")
        app = os.path.join(self.root, "drawing")
        write(os.path.join(app, "pyproject.toml"),
              '[project]\nname = "Drawing"\nversion = "1.0"\n'
              'dependencies = ["pillow==11.1.0"]\n')
        for imported, warned in (("Image", False), ("ImageTk", True)):
            with self.subTest(imported):
                write(os.path.join(app, "firstrun.py"), f"from PIL import {imported}\n")
                result, zips = self.pack(app, runtime=("--python-dir", runtime))
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertEqual("imports tkinter (in PIL/ImageTk.py)" in result.stderr,
                                 warned, result.stderr)

    def test_rich_cli_with_poetry_and_its_dependencies(self):
        runtime = self.real("python-3.11.9-embed-amd64")
        app = self.sdist("rich-cli==1.8.0")
        result, zips = self.pack(app, runtime=("--python-dir", runtime))
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(zips, ["rich-cli-1.8.0-win64.zip"])
        self.assertRegex(result.stdout, r"installed .*\brich 1")
        code, out = self.start(zips[0], "notes.md", "--force-terminal", "--width", "40",
                               files={"notes.md": "# Harbour\n\n* one\n* two\n"})
        self.assertEqual(code, 0, out)
        self.assertIn("Harbour", out)
        self.assertIn("\u2022 one", out)


if __name__ == "__main__":
    unittest.main()
