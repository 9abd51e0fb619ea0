"""Authenticode's DER, walked only as far as the packer needs: what a
signer's signature covers, the description a signer gave, and who the
signer is, named as Windows names a certificate's subject."""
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



# The attribute types of a distinguished name as Windows writes them
# (certutil, the MSIX Publisher); others are written as OID.n.n.
NAME_TYPES = {"2.5.4.3": "CN", "2.5.4.10": "O", "2.5.4.11": "OU", "2.5.4.7": "L",
              "2.5.4.8": "S", "2.5.4.6": "C", "2.5.4.9": "STREET", "2.5.4.5": "SERIALNUMBER",
              "2.5.4.12": "T", "2.5.4.42": "G", "2.5.4.4": "SN",
              "1.2.840.113549.1.9.1": "E", "0.9.2342.19200300.100.1.25": "DC"}
STRINGS = {0x0C: "utf-8", 0x13: "ascii", 0x16: "ascii", 0x14: "latin-1",
           0x1E: "utf-16-be", 0x1C: "utf-32-be"}


def items(blob, start, end):
    """The (at, tag, value start, value end) of each DER item in start..end."""
    while start < end:
        value_start, value_end = der_value(blob, start)
        yield start, blob[start], value_start, value_end
        start = value_end


def oid(value):
    top = min(value[0] // 40, 2)
    parts, number = [str(top), str(value[0] - 40 * top)], 0
    for byte in value[1:]:
        number = number << 7 | byte & 0x7F
        if not byte & 0x80:
            parts.append(str(number))
            number = 0
    return ".".join(parts)


def windows_name(blob, start, end):
    """A distinguished name in Windows' order and quoting: the last RDN
    first, "CN=Tally, O=Tally, C=US"."""
    parts = []
    for _, _, set_start, set_end in items(blob, start, end):
        for _, _, pair_start, pair_end in items(blob, set_start, set_end):
            (_, _, type_start, type_end), (_, tag, value_start, value_end) = \
                list(items(blob, pair_start, pair_end))[:2]
            kind = oid(blob[type_start:type_end])
            text = blob[value_start:value_end].decode(STRINGS.get(tag, "latin-1"), "replace")
            if any(c in text for c in ',+="<>#;\n') or text != text.strip():
                text = '"' + text.replace('"', '""') + '"'
            parts.append(f"{NAME_TYPES.get(kind, 'OID.' + kind)}={text}")
    return ", ".join(reversed(parts))


def certificate_subject(certificate):
    """The subject of a DER X.509 certificate, as Windows writes it."""
    start, end = der(certificate, 0, 0x30)
    start, end = der(certificate, start, 0x30)                       # tbsCertificate
    fields = [f for f in items(certificate, start, end) if f[1] != 0xA0]  # no [0] version
    _, _, subject_start, subject_end = fields[4]  # serial, algorithm, issuer, validity
    return windows_name(certificate, subject_start, subject_end)


def signer(data):
    """The subject of the certificate that made the file's Authenticode
    signature, as Windows writes it; None for an unsigned file or one whose
    signature cannot be read."""
    blob = pe.certificate_table(data)
    return None if blob is None else pkcs7_signer(blob, 8)          # after WIN_CERTIFICATE


def pkcs7_signer(blob, at):
    """The subject of the certificate that made the PKCS#7 signature whose
    ContentInfo starts at at (an MSIX's AppxSignature.p7x has it after its
    four-byte tag), as Windows writes it; None when it cannot be read."""
    try:
        start, _ = der_value(blob, at)
        start, _ = der_value(blob, der_value(blob, start)[1])        # [0]
        start, end = der(blob, start, 0x30)                          # SignedData
        fields = {tag: (at, s, e) for at, tag, s, e in items(blob, start, end)}
        _, certs_start, certs_end = fields[0xA0]
        _, infos_start, infos_end = fields[0x31]
        _, _, info_start, info_end = next(items(blob, infos_start, infos_end))
        _, _, id_start, id_end = list(items(blob, info_start, info_end))[1]
        serial = list(items(blob, id_start, id_end))[1]
        wanted = blob[serial[0]:serial[3]]
        for at, _, _, cert_end in items(blob, certs_start, certs_end):
            certificate = blob[at:cert_end]
            tbs_start, tbs_end = der(certificate, der(certificate, 0, 0x30)[0], 0x30)
            fields = [f for f in items(certificate, tbs_start, tbs_end) if f[1] != 0xA0]
            if certificate[fields[0][0]:fields[0][3]] == wanted:
                return certificate_subject(certificate)
    except (ValueError, IndexError, KeyError, StopIteration):
        return None
    return None
