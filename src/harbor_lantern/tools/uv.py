"""uv: it installs the app's dependencies as a Windows PC would, builds the
maker's project with its own backend, and finds or installs the CPython
that compiles the bytecode. Found, run and read here alone, its
human-readable output included: where uv only says why in words, those
words are read against samples recorded in the tests.

uv resolves for another platform by design: it evaluates every environment
marker for the target and picks the target's wheels, where pip would
evaluate them for this machine. It runs from the packer's own environment,
never from PATH, with none of the maker's pip or uv configuration, so the
same inputs give the same set anywhere. Its cache lives in the packer's
cache folder; uv locks it, so two packs at once share it safely."""
import hashlib
import json
import os
import re
import shutil
import subprocess
import sys
import zipfile
from dataclasses import dataclass

from .. import report
from ..app import cache_folder
from ..memo import Memo
from ..refusal import Refusal

# What uv says when the index cannot be reached at all, as opposed to an
# answer from it.
UNREACHABLE = re.compile(r"error sending request|tcp connect error|dns error|"
                         r"Connection refused|timed out|failed to lookup address")
# A failure whose cause is a build from sources, which is slow to fail.
BUILD_FAILED = re.compile(r"Failed to (?:download and )?build `|The built wheel `[^`]+` is "
                          r"not compatible")
# A build tool's closing line that only says a command failed.
GENERIC_ERROR = re.compile(r"command .* failed with exit|subprocess-exited-with-error|"
                           r"^error: failed-wheel-build|exit status", re.I)


def cache():
    return os.path.join(cache_folder(), "uv")


def binary():
    try:
        import uv
        return uv.find_uv_bin()
    except (ImportError, FileNotFoundError):
        raise Refusal(f"{sys.executable} has no uv, which installs the dependencies "
                      "for Windows: install harbor-lantern with pip or pipx, which "
                      "bring it.")


def clean_environment():
    """The environment without the maker's own pip and uv settings; proxies
    and certificates stay, a company network needs them."""
    env = {k: v for k, v in os.environ.items()
           if not k.startswith(("UV_", "PIP_", "VIRTUAL_ENV", "CONDA_"))}
    env["NO_COLOR"] = "1"
    return env


def run(arguments):
    """Runs uv, passing its download lines on as progress; returns (exit
    status, all it said)."""
    process = subprocess.Popen([binary(), *arguments], stdin=subprocess.DEVNULL,
                               stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                               env=clean_environment(), text=True, errors="replace")
    said = []
    for line in process.stdout:
        said.append(line)
        if line.lstrip().startswith("Downloading "):
            report.tool_said(line, progress=True)
    return process.wait(), "".join(said)


def sources(wheels, index, refresh=False):
    """The options of each attempt in turn: a folder of wheels alone,
    offline; or the index, the cache answering first, so that a pack that
    has everything cached asks no network."""
    if wheels:
        return [["--no-index", "--find-links", os.path.abspath(wheels), "--offline"]]
    online = ["--index-url", index] + (["--refresh"] if refresh else [])
    offline = ["--index-url", index, "--offline"]
    return [online, offline] if refresh else [offline, online]


def cause(said):
    """uv's reason on one line: the innermost of its error and cause blocks,
    with the lines that continue it."""
    blocks = []
    for line in said.splitlines():
        if line.startswith(("error:", "  cause:")):
            blocks.append([line.split(":", 1)[1]])
        elif blocks and line.startswith(" " * 9) and line.strip(" ^"):
            blocks[-1].append(line)
    text = " ".join(blocks[-1]) if blocks else said[-300:]
    return " ".join(text.split())


def build_error(said):
    """The line of a failed build's output that says what went wrong: the
    last error a compiler or a build script wrote, not the command that
    ran it; else the output's last line."""
    lines = [line.strip() for line in said.splitlines()
             if line.startswith(" " * 9) and line.strip()
             and line.strip() not in ("[stderr]", "[stdout]")]
    errors = [line for line in lines if re.search(r"\berror\b", line, re.I)
              and not GENERIC_ERROR.search(line)]
    return (errors or lines or ["no output"])[-1]


def keep_log(name, said):
    log = os.path.join(cache_folder(), "logs", name)
    os.makedirs(os.path.dirname(log), exist_ok=True)
    with open(log, "w", encoding="utf-8") as f:
        f.write(said)
    return log


