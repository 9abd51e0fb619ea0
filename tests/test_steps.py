"""The packer's pure steps checked one rule at a time, without a whole
pack: settings, the Windows target, the ignore rules, the import walk's
rules, the bytecode plan; and the layout that keeps them apart."""
import ast
import glob
import os
import sys
import shutil
import tempfile
import textwrap
import unittest
from unittest import mock

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "src"))
# The packer's run-time dependencies, as make installs them for the checkout.
sys.path.insert(1, os.path.join(HERE, "..", "build", "pydeps"))
from harbor_lantern import settings  # noqa: E402
from harbor_lantern.refusal import Refusal  # noqa: E402
from harbor_lantern.formats import treemap, winget  # noqa: E402
from harbor_lantern.steps import bytecode, ignore, import_tree, imports, msix, unneeded  # noqa: E402
from harbor_lantern.target import Target  # noqa: E402
from packaging.tags import parse_tag  # noqa: E402

PACKAGE = os.path.join(HERE, "..", "src", "harbor_lantern")


def write(path, text=""):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        f.write(text)
    return path


class Settings(unittest.TestCase):
    def setUp(self):
        self.app = tempfile.mkdtemp(prefix="hl-settings-")
        self.addCleanup(__import__("shutil").rmtree, self.app)
        write(os.path.join(self.app, "firstrun.py"))

    def test_resolved_once(self):
        write(os.path.join(self.app, "pyproject.toml"),
              '[project]\nname = "Tally"\nversion = "2.0"\n'
              '[tool.harbor-lantern]\nexclude = ["a/"]\nwindowed = false\n'
              'bytecode = "sources"\n')
        cases = [
            ({}, lambda s: (s.name, s.version, s.out, s.compression, s.bytecode),
             ("Tally", "2.0", "dist", "default", "sources")),
            ({"bytecode": "only", "exclude": ["b/"]},
             lambda s: (s.bytecode, s.exclude), ("only", ("a/", "b/"))),
            ({"tkinter_from": self.app}, lambda s: s.tkinter, True),
            ({}, lambda s: (s.windowed, s.given_as("windowed").startswith("windowed in ")),
             (False, True)),
            ({"sign_command": "tool {file}", "sign_timestamp_url": "http://t"},
             lambda s: (s.signing.command, s.signing.timestamp_url), ("tool {file}",
                                                                      "http://t")),
            ({"wheels": self.app}, lambda s: s.index, None),
            ({}, lambda s: s.index, settings.DEFAULT_INDEX),
        ]
        for given, read, expected in cases:
            with self.subTest(given=given):
                self.assertEqual(read(settings.read(dict(given, app_dir=self.app))),
                                 expected)
        with self.assertRaises(AttributeError):
            settings.read({"app_dir": self.app}).windowed = True

    def test_command_line_values_checked_by_the_schema(self):
        cases = [({"arch": "x86"}, "--arch x86 is not an architecture: give x64 or arm64."),
                 ({"python": "3"}, "--python 3 is not a version"),
                 ({"index_url": "ftp://x"}, "--index-url ftp://x is not a URL")]
        for given, message in cases:
            with self.subTest(given=given):
                with self.assertRaises(Refusal) as caught:
                    settings.read(dict(given, app_dir=self.app))
                self.assertIn(message, str(caught.exception))
        self.assertEqual(settings.read({"app_dir": self.app, "python": "3.15.0a8"}).python,
                         "3.15.0a8")


class WindowsTarget(unittest.TestCase):
    def test_wheels_and_markers(self):
        x64, arm64 = Target(0x8664, "3.12", "3.12.8"), Target(0xAA64, "3.12", "3.12.8")
        cases = [(x64, "cp312-cp312-win_amd64", True), (x64, "cp312-cp312-win_arm64", False),
                 (arm64, "cp312-cp312-win_arm64", True), (x64, "cp39-abi3-win_amd64", True),
                 (x64, "cp313-abi3-win_amd64", False), (x64, "py3-none-any", True),
                 (x64, "cp311-cp311-win_amd64", False),
                 (x64, "cp312-cp312-manylinux_2_17_x86_64", False)]
        for target, tag, installs in cases:
            with self.subTest(target=target.arch, tag=tag):
                self.assertEqual(target.installs(parse_tag(tag)), installs)
        self.assertEqual((arm64.markers()["platform_machine"], x64.zip_suffix,
                          arm64.zip_suffix, x64.cache_tag), ("ARM64", "win64", "win-arm64",
                                                             "cpython-312"))


