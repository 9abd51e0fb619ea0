"""The pack's report as a maker sees it: opened from disk in Debian's
Chromium, driven by Playwright. A real data app's report (pandas,
matplotlib and scipy from the package index) with no console error and no
request, its blocks the zip's bytes, every file found by name, hover and
the keyboard's zoom; a 20,000-file app's report opening in under 2 s and
weighing under 5 % of its zip."""
import json
import os
import random
import shutil
import subprocess
import sys
import tempfile
import time
import unittest
import zipfile

import on_path  # first: it puts what the imports below come from on the path
import real_runtimes  # noqa: E402
from playwright.sync_api import sync_playwright  # noqa: E402
from stage_package import packer_env, stage  # noqa: E402
from test_dependencies import pypi_reachable  # noqa: E402
from test_package import write  # noqa: E402

CHROMIUM = "/usr/bin/chromium"
LAUNCHER = os.environ["HL_LAUNCHER"]
# numpy 1.26 on 3.11: numpy 2.x needs a function Wine 8.0's ucrtbase lacks,
# and the data app is the one the benchmarks pack.
DATA_APP = ["pandas==2.2.3", "matplotlib==3.9.2", "scipy==1.14.1", "numpy==1.26.4"]
MANY = 20_000


class Opened:
    """A report open in a tab: what its console said and what it asked
    the network for."""

    def __init__(self, browser, page_path):
        self.page = browser.new_page(viewport={"width": 1280, "height": 900})
        self.errors, self.requests = [], []
        self.page.on("console", lambda m: m.type == "error" and self.errors.append(m.text))
        self.page.on("pageerror", lambda e: self.errors.append(str(e)))
        url = "file://" + page_path
        self.page.on("request", lambda r: r.url != url and self.requests.append(r.url))
        started = time.monotonic()
        self.page.goto(url, wait_until="load")
        self.seconds = time.monotonic() - started

    def info(self):
        return self.page.inner_text("#info")

    def where(self):
        return self.page.inner_text("#where")


