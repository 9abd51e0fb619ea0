"""Whether a feed is one to act on, decided without the network or the
disk: its size, a signature by a key this installation accepts, its
expiry, its age against the newest feed accepted here, a version above
the installed one, and paths that stay inside the install folder. Every
refusal says why, for the log of update checks. Runs on the app's own
Python (3.7 and later), standard library only."""
import base64
import json

# Larger than any real feed: a server that sends more is not read further.
MAX_FEED = 16 << 20
FORMAT = 1


class Refused(Exception):
    """A feed not to act on; its text is the reason."""


def safe_path(path):
    """Whether a path of the feed stays inside the folder it is unpacked
    into, as Windows reads it."""
    if not path or len(path) > 1024 or "\\" in path or ":" in path or "\0" in path:
        return False
    parts = path.split("/")
    return not path.startswith("/") and all(p not in ("", ".", "..") for p in parts)


def accept(data, keys, arch, installed_order, newest_published, now, verifies):
    """The feed's description when it is one to act on; else Refused.
    keys: the keys this installation accepts; verifies(key, data,
    signature): the platform's check."""
    if len(data) > MAX_FEED:
        raise Refused(f"the feed is larger than {MAX_FEED} bytes")
    try:
        outer = json.loads(data.decode("utf-8"))
        signed = outer["signed"].encode("utf-8")
        signatures = [(s["key"], base64.b64decode(s["signature"], validate=True))
                      for s in outer["signatures"]]
    except (ValueError, KeyError, TypeError, AttributeError):
        raise Refused("the feed is not a signed feed")
    by_id = {k["id"]: k for k in keys}
    if not any(key_id in by_id and verifies(by_id[key_id], signed, signature)
               for key_id, signature in signatures):
        raise Refused("the feed is not signed by a key this app accepts")
    try:
        description = json.loads(signed.decode("utf-8"))
        release = description["releases"][arch]
        version, order = description["version"], description["order"]
        published, expires = int(description["published"]), int(description["expires"])
        files = release["files"]
    except (ValueError, KeyError, TypeError):
        raise Refused("the feed's description is incomplete")
    if description.get("format") != FORMAT:
        raise Refused(f"the feed's format {description.get('format')!r} is not one this "
                      "app reads")
    if expires <= now:
        raise Refused("the feed has expired")
    if newest_published is not None and published < newest_published:
        raise Refused("the feed is older than one accepted before")
    if list(order) <= list(installed_order):
        raise Refused(f"the feed names {version}, not above the installed version")
    for entry in files:
        if not safe_path(entry.get("path")):
            raise Refused(f"the feed names a path outside the app: {entry.get('path')!r}")
        if not (0 <= entry["offset"] < entry["end"] <= release["size"]):
            raise Refused(f"the feed's span of {entry['path']} lies outside the zip")
    if not description.get("keys"):
        raise Refused("the feed names no key to accept from now on")
    return description


def to_fetch(files, installed):
    """The files that differ from those installed: installed maps a path
    to its SHA-256 (or is missing it)."""
    return [f for f in files if installed.get(f["path"]) != f["sha256"]]


def merged(spans, gap=64 << 10, most=16):
    """Byte spans (start, end) merged where they lie within gap of each
    other, then closer together until there are at most `most` requests:
    a little more data for far fewer round trips."""
    merged_spans = []
    for start, end in sorted(spans):
        if merged_spans and start - merged_spans[-1][1] <= gap:
            merged_spans[-1][1] = max(merged_spans[-1][1], end)
        else:
            merged_spans.append([start, end])
    while len(merged_spans) > most:
        at = min(range(len(merged_spans) - 1),
                 key=lambda i: merged_spans[i + 1][0] - merged_spans[i][1])
        merged_spans[at][1] = merged_spans.pop(at + 1)[1]
    return [tuple(s) for s in merged_spans]
