"""The CycloneDX 1.6 document: its components by bom-ref and the graph
between them, written so that the same inputs give the same bytes on every
host: keys and components sorted, the serial number derived from the
content, the time from SOURCE_DATE_EPOCH or else the zip's own epoch."""
import hashlib
import json
import os
import time
import uuid

from ... import __version__

# With no SOURCE_DATE_EPOCH: the zip's own epoch, which no host changes.
FIXED_TIME = "1980-01-01T00:00:00Z"
NAMESPACE = uuid.UUID("5d3c8f0e-7a6b-4c1e-9f2d-3b8a1e6c4d70")


def sha(data, algorithm):
    return hashlib.new(algorithm, data).hexdigest()


def hashes(data):
    return [{"alg": "SHA-256", "content": sha(data, "sha256")},
            {"alg": "SHA-512", "content": sha(data, "sha512")}]


class Bom:
    """The components by bom-ref, and the graph between them."""
    def __init__(self):
        self.components = {}
        self.depends = {}
        self.children = {}

    def add(self, ref, component, parent=None):
        if ref not in self.components:
            self.components[ref] = dict(component, **{"bom-ref": ref})
            self.depends.setdefault(ref, set())
            if parent:
                self.children.setdefault(parent, []).append(ref)
        return ref

    def needs(self, ref, *others):
        self.depends.setdefault(ref, set()).update(o for o in others if o != ref)

    def tree(self, ref):
        component = dict(self.components[ref])
        kids = sorted(self.children.get(ref, []))
        if kids:
            component["components"] = [self.tree(k) for k in kids]
        return component

    def document(self, top, timestamp, manufacturer, subject):
        nested = {k for kids in self.children.values() for k in kids}
        metadata = {"timestamp": timestamp, "component": subject,
                    "tools": {"components": [{
                        "type": "application", "name": "harbor-lantern",
                        "version": __version__, "purl": f"pkg:pypi/harbor-lantern@{__version__}"}]}}
        if manufacturer:
            metadata["manufacturer"] = {"name": manufacturer}
        return {
            "$schema": "http://cyclonedx.org/schema/bom-1.6.schema.json",
            "bomFormat": "CycloneDX", "specVersion": "1.6", "version": 1,
            "metadata": metadata,
            "components": [self.tree(r) for r in sorted(self.components)
                           if r not in nested and r != top],
            "dependencies": [{"ref": r, "dependsOn": sorted(self.depends[r])}
                             if self.depends[r] else {"ref": r}
                             for r in sorted(self.depends)],
        }


def file_component(bom, path, digests, parent, licences=None, signer=None):
    """signer: for a native file, the subject of the certificate that signed
    it, or "" when it carries no signature."""
    component = {"type": "file", "name": path.rsplit("/", 1)[-1], "hashes": digests,
                 "evidence": {"occurrences": [{"location": path}]}}
    if licences:
        component["licenses"] = licences
    if signer is not None:
        component["properties"] = [{"name": "harbor-lantern:authenticode-signed",
                                    "value": "true" if signer else "false"}]
        if signer:
            component["properties"].append(
                {"name": "harbor-lantern:authenticode-signer", "value": signer})
    return bom.add(f"file:{path}", component, parent)


def timestamp():
    epoch = os.environ.get("SOURCE_DATE_EPOCH", "").strip()
    if epoch.isdigit():
        return time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(int(epoch)))
    return FIXED_TIME


def serialise(document):
    """The document's bytes, its serial number derived from the rest."""
    document = dict(document)
    document.pop("serialNumber", None)
    body = json.dumps(document, sort_keys=True, ensure_ascii=False, indent=2)
    digest = hashlib.sha256(body.encode("utf-8")).hexdigest()
    document["serialNumber"] = f"urn:uuid:{uuid.uuid5(NAMESPACE, digest)}"
    return (json.dumps(document, sort_keys=True, ensure_ascii=False, indent=2)
            + "\n").encode("utf-8")


def beside(target, document, digest):
    """<target>.cdx.json: the same SBOM with the zip (or MSI) itself, and its
    SHA-256, as its subject."""
    subject = dict(document["metadata"]["component"])
    subject.update({"type": "file", "name": os.path.basename(target),
                    "hashes": [{"alg": "SHA-256", "content": digest}]})
    subject.pop("components", None)
    subject.pop("bom-ref", None)
    contents = {"bom-ref": "app", **{k: v for k, v in document["metadata"]["component"]
                                     .items() if k != "components"}}
    document = json.loads(json.dumps(document))
    document["metadata"]["component"] = dict(subject, **{
        "bom-ref": "package", "components": [contents]})
    document["dependencies"].append({"ref": "package", "dependsOn": ["app"]})
    document["dependencies"].sort(key=lambda d: d["ref"])
    path = target + ".cdx.json"
    with open(path + ".partial", "wb") as f:
        f.write(serialise(document))
    os.replace(path + ".partial", path)
    return path
