"""The loader for untrusted pickles (deserialize_pickle and every kind of the
automatic codec that carries a pickle): what it rebuilds, faithfully, at
every protocol; what it refuses, quickly and without building much; and
TOLVAR_PICKLE_ALLOW, which hands trusted modules to pickle's own rules."""

import collections
import copyreg
import datetime
import math
import os
import pickle
import random
import struct
import time
import tracemalloc
import uuid
from decimal import Decimal
from fractions import Fraction
from pathlib import PosixPath, PurePosixPath, PureWindowsPath

import numpy as np
import pytest
from numpy._core.multiarray import _reconstruct, scalar
from numpy._core.numeric import _frombuffer

import hostile_pickles
import pickle_trusted
from hostile_pickles import Reduces, Stream
from tolvar.serialization import SerializationType, deserialize_auto, deserialize_pickle, serialize_auto

PROTOCOLS = range(pickle.HIGHEST_PROTOCOL + 1)


@pytest.fixture(autouse=True)
def untrusted(monkeypatch):
    monkeypatch.delenv("TOLVAR_PICKLE_ALLOW", raising=False)


def refused(data, match=None, seconds=0.1):
    """Loads `data` expecting UnpicklingError, within `seconds` of work and
    100 MB. The work is this thread's CPU time, which other processes do not
    lengthen as they do the wall-clock time."""
    tracemalloc.start()
    start = time.thread_time()
    try:
        with pytest.raises(pickle.UnpicklingError, match=match):
            deserialize_pickle(data)
    finally:
        elapsed = time.thread_time() - start
        peak = tracemalloc.get_traced_memory()[1]
        tracemalloc.stop()
    assert elapsed < seconds and peak < 100 * 2**20, (elapsed, peak)


def same_array(back, original, layout=None):
    """`back` equals `original`, with the memory layout of `layout` (the
    array pickle.loads gives) when there is one."""
    expected = (layout if layout is not None else original).dtype
    assert type(back) is np.ndarray and back.dtype == expected and back.dtype.str == expected.str
    assert back.dtype.metadata == expected.metadata
    assert back.shape == original.shape and np.array_equal(back, original)
    if layout is not None:
        assert back.flags.c_contiguous == layout.flags.c_contiguous
        assert back.flags.f_contiguous == layout.flags.f_contiguous
        assert back.flags.writeable == layout.flags.writeable


# ------------------------------------------------------------------- builtins

def test_restricted_loader_runs_nothing(tmp_path):
    marker = tmp_path / "ran"
    for module, name in (("os", "system"), ("builtins", "exec"), ("builtins", "getattr"),
                         ("subprocess", "Popen"), ("builtins", "eval")):
        evil = f"c{module}\n{name}\n(S'touch {marker}'\ntR.".encode()
        refused(evil, f"'{module}.{name}'")
    # names computed at load time are judged as they are loaded
    refused(b"\x80\x04\x8c\x02osq\x00\x8c\x06systemq\x01h\x00h\x01\x93.", "'os.system'")
    # allow-list callables called with what their pickles never carry
    refused(b"cbuiltins\nset\n(K\x05tR.", "set")
    refused(b"c_codecs\nencode\n(X\x01\x00\x00\x00xX\x04\x00\x00\x00zlibtR.", "_codecs.encode")
    refused(b"ccopyreg\n_reconstructor\n(S'touch'\ntR.", "_reconstructor")
    assert not marker.exists()
    assert math.isnan(deserialize_pickle(pickle.dumps(float("nan"))))


@pytest.mark.parametrize("pickled, message", [
    (b"\x80\x02K\x01r\x72\x75\xbf\x0a.", "memo index 180319602 is out of range"),
    (b"\x80\x02K\x01q\xc8.", "memo index 200 is out of range"),
    (b"(K\x01p99999999999\n.", "memo index 99999999999 is out of range"),
    (b"\x80\x02Np2_00_000_000\n.", "memo index 2_00_000_000 is out of range"),
    (b"\x80\x02Np+100000000\n.", "memo index \\+100000000 is out of range"),
    (b"\x80\x02Np 100000000\n.", "memo index  100000000 is out of range"),
    (b"\x80\x05\x96\x00\x00\x00\x00\x02\x00\x00\x00abc.", "pickle data was truncated"),
    (b"\x80\x05\x8e\xff\xff\xff\xff\xff\xff\xff\x7fabc.", "pickle data was truncated"),
    (b"\x80\x04B\xff\xff\xff\x7fabc.", "pickle data was truncated"),
])
def test_pickle_numbers_cannot_claim_memory(pickled, message):
    refused(pickled, message)


@pytest.mark.parametrize("pickled, message", [
    # a frame of 2 bytes that the BYTEARRAY8 after it runs out of
    (bytes.fromhex("8005950200000000000000960200000000000000787994"), "end of frame"),
    (bytes.fromhex("80059502000000000000008c0178") + b".", "end of frame"),
    (bytes.fromhex("8005950a0000000000000095010000000000000029") + b".", "new frame"),
    (bytes.fromhex("800595ff00000000000000") + b").", "truncated"),
])
def test_malformed_frames_are_refused(pickled, message):
    refused(pickled, message)


@pytest.mark.parametrize("protocol", PROTOCOLS)
def test_every_protocol_loads(protocol):
    value = {"list": list(range(300)), "text": "é" * 300, "bytes": bytes(70000), "empty": b"",
             "nested": [(1.5, None, True), {"k": -2**70}], "set": {1, 2}, "frozen": frozenset("ab"),
             "complex": 1 - 2j, "array": bytearray(b"\x00\xff"), "big": 10**40, "small": -5}
    data = pickle.dumps(value, protocol=protocol)
    back = deserialize_pickle(data)
    assert back == value and all(type(back[k]) is type(value[k]) for k in value)
    assert deserialize_pickle(bytearray(data)) == deserialize_pickle(memoryview(data)) == value
    big = np.arange(100_000, dtype="<f8").reshape(1000, 100)
    same_array(deserialize_pickle(pickle.dumps(big, protocol=protocol)), big)


@pytest.mark.parametrize("pickled, error", [
    (b"", EOFError), (b"\x80\x05", EOFError), (b"\x80\x05garbage", pickle.UnpicklingError),
    (b"\xff", pickle.UnpicklingError), (b"K\x01K\x02t.", pickle.UnpicklingError),
    (b"(K\x01d.", pickle.UnpicklingError), (b"\x80\x06N.", ValueError), (b"h\x05.", pickle.UnpicklingError),
    (b"I12x\n.", ValueError), (b"F1.5e\n.", ValueError), (b"S'abc\n.", pickle.UnpicklingError),
    (b"\x80\x05\x97.", pickle.UnpicklingError), (b"P1\n.", pickle.UnpicklingError),
    (b"\x8c\x01x\x8c\x01y\x86\x93.", pickle.UnpicklingError),
])
def test_malformed_streams_fail_as_pickle_loads_fails(pickled, error):
    with pytest.raises(error):
        pickle.loads(pickled)
    with pytest.raises(error):
        deserialize_pickle(pickled)


