#!/usr/bin/env python3
"""Mutation fuzzer for the decoders of tolvar.serialization.

Feeds mutated valid payloads to deserialize_auto, deserialize_numpy,
deserialize_numpy_with_metadata and deserialize_protobuf_with_type. A decoder
may reject bytes with any ordinary Python exception; a crash, a hang, a
SystemError (a C-level slip) or a MemoryError (an allocation the input should
not be able to cause) is a bug, and the run exits non-zero naming the input.
tests/fuzz/fuzz_pickle.py goes deeper into the pickle loader.

    python tests/fuzz/fuzz_serialization.py --seconds 600 [--seed N]

The seed makes a run repeatable; a failing input is printed in hex.
"""

import faulthandler
import os
import pickle
import random
import resource
import sys
import time
import zlib

import numpy as np
from google.protobuf import descriptor_pb2, struct_pb2, timestamp_pb2

from command_line import parse_args
from tolvar.serialization import (
    SerializationType, deserialize_auto, deserialize_numpy,
    deserialize_protobuf_with_type, serialize_auto, serialize_numpy,
    serialize_protobuf_with_type)
from tolvar.serialization.numpy_serializer import (
    deserialize_numpy_with_metadata, serialize_numpy_with_metadata)

TYPE_MAP = {1: timestamp_pb2.Timestamp, 2: struct_pb2.Struct,
            3: descriptor_pb2.FileDescriptorProto}

INTERESTING_BYTES = [0, 1, 2, 3, 11, 12, 32, 33, 0x7F, 0x80, 0xFE, 0xFF]
INTERESTING_U32 = [0, 1, 2, 0x7F, 0xFF, 0xFFFF, 0x7FFFFFFF, 0x80000000,
                   0xFFFFFFFE, 0xFFFFFFFF]


def arrays():
    yield np.arange(24, dtype="<f4").reshape(2, 3, 4)
    yield np.arange(10, dtype=">i4")
    yield np.zeros((3, 5), dtype=np.uint8)
    yield np.array(3.5)
    yield np.zeros((0, 4), dtype="u2")
    yield np.ones((2, 2), dtype=np.complex64)
    yield np.array([True, False])
    yield np.array(["ab", "c"])
    yield np.arange(6).astype("M8[s]")
    yield np.zeros(4, dtype=[("a", "<i4"), ("b", "<f8")])
    yield np.asfortranarray(np.arange(12.0).reshape(3, 4))


def seeds():
    values = [None, "", "hello", "é\U0001F600", b"", b"\x00raw", 0, -1, 2**63 - 1,
              1.5, float("nan"), {"a": [1, 2.5, None, True, "x"], "b": {"c": []}},
              [1, [2, [3]]], (1, 2), {1, 2}, frozenset([3]), 1 + 2j,
              bytearray(b"xy"), np.int64(5), np.float32(2.0), np.dtype("f4")]
    for v in values:
        yield "auto", serialize_auto(v)
    for kind in (SerializationType.DEPTH, SerializationType.IMU,
                 SerializationType.LIDAR_2D, SerializationType.PROTOBUF):
        yield "auto", serialize_auto({"k": [1, 2]}, kind)
    for a in arrays():
        yield "numpy", serialize_numpy(a)
        yield "numpy", serialize_numpy(a, compress=True)
        yield "auto", serialize_auto(a, SerializationType.NUMPY)
        yield "auto", serialize_auto(a, SerializationType.PICKLE)
        yield "auto", b"\x01" + pickle.dumps(a, protocol=2)
        yield "meta", serialize_numpy_with_metadata(a, {"frame": 7, "name": "cam"})
        yield "meta", serialize_numpy_with_metadata(a, None, compress=True)
    ts = timestamp_pb2.Timestamp(seconds=1700000000, nanos=5)
    st = struct_pb2.Struct()
    st.update({"a": 1, "b": [True, "x", None], "c": {"d": 2.5}})
    fd = descriptor_pb2.FileDescriptorProto(name="x.proto", package="p")
    fd.message_type.add(name="M").field.add(name="f", number=1, type=5)
    for type_id, message in ((1, ts), (2, st), (3, fd)):
        yield "protobuf", serialize_protobuf_with_type(message, type_id)


