"""The automatic codec: type bytes, kind rules, hints, call-time encoder
look-up and the restricted loading of pickled kinds."""

import json
import pickle
import struct

import numpy as np
import pytest

import tolvar
import tolvar.serialization.base as base
import tolvar.serialization.basic as basic
import tolvar.serialization.image.rgb as rgb
import tolvar.serialization.numpy_serializer as numpy_serializer
from tolvar.serialization import SerializationType, deserialize_auto, serialize_auto

KIND_NAMES = ["JSON", "PICKLE", "NUMPY", "IMAGE", "DEPTH", "IMU", "LIDAR_2D", "FLOAT", "INT",
              "STRING", "BYTES", "PROTOBUF"]


def test_kinds_are_text_members_in_type_byte_order():
    assert [m.name for m in SerializationType] == KIND_NAMES
    assert [m.value for m in SerializationType] == [n.lower() for n in KIND_NAMES]
    assert SerializationType.JSON == "json" and isinstance(SerializationType.IMU, str)
    assert SerializationType.__doc__


@pytest.mark.parametrize("value, payload", [
    ("", b"\x09"),
    (b"", b"\x0a"),
    ("hi", bytes.fromhex("096869")),
    ({"a": 1}, bytes.fromhex("00") + bytes.fromhex("7B2261223A20317D")),
    ([1, "é"], b"\x00" + b'[1, "\\u00e9"]'),
    (1.5, bytes.fromhex("07000000000000F83F")),
    (True, bytes.fromhex("080100000000000000")),
    (-1, b"\x08" + b"\xff" * 8),
    (np.float64(2.5), b"\x07" + struct.pack("=d", 2.5)),
    (b"\x00\xff", b"\x0a\x00\xff"),
])
def test_payload_bytes(value, payload):
    assert serialize_auto(value) == payload
    back = deserialize_auto(payload)
    assert back == value and type(back) in (type(value), int, float, list)


@pytest.mark.parametrize("value", [(1, 2), {1, 2}, bytearray(b"ab"), np.int64(3),
                                   np.float32(1.5), 1 + 2j, frozenset("ab")])
def test_other_values_are_pickled(value):
    payload = serialize_auto(value)
    assert payload == b"\x01" + pickle.dumps(value, protocol=pickle.HIGHEST_PROTOCOL)
    back = deserialize_auto(payload)
    assert back == value and type(back) is type(value)


def test_none_and_empty():
    assert serialize_auto(None) == b""
    assert serialize_auto(None, SerializationType.JSON) == b""
    assert deserialize_auto(b"") is None
    assert deserialize_auto(None) is None
    assert deserialize_auto(bytearray()) is None


def test_hints():
    d = {"a": [1, 2]}
    assert serialize_auto(d, "json") == serialize_auto(d, SerializationType.JSON) == serialize_auto(d)
    for hint in ("", 0, None):
        assert serialize_auto(5, hint) == serialize_auto(5)
    with pytest.raises(ValueError, match=r"^'JSON' is not in list$"):
        serialize_auto(d, "JSON")
    with pytest.raises(ValueError, match=r"^7 is not in list$"):
        serialize_auto(d, 7)
    depth = serialize_auto(d, SerializationType.DEPTH)
    assert depth == b"\x04" + pickle.dumps(d, protocol=pickle.HIGHEST_PROTOCOL)
    assert deserialize_auto(depth) == d
    for kind, byte in (("imu", 5), ("lidar_2d", 6), ("protobuf", 11), ("pickle", 1)):
        payload = serialize_auto([1], kind)
        assert payload[0] == byte and deserialize_auto(payload) == [1]
    assert serialize_auto(3, "float") == b"\x07" + struct.pack("=d", 3.0)


@pytest.mark.parametrize("value, hint, error", [
    (2**63, None, struct.error),
    (-2**63 - 1, None, struct.error),
    ("x", "int", struct.error),
    ("x", "float", struct.error),
    (5, "string", AttributeError),
    (5, "bytes", TypeError),
    ({"a": b"x"}, None, TypeError),
    ({"a": {1, 2}}, None, TypeError),
    ({"data": np.zeros((2, 2), np.uint8), "timestamp": 1}, None, TypeError),
])
def test_encoder_errors_reach_the_caller(value, hint, error):
    with pytest.raises(error):
        serialize_auto(value, hint)


@pytest.mark.parametrize("array", [
    np.arange(5, dtype=np.uint8),
    np.zeros((2, 2, 2, 2), np.uint8),
    np.arange(6.0).reshape(2, 3),
    np.asfortranarray(np.arange(12, dtype=np.int16).reshape(3, 4)),
    np.arange(4, dtype=">u4"),
])
def test_numeric_arrays_round_trip_exactly(array):
    payload = serialize_auto(array)
    assert payload[0] == 2
    assert payload[1:] == numpy_serializer.serialize_numpy(array)
    back = deserialize_auto(payload)
    assert back.dtype == array.dtype and back.shape == array.shape
    assert np.array_equal(back, array)


@pytest.mark.parametrize("data", [b"\x0c", b"hello", b"\xff\x00"])
def test_unknown_type_byte(data):
    with pytest.raises(IndexError, match="^list index out of range$"):
        deserialize_auto(data)


@pytest.mark.parametrize("data, error", [
    (b"\x00", json.JSONDecodeError),
    (b"\x00\xff", UnicodeDecodeError),
    (b"\x07" + bytes(7), struct.error),
    (b"\x07" + bytes(9), struct.error),
    (b"\x08", struct.error),
    (b"\x09\xc3", UnicodeDecodeError),
    (b"\x01", EOFError),
    (b"\x02\x00", ValueError),
])
def test_reader_errors_reach_the_caller(data, error):
    with pytest.raises(error):
        deserialize_auto(data)


