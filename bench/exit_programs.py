"""How whole user programs end (tests/scripts/exit_programs.py): endpoints
imported by name and left alive, log forwarded over a topic, publishing
threads beside slow subscribers, Ctrl-C to a client. Each program runs in
fresh processes, several at once, on tolvar and, where it has one, as the
same program on raw zenoh-python; runs alternate between the two.

    .venv/bin/python bench/exit_programs.py [--runs N] [--programs a,b] [--parallel P] [--cap S]

For each program and side: how many runs ended with status 0 (or, for a
"sigint_" program, by the SIGINT it was sent) without a signal, how many
crashed (a signal), hung (killed after the cap) or printed an ERROR record,
and the median and greatest time from the end of main (or the signal) to
the end of the process, with the count of runs over a second.
"""

import argparse
import json
import os
import statistics
import sys
import tempfile
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests" / "scripts"))
from exit_programs import PROGRAMS, RAW_TOO, expected_status, run_program, write_programs  # noqa: E402

SETTINGS = {"mode": "peer", "scouting": {"multicast": {"enabled": False}, "gossip": {"enabled": False}},
            "listen": {"endpoints": []}}


def run(folder, name, raw, cap):
    status, elapsed, err = run_program(folder, ("raw_" if raw else "") + name, folder / "zenoh.json5", cap)
    hung = status == "hung"
    return {"ok": not hung and status == expected_status(name), "hung": hung,
            "crashed": not hung and status < 0 and status != expected_status(name), "status": status,
            "error": "ERROR" in err, "elapsed": elapsed, "stderr": err[-600:]}


def summary(results):
    times = [r["elapsed"] for r in results if not r["hung"]]
    text = (f"ok {sum(r['ok'] for r in results)}/{len(results)}, crashed {sum(r['crashed'] for r in results)}, "
            f"hung {sum(r['hung'] for r in results)}, ERROR {sum(r['error'] for r in results)}")
    if times:
        text += (f"; exit median {statistics.median(times):.2f} s, max {max(times):.2f} s, "
                 f"over 1 s: {sum(t > 1.0 for t in times)}")
    return text


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--runs", type=int, default=12)
    parser.add_argument("--programs", default=",".join(PROGRAMS))
    parser.add_argument("--parallel", type=int, default=min(8, os.cpu_count() or 1))
    parser.add_argument("--cap", type=float, default=20.0)
    parser.add_argument("--tolvar-only", action="store_true")
    args = parser.parse_args()
    with tempfile.TemporaryDirectory() as tmp:
        folder = Path(tmp)
        (folder / "zenoh.json5").write_text(json.dumps(SETTINGS))
        write_programs(folder)
        for name in args.programs.split(","):
            sides = [False] + ([True] if name in RAW_TOO and not args.tolvar_only else [])
            jobs = [raw for _ in range(args.runs) for raw in sides]
            with ThreadPoolExecutor(args.parallel) as pool:
                results = list(pool.map(lambda raw: run(folder, name, raw, args.cap), jobs))
            for raw in sides:
                mine = [r for r, side in zip(results, jobs) if side == raw]
                print(f"{name:38s} {'raw   ' if raw else 'tolvar'} {summary(mine)}", flush=True)
                bad = [r for r in mine if not r["ok"] or r["error"]]
                if bad and not raw:
                    print(f"    first bad: status {bad[0]['status']}: {bad[0]['stderr'][-300:]!r}")


if __name__ == "__main__":
    main()