class IgnoreRules(unittest.TestCase):
    def test_private_by_name_or_first_bytes(self):
        folder = tempfile.mkdtemp(prefix="hl-private-")
        key = write(os.path.join(folder, "server.pem"),
                    "-----BEGIN RSA PRIVATE KEY-----\nx\n")
        bundle = write(os.path.join(folder, "ca.pem"), "-----BEGIN CERTIFICATE-----\n")
        cases = [(".env.production", None, "environment secrets"),
                 ("id_ed25519", None, "an SSH private key"), ("Release.PFX", None,
                                                              "a key container"),
                 (".pypirc", None, "an upload token"), ("server.pem", key, "a private key"),
                 ("ca.pem", bundle, None), ("app.py", None, None)]
        for name, path, why in cases:
            with self.subTest(name):
                self.assertEqual(ignore.private(name, path), why)

    def test_what_is_left_out_of_a_folder(self):
        app = tempfile.mkdtemp(prefix="hl-ignore-")
        for path in ("firstrun.py", "docs/a.md", "cache/__pycache__/m.pyc", "venv/pyvenv.cfg",
                     "dist/App-1.0-win64.zip", "keys/id_rsa", "id_ed25519", "pyproject.toml",
                     "notes.txt"):
            write(os.path.join(app, path), "x")
        write(os.path.join(app, "signing.pem"), "the key")
        rules = ignore.Selection(app, exclude=["docs/"], include=["keys/"],
                                 private_inputs={os.path.join(app, "signing.pem"):
                                                 "--sign-key"})
        cases = [("docs", True, "--exclude"), ("cache/__pycache__", True,
                                                "version control or a cache"),
                 ("venv", True, "a virtual environment"),
                 ("dist/App-1.0-win64.zip", False, "the pack's output"),
                 ("keys/id_rsa", False, None), ("id_ed25519", False,
                                                 "private: an SSH private key"),
                 ("pyproject.toml", False, "the pack's settings"),
                 ("signing.pem", False, "private: --sign-key"), ("notes.txt", False, None)]
        for relative, is_dir, why in cases:
            with self.subTest(relative):
                self.assertEqual(rules.why_not(relative, os.path.join(app, relative),
                                               is_dir), why)


