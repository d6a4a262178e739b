"""The numeric-array record and its metadata variant: layout, checks of every
length, bounded decompression and the errors of each malformed record."""

import pickle
import struct
import threading
import tracemalloc
import zlib

import numpy as np
import pytest

from tolvar.serialization import deserialize_numpy, serialize_numpy
from tolvar.serialization.numpy_serializer import (
    deserialize_numpy_with_metadata, serialize_numpy_with_metadata)


def record(shape, dtype_text, data=b"", flag=0):
    text = dtype_text.encode()
    return (struct.pack(f"=BB{len(shape)}IB", flag, len(shape), *shape, len(text)) + text + data)


@pytest.mark.parametrize("array", [
    np.arange(24, dtype="<f4").reshape(2, 3, 4),
    np.arange(5, dtype=">i4"),
    np.zeros((0, 3), dtype="<u2"),
    np.array([1 + 2j, 3j], dtype="<c16"),
    np.array([True, False]),
    np.array(["ab", "c"]),
    np.arange(3).astype("M8[ms]"),
    np.zeros(2, dtype=[("a", "<i4"), ("b", "<f8")]),
    np.ones((1,) * 32, dtype=np.uint8),
])
def test_layout_and_round_trip(array):
    data = serialize_numpy(array)
    assert data == record(array.shape, array.dtype.str, array.tobytes())
    back = deserialize_numpy(data)
    assert back.dtype.str == array.dtype.str and back.shape == array.shape
    assert back.tobytes() == array.tobytes()
    assert not back.flags.writeable


def test_non_contiguous_arrays_are_written_in_c_order():
    fortran = np.asfortranarray(np.arange(12.0).reshape(3, 4))
    strided = np.arange(20, dtype=np.int16)[::3]
    for array in (fortran, strided, fortran.T):
        back = deserialize_numpy(serialize_numpy(array))
        assert back.shape == array.shape and np.array_equal(back, array)
        assert back.flags.c_contiguous


def test_zero_dimensional_array_is_written_but_not_read():
    data = serialize_numpy(np.array(2.5))
    assert data == b"\x00\x00\x03<f8" + struct.pack("=d", 2.5)
    with pytest.raises(ValueError, match="^Invalid number of dimensions: 0$"):
        deserialize_numpy(data)


@pytest.mark.parametrize("level", [1, 9, 0, -1, True])
def test_compression(level):
    array = np.tile(np.arange(1000, dtype="<i8"), 50).reshape(50, 1000)
    data = serialize_numpy(array, compress=True, compression_level=level)
    assert data[0] == 1
    head = record(array.shape, "<i8")
    assert data[:len(head)] == b"\x01" + head[1:]
    assert zlib.decompress(data[len(head):]) == array.tobytes()
    assert np.array_equal(deserialize_numpy(data), array)
    assert serialize_numpy(array, compress=0, compression_level="ignored")[0] == 0


@pytest.mark.parametrize("level, error", [(10, zlib.error), (-2, zlib.error), ("1", TypeError),
                                          (1.5, TypeError)])
def test_bad_compression_level(level, error):
    with pytest.raises(error):
        serialize_numpy(np.zeros(4), compress=True, compression_level=level)


class Shrinks:
    """A number whose use frees the array's memory: it resizes the array to
    one element without NumPy's reference check (what a caller's __index__,
    __bool__ or __str__ may do)."""

    def __init__(self, array, value):
        self.array, self.value = array, value

    def shrink(self):
        self.array.resize((1,), refcheck=False)
        return self.value

    def __index__(self):
        return self.shrink()

    def __bool__(self):
        return bool(self.shrink())


@pytest.mark.parametrize("write, read", [
    (lambda a: serialize_numpy(a, True, Shrinks(a, 6)), deserialize_numpy),
    (lambda a: serialize_numpy(a, Shrinks(a, True), 6), deserialize_numpy),
    (lambda a: serialize_numpy_with_metadata(a, {"k": 1}, Shrinks(a, True)),
     lambda d: deserialize_numpy_with_metadata(d)[0]),
], ids=["level", "compress", "compress with metadata"])
def test_arguments_are_read_before_the_array_is(write, read):
    # 16 MiB: freed at once (unmapped), so that reading it after would crash.
    array = np.arange(1 << 21, dtype="<f8")
    data = write(array)
    assert array.shape == (1,)
    assert read(data).tolist() == [0.0]


