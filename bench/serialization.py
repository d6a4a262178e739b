#!/usr/bin/env python3
"""Speed of tolvar's automatic codec and numeric-array record against a plain
Python implementation of the same wire format (json, pickle, struct, numpy,
zlib), both measured in this run.

    .venv/bin/python bench/serialization.py [--quick]

Ratio = tolvar time / Python time (below 1 is faster), the median of the
ratios of interleaved rounds, each round timing both; the spread is the
lowest and highest round. Targets: <= 0.7 for the small kinds and the
uncompressed arrays, <= 1.05 for compressed arrays, and two threads
compressing at least 1.6x the throughput of one. The "pickle" rows read
values the codec pickles through tolvar's loader for untrusted pickles,
against a plain pickle.loads (which runs whatever a pickle names) of the
payload after its type byte, not copied, as tolvar reads it.
"""

import argparse
import datetime
import json
import pickle
import statistics
import struct
import sys
import threading
import time
import zlib

import numpy as np

from tolvar.serialization import (deserialize_auto, deserialize_numpy, serialize_auto,
                                  serialize_numpy)

# --------------------------------------------------- plain Python reference

KINDS = ["json", "pickle", "numpy", "image", "depth", "imu", "lidar_2d", "float", "int",
         "string", "bytes", "protobuf"]


def py_serialize_numpy(array, compress=False, compression_level=1):
    if not array.flags["C_CONTIGUOUS"]:
        array = np.ascontiguousarray(array)
    dtype_str = array.dtype.str.encode("ascii")
    n = len(array.shape)
    header = struct.pack(f"=BB{n}IB{len(dtype_str)}s", 1 if compress else 0, n, *array.shape,
                         len(dtype_str), dtype_str)
    data = array.tobytes()
    if compress:
        data = zlib.compress(data, compression_level)
    return header + data


def py_deserialize_numpy(data):
    if len(data) < 3:
        raise ValueError("Invalid serialized data: too short")
    compressed = data[0] == 1
    n = data[1]
    if n == 0 or n > 32:
        raise ValueError(f"Invalid number of dimensions: {n}")
    offset = 2 + 4 * n
    if len(data) < offset:
        raise ValueError("Invalid serialized data: incomplete shape")
    shape = struct.unpack_from(f"={n}I", data, 2)
    if len(data) <= offset:
        raise ValueError("Invalid serialized data: missing dtype length")
    m = data[offset]
    if len(data) < offset + 1 + m:
        raise ValueError("Invalid serialized data: incomplete dtype")
    dtype_str = data[offset + 1:offset + 1 + m].decode("ascii")
    payload = data[offset + 1 + m:]
    if compressed:
        try:
            payload = zlib.decompress(payload)
        except zlib.error as e:
            raise ValueError(f"Failed to decompress data: {e}")
    try:
        dtype = np.dtype(dtype_str)
        expected = int(np.prod(shape, dtype=object)) * dtype.itemsize
        if len(payload) != expected:
            raise ValueError(f"Data size mismatch: expected {expected}, got {len(payload)}")
        return np.frombuffer(payload, dtype=dtype).reshape(shape)
    except (ValueError, TypeError) as e:
        raise ValueError(f"Failed to reconstruct array: {e}")


def py_serialize_auto(data, type_hint=None):
    if data is None:
        return b""
    if type_hint:
        kind = type_hint
    elif isinstance(data, (dict, list)):
        kind = "json"
    elif isinstance(data, np.ndarray):
        kind = "image" if data.ndim in (2, 3) and data.dtype == np.uint8 else "numpy"
    elif isinstance(data, float):
        kind = "float"
    elif isinstance(data, int):
        kind = "int"
    elif isinstance(data, str):
        kind = "string"
    elif isinstance(data, bytes):
        kind = "bytes"
    else:
        kind = "pickle"
    head = struct.pack("B", KINDS.index(kind))
    if kind == "json":
        return head + json.dumps(data).encode("utf-8")
    if kind == "numpy":
        return head + py_serialize_numpy(data)
    if kind == "float":
        return head + struct.pack("=d", data)
    if kind == "int":
        return head + struct.pack("=q", data)
    if kind == "string":
        return head + data.encode("utf-8")
    if kind == "bytes":
        return head + data
    return head + pickle.dumps(data, protocol=pickle.HIGHEST_PROTOCOL)