class Unneeded(unittest.TestCase):
    def test_what_no_run_needs(self):
        site = "python/Lib/site-packages/"
        cases = {
            # path in the zip: what it is, or None when it ships
            site + "plain/tests/__init__.py": "tests",
            site + "plain/tests/data/sample.csv": "tests",
            site + "plain/tests/LICENSE.txt": None,
            site + "plain/tests/_helper.pyd": None,
            site + "plain/test/test_x.py": "tests",
            site + "selfish/tests/__init__.py": None,     # reached by the walk
            site + "selfish/tests/test_more.py": None,
            site + "plain/test_loose.py": "tests",
            site + "plain/stats/_trend_test.py": None,    # named by stats/__init__.py
            site + "plain/stats/__init__.py": None,
            site + "plain/testing/__init__.py": None,
            site + "plain/__init__.pyi": "type stubs",
            site + "plain/py.typed": None,
            site + "plain/include/plain/api.h": "C headers",
            site + "plain/include/plain/data.json": "C headers",
            site + "shipped/include/__init__.py": None,
            site + "shipped/include/table.json": None,    # a package named include
            site + "plain/_speed.pyd": None,
            site + "plain/_speed.c": "sources of compiled modules",
            site + "plain/_speed.pyx": "sources of compiled modules",
            site + "plain/helpers/kernel.c": None,        # no compiled module beside it
            site + "plain/libs/plain.lib": "static libraries",
            site + "plain-1.0.dist-info/RECORD": None,
            site + "plain-1.0.dist-info/tests/x.h": None,
            site + "share/man/man1/plain.1": "shell completions and man pages",
            site + "share/jupyter/kernel.json": None,
            "python/tcl/tk8.6/demos/widget": "Tcl/Tk's demos and build helpers",
            "python/tcl/nmake/rules.vc": "Tcl/Tk's demos and build helpers",
            "python/tcl/tk86t.lib": "static libraries",
            "python/tcl/tk8.6/tk.tcl": None,
            "python/Lib/tkinter/test/test_widgets.py": "tests",
            "tests/test_app.py": None,                    # the app's own
            "include/app.h": None,
        }
        files = dict.fromkeys(cases, b"")
        files[site + "plain/stats/__init__.py"] = b"from ._trend_test import trend\n"
        found = unneeded.kinds(files, {site + "selfish/tests/__init__.py"})
        for path, kind in cases.items():
            with self.subTest(path):
                self.assertEqual(found.get(path), kind)

    def test_patterns_against_the_zip(self):
        path = "python/Lib/site-packages/sympy/core/tests/test_basic.py"
        cases = [("*/tests/*", True), ("tests", True), ("tests/", True), ("test_basic.py/", False),
                 ("/tests", False),
                 ("*/tests/", True), ("python/Lib/site-packages/sympy/", True),
                 ("/python/Lib/site-packages/sympy", True), ("*.py", True),
                 ("python/*/tests/*.py", True), ("sympy/core/", False),
                 ("python/Lib/site-packages/numpy/", False), ("test_*.pyi", False)]
        for pattern, named in cases:
            with self.subTest(pattern):
                self.assertEqual(unneeded.matches(pattern, path), named)


class Installers(unittest.TestCase):
    def test_msix_versions_and_publishers(self):
        given = settings.Settings()
        for version, four in (("2.1.0", "2.1.0.0"), ("1.2.3.4.5", "1.2.3.4"),
                              ("2.0rc1", "2.0.0.0"), ("3!1.0", "1.0.0.0"),
                              ("70000.1", None), ("nightly", None)):
            with self.subTest(version):
                if four is None:
                    self.assertRaises(Refusal, msix.four_parts, version, given)
                else:
                    self.assertEqual(msix.four_parts(version, given), four)
        for publisher, valid in (("CN=Tally, O=Tally, C=US", True),
                                 ('CN="Tally, Inc.", C=US', True),
                                 ("CN=1A2B3C4D-0000-4000-8000-00000000ABCD", True),
                                 ("Tally", False), ("CN=Tally, Tally", False)):
            with self.subTest(publisher):
                self.assertEqual(msix.publisher_valid(publisher), valid)

    def test_winget_ids_and_sets(self):
        # The id Windows gives Microsoft's own packages (…_8wekyb3d8bbwe).
        self.assertEqual(winget.publisher_id("CN=Microsoft Corporation, O=Microsoft "
                                             "Corporation, L=Redmond, S=Washington, C=US"),
                         "8wekyb3d8bbwe")
        self.assertEqual(winget.identifier_part("Harbor Makers, Inc."), "HarborMakers,Inc")
        entry = [("InstallerType", "msix"), ("InstallerSha256", "AB")]
        arm64 = winget.manifests("A.B", "1.0", "A", "B", "MIT", "B app",
                                 [[("Architecture", "arm64")] + entry])["A.B.installer.yaml"]
        x64 = winget.manifests("A.B", "1.0", "A", "B", "MIT", "B app",
                               [[("Architecture", "x64")] + entry],
                               winget.kept_installers(arm64, "x64"))["A.B.installer.yaml"]
        self.assertEqual(x64.count("- Architecture:"), 2)
        self.assertEqual(winget.kept_installers(x64, "x64"),
                         winget.kept_installers(arm64, "x64"))
        self.assertEqual(winget.kept_installers(x64, "arm64"),
                         winget.kept_installers(winget.manifests(
                             "A.B", "1.0", "A", "B", "MIT", "B app",
                             [[("Architecture", "x64")] + entry])["A.B.installer.yaml"],
                             "arm64"))


