"""Values of every kind tolvar's loader for untrusted pickles admits, among
them the slowest to print that a search found, and the pickles that repeat
one of them through the memo as often as the loader admits. Shared by
bench/printing_prices.py, which searches, and the test that holds the
loader's prices to its promise: repr() and str() of what it admits within
about a second and a second per MiB of pickle.

A candidate is the stream of opcodes that pushes one value (a pickle's body,
without its protocol, frames and STOP) and the number of memo slots it
uses."""

import collections
import datetime
import decimal
import fractions
import pathlib
import pickle
import pickletools
import random
import struct
import sys
import time
import uuid

import numpy as np

from hostile_pickles import Stream

PROMISE_ALLOWANCE = 2**30  # ns: about a second
PROMISE_PER_BYTE = 2**10   # ns: about a second a MiB


def promise(size):
    """What the loader promises printing a result of a pickle of `size`
    bytes takes at most, in seconds."""
    return (PROMISE_ALLOWANCE + PROMISE_PER_BYTE * size) / 1e9


class Body:
    """The opcodes that push one value, the memo slots they use, and the
    protocol they are written in."""

    def __init__(self, data, slots, protocol=5):
        self.data, self.slots, self.protocol = data, slots, protocol


def body(value, protocol=4):
    """`value` as pickle writes it, without its protocol, frames and STOP."""
    return body_of_pickle(pickle.dumps(value, protocol=protocol))


def body_of_pickle(data):
    ops = list(pickletools.genops(data))
    parts, memoized, put = [], 0, set()
    protocol = ops[0][1] if ops[0][0].name == "PROTO" else 0
    for (op, arg, pos), nxt in zip(ops, ops[1:] + [(None, None, len(data))]):
        if op.name in ("PROTO", "FRAME", "STOP"):
            continue
        memoized += op.name == "MEMOIZE"
        if op.name in ("PUT", "BINPUT", "LONG_BINPUT"):
            put.add(arg)
        parts.append(data[pos:nxt[2]])
    return Body(b"".join(parts), memoized + len(put), max(protocol, 2) if protocol else 0)


def stream_body(build):
    """The body `build(stream)` writes."""
    s = Stream()
    build(s)
    return Body(b"".join(s.parts[1:]), s.slots)


def get(slot):
    return b"h" + bytes([slot]) if slot < 256 else b"j" + struct.pack("<I", slot)


def put(slot, protocol):
    """Stores the top in memo slot `slot`, the next one MEMOIZE numbers."""
    if protocol >= 4:
        return b"\x94"
    return b"p%d\n" % slot


def repeated(value, references, deep=0):
    """A pickle of a list holding `value` (a Body) `references` times through
    the memo: lists of two references to the one below, doubling, and a list
    of those the binary digits of `references` name; inside `deep` more
    lists, each holding the next."""
    out = [b"\x80" + bytes([value.protocol]) if value.protocol else b"", b"(" * deep, value.data,
           b"\x940" if value.protocol >= 4 else b"p%d\n0" % value.slots]
    slot = value.slots
    levels = [slot]
    for _ in range(max(references.bit_length() - 1, 0)):
        slot += 1
        out.append(b"(" + get(slot - 1) + get(slot - 1) + b"l" + put(slot, value.protocol) + b"0")
        levels.append(slot)
    out.append(b"(")
    for k, level in enumerate(levels):
        if references >> k & 1:
            out.append(get(level))
    out.append(b"l" + b"l" * deep + b".")
    return b"".join(out)


def admitted(data):
    from tolvar.serialization import deserialize_pickle
    try:
        return deserialize_pickle(data)
    except pickle.UnpicklingError:
        return None


def most_references(value, deep=0, ceiling=1 << 40):
    """The most references to `value` the loader admits, found by bisection
    (0 if it refuses one)."""
    low, high = 0, 1
    while high < ceiling and admitted(repeated(value, high, deep)) is not None:
        low, high = high, high * 2
    while low + 1 < high:
        middle = (low + high) // 2
        if admitted(repeated(value, middle, deep)) is not None:
            low = middle
        else:
            high = middle
    return low


