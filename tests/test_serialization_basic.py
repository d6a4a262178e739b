"""Basic encoders: JSON text exactly as json.dumps writes it, 8-byte numbers,
text and pickles, with the errors of the facilities they stand for."""

import json
import pickle
import random
import struct
from collections import OrderedDict
from enum import IntEnum

import numpy as np
import pytest

from tolvar.serialization import (
    deserialize_auto, deserialize_float, deserialize_int, deserialize_json, deserialize_pickle,
    deserialize_string, serialize_float, serialize_int, serialize_json, serialize_pickle,
    serialize_auto, serialize_string)


class Color(IntEnum):
    RED = 3


class Items(dict):
    def items(self):
        return [("z", 9)]


class Iterates(list):
    def __iter__(self):
        return iter([7])


JSON_VALUES = [
    {"a": 1}, [1, 2], (1, 2), "é", "\U0001F600", "\x00\x1f\x7f\"\\/\b\f\n\r\t", "",
    0, -1, 2**70, -(2**64), 1.5, -0.0, 1e16, 1e-7, 123456789.123, 5e-324, float("inf"),
    float("-inf"), True, False, None, [], {}, [[]], {"": {}},
    {1: "int key", 2.5: "float key", True: "t", False: "f", None: "n", "s": "str"},
    {float("nan"): 1}, [np.float64(2.5), Color.RED], OrderedDict(b=1, a=2),
    Items(a=1), Items(), Iterates([1, 2]), Iterates(), ("nested", [{"x": (1, [2.0])}]),
    {"k" * 300: "v" * 5000}, ["ascii ünïcödé ☃ 𝄞"],
]


@pytest.mark.parametrize("value", JSON_VALUES, ids=range(len(JSON_VALUES)))
def test_json_text_is_json_dumps(value):
    assert serialize_json(value) == json.dumps(value).encode("utf-8")


def test_json_text_matches_json_dumps_on_random_structures():
    rng = random.Random(7)
    alphabet = "abc é\"\\\n\x01☃𝄞\ud800"

    def make(depth):
        choice = rng.randrange(9 if depth < 4 else 6)
        if choice == 0:
            return rng.randint(-2**70, 2**70)
        if choice == 1:
            return rng.uniform(-1e20, 1e20) * 10 ** rng.randint(-30, 30)
        if choice == 2:
            return "".join(rng.choice(alphabet) for _ in range(rng.randrange(8)))
        if choice == 3:
            return rng.choice([None, True, False, float("nan")])
        if choice == 4:
            return rng.randrange(100)
        if choice == 5:
            return struct.unpack("d", rng.randbytes(8))[0]
        if choice == 6:
            return [make(depth + 1) for _ in range(rng.randrange(4))]
        if choice == 7:
            return tuple(make(depth + 1) for _ in range(rng.randrange(3)))
        return {rng.choice([make(9), rng.randrange(9), 1.5, None]): make(depth + 1)
                for _ in range(rng.randrange(4))}

    for _ in range(2000):
        value = make(0)
        assert serialize_json(value) == json.dumps(value).encode()


@pytest.mark.parametrize("value, error, text", [
    (b"x", TypeError, "Object of type bytes is not JSON serializable"),
    ({"a": {1, 2}}, TypeError, "Object of type set is not JSON serializable"),
    ([np.zeros(2)], TypeError, "Object of type ndarray is not JSON serializable"),
    ({b"k": 1}, TypeError, "keys must be str, int, float, bool or None, not bytes"),
    ({(1,): 1}, TypeError, "keys must be str, int, float, bool or None, not tuple"),
    ({np.int64(1): 1}, TypeError, "keys must be str, int, float, bool or None, not numpy.int64"),
    ({"big": 10**5000}, ValueError, "Exceeds the limit"),
])
def test_json_errors(value, error, text):
    with pytest.raises(error, match=text):
        serialize_json(value)
    with pytest.raises(error, match=text):
        json.dumps(value)


def test_json_cycles_and_depth():
    loop = []
    loop.append([loop])
    with pytest.raises(ValueError, match="^Circular reference detected$"):
        serialize_json(loop)
    d = {}
    d["self"] = d
    with pytest.raises(ValueError, match="^Circular reference detected$"):
        serialize_json(d)
    shared = [1]
    assert serialize_json([shared, shared]) == b"[[1], [1]]"
    deep = []
    for _ in range(100_000):
        deep = [deep]
    with pytest.raises(RecursionError, match="while encoding a JSON object"):
        serialize_json(deep)


def nested(levels, container):
    value = 0
    for _ in range(levels):
        value = [value] if container is list else {"k": value}
    return value


