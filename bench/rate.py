"""Pacing precision and cost of tolvar's RateLimiter against a pure-Python
limiter of the same algorithm (deadline grid, time.sleep until 0.5 ms before
the deadline, then a busy wait on perf_counter_ns), measured in the same run.

For each rate, each limiter paces a loop for a fixed time, first alone, then
beside a second pure-Python thread that counts as fast as it can. Printed per
row: |wake time - deadline| (p50/p99/max, microseconds), missed deadlines,
achieved rate, CPU time of the pacing thread, and the second thread's
iterations per second against its solo rate measured at the start.

Beside a thread that runs Python without pause, any thread that wants the GIL
back waits for the interpreter's switch interval (sys.getswitchinterval(),
5 ms by default) before the busy one hands it over. tolvar waits without the
GIL, so it pays that once per wake-up and the other thread keeps its pace;
the pure-Python limiter keeps the GIL through its busy wait and takes the
other thread's time instead. --switch-interval shows the trade-off.

    .venv/bin/python bench/rate.py [--seconds 2] [--rates 100,1000,5000]
                                   [--switch-interval SECONDS]
"""

import argparse
import sys
import threading
import time

import numpy as np

from tolvar.utils import RateLimiter


class PythonRateLimiter:
    """The same pacing algorithm, written in Python."""

    def __init__(self, rate_hz, window_size=50):
        self.period_ns = int(1e9 / rate_hz)
        self.window_size = window_size
        self.last_time_ns = self.start_time_ns = time.perf_counter_ns()
        self.next_time_ns = self.last_time_ns + self.period_ns
        self.duration_buffer = []
        self.missed_deadlines = 0
        self.iterations = 0
        self._lock = threading.Lock()

    def sleep(self):
        with self._lock:
            current = time.perf_counter_ns()
            sleep_ns = self.next_time_ns - current
            if sleep_ns <= 0:
                self.missed_deadlines += 1
                while self.next_time_ns <= current:
                    self.next_time_ns += self.period_ns
            else:
                self.next_time_ns += self.period_ns
        if sleep_ns > 0:
            self._high_precision_sleep(sleep_ns)
        with self._lock:
            now = time.perf_counter_ns()
            self.iterations += 1
            if self.iterations > 1:
                self.duration_buffer.append((now - self.last_time_ns) / 1e9)
                if len(self.duration_buffer) > self.window_size:
                    self.duration_buffer.pop(0)
            self.last_time_ns = now

    def _high_precision_sleep(self, sleep_ns):
        target = time.perf_counter_ns() + sleep_ns
        if sleep_ns > 2_000_000:
            time.sleep((sleep_ns - 500_000) / 1e9)
        give_up = time.perf_counter() + 0.1
        while time.perf_counter_ns() < target:
            if time.perf_counter() > give_up:
                break


class Counter:
    """A second pure-Python thread: counts loop passes until stopped."""

    def __init__(self):
        self.count = 0
        self._stop = False
        self._thread = threading.Thread(target=self._run, daemon=True)

    def _run(self):
        n = 0
        while not self._stop:
            n += 1
        self.count = n

    def start(self):
        self._begin = time.perf_counter()
        self._thread.start()

    def stop(self):
        self._stop = True
        self._thread.join()
        return self.count / (time.perf_counter() - self._begin)


def solo_rate(seconds):
    counter = Counter()
    counter.start()
    time.sleep(seconds)
    return counter.stop()


def pace(make_limiter, rate, seconds, with_counter):
    limiter = make_limiter(rate)
    counter = Counter() if with_counter else None
    if counter:
        counter.start()
    errors = []
    cpu = time.thread_time()
    begin = time.perf_counter_ns()
    end = begin + int(seconds * 1e9)
    while True:
        deadline = limiter.next_time_ns
        limiter.sleep()
        woke = time.perf_counter_ns()
        errors.append(abs(woke - deadline))
        if woke >= end:
            break
    cpu = time.thread_time() - cpu
    elapsed = (time.perf_counter_ns() - begin) / 1e9
    other = counter.stop() if counter else None
    us = np.array(errors, dtype=np.float64) / 1e3
    return {
        "p50": np.percentile(us, 50), "p99": np.percentile(us, 99), "max": us.max(),
        "missed": limiter.missed_deadlines, "rate": len(errors) / elapsed,
        "cpu": cpu, "other": other,
    }


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--seconds", type=float, default=2.0)
    parser.add_argument("--rates", default="100,1000,5000")
    parser.add_argument("--switch-interval", type=float, default=None,
                        help="sys.setswitchinterval() for the run, in seconds: how long a thread "
                             "that wants the GIL back waits for a busy one to hand it over")
    args = parser.parse_args()
    if args.switch_interval is not None:
        sys.setswitchinterval(args.switch_interval)
    rates = [float(r) for r in args.rates.split(",")]
    limiters = [("tolvar", RateLimiter), ("python", PythonRateLimiter)]

    solo = solo_rate(args.seconds)
    print(f"second thread alone: {solo / 1e6:.2f} M passes/s; "
          f"switch interval {sys.getswitchinterval() * 1e3:.2f} ms")
    header = (f"{'rate Hz':>8} {'limiter':>8} {'2nd thread':>10} | {'p50 us':>8} {'p99 us':>8} "
              f"{'max us':>9} {'missed':>6} {'achieved':>9} {'CPU s':>6} | {'2nd it/s':>9} {'of solo':>7}")
    print(header)
    print("-" * len(header))
    ratios = []
    for rate in rates:
        for with_counter in (False, True):
            results = {}
            for name, make in limiters:
                r = results[name] = pace(make, rate, args.seconds, with_counter)
                other = (f"{r['other'] / 1e6:8.2f}M {100 * r['other'] / solo:6.1f}%"
                         if with_counter else f"{'-':>9} {'-':>7}")
                print(f"{rate:8.0f} {name:>8} {('busy' if with_counter else 'none'):>10} | "
                      f"{r['p50']:8.1f} {r['p99']:8.1f} {r['max']:9.1f} {r['missed']:6d} "
                      f"{r['rate']:9.1f} {r['cpu']:6.2f} | {other}")
            ratios.append((rate, with_counter, results["tolvar"], results["python"]))
        print()

    print("tolvar / python (below 1: tolvar lower)")
    print(f"{'rate Hz':>8} {'2nd thread':>10} | {'p99 err':>8} {'CPU':>6} {'achieved':>9} {'2nd it/s':>9}")
    for rate, with_counter, t, p in ratios:
        other = f"{t['other'] / p['other']:9.2f}" if with_counter else f"{'-':>9}"
        print(f"{rate:8.0f} {('busy' if with_counter else 'none'):>10} | {t['p99'] / p['p99']:8.2f} "
              f"{t['cpu'] / p['cpu']:6.2f} {t['rate'] / p['rate']:9.2f} {other}")


if __name__ == "__main__":
    main()
