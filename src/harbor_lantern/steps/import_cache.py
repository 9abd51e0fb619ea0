"""The walk's memory: each module's summary kept in the packer's cache,
under what makes it true. A dependency's module is known by its
distribution's RECORD (the hashes of its files as installed), so a warm
pack reads none of its sources; any other module by the SHA-256 of its
source; both with the runtime's version and platform. What is not known is
parsed, by a pool of processes when there is enough of it."""
import hashlib
import os
from concurrent.futures import ProcessPoolExecutor
from concurrent.futures.process import BrokenProcessPool

from ..formats.content import read_content
from ..memo import Memo, code_digest
from . import import_tree
from .import_tree import summarize

# Below this many modules to parse, starting processes costs more than it
# saves.
POOL_FROM = 64
BATCH = 512


def digest(data):
    return hashlib.sha256(data).hexdigest()


def parse_one(job):
    path, source, version, strict_syntax = job
    if source is None:
        with open(path, "rb") as f:
            source = f.read()
    return summarize(source, path, version, strict_syntax)


class Summaries:
    def __init__(self, target, records, strict_syntax):
        """records: {path in the zip: the digest of the RECORD that lists it}."""
        self.version = target.version_info[:2]
        self.prefix = f"{code_digest(import_tree)}|{target.version}|{target.platform}"
        self.records = records
        self.strict_syntax = strict_syntax
        self.memo = Memo("imports")

    def key(self, module):
        record = self.records.get(module.path)
        if record and not module.own:
            return f"{self.prefix}|{record}|{module.path}"
        strict = int(module.own and self.strict_syntax)
        return f"{self.prefix}|{strict}|{digest(read_content(module.content))}"

    def get(self, modules):
        """{path: summary} of each module."""
        keys = {m.path: self.key(m) for m in modules}
        known = self.memo.get(set(keys.values()))
        unknown = [m for m in modules if keys[m.path] not in known]
        made = {}
        workers = os.cpu_count() or 1
        if len(unknown) >= POOL_FROM and workers > 1:
            try:
                with ProcessPoolExecutor(max_workers=workers) as pool:
                    for at in range(0, len(unknown), BATCH):
                        batch = unknown[at:at + BATCH]
                        made.update(self.parsed(pool, [(m, self.job(m)) for m in batch]))
            except (OSError, BrokenProcessPool):
                # Where processes cannot be started (a sandbox, an embedded
                # interpreter), what is left is parsed here.
                pass
        made.update((m.path, parse_one(self.job(m))) for m in unknown if m.path not in made)
        self.memo.put({keys[p]: s for p, s in made.items()})
        return {m.path: made.get(m.path) or known[keys[m.path]] for m in modules}

    def job(self, module):
        """What a worker needs to parse the module: a file on disk is read
        there, anything else is sent."""
        strict = module.own and self.strict_syntax
        if isinstance(module.content, str):
            return module.content, None, self.version, strict
        return module.path, read_content(module.content), self.version, strict

    @staticmethod
    def parsed(pool, batch):
        results = pool.map(parse_one, [job for _, job in batch], chunksize=16)
        return {module.path: result for (module, _), result in zip(batch, results)}