@pytest.mark.parametrize("data, message", [
    (b"", "Invalid serialized data: too short"),
    (b"\x00\x01", "Invalid serialized data: too short"),
    (b"\x00\x00\x00", "Invalid number of dimensions: 0"),
    (b"\x00\x21\x00", "Invalid number of dimensions: 33"),
    (b"\x00\xff\x00", "Invalid number of dimensions: 255"),
    (b"\x00\x01\x00", "Invalid serialized data: incomplete shape"),
    (b"\x00\x01\x01\x00\x00\x00", "Invalid serialized data: missing dtype length"),
    (b"\x00\x01\x01\x00\x00\x00\x03<f", "Invalid serialized data: incomplete dtype"),
    (record((2,), "<f4", bytes(9)), "Failed to reconstruct array: Data size mismatch: expected 8, got 9"),
    (record((2,), "<f4", bytes(7)), "Failed to reconstruct array: Data size mismatch: expected 8, got 7"),
    (record((2,), "xyz", bytes(8)), "Failed to reconstruct array: data type 'xyz' not understood"),
    (record((1,), "<04", bytes(4)), "Failed to reconstruct array: "),
    (record((1,), "|O", bytes(8)), "Failed to reconstruct array: cannot create an OBJECT array"),
    (record((3,), "|V0"), "Failed to reconstruct array: itemsize cannot be zero"),
    (record((2,), "<f4", b"garbage", flag=1), "Failed to decompress data: Error -3 while decompressing data: incorrect header check"),
    (record((2,), "<f4", zlib.compress(bytes(8))[:-3], flag=1), "Failed to decompress data: Error -5 while decompressing data: incomplete or truncated stream"),
    (record((2,), "<f4", b"", flag=1), "Failed to decompress data: Error -5 while decompressing data: incomplete or truncated stream"),
    (record((2,), "<f4", zlib.compress(bytes(12)), flag=1), "Failed to reconstruct array: Data size mismatch: expected 8, got more than 8"),
    (record((2,), "<f4", zlib.compress(bytes(9)), flag=1), "Failed to reconstruct array: Data size mismatch: expected 8, got more than 8"),
    (record((4,), "<f4", zlib.compress(bytes(8)), flag=1), "Failed to reconstruct array: Data size mismatch: expected 16, got 8"),
    (record((2,), "xyz", b"garbage", flag=1), "Failed to decompress data"),
    (record((2,), "xyz", zlib.compress(b"whatever"), flag=1), "Failed to reconstruct array: data type 'xyz' not understood"),
    # an unknown type: its stream is read no further than 16 elements of any type could fill
    (record((16,), "xyz", zlib.compress(bytes(100))[:-3], flag=1), "Failed to decompress data: Error -5"),
    (record((16,), "xyz", zlib.compress(bytes(1 << 24))[:-4] + bytes(4), flag=1), "Failed to reconstruct array: data type 'xyz' not understood"),
    (record((0xFFFFFFFF,) * 32, "<f8", bytes(8)), "Failed to reconstruct array: Data size mismatch: expected " + str(8 * (2**32 - 1) ** 32) + ", got 8"),
    (record((0xFFFFFFFF,) * 3, "<f8", zlib.compress(bytes(100)), flag=1), "Failed to reconstruct array: Data size mismatch: expected " + str(8 * (2**32 - 1) ** 3) + ", got 100"),
])
def test_malformed_records(data, message):
    with pytest.raises(ValueError) as info:
        deserialize_numpy(data)
    assert type(info.value) is ValueError
    assert str(info.value).startswith(message)


def test_non_ascii_type_text_raises_the_decoding_error():
    with pytest.raises(UnicodeDecodeError):
        deserialize_numpy(record((1,), "\u00e9", bytes(2)))


def test_flag_other_than_one_is_uncompressed():
    array = np.arange(3, dtype="<i2")
    assert np.array_equal(deserialize_numpy(record((3,), "<i2", array.tobytes(), flag=2)), array)


