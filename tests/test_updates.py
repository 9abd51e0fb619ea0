"""Updates on the maker's side and the installed app's rules: the feed a
pack writes and signs, the refusals before anything is packed, and which
feeds an installed app acts on (its signatures checked here by openssl; by
CNG under Wine in the end-to-end test)."""
import hashlib
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest
import zipfile

import on_path  # first: it puts what the imports below come from on the path
import jsonschema  # noqa: E402
from harbor_lantern.formats import feed as feed_format  # noqa: E402
from harbor_lantern import updater  # noqa: E402
from harbor_lantern.updater import feed  # noqa: E402
from stage_package import packer_env, stage  # noqa: E402
from test_branding import make_signing_chain  # noqa: E402
from test_package import OFFICIAL_PTH, fake_pe, write  # noqa: E402
from feeds import key_record, openssl_verifies, resign  # noqa: E402

LAUNCHER = os.environ["HL_LAUNCHER"]
SWITCH = os.environ["HL_SWITCH"]


class Updates(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.root = tempfile.mkdtemp(prefix="hl-updates-")
        cls.path = staticmethod(lambda *p: os.path.join(cls.root, *p))
        cls.tool = stage(cls.path("tool"), {"x64/console.exe": LAUNCHER,
                                            "x64/switch.exe": SWITCH})
        cls.runtime = cls.path("runtime.zip")
        with zipfile.ZipFile(cls.runtime, "w") as archive:
            archive.writestr("python.exe", fake_pe(0x8664))
            archive.writestr("python312.dll", b"dll")
            archive.writestr("python312._pth", OFFICIAL_PTH)
        write(cls.path("app", "firstrun.py"), "print('1.0')\n")
        write(cls.path("app", "data", "big.bin"), os.urandom(1 << 20))
        make_signing_chain(cls.root)
        for name in ("key.pem", "other.pem"):
            said = cls.hl("keygen", cls.path(name))
            assert said.returncode == 0, said.stderr
        cls.pems = {}
        for name in ("key.pem", "other.pem", "leaf.key"):
            pem = subprocess.run(["openssl", "pkey", "-in", cls.path(name), "-pubout"],
                                 capture_output=True).stdout
            cls.pems[key_record(cls.path(name))["id"]] = pem

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.root, ignore_errors=True)

    @classmethod
    def hl(cls, *arguments, cwd=None):
        return subprocess.run([sys.executable, "-m", "harbor_lantern", *arguments],
                              env=packer_env(cls.tool, HARBOR_LANTERN_CACHE=cls.path("cache")),
                              capture_output=True, text=True, timeout=300, cwd=cwd)

    def pack(self, out, *options, version="1.0"):
        return self.hl("pack", self.path("app"), "--python-zip", self.runtime,
                       "--python-own-build", "--no-sbom", "--bytecode", "sources",
                       "--app-version", version, "--out", self.path(out), *options)

    def test_refused_before_anything_is_packed(self):
        cases = [  # options, the refusal
            (["--updates", "http://example.invalid/"], "is not an https:// address (http:// "
             "is taken for a loopback address alone)"),
            (["--updates", "https://example.invalid/"], "needs a key to sign the feed with: "
             "make one once with harbor-lantern keygen updates-key.pem"),
            (["--updates", "https://example.invalid/", "--sign-command", "true {file}"],
             "(--sign-command signs files, not feeds)"),
            (["--updates", "https://example.invalid/", "--updates-key",
              self.path("leaf.key")], "is not an ECDSA P-256 key"),
            (["--updates-key", self.path("key.pem")], "give --updates URL too"),
        ]
        for options, message in cases:
            with self.subTest(options[:2]):
                result = self.pack("refused", *options)
                self.assertNotEqual(result.returncode, 0)
                [line] = result.stderr.splitlines()
                self.assertIn(message, line)
                self.assertFalse(os.path.exists(self.path("refused")))
        again = self.hl("keygen", self.path("key.pem"))
        self.assertIn("is there already: a key is never overwritten", again.stderr)

    def test_the_feed_written_and_what_an_installed_app_accepts(self):
        url = "http://127.0.0.1:8/releases"
        packed = self.pack("out", "--updates", url, "--updates-key", self.path("key.pem"),
                           version="1.1")
        self.assertEqual(packed.returncode, 0, packed.stderr)
        with open(self.path("out", "app-updates.json"), "rb") as f:
            data = f.read()
        _, description, _ = feed_format.read(data)
        # Both layers as the schema in the package describes them.
        with open(os.path.join(on_path.ROOT, "src", "harbor_lantern", "schema",
                               "feed.schema.json")) as f:
            schema = json.load(f)
        jsonschema.Draft7Validator(schema).validate(json.loads(data))
        jsonschema.Draft7Validator({**schema["definitions"]["description"],
                                    "definitions": schema["definitions"]}).validate(
                                        description)
        release = description["releases"]["x64"]
        with zipfile.ZipFile(self.path("out", release["zip"])) as archive:
            pinned = json.loads(archive.read(
                "app-1.1/1.1/python/Lib/site-packages/harbor_lantern_update/pinned.json"))
            # Laid out for switching: the exe at the top, the version in its folder.
            self.assertEqual(archive.read("app-1.1/current"), b"1.1")
            self.assertIn("app-1.1/1.1/Harbor-Lantern.exe", archive.namelist())
            self.assertIn("app-1.1/Harbor-Lantern.exe", archive.namelist())
            # Each member's span holds its local header and its data.
            with open(self.path("out", release["zip"]), "rb") as raw:
                zipped = raw.read()
            for entry in release["files"]:
                self.assertEqual(zipped[entry["offset"]:entry["offset"] + 4], b"PK\x03\x04")
                self.assertEqual(archive.getinfo("app-1.1/" + entry["path"]).file_size,
                                 entry["size"])
        self.assertNotIn(b"PRIVATE KEY", zipped)
        self.assertEqual((pinned["url"], pinned["keys"]), (url + "/", description["keys"]))
        self.assertEqual(release["url"], url + "/app-1.1-win64.zip")
        signed_by = {k["id"]: k for k in pinned["keys"]}
        verifies = openssl_verifies(self.pems)

        def resigned(change, key="key.pem"):
            return resign(data, change, self.path(key))

        flipped = data.replace(b'\\"version\\":\\"1.1\\"', b'\\"version\\":\\"1.2\\"')
        self.assertNotEqual(flipped, data)
        installed, now = feed_format.order_key("1.0"), int(time.time())
        cases = [  # label, the feed, the reason it is refused (None: accepted)
            ("as written", data, None),
            ("a byte changed", flipped, "not signed by a key this app accepts"),
            ("another key", resigned(lambda d: None, "other.pem"),
             "not signed by a key this app accepts"),
            ("expired", resigned(lambda d: d.update(expires=now - 1)), "has expired"),
            ("older than one accepted", resigned(lambda d: d.update(published=5)),
             "older than one accepted before"),
            ("naming 0.9", resigned(lambda d: d.update(
                version="0.9", order=feed_format.order_key("0.9"))),
             "names 0.9, not above the installed version"),
            ("a path out", resigned(lambda d: d["releases"]["x64"]["files"][0].update(
                path="..\\..\\evil.dll")), "a path outside the app"),
            ("50 MB", data + b" " * (50 << 20), "larger than"),
        ]
        for label, candidate, reason in cases:
            with self.subTest(label):
                try:
                    accepted = feed.accept(candidate, list(signed_by.values()), "x64",
                                           installed, 10, now, verifies)
                    self.assertIsNone(reason)
                    self.assertEqual(accepted["version"], "1.1")
                except feed.Refused as refused:
                    self.assertIsNotNone(reason, str(refused))
                    self.assertIn(reason, str(refused))

    def test_a_key_change_moves_installed_apps_to_the_new_key(self):
        """A feed signed by the old key names the new one: accepted with the
        old, after which only the new key's feeds are."""
        old, new = key_record(self.path("key.pem")), key_record(self.path("other.pem"))
        feeds = {}
        for version, options in (("1.2", ["--updates-key", self.path("key.pem"),
                                          "--updates-next-key", self.path("other.pem")]),
                                 ("1.3", ["--updates-key", self.path("other.pem")]),
                                 ("1.4", ["--updates-key", self.path("key.pem")])):
            out = "rotate-" + version
            packed = self.pack(out, "--updates", "https://example.invalid/", *options,
                               version=version)
            self.assertEqual(packed.returncode, 0, packed.stderr)
            with open(self.path(out, "app-updates.json"), "rb") as f:
                feeds[version] = f.read()
        with zipfile.ZipFile(self.path("rotate-1.2", "app-1.2-win64.zip")) as archive:
            self.assertEqual(json.loads(archive.read(
                "app-1.2/1.2/python/Lib/site-packages/harbor_lantern_update/pinned.json"))
                ["keys"], [new])
        verifies, now = openssl_verifies(self.pems), int(time.time())
        moved = feed.accept(feeds["1.2"], [old], "x64", feed_format.order_key("1.1"), None,
                            now, verifies)
        self.assertEqual(moved["keys"], [new])
        installed = feed_format.order_key("1.2")
        self.assertEqual(feed.accept(feeds["1.3"], moved["keys"], "x64", installed, None, now,
                                     verifies)["version"], "1.3")
        with self.assertRaisesRegex(feed.Refused, "not signed by a key this app accepts"):
            feed.accept(feeds["1.4"], moved["keys"], "x64", installed, None, now, verifies)

    def test_the_sbom_and_the_notices_name_the_switch(self):
        packed = self.hl("pack", self.path("app"), "--python-zip", self.runtime,
                         "--python-own-build", "--bytecode", "sources", "--app-version", "1.0",
                         "--exe-name", "tally", "--updates", "https://example.invalid/",
                         "--updates-key", self.path("key.pem"), "--out", self.path("sbom"),
                         "--report-json", self.path("sbom.json"))
        self.assertEqual(packed.returncode, 0, packed.stderr)
        # The report draws the switch and its state with the launcher, and
        # the updater as a block of its own.
        with open(self.path("sbom.json")) as f:
            groups = {f["path"]: f["group"] for f in json.load(f)["files"]}
        self.assertEqual([groups[p] for p in ("app-1.0/tally.exe", "app-1.0/current",
                                              "app-1.0/1.0/tally.exe", "app-1.0/1.0/firstrun.py",
                                              "app-1.0/1.0/python/Lib/site-packages/"
                                              "harbor_lantern_update/check.py")],
                         ["the launcher"] * 3 + ["the app's own files", "the updater"])
        with zipfile.ZipFile(self.path("sbom", "app-1.0-win64.zip")) as archive:
            sbom = json.loads(archive.read("app-1.0/1.0/sbom.cdx.json"))
            notices = archive.read("app-1.0/1.0/THIRD-PARTY-NOTICES.txt").decode()
            switch = archive.read("app-1.0/tally.exe")
        named = {c["name"]: c for c in sbom["components"]}
        self.assertEqual(named["Harbor-Lantern switch"]["licenses"],
                         named["Harbor-Lantern launcher"]["licenses"])
        [top] = [c for c in named["Harbor-Lantern switch"].get("components", [])]
        self.assertEqual((top["name"], top["evidence"]["occurrences"][0]["location"]),
                         ("tally.exe", "../tally.exe"))
        self.assertEqual({h["alg"]: h["content"] for h in top["hashes"]}["SHA-256"],
                         hashlib.sha256(switch).hexdigest())
        self.assertIn("Harbor-Lantern launcher (tally.exe) and switch (the tally.exe above "
                      "this folder)", notices)

    def test_the_interval_read_as_the_start_reads_it(self):
        """Without the json module, from what json writes."""
        cases = [  # the document, the key, the number
            ({"checked": 1765000000, "keys": [{"checked": 5}]}, "checked", 1765000000),
            ({"interval_hours": 0, "name": "x"}, "interval_hours", 0),
            ({"checked": 1765000000.75}, "checked", 1765000000),
            ({"name": "checked"}, "checked", None),
        ]
        for document, key, number in cases:
            for text in (json.dumps(document), json.dumps(document, sort_keys=True, indent=1)):
                with self.subTest(text):
                    write(self.path("number.json"), text)
                    self.assertEqual(updater.number(self.path("number.json"), key), number)

    def test_versions_order_spans_merge_and_paths_stay_inside(self):
        versions = ["1.0.dev1", "1.0a1", "1.0b2", "1.0rc1", "1.0", "1.0.post1", "1.1",
                    "1.10", "2!0.1"]
        self.assertEqual(sorted(versions, key=feed_format.order_key), versions)
        cases = [  # spans, the requests
            ([(0, 10), (20, 30)], [(0, 30)]),
            ([(0, 10), (200_000, 200_010)], [(0, 10), (200_000, 200_010)]),
            ([(i * 1_000_000, i * 1_000_000 + 1) for i in range(40)], 16),
        ]
        for spans, requests in cases:
            with self.subTest(spans=spans[:2]):
                done = feed.merged(spans)
                if isinstance(requests, int):
                    self.assertEqual(len(done), requests)
                    self.assertTrue(all(any(a <= s and e <= b for a, b in done)
                                        for s, e in spans))
                else:
                    self.assertEqual(done, requests)
        for path, safe in (("python/x.py", True), ("../x", False), ("a/../../x", False),
                           ("..\\x", False), ("C:/x", False), ("/etc/x", False),
                           ("a//b", False)):
            self.assertEqual(feed.safe_path(path), safe, path)


if __name__ == "__main__":
    unittest.main()
