"""Pacing precision of tolvar's RateLimiter against a pure-Python limiter of
the same algorithm (deadline grid, time.sleep until 0.5 ms before the
deadline, then a busy wait on perf_counter_ns), measured in the same run.

Each condition is a rate plus what else runs in the process: nothing, a busy
pure-Python thread (counts as fast as it can), or a NumPy thread (ufuncs on
1 MB arrays, which release the GIL while they compute). Each condition runs
in several rounds; within a round each limiter paces one run, and the one
that goes first alternates from round to round. The other thread also runs
alone before and after every paced run, so its share is against figures
taken moments apart.

Per condition and limiter: |wake time - deadline| in the steady state (the
first 10 wake-ups of each run left out): p50 and p99 of each round, printed
as the median of the rounds with the lowest and highest round; the max over
all rounds; missed deadlines, achieved rate, CPU time of the pacing thread,
and the other thread's rate as a share of its solo rate. Then the goals,
judged on the medians of the rounds, each with what was measured and whether
it was met. The machine's own scheduling noise shows in the "alone" rows of
both limiters.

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
    .venv/bin/python bench/rate.py --today /tmp/today.json [--seconds 1.5] [--rounds 5]

A whole run takes about three minutes; --quick takes about one.

Late wake-ups that the machine causes: with --run-queue, another process
samples how long the paced thread and the other thread were runnable but
waited for a CPU (the kernel's schedstat), and the script counts how many of
the wake-ups more than 1 ms late fell in a window where one of them waited
more than 0.3 ms, against how many windows had such a wait at all.
"""

import argparse
import json
import os
import select
import subprocess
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


STEADY_AFTER = 10   # wake-ups left out at the start of every paced run
MIN_WAKES = 150     # a paced run lasts long enough for a p99 of its own


# --- run-queue delay ----------------------------------------------------------------
#
# How long a thread was runnable but waited for a CPU is the second field of
# /proc/<pid>/task/<tid>/schedstat (ns). The paced thread cannot read it
# itself: reading a file gives up the GIL, which beside a busy thread comes
# back only after the switch interval. A separate process samples it.

LATE_NS = 1_000_000            # a wake-up this late counts as late
WINDOW_NS = 6_000_000          # the window before the deadline: the GIL is asked back in it
DELAYED_NS = 300_000           # a thread that waited this long for a CPU in the window


def sample_run_queue(pid, tids):
    """The sampler process's body: every 0.5 ms, the monotonic time and the
    run-queue delay of each thread, until its standard input closes (or 60 s
    pass); printed as JSON at the end."""
    files = [open(f"/proc/{pid}/task/{tid}/schedstat", "rb", buffering=0) for tid in tids]
    samples = []
    end = time.monotonic_ns() + 60 * 10**9
    while (now := time.monotonic_ns()) < end and not select.select([sys.stdin], [], [], 0)[0]:
        samples.append([now] + [int(os.pread(f.fileno(), 128, 0).split()[1]) for f in files])
        time.sleep(0.0005)
    print(json.dumps(samples))


def start_sampler(tids):
    return subprocess.Popen([sys.executable, os.path.abspath(__file__), "--sample-run-queue",
                             str(os.getpid())] + [str(t) for t in tids],
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)


def delayed_wakes(samples, wakes):
    """(late, late with a run-queue delay, windows with a run-queue delay): how
    many wake-ups were late, how many of those fell in a window [deadline -
    6 ms, wake-up] in which one of the sampled threads waited more than
    0.3 ms for a CPU, and in how many windows of all the wake-ups that
    happened."""
    samples = np.asarray(json.loads(samples), dtype=np.int64)
    times, delays = samples[:, 0], samples[:, 1:]
    late = late_delayed = delayed = 0
    for deadline, woke in wakes:
        first = max(np.searchsorted(times, deadline - WINDOW_NS, side="right") - 1, 0)
        last = min(np.searchsorted(times, woke), len(times) - 1)
        was_delayed = bool(((delays[last] - delays[first]) > DELAYED_NS).any())
        delayed += was_delayed
        if woke - deadline > LATE_NS:
            late += 1
            late_delayed += was_delayed
    return late, late_delayed, delayed


