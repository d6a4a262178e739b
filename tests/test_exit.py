"""The program ends while daemon threads are inside tolvar's blocking calls or
in user code that tolvar called: the interpreter ends such threads as it
finalizes, and one of them caught inside a client call can abort the process.
Each group of kinds runs many times (several processes at once), so that an
abort in one run in ten cannot go unseen, and every run must exit 0,
promptly.

Then threads stuck where tolvar cannot reach them (a callback that never
returns, a publish that congestion holds back): the process still ends soon,
with its own status, also on Ctrl-C."""

import json
import os
import signal
import subprocess
import sys
import time
from concurrent.futures import ThreadPoolExecutor

import pytest

from conftest import SCRIPTS, free_port, loopback_settings, read_line

SCRIPT = SCRIPTS / "exit_scenarios.py"
RUNS = 40
PARALLEL = min(8, os.cpu_count() or 1)

GROUPS = {
    "client call": "client_call",
    "other client calls": "client_codecs,call_service,wait_for_service,call_async",
    "publish and wait": "publish_codec,rate_limited,wait_for_message,get_latest",
    "overrides, log sink, codecs": "subclass,log_sink,codecs",
    "user code outlasting the guard": "outlasting",
    "executor, manager, node": "executor,manager,node_spin",
}


def run_once(kinds, env):
    start = time.monotonic()
    proc = subprocess.run([sys.executable, str(SCRIPT), kinds], env=env, capture_output=True, text=True,
                          timeout=60)
    return proc, time.monotonic() - start


@pytest.mark.parametrize("kinds", GROUPS.values(), ids=GROUPS.keys())
def test_exit_with_daemon_threads_busy_in_tolvar(kinds, loopback_environment):
    # One BLAS thread: NumPy's idle worker threads would spin on every core.
    env = dict(os.environ, TOLVAR_ZENOH_CONFIG=str(loopback_environment), OPENBLAS_NUM_THREADS="1")
    with ThreadPoolExecutor(PARALLEL) as pool:
        results = list(pool.map(lambda _: run_once(kinds, env), range(RUNS)))
    failed = [(proc.returncode, proc.stderr[-1500:]) for proc, _ in results
              if proc.returncode != 0 or proc.stdout != "exiting\n"]
    assert not failed, f"{len(failed)} of {RUNS} runs failed; first: {failed[0]}"
    # A run takes well under a second on an idle machine; the exit guard lets
    # threads run for a second at most.
    assert max(elapsed for _, elapsed in results) < 20


BINDINGS = SCRIPTS / "exit_through_bindings.py"
BINDING_KINDS = ["field_property", "method", "core_property", "module_function", "class_method",
                 "static_method", "native_class_method", "function_object", "c_method", "zenoh_callbacks"]
BINDING_RUNS = 4


def test_exit_with_a_daemon_thread_in_user_code_through_each_kind_of_binding(loopback_environment):
    # A field property, a core class's property setter and a method of a
    # nanobind class once let no exit wait for them: the program aborted in
    # every run.
    env = dict(os.environ, TOLVAR_ZENOH_CONFIG=str(loopback_environment), OPENBLAS_NUM_THREADS="1")
    runs = [kind for kind in BINDING_KINDS for _ in range(BINDING_RUNS)]
    with ThreadPoolExecutor(PARALLEL) as pool:
        results = list(pool.map(
            lambda kind: subprocess.run([sys.executable, str(BINDINGS), kind], env=env, capture_output=True,
                                        text=True, timeout=60), runs))
    failed = [(kind, proc.returncode, proc.stderr[-1500:]) for kind, proc in zip(runs, results)
              if proc.returncode != 0 or proc.stdout != "exiting\n"]
    assert not failed, f"{len(failed)} of {len(runs)} runs failed; first: {failed[0]}"


STUCK = SCRIPTS / "exit_stuck.py"
STATUS = 3  # the status every stuck program asks for


def run_stuck(case, sigint=False):
    """Runs one case of exit_stuck.py to its end: (exit status, seconds from
    "stuck" to the end, stderr)."""
    settings = {**loopback_settings(listen_port=free_port())}
    env = dict(os.environ, EXIT_SETTINGS=json.dumps(settings), OPENBLAS_NUM_THREADS="1")
    proc = subprocess.Popen([sys.executable, str(STUCK), case, str(STATUS)] + ["--sigint"] * sigint, env=env,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    peer = None
    try:
        line = read_line(proc)
        if line and line.startswith("peer"):
            peer = int(line.split()[1])
            line = read_line(proc)
        # An empty line is the end of the output: the program ended early and
        # its standard error says why (a program still running would keep
        # stderr open).
        assert line == "stuck", proc.stderr.read() if line == "" else f"output: {line!r}"
        start = time.monotonic()
        if sigint:
            proc.send_signal(signal.SIGINT)
        try:
            _, stderr = proc.communicate(timeout=30)
        except subprocess.TimeoutExpired:
            proc.kill()
            _, stderr = proc.communicate()
        return proc.returncode, time.monotonic() - start, stderr
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
        if peer:
            os.kill(peer, signal.SIGKILL)


# Each case keeps threads stuck at exit: in a callback (blocked for good on a
# full queue, or sleeping 10 s), in a service handler while a client waits,
# in a publish that congestion holds back (its peer is stopped), or
# publishing without pause. Zenoh gives up on the held-back publish after
# 5 s, which the exit waits for: a call that came back during finalization
# would abort the process.
STUCK_CASES = {"blocked_callback": 5.0, "sleeping_callback_10": 5.0, "running_handler": 5.0,
               "congested_publish": 10.0, "publishing_daemons": 5.0}


def test_exit_is_bounded_whatever_threads_are_stuck():
    cases = [(case, False) for case in STUCK_CASES] + [("blocked_callback", True), ("running_handler", True)]
    with ThreadPoolExecutor(len(cases)) as pool:
        results = list(pool.map(lambda case: run_stuck(*case), cases))
    for (case, sigint), (status, elapsed, stderr) in zip(cases, results):
        expected = -signal.SIGINT if sigint else STATUS
        assert status == expected, (case, sigint, status, stderr[-2000:])
        # Generous against a loaded machine: each case ends in about 1 s,
        # the congested one within Zenoh's 5 s.
        assert elapsed < STUCK_CASES[case], (case, sigint, elapsed)
        assert "ERROR" not in stderr and "FATAL" not in stderr, (case, sigint, stderr[-2000:])
