"""The licences of the installed distributions, as their metadata and
licence files declare them, and the SPDX expressions the SBOM gives."""
import csv
import email.parser
import email.utils
import fnmatch
import io
import re

from packaging.licenses import InvalidLicenseExpression, canonicalize_license_expression
from packaging.requirements import InvalidRequirement, Requirement
from packaging.utils import canonicalize_name

from ...app import SITE_PACKAGES
from ...formats.content import read_content
from .sbom import sha

# -- licences of distributions -----------------------------------------------
# Trove classifiers that name one licence, and one version of it.
CLASSIFIERS = {
    "MIT License": "MIT", "MIT No Attribution License (MIT-0)": "MIT-0",
    "Apache Software License": "Apache-2.0", "ISC License (ISCL)": "ISC",
    "Mozilla Public License 2.0 (MPL 2.0)": "MPL-2.0",
    "Python Software Foundation License": "PSF-2.0", "zlib/libpng License": "Zlib",
    "The Unlicense (Unlicense)": "Unlicense", "Boost Software License 1.0 (BSL-1.0)":
    "BSL-1.0", "Universal Permissive License (UPL)": "UPL-1.0",
    "Eclipse Public License 2.0 (EPL-2.0)": "EPL-2.0",
}
# How License fields spell them when not in SPDX's words.
SPELLINGS = {"apache 2.0": "Apache-2.0", "apache license 2.0": "Apache-2.0",
             "apache license, version 2.0": "Apache-2.0", "apache 2": "Apache-2.0",
             "apache-2": "Apache-2.0", "mit license": "MIT", "mpl 2.0": "MPL-2.0",
             "psf": "PSF-2.0", "bsd-3": "BSD-3-Clause", "new bsd": "BSD-3-Clause",
             "new bsd license": "BSD-3-Clause", "3-clause bsd": "BSD-3-Clause"}
LICENCE_FILE = re.compile(r"(LICEN[CS]E|COPYING|NOTICE|COPYRIGHT|AUTHORS)[^/]*", re.I)
# Standard texts given in full where a package ships only its id or a notice.
FULL_TEXTS = {"Apache-2.0": ("Apache-2.0.txt", "TERMS AND CONDITIONS FOR USE, REPRODUCTION")}
# Their sources must be available to whoever gets the binaries.
SOURCE_LICENCES = re.compile(r"\b(MPL|LGPL|GPL|AGPL)-")


def licence(expression=None, name=None):
    if expression:
        return [{"expression": expression, "acknowledgement": "declared"}]
    if name:
        return [{"license": {"name": name, "acknowledgement": "declared"}}]
    return None


def spdx(text):
    """text as a canonical SPDX expression, or None."""
    if not text or len(text) > 200 or "\n" in text.strip():
        return None
    for candidate in (text.strip(), SPELLINGS.get(" ".join(text.lower().split()))):
        if candidate:
            try:
                return canonicalize_license_expression(candidate)
            except InvalidLicenseExpression:
                pass
    return None


