"""The documentation site's generated pages hold every option of
`harbor-lantern pack` and every key of [tool.harbor-lantern], and every page
of docs/ is in the site's navigation (make docs builds it strictly)."""
import argparse
import os
import re
import subprocess
import sys
import unittest

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
sys.path.insert(0, os.path.join(ROOT, "src"))
sys.path.insert(1, os.path.join(ROOT, "build", "pydeps"))
from harbor_lantern import cli, tool_schema  # noqa: E402


class Site(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        subprocess.run([sys.executable, os.path.join(ROOT, "tools", "docs.py")], check=True,
                       capture_output=True, env=dict(os.environ, PYTHONPATH=os.path.join(
                           ROOT, "build", "pydeps")))
        cls.pages = {}
        source = os.path.join(ROOT, "build", "docs-src")
        for name in os.listdir(source):
            if name.endswith(".md"):
                with open(os.path.join(source, name), encoding="utf-8") as f:
                    cls.pages[name] = f.read()

    def test_every_option_and_every_key(self):
        [commands] = [a for a in cli.parser()._actions
                      if isinstance(a, argparse._SubParsersAction)]
        options = [o for a in commands.choices["pack"]._actions for o in a.option_strings]
        self.assertGreater(len(options), 40)
        for option in options:
            self.assertIn(f"`{option}`", self.pages["cli.md"], option)
        for key in tool_schema.schema()["properties"]:
            self.assertIn(f"| `{key}` |", self.pages["configuration.md"], key)

    def test_every_page_is_in_the_navigation(self):
        with open(os.path.join(ROOT, "mkdocs.yml"), encoding="utf-8") as f:
            navigation = set(re.findall(r"([\w-]+\.md)", f.read()))
        self.assertEqual(navigation, set(self.pages))


if __name__ == "__main__":
    unittest.main()
