"""The program ends while daemon threads are inside tolvar's blocking calls or
in user code that tolvar called: the interpreter ends such threads as it
finalizes, and before the exit guard one of them in a client call aborted the
process in about half the runs. Each group of kinds runs many times (several
processes at once), so that an abort in one run in ten cannot go unseen, and
every run must exit 0, promptly."""

import os
import subprocess
import sys
import time
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

import pytest

SCRIPT = Path(__file__).with_name("exit_scenarios.py")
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
