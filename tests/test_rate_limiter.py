"""Pacing of RateLimiter: the deadline grid, missed deadlines, the precise
wait, non-blocking acquisition, adaptive mode and reset.

Every assertion holds on a loaded machine, where any wake-up may come late:
a wait is checked for never ending early, and for ending late by no more than
hundreds of milliseconds; where an exact figure matters, the wait itself is
replaced on the instance and its argument checked; whether a wait sleeps or
spins is told by the thread's voluntary context switches, which other
processes do not cause. How close to its deadline a wait ends is measured by
bench/rate.py."""

import bisect
import math
import os
import resource
import signal
import sys
import threading
import time
import _thread

import pytest

import tolvar
from tolvar.utils import AdaptiveRateLimiter, RateLimiter

MS = 1_000_000


def now():
    return time.perf_counter_ns()


class BusyThread:
    """A second thread running Python without pause; `passes` grows while it
    holds the GIL."""

    def __init__(self):
        self.passes = 0
        self._stop = False
        self._thread = threading.Thread(target=self._run, daemon=True)

    def _run(self):
        while not self._stop:
            self.passes += 1

    def __enter__(self):
        self._thread.start()
        time.sleep(0.05)
        return self

    def __exit__(self, *exc):
        self._stop = True
        self._thread.join(5)


def record_waits(limiter):
    """Replaces the precise wait of one instance: sleep() then returns at
    once and the list receives each requested wait."""
    waits = []
    limiter._high_precision_sleep = waits.append
    return waits


# --- construction ------------------------------------------------------------

def test_construction_state():
    before = now()
    lim = RateLimiter(3)
    after = now()
    assert lim.target_rate_hz == 3 and type(lim.target_rate_hz) is int
    assert lim.period_sec == 1.0 / 3
    assert lim.period_ns == 333_333_333
    assert lim.window_size == 50 and lim.adaptive is False
    assert before <= lim.start_time_ns == lim.last_time_ns <= after
    assert lim.next_time_ns == lim.start_time_ns + lim.period_ns
    assert lim.duration_buffer == [] and lim.missed_deadlines == 0 and lim.iterations == 0
    assert lim._last_sleep_end_ns is None
    assert lim._avg_processing_ns == 0 and lim._processing_samples == 0
    assert lim._lock.acquire(blocking=False)
    lim._lock.release()
    assert tolvar.utils.RateLimiter is tolvar.utils.rate_limiter.RateLimiter


def test_arguments_by_keyword_and_window_floor():
    lim = RateLimiter(rate_hz=10.0, window_size=7, adaptive=1)
    assert (lim.window_size, lim.adaptive) == (7, 1)
    assert RateLimiter(5, 0).window_size == 1
    assert RateLimiter(5, -4).window_size == 1


@pytest.mark.parametrize("rate, text", [
    (0, "Rate must be positive, got 0"),
    (-1, "Rate must be positive, got -1"),
    (-0.5, "Rate must be positive, got -0.5"),
    (0.0, "Rate must be positive, got 0.0"),
])
def test_non_positive_rate_refused(rate, text):
    with pytest.raises(ValueError) as info:
        RateLimiter(rate)
    assert str(info.value) == text


@pytest.mark.parametrize("rate", [2e9, 1.5e9, math.inf])
def test_rate_without_a_whole_nanosecond_period_refused(rate):
    # A period of 0 ns could never move the deadline past a missed one.
    with pytest.raises(ValueError, match="Rate must be at most 1000000000 Hz"):
        RateLimiter(rate)


def test_other_rates_and_arguments():
    assert RateLimiter(1e9).period_ns == 1
    with pytest.raises(ValueError):
        RateLimiter(math.nan)
    for rate in ("fast", None):
        with pytest.raises(TypeError):
            RateLimiter(rate)
    lim = RateLimiter(1000, adaptive=None)
    assert lim.adaptive is None
    assert lim.acquire(blocking=None, timeout=None) is True   # falsy: non-blocking
    assert lim.acquire(False, None) is False


# --- the deadline grid --------------------------------------------------------

def test_first_sleep_returns_one_period_after_construction():
    lim = RateLimiter(4)
    lim.sleep()
    elapsed = now() - lim.start_time_ns
    assert 250 * MS <= elapsed < 500 * MS   # at the first deadline, not the second
    assert lim.iterations == 1 and lim.duration_buffer == [] and lim.missed_deadlines == 0
    assert lim.next_time_ns == lim.start_time_ns + 2 * lim.period_ns