def test_opcodes_of_every_era_read_as_pickle_loads_reads_them():
    # protocol 0 texts, Python 2 strings, old-style instances of trusted
    # classes aside: every opcode that builds a builtin value
    streams = [b"I01\nI00\nI-12\nL123456789012345678901234567890L\nF-1.25e3\n\x87.",
               b"(S'a\\x00\\'b'\nU\x02cdT\x01\x00\x00\x00eVx\\u20acy\nl.",
               b"\x80\x02\x8a\x09\x00\x00\x00\x00\x00\x00\x00\x00\x80\x8b\x01\x00\x00\x00\xffG@\t!\xfbTD-\x18\x86.",
               b"\x80\x04\x8f(K\x01K\x02\x90(K\x03K\x04\x91\x86.",
               b"(dp0\nVa\np1\n(lp2\nI1\naI2\nasg1\ng2\ns.",
               b"\x80\x02]q\x00(K\x01h\x00e2.",
               b"\x80\x04N(K\x011K\x02.",
               b"\x80\x02K\x05(u(e(\x90."]  # nothing added: the target is never looked at
    for stream in streams:
        expected, back = pickle.loads(stream), deserialize_pickle(stream)
        assert repr(back) == repr(expected), stream
    view = deserialize_pickle(b"\x80\x05\x96\x02\x00\x00\x00\x00\x00\x00\x00ab\x98.")
    assert type(view) is memoryview and view.readonly and view.tobytes() == b"ab"


def outcome(load, data):
    """What `load` makes of `data`: the value's type and repr, or the
    exception's type and text."""
    try:
        value = load(data)
    except Exception as e:
        return type(e), str(e)
    return type(value), repr(value)


# Protocol 0's text numbers, as CPython's unpickler reads them: strtol first
# (base 0, leading blanks, an embedded NUL ending the text), a bool for two
# characters it reads as 0 or 1, Python's int() when strtol stops short, and
# an empty line cut short.
TEXT_NUMBERS = [b"I0\n", b"I1\n", b"I00\n", b"I01\n", b"I-0\n", b"I+1\n", b"I+0\n", b"I 1\n", b"I 0\n", b"I\t1\n",
                b"I0\x00\n", b"I1\x00\n", b"I\x00\n", b"I\n", b"I \n", b"I-1\n", b"I2\n", b"I010\n", b"I0x1\n",
                b"I0x\n", b"I0b1\n", b"I1 \n", b"I 01\n", b"I1_0\n", b"I1\r\n", b"I12x\n", b"I00\x00x\n",
                b"I99999999999999999999\n", b"I-99999999999999999999\n", b"L\n", b"LL\n", b"L1L\n", b"L 7L\n",
                b"F\n", b"F \n", b"F1\n", b"F1e400\n", b"F1.5x\n"]


@pytest.mark.parametrize("line", TEXT_NUMBERS, ids=repr)
def test_text_numbers_read_as_pickle_loads_reads_them(line):
    assert outcome(deserialize_pickle, line + b".") == outcome(pickle.loads, line + b".")


def test_memo_numbering_follows_pickle_loads():
    # a stray large index first, then MEMOIZE numbering up to it and past
    stream = (b"\x80\x04X\x03\x00\x00\x00farr\xb8\x0b\x00\x000" + b"K\x01\x940" * 3100
              + b"(j\xb8\x0b\x00\x00j\x01\x00\x00\x00h\x05K\x02\x94j\xb8\x0b\x00\x00t.")
    assert deserialize_pickle(stream) == pickle.loads(stream)


def test_cycles_and_sharing_come_back_as_they_were():
    loop = []
    loop.append(loop)
    back = deserialize_pickle(pickle.dumps(loop, protocol=5))
    assert back[0] is back
    shared = [1, 2]
    back = deserialize_pickle(pickle.dumps({"a": shared, "b": (shared, shared)}, protocol=2))
    assert back["a"] is back["b"][0] is back["b"][1]


# ---------------------------------------------------------------------- NumPy

ARRAYS = [
    np.arange(24, dtype="<f4").reshape(2, 3, 4),
    np.arange(10, dtype=">i4"),
    np.array([True, False]),
    np.ones((2, 2), dtype=np.complex64),
    np.arange(6).astype("M8[s]"),
    np.arange(4).astype("m8[5ms]"),
    np.array([b"ab", b"c"]),
    np.array(["ab", "çé"]),
    np.array(["x"], dtype=">U2"),
    np.array(3.5),
    np.zeros((0, 4), dtype="u2"),
    np.asfortranarray(np.arange(12.0).reshape(3, 4)),
    np.arange(10)[::3],
    np.arange(24, dtype=np.int16).reshape(2, 3, 4).transpose(1, 0, 2),
    np.arange(5, dtype=np.float16),
    np.arange(3, dtype=np.longdouble),
    np.arange(100_000, dtype="<f8"),
]

SCALARS = [
    np.float32(1.5), np.float64(-0.0), np.int64(-7), np.uint8(200), np.bool_(True),
    np.complex128(1 + 2j), np.float16(0.5), np.longdouble(2.5), np.int8(-1),
    np.datetime64("2024-01-01T12:00", "s"), np.timedelta64(5, "ms"), np.datetime64("NaT", "s"),
    np.str_("héllo"), np.bytes_(b"ab\x00"),
]

DTYPES = ["f8", ">i4", "?", "<U3", ">U3", "S5", "c8", "M8[5s]", "m8", "M8[D]", ">f2", "S", ("f4", (2, 2)),
          ("<i2", (3,))]


@pytest.mark.parametrize("protocol", PROTOCOLS)
@pytest.mark.parametrize("array", ARRAYS, ids=lambda a: f"{a.dtype.str}{a.shape}")
def test_arrays_are_rebuilt_as_numpy_rebuilds_them(array, protocol):
    data = pickle.dumps(array, protocol=protocol)
    back = deserialize_pickle(data)
    same_array(back, array, pickle.loads(data))
    if back.size:
        back.flat[0] = back.flat[-1]  # it owns or shares memory it may write


def test_read_only_arrays_stay_read_only():
    array = np.arange(4.0)
    array.flags.writeable = False
    for protocol in (2, 5):
        data = pickle.dumps(array, protocol=protocol)
        assert deserialize_pickle(data).flags.writeable == pickle.loads(data).flags.writeable


