#!/usr/bin/env python3
"""Structure-aware fuzzer for tolvar's loader of untrusted pickles.

Builds pickles the way NumPy's and the standard library's pickles are built
(a call, then BUILD with a state) and the way containers are, then mutates
their parts: a state given as a list instead of a tuple, shapes, dtype texts
and states, order flags, data lengths, memo sharing, nesting depth; and now
and then a few bytes of the stream. Each input goes to deserialize_pickle,
which may refuse it with any ordinary exception. A crash, an input that
takes longer than --slow seconds (of wall-clock time and of CPU time both,
so that other processes on a loaded machine do not make an input slow), a
SystemError, a MemoryError or runaway memory is a bug: the run exits
non-zero and prints the input in hex.

Values pickled as they are (no forged state) must also load, and load equal
to what pickle.loads gives, and so must short random runs of the opcodes that
build builtin values (or both refuse them); pickle.loads never sees a forged
input.

The shape oracle (--shapes alone, or mixed in): raw streams that build
containers out of order (filled after a tuple, a frozenset or a call took
them, handed to calls and changed afterwards, holding each other, BUILD
states shared and changed, keys of one hash) with deep chains and doubling
runs near the limits. They also build OrderedDicts from pairs of every iterable kind (a deque,
a set, a dict, two characters) and Counters, sets and deques from every
kind of argument, with keys that share a hash, and repeat calls through the
memo on large arguments (a list of 50,000 items copied again and again).
Every result the loader accepts is measured by a walker written here,
independently of the loader: the depth that hashing, comparing or printing
recurses to, and the size of the tree such a walk visits (a shared object
counted wherever it is met, a cycle cut only where an object repeats on the
path). Past the loader's own limits (depth 1,000; 256 x the pickle's length
+ 16 MiB, an object counting at least one byte) is a bug; so is a dict or
set of more than 32 keys of one hash, a result that holds more memory than
64 MiB + 256 x the pickle's length, and one whose repr() or str() takes
longer than the loader's limit on the expanded size allows (its units are
what printing takes in 4 ns; the budget of a received payload is about a
second and a second a MiB), for every result accepted, whatever made it:
printing is measured against tuples of small ints printed at the same time,
so that the check holds on a loaded machine.

Protocol 0's text numbers (INT, LONG, FLOAT of random characters) must load
exactly as pickle.loads loads them, or fail as it does. And with
TOLVAR_PICKLE_ALLOW=numpy, a global that numpy's namespace leads to by a
dotted path (through the modules and functions it imports) must come from
numpy itself, or be refused.

    python tests/fuzz/fuzz_pickle.py --seconds 600 [--seed N] [--last-input PATH] [--shapes]
"""

import collections
import copyreg
import datetime
import gc
import importlib
import decimal
import faulthandler
import fractions
import os
import pathlib
import pickle
import pickletools
import random
import struct
import sys
import time
import types
import uuid

import numpy as np
from numpy._core.multiarray import _reconstruct, scalar
from numpy._core.numeric import _frombuffer

from command_line import parse_args
from fuzz_serialization import peak_mb, prepare
from tolvar.serialization import deserialize_pickle

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "scripts"))
from hostile_pickles import HASH_MODULUS, Stream, pair_of  # noqa: E402

MAX_DEPTH = 1000
MAX_KEYS_PER_HASH = 32


def expansion_limit(size):
    return 256 * size + 2**24


def memory_limit(size):
    """The memory budget of a received payload."""
    return 64 * 2**20 + 256 * size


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
        elif rng.random() < 0.5:
            ops.append(rng.choice([b"I01\n", b"I7\n", b"F0.5\n", b"Vx\n", b"S'y'\n", b"C\x01z"]))
        else:  # protocol 0's numbers, of the characters strtol and int() read differently
            text = bytes(rng.choice(b" +-01x_L.e\x00\t") for _ in range(rng.randrange(4)))
            ops.append(bytes([rng.choice(b"ILF")]) + text + b"\n")
    ops.append(b".")
    return b"".join(ops)


