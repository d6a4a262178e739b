#!/usr/bin/env python3
"""Cost of declaring an endpoint with a callback (a Subscriber, a Service)
and shutting it down, on the main thread and on a daemon thread, against
zenoh-python declaring and undeclaring the same with a callback, measured in
this run on one loopback-only session, in interleaved rounds.

    .venv/bin/python bench/declare.py [--rounds N] [--per-round N]

Each line: microseconds per declare and shutdown (median of the rounds, with
the lowest and highest round), and the ratio to zenoh-python's (median of the
rounds' ratios, with their spread). On a thread that is not a daemon, tolvar
declares from a short-lived daemon thread so that Zenoh's callback thread is
a daemon: that is most of what a declare costs over zenoh-python's.
"""

import argparse
import statistics
import threading
import time

from loguru import logger

import tolvar

SETTINGS = {"mode": "peer", "scouting": {"multicast": {"enabled": False}, "gossip": {"enabled": False}},
            "listen": {"endpoints": []}}


def on_thread(daemon, fn):
    """fn() run on a new thread, daemon or not; its result."""
    out = []
    thread = threading.Thread(target=lambda: out.append(fn()), daemon=daemon)
    thread.start()
    thread.join()
    return out[0]


def timed(body, n):
    start = time.perf_counter()
    for i in range(n):
        body(i)
    return (time.perf_counter() - start) / n * 1e6


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rounds", type=int, default=15)
    parser.add_argument("--per-round", type=int, default=200)
    args = parser.parse_args()
    logger.remove()
    session = tolvar.get_session(tolvar.ZenohConfig(extra_config=SETTINGS))

    def subscriber(i):
        tolvar.Subscriber(f"bench/declare/{i}", lambda m: None, session=session).shutdown()

    def service(i):
        tolvar.Service(f"bench/declare/{i}", lambda r: r, session=session).shutdown()

    def raw_subscriber(i):
        session.declare_subscriber(f"bench/declare/{i}", lambda s: None).undeclare()

    def raw_service(i):
        session.declare_queryable(f"bench/declare/{i}", lambda q: None).undeclare()

    cases = {
        "Subscriber, main thread": (subscriber, raw_subscriber, None),
        "Service, main thread": (service, raw_service, None),
        "Subscriber, daemon thread": (subscriber, raw_subscriber, True),
    }
    n = args.per_round
    results = {name: ([], [], []) for name in cases}
    for _ in range(args.rounds):
        for name, (mine, raw, daemon) in cases.items():
            run = (lambda body: timed(body, n)) if daemon is None else (
                lambda body: on_thread(daemon, lambda: timed(body, n)))
            a = run(mine)
            b = run(raw)
            results[name][0].append(a)
            results[name][1].append(b)
            results[name][2].append(a / b)
    for name, (mine, raw, ratio) in results.items():
        print(f"{name:28s} tolvar {statistics.median(mine):7.1f} us [{min(mine):.1f}-{max(mine):.1f}]  "
              f"zenoh {statistics.median(raw):6.1f} us [{min(raw):.1f}-{max(raw):.1f}]  "
              f"ratio {statistics.median(ratio):.2f} [{min(ratio):.2f}-{max(ratio):.2f}]")


if __name__ == "__main__":
    main()
