"""What a pack writes into --out: the zip and its .sha256 and, when asked
for, the per-user MSI of the same files, each with the SBOM beside it.
Each is written under a name of its own and renamed into place whole."""
import hashlib
import os
import shutil

from .. import report
from ..formats import deflate, msi as msi_format, zip as zip_format
from ..formats.zip import write_zip as write_zip_file
from ..memo import Deflated, code_digest
from ..tools import msitools
from . import declare, msi, sign


def zip_path(out, names, target):
    return os.path.join(out, f"{names.name}-{names.version}-{target.zip_suffix}.zip")


def plan_msi(settings, target, names):
    """The MSI's product record, checked before anything is staged; None
    with no --msi."""
    if not settings.msi:
        return None
    msitools.check(target.arch, settings.given_as("msi").rstrip(":"))
    return {"name": names.name, "publisher": settings.publisher or names.name,
            "cache_tag": target.cache_tag,
            "version": msi_format.product_version(
                names.version, settings.given_as("version").rstrip(":")),
            "upgrade_code": msi_format.upgrade_code(
                names.name, settings.upgrade_code,
                settings.given_as("upgrade_code").rstrip(":"))}


def write_zip(path, names, bundle, compression, sbom, signing, target):
    """Writes the zip, its .sha256 and its SBOM beside it; its SHA-256."""
    kept = Deflated(code_digest(deflate, zip_format))
    digest = write_zip_file(path, f"{names.name}-{names.version}", bundle, compression,
                            report.step, kept)
    report.result(f"wrote {path} ({os.path.getsize(path):,} bytes): CPython "
                  f"{target.version} for {target.arch}"
                  + (", signed" if signing else ""))
    report.result(f"SHA-256 {digest}")
    if sbom:
        report.result(f"wrote {declare.beside(path, sbom, digest)}: what the zip holds "
                      "(CycloneDX)")
    return digest


def write_msi(product, zip_file, digest, bundle, sbom, signing, name, scratch):
    """Builds, signs and writes the MSI beside the zip, when there is one to
    write. contents: the zip's SHA-256, which names every file."""
    if product is None:
        return
    installer = zip_file[:-len(".zip")] + ".msi"
    built = msi.build(bundle, os.path.join(scratch, "app.msi"),
                      dict(product, contents=digest), scratch, report.step)
    if signing:
        built = sign.sign_file(signing, built, name, scratch, os.path.basename(installer))
    digest = move_with_sha256(built, installer)
    report.result(f"wrote {installer} ({os.path.getsize(installer):,} bytes): installs per "
                  f"user into %LOCALAPPDATA%\\Programs\\{name}" + (", signed" if signing
                                                                   else ""))
    report.result(f"SHA-256 {digest}")
    if sbom:
        report.result(f"wrote {declare.beside(installer, sbom, digest)}")


def move_with_sha256(source, target):
    """source moved to target, and target.sha256 beside it, each renamed
    into place whole; the file is hashed a megabyte at a time."""
    with open(source, "rb") as f:
        digest = hashlib.file_digest(f, "sha256").hexdigest()
    shutil.move(source, target + ".partial")
    with open(target + ".sha256.partial", "wb") as f:
        f.write(f"{digest}  {os.path.basename(target)}\n".encode())
    os.replace(target + ".partial", target)
    os.replace(target + ".sha256.partial", target + ".sha256")
    return digest
