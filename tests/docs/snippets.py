"""Runs the sh and Python snippets of the README and the guides as written.

usage: snippets.py SOURCE_DIR WORK_DIR VENV

Each page's snippets run in order, from a scratch copy of the repository's
root (WORK_DIR/root: links to the source's top-level entries, a build
directory of its own, and `.venv` linked to VENV, the environment the
package's tests installed it in), the Python blocks of a page in one
namespace, as a reader pastes them one after the other.  The commands that
make that environment, build the site or run the test command itself are
what the test's own set-up does, and are left out; every other command runs
with bash, stopping at the first failure.
"""

import os
import re
import subprocess
import sys
import traceback
from pathlib import Path

PAGES = ["README.md", "docs/getting-started.md", "docs/python/guide.md"]

# Commands that the test's own set-up stands for.
SET_UP = [
    (re.compile(r"^python3 -m venv \.venv && \.venv/bin/pip install "), "makes .venv"),
    (re.compile(r"^\.venv/bin/pip install "), "installs into .venv"),
    (re.compile(r"sphinx-build "), "builds the site (the test docs_site)"),
    (re.compile(r"ctest --test-dir build"), "the test command itself"),
]


def blocks(text):
    """(language, first line number, body) of each fenced sh or python block."""
    found = []
    for match in re.finditer(r"^```(sh|python)\n(.*?)^```$", text, re.S | re.M):
        found.append((match[1], text.count("\n", 0, match.start()) + 2, match[2]))
    return found


def commands(body):
    """The shell commands of a block, continuation lines joined."""
    return [c for c in body.replace("\\\n", " ").split("\n") if c.strip()]


def main():
    src, work, venv = (Path(a).resolve() for a in sys.argv[1:4])
    root = work / "root"
    root.mkdir(parents=True, exist_ok=True)
    for entry in src.iterdir():
        name = entry.name
        if name in (".git", ".venv") or name == "build" or name.startswith("build-"):
            continue
        link = root / name
        if not link.is_symlink():
            link.symlink_to(entry)
    if not (root / ".venv").is_symlink():
        (root / ".venv").symlink_to(venv)
    (root / "build").mkdir(exist_ok=True)
    os.chdir(root)
    env = dict(os.environ, MPLCONFIGDIR=str(work / "mpl"), MPLBACKEND="Agg")
    os.environ.update(MPLCONFIGDIR=env["MPLCONFIGDIR"], MPLBACKEND="Agg")
    jobs = os.environ.get("QENT_TEST_JOBS", "4")

    failures = 0
    for page in PAGES:
        namespace = {"__name__": "__snippets__"}
        for language, line, body in blocks((src / page).read_text()):
            where = f"{page}:{line}"
            if language == "python":
                print(f"== {where} (python)", flush=True)
                try:
                    exec(compile(body, where, "exec"), namespace)
                except Exception:
                    traceback.print_exc()
                    print(f"FAILED: {where}", flush=True)
                    failures += 1
                continue
            for command in commands(body):
                reason = next((why for pattern, why in SET_UP if pattern.search(command)), None)
                if reason:
                    print(f"== {where} left out ({reason}): {command}", flush=True)
                    continue
                # The build's parallelism bounded: a bare -j is unbounded.
                run = re.sub(r"--build build -j( |$)", rf"--build build -j{jobs}\1", command)
                print(f"== {where}: {run}", flush=True)
                if subprocess.run(["bash", "-c", run], env=env).returncode != 0:
                    print(f"FAILED: {where}: {command}", flush=True)
                    failures += 1
    if failures:
        print(f"{failures} snippet(s) failed")
        return 1
    print("every snippet ran")
    return 0


if __name__ == "__main__":
    sys.exit(main())
