"""What a pack writes into --out: the zip and its .sha256 and, when asked
for, the per-user MSI of the same files, each with the SBOM beside it.
Each is written under a name of its own and renamed into place whole."""
import hashlib
import os
import shutil
import urllib.parse
from dataclasses import dataclass

from .. import report
from ..formats import deflate, msi as msi_format, msix as msix_format, winget, zip as zip_format
from ..formats.zip import write_zip as write_zip_file
from ..memo import Deflated, code_digest
from ..refusal import Refusal
from ..tools import msitools
from . import declare, msi, msix, pack_report, sign, updates
from .names import published


def zip_path(out, names, target):
    return os.path.join(out, f"{published(names.name + '-' + names.version)}-"
                             f"{target.zip_suffix}.zip")


@dataclass(frozen=True)
class Installers:
    """What is written beside the zip, planned and checked before anything
    is staged."""
    msi: dict             # the MSI's product record, or None
    msix: object          # the MSIX's plan, or None
    winget: str           # the address the installers will be published at, or None
    name: str
    version: str
    arch: str
    publisher: str
    licence: str
    description: str
    urls: dict
    updates: object       # the updates feed's plan, or None
    report: tuple         # (write the page, the JSON's path or None)
    python: str           # the runtime's version, for the report


def plan(settings, target, names, kind, signing, scratch):
    if settings.winget and settings.msix and not signing:
        # winget installs an MSIX only with a signature Windows can check;
        # the Store signs its own copy, and installs that itself.
        if not settings.msi:
            raise Refusal(f"{settings.label('winget')} with an unsigned MSIX alone: winget "
                          "cannot install an unsigned MSIX; sign the pack, or add --msi.")
        report.warn("the MSIX is unsigned, which winget cannot install: winget's manifests "
                    "name the MSI alone; sign the pack to list the MSIX too.")
    if settings.winget and not settings.license:
        report.warn("the project names no licence ([project] license): the winget "
                    "manifest says \"Proprietary\"; name it there to say otherwise.")
    return Installers(plan_msi(settings, target, names),
                      msix.plan(settings, target, names, kind, signing), settings.winget,
                      names.name, names.version, target.arch, settings.publisher or names.name,
                      settings.license or "Proprietary",
                      settings.description or f"{names.name} for Windows", settings.urls,
                      updates.plan(settings, signing, scratch, target.arch, names, kind),
                      (settings.report, settings.report_json), target.version)


def plan_msi(settings, target, names):
    """The MSI's product record; None with no --msi."""
    if not settings.msi:
        return None
    msitools.check(target.arch, settings.given_as("msi").rstrip(":"))
    return {"name": names.name, "publisher": settings.publisher or names.name,
            "cache_tag": target.cache_tag, "exe": names.exe,
            "version": msi_format.product_version(
                names.version, settings.given_as("version").rstrip(":")),
            "upgrade_code": msi_format.upgrade_code(
                names.name, settings.upgrade_code,
                settings.given_as("upgrade_code").rstrip(":"))}


@report.timed("the zip, written")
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


def write_installers(plans, zip_file, digest, bundle, sbom, signing, scratch):
    """The MSI, the MSIX, winget's manifests for them, the updates feed
    and the report, as planned."""
    name = plans.name
    # Windows moves an MSIX from version to version itself: its files keep
    # the layout of a zip without updates.
    own = f"{plans.version}/"
    packaged = {p[len(own):]: c for p, c in bundle.items() if p.startswith(own)} \
        if plans.updates else bundle
    installed, created = updates.for_msi(plans.updates, bundle, plans.version)
    written = [write_msi(plans.msi, zip_file, digest, installed, created, sbom, signing, name,
                         scratch),
               write_msix(plans.msix, zip_file, packaged, sbom, signing, scratch)]
    # Windows installs and updates an MSIX from beside the zip only when
    # it is signed; the Store signs and updates its own copy.
    sideloaded = written[1] if signing else None
    if sideloaded and plans.updates:
        updates.write_appinstaller(plans.updates, plans.msix, sideloaded[0])
    if plans.winget:
        write_winget(plans, zip_file, [w for w in (written[0], sideloaded) if w])
    updates.write(plans.updates, zip_file, plans.name, plans.version, plans.arch, scratch,
                  written[0] and written[0][0])
    pack_report.write(plans.report, zip_file, digest, bundle, sbom, plans)


