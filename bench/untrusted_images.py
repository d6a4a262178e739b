"""What hostile image payloads cost the readers, and what the header check
costs legitimate frames, in one run.

    .venv/bin/python bench/untrusted_images.py [--cap BYTES] [--rounds N] [--only TEXT]

First table: each payload is read by deserialize_image (or deserialize_depth)
in a fresh process under an address-space cap (default 4 GB: a reader that
would need more fails there, which the table shows as MemoryError or the
decoder's own failure), which reports the time to the result or exception
and the growth of its peak resident size over a warm-up; "ratio" is that
time over the time the same process takes to read a legitimate 1080p camera
frame. Run it with PYTHONPATH naming another build to see that build's
figures.

Second table: the header check against decoding, for legitimate frames
(1080p JPEG and PNG; 8K JPEG). "check" reads a copy of the frame that the
check walks to its end and refuses there (a second frame header after the
JPEG data; a PNG declaring a size beyond the budget, read after walking its
chunks), so it is the check's whole cost with the call around it; "cv2" is
what the reader would do without it and without TurboJPEG (cv2.imdecode and
the conversion to R, G, B), "tolvar" the reader's decode_jpeg or decode_png
of the frame. Rounds take the three in turn, each first in its turn; the
table gives the median of the per-round ratios of check to cv2 and their
quartiles.
"""

import argparse
import json
import resource
import statistics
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

MB = 1 << 20


def camera_frame(h, w):
    """Blurred noise: compresses about like a camera frame."""
    noise = np.random.default_rng(0).integers(0, 256, (h, w, 3), dtype=np.uint8)
    return cv2.GaussianBlur(noise, (9, 9), 3)


def image_message(data, encoding="jpeg"):
    return image_pb2.RGBImage(type=image_pb2.RGBImage.RGB, height=1, width=1, encoding=encoding,
                              data=data).SerializeToString()


def depth_message(data, encoding="png"):
    return image_pb2.DepthImage(height=1, width=1, scale=1000.0, encoding=encoding, data=data).SerializeToString()


def patched_frame():
    m = image_pb2.RGBImage.FromString(S.serialize_image(np.zeros((8, 8, 3), np.uint8)))
    m.data = B.with_frame_size(m.data, 32768, 32768)
    return m.SerializeToString()



# name: (reader, payload builder)
CASES = {
    "8x8 JPEG patched to 32768 x 32768": ("image", patched_frame),
    "progressive 16384^2, 400 empty scans": ("image", lambda: image_message(B.progressive_jpeg(16384, 16384, 400))),
    "progressive 32768^2, 400 empty scans": ("image", lambda: image_message(
        B.progressive_jpeg(32768, 32768, 400, colour=True))),
    "PNG patched to 30000 x 30000": ("image", lambda: image_message(
        B.with_png_header(B.small_png(), 30000, 30000), "png")),
    "TIFF patched to 30000 x 30000": ("depth", lambda: depth_message(
        B.with_tiff_tags(B.small_tiff(), width=30000, height=30000), "tiff")),
    "BMP run lengths, 30000 x 30000": ("image", lambda: image_message(B.bmp_rle8(30000, 30000), "png")),
    "TIFF 1 x 1, one empty 16384 x 16368 tile": ("depth", lambda: depth_message(
        B.tiff_file(1, 1, tile=(16384, 16368), empty=True), "tiff")),
    "TIFF 8192^2 in one deflate tile": ("depth", lambda: depth_message(
        B.tiff_file(8192, 8192, tile=(8192, 8192), compression=8), "tiff")),
    "TIFF 4000^2 whose tags say 1 x 1 again": ("depth", lambda: depth_message(B.tiff_file(
        4000, 4000, bits=(16,), compression=8, repeat=[(256, 4, [1]), (257, 4, [1])]), "tiff")),
    "16-bit depth PNG, 1 MB": ("depth", lambda: depth_message(B.png_file(23000, 23000, 16, 0))),
    "grey+alpha depth PNG, 1 MB": ("depth", lambda: depth_message(B.png_file(22600, 22600, 8, 4))),
    "RGB PNG, 1 MB": ("image", lambda: image_message(B.png_file(18500, 18500, 8, 2), "png")),
    "RGB PNG with tRNS, 1 MB": ("image", lambda: image_message(
        B.png_file(18500, 18500, 8, 2, transparency=True), "png")),
    "LZW TIFF, 1 MB": ("depth", lambda: depth_message(B.tiff_file(
        28672, 28672, bits=(16,), compression=5, rows_per_strip=1024), "tiff")),
    "progressive JPEG, 100 scans over 23168^2, 1 MB": ("image", lambda: image_message(
        B.eob_run_progressive_jpeg(23168, 23168, 98))),
}


def child(case, backend, cap):
    """Runs in a fresh process: one legitimate frame, then the payload."""
    resource.setrlimit(resource.RLIMIT_AS, (cap, cap))
    if backend == "opencv":
        utils._JPEG_ENCODER = None
    frame = S.serialize_image(camera_frame(1080, 1920))
    S.deserialize_image(frame)
    t0 = time.perf_counter()
    S.deserialize_image(frame)
    baseline = time.perf_counter() - t0
    kind, build = CASES[case]
    payload = build()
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