def test_decompression_bomb_is_not_inflated():
    bomb = record((16,), "|u1", zlib.compress(bytes(20_000_000), 9), flag=1)
    tracemalloc.start()
    try:
        with pytest.raises(ValueError, match="expected 16, got more than 16"):
            deserialize_numpy(bomb)
        _, peak = tracemalloc.get_traced_memory()
    finally:
        tracemalloc.stop()
    assert peak < 1_000_000


def test_announced_size_beyond_the_stream_is_not_allocated():
    # A header announcing 32 GB in front of a tiny stream.
    lie = record((2**31, 2**4), "|u1", zlib.compress(bytes(64)), flag=1)
    tracemalloc.start()
    try:
        with pytest.raises(ValueError, match=f"expected {2**35}, got 64"):
            deserialize_numpy(lie)
        _, peak = tracemalloc.get_traced_memory()
    finally:
        tracemalloc.stop()
    assert peak < 1_000_000


def test_object_arrays_are_refused():
    for array in (np.array([1, None], dtype=object),
                  np.zeros(2, dtype=[("a", "<i4"), ("o", "O")])):
        with pytest.raises(ValueError, match="Python objects"):
            serialize_numpy(array)


@pytest.mark.parametrize("value, error", [([1, 2], AttributeError), (None, AttributeError)])
def test_values_without_array_attributes(value, error):
    with pytest.raises(error, match="flags"):
        serialize_numpy(value)


def test_reading_bytes_like_inputs():
    array = np.arange(6, dtype="<f8").reshape(2, 3)
    data = serialize_numpy(array)
    writable = deserialize_numpy(bytearray(data))
    assert writable.flags.writeable and np.array_equal(writable, array)
    assert np.array_equal(deserialize_numpy(memoryview(data)), array)
    with pytest.raises(TypeError):
        deserialize_numpy("text")


def test_metadata_record():
    array = np.arange(4, dtype="<i4")
    for empty in (None, {}):
        data = serialize_numpy_with_metadata(array, empty)
        assert data == bytes(4) + serialize_numpy(array)
        back, meta = deserialize_numpy_with_metadata(data)
        assert meta is None and np.array_equal(back, array)
    data = serialize_numpy_with_metadata(array, {"frame": 7}, compress=True)
    meta_bytes = pickle.dumps({"frame": 7}, protocol=pickle.HIGHEST_PROTOCOL)
    assert data[:4] == struct.pack("=I", len(meta_bytes)) and data[4:4 + len(meta_bytes)] == meta_bytes
    assert data[4 + len(meta_bytes)] == 1
    back, meta = deserialize_numpy_with_metadata(data)
    assert meta == {"frame": 7} and np.array_equal(back, array)
    with pytest.raises(struct.error):
        deserialize_numpy_with_metadata(b"\x00\x00\x00")
    with pytest.raises(ValueError, match="too short"):
        deserialize_numpy_with_metadata(bytes(4))
    with pytest.raises((EOFError, pickle.UnpicklingError)):
        deserialize_numpy_with_metadata(b"\x10\x00\x00\x00\x80\x05")
    with pytest.raises(ValueError, match="Python objects"):
        serialize_numpy_with_metadata(np.array([None]), {"a": 1})


def test_metadata_goes_through_the_restricted_loader(monkeypatch):
    monkeypatch.delenv("TOLVAR_PICKLE_ALLOW", raising=False)
    evil = b"cos\nsystem\n(S'true'\ntR."
    data = struct.pack("=I", len(evil)) + evil + serialize_numpy(np.zeros(2))
    with pytest.raises(pickle.UnpicklingError, match="os.system"):
        deserialize_numpy_with_metadata(data)


def test_threads_share_the_codec():
    arrays = [np.random.default_rng(i).standard_normal((64, 256)).astype("<f4") for i in range(4)]
    failures = []

    def work(array):
        for _ in range(20):
            data = serialize_numpy(array, compress=True)
            if not np.array_equal(deserialize_numpy(data), array):
                failures.append(array)

    threads = [threading.Thread(target=work, args=(a,)) for a in arrays]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=60)
    assert not failures