@pytest.mark.parametrize("protocol", PROTOCOLS)
@pytest.mark.parametrize("value", SCALARS, ids=repr)
def test_scalars_are_rebuilt(value, protocol):
    data = pickle.dumps(value, protocol=protocol)
    back, theirs = deserialize_pickle(data), pickle.loads(data)
    assert type(back) is type(value) and back.dtype == theirs.dtype and repr(back) == repr(theirs)


@pytest.mark.parametrize("protocol", PROTOCOLS)
@pytest.mark.parametrize("text", DTYPES, ids=str)
def test_dtypes_are_rebuilt(text, protocol):
    for original in (np.dtype(text), np.dtype(text, metadata={"unit": "m"})):
        back = deserialize_pickle(pickle.dumps(original, protocol=protocol))
        assert back == original and back.str == original.str and back.metadata == original.metadata
        assert back.flags == original.flags


def respell(data):
    """The same pickle as NumPy 1.x writes it: modules numpy.core.*."""
    if data[2:3] == b"\x95":  # protocol 5's frame, whose length would change
        data = data[:2] + data[11:]
    for new, old in ((b"numpy._core.multiarray", b"numpy.core.multiarray"),
                     (b"numpy._core.numeric", b"numpy.core.numeric")):
        data = data.replace(new + b"\n", old + b"\n")
        data = data.replace(bytes([0x8c, len(new)]) + new, bytes([0x8c, len(old)]) + old)
    return data


@pytest.mark.parametrize("protocol", [0, 2, 5])
def test_older_numpy_spellings(protocol):
    for value in (np.arange(6.0).reshape(2, 3), np.asfortranarray(np.ones((2, 2))), np.float32(2.5),
                  np.arange(5)[::2]):
        data = respell(pickle.dumps(value, protocol=protocol))
        assert b"numpy.core." in data and b"numpy._core" not in data
        back = deserialize_pickle(data)
        if isinstance(value, np.ndarray):
            same_array(back, value)
        else:
            assert type(back) is type(value) and back == value


def states_numpy_never_writes():
    """Each dtype of DTYPES as NumPy pickles it, with one part of its call or
    state changed to what NumPy never writes: (name, pickle)."""
    for text in DTYPES:
        dtype = np.dtype(text)
        call, args, state = dtype.__reduce__()
        variants = {"align": (args[0], True, True), "no copy": (args[0], False, False)}
        changes = {f"flags {flags}": (7, flags) for flags in (1, 8, 16, 63, 241) if flags != dtype.flags}
        never = "<>=" if state[1] == "|" else "|="  # NumPy writes both orders of the others
        changes.update({f"order {order!r}": (1, order) for order in never})
        changes.update({"item size": (5, state[5] + 1), "alignment": (6, state[6] + 1 if state[6] > 0 else 4)})
        if len(state) == 8:
            changes["version 4"] = (0, 4)
        else:
            changes["version 3"] = (0, 3)
        for name, changed in variants.items():
            yield f"{text} {name}", pickle.dumps(Reduces(call, changed, state), protocol=2)
        for name, (at, value) in changes.items():
            yield f"{text} {name}", pickle.dumps(Reduces(call, args, state[:at] + (value,) + state[at + 1:]), protocol=2)
        if len(state) == 8:
            yield f"{text} version 4 without metadata", pickle.dumps(Reduces(call, args, (4,) + state[1:] + (None,)), 2)
        if dtype.kind in "Mm":
            unit = state[8][1]
            yield f"{text} unit events", pickle.dumps(Reduces(call, args, state[:8] + ((None, unit[:2] + (1, 2)),)), 2)


@pytest.mark.parametrize("name, data", list(states_numpy_never_writes()), ids=lambda v: v if isinstance(v, str) else "")
def test_dtype_states_numpy_never_writes_are_refused(name, data):
    # NumPy's __setstate__ would set them (flags that claim float elements
    # are object references, a byte order an int16 cannot have); and a call
    # without copy would hand NumPy's own float64 to BUILD
    refused(data, "NumPy")
    assert np.dtype("f8").byteorder == "="


def test_python_2_names_only_below_protocol_3():
    # pickle.loads maps __builtin__ and copy_reg to their Python 3 names only
    # in pickles of protocols 0 to 2
    for protocol in range(6):
        data = pickle.dumps({1}, protocol=2).replace(b"builtins", b"__builtin__")
        data = bytes([data[0], protocol]) + data[2:]
        if protocol < 3:
            assert deserialize_pickle(data) == pickle.loads(data) == {1}
        else:
            with pytest.raises(ModuleNotFoundError):
                pickle.loads(data)
            refused(data, "'__builtin__.set'")
    # and UserDict's OrderedDict as pickle.loads reads it
    data = b"\x80\x02cUserDict\nOrderedDict\n)R."
    assert deserialize_pickle(data) == pickle.loads(data) == collections.OrderedDict()


def array_with_state(state, protocol=2):
    return pickle.dumps(Reduces(_reconstruct, (np.ndarray, (0,), b"b"), state), protocol=protocol)


def dtype_with_state(text, state):
    return pickle.dumps(Reduces(np.dtype, (text, False, True), state), protocol=2)


F8 = np.dtype("f8")
PLAIN = (3, "<", None, None, None, -1, -1, 0)

