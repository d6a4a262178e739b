"""Publish/subscribe cost against raw eclipse-zenoh, measured in one process
and one run on the same loopback configuration.

Baselines: raw zenoh `declare_publisher(...).put` and `declare_subscriber`
with a Python callback that takes the payload with `to_bytes()`; for the dict
and the array, raw zenoh plus a codec in Python (json, numpy tobytes /
frombuffer). Every case runs its raw and tolvar variants alternately, several
rounds, and keeps each variant's best round.

Throughput: N messages published back to back (reliable, block), timed until
the subscriber has seen the last one. Latency: one message at a time, from
just before the publish to the subscriber's callback.

    .venv/bin/python bench/pubsub.py [--quick]
"""

import os

# OpenBLAS worker threads that numpy starts spin on idle cores and disturb
# every thread-to-thread hand-off measured here; neither variant uses them.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import json  # noqa: E402
import statistics
import sys  # noqa: E402
import threading  # noqa: E402
import time  # noqa: E402

import numpy as np  # noqa: E402
import zenoh  # noqa: E402
from loguru import logger  # noqa: E402

from tolvar.api.publisher import Publisher  # noqa: E402
from tolvar.api.subscriber import Subscriber  # noqa: E402

QUICK = "--quick" in sys.argv
ROUNDS = 2 if QUICK else 3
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
    ("bytes 8 B", b"\x01" * 8, 40000, 2000, raw_bytes_codec, None),
    ("bytes 1 KB", b"\x02" * 1024, 40000, 2000, raw_bytes_codec, None),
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


def main():
    logger.remove()  # every endpoint made here logs its creation
    logger.add(sys.stderr, level="WARNING")
    session = zenoh.open(zenoh.Config.from_json5(json.dumps(SETTINGS)))
    rows = []
    serial = 0
    for name, message, count, samples, raw_codec, tolvar_codec in CASES:
        if QUICK:
            count, samples = max(count // 4, 50), max(samples // 4, 50)
        best = {"raw": [0, None], "tolvar": [0, None]}
        for _ in range(ROUNDS):
            for variant, cls, codec in (("raw", RawEndpoints, raw_codec), ("tolvar", TolvarEndpoints, tolvar_codec)):
                serial += 1
                rate = throughput(cls, session, f"bench/{serial}", message, count, codec)
                best[variant][0] = max(best[variant][0], rate)
                serial += 1
                med, p99 = latency(cls, session, f"bench/{serial}", message, samples, codec)
                if best[variant][1] is None or med < best[variant][1][0]:
                    best[variant][1] = (med, p99)
        rows.append((name, best))
    session.close()

    print(f"{'case':<14} {'raw msg/s':>11} {'tolvar msg/s':>13} {'ratio':>6}   "
          f"{'raw med/p99 us':>16} {'tolvar med/p99 us':>18} {'med ratio':>9}")
    for name, best in rows:
        raw, tol = best["raw"], best["tolvar"]
        print(f"{name:<14} {raw[0]:>11.0f} {tol[0]:>13.0f} {tol[0] / raw[0]:>6.2f}   "
              f"{raw[1][0]:>7.1f}/{raw[1][1]:<8.1f} {tol[1][0]:>8.1f}/{tol[1][1]:<9.1f} "
              f"{tol[1][0] / raw[1][0]:>9.2f}")
    print("targets: bytes throughput ratio >= 0.85 and median ratio <= 1.15; "
          "dict and array throughput ratio >= 1.3 (against raw zenoh + a Python codec)")


if __name__ == "__main__":
    main()