def printing_time(result):
    """The longer of what repr() and str() of `result` take, in this
    thread's CPU time."""
    worst = 0.0
    for show in (repr, str):
        start = time.thread_time()
        try:
            show(result)
        except (ValueError, RecursionError):  # digits past the interpreter's limit
            pass
        worst = max(worst, time.thread_time() - start)
    return worst


# -------------------------------------------------------------- candidates

def widest_int(size):
    """The negative int of `size` bytes with the most decimal digits."""
    return -(1 << (8 * size - 1)) if size else 0


# The slowest doubles earlier searches found, subnormal or nearly: repr needs
# 17 digits and a long exponent.
SLOW_FLOATS = [1.2665198389453575e-308, -2.2250738585072014e-308, 2.8950704596645486e-301,
               -1.0813780386080057e-308, 1.954657905925463e+289]


def slow_floats(count=4):
    """Doubles across every exponent, random digits, the slowest by a quick
    timing of repr alone."""
    rng = random.Random(7)
    found = []
    for exponent in list(range(0, 2047, 8)) + [1, 2, 3]:
        for _ in range(2):
            bits = rng.getrandbits(1) << 63 | exponent << 52 | rng.getrandbits(52)
            x = struct.unpack("<d", struct.pack("<Q", bits))[0]
            start = time.perf_counter()
            for _ in range(200):
                repr(x)
            found.append((time.perf_counter() - start, x))
    found.sort(reverse=True)
    return [x for _, x in found[:count]]


TEXT_CHARACTERS = {
    "NUL": "\x00", "C1 control": "\x80", "line separator": "\u2028", "lone surrogate": "\ud800",
    "astral unprintable": "\U000e0000", "astral": "\U0001d54f", "ASCII": "a", "quote": "'",
}
BYTE_VALUES = {"NUL": b"\x00", "letter": b"a", "backslash": b"\\", "high": b"\xff"}


def text_body(text):
    """A text as BINUNICODE, with lone surrogates as pickle writes them."""
    data = text.encode("utf-8", "surrogatepass")
    return stream_body(lambda s: s.op((b"\x8c" + bytes([len(data)]) if len(data) < 256
                                       else b"X" + struct.pack("<I", len(data))) + data))


def long_doubles(count, dtype="g"):
    fi = np.finfo(np.dtype(dtype) if np.dtype(dtype).kind == "f" else np.dtype("g"))
    rng = np.random.default_rng(11)
    values = (fi.smallest_subnormal * rng.integers(1, 2**50, count).astype(fi.dtype)).astype(fi.dtype)
    return values


