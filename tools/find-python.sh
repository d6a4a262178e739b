#!/usr/bin/env bash
# Prints the path of a CPython interpreter of the version given (3.12, 3.13)
# for a venv: pyenv's versions first, then the usual places. Fails with one
# line on stderr when there is none.
set -u
want="$1"
candidates=()
if command -v pyenv >/dev/null 2>&1; then
  root=$(pyenv root 2>/dev/null)
  for p in "$root"/versions/"$want".*/bin/python"$want"; do candidates+=("$p"); done
fi
for p in /root/.pyenv/versions/"$want".*/bin/python"$want" /usr/local/bin/python"$want" /usr/bin/python"$want" \
         "$(command -v python3 2>/dev/null)"; do
  candidates+=("$p")
done
check="import sys, platform; assert sys.version_info[:2] == tuple(map(int, '$want'.split('.'))) and platform.python_implementation() == 'CPython'"
for p in "${candidates[@]}"; do
  if [ -x "$p" ] && "$p" -c "$check" 2>/dev/null; then
    echo "$p"; exit 0
  fi
done
echo "CPython $want not found (looked in pyenv's versions, /usr/local/bin, /usr/bin and python3)" >&2
exit 1
