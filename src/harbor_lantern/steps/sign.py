"""Authenticode: every .exe, .dll and .pyd the zip will hold signed, the
branded launcher among them, before anything is written. A binary that
carries a signature already (python.org's, Microsoft's, a vendor's) keeps
it byte for byte, and its digest is checked; every other one is signed with
the maker's certificate. The signature is the last change to a file: it
covers everything but the checksum and the certificate table.

Three ways to sign, one at a time: key files (PEM or PKCS#12), a key on a
PKCS#11 token or HSM, both through osslsigncode, or the maker's own signing
command (a signing service's client, signtool, jsign). Whatever signed it,
the check after signing tells a signature that is broken or does not match
the file (a refusal) from one whose chain this machine cannot follow to a
trusted root (a warning: Windows may still trust it).
"""
import ctypes
import hashlib
import os
import re
import shlex
import shutil
import subprocess
import threading
from concurrent.futures import ThreadPoolExecutor

from .. import report
from ..app import LAUNCHER, SITE_PACKAGES, cache_folder
from ..formats import pe
from ..formats.authenticode import signed_content
from ..formats.content import on_disk, read_content
from ..memo import Memo, file_key
from ..refusal import Refusal
from ..settings import Signing
from ..tools import openssl, osslsigncode
from ..tools.osslsigncode import SYSTEM_ROOTS

FILE_PLACEHOLDER = "{file}"
# A word of its own that takes every file at once, for signing services
# that batch.
FILES_PLACEHOLDER = "{files}"
BINARY = re.compile(r"(?i).+\.(exe|dll|pyd)")
SIGNING_PAGE = "https://harbor-lantern.github.io/harbor-lantern/trusted/"


def split_command(command, windows=os.name == "nt"):
    """The words of --sign-command as the maker's shell would split them. On
    Windows, POSIX rules would take the backslashes of paths as escapes:
    there only double quotes group, and they are taken off."""
    if not windows:
        return shlex.split(command)
    return [w[1:-1] if len(w) > 1 and w[0] == w[-1] == '"' else w
            for w in shlex.split(command, posix=False)]


def ready(signing):
    """The signing inputs checked; None when there is nothing to sign with."""
    if signing == Signing():
        return None
    ways = [name for name, given in (
        ("--sign-pkcs12", signing.pkcs12),
        ("--sign-pkcs11-module", signing.pkcs11_module),
        ("--sign-command", signing.command),
        ("--sign-key", signing.key and not signing.pkcs11_module)) if given]
    if len(ways) > 1:
        raise Refusal("sign one way at a time, not with " + " and ".join(ways) + ".")
    if signing.command:
        if any([signing.cert, signing.key, signing.password_file, signing.pin_file]):
            raise Refusal("--sign-command signs by itself: give it no --sign-cert, "
                          "--sign-key, --sign-password-file or --sign-pin-file.")
        try:
            words = split_command(signing.command)
        except ValueError as error:
            raise Refusal(f"--sign-command {signing.command!r} cannot be split into "
                          f"words ({error}): check its quotes.")
        if not words or not any(FILE_PLACEHOLDER in w or w == FILES_PLACEHOLDER
                                for w in words[1:]):
            raise Refusal(f"--sign-command {signing.command!r} has no {FILE_PLACEHOLDER}"
                          ": put it where the command takes the file to sign (or "
                          f"{FILES_PLACEHOLDER}, as a word of its own, where it takes "
                          "many).")
        return signing
    if signing.pkcs11_module:
        if not (signing.cert and signing.key):
            raise Refusal("signing with a token needs --sign-cert (the certificate, "
                          "PEM) and --sign-key (the key's pkcs11: URI) with "
                          "--sign-pkcs11-module.")
        if not signing.key.startswith("pkcs11:"):
            raise Refusal(f"--sign-key {signing.key} is not a pkcs11: URI, as a key on "
                          "a token is named (pkcs11:token=...;object=...).")
        needed = [("--sign-pkcs11-module", signing.pkcs11_module),
                  ("--sign-cert", signing.cert)]
        if signing.pin_file:
            needed.append(("--sign-pin-file", signing.pin_file))
    elif signing.pkcs12:
        if signing.cert or signing.key:
            raise Refusal("sign with --sign-cert and --sign-key or with --sign-pkcs12, "
                          "not both.")
        needed = [("--sign-pkcs12", signing.pkcs12)]
    elif signing.cert and signing.key:
        needed = [("--sign-cert", signing.cert), ("--sign-key", signing.key)]
    else:
        raise Refusal("signing needs --sign-cert (certificate chain, PEM) with "
                      "--sign-key (private key, PEM or a token's pkcs11: URI), "
                      "--sign-pkcs12 (.pfx), or --sign-command.")
    if signing.password_file:
        needed.append(("--sign-password-file", signing.password_file))
    for what, path in needed:
        if not os.path.isfile(path):
            raise Refusal(f"{what} {path} is not a file.")
    if signing.pkcs11_module:
        check_pkcs11_module(signing.pkcs11_module)
    return signing