def worst_elements(dtype, count):
    """Elements of `dtype` among the slowest NumPy prints."""
    dtype = np.dtype(dtype)
    rng = np.random.default_rng(13)
    if dtype.kind == "b":
        return np.array([True, False] * (count // 2 + 1))[:count]
    if dtype.kind in "iu":
        info = np.iinfo(dtype)
        return np.full(count, info.min if dtype.kind == "i" else info.max, dtype)
    if dtype.kind == "f":
        fi = np.finfo(dtype)
        subnormal = (fi.smallest_subnormal * rng.integers(1, 2**min(fi.nmant, 50), count).astype(dtype)).astype(dtype)
        return -subnormal
    if dtype.kind == "c":
        part = worst_elements(np.dtype(f"f{dtype.itemsize // 2}"), count)
        return (part + 1j * part[::-1]).astype(dtype)
    if dtype.kind in "Mm":
        return rng.integers(-2**63 + 1, 2**63 - 1, count).view(dtype)
    if dtype.kind == "S":
        return np.full(count, b"\x01" * dtype.itemsize, dtype)
    if dtype.kind == "U":
        return np.full(count, "\U000e0000" * (dtype.itemsize // 4), dtype)
    raise ValueError(dtype)


ELEMENT_TYPES = ["?", "i1", "i2", "i4", "i8", "u1", "u2", "u4", "u8", "f2", "f4", "f8", "g", "c8", "c16", "G",
                 "M8[as]", "M8[Y]", "m8[as]", "m8[D]", "S1", "S64", "U1", "U64"]

ARRAY_SHAPES = [(1,), (2,), (1000,), (1001,), (1,) * 64, (1000,) + (1,) * 63, (6, 6, 6, 6) + (1,) * 60, (2,) * 10]

EST = datetime.timezone(-datetime.timedelta(hours=5, minutes=59, seconds=59, microseconds=999999), "E\x00" * 20)


def fraction_text(digits):
    rng = random.Random(6)
    terms = [str(rng.randrange(10 ** (digits - 1), 10**digits) | 1) for _ in range(2)]
    return stream_body(lambda s: s.global_("fractions", "Fraction").text("/".join(terms)).op(b"\x85R"))


def counter_of(values, entries=64):
    """A Counter of `entries` keys whose values are `values` in turn, each
    shared through the memo."""
    return body(collections.Counter({k: values[k % len(values)] for k in range(entries)}))


def path_of(cls, parts, text):
    return stream_body(lambda s: (s.global_("pathlib", cls).op(b"("),
                                  [s.text(text) for _ in range(parts)], s.op(b"tR")))


def candidates(search=False):
    """Every kind the loader admits: {kind: [(label, Body), ...]}; with
    `search`, doubles that a timing picks too."""
    big = random.Random(3).getrandbits(8 * 1790) | 1 << (8 * 1790 - 1)
    floats = SLOW_FLOATS + (slow_floats() if search else [])
    kinds = {
        "None": [("None", body(None))],
        "bool": [("False", body(False)), ("True", body(True))],
        "int": [(f"{n} bytes", body(widest_int(n))) for n in (1, 2, 4, 8, 16, 64, 256, 1024, 1500, 1790, 1801, 4096)]
               + [("text of 4300 digits", stream_body(lambda s: s.op(b"L" + str(-(10**4299)).encode() + b"L\n")))],
        "float": [(repr(x), body(x)) for x in floats],
        "complex": [(f"complex({floats[0]!r}, ...)", body(complex(floats[0], floats[1])))],
        "str": [(f"{name} x {n}", text_body(char * n)) for name, char in TEXT_CHARACTERS.items()
                for n in (1, 64, 4096, 65536)]
               + [("NUL and an astral character", text_body("\x00" * 4095 + "\U0001d54f"))],
        "bytes": [(f"{name} x {n}", body(b * n)) for name, b in BYTE_VALUES.items() for n in (1, 64, 4096, 65536)]
                 + [(f"{name} x {n}, protocol 2", body(b * n, 2)) for name, b in BYTE_VALUES.items() for n in (1, 4096)],
        "bytearray": [(f"{name} x {n}{', protocol 2' if protocol == 2 else ''}", body(bytearray(b * n), protocol))
                      for name, b in BYTE_VALUES.items() for n in (1, 4096) for protocol in (5, 2)],
        "memoryview": [("of 2 bytes", Body(b"\x96\x02\x00\x00\x00\x00\x00\x00\x00ab\x98", 0))],
        "list": [("[]", body([])), ("[0]", body([0])), ("[None] * 8", body([None] * 8))],
        "tuple": [("()", body(())), ("(0,)", body((0,))), ("(None,) * 8", body((None,) * 8))],
        "dict": [("{}", body({})), ("{0: 0}", body({0: 0})), ("{None: None}", body({None: None}))],
        "set": [("set()", body(set())), ("{0}", body({0})), ("{None}", body({None})),
                ("{None}, protocol 2", body({None}, 2))],
        "frozenset": [("frozenset()", body(frozenset())), ("frozenset({0})", body(frozenset({0}))),
                      ("frozenset({0}), protocol 2", body(frozenset({0}), 2))],
        "dtype": [(str(d), body(np.dtype(d))) for d in ("f8", ">U3", "M8[as]", "m8[3ms]", "S64")]
                 + [("('>f4', (2, 2))", body(np.dtype((">f4", (2, 2))))),
                    ("f8 with metadata", body(np.dtype("f8", metadata={"k": 1})))],
        "date": [("date.max", body(datetime.date.max))],
        "time": [("time.max", body(datetime.time(23, 59, 59, 999999, fold=1))),
                 ("with a timezone", body(datetime.time(23, 59, 59, 999999, tzinfo=EST, fold=1)))],
        "datetime": [("datetime.max", body(datetime.datetime(9999, 12, 31, 23, 59, 59, 999999, fold=1))),
                     ("with a timezone", body(datetime.datetime(9999, 12, 31, 23, 59, 59, 999999, tzinfo=EST)))],
        "timedelta": [("timedelta.min", body(datetime.timedelta(days=-999999999, seconds=86399,
                                                                 microseconds=999999)))],
        "timezone": [("named with NULs", body(EST)), ("utc", body(datetime.timezone.utc)),
                     ("unnamed", body(datetime.timezone(-datetime.timedelta(hours=23, microseconds=1))))],
        "Decimal": [(t[:30], body(decimal.Decimal(t))) for t in
                    ("1", "-1.234567890123456789E-999999999", "-" + "9" * 4096 + "E-3000", "-0.000001234567",
                     "-sNaN" + "9" * 100)],
        "Fraction": [("(2**62 - 1) / (2**62 + 1)", body(fractions.Fraction(2**62 - 1, 2**62 + 1))),
                     ("of 1,790-byte terms", body(fractions.Fraction(big, big - 2))),
                     ("of a text of two 4,300-digit terms", fraction_text(4300)),
                     ("of a text of two 1,000-digit terms", fraction_text(1000))],
        "UUID": [("max", body(uuid.UUID(int=2**128 - 1, is_safe=uuid.SafeUUID.safe))),
                 ("protocol 0", body_of_pickle(pickle.dumps(uuid.UUID(int=5), 0)))],
        "OrderedDict": [("{0: 0}", body(collections.OrderedDict({0: 0}))),
                        ("64 entries", body(collections.OrderedDict.fromkeys(range(64), 0)))],
        "deque": [("[0], maxlen=2**62", body(collections.deque([0], maxlen=2**62))),
                  ("[None] * 64", body(collections.deque([None] * 64)))],
        "Counter": [("{0: 0}", body(collections.Counter({0: 0}))),
                    ("1000 int entries", body(collections.Counter({k: k for k in range(1000)}))),
                    ("Decimal and a 1,790-byte int", counter_of([decimal.Decimal("1"), big])),
                    ("Fractions of 1,790-byte terms", counter_of([fractions.Fraction(big, 3), fractions.Fraction(3, big)])),
                    ("Fraction and a subnormal float", counter_of([fractions.Fraction(1, 3), 5e-324])),
                    ("Decimal and a subnormal float", counter_of([decimal.Decimal("1"), 1.2665198389453575e-308])),
                    ("long double and an int of 1,790 bytes", counter_of([np.longdouble(1.5), big]))],
    }
    for cls in ("PurePosixPath", "PureWindowsPath", "PosixPath", "WindowsPath"):
        if cls == "WindowsPath" and sys.platform != "win32":
            continue  # it cannot be made here
        kinds[cls] = [("one part", path_of(cls, 1, "a")), ("1,000 parts of NULs", path_of(cls, 1000, "\x00\x00"))]
    for dt in ELEMENT_TYPES:
        name = np.dtype(dt).name
        kinds[f"array {dt}"] = [(str(shape) if len(shape) < 5 else f"{len(shape)} dims of {int(np.prod(shape))}",
                                 body(worst_elements(dt, int(np.prod(shape))).reshape(shape), 5))
                                for shape in ARRAY_SHAPES]
        kinds[f"scalar {dt}"] = [(f"{name}", body(worst_elements(dt, 1)[0]))]
    return kinds
