"""The updates feed, <name>-updates.json: a signed envelope around the
release's description. The signed part is kept as the exact text that was
signed (a JSON string inside the envelope), so that no reader has to
rebuild bytes from parsed JSON to check a signature. schema/feed.schema.json
describes both layers; the installed app's updater reads the same.

The description names the product, the version (with an order key that
compares as PEP 440 orders versions, so the app needs no parser of its
own), when it was published and when it expires, the keys the app is to
accept from now on, and for each architecture the zip with each of its
files: size, SHA-256 and the byte span of its member, so that an update
fetches single members by range."""
import base64
import hashlib
import json
import struct
import zipfile

from packaging.version import Version

from .authenticode import der

FORMAT = 1
# The DER of the ecPublicKey and rsaEncryption algorithm identifiers' OIDs,
# and P-256's curve.
EC_PUBLIC_KEY = bytes.fromhex("2a8648ce3d0201")
RSA_ENCRYPTION = bytes.fromhex("2a864886f70d010101")
P256 = bytes.fromhex("2a8648ce3d030107")
# A feed larger than this is refused by the app unread: it has far fewer
# files than that takes.
MAX_FEED = 16 << 20


def order_key(version):
    """A list of integers that compares as PEP 440 orders the versions:
    epoch, six release numbers, the phase (dev < a < b < rc < final < post)
    with its number, and the dev number (none sorts last)."""
    parsed = Version(version)
    release = (list(parsed.release) + [0] * 6)[:6]
    if parsed.pre:
        phase = {"a": 1, "b": 2, "rc": 3}[parsed.pre[0]], parsed.pre[1]
    elif parsed.dev is not None and parsed.post is None:
        phase = 0, 0
    else:
        phase = 4, 0
    post = parsed.post if parsed.post is not None else -1
    dev = parsed.dev if parsed.dev is not None else 1 << 30
    return [parsed.epoch, *release, *phase, post, dev]


def key_record(spki):
    """The key as the app's CNG takes it, from its DER SubjectPublicKeyInfo:
    an ECDSA P-256 point (x, y) or an RSA modulus and exponent; its id is
    the SHA-256 of the DER."""
    start, _ = der(spki, 0, 0x30)
    algorithm_start, algorithm_end = der(spki, start, 0x30)
    oid_start, oid_end = der(spki, algorithm_start, 0x06)
    algorithm = spki[oid_start:oid_end]
    bits_start, bits_end = der(spki, algorithm_end, 0x03)
    bits = spki[bits_start + 1:bits_end]
    record = {"id": hashlib.sha256(spki).hexdigest()}
    if algorithm == EC_PUBLIC_KEY:
        curve_start, curve_end = der(spki, oid_end, 0x06)
        if spki[curve_start:curve_end] != P256 or len(bits) != 65 or bits[0] != 4:
            raise ValueError("an EC key not on P-256")
        return {**record, "type": "ecdsa-p256", "x": bits[1:33].hex(), "y": bits[33:].hex()}
    if algorithm == RSA_ENCRYPTION:
        sequence, _ = der(bits, 0, 0x30)
        n_start, n_end = der(bits, sequence, 0x02)
        e_start, e_end = der(bits, n_end, 0x02)
        return {**record, "type": "rsa", "n": bits[n_start:n_end].lstrip(b"\0").hex(),
                "e": bits[e_start:e_end].lstrip(b"\0").hex()}
    raise ValueError("a key neither ECDSA P-256 nor RSA")


def raw_signature(signature, record):
    """The signature as CNG verifies it: ECDSA's DER (r, s) as r||s of 32
    bytes each; RSA's as it is."""
    if record["type"] != "ecdsa-p256":
        return signature
    start, _ = der(signature, 0, 0x30)
    r_start, r_end = der(signature, start, 0x02)
    s_start, s_end = der(signature, r_end, 0x02)
    return b"".join(signature[a:b].lstrip(b"\0").rjust(32, b"\0")
                    for a, b in ((r_start, r_end), (s_start, s_end)))


def members(path):
    """Each file of the zip: its path under the top folder, size, SHA-256,
    and its member's span (from its local header to the end of its data)."""
    found = []
    with zipfile.ZipFile(path) as archive, open(path, "rb") as raw:
        for info in archive.infolist():
            if info.is_dir():
                continue
            raw.seek(info.header_offset)
            header = raw.read(30)
            name_length, extra_length = struct.unpack_from("<HH", header, 26)
            end = info.header_offset + 30 + name_length + extra_length + info.compress_size
            digest = hashlib.sha256()
            with archive.open(info) as f:
                for block in iter(lambda: f.read(1 << 20), b""):
                    digest.update(block)
            found.append({"path": info.filename.split("/", 1)[1], "size": info.file_size,
                          "sha256": digest.hexdigest(), "offset": info.header_offset,
                          "end": end})
    return found


def description(product, version, published, expires, keys, releases):
    """The signed part's text: sorted, compact, UTF-8."""
    return json.dumps({"format": FORMAT, "product": product, "version": version,
                       "order": order_key(version), "published": published,
                       "expires": expires, "keys": keys, "releases": releases},
                      sort_keys=True, separators=(",", ":"), ensure_ascii=False).encode()


def envelope(signed, signatures):
    """The feed's bytes: the signed text as it is, and each signature as
    (key id, base64)."""
    return (json.dumps({"signed": signed.decode(), "signatures": [
        {"key": key, "signature": base64.b64encode(value).decode()}
        for key, value in signatures]}, indent=1, ensure_ascii=False) + "\n").encode()


def read(data):
    """(the signed text, its description, the signatures) of a feed."""
    outer = json.loads(data)
    signed = outer["signed"].encode()
    return signed, json.loads(signed), [(s["key"], base64.b64decode(s["signature"]))
                                        for s in outer["signatures"]]