def check_pkcs11_module(path):
    """Every PKCS#11 library exports C_GetFunctionList; a wrong file would
    otherwise fail deep inside osslsigncode with a message that names no
    input."""
    try:
        library = ctypes.CDLL(os.path.abspath(path))
        library.C_GetFunctionList
    except (OSError, AttributeError):
        raise Refusal(f"--sign-pkcs11-module {path} is not a PKCS#11 library: name "
                      "your token's or HSM's module (SoftHSM: libsofthsm2.so).")


def sign_with_command(signing, unsigned, scratch, file_name):
    """Runs the maker's command on a copy of the file, as a shell would
    split it but with no shell, and takes back the file it left."""
    target = os.path.join(scratch, "to-sign", file_name)
    os.makedirs(os.path.dirname(target))
    shutil.copyfile(unsigned, target)
    words = split_command(signing.command)
    if FILES_PLACEHOLDER in words:
        words[words.index(FILES_PLACEHOLDER)] = target
    run_command([w.replace(FILE_PLACEHOLDER, target) for w in words])
    return target


def run_command(words):
    try:
        result = subprocess.run(words, capture_output=True, text=True)
    except OSError as error:
        raise Refusal(f"--sign-command could not start {words[0]} ({error.strerror}).")
    if result.returncode != 0:
        report.tool_said(result.stdout + result.stderr)
        raise Refusal(f"--sign-command {words[0]} failed (exit {result.returncode}); "
                      "its own message is above.")


def check_only_signed(signed, unsigned, what, scratch, kind="the launcher"):
    """A signature adds only the certificate table and its directory entry,
    and sets the checksum: without it the file must be the one given."""
    stripped = os.path.join(scratch, "stripped-" + os.path.basename(signed))
    if not osslsigncode.remove_signature(signed, stripped):
        raise Refusal(f"{what} left {kind} unsigned: check that it signs the "
                      f"file named by {FILE_PLACEHOLDER}, in place.")
    with open(stripped, "rb") as f, open(unsigned, "rb") as given:
        if without_checksum(f.read()) != without_checksum(given.read()):
            raise Refusal(f"{what} changed {kind} in other ways than signing "
                          "it: let it only add an Authenticode signature.")
    os.remove(stripped)


def without_checksum(data):
    """The file with its PE checksum zeroed: taking a signature off sets the
    checksum anew, and a wheel's binaries often carry none."""
    at = int.from_bytes(data[0x3C:0x40], "little") + 88 if len(data) >= 0x40 else 0
    return data[:at] + bytes(4) + data[at + 4:] if 0 < at <= len(data) - 4 else data


def verify(signed, what, scratch, kind="the launcher"):
    """Refuses a signature that is broken or does not match the file; warns
    when its chain reaches no root this machine trusts. Only the system's
    roots are trusted: a root the maker gave with the chain is what a test
    CA looks like, and users' PCs will not trust it either."""
    trust = os.path.join(scratch, "trust.pem")
    with open(trust, "w") as out:
        if os.path.isfile(SYSTEM_ROOTS):
            with open(SYSTEM_ROOTS) as f:
                out.write(f.read())
    verified, output = osslsigncode.verify(signed, trust)
    if verified:
        return
    # The file's digest against the one signed.
    if "MISMATCH" in output or "No signature found" in output:
        raise Refusal(f"{kind} signed by {what} does not match its signature: "
                      "it was changed after signing, or signed wrongly.")
    # The signer's signature over what it signed, with no chain to follow.
    extracted = os.path.join(scratch, "signature.der")
    content = os.path.join(scratch, "signed-content.der")
    osslsigncode.extract_signature(signed, extracted)
    try:
        with open(extracted, "rb") as f:
            data = signed_content(f.read())
    except (OSError, IndexError):
        data = None
    if data is not None:
        with open(content, "wb") as f:
            f.write(data)
    if data is None or not openssl.pkcs7_verifies(extracted, content):
        raise Refusal(f"the signature that {what} made is broken: it does not verify "
                      "against its own certificate.")
    # The same words for the launcher, the MSI and the MSIX: said once.
    gap = chain_gap(openssl.pkcs7_certificates(extracted))
    report.warn(f"the signatures are whole, but {gap}"
                ": fine for a test CA, wrong for a release (Windows may trust a root this "
                "machine does not).")