def test_call_at_the_deadline_counts_as_missed_and_does_not_wait():
    lim = RateLimiter(2)
    waits = record_waits(lim)
    lim.next_time_ns = now()
    lim.sleep()
    assert waits == [] and lim.missed_deadlines == 1


def test_slow_loop_misses_every_deadline_without_bursts():
    lim = RateLimiter(100)
    grid = lim.next_time_ns
    for i in range(1, 5):
        time.sleep(0.015)
        before = now()
        lim.sleep()
        after = now()
        assert lim.missed_deadlines == i
        # The first grid point after the call.
        assert (lim.next_time_ns - grid) % lim.period_ns == 0
        assert before < lim.next_time_ns <= after + lim.period_ns
    assert lim.iterations == 4 and len(lim.duration_buffer) == 3


def test_long_pause_counts_one_miss_then_paces_again():
    lim = RateLimiter(50)
    lim.sleep()
    time.sleep(0.3)   # 15 periods
    lim.sleep()
    assert lim.missed_deadlines == 1
    grid = lim.next_time_ns
    start = now()
    for _ in range(5):
        lim.sleep()
    # Not a burst of catch-up iterations: each call waits for a grid point
    # (a call that comes late on a loaded machine skips to the next one).
    assert now() - start >= 4 * lim.period_ns
    assert lim.next_time_ns >= grid + 5 * lim.period_ns
    assert (lim.next_time_ns - grid) % lim.period_ns == 0


def test_jump_past_many_missed_deadlines_is_one_step():
    # 10**15 periods behind at 1 GHz: stepping one period at a time would never end.
    lim = RateLimiter(1e9)
    grid = lim.next_time_ns - 10**15
    lim.next_time_ns = grid
    before = now()
    lim.sleep()
    after = now()
    assert lim.missed_deadlines == 1
    assert before < lim.next_time_ns <= after + 1


def test_grid_position_survives_slow_iterations():
    lim = RateLimiter(10)
    grid = lim.start_time_ns
    for _ in range(3):
        lim.sleep()
        time.sleep(0.005)   # processing within the period does not stretch it
    # On the grid of the construction, whether or not a loaded machine made a
    # call miss its deadline.
    assert lim.iterations == 3 and (lim.next_time_ns - grid) % lim.period_ns == 0
    if lim.missed_deadlines == 0:
        assert lim.next_time_ns == grid + 4 * lim.period_ns


def test_window_is_bounded_and_measures_between_sleeps():
    lim = RateLimiter(500, window_size=3)
    buffer = lim.duration_buffer
    lim.sleep()
    assert buffer == []
    first_end = lim.last_time_ns
    lim.sleep()
    assert buffer == [(lim.last_time_ns - first_end) / 1e9]
    for _ in range(5):
        lim.sleep()
    assert lim.duration_buffer is buffer and len(buffer) == 3
    assert all(0 < d < 0.5 for d in buffer)