def test_reads_bytes_like_inputs():
    payload = serialize_auto({"k": [1, 2]})
    for data in (bytearray(payload), memoryview(payload)):
        assert deserialize_auto(data) == {"k": [1, 2]}
    assert deserialize_auto(bytearray(b"\x0aab")) == bytearray(b"ab")
    array = np.arange(6, dtype=np.int32).reshape(2, 3)
    from_bytes = deserialize_auto(serialize_auto(array))
    from_bytearray = deserialize_auto(bytearray(serialize_auto(array)))
    assert not from_bytes.flags.writeable and from_bytearray.flags.writeable
    assert np.array_equal(from_bytearray, array)


def test_encoders_are_looked_up_at_each_call(monkeypatch):
    monkeypatch.setattr(basic, "serialize_json", lambda v: b"J")
    monkeypatch.setattr(basic, "deserialize_int", lambda v: ("int", v))
    monkeypatch.setattr(numpy_serializer, "serialize_numpy", lambda v: bytearray(b"N"))
    monkeypatch.setattr(basic, "serialize_pickle", lambda v: b"P")
    assert serialize_auto({"a": 1}) == b"\x00J"
    assert deserialize_auto(b"\x08abc") == ("int", b"abc")
    assert serialize_auto(np.zeros(3)) == b"\x02N"
    assert serialize_auto((1,), "depth") == b"\x04P"


def test_image_kind_goes_through_the_colour_codec(monkeypatch):
    calls = []
    monkeypatch.setattr(rgb, "serialize_image", lambda v: calls.append(v) or b"IMG", raising=False)
    monkeypatch.setattr(rgb, "deserialize_image", lambda b: ("decoded", b), raising=False)
    for shape in ((4, 5), (4, 5, 3), (4, 5, 1), (4, 5, 4)):
        assert serialize_auto(np.zeros(shape, np.uint8)) == b"\x03IMG"
    frame = {"data": np.zeros((2, 2), np.uint8), "timestamp": 5}
    assert serialize_auto(frame, SerializationType.IMAGE) == b"\x03IMG"
    assert calls[-1] is frame and len(calls) == 5
    assert deserialize_auto(b"\x03xyz") == ("decoded", b"xyz")


def test_missing_image_codec_is_reported(monkeypatch):
    monkeypatch.delattr(rgb, "serialize_image", raising=False)
    monkeypatch.delattr(rgb, "deserialize_image", raising=False)
    with pytest.raises(AttributeError, match="image codec is not available"):
        serialize_auto(np.zeros((2, 2), np.uint8))
    with pytest.raises(AttributeError, match="image codec is not available"):
        deserialize_auto(b"\x03abc")
    assert serialize_auto(np.zeros((2, 2), np.uint8), "numpy")[0] == 2


# ------------------------------------------------------- untrusted pickles

EVIL = b"cos\nsystem\n(S'touch /tmp/tolvar-pwned'\ntR."


@pytest.mark.parametrize("kind", [1, 4, 5, 6, 11])
def test_pickled_kinds_refuse_foreign_globals(kind, tmp_path):
    with pytest.raises(pickle.UnpicklingError, match=r"'os\.system'.*TOLVAR_PICKLE_ALLOW"):
        deserialize_auto(bytes([kind]) + EVIL)


@pytest.mark.parametrize("value", [
    {"a": (1, 2.5), "b": [None, True, "x", b"y"]},
    {1, 2}, frozenset([3]), 1 + 2j, bytearray(b"z"), bytearray(),
    np.arange(6, dtype="<f4").reshape(2, 3),
    np.asfortranarray(np.arange(6.0).reshape(2, 3)),
    np.arange(10)[::3],
    np.arange(3).astype("M8[s]"),
    np.array(["ab", "c"]),
    np.float32(1.5), np.int64(7), np.bool_(True), np.datetime64("2024-01-01"),
    np.dtype(">i2"),
])
@pytest.mark.parametrize("protocol", [2, 3, 5])
def test_builtin_and_numpy_pickles_load(value, protocol):
    back = deserialize_auto(b"\x01" + pickle.dumps(value, protocol=protocol))
    if isinstance(value, np.ndarray):
        assert back.dtype == value.dtype and back.shape == value.shape
        assert (back == value).all()
    else:
        assert back == value and type(back) is type(value)


@pytest.mark.parametrize("value", [
    np.zeros(2, dtype=[("a", "<i4"), ("b", "<f8")]),
    np.array([1, "x", None], dtype=object),
])
def test_structured_and_object_arrays_are_refused(value):
    with pytest.raises(pickle.UnpicklingError, match="NumPy"):
        deserialize_auto(serialize_auto(value, "pickle"))


@pytest.mark.parametrize("pickled", [
    b"\x80\x02c__builtin__\nbytearray\nJ\x00\x00\x00\x40\x85R.",   # bytearray(2**30)
    b"\x80\x04\x8c\x08builtins\x8c\tbytearray\x93K\x05\x85R.",
])
def test_bytearray_of_a_size_is_refused(pickled):
    with pytest.raises(pickle.UnpicklingError, match="bytearray"):
        deserialize_auto(b"\x01" + pickled)


def test_endpoints_get_the_automatic_codec_functions():
    assert tolvar.serialization.serialize_auto is base.serialize_auto
    assert tolvar.serialization.deserialize_auto is base.deserialize_auto