class ImportRules(unittest.TestCase):
    def test_which_imports_the_users_pc_runs(self):
        cases = [
            ("import a\ntry:\n    import b\nexcept ImportError:\n    import c\n", False,
             ["a"]),
            ("import sys\nif sys.platform == 'win32':\n    import w\nelse:\n    import u\n",
             False, ["sys", "w"]),
            ("if sys.version_info < (3, 8):\n    import old\n", False, []),
            ("from typing import TYPE_CHECKING\nif TYPE_CHECKING:\n    import stubs\n",
             False, ["typing"]),
            ("if HAS_X:\n    import x\n", False, ["x"]),
            ("if HAS_X:\n    import x\n", True, []),
            ("def f():\n    import lazy\n", False, ["lazy"]),
            ("def f():\n    import lazy\n", True, []),
            ("if os.name.startswith('n'):\n    import nt_only\n", False, ["nt_only"]),
        ]
        for source, at_import, expected in cases:
            with self.subTest(source=source, at_import=at_import):
                found = import_tree.summary(ast.parse(source), (3, 12))["imports"]
                self.assertEqual([name for name, _, _, _, flags, tests in found
                                  if imports.counts(flags, tests, name, not at_import, {})],
                                 expected)


class OptionalImports(unittest.TestCase):
    """What the app treats as optional, as real projects write it; every
    module of the app's own walked, imported or not."""

    def test_what_is_said_missing(self):
        deps = "try:\n    import mutagen\nexcept ImportError:\n    mutagen = None\n"
        cases = [  # (the app's own modules, the modules said to be missing)
            # yt-dlp's dependencies module, tested where it is used.
            ({"firstrun.py": "from deps import mutagen\nif mutagen:\n"
              "    from mutagen.flac import FLAC\n", "deps.py": deps}, []),
            # ... and bound under another name (yt-dlp's ejs).
            ({"firstrun.py": "from deps import mutagen as _has\nif _has:\n"
              "    import mutagen.solver\n", "deps.py": deps}, []),
            # A flag set beside it.
            ({"firstrun.py": "from compat import HAS_X\nif HAS_X:\n    from x import y\n",
              "compat.py": "try:\n    import x\n    HAS_X = True\nexcept ImportError:\n"
              "    HAS_X = False\n"}, []),
            # ... or before the rest of a module that needs it (yt-dlp's
            # networking handlers).
            ({"firstrun.py": "from deps import mutagen\nif mutagen is None:\n"
              "    raise ImportError('no mutagen')\nimport mutagen.flac\n",
              "deps.py": deps}, []),
            # A test of anything else leaves it missing.
            ({"firstrun.py": "import os\nif os.environ.get('M'):\n    import mutagen\n",
              "deps.py": deps}, ["mutagen"]),
            # Unguarded elsewhere: missing there.
            ({"firstrun.py": "import mutagen\n", "deps.py": deps}, ["mutagen"]),
            # except Exception is how apps report failures, not an optional import.
            ({"firstrun.py": "try:\n    import x\nexcept Exception as e:\n    print(e)\n"},
             ["x"]),
            ({"firstrun.py": "try:\n    import x\nexcept (OSError, ModuleNotFoundError):\n"
              "    x = None\n"}, []),
            # Loaded by name: walked all the same, its functions too.
            ({"firstrun.py": "", "plugins/web.py": "def get():\n    import requests\n"},
             ["requests"]),
        ]
        cache = tempfile.mkdtemp(prefix="hl-walk-")
        self.addCleanup(shutil.rmtree, cache)
        self.enterContext(mock.patch.dict(os.environ, HARBOR_LANTERN_CACHE=cache))
        target = Target(0x8664, "3.12", "3.12.8")
        for app, missing in cases:
            with self.subTest(app=app):
                files = {path: source.encode() for path, source in app.items()}
                problems, _, _, _ = imports.check(files, target)
                self.assertEqual([text.split(":")[0][len("import "):]
                                  for _, _, text in problems], missing)
        # Each import said where it is, whatever else reaches its module.
        installed = "python/Lib/site-packages/"
        files = {"firstrun.py": b"import a\nimport a\nimport b\n", installed + "a.py": b"",
                 installed + "b.py": b"import os\nimport gone\n"}
        problems, _, _, _ = imports.check(files, target)
        self.assertEqual(problems, [(installed + "b.py", 2, "import gone: no module gone in "
                                     "the zip: add it to the dependencies")])
        # A tkinter app whose body reports its failures still needs tkinter.
        body = (b"try:\n    import tkinter\n    tkinter.Tk()\n"
                b"except Exception as e:\n    print(e)\n")
        _, (tk, _), _, _ = imports.check({"firstrun.py": body}, target)
        self.assertEqual((tk[0].path, tk[1]), ("firstrun.py", "tkinter"))

    def test_guarded_imports_found_in_the_zip_are_walked(self):
        """What the user's PC imports, guard or not, is reached: a package
        that imports its own tests keeps them; zoneinfo without tzdata is
        said once, by whoever imports it first."""
        guarded = b"try:\n    import hl\nexcept ImportError:\n    hl = None\n"
        site = "python/Lib/site-packages/"
        hl = {site + "hl/__init__.py": b"from . import tests\n",
              site + "hl/tests/__init__.py": b"import zoneinfo\n"}
        cases = [  # the app, whether hl's tests are reached, who names zoneinfo
            ({"firstrun.py": guarded, **hl}, True, site + "hl/tests/__init__.py"),
            ({"firstrun.py": b"import hl\n", **hl}, True, site + "hl/tests/__init__.py"),
            ({"firstrun.py": b"import zoneinfo\n", **hl}, False, "firstrun.py"),
            ({"firstrun.py": b"import zoneinfo\n", site + "tzdata/__init__.py": b""},
             False, None),
            ({"firstrun.py": b"try:\n    import zoneinfo\nexcept ImportError:\n    pass\n"},
             False, None),
        ]
        cache = tempfile.mkdtemp(prefix="hl-walk-")
        self.addCleanup(shutil.rmtree, cache)
        self.enterContext(mock.patch.dict(os.environ, HARBOR_LANTERN_CACHE=cache))
        for files, tests_reached, zone_from in cases:
            with self.subTest(files=sorted(files)):
                _, (_, zone), _, reached = imports.check(files, Target(0x8664, "3.12",
                                                                        "3.12.8"))
                self.assertEqual(site + "hl/tests/__init__.py" in reached, tests_reached)
                self.assertEqual(zone and zone.path, zone_from)


