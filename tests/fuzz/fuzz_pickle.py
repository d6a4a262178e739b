#!/usr/bin/env python3
"""Structure-aware fuzzer for tolvar's loader of untrusted pickles.

Builds pickles the way NumPy's and the standard library's pickles are built
(a call, then BUILD with a state) and the way containers are, then mutates
their parts: a state given as a list instead of a tuple, shapes, dtype texts
and states, order flags, data lengths, memo sharing, nesting depth; and now
and then a few bytes of the stream. Each input goes to deserialize_pickle,
which may refuse it with any ordinary exception. A crash, an input that
takes longer than --slow seconds, a SystemError, a MemoryError or runaway
memory is a bug: the run exits non-zero and prints the input in hex.

Values pickled as they are (no forged state) must also load, and load equal
to what pickle.loads gives, and so must short random runs of the opcodes that
build builtin values (or both refuse them); pickle.loads never sees a forged
input.

    python tests/fuzz/fuzz_pickle.py --seconds 600 [--seed N] [--last-input PATH]
"""

import collections
import copyreg
import datetime
import decimal
import fractions
import os
import pathlib
import pickle
import random
import struct
import sys
import time
import uuid

import numpy as np
from numpy._core.multiarray import _reconstruct, scalar
from numpy._core.numeric import _frombuffer

from fuzz_args import parse_args
from fuzz_serialization import peak_mb, prepare
from tolvar.serialization import deserialize_pickle


class Reduces:
    def __init__(self, *reduce):
        self.reduce = reduce

    def __reduce__(self):
        return self.reduce


PLAIN_DTYPES = ["f8", "<f4", ">i2", "u1", "?", "c16", ">c8", "M8[s]", "m8[3ms]", "M8[D]", "S5", "U3",
                ">U2", "f2", "g", "i8", "S1"]
BAD_DTYPES = ["O", "V8", [("a", "<i4"), ("b", "O")], [("x", "f8")], ("O", (2,)), ("f4", (2, 2)), "S0",
              "U0", "M8", "m8"]
INTERESTING = [0, 1, 2, 3, 7, 8, 255, 256, -1, -2, 2**31 - 1, 2**31, 2**32, 2**62, 2**63 - 1, 2**64,
               -(2**63), 10**18]