class ReportInChromium(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.root = tempfile.mkdtemp(prefix="hl-report-browser-")
        cls.tool = stage(os.path.join(cls.root, "tool"), {"x64/console.exe": LAUNCHER})
        cls.playwright = sync_playwright().start()
        # As root, Chromium runs only without its sandbox.
        cls.browser = cls.playwright.chromium.launch(executable_path=CHROMIUM,
                                                     args=["--no-sandbox"])

    @classmethod
    def tearDownClass(cls):
        cls.browser.close()
        cls.playwright.stop()
        shutil.rmtree(cls.root, ignore_errors=True)

    def pack(self, app, name, *options):
        out = os.path.join(self.root, name + "-out")
        packed = subprocess.run(
            [sys.executable, "-m", "harbor_lantern", "pack", app, "--name", name,
             "--app-version", "1.0", "--out", out, "--report-json", out + ".json", *options],
            env=packer_env(self.tool, HARBOR_LANTERN_CACHE=os.path.join(self.root, "cache")),
            capture_output=True, text=True, timeout=1200)
        self.assertEqual(packed.returncode, 0, packed.stderr)
        zip_path = os.path.join(out, f"{name}-1.0-win64.zip")
        with open(out + ".json") as f:
            return zip_path, json.load(f)

    def test_the_data_apps_report(self):
        if not pypi_reachable():
            self.skipTest("!!! THE PACKAGE INDEX https://pypi.org CANNOT BE REACHED: the "
                          "data app's report was not opened !!!")
        try:
            runtime = real_runtimes.get(real_runtimes.EMBEDDED["3.11.9"])
        except real_runtimes.Unreachable as error:
            self.skipTest(real_runtimes.skip_message(error))
        app = os.path.join(self.root, "data-app")
        write(os.path.join(app, "firstrun.py"), "import pandas, matplotlib, scipy\n")
        write(os.path.join(app, "pyproject.toml"), "[project]\nname = 'Charts'\n"
              f"version = '1.0'\ndependencies = {json.dumps(DATA_APP)}\n")
        zip_path, data = self.pack(app, "Charts", "--python-dir", runtime)
        tab = Opened(self.browser, zip_path + ".report.html")
        page = tab.page
        # What the docs show, taken again with each run.
        page.screenshot(path=os.path.join(on_path.ROOT, "build", "report-data-app.png"))
        # Blocks: the first level's areas fill the map, each in proportion
        # to its bytes, and their bytes are the zip's.
        blocks = page.evaluate("""() => {
            const map = document.getElementById('map').getBoundingClientRect();
            return [...document.querySelectorAll('#map > div')].map(b => {
                const r = b.getBoundingClientRect();
                return [b.textContent, r.width * r.height / (map.width * map.height)];
            });
        }""")
        tree = json.loads(page.eval_on_selector("#data", "e => e.textContent"))["tree"]
        first = {c["n"]: c["s"] for c in tree["c"]}
        self.assertEqual(sum(first.values()), os.path.getsize(zip_path))
        drawn = {name: area for name, area in blocks if name in first}
        self.assertEqual(len(drawn), len([n for n, _ in blocks if n in first]))
        self.assertAlmostEqual(sum(drawn.values()), 1, delta=0.01)
        for name, area in drawn.items():
            self.assertAlmostEqual(area, first[name] / tree["s"], delta=0.01, msg=name)
        # Hovering a block names it.
        largest = max(tree["c"], key=lambda c: c["s"])
        # Its name's strip is its own; below lie the blocks inside it.
        page.hover(f"#map > div[title^='{largest['n']}:']", position={"x": 2, "y": 2})
        self.assertTrue(tab.info().startswith(largest["n"] + ":"), tab.info())
        inner = max(largest["c"], key=lambda c: c.get("s", 0))
        page.hover(f"#map > div[title^='{inner['n']}:']")
        self.assertTrue(tab.info().startswith(inner["n"] + ":"), tab.info())
        # Zooming in with Enter and back with Escape, from the keyboard alone.
        page.focus(f"#map > div[title^='{largest['n']}:']")
        page.keyboard.press("Enter")
        self.assertEqual(tab.where(), f"{tree['n']} › {largest['n']}")
        inside = {c["n"] for c in largest["c"] if c["r"][2] and c["r"][3]}
        self.assertTrue(inside <= set(page.eval_on_selector_all(
            "#map > div", "bs => bs.map(b => b.textContent)")))
        page.keyboard.press("Escape")
        self.assertEqual(tab.where(), tree["n"])
        # Sized by unpacked bytes, the zip's own records (none unpacked)
        # leave the map, and come back.
        records = "#map > div[title^=\"the zip's headers and directory:\"]"
        self.assertEqual(page.locator(records).count(), 1)
        page.check("#unpacked")
        self.assertEqual(page.locator(records).count(), 0)
        page.uncheck("#unpacked")
        self.assertEqual(page.locator(records).count(), 1)
        # Every file of the zip is a block of the map, found by name, the
        # smallest too, which no eye finds on it.
        with zipfile.ZipFile(zip_path) as archive:
            members = sorted(i.filename for i in archive.infolist() if not i.is_dir())
        leaves = []

        def walk(node):
            for child in node.get("c", []):
                walk(child)
            if "f" in node:
                leaves.append(data["files"][node["f"]]["path"])
        walk(tree)
        self.assertEqual(sorted(leaves), members)
        smallest = min(data["files"], key=lambda f: (f["compressed"], f["path"]))
        page.fill("#find", smallest["path"])
        page.click(f"#found button:text-is('{smallest['path']}')")
        self.assertTrue(tab.info().startswith(smallest["path"] + ":"), tab.info())
        self.assertEqual(page.eval_on_selector("#map .hit", "b => b.textContent"),
                         smallest["path"].rsplit("/", 1)[1])
        # The tables: what stayed home (tests, at least), every warning.
        text = page.inner_text("body")
        self.assertTrue(any(e["of"].startswith("scipy ") for e in data["left_out"]))
        self.assertRegex(text, r"scipy 1\.14\.1\t[^\n]*no run needs it")
        for warning in data["warnings"]:
            self.assertIn(warning, text)
        self.assertEqual((tab.errors, tab.requests), ([], []))
        # Without scripts: the map's first level, each block named, and the
        # tables.
        still = self.browser.new_context(java_script_enabled=False).new_page()
        still.goto("file://" + zip_path + ".report.html")
        drawn = [t.split(":")[0] for t in still.eval_on_selector_all(
            "#map > div", "bs => bs.map(b => b.title)")]
        self.assertEqual(drawn, [c["n"] for c in tree["c"]])
        self.assertIn("scipy 1.14.1", still.inner_text("table"))
        self.assertTrue(still.is_hidden("#controls"))

    def test_twenty_thousand_files(self):
        app = os.path.join(self.root, "many")
        write(os.path.join(app, "firstrun.py"), "print('many')\n")
        rng = random.Random(7)
        for i in range(MANY):
            # Half text, half noise: a zip of about the size such an app has.
            write(os.path.join(app, "lib", f"package{i // 200:03d}", f"module{i:05d}.py"),
                  "x = 1\n" * rng.randint(10, 400) + rng.randbytes(rng.randint(1000, 6000)).hex())
        zip_path, data = self.pack(app, "Many", "--python-zip", os.environ["HL_REAL_RUNTIME"],
                                   "--bytecode", "sources")
        self.assertGreaterEqual(len(data["files"]), MANY)
        page_size = os.path.getsize(zip_path + ".report.html")
        self.assertLess(page_size, 0.05 * os.path.getsize(zip_path))
        tab = Opened(self.browser, zip_path + ".report.html")
        self.assertLess(tab.seconds, 2.0)
        self.assertEqual((tab.errors, tab.requests), ([], []))
        self.assertEqual(tab.where(), "Many-1.0")
        print(f"{MANY:,} files: the report {page_size:,} B, "
              f"{page_size / os.path.getsize(zip_path):.1%} of the zip; opened in "
              f"{tab.seconds:.2f} s", file=sys.stderr)


if __name__ == "__main__":
    unittest.main()