def pace(make_limiter, rate, seconds, worker_class, run_queue=False):
    worker = worker_class() if worker_class else None
    if worker:
        worker.start()
        time.sleep(0.05)   # the worker is running before the first deadline is set
    sampler = None
    if run_queue:
        tids = [threading.get_native_id()] + ([worker._thread.native_id] if worker else [])
        sampler = start_sampler(tids)
        time.sleep(0.2)    # the sampler is sampling
    limiter = make_limiter(rate)
    wakes = []
    cpu = time.thread_time()
    begin = time.perf_counter_ns()
    end = begin + int(seconds * 1e9)
    while True:
        deadline = limiter.next_time_ns
        limiter.sleep()
        woke = time.perf_counter_ns()
        wakes.append((deadline, woke))
        if woke >= end:
            break
    cpu = time.thread_time() - cpu
    elapsed = (time.perf_counter_ns() - begin) / 1e9
    samples = sampler.communicate("")[0] if sampler else None   # before the worker ends
    other = worker.stop() if worker else None
    r = {"errors_ns": [abs(woke - deadline) for deadline, woke in wakes],
         "missed": limiter.missed_deadlines, "rate": len(wakes) / elapsed, "cpu": cpu,
         "other": other}
    if sampler:
        r["run_queue"] = delayed_wakes(samples, wakes[STEADY_AFTER:])
    return r


def percentiles(errors_ns):
    us = np.asarray(errors_ns[STEADY_AFTER:], dtype=np.float64) / 1e3
    return float(np.percentile(us, 50)), float(np.percentile(us, 99)), float(us.max())


class Condition:
    def __init__(self, name, rate, worker_class=None, switch_interval=None):
        self.name = name
        self.rate = rate
        self.worker_class = worker_class
        self.switch_interval = switch_interval
        self.key = f"{name}@{rate}" + (f"@{switch_interval}" if switch_interval else "")

    def run(self, limiters, seconds, rounds, run_queue=False):
        """Alternates the limiters over `rounds`; returns per limiter the
        figures of each round and their medians. The other thread runs alone
        just before and just after each paced run: its share is against the
        mean of the two."""
        seconds = max(seconds, (MIN_WAKES + STEADY_AFTER) / self.rate)
        default_interval = sys.getswitchinterval()
        if self.switch_interval is not None:
            sys.setswitchinterval(self.switch_interval)
        self.interval = sys.getswitchinterval()
        runs = {name: [] for name, _ in limiters}
        try:
            solo = solo_rate(self.worker_class, seconds / 2) if self.worker_class else None
            for i in range(rounds):
                # Each limiter goes first in every other round.
                order = limiters if i % 2 == 0 else limiters[::-1]
                for name, make in order:
                    r = pace(make, self.rate, seconds, self.worker_class, run_queue)
                    if solo:
                        after = solo_rate(self.worker_class, seconds / 2)
                        r["share"] = r["other"] / ((solo + after) / 2)
                        solo = after
                    errors = r.pop("errors_ns")
                    r["wakes"] = len(errors) - STEADY_AFTER
                    r["p50"], r["p99"], r["max"] = percentiles(errors)
                    runs[name].append(r)
        finally:
            sys.setswitchinterval(default_interval)
        merged = {}
        for name, rs in runs.items():
            def med(key):
                return float(np.median([r[key] for r in rs]))
            merged[name] = {
                "p50": med("p50"), "p99": med("p99"),
                "p50_range": [min(r["p50"] for r in rs), max(r["p50"] for r in rs)],
                "p99_range": [min(r["p99"] for r in rs), max(r["p99"] for r in rs)],
                "max": max(r["max"] for r in rs), "missed": sum(r["missed"] for r in rs),
                "rate": med("rate"), "cpu": med("cpu"),
                "share": med("share") if self.worker_class else None,
                "run_queue": [sum(r["run_queue"][i] for r in rs) for i in range(3)]
                             if run_queue else None,
                "rounds": rs,
            }
        return merged


# --- goals -------------------------------------------------------------------------


def goals(results, today):
    """(goal, measured, met) rows, on the medians of the rounds; `met` is None
    when there is nothing to compare with."""
    rows = []
    for rate in (50, 100, 1000):
        t, p = results[f"alone@{rate}"]["tolvar"], results[f"alone@{rate}"]["python"]
        rows.append((f"{rate} Hz alone: p50 <= pure-Python p50 + 5 us",
                     f"{t['p50']:.1f} us (bound {p['p50'] + 5:.1f})", t["p50"] <= p["p50"] + 5.0))
        rows.append((f"{rate} Hz alone: p99 <= pure-Python p99 + 20 us",
                     f"{t['p99']:.1f} us (bound {p['p99'] + 20:.1f})", t["p99"] <= p["p99"] + 20.0))
    t = results["busy Python thread@100"]["tolvar"]
    alone = results["alone@100"]["tolvar"]
    loaded_bound = 1.5 * alone["p99"]
    rows.append(("100 Hz beside a busy Python thread: p99 <= 1 ms, or <= 1.5 x its alone p99",
                 f"{t['p99'] / 1e3:.3f} ms (alone x 1.5: {loaded_bound / 1e3:.3f} ms)",
                 t["p99"] <= max(1000.0, loaded_bound)))
    rows.append(("100 Hz beside a busy Python thread: it keeps >= 85% of its solo rate",
                 f"{100 * t['share']:.1f}%", t["share"] >= 0.85))
    for key in ("NumPy thread@100", "NumPy thread@1000"):
        rate = key.split("@")[1]
        t = results[key]["tolvar"]
        goal = f"{rate} Hz beside NumPy work: p99 <= 1.5 x today's + 20 us"
        share_goal = f"{rate} Hz beside NumPy work: its share >= today's - 5 points"
        if today is None or key not in today["results"]:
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


