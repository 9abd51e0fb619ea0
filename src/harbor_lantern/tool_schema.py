"""The JSON schema of [tool.harbor-lantern]: shipped in the wheel, read by
the packer when it checks a pyproject.toml, by validate-pyproject (and every
tool built on it) through its plugin entry point, by editors that are
pointed at it, and by the documentation's reference page."""
import functools
import json
import re
from importlib import resources as package_data

TOOL = "harbor-lantern"


@functools.cache
def schema():
    return json.loads((package_data.files(__package__) / "schema" / "tool.schema.json")
                      .read_text(encoding="utf-8"))


def plugin(tool):
    """The [tool.harbor-lantern] table of harbor-lantern pack: its settings
    for packing the app for Windows."""
    return schema()


def kinds():
    """{key: kind} with kind bool, list, int, "path" or str: how the packer takes
    each value."""
    found = {}
    for key, rule in schema()["properties"].items():
        found[key] = ({"boolean": bool, "array": list, "integer": int}.get(rule.get("type"))
                      or ("path" if rule.get("x-harbor-lantern") == "path" else str))
    return found


def choices(key):
    """The values the key takes, when the schema lists them."""
    return schema()["properties"][key].get("enum")


def allows(key, value):
    """Whether a string value passes the key's rule, as the schema states it."""
    rule = schema()["properties"][key]
    if "enum" in rule:
        return value in rule["enum"]
    return "pattern" not in rule or re.search(rule["pattern"], value) is not None