class Distribution:
    def __init__(self, folder, files):
        self.folder = folder            # python/Lib/site-packages/x-1.0.dist-info/
        self.metadata = email.parser.HeaderParser().parsestr(
            read_content(files[folder + "METADATA"]).decode("utf-8", "replace"))
        self.name = self.metadata.get("Name", folder.rsplit("/", 2)[-2].split("-")[0])
        self.version = self.metadata.get("Version", "")
        self.canonical = canonicalize_name(self.name)
        self.ref = f"pkg:pypi/{self.canonical}@{self.version}"
        self.expression = self.licence_expression()
        inside = sorted(n for n in files if n.startswith(folder) and not n.endswith("/"))
        self.licence_files = [n for n in inside if n.startswith(folder + "licenses/")] or [
            n for n in inside if LICENCE_FILE.fullmatch(n[len(folder):])]
        self.licence_files += [n for n in inside if n not in self.licence_files
                               and LICENCE_FILE.fullmatch(n.rsplit("/", 1)[-1])
                               and "NOTICE" in n.rsplit("/", 1)[-1].upper()]
        self.sboms = [n for n in inside if n.startswith(folder + "sboms/")]
        record = folder + "RECORD"
        self.paths = []
        if record in files:
            text = read_content(files[record]).decode("utf-8", "replace")
            self.paths = [SITE_PACKAGES + row[0] for row in csv.reader(io.StringIO(text))
                          if row and not row[0].startswith("..")]

    def licence_expression(self):
        expression = spdx(self.metadata.get("License-Expression"))
        if expression:
            return expression
        expression = spdx(self.metadata.get("License"))
        if expression:
            return expression
        named = {c.split(" :: ")[-1] for c in self.metadata.get_all("Classifier", [])
                 if c.startswith("License :: ")}
        ids = {CLASSIFIERS.get(n) for n in named}
        return ids.pop() if len(ids) == 1 and None not in ids else None

    def licence_name(self):
        """What it calls its licence when that is no SPDX expression: a
        short License field, else its licence classifiers; or None."""
        text = " ".join((self.metadata.get("License") or "").split())
        if text and len(text) <= 100 and text.upper() != "UNKNOWN":
            return text
        named = sorted({c.split(" :: ")[-1] for c in self.metadata.get_all("Classifier", [])
                        if c.startswith("License :: ")})
        return " AND ".join(named) or None

    def authors(self):
        """Who made it, by name: Author, else the names in Author-email,
        else the same of the maintainers. Addresses are left out: many a
        package's are not ones an SBOM may hold."""
        for field in ("Author", "Author-email", "Maintainer", "Maintainer-email"):
            value = (self.metadata.get(field) or "").strip()
            if not value or value.upper() == "UNKNOWN":
                continue
            if field.endswith("email"):
                names = [n.strip() for n, _ in email.utils.getaddresses([value]) if n.strip()]
            else:
                names = [value] if "\n" not in value and len(value) < 200 else []
            if names:
                return names
        return []

    def requirements(self):
        for line in self.metadata.get_all("Requires-Dist", []):
            try:
                yield Requirement(line)
            except InvalidRequirement:
                continue

    def blocks(self, files):
        """(name, files pattern, licence) of the bundled libraries its licence
        files list in Name:/Files:/License: blocks, as numpy's do."""
        found = []
        for path in self.licence_files:
            text = read_content(files[path]).decode("utf-8", "replace")
            for block in re.split(r"\n\s*\n(?=Name:)", text):
                fields = dict(re.findall(r"^(Name|Files|License):[ \t]*(.+)$", block, re.M))
                if {"Name", "Files", "License"} <= set(fields):
                    found.append((fields["Name"].strip(), fields["Files"].strip(),
                                  fields["License"].strip()))
        return found


def requires(requirement, environment, installed):
    """Whether the requirement holds on Windows: with no extra; or under an
    extra that the one needing it asked for, which shows by its target
    being installed."""
    target = canonicalize_name(requirement.name)
    if target not in installed:
        return False
    marker = requirement.marker
    if marker is None or marker.evaluate(environment):
        return True
    return "extra" in str(marker) and any(
        marker.evaluate(dict(environment, extra=e))
        for e in re.findall(r"extra\s*==\s*['\"]([^'\"]+)['\"]", str(marker)))


def distribution_component(dist, files):
    component = {"type": "library", "name": dist.name, "version": dist.version,
                 "purl": dist.ref}
    licences = licence(dist.expression, dist.licence_name())
    if licences:
        component["licenses"] = licences
    authors = dist.authors()
    if authors:
        component["authors"] = [{"name": name} for name in authors]
    references = [{"type": "bom", "url": path,
                   "hashes": [{"alg": "SHA-256",
                               "content": sha(read_content(files[path]), "sha256")}],
                   "comment": "the wheel's own SBOM, as it shipped it"}
                  for path in dist.sboms]
    if references:
        component["externalReferences"] = references
    return component


def vendored_libraries(bom, dist, files, native):
    """{path: (licences, refs)} of the DLLs the wheel vendors in <name>.libs/:
    what its licence files declare for each."""
    found = {}
    blocks = dist.blocks(files)
    for path in native:
        relative = path[len(SITE_PACKAGES):]
        if path not in dist.paths or not re.match(r"[^/]+\.libs/", relative):
            continue
        matching = [b for b in blocks if fnmatch.fnmatch(
            relative, b[1].replace("\\", "/"))]
        refs, expressions = [], []
        for block_name, _, block_licence in matching:
            expression = spdx(block_licence)
            ref = f"{dist.ref}#{block_name}"
            bom.add(ref, {"type": "library", "name": block_name,
                          "licenses": licence(expression, None if expression
                                              else block_licence),
                          "description": f"bundled by {dist.name} {dist.version} in "
                                         f"{relative}"}, dist.ref)
            refs.append(ref)
            if expression:
                expressions.append(f"({expression})" if " " in expression
                                   else expression)
        found[path] = (licence(" AND ".join(dict.fromkeys(expressions)))
                       if expressions else None, refs)
    return found