HOSTILE_NUMPY = {
    **hostile_pickles.NUMPY,
    "object array": array_with_state((1, (3,), np.dtype("O"), False, [1, 2, 3])),
    "object array as NumPy writes it": pickle.dumps(np.array([1, None], dtype=object), protocol=5),
    "structured array": pickle.dumps(np.zeros(2, dtype=[("a", "<i4"), ("b", "<f8")]), protocol=5),
    "void dtype": pickle.dumps(np.dtype("V8"), protocol=2),
    "subarray dtype of objects": pickle.dumps(np.dtype(("O", (2,))), protocol=2),
    "text dtype of NumPy 2": pickle.dumps(np.array(["a"], dtype=np.dtypes.StringDType()), protocol=5),
    "plain state as a list": array_with_state([1, (3,), F8, False, bytes(24)]),
    "data too short": array_with_state((1, (3,), F8, False, bytes(16))),
    "data too long": array_with_state((1, (3,), F8, False, bytes(32))),
    "data missing": array_with_state((1, (3,), F8, False, None)),
    "negative size": array_with_state((1, (-1,), F8, False, b"")),
    "size past memory": array_with_state((1, (2**62, 4), F8, False, b"")),
    "zero size hiding a huge one": array_with_state((1, (0, 2**62), F8, False, b"")),
    "shape as a list": array_with_state((1, [3], F8, False, bytes(24))),
    "order flag of 2": array_with_state((1, (1,), F8, 2, bytes(8))),
    "array state of version 7": array_with_state((7, (1,), F8, False, bytes(8))),
    "array state set twice": array_with_state((1, (1,), F8, False, bytes(8)))[:-1] + b"}b.",
    "_frombuffer short": pickle.dumps(Reduces(_frombuffer, (bytearray(8), F8, (2,), "C")), 5),
    "_frombuffer of a text": pickle.dumps(Reduces(_frombuffer, ("x" * 8, F8, (1,), "C")), 5),
    "_frombuffer in K order without axes": pickle.dumps(Reduces(_frombuffer, (bytearray(8), F8, (1,), "K")), 5),
    "_frombuffer with repeated axes": pickle.dumps(Reduces(_frombuffer, (bytearray(16), F8, (1, 2), "K", (0, 0))), 5),
    "_frombuffer of objects": pickle.dumps(Reduces(_frombuffer, (bytearray(8), np.dtype("O"), (1,), "C")), 5),
    "_reconstruct of a non-empty shape": pickle.dumps(Reduces(_reconstruct, (np.ndarray, (2 * 10**9,), b"O")), 2),
    "_reconstruct of a subclass": pickle.dumps(Reduces(_reconstruct, (np.matrix, (0,), b"b")), 2),
    "ndarray called": pickle.dumps(Reduces(np.ndarray, ((1,), np.dtype("O"), b"AAAAAAAA")), 2),
    "dtype state as a list": dtype_with_state("f8", list(PLAIN)),
    "dtype of objects": dtype_with_state("O8", (3, "|", None, None, None, -1, -1, 63)),
    "datetime dtype without its unit": dtype_with_state("m8", (3, "<", None, None, None, -1, -1, 0)),
    "datetime dtype without its unit, version 4": dtype_with_state("m8", (4, "<", None, None, None, -1, -1, 0, 5)),
    "datetime dtype of an unknown unit": dtype_with_state("M8", (4, "<", None, None, None, -1, -1, 0, (None, (b"xx", 1, 1, 1)))),
    "text dtype past the item limit": dtype_with_state("U999999999999", (3, "<", None, None, None, 4 * 999999999999, 4, 8)),
    "text dtype whose size disagrees": dtype_with_state("U3", (3, "<", None, None, None, 8, 4, 8)),
    "dtype of an unknown size": dtype_with_state("f3", PLAIN),
    "dtype state of version 2": dtype_with_state("f8", (2, "<", None, None, None, -1, -1, 0)),
    "dtype of another byte order": dtype_with_state("f8", (3, "?", None, None, None, -1, -1, 0)),
    "structured dtype state": dtype_with_state("V8", (3, "|", None, ("a",), {"a": (F8, 0)}, 8, 1, 16)),
    "scalar of objects": pickle.dumps(Reduces(scalar, (np.dtype("O"), 5)), 2),
    "scalar data too long": pickle.dumps(Reduces(scalar, (np.dtype("f4"), bytes(8))), 2),
    "scalar of a subarray": pickle.dumps(Reduces(scalar, (np.dtype(("f4", (2,))), bytes(8))), 2),
    "text scalar of no character": pickle.dumps(Reduces(scalar, (np.dtype("<U1"), b"\xff\xff\x11\x00")), 2),
    # placeholders for objects whose state comes later, used before it comes
    "dtype in a list before its state":
        b"\x80\x02]q\x00cnumpy\ndtype\nX\x02\x00\x00\x00f8\x89\x88\x87Rq\x01h\x00h\x01a0"
        b"(K\x03X\x01\x00\x00\x00<NNNJ\xff\xff\xff\xffJ\xff\xff\xff\xffK\x00tb0h\x00.",
    "dtype without its state": b"\x80\x02cnumpy\ndtype\nX\x02\x00\x00\x00f8\x89\x88\x87R.",
    "dtype state naming itself":
        b"\x80\x02cnumpy\ndtype\nX\x02\x00\x00\x00f8\x89\x88\x87Rq\x00(K\x03h\x00NNNJ\xff\xff\xff\xff"
        b"J\xff\xff\xff\xffK\x00tb.",
}


@pytest.mark.parametrize("name", HOSTILE_NUMPY)
def test_hostile_numpy_pickles_are_refused(name):
    refused(HOSTILE_NUMPY[name])


def test_each_attack_through_the_automatic_codec():
    for data in hostile_pickles.ATTACKS.values():
        for kind in (1, 4, 5, 6, 11):
            with pytest.raises(pickle.UnpicklingError):
                deserialize_auto(bytes([kind]) + data)


# ----------------------------------------------------- depth and expansion

def tuple_chain(depth):
    return b"\x80\x02]K\x00" + b"\x85" * depth + b"a."


def shared_tuple(levels):
    t = (0,)
    for _ in range(levels):
        t = (t, t)
    return pickle.dumps(t, protocol=2)


def lists_grown_after_use(levels=64):
    # empty lists first, each filled later with two references to the one
    # before: 2**levels paths that a comparison walks
    put = lambda k: b"r" + struct.pack("<I", k)
    get = lambda k: b"j" + struct.pack("<I", k)
    out = [b"\x80\x02"] + [b"]" + put(k) + b"0" for k in range(levels)]
    out += [get(k) + get(k - 1) + b"a" + get(k - 1) + b"a0" for k in range(1, levels)]
    return b"".join(out) + get(levels - 1) + b"."


def copies_of_one_list(calls=1200, items=1000):
    # deque(L) again and again: each copies L's items
    s = Stream()
    s.op(b"]")
    items_list = s.memoize()
    s.op(b"(" + b"]" * items + b"e")
    s.global_("collections", "deque")
    cls = s.memoize()
    s.op(b"]")
    for _ in range(calls):
        s.get(cls).get(items_list).op(b"\x85Ra")
    return s.end()


def frozensets_of_one_tuple(count=1000, levels=10):
    # each frozenset hashes the whole shared tuple as it is made
    s = Stream()
    s.int(0)
    for _ in range(levels):
        s.get(s.memoize()).op(b"\x86")
    shared = s.memoize()
    for _ in range(count):
        s.op(b"(").get(shared).op(b"\x910")
    return s.end()


SHAPES = hostile_pickles.SHAPES


