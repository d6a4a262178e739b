"""A program that takes Ctrl-C in a storm: threads declare and shut down
subscribers and services (daemon ones directly, non-daemon ones through
tolvar's declaring thread), others publish and call services, callbacks and
a handler run on in short sleeps, and the main thread declares too, until
SIGINT comes. The main thread then lets the non-daemon threads stop and lets
its KeyboardInterrupt end the program, so that the exit begins with every
kind of thread inside tolvar, and finalization ends the threads still in user
code that tolvar called.

`write_storm(folder)` writes it, `run_storm(path, config, delay)` runs it once
and sends the signal `delay` seconds after it is ready. Run as a script, it
runs the storm many times, several at once, with the environment it was
given (the sanitizer build's, as tools/sanitize.sh sets it), keeps the
standard error of each run in a folder, and fails when a run ends otherwise
than by its SIGINT or prints a sanitizer report:

    python tests/scripts/exit_storm.py --runs N [--parallel P] [--logs DIR]
"""

import argparse
import json
import os
import random
import signal
import subprocess
import sys
import tempfile
import textwrap
import time
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

PROGRAM = textwrap.dedent("""
    import threading, time
    from tolvar import Node, Publisher, Service, ServiceClient, Subscriber

    stop = threading.Event()
    kept = []


    def declaring(n):
        i = 0
        while not stop.is_set():
            i += 1
            Subscriber(f"storm/s{n}/{i % 7}", lambda m: None).shutdown()
            service = Service(f"storm/v{n}/{i}", lambda r: r)
            if i % 3:
                service.shutdown()
            else:
                kept.append(service)


    def publishing(n):
        publisher = Publisher("storm/data")
        while True:
            publisher.publish({"n": n, "payload": "x" * 256})


    def calling(n):
        client = ServiceClient("storm/sleep" if n == 0 else "storm/echo", timeout=0.05)
        while True:
            client.call({"n": n})


    def slow(*args):
        for _ in range(100):
            time.sleep(0.01)


    echo = Service("storm/echo", lambda request: request)
    subscribers = [Subscriber("storm/data", callback) for callback in (lambda m: None, slow, slow)]
    sleeper = Service("storm/sleep", slow)
    workers = ([threading.Thread(target=declaring, args=(n,), daemon=n % 2 == 0) for n in range(4)] +
               [threading.Thread(target=publishing, args=(n,), daemon=True) for n in range(3)] +
               [threading.Thread(target=calling, args=(n,), daemon=True) for n in range(2)])
    for worker in workers:
        worker.start()
    node = Node("storm", namespace="storm/main")
    try:
        print("ready", flush=True)
        i = 0
        while True:
            i += 1
            node.create_subscriber(f"s{i}", lambda m: None)
            node.create_service(f"v{i}", lambda r: r)
            if i % 20 == 0:
                node.shutdown()
                node = Node("storm", namespace="storm/main")
    finally:
        stop.set()
    """).lstrip()


def write_storm(folder):
    """Writes the program into `folder`; its path."""
    path = folder / "exit_storm.py"
    path.write_text(PROGRAM)
    return path


def run_storm(path, config, delay, cap=60.0):
    """Runs the program at `path` with the Zenoh settings file `config` and
    sends it SIGINT `delay` seconds after it is ready: (exit status, or "hung"
    past `cap` seconds; stderr)."""
    env = dict(os.environ, TOLVAR_ZENOH_CONFIG=str(config), OPENBLAS_NUM_THREADS="1", LOGURU_LEVEL="WARNING")
    proc = subprocess.Popen([sys.executable, str(path)], env=env, cwd=path.parent, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True)
    try:
        if proc.stdout.readline().strip() == "ready":
            time.sleep(delay)
            proc.send_signal(signal.SIGINT)
        try:
            _, err = proc.communicate(timeout=cap)
        except subprocess.TimeoutExpired:
            proc.kill()
            _, err = proc.communicate()
            return "hung", err
        return proc.returncode, err
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()


REPORTS = ("ERROR: AddressSanitizer", "runtime error:", "Fatal Python error", "Exception ignored")


def bad_runs(results):
    """The runs of `results` (from run_storm) that ended otherwise than by
    their SIGINT, or printed a report: (number, status, reports, stderr)."""
    bad = []
    for n, (status, err) in enumerate(results):
        found = [report for report in REPORTS if report in err]
        if status != -signal.SIGINT or found:
            bad.append((n, status, found, err))
    return bad


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--runs", type=int, default=8)
    parser.add_argument("--parallel", type=int, default=4)
    parser.add_argument("--logs", type=Path, default=None)
    parser.add_argument("--seed", type=int, default=1)
    args = parser.parse_args()
    rng = random.Random(args.seed)
    delays = [rng.uniform(0.05, 0.5) for _ in range(args.runs)]
    settings = {"mode": "peer", "scouting": {"multicast": {"enabled": False}, "gossip": {"enabled": False}},
                "listen": {"endpoints": []}}
    with tempfile.TemporaryDirectory() as tmp, ThreadPoolExecutor(args.parallel) as pool:
        folder = Path(tmp)
        config = folder / "zenoh.json5"
        config.write_text(json.dumps(settings))
        path = write_storm(folder)
        results = list(pool.map(lambda delay: run_storm(path, config, delay), delays))
    if args.logs:
        args.logs.mkdir(parents=True, exist_ok=True)
        for n, (_, err) in enumerate(results):
            (args.logs / f"exit-storm-{n}.stderr").write_text(err)
    bad = bad_runs(results)
    for n, status, found, err in bad:
        print(f"run {n}: status {status}, {found or 'no report'}: {err[-2000:]}")
    print(f"exit storm: {len(results) - len(bad)} of {len(results)} runs ended by their SIGINT, without a report")
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
