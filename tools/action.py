"""The steps of the GitHub Action (action.yml), as the runner runs them:
`install` puts harbor-lantern into a venv of its own under RUNNER_TEMP (a
runner's system Python may refuse packages of its own); `cache-key` names
the packer's cache for actions/cache by what a pack reads, so a CI pack
costs what a warm pack costs; `pack` packs the app
for each architecture asked and writes the paths and SHA-256 of what it
made to GITHUB_OUTPUT and, as a table, to GITHUB_STEP_SUMMARY. The inputs
come as INPUT_* variables. Each failure is harbor-lantern's own line and a
non-zero status."""
import glob
import hashlib
import os
import re
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))


def venv():
    return os.path.join(os.environ.get("RUNNER_TEMP") or HERE, "harbor-lantern-venv")


def command(name):
    folder = "Scripts" if os.name == "nt" else "bin"
    return os.path.join(venv(), folder, name + (".exe" if os.name == "nt" else ""))


def own_version():
    with open(os.path.join(HERE, "..", "src", "harbor_lantern", "__init__.py")) as f:
        return re.search(r'__version__ = "([^"]+)"', f.read()).group(1)


def install():
    wanted = os.environ.get("INPUT_HARBOR_LANTERN") or f"harbor-lantern=={own_version()}"
    subprocess.run([sys.executable, "-m", "venv", venv()], check=True)
    subprocess.run([command("python"), "-m", "pip", "install", "-q",
                    "--disable-pip-version-check", wanted], check=True)


# What a pack's cached facts follow from, in the app's folder: the
# dependencies' lists and locks, and the settings.
READ_BY_A_PACK = ("pyproject.toml", "setup.py", "setup.cfg", "requirements*.txt",
                  "pylock*.toml", "uv.lock", "poetry.lock")


def cache_folder():
    return os.path.join(os.environ.get("RUNNER_TEMP") or HERE, "harbor-lantern-cache")


def cache_key():
    """key, restore (the keys that restore an older cache of the same
    packer, to be brought up to date) and path, for actions/cache."""
    app = os.environ.get("INPUT_APP_DIR") or "."
    digest = hashlib.sha256()
    for pattern in READ_BY_A_PACK:
        for path in sorted(glob.glob(os.path.join(glob.escape(app), pattern))):
            with open(path, "rb") as f:
                digest.update(os.path.basename(path).encode() + b"\0" + f.read())
    packer = os.environ.get("INPUT_HARBOR_LANTERN") or own_version()
    base = "-".join(["harbor-lantern", os.environ.get("RUNNER_OS") or sys.platform,
                     re.sub(r"[^\w.=-]+", "_", packer)])
    runtime = f"{base}-{os.environ.get('INPUT_PYTHON') or 'default'}-" \
              f"{os.environ.get('INPUT_ARCH') or 'x64'}"
    with open(os.environ["GITHUB_OUTPUT"], "a", encoding="utf-8") as f:
        f.write(f"key={runtime}-{digest.hexdigest()[:16]}\n"
                f"restore<<HARBOR_LANTERN_END\n{runtime}-\n{base}-\nHARBOR_LANTERN_END\n"
                f"path={cache_folder()}\n")


def pack():
    arches = {"x64": ["x64"], "arm64": ["arm64"], "both": ["x64", "arm64"]}.get(
        os.environ.get("INPUT_ARCH") or "x64")
    if arches is None:
        sys.exit(f"harbor-lantern: error: arch {os.environ['INPUT_ARCH']!r}: give x64, "
                 "arm64 or both.")
    made, winget = [], []
    for arch in arches:
        options = ["--out", os.environ.get("INPUT_OUT") or "dist"]
        if os.environ.get("INPUT_PYTHON"):
            options += ["--python", os.environ["INPUT_PYTHON"]]
        if len(arches) > 1 or arch != "x64":
            options += ["--arch", arch]
        if os.environ.get("INPUT_MSI") == "true" and arch == "x64":
            options.append("--msi")
        if os.environ.get("INPUT_MSIX") == "true":
            options.append("--msix")
        # winget's manifests name this pack's installers: an ARM64 pack has
        # no MSI, as wixl builds none.
        if os.environ.get("INPUT_WINGET") and {"--msi", "--msix"} & set(options):
            options += ["--winget", os.environ["INPUT_WINGET"]]
        if os.environ.get("INPUT_SIGN_COMMAND"):
            options += ["--sign-command", os.environ["INPUT_SIGN_COMMAND"]]
        result = subprocess.run([command("harbor-lantern"), "pack",
                                 os.environ.get("INPUT_APP_DIR") or ".", *options],
                                stdout=subprocess.PIPE, text=True,
                                env=dict(os.environ, HARBOR_LANTERN_CACHE=cache_folder()))
        sys.stdout.write(result.stdout)
        if result.returncode != 0:
            sys.exit(result.returncode)
        made += re.findall(r"^wrote (.+?) \([\d,]+ bytes\)", result.stdout, re.M)
        winget = re.findall(r"^wrote (.+?): winget's manifests", result.stdout, re.M) or winget
    rows = []
    for path in made:
        with open(path + ".sha256", encoding="utf-8") as f:
            rows.append((path, os.path.getsize(path), f.read().split()[0]))
    with open(os.environ["GITHUB_OUTPUT"], "a", encoding="utf-8") as f:
        f.write("files<<HARBOR_LANTERN_END\n" + "".join(p + "\n" for p, _, _ in rows)
                + "HARBOR_LANTERN_END\n")
        f.write("sha256<<HARBOR_LANTERN_END\n"
                + "".join(f"{d}  {p}\n" for p, _, d in rows) + "HARBOR_LANTERN_END\n")
        if winget:
            f.write(f"winget={winget[0]}\n")
    summary = os.environ.get("GITHUB_STEP_SUMMARY")
    if summary:
        with open(summary, "a", encoding="utf-8") as f:
            f.write("### harbor-lantern pack\n\n| file | bytes | SHA-256 |\n|---|---:|---|\n"
                    + "".join(f"| `{p}` | {n:,} | `{d}` |\n" for p, n, d in rows) + "\n")


if __name__ == "__main__":
    {"install": install, "cache-key": cache_key, "pack": pack}[sys.argv[1]]()
