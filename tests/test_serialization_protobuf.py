"""Generic protobuf encoders and the typed protobuf record."""

import pytest
from google.protobuf import struct_pb2, timestamp_pb2
from google.protobuf.message import DecodeError

from tolvar.serialization import (
    deserialize_protobuf, deserialize_protobuf_with_type, serialize_protobuf,
    serialize_protobuf_with_type)

STAMP = timestamp_pb2.Timestamp(seconds=1700000000, nanos=42)
TYPE_MAP = {1: timestamp_pb2.Timestamp, 2: struct_pb2.Struct}


def test_round_trips():
    assert serialize_protobuf(STAMP) == STAMP.SerializeToString()
    back = deserialize_protobuf(serialize_protobuf(STAMP), timestamp_pb2.Timestamp)
    assert back == STAMP and back is not STAMP
    for type_id in (0, 1, 255):
        data = serialize_protobuf_with_type(STAMP, type_id)
        assert data[0] == type_id and data[1:] == STAMP.SerializeToString()
    assert deserialize_protobuf_with_type(serialize_protobuf_with_type(STAMP, 1), TYPE_MAP) == STAMP
    assert deserialize_protobuf_with_type(b"\x02", TYPE_MAP) == struct_pb2.Struct()
    assert deserialize_protobuf_with_type(bytearray(b"\x02"), TYPE_MAP) == struct_pb2.Struct()


class Duck:
    def SerializeToString(self):
        return b"quack"


class NoParse:
    made = 0

    def __init__(self):
        NoParse.made += 1


@pytest.mark.parametrize("call, error, text", [
    (lambda: serialize_protobuf(5), AttributeError, "Object <class 'int'> is not a protobuf message"),
    (lambda: deserialize_protobuf(b"", 5), TypeError,
     "message_type must be a protobuf message class, got <class 'int'>"),
    (lambda: serialize_protobuf_with_type(STAMP, 256), ValueError, "type_id must be 0-255, got 256"),
    (lambda: serialize_protobuf_with_type(5, -1), ValueError, "type_id must be 0-255, got -1"),
    (lambda: serialize_protobuf_with_type(STAMP, "1"), TypeError, "not supported between"),
    (lambda: serialize_protobuf_with_type(STAMP, 1.5), TypeError, "cannot be interpreted as an integer"),
    (lambda: deserialize_protobuf_with_type(b"", TYPE_MAP), ValueError, "Cannot deserialize empty data"),
    (lambda: deserialize_protobuf_with_type(None, TYPE_MAP), ValueError, "Cannot deserialize empty data"),
    (lambda: deserialize_protobuf_with_type(b"\x07abc", TYPE_MAP), ValueError,
     r"Unknown type ID: 7. Available: [1, 2]"),
    (lambda: deserialize_protobuf_with_type(b"\x01abc", {"1": timestamp_pb2.Timestamp}), ValueError,
     "Unknown type ID: 1. Available: ['1']"),
    (lambda: deserialize_protobuf_with_type(b"\x01\xff\xff", TYPE_MAP), DecodeError, ""),
])
def test_errors(call, error, text):
    with pytest.raises(error) as info:
        call()
    assert text in str(info.value)


def test_duck_typed_messages():
    assert serialize_protobuf(Duck()) == b"quack"
    assert serialize_protobuf_with_type(Duck(), 9) == b"\x09quack"
    NoParse.made = 0
    with pytest.raises(TypeError, match=r"^<class '.*NoParse'> is not a valid protobuf message class$"):
        deserialize_protobuf(b"", NoParse)
    assert NoParse.made == 1
