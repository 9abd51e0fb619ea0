"""git, asked what it ignores in the app folder: it reads every .gitignore
up to the repository's root, .git/info/exclude and the maker's
core.excludesFile; what it tracks is never among them."""
import os
import shutil
import subprocess

IGNORED_ITSELF = "git ignores the app folder itself"


def ignored(app_dir):
    """(paths git ignores under app_dir, folders ending in /, None), or
    (None, why git was not asked)."""
    git = shutil.which("git")
    if not git:
        return None, "there is no git on PATH"
    probe = subprocess.run([git, "-C", app_dir, "rev-parse", "--is-inside-work-tree"],
                           capture_output=True, text=True)
    if probe.returncode != 0 or probe.stdout.strip() != "true":
        said = probe.stderr.strip().splitlines()
        if said and "not a git repository" not in said[0]:
            return None, f"git said: {said[0]}"
        return None, "it is not in a git work tree"
    # An app folder that git ignores as a whole (one under build/, say) is
    # packed as the maker asked: git's rules, and those above it, would
    # leave all of it out.
    top = subprocess.run([git, "-C", app_dir, "rev-parse", "--show-toplevel"],
                         capture_output=True, text=True).stdout.strip()
    parts = os.path.relpath(os.path.realpath(app_dir), os.path.realpath(top)).split(os.sep) \
        if top else ["."]
    # git asks only of a path itself, not of the folders that hold it; and
    # not of a folder that holds a tracked file, unless told not to look.
    held = ["/".join(parts[:n]) + "/" for n in range(1, len(parts) + 1)] \
        if parts != ["."] else []
    if held and subprocess.run([git, "-C", top, "check-ignore", "--no-index", "--", *held],
                               capture_output=True).returncode == 0:
        return None, IGNORED_ITSELF
    listed = subprocess.run(
        [git, "-C", app_dir, "ls-files", "-z", "--others", "--ignored",
         "--exclude-standard", "--directory", "--", "."], capture_output=True)
    if listed.returncode != 0:
        said = listed.stderr.decode(errors="replace").strip().splitlines()
        return None, f"git said: {said[0] if said else 'nothing'}"
    return {p for p in listed.stdout.decode("utf-8", "surrogateescape").split("\0")
            if p}, None
