"""Publish/subscribe cost against raw eclipse-zenoh, measured in one process
and one run on the same loopback configuration.

Baselines: raw zenoh `declare_publisher(...).put` and `declare_subscriber`
with a Python callback that takes the payload with `to_bytes()`; for the dict
and the array, raw zenoh plus a codec in Python (json, numpy tobytes /
frombuffer). Every case runs rounds that time its raw and its tolvar variant in
turn, each going first in every other round. A row gives each variant's median
over rounds; its ratios are the medians of the rounds' own ratios (tolvar over
raw), with the lowest and highest.

Throughput: N messages published back to back (reliable, block), timed until
the subscriber has seen the last one. Latency: one message at a time, from
just before the publish to the subscriber's callback.

    .venv/bin/python bench/pubsub.py [--quick] [--rounds N]
"""

import os

# OpenBLAS worker threads that numpy starts spin on idle cores and disturb
# every thread-to-thread hand-off measured here; neither variant uses them.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import argparse  # noqa: E402
import json  # noqa: E402
import statistics  # noqa: E402
import sys  # noqa: E402
import threading  # noqa: E402
import time  # noqa: E402

import numpy as np  # noqa: E402
import zenoh  # noqa: E402
from loguru import logger  # noqa: E402

from tolvar.api.publisher import Publisher  # noqa: E402
from tolvar.api.subscriber import Subscriber  # noqa: E402

SETTINGS = {
    "mode": "peer",
    "scouting": {"multicast": {"enabled": False}, "gossip": {"enabled": False}},
    "listen": {"endpoints": ["tcp/127.0.0.1:0"]},
}
QOS = {"reliability": "reliable", "congestion_control": "block"}
ARRAY = np.random.default_rng(1).random(262144, dtype=np.float32)  # 1 MiB
DICT = {"id": 7, "pose": [1.5, -2.25, 0.125], "frame": "base_link", "ok": True}


def raw_bytes_codec():
    return None, None


def raw_json_codec():
    return (lambda v: json.dumps(v).encode()), (lambda b: json.loads(b))


def raw_numpy_codec():
    shape, dtype = ARRAY.shape, ARRAY.dtype
    return (lambda a: a.tobytes()), (lambda b: np.frombuffer(b, dtype=dtype).reshape(shape))


# name, message, messages for throughput, samples for latency, raw codec,
# tolvar codec (None: raw bytes, "auto": the automatic codec)
CASES = [
    ("bytes 8 B", b"\x01" * 8, 150000, 2000, raw_bytes_codec, None),
    ("bytes 1 KB", b"\x02" * 1024, 150000, 2000, raw_bytes_codec, None),
    ("bytes 1 MB", b"\x03" * (1 << 20), 400, 200, raw_bytes_codec, None),
    ("small dict", DICT, 20000, 2000, raw_json_codec, "auto"),
    ("float32 1 MB", ARRAY, 300, 200, raw_numpy_codec, "auto"),
]


class RawEndpoints:
    def __init__(self, session, key, codec, on_message):
        self.encode, decode = codec()
        self.pub = session.declare_publisher(key, reliability=zenoh.Reliability.RELIABLE,
                                             congestion_control=zenoh.CongestionControl.BLOCK)
        if decode is None:
            def callback(sample):
                on_message(sample.payload.to_bytes())
        else:
            def callback(sample):
                on_message(decode(sample.payload.to_bytes()))
        self.sub = session.declare_subscriber(key, callback)
        put = self.pub.put
        encode = self.encode
        self.send = put if encode is None else (lambda m: put(encode(m)))

    def close(self):
        self.sub.undeclare()
        self.pub.undeclare()


class TolvarEndpoints:
    def __init__(self, session, key, codec, on_message):
        from tolvar import UNSET
        serializer = UNSET if codec == "auto" else None
        self.pub = Publisher(key, session=session, serializer=serializer, qos=QOS)
        self.sub = Subscriber(key, on_message, session=session, deserializer=serializer)
        self.send = self.pub.publish

    def close(self):
        self.sub.shutdown()
        self.pub.shutdown()