class BytecodePlan(unittest.TestCase):
    def test_what_is_compiled(self):
        cases = [("app/mod.py", True), ("firstrun.py", False),
                 ("python/Lib/site-packages/x/__init__.py", True),
                 ("python/Lib/tkinter/__init__.py", True), ("python/tools/x.py", False),
                 ("app/__pycache__/mod.py", False), ("app/data.txt", False)]
        for name, compiled in cases:
            with self.subTest(name):
                self.assertEqual(bytecode.compilable(name), compiled)


def modules():
    for path in sorted(glob.glob(os.path.join(PACKAGE, "**", "*.py"), recursive=True)):
        with open(path, encoding="utf-8") as f:
            source = f.read()
        yield os.path.relpath(path, PACKAGE).replace(os.sep, "/"), source, ast.parse(source)


def code_strings(tree):
    """The string constants of the code, not its docstrings."""
    docstrings = {id(node.body[0].value) for node in ast.walk(tree)
                  if isinstance(node, (ast.Module, ast.FunctionDef, ast.ClassDef))
                  and node.body and isinstance(node.body[0], ast.Expr)}
    return {node.value for node in ast.walk(tree) if isinstance(node, ast.Constant)
            and isinstance(node.value, str) and id(node) not in docstrings}


class Layout(unittest.TestCase):
    """Where things live: found anywhere else, they have crept back."""

    def test_each_concern_in_its_one_place(self):
        places = {"git": "tools/git.py", "osslsigncode": "tools/osslsigncode.py",
                  "wixl": "tools/msitools.py", "msibuild": "tools/msitools.py",
                  "msidump": "tools/msitools.py", "find_uv_bin": "tools/uv.py",
                  "win_amd64": "target.py", "win_arm64": "target.py"}
        found = {}
        for path, source, tree in modules():
            self.assertLessEqual(source.count("\n"), 450, path)
            strings = code_strings(tree) | {n.attr for n in ast.walk(tree)
                                            if isinstance(n, ast.Attribute)
                                            and n.attr == "find_uv_bin"}
            for name in places:
                if name in strings:
                    found.setdefault(name, set()).add(path)
            writes = [n.lineno for n in ast.walk(tree) if (
                isinstance(n, ast.Attribute) and isinstance(n.value, ast.Name)
                and n.value.id == "sys" and n.attr in ("stderr", "stdout")) or (
                isinstance(n, ast.Call) and getattr(n.func, "id", None) == "print")]
            # The updater runs inside apps, where no reporter is.
            if path != "report.py" and not path.startswith("updater/"):
                self.assertEqual(writes, [], f"{path} writes on its own")
        self.assertEqual(found, {name: {place} for name, place in places.items()})

    def test_pack_is_its_steps(self):
        [(source, tree)] = [(s, t) for p, s, t in modules() if p == "pack.py"]
        [function] = [n for n in tree.body if isinstance(n, ast.FunctionDef)
                      and n.name == "pack"]
        lines = textwrap.dedent("\n".join(source.splitlines()[function.body[1].lineno - 1:
                                                               function.end_lineno]))
        code = [line for line in lines.splitlines() if line.strip()
                and not line.strip().startswith("#")]
        self.assertLessEqual(len(code), 30)