@pytest.mark.parametrize("data, message", [
    (SHAPES["hash of a shared tuple"], "expand"),
    (SHAPES["deep tuple in a set"], "deeper"),
    (tuple_chain(1100), "deeper"),
    (b"\x80\x02" + b"]" * 5000 + b"a" * 4999 + b".", "deeper"),
    (b"\x80\x02(" + shared_tuple(40)[2:-1] + b"0K\x00.", "expand"),  # built, then dropped
    (shared_tuple(30), "expand"),
    (lists_grown_after_use(), "expand"),
    (b"\x80\x02}" + b"(" + shared_tuple(40)[2:-1] + b"K\x01u.", "expand"),  # hashed as a key
    (SHAPES["depth cut by calls"], "deeper"),
    (SHAPES["deep hash cut by calls"], "deeper"),
    (SHAPES["depth cut by BUILD states"], "deeper"),
    (SHAPES["doubling cut by calls"], "to hash as it is built"),
    (frozensets_of_one_tuple(), "to hash as it is built"),
    (copies_of_one_list(), "copies its containers"),
], ids=["shared tuple in a set", "deep tuple in a set", "deep tuple", "deep lists", "dropped", "shared tuple",
        "lists grown after use", "dict key", "depth cut by calls", "deep hash cut by calls",
        "depth cut by BUILD states", "doubling cut by calls", "frozensets of one tuple", "copies of one list"])
def test_depth_and_expansion_are_bounded_before_building(data, message):
    refused(data, message)


def test_every_path_through_a_cycle_counts():
    # repr() of lists that all hold each other walks every order of them
    refused(SHAPES["lists holding each other"], "expand", seconds=1.0)
    few = deserialize_pickle(hostile_pickles.lists_holding_each_other(5))
    assert all(len(member) == 4 for member in few)


def test_real_sharing_and_nesting_load():
    assert deserialize_pickle(tuple_chain(900))[0] is not None
    big = deserialize_pickle(shared_tuple(18))
    assert hash(big) == hash(pickle.loads(shared_tuple(18)))
    # a tuple doubled at each level: refused from the 21st level on, as the
    # loader's limits say
    deserialize_pickle(shared_tuple(20))
    refused(shared_tuple(21), "expand it past")
    rows = [(0.0, 0.0, 0.0)] * 10_000
    assert deserialize_pickle(pickle.dumps(rows, protocol=5)) == rows
    grid = [[0] * 100] * 1000
    back = deserialize_pickle(pickle.dumps(grid, protocol=5))
    assert back == grid and back[0] is back[999]
    dtypes = [np.arange(3, dtype="<i2") for _ in range(2000)]
    assert len(deserialize_pickle(pickle.dumps(dtypes, protocol=2))) == 2000
    # the same list handed to many calls, as pickle writes a shared argument
    shared = [(1, 2), "x"]
    values = [collections.deque(shared) for _ in range(500)] + [frozenset(shared)] * 500
    assert deserialize_pickle(pickle.dumps(values, protocol=2)) == values


@pytest.mark.parametrize("data", [
    hostile_pickles.shared_array_of_64_dimensions(),
    hostile_pickles.shared_array_of_64_dimensions(copies=30, size=1 << 20),
    pickle.dumps([np.zeros(1000, "u1")] * 3000, protocol=5),
    pickle.dumps([np.zeros((6,) * 5, "u1")] * 300, protocol=2),
    pickle.dumps([np.zeros((1, 2), dtype=np.dtype("c8", metadata={"k": 1}))] * 30_000, protocol=4),
    hostile_pickles.counter_of_shared_big_values(),
    hostile_pickles.shared_big_int(),
    pickle.dumps([collections.Counter(dict.fromkeys(range(1000), 1))] * 3000, protocol=5),
    pickle.dumps([(None,) * 1000] * 30_000, protocol=5),
], ids=["array of 64 dimensions", "1 MiB of them", "array of 1000 bytes", "6^5 elements", "complex with metadata",
        "Counter of big values", "big int", "Counters", "tuple of Nones"])
def test_printing_is_priced(data):
    # each shares one object through the memo, cheap to build, some seconds to print
    refused(data, "expand it past", seconds=1.0)


@pytest.mark.parametrize("name", hostile_pickles.PRINTING)
def test_printing_is_priced_by_the_slowest_values(name):
    # each printed for seconds past the promise, or without end, priced by
    # typical values: long doubles, a Fraction's terms spelled as a text, a
    # Counter printing itself, bytes of escapes, a Counter's sort comparing
    # Decimals with a big int, an array of 64 dimensions, lists deep around
    # a shared one
    refused(hostile_pickles.PRINTING[name], "expand it past|a Counter that holds itself", seconds=1.0)


def test_printing_real_data_is_within_the_limit():
    # NumPy prints 1.3 us an element of 1000 bytes, 32 us a small float array:
    # what the data holds without sharing prints within a second a megabyte
    for value in ([np.full(1000, i % 256, "u1") for i in range(1000)], [np.arange(3.0) + i for i in range(20_000)],
                  [np.zeros((30, 30), "?") for _ in range(1000)], np.zeros((6,) * 7, "u1"),
                  collections.Counter({k: k % 7 for k in range(300_000)}), [2**14000 + k for k in range(300)]):
        for protocol in (2, 5):
            back = deserialize_pickle(pickle.dumps(value, protocol=protocol))
            assert type(back) is type(value) and len(back) == len(value)


def recursive_values():
    """Structures that hold themselves, as programs make them."""
    loop = []
    loop.append((loop,))  # a list holding a tuple holding the list
    tree = {"name": "root", "parent": None, "children": []}
    for k in range(200):  # a tree whose nodes know their parents
        parent = tree if k < 10 else tree["children"][k % 10]
        child = {"name": f"n{k}", "parent": parent, "children": []}
        parent["children"].append(child)
    chain = [{"value": k, "prev": None, "next": None} for k in range(300)]
    for a, b in zip(chain, chain[1:]):  # a list linked both ways
        a["next"], b["prev"] = b, a
    queue = collections.deque([1])
    queue.append(queue)
    ordered = collections.OrderedDict(a=1)
    ordered["self"] = [ordered]
    return [loop, tree, chain[0], queue, ordered]


def counter_in_a_cycle(through):
    """A Counter that reaches itself directly, through a list or through
    another Counter, as a stream (pickle cannot write one: Counter pickles
    a dict of itself before it is memoized)."""
    s = Stream()
    s.global_("collections", "Counter")
    cls = s.memoize()
    s.op(b")R")
    outer = s.memoize()
    if through == "itself":
        s.op(b"(").text("self").get(outer).op(b"u")
    elif through == "list":
        s.op(b"(").text("list").op(b"(").get(outer).op(b"lu")
    else:
        s.get(cls).op(b")R")
        inner = s.memoize()
        s.op(b"(").text("back").get(outer).op(b"u0").get(outer)
        s.op(b"(").text("inner").get(inner).op(b"u")
    return s.end()