class Gen:
    """Random values and pickle recipes; `forged` is set when a recipe is
    not a value pickle.dumps would write for real data."""

    def __init__(self, rng):
        self.rng = rng
        self.forged = False
        self.pool = []  # objects already made, to share through the memo

    def number(self):
        return self.rng.choice(INTERESTING) if self.rng.random() < 0.5 else self.rng.randrange(-5, 50)

    def mutated(self, value):
        """`value`, or now and then something else in its place."""
        rng = self.rng
        if rng.random() > 0.2:
            return value
        self.forged = True
        choice = rng.randrange(9)
        if choice == 0 and isinstance(value, tuple):
            return list(value)
        if choice == 1 and isinstance(value, (tuple, list)) and value:
            v = list(value)
            del v[rng.randrange(len(v))]
            return type(value)(v)
        if choice == 2 and isinstance(value, (tuple, list)):
            return type(value)(list(value) + [self.number()])
        if choice == 3 and isinstance(value, (bytes, bytearray)):
            delta = rng.choice([-8, -1, 1, 8, -len(value)])
            return type(value)(bytes(value[:max(0, len(value) + delta)]) + bytes(max(0, delta)))
        if choice == 4:
            return None
        if choice == 5:
            return self.number()
        if choice == 6:
            return rng.choice(["", "C", "F", "K", "b", "<", "|", "x" * 3])
        if choice == 7:
            return rng.choice([b"", b"b", bytes(16), bytearray(8)])
        return rng.choice([(), [], {}, np.dtype("f8"), np.dtype("O"), (0,), (self.number(),)])

    # ------------------------------------------------------------- NumPy

    def dtype(self):
        rng = self.rng
        if rng.random() < 0.15:
            self.forged = True
            return np.dtype(rng.choice(BAD_DTYPES))
        dtype = np.dtype(rng.choice(PLAIN_DTYPES))
        if rng.random() < 0.2:
            dtype = np.dtype(dtype, metadata={"unit": "m"})
        return dtype

    def forged_dtype(self):
        """np.dtype(text, align, copy) with a state of its kind, mutated."""
        self.forged = True
        dtype = self.dtype()
        _, args, state = dtype.__reduce__()
        state = tuple(self.mutated(part) for part in state)
        if self.rng.random() < 0.3:
            state = self.mutated(state)
        args = (self.mutated(args[0]),) + args[1:]
        return Reduces(np.dtype, args, state)

    def shape(self):
        rng = self.rng
        shape = tuple(rng.randrange(4) for _ in range(rng.randrange(4)))
        return self.mutated(shape)

    def array(self):
        rng = self.rng
        dtype = self.dtype()
        shape = tuple(rng.randrange(1, 4) for _ in range(rng.randrange(4)))
        if dtype.kind in "OV" or dtype.fields or dtype.subdtype or not dtype.itemsize:
            array = np.zeros(shape, dtype=dtype)
        else:
            array = np.frombuffer(rng.randbytes(int(np.prod(shape)) * dtype.itemsize), dtype=dtype).reshape(shape)
        if array.ndim >= 2 and rng.random() < 0.3:
            array = np.asfortranarray(array)
        if array.ndim >= 2 and rng.random() < 0.2:
            array = array.transpose()
        if array.ndim >= 1 and rng.random() < 0.2:
            array = array[::2]
        if rng.random() < 0.1:
            array = np.array(array)
            array.flags.writeable = False
        return array

    def forged_array(self):
        self.forged = True
        rng = self.rng
        dtype = self.forged_dtype() if rng.random() < 0.2 else self.dtype()
        real = dtype if isinstance(dtype, np.dtype) else np.dtype("f8")
        shape = tuple(rng.randrange(4) for _ in range(rng.randrange(4)))
        size = int(np.prod(shape)) * real.itemsize
        data = rng.randbytes(size)
        kind = rng.randrange(3)
        if kind == 0:
            state = (1, self.mutated(shape), dtype, self.mutated(rng.random() < 0.5), self.mutated(data))
            if rng.random() < 0.1:
                state = state[1:]
            return Reduces(_reconstruct, self.mutated((np.ndarray, (0,), b"b")), self.mutated(state))
        if kind == 1:
            order = rng.choice(["C", "F", "K"])
            args = [self.mutated(bytearray(data)), dtype, self.mutated(shape), self.mutated(order)]
            if order == "K" or rng.random() < 0.2:
                axes = list(range(len(shape)))
                rng.shuffle(axes)
                args.append(self.mutated(tuple(axes)))
            return Reduces(_frombuffer, tuple(args))
        return Reduces(scalar, self.mutated((dtype, self.mutated(rng.randbytes(real.itemsize)))))

    def numpy_scalar(self):
        dtype = self.dtype()
        if dtype.kind in "OV" or dtype.fields or dtype.subdtype or dtype.itemsize == 0:
            return np.float32(self.rng.random())
        if dtype.kind == "U":  # characters: random UCS-4 units mostly are not
            return np.array(["".join(chr(self.rng.randrange(0x110000)) for _ in range(dtype.itemsize // 4))],
                            dtype=dtype)[0]
        return np.frombuffer(self.rng.randbytes(dtype.itemsize), dtype=dtype)[0]

    # -------------------------------------------------- standard library

    def stdlib(self):
        rng = self.rng
        values = [
            datetime.date(rng.randrange(1, 9999), rng.randrange(1, 13), rng.randrange(1, 29)),
            datetime.datetime(2024, 5, 1, rng.randrange(24), fold=rng.randrange(2),
                              tzinfo=rng.choice([None, datetime.timezone.utc])),
            datetime.time(rng.randrange(24), tzinfo=datetime.timezone(datetime.timedelta(minutes=rng.randrange(-600, 600)))),
            datetime.timedelta(days=rng.randrange(-999, 999), microseconds=rng.randrange(10**6)),
            decimal.Decimal(rng.choice(["1.5", "-0", "NaN", "1E+99", "123456789.000"])),
            fractions.Fraction(rng.randrange(-99, 99), rng.randrange(1, 99)),
            uuid.UUID(int=rng.getrandbits(128)),
            collections.OrderedDict((str(k), k) for k in range(rng.randrange(4))),
            collections.deque(range(rng.randrange(4)), maxlen=rng.choice([None, 2, 9])),
            collections.Counter("abcab"[:rng.randrange(6)]),
            pathlib.PurePosixPath("/a", "b"), pathlib.PureWindowsPath("c:/x"), pathlib.PosixPath("x/y"),
        ]
        value = rng.choice(values)
        if rng.random() > 0.25:
            return value
        self.forged = True
        reduce = value.__reduce_ex__(2)
        if reduce[0] is copyreg.__newobj__:  # uuid.UUID: NEWOBJ and BUILD
            return Reduces(copyreg._reconstructor, (type(value), object, None), self.mutated(value.__getstate__()))
        return Reduces(reduce[0], self.mutated(tuple(self.mutated(a) for a in reduce[1])), *reduce[2:3])

    # ---------------------------------------------------------- containers

    def value(self, depth=0):
        rng = self.rng
        if self.pool and rng.random() < 0.15:
            return rng.choice(self.pool)  # shared through the memo
        leaf = depth > 6 or rng.random() < 0.35
        if leaf:
            choice = rng.randrange(10)
            made = [lambda: self.number(), lambda: rng.random(), lambda: "t" * rng.randrange(5),
                    lambda: rng.randbytes(rng.randrange(6)), lambda: None, self.numpy_scalar, self.array,
                    self.stdlib, self.forged_array, self.forged_dtype][choice]()
        else:
            items = [self.value(depth + 1) for _ in range(rng.randrange(5))]
            kind = rng.randrange(6)
            if kind in (3, 4):
                items = [i for i in items if is_hashable(i)]
            made = [tuple, list, lambda i: {str(k): v for k, v in enumerate(i)}, set, frozenset,
                    lambda i: tuple(i) + (complex(1, 2), bytearray(b"ab"))][kind](items)
        self.pool.append(made)
        return made


def is_hashable(value):
    try:
        hash(value)
    except Exception:
        return False
    return not isinstance(value, Reduces)


# --------------------------------------------------- streams pickle cannot write

def raw_stream(rng):
    """Streams only a hostile peer writes: deep chains, shared tuples in a
    set, lists filled after their use, NumPy placeholders used early."""
    choice = rng.randrange(5)
    if choice == 0:
        return b"\x80\x02]K\x00" + b"\x85" * rng.randrange(900, 3000) + b"a."
    if choice == 1:
        t = (0,)
        for _ in range(rng.randrange(10, 70)):
            t = (t, t)
        return b"\x80\x02\x8f(" + pickle.dumps(t, protocol=2)[2:-1] + b"\x90."
    if choice == 2:
        levels = rng.randrange(2, 70)
        put = lambda k: b"r" + struct.pack("<I", k)
        get = lambda k: b"j" + struct.pack("<I", k)
        out = [b"\x80\x02"] + [b"]" + put(k) + b"0" for k in range(levels)]
        out += [get(k) + get(k - 1) + b"a" + get(k - 1) + b"a0" for k in range(1, levels)]
        return b"".join(out) + get(levels - 1) + b"."
    if choice == 3:
        return (b"\x80\x02]q\x00cnumpy\ndtype\nX\x02\x00\x00\x00f8\x89\x88\x87Rq\x01"
                + rng.choice([b"h\x00h\x01a0", b"", b"h\x01h\x01\x86", b"2"])
                + b"(K\x03X\x01\x00\x00\x00<NNNJ\xff\xff\xff\xffJ\xff\xff\xff\xffK\x00tb"
                + rng.choice([b"0h\x00.", b".", b"b."]))
    return b"\x80\x02" + b"]" * (n := rng.randrange(500, 3000)) + b"a" * (n - 1) + b"."


SOUP = [b"(", b"0", b"1", b"2", b"N", b"\x88", b")", b"]", b"}", b"\x8f", b"t", b"\x85", b"\x86", b"\x87",
        b"l", b"d", b"\x91", b"a", b"e", b"s", b"u", b"\x90", b"\x94"]


def soup(rng):
    """A short random run of the opcodes that build builtin values, small
    memo indices only: harmless to pickle.loads, which says what it means."""
    ops = [b"\x80" + bytes([rng.randrange(6)])]
    for _ in range(rng.randrange(1, 30)):
        choice = rng.randrange(10)
        if choice < 5:
            ops.append(rng.choice(SOUP))
        elif choice == 5:
            ops.append(b"K" + bytes([rng.randrange(256)]))
        elif choice == 6:
            ops.append(b"\x8c\x01" + bytes([rng.choice(b"abc")]))
        elif choice == 7:
            ops.append(rng.choice([b"h", b"q"]) + bytes([rng.randrange(6)]))
        elif choice == 8:
            ops.append(rng.choice([b"g", b"p"]) + str(rng.randrange(6)).encode() + b"\n")
        else:
            ops.append(rng.choice([b"I01\n", b"I7\n", b"F0.5\n", b"Vx\n", b"S'y'\n", b"C\x01z"]))
    ops.append(b".")
    return b"".join(ops)


def mutate(rng, data):
    data = bytearray(data)
    for _ in range(rng.randint(1, 3)):
        n = len(data)
        op = rng.randrange(6)
        if op == 0 and n:
            data[rng.randrange(n)] ^= 1 << rng.randrange(8)
        elif op == 1 and n:
            data[rng.randrange(n)] = rng.choice([0, 1, 0x7F, 0x80, 0xFF, ord("b"), ord("R"), ord("."), 0x94])
        elif op == 2 and n >= 4:
            i = rng.randrange(n - 3)
            data[i:i + 4] = rng.choice([0, 1, 0x7FFFFFFF, 0xFFFFFFFF]).to_bytes(4, "little")
        elif op == 3 and n:
            del data[rng.randrange(n):]
        elif op == 4 and n:
            i = rng.randrange(n)
            j = rng.randrange(i, min(n, i + 48) + 1)
            data[j:j] = data[i:j]
        elif op == 5 and n:
            i = rng.randrange(n)
            del data[i:i + rng.randint(1, 8)]
    return bytes(data)


def same(a, b, seen=None):
    """a and b are equal values of the same types (a cycle is equal where it
    meets itself again)."""
    if type(a) is not type(b):
        return False
    if isinstance(a, (list, tuple, dict, set, frozenset)):
        seen = set() if seen is None else seen
        if (id(a), id(b)) in seen:
            return True
        seen.add((id(a), id(b)))
    if isinstance(a, np.ndarray):
        return (a.dtype == b.dtype and a.shape == b.shape and a.flags.writeable == b.flags.writeable
                and a.tobytes() == b.tobytes())
    if isinstance(a, np.generic):
        return a.dtype == b.dtype and a.tobytes() == b.tobytes()
    if isinstance(a, (list, tuple)):
        return len(a) == len(b) and all(same(x, y, seen) for x, y in zip(a, b))
    if isinstance(a, dict):
        return list(a) == list(b) and all(same(a[k], b[k], seen) for k in a)
    if isinstance(a, decimal.Decimal):
        return str(a) == str(b)
    if isinstance(a, float):
        return a == b or (a != a and b != b)
    if isinstance(a, (set, frozenset)):  # NaN members are equal to nothing
        rest = list(b)
        for x in a:
            match = next((k for k, y in enumerate(rest) if same(x, y, set(seen))), None)
            if match is None:
                return False
            del rest[match]
        return not rest
    return a == b


def agrees_with_pickle(data):
    """Both load `data` to the same value, or both refuse it."""
    try:
        theirs = pickle.loads(data)
    except Exception:
        theirs = failed = Exception
    else:
        failed = None
    try:
        ours = deserialize_pickle(data)
    except (SystemError, MemoryError):
        return False
    except Exception:
        return failed is Exception
    return failed is None and same(ours, theirs)


def run(seconds, seed, slow, verbose=True, last_input=None):
    prepare()
    rng = random.Random(seed)
    keep = os.open(last_input, os.O_WRONLY | os.O_CREAT, 0o644) if last_input else None
    baseline = peak_mb()
    counts = collections.Counter()
    outcomes = collections.Counter()
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        gen = Gen(rng)
        source = rng.randrange(10)
        if source == 0:
            data, kind = raw_stream(rng), "raw"
        elif source == 1:
            data, kind = soup(rng), "soup"
        else:
            try:
                data = pickle.dumps(gen.value(), protocol=rng.randrange(pickle.HIGHEST_PROTOCOL + 1))
            except Exception:
                continue  # a recipe that Python or the pickler itself refuses
            kind = "forged" if gen.forged else "value"
            if rng.random() < 0.15:
                data, kind = mutate(rng, data), "mutated"
        counts[kind] += 1
        if keep is not None:
            os.ftruncate(keep, 0)
            os.pwrite(keep, f"{kind} {data.hex()}\n".encode(), 0)
        start = time.perf_counter()
        if kind == "soup" and not agrees_with_pickle(data):
            print(f"BUG: loads differently from pickle.loads\ninput: {data.hex()}", file=sys.stderr)
            return 1
        try:
            back = deserialize_pickle(data)
            outcomes["loaded"] += 1
        except (SystemError, MemoryError) as e:
            print(f"BUG ({kind}): {type(e).__name__}: {e}\ninput: {data.hex()}", file=sys.stderr)
            return 1
        except Exception as e:
            if kind == "value":
                print(f"BUG: a real value was refused: {type(e).__name__}: {e}\ninput: {data.hex()}",
                      file=sys.stderr)
                return 1
            outcomes[type(e).__name__] += 1
        else:
            if kind == "value" and not same(back, pickle.loads(data)):
                print(f"BUG: loaded differently from pickle.loads\ninput: {data.hex()}", file=sys.stderr)
                return 1
        elapsed = time.perf_counter() - start
        if elapsed > slow:
            print(f"BUG ({kind}): took {elapsed:.2f} s\ninput: {data.hex()}", file=sys.stderr)
            return 1
        if peak_mb() - baseline > 512:
            print(f"BUG ({kind}): peak memory {peak_mb():.0f} MB\ninput: {data.hex()}", file=sys.stderr)
            return 1
    if verbose:
        print(f"{sum(counts.values())} inputs in {seconds:.0f} s, seed {seed}: {dict(counts)}")
        print("outcomes:", dict(outcomes.most_common()))
    return 0


def main():
    args = parse_args(__doc__, (["--slow"], dict(type=float, default=1.0, help="seconds an input may take")))
    sys.exit(run(args.seconds, args.seed, args.slow, last_input=args.last_input))


if __name__ == "__main__":
    main()
