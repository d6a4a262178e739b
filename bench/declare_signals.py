#!/usr/bin/env python3
"""Signals that arrive while the main thread declares endpoints
(tests/scripts/declare_signals.py): for each kind and signal, how many runs
lost it (the program ran on to its end and exited 0), how many otherwise
ended without the program's own status or printed "Exception ignored", and
how many signals came while the loop still ran. Each signal is sent at a
random moment between 5 ms into the loop and 90 % of the loop's length, as
measured first without a signal; runs go several at once, in the CPython
that runs this script.

    .venv/bin/python bench/declare_signals.py [--runs N] [--kinds a,b] [--count N] [--parallel P]
"""

import argparse
import json
import os
import random
import statistics
import sys
import tempfile
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests" / "scripts"))
from declare_signals import KINDS, SIGNALS, run_program, write_program  # noqa: E402

SETTINGS = {"mode": "peer", "scouting": {"multicast": {"enabled": False}, "gossip": {"enabled": False}},
            "listen": {"endpoints": []}}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--runs", type=int, default=48)
    parser.add_argument("--kinds", default=",".join(KINDS + ["raw", "raw_churn"]))
    parser.add_argument("--count", type=int, default=150)
    parser.add_argument("--parallel", type=int, default=4)
    parser.add_argument("--seed", type=int, default=1)
    args = parser.parse_args()
    rng = random.Random(args.seed)
    print(f"CPython {sys.version.split()[0]}, {args.count} declarations, {args.runs} runs per kind and signal")
    with tempfile.TemporaryDirectory() as tmp, ThreadPoolExecutor(args.parallel) as pool:
        folder = Path(tmp)
        config = folder / "zenoh.json5"
        config.write_text(json.dumps(SETTINGS))
        path = write_program(folder)
        for kind in args.kinds.split(","):
            calibration = list(pool.map(lambda _: run_program(path, config, kind, None, 0, args.count),
                                        range(args.parallel)))
            loops = [r["loop"] for r in calibration if r["loop"]]
            if len(loops) != len(calibration):
                print(f"{kind}: a run without a signal failed: {calibration[0]['stderr'][-400:]!r}")
                continue
            loop = statistics.median(loops)
            for sig in SIGNALS:
                delays = [rng.uniform(0.005, max(0.01, 0.9 * loop)) for _ in range(args.runs)]
                results = list(pool.map(lambda d: run_program(path, config, kind, sig, d, args.count), delays))
                lost = sum(r["lost"] for r in results)
                other = sum(not r["ok"] and not r["lost"] for r in results)
                ignored = sum("Exception ignored" in r["stderr"] for r in results)
                in_loop = sum(r["in_loop"] for r in results)
                print(f"{kind:10s} SIG{sig:4s} lost {lost:2d}/{len(results)}, other failures {other}, "
                      f"'Exception ignored' {ignored}; raised in the loop {in_loop}/{len(results)} "
                      f"(loop {loop * 1e3:.0f} ms)", flush=True)
                bad = [r for r in results if not r["ok"]]
                if bad:
                    print(f"    first: status {bad[0]['status']}: {bad[0]['stderr'][-300:]!r}")


if __name__ == "__main__":
    main()
