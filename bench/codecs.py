"""Speed of the sensor codecs against the same work done in Python with cv2,
NumPy and the protobuf runtime's message classes, measured in one run.

    .venv/bin/python bench/codecs.py [--quick]

Prints one table; "ratio" is baseline time / tolvar time (above 1: faster).
"""

import argparse
import os
import threading
import time

import cv2
import numpy as np
from loguru import logger

logger.remove()
import tolvar.serialization as S  # noqa: E402
from tolvar.serialization.image import utils  # noqa: E402
from tolvar.serialization.protobuf import image_pb2, imu_pb2, lidar2d_pb2  # noqa: E402


def camera_frame(h, w, seed=0):
    """Smooth gradients with sensor noise: compresses like a camera frame."""
    rng = np.random.default_rng(seed)
    y, x = np.mgrid[0:h, 0:w].astype(np.float32)
    img = np.stack([x * 255 / w, y * 255 / h, (x + y) * 127 / (w + h)], -1)
    img += 40 * np.sin(x / 23.0)[..., None] * np.cos(y / 17.0)[..., None]
    img += rng.normal(0, 6, img.shape)
    return np.clip(img, 0, 255).astype(np.uint8)


def best_of(fn, seconds, repeat=5):
    """Best mean time per call over `repeat` rounds of about seconds/repeat."""
    fn()
    t0 = time.perf_counter()
    fn()
    one = max(time.perf_counter() - t0, 1e-7)
    n = max(1, int(seconds / repeat / one))
    best = float("inf")
    for _ in range(repeat):
        t0 = time.perf_counter()
        for _ in range(n):
            fn()
        best = min(best, (time.perf_counter() - t0) / n)
    return best


# Baselines: the same results, written in Python.

def py_serialize_image(img, quality=90):
    bgr = cv2.cvtColor(img, cv2.COLOR_RGB2BGR)
    ok, buf = cv2.imencode(".jpg", bgr, [cv2.IMWRITE_JPEG_QUALITY, quality])
    m = image_pb2.RGBImage(type=image_pb2.RGBImage.RGB, height=img.shape[0], width=img.shape[1],
                           data=buf.tobytes(), encoding="jpeg")
    return m.SerializeToString()


def py_deserialize_image(data):
    m = image_pb2.RGBImage()
    m.ParseFromString(data)
    img = cv2.imdecode(np.frombuffer(m.data, dtype=np.uint8), cv2.IMREAD_UNCHANGED)
    return cv2.cvtColor(img, cv2.COLOR_BGR2RGB)


def py_serialize_depth(depth, scale=1000.0):
    d = depth.astype(np.float32)
    d = np.where(np.isfinite(d), d, 0).astype(np.float32)
    samples = np.clip(d * scale, 0, 65535).astype(np.uint16)
    ok, buf = cv2.imencode(".png", samples, [cv2.IMWRITE_PNG_COMPRESSION, 1])
    m = image_pb2.DepthImage(height=d.shape[0], width=d.shape[1], scale=scale, data=buf.tobytes(),
                             encoding="png")
    return m.SerializeToString()


def py_deserialize_depth(data):
    m = image_pb2.DepthImage()
    m.ParseFromString(data)
    img = cv2.imdecode(np.frombuffer(m.data, dtype=np.uint8), cv2.IMREAD_UNCHANGED)
    return img.astype(np.float32) / m.scale


def py_serialize_lidar(scan):
    m = lidar2d_pb2.LidarScan2D()
    m.ranges.extend(scan["ranges"].astype(np.float32).tolist())
    m.angles.extend(scan["angles"].astype(np.float32).tolist())
    m.qualities.extend(scan["qualities"].astype(np.uint32).tolist())
    m.timestamp_ns = int(scan["timestamp"])
    for k in ("angle_min", "angle_max", "angle_increment", "range_min", "range_max"):
        setattr(m, k, float(scan[k]))
    return m.SerializeToString()


