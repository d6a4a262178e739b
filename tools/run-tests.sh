#!/usr/bin/env bash
# Runs the test suite inside a private network namespace with only loopback
# up, so that nothing a test does (multicast scouting included) leaves the
# machine. Where the machine refuses a namespace, the suite runs as it is and
# the tests that need the namespace skip themselves.
set -u
py="$1"; shift
if unshare --net true 2>/dev/null; then
  exec unshare --net bash -c 'ip link set lo up && TOLVAR_TEST_NETNS=1 exec "$0" -m pytest "$@"' "$py" "$@"
fi
echo "no private network namespace here: tests of the default peer configuration are skipped" >&2
exec "$py" -m pytest "$@"
