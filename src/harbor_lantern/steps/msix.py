"""The MSIX package, for the Microsoft Store and for sideloading: the zip's
files at the package's top, the launcher its full-trust executable, logos
made from the maker's icon. Signed with the maker's certificate, whose
subject is then the manifest's Publisher, or unsigned for the Store, which
signs what it publishes. Planned before anything is staged, so that a
publisher that cannot match the certificate is refused before any work."""
import os
import re
from dataclasses import dataclass
from xml.sax.saxutils import escape, quoteattr

from packaging.version import InvalidVersion, Version

from .. import report
from ..formats import authenticode, msix as msix_format, png
from ..refusal import Refusal
from ..tools import osslsigncode
from . import sign

# What python.org's runtimes run on and what an MSIX with a console
# subsystem and an execution alias needs: Windows 10 1809.
MIN_VERSION = "10.0.17763.0"
MAX_TESTED = "10.0.26100.0"
LOGOS = "Harbor-Lantern-logos/"
SIGNATURE = "AppxSignature.p7x"
# The manifest's logo attributes and the sizes Windows shows them at.
SIZES = {"StoreLogo": 50, "Square150x150Logo": 150, "Square44x44Logo": 44}
IDENTITY = re.compile(r"[-.A-Za-z0-9]{3,50}")
# A distinguished name as the manifest takes it: KEY=value parts.
PUBLISHER = re.compile(r"(CN|L|O|OU|E|C|S|STREET|T|G|I|SN|DC|SERIALNUMBER|"
                       r"OID\.(0|[1-9][0-9]*)(\.(0|[1-9][0-9]*))+)=.+")


@dataclass(frozen=True)
class Plan:
    identity: str
    publisher: str
    display_publisher: str
    name: str
    version: str          # four parts
    arch: str
    console: bool
    alias: str
    exe: str              # the launcher's file name
    description: str
    icon: str


def plan(settings, target, names, kind, signing):
    """The package's identity, checked; None with no --msix. signing: the
    checked signing inputs, or None."""
    if not settings.msix:
        return None
    identity = settings.msix_identity or re.sub(r"[^-.A-Za-z0-9]+", "-", names.name).strip("-.")
    if not IDENTITY.fullmatch(identity):
        what = settings.label("msix_identity") if settings.msix_identity else \
            f"the name {names.name!r}"
        raise Refusal(f"{what} cannot be an MSIX identity: give --msix-identity with 3 to "
                      "50 letters, digits, . and - (the Store's is in Partner Center, "
                      "Product identity).")
    subject = certificate_subject(signing)
    publisher = settings.msix_publisher or subject or f"CN={settings.publisher or names.name}"
    if not publisher_valid(publisher):
        raise Refusal(f"{settings.label('msix_publisher')} is not a distinguished name: "
                      "write it as Windows does, such as \"CN=Tally, O=Tally, C=US\" (the "
                      "Store's is in Partner Center, Product identity).")
    if subject and publisher != subject:
        raise Refusal(f"{settings.label('msix_publisher')} is not the subject of the "
                      f"signing certificate, {subject!r}: Windows installs an MSIX only "
                      "when they are equal; give that, or leave it out.")
    return Plan(identity=identity,
                publisher=publisher, display_publisher=settings.publisher or names.name,
                name=names.name, version=four_parts(names.version, settings),
                arch=target.arch, console=kind != "windowed",
                alias=names.exe if settings.exe_name else
                re.sub(r"[^-.\w]+", "-", names.name.lower()) + ".exe", exe=names.exe,
                description=settings.description or names.name, icon=settings.icon)


def certificate_subject(signing):
    """The subject of the signing certificate as Windows writes it, or None
    when the pack is not signed with a certificate file (a --sign-command
    is checked once it has signed)."""
    if not signing or signing.command:
        return None
    der = osslsigncode.leaf_certificate(signing)
    return authenticode.certificate_subject(der) if der else None


def publisher_valid(publisher):
    return all(PUBLISHER.fullmatch(part.strip()) for part in split_name(publisher))


def split_name(publisher):
    """The parts of a distinguished name, at the commas outside quotes."""
    return re.split(r",(?=(?:[^\"]*\"[^\"]*\")*[^\"]*$)", publisher)


