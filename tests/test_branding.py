"""The maker's icon, names and signature, on the real launcher: what a
verifier and Windows itself (under Wine) read back from the exe in the zip,
and the inputs refused without a zip."""
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import unittest
import zipfile
import zlib

import pefile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from check_binary import RT_VERSION, pe_checksum, resource_tree, version_strings  # noqa: E402

sys.path.insert(0, os.path.join(HERE, "..", "tools"))
from stage_package import packer_env, stage  # noqa: E402
from wine import WINE, end_session, start_session, windows_path  # noqa: E402

LAUNCHER = os.environ.get("HL_LAUNCHER")
STAND_IN = os.environ.get("HL_STAND_IN")
LAUNCHER_VERSION = os.environ.get("HL_VERSION")
PROBE = os.environ.get("HL_PROBE")
# The signed, branded exe is left here for the end-to-end run.
KEEP_SIGNED = os.environ.get("HL_KEEP_SIGNED")
RT_ICON, RT_GROUP_ICON = 3, 14


def png(size, rgb):
    rows = b"".join(b"\0" + bytes(rgb) * size for _ in range(size))

    def chunk(kind, body):
        return (struct.pack(">I", len(body)) + kind + body
                + struct.pack(">I", zlib.crc32(kind + body)))
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", size, size, 8, 2,
                                                              0, 0, 0))
            + chunk(b"IDAT", zlib.compress(rows)) + chunk(b"IEND", b""))


def make_icon(path, images):
    head = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    for size, image in images:
        # An .ico writes 256 as 0.
        head += struct.pack("<BBBBHHII", size % 256, size % 256, 0, 0, 1, 32, len(image),
                            offset)
        offset += len(image)
    with open(path, "wb") as f:
        f.write(head + b"".join(image for _, image in images))


def openssl(*arguments, cwd):
    subprocess.run(["openssl", *arguments], cwd=cwd, check=True, capture_output=True)


def make_signing_chain(folder, subject="/CN=Harbor-Lantern test maker"):
    """A throwaway root and an RSA code-signing leaf under it."""
    openssl("req", "-x509", "-newkey", "rsa:3072", "-nodes", "-keyout", "root.key",
            "-out", "root.pem", "-days", "30", "-subj", "/CN=Harbor-Lantern test root",
            "-addext", "basicConstraints=critical,CA:TRUE",
            "-addext", "keyUsage=critical,keyCertSign", cwd=folder)
    openssl("req", "-newkey", "rsa:3072", "-nodes", "-keyout", "leaf.key", "-out",
            "leaf.csr", "-subj", subject, cwd=folder)
    with open(os.path.join(folder, "leaf.ext"), "w") as f:
        f.write("extendedKeyUsage=codeSigning\nkeyUsage=critical,digitalSignature\n")
    openssl("x509", "-req", "-in", "leaf.csr", "-CA", "root.pem", "-CAkey", "root.key",
            "-CAcreateserial", "-days", "30", "-extfile", "leaf.ext", "-out", "leaf.pem",
            cwd=folder)
    with open(os.path.join(folder, "chain.pem"), "w") as chain:
        for name in ("leaf.pem", "root.pem"):
            with open(os.path.join(folder, name)) as f:
                chain.write(f.read())


def read(path):
    with open(path, "rb") as f:
        return f.read()


def verify(path, root):
    return subprocess.run(["osslsigncode", "verify", "-CAfile", root, "-in", path],
                          capture_output=True, text=True).returncode


def read_back(exe):
    """What Windows' own version and icon functions find in exe."""
    result = os.path.join(os.path.dirname(exe), "probe.txt")
    subprocess.run([*WINE, PROBE, windows_path(exe), windows_path(result)],
                   stdin=subprocess.DEVNULL, capture_output=True, check=True, timeout=120)
    with open(result, encoding="utf-16") as f:
        return dict(line.rstrip("\n").split("=", 1) for line in f)


def setUpModule():
    start_session()


def tearDownModule():
    end_session()