@report.timed("the MSI, written")
def write_msi(product, zip_file, digest, bundle, created, sbom, signing, name, scratch):
    """Builds, signs and writes the MSI beside the zip, when there is one to
    write; its winget installer entry. digest: the zip's SHA-256, which
    names every file."""
    if product is None:
        return None
    installer = zip_file[:-len(".zip")] + ".msi"
    product = dict(product, contents=digest, created=created)
    built = msi.build(bundle, os.path.join(scratch, "app.msi"), product, scratch,
                      report.step)
    if signing:
        built = sign.sign_file(signing, built, name, scratch, os.path.basename(installer))
    digest = move_with_sha256(built, installer)
    report.result(f"wrote {installer} ({os.path.getsize(installer):,} bytes): installs per "
                  f"user into %LOCALAPPDATA%\\Programs\\{name}" + (", signed" if signing
                                                                   else ""))
    report.result(f"SHA-256 {digest}")
    if sbom:
        report.result(f"wrote {declare.beside(installer, sbom, digest)}")
    codes = {"ProductCode": "{%s}" % msi.product_code(product),
             "UpgradeCode": "{%s}" % product["upgrade_code"].strip("{}").upper()}
    return installer, [("InstallerType", "msi"), ("Scope", "user"),
                       ("InstallerSha256", digest.upper()),
                       ("ProductCode", codes["ProductCode"]),
                       ("AppsAndFeaturesEntries", [[("ProductCode", codes["ProductCode"]),
                                                    ("UpgradeCode", codes["UpgradeCode"])]])]


@report.timed("the MSIX, written")
def write_msix(plan, zip_file, bundle, sbom, signing, scratch):
    """Builds, signs and writes the MSIX beside the zip; its winget
    installer entry."""
    if plan is None:
        return None
    package = zip_file[:-len(".zip")] + ".msix"
    built = msix.build(plan, bundle, signing, scratch, os.path.basename(package))
    signature = (hashlib.sha256(msix_format.member(built, msix.SIGNATURE)).hexdigest()
                 if signing else None)
    digest = move_with_sha256(built, package)
    report.result(f"wrote {package} ({os.path.getsize(package):,} bytes): "
                  + (f"signed, for sideloading as {plan.publisher}" if signing else
                     "unsigned, for the Microsoft Store, which signs it (sideloading "
                     "needs a signature)"))
    report.result(f"SHA-256 {digest}")
    if sbom:
        report.result(f"wrote {declare.beside(package, sbom, digest)}")
    family = f"{plan.identity}_{winget.publisher_id(plan.publisher)}"
    return package, [("InstallerType", "msix"), ("InstallerSha256", digest.upper())] + (
        [("SignatureSha256", signature.upper())] if signature else []) + [
        ("PackageFamilyName", family), ("MinimumOSVersion", msix.MIN_VERSION)]


def write_winget(plans, zip_file, written):
    """winget's three manifests, in a folder of their own beside the
    installers, each installer at the address given. The entries of the
    other architecture, from a pack into the same folder before, are kept."""
    name, version = plans.name, plans.version
    folder = os.path.join(os.path.dirname(zip_file), f"{name}-{version}-winget")
    identifier = (f"{winget.identifier_part(plans.publisher)}."
                  f"{winget.identifier_part(name)}")
    base = plans.winget if plans.winget.endswith("/") else plans.winget + "/"
    # An app that updates itself is left to its own updater by
    # `winget upgrade --all`.
    own_updates = [("UpgradeBehavior", "install"), ("RequireExplicitUpgrade", True)] \
        if plans.updates else []
    installers = [[("Architecture", plans.arch), ("InstallerUrl", base + urllib.parse.quote(
        os.path.basename(path)))] + fields + own_updates for path, fields in written]
    kept = []
    before = os.path.join(folder, f"{identifier}.installer.yaml")
    if os.path.isfile(before):
        with open(before, encoding="utf-8") as f:
            kept = winget.kept_installers(f.read(), plans.arch)
    texts = winget.manifests(identifier, version, plans.publisher, name, plans.licence,
                             plans.description, installers, kept, plans.urls)
    shutil.rmtree(folder + ".partial", ignore_errors=True)
    os.makedirs(folder + ".partial")
    for file_name, text in texts.items():
        with open(os.path.join(folder + ".partial", file_name), "w", encoding="utf-8",
                  newline="\n") as f:
            f.write(text)
    shutil.rmtree(folder, ignore_errors=True)
    os.replace(folder + ".partial", folder)
    report.result(f"wrote {folder}: winget's manifests of {identifier} {version}, each "
                  f"installer at {base}")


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
