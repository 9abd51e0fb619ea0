"""Lays out the documentation site's sources in build/docs-src: the pages of
docs/ as they are, and the pages generated from the code itself, so that
they cannot drift from it: every option of `harbor-lantern pack` from its
argument parser, every key of [tool.harbor-lantern] from the schema the
packer validates against, every refusal and warning from the packer's
source, and the Action's page with its example workflow. mkdocs builds the
site from there (make docs)."""
import argparse
import ast
import glob
import json
import os
import shutil
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "src"))
from harbor_lantern import cli, tool_schema  # noqa: E402

PACKAGE = os.path.join(ROOT, "src", "harbor_lantern")


def cell(text):
    return (text or "").replace("|", "\\|").replace("\n", " ")


def options_page():
    parser = cli.parser()
    [pack] = [a for a in parser._actions if isinstance(a, argparse._SubParsersAction)]
    command = pack.choices["pack"]
    rows = ["# `harbor-lantern pack`", "",
            "Generated from the command's own argument parser: what "
            "`harbor-lantern pack --help` says.", "", "```",
            command.format_usage().strip(), "```", ""]
    for group in command._action_groups:
        actions = group._group_actions
        if not actions:
            continue
        rows += [f"## {group.title[0].upper()}{group.title[1:]}", "",
                 "| option | what it does |", "|---|---|"]
        for action in actions:
            names = ", ".join(f"`{n}`" for n in action.option_strings) or f"`{action.metavar}`"
            if action.metavar and action.option_strings:
                names += f" `{action.metavar}`"
            if action.choices:
                names += " (" + ", ".join(f"`{c}`" for c in action.choices) + ")"
            # As --help prints it: %% and %(default)s expanded.
            rows.append(f"| {names} | {cell(command._get_formatter()._expand_help(action))} |")
        rows.append("")
    rows += ["## In `pyproject.toml`", "", cell(command.epilog.split("\n\n")[0]), ""]
    return "\n".join(rows)


def configuration_page():
    schema = tool_schema.schema()
    rows = ["# `[tool.harbor-lantern]`", "", schema["description"], "",
            "Generated from the JSON schema the packer checks the table against, "
            f"which ships in the wheel (`harbor_lantern/schema/tool.schema.json`, "
            f"`$id` {schema['$id']}). `validate-pyproject`, installed with "
            "harbor-lantern, reads it through its plugin, so it and the tools built on "
            "it name a misspelt key. An editor with a TOML language server (Taplo, "
            "Even Better TOML) completes and checks the keys when the schema is "
            "given to it, in its settings or with a first line "
            "`#:schema <path or URL of tool.schema.json>` in a file of the table "
            "alone.", "", "| key | value | what it does |", "|---|---|---|"]
    for key, rule in schema["properties"].items():
        if "enum" in rule:
            kind = " or ".join(f'`"{v}"`' for v in rule["enum"])
        elif rule.get("type") == "boolean":
            kind = "`true` or `false`"
        elif rule.get("type") == "array":
            kind = "a list of strings"
        elif rule.get("x-harbor-lantern") == "path":
            kind = "a path"
        else:
            kind = "a string"
        rows.append(f"| `{key}` | {kind} | {cell(rule['description'])} |")
    return "\n".join(rows) + "\n"


def template(node):
    """A message as the maker reads it, its values shown as …"""
    if isinstance(node, ast.Constant) and isinstance(node.value, str):
        return node.value
    if isinstance(node, ast.JoinedStr):
        return "".join(template(v) if isinstance(v, ast.Constant) else "…"
                       for v in node.values)
    if isinstance(node, ast.BinOp) and isinstance(node.op, ast.Add):
        return template(node.left) + template(node.right)
    return "…"


def troubleshooting_page():
    rows = ["# Every refusal and warning", "",
            "Generated from the packer's source: each line a pack can end with "
            "(`harbor-lantern: error: …`, nothing written) or go on after "
            "(`harbor-lantern: warning: …`), each saying what to do. `…` stands for "
            "what the line names: your file, option, package or version.", ""]
    for path in sorted(glob.glob(os.path.join(PACKAGE, "**", "*.py"), recursive=True)):
        # The reporter itself passes on what the steps give it.
        if os.path.basename(path) == "report.py":
            continue
        with open(path, encoding="utf-8") as f:
            tree = ast.parse(f.read())
        found = []
        for node in ast.walk(tree):
            # warn(...) and report.warn(...) alike.
            called = getattr(node.func, "id", None) or getattr(node.func, "attr", None) \
                if isinstance(node, ast.Call) else None
            if called in ("Refusal", "warn") and node.args:
                found.append((node.lineno, called, template(node.args[0])))
        if not found:
            continue
        module = os.path.relpath(path, PACKAGE)[:-3].replace(os.sep, ".")
        rows += [f"## {module.removesuffix('.__init__')}", "", "| | the line |", "|---|---|"]
        for _, kind, text in sorted(found):
            rows.append(f"| {'error' if kind == 'Refusal' else 'warning'} | {cell(text)} |")
        rows.append("")
    return "\n".join(rows)


def action_page():
    with open(os.path.join(ROOT, "docs", "examples", "release.yml"), encoding="utf-8") as f:
        example = f.read()
    with open(os.path.join(ROOT, "action.yml"), encoding="utf-8") as f:
        action = f.read()
    return "\n".join([
        "# The GitHub Action", "",
        "`harbor-lantern/harbor-lantern` packs your app on any runner: a composite "
        "action of run steps and `actions/cache`. It installs this version of the "
        "packer, keeps the packer's cache between runs (the runtime, the wheels, the "
        "import walk's findings, the signed binaries; keyed by the runner's system, the "
        "packer's version, the runtime and architecture asked, and the app's "
        "`pyproject.toml`, requirements and lock files; `cache: \"false\"` turns it "
        "off), so a CI pack costs what a warm pack on your machine costs, packs for "
        "`x64`, `arm64` or `both`, writes the MSI when `msi` is `\"true\"` (the runner "
        "needs wixl: `apt-get install wixl msitools` on Ubuntu), signs through your "
        "`sign-command` with the secrets you put in the job's environment, and gives "
        "the paths and SHA-256 of what it made as its `files` and `sha256` outputs and "
        "in the job summary. Uploading and provenance stay your workflow's steps "
        "(`actions/upload-artifact`, `actions/attest-build-provenance`): a whole "
        "release workflow, checked by actionlint:", "", "```yaml", example.rstrip(),
        "```", "", "The action itself:", "", "```yaml", action.rstrip(), "```", ""])


def main():
    target = os.path.join(ROOT, "build", "docs-src")
    shutil.rmtree(target, ignore_errors=True)
    shutil.copytree(os.path.join(ROOT, "docs"), target,
                    ignore=shutil.ignore_patterns("examples"))
    for name, page in (("cli.md", options_page), ("configuration.md", configuration_page),
                       ("troubleshooting.md", troubleshooting_page),
                       ("action.md", action_page)):
        with open(os.path.join(target, name), "w", encoding="utf-8") as f:
            f.write(page())
    print(json.dumps(sorted(os.listdir(target))))


if __name__ == "__main__":
    main()