def chain_gap(certificates):
    """Which part of the chain a signature carries is missing, from its
    certificates as (subject, issuer): followed up from the signer's."""
    issued = {subject: issuer for subject, issuer in certificates}
    issuers = {i for s, i in certificates if s != i}
    top = next((s for s, i in certificates if s not in issuers), None)
    if top is None:
        return "its chain reaches no root this machine trusts"
    length, seen = 1, {top}
    while issued.get(top) in issued and issued[top] not in seen and issued[top] != top:
        top = issued[top]
        seen.add(top)
        length += 1
    if issued[top] == top:
        return f"its chain ends at the root {top}, which this machine does not trust"
    if length == 1:
        return (f"the signing certificate came alone: the certificates from its issuer "
                f"({issued[top]}) up to a trusted root are missing; give them with it "
                "(--sign-cert, or in the .pfx)")
    return (f"its chain stops at {top}, whose issuer ({issued[top]}) is no root this "
            "machine trusts")


def origin(path):
    if path.startswith(SITE_PACKAGES):
        return "the dependencies"
    return "the runtime" if path.startswith("python/") else "the app's own files"


@report.timed("the binaries, signed")
def binaries(files, signing, trust, names, scratch):
    """files with every .exe, .dll and .pyd signed: those the maker's
    certificate signs become files in scratch. Without signing inputs, one
    line counts what Windows may block."""
    native, unsigned = [], []
    for path, content in files.items():
        if content is not None and BINARY.fullmatch(path.rsplit("/", 1)[-1]):
            entry = pe.security_entry(read_content(content, 4096))
            if entry is not None:
                native.append(path)
                if not entry[1]:
                    unsigned.append(path)
    check_signed(files, sorted(set(native) - set(unsigned) - trust.checked), scratch)
    if signing is None:
        if unsigned:
            binaries = report.counted(len(native), "binary", "binaries")
            carry = "carries" if len(unsigned) == 1 else "carry"
            report.info(f"{len(unsigned):,} of the {binaries} (.exe, .dll, .pyd) {carry} no "
                        "signature: Smart App Control on Windows 11 blocks them as they "
                        "load, and SmartScreen and antivirus weigh them; sign with "
                        "--sign-cert and --sign-key, a token, or "
                        f"--sign-command ({SIGNING_PAGE}).")
        return files
    files = dict(files)
    if names.exe in unsigned:
        files[names.exe] = launcher(signing, read_content(files[names.exe]), names.name,
                                    scratch, names.exe)
    others = sorted(p for p in unsigned if p != names.exe)
    if others:
        files.update(sign_many(signing, {p: files[p] for p in others}, names.name, scratch))
        report.info(f"signed {len(others)} more binaries of the dependencies, the "
                    "runtime and the app with the same certificate")
    return files


def check_signed(files, paths, scratch):
    """Refuses a binary whose signature no longer matches it."""
    if not paths:
        return
    if not osslsigncode.available():
        report.warn(f"the signatures that {len(paths)} binaries carry were not checked: "
                    "that needs osslsigncode 2.5 or later; install it from your "
                    "system's packages.")
        return
    folder = os.path.join(scratch, "signed-check")
    # A file found whole before, unchanged on disk since, is not read again.
    memo = Memo("signatures")
    keys = {p: f"{p}|{k}" for p in paths for k in [file_key(files[p])] if k}
    known = memo.get(set(keys.values()))
    unknown = [p for p in paths if keys.get(p) not in known]
    with ThreadPoolExecutor(max_workers=os.cpu_count() or 1) as pool:
        checked = pool.map(lambda p: osslsigncode.check(
            on_disk(files[p], folder, p), SYSTEM_ROOTS), unknown)
        for path, result in zip(unknown, checked):
            if not result.matches:
                raise Refusal(f"{path} (from {origin(path)}) was changed after it was "
                              "signed: its digest no longer matches its signature. "
                              "Install it again from where it came from.")
    memo.put({keys[p]: True for p in unknown if p in keys})