def py_deserialize_lidar(data):
    m = lidar2d_pb2.LidarScan2D()
    m.ParseFromString(data)
    out = {"ranges": np.array(m.ranges, dtype=np.float32), "angles": np.array(m.angles, dtype=np.float32)}
    if len(m.qualities):
        out["qualities"] = np.array(m.qualities, dtype=np.uint8)
    if m.HasField("timestamp_ns"):
        out["timestamp"] = m.timestamp_ns
    for k in ("angle_min", "angle_max", "angle_increment", "range_min", "range_max"):
        if m.HasField(k):
            out[k] = getattr(m, k)
    return out


def py_serialize_imu(sample):
    m = imu_pb2.IMUData()
    m.acc.extend(sample["acc"].tolist())
    m.gyro.extend(sample["gyro"].tolist())
    m.quat.extend(sample["quat"].tolist())
    if np.any(sample["mag"] != 0):
        m.mag.extend(sample["mag"].tolist())
    m.timestamp_ns = int(sample["timestamp"])
    return m.SerializeToString()


def py_deserialize_imu(data):
    m = imu_pb2.IMUData()
    m.ParseFromString(data)
    out = {"acc": np.array(m.acc[:3], dtype=np.float32), "gyro": np.array(m.gyro[:3], dtype=np.float32),
           "quat": np.array(m.quat[:4], dtype=np.float32)}
    if len(m.mag) >= 3:
        out["mag"] = np.array(m.mag[:3], dtype=np.float32)
    if m.HasField("timestamp_ns"):
        out["timestamp"] = m.timestamp_ns
    return out


