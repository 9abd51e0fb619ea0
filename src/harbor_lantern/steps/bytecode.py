"""Bytecode compiled when packing, so that a user's first start is as fast as
the second and nothing is written into the app's folder at run time.

Bytecode depends on the CPython version alone, not on the OS or the
architecture, but on exactly that X.Y: the compiler is the runtime itself on
a Windows host, otherwise a CPython X.Y that uv finds or installs. The .pyc
files are hash-based (PEP 552, checked): a zip keeps local times without a
time zone, so a timestamp-based .pyc would be stale after unpacking in
another zone, and a checked one still notices a source file the user edits.
Each .pyc is kept in the tool's cache under the hash of its source, its name
and the compiler's build: a module compiles to the same bytes whatever was
compiled before it, so a warm pack compiles only what changed.
"""
import hashlib
import json
import os
import platform
import re
import subprocess
import sys
import time

from .. import report
from ..app import cache_folder
from ..formats.content import read_content
from ..refusal import Refusal
from ..report import counted, silent, warn
from ..tools import uv

# Files per compiler process: enough that starting one costs little, few
# enough that every core has work.
CHUNK = 400
# Each .pyc is written under a name of its own and renamed into the shared
# cache, so packs at once never see half a file.
WORKER = r"""
import json, os, py_compile, sys
jobs = json.load(sys.stdin)
failed = []
for source, target, shown in jobs:
    partial = f"{target}.{os.getpid()}"
    try:
        py_compile.compile(source, partial, shown, doraise=True,
                           invalidation_mode=py_compile.PycInvalidationMode.CHECKED_HASH)
        os.replace(partial, target)
    except py_compile.PyCompileError as error:
        failed.append([shown, error.exc_type_name])
json.dump(failed, sys.stdout)
"""
# How long a CPython X.Y that could not be had is not asked for again.
REMEMBERED = 24 * 3600
REMEMBERED_MARK = "\0"
# What uv says when the machine cannot reach the address it downloads from.
OFFLINE = re.compile(r"(?i)lookup address|name or service|dns|connect|network is "
                     r"unreachable|timed out")
# The cache tag, and the build: another build of the same X.Y may write
# other bytes, so it is part of what the cache is keyed by.
PROBE = "import sys; print(sys.implementation.cache_tag); print(sys.version)"


def compilable(name):
    """The modules to compile: the app's and everything under python/Lib
    (dependencies, tkinter); firstrun.py is started by name, as source."""
    return (name.endswith(".py") and name != "firstrun.py" and "__pycache__/" not in name
            and (not name.startswith("python/") or name.startswith("python/Lib/")))


def probe(python):
    try:
        said = subprocess.run([python, "-c", PROBE], capture_output=True, text=True,
                              timeout=60, stdin=subprocess.DEVNULL)
    except OSError:
        return None
    parts = said.stdout.strip().split("\n", 1)
    return parts if said.returncode == 0 and len(parts) == 2 else None


def runtime_itself(runtime, scratch):
    """On Windows, the runtime's own python.exe, where this machine runs it."""
    host = {"AMD64": "x64", "ARM64": "arm64"}.get(platform.machine().upper())
    if sys.platform != "win32" or host not in (runtime.arch, "arm64"):
        return None
    folder = os.path.join(scratch, "compiler")
    for relative, content in runtime.files.items():
        if relative.endswith("/"):
            continue
        path = os.path.join(folder, *relative.split("/"))
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(read_content(content))
    return os.path.join(folder, "python.exe")


def missing_note(version):
    return os.path.join(cache_folder(), "bytecode", f"no-cpython-{version}.txt")


def remembered(version):
    """Why no CPython X.Y could be had, if that was found out lately: asking
    uv again would wait for the network to fail again, every pack."""
    note = missing_note(version)
    try:
        if time.time() - os.path.getmtime(note) < REMEMBERED:
            with open(note, encoding="utf-8") as f:
                return f.read().strip()
    except OSError:
        pass
    return None


def uv_python(version):
    """(A CPython X.Y that uv finds on this machine, or one it installs,
    None); or (None, why not), why not starting with REMEMBERED_MARK when
    the maker was told before."""
    found = uv.find_python(version)
    if found:
        return found, None
    why = remembered(version)
    if why:
        return None, REMEMBERED_MARK + why
    why = uv.install_python(version)
    if why is not None:
        os.makedirs(os.path.dirname(missing_note(version)), exist_ok=True)
        with open(missing_note(version), "w", encoding="utf-8") as f:
            f.write(why + "\n")
        return None, why
    return uv.find_python(version), f"uv installed CPython {version} but cannot find it"


def compiler(runtime, tag, scratch):
    """(python, cache tag, its build), or (None, why not, None)."""
    python = runtime_itself(runtime, scratch)
    if python:
        seen = probe(python)
        if seen and seen[0] == tag:
            return python, tag, seen[1]
    found = remembered_compiler(tag)
    if found:
        return found
    python, why = uv_python(runtime.version)
    if python:
        seen = probe(python)
        if seen and seen[0] == tag:
            remember_compiler(tag, python, seen[1])
            return python, tag, seen[1]
        why = f"uv found {python}, which is not CPython {runtime.version}"
    return None, why, None


