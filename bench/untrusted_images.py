"""What hostile image payloads cost the readers, and what the header check
costs legitimate frames, in one run.

    .venv/bin/python bench/untrusted_images.py [--cap BYTES] [--rounds N] [--only TEXT] [--repeat N]

First table: each payload is read by deserialize_image (or deserialize_depth)
in a fresh process under an address-space cap (default 4 GB: a reader that
would need more fails there, which the table shows as MemoryError or the
decoder's own failure), which reports the time to the result or exception
and the growth of its peak resident size over a warm-up; "ratio" is that
time over the time the same process takes to read a legitimate 1080p camera
frame. The calls at the end hand the serialization functions what a caller
may get wrong (a released memoryview, an array of zero strides, a level
that frees the array); a process a signal ends shows as "signal N". Each
row is the median of --repeat fresh processes (3), time with its range.
Run it with PYTHONPATH naming another build to see that build's figures.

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
import zlib
from pathlib import Path

import cv2
import numpy as np
from loguru import logger

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "tests" / "fuzz"))
sys.path.insert(0, str(HERE.parent / "tests" / "scripts"))
import image_bombs as B  # noqa: E402
from image_cost import measured  # noqa: E402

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
    "CIELab TIFF 1 x 100000, a row a strip, 201 KB": ("image", lambda: image_message(B.tiff_file(
        1, 100000, bits=(8, 8, 8), photometric=8, rows_per_strip=1, shared=True, tables=1), "png")),
    "CIELab TIFF 1 x 300000, a row a strip, 601 KB": ("image", lambda: image_message(B.tiff_file(
        1, 300000, bits=(8, 8, 8), photometric=8, rows_per_strip=1, shared=True, tables=1), "png")),
    "palette LZW TIFF 1 x 10^6, a row a strip, 2 MB": ("depth", lambda: depth_message(B.tiff_file(
        1, 1000000, bits=(8,), photometric=3, colormap=True, rows_per_strip=1, compression=5, shared=True,
        tables=1), "tiff")),
    "CIELab TIFF in 20000 tiles of 16 x 16, 80 KB": ("depth", lambda: depth_message(B.tiff_file(
        16, 320000, bits=(8, 8, 8), photometric=8, tile=(16, 16), compression=5, shared=True, tables=3), "tiff")),
    "8x8 PNG, 100 zTXt of 7.9 MB each, 771 KB": ("image", lambda: image_message(text_bomb(100), "png")),
    "8x8 PNG, 400 zTXt of 7.9 MB each, 3 MB": ("image", lambda: image_message(text_bomb(400), "png")),
    "TIFF 8 x 8, 1000 unknown tags at one 1 MiB value, 1 MB": ("depth", lambda: depth_message(
        B.tiff_tag_flood(B.small_tiff(), 1000, 1 << 20), "tiff")),
    "TIFF 8 x 8, 1000 unknown tags at one 1 MiB value, as an image": ("image", lambda: image_message(
        B.tiff_tag_flood(B.small_tiff(), 1000, 1 << 20), "png")),
    "PNG 1 x 1, its stream inflating to 1 GiB, 1 MB": ("image", lambda: image_message(
        B.png_trailing_data(1 << 30), "png")),
    "depth PNG 1 x 1, its stream inflating to 2 GiB, 2 MB": ("depth", lambda: depth_message(
        B.png_trailing_data(2 << 30))),
    "PNG 1024 x 1024, its stream inflating to 1 GiB, 1 MB": ("image", lambda: image_message(
        B.png_trailing_data(1 << 30, 1024, 1024), "png")),
    "blank progressive 4:4:4 JPEG, 8 MP, 94 KB": ("image", lambda: image_message(blank_progressive(2448, 3264))),
    "blank progressive 4:4:4 JPEG, 10 MP, 118 KB": ("image", lambda: image_message(blank_progressive(2736, 3648))),
}


def blank_progressive(height, width):
    """A blank colour frame as cv2.imencode writes it, progressive and 4:4:4."""
    params = [cv2.IMWRITE_JPEG_PROGRESSIVE, 1, cv2.IMWRITE_JPEG_SAMPLING_FACTOR, cv2.IMWRITE_JPEG_SAMPLING_FACTOR_444]
    return cv2.imencode(".jpg", np.zeros((height, width, 3), np.uint8), params)[1].tobytes()


def text_bomb(chunks):
    png = B.small_png((8, 8))
    text = B.png_chunk(b"zTXt", b"Comment\x00\x00" + zlib.compress(bytes(7_900_000), 9))
    return png[:33] + text * chunks + png[33:]


def released(data):
    view = memoryview(data)
    view.release()
    return view


class Frees:
    """A compression level that frees the array it is read for."""

    def __init__(self, array):
        self.array = array

    def __index__(self):
        self.array.resize((1,), refcheck=False)
        return 6


def numpy_level_call():
    array = np.arange(1 << 21, dtype=np.float64)  # 16 MiB
    return array.nbytes, lambda: S.serialize_numpy(array, True, Frees(array))


def after_refused_headers(payload, refused):
    """A call that reads `refused` JPEGs whose header TurboJPEG refuses, then
    the payload, all on one thread: what the payload costs there."""
    bad = list(B.refused_by_turbojpeg().values())
    for k in range(refused):
        utils.decode_jpeg(bad[k % len(bad)], 0)
    return len(payload), lambda: S.deserialize_image(payload)


def cut_frame():
    """A 1080p frame cut in half, without its end marker: TurboJPEG gives it
    back whole, OpenCV refuses it."""
    img = np.zeros((1080, 1920, 3), np.uint8)
    img[::7] = 255
    m = image_pb2.RGBImage.FromString(S.serialize_image(img))
    m.data = m.data[:len(m.data) // 2]
    return m.SerializeToString()


def zero_strides(shape):
    return np.lib.stride_tricks.as_strided(np.zeros(1, np.uint8), shape, (0,) * len(shape))


# name: () -> (bytes of the argument, the call)
CALLS = {
    "JSON payload of a UTF-8 surrogate": lambda: (7, lambda: S.deserialize_auto(b'\x00"\xed\xa0\x80"')),
    "released memoryview to deserialize_image": lambda: (
        0, lambda: S.deserialize_image(released(S.serialize_image(np.zeros((8, 8, 3), np.uint8))))),
    "zero strides, 2^20 x 2^20 x 3, to serialize_image": lambda: (1, lambda: S.serialize_image(
        np.lib.stride_tricks.as_strided(np.zeros(1, np.uint8), (1 << 20, 1 << 20, 3), (0, 0, 0)))),
    "serialize_numpy, a level that frees the array": numpy_level_call,
    "cut 1080p frame after 5 JPEGs TurboJPEG refused": lambda: after_refused_headers(cut_frame(), 5),
    "4K noise frame after a JPEG TurboJPEG refused": lambda: after_refused_headers(
        S.serialize_image(np.random.default_rng(2).integers(0, 256, (2160, 3840, 3), dtype=np.uint8)), 1),
    "zero strides, 1 x 1 x 2^31, to encode_png": lambda: (1, lambda: utils.encode_png(zero_strides((1, 1, 1 << 31)), 1)),
    "zero strides, 1 x 1 x 2^31, to encode_jpeg": lambda: (1, lambda: utils.encode_jpeg(zero_strides((1, 1, 1 << 31)), 90)),
}


def child(case, backend, cap):
    """Runs in a fresh process: one legitimate frame, then the payload or
    the call."""
    resource.setrlimit(resource.RLIMIT_AS, (cap, cap))
    if backend == "opencv":
        utils._JPEG_ENCODER = None
    frame = S.serialize_image(camera_frame(1080, 1920))
    S.deserialize_image(frame)
    t0 = time.perf_counter()
    S.deserialize_image(frame)
    baseline = time.perf_counter() - t0
    if case in CASES:
        kind, build = CASES[case]
        payload = build()
        read = S.deserialize_image if kind == "image" else S.deserialize_depth
        size, call = len(payload), lambda: read(payload)
    else:
        size, call = CALLS[case]()
    print(json.dumps({"bytes": size, "baseline": baseline}), flush=True)  # what a crash leaves
    print(json.dumps({"bytes": size, "baseline": baseline, **measured(call)}))


def one_run(case, backend, cap):
    """What one fresh process reports, or None."""
    try:
        out = subprocess.run([sys.executable, __file__, "--child", case, backend, str(cap)],
                             capture_output=True, text=True, timeout=600)
    except subprocess.TimeoutExpired:
        return {"outcome": "over 600 s"}
    lines = [json.loads(line) for line in out.stdout.splitlines() if line.startswith("{")]
    if out.returncode < 0 and lines:
        return {**lines[0], "outcome": f"signal {-out.returncode}"}
    if not lines or "outcome" not in lines[-1]:
        return {"outcome": "failed: " + out.stderr.strip()[-200:]}
    return lines[-1]


def hostile_table(cap, only, repeat):
    print(f"{'payload or call':50} {'backend':9} {'bytes':>8} {'outcome':>17} {'ms: median':>11} {'range':>19} "
          f"{'ratio':>8} {'peak MB':>8}")
    backends = ["turbojpeg", "opencv"] if utils._JPEG_ENCODER is not None else ["opencv"]
    for case in [*CASES, *CALLS]:
        if only and only not in case:
            continue
        for backend in backends if "JPEG" in case else backends[:1]:
            runs = [one_run(case, backend, cap) for _ in range(repeat)]
            timed = [r for r in runs if "seconds" in r]
            outcomes = sorted({r["outcome"] for r in runs})
            if not timed:
                size = runs[0].get("bytes", "")
                print(f"{case:50} {backend:9} {size:>8} {', '.join(outcomes):>17}")
                continue
            ms = sorted(r["seconds"] * 1e3 for r in timed)
            r = sorted(timed, key=lambda r: r["seconds"])[len(timed) // 2]
            print(f"{case:50} {backend:9} {r['bytes']:>8} {', '.join(outcomes):>17} {statistics.median(ms):>11.2f} "
                  f"{ms[0]:>9.2f}-{ms[-1]:<9.2f} {r['seconds'] / r['baseline']:>8.3f} "
                  f"{statistics.median(t['mb'] for t in timed):>8.1f}")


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
    ap.add_argument("--repeat", type=int, default=3, help="fresh processes per payload, of which the median")
    ap.add_argument("--no-check-cost", action="store_true")
    args = ap.parse_args()
    with open("/proc/loadavg") as f:
        print("load average:", " ".join(f.read().split()[:3]))
    hostile_table(args.cap, args.only, args.repeat)
    if not args.no_check_cost:
        check_cost(args.rounds)


if __name__ == "__main__":
    main()
