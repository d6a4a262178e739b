"""Pickles (and a NumPy record) a hostile peer could send, each of which
crashed, froze or bloated a plain NumPy-aware unpickler, or an earlier
version of tolvar's loader. Shared by the loader's tests and the endpoint test that sends them
over Zenoh. Building them needs NumPy's own reconstruction helpers only to
name them: nothing here is ever unpickled with pickle.loads."""

import pickle
import random
import struct
import zlib

import numpy as np
from numpy._core.multiarray import _reconstruct, scalar

HASH_MODULUS = 2**61 - 1  # ints that differ by a multiple of it share a hash


class Reduces:
    """Pickles as the call `reduce` names (a __reduce__ tuple)."""

    def __init__(self, *reduce):
        self.reduce = reduce

    def __reduce__(self):
        return self.reduce


class Stream:
    """A protocol 4 pickle written opcode by opcode; memo slots are numbered
    as MEMOIZE numbers them."""

    def __init__(self):
        self.parts = [b"\x80\x04"]
        self.slots = 0

    def op(self, code):
        self.parts.append(code)
        return self

    def memoize(self):
        """Stores the top in the next slot; returns its number."""
        self.parts.append(b"\x94")
        self.slots += 1
        return self.slots - 1

    def get(self, slot):
        self.parts.append(b"h" + bytes([slot]) if slot < 256 else b"j" + struct.pack("<I", slot))
        return self

    def int(self, value):
        if -(2**31) <= value < 2**31:
            return self.op(b"J" + struct.pack("<i", value))
        data = value.to_bytes((value.bit_length() + 8) // 8, "little", signed=True)
        if len(data) < 256:
            return self.op(b"\x8a" + bytes([len(data)]) + data)
        return self.op(b"\x8b" + struct.pack("<I", len(data)) + data)

    def text(self, text):
        data = text.encode()
        if len(data) < 256:
            return self.op(b"\x8c" + bytes([len(data)]) + data)
        return self.op(b"X" + struct.pack("<I", len(data)) + data)

    def global_(self, module, name):
        return self.text(module).text(name).op(b"\x93")

    def end(self):
        return b"".join(self.parts) + b"."


# ------------------------------------------------------------------ NumPy

def array_state_as_list():
    # ndarray.__setstate__ takes a list too, and fills five object slots from
    # an empty one.
    return pickle.dumps(Reduces(_reconstruct, (np.ndarray, (0,), b"b"),
                                [1, (5,), np.dtype("O"), False, []]), protocol=2)


def scalar_over_an_empty_array():
    # A void scalar viewing a tiny buffer as a whole record of bytes and
    # object pointers.
    record = np.dtype([("a", "S16"), ("b", "O")])
    return pickle.dumps(Reduces(scalar, (record, np.empty(0, "b"))), protocol=2)


def scalar_without_data():
    # scalar(dtype("V2000000000")) allocates and zero-fills the item size.
    return pickle.dumps(Reduces(scalar, (np.dtype("V2000000000"),)), protocol=2)


def eight_scalars_without_data():
    return pickle.dumps([Reduces(scalar, (np.dtype("V2000000000"),))] * 8, protocol=2)


# ----------------------------------------------------- depth and expansion

def hash_of_a_shared_tuple(levels=64):
    # A set holding a tuple whose every level is (child, child) through the
    # memo: a few hundred bytes whose hash walks 2**levels nodes.
    t = (0,)
    for _ in range(levels):
        t = (t, t)
    body = pickle.dumps(t, protocol=2)[2:-1]
    return b"\x80\x02\x8f(" + body + b"\x90."


def deep_tuple_in_a_set(depth=200_000):
    # Hashing it recurses once per level, in C.
    return b"\x80\x02\x8f(K\x00" + b"\x85" * depth + b"\x90."


def segments_joined_by_calls(segments, levels, doubling=False, via="frozenset", hashed=True):
    """A tuple built in `segments` segments of `levels` levels (each a
    tuple of the one below, or with `doubling` a pair of it), every segment
    also holding what a call made of a list or dict that is filled later
    with the next segment's bottom: frozenset(L) holds none of L, nor does a
    UUID hold its state dict, but a model of the stream that let them hold
    their arguments saw a cycle there, and cut the real chain at it. Inside
    a frozenset (`hashed`), or a list."""
    s = Stream()
    top = holder = None
    for _ in range(segments + 1):
        if top is None:
            s.int(0)
        else:
            s.get(top).op(b"\x85")
            bottom = s.memoize()
            for _ in range(levels - 1):
                if doubling:
                    s.get(s.memoize()).op(b"\x86")
                else:
                    s.op(b"\x85")
            s.get(holder)
            if via == "frozenset":
                s.get(bottom).op(b"a0")
            else:
                s.text("next").get(bottom).op(b"s0")
        if via == "frozenset":
            s.global_("builtins", "frozenset").op(b"]")
            holder = s.memoize()
            s.op(b"\x85R")
        else:
            s.global_("uuid", "UUID").op(b")\x81}")
            holder = s.memoize()
            s.text("int").int(5).op(b"sb")
        s.op(b"\x86")
        top = s.memoize()
        s.op(b"]").get(top).op(b"a0")  # dropped: a list nothing holds
    s.op(b"(").get(top).op(b"\x91" if hashed else b"l")
    return s.end()


def lists_holding_each_other(count=12):
    # Printing one walks every order of the others: 12! paths.
    s = Stream()
    slots = []
    for _ in range(count):
        s.op(b"]")
        slots.append(s.memoize())
        s.op(b"0")
    for slot in slots:
        s.get(slot).op(b"(")
        for other in slots:
            if other != slot:
                s.get(other)
        s.op(b"e0")
    return s.get(slots[0]).end()


# -------------------------------------------------------- work per byte

def objects_waiting_for_their_state(count=100_000):
    # Each waits for a BUILD that never comes: a search among the waiting
    # ones at every memo store made this quadratic.
    s = Stream()
    s.global_("uuid", "UUID")
    cls = s.memoize()
    for _ in range(count):
        s.get(cls).op(b")\x81\x94")
    return s.op(b"N").end()


def fractions_sharing_their_terms(count=1000, bits=65536):
    # Each Fraction reduces its terms by their gcd, some 5 ms each.
    rng = random.Random(1)
    s = Stream()
    s.global_("fractions", "Fraction")
    cls = s.memoize()
    terms = []
    for _ in range(2):
        s.int(rng.getrandbits(bits) | 1 << (bits - 1) | 1)
        terms.append(s.memoize())
        s.op(b"0")
    s.op(b"]")
    for _ in range(count):
        s.get(cls).get(terms[0]).get(terms[1]).op(b"\x86Ra")
    return s.end()


def decimals_sharing_a_big_ints_hash(count=20, size=40_000):
    # Each Decimal put in the set is compared with the int of its hash,
    # which it converts: some 150 ms each.
    big = random.Random(2).getrandbits(8 * size) | 1 << (8 * size - 1)
    s = Stream()
    s.global_("decimal", "Decimal")
    cls = s.memoize()
    s.op(b"\x8f(").int(big)
    for k in range(1, count + 1):
        s.get(cls).text(str(hash(big) + k * HASH_MODULUS)).op(b"\x85R")
    return s.op(b"\x90").end()


def int_keys_sharing_one_hash(count=38_000):
    # Each key is compared with every key before it.
    s = Stream()
    s.op(b"\x8f(")
    for k in range(1, count + 1):
        s.int(k * HASH_MODULUS)
    return s.op(b"\x90").end()


def record_of_an_unknown_type(blocks=1024):
    """Kind 2: a compressed record of type "<f9" whose zlib stream inflates
    to `blocks` MiB of zeros (one flushed block of 1 MiB, repeated, then an
    empty last block and the checksum)."""
    z = zlib.compressobj(9)
    block = z.compress(bytes(1 << 20)) + z.flush(zlib.Z_FULL_FLUSH)
    size = blocks << 20
    checksum = (size % 65521) << 16 | 1  # Adler-32 of zeros
    stream = block[:2] + block[2:] * blocks + b"\x03\x00" + checksum.to_bytes(4, "big")
    return b"\x02\x01\x01" + (1 << 20).to_bytes(4, "little") + b"\x03<f9" + stream


NUMPY = {
    "array state as a list": array_state_as_list(),
    "scalar over an empty array": scalar_over_an_empty_array(),
    "scalar without data": scalar_without_data(),
    "eight scalars without data": eight_scalars_without_data(),
}

SHAPES = {
    "hash of a shared tuple": hash_of_a_shared_tuple(),
    "deep tuple in a set": deep_tuple_in_a_set(),
    "depth cut by calls": segments_joined_by_calls(3, 900, hashed=False),
    "deep hash cut by calls": segments_joined_by_calls(200, 900),
    "depth cut by BUILD states": segments_joined_by_calls(3, 900, via="uuid", hashed=False),
    "doubling cut by calls": segments_joined_by_calls(4, 16, doubling=True),
    "lists holding each other": lists_holding_each_other(),
}

WORK = {
    "objects waiting for their state": objects_waiting_for_their_state(),
    "Fractions sharing their terms": fractions_sharing_their_terms(),
    "Decimals sharing a big int's hash": decimals_sharing_a_big_ints_hash(),
    "int keys sharing one hash": int_keys_sharing_one_hash(),
}


# Values that their own constructors refuse: (pickle, the error's text).
INVALID_VALUES = {
    # CPython copies a date's packed state unchecked but for the month; year
    # 0 then crashes date.ctime().
    "date of year 0": (b"\x80\x04\x8c\x08datetime\x8c\x04date\x93C\x04\x00\x00\x01\x01\x85R.",
                       "year 0 is out of range"),
}


# ------------------------------------- third round: costs not yet counted

def big_int(bits, seed=4):
    return random.Random(seed).getrandbits(bits) | 1 << (bits - 1)


def pair_of(s, kind, key, value):
    """Pushes a pair that OrderedDict unpacks as (key, value), of `kind`:
    OrderedDict takes any iterable of two items."""
    if kind == "tuple":
        key(), value(), s.op(b"\x86")
    elif kind == "deque":
        s.global_("collections", "deque").op(b"](")
        key(), value(), s.op(b"e\x85R")
    elif kind == "set":
        s.op(b"\x8f(")
        key(), value(), s.op(b"\x90")
    elif kind == "frozenset":
        s.op(b"(")
        key(), value(), s.op(b"\x91")
    elif kind == "dict":  # its keys: the pair's key, then the value
        s.op(b"}(")
        key(), s.op(b"N"), value(), s.op(b"Nu")
    else:
        raise ValueError(kind)


def ordered_dict_of_pairs(keys, kind="deque", repeats=1):
    """OrderedDict(L) for L a list of pairs of `kind` whose keys `keys` push,
    each with the value 0; `repeats` > 1 builds it that often from the same
    list. A list of list or tuple pairs is what Python 2 wrote."""
    s = Stream()
    s.global_("collections", "OrderedDict")
    cls = s.memoize()
    s.op(b"](")
    for key in keys:
        pair_of(s, kind, lambda: key(s), lambda: s.int(0))
    s.op(b"e\x85")
    args = s.memoize()
    s.op(b"0]")
    for _ in range(repeats):
        s.get(cls).get(args).op(b"Ra")
    return s.end()


def decimals_sharing_a_huge_ints_hash(count=60, bits=320_000, kind="deque", repeats=1):
    # Each Decimal key is compared with the int of its hash, which it
    # converts to a Decimal: half a second each.
    big = big_int(bits)
    keys = [lambda s: s.int(big)]
    for k in range(1, count + 1):
        text = str(hash(big) + k * HASH_MODULUS)
        keys.append(lambda s, text=text: s.global_("decimal", "Decimal").text(text).op(b"\x85R"))
    return ordered_dict_of_pairs(keys, kind, repeats)


def ints_of_one_hash_as_pairs(count=40_000, kind="dict"):
    return ordered_dict_of_pairs([lambda s, k=k: s.int(k * HASH_MODULUS) for k in range(1, count + 1)], kind)


def calls_repeated_on_one_argument(callable_, argument, repeats, state=None):
    """A list of callable_(*argument) made `repeats` times through the memo
    (then given the BUILD `state`, if any): `argument` and `state` push the
    argument tuple and the state once."""
    s = Stream()
    s.global_(*callable_)
    cls = s.memoize()
    argument(s)
    args = s.memoize()
    if state:
        state(s)
        state = s.memoize()
    s.op(b"0]")
    get = lambda slot: b"j" + struct.pack("<I", slot)  # noqa: E731 - five bytes: the stream's limits grow with it
    repeat = get(cls) + get(args) + b"R" + (get(state) + b"b" if state is not None else b"")
    for start in range(0, repeats, 1000):
        s.op(b"(" + repeat * min(1000, repeats - start) + b"e")
    return s.end()


def pairs_list(s, count=256):
    s.op(b"](")
    for k in range(count):
        s.int(k).op(b"N\x86")
    s.op(b"e\x85")


def texts_list(s, count=400, as_tuple=False):
    s.op(b"(")
    for k in range(count):
        s.text(f"t{k}")
    s.op(b"t" if as_tuple else b"l\x85")


def ordered_dicts_of_one_list(repeats=100_000, pairs=256):
    # each OrderedDict(L) copies L's pairs: 21 KB a time for 256
    return calls_repeated_on_one_argument(("collections", "OrderedDict"), lambda s: pairs_list(s, pairs), repeats)


# As many copies of 400 texts as the limits on expansion and on hashing once
# let through.
TEXT_COPIES = {"set": 10_000, "Counter": 4_500, "deque": 100_000, "PurePosixPath": 100_000}


def copies_of_texts(kind, repeats=None, count=400):
    """set, deque, Counter or PurePosixPath of the same `count` texts, again and again."""
    repeats = repeats or TEXT_COPIES[kind]
    if kind == "Counter":
        def argument(s):
            s.op(b"}(")
            for k in range(count):
                s.text(f"t{k}").int(1)
            s.op(b"u\x85")
        return calls_repeated_on_one_argument(("collections", "Counter"), argument, repeats)
    module = {"set": "builtins", "deque": "collections", "PurePosixPath": "pathlib"}[kind]
    return calls_repeated_on_one_argument(
        (module, kind), lambda s: texts_list(s, count, as_tuple=kind == "PurePosixPath"), repeats)


def large_copies():
    """Calls repeated a few dozen times on one large argument: each copies
    100,000 items, 3 to 10 MB a time."""
    return {"OrderedDict of 100,000 pairs": ordered_dicts_of_one_list(30, 100_000),
            **{f"{kind} of 100,000 texts": copies_of_texts(kind, 30, 100_000) for kind in TEXT_COPIES},
            "dtype of 100,000 metadata keys": dtypes_sharing_metadata(100_000, 30)}


def dtypes_sharing_metadata(keys=556, repeats=60_000):
    # numpy.dtype's constructor copies the metadata dict that NumPy's own
    # pickles share between the dtypes that name it
    def state(s):
        s.op(b"(").int(4).text("<").op(b"NNN").int(-1).int(-1).int(0).op(b"}(")
        for k in range(keys):
            s.int(k).op(b"N")
        s.op(b"ut")
    return calls_repeated_on_one_argument(("numpy", "dtype"), lambda s: s.text("f8").op(b"\x89\x88\x87"), repeats,
                                          state)


def array_of_64_dimensions(s):
    """Pushes np.zeros((1,) * 64), as protocol 4 pickles it."""
    s.global_("numpy._core.multiarray", "_reconstruct").global_("numpy", "ndarray").int(0).op(b"\x85")
    s.op(b"C\x01b\x87R(").int(1).op(b"(" + b"K\x01" * 64 + b"t")
    s.global_("numpy", "dtype").text("f8").op(b"\x89\x88\x87R(").int(3).text("<").op(b"NNN").int(-1).int(-1)
    s.int(0).op(b"tb\x89C\x08" + bytes(8) + b"tb")


def doubled(s, slot, levels):
    """Pushes a pair of pairs ... of the memo's `slot`: 2**levels references."""
    for _ in range(levels):
        s.get(slot).get(slot).op(b"\x86")
        slot = s.memoize()
        s.op(b"0")
    return s.get(slot)


def shared_array_of_64_dimensions(levels=15, copies=1, size=0):
    """`copies` x 2**levels references to one array: cheap to build, 0.1 ms
    each to print; padded to `size` bytes by a bytes object beside it."""
    s = Stream()
    array_of_64_dimensions(s)
    array = s.memoize()
    s.op(b"0")
    top = doubled(s, array, levels)
    if copies > 1:
        top = s.memoize()
        s.op(b"0(")
        for _ in range(copies):
            s.get(top)
        s.op(b"l")
    if size:
        pad = size - len(s.end()) - 6
        s.op(b"B" + pad.to_bytes(4, "little") + bytes(pad) + b"\x86")
    return s.end()


def counter_of_shared_big_values(entries=88_000, bits=14_000):
    # printing converts each value to decimal, quadratic in its size, and
    # sorts them first
    s = Stream()
    s.int(big_int(bits))
    value = s.memoize()
    s.op(b"0").global_("collections", "Counter").op(b")R(")
    for k in range(entries):
        s.int(k).get(value)
    return s.op(b"u").end()


def shared_big_int(references=20_000, bits=14_000):
    # printing converts it to decimal again at each reference, 0.2 ms each
    s = Stream()
    s.int(big_int(bits))
    value = s.memoize()
    s.op(b"0(")
    for _ in range(references):
        s.get(value)
    return s.op(b"l").end()


def trusted_module_reaching_os():
    # protocol 4 names nested objects by a dotted path, which getattr()
    # follows from numpy.lib._datasource into the os module it imports
    return Stream().global_("numpy.lib._datasource", "os.getpid").op(b")R").end()


# Costs an earlier loader did not count, each accepted by it: keys of one hash
# as pairs of other kinds, calls repeated through the memo, printing.
UNCOUNTED = {
    "Decimal keys of one hash as deque pairs": decimals_sharing_a_huge_ints_hash(),
    "int keys of one hash as dict pairs": ints_of_one_hash_as_pairs(),
    "OrderedDicts of one list of pairs": ordered_dicts_of_one_list(),
    "deques of one list of 100,000 texts": copies_of_texts("deque", 30, 100_000),
    "dtypes sharing 100,000 metadata keys": dtypes_sharing_metadata(100_000, 30),
    "shared array of 64 dimensions": shared_array_of_64_dimensions(),
    "Counter of shared big values": counter_of_shared_big_values(),
}



# ------------------------------------ fourth round: printing priced too low

def shared_long_double_array(count=1000, references=338):
    # NumPy prints a long double near the smallest normal by Dragon4 on
    # numbers of 16,000 bits: some 0.1 ms each
    tiny = np.finfo(np.longdouble).tiny
    array = tiny * (1 + np.random.default_rng(5).random(count).astype(np.longdouble))
    return pickle.dumps([array] * references, protocol=5)


def shared_long_double_scalar(references=154_831):
    return pickle.dumps([np.finfo(np.longdouble).tiny * np.longdouble(1.2345)] * references, protocol=5)


def fraction_of_a_text(references=32_651, digits=4300):
    # Fraction("n/d"), as Python 3.11 and older pickle it: printing converts
    # both terms to decimal again at each reference
    rng = random.Random(6)
    terms = [str(rng.randrange(10 ** (digits - 1), 10**digits) | 1) for _ in range(2)]
    s = Stream()
    s.global_("fractions", "Fraction").text("/".join(terms)).op(b"\x85R")
    value = s.memoize()
    s.op(b"(")
    for _ in range(references):
        s.get(value)
    return s.op(b"l").end()


def counter_holding_itself(entries=50_000):
    # Counter's repr prints a fresh dict of itself, which Python's guard
    # against printing an object inside itself never meets
    s = Stream()
    s.global_("collections", "Counter").op(b")R")
    counter = s.memoize()
    s.op(b"(").text("x").get(counter)
    for k in range(entries):
        s.int(k).int(k)
    return s.op(b"u").end()


def shared_escaped_bytes(length=250, levels=19):
    # repr writes each NUL byte as four characters
    s = Stream()
    s.op(b"C" + bytes([length]) + bytes(length))
    return doubled(s, s.memoize(), levels).end()


def counter_of_decimals_and_a_big_int(entries=32, size=40_000):
    # sorting its values compares each Decimal with the int, converting the
    # int each time
    s = Stream()
    s.int(big_int(8 * size))
    big = s.memoize()
    s.op(b"0").global_("decimal", "Decimal").text("1").op(b"\x85R")
    one = s.memoize()
    s.op(b"0").global_("collections", "Counter").op(b")R(")
    for k in range(entries):
        s.int(k).get(big if k % 2 else one)
    return s.op(b"u").end()


def lists_deep_around_a_shared_list(levels=21, depth=970):
    # each [0] printed looks for itself among the lists being printed around
    # it, and each level copies its text again
    s = Stream()
    s.op(b"(" * (depth - levels - 1) + b"(").int(0).op(b"l")
    top = doubled(s, s.memoize(), levels)
    return top.op(b"l" * (depth - levels - 1)).end()


PRINTING = {
    "shared long double array": shared_long_double_array(),
    "shared long double scalar": shared_long_double_scalar(),
    "Fraction of a text": fraction_of_a_text(),
    "Counter holding itself": counter_holding_itself(),
    "shared escaped bytes": shared_escaped_bytes(),
    "Counter of Decimals and a big int": counter_of_decimals_and_a_big_int(),
    "Counter of Decimals and a bigger int": counter_of_decimals_and_a_big_int(64, 100_000),
    "array of 64 dimensions at 2^13": shared_array_of_64_dimensions(13),
    "lists 970 deep around a shared list": lists_deep_around_a_shared_list(),
}

# Each refused with pickle.UnpicklingError ("refusing ...").
ATTACKS = {**NUMPY, **SHAPES, **WORK, **UNCOUNTED, **PRINTING}
