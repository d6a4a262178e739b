"""The IMU and lidar readers written with the protobuf runtime's own parser:
what deserialize_imu and deserialize_lidar_2d must give for any bytes, or
refuse as the runtime refuses them. Used by the codec tests and by
fuzz_codecs.py, with a builder of messages in every encoding the wire
allows and some it does not."""

import math

import numpy as np
from google.protobuf import message

from tolvar.serialization.protobuf import imu_pb2, lidar2d_pb2

LIDAR_PARAMS = ["angle_min", "angle_max", "angle_increment", "time_increment", "scan_time", "range_min",
                "range_max"]
FIELDS = {"imu": [1, 2, 3, 4, 5], "lidar": list(range(1, 12))}


def runtime_imu(data):
    m = imu_pb2.IMUData.FromString(data)
    out = {}
    for key, n, default in (("acc", 3, [0, 0, 0]), ("gyro", 3, [0, 0, 0]), ("quat", 4, [1, 0, 0, 0])):
        values = list(getattr(m, key))
        out[key] = np.array(values[:n] if len(values) >= n else default, np.float32)
    if len(m.mag) >= 3:
        out["mag"] = np.array(list(m.mag)[:3], np.float32)
    if m.HasField("timestamp_ns"):
        out["timestamp"] = m.timestamp_ns
    return out


def runtime_lidar(data):
    m = lidar2d_pb2.LidarScan2D.FromString(data)
    out = {"ranges": np.array(m.ranges, np.float32), "angles": np.array(m.angles, np.float32)}
    if len(m.qualities):
        # Above a byte is the highest quality, the reader's choice.
        out["qualities"] = np.array([min(q, 255) for q in m.qualities], np.uint8)
    if m.HasField("timestamp_ns"):
        out["timestamp"] = m.timestamp_ns
    for key in LIDAR_PARAMS:
        if m.HasField(key):
            out[key] = getattr(m, key)
    return out


def outcome(read, data):
    """("value", result) or ("DecodeError", None); other errors propagate."""
    try:
        return "value", read(data)
    except message.DecodeError:
        return "DecodeError", None


def same(a, b):
    """Equal outcomes, NaN equal to NaN and keys in the same order."""
    if a[0] != b[0] or a[0] != "value":
        return a[0] == b[0]
    x, y = a[1], b[1]
    if list(x) != list(y):
        return False
    for key in x:
        u, v = x[key], y[key]
        if isinstance(u, np.ndarray):
            if u.dtype != v.dtype or not np.array_equal(u, v, equal_nan=u.dtype.kind == "f"):
                return False
        elif not (u == v or (isinstance(u, float) and math.isnan(u) and math.isnan(v))) or type(u) is not type(v):
            return False
    return True


def varint(value, padding=0):
    """A varint of `value`, written `padding` bytes longer than it needs."""
    out = bytearray()
    while value >= 0x80 or padding > 0:
        if value < 0x80:
            padding -= 1
        out.append(value & 0x7F | 0x80)
        value >>= 7
    out.append(value)
    return bytes(out)


def random_field(rng, kind):
    """One field: a known or other number, any wire type (groups and the
    two undefined ones included), its key sometimes padded to 6-10 bytes,
    values of every width, lengths that run short or past the end."""
    number = rng.choice(FIELDS[kind] * 3 + [rng.randrange(1, 20), rng.randrange(1 << 29), 0])
    wire = rng.choice([0, 1, 2, 2, 5, 5, 3, 4, 6, 7])
    key = varint(number << 3 | wire, rng.choice([0, 0, 0, 1, 3, 4, 5, 6, 9]) if rng.random() < 0.3 else 0)
    if wire == 0:
        body = varint(rng.choice([0, 1, 300, 2**32, 2**63, 2**64 - 1]), rng.choice([0, 0, 2, 9]))
        if rng.random() < 0.1:
            body = b"\xff" * 9 + bytes([rng.randrange(256)])  # ten bytes, the last beyond 64 bits
    elif wire in (1, 5):
        body = rng.randbytes(8 if wire == 1 else 4)
    elif wire == 2:
        payload = rng.randbytes(rng.choice([0, 4, 8, 3, 12, 5]))
        if rng.random() < 0.3:
            payload = b"".join(varint(rng.choice([1, 255, 256, 2**33])) for _ in range(3))
        length = len(payload) + rng.choice([0, 0, 0, 1, -1] if payload else [0, 1])
        body = varint(length, rng.choice([0, 0, 1, 5])) + payload
    else:
        body = b""
    return key + body


def random_message(rng, kind):
    data = b"".join(random_field(rng, kind) for _ in range(rng.randint(0, 5)))
    if data and rng.random() < 0.1:
        data = data[:rng.randrange(len(data))]
    return data
