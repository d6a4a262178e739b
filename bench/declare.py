#!/usr/bin/env python3
"""Cost of declaring endpoints and shutting them down, against zenoh-python
declaring and undeclaring the same, measured in this run on one
loopback-only session, in interleaved rounds: a Subscriber and a Service
(each with a callback) on the main thread and on a daemon thread, and a Node
of 50 endpoints (20 publishers, 20 subscribers, 10 services) made and shut
down on the main thread.

    .venv/bin/python bench/declare.py [--rounds N] [--per-round N]

Each line: microseconds per declare and shutdown, or per node (median of the
rounds, with the lowest and highest round), and the ratio to zenoh-python's
(median of the rounds' ratios, with their spread). zenoh-python runs a
callback on a thread that it starts as it declares, and that thread is a
daemon only when the declaring thread is one: tolvar declares from a daemon
thread of its own when the caller's is not.
"""

import os

# OpenBLAS worker threads that numpy starts spin on idle cores and disturb
# every thread-to-thread hand-off measured here; neither side uses them.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import argparse  # noqa: E402
import statistics  # noqa: E402
import threading  # noqa: E402
import time  # noqa: E402

from loguru import logger  # noqa: E402

import tolvar  # noqa: E402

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

    def node(i):
        with tolvar.Node(f"bench{i}") as made:
            for k in range(20):
                made.create_publisher(f"p{k}")
                made.create_subscriber(f"s{k}", lambda m: None)
            for k in range(10):
                made.create_service(f"v{k}", lambda r: r)

    def raw_node(i):
        made = []
        for k in range(20):
            made.append(session.declare_publisher(f"bench{i}/p{k}"))
            made.append(session.declare_subscriber(f"bench{i}/s{k}", lambda s: None))
        for k in range(10):
            made.append(session.declare_queryable(f"bench{i}/v{k}", lambda q: None))
        for declaration in made:
            declaration.undeclare()

    # name: (tolvar, zenoh-python, thread (None: the main one), declarations per round)
    cases = {
        "Subscriber, main thread": (subscriber, raw_subscriber, None, args.per_round),
        "Service, main thread": (service, raw_service, None, args.per_round),
        "Subscriber, daemon thread": (subscriber, raw_subscriber, True, args.per_round),
        "Service, daemon thread": (service, raw_service, True, args.per_round),
        "Node of 50, main thread": (node, raw_node, None, max(1, args.per_round // 50)),
    }
    results = {name: ([], [], []) for name in cases}
    for round_ in range(args.rounds):
        for name, (mine, raw, daemon, n) in cases.items():
            run = (lambda body: timed(body, n)) if daemon is None else (
                lambda body: on_thread(daemon, lambda: timed(body, n)))
            # Alternate which side goes first.
            if round_ % 2:
                b, a = run(raw), run(mine)
            else:
                a, b = run(mine), run(raw)
            results[name][0].append(a)
            results[name][1].append(b)
            results[name][2].append(a / b)
    for name, (mine, raw, ratio) in results.items():
        print(f"{name:26s} tolvar {statistics.median(mine):8.1f} us [{min(mine):.1f}-{max(mine):.1f}]  "
              f"zenoh {statistics.median(raw):8.1f} us [{min(raw):.1f}-{max(raw):.1f}]  "
              f"ratio {statistics.median(ratio):.2f} [{min(ratio):.2f}-{max(ratio):.2f}]")


if __name__ == "__main__":
    main()