def threads_rate(fn, threads, calls):
    """Calls per second with `threads` threads each making `calls` calls."""
    barrier = threading.Barrier(threads + 1)

    def work():
        barrier.wait()
        for _ in range(calls):
            fn()

    ts = [threading.Thread(target=work) for _ in range(threads)]
    for t in ts:
        t.start()
    barrier.wait()
    t0 = time.perf_counter()
    for t in ts:
        t.join()
    return threads * calls / (time.perf_counter() - t0)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--quick", action="store_true", help="shorter rounds, noisier figures")
    args = ap.parse_args()
    secs = 0.5 if args.quick else 2.0
    rows = []

    def row(name, ours, base, target, note=""):
        rows.append((name, ours * 1e3, base * 1e3, base / ours, target, note))

    print(f"TurboJPEG: {'loaded' if utils._JPEG_ENCODER is not None else 'absent (OpenCV only)'}; "
          f"cores: {os.cpu_count()}; OpenCV threads: {cv2.getNumThreads()}")

    for h, w in ((480, 640), (1080, 1920)):
        img = camera_frame(h, w)
        ours = S.serialize_image(img)
        base = py_serialize_image(img)
        size_ours = len(image_pb2.RGBImage.FromString(ours).data)
        size_base = len(image_pb2.RGBImage.FromString(base).data)
        note = f"size {size_ours / size_base - 1:+.1%} vs cv2"
        row(f"jpeg q90 encode {w}x{h}", best_of(lambda: S.serialize_image(img), secs),
            best_of(lambda: py_serialize_image(img), secs), ">= 1.5", note)
        row(f"jpeg q90 decode {w}x{h}", best_of(lambda: S.deserialize_image(ours), secs),
            best_of(lambda: py_deserialize_image(ours), secs), ">= 1.3")

    img = camera_frame(1080, 1920)
    png = S.serialize_image(img, quality=10, encoding="png")  # level 1
    row("png level 1 decode 1920x1080", best_of(lambda: S.deserialize_image(png), secs),
        best_of(lambda: py_deserialize_image(png), secs), "-")
    codec = utils._JPEG_ENCODER
    if codec is not None:
        # Restart intervals decoded in strips on worker threads; and a frame
        # cut short, which TurboJPEG decodes whole once (the baseline: OpenCV,
        # given the same frame with its end marker).
        striped = codec.encode(img, quality=90, parallel=True)
        row("jpeg decode 1920x1080 strips", best_of(lambda: codec.decode(striped, parallel=True), secs),
            best_of(lambda: cv2.imdecode(np.frombuffer(striped, np.uint8), cv2.IMREAD_UNCHANGED), secs), "-")
        m = image_pb2.RGBImage.FromString(S.serialize_image(img))
        m.data = m.data[:len(m.data) // 2]
        cut = m.SerializeToString()
        m.data += b"\xff\xd9"
        cut_ended = m.SerializeToString()
        row("jpeg decode 1920x1080 cut", best_of(lambda: S.deserialize_image(cut), secs),
            best_of(lambda: py_deserialize_image(cut_ended), secs), "-")

    # A room seen by a depth camera: smooth surfaces, sensor noise, holes.
    y, x = np.mgrid[0:480, 0:640].astype(np.float32)
    depth = 1.5 + x / 640 * 3 + 0.5 * np.sin(y / 40) + np.random.default_rng(1).normal(0, 0.005, x.shape)
    depth = depth.astype(np.float32)
    depth[100:140, 200:260] = np.nan
    dpng = S.serialize_depth(depth)
    assert np.array_equal(S.deserialize_depth(dpng), py_deserialize_depth(py_serialize_depth(depth)))
    row("depth png encode 640x480", best_of(lambda: S.serialize_depth(depth), secs),
        best_of(lambda: py_serialize_depth(depth), secs), "-")
    row("depth png decode 640x480", best_of(lambda: S.deserialize_depth(dpng), secs),
        best_of(lambda: py_deserialize_depth(dpng), secs), "-")

    rng = np.random.default_rng(2)
    scan = {"ranges": rng.random(10000) * 30, "angles": np.linspace(-np.pi, np.pi, 10000),
            "qualities": rng.integers(0, 256, 10000), "timestamp": time.time_ns(), "angle_min": -np.pi,
            "angle_max": np.pi, "angle_increment": 2 * np.pi / 10000, "range_min": 0.1, "range_max": 30.0}
    blob = S.serialize_lidar_2d(scan)
    assert blob == py_serialize_lidar(scan)
    row("lidar 10k encode", best_of(lambda: S.serialize_lidar_2d(scan), secs),
        best_of(lambda: py_serialize_lidar(scan), secs), ">= 10")
    row("lidar 10k decode", best_of(lambda: S.deserialize_lidar_2d(blob), secs),
        best_of(lambda: py_deserialize_lidar(blob), secs), ">= 10")

    sample = {"acc": rng.random(3), "gyro": rng.random(3), "quat": np.array([1.0, 0, 0, 0]),
              "mag": rng.random(3), "timestamp": time.time_ns()}
    iblob = S.serialize_imu(sample)
    assert iblob == py_serialize_imu(sample)
    row("imu encode", best_of(lambda: S.serialize_imu(sample), secs),
        best_of(lambda: py_serialize_imu(sample), secs), "-")
    row("imu decode", best_of(lambda: S.deserialize_imu(iblob), secs),
        best_of(lambda: py_deserialize_imu(iblob), secs), "-")

    print(f"{'operation':28} {'tolvar ms':>10} {'baseline ms':>12} {'ratio':>7}  target   note")
    for name, ours, base, ratio, target, note in rows:
        print(f"{name:28} {ours:10.4f} {base:12.4f} {ratio:7.2f}  {target:7}  {note}")

    img = camera_frame(480, 640)
    calls = 40 if args.quick else 150

    def scaling(name, fn):
        one = max(threads_rate(fn, 1, calls) for _ in range(2))
        two = max(threads_rate(fn, 2, calls) for _ in range(2))
        print(f"{name}: two threads at once {two:.0f} frames/s, one {one:.0f}, ratio {two / one:.2f}")

    print("jpeg encode 640x480 q90, two threads against one (target >= 1.7):")
    scaling("  serialize_image                  ", lambda: S.serialize_image(img))
    codec = utils._JPEG_ENCODER
    if codec is not None:
        bgr = np.ascontiguousarray(img[..., ::-1])
        scaling("  codec, strips on worker threads  ", lambda: codec.encode(bgr, quality=90, parallel=True))


if __name__ == "__main__":
    main()
