"""Pacing precision of tolvar's RateLimiter against a pure-Python limiter of
the same algorithm (deadline grid, time.sleep until 0.5 ms before the
deadline, then a busy wait on perf_counter_ns), measured in the same run.

Each condition is a rate plus what else runs in the process: nothing, a busy
pure-Python thread (counts as fast as it can), or a NumPy thread (ufuncs on
1 MB arrays, which release the GIL while they compute). Rounds alternate
between the two limiters; the other thread also runs alone before and after
every paced run, so its share is against figures taken moments apart.

Per condition and limiter: |wake time - deadline| (p50/p99/max, over every
wake-up of every round), missed deadlines, achieved rate, CPU time of the
pacing thread, and the other thread's rate as a share of its solo rate.
Then the goals, each with what was measured and whether it was met.

Beside a thread that runs Python without pause, a thread that wants the GIL
back gets it only after the interpreter's switch interval
(sys.getswitchinterval(), 5 ms by default). tolvar learns that delay and asks
for the GIL that much before the deadline. A rate whose period is shorter
than the interval cannot be on time there without taking the other thread's
time, and tolvar does not take it: the 1 kHz rows show the default interval
and a 0.2 ms one.

The NumPy goals compare with another build of tolvar (the one before a change
to the wait, say): run this script with that build first and save its
figures, then pass them with --today. The script only imports `tolvar`, so
PYTHONPATH chooses the build:

    PYTHONPATH=/tmp/older-build .venv/bin/python bench/rate.py --save /tmp/today.json
    .venv/bin/python bench/rate.py --today /tmp/today.json [--seconds 1.5] [--rounds 3]
"""

import argparse
import json
import os
import sys
import threading
import time

import numpy as np

import tolvar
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


# --- the other thread ----------------------------------------------------------


class Worker:
    """A second thread that counts units of work until stopped."""

    def __init__(self):
        self.count = 0
        self._stop = False
        self._thread = threading.Thread(target=self._run, daemon=True)

    def start(self):
        self._begin = time.perf_counter()
        self._thread.start()

    def stop(self):
        self._stop = True
        self._thread.join()
        return self.count / (time.perf_counter() - self._begin)


class BusyPython(Worker):
    """Runs Python without pause: holds the GIL but for switch intervals."""

    unit = "passes"

    def _run(self):
        n = 0
        while not self._stop:
            n += 1
        self.count = n


class NumpyWork(Worker):
    """Ufuncs on 1 MB arrays: the GIL is released while each one computes and
    taken back for a few microseconds between them."""

    unit = "ufuncs"

    def _run(self):
        a = np.linspace(0.0, 1.0, 131072)
        b = np.empty_like(a)
        n = 0
        while not self._stop:
            np.sqrt(a, out=b)
            np.multiply(b, 1.0001, out=b)
            n += 2
        self.count = n


def solo_rate(worker_class, seconds):
    worker = worker_class()
    worker.start()
    time.sleep(seconds)
    return worker.stop()


# --- one paced run ---------------------------------------------------------------


def pace(make_limiter, rate, seconds, worker_class):
    worker = worker_class() if worker_class else None
    if worker:
        worker.start()
        time.sleep(0.05)   # the worker is running before the first deadline is set
    limiter = make_limiter(rate)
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
    other = worker.stop() if worker else None
    return {"errors_ns": errors, "missed": limiter.missed_deadlines,
            "rate": len(errors) / elapsed, "cpu": cpu, "other": other}


class Condition:
    def __init__(self, name, rate, worker_class=None, switch_interval=None):
        self.name = name
        self.rate = rate
        self.worker_class = worker_class
        self.switch_interval = switch_interval
        self.key = f"{name}@{rate}" + (f"@{switch_interval}" if switch_interval else "")

    def run(self, limiters, seconds, rounds):
        """Alternates the limiters over `rounds`; returns per limiter the
        merged figures. The other thread runs alone just before and just after
        each paced run: its share is against the mean of the two."""
        default_interval = sys.getswitchinterval()
        if self.switch_interval is not None:
            sys.setswitchinterval(self.switch_interval)
        self.interval = sys.getswitchinterval()
        runs = {name: [] for name, _ in limiters}
        try:
            solo = solo_rate(self.worker_class, seconds / 2) if self.worker_class else None
            for _ in range(rounds):
                for name, make in limiters:
                    r = pace(make, self.rate, seconds, self.worker_class)
                    if solo:
                        after = solo_rate(self.worker_class, seconds / 2)
                        r["share"] = r["other"] / ((solo + after) / 2)
                        solo = after
                    runs[name].append(r)
        finally:
            sys.setswitchinterval(default_interval)
        merged = {}
        for name, rs in runs.items():
            us = np.concatenate([np.asarray(r["errors_ns"], dtype=np.float64) for r in rs]) / 1e3
            merged[name] = {
                "p50": float(np.percentile(us, 50)), "p99": float(np.percentile(us, 99)),
                "max": float(us.max()), "missed": sum(r["missed"] for r in rs),
                "rate": float(np.mean([r["rate"] for r in rs])),
                "cpu": float(np.mean([r["cpu"] for r in rs])),
                "share": float(np.mean([r["share"] for r in rs])) if self.worker_class else None,
            }
        return merged


