"""THIRD-PARTY-NOTICES.txt: each part of the package with its licence and
the notices that licence asks to be given with it; a warning for each
distribution whose licence cannot be told, and one line for those that
name theirs only in words."""
import re
from importlib import resources as package_data

from ...formats.content import read_content
from ...report import counted, info, warn
from .libraries import LIBRARIES, LICENCE_NAMES
from .licences import FULL_TEXTS


def notice_text(name):
    return (package_data.files("harbor_lantern") / "notices" / name).read_text("utf-8")


def notices_text(files, runtime, distributions, libraries, bom, exe, switch):
    sections = []
    licence_txt = read_content(files.get("python/LICENSE.txt")).decode("utf-8", "replace")
    sections.append((f"Harbor-Lantern launcher ({exe})" if not switch else
                     f"Harbor-Lantern launcher ({exe}) and switch (the {exe} above this "
                     "folder)", "MIT",
                     notice_text("Harbor-Lantern-LICENSE.txt")))
    release = runtime.full_version or runtime.version
    done = set()
    sections.append((f"CPython {release}", "PSF-2.0",
                     "python.org's licence for CPython, and the notices of the libraries "
                     "it names, are in python/LICENSE.txt." if licence_txt else
                     "python/LICENSE.txt is missing from this runtime: see "
                     "https://docs.python.org/3/license.html"))
    for ref, key in sorted(libraries.items()):
        name, spdx_id, notice, word, *_ = LIBRARIES[key]
        component = bom.components[ref]
        title = f"{name} {component.get('version', '')}".strip() + ", in CPython"
        if notice and word.lower() not in licence_txt.lower() and title not in done:
            done.add(title)
            sections.append((title, spdx_id or LICENCE_NAMES.get(key, ""),
                             notice_text(notice)))
    tcl_terms = sorted(n for n in files if n.lower().startswith("python/tcl/")
                       and n.lower().endswith("/license.terms")
                       and "/demos/" not in n.lower())
    seen = set()
    for path in tcl_terms:
        text = read_content(files[path]).decode("utf-8", "replace")
        if text not in seen:
            seen.add(text)
            sections.append((f"Tcl/Tk ({path})", "TCL", text))
    in_words = []
    for dist in distributions:
        title = f"{dist.name} {dist.version}"
        texts = [(path[len(dist.folder):], read_content(files[path]).decode(
            "utf-8", "replace")) for path in dist.licence_files]
        # A licence named in words (License: LGPL v2.1, a classifier) is
        # declared: only one named nowhere needs the maker.
        if not dist.expression and dist.licence_name() and texts:
            in_words.append(f"{title} ({dist.licence_name()})")
        elif not dist.expression and not dist.licence_name():
            warn(f"{title} declares no licence (License-Expression, License or a licence "
                 "classifier): find its terms before you ship it.")
        if not texts:
            warn(f"{title} ships no licence text: THIRD-PARTY-NOTICES.txt names its licence "
                 "only; add its notice yourself if the licence asks for one.")
        body = "\n\n".join(f"--- {name} ---\n{text.rstrip()}" for name, text in texts)
        for spdx_id, (full, marker) in FULL_TEXTS.items():
            if dist.expression and re.search(rf"\b{re.escape(spdx_id)}\b", dist.expression) \
                    and not any(marker in text for _, text in texts):
                body += (f"\n\n--- the full text of {spdx_id}, which {title} names ---\n"
                         + notice_text(full).rstrip())
        sections.append((title, dist.expression or dist.licence_name() or "no licence declared",
                         body or "(no licence text shipped)"))
    if in_words:
        info(f"{counted(len(in_words), 'package')} name{'s' if len(in_words) == 1 else ''} their licence in words, not as an SPDX "
             f"identifier: {', '.join(in_words)}; the SBOM names each as it does, and their "
             "licence files are in THIRD-PARTY-NOTICES.txt.")
    index = "\n".join(f"{i:3}. {title} — {spdx_id}"
                      for i, (title, spdx_id, _) in enumerate(sections, 1))
    out = [f"Third-party software in this package, and the notices its licences ask to "
           f"be given with it.\n\n{index}\n"]
    for i, (title, spdx_id, text) in enumerate(sections, 1):
        out.append(f"\n{'=' * 78}\n{i}. {title} — {spdx_id}\n{'=' * 78}\n\n{text.rstrip()}\n")
    return "".join(out)
