"""Whole user programs end cleanly (tests/scripts/exit_programs.py): the
simplest ones, with an endpoint of each kind imported by name and left alive
(a static holding a module that finalization had freed once crashed these at
exit), a log forwarded over tolvar by a loguru sink or a logging handler
while threads log (a thread stopped inside a publish held the sink's lock
that the exit then waited for), threads publishing beside slow subscribers,
handlers that never return (finalization unwinds their threads to where
tolvar called them), Ctrl-C to a client, and Ctrl-C in a storm of threads
declaring, publishing and calling. Each runs several times, several at once;
every run must end with its own status, without a signal and without an
ERROR record (nor a sanitizer's report, in `make sanitize`).
"""

import json
import os
import statistics
import sys
import threading
import time
from concurrent.futures import ThreadPoolExecutor

import pytest

import tolvar
from conftest import SCRIPTS, loopback_settings
from tolvar.utils import PeriodicExecutor

sys.path.insert(0, str(SCRIPTS))
from exit_programs import PROGRAMS, expected_status, run_program, write_programs  # noqa: E402
from exit_storm import bad_runs, run_storm, write_storm  # noqa: E402

PARALLEL = min(8, os.cpu_count() or 1)
CAP = 30.0  # a run still alive this long after its end is hung


@pytest.fixture(scope="module")
def program_dir(tmp_path_factory):
    """The programs as files, beside the loopback settings they read."""
    folder = tmp_path_factory.mktemp("programs")
    (folder / "zenoh.json5").write_text(json.dumps(loopback_settings()))
    write_programs(folder)
    return folder


def run_many(folder, names, runs):
    jobs = [name for name in names for _ in range(runs)]
    with ThreadPoolExecutor(PARALLEL) as pool:
        return jobs, list(pool.map(lambda name: run_program(folder, name, folder / "zenoh.json5", CAP), jobs))


def failures(jobs, results):
    bad = []
    for name, (status, _, stderr) in zip(jobs, results):
        unexpected_traceback = "Traceback" in stderr and expected_status(name) == 0
        if status != expected_status(name) or "ERROR" in stderr or unexpected_traceback:
            bad.append((name, status, stderr[-1500:]))
    return bad


def test_simplest_programs_end_cleanly(program_dir):
    # runpy's program runs its module as __main__ (a second copy of the
    # program's globals): the same names freed in another order.
    names = [name for name in PROGRAMS if name.startswith("minimal_")] + ["component", "global_after_shutdown",
                                                                           "runpy"]
    jobs, results = run_many(program_dir, names, 4)
    bad = failures(jobs, results)
    assert not bad, f"{len(bad)} of {len(jobs)} runs failed; first: {bad[0]}"


THREADED = ["log_sink_enqueue", "log_sink_threads", "log_sink_threads_filtered", "logging_handler",
            "publish_under_logging_lock", "queue_drained_at_exit", "publishers_beside_slow_subscribers",
            "handlers_outlasting_the_exit"]


def test_programs_with_threads_in_tolvar_at_exit_end_cleanly(program_dir):
    jobs, results = run_many(program_dir, THREADED, 4)
    bad = failures(jobs, results)
    assert not bad, f"{len(bad)} of {len(jobs)} runs failed; first: {bad[0]}"
    # These once hung for good or took 6 s (publishes held by subscriber
    # queues that the exit drained only after giving up on them): a hang is
    # the cap, and no exit should come near it even on a loaded machine.
    slowest = max(elapsed for _, elapsed, _ in results)
    assert slowest < CAP / 3, slowest


def test_ctrl_c_to_a_client_with_subscribers_ends_at_once(program_dir):
    # A thread stopped inside an endpoint's finaliser on a callback thread
    # once made the exit wait out a full second in a third of the rounds.
    # Against the same program on zenoh-python, measured beside it.
    name = "sigint_client_two_subscribers"
    jobs, results = run_many(program_dir, [name, f"raw_{name}"], 12)
    bad = failures([job for job in jobs if not job.startswith("raw_")],
                   [result for job, result in zip(jobs, results) if not job.startswith("raw_")])
    assert not bad, bad[0]
    mine = [elapsed for job, (_, elapsed, _) in zip(jobs, results) if job == name]
    raw = [elapsed for job, (_, elapsed, _) in zip(jobs, results) if job != name]
    slow = [t for t in mine if t > statistics.median(raw) + 0.8]
    assert len(slow) <= 1, (sorted(mine), sorted(raw))


def test_ctrl_c_in_a_storm_of_declaring_publishing_and_calling_ends_the_program(tmp_path, loopback_environment):
    # Non-daemon threads declaring through tolvar's declaring thread, daemon
    # ones declaring themselves, publishing and calling, and the main thread
    # declaring node members when Ctrl-C comes.
    path = write_storm(tmp_path)
    delays = [0.05 + 0.05 * n for n in range(8)]
    with ThreadPoolExecutor(PARALLEL) as pool:
        results = list(pool.map(lambda delay: run_storm(path, loopback_environment, delay, CAP), delays))
    bad = bad_runs(results)
    assert not bad, [(n, status, found, err[-1500:]) for n, status, found, err in bad[:1]]


def test_declaring_leaves_the_thread_alone_and_callbacks_on_daemons():
    # The declaring thread's daemon flag was once set through threading's
    # private attribute for the whole declare: a thread started meanwhile (by
    # a signal handler) came out a daemon. Nothing of threading is written now.
    writes = []
    declaring = threading.Event()

    class Watched(threading.Thread):
        def __setattr__(self, name, value):
            if declaring.is_set():
                writes.append(name)
            super().__setattr__(name, value)

    seen = []
    made = []

    def declare():
        declaring.set()
        made.append(tolvar.Subscriber("exitprog/daemon",
                                      lambda m: seen.append(threading.current_thread().daemon)))
        made.append(tolvar.Service("exitprog/daemon_v", lambda r: str(threading.current_thread().daemon)))
        declaring.clear()

    thread = Watched(target=declare)
    thread.start()
    thread.join(30)
    try:
        assert writes == []
        assert not thread.daemon and not threading.main_thread().daemon
        publisher = tolvar.Publisher("exitprog/daemon")
        client = tolvar.ServiceClient("exitprog/daemon_v", timeout=2.0)
        deadline = time.monotonic() + 10
        while not seen and time.monotonic() < deadline:
            publisher.publish(1)
            time.sleep(0.01)
        assert seen and all(seen)
        assert client.call(None) == "True"
        publisher.shutdown()
    finally:
        for endpoint in made:
            endpoint.shutdown()


def test_starts_and_stops_racing_leave_one_worker():
    # start() on one thread against stop() then start() on another once
    # made stop() raise "cannot join thread before it is started" and left
    # two workers calling the function at once.
    for _ in range(100):
        running = [0]
        overlap = []
        guard = threading.Lock()

        def work():
            with guard:
                running[0] += 1
                overlap.append(running[0])
            time.sleep(0.0005)
            with guard:
                running[0] -= 1

        executor = PeriodicExecutor(work, 2000)
        errors = []

        def attempt(*steps):
            try:
                for step in steps:
                    step()
            except Exception as error:  # noqa: BLE001 - any failure is the finding
                errors.append(error)

        racers = [threading.Thread(target=attempt, args=(executor.start,)),
                  threading.Thread(target=attempt, args=(executor.stop, executor.start))]
        for racer in racers:
            racer.start()
        for racer in racers:
            racer.join(10)
        time.sleep(0.01)
        executor.stop()
        assert errors == []
        assert max(overlap, default=1) == 1