# --- goals -------------------------------------------------------------------------


def goals(results, today):
    """(goal, measured, met) rows; `met` is None when there is nothing to
    compare with."""
    rows = []
    t = results["busy Python thread@100"]["tolvar"]
    rows.append(("100 Hz beside a busy Python thread: wake error p99 <= 1 ms",
                 f"{t['p99'] / 1e3:.2f} ms", t["p99"] <= 1000.0))
    rows.append(("100 Hz beside a busy Python thread: it keeps >= 85% of its solo rate",
                 f"{100 * t['share']:.1f}%", t["share"] >= 0.85))
    t, p = results["alone@1000"]["tolvar"], results["alone@1000"]["python"]
    bound = 1.5 * p["p99"] + 20.0
    rows.append(("1 kHz alone: p99 <= 1.5 x pure-Python limiter's p99 + 20 us",
                 f"{t['p99']:.1f} us (bound {bound:.1f})", t["p99"] <= bound))
    for key in ("NumPy thread@100", "NumPy thread@1000"):
        rate = key.split("@")[1]
        t = results[key]["tolvar"]
        goal = f"{rate} Hz beside NumPy work: p99 <= 1.5 x today's + 20 us"
        share_goal = f"{rate} Hz beside NumPy work: its share >= today's - 5 points"
        if today is None:
            rows.append((goal, f"{t['p99']:.1f} us (today: --today FILE)", None))
            rows.append((share_goal, f"{100 * t['share']:.1f}% (today: --today FILE)", None))
            continue
        before = today["results"][key]["tolvar"]
        bound = 1.5 * before["p99"] + 20.0
        rows.append((goal, f"{t['p99']:.1f} us (bound {bound:.1f})", t["p99"] <= bound))
        rows.append((share_goal, f"{100 * t['share']:.1f}% (today {100 * before['share']:.1f}%)",
                     t["share"] >= before["share"] - 0.05))
    return rows


def load():
    return " / ".join(f"{x:.2f}" for x in os.getloadavg())


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--seconds", type=float, default=1.5, help="length of one paced run")
    parser.add_argument("--rounds", type=int, default=3, help="runs per limiter and condition")
    parser.add_argument("--save", metavar="FILE", help="write the figures to FILE (JSON)")
    parser.add_argument("--today", metavar="FILE",
                        help="figures saved (--save) from a run of the build before this change, "
                             "for the goals that say 'today'")
    args = parser.parse_args()
    today = None
    if args.today:
        with open(args.today) as f:
            today = json.load(f)
    limiters = [("tolvar", RateLimiter), ("python", PythonRateLimiter)]
    conditions = [
        Condition("busy Python thread", 100, BusyPython),
        Condition("alone", 1000),
        Condition("NumPy thread", 100, NumpyWork),
        Condition("NumPy thread", 1000, NumpyWork),
        Condition("busy Python thread", 1000, BusyPython),
        Condition("busy Python thread", 1000, BusyPython, switch_interval=0.0002),
    ]

    load_before = load()
    print(f"tolvar from {tolvar.__file__}")
    print(f"load average {load_before} on {os.cpu_count()} cores; "
          f"{args.rounds} rounds of {args.seconds:g} s per limiter")
    header = (f"{'rate Hz':>7} {'beside':>20} {'switch':>7} {'limiter':>7} | {'p50 us':>8} "
              f"{'p99 us':>8} {'max us':>9} {'missed':>6} {'achieved':>8} {'CPU s':>6} | "
              f"{'other thread':>12}")
    print(header)
    print("-" * len(header))
    results = {}
    for c in conditions:
        res = results[c.key] = c.run(limiters, args.seconds, args.rounds)
        for name, _ in limiters:
            r = res[name]
            share = f"{100 * r['share']:11.1f}%" if r["share"] is not None else f"{'-':>12}"
            print(f"{c.rate:7.0f} {c.name:>20} {c.interval * 1e3:5.2f}ms {name:>7} | "
                  f"{r['p50']:8.1f} {r['p99']:8.1f} {r['max']:9.1f} {r['missed']:6d} "
                  f"{r['rate']:8.1f} {r['cpu']:6.2f} | {share}")
    print("wake error: |wake-up - deadline|; other thread: its rate during the run as a share "
          "of its solo rate")
    print()

    rows = goals(results, today)
    if today:
        print(f"today: {today['tolvar']}, load average then {today['load']}")
    width = max(len(g) for g, _, _ in rows)
    measured_width = max(len(m) for _, m, _ in rows)
    print(f"{'goal':<{width}} | {'measured':<{measured_width}} | met")
    print("-" * (width + measured_width + 9))
    for goal, measured, met in rows:
        verdict = "n/a" if met is None else "yes" if met else "NO"
        print(f"{goal:<{width}} | {measured:<{measured_width}} | {verdict}")
    print(f"load average now {load()}")
    if args.save:
        with open(args.save, "w") as f:
            json.dump({"tolvar": tolvar.__file__, "load": f"{load_before} to {load()}",
                       "results": results}, f, indent=1)


if __name__ == "__main__":
    main()