def build_wheel(project_dir, out, label, wheels, index):
    """The project built into a wheel in out by its own backend, in an
    isolated environment; its path."""
    command = ["build", "--wheel", "--no-config", "--out-dir", out,
               "--cache-dir", cache(), "--python", sys.executable, "--no-progress",
               # The system's certificates, as for installing: a company
               # network that inspects TLS, or a mirror with its own CA.
               "--system-certs"]
    for options in sources(wheels, index):
        status, said = run(command + options + [os.path.abspath(project_dir)])
        if status == 0 or "--offline" not in options or UNREACHABLE.search(said):
            break
    if status != 0:
        log = keep_log("build-project.log", said)
        raise Refusal(f"{label} did not build with its own backend: {cause(said)} -- "
                      "fix the build, or pack the folder as it is with --no-build; the "
                      f"whole build log is in {log}")


@dataclass
class Installed:
    offline: bool       # the cache answered, the index was not asked
    built: list         # (name, version) of what was built from its sources


def install(requirements, folder, target, source, wheels, index, refresh,
            other_versions=lambda name: []):
    """Installs requirements (uv's arguments) into folder for the Windows
    target. source names them for messages; other_versions(name) gives the
    versions of a package with a wheel for the target, newest first."""
    command = ["pip", "install", "--no-config", "--python", sys.executable,
               "--target", folder, "--python-platform", target.uv_platform,
               "--python-version", target.full_version, "--cache-dir", cache(),
               # The system's certificates, as pip uses them: a company
               # network that inspects TLS, or a mirror with its own CA.
               "--no-progress", "--system-certs"]
    remembered = Memo("refused_installs")
    key = inputs_key(command, requirements, target, wheels, index)
    if not refresh:
        known = remembered.get([key]).get(key)
        if known:
            raise Refusal(known + " (as the last pack with these same inputs found; "
                          "--refresh asks again)")
    online_said = None
    for options in sources(wheels, index, refresh):
        shutil.rmtree(folder, ignore_errors=True)
        status, said = run(command + options + requirements)
        if status == 0:
            break
        if "--offline" not in options:
            online_said = said
            # The index answered: the cache cannot do better.
            if not UNREACHABLE.search(said):
                break
    if status != 0:
        # Offline, uv only says what the cache lacks: the index's answer, or
        # why it could not be had, is the one to report.
        try:
            explain(online_said or said, source, target, wheels, index, other_versions)
        except Refusal as refusal:
            # A build that failed takes minutes to fail again: with nothing
            # changed, the next pack is refused at once.
            if BUILD_FAILED.search(online_said or said) and (online_said or wheels):
                remembered.put({key: str(refusal)})
            raise
    built = re.findall(r"^\s*Built ([^=\s]+)==(\S+)", said, re.M)
    return Installed(bool(index and "--offline" in options), built)


def inputs_key(command, requirements, target, wheels, index):
    """What an install's outcome depends on: uv's words, the content of
    the files they name (a built wheel by its RECORD, which its build's
    time stamps do not change), the wheels offered, the index."""
    # Not the folder it installs into, which is each pack's own.
    words = [w for n, w in enumerate(command) if n == 0 or command[n - 1] != "--target"]
    digest = hashlib.sha256(json.dumps([words, requirements,
                                        target.uv_platform, target.full_version,
                                        index]).encode())
    for argument in requirements:
        if argument.endswith(".whl") and os.path.isfile(argument):
            with zipfile.ZipFile(argument) as archive:
                for name in sorted(archive.namelist()):
                    if name.endswith((".dist-info/RECORD", ".dist-info/METADATA")):
                        digest.update(archive.read(name))
        elif os.path.isfile(argument):
            with open(argument, "rb") as f:
                digest.update(f.read())
    if wheels:
        for entry in sorted(os.scandir(wheels), key=lambda e: e.name):
            digest.update(f"{entry.name}|{entry.stat().st_size}|"
                          f"{entry.stat().st_mtime_ns}".encode())
    return digest.hexdigest()


def off_windows(name):
    return (f"if the app needs it only off Windows, mark it so: `{name}; sys_platform "
            "!= \"win32\"`")


