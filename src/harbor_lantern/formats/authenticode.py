"""Authenticode's DER, walked only as far as the packer needs: what a
signer's signature covers, and the description a signer gave."""
from . import pe

# SpcSpOpusInfo, which holds the description a signer gave.
OPUS_INFO = bytes.fromhex("060a2b06010401823702010c")


def der_value(data, at):
    """(start, end) of the value of the DER element at `at`."""
    length, at = data[at + 1], at + 2
    if length & 0x80:
        count = length & 0x7F
        length, at = int.from_bytes(data[at:at + count], "big"), at + count
    return at, at + length


def signed_content(signature):
    """What an Authenticode signer's signature covers: the value of the
    SpcIndirectDataContent, inside ContentInfo, [0], SignedData (after its
    version and digest algorithms), contentInfo, [0]."""
    start, _ = der_value(signature, 0)
    start, _ = der_value(signature, der_value(signature, start)[1])  # [0]
    start, _ = der_value(signature, start)                           # SignedData
    after_algorithms = der_value(signature, der_value(signature, start)[1])[1]
    start, _ = der_value(signature, after_algorithms)                # contentInfo
    start, _ = der_value(signature, der_value(signature, start)[1])  # [0]
    start, end = der_value(signature, start)
    return signature[start:end]


def der(blob, at, tag):
    """(start, end) of the content of the DER item of that tag at `at`."""
    if blob[at] != tag:
        raise ValueError(f"tag {blob[at]:#x}")
    return der_value(blob, at)


def signature_description(data):
    """The description in the file's Authenticode signature, or None."""
    blob = pe.certificate_table(data)
    if blob is None:
        return None
    try:
        at = blob.find(OPUS_INFO)
        if at < 0:
            return None
        at += len(OPUS_INFO)
        for tag in (0x31, 0x30, 0xA0):
            at, _ = der(blob, at, tag)
        if blob[at] == 0x80:
            start, end = der(blob, at, 0x80)
            return blob[start:end].decode("utf-16-be")
        start, end = der(blob, at, 0x81)
        return blob[start:end].decode("ascii")
    except (ValueError, IndexError, UnicodeDecodeError):
        return None