def spread(value, low_high):
    return f"{value:8.1f} [{low_high[0]:7.1f}-{low_high[1]:7.1f}]"


def main():
    if sys.argv[1:2] == ["--sample-run-queue"]:
        pid, *tids = sys.argv[2:]
        sample_run_queue(int(pid), [int(t) for t in tids])
        return
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--seconds", type=float, default=1.5,
                        help=f"length of one paced run (at least {MIN_WAKES + STEADY_AFTER} wake-ups)")
    parser.add_argument("--rounds", type=int, default=5, help="runs per limiter and condition")
    parser.add_argument("--quick", action="store_true",
                        help="a shorter run (3 rounds of 0.5 s), for a first look")
    parser.add_argument("--run-queue", action="store_true",
                        help="sample how long the paced and the other thread wait for a CPU "
                             "(from another process) and tell how many late wake-ups coincide")
    parser.add_argument("--save", metavar="FILE", help="write the figures to FILE (JSON)")
    parser.add_argument("--today", metavar="FILE",
                        help="figures saved (--save) from a run of the build before this change, "
                             "for the goals that say 'today'")
    args = parser.parse_args()
    if args.quick:
        args.seconds, args.rounds = 0.5, 3
    today = None
    if args.today:
        with open(args.today) as f:
            today = json.load(f)
    limiters = [("tolvar", RateLimiter), ("python", PythonRateLimiter)]
    conditions = [
        Condition("alone", 50),
        Condition("alone", 100),
        Condition("alone", 1000),
        Condition("busy Python thread", 100, BusyPython),
        Condition("NumPy thread", 100, NumpyWork),
        Condition("NumPy thread", 1000, NumpyWork),
        Condition("busy Python thread", 1000, BusyPython),
        Condition("busy Python thread", 1000, BusyPython, switch_interval=0.0002),
    ]

    load_before = load()
    print(f"tolvar from {tolvar.__file__}")
    print(f"load average {load_before} on {os.cpu_count()} cores; "
          f"{args.rounds} rounds of {args.seconds:g} s (at least {MIN_WAKES + STEADY_AFTER} "
          f"wake-ups) per limiter, alternating")
    header = (f"{'rate Hz':>7} {'beside':>20} {'switch':>7} {'limiter':>7} | "
              f"{'p50 us [min-max]':>26} {'p99 us [min-max]':>26} {'max us':>9} {'missed':>6} "
              f"{'achieved':>8} {'CPU s':>6} | {'other thread':>12}")
    print(header)
    print("-" * len(header))
    results = {}
    for c in conditions:
        res = results[c.key] = c.run(limiters, args.seconds, args.rounds, args.run_queue)
        for name, _ in limiters:
            r = res[name]
            share = f"{100 * r['share']:11.1f}%" if r["share"] is not None else f"{'-':>12}"
            print(f"{c.rate:7.0f} {c.name:>20} {c.interval * 1e3:5.2f}ms {name:>7} | "
                  f"{spread(r['p50'], r['p50_range'])} {spread(r['p99'], r['p99_range'])} "
                  f"{r['max']:9.1f} {r['missed']:6d} {r['rate']:8.1f} {r['cpu']:6.2f} | {share}",
                  flush=True)
    print(f"wake error: |wake-up - deadline| after the first {STEADY_AFTER} wake-ups of each run; "
          "p50, p99: median of the rounds [lowest-highest round]; max: over all rounds; "
          "achieved, CPU s (pacing thread, per run), other thread (its rate during the run as a "
          "share of its solo rate): median of the rounds")
    print()
    if args.run_queue:
        print(f"wake-ups more than {LATE_NS / 1e6:g} ms late, and how many of them fell in a window "
              f"[deadline - {WINDOW_NS / 1e6:g} ms, wake-up] in which the paced thread or the other "
              f"thread waited more than {DELAYED_NS / 1e6:g} ms for a CPU (such windows among all):")
        for c in conditions:
            for name, _ in limiters:
                late, late_delayed, delayed = results[c.key][name]["run_queue"]
                wakes = sum(r["wakes"] for r in results[c.key][name]["rounds"])
                print(f"  {c.rate:5.0f} Hz {c.name:>20} {c.interval * 1e3:5.2f}ms {name:>7}: "
                      f"{late:4d} late, {late_delayed:4d} of them delayed "
                      f"(delayed windows: {delayed} of {wakes})")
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