def explain(said, source, target, wheels, index, other_versions):
    """uv's failure, as one refusal that says what to do."""
    failed = re.search(r"Failed to (?:download and )?build `([^`=@ ]+)(?:==| @ )?([^`]*)`",
                       said)
    built = re.search(r"The built wheel `([^`]+?)-\d[^`]*\.whl` is not compatible", said)
    if built:
        name = built.group(1).replace("_", "-")
        raise Refusal(f"{name} (from {source}) has no wheel for CPython "
                      f"{target.version} on {target.label}, and its "
                      "sources build one for this machine only: "
                      f"{off_windows(name)}; else put a Windows wheel of it in --wheels.")
    if failed:
        name, version = failed.group(1), failed.group(2)
        log = keep_log(f"build-{name}-{version or 'source'}.log", said)
        others = [v for v in other_versions(name) if v != version] if index else []
        instead = (f", or require {name}=={others[0]}, which has one" if others else "")
        # uv's own hint first: a misspelt name is its most common cause.
        hint = re.search(r"^hint: (.*Did you mean.*)$", said, re.M)
        why = (f"{hint.group(1).strip()} ({build_error(said)})" if hint
               else build_error(said))
        raise Refusal(f"{name} {version} (from {source}) did not build from its "
                      f"sources: {why} -- put a wheel of it for CPython "
                      f"{target.version} on {target.label} in --wheels"
                      f"{instead}, or {off_windows(name)}; the whole build log is in {log}")
    no_wheel = re.search(r"Because (?:only )?([\w.-]+?)[=<>!~ ].* has no wheels with a "
                         r"matching", said)
    if no_wheel:
        name = no_wheel.group(1)
        where = f"in --wheels {wheels}" if wheels else f"on {index}"
        # The maker's own pin, as uv repeats it, not the one version there is.
        pinned = re.search(rf"you require {re.escape(name)}(==[^\s,]+)", said)
        if pinned:
            pin = pinned.group(1)
            others = other_versions(name) if index else []
            raise Refusal(f"the pin {name}{pin} (from {source}) is the cause: that version "
                          f"has no wheel for CPython {target.version} on {target.label} "
                          f"{where}; "
                          + (f"{', '.join(others[:3])} {'have' if len(others[:3]) > 1 else 'has'}"
                             f" one: pin {name}=={others[0]}." if others else
                             "put one in --wheels, or drop the pin."))
        raise Refusal(f"no wheel of {name} for CPython {target.version} "
                      f"on {target.label} {where} (from {source}): put one in --wheels, "
                      "or drop the requirement.")
    mismatch = re.search(r"Hash mismatch for `([^`]+)`", said)
    if mismatch:
        hashes = re.findall(r"^ +(sha256:[0-9a-f]+)$", said, re.M)
        found = f" (expected {hashes[0]}, got {hashes[-1]})" if len(hashes) > 1 else ""
        raise Refusal(f"{mismatch.group(1)} does not match its hash in "
                      f"{source}{found}: nothing was packed; check the pin, "
                      "or download it again.")
    if re.search(r"Couldn't parse requirement|Failed to parse", said):
        bad = re.search(r"^ {9}(\S.*)$", said, re.M)
        reason = cause(said)
        if bad:
            reason = reason.replace(bad.group(1).strip(), "").strip()
        raise Refusal(f"{source} has an invalid requirement"
                      + (f" `{bad.group(1).strip()}`" if bad else "")
                      + f" ({reason}): fix it.")
    if index and UNREACHABLE.search(said):
        raise Refusal(f"cannot reach the package index {index} ({cause(said)}), and "
                      f"the cache {cache()} does not hold what {source} needs: "
                      "connect once, or give --wheels with a folder of wheels.")
    raise Refusal(f"cannot install {source} for CPython {target.version} "
                  f"on {target.label}: {cause(said)}")


def find_python(version):
    """A CPython X.Y that uv finds on this machine, or None."""
    found = subprocess.run([binary(), "python", "find", "--no-config", "--no-project",
                            version], capture_output=True, text=True,
                           env=clean_environment(), stdin=subprocess.DEVNULL)
    if found.returncode == 0 and found.stdout.strip():
        return found.stdout.strip().splitlines()[0]
    return None


def install_python(version):
    """None once uv has installed a CPython X.Y; else its last line, why not."""
    done = subprocess.run([binary(), "python", "install", "--no-config", version],
                          capture_output=True, text=True, env=clean_environment(),
                          stdin=subprocess.DEVNULL)
    said = (done.stderr or done.stdout).strip().splitlines()
    return None if done.returncode == 0 else (
        said[-1].strip() if said else f"exit status {done.returncode}")
