"""IMU and 2-D lidar codecs: the bytes they write are the bytes the protobuf
runtime writes for the same values, and reading follows the runtime on any
input, well-formed or not."""

import random
import sys
from pathlib import Path

import numpy as np
import pytest
from google.protobuf import message

import tolvar.serialization as S
from tolvar.serialization.protobuf import imu_pb2, lidar2d_pb2

sys.path.insert(0, str(Path(__file__).parent / "fuzz"))
import runtime_readers as R  # noqa: E402

f32 = np.float32
PARAMS = ["angle_min", "angle_max", "angle_increment", "time_increment", "scan_time",
          "range_min", "range_max"]


def runtime_lidar(d):
    """The codec's algorithm written with the runtime's message class."""
    m = lidar2d_pb2.LidarScan2D()
    for key in ("ranges", "angles"):
        v = d[key]
        m.__getattribute__(key).extend(v.astype(np.float32).tolist() if hasattr(v, "astype") else list(v))
    q = d.get("qualities")
    if q is not None and len(q) > 0:
        m.qualities.extend(q.astype(np.uint32).tolist() if hasattr(q, "astype") else list(q))
    if d.get("timestamp") is not None:
        m.timestamp_ns = int(d["timestamp"])
    for key in PARAMS:
        if key in d:
            setattr(m, key, float(d[key]))
    return m.SerializeToString()


def runtime_imu(d):
    m = imu_pb2.IMUData()
    for key, alt, default in (("acc", "acceleration", np.zeros(3)), ("gyro", "angular_velocity", np.zeros(3)),
                              ("quat", "orientation", np.array([1.0, 0, 0, 0]))):
        v = d.get(key, d.get(alt, default))
        getattr(m, key).extend(v.tolist() if hasattr(v, "tolist") else list(v))
    mag = d.get("mag", d.get("magnetometer"))
    if mag is not None and np.any(mag != 0):
        m.mag.extend(mag.tolist() if hasattr(mag, "tolist") else list(mag))
    if d.get("timestamp") is not None:
        m.timestamp_ns = int(d["timestamp"])
    return m.SerializeToString()


rng = np.random.default_rng(7)
LIDAR_CASES = [
    {"ranges": [], "angles": []},
    {"ranges": rng.random(10000) * 30, "angles": np.linspace(-3.14, 3.14, 10000)},
    {"ranges": rng.random(3).astype(f32), "angles": [0.1, 2], "qualities": np.array([0, 17, 255])},
    {"ranges": rng.random(5)[::2], "angles": (1, 2, 3), "qualities": [0, 1, 2**32 - 1], "timestamp": 0},
    {"ranges": np.arange(4, dtype=np.int64), "angles": np.array([1e300, -1e300, np.nan, np.inf]),
     "qualities": np.array([3.9, 7.2]), "timestamp": 1.9, **{k: i * 0.1 for i, k in enumerate(PARAMS)}},
    {"ranges": [True, 2**70], "angles": [np.float64(0.3)], "angle_min": "0.5", "range_max": 0,
     "timestamp": 2**64 - 1},
    {"ranges": np.array([[1.0, 2.0]])[0], "angles": np.array([1.5], dtype=">f8"), "qualities": []},
]


@pytest.mark.filterwarnings("ignore:overflow encountered in cast:RuntimeWarning")
@pytest.mark.parametrize("case", range(len(LIDAR_CASES)))
def test_lidar_bytes_equal_the_runtime_and_read_back(case):
    d = LIDAR_CASES[case]
    b = S.serialize_lidar_2d(d)
    assert b == runtime_lidar(d)
    out = S.deserialize_lidar_2d(b)
    ref = lidar2d_pb2.LidarScan2D.FromString(b)
    assert out["ranges"].dtype == f32 and out["angles"].dtype == f32
    np.testing.assert_array_equal(out["ranges"], np.array(ref.ranges, dtype=f32))
    np.testing.assert_array_equal(out["angles"], np.array(ref.angles, dtype=f32))
    expected_keys = ["ranges", "angles"] + (["qualities"] if len(ref.qualities) else []) + \
        (["timestamp"] if ref.HasField("timestamp_ns") else []) + [k for k in PARAMS if ref.HasField(k)]
    assert list(out) == expected_keys
    for k in PARAMS:
        if k in out:
            assert out[k] == getattr(ref, k) and type(out[k]) is float