def py_deserialize_auto(data):
    if not data:
        return None
    kind = KINDS[struct.unpack("B", data[:1])[0]]
    if kind == "pickle":
        return pickle.loads(memoryview(data)[1:])  # as tolvar reads it: without a copy
    payload = data[1:]
    if kind == "json":
        return json.loads(payload.decode("utf-8"))
    if kind == "numpy":
        return py_deserialize_numpy(payload)
    if kind == "float":
        return struct.unpack("=d", payload)[0]
    if kind == "int":
        return struct.unpack("=q", payload)[0]
    if kind == "string":
        return payload.decode("utf-8")
    if kind == "bytes":
        return payload
    raise ValueError(f"no reference reader for {kind}")


# ---------------------------------------------------------------- measuring

def same(a, b):
    if isinstance(a, tuple) and isinstance(b, tuple):
        return len(a) == len(b) and all(same(x, y) for x, y in zip(a, b))
    if isinstance(a, np.ndarray) or isinstance(b, np.ndarray):
        return np.array_equal(a, b) and a.dtype == b.dtype
    return a == b and type(a) is type(b)


def calls_per_round(fn, arg, seconds):
    """How many calls take about `seconds`."""
    fn(arg)
    calls = 1
    while True:
        start = time.perf_counter()
        for _ in range(calls):
            fn(arg)
        if time.perf_counter() - start > seconds or calls > 1_000_000:
            return calls
        calls *= 4


def interleaved(ours, theirs, arg, budget, rounds=15):
    """Mean time per call of each (medians over rounds that time both, in
    turn), and the median, lowest and highest ratio of a round."""
    n_ours = calls_per_round(ours, arg, budget / rounds / 2)
    n_theirs = calls_per_round(theirs, arg, budget / rounds / 2)
    t_ours, t_theirs = [], []
    for _ in range(rounds):
        for fn, n, times in ((ours, n_ours, t_ours), (theirs, n_theirs, t_theirs)):
            start = time.perf_counter()
            for _ in range(n):
                fn(arg)
            times.append((time.perf_counter() - start) / n)
    ratios = sorted(a / b for a, b in zip(t_ours, t_theirs))
    return statistics.median(t_ours), statistics.median(t_theirs), statistics.median(ratios), ratios[0], ratios[-1]


def fmt(seconds):
    if seconds < 1e-6:
        return f"{seconds * 1e9:7.0f} ns"
    if seconds < 1e-3:
        return f"{seconds * 1e6:7.2f} us"
    return f"{seconds * 1e3:7.2f} ms"