def hostile_table(cap, only):
    print(f"{'payload':46} {'backend':9} {'bytes':>8} {'outcome':>12} {'ms':>9} {'ratio':>8} {'peak MB':>8}")
    backends = ["turbojpeg", "opencv"] if utils._JPEG_ENCODER is not None else ["opencv"]
    for case, (kind, _) in CASES.items():
        if only and only not in case:
            continue
        for backend in backends if "JPEG" in case else backends[:1]:
            try:
                out = subprocess.run([sys.executable, __file__, "--child", case, backend, str(cap)],
                                     capture_output=True, text=True, timeout=600)
            except subprocess.TimeoutExpired:
                print(f"{case:46} {backend:9} still running after 600 s")
                continue
            lines = [line for line in out.stdout.splitlines() if line.startswith("{")]
            if not lines:
                print(f"{case:46} {backend:9} failed: {out.stderr.strip()[-200:]}")
                continue
            r = json.loads(lines[-1])
            print(f"{case:46} {backend:9} {r['bytes']:>8} {r['outcome']:>12} {r['seconds'] * 1e3:>9.2f} "
                  f"{r['seconds'] / r['baseline']:>8.3f} {r['mb']:>8.1f}")


def walked_to_the_end(data):
    """A copy of a frame that the check refuses only after walking it all."""
    if data[:2] == B.SOI:
        return data[:-2] + b"\xff\xc0\x00\x11\x08\x00\x08\x00\x08\x03\x01\x22\x00\x02\x11\x01\x03\x11\x01" + B.EOI
    return B.with_png_header(data, width=32768, height=32768)


def per_call(fn, calls):
    t0 = time.perf_counter()
    for _ in range(calls):
        fn()
    return (time.perf_counter() - t0) / calls


def check_cost(rounds):
    print(f"\n{'legitimate frame':20} {'bytes':>9} {'cv2 ms':>8} {'tolvar ms':>9} {'check us':>9} "
          f"{'check / cv2: median':>20} {'quartiles':>17}")
    rng = np.random.default_rng(1)
    frames = {
        "1080p camera JPEG": cv2.imencode(".jpg", camera_frame(1080, 1920), [cv2.IMWRITE_JPEG_QUALITY, 90])[1],
        "1080p camera PNG": cv2.imencode(".png", camera_frame(1080, 1920), [cv2.IMWRITE_PNG_COMPRESSION, 1])[1],
        "8K noise JPEG": cv2.imencode(".jpg", rng.integers(0, 256, (4320, 7680, 3), dtype=np.uint8),
                                      [cv2.IMWRITE_JPEG_QUALITY, 90])[1],
    }
    for name, encoded in frames.items():
        data = encoded.tobytes()
        decode = utils.decode_jpeg if data[:2] == B.SOI else utils.decode_png
        walked = walked_to_the_end(data)
        assert decode(data, 0) is not None and decode(walked, 0) is None

        def opencv():  # what the reader does without the check and TurboJPEG
            cv2.cvtColor(cv2.imdecode(np.frombuffer(data, np.uint8), cv2.IMREAD_UNCHANGED), cv2.COLOR_BGR2RGB)

        calls = 3 if len(data) > 10 * MB else 20
        runs = {"cv2": lambda: per_call(opencv, calls), "tolvar": lambda: per_call(lambda: decode(data, 0), calls),
                "check": lambda: per_call(lambda: decode(walked, 0), calls)}
        times = {k: [] for k in runs}
        for r in range(rounds):
            order = list(runs)[r % 3:] + list(runs)[:r % 3]  # each first in turn
            for k in order:
                times[k].append(runs[k]())
        ratios = [c / d for c, d in zip(times["check"], times["cv2"])]
        q = statistics.quantiles(ratios, n=4)
        print(f"{name:20} {len(data):>9} {statistics.median(times['cv2']) * 1e3:>8.2f} "
              f"{statistics.median(times['tolvar']) * 1e3:>9.2f} {statistics.median(times['check']) * 1e6:>9.1f} "
              f"{statistics.median(ratios):>20.5f} {q[0]:>8.5f}-{q[-1]:<8.5f}")


def main():
    if len(sys.argv) == 5 and sys.argv[1] == "--child":
        return child(sys.argv[2], sys.argv[3], int(sys.argv[4]))
    ap = argparse.ArgumentParser()
    ap.add_argument("--cap", type=int, default=4_000_000_000, help="address-space cap of each payload's process")
    ap.add_argument("--rounds", type=int, default=11)
    ap.add_argument("--only", default="", help="only the payloads whose name holds this text")
    ap.add_argument("--no-check-cost", action="store_true")
    args = ap.parse_args()
    with open("/proc/loadavg") as f:
        print("load average:", " ".join(f.read().split()[:3]))
    hostile_table(args.cap, args.only)
    if not args.no_check_cost:
        check_cost(args.rounds)


if __name__ == "__main__":
    main()