def text_numbers(rng):
    """A tuple of protocol 0's INT, LONG and FLOAT of random characters,
    which pickle.loads reads with strtol, int() and float() in turn."""
    def line():
        return bytes([rng.choice(b"ILF")]) + bytes(rng.choice(b" +-0129x_L.e\x00\t") for _ in range(rng.randrange(5)))
    lines = [line() + b"\n" for _ in range(rng.randint(1, 4))]
    return b"(" + b"".join(lines) + b"t."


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


def agrees_with_pickle(data, exact=False):
    """Both load `data` to the same value, or both refuse it (`exact`: with
    the same exception)."""
    try:
        theirs = pickle.loads(data)
    except Exception as e:
        theirs, failed = None, type(e)
    else:
        failed = None
    try:
        ours = deserialize_pickle(data)
    except (SystemError, MemoryError):
        return False
    except Exception as e:
        return failed is not None and (not exact or type(e) is failed)
    return failed is None and same(ours, theirs)


# ------------------------------------------------------------ shape oracle

class Entry:
    """What the generator knows of one memo slot."""

    def __init__(self, slot, kind, hashable=False):
        self.slot, self.kind, self.hashable = slot, kind, hashable
        self.items_hashable = True  # lists: whether set() and frozenset() take them


class Shapes:
    """A raw stream that builds containers in the orders a hostile peer
    would: everything lives in the memo, and each step reaches back into it."""

    MUTABLE = ("list", "dict", "set", "deque", "od", "counter")

    def __init__(self, rng):
        self.rng = rng
        self.s = Stream()
        self.memo = []

    # ------------------------------------------------------------ helpers

    def keep(self, kind, hashable=False):
        """Memoizes the top and pops it."""
        entry = Entry(self.s.memoize(), kind, hashable)
        self.s.op(b"0")
        self.memo.append(entry)
        return entry

    def pick(self, *kinds, hashable=None):
        chosen = [e for e in self.memo if (not kinds or e.kind in kinds) and
                  (hashable is None or e.hashable == hashable)]
        return self.rng.choice(chosen) if chosen else None

    def push_any(self, hashable=None):
        """Pushes a memo entry or a new atom; returns whether it is hashable."""
        entry = self.pick(hashable=hashable) if self.rng.random() < 0.8 else None
        if entry is None or (hashable is False and entry.hashable):
            self.s.int(self.rng.randrange(-3, 300))
            return True
        self.s.get(entry.slot)
        return entry.hashable

    def call(self, module, name):
        self.s.global_(module, name)

    # -------------------------------------------------------------- steps

    def container(self):
        kind = self.rng.choice(["list", "dict", "set"])
        self.s.op({"list": b"]", "dict": b"}", "set": b"\x8f"}[kind])
        self.keep(kind)

    def tuple_(self):
        count = self.rng.randint(1, 3)
        hashable = all([self.push_any() for _ in range(count)])
        self.s.op(bytes([0x84 + count]))
        self.keep("tuple", hashable)

    def chain(self):
        hashable = self.push_any()
        levels = self.rng.choice([self.rng.randint(1, 40), self.rng.randint(300, 1100)])
        self.s.op(b"\x85" * levels)
        self.keep("tuple", hashable)

    def doubling(self):
        hashable = self.push_any()
        for _ in range(self.rng.choice([self.rng.randint(1, 8), self.rng.randint(8, 26)])):
            self.s.get(self.s.memoize()).op(b"\x86")
        self.keep("tuple", hashable)

    def frozenset_(self):
        self.s.op(b"(")
        for _ in range(self.rng.randint(0, 3)):
            self.push_any(hashable=True)
        self.s.op(b"\x91")
        self.keep("frozenset", True)

    def append(self):
        target = self.pick("list", "deque")
        if target is None:
            return
        self.s.get(target.slot)
        target.items_hashable &= self.push_any()
        self.s.op(b"a0")

    def setitem(self):
        target = self.pick("dict", "od", "counter")
        if target is None:
            return
        self.s.get(target.slot)
        self.push_any(hashable=True)
        self.push_any()
        self.s.op(b"s0")

    def additems(self):
        target = self.pick("set")
        if target is None:
            return
        self.s.get(target.slot).op(b"(")
        for _ in range(self.rng.randint(1, 3)):
            self.push_any(hashable=True)
        self.s.op(b"\x900")

    def copying_call(self):
        """set, frozenset or deque of a memo list, Counter of a memo dict,
        OrderedDict of fresh pairs: the list or dict may change afterwards."""
        choice = self.rng.randrange(4)
        if choice == 0:
            source = self.pick("list")
            if source is None:
                return
            name = self.rng.choice(["set", "frozenset"]) if source.items_hashable else "deque"
            self.call("builtins" if name != "deque" else "collections", name)
            self.s.get(source.slot).op(b"\x85R")
            self.keep({"set": "set", "frozenset": "frozenset", "deque": "deque"}[name], name == "frozenset")
        elif choice == 1:
            source = self.pick("dict")
            if source is None:
                return
            self.call("collections", "Counter")
            self.s.get(source.slot).op(b"\x85R")
            self.keep("counter")
        elif choice == 2:
            self.call("collections", "OrderedDict")
            self.s.op(b"(")
            for _ in range(self.rng.randint(0, 3)):
                self.push_any(hashable=True)
                self.push_any()
                self.s.op(b"\x86")
            self.s.op(b"l\x85R")
            self.keep("od")
        else:
            self.call("collections", "deque")
            self.s.op(b")R")
            self.keep("deque")

    def uuid_with_shared_state(self):
        """A UUID whose BUILD state stays in the memo, to be changed later;
        now and then a dict made before (another UUID's state, given again)."""
        state = self.pick("dict") if self.rng.random() < 0.3 else None
        if state is None:
            self.s.op(b"}")
            state = self.keep("dict")
            self.s.get(state.slot).text("int").int(self.rng.randrange(2**20)).op(b"s0")
        self.call("uuid", "UUID")
        self.s.op(b")\x81").get(state.slot).op(b"b")
        self.keep("uuid", True)

    def dtype_with_shared_metadata(self):
        """A dtype whose metadata dict stays in the memo (a new one, or any
        dict made before); now and then an array of it."""
        metadata = self.pick("dict") if self.rng.random() < 0.5 else None
        if metadata is None:
            self.s.op(b"}")
            metadata = self.keep("dict")
        self.call("numpy", "dtype")
        self.s.text("f8").op(b"\x89\x88\x87R(").int(3).text("<").op(b"NNN").int(-1).int(-1).int(0)
        self.s.get(metadata.slot).op(b"tb")
        dtype = self.keep("dtype", True)
        if self.rng.random() < 0.5:
            self.call("numpy._core.multiarray", "_reconstruct")
            self.call("numpy", "ndarray")
            self.s.int(0).op(b"\x85C\x01b\x87R(").int(1).int(1).op(b"\x85").get(dtype.slot)
            self.s.op(b"\x89C\x08" + bytes(8) + b"tb")
            self.keep("array")

    def colliding_key(self, base):
        """A key of the hash of `base`: an int, a tuple of -1 and -2, a
        Decimal, a Fraction or a float; now and then a big one."""
        rng = self.rng
        k = rng.randrange(1, 4000)
        choice = rng.randrange(6)
        if choice == 0:
            self.s.int(base + k * HASH_MODULUS)
        elif choice == 1:
            for _ in range(3):
                self.s.int(rng.choice([-1, -2]))
            self.s.op(b"\x87")
        elif choice == 2:
            self.call("decimal", "Decimal")
            self.s.text(str(base + k * HASH_MODULUS)).op(b"\x85R")
        elif choice == 3:
            self.call("fractions", "Fraction")
            self.s.int(base + k * HASH_MODULUS).int(1).op(b"\x86R")
        elif choice == 4:
            self.s.op(b"G" + struct.pack(">d", 3.0 * 2.0 ** (61 * rng.randrange(-16, 16))))
        else:
            self.s.int(base + rng.getrandbits(rng.choice([64, 4000, 5000])) * HASH_MODULUS)

    def colliding_keys(self):
        """Keys that share a hash, into a dict or set of the memo."""
        target = self.pick("dict", "set", "counter", "od")
        if target is None:
            return
        base = self.rng.choice([3, 0, -2])
        self.s.get(target.slot).op(b"(")
        for _ in range(self.rng.randint(1, 40)):
            self.colliding_key(base)
            if target.kind != "set":
                self.s.int(1)
        self.s.op(b"\x900" if target.kind == "set" else b"u0")

    PAIRS = ("tuple", "list", "deque", "set", "frozenset", "dict", "text", "bytes")

    def pair(self, base, others):
        """A pair of any iterable kind (of the others than list and tuple in
        the share `others`), its key of the hash of `base` now and then."""
        rng = self.rng
        kind = rng.choice(self.PAIRS[2:] if rng.random() < others else self.PAIRS[:2])
        if kind == "list":
            self.s.op(b"(")
            self.colliding_key(base) if rng.random() < 0.7 else self.push_any(hashable=True)
            self.s.int(1).op(b"l")
        elif kind in ("text", "bytes"):
            self.s.text("ab") if kind == "text" else self.s.op(b"C\x02ab")
        else:
            key = (lambda: self.colliding_key(base)) if rng.random() < 0.7 else (lambda: self.push_any(hashable=True))
            pair_of(self.s, kind, key, lambda: self.s.int(1))

    def pairs_of_any_kind(self):
        """OrderedDict(pairs): OrderedDict unpacks any iterable of two items."""
        base = self.rng.choice([3, 0, -2])
        others = self.rng.choice([0, 0, 0.1, 0.5])  # a loader that refuses them refuses the whole stream
        self.call("collections", "OrderedDict")
        self.s.op(b"](")
        for _ in range(self.rng.randint(1, 120)):
            self.pair(base, others)
        self.s.op(b"e\x85R")
        self.keep("od")

    def argument_of_any_kind(self):
        """set, frozenset, deque or Counter of an argument of any kind, with
        keys of one hash."""
        rng = self.rng
        base = rng.choice([3, 0, -2])
        name = rng.choice(["set", "frozenset", "deque", "Counter"])
        self.call("builtins" if "set" in name else "collections", name)
        taken = {"set": ["list", "tuple", "set", "frozenset"], "frozenset": ["list", "tuple", "set", "frozenset"],
                 "deque": ["list", "tuple"], "Counter": ["dict"]}[name]
        kind = rng.choice(taken if rng.random() < 0.8 else ["list", "tuple", "set", "frozenset", "dict", "text",
                                                             "bytes", "memo"])
        entry = self.pick("list", "dict", "set", "deque", "od", "counter", "frozenset") if kind == "memo" else None
        if entry is not None:
            self.s.get(entry.slot)
        elif kind in ("text", "bytes"):
            self.s.text("abcab") if kind == "text" else self.s.op(b"C\x03aba")
        else:
            opening = {"list": b"](", "tuple": b"(", "set": b"\x8f(", "frozenset": b"(", "dict": b"}("}
            self.s.op(opening.get(kind, b"]("))
            for _ in range(rng.randint(1, 40)):
                self.colliding_key(base)
                if kind == "dict":
                    self.s.int(1)
            self.s.op({"list": b"e", "tuple": b"t", "set": b"\x90", "frozenset": b"\x91", "dict": b"u"}.get(kind, b"e"))
        self.s.op(b"\x85R")
        self.keep({"set": "set", "frozenset": "frozenset", "deque": "deque", "Counter": "counter"}[name],
                  name == "frozenset")

    def repeated_call(self):
        """A call repeated through the memo on one large argument, up to tens
        of thousands of times: each copies what it is given."""
        rng = self.rng
        s = self.s
        name = rng.choice(["set", "frozenset", "deque", "Counter", "OrderedDict", "PurePosixPath", "bytes",
                           "bytearray", "Decimal", "encode", "dtype"])
        module = {"set": "builtins", "frozenset": "builtins", "bytes": "builtins", "bytearray": "builtins",
                  "Decimal": "decimal", "encode": "_codecs", "PurePosixPath": "pathlib",
                  "dtype": "numpy"}.get(name, "collections")
        self.call(module, name)
        cls = s.memoize()
        items = rng.choice([100, 1000, 10_000, 50_000])
        state = None
        if name in ("set", "frozenset", "deque", "bytes", "bytearray"):
            s.op(b"](")
            for k in range(items):
                s.int(k % 256 if name.startswith("byte") else k)
            s.op(b"e\x85")
        elif name in ("Counter",):
            s.op(b"}(")
            for k in range(items):
                s.int(k).int(1)
            s.op(b"u\x85")
        elif name == "OrderedDict":
            s.op(b"](")
            for k in range(items):
                s.int(k).op(b"N\x86")
            s.op(b"e\x85")
        elif name == "PurePosixPath":
            s.op(b"(")
            for k in range(min(items, 10_000)):
                s.text(f"p{k}")
            s.op(b"t")
        elif name in ("Decimal", "encode"):
            s.text("7" * items * 4)
            s.op(b"\x85" if name == "Decimal" else b"")
            if name == "encode":
                s.text("latin1").op(b"\x86")
        else:
            s.text("f8").op(b"\x89\x88\x87")
        args = s.memoize()
        if name == "dtype":
            s.op(b"0(").int(3).text("<").op(b"NNN").int(-1).int(-1).int(0).op(b"}(")
            for k in range(items):
                s.int(k).op(b"N")
            s.op(b"ut")
            state = s.memoize()
        s.op(b"0]")
        get = lambda slot: b"j" + struct.pack("<I", slot)  # noqa: E731
        repeat = get(cls) + get(args) + b"R" + (get(state) + b"b" if state is not None else b"")
        repeats = rng.randint(1, max(1, 400_000 // (len(repeat) * max(1, items // 1000))))
        for start in range(0, repeats, 1000):
            s.op(b"(" + repeat * min(1000, repeats - start) + b"e")
        self.keep("list")

    KINDS = ["?", "u1", "i8", "f8", "f2", "c8", "c16", "M8[ns]", "m8[s]", "S8", "U4", "g"]

    def costly_to_print(self):
        """Something that prints slowly for its size, kept in the memo for
        the other steps to share: an array of many dimensions or elements, an
        int of many digits, a Counter."""
        rng = self.rng
        s = self.s
        choice = rng.randrange(3)
        if choice == 0:
            dtype = np.dtype(rng.choice(self.KINDS))
            if rng.random() < 0.5:
                shape = (1,) * rng.randint(1, 64)
            else:
                shape = tuple(rng.randint(1, 7) for _ in range(rng.randint(1, 6)))
            while int(np.prod(shape)) * dtype.itemsize > 8192:
                shape = shape[:-1]
            data = pickle.dumps(np.zeros(shape, dtype), protocol=4)
            s.parts.append(data[11:-1] if data[2] == 0x95 else data[2:-1])  # without PROTO, FRAME and STOP
            s.slots += sum(1 for op, _, _ in pickletools.genops(data) if op.name == "MEMOIZE")
            self.keep("array", False)
        elif choice == 1:
            s.int(rng.getrandbits(rng.choice([200, 2000, 8000, 14000])))
            self.keep("int", True)
        else:
            self.call("collections", "Counter")
            s.op(b"}(")
            for k in range(rng.randint(1, 3000)):
                s.int(k).int(rng.randrange(-3, 10))
            s.op(b"u\x85R")
            self.keep("counter")

    def step(self):
        steps = [self.container] * 4 + [self.tuple_] * 3 + [self.append] * 4 + [self.setitem] * 2 + [
            self.additems, self.frozenset_, self.chain, self.doubling, self.copying_call, self.copying_call,
            self.uuid_with_shared_state, self.dtype_with_shared_metadata, self.colliding_keys,
            self.pairs_of_any_kind, self.argument_of_any_kind, self.costly_to_print]
        if self.rng.random() < 0.01:
            self.repeated_call()
            return
        self.rng.choice(steps)()

    def stream(self):
        for _ in range(self.rng.randint(3, 60)):
            self.step()
        if not self.memo:
            return self.s.op(b"N").end()
        self.s.op(b"(")
        hashed = self.rng.random() < 0.3
        for _ in range(self.rng.randint(1, 6)):
            entry = self.pick(hashable=True if hashed else None)
            if entry is not None:
                self.s.get(entry.slot)
        return self.s.op(b"\x91" if hashed else b"l").end()


def is_container(o):
    return (isinstance(o, (tuple, list, set, frozenset, dict, collections.deque))
            or (isinstance(o, np.dtype) and o.metadata is not None)
            or (isinstance(o, np.ndarray) and o.dtype.metadata is not None))


def children(o):
    if isinstance(o, dict):
        for key, value in o.items():
            yield key
            yield value
    elif isinstance(o, np.dtype):
        for key, value in o.metadata.items():
            yield key
            yield value
    elif isinstance(o, np.ndarray):
        yield o.dtype
    else:
        yield from o


def in_cycles(root):
    """The ids of the objects reachable from `root` that lie on a cycle
    (Tarjan's strongly connected components, without recursion)."""
    index, low, stacked, stack, cyclic = {}, {}, set(), [], set()
    frames = [(root, iter(list(children(root))))]
    index[id(root)] = low[id(root)] = 0
    stack.append(root)
    stacked.add(id(root))
    while frames:
        o, rest = frames[-1]
        child = next(rest, frames)
        if child is not frames:
            if not is_container(child):
                continue
            if id(child) not in index:
                index[id(child)] = low[id(child)] = len(index)
                stack.append(child)
                stacked.add(id(child))
                frames.append((child, iter(list(children(child)))))
            elif id(child) in stacked:
                low[id(o)] = min(low[id(o)], index[id(child)])
                if child is o:
                    cyclic.add(id(o))
            continue
        frames.pop()
        if frames:
            parent = id(frames[-1][0])
            low[parent] = min(low[parent], low[id(o)])
        if low[id(o)] == index[id(o)]:
            part = []
            while True:
                member = stack.pop()
                stacked.discard(id(member))
                part.append(id(member))
                if member is o:
                    break
            if len(part) > 1:
                cyclic.update(part)
    return cyclic


def measure(root, limit):
    """(size, depth) of the tree that hashing, comparing or printing `root`
    walks: every object counted wherever it is met, one met again on its own
    path counted once as a leaf. Counting stops past `limit`. An object on
    no cycle walks the same whatever path led to it, and is walked once."""
    if not is_container(root):
        return 1, 0
    cyclic = in_cycles(root)
    finished = {}  # id -> (size, depth), for objects on no cycle
    on_path = set()
    frames = []    # [object, children left, size, depth]
    counted = 0

    def open_(o):
        nonlocal counted
        on_path.add(id(o))
        frames.append([o, iter(list(children(o))), 1, 1])
        counted += 1

    open_(root)
    while True:
        top = frames[-1]
        child = next(top[1], top)
        if child is top:
            frames.pop()
            on_path.discard(id(top[0]))
            if id(top[0]) not in cyclic:
                finished[id(top[0])] = (top[2], top[3])
            if not frames:
                return top[2], top[3]
            parent = frames[-1]
            parent[2] += top[2]
            parent[3] = max(parent[3], top[3] + 1)
            continue
        if counted > limit:
            return counted, max(f[3] for f in frames)
        if not is_container(child) or id(child) in on_path:
            top[2] += 1
            counted += 1
        elif id(child) in finished:
            size, depth = finished[id(child)]
            top[2] += size
            top[3] = max(top[3], depth + 1)
            counted += size
        else:
            open_(child)


UNWALKED = (type, types.ModuleType, types.FunctionType, types.BuiltinFunctionType)


def held_memory(root, limit):
    """The bytes the objects reachable from `root` take, each counted once (a
    NumPy array with the data it views, a dtype with its metadata), counting
    stopped past `limit`."""
    seen, stack, total = set(), [root], 0
    while stack and total <= limit:
        o = stack.pop()
        if id(o) in seen or isinstance(o, UNWALKED):
            continue
        seen.add(id(o))
        total += sys.getsizeof(o)
        if isinstance(o, np.ndarray):
            stack += [o.dtype] + ([o.base] if o.base is not None else [])
        elif isinstance(o, np.dtype):
            if o.metadata is not None:
                total += sys.getsizeof(dict(o.metadata))  # a copy of its own
                stack += list(o.metadata.items())
        else:
            stack += gc.get_referents(o)
    return total


def counted(key):
    """Whether the loader counts `key` among keys that share a hash: not
    texts, bytes, floats, small ints, None and the booleans, whose hashes
    cannot be made to pile up."""
    return not (type(key) in (str, bytes, float, bool, type(None)) or (type(key) is int and key.bit_length() <= 60))


def most_keys_of_one_hash(root):
    """The largest number of keys of one dict or set reachable from `root`
    that share a hash, of the kinds the loader counts."""
    worst, seen, stack = 0, set(), [root]
    while stack:
        o = stack.pop()
        if id(o) in seen or not is_container(o):
            continue
        seen.add(id(o))
        if isinstance(o, (dict, set, frozenset)):
            shared = collections.Counter(hash(k) for k in o if counted(k))
            worst = max(worst, max(shared.values(), default=0))
        stack += children(o)
    return worst


def printing_time(value):
    """The longer of what repr() and str() of `value` take."""
    worst = 0.0
    for show in (repr, str):
        start = time.perf_counter()
        try:
            show(value)
        except Exception:  # too deep, digits past the interpreter's limit
            pass
        worst = max(worst, time.perf_counter() - start)
    return worst


def check_shape(data, value, slow):
    """A message if the accepted `value` is past the loader's limits, or
    prints past the budget of a payload of its size."""
    limit = expansion_limit(len(data))
    size, depth = measure(value, limit)
    if depth > MAX_DEPTH:
        return f"accepted a result nested {depth} deep"
    if size > limit:
        return f"accepted a result that walks past {limit} objects"
    keys = most_keys_of_one_hash(value)
    if keys > MAX_KEYS_PER_HASH:
        return f"accepted a dict or set of {keys} keys of one hash"
    memory = held_memory(value, memory_limit(len(data)))
    if memory > memory_limit(len(data)):
        return f"accepted a result that holds {memory} bytes"
    seconds = printing_time(value)
    if seconds > 0.05:
        allowed = 4 * print_limit(len(data)) * unit_time()
        if seconds > allowed:
            return f"accepted a result that takes {seconds:.2f} s to print ({allowed:.2f} s allowed now)"
    return None


class Stopwatch:
    """The time an input takes: the shorter of its wall-clock time, which
    other processes lengthen, and the process's CPU time, which they do not
    (nothing else runs here meanwhile)."""

    def __init__(self):
        self.wall, self.cpu = time.perf_counter(), time.process_time()
        self.paused = None

    def pause(self):
        self.paused = (time.perf_counter(), time.process_time())

    def resume(self):
        wall, cpu = self.paused
        self.wall += time.perf_counter() - wall
        self.cpu += time.process_time() - cpu

    def seconds(self):
        return min(time.perf_counter() - self.wall, time.process_time() - self.cpu)


# The loader prices printing in units of 4 ns, which tuples of small ints
# fill at a third (26 units an int); what prints four times slower than they
# do, unit for unit, at most, is priced too low. Measured against them as the
# fuzzer runs, the check holds on a machine loaded by other work.
REFERENCE = tuple(range(200)) * 500
REFERENCE_UNITS = 40 + 26 * len(REFERENCE)


def print_limit(size):
    """The loader's limit on the expanded size, in its units."""
    return 256 * size + 2**28


def unit_time():
    """What printing a unit takes now, in seconds: tuples of small ints."""
    best = float("inf")
    for _ in range(3):
        start = time.perf_counter()
        repr(REFERENCE)
        best = min(best, time.perf_counter() - start)
    return best / REFERENCE_UNITS


NUMPY_MODULES = ["numpy", "numpy.lib._datasource", "numpy.lib.npyio", "numpy.linalg", "numpy.random",
                 "numpy._core.numeric", "numpy.fft", "numpy.polynomial", "numpy.ma"]


def trusted_global(rng):
    """A global that a dotted path leads to from one of numpy's modules,
    through what they import too (os, sys, functools, ...)."""
    module = rng.choice(NUMPY_MODULES)
    found, path = importlib.import_module(module), []
    for _ in range(rng.randint(1, 3)):
        names = [n for n in dir(found) if not n.startswith("__")]
        if not names:
            break
        name = rng.choice(names)
        try:
            found = getattr(found, name)
        except Exception:
            break
        path.append(name)
    return Stream().global_(module, ".".join(path or ["ndarray"])).end()


def defined_by(o):
    return o.__name__ if isinstance(o, types.ModuleType) else getattr(o, "__module__", None)


def load_time(data, kind):
    """What loading `data` again takes."""
    if kind == "trusted":
        os.environ["TOLVAR_PICKLE_ALLOW"] = "numpy"
    watch = Stopwatch()
    try:
        deserialize_pickle(data)
    except Exception:
        pass
    finally:
        os.environ.pop("TOLVAR_PICKLE_ALLOW", None)
    return watch.seconds()


def run(seconds, seed, slow, verbose=True, last_input=None, shapes_only=False):
    prepare()
    rng = random.Random(seed)
    keep = os.open(last_input, os.O_WRONLY | os.O_CREAT, 0o644) if last_input else None
    baseline = peak_mb()
    counts = collections.Counter()
    outcomes = collections.Counter()
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        gen = Gen(rng)
        source = 2 if shapes_only else rng.randrange(11)
        if source == 10:
            data, kind = trusted_global(rng), "trusted"
        elif source == 0:
            data, kind = raw_stream(rng), "raw"
        elif source == 1:
            data, kind = (soup(rng), "soup") if rng.random() < 0.7 else (text_numbers(rng), "numbers")
        elif source in (2, 3):
            data, kind = Shapes(rng).stream(), "shape"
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
        # an accepted walk that never ends would hang here: end the process with a trace
        faulthandler.dump_traceback_later(max(30.0, 10 * slow), exit=True)
        watch = Stopwatch()
        if kind in ("soup", "numbers") and not agrees_with_pickle(data, exact=kind == "numbers"):
            print(f"BUG: loads differently from pickle.loads\ninput: {data.hex()}", file=sys.stderr)
            return 1
        if kind == "trusted":
            os.environ["TOLVAR_PICKLE_ALLOW"] = "numpy"
        try:
            back = deserialize_pickle(data)
            outcomes["loaded"] += 1
        except (SystemError, MemoryError) as e:
            print(f"BUG ({kind}): {type(e).__name__}: {e}\ninput: {data.hex()}", file=sys.stderr)
            return 1
        except Exception as e:
            os.environ.pop("TOLVAR_PICKLE_ALLOW", None)
            if kind == "value":
                print(f"BUG: a real value was refused: {type(e).__name__}: {e}\ninput: {data.hex()}",
                      file=sys.stderr)
                return 1
            outcomes[type(e).__name__] += 1
        else:
            os.environ.pop("TOLVAR_PICKLE_ALLOW", None)
            if kind == "trusted":
                if not str(defined_by(back)).startswith("numpy"):
                    print(f"BUG: TOLVAR_PICKLE_ALLOW=numpy admitted {back!r:.80} of {defined_by(back)}\n"
                          f"input: {data.hex()}", file=sys.stderr)
                    return 1
                back = None  # numpy's own objects: neither measured nor printed
            if kind == "value" and not same(back, pickle.loads(data)):
                print(f"BUG: loaded differently from pickle.loads\ninput: {data.hex()}", file=sys.stderr)
                return 1
            watch.pause()  # the walk is not the loader's time
            past = check_shape(data, back, slow)
            if past:
                print(f"BUG ({kind}): {past}\ninput: {data.hex()}", file=sys.stderr)
                return 1
            watch.resume()
            del back
        faulthandler.cancel_dump_traceback_later()
        elapsed = watch.seconds()
        limit = slow * (1 + len(data) / 2**20)
        if elapsed > limit:
            elapsed = min(elapsed, load_time(data, kind))  # a slow input, or a moment of bad luck
        if elapsed > limit:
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
    args = parse_args(__doc__, (["--slow"], dict(type=float, default=1.0, help="seconds an input may take")),
                      (["--shapes"], dict(action="store_true", help="only the shape oracle's inputs")))
    sys.exit(run(args.seconds, args.seed, args.slow, last_input=args.last_input, shapes_only=args.shapes))


if __name__ == "__main__":
    main()
