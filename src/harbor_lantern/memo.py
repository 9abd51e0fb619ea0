"""What the packer learnt about a file, kept in its cache for the next pack:
one SQLite file, a table per kind of fact, each value JSON under a key that
says what makes it true. A cache that cannot be read or written only costs
time, never a pack."""
import hashlib
import json
import os
import sqlite3
import struct

from .app import cache_folder
from .formats.content import Member


class Memo:
    def __init__(self, kind):
        self.kind = kind
        self.db = None
        try:
            folder = os.path.join(cache_folder(), "facts")
            os.makedirs(folder, exist_ok=True)
            self.db = sqlite3.connect(os.path.join(folder, "facts.sqlite3"), timeout=60,
                                      check_same_thread=False)
            self.db.execute(f"CREATE TABLE IF NOT EXISTS {kind} "
                            "(key TEXT PRIMARY KEY, value TEXT NOT NULL)")
        except (OSError, sqlite3.Error):
            self.db = None

    def get(self, keys):
        """{key: value} of the keys known."""
        found, keys = {}, list(keys)
        if self.db is None:
            return found
        for at in range(0, len(keys), 500):
            chunk = keys[at:at + 500]
            try:
                rows = self.db.execute(f"SELECT key, value FROM {self.kind} WHERE key IN "
                                       f"({','.join('?' * len(chunk))})", chunk).fetchall()
            except sqlite3.Error:
                return found
            found.update((k, json.loads(v)) for k, v in rows)
        return found

    def put(self, values):
        if self.db is None or not values:
            return
        try:
            with self.db:
                self.db.executemany(f"INSERT OR REPLACE INTO {self.kind} VALUES (?, ?)",
                                    [(k, json.dumps(v, separators=(",", ":")))
                                     for k, v in values.items()])
        except sqlite3.Error:
            pass


def file_key(content):
    """What identifies a file's bytes without reading them, as build tools
    do: a file on disk by its size, change time, inode and device (not its
    path: a pack's installed files lie in a folder of its own, linked from
    the installer's cache), a member of a zip by the zip's and its own;
    None for bytes in memory. The caller adds where the file goes."""
    try:
        if isinstance(content, str):
            state = os.stat(content)
            return f"{state.st_size}|{state.st_mtime_ns}|{state.st_ino}|{state.st_dev}"
        if isinstance(content, Member):
            state = os.stat(content.archive)
            return (f"{content.archive}|{state.st_size}|{state.st_mtime_ns}|"
                    f"{state.st_ino}|{content.name}|{content.crc}|{content.size}")
    except OSError:
        pass
    return None


def code_digest(*modules):
    """Facts found by another version of the code that finds them are never
    asked for: the modules' own sources are part of every key."""
    digest = hashlib.sha256()
    for module in modules:
        with open(module.__file__, "rb") as f:
            digest.update(f.read())
    return digest.hexdigest()[:16]


class Deflated:
    """The zip's deflated bytes of the packer's own made files (compiled
    modules, signed binaries: in its cache, named by their content, never
    changed), kept beside them so that a warm pack copies rather than
    deflates them again. The same bytes as deflating anew: the key holds
    the compression and the code that deflates."""
    HEADER = struct.Struct("<IBQ")

    def __init__(self, code):
        self.folder = os.path.join(cache_folder(), "deflated")
        # The packer names its own made files under this folder itself; the
        # test is on the name alone (no look at the disk for each file).
        self.owned = os.path.join(os.path.normpath(cache_folder()), "")
        self.code = code

    def path(self, content, compression):
        if not (isinstance(content, str)
                and os.path.normpath(content).startswith(self.owned)):
            return None
        identity = file_key(content)
        if identity is None:
            return None
        key = f"{self.code}|{compression}|{content}|{identity}"
        return os.path.join(self.folder, hashlib.sha256(key.encode()).hexdigest())

    def get(self, content, compression):
        """(CRC-32, method, stored bytes, size), or None."""
        path = self.path(content, compression)
        try:
            with open(path, "rb") as f:
                kept = f.read()
        except (OSError, TypeError):
            return None
        if len(kept) < self.HEADER.size:
            return None
        crc, method, size = self.HEADER.unpack_from(kept)
        return crc, method, kept[self.HEADER.size:], size

    def put(self, content, compression, result):
        path = self.path(content, compression)
        if path is None:
            return
        crc, method, data, size = result
        try:
            os.makedirs(self.folder, exist_ok=True)
            partial = f"{path}.{os.getpid()}"
            with open(partial, "wb") as f:
                f.write(self.HEADER.pack(crc, method, size) + data)
            os.replace(partial, path)
        except OSError:
            pass