@pytest.mark.parametrize("through", ["itself", "list", "Counter"])
def test_a_counter_that_holds_itself_is_refused(through):
    # its repr prints a new dict of itself, sorting it again at each turn,
    # until the recursion limit
    refused(counter_in_a_cycle(through), "a Counter that holds itself")


def test_counters_of_numbers_load():
    # numbers of one kind compare cheaply, whatever their size; Decimals and
    # Fractions among small numbers too
    for value in (collections.Counter({k: Decimal(k) / 7 for k in range(1000)}),
                  collections.Counter({k: Fraction(k, 7) for k in range(1000)}),
                  collections.Counter({k: 2**14000 + k for k in range(300)}),
                  collections.Counter({"a": Decimal("1.5"), "b": 2, "c": 0.5, "d": Fraction(1, 3)})):
        assert deserialize_pickle(pickle.dumps(value, protocol=5)) == value


@pytest.mark.parametrize("protocol", PROTOCOLS)
@pytest.mark.parametrize("index", range(5), ids=["loop", "tree", "chain", "deque", "OrderedDict"])
def test_structures_that_hold_themselves_load(index, protocol):
    data = pickle.dumps(recursive_values()[index], protocol=protocol)
    assert repr(deserialize_pickle(data)) == repr(pickle.loads(data))


# ----------------------------------------------------- standard library values

EST = datetime.timezone(datetime.timedelta(hours=-5), "EST")

STDLIB_VALUES = [
    datetime.date(2020, 1, 1), datetime.time(1, 2, 3, 4), datetime.time(23, 59, tzinfo=EST),
    datetime.datetime(2024, 5, 1, 12, 0, 30, 123456),
    datetime.datetime(2020, 1, 1, 1, 2, 3, fold=1, tzinfo=datetime.timezone.utc),
    datetime.timedelta(days=-3, seconds=5, microseconds=7), datetime.timezone.utc,
    datetime.timezone(datetime.timedelta(hours=5, minutes=30)),
    Decimal("1.5"), Decimal("-Infinity"), Decimal("1E+999999"), Decimal("-0.000"),
    Fraction(1, 3), Fraction(-7, 2), Fraction(2**100, 3),
    uuid.UUID("12345678-1234-5678-1234-567812345678"), uuid.UUID(int=5, is_safe=uuid.SafeUUID.safe),
    collections.OrderedDict(b=1, a=[2]), collections.deque([1, "2"]), collections.deque([1], maxlen=3),
    collections.Counter("abracadabra"),
    PurePosixPath("/a/b"), PureWindowsPath("c:/x/y"), PosixPath("/tmp/x"),
]


@pytest.mark.parametrize("protocol", PROTOCOLS)
@pytest.mark.parametrize("value", STDLIB_VALUES, ids=repr)
def test_standard_library_values_round_trip(value, protocol):
    data = pickle.dumps(value, protocol=protocol)
    back, theirs = deserialize_pickle(data), pickle.loads(data)
    assert back == value and type(back) is type(value)
    if isinstance(value, uuid.UUID):
        assert back.is_safe == value.is_safe
    if isinstance(value, collections.deque):
        assert back.maxlen == value.maxlen
    if isinstance(value, (datetime.datetime, datetime.time)):  # protocols 0 to 3 drop fold
        assert back.fold == theirs.fold and back.tzinfo == value.tzinfo


@pytest.mark.parametrize("value", STDLIB_VALUES, ids=repr)
def test_standard_library_values_through_the_automatic_codec(value):
    assert deserialize_auto(serialize_auto(value, SerializationType.PICKLE)) == value
    assert deserialize_auto(serialize_auto(value)) == value
    nested = ({"at": value}, [value, np.float32(1)], (value, value))
    assert deserialize_auto(serialize_auto(nested)) == nested


def newobj(cls, state):
    """cls.__new__(cls) and BUILD with `state`, as protocol 2 writes a UUID."""
    name = f"c{cls.__module__}\n{cls.__qualname__}\n".encode()
    return b"\x80\x02" + name + b")\x81" + pickle.dumps(state, protocol=2)[2:-1] + b"b."


HOSTILE_STDLIB = {
    "tzinfo of another type": (pickle.dumps(Reduces(datetime.datetime, (bytes(10), [])), 2), pickle.UnpicklingError),
    "timezone of a number": (pickle.dumps(Reduces(datetime.timezone, (5,)), 2), pickle.UnpicklingError),
    "date of a text": (pickle.dumps(Reduces(datetime.date, ("2020-01-01",)), 2), pickle.UnpicklingError),
    "date state too short": (pickle.dumps(Reduces(datetime.date, (b"\x07\xe4\x01",)), 2), pickle.UnpicklingError),
    "date state with a month 13": (pickle.dumps(Reduces(datetime.date, (b"\x07\xe4\x0d\x01",)), 2), TypeError),
    # packed states are read field by field and checked as the constructors check them
    "date of year 0": (hostile_pickles.INVALID_VALUES["date of year 0"][0], ValueError),
    "date of day 0": (pickle.dumps(Reduces(datetime.date, (b"\x07\xe4\x01\x00",)), 2), ValueError),
    "date of 30 February": (pickle.dumps(Reduces(datetime.date, (b"\x07\xe4\x02\x1e",)), 2), ValueError),
    "time of minute 60": (pickle.dumps(Reduces(datetime.time, (b"\x01\x3c\x00\x00\x00\x00",)), 2), ValueError),
    "time of 10^6 microseconds": (pickle.dumps(Reduces(datetime.time, (b"\x01\x00\x00\x0f\x42\x40",)), 2),
                                  ValueError),
    "datetime of day 32": (pickle.dumps(Reduces(datetime.datetime, (b"\x07\xe4\x01\x20" + bytes(6),)), 2),
                           ValueError),
    "datetime of second 61": (pickle.dumps(Reduces(datetime.datetime, (b"\x07\xe4\x01\x01\x00\x00\x3d" + bytes(3),)), 2),
                              ValueError),
    "timedelta past its range": (pickle.dumps(Reduces(datetime.timedelta, (10**10,)), 2), OverflowError),
    "Decimal of digits": (pickle.dumps(Reduces(Decimal, ((0, (1,) * 10, 0),)), 2), pickle.UnpicklingError),
    "Decimal with a context": (pickle.dumps(Reduces(Decimal, ("1", None)), 2), pickle.UnpicklingError),
    "Fraction with an exponent": (pickle.dumps(Reduces(Fraction, ("1e999999999",)), 2), pickle.UnpicklingError),
    "Fraction of huge terms": (pickle.dumps(Reduces(Fraction, (3**70000, 2**70000)), 5), pickle.UnpicklingError),
    "Fraction of floats": (pickle.dumps(Reduces(Fraction, (1.5, 2)), 2), pickle.UnpicklingError),
    "UUID past 128 bits": (newobj(uuid.UUID, {"int": 2**128}), pickle.UnpicklingError),
    "UUID below zero": (newobj(uuid.UUID, {"int": -1}), pickle.UnpicklingError),
    "UUID of a text": (newobj(uuid.UUID, {"int": "5"}), pickle.UnpicklingError),
    "UUID with another key": (newobj(uuid.UUID, {"int": 5, "__class__": 1}), pickle.UnpicklingError),
    "UUID of an unknown safety": (newobj(uuid.UUID, {"int": 5, "is_safe": 7}), pickle.UnpicklingError),
    "UUID state as a list": (newobj(uuid.UUID, [5]), pickle.UnpicklingError),
    "UUID called": (pickle.dumps(Reduces(uuid.UUID, ("12345678" * 4,)), 2), pickle.UnpicklingError),
    "reconstructor of another class": (pickle.dumps(Reduces(copyreg._reconstructor, (collections.OrderedDict, object, None)), 2), pickle.UnpicklingError),
    "OrderedDict of a size": (pickle.dumps(Reduces(collections.OrderedDict, (5,)), 2), pickle.UnpicklingError),
    "state set on an OrderedDict": (pickle.dumps(Reduces(collections.OrderedDict, (), {"x": 1}), 2), pickle.UnpicklingError),
    "deque of a number": (pickle.dumps(Reduces(collections.deque, (5,)), 2), pickle.UnpicklingError),
    "deque of a negative length": (pickle.dumps(Reduces(collections.deque, ([], -1)), 2), pickle.UnpicklingError),
    "Counter of a text": (pickle.dumps(Reduces(collections.Counter, ("abc",)), 2), pickle.UnpicklingError),
    "path of a number": (pickle.dumps(Reduces(PurePosixPath, (5,)), 2), pickle.UnpicklingError),
    "defaultdict": (pickle.dumps(collections.defaultdict(list), 2), pickle.UnpicklingError),
    "items added to a Decimal": (pickle.dumps(Reduces(Decimal, ("1",), None, iter([1])), 2), pickle.UnpicklingError),
    "keyed items set on a deque": (pickle.dumps(Reduces(collections.deque, (), None, None, iter([(0, 1)])), 2),
                                   pickle.UnpicklingError),
    "items appended to a Counter": (pickle.dumps(Reduces(collections.Counter, (), None, iter([1])), 2),
                                    pickle.UnpicklingError),
}