class Treemap(unittest.TestCase):
    def test_areas_in_proportion_inside_and_apart(self):
        cases = [  # values, the rectangle
            ([6, 6, 4, 3, 2, 2, 1], (0, 0, 6, 4)),
            ([1000, 1, 1, 1], (10, 20, 300, 100)),
            ([5, 0, 3, 0.5], (0, 0, 1, 9)),
            ([1] * 50, (0, 0, 7, 3)),
            ([7], (2, 2, 5, 5)),
        ]
        for values, (x, y, width, height) in cases:
            with self.subTest(values=values[:4]):
                laid = treemap.squarify(values, x, y, width, height)
                total = sum(values)
                for value, (rx, ry, rw, rh) in zip(values, laid):
                    self.assertAlmostEqual(rw * rh, width * height * value / total, places=6)
                    self.assertGreaterEqual(rx, x - 1e-9)
                    self.assertGreaterEqual(ry, y - 1e-9)
                    self.assertLessEqual(rx + rw, x + width + 1e-9)
                    self.assertLessEqual(ry + rh, y + height + 1e-9)
                for a, b in ((a, b) for a in laid for b in laid if a < b):
                    overlap_x = min(a[0] + a[2], b[0] + b[2]) - max(a[0], b[0])
                    overlap_y = min(a[1] + a[3], b[1] + b[3]) - max(a[1], b[1])
                    self.assertFalse(overlap_x > 1e-9 and overlap_y > 1e-9, (a, b))

    def test_the_papers_example(self):
        """Bruls, Huizing and van Wijk's figure: 6 and 6 down the left
        of a 6 × 4 rectangle, then 4 and 3 along the top of what is left."""
        laid = treemap.squarify([6, 6, 4, 3, 2, 2, 1], 0, 0, 6, 4)
        expected = [(0, 0, 3, 2), (0, 2, 3, 2), (3, 0, 12 / 7, 7 / 3), (3 + 12 / 7, 0, 9 / 7, 7 / 3)]
        for got, want in zip(laid, expected):
            for g, w in zip(got, want):
                self.assertAlmostEqual(g, w)


if __name__ == "__main__":
    unittest.main()
