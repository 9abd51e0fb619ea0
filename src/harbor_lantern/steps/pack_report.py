"""The pack's report: what the zip holds, read back from the zip itself,
with each file's distribution (from the wheels' RECORD), each binary's
signer and each distribution's licence (from the SBOM) and every warning
the pack said; a page a maker opens in a browser, <zip>.report.html, and
the same as JSON for scripts (--report-json)."""
import json
import os
import posixpath
import re
import sys

import pathspec
from packaging.utils import canonicalize_name

from .. import report
from ..app import SITE_PACKAGES
from ..memo import Memo, code_digest
from ..formats import report_page, treemap, zip as zip_format
from . import ignore, imports, unneeded, updates

FORMAT = 1
# python.org's own binaries and the VC runtime it carries, by the O= of
# their certificates.
KNOWN_SIGNERS = {"Python Software Foundation": "python.org",
                 "Microsoft Corporation": "Microsoft"}
NATIVE = (".exe", ".dll", ".pyd")
RECORDS = "the zip's headers and directory"
# The SBOM's components that are blocks of the map of their own.
OWN_GROUPS = {"CPython": "the runtime", "Harbor-Lantern launcher": "the launcher"}
LICENCE = re.compile(r"(?i)(licen[cs]e|copying|notice|authors)([.-].*)?")


def kind_of(path):
    name = path.rsplit("/", 1)[-1]
    if name.endswith(".py"):
        return "source"
    if name.endswith(".pyc"):
        return "bytecode"
    if name.lower().endswith(NATIVE):
        return "native"
    if LICENCE.fullmatch(name) or "/licenses/" in path:
        return "licence"
    return "data"


def label(name, version):
    """A distribution as the report names it, whichever way its name is
    spelt."""
    return f"{canonicalize_name(name)} {version}"


def declared(sbom):
    """({"name version": licence}, {path: signer}) from the SBOM's
    components; the signer "" for a binary that carries no signature."""
    licences, signers = {}, {}

    def walk(components):
        for component in components:
            group = label(component["name"], component.get("version", "")) \
                if component.get("type") == "library" else OWN_GROUPS.get(component["name"])
            if group:
                names = [(c.get("license") or {}).get("id") or (c.get("license") or {}).get(
                    "name") or c.get("expression") for c in component.get("licenses", [])]
                licences[group] = " AND ".join(n for n in names if n) or "not declared"
            properties = {p["name"]: p["value"] for p in component.get("properties", [])}
            if "harbor-lantern:authenticode-signed" in properties:
                for occurrence in component.get("evidence", {}).get("occurrences", []):
                    signers[occurrence["location"]] = properties.get(
                        "harbor-lantern:authenticode-signer", "")
            walk(component.get("components", []))
    walk((sbom or {}).get("components", []))
    return licences, signers


def record(zip_path, digest, bundle, sbom, plans):
    """The report's data: what the zip holds (every file with its sizes,
    kind and owner, the distributions by size, the binaries' signers, the
    treemap's layout), and what the pack decided and said."""
    return {
        "format": FORMAT, "name": plans.name, "version": plans.version, "arch": plans.arch,
        "python": plans.python, "zip": os.path.basename(zip_path),
        "zip_size": os.path.getsize(zip_path),
        **held(zip_path, digest, bundle, sbom, plans),
        "warnings": list(report.current.warnings),
        "left_out": list(report.current.left_out),
        "stayed_home": stayed_home(report.current.left_out),
        "runtime": report.current.runtime,
        # What of the app folder the page names one by one, private files
        # first.
        "app_folder": sorted((e for e in report.current.left_out
                              if e["of"] == ignore.APP_FOLDER and e["why"] not in ignore.ROUTINE),
                             key=lambda e: (not e["why"].startswith("private"), e["path"])),
    }


def held(zip_path, digest, bundle, sbom, plans):
    """{files, groups, tree}: all of it follows from the zip's bytes (its
    SBOM and RECORDs among them), so a pack that wrote the same zip as the
    last one at that path takes them from the cache. Only the last is kept:
    a 20,000-file app's are megabytes."""
    memo = Memo("report")
    key = code_digest(sys.modules[__name__], treemap, report_page, zip_format) + "|" + \
        os.path.realpath(zip_path)
    known = memo.get([key]).get(key)
    if known and known["digest"] == digest:
        return known["held"]
    found = read_zip(zip_path, bundle, sbom, plans)
    memo.put({key: {"digest": digest, "held": found}})
    return found


