"""Feeds as an attacker or a maker's own tools would change them: their
signed description edited and signed again with any key, and the app's
check made by openssl on this machine."""
import json
import os
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "src"))
sys.path.insert(1, os.path.join(HERE, "..", "build", "pydeps"))
sys.path.insert(0, HERE)
from harbor_lantern.formats import feed as feed_format  # noqa: E402
from test_package import write  # noqa: E402

# An updatable app that prints its version and waits for the check in the
# background to end, which an app's exit never waits for.
WAITS = """\
import sys, threading
print("{version}")
sys.stdout.flush()
for thread in threading.enumerate():
    if thread.name == "harbor-lantern-update":
        thread.join(60)
"""


def key_record(key_path):
    spki = subprocess.run(["openssl", "pkey", "-in", key_path, "-pubout", "-outform", "DER"],
                          capture_output=True, check=True).stdout
    return feed_format.key_record(spki)


def resign(data, change, key_path):
    """The feed with its description changed and signed again by the key
    at key_path."""
    described = json.loads(json.loads(data)["signed"])
    change(described)
    text = json.dumps(described, sort_keys=True, separators=(",", ":")).encode()
    signature = subprocess.run(["openssl", "dgst", "-sha256", "-sign", key_path], input=text,
                               capture_output=True, check=True).stdout
    record = key_record(key_path)
    return feed_format.envelope(text, [(record["id"],
                                        feed_format.raw_signature(signature, record))])


def openssl_verifies(public_pems):
    """The app's check, made by openssl on this machine: key id to PEM."""
    def verifies(key, data, signature):
        folder = tempfile.mkdtemp()
        try:
            paths = [write(os.path.join(folder, n), v) for n, v in (
                ("data", data), ("pub.pem", public_pems[key["id"]]),
                ("sig", der_signature(key, signature)))]
            return subprocess.run(["openssl", "dgst", "-sha256", "-verify", paths[1],
                                   "-signature", paths[2], paths[0]],
                                  capture_output=True).returncode == 0
        finally:
            shutil.rmtree(folder)
    return verifies


def der_signature(key, signature):
    """An r||s signature back into DER, as openssl reads ECDSA's."""
    if key["type"] != "ecdsa-p256" or len(signature) != 64:
        return signature

    def integer(value):
        value = value.lstrip(b"\0") or b"\0"
        value = b"\0" + value if value[0] & 0x80 else value
        return bytes([2, len(value)]) + value
    body = integer(signature[:32]) + integer(signature[32:])
    return bytes([0x30, len(body)]) + body
