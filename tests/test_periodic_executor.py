"""PeriodicExecutor, AdaptiveRateLimiter and the tolvar.utils package."""

import subprocess
import sys
import threading
import time

import pytest

import tolvar
import tolvar.utils
import tolvar.utils.rate_limiter as rate_limiter
from tolvar.utils import AdaptiveRateLimiter, PeriodicExecutor, RateLimiter

from conftest import SCRIPTS


def wait_until(condition, timeout=5.0):
    end = time.monotonic() + timeout
    while not condition():
        if time.monotonic() > end:
            return False
        time.sleep(0.005)
    return True


@pytest.fixture
def executors():
    """Executors made by a test; each is stopped at the end."""
    made = []
    yield made
    for ex in made:
        ex.stop(timeout=5.0)


def test_package_exports():
    assert tolvar.utils.__all__ == ["RateLimiter", "AdaptiveRateLimiter", "PeriodicExecutor"]
    for name in tolvar.utils.__all__:
        assert getattr(tolvar.utils, name) is getattr(rate_limiter, name)


def test_adaptive_rate_limiter():
    lim = AdaptiveRateLimiter(20.0)
    assert isinstance(lim, RateLimiter)
    assert (lim.adaptive, lim.window_size, lim.target_rate_hz) == (True, 50, 20.0)
    assert AdaptiveRateLimiter(rate_hz=5, window_size=3).window_size == 3
    with pytest.raises(ValueError, match="Rate must be positive, got -2"):
        AdaptiveRateLimiter(-2)

    seen = []

    class Base(RateLimiter):
        def __init__(self, rate_hz, window_size=50, adaptive=False):
            seen.append((rate_hz, window_size, adaptive))
            super().__init__(rate_hz, window_size, adaptive)

    class Mixed(AdaptiveRateLimiter, Base):
        pass

    Mixed(4, 9)
    assert seen == [(4, 9, True)]


def test_construction(executors):
    func = lambda: None
    ex = PeriodicExecutor(func, 25.0, adaptive=True)
    assert ex.func is func and ex.rate_hz == 25.0
    assert isinstance(ex._limiter, RateLimiter)
    assert (ex._limiter.target_rate_hz, ex._limiter.window_size, ex._limiter.adaptive) == (25.0, 50, True)
    assert ex._thread is None and ex._running is False and ex._exception is None
    assert ex.is_running() is False
    with pytest.raises(ValueError, match="Rate must be positive, got 0"):
        PeriodicExecutor(func, 0)


def test_first_call_one_period_after_construction(executors, logs):
    calls = []
    ex = PeriodicExecutor(lambda: calls.append((time.perf_counter_ns(), ex._limiter.missed_deadlines)), 5)
    executors.append(ex)
    ex.start()
    ex.start()
    assert wait_until(lambda: calls)
    first, missed = calls[0][0] - ex._limiter.start_time_ns, calls[0][1]
    # At the first deadline, which it waited for: not before it, and not at
    # the second (however late a loaded machine wakes it).
    assert 200_000_000 <= first < 400_000_000 and missed == 0
    assert logs.messages("INFO").count("Started periodic executor at 5 Hz") == 1
    assert sum(1 for t in threading.enumerate() if t is ex._thread) == 1
    assert ex._thread.daemon and ex.is_running() is True


def test_late_start_runs_at_once_and_counts_one_miss(executors):
    waits, calls = [], []
    ex = PeriodicExecutor(lambda: calls.append(len(waits)), 10)
    executors.append(ex)
    wait = ex._limiter._high_precision_sleep
    ex._limiter._high_precision_sleep = lambda sleep_ns: (waits.append(sleep_ns), wait(sleep_ns))
    time.sleep(0.3)
    ex.start()
    assert wait_until(lambda: calls)
    assert calls[0] == 0   # no wait before the first call
    assert ex.get_stats()["missed_deadlines"] == 1


def test_stop_when_not_running_does_nothing(logs):
    ex = PeriodicExecutor(lambda: None, 10)
    ex.stop()
    ex.stop(timeout=None)
    assert logs.messages() == []


def test_stop_lets_the_current_call_finish(executors, logs):
    entered, release = threading.Event(), threading.Event()
    calls, done_calls = [], []

    class Limiter(RateLimiter):
        def done(self):
            done_calls.append(len(calls))

    def func():
        calls.append(1)
        entered.set()
        release.wait(5)

    ex = PeriodicExecutor(func, 50)
    ex._limiter = Limiter(50)
    ex.start()
    assert entered.wait(5)
    threading.Timer(0.1, release.set).start()
    ex.stop()
    assert not ex._thread.is_alive()
    time.sleep(0.1)
    assert calls == [1] and done_calls == [1]
    assert logs.messages("WARNING") == []
    assert logs.messages("INFO")[-1] == "Stopped periodic executor"


def test_stop_timeout_while_waiting(logs):
    calls = []
    ex = PeriodicExecutor(lambda: calls.append(1), 1)   # a wait of a second
    ex.start()
    time.sleep(0.05)
    ex.stop(timeout=0.1)
    assert logs.messages()[-2:] == ["Periodic executor thread did not stop gracefully",
                                    "Stopped periodic executor"]
    assert logs.records[-2][0] == "WARNING"
    ex._thread.join(5)
    assert not ex._thread.is_alive() and calls == []