TARGETS = {
    "auto": deserialize_auto,
    "numpy": deserialize_numpy,
    "meta": deserialize_numpy_with_metadata,
    "protobuf": lambda data: deserialize_protobuf_with_type(data, TYPE_MAP),
}


def mutate(rng, data, pool):
    data = bytearray(data)
    for _ in range(rng.randint(1, 4)):
        op = rng.randrange(9)
        n = len(data)
        if op == 0 and n:
            i = rng.randrange(n)
            data[i] ^= 1 << rng.randrange(8)
        elif op == 1 and n:
            data[rng.randrange(n)] = rng.choice(INTERESTING_BYTES)
        elif op == 2 and n >= 4:
            i = rng.randrange(n - 3)
            data[i:i + 4] = rng.choice(INTERESTING_U32).to_bytes(4, "little")
        elif op == 3:
            i = rng.randrange(n + 1)
            data[i:i] = rng.randbytes(rng.randint(1, 16))
        elif op == 4 and n:
            i = rng.randrange(n)
            del data[i:i + rng.randint(1, 16)]
        elif op == 5 and n:
            del data[rng.randrange(n + 1):]
        elif op == 6 and n:
            i = rng.randrange(n)
            j = rng.randrange(i, min(n, i + 64) + 1)
            data[j:j] = data[i:j]
        elif op == 7:
            other = rng.choice(pool)[1]
            cut = rng.randrange(len(other) + 1)
            data[rng.randrange(n + 1):] = other[cut:]
        elif op == 8 and n:
            data[0] = rng.randrange(256)
    return bytes(data)


# No input may make a decoder hold more than this at once.
PEAK_LIMIT_MB = 1024


def peak_mb():
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024


def prepare():
    """The process set up for fuzzing: the default pickle allow-list, the
    address space capped well below the machine's memory (so that a runaway
    allocation ends in MemoryError and a report instead of the OOM killer),
    and a traceback on a crash."""
    os.environ.pop("TOLVAR_PICKLE_ALLOW", None)
    soft, hard = resource.getrlimit(resource.RLIMIT_AS)
    cap = 6 * 1024**3
    if soft == resource.RLIM_INFINITY or soft > cap:
        resource.setrlimit(resource.RLIMIT_AS, (cap, hard))
    faulthandler.enable()


def run(seconds, seed, verbose=True, last_input=None):
    prepare()
    rng = random.Random(seed)
    pool = list(seeds())
    # Compressed records also get their streams damaged after inflating them
    # into something else: a bomb whose header claims a few bytes.
    bomb = zlib.compress(bytes(5_000_000), 9)
    pool.append(("numpy", b"\x01\x01\x10\x00\x00\x00\x03|u1" + bomb))
    # With --last-input, each input is written out before it runs, so that a
    # crash leaves the culprit behind.
    keep = os.open(last_input, os.O_WRONLY | os.O_CREAT, 0o644) if last_input else None
    counts = {name: 0 for name in TARGETS}
    errors = {}
    deadline = time.monotonic() + seconds
    iterations = 0
    while time.monotonic() < deadline:
        for _ in range(200):
            name, data = rng.choice(pool)
            candidate = mutate(rng, data, pool)
            target = rng.choice([name, name, "auto", "numpy", "meta", "protobuf"])
            if keep is not None:
                record = f"{target} {candidate.hex()}\n".encode()
                os.ftruncate(keep, 0)
                os.pwrite(keep, record, 0)
            try:
                TARGETS[target](candidate)
            except (SystemError, MemoryError) as e:
                print(f"BUG in {target}: {type(e).__name__}: {e}\ninput: {candidate.hex()}",
                      file=sys.stderr)
                return 1
            except Exception as e:  # an ordinary rejection
                key = type(e).__name__
                errors[key] = errors.get(key, 0) + 1
            counts[target] += 1
            iterations += 1
            if peak_mb() > PEAK_LIMIT_MB:
                print(f"BUG in {target}: peak memory {peak_mb():.0f} MB\ninput: {candidate.hex()}",
                      file=sys.stderr)
                return 1
    if verbose:
        print(f"{iterations} inputs in {seconds:.0f} s, seed {seed}: {counts}")
        print("rejections:", dict(sorted(errors.items(), key=lambda kv: -kv[1])))
    return 0


def main():
    args = parse_args(__doc__)
    sys.exit(run(args.seconds, args.seed, last_input=args.last_input))


if __name__ == "__main__":
    main()
