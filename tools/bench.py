"""make bench: what each program on the user's PC adds to a start, timed
under Wine against the least program that does the same job:
Harbor-Lantern.exe against a floor launcher, the switch at an updatable
app's top against a floor switch, and the real runtime's start of an
app that imports a dependency, with the updater against the same app
without it (a check not due, as most starts find it, and one due, whose
request is refused at once). A benchmark, not
a test: its figures depend on the machine and on what else runs on it."""
import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
import zipfile

from wine import WINE, end_session, environment, start_session, windows_path

HERE = os.path.dirname(os.path.abspath(__file__))


def stand_in_bundle(build, folder):
    """A zip's layout with the stand-in interpreter, which costs nothing."""
    os.makedirs(os.path.join(folder, "python"))
    shutil.copy(os.path.join(build, "Harbor-Lantern.exe"), folder)
    shutil.copy(os.path.join(build, "floor_launcher.exe"), folder)
    shutil.copy(os.path.join(build, "stand_in_python.exe"),
                os.path.join(folder, "python", "python.exe"))
    open(os.path.join(folder, "firstrun.py"), "w").close()


def updatable(build, folder):
    """The same bundle as version 1.0 of an updatable app's layout."""
    os.makedirs(folder)
    stand_in_bundle(build, os.path.join(folder, "1.0"))
    shutil.copy(os.path.join(build, "Harbor-Lantern-switch.exe"),
                os.path.join(folder, "Harbor-Lantern.exe"))
    shutil.copy(os.path.join(build, "floor_switch.exe"), folder)
    for name, text in (("current", "1.0"), ("name", "Bench")):
        with open(os.path.join(folder, name), "w") as f:
            f.write(text)


def packed_with_updates(packer_path, runtime, folder):
    """An app packed with --updates on the real runtime, unpacked three
    times: the updater's check not due, due (its request refused at
    once), and taken out."""
    app = os.path.join(folder, "app")
    os.makedirs(app)
    # As every real app does, it imports something of site-packages, whose
    # folder the interpreter then reads once whether the updater is there
    # or not.
    with open(os.path.join(app, "firstrun.py"), "w") as f:
        f.write("import dependency\n")
    subprocess.run([sys.executable, "-m", "harbor_lantern", "keygen",
                    os.path.join(folder, "key.pem")],
                   env=dict(os.environ, PYTHONPATH=packer_path), check=True,
                   capture_output=True)
    subprocess.run([sys.executable, "-m", "harbor_lantern", "pack", app, "--python-zip",
                    runtime, "--name", "Bench", "--app-version", "1.0", "--no-sbom", "--bytecode", "sources",
                    "--updates", "http://127.0.0.1:9/", "--updates-key",
                    os.path.join(folder, "key.pem"), "--out", folder, "-q"],
                   env=dict(os.environ, PYTHONPATH=packer_path,
                            HARBOR_LANTERN_CACHE=os.path.join(folder, "cache")), check=True)
    versions = {}
    for kind in ("not due", "due", "off"):
        top = os.path.join(folder, kind)
        with zipfile.ZipFile(os.path.join(folder, "Bench-1.0-win64.zip")) as archive:
            archive.extractall(top)
        version = versions[kind] = os.path.join(top, "Bench-1.0", "1.0")
        site = os.path.join(version, "python", "Lib", "site-packages")
        os.makedirs(os.path.join(site, "dependency"))
        open(os.path.join(site, "dependency", "__init__.py"), "w").close()
        if kind == "off":
            os.remove(os.path.join(site, "harbor_lantern_update.pth"))
        elif kind == "not due":
            with open(os.path.join(top, "Bench-1.0", "updates-state.json"), "w") as f:
                json.dump({"checked": int(time.time())}, f)
        else:
            pinned = os.path.join(site, "harbor_lantern_update", "pinned.json")
            with open(pinned) as f:
                record = json.load(f)
            with open(pinned, "w") as f:
                json.dump(dict(record, interval_hours=0), f)
    return versions


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", required=True)
    parser.add_argument("--packer-path", required=True,
                        help="PYTHONPATH of the packer, for the app with updates")
    parser.add_argument("--runtime", required=True, help="a real embeddable runtime's zip")
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--rounds", type=int, default=100)
    args = parser.parse_args()
    build = os.path.abspath(args.build)

    root = tempfile.mkdtemp(prefix="hl-bench ")
    bundle, top = os.path.join(root, "bundle"), os.path.join(root, "updatable")
    stand_in_bundle(build, bundle)
    updatable(build, top)
    real = packed_with_updates(args.packer_path, os.path.abspath(args.runtime),
                               os.path.join(root, "real"))
    kinds = [
        ("interpreter", bundle, os.path.join(bundle, "python", "python.exe")),
        ("floor", bundle, os.path.join(bundle, "floor_launcher.exe")),
        ("harbor-lantern", bundle, os.path.join(bundle, "Harbor-Lantern.exe")),
        ("floor switch", top, os.path.join(top, "floor_switch.exe")),
        ("switch", top, os.path.join(top, "Harbor-Lantern.exe")),
        ("no updater", real["off"], os.path.join(real["off"], "Harbor-Lantern.exe")),
        ("updater, not due", real["not due"],
         os.path.join(real["not due"], "Harbor-Lantern.exe")),
        ("no updater again", real["off"], os.path.join(real["off"], "Harbor-Lantern.exe")),
        ("updater, due", real["due"], os.path.join(real["due"], "Harbor-Lantern.exe")),
    ]

    # The stand-in writes its record to the null device instead of the
    # console, so that output costs nothing in any of them.
    env = environment(build, HL_RECORD="NUL")
    # Wine hands the Unix environment on: a Python told not to write its
    # bytecode here would compile the updater at every start, as no user's
    # does.
    env.pop("PYTHONDONTWRITEBYTECODE", None)
    start_session(env, make_prefix=True)
    print(f"Wine {subprocess.run([*WINE, '--version'], capture_output=True, text=True).stdout.strip()}, "
          f"{os.cpu_count()} cores")
    sys.stdout.flush()
    try:
        code = subprocess.run(
            [*WINE, os.path.join(build, "bench.exe"), str(args.runs), str(args.rounds),
             *(part for name, folder, exe in kinds
               for part in (name, windows_path(folder), windows_path(exe)))],
            env=env, stdin=subprocess.DEVNULL).returncode
    finally:
        end_session(env)
        shutil.rmtree(root, ignore_errors=True)
    return code


if __name__ == "__main__":
    sys.exit(main())