def read_zip(zip_path, bundle, sbom, plans):
    top = f"{plans.name}-{plans.version}/"
    members = zip_format.members(zip_path)
    licences, signers = declared(sbom)
    # The SBOM names paths from its own folder: a version's, when updatable.
    declared_in = next((p[:-len("sbom.cdx.json")] for p in bundle
                        if p.endswith("sbom.cdx.json")), "")
    owned = {declared_in + SITE_PACKAGES + path: owner
             for path, owner in imports.owners(
                 {p[len(declared_in):]: c for p, c in bundle.items()
                  if p.startswith(declared_in)}).items()}
    # The exe the user starts, at the top and, updatable, in each version.
    exes = {p[len(top):] for p, _, _ in members if p.count("/") == 1 and p.endswith(".exe")}
    files = []
    for path, size, compressed in members:
        inner = path[len(top):]
        group = owned.get(inner) or owned.get(source_of(inner)) or group_of(
            inner, exes, bool(declared_in))
        entry = {"path": path, "size": size, "compressed": compressed,
                 "kind": kind_of(inner), "group": group}
        location = inner[len(declared_in):] if inner.startswith(declared_in) else \
            "../" * declared_in.count("/") + inner
        if entry["kind"] == "native" and location in signers:
            entry["signer"] = signers[location]
        files.append(entry)
    # The exe at the top is the maker's own, signed by the maker or by
    # nobody: whoever else signed a binary is someone else.
    maker = next((f["signer"] for f in files if f["group"] == "the launcher"
                  and f.get("signer")), None)
    for entry in files:
        if "signer" in entry:
            entry["signed_by"] = signer_kind(entry["signer"], maker)
    groups = {}
    for entry in files:
        tally = groups.setdefault(entry["group"], {"name": entry["group"], "size": 0,
                                                  "compressed": 0, "files": 0})
        tally["size"] += entry["size"]
        tally["compressed"] += entry["compressed"]
        tally["files"] += 1
    for name, tally in groups.items():
        # A distribution's name as its SBOM spells it, which RECORD may not.
        distribution = " " in name and label(*name.rsplit(" ", 1))
        licence = licences.get(name) or licences.get(distribution)
        if licence:
            tally["licence"] = licence
    return {"files": files,
            "groups": sorted(groups.values(), key=lambda g: (-g["compressed"], g["name"])),
            "tree": tree(files, top, os.path.getsize(zip_path))}


def stayed_home(left_out):
    """What stayed home by whose it is and why, largest first, each with
    the --include pattern that ships it back ("" where none does: a cache,
    a private file, what the maker's own --exclude named)."""
    rows = {}
    for entry in left_out:
        rows.setdefault((entry["of"], entry["why"]), []).append(entry)
    found = []
    for (of, why), entries in rows.items():
        paths = [e["path"] for e in entries]
        wanted = why == ignore.IGNORED or why.endswith(unneeded.NO_RUN_NEEDS)
        found.append({"of": of, "why": why, "files": len(entries),
                      "size": sum(e["size"] for e in entries),
                      "include": include_for(paths, of == ignore.APP_FOLDER)
                      if wanted else ""})
    return sorted(found, key=lambda r: (-r["size"], r["of"], r["why"]))


def include_for(paths, in_app_folder):
    """The narrowest of a few patterns that names every one of the paths:
    the path itself, their folder's files of their extension, their tests
    folders, what of theirs is named test, or all their folder holds. The
    app folder's are read as .gitignore reads them, the zip's with *
    crossing folders."""
    if len(paths) == 1:
        return paths[0]
    # Of their folders: paths alike would be their own common path.
    folder = posixpath.commonpath([posixpath.dirname(p) for p in paths])
    folder = folder + "/" if folder else ""
    extensions = {posixpath.splitext(p)[1] for p in paths}
    anything = "**/*" if in_app_folder else "*"
    candidates = [f"{folder}{anything}{extensions.pop()}"] \
        if len(extensions) == 1 and "" not in extensions else []
    if not in_app_folder:
        candidates += [f"{folder}*/{name}/*" for name in sorted(unneeded.TESTS)]
        candidates.append(f"{folder}*test*")
    candidates.append(f"{folder}{anything}")

    def names_all(pattern):
        # Compiled once a pattern: an ignored folder may hold thousands.
        if in_app_folder:
            spec = pathspec.GitIgnoreSpec.from_lines([pattern])
            return all(spec.match_file(p) for p in paths)
        return all(unneeded.matches(pattern, p) for p in paths)
    return next(c for c in candidates if names_all(c))