def writes(encode, value):
    try:
        encode(value)
    except RecursionError:
        return False
    return True


@pytest.mark.parametrize("container", [list, dict])
def test_json_nesting_ends_where_json_dumps_ends(container):
    # json.dumps stops at the interpreter's C recursion limit (not
    # sys.getrecursionlimit()), which differs between CPython versions:
    # find its last level here and hold the writers to it.
    low, high = 1, 200_000
    while low < high:
        middle = (low + high + 1) // 2
        low, high = (middle, high) if writes(json.dumps, nested(middle, container)) else (low, middle - 1)
    assert low < 200_000
    for encode in (serialize_json, serialize_auto):
        assert writes(encode, nested(low, container)), encode
        assert not writes(encode, nested(low + 1, container)), encode


def outcome(read, data):
    """The value read, or the exception's type and text."""
    try:
        return "value", repr(read(data))
    except Exception as e:
        return type(e), str(e)


SURROGATE = "\ud800".encode("utf-8", "surrogatepass")  # ED A0 80: no UTF-8, though json.loads(bytes) reads it


def json_of_utf8(data):
    """The reader's conversion: a strict UTF-8 decoding, then the JSON decoder."""
    return json.loads(data.decode("utf-8"))


# UTF-8 text, and bytes that json.loads(bytes) would read in other ways
# (surrogates, UTF-16 and UTF-32, byte order marks): here they are no UTF-8,
# or text the JSON decoder refuses.
JSON_BYTES = [
    b'{"a": [1, 2.5, -3e2, null, true, false, "\\u00e9\\ud83d\\ude00"]}', b"  [ ]\n\t",
    b'"x"', b"NaN", b"-Infinity", b"12345678901234567890123", b'{"a": 1, "a": 2}',
    "{\"é\": \"ü\"}".encode(), b"1.0", b"0",
    b'"' + SURROGATE + b'"', b'{"' + "\udfff".encode("utf-8", "surrogatepass") + b'": 1}',
    b'["' + "\ud83d".encode("utf-8", "surrogatepass") + "\ude00".encode("utf-8", "surrogatepass") + b'"]',
    b'"x' + SURROGATE + b'\xff"', b'"\xc0\x80"', b'"\xf4\x90\x80\x80"', b'"\xed\xa0"', SURROGATE,
    b"\xef\xbb\xbf{}", b"\xef\xbb\xbf\xef\xbb\xbf{}", b"\xef\xbb", b"\xef",
    '{"é": "\U0001F600"}'.encode("utf-16"), "[1]".encode("utf-16-le"), "[1]".encode("utf-16-be"),
    "[1]".encode("utf-32"), "[10]".encode("utf-32-le"), "[10]".encode("utf-32-be"), '"\ud800"'.encode("utf-16-le", "surrogatepass"),
    b"\xff\xfe\xff\xfe", b"\xfe\xff\x001", b"\x001", b"1\x00", b"\x00", b"\x00\x00", b"1\x00\x00", b"\x00\x00\x00\x01",
    b"1\x00\x00\x00", b"1\x00\x002", b"[1\x00", b"\xff", b"f\x00nae",
]


@pytest.mark.parametrize("data", JSON_BYTES)
def test_json_reading_decodes_utf8_then_json(data):
    expected = outcome(json_of_utf8, data)
    assert outcome(deserialize_json, data) == expected
    assert outcome(deserialize_json, bytearray(data)) == expected
    for payload in (b"\x00" + data, bytearray(b"\x00" + data), memoryview(b"\x00" + data)):
        assert outcome(deserialize_auto, payload) == expected


@pytest.mark.parametrize("data, error, message", [
    (b"", json.JSONDecodeError, "Expecting value: line 1 column 1 (char 0)"),
    (b"  ", json.JSONDecodeError, "Expecting value: line 1 column 3 (char 2)"),
    (b"[1] x", json.JSONDecodeError, "Extra data: line 1 column 5 (char 4)"),
    (b"[1,", json.JSONDecodeError, "Expecting value: line 1 column 4 (char 3)"),
    (b'{"a" 1}', json.JSONDecodeError, "Expecting ':' delimiter"),
    (b"\xef\xbb\xbf{}", json.JSONDecodeError, "Unexpected UTF-8 BOM"),
    (b"\xff", UnicodeDecodeError, "invalid start byte"),
    (b'"' + SURROGATE + b'"', UnicodeDecodeError, "invalid continuation byte"),
    ("[1]".encode("utf-16"), UnicodeDecodeError, "invalid start byte"),
    (b"f\x00nae", json.JSONDecodeError, "Expecting value: line 1 column 1 (char 0)"),
    (b'"\x01"', json.JSONDecodeError, "Invalid control character"),
])
def test_json_reading_errors(data, error, message):
    with pytest.raises(error) as ours:
        deserialize_json(data)
    assert message in str(ours.value)
    with pytest.raises(error) as theirs:
        json_of_utf8(data)
    assert str(ours.value) == str(theirs.value)