def test_threads_sharing_a_limiter_take_successive_deadlines():
    lim = RateLimiter(50)
    start = lim.start_time_ns

    def pace():
        for _ in range(5):
            lim.sleep()

    threads = [threading.Thread(target=pace) for _ in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(10)
    assert lim.iterations == 20
    assert now() - start >= 20 * lim.period_ns


# --- the precise wait ----------------------------------------------------------

@pytest.mark.parametrize("wait_ns", [1_500_000, 30 * MS, 120 * MS])
def test_wait_releases_the_gil(wait_ns):
    # A counter thread takes timestamps while the main thread waits. Had the
    # wait kept the GIL, none could fall well inside a wait: with a short
    # switch interval the GIL changes hands around a call within a fraction
    # of the margin.
    previous = sys.getswitchinterval()
    sys.setswitchinterval(1e-4)
    margin = 500_000 if wait_ns <= 2 * MS else 10 * MS
    lim = RateLimiter(1)
    stop = threading.Event()
    stamps = []

    def count():
        while not stop.is_set():
            stamps.append(time.perf_counter_ns())

    counter = threading.Thread(target=count)
    counter.start()
    intervals = []
    try:
        for _ in range(max(3, min(30, 200 * MS // wait_ns))):
            begin = time.perf_counter_ns()
            lim._high_precision_sleep(wait_ns)
            intervals.append((begin, time.perf_counter_ns()))
    finally:
        stop.set()
        counter.join(5)
        sys.setswitchinterval(previous)
    assert all(end - begin >= wait_ns for begin, end in intervals)
    inside = sum(bisect.bisect_left(stamps, end - margin) - bisect.bisect_right(stamps, begin + margin)
                 for begin, end in intervals)
    assert inside > 0


def test_wake_ups_beside_a_busy_thread():
    # A thread running Python without pause hands the GIL over only after the
    # switch interval, so a wait that asks for the GIL back at its deadline
    # wakes up that late every time (the baseline below, a plain sleep). The
    # precise wait learns how long the GIL takes to come back and asks that
    # much earlier, so that its wake-ups can be on time, and gives it up
    # meanwhile, so that the busy thread runs during it. On a loaded machine
    # any wake-up may come late, most of them even: what counts is that one
    # comes in well within the interval, which the baseline never does.
    # bench/rate.py measures how close to their deadlines they come.
    interval = 0.03
    previous = sys.getswitchinterval()
    sys.setswitchinterval(interval)
    baseline, paced, progressed = [], [], 0
    try:
        with BusyThread() as busy:
            for _ in range(6):
                deadline = now() + 50 * MS
                time.sleep((deadline - now()) / 1e9)
                baseline.append(now() - deadline)
            lim = RateLimiter(20)
            for _ in range(40):
                deadline = lim.next_time_ns
                before = busy.passes
                lim.sleep()
                paced.append(now() - deadline)
                progressed += busy.passes > before
    finally:
        sys.setswitchinterval(previous)
    within = interval * 1e9 / 2
    assert min(baseline) >= within, baseline
    assert sum(late < within for late in paced) >= 1, paced
    assert progressed >= 20


@pytest.mark.parametrize("rate", [1000, 100])
def test_sleep_never_returns_before_its_deadline(rate, company):
    # The wait ends at the deadline sleep() computed, not at one computed
    # again after the call into the wait; so it must never end before it.
    lim = RateLimiter(rate)
    early = []
    for _ in range(30 if rate == 100 else 200):
        deadline = lim.next_time_ns
        lim.sleep()
        woke = now()
        if woke < deadline or lim.last_time_ns < deadline:
            early.append((deadline, lim.last_time_ns, woke))
    assert early == []


def overridden_in_a_subclass():
    class Traced(RateLimiter):
        def _high_precision_sleep(self, sleep_ns):
            self.waits.append(sleep_ns)

    lim = Traced(2)
    lim.waits = []
    return lim, lim.waits


def patched_on_the_instance():
    lim = RateLimiter(2)
    return lim, record_waits(lim)


@pytest.mark.parametrize("make", [overridden_in_a_subclass, patched_on_the_instance])
def test_sleep_waits_through_whatever_the_wait_method_is(make):
    lim, waits = make()
    deadline = lim.next_time_ns
    before = now()
    lim.sleep()
    assert len(waits) == 1 and 0 < waits[0] <= deadline - before
    assert now() < deadline and lim.iterations == 1


def test_the_wait_runs_no_code_of_a_replaced_lock():
    # Before its deadline the wait reads what the bookkeeping after it will
    # read; a lock object the caller put in place is used only as a lock.
    calls = []

    class Lock:
        def __init__(self):
            self._lock = threading.Lock()

        def acquire(self, blocking=True, timeout=-1):
            calls.append("acquire")
            return self._lock.acquire(blocking, timeout)

        def release(self):
            calls.append("release")
            self._lock.release()

        def locked(self):
            calls.append("locked")
            return self._lock.locked()

    lim = RateLimiter(500)
    lim._lock = Lock()
    for _ in range(5):
        lim.sleep()
    assert lim.iterations == 5
    assert set(calls) == {"acquire", "release"}


def voluntary_switches():
    """How often this thread has waited for something (a sleep, a lock): a
    process that takes its CPU away counts elsewhere, as an involuntary one."""
    return resource.getrusage(resource.RUSAGE_THREAD).ru_nvcsw


@pytest.mark.parametrize("wait_ns, sleeps", [
    (0, 0), (-5, 0),                            # no wait at all
    (1_000_000, 0), (2_000_000, 0),             # spun throughout
    (2_000_001, 20), (4_000_000, 20),           # a sleep, then a spin
])
def test_short_waits_spin_and_long_waits_sleep(wait_ns, sleeps):
    lim = RateLimiter(1)
    begin, switches, cpu = now(), voluntary_switches(), time.thread_time_ns()
    for _ in range(20):
        lim._high_precision_sleep(wait_ns)
    cpu = time.thread_time_ns() - cpu
    switches = voluntary_switches() - switches
    elapsed = now() - begin
    assert elapsed >= 20 * wait_ns
    if sleeps:
        assert switches >= sleeps
    else:
        assert switches <= 2   # the GIL, should another thread hold it
    if wait_ns <= 0:
        assert cpu < 20 * MS and elapsed < 1000 * MS


@pytest.fixture(params=[False, True], ids=["alone", "beside_busy_thread"])
def company(request):
    if request.param:
        with BusyThread() as busy:
            yield busy
    else:
        yield None


@pytest.mark.parametrize("send", ["kill", "interrupt_main"], ids=["signal", "simulated"])
def test_interrupt_during_the_coarse_sleep(send, company):
    lim = RateLimiter(0.25)   # a 4 s wait
    start = lim.start_time_ns
    deadline = lim.next_time_ns
    if send == "kill":
        timer = threading.Timer(0.2, os.kill, (os.getpid(), signal.SIGINT))
    else:
        timer = threading.Timer(0.2, _thread.interrupt_main)
    timer.start()
    try:
        with pytest.raises(KeyboardInterrupt):
            lim.sleep()
        elapsed = now() - start
    finally:
        timer.cancel()
        timer.join()
    assert elapsed < 1000 * MS
    # The first phase stays done; the iteration is not counted.
    assert lim.next_time_ns == deadline + lim.period_ns
    assert lim.iterations == 0 and lim.last_time_ns == start
    assert lim._lock.acquire(blocking=False)
    lim._lock.release()


# --- non-blocking acquisition ------------------------------------------------

def test_try_acquire_rebases_the_grid():
    lim = RateLimiter(2)
    assert lim.try_acquire() is True
    assert lim.try_acquire() is False
    assert lim.iterations == 1
    time.sleep(0.51)
    before = now()
    assert lim.try_acquire() is True
    assert before <= lim.last_time_ns
    assert lim.next_time_ns == lim.last_time_ns + lim.period_ns
    assert lim.iterations == 2 and lim.missed_deadlines == 0 and lim.duration_buffer == []


def test_non_blocking_acquire_after_sleeps_records_the_mean_period():
    lim = RateLimiter(200)
    lim.sleep()
    lim.sleep()
    time.sleep(0.01)
    assert lim.acquire(blocking=False) is True
    assert lim.iterations == 3 and len(lim.duration_buffer) == 2
    assert lim.duration_buffer[-1] == (lim.last_time_ns - lim.start_time_ns) / 1e9 / 3


def test_blocking_acquire_ignores_timeout():
    lim = RateLimiter(5)
    assert lim.acquire(blocking=True, timeout=0.001) is True
    assert now() - lim.start_time_ns >= lim.period_ns
    assert lim.iterations == 1


def test_acquire_dispatches_to_sleep_and_release_to_done():
    calls = []

    class Traced(RateLimiter):
        def sleep(self):
            calls.append("sleep")

        def done(self):
            calls.append("done")

        def acquire(self, blocking=True, timeout=None):
            calls.append(("acquire", blocking))
            return super().acquire(blocking, timeout)

    lim = Traced(1)
    assert lim.acquire() is True
    assert lim.try_acquire() is True
    assert lim.release() is None
    assert calls == [("acquire", True), "sleep", ("acquire", False), "done"]


# --- adaptive mode ---------------------------------------------------------------

def trace_learning(limiter):
    samples = []
    learn = limiter._update_processing_average

    def traced(processing_time_ns, alpha=0.15):
        samples.append((processing_time_ns, alpha))
        learn(processing_time_ns, alpha=alpha)

    limiter._update_processing_average = traced
    return samples


def test_adaptive_learning_from_sleep_and_done():
    lim = AdaptiveRateLimiter(100)
    samples = trace_learning(lim)
    lim.done()
    assert samples == []            # no reference before the first sleep
    lim.sleep()
    assert samples == [] and lim._last_sleep_end_ns == lim.last_time_ns
    end = lim._last_sleep_end_ns
    time.sleep(0.002)
    lim.done()
    (taken, alpha), = samples
    assert alpha == 0.2 and taken >= 2 * MS
    assert lim._avg_processing_ns == taken and lim._processing_samples == 0
    lim.sleep()
    assert [a for _, a in samples] == [0.2, 0.15]
    assert samples[1][0] >= taken
    assert lim._processing_samples == 1 and lim._last_sleep_end_ns > end


def test_processing_average():
    lim = AdaptiveRateLimiter(10)
    lim._update_processing_average(1000)
    assert lim._avg_processing_ns == 1000 and type(lim._avg_processing_ns) is int
    lim._update_processing_average(2000)     # still no sample counted: replaced
    assert lim._avg_processing_ns == 2000
    lim._processing_samples = 3
    lim._update_processing_average(3000, alpha=0.2)
    assert lim._avg_processing_ns == 0.2 * 3000 + (1 - 0.2) * 2000
    lim._update_processing_average(7000)
    assert lim._avg_processing_ns == 0.15 * 7000 + (1 - 0.15) * (0.2 * 3000 + 0.8 * 2000)
    assert lim._processing_samples == 3


def test_done_is_inert_when_not_adaptive():
    lim = RateLimiter(100)
    lim.sleep()
    lim.done()
    assert lim._last_sleep_end_ns is None and lim._avg_processing_ns == 0


def test_adaptive_wait_is_shortened_by_the_learned_time():
    # The waits are recorded, not made: a period of a second costs nothing
    # and leaves a loaded machine hundreds of milliseconds between two lines.
    lim = AdaptiveRateLimiter(1)
    waits = record_waits(lim)
    lim._processing_samples = 1
    lim._avg_processing_ns = 300 * MS
    lim._last_sleep_end_ns = now() - 300 * MS
    grid = now() + 950 * MS
    lim.next_time_ns = grid
    lim.sleep()
    learned = lim._avg_processing_ns
    assert 290 * MS < learned < 320 * MS
    assert waits == [lim.period_ns - int(learned * 0.95)]   # about 715 ms
    assert lim.next_time_ns == grid + lim.period_ns

    # A wait already shorter than the adjusted one is kept.
    lim._last_sleep_end_ns = now() - 300 * MS
    lim.next_time_ns = grid = now() + 600 * MS
    lim.sleep()
    assert 500 * MS < waits[-1] <= 600 * MS
    assert lim.next_time_ns == grid + lim.period_ns


def test_done_updates_the_average_under_the_lock():
    lim = AdaptiveRateLimiter(100)
    lim._last_sleep_end_ns = now()
    lim._lock.acquire()
    worker = threading.Thread(target=lim.done)
    worker.start()
    try:
        worker.join(0.1)
        assert worker.is_alive() and lim._avg_processing_ns == 0
    finally:
        lim._lock.release()
    worker.join(5)
    assert lim._avg_processing_ns > 0


# --- reset -------------------------------------------------------------------------

def test_reset_restarts_timing_and_keeps_the_window_object():
    lim = AdaptiveRateLimiter(200, window_size=5)
    for _ in range(4):
        lim.sleep()
        lim.done()
    lim.next_time_ns = now() - MS
    lim.sleep()
    buffer = lim.duration_buffer
    assert buffer and lim.missed_deadlines >= 1 and lim._processing_samples > 0
    before = now()
    lim.reset()
    assert lim.duration_buffer is buffer and buffer == []
    assert before <= lim.start_time_ns == lim.last_time_ns
    assert lim.next_time_ns == lim.start_time_ns + lim.period_ns
    assert (lim.missed_deadlines, lim.iterations, lim._processing_samples) == (0, 0, 0)
    assert lim._last_sleep_end_ns is None and lim._avg_processing_ns == 0
    assert (lim.target_rate_hz, lim.period_ns, lim.window_size, lim.adaptive) == (200, 5 * MS, 5, True)
    lim.sleep()
    assert now() - lim.start_time_ns >= lim.period_ns
