"""The pack's report: what it says of a zip, against the zip itself; its
JSON against the schema in the package; the same bytes from two packs;
and the rules that sort a file into its kind and its distribution."""
import html
import io
import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest
import zipfile

import on_path  # first: it puts what the imports below come from on the path
import jsonschema  # noqa: E402
from harbor_lantern import report  # noqa: E402
from harbor_lantern.formats import zip as zip_format  # noqa: E402
from harbor_lantern.steps import pack_report  # noqa: E402
from stage_package import packer_env, stage  # noqa: E402
from test_branding import make_signing_chain  # noqa: E402
from test_package import OFFICIAL_PTH, make_wheel, write  # noqa: E402

LAUNCHER = os.environ["HL_LAUNCHER"]


class Report(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.root = tempfile.mkdtemp(prefix="hl-report-")
        cls.path = staticmethod(lambda *p: os.path.join(cls.root, *p))
        cls.tool = stage(cls.path("tool"), {"x64/console.exe": LAUNCHER})
        with zipfile.ZipFile(cls.path("runtime.zip"), "w") as archive:
            # Real PE files, which a signed pack signs.
            archive.write(LAUNCHER, "python.exe")
            archive.write(LAUNCHER, "python312.dll")
            archive.writestr("python312._pth", OFFICIAL_PTH)
        write(cls.path("app", "firstrun.py"), "import ledger\nprint('tally')\n")
        write(cls.path("app", "data", "big.bin"), os.urandom(1 << 18))
        # Left home by the app folder's rules: private, git's, the maker's.
        write(cls.path("app", ".env"), "TOKEN=s3cret\n")
        write(cls.path("app", ".gitignore"), "*.log\n")
        write(cls.path("app", "debug.log"), "x" * 1000)
        write(cls.path("app", "notes", "todo.txt"), "ship it\n")
        make_wheel(cls.path("wheels"), "ledger", "py3-none-any",
                   {"ledger/__init__.py": "x = 1\n" * 2000, "ledger/LICENSE": "MIT",
                    "ledger/tests/test_ledger.py": "def test(): pass\n"})

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.root, ignore_errors=True)

    def pack(self, out, *options):
        return subprocess.run(
            [sys.executable, "-m", "harbor_lantern", "pack", self.path("app"),
             "--python-zip", self.path("runtime.zip"), "--python-own-build",
             "--bytecode", "sources", "--app-version", "1.0", "--wheels", self.path("wheels"),
             "--exclude", "notes/", "--out", self.path(out), *options],
            env=packer_env(self.tool, HARBOR_LANTERN_CACHE=self.path("cache")),
            capture_output=True, text=True, timeout=300)

    def test_the_report_says_what_the_zip_holds(self):
        # A pattern that names nothing, for a warning to report.
        nowhere = ("--exclude", "nowhere/")
        for out in ("one", "two"):
            packed = self.pack(out, "--report-json", self.path(out + ".json"), *nowhere)
            self.assertEqual(packed.returncode, 0, packed.stderr)
        page = self.path("one", "app-1.0-win64.zip.report.html")
        with open(page, "rb") as f, open(self.path("two", os.path.basename(page)), "rb") as g:
            first = f.read()
            self.assertEqual(first, g.read(), "two packs, one report")
        # Again at the same path, what the zip holds comes from the cache.
        self.assertEqual(self.pack("one", *nowhere).returncode, 0)
        with open(page, "rb") as f:
            self.assertEqual(f.read(), first, "a warm pack, the same report")
        with open(self.path("one.json")) as f:
            data = json.load(f)
        with open(os.path.join(on_path.ROOT, "src", "harbor_lantern", "schema",
                               "report.schema.json")) as f:
            jsonschema.Draft7Validator(json.load(f)).validate(data)
        with zipfile.ZipFile(self.path("one", "app-1.0-win64.zip")) as archive:
            members = {i.filename: (i.file_size, i.compress_size)
                       for i in archive.infolist() if not i.is_dir()}
        self.assertEqual({f["path"]: (f["size"], f["compressed"]) for f in data["files"]},
                         members)
        by = {f["path"].split("/", 1)[1]: f for f in data["files"]}
        self.assertEqual((by["python/Lib/site-packages/ledger/__init__.py"]["group"],
                          by["python/Lib/site-packages/ledger/LICENSE"]["kind"],
                          by["Harbor-Lantern.exe"]["group"], by["data/big.bin"]["group"],
                          by["python/python.exe"]["group"]),
                         ("ledger 1.0", "licence", "the launcher", "the app's own files",
                          "the runtime"))
        self.assertEqual({g["name"]: g.get("licence") for g in data["groups"]
                          if g["name"] in ("ledger 1.0", "the runtime")},
                         {"ledger 1.0": "not declared", "the runtime": "PSF-2.0"})
        self.assertEqual(sum(g["compressed"] for g in data["groups"]),
                         sum(c for _, c in members.values()))
        # The treemap's blocks hold every file, and their bytes add up.
        with open(page, encoding="utf-8") as f:
            text = f.read()
        tree = json.loads(text.split('id="data">', 1)[1].split("</script>", 1)[0])["tree"]
        leaves = []

        def walk(node):
            if "c" in node:
                self.assertEqual(node["s"], sum(data["files"][c["f"]]["compressed"]
                                                if "f" in c else c["s"] for c in node["c"]))
                for child in node["c"]:
                    walk(child)
            elif "f" in node:
                leaves.append(node["f"])
        walk(tree)
        self.assertEqual(sorted(leaves), list(range(len(data["files"]))))
        # The map is the whole zip: its files and its own records.
        self.assertEqual(tree["s"], os.path.getsize(self.path("one", "app-1.0-win64.zip")))
        self.assertNotIn("http", text.split("<script", 1)[0].replace(
            "http://www.w3.org", ""))
        # What stayed home, with whose it is and why.
        [test] = [e for e in data["left_out"] if e["path"].endswith("test_ledger.py")]
        self.assertEqual((test["path"], test["of"]),
                         ("python/Lib/site-packages/ledger/tests/test_ledger.py", "ledger 1.0"))
        self.assertIn("no run needs it", test["why"])
        self.assertIn(f"<td>ledger 1.0</td><td>{test['why']}</td>", text)
        # Each row's pattern ships its files back.
        rows = {(r["of"], r["why"]): r["include"] for r in data["stayed_home"]}
        self.assertEqual((rows[("ledger 1.0", test["why"])],
                          rows[("the app folder", "private: environment secrets")],
                          rows[("the app folder", "ignored by git")]),
                         (test["path"], "", "debug.log"))
        back = self.pack("back", "--include", test["path"], "--include", "debug.log")
        self.assertEqual(back.returncode, 0, back.stderr)
        with zipfile.ZipFile(self.path("back", "app-1.0-win64.zip")) as archive:
            self.assertLessEqual({"app-1.0/" + test["path"], "app-1.0/debug.log"},
                                 set(archive.namelist()))
        # The app folder's files left home, each by name, the private first.
        self.assertEqual([(e["path"], e["why"], e["size"]) for e in data["left_out"]
                          if e["of"] == "the app folder" and e["path"] != "pyproject.toml"],
                         [(".env", "private: environment secrets", 13),
                          (".gitignore", "version control or a cache", 6),
                          ("debug.log", "ignored by git", 1000),
                          ("notes/todo.txt", "--exclude", 8)])
        self.assertRegex(text, r"<td>\.env</td><td>private: environment secrets</td>.*"
                               r"<td>debug\.log</td><td>ignored by git</td>.*"
                               r"<td>notes/todo\.txt</td><td>--exclude</td>")
        self.assertNotIn("<td>.gitignore</td>", text)
        self.assertTrue(data["runtime"]["checked"].startswith("not checked: packed as the "
                                                              "maker's own build"))
        self.assertIn("the zip, written", [t["step"] for t in data["times"]])
        self.assertIn("'nowhere/' matches no file", " ".join(data["warnings"]))
        for warning in data["warnings"]:
            self.assertIn(f"<li>{html.escape(warning)}</li>", text)
        # Unsigned, every binary is named as such, with what Windows does.
        binaries = [f for f in data["files"] if f["kind"] == "native"]
        self.assertEqual({f["signed_by"] for f in binaries}, {"none"})
        self.assertEqual(text.count("<td>blocked, unless"), len(binaries))
        quiet = self.pack("none", "--no-report")
        self.assertEqual(quiet.returncode, 0, quiet.stderr)
        self.assertFalse(any(n.endswith(".report.html") for n in os.listdir(self.path("none"))))

    def test_a_signed_pack_names_its_signer(self):
        make_signing_chain(self.root)
        packed = self.pack("signed", "--sign-cert", self.path("chain.pem"), "--sign-key",
                           self.path("leaf.key"), "--report-json", self.path("signed.json"))
        self.assertEqual(packed.returncode, 0, packed.stderr)
        with open(self.path("signed.json")) as f:
            binaries = [f for f in json.load(f)["files"] if f["kind"] == "native"]
        self.assertEqual({(f["signed_by"], f["signer"]) for f in binaries},
                         {("the maker", "CN=Harbor-Lantern test maker")})
        with open(self.path("signed", "app-1.0-win64.zip.report.html")) as f:
            self.assertNotIn("<td>blocked, unless", f.read())

    def test_the_pattern_that_ships_a_row_back(self):
        site = "python/Lib/site-packages/"
        cases = [  # paths, in the app folder, pattern
            ([site + "a/x.pyi", site + "a/b/y.pyi"], False, site + "a/*.pyi"),
            ([site + "s/stats/tests/t.py", site + "s/io/tests/d.csv"], False,
             site + "s/*/tests/*"),
            ([site + "s/tests/d.csv", site + "s/io/test_io.py"], False, site + "s/*test*"),
            ([site + "a/x.h", site + "b/y.c"], False, site + "*"),
            (["logs/a.log", "logs/old/b.log"], True, "logs/**/*.log"),
            (["cache.db", "notes/x.txt"], True, "**/*"),
            ([site + "a/x.lib", site + "a/x.lib"], False, site + "a/*.lib"),
        ]
        for paths, in_app_folder, pattern in cases:
            with self.subTest(paths):
                self.assertEqual(pack_report.include_for(paths, in_app_folder), pattern)

    def test_members_as_zipfile_reads_them(self):
        cases = {  # name: (entries, zip64 each)
            "few": (3, False), "zip64 entries": (3, True), "over 65,535": (66_000, False)}
        for label, (count, zip64) in cases.items():
            with self.subTest(label):
                path = self.path(label + ".zip")
                with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as archive:
                    archive.writestr("top/", b"")
                    for i in range(count):
                        with archive.open(f"top/caf\u00e9/{i}.txt", "w",
                                          force_zip64=zip64) as f:
                            f.write(b"x" * i)
                with zipfile.ZipFile(path) as archive:
                    expected = [(i.filename, i.file_size, i.compress_size)
                                for i in archive.infolist() if not i.is_dir()]
                self.assertEqual(zip_format.members(path), expected)

    def test_a_reporter_used_again_reports_its_own_pack(self):
        reporter = report.Reporter(quiet=True, out=io.StringIO(), err=io.StringIO())
        for _ in range(2):
            with report.using(reporter):
                report.warn("a warning")
                report.stayed_home("tests/t.py", 1, "ledger 1.0", "tests")
            self.assertEqual((reporter.warnings, len(reporter.left_out)), (["a warning"], 1))

    def test_the_rules_that_sort_a_file(self):
        maker = "CN=Tally Ltd, O=Tally Ltd"
        site = "python/Lib/site-packages/"
        kind, source = pack_report.kind_of, pack_report.source_of

        def signer(subject):
            return pack_report.signer_kind(subject, maker)
        cases = [  # rule, given, expected
            (signer, "", "none"),
            (signer, maker, "the maker"),
            (signer, "CN=Python Software Foundation, O=Python Software Foundation, C=US",
             "python.org"),
            (signer, "CN=Microsoft Corporation, O=Microsoft Corporation, L=Redmond",
             "Microsoft"),
            (signer, "CN=Intel Corporation, O=Intel Corporation", "a vendor"),
            (signer, "CN=Microsoft Corporation", "a vendor"),
            (source, site + "a/__pycache__/b.cpython-311.pyc", site + "a/b.py"),
            (source, site + "a/b.pyc", site + "a/b.py"),
            (source, "__pycache__/firstrun.cpython-311.opt-1.pyc", "firstrun.py"),
            (source, site + "a/b.py", None),
            (kind, site + "a/b.py", "source"),
            (kind, "a/__pycache__/b.cpython-312.pyc", "bytecode"),
            (kind, "python/python312.DLL", "native"),
            (kind, site + "x-1.0.dist-info/licenses/NOTICE.md", "licence"),
            (kind, "LICENSE.txt", "licence"),
            (kind, "COPYING", "licence"),
            (kind, "data/licensed.json", "data"),
        ]
        for rule, given, expected in cases:
            with self.subTest(given):
                self.assertEqual(rule(given), expected)


if __name__ == "__main__":
    unittest.main()