def signer_kind(subject, maker):
    if not subject:
        return "none"
    if subject == maker:
        return "the maker"
    organisation = re.search(r"(?:^|, )O=([^,]+)", subject)
    return KNOWN_SIGNERS.get(organisation and organisation.group(1), "a vendor")


def source_of(path):
    """The source a compiled file was compiled from, which the wheel's
    RECORD names: pkg/__pycache__/m.cpython-311.pyc or pkg/m.pyc from
    pkg/m.py."""
    if not path.endswith(".pyc"):
        return None
    folder, _, name = path.rpartition("/")
    if folder.endswith("__pycache__"):
        return f"{folder[:-len('__pycache__')]}{name.split('.', 1)[0]}.py"
    return path[:-1]


def group_of(inner, exes, switched):
    """The block a file not of a distribution is drawn in. switched: the
    zip is laid out for updates, with only the switch and its state at its
    top."""
    parts = inner.split("/")
    if len(parts) <= 2 and parts[-1] in exes or switched and len(parts) == 1:
        return "the launcher"
    site = inner.partition(SITE_PACKAGES)[2]
    if site.startswith((updates.PACKAGE, updates.HOOK)):
        return "the updater"
    if "site-packages" in parts:
        return "site-packages, of no distribution's RECORD"
    if "python" in parts[:2]:
        return "the runtime"
    return "the app's own files"


def tree(files, top, zip_size):
    """group → folder → file, each node with its sizes and, for its
    children, their rectangles in the unit square by compressed bytes (r)
    and by unpacked bytes (q), in the page's units. The zip's own headers
    and directory are a block of their own, so that the map is the whole
    zip."""
    records = zip_size - sum(entry["compressed"] for entry in files)
    root = {"name": top.rstrip("/"), "children": {RECORDS: {"name": RECORDS, "records": records}}}
    for number, entry in enumerate(files):
        node = root["children"].setdefault(entry["group"], {"name": entry["group"],
                                                            "children": {}})
        parts = entry["path"][len(top):].split("/")
        for part in parts[:-1]:
            node = node["children"].setdefault(part + "/", {"name": part + "/",
                                                            "children": {}})
        node["children"][parts[-1]] = {"name": parts[-1], "file": number}
    return leaves_bare(finish(root, files))


def finish(node, files):
    if "records" in node:
        return {"n": node["name"], "s": node["records"], "u": 0}
    if "file" in node:
        entry = files[node["file"]]
        return {"n": node["name"], "s": entry["compressed"], "u": entry["size"],
                "f": node["file"]}
    name = node["name"]
    children = [finish(c, files) for c in node["children"].values()]
    # A folder alone in its folder is drawn as one block with it.
    while len(children) == 1 and "c" in children[0]:
        name = f"{name} › {children[0]['n']}"
        children = children[0]["c"]
    children.sort(key=lambda c: (-c["s"], c["n"]))
    for key, size in (("r", "s"), ("q", "u")):
        order = sorted(range(len(children)), key=lambda i: (-children[i][size], i))
        laid = treemap.squarify([children[i][size] for i in order], 0, 0, 1, 1)
        for i, rectangle in zip(order, laid):
            children[i][key] = [int(v * report_page.UNIT + 0.5) for v in rectangle]
    return {"n": name, "s": sum(c["s"] for c in children),
            "u": sum(c["u"] for c in children), "c": children}


def leaves_bare(node):
    """A file's name and sizes are the page's already, in its list of
    files: 20,000 files say them once."""
    for child in node["c"]:
        if "f" in child:
            del child["n"], child["s"], child["u"]
        elif "c" in child:
            leaves_bare(child)
    return node


@report.timed("the report, written")
def write(asked, zip_path, digest, bundle, sbom, plans):
    """Writes the page beside the zip (unless --no-report), and the JSON
    where --report-json says."""
    page_wanted, json_path = asked
    if not page_wanted and not json_path:
        return
    data = record(zip_path, digest, bundle, sbom, plans)
    if page_wanted:
        page = zip_path + ".report.html"
        with open(page + ".partial", "w", encoding="utf-8", newline="\n") as f:
            f.write(report_page.page(data))
        os.replace(page + ".partial", page)
        report.result(f"wrote {page}: what the zip holds, drawn; open it in a browser")
    if json_path:
        # The time by step is the JSON's alone: two packs of the same app
        # give the same page, never the same times.
        data = {**{k: v for k, v in data.items() if k not in ("tree", "app_folder")},
                "times": list(report.current.times)}
        with open(json_path, "w", encoding="utf-8", newline="\n") as f:
            json.dump(data, f, indent=1, sort_keys=True)