@pytest.mark.parametrize("name", HOSTILE_STDLIB)
def test_hostile_standard_library_states(name):
    data, error = HOSTILE_STDLIB[name]
    start = time.thread_time()
    with pytest.raises(error):
        deserialize_pickle(data)
    assert time.thread_time() - start < 0.1


# ----------------------------------------------------------- work per byte

def test_work_per_byte_is_bounded():
    for name, data in hostile_pickles.WORK.items():
        refused(data, seconds=1.0)


def grid_keys(count):
    """Keys of -1 and -2 (hash(-1) == hash(-2)): all `count` share one hash."""
    import itertools
    return [key for key in itertools.product((-1, -2), repeat=6)][:count]


@pytest.mark.parametrize("protocol", PROTOCOLS)
def test_keys_sharing_a_hash_as_real_data_has_them(protocol):
    keys = grid_keys(32)
    assert len({hash(k) for k in keys}) == 1
    values = [dict.fromkeys(keys, 0), set(keys), frozenset(keys), collections.Counter(keys),
              collections.OrderedDict.fromkeys(keys), {2**70 + k: k for k in range(1000)}]
    for value in values:
        assert deserialize_pickle(pickle.dumps(value, protocol=protocol)) == value


def int_keys_in_batches(first, second):
    """A dict given `first` keys of one hash by one SETITEMS and `second`
    more by another, as a pickler batches them."""
    s = Stream()
    s.op(b"}")
    target = s.memoize()
    for count, start in ((first, 1), (second, 1 + first)):
        s.get(target).op(b"(")
        for k in range(start, start + count):
            s.int(k * hostile_pickles.HASH_MODULUS).int(0)
        s.op(b"u0")
    return s.get(target).end()


def counter_given_more_keys():
    # Counter(dict of 20 keys of one hash), then 20 more by SETITEMS
    s = Stream()
    s.global_("collections", "Counter").op(b"}(")
    for k in range(1, 21):
        s.int(k * hostile_pickles.HASH_MODULUS).int(1)
    s.op(b"u\x85R(")
    for k in range(21, 41):
        s.int(k * hostile_pickles.HASH_MODULUS).int(1)
    return s.op(b"u").end()


BIG = 2**5000 + 12345


def decimal_of(value):
    """A Decimal of `value`'s hash that is not `value`."""
    return Decimal(value + hostile_pickles.HASH_MODULUS)


@pytest.mark.parametrize("data, message", [
    (pickle.dumps(dict.fromkeys(grid_keys(33)), protocol=2), "33|more than 32 keys"),
    (pickle.dumps(set(grid_keys(33)), protocol=4), "more than 32 keys"),
    (pickle.dumps(frozenset(grid_keys(33)), protocol=4), "more than 32 keys"),
    (pickle.dumps(collections.Counter(grid_keys(33)), protocol=2), "more than 32 keys"),
    (int_keys_in_batches(20, 20), "more than 32 keys"),
    (counter_given_more_keys(), "more than 32 keys"),
    (pickle.dumps({BIG, decimal_of(hash(BIG))}, protocol=4), "a number of more than 4096 bits"),
    (pickle.dumps({(1, BIG), (1, decimal_of(hash(BIG)))}, protocol=4), "a number of more than 4096 bits"),
    (pickle.dumps({(0,) * 1100 + (1,), (0,) * 1100 + (1 + hostile_pickles.HASH_MODULUS,)}, protocol=4),
     "more than 1024 objects"),
], ids=["dict", "set", "frozenset", "Counter", "two batches", "Counter given more", "big int", "big int in tuples",
        "long tuples"])
def test_many_or_costly_keys_sharing_a_hash_are_refused(data, message):
    refused(data, message)


PAIR_KINDS = {
    "deque": collections.deque([1, 2]), "set": {1}, "frozenset": frozenset({1, 2}), "dict": {1: 2, 3: 4},
    "text": "ab", "bytes": b"ab", "bytearray": bytearray(b"ab"), "OrderedDict": collections.OrderedDict({1: 2, 3: 4}),
    "Counter": collections.Counter({1: 2, 3: 4}), "array": np.arange(2),
}


