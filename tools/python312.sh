#!/usr/bin/env bash
# Prints the path of a CPython 3.12 interpreter for the venv; falls back to
# python3 (and says so on stderr) when no 3.12 can be found.
set -u
candidates=()
if command -v pyenv >/dev/null 2>&1; then
  root=$(pyenv root 2>/dev/null)
  for p in "$root"/versions/3.12.*/bin/python3.12; do candidates+=("$p"); done
fi
for p in /root/.pyenv/versions/3.12.*/bin/python3.12 /usr/local/bin/python3.12 /usr/bin/python3.12; do
  candidates+=("$p")
done
for p in "${candidates[@]}"; do
  if [ -x "$p" ] && "$p" -c 'import sys; assert sys.version_info[:2] == (3, 12)' 2>/dev/null; then
    echo "$p"; exit 0
  fi
done
if PYENV_VERSION=3.12.1 python3.12 -c 'import sys; assert sys.version_info[:2] == (3, 12)' 2>/dev/null; then
  PYENV_VERSION=3.12.1 python3.12 -c 'import sys; print(sys.executable)'; exit 0
fi
echo "python3.12 not found: falling back to $(command -v python3) ($(python3 --version 2>&1))" >&2
command -v python3