@pytest.mark.parametrize("error, text", [(ValueError("third call"), "third call"),
                                         (RuntimeError(), "")])
def test_failure_ends_the_loop(error, text, logs):
    calls = []

    def func():
        calls.append(1)
        if len(calls) == 3:
            raise error

    ex = PeriodicExecutor(func, 100)
    ex.start()
    assert wait_until(lambda: not ex.is_running())
    ex._thread.join(5)
    time.sleep(0.05)
    assert len(calls) == 3
    assert logs.messages("ERROR") == ["Error in periodic executor: " + text]
    assert ex._exception is error
    stats = ex.get_stats()
    assert list(stats)[-2:] == ["running", "exception"]
    assert stats["running"] is False and stats["exception"] == text
    assert stats["iterations"] == 3

    # A restart runs the loop again; the old failure stays until a new one.
    calls.clear()
    ex.start()
    assert ex.is_running() and wait_until(lambda: len(calls) >= 1)
    assert ex.get_stats()["exception"] == text
    ex.stop()


def test_stop_from_inside_the_function_fails_the_loop(logs):
    holder = []
    ex = PeriodicExecutor(lambda: holder[0].stop(), 100)
    holder.append(ex)
    ex.start()
    assert wait_until(lambda: ex._exception is not None)
    ex._thread.join(5)
    assert isinstance(ex._exception, RuntimeError)
    assert ex.is_running() is False
    assert "Stopped periodic executor" not in logs.messages()
    assert logs.messages("ERROR") == ["Error in periodic executor: " + str(ex._exception)]


def test_adaptive_executor_learns_processing_time(executors):
    ex = PeriodicExecutor(lambda: time.sleep(0.005), 50, adaptive=True)
    executors.append(ex)
    ex.start()
    assert wait_until(lambda: ex._limiter.iterations >= 4)
    stats = ex.get_stats()
    assert stats["adaptive"] is True and stats["avg_processing_ms"] >= 4.0


# --- sound behaviour where the plain algorithm fails ---------------------------

def test_thread_that_cannot_start_leaves_the_executor_stopped(monkeypatch, logs):
    def refuse(self):
        raise RuntimeError("can't start new thread")

    monkeypatch.setattr(threading.Thread, "start", refuse)
    ex = PeriodicExecutor(lambda: None, 10)
    with pytest.raises(RuntimeError, match="can't start new thread"):
        ex.start()
    assert ex.is_running() is False
    assert logs.messages() == []
    monkeypatch.undo()
    ex.start()
    assert ex.is_running() and ex._thread.is_alive()
    ex.stop()


def test_worker_ended_by_system_exit_is_not_running(monkeypatch):
    ended = []
    monkeypatch.setattr(threading, "excepthook", lambda args: ended.append(args.exc_type))
    calls = []

    def func():
        calls.append(1)
        raise SystemExit(3)

    ex = PeriodicExecutor(func, 100)
    ex.start()
    ex._thread.join(5)
    assert not ex._thread.is_alive()
    assert calls == [1] and ex.is_running() is False and ex._exception is None
    assert ended == [SystemExit]


def test_restart_after_a_timed_out_stop_waits_for_the_old_worker(logs):
    gate = threading.Event()
    active, most = [0], [0]
    guard = threading.Lock()

    def func():
        with guard:
            active[0] += 1
            most[0] = max(most[0], active[0])
        gate.wait(5)
        with guard:
            active[0] -= 1

    ex = PeriodicExecutor(func, 100)
    ex.start()
    assert wait_until(lambda: active[0] == 1)
    ex.stop(timeout=0.05)
    old = ex._thread
    assert old.is_alive() and "Periodic executor thread did not stop gracefully" in logs.messages()

    starter = threading.Thread(target=ex.start)
    starter.start()
    starter.join(0.2)
    assert starter.is_alive() and ex.is_running() is False   # still waiting for the old worker
    gate.set()
    starter.join(5)
    assert not old.is_alive()
    assert ex.is_running() and ex._thread is not old and ex._thread.is_alive()
    assert wait_until(lambda: ex._limiter.iterations >= 3)
    ex.stop()
    assert most[0] == 1


def test_exit_with_daemon_threads_waiting_does_not_abort():
    script = SCRIPTS / "rate_exit_script.py"
    for _ in range(3):
        out = subprocess.run([sys.executable, str(script)], capture_output=True, text=True,
                             timeout=60)
        assert out.returncode == 0, out.stderr
        assert out.stdout.strip() == "done" and "terminate" not in out.stderr


def test_restart_from_the_stopping_worker_itself_is_refused(logs):
    stopped = threading.Event()
    holder = []

    def func():
        stopped.wait(5)
        holder[0].start()

    ex = PeriodicExecutor(func, 100)
    holder.append(ex)
    ex.start()
    assert wait_until(lambda: ex._limiter.iterations == 1)
    ex.stop(timeout=0.01)
    stopped.set()
    ex._thread.join(5)
    assert isinstance(ex._exception, RuntimeError)
    assert "own worker thread" in str(ex._exception)
    assert ex.is_running() is False and not ex._thread.is_alive()
