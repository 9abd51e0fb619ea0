"""The wheel as makers get it: installed with pip into a fresh venv, and
`harbor-lantern pack` run with nothing but that venv on PATH (no compiler,
no CMake, no make), on the real embeddable CPython."""
import glob
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest
import zipfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from check_binary import RT_VERSION, resource_tree, version_strings  # noqa: E402
from test_package import make_wheel  # noqa: E402

WHEEL = os.environ["HL_WHEEL"]
REAL_RUNTIME = os.environ.get("HL_REAL_RUNTIME", "")


class InstalledTool(unittest.TestCase):
    def test_pack_from_a_venv_alone(self):
        if not os.path.isfile(REAL_RUNTIME):
            self.skipTest("!!! THE REAL CPYTHON RUNTIME WAS NOT FOUND: "
                          "python-3.7.4-embed-amd64.zip in ../shared/runtimes !!!")
        with tempfile.TemporaryDirectory() as root:
            venv = os.path.join(root, "venv")
            subprocess.run(["/usr/bin/python3", "-m", "venv", venv], check=True)
            # Its one run-time dependency, uv, from the wheels make fetched.
            subprocess.run([os.path.join(venv, "bin", "pip"), "install", "-q", "--no-index",
                            "--find-links", os.environ["HL_WHEELHOUSE"],
                            "--disable-pip-version-check", WHEEL], check=True)
            only_venv = {"PATH": os.path.join(venv, "bin"), "HOME": root}
            for tool in ("cmake", "make", "x86_64-w64-mingw32-g++", "clang", "windres"):
                self.assertIsNone(shutil.which(tool, path=only_venv["PATH"]), tool)
            version = subprocess.run(["harbor-lantern", "--version"], env=only_venv,
                                     capture_output=True, text=True, check=True)
            self.assertRegex(version.stdout, r"^harbor-lantern \d+\.\d+\.\d+\n$")

            app = os.path.join(root, "app")
            os.makedirs(app)
            with open(os.path.join(app, "firstrun.py"), "w") as f:
                f.write("import tidy\n")
            with open(os.path.join(app, "pyproject.toml"), "w") as f:
                f.write('[project]\nname = "Tally"\nversion = "3.0"\n'
                        'dependencies = ["tidy"]\n[tool.harbor-lantern]\n'
                        f'python-zip = "{REAL_RUNTIME}"\nwheels = "../wheels"\n')
            make_wheel(os.path.join(root, "wheels"), "tidy", "py3-none-any",
                       {"tidy/__init__.py": ""})
            result = subprocess.run(["harbor-lantern", "pack", "--icon",
                                     os.path.join(HERE, "e2e", "app.ico")],
                                    cwd=app, env=only_venv, capture_output=True, text=True)
            self.assertEqual(result.returncode, 0, result.stderr)
            [packed] = glob.glob(os.path.join(app, "dist", "Tally-3.0-win64.zip"))
            with zipfile.ZipFile(packed) as archive:
                names = archive.namelist()
                exe = archive.read("Tally-3.0/Harbor-Lantern.exe")
            self.assertIn("Tally-3.0/python/Lib/site-packages/tidy/__init__.py", names)
            self.assertIn("Tally-3.0/python/python37.dll", names)
            tree = resource_tree(exe)
            self.assertEqual(version_strings(tree[RT_VERSION][1])["ProductName"], "Tally")
            self.assertIn(14, tree)

            # validate-pyproject, installed with it, reads [tool.harbor-lantern]
            # by its schema: the README's example passes, a misspelt key not.
            with open(os.path.join(HERE, "..", "README.md"), encoding="utf-8") as f:
                readme = f.read()
            example = readme[readme.index("```toml\n[project]") + 8:]
            example = example[:example.index("```")]
            for label, text, status in (
                    ("the README's example", example, 0),
                    ("a misspelt key", example.replace("windowed =", "windowd ="), 1),
                    ("a mistyped value", example.replace("msi = false", 'msi = "no"'), 1)):
                with self.subTest(label):
                    checked = os.path.join(root, "checked.toml")
                    with open(checked, "w", encoding="utf-8") as f:
                        f.write(text)
                    result = subprocess.run(["validate-pyproject", checked], env=only_venv,
                                            capture_output=True, text=True)
                    self.assertEqual(result.returncode, status, result.stdout + result.stderr)
                    if status:
                        self.assertIn("harbor-lantern", result.stdout + result.stderr)