def threads_speedup(fn, arg, seconds):
    """Calls per second with two threads over calls per second with one."""
    def rate(workers):
        counts = [0] * workers
        stop = time.perf_counter() + seconds

        def work(i):
            while time.perf_counter() < stop:
                fn(arg)
                counts[i] += 1
        threads = [threading.Thread(target=work, args=(i,)) for i in range(workers)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        return sum(counts) / seconds
    return rate(2) / rate(1)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="shorter measurements")
    args = parser.parse_args()
    budget = 0.2 if args.quick else 1.0

    rng = np.random.default_rng(0)
    mb = rng.standard_normal(262144).astype(np.float32)          # 1 MB
    frame = rng.standard_normal((480, 640, 3)).astype(np.float32)
    # compressible like a real sensor array, not white noise
    smooth = np.round(np.cumsum(rng.standard_normal(262144)), 1).astype(np.float32)
    cases = [
        ("int", 123456789, serialize_auto, deserialize_auto, py_serialize_auto, py_deserialize_auto),
        ("float", 3.14159, serialize_auto, deserialize_auto, py_serialize_auto, py_deserialize_auto),
        ("str (100 chars)", "x" * 100, serialize_auto, deserialize_auto, py_serialize_auto, py_deserialize_auto),
        ("bytes (1 KB)", bytes(range(256)) * 4, serialize_auto, deserialize_auto, py_serialize_auto, py_deserialize_auto),
        ("small dict", {"id": 42, "name": "lidar_front", "rate": 10.5, "ok": True, "tags": ["a", "b"]},
         serialize_auto, deserialize_auto, py_serialize_auto, py_deserialize_auto),
        ("float32 1 MB", mb, serialize_auto, deserialize_auto, py_serialize_auto, py_deserialize_auto),
        ("float32 640x480x3", frame, serialize_auto, deserialize_auto, py_serialize_auto, py_deserialize_auto),
        # values the automatic codec pickles, read back by the restricted loader
        ("pickle np.float32", np.float32(1.5), serialize_auto, deserialize_auto, py_serialize_auto, py_deserialize_auto),
        ("pickle tuple", (1, 2.5, "x", None), serialize_auto, deserialize_auto, py_serialize_auto, py_deserialize_auto),
        ("pickle set of 1000", set(range(1000)), serialize_auto, deserialize_auto, py_serialize_auto, py_deserialize_auto),
        # tuple keys: their hashes are checked for keys that share one
        ("pickle 1000 pairs", {(0.5 * i, 2.0 * i) for i in range(1000)}, serialize_auto, deserialize_auto,
         py_serialize_auto, py_deserialize_auto),
        ("pickle records", tuple({"id": i, "pose": (1.0 * i, 2.0, 3.0), "name": f"n{i}"} for i in range(200)),
         serialize_auto, deserialize_auto, py_serialize_auto, py_deserialize_auto),
        ("pickle datetime", datetime.datetime(2024, 5, 1, 12, 0, tzinfo=datetime.timezone.utc),
         serialize_auto, deserialize_auto, py_serialize_auto, py_deserialize_auto),
        ("pickle arrays", (np.arange(12.0).reshape(3, 4), np.zeros(3, np.int32), np.float64(2.0)),
         serialize_auto, deserialize_auto, py_serialize_auto, py_deserialize_auto),
        ("pickle float32 1 MB", (mb,), serialize_auto, deserialize_auto, py_serialize_auto, py_deserialize_auto),
        ("float32 1 MB, zlib 1", smooth,
         lambda a: serialize_numpy(a, compress=True), deserialize_numpy,
         lambda a: py_serialize_numpy(a, compress=True), py_deserialize_numpy),
    ]
    print(f"{'payload':22} {'op':6} {'tolvar':>10} {'python':>10} {'ratio':>6}  spread")
    for name, value, enc, dec, py_enc, py_dec in cases:
        payload = enc(value)
        assert payload == py_enc(value), f"{name}: payloads differ"
        try:
            back = dec(payload)
        except Exception as e:  # a build that cannot read this kind yet
            print(f"{name:22} decode fails: {type(e).__name__}")
            continue
        assert same(back, py_dec(payload)) and same(back, value), f"{name}: values differ"
        for op, ours, theirs, arg in (("encode", enc, py_enc, value), ("decode", dec, py_dec, payload)):
            t_ours, t_theirs, ratio, low, high = interleaved(ours, theirs, arg, budget)
            print(f"{name:22} {op:6} {fmt(t_ours):>10} {fmt(t_theirs):>10} {ratio:6.2f}  {low:.2f}-{high:.2f}")

    seconds = 0.5 if args.quick else 2.0
    for op, fn, arg in (("encode", lambda a: serialize_numpy(a, compress=True), smooth),
                        ("decode", deserialize_numpy, serialize_numpy(smooth, compress=True))):
        print(f"two threads, compressed {op}: {threads_speedup(fn, arg, seconds):.2f}x the "
              f"throughput of one")
    return 0


if __name__ == "__main__":
    sys.exit(main())