def test_lidar_edge_cases():
    assert S.serialize_lidar_2d({"ranges": [], "angles": []}) == b""
    out = S.deserialize_lidar_2d(b"")
    assert list(out) == ["ranges", "angles"] and out["ranges"].dtype == f32 and out["ranges"].size == 0
    out = S.deserialize_lidar_2d(S.serialize_lidar_2d(
        {"ranges": [1, 2, 3], "angles": [4, 5], "qualities": [0, 17, 255], "timestamp": 0,
         "angle_min": 0.0, "angle_increment": 0.3}))
    assert out["ranges"].tolist() == [1, 2, 3] and out["angles"].tolist() == [4, 5]
    assert out["qualities"].dtype == np.uint8 and out["qualities"].tolist() == [0, 17, 255]
    assert out["timestamp"] == 0 and out["angle_min"] == 0.0
    assert out["angle_increment"] == float(f32(0.3)) != 0.3
    for q in (None, np.array([]), []):
        assert "qualities" not in S.deserialize_lidar_2d(S.serialize_lidar_2d({"ranges": [], "angles": [], "qualities": q}))
    # A quality above a byte is the highest quality, not a wrapped one.
    assert S.deserialize_lidar_2d(S.serialize_lidar_2d(
        {"ranges": [], "angles": [], "qualities": [256, 1000]}))["qualities"].tolist() == [255, 255]


@pytest.mark.parametrize("data, error", [
    ({"angles": []}, KeyError),
    ({"ranges": []}, KeyError),
    ({"ranges": 5, "angles": []}, TypeError),
    ({"ranges": [], "angles": [], "qualities": 5}, TypeError),
    ({"ranges": ["x"], "angles": []}, TypeError),
    ({"ranges": np.ones((2, 2)), "angles": []}, TypeError),
    ({"ranges": [], "angles": [], "qualities": [-1]}, ValueError),
    ({"ranges": [], "angles": [], "angle_min": None}, TypeError),
    ({"ranges": [], "angles": [], "angle_min": "wide"}, ValueError),
    ({"ranges": [], "angles": [], "timestamp": -1}, ValueError),
    ({"ranges": [], "angles": [], "timestamp": 2**64}, ValueError),
    ({"ranges": [], "angles": [], "timestamp": "soon"}, ValueError),
])
def test_lidar_errors_match_the_runtime(data, error):
    with pytest.raises(error):
        S.serialize_lidar_2d(data)
    with pytest.raises(error):
        runtime_lidar(data)


IMU_CASES = [
    {},
    {"acc": np.array([0.3, 1, 2]), "gyro": [1, 2, 3], "quat": (1.0, 0.0, 0.0, 0.0),
     "mag": np.array([1.0, 0, 0]), "timestamp": 12345},
    {"acceleration": np.arange(5, dtype=f32), "angular_velocity": np.array([1, 2], dtype=np.int32),
     "orientation": [0.5] * 3, "magnetometer": [0, 0, 0], "timestamp": 1.9},
    {"acc": [1e300, np.nan], "mag": np.zeros(3), "timestamp": 0},
    {"acc": [True, 2], "mag": np.array([0.0, 2.0])},
]


@pytest.mark.parametrize("case", range(len(IMU_CASES)))
def test_imu_bytes_equal_the_runtime_and_read_back(case):
    d = IMU_CASES[case]
    b = S.serialize_imu(d)
    assert b == runtime_imu(d)
    out = S.deserialize_imu(b)
    ref = imu_pb2.IMUData.FromString(b)
    for key, n, default in (("acc", 3, [0, 0, 0]), ("gyro", 3, [0, 0, 0]), ("quat", 4, [1, 0, 0, 0])):
        values = list(getattr(ref, key))
        want = np.array(values[:n] if len(values) >= n else default, dtype=f32)
        assert out[key].dtype == f32
        np.testing.assert_array_equal(out[key], want)
    assert ("mag" in out) == (len(ref.mag) >= 3)
    assert ("timestamp" in out) == ref.HasField("timestamp_ns")


def test_imu_edge_cases():
    b = S.serialize_imu({})
    assert len(b) == 46
    assert list(S.deserialize_imu(b)) == ["acc", "gyro", "quat"]
    assert S.deserialize_imu(b"")["quat"].tolist() == [1, 0, 0, 0]
    out = S.deserialize_imu(S.serialize_imu({"acc": [0.3, 1, 2], "acceleration": [9, 9, 9]}))
    assert out["acc"][0] == f32(0.3) and out["acc"][1] == 1
    with pytest.raises(TypeError):
        S.serialize_imu({"acc": None, "acceleration": [1, 2, 3]})
    assert "mag" not in S.deserialize_imu(S.serialize_imu({"mag": np.zeros(3)}))
    assert S.deserialize_imu(S.serialize_imu({"mag": [0, 0, 0]}))["mag"].tolist() == [0, 0, 0]
    assert "mag" not in S.deserialize_imu(S.serialize_imu({"mag": np.array([0.0, 5.0])}))
    assert S.deserialize_imu(S.serialize_imu({"acc": [1, 2]}))["acc"].tolist() == [0, 0, 0]
    assert S.deserialize_imu(S.serialize_imu({"acc": [1, 2, 3, 4, 5]}))["acc"].tolist() == [1, 2, 3]
    assert S.deserialize_imu(S.serialize_imu({"quat": [1, 2, 3]}))["quat"].tolist() == [1, 0, 0, 0]
    assert S.deserialize_imu(S.serialize_imu({"timestamp": 1.9}))["timestamp"] == 1
    with pytest.raises(AttributeError):
        S.serialize_imu([1, 2, 3])
    with pytest.raises(TypeError):
        S.serialize_imu({"gyro": 5})
    with pytest.raises(ValueError):
        S.serialize_imu({"timestamp": -5})


