"""How long a program takes to end once its main thread is done, while threads
are stuck (tests/scripts/exit_stuck.py: a callback blocked for good or sleeping, a
handler still running, a publish held back by congestion, daemon threads
publishing), on tolvar and, as the baseline, the same program on raw
zenoh-python. Runs alternate between tolvar and raw; several run at once.

    .venv/bin/python bench/exit_times.py [--runs N] [--cases a,b] [--parallel P] [--sigint] [--raw-only|--tolvar-only]

For each case and side: the median and the greatest time from "stuck" to
the end of the process, how many runs ended with the status asked for, how
many printed an ERROR record, and how many had to be killed after the cap.
"""

import argparse
import json
import os
import signal
import socket
import statistics
import subprocess
import sys
import time
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

SCRIPT = Path(__file__).resolve().parent.parent / "tests" / "scripts" / "exit_stuck.py"
CASES = ["blocked_callback", "sleeping_callback_3", "sleeping_callback_10", "running_handler",
         "congested_publish", "publishing_daemons"]
CAP = 30.0  # seconds after "stuck" before a run counts as hung and is killed
STATUS = 3  # the exit status every program asks for


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def run(case, raw, sigint):
    settings = {"mode": "peer", "scouting": {"multicast": {"enabled": False}, "gossip": {"enabled": False}},
                "listen": {"endpoints": [f"tcp/127.0.0.1:{free_port()}"]}}
    env = dict(os.environ, EXIT_SETTINGS=json.dumps(settings), OPENBLAS_NUM_THREADS="1")
    args = [sys.executable, str(SCRIPT), case, str(STATUS)] + ["--raw"] * raw + ["--sigint"] * sigint
    proc = subprocess.Popen(args, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    peer = None
    line = proc.stdout.readline()
    if line.startswith("peer"):
        peer = int(line.split()[1])
        line = proc.stdout.readline()
    start = time.monotonic()
    if line.strip() != "stuck":
        proc.kill()
        out, err = proc.communicate()
        return {"failed": f"no 'stuck': {line!r} {err[-800:]}"}
    if sigint:
        proc.send_signal(signal.SIGINT)
    hung = False
    try:  # stderr is read as it comes: a program that logs a flood must not block on the pipe
        _, err = proc.communicate(timeout=CAP)
    except subprocess.TimeoutExpired:
        hung = True
        proc.kill()
        _, err = proc.communicate()
    elapsed = time.monotonic() - start
    if peer:
        try:
            os.kill(peer, signal.SIGKILL)
        except ProcessLookupError:
            pass
    expected = -signal.SIGINT if sigint else STATUS
    return {"elapsed": elapsed, "hung": hung, "status_ok": proc.returncode == expected,
            "status": proc.returncode, "error": "ERROR" in err or "FATAL" in err or ("Traceback" in err and not sigint),
            "stderr": err[-600:]}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--runs", type=int, default=12)
    parser.add_argument("--cases", default=",".join(CASES))
    parser.add_argument("--parallel", type=int, default=4)
    parser.add_argument("--sigint", action="store_true")
    parser.add_argument("--raw-only", action="store_true")
    parser.add_argument("--tolvar-only", action="store_true")
    parser.add_argument("--show-errors", action="store_true")
    args = parser.parse_args()
    sides = [False, True]
    if args.raw_only:
        sides = [True]
    if args.tolvar_only:
        sides = [False]
    print(f"{sys.version.split()[0]}, {args.runs} runs a case and side, cap {CAP:.0f} s"
          f"{', SIGINT after stuck' if args.sigint else ''}")
    print(f"{'case':22} {'side':7} {'median s':>9} {'max s':>7} {'status ok':>9} {'ERROR':>6} {'hung':>5}")
    for case in args.cases.split(","):
        jobs = [(case, raw) for _ in range(args.runs) for raw in sides]  # interleaved
        with ThreadPoolExecutor(args.parallel) as pool:
            results = list(pool.map(lambda job: run(*job, args.sigint), jobs))
        for raw in sides:
            mine = [r for (c, rw), r in zip(jobs, results) if rw == raw]
            failed = [r["failed"] for r in mine if "failed" in r]
            done = [r for r in mine if "failed" not in r]
            side = "raw" if raw else "tolvar"
            if failed:
                print(f"{case:22} {side:7} {len(failed)} runs failed to start: {failed[0]}")
            if not done:
                continue
            times = [r["elapsed"] for r in done]
            print(f"{case:22} {side:7} {statistics.median(times):9.2f} {max(times):7.2f} "
                  f"{sum(r['status_ok'] for r in done):>6}/{len(done):<2} {sum(r['error'] for r in done):6} "
                  f"{sum(r['hung'] for r in done):5}", flush=True)
            if args.show_errors:
                for r in done:
                    if r["error"] or not r["status_ok"]:
                        print(f"    status {r['status']}: {r['stderr']!r}")
                        break


if __name__ == "__main__":
    main()
