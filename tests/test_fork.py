"""After os.fork(), a child never uses its parent's Zenoh session by accident:
Zenoh's threads stay in the parent, so a publish on an inherited endpoint
would return as if sent and deliver nothing, and a new session would wait
for ever. Every such call raises and says what to do instead; the child
still exits normally with its own status, and the parent goes on unharmed.
A child forked before any session opened uses Zenoh as any process does."""

import subprocess
import sys

from conftest import SCRIPTS, free_port

SCRIPT = SCRIPTS / "fork_scenarios.py"


def run(case):
    """The lines the scenario printed."""
    proc = subprocess.run([sys.executable, "-W", "ignore::DeprecationWarning", str(SCRIPT), case, str(free_port())],
                          capture_output=True, text=True, timeout=60)
    assert proc.returncode == 0, proc.stderr[-3000:]
    return proc.stdout.splitlines()


def test_inherited_endpoints_raise_in_the_child():
    lines = run("inherited")
    for call in ["publish", "publish_raw", "node publish", "get_latest", "wait_for_message", "call",
                 "wait_for_service", "new publisher", "new node", "node factory", "get_session",
                 "one-call publish"]:
        assert f"{call} raised True" in lines, (call, lines)
    # What touches no Zenoh goes on: statistics, and shutdowns that undeclare
    # nothing in the parent's runtime.
    for line in ["get_stats returned 1", "shutdown returned None", "service shutdown returned None",
                 "busy shutdown returned None", "child status 7", "child ended soon True",
                 "parent receives True", "parent calls 3"]:
        assert line in lines, (line, lines)


def test_multiprocessing_fork_child_raises_and_exits():
    lines = run("multiprocessing")
    assert lines == ["child raised True", "child status 0"]


def test_child_forked_before_any_session_uses_zenoh():
    assert run("before_session") == ["parent receives True", "child status 0"]
