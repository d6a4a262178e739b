"""Rate statistics of RateLimiter, computed from controlled window contents
and counters and compared exactly with NumPy's linear quantiles and mean."""

import random
import time

import numpy as np
import pytest

from tolvar.utils import AdaptiveRateLimiter, RateLimiter


def numpy_rate(durations):
    d = np.array(durations, dtype=np.float64)
    q1, q3 = np.quantile(d, 0.25), np.quantile(d, 0.75)
    avg = np.mean(d[(d >= q1) & (d <= q3)])
    return 0.0 if avg <= 0 else float(1.0 / avg)


def with_window(durations, **kw):
    lim = RateLimiter(10, window_size=max(1, len(durations)), **kw)
    lim.duration_buffer[:] = durations
    return lim


@pytest.mark.parametrize("durations, expected", [
    ([], 0.0),
    ([0.1], 0.0),
    ([0.1, 0.2], 0.0),
    ([0.1, 0.2, 0.3, 0.4], 4.0),
    ([0.125] * 7, 8.0),
    ([0.1] * 10 + [5.0], 10.0),
    ([0.0, 0.0, 0.0], 0.0),
    ([0.01, 0.02, 0.5], 50.0),
])
def test_actual_rate_examples(durations, expected):
    rate = with_window(durations).get_actual_rate()
    assert type(rate) is float
    assert rate == pytest.approx(expected, rel=1e-12)
    if len(durations) >= 3:
        assert rate == numpy_rate(durations)


def test_actual_rate_equals_numpy_bit_for_bit():
    rng = random.Random(20261214)
    for _ in range(300):
        n = rng.randint(3, 200)
        shape = rng.choice(["uniform", "spiky", "ties"])
        if shape == "uniform":
            durations = [rng.uniform(1e-4, 0.2) for _ in range(n)]
        elif shape == "spiky":
            durations = [0.001 + rng.gauss(0, 1e-5) for _ in range(n)]
            durations[rng.randrange(n)] = 2.5
        else:
            durations = [rng.choice([0.01, 0.02, 0.03]) for _ in range(n)]
        assert with_window(durations).get_actual_rate() == numpy_rate(durations)


def test_actual_rate_reads_the_current_window_attribute():
    lim = RateLimiter(10)
    lim.duration_buffer = (0.2, 0.25, 0.25, 0.3)   # any sequence, reassigned
    assert lim.get_actual_rate() == numpy_rate([0.2, 0.25, 0.25, 0.3])


def test_average_rate_from_counters():
    lim = RateLimiter(10)
    assert lim.get_average_rate() == 0.0
    lim.iterations = 1
    lim.start_time_ns -= 10**9
    assert lim.get_average_rate() == 0.0          # fewer than two iterations
    lim.iterations = 20
    before = time.perf_counter_ns()
    lim.start_time_ns = before - 4 * 10**9
    rate = lim.get_average_rate()
    after = time.perf_counter_ns()
    assert 20 / ((after - lim.start_time_ns) / 1e9) <= rate <= 20 / 4   # about 5 Hz, however late the call
    lim.start_time_ns = time.perf_counter_ns() + 10**9   # no elapsed time: no division
    assert lim.get_average_rate() == 0.0


def test_fresh_limiter_stats():
    stats = RateLimiter(25.0).get_stats()
    assert list(stats) == ["actual_rate", "average_rate", "target_rate",
                           "missed_deadlines", "iterations", "adaptive"]
    assert stats == {"actual_rate": 0.0, "average_rate": 0.0, "target_rate": 25.0,
                     "missed_deadlines": 0, "iterations": 0, "adaptive": False}


def test_stats_reflect_counters_and_processing_time():
    lim = AdaptiveRateLimiter(40)
    lim.duration_buffer[:] = [0.025, 0.024, 0.026, 0.025]
    lim.missed_deadlines, lim.iterations = 2, 5
    assert "avg_processing_ms" not in lim.get_stats()
    lim._avg_processing_ns = 1_500_000        # learned through done() only
    assert "avg_processing_ms" not in lim.get_stats()
    lim._processing_samples = 1
    stats = lim.get_stats()
    assert list(stats)[-1] == "avg_processing_ms" and stats["avg_processing_ms"] == 1.5
    assert stats["actual_rate"] == numpy_rate([0.025, 0.024, 0.026, 0.025])
    assert (stats["missed_deadlines"], stats["iterations"], stats["adaptive"]) == (2, 5, True)

    plain = RateLimiter(40)
    plain._processing_samples, plain._avg_processing_ns = 3, 1_000_000
    assert "avg_processing_ms" not in plain.get_stats()


def test_stats_are_new_dictionaries_built_through_the_getters():
    class Fixed(RateLimiter):
        def get_actual_rate(self):
            return 1.5

        def get_average_rate(self):
            return 2.5

    lim = Fixed(10)
    first, second = lim.get_stats(), lim.get_stats()
    assert (first["actual_rate"], first["average_rate"]) == (1.5, 2.5)
    assert first is not second
    first["iterations"] = 99
    assert second["iterations"] == 0 and lim.iterations == 0


def test_window_fills_from_the_second_sleep():
    lim = RateLimiter(200)
    lim.sleep()
    lim.sleep()
    assert len(lim.duration_buffer) == 1 and lim.get_actual_rate() == 0.0
    lim.sleep()
    assert lim.get_actual_rate() == 0.0
    lim.sleep()
    assert lim.get_actual_rate() > 0


def test_paced_loop_average_rate():
    # About 10 Hz: within the lateness a loaded machine may give a wake-up
    # (bench/rate.py measures the rates reached).
    lim = RateLimiter(10)
    for _ in range(10):
        lim.sleep()
    assert lim.get_average_rate() == pytest.approx(10, rel=0.25)
    assert lim.get_actual_rate() == pytest.approx(10, rel=0.25)


def test_non_blocking_only_use_keeps_the_window_empty():
    lim = RateLimiter(100)
    for _ in range(3):
        assert lim.try_acquire()
        time.sleep(0.02)
    assert lim.duration_buffer == [] and lim.iterations == 3 and lim.missed_deadlines == 0
    assert lim.get_actual_rate() == 0.0
    assert 0 < lim.get_average_rate() < 3 / 0.04