class Action(unittest.TestCase):
    def test_its_steps_as_the_runner_runs_them(self):
        """action.yml's two steps with their INPUT_* variables, GITHUB_OUTPUT
        and GITHUB_STEP_SUMMARY; installed from the wheel, offline."""
        if not os.path.isfile(REAL_RUNTIME):
            self.skipTest("!!! THE REAL CPYTHON RUNTIME WAS NOT FOUND: "
                          "python-3.7.4-embed-amd64.zip in ../shared/runtimes !!!")
        with open(os.path.join(HERE, "..", "action.yml"), encoding="utf-8") as f:
            action = f.read()
        with tempfile.TemporaryDirectory() as root:
            app = os.path.join(root, "app")
            os.makedirs(app)
            with open(os.path.join(app, "firstrun.py"), "w") as f:
                f.write("print('Tally')\n")
            with open(os.path.join(app, "pyproject.toml"), "w") as f:
                f.write(f'[project]\nname = "Tally"\nversion = "3.1"\n'
                        f'[tool.harbor-lantern]\npython-zip = "{REAL_RUNTIME}"\n')
            runner = {"RUNNER_TEMP": os.path.join(root, "temp"),
                      "GITHUB_OUTPUT": os.path.join(root, "output"),
                      "GITHUB_STEP_SUMMARY": os.path.join(root, "summary"),
                      "PIP_NO_INDEX": "1", "PIP_FIND_LINKS": os.environ["HL_WHEELHOUSE"]}
            os.makedirs(runner["RUNNER_TEMP"])
            steps = {"install": {"INPUT_HARBOR_LANTERN": WHEEL},
                     "pack": {"INPUT_APP_DIR": app, "INPUT_ARCH": "x64", "INPUT_MSI": "true",
                              "INPUT_MSIX": "true", "INPUT_WINGET": "https://example.invalid/",
                              "INPUT_OUT": os.path.join(root, "dist"), "INPUT_PYTHON": "",
                              "INPUT_SIGN_COMMAND": ""}}
            # The cache's key follows what the pack reads, and nothing else.
            keys = []
            for requirements in ("tidy==1.0\n", "tidy==1.0\n", "tidy==1.1\n"):
                with open(os.path.join(app, "requirements.txt"), "w") as f:
                    f.write(requirements)
                subprocess.run(["/usr/bin/python3", os.path.join(HERE, "..", "tools",
                                                                  "action.py"), "cache-key"],
                               env=dict(os.environ, **runner, INPUT_APP_DIR=app,
                                        INPUT_ARCH="x64"), check=True)
                with open(runner["GITHUB_OUTPUT"]) as f:
                    keys.append(re.findall(r"^key=(.+)$", f.read(), re.M)[-1])
            os.remove(runner["GITHUB_OUTPUT"])
            os.remove(os.path.join(app, "requirements.txt"))
            self.assertEqual(keys[0], keys[1])
            self.assertNotEqual(keys[1], keys[2])
            self.assertIn("uses: actions/cache@v4", action)
            for step, inputs in steps.items():
                # Each variable the step is given is one action.yml passes.
                for name in inputs:
                    self.assertIn(f"{name}: ${{{{ inputs.", action)
                subprocess.run(["/usr/bin/python3", os.path.join(HERE, "..", "tools",
                                                                  "action.py"), step],
                               env=dict(os.environ, **runner, **inputs), check=True,
                               capture_output=True)
            # The pack's cache is the one actions/cache keeps.
            self.assertTrue(os.listdir(os.path.join(runner["RUNNER_TEMP"],
                                                    "harbor-lantern-cache")))
            made = [os.path.join(root, "dist", f"Tally-3.1-win64.{kind}")
                    for kind in ("zip", "msi", "msix")]
            with open(runner["GITHUB_OUTPUT"]) as f:
                output = f.read()
            with open(runner["GITHUB_STEP_SUMMARY"]) as f:
                summary = f.read()
            sums = []
            for path in made:
                with open(path + ".sha256") as f:
                    sums.append(f.read().split()[0])
            self.assertEqual(output, (
                "files<<HARBOR_LANTERN_END\n" + "".join(p + "\n" for p in made)
                + "HARBOR_LANTERN_END\nsha256<<HARBOR_LANTERN_END\n"
                + "".join(f"{d}  {p}\n" for d, p in zip(sums, made))
                + "HARBOR_LANTERN_END\n"
                + f"winget={os.path.join(root, 'dist', 'Tally-3.1-winget')}\n"))
            for path, digest in zip(made, sums):
                self.assertIn(f"| `{path}` | {os.path.getsize(path):,} | `{digest}` |",
                              summary)


if __name__ == "__main__":
    unittest.main()
