"""Service round trips: tolvar's Service/ServiceClient against raw eclipse-zenoh
in the same run, on the same loopback configuration.

Baseline: declare_queryable with a Python callback that json-decodes the
request and replies with its JSON, and session.get whose reply is read and
json-decoded in Python. Two set-ups: client and service on one session, and on
two sessions of this process connected over loopback TCP. A third row shows
what polling the reply receiver every millisecond would cost.

    .venv/bin/python bench/service.py [--calls N]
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


def run(label, server, client, count, rows):
    queryable, raw_call = raw_pair(server, client, f"bench/raw/{label}")
    service, tolvar_call = tolvar_pair(server, client, f"bench/tolvar/{label}")
    try:
        # Interleave the two so that drift of the machine hits both alike.
        raw, ours = [], []
        for _ in range(3):
            raw.append(measure(raw_call, count // 3))
            ours.append(measure(tolvar_call, count // 3))
        poll = measure(polling_call(client, f"bench/raw/{label}"), max(200, count // 10))
    finally:
        queryable.undeclare()
        service.shutdown()

    def best(results):
        return {k: (max if k == "calls_per_s" else min)(r[k] for r in results) for k in results[0]}

    raw, ours = best(raw), best(ours)
    rows.append((label, "raw zenoh + json", raw, raw))
    rows.append((label, "tolvar Service/Client", ours, raw))
    rows.append((label, "raw + 1 ms try_recv poll", poll, raw))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--calls", type=int, default=6000)
    args = parser.parse_args()

    rows = []
    one = open_session(settings())
    run("one session", one, one, args.calls, rows)
    one.close()

    port = free_port()
    server = open_session(settings(listen=port))
    client = open_session(settings(connect=port))
    time.sleep(0.5)
    run("two sessions/tcp", server, client, args.calls, rows)
    client.close()
    server.close()

    print(f"{'set-up':18} {'path':26} {'median us':>10} {'p99 us':>10} {'calls/s':>10} "
          f"{'median/raw':>11} {'rate/raw':>9}")
    for label, path, r, base in rows:
        print(f"{label:18} {path:26} {r['median_us']:10.1f} {r['p99_us']:10.1f} "
              f"{r['calls_per_s']:10.0f} {r['median_us'] / base['median_us']:11.2f} "
              f"{r['calls_per_s'] / base['calls_per_s']:9.2f}")


if __name__ == "__main__":
    from loguru import logger

    logger.remove()  # the endpoints' info lines would only disturb the figures
    main()
    tolvar.cleanup_session()