def four_parts(version, settings):
    """The app's version as a package's: four numbers of up to 65535."""
    try:
        release = Version(version).release
    except InvalidVersion:
        release = ()
    parts = (list(release) + [0, 0, 0, 0])[:4]
    if not release or any(p > 65535 for p in parts):
        raise Refusal(f"the version {version!r} cannot be an MSIX's (four numbers of up to "
                      f"65535): give {settings.given_as('version').rstrip(':')} such as 2.1.0.")
    return ".".join(map(str, parts))


def manifest(plan):
    """AppxManifest.xml: a full-trust desktop app."""
    logos = {key: f"{LOGOS}{key}.png".replace("/", "\\") for key in SIZES}
    subsystem = ' desktop4:Subsystem="console"' if plan.console else ""
    alias = (f"""
      <Extensions>
        <uap5:Extension Category="windows.appExecutionAlias">
          <uap5:AppExecutionAlias desktop4:Subsystem="console">
            <uap5:ExecutionAlias Alias={quoteattr(plan.alias)}/>
          </uap5:AppExecutionAlias>
        </uap5:Extension>
      </Extensions>""" if plan.console else "")
    return f"""<?xml version="1.0" encoding="utf-8"?>
<Package xmlns="http://schemas.microsoft.com/appx/manifest/foundation/windows10"
  xmlns:uap="http://schemas.microsoft.com/appx/manifest/uap/windows10"
  xmlns:uap5="http://schemas.microsoft.com/appx/manifest/uap/windows10/5"
  xmlns:desktop4="http://schemas.microsoft.com/appx/manifest/desktop/windows10/4"
  xmlns:rescap="http://schemas.microsoft.com/appx/manifest/foundation/windows10/restrictedcapabilities"
  IgnorableNamespaces="uap uap5 desktop4 rescap">
  <Identity Name={quoteattr(plan.identity)} Publisher={quoteattr(plan.publisher)}
    Version="{plan.version}" ProcessorArchitecture="{plan.arch}"/>
  <Properties>
    <DisplayName>{escape(plan.name)}</DisplayName>
    <PublisherDisplayName>{escape(plan.display_publisher)}</PublisherDisplayName>
    <Logo>{logos["StoreLogo"]}</Logo>
  </Properties>
  <Dependencies>
    <TargetDeviceFamily Name="Windows.Desktop" MinVersion="{MIN_VERSION}"
      MaxVersionTested="{MAX_TESTED}"/>
  </Dependencies>
  <Resources>
    <Resource Language="en-us"/>
  </Resources>
  <Applications>
    <Application Id="App" Executable={quoteattr(plan.exe)}
      EntryPoint="Windows.FullTrustApplication"{subsystem}>
      <uap:VisualElements DisplayName={quoteattr(plan.name)}
        Description={quoteattr(plan.description[:2047])} BackgroundColor="transparent"
        Square150x150Logo="{logos["Square150x150Logo"]}"
        Square44x44Logo="{logos["Square44x44Logo"]}"/>{alias}
    </Application>
  </Applications>
  <Capabilities>
    <rescap:Capability Name="runFullTrust"/>
  </Capabilities>
</Package>
""".replace("\n", "\r\n").encode()


def build(plan, bundle, signing, scratch, file_name):
    """The package written and, with signing inputs, signed; its path in
    scratch."""
    clashing = msix_format.reserved(bundle) + sorted(
        p for p in bundle if p.startswith(LOGOS))
    if clashing:
        raise Refusal(f"the app's {clashing[0]} has a name the MSIX keeps for itself: "
                      "rename it, or leave out --msix.")
    logos = png.logos(open_icon(plan.icon), sorted(set(SIZES.values())))
    files = dict(bundle)
    files.update((f"{LOGOS}{key}.png", logos[size]) for key, size in SIZES.items())
    unsigned = os.path.join(scratch, "app.msix")
    msix_format.write_msix(unsigned, files, manifest(plan), report.step)
    if not signing:
        return unsigned
    signed = sign.sign_file(signing, unsigned, plan.name, scratch, file_name)
    msix_format.settle_time(signed, SIGNATURE)
    signer = authenticode.pkcs7_signer(msix_format.member(signed, SIGNATURE), 4)
    if signer != plan.publisher:
        raise Refusal(f"the MSIX's Publisher {plan.publisher!r} is not the subject of the "
                      f"certificate that signed it, {signer!r}: give --msix-publisher "
                      f"{signer!r}.")
    return signed


def open_icon(path):
    if not path:
        return None
    with open(path, "rb") as f:
        return f.read()