class Bytes(bytes):
    def decode(self, *args):
        return f"[{len(args)}]"


def test_json_reads_subclasses_through_their_own_decode():
    assert deserialize_json(Bytes(b"x")) == json_of_utf8(Bytes(b"x")) == [1]
    with pytest.raises(UnicodeDecodeError):
        deserialize_json(type("Array", (bytearray,), {})(b'"' + SURROGATE + b'"'))


def test_json_reads_other_bytes_like_inputs():
    assert deserialize_json(bytearray(b"[1]")) == [1]
    with pytest.raises(AttributeError):
        deserialize_json(memoryview(b"[1]"))


@pytest.mark.parametrize("value, data", [
    (1.5, bytes.fromhex("000000000000F83F")),
    (1, struct.pack("=d", 1.0)),
    (True, struct.pack("=d", 1.0)),
    (np.float32(0.5), struct.pack("=d", 0.5)),
    (float("-inf"), struct.pack("=d", float("-inf"))),
    (10**300, struct.pack("=d", 1e300)),
])
def test_float_packing(value, data):
    assert serialize_float(value) == data == struct.pack("=d", value)
    assert deserialize_float(data) == struct.unpack("=d", data)[0]


@pytest.mark.parametrize("value, data", [
    (-1, b"\xff" * 8), (True, b"\x01" + bytes(7)), (Color.RED, struct.pack("=q", 3)),
    (2**63 - 1, struct.pack("=q", 2**63 - 1)), (-2**63, struct.pack("=q", -2**63)),
    (np.int32(-5), struct.pack("=q", -5)),
])
def test_int_packing(value, data):
    assert serialize_int(value) == data
    assert deserialize_int(data) == int(value)


@pytest.mark.parametrize("function, value, text", [
    (serialize_int, 2**63, "'q' format requires -9223372036854775808 <= number <= 9223372036854775807"),
    (serialize_int, -2**63 - 1, "'q' format requires"),
    (serialize_int, 1.5, "required argument is not an integer"),
    (serialize_int, "1", "required argument is not an integer"),
    (serialize_float, "1.5", "required argument is not a float"),
    (serialize_float, 10**400, "required argument is not a float"),
    (deserialize_int, bytes(7), "unpack requires a buffer of 8 bytes"),
    (deserialize_int, bytes(9), "unpack requires a buffer of 8 bytes"),
    (deserialize_float, bytes(7), "unpack requires a buffer of 8 bytes"),
    (deserialize_float, b"", "unpack requires a buffer of 8 bytes"),
])
def test_packing_errors(function, value, text):
    with pytest.raises(struct.error, match=text.replace("(", r"\(")):
        function(value)


def test_text():
    assert serialize_string("é") == b"\xc3\xa9"
    assert serialize_string("é", "latin-1") == b"\xe9"
    assert serialize_string("é", encoding="utf-16") == "é".encode("utf-16")
    assert deserialize_string(b"\xc3\xa9") == "é"
    assert deserialize_string(b"\xe9", "latin-1") == "é"
    assert deserialize_string(bytearray(b"ab")) == "ab"
    with pytest.raises(UnicodeDecodeError):
        deserialize_string(b"\xff")
    with pytest.raises(UnicodeEncodeError):
        serialize_string("\ud800")
    with pytest.raises(UnicodeEncodeError):
        serialize_string("é", "ascii")
    with pytest.raises(LookupError):
        serialize_string("x", "no-such-codec")
    with pytest.raises(LookupError):
        deserialize_string(b"x", "no-such-codec")
    with pytest.raises(AttributeError):
        serialize_string(5)


def test_pickle_round_trip_and_errors():
    assert serialize_pickle((1, "a")) == pickle.dumps((1, "a"), protocol=pickle.HIGHEST_PROTOCOL)
    assert deserialize_pickle(serialize_pickle((1, "a"))) == (1, "a")
    with pytest.raises(EOFError):
        deserialize_pickle(b"")
    with pytest.raises(pickle.UnpicklingError):
        deserialize_pickle(b"\x80\x05garbage")
    with pytest.raises(TypeError):
        deserialize_pickle("not bytes")
    with pytest.raises((pickle.PicklingError, TypeError, AttributeError)):
        serialize_pickle(lambda: 0)
