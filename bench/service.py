"""Service round trips: tolvar's Service/ServiceClient against raw eclipse-zenoh
in the same run, on the same loopback configuration.

Baseline: declare_queryable with a Python callback that json-decodes the
request and replies with its JSON, and session.get whose reply is read and
json-decoded in Python. Two set-ups: client and service on one session, and on
two sessions of this process connected over loopback TCP. A third row shows
what polling the reply receiver every millisecond would cost.

Each set-up first waits until both servers answer, as a client of a server
just started would. Rounds then time the paths in turn, each round starting
with another; a row gives the medians over rounds of each round's median and
99th-percentile round trip and its calls per second, and the ratios to raw
zenoh are the medians of the rounds' own ratios, with their lowest and
highest.

    .venv/bin/python bench/service.py [--calls N] [--rounds N]
"""

import argparse
import json
import socket
import statistics
import time

import zenoh

import tolvar
from tolvar.api.service import Service, ServiceClient

REQUEST = {"x": 1.5, "y": -2.25, "frame": "base_link", "ids": [1, 2, 3]}


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def settings(listen=None, connect=None):
    result = {
        "mode": "peer",
        "scouting": {"multicast": {"enabled": False}, "gossip": {"enabled": False}},
        "listen": {"endpoints": [f"tcp/127.0.0.1:{listen or 0}"]},
    }
    if connect:
        result["connect"] = {"endpoints": [f"tcp/127.0.0.1:{connect}"]}
    return result


def open_session(config):
    return zenoh.open(zenoh.Config.from_json5(json.dumps(config)))


def measure(call, count):
    for _ in range(min(200, count)):
        call()
    times = []
    start = time.perf_counter()
    for _ in range(count):
        t0 = time.perf_counter()
        call()
        times.append(time.perf_counter() - t0)
    total = time.perf_counter() - start
    times.sort()
    return {
        "median_us": statistics.median(times) * 1e6,
        "p99_us": times[int(len(times) * 0.99)] * 1e6,
        "calls_per_s": count / total,
    }


def wait_for_queryable(session, key, timeout=10.0):
    """Probes `key` until a reply comes: a queryable declared on another
    session is not reachable until its declaration has crossed the link, and a
    query sent before that gets no reply at all."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        for reply in session.get(key, payload=json.dumps(REQUEST).encode(), timeout=1.0):
            if reply.ok is not None:
                return
        time.sleep(0.05)
    raise RuntimeError(f"no queryable answered on {key} within {timeout} s")


def raw_pair(server, client, key):
    def on_query(query):
        request = json.loads(query.payload.to_bytes())
        query.reply(key, json.dumps(request).encode())

    queryable = server.declare_queryable(key, on_query)

    def call():
        replies = client.get(key, payload=json.dumps(REQUEST).encode(), timeout=5.0)
        reply = replies.recv()
        result = json.loads(reply.ok.payload.to_bytes())
        assert result == REQUEST
        return result

    return queryable, call


def polling_call(session, key):
    """The reply receiver polled with try_recv and a 1 ms sleep."""
    def call():
        replies = session.get(key, payload=json.dumps(REQUEST).encode(), timeout=5.0)
        while True:
            reply = replies.try_recv()
            if reply is not None:
                return json.loads(reply.ok.payload.to_bytes())
            time.sleep(0.001)

    return call


def tolvar_pair(server, client, key):
    service = Service(key, lambda request: request, session=server)
    caller = ServiceClient(key, session=client)

    def call():
        result = caller.call(REQUEST)
        assert result == REQUEST
        return result

    return service, call


PATHS = ["raw zenoh + json", "tolvar Service/Client", "raw + 1 ms try_recv poll"]


def run(label, server, client, count, rounds, rows):
    raw_key, tolvar_key = f"bench/raw/{label}", f"bench/tolvar/{label}"
    queryable, raw_call = raw_pair(server, client, raw_key)
    service, tolvar_call = tolvar_pair(server, client, tolvar_key)
    try:
        wait_for_queryable(client, raw_key)
        if not ServiceClient(tolvar_key, session=client).wait_for_service(10.0):
            raise RuntimeError(f"the service {tolvar_key} did not answer within 10 s")
        # A poll costs about a millisecond: fewer calls keep its rounds short.
        paths = list(zip(PATHS, (raw_call, tolvar_call, polling_call(client, raw_key)),
                         (count, count, max(50, count // 10))))
        for _, call, calls in paths:  # a round that is not counted: first calls are slow
            measure(call, calls)
        results = {path: [] for path in PATHS}
        for i in range(rounds):
            # Rotate which path goes first so that none always follows another.
            for path, call, calls in paths[i % 3:] + paths[:i % 3]:
                results[path].append(measure(call, calls))
    finally:
        queryable.undeclare()
        service.shutdown()

    raw = results[PATHS[0]]
    for path in PATHS:
        ours = results[path]
        row = {key: statistics.median(r[key] for r in ours) for key in ours[0]}
        latency = sorted(r["median_us"] / b["median_us"] for r, b in zip(ours, raw))
        rate = sorted(r["calls_per_s"] / b["calls_per_s"] for r, b in zip(ours, raw))
        rows.append((label, path, row, latency, rate))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--calls", type=int, default=6000, help="calls of each path over all rounds")
    parser.add_argument("--rounds", type=int, default=7)
    args = parser.parse_args()
    count = max(1, args.calls // args.rounds)

    rows = []
    one = open_session(settings())
    run("one session", one, one, count, args.rounds, rows)
    one.close()

    port = free_port()
    server = open_session(settings(listen=port))
    client = open_session(settings(connect=port))
    run("two sessions/tcp", server, client, count, args.rounds, rows)
    client.close()
    server.close()

    def spread(ratios):
        return f"{statistics.median(ratios):5.2f} {ratios[0]:.2f}-{ratios[-1]:.2f}"

    print(f"{args.rounds} rounds of {count} calls (polled: {max(50, count // 10)})")
    print(f"{'set-up':18} {'path':26} {'median us':>10} {'p99 us':>10} {'calls/s':>10} "
          f"{'median/raw, spread':>19} {'rate/raw, spread':>17}")
    for label, path, r, latency, rate in rows:
        print(f"{label:18} {path:26} {r['median_us']:10.1f} {r['p99_us']:10.1f} "
              f"{r['calls_per_s']:10.0f} {spread(latency):>19} {spread(rate):>17}")


if __name__ == "__main__":
    from loguru import logger

    logger.remove()  # the endpoints' info lines would only disturb the figures
    main()
    tolvar.cleanup_session()