def compiler_note(tag):
    return os.path.join(cache_folder(), "bytecode", f"compiler-{tag}.json")


def remember_compiler(tag, python, build):
    """The compiler uv found, with what identifies its file: asking uv and
    the interpreter again costs a warm pack more than all else it does for
    bytecode."""
    note = compiler_note(tag)
    os.makedirs(os.path.dirname(note), exist_ok=True)
    state = os.stat(python)
    with open(note + ".partial", "w", encoding="utf-8") as f:
        json.dump({"python": python, "build": build,
                   "file": [state.st_size, state.st_mtime_ns]}, f)
    os.replace(note + ".partial", note)


def remembered_compiler(tag):
    """(python, tag, build) as remembered, while its file is the same."""
    try:
        with open(compiler_note(tag), encoding="utf-8") as f:
            known = json.load(f)
        state = os.stat(known["python"])
    except (OSError, ValueError, KeyError):
        return None
    if [state.st_size, state.st_mtime_ns] != known.get("file"):
        return None
    return known["python"], tag, known["build"]


@report.timed("bytecode, compiled")
def compile_files(files, runtime, target, mode, scratch, label):
    """Adds __pycache__/<name>.<tag>.pyc beside each module (mode compiled)
    or puts <name>.pyc in its place (mode only). Returns the files."""
    if mode == "sources":
        return files
    names = sorted(n for n, c in files.items() if c is not None and compilable(n))
    if not names:
        return files
    python, tag, build = compiler(runtime, target.cache_tag, scratch)
    if python is None:
        fix = f"uv python install {runtime.version}"
        if tag.startswith(REMEMBERED_MARK):
            report.info(f"the modules ship as sources: still no CPython {runtime.version} "
                        f"on this machine to compile them with ({fix} adds one).")
        else:
            why = ("this machine is offline" if OFFLINE.search(tag)
                   else f"uv could not download one: {tag}")
            warn(f"no CPython {runtime.version} was found on this machine to compile the "
                 f"modules with, and none could be downloaded ({why}): the modules ship "
                 f"as sources, which start slower; {fix} adds one ({label} sources "
                 "packs sources without this line).")
        return files
    sources = os.path.join(scratch, "sources")
    cache = os.path.join(cache_folder(), "bytecode", tag)
    os.makedirs(cache, exist_ok=True)
    jobs, pycs = [], {}
    done = report.step("compiling", len(names), "modules")
    for number, name in enumerate(names):
        done(number - len(jobs))
        data = read_content(files[name])
        # The name a traceback shows when there is no source beside the .pyc.
        shown = name.replace("/", "\\")
        key = hashlib.sha256(b"\0".join([build.encode(), shown.encode(), data]))
        pycs[name] = os.path.join(cache, key.hexdigest() + ".pyc")
        if os.path.isfile(pycs[name]):
            continue
        source = files[name] if isinstance(files[name], str) else None
        if source is None:
            source = os.path.join(sources, f"{number}.py")
            os.makedirs(sources, exist_ok=True)
            with open(source, "wb") as f:
                f.write(data)
        jobs.append([source, pycs[name], shown])
    cached = len(names) - len(jobs)
    failed = run_workers(python, jobs, lambda n: done(cached + n)) if jobs else []
    done(len(names), last=True)
    if failed:
        shown = ", ".join(f"{n} ({kind})" for n, kind in failed[:5])
        more = f" and {len(failed) - 5} more" if len(failed) > 5 else ""
        warn(f"{counted(len(failed), 'module')} "
             f"{'does' if len(failed) == 1 else 'do'} not compile and ship"
             f"{'s' if len(failed) == 1 else ''} as source only: "
             f"{shown}{more}.")
    for name in names:
        if not os.path.isfile(pycs[name]):
            continue
        folder, _, base = name.rpartition("/")
        prefix = folder + "/" if folder else ""
        if mode == "only":
            del files[name]
            files[prefix + base[:-3] + ".pyc"] = pycs[name]
        else:
            files[f"{prefix}__pycache__/{base[:-3]}.{tag}.pyc"] = pycs[name]
    return files


def run_workers(python, jobs, done=silent):
    """Compiles in fresh processes with a fixed hash seed (sets and
    frozensets are marshalled in hash order), a few at a time."""
    env = {k: v for k, v in os.environ.items() if not k.startswith("PYTHON")}
    env["PYTHONHASHSEED"] = "0"
    chunks = [jobs[i:i + CHUNK] for i in range(0, len(jobs), CHUNK)]
    failed, running, finished = [], [], 0
    width = max(1, os.cpu_count() or 1)
    for chunk in chunks + [None] * width:
        if chunk is not None:
            running.append((subprocess.Popen(
                [python, "-s", "-c", WORKER], stdin=subprocess.PIPE,
                stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env, text=True),
                len(chunk)))
            running[-1][0].stdin.write(json.dumps(chunk))
            running[-1][0].stdin.close()
        if len(running) >= width or chunk is None:
            if not running:
                continue
            process, size = running.pop(0)
            out = process.stdout.read()
            err = process.stderr.read()
            if process.wait() != 0:
                raise Refusal(f"compiling the modules with {python} failed: "
                              f"{(err.strip().splitlines() or ['no reason given'])[-1]}")
            failed += json.loads(out)
            finished += size
            done(finished)
    return failed