def sign_many(signing, contents, name, scratch):
    """{path: the signed copy} of each content."""
    folder = os.path.join(scratch, "binaries")
    unsigned = {p: on_disk(c, os.path.join(folder, "unsigned"), p)
                for p, c in contents.items()}
    if signing.command:
        return sign_many_with_command(signing, unsigned, folder)
    signed = {p: os.path.join(folder, "signed", *p.split("/")) for p in unsigned}
    for path in signed.values():
        os.makedirs(os.path.dirname(path), exist_ok=True)
    os.makedirs(os.path.join(folder, "credentials"))
    given = osslsigncode.credentials(signing, os.path.join(folder, "credentials"))
    # The same file signed with the same certificate, name and time is the
    # same bytes: a second pack takes them from the cache. A time stamp is
    # asked for afresh on every pack.
    cache = None if signing.timestamp_url else os.path.join(cache_folder(), "signed")

    def sign_one(path):
        kept = cache and os.path.join(cache, cache_key(unsigned[path], given, name))
        if kept and os.path.isfile(kept):
            return kept
        osslsigncode.sign(signing, given, unsigned[path], signed[path], name, path)
        if kept:
            os.makedirs(cache, exist_ok=True)
            partial = f"{kept}.{os.getpid()}.{threading.get_ident()}"
            shutil.copyfile(signed[path], partial)
            os.replace(partial, kept)
        return signed[path]

    # A token signs one file at a time; key files on every core.
    workers = 1 if signing.pkcs11_module else os.cpu_count() or 1
    with ThreadPoolExecutor(max_workers=workers) as pool:
        return dict(zip(unsigned, pool.map(sign_one, unsigned)))


def cache_key(unsigned, given, name):
    digest = hashlib.sha256(f"{given.fingerprint}\0{name}\0".encode())
    with open(unsigned, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            digest.update(block)
    return digest.hexdigest() + ".signed"


def sign_many_with_command(signing, unsigned, folder):
    words = split_command(signing.command)
    what = f"--sign-command {words[0]}"
    copies = {p: os.path.join(folder, "to-sign", *p.split("/")) for p in unsigned}
    for path, copy in copies.items():
        os.makedirs(os.path.dirname(copy), exist_ok=True)
        shutil.copyfile(unsigned[path], copy)
    if FILES_PLACEHOLDER in words:
        at = words.index(FILES_PLACEHOLDER)
        run_command(words[:at] + list(copies.values()) + words[at + 1:])
    else:
        for copy in copies.values():
            run_command([w.replace(FILE_PLACEHOLDER, copy) for w in words])
    for path, copy in copies.items():
        check_only_signed(copy, unsigned[path], what, os.path.dirname(copy), path)
    return copies


def launcher(signing, exe, name, scratch, file_name=LAUNCHER):
    """The signed launcher's bytes; its own when not signing."""
    if signing is None:
        return exe
    unsigned = os.path.join(scratch, "unsigned-" + file_name)
    with open(unsigned, "wb") as f:
        f.write(exe)
    with open(sign_file(signing, unsigned, name, scratch, file_name), "rb") as f:
        return f.read()


def sign_file(signing, unsigned, name, scratch, file_name):
    """The path of the signed copy of the file at unsigned: the launcher, or
    the MSI or MSIX named file_name, which may be gigabytes and is never
    read whole here."""
    version = osslsigncode.version()
    extension = os.path.splitext(file_name)[1]
    installer = extension in (".msi", ".msix")
    kind = {".msi": "the installer", ".msix": "the MSIX package"}.get(extension,
                                                                      "the launcher")
    # A folder a file: the launcher and the exe at an updatable app's top
    # are both signed in one pack.
    scratch = os.path.join(scratch, "signing-" + (extension[1:] if installer else file_name))
    os.makedirs(scratch)
    if signing.command:
        what = f"--sign-command {split_command(signing.command)[0]}"
        signed = sign_with_command(signing, unsigned, scratch, file_name)
        # An installer's signature rewrites its container: only the check
        # below can tell a signed one from a changed one.
        if not installer:
            check_only_signed(signed, unsigned, what, scratch)
    else:
        what = osslsigncode.NAME
        signed = os.path.join(scratch, "signed" + extension)
        given = osslsigncode.credentials(signing, scratch)
        osslsigncode.sign(signing, given, unsigned, signed, name, kind)
    verify(signed, what, scratch, kind)
    report.info(f"signed {kind} with {what}; checked with {osslsigncode.NAME} {version}")
    return signed