class Branding(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="hl-brand-")
        cls.path = staticmethod(lambda *p: os.path.join(cls.tmp, *p))
        make_signing_chain(cls.tmp)
        cls.images = [(16, png(16, (200, 40, 40))), (32, png(32, (40, 40, 200)))]
        make_icon(cls.path("app.ico"), cls.images)
        os.makedirs(cls.path("runtime"))
        shutil.copy(STAND_IN, cls.path("runtime", "python.exe"))
        open(cls.path("runtime", "python312.dll"), "wb").close()
        with open(cls.path("firstrun.py"), "w") as f:
            f.write("pass\n")
        cls.tool = stage(cls.path("tool"), {"x64/console.exe": LAUNCHER})

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def pack(self, out, *options):
        return subprocess.run(
            [sys.executable, "-m", "harbor_lantern", "pack", "--python-own-build", "--python-dir",
             self.path("runtime"), "--firstrun", self.path("firstrun.py"), "--out",
             self.path(out), *options],
            env=packer_env(self.tool), capture_output=True, text=True, timeout=600)

    def packed_exe(self, out, *options):
        result = self.pack(out, *options)
        self.assertEqual(result.returncode, 0, result.stderr)
        archive_path = self.path(out, "Cafe.Tally-2.5-win64.zip")
        with zipfile.ZipFile(archive_path) as archive:
            exe = archive.read("Caf\u00e9 Tally-2.5/Harbor-Lantern.exe")
        path = self.path(out, "Harbor-Lantern.exe")
        with open(path, "wb") as f:
            f.write(exe)
        return path, read(archive_path)

    def test_icon_names_and_signature(self):
        branded = ["--name", "Caf\u00e9 Tally", "--app-version", "2.5",
                   "--icon", self.path("app.ico")]
        signed = branded + ["--sign-cert", self.path("chain.pem"),
                            "--sign-key", self.path("leaf.key")]
        signed_exe, signed_zip = self.packed_exe("signed", *signed)
        unsigned_exe, _ = self.packed_exe("unsigned", *branded)
        root = self.path("root.pem")

        self.assertEqual(verify(signed_exe, root), 0)
        self.assertNotEqual(verify(unsigned_exe, root), 0)
        data = bytearray(read(signed_exe))
        data[0x400] ^= 1  # inside .text
        flipped = self.path("flipped.exe")
        with open(flipped, "wb") as f:
            f.write(data)
        self.assertNotEqual(verify(flipped, root), 0)
        stripped = self.path("stripped.exe")
        subprocess.run(["osslsigncode", "remove-signature", "-in", signed_exe,
                        "-out", stripped], check=True, capture_output=True)
        self.assertEqual(read(stripped), read(unsigned_exe))

        for exe in (signed_exe, unsigned_exe):
            with self.subTest(exe=exe):
                data = read(exe)
                stored, computed = pe_checksum(data)
                self.assertEqual(stored, computed)
                tree = resource_tree(data)
                [(group_id, group)] = tree[RT_GROUP_ICON].items()
                self.assertEqual(group_id, 1)
                count = struct.unpack_from("<H", group, 4)[0]
                ids = [struct.unpack_from("<H", group, 6 + 14 * i + 12)[0]
                       for i in range(count)]
                self.assertEqual([tree[RT_ICON][i] for i in ids],
                                 [image for _, image in self.images])
                self.assertEqual(version_strings(tree[RT_VERSION][1]), {
                    "ProductName": "Caf\u00e9 Tally",
                    "ProductVersion": "2.5",
                    "FileDescription": "Harbor-Lantern: starts the bundled Python application",
                    "FileVersion": LAUNCHER_VERSION,
                    "OriginalFilename": "Harbor-Lantern.exe",
                })

        _, again = self.packed_exe("again", *signed)
        self.assertEqual(again, signed_zip)
        shutil.copy(signed_exe, KEEP_SIGNED)
        self.assertEqual(read_back(unsigned_exe), {
            "ProductName": "Caf\u00e9 Tally", "ProductVersion": "2.5",
            "FileVersion": LAUNCHER_VERSION,
            "FileDescription": "Harbor-Lantern: starts the bundled Python application",
            "icons": "1", "group_images": "2", "images_found": "2"})

    def test_a_large_icon_moves_the_relocations_and_the_exe_still_runs(self):
        # Far larger than the launcher: the section grows, and what follows
        # it moves.
        images = [(size, png(size, (size, 0, 0)) + bytes(4000)) for size in (16, 32, 48)]
        make_icon(self.path("large.ico"), images)
        exe, _ = self.packed_exe("large", "--name", "Caf\u00e9 Tally", "--app-version",
                                 "2.5", "--icon", self.path("large.ico"))
        self.assertEqual(read_back(exe)["images_found"], str(len(images)))
        sections = {s.Name.rstrip(b"\0"): s.VirtualAddress
                    for s in pefile.PE(LAUNCHER).sections}
        moved = {s.Name.rstrip(b"\0"): s.VirtualAddress for s in pefile.PE(exe).sections}
        self.assertGreater(moved[b".reloc"], sections[b".reloc"])
        self.assertEqual(moved[b".text"], sections[b".text"])
        bundle = os.path.join(self.tmp, "large-run")
        os.makedirs(os.path.join(bundle, "python"))
        shutil.copy(exe, bundle)
        shutil.copy(STAND_IN, os.path.join(bundle, "python", "python.exe"))
        with open(os.path.join(bundle, "firstrun.py"), "w") as f:
            f.write("")
        status = subprocess.run([*WINE, os.path.join(bundle, "Harbor-Lantern.exe")],
                                env=dict(os.environ, HL_EXIT_CODE="2"),
                                stdin=subprocess.DEVNULL, capture_output=True,
                                timeout=120).returncode
        self.assertEqual(status, 2)

    def test_refusals_write_no_zip(self):
        with open(self.path("not-an-icon.ico"), "wb") as f:
            f.write(png(16, (0, 0, 0)))
        with open(self.path("bad.key"), "w") as f:
            f.write("-----BEGIN PRIVATE KEY-----\nnot a key\n-----END PRIVATE KEY-----\n")
        cases = [
            (["--icon", self.path("not-an-icon.ico")], "is not a valid .ico"),
            (["--sign-cert", self.path("chain.pem"), "--sign-key", self.path("bad.key")],
             "could not sign the launcher"),
            (["--sign-cert", self.path("chain.pem")], "signing needs --sign-cert"),
            (["--exe-name", "aux"], "--exe-name aux cannot name a file on Windows ('aux.exe' "
             "is a device name there"),
            (["--exe-name", "tally?"], "--exe-name tally? cannot name a file on Windows "
             "(the name 'tally?.exe' is not allowed there): give a name such as tally"),
            (["--exe-name", ".exe"], "(it is empty)"),
        ]
        for options, message in cases:
            with self.subTest(message):
                out = self.path("refused")
                result = self.pack("refused", *options)
                self.assertNotEqual(result.returncode, 0)
                self.assertIn(message, result.stderr.strip().splitlines()[-1])
                self.assertFalse(os.path.isdir(out) and os.listdir(out))


if __name__ == "__main__":
    unittest.main()
