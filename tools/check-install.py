#!/usr/bin/env python3
"""Runs the install commands of the README ("Installing") as written, in a
fresh venv in a temporary directory, with this tree as the clone: the venv's
interpreter as the one of that version on this machine (tools/find-python.sh),
`~/robot-env` in the temporary directory and `path/to/tolvar` this tree. pip
then builds the module from scratch in an isolated build environment and
fetches the build requirements and the dependencies from PyPI, as it would
for a user; so this runs outside the tests' private network namespace.

Fails when a command fails, when the last one does not print what its
comment says, or when the stubs did not come with the package.

    python3 tools/check-install.py
"""

import re
import shlex
import subprocess
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent


def install_commands():
    """The commands of the README's first indented block under "Installing",
    each as (command, what its comment says it prints or "")."""
    section = (ROOT / "README.md").read_text().split("## Installing\n", 1)[1].split("\n## ", 1)[0]
    block = re.search(r"((?:^    .*\n)+)", section, flags=re.M).group(1)
    commands = []
    for line in block.splitlines():
        command, _, comment = line.strip().partition("  # ")
        commands.append((command.strip(), comment.strip()))
    return commands


def main():
    commands = install_commands()
    version = re.match(r"python(3\.\d+) -m venv ", commands[0][0])
    if not version:
        print(f"the first install command makes no venv: {commands[0][0]}", file=sys.stderr)
        return 1
    python = subprocess.run([str(ROOT / "tools" / "find-python.sh"), version.group(1)], capture_output=True,
                            text=True, check=True).stdout.strip()
    with tempfile.TemporaryDirectory(prefix="tolvar-install-") as tmp:
        venv = Path(tmp) / "robot-env"
        for n, (command, comment) in enumerate(commands, 1):
            script = (command.replace(f"python{version.group(1)} ", f"{shlex.quote(python)} ", 1)
                      .replace("~/robot-env", shlex.quote(str(venv)))
                      .replace("path/to/tolvar", shlex.quote(str(ROOT))))
            start = time.monotonic()
            run = subprocess.run(["bash", "-c", script], capture_output=True, text=True, cwd=tmp)
            print(f"{time.monotonic() - start:6.1f} s  {command}")
            if run.returncode != 0:
                print(run.stdout[-20000:], run.stderr[-20000:], sep="\n", file=sys.stderr)
                print(f"the README's install command failed: {command}", file=sys.stderr)
                return 1
            printed = run.stdout.strip()
            if n == len(commands) and printed != comment:
                print(f"{command} printed {printed!r}, where the README says {comment!r}", file=sys.stderr)
                return 1
        files = subprocess.run([str(venv / "bin" / "python"), "-c",
                                "import importlib.metadata as m; print(*m.files('tolvar'), sep='\\n')"],
                               capture_output=True, text=True, check=True).stdout.split()
        if "tolvar-stubs/py.typed" not in files:
            print("the install carried no type stubs (tolvar-stubs/py.typed)", file=sys.stderr)
            return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
