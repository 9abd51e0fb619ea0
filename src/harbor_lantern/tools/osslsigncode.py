"""osslsigncode, which signs and checks Authenticode signatures on any OS.
Found, run and read here: each failure is one line, with the tool's own
message before it."""
import calendar
import hashlib
import os
import re
import shutil
import subprocess
import time
from dataclasses import dataclass

from .. import report
from ..refusal import Refusal
from . import openssl

# -ignore-crl (no network for revocation lists) and PKCS#11 signing are there
# from 2.5 on. Signatures are byte-reproducible only within one version.
OLDEST_OSSLSIGNCODE = (2, 5)
NAME = "osslsigncode"
SYSTEM_ROOTS = "/etc/ssl/certs/ca-certificates.crt"


def run(command, what, **options):
    result = subprocess.run(command, capture_output=True, text=True, **options)
    if result.returncode != 0:
        report.tool_said(result.stdout + result.stderr)
        raise Refusal(f"{what} (exit {result.returncode}); its own message is above.")
    return result.stdout


def version():
    found = None
    if shutil.which("osslsigncode"):
        line = subprocess.run(["osslsigncode", "--version"], capture_output=True,
                              text=True).stdout
        match = re.match(r"osslsigncode (\d+)\.(\d+)", line)
        found = match and (int(match.group(1)), int(match.group(2)))
    if not found or found < OLDEST_OSSLSIGNCODE:
        raise Refusal("signing and its check need osslsigncode 2.5 or later (found: "
                      + (".".join(map(str, found)) if found else "none")
                      + "): install it from your system's packages.")
    return ".".join(map(str, found))


def signing_time(leaf):
    """A fixed signing time keeps the signature reproducible: the build's
    SOURCE_DATE_EPOCH, or else the moment the certificate became valid."""
    if os.environ.get("SOURCE_DATE_EPOCH", "").isdigit():
        return int(os.environ["SOURCE_DATE_EPOCH"])
    return openssl.start_date(leaf)


@dataclass(frozen=True)
class Credentials:
    """What every signature of one pack is made with: the words naming the
    key and the certificates, the certificates the signer gave (for the
    check's trust), and what makes the signatures' bytes what they are."""
    words: tuple
    certificates: str
    fingerprint: str


def credentials(signing, scratch):
    certificates = os.path.join(scratch, "certificates.pem")
    if signing.pkcs12:
        openssl.pkcs12_certificates(signing.pkcs12, signing.password_file, certificates)
        words = ["-pkcs12", signing.pkcs12]
    else:
        shutil.copyfile(signing.cert, certificates)
        words = ["-certs", signing.cert, "-key", signing.key]
        if signing.pkcs11_module:
            words += ["-pkcs11module", os.path.abspath(signing.pkcs11_module)]
    # A password or PIN only ever from its file: never on a command line.
    secret = signing.pin_file if signing.pkcs11_module else signing.password_file
    if secret:
        words += ["-readpass", secret]
    if signing.timestamp_url:
        words += ["-ts", signing.timestamp_url]
    # The leaf comes first in a chain file, and -time takes the first.
    when = str(signing_time(certificates))
    words += ["-h", "sha256", "-time", when]
    with open(certificates, "rb") as f:
        fingerprint = hashlib.sha256(f.read()).hexdigest()
    return Credentials(tuple(words), certificates, f"{fingerprint} {when} {version()}")


def leaf_certificate(signing):
    """The DER of the signing certificate (the first of a chain file, or a
    .pfx's own), read by openssl; None when it cannot be read."""
    if signing.pkcs12:
        try:
            pem = openssl.pkcs12_certificates(signing.pkcs12, signing.password_file, None,
                                              leaf_only=True)
        except Refusal:
            return None
    else:
        with open(signing.cert, "rb") as f:
            pem = f.read()
    return openssl.der(pem)