def test_reading_follows_the_runtime_on_other_encodings_and_bad_bytes():
    # Unpacked repeated fields, repeated scalars (last wins), split packed
    # runs and unknown fields are all read as the runtime reads them.
    unpacked = b"".join(b"\x0d" + f32(v).tobytes() for v in (1, 2, 3))
    split = b"\x12\x04" + f32(7).tobytes() + b"\x12\x04" + f32(8).tobytes()
    quality = b"\x18\x05\x18\x06"
    twice = b"\x20\x01\x20\x02" + b"\x2d" + f32(1).tobytes() + b"\x2d" + f32(2).tobytes()
    unknown = b"\x68\x01" + b"\x72\x02ab"
    empty = b"\x0a\x00"  # a packed run of no values
    for blob in (unpacked + split + quality + twice + unknown, unpacked, twice, empty + unpacked):
        out = S.deserialize_lidar_2d(blob)
        ref = lidar2d_pb2.LidarScan2D.FromString(blob)
        assert out["ranges"].tolist() == list(ref.ranges)
        assert out["angles"].tolist() == list(ref.angles)
        assert out.get("timestamp") == (ref.timestamp_ns if ref.HasField("timestamp_ns") else None)
        assert out.get("angle_min") == (ref.angle_min if ref.HasField("angle_min") else None)
    assert S.deserialize_lidar_2d(bytearray(unpacked))["ranges"].tolist() == [1, 2, 3]
    assert S.deserialize_imu(memoryview(b"\x0d" + f32(4).tobytes() * 1))["acc"].tolist() == [0, 0, 0]
    assert S.deserialize_imu(empty)["acc"].tolist() == [0, 0, 0]
    for bad in (b"\x0a\x05abc", b"\x0a\x03abc", b"\x00", b"\xff", b"\x20" + b"\xff" * 11):
        for read in (S.deserialize_lidar_2d, S.deserialize_imu):
            with pytest.raises(message.DecodeError):
                read(bad)
    with pytest.raises(TypeError):
        S.deserialize_lidar_2d("text")


def key(number, wire, padding=0):
    return R.varint(number << 3 | wire, padding)


ONE = f32(1).tobytes()
# (what, bytes, whether the runtime reads them); each for both readers.
WIRE = [
    ("a key in 1 byte", key(1, 5) + ONE, True),
    ("a key padded to 5 bytes", key(1, 5, 4) + ONE, True),
    ("a key padded to 6 bytes", key(1, 5, 5) + ONE, False),
    ("a key padded to 10 bytes", key(1, 5, 9) + ONE, False),
    ("a key of 33 bits in 5 bytes", R.varint(1 << 32 | 13) + ONE, False),
    ("field number 0", key(0, 5) + ONE, False),
    ("wire types 6 and 7", key(1, 6) + ONE, False),
    ("an end of group never opened", key(1, 4), False),
    ("a group of an unknown field", key(9, 3) + key(9, 4), True),
    ("a length padded to 6 bytes", key(2, 2) + R.varint(4, 5) + ONE, True),
    ("a length past the end", key(2, 2) + R.varint(8) + ONE, False),
    ("a packed run of 5 bytes", key(1, 2) + R.varint(5) + ONE + b"\x00", False),
    ("a value in 10 bytes", key(5, 0) + b"\xff" * 9 + b"\x01", True),
    ("a value in 10 bytes, the last above 1", key(5, 0) + b"\xff" * 9 + b"\x7f", True),
    ("a value in 11 bytes", key(5, 0) + b"\xff" * 10 + b"\x01", False),
    ("a value cut short", key(5, 0) + b"\xff", False),
]


@pytest.mark.parametrize("reader, runtime", [(S.deserialize_imu, R.runtime_imu),
                                             (S.deserialize_lidar_2d, R.runtime_lidar)], ids=["imu", "lidar"])
@pytest.mark.parametrize("blob, readable", [w[1:] for w in WIRE], ids=[w[0] for w in WIRE])
def test_readers_refuse_what_the_runtime_refuses(reader, runtime, blob, readable):
    ours, theirs = R.outcome(reader, blob), R.outcome(runtime, blob)
    assert theirs[0] == ("value" if readable else "DecodeError")
    assert R.same(ours, theirs), (ours, theirs)


def test_readers_follow_the_runtime_on_random_messages():
    rng = random.Random(18)
    for _ in range(3000):
        for kind, reader, runtime in (("imu", S.deserialize_imu, R.runtime_imu),
                                      ("lidar", S.deserialize_lidar_2d, R.runtime_lidar)):
            blob = R.random_message(rng, kind)
            assert R.same(R.outcome(reader, blob), R.outcome(runtime, blob)), blob.hex()