def throughput(endpoints_class, session, key, message, count, codec):
    received = [0]
    done = threading.Event()

    def on_message(_):
        received[0] += 1
        if received[0] == count:
            done.set()

    ep = endpoints_class(session, key, codec, on_message)
    time.sleep(0.2)
    send = ep.send
    start = time.perf_counter()
    for _ in range(count):
        send(message)
    ok = done.wait(60)
    elapsed = time.perf_counter() - start
    ep.close()
    if not ok:
        raise RuntimeError(f"{key}: {received[0]} of {count} messages arrived")
    return count / elapsed


def latency(endpoints_class, session, key, message, samples, codec):
    arrived = threading.Event()
    stamp = [0]

    def on_message(_):
        stamp[0] = time.perf_counter_ns()
        arrived.set()

    ep = endpoints_class(session, key, codec, on_message)
    time.sleep(0.2)
    send = ep.send
    values = []
    for _ in range(samples):
        arrived.clear()
        start = time.perf_counter_ns()
        send(message)
        if not arrived.wait(5):
            raise RuntimeError(f"{key}: a message was lost")
        values.append((stamp[0] - start) / 1000)
    ep.close()
    values.sort()
    return statistics.median(values), values[int(len(values) * 0.99) - 1]


def spread(ratios):
    ratios = sorted(ratios)
    return f"{statistics.median(ratios):5.2f} {ratios[0]:.2f}-{ratios[-1]:.2f}"


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="fewer messages and rounds")
    parser.add_argument("--rounds", type=int, help="rounds of each case (default 7, quick 3)")
    args = parser.parse_args()
    rounds = args.rounds or (3 if args.quick else 7)

    logger.remove()  # every endpoint made here logs its creation
    logger.add(sys.stderr, level="WARNING")
    session = zenoh.open(zenoh.Config.from_json5(json.dumps(SETTINGS)))
    rows = []
    serial = 0
    for name, message, count, samples, raw_codec, tolvar_codec in CASES:
        if args.quick:
            count, samples = max(count // 4, 50), max(samples // 4, 50)
        variants = [("raw", RawEndpoints, raw_codec), ("tolvar", TolvarEndpoints, tolvar_codec)]
        # per variant, one (msg/s, median us, p99 us) a round
        figures = {"raw": [], "tolvar": []}
        for i in range(rounds):
            for variant, cls, codec in variants[i % 2:] + variants[:i % 2]:
                serial += 1
                rate = throughput(cls, session, f"bench/{serial}", message, count, codec)
                serial += 1
                med, p99 = latency(cls, session, f"bench/{serial}", message, samples, codec)
                figures[variant].append((rate, med, p99))
        rows.append((name, figures))
    session.close()

    print(f"{rounds} rounds; msg/s and us are medians over rounds, ratios tolvar/raw with their spread")
    print(f"{'case':<14} {'raw msg/s':>11} {'tolvar msg/s':>13} {'ratio, spread':>16}   "
          f"{'raw med/p99 us':>16} {'tolvar med/p99 us':>18} {'med ratio, spread':>18}")
    for name, figures in rows:
        raw, tol = figures["raw"], figures["tolvar"]
        raw_m, tol_m = ([statistics.median(f[k] for f in v) for k in range(3)] for v in (raw, tol))
        rate_ratios = [t[0] / r[0] for r, t in zip(raw, tol)]
        latency_ratios = [t[1] / r[1] for r, t in zip(raw, tol)]
        print(f"{name:<14} {raw_m[0]:>11.0f} {tol_m[0]:>13.0f} {spread(rate_ratios):>16}   "
              f"{raw_m[1]:>7.1f}/{raw_m[2]:<8.1f} {tol_m[1]:>8.1f}/{tol_m[2]:<9.1f} "
              f"{spread(latency_ratios):>18}")
    print("targets: bytes throughput ratio >= 0.85 and median ratio <= 1.15; "
          "dict and array throughput ratio >= 1.3 (against raw zenoh + a Python codec)")


if __name__ == "__main__":
    main()
