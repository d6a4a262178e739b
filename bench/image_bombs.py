"""What hostile image payloads cost the readers, and what the header checks
cost legitimate frames, in one run.

    .venv/bin/python bench/image_bombs.py

First table: each payload is read by deserialize_image (or deserialize_depth)
in a fresh process, which reports the time to the result or exception and the
growth of its peak resident size over a warm-up; "ratio" is that time over the
time the same process takes to read a legitimate 1080p camera frame.

Second table: the header check walks a JPEG's whole entropy-coded data. A
file that it walks to the end and refuses there (a second frame header after
the image data) gives its cost, against decoding the frame itself.
"""

import json
import resource
import subprocess
import sys
import time
from pathlib import Path

import cv2
import numpy as np
from loguru import logger

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "tests" / "fuzz"))
import image_bombs as B  # noqa: E402

logger.remove()
import tolvar.serialization as S  # noqa: E402
from tolvar.serialization.image import utils  # noqa: E402
from tolvar.serialization.protobuf import image_pb2  # noqa: E402


def camera_frame(h, w):
    """Blurred noise: compresses about like a camera frame."""
    noise = np.random.default_rng(0).integers(0, 256, (h, w, 3), dtype=np.uint8)
    return cv2.GaussianBlur(noise, (9, 9), 3)


def image_message(data, encoding="jpeg"):
    return image_pb2.RGBImage(type=image_pb2.RGBImage.RGB, height=1, width=1, encoding=encoding,
                              data=data).SerializeToString()


def patched_frame():
    m = image_pb2.RGBImage.FromString(S.serialize_image(np.zeros((8, 8, 3), np.uint8)))
    m.data = B.with_frame_size(m.data, 32768, 32768)
    return m.SerializeToString()


CASES = {
    "8x8 JPEG patched to 32768 x 32768": lambda: ("image", patched_frame()),
    "progressive 16384^2, 400 empty scans": lambda: ("image", image_message(B.progressive_jpeg(16384, 16384, 400))),
    "progressive 32768^2, 400 empty scans": lambda: ("image", image_message(
        B.progressive_jpeg(32768, 32768, 400, colour=True))),
    "progressive 1024^2, 400 empty scans": lambda: ("image", image_message(B.progressive_jpeg(1024, 1024, 400))),
    "PNG patched to 30000 x 30000": lambda: ("image", image_message(
        B.with_png_header(B.small_png(), 30000, 30000), "png")),
    "TIFF patched to 30000 x 30000": lambda: ("depth", image_pb2.DepthImage(
        encoding="tiff", data=B.with_tiff_tags(B.small_tiff(), width=30000, height=30000)).SerializeToString()),
    "BMP run lengths, 30000 x 30000": lambda: ("image", image_message(B.bmp_rle8(30000, 30000), "png")),
}


def child(case, backend):
    """Runs in a fresh process: one legitimate frame, then the payload."""
    if backend == "opencv":
        utils._JPEG_ENCODER = None
    frame = S.serialize_image(camera_frame(1080, 1920))
    S.deserialize_image(frame)
    t0 = time.perf_counter()
    S.deserialize_image(frame)
    baseline = time.perf_counter() - t0
    kind, payload = CASES[case]()
    read = S.deserialize_image if kind == "image" else S.deserialize_depth
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    t0 = time.perf_counter()
    try:
        read(payload)
        outcome = "decoded"
    except Exception as e:
        outcome = type(e).__name__
    took = time.perf_counter() - t0
    growth = (resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - peak) / 1024
    print(json.dumps({"bytes": len(payload), "seconds": took, "baseline": baseline, "mb": growth,
                      "outcome": outcome}))


def check_cost():
    print(f"\n{'legitimate frame':34} {'bytes':>10} {'decode ms':>10} {'check ms':>9} {'check/decode':>12}")
    codec = utils._JPEG_ENCODER
    rng = np.random.default_rng(1)
    for name, img in (("1080p camera frame", camera_frame(1080, 1920)),
                      ("8K noise", rng.integers(0, 256, (4320, 7680, 3), dtype=np.uint8))):
        data = cv2.imencode(".jpg", img, [cv2.IMWRITE_JPEG_QUALITY, 90])[1].tobytes()
        walked = data[:-2] + b"\xff\xc0\x00\x11\x08\x00\x08\x00\x08\x03\x01\x22\x00\x02\x11\x01\x03\x11\x01" + B.EOI
        assert utils.decode_jpeg(walked, 0) is None
        runs = 5 if img.size > 10**7 else 30
        decode = min(timed(lambda: utils.decode_jpeg(data, 0), 1) for _ in range(runs))
        check = min(timed(lambda: utils.decode_jpeg(walked, 0), 1) for _ in range(runs))
        print(f"{name:34} {len(data):>10} {decode * 1e3:>10.2f} {check * 1e3:>9.3f} {check / decode:>12.4f}"
              f"{'' if codec else '  (OpenCV)'}")


def timed(fn, n):
    t0 = time.perf_counter()
    for _ in range(n):
        fn()
    return (time.perf_counter() - t0) / n


def main():
    if len(sys.argv) == 4 and sys.argv[1] == "--child":
        return child(sys.argv[2], sys.argv[3])
    with open("/proc/loadavg") as f:
        print("load average:", " ".join(f.read().split()[:3]))
    backends = ["turbojpeg", "opencv"] if utils._JPEG_ENCODER is not None else ["opencv"]
    print(f"{'payload':38} {'backend':9} {'bytes':>6} {'outcome':>10} {'ms':>8} {'ratio':>7} {'peak MB':>8}")
    for case in CASES:
        for backend in backends:
            out = subprocess.run([sys.executable, __file__, "--child", case, backend],
                                 capture_output=True, text=True, timeout=600)
            lines = [line for line in out.stdout.splitlines() if line.startswith("{")]
            if not lines:
                print(f"{case:38} {backend:9} failed: {out.stderr[-300:]}")
                continue
            r = json.loads(lines[-1])
            print(f"{case:38} {backend:9} {r['bytes']:>6} {r['outcome']:>10} {r['seconds'] * 1e3:>8.2f} "
                  f"{r['seconds'] / r['baseline']:>7.3f} {r['mb']:>8.1f}")
    check_cost()


if __name__ == "__main__":
    main()