def sign(signing, given, unsigned, signed, name, kind="the launcher"):
    """Signs unsigned into signed with the credentials given."""
    # An MSI also gets the signature of its metadata (MsiDigitalSignatureEx).
    extended = ["-add-msi-dse"] if unsigned.endswith(".msi") else []
    command = ["osslsigncode", "sign", *given.words, "-n", name, *extended,
               "-in", unsigned, "-out", signed]
    result = subprocess.run(command, capture_output=True, text=True)
    if result.returncode != 0:
        explain_failed_signing(signing, result.stdout + result.stderr, kind)


def explain_failed_signing(signing, output, kind):
    if signing.pkcs11_module:
        if "PIN incorrect" in output or "Login failed" in output:
            raise Refusal(f"the token refused the PIN in --sign-pin-file "
                          f"{signing.pin_file}: put the right PIN there (a token may "
                          "lock after a few wrong ones).")
        if "not found at" in output or "No matching initialized token" in output:
            raise Refusal(f"the token has no key at --sign-key {signing.key}: list "
                          "its objects (pkcs11-tool --list-objects) and name one.")
    if signing.timestamp_url and re.search(r"(?i)timestamp|TSA|connect", output) \
            and "Failed to read key" not in output:
        raise Refusal(f"--sign-timestamp-url {signing.timestamp_url} gave no "
                      "time stamp: check the address, or sign without one.")
    report.tool_said(output)
    with_what = (f"--sign-pkcs12 {signing.pkcs12}" if signing.pkcs12 else
                 f"--sign-cert {signing.cert} and --sign-key {signing.key}")
    raise Refusal(f"osslsigncode could not sign {kind} with {with_what}; its "
                  "own message is above.")


def remove_signature(signed, out):
    """Whether a signature was there to take off, leaving the file at out."""
    return subprocess.run(["osslsigncode", "remove-signature", "-in", signed, "-out", out],
                          capture_output=True, text=True).returncode == 0


def verify(signed, trust):
    """(whether the signature verifies against trust, all it said)."""
    result = subprocess.run(["osslsigncode", "verify", "-ignore-crl", "-CAfile", trust,
                             "-TSA-CAfile", trust, "-in", signed],
                            capture_output=True, text=True)
    return result.returncode == 0, result.stdout + result.stderr


def extract_signature(signed, out):
    subprocess.run(["osslsigncode", "extract-signature", "-in", signed, "-out", out],
                   capture_output=True, check=False)


@dataclass(frozen=True)
class Checked:
    """What the check of a file's signature found."""
    signed: bool
    matches: bool   # the file's digest is the one its signer signed
    trusted: bool   # its chain reaches the roots given, at its time stamp's time
    said: str


def check(path, roots):
    """The file's signature checked against the roots in the PEM file."""
    verified, said = verify(path, roots)
    if "No signature found" in said:
        return Checked(False, False, False, said)
    digests = re.findall(r"(?:Current|Calculated) message digest\s*:\s*([0-9A-Fa-f]+)", said)
    matches = ("MISMATCH" not in said and len(digests) >= 2
               and all(a == b for a, b in zip(digests[::2], digests[1::2])))
    stamp = re.search(r"Timestamp time: (\w+ +\d+ [\d:]+ \d+) GMT", said)
    if verified or not matches or not stamp \
            or "Timestamp Server Signature verification: failed" not in said:
        return Checked(True, matches, verified, said)
    # Time stamps made before RFC 3161 (a legacy countersignature, as
    # python.org's were until 2020) fail OpenSSL 3's check; the signing
    # chain is then checked at the time that stamp names.
    when = calendar.timegm(time.strptime(stamp.group(1), "%b %d %H:%M:%S %Y"))
    result = subprocess.run(["osslsigncode", "verify", "-ignore-crl", "-ignore-timestamp",
                             "-time", str(when), "-CAfile", roots, "-in", path],
                            capture_output=True, text=True)
    return Checked(True, True, result.returncode == 0, said)


def available():
    return shutil.which("osslsigncode") is not None
