"""openssl: for the updates feed, it makes the updates key, reads the
public key that installed apps pin, and signs each feed, with the updates
key or with the key that signs the pack's binaries (files, a .pfx, or a
token through the pkcs11 engine); for signing, it reads the signer's
certificates and checks a signature over what it signed. No cryptography
is done here: openssl does it, and its failures are one line each."""
import calendar
import os
import re
import shutil
import subprocess
import time
from dataclasses import dataclass

from ..refusal import Refusal


@dataclass(frozen=True)
class FeedKey:
    """A private key that signs feeds, as openssl is told of it: a PEM file
    (with its password file), a .pfx, or a token's key with its
    certificate."""
    path: str
    password_file: str = None
    pkcs12: bool = False
    pkcs11_module: str = None
    certificate: str = None

    @property
    def label(self):
        return self.path


def openssl():
    found = shutil.which("openssl")
    if not found:
        raise Refusal("openssl, which signs the updates feed and reads the signing "
                      "certificates, is not on PATH: install it from your system's "
                      "packages (Git for Windows and MSYS2 bring one).")
    return found


def run(command, what, **options):
    result = subprocess.run([openssl(), *command], capture_output=True, **options)
    if result.returncode != 0:
        said = result.stderr.decode(errors="replace").strip().splitlines()
        raise Refusal(f"{what} ({said[-1] if said else f'exit {result.returncode}'}).")
    return result.stdout


def keygen(path):
    """Writes a new ECDSA P-256 key to path, readable by its owner alone;
    path itself."""
    if os.path.exists(path):
        raise Refusal(f"{path} is there already: a key is never overwritten (the apps "
                      "that pin it would take no update signed by another); name a new "
                      "file.")
    folder = os.path.dirname(os.path.abspath(path))
    if not os.path.isdir(folder):
        raise Refusal(f"{folder} is not a folder: make it, or name a key file elsewhere.")
    partial = path + ".partial"
    run(["genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256",
         "-pkeyopt", "ec_param_enc:named_curve", "-out", partial],
        f"openssl could not make a key at {path}")
    os.chmod(partial, 0o600)
    os.replace(partial, path)
    return path


def passin(key):
    return ["-passin", f"file:{key.password_file}" if key.password_file else "pass:"]


def public_key(key, scratch):
    """The DER SubjectPublicKeyInfo of the key, which the app pins."""
    if key.pkcs12:
        certificate = run(["pkcs12", "-in", key.path, "-nokeys", "-clcerts", *passin(key)],
                          f"openssl could not read {key.path}")
        pem = run(["x509", "-pubkey", "-noout"], f"openssl could not read {key.path}",
                  input=certificate)
    elif key.pkcs11_module:
        pem = run(["x509", "-in", key.certificate, "-pubkey", "-noout"],
                  f"openssl could not read {key.certificate}")
    else:
        pem = run(["pkey", "-in", key.path, "-pubout", *(passin(key) if key.password_file
                                                        else [])],
                  f"openssl could not read the key {key.path}")
    return run(["pkey", "-pubin", "-outform", "DER"], "openssl could not read a public key",
               input=pem)


def sign(key, data, scratch):
    """The signature over data with SHA-256: DER for ECDSA, PKCS#1 v1.5 for
    RSA, as openssl gives them."""
    folder = os.path.join(scratch, "feed-signature")
    os.makedirs(folder, exist_ok=True)
    source, signature = os.path.join(folder, "feed"), os.path.join(folder, "feed.sig")
    with open(source, "wb") as f:
        f.write(data)
    if key.pkcs12:
        # The key out of its container for the one signature, into the
        # pack's scratch folder, which goes when the pack ends.
        private = os.path.join(folder, "key.pem")
        run(["pkcs12", "-in", key.path, "-nocerts", "-nodes", *passin(key), "-out", private],
            f"openssl could not read {key.path}")
        os.chmod(private, 0o600)
        words = ["-sign", private]
    elif key.pkcs11_module:
        words = ["-engine", "pkcs11", "-keyform", "engine", "-sign", key.path]
        if key.password_file:
            words += passin(key)
    else:
        words = ["-sign", key.path] + (passin(key) if key.password_file else [])
    env = dict(os.environ, PKCS11_MODULE_PATH=os.path.abspath(key.pkcs11_module)) \
        if key.pkcs11_module else None
    run(["dgst", "-sha256", *words, "-out", signature, source],
        f"openssl could not sign the updates feed with {key.label}", env=env)
    with open(signature, "rb") as f:
        return f.read()


def pkcs12_password(password_file):
    return f"file:{password_file}" if password_file else "pass:"


def start_date(certificate):
    """When the first certificate of a PEM file became valid, in seconds
    since the epoch."""
    said = run(["x509", "-noout", "-startdate", "-in", certificate],
               "openssl could not read the signing certificate").decode()
    return calendar.timegm(time.strptime(said.strip().partition("=")[2],
                                         "%b %d %H:%M:%S %Y %Z"))


def pkcs12_certificates(pkcs12, password_file, out, leaf_only=False):
    """The certificates of a .pfx, as PEM (written to out, when given)."""
    return run(["pkcs12", "-in", pkcs12, "-nokeys", *(["-clcerts"] if leaf_only else []),
                "-passin", pkcs12_password(password_file), *(["-out", out] if out else [])],
               f"openssl could not read --sign-pkcs12 {pkcs12}")


def der(pem):
    """The DER of the first certificate of some PEM; None when it cannot be
    read."""
    return subprocess.run([openssl(), "x509", "-outform", "DER"], input=pem,
                          capture_output=True).stdout or None


def pkcs7_certificates(signature):
    """(subject, issuer) of each certificate a PKCS#7 signature (DER)
    carries, in openssl's one-line form."""
    said = subprocess.run([openssl(), "pkcs7", "-inform", "DER", "-in", signature,
                           "-print_certs", "-noout"], capture_output=True, text=True).stdout
    subjects = re.findall(r"^subject=\s*(.*)$", said, re.M)
    issuers = re.findall(r"^issuer=\s*(.*)$", said, re.M)
    return list(zip(subjects, issuers))


def pkcs7_verifies(signature, content):
    """Whether the PKCS#7 signature (DER) verifies over content against its
    own certificate, with no chain to follow."""
    return subprocess.run(
        [openssl(), "smime", "-verify", "-noverify", "-binary", "-inform", "DER",
         "-in", signature, "-content", content, "-out", os.devnull],
        capture_output=True).returncode == 0