@pytest.mark.parametrize("protocol", [0, 2, 5])
@pytest.mark.parametrize("kind", PAIR_KINDS)
def test_ordered_dicts_take_list_or_tuple_pairs_only(kind, protocol):
    # OrderedDict unpacks any two items; its pickles (Python 2's) hold lists
    data = pickle.dumps(Reduces(collections.OrderedDict, ([PAIR_KINDS[kind]],)), protocol=protocol)
    refused(data, "pairs other than lists or tuples")
    for pairs in ([[1, 2], (3, 4)], [(k, -1) for k in grid_keys(32)]):
        data = pickle.dumps(Reduces(collections.OrderedDict, (pairs,)), protocol=protocol)
        assert deserialize_pickle(data) == collections.OrderedDict(pairs)


@pytest.mark.parametrize("data", [
    hostile_pickles.decimals_sharing_a_huge_ints_hash(),
    hostile_pickles.decimals_sharing_a_huge_ints_hash(count=2, repeats=200),
    hostile_pickles.ints_of_one_hash_as_pairs(),
    hostile_pickles.ints_of_one_hash_as_pairs(kind="frozenset"),
], ids=["Decimals as deques", "200 of deques", "ints as dicts", "ints as frozensets"])
def test_keys_of_one_hash_as_pairs_of_other_kinds(data):
    # the pairs are built first; 200 calls on one list hash its keys past the limit before
    refused(data, "pairs other than lists or tuples|to hash as it is built", seconds=1.0)


COPIES = {
    "OrderedDict of 256 pairs": hostile_pickles.ordered_dicts_of_one_list(),
    **{f"{kind} of 400 texts": hostile_pickles.copies_of_texts(kind) for kind in hostile_pickles.TEXT_COPIES},
    "dtype of 556 metadata keys": hostile_pickles.dtypes_sharing_metadata(),
    **hostile_pickles.large_copies(),
}


@pytest.mark.parametrize("name", COPIES)
def test_calls_repeated_through_the_memo_count_what_they_copy(name):
    # what they copy counts where it is met, and as references; large
    # arguments copied a few times are met by the latter first
    by_copies = name in ("deque of 100,000 texts", "PurePosixPath of 100,000 texts", "dtype of 100,000 metadata keys")
    # refused once they have copied up to the limit, a second's work built for AddressSanitizer
    refused(COPIES[name], "copies its containers" if by_copies else "copies its|expand it|to hash", seconds=5.0)


def test_real_calls_copy_within_the_limit():
    # one call each on a large argument, as pickle writes them
    big = list(range(300_000))
    values = [set(big), frozenset(big), collections.deque(big), collections.Counter(dict.fromkeys(big, 1)),
              collections.OrderedDict((k, k) for k in range(100_000)),
              np.dtype("f8", metadata={str(k): k for k in range(100_000)})]
    for value in values:
        for protocol in (2, 5):
            assert deserialize_pickle(pickle.dumps(value, protocol=protocol)) == value


def test_numbers_of_their_own_stay_within_the_number_work():
    # the largest Fractions, each spelling out its own terms, load
    # (those that share terms through the memo are in WORK)
    rng = random.Random(3)
    terms = [rng.getrandbits(65536) | 1 for _ in range(32)]
    distinct = [Fraction(a, b) for a, b in zip(terms[::2], terms[1::2])]
    assert deserialize_pickle(pickle.dumps(distinct, protocol=5)) == distinct


# -------------------------------------------------------- trusted modules

TRUSTED = [pickle_trusted.Point(1, [2]), pickle_trusted.Stated({"k": 3})]


@pytest.mark.parametrize("protocol", PROTOCOLS)
def test_trusted_modules_load_as_pickle_loads_them(protocol, monkeypatch):
    values = TRUSTED + ([pickle_trusted.Slotted(1, 2)] if protocol >= 2 else [])
    mixed = [values, np.arange(3.0), datetime.date(2024, 1, 1)]
    data = pickle.dumps(mixed, protocol=protocol)
    refused(data, "pickle_trusted")
    monkeypatch.setenv("TOLVAR_PICKLE_ALLOW", "pickle_trusted")
    back = deserialize_pickle(data)
    assert back[0] == values and np.array_equal(back[1], mixed[1]) and back[2] == mixed[2]
    # trusted or not, NumPy's states go through the rebuilders
    refused(hostile_pickles.ATTACKS["array state as a list"])


@pytest.mark.parametrize("data, step", [
    # protocol 4 follows a dotted name through what a trusted module imports
    (hostile_pickles.trusted_module_reaching_os(), "'numpy.lib._datasource.os' is defined by 'os'"),
    (b"cnumpy.lib._datasource\nos\n.", "'numpy.lib._datasource.os' is defined by 'os'"),
    (b"\x80\x04\x8c\x15numpy.lib._datasource\x8c\x0bos.path.sep\x93.", "'numpy.lib._datasource.os' is defined"),
    (b"cnumpy\ne\n.", "'numpy.e' is defined by no module"),
], ids=["os.getpid", "os", "os.path.sep", "a number"])
def test_trusted_modules_admit_only_what_they_define(data, step, monkeypatch):
    monkeypatch.setenv("TOLVAR_PICKLE_ALLOW", "numpy")
    refused(data, step)
    for value in (np.add, np.float64, np.lib.npyio.DataSource, np.array([1.5])):
        back = deserialize_pickle(pickle.dumps(value, protocol=4))
        assert back is value or np.array_equal(back, value)
    monkeypatch.setenv("TOLVAR_PICKLE_ALLOW", "numpy,os,posix")  # os.getpid is posix.getpid
    assert deserialize_pickle(hostile_pickles.trusted_module_reaching_os()) == os.getpid()


def test_allow_list_setting(monkeypatch):
    payload = serialize_auto(collections.ChainMap({"a": 1}), "pickle")
    with pytest.raises(pickle.UnpicklingError, match="collections.ChainMap"):
        deserialize_auto(payload)
    for setting in ("colle", "collections.abc", "numpy"):
        monkeypatch.setenv("TOLVAR_PICKLE_ALLOW", setting)
        with pytest.raises(pickle.UnpicklingError):
            deserialize_auto(payload)
    for setting in ("collections", " numpy , collections ", "*", "numpy,*"):
        monkeypatch.setenv("TOLVAR_PICKLE_ALLOW", setting)
        assert deserialize_auto(payload) == collections.ChainMap({"a": 1})
    monkeypatch.delenv("TOLVAR_PICKLE_ALLOW")
    with pytest.raises(pickle.UnpicklingError, match="builtins.eval"):
        deserialize_pickle(pickle.dumps(eval))
    monkeypatch.setenv("TOLVAR_PICKLE_ALLOW", "*")
    assert deserialize_pickle(pickle.dumps(eval)) is eval
