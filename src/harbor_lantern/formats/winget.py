"""winget's manifests, version 1.10.0, as a multi-file set: the version
file, the installers, and the default locale. winget reads every value as
text, so each is written quoted; the schema header line is the one winget
checks since 1.7."""
import hashlib
import json
import re

VERSION = "1.10.0"
LOCALE = "en-US"
# Crockford's base 32, as Windows writes a publisher's id.
BASE32 = "0123456789abcdefghjkmnpqrstvwxyz"


def identifier_part(text):
    """A part of a package identifier: no dots, spaces or path characters."""
    part = re.sub(r"[.\s\\/:*?\"<>|\x00-\x1f]+", "", text)[:32]
    return part or "App"


def publisher_id(publisher):
    """The 13 characters Windows derives from a package's Publisher: the
    first 64 bits of its UTF-16 SHA-256, and a zero bit, in base 32."""
    bits = int.from_bytes(hashlib.sha256(publisher.encode("utf-16-le")).digest()[:8],
                          "big") << 1
    return "".join(BASE32[bits >> (5 * (12 - i)) & 31] for i in range(13))


def value(text):
    # JSON's double-quoted strings are YAML's too, and its true and false.
    if isinstance(text, bool):
        return json.dumps(text)
    return json.dumps(str(text), ensure_ascii=False)


def kept_installers(text, arch):
    """The installer entries, as written, of another architecture in an
    installer manifest written before: packs for x64 and ARM64 into one
    folder make one set."""
    body = text.split("\nInstallers:\n", 1)[-1].split("\nManifestType:", 1)[0]
    entries = re.split(r"\n(?=- )", "\n" + body.strip("\n"))
    return [e.strip("\n") for e in entries if e.strip()
            and not e.lstrip("\n").startswith(f"- Architecture: {value(arch)}\n")]


def document(kind, fields, kept=()):
    lines = [f"# yaml-language-server: $schema=https://aka.ms/winget-manifest.{kind}."
             f"{VERSION}.schema.json", ""]
    for key, item in fields:
        if isinstance(item, list):
            lines.append(f"{key}:")
            lines += kept
            for entry in item:
                for n, (k, v) in enumerate(entry):
                    lead = "- " if n == 0 else "  "
                    if isinstance(v, list):
                        lines.append(f"{lead}{k}:")
                        for sub in v:
                            lines += [("  - " if m == 0 else "    ") + f"{sk}: {value(sv)}"
                                      for m, (sk, sv) in enumerate(sub)]
                    else:
                        lines.append(f"{lead}{k}: {value(v)}")
        else:
            lines.append(f"{key}: {value(item)}")
    return "\n".join(lines) + "\n"


# [project.urls]' labels, as PEP 753 normalizes them, by the locale field
# that takes each; the first label found fills a field.
URL_FIELDS = (("PublisherSupportUrl", ("issues", "bugtracker", "issuetracker", "bugs",
                                       "tracker")),
              ("PrivacyUrl", ("privacy", "privacypolicy")),
              ("PackageUrl", ("homepage", "home", "repository", "source", "sourcecode")),
              ("LicenseUrl", ("license", "licence")),
              ("ReleaseNotesUrl", ("changelog", "changes", "releasenotes", "whatsnew",
                                   "history")))
DOCUMENTATION = ("documentation", "docs")
# winget's schema takes http and https addresses of up to 2000 characters.
URL = re.compile(r"(?i)https?://\S.{0,1990}")


def url_fields(urls):
    """[project.urls] carried into the locale manifest's fields: each
    field's address, then the documentation as Documentations."""
    normal = {re.sub(r"[^a-z]", "", label.lower()): url for label, url in urls.items()
              if URL.fullmatch(url)}
    found = {field: normal[label] for field, labels in URL_FIELDS
             for label in reversed(labels) if label in normal}
    documents = [[("DocumentLabel", label), ("DocumentUrl", url)]
                 for label, url in urls.items()
                 if re.sub(r"[^a-z]", "", label.lower()) in DOCUMENTATION
                 and URL.fullmatch(url)]
    return found, documents


def manifests(identifier, version, publisher, name, licence, description, installers,
              kept=(), urls=None):
    """{file name: text} of the three manifests. installers: each a list of
    (field, value) pairs in winget's order; kept: other entries, as written;
    urls: [project.urls]."""
    found, documents = url_fields(urls or {})

    def at(*fields):
        return [(f, found[f]) for f in fields if f in found]

    head = [("PackageIdentifier", identifier), ("PackageVersion", version)]
    tail = [("ManifestVersion", VERSION)]
    return {
        f"{identifier}.yaml": document("version", head + [
            ("DefaultLocale", LOCALE), ("ManifestType", "version")] + tail),
        f"{identifier}.installer.yaml": document("installer", head + [
            ("Installers", installers), ("ManifestType", "installer")] + tail, kept),
        f"{identifier}.locale.{LOCALE}.yaml": document("defaultLocale", head + [
            ("PackageLocale", LOCALE), ("Publisher", publisher)]
            + at("PublisherSupportUrl", "PrivacyUrl") + [("PackageName", name)]
            + at("PackageUrl") + [("License", licence)] + at("LicenseUrl")
            + [("ShortDescription", description)] + at("ReleaseNotesUrl")
            + ([("Documentations", documents)] if documents else [])
            + [("ManifestType", "defaultLocale")] + tail),
    }
