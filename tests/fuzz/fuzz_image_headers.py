#!/usr/bin/env python3
"""Structure-aware fuzzer of the image and depth decoders' headers.

Builds JPEG, PNG and TIFF files and rewrites what a hostile peer would: the
declared size (at random, at the edges of the 16- and 32-bit fields, and
around the bound that the data's length sets), sampling factors, component
counts, precision and coding process, the number, order and parameters of
scans (up to hundreds of progressive refinements), restart intervals, PNG
bit depth, colour type and interlacing, TIFF compression, bits and samples
and strip tables; then cuts, damages or splices the result. Each input goes
to decode_jpeg, decode_png, decode_depth_png, decode_depth_tiff (with the
TurboJPEG codec and with OpenCV alone), to the codec object's decode, and
inside a message to deserialize_image. Every call must end in a value or a
Python exception within TIME_LIMIT seconds, and no input may raise the
process's peak memory by more than PEAK_LIMIT_MB; a crash, a slow decode or
a large allocation fails the run, naming the seed and the input.

    python tests/fuzz/fuzz_image_headers.py [--seconds N] [--seed N] [--last-input PATH]
"""

import faulthandler
import os
import random
import resource
import struct
import sys
import time

os.environ.setdefault("OPENCV_LOG_LEVEL", "OFF")

import cv2  # noqa: E402
import numpy as np  # noqa: E402

import image_bombs as B  # noqa: E402
from fuzz_args import parse_args  # noqa: E402

# The largest files the header checks let through from these inputs (about
# 10 KB of highly compressed LZW TIFF, 25 million pixels) take 0.8 s and
# 300 MB to decode. Built with AddressSanitizer, code runs several times
# slower and memory is held longer (red zones, freed blocks in quarantine).
SANITIZED = "libasan" in os.environ.get("LD_PRELOAD", "")
TIME_LIMIT = 10.0 if SANITIZED else 2.0
PEAK_LIMIT_MB = 1536 if SANITIZED else 512

SIZES = [0, 1, 7, 8, 9, 15, 16, 17, 255, 256, 1023, 4096, 16383, 16384, 32767, 32768, 65535]
U32_SIZES = SIZES + [65536, 1 << 24, (1 << 31) - 1, 1 << 31, (1 << 32) - 1]
SCAN_COUNTS = [0, 1, 2, 9, 50, 99, 100, 101, 400]


def peak_mb():
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024


def size_near_bound(rng, capacity):
    """A (width, height) whose area is about `capacity` pixels, give or take
    a little: either side of the bound the data's length sets."""
    area = max(1, int(capacity * rng.choice([0.5, 0.98, 1.0, 1.02, 2.0])))
    width = rng.randint(1, min(65535, area))
    return width, max(1, min(65535, area // width))


# --- JPEG ----------------------------------------------------------------------

def jpeg_base(rng):
    if rng.random() < 0.3:
        return B.progressive_jpeg(rng.choice([8, 64, 300]), rng.choice([8, 64, 300]), rng.choice([0, 1, 3]),
                                  colour=rng.random() < 0.5, ac_first=rng.random() < 0.2)
    if rng.random() < 0.2:  # a flat image spends few bits a block: close to the bound
        params = [cv2.IMWRITE_JPEG_OPTIMIZE, 1, cv2.IMWRITE_JPEG_PROGRESSIVE, rng.randrange(2)]
        return cv2.imencode(".jpg", np.zeros((512, 512), np.uint8), params)[1].tobytes()
    return B.small_jpeg(colour=rng.random() < 0.5, progressive=rng.random() < 0.5,
                        size=rng.choice([8, 16, 33, 64]), seed=rng.randrange(4))


def random_scan(rng, ids):
    components = rng.sample(ids, rng.randint(1, len(ids))) if rng.random() < 0.7 else [rng.randrange(256)]
    ss = rng.choice([0, 0, 1, 6, 63, rng.randrange(256)])
    se = rng.choice([0, 5, 63, rng.randrange(256)])
    header = B.scan_header(components, ss, se, rng.randrange(16), rng.randrange(16))
    return header + (rng.randbytes(rng.choice([0, 0, 1, 7, 100])).replace(b"\xff", b"\xff\x00"))


def mutate_jpeg(rng, data):
    segments = B.jpeg_segments(data)
    ids = [1, 2, 3]
    for _ in range(rng.randint(1, 4)):
        frame = [k for k, (m, _, _) in enumerate(segments) if B.is_frame(m)]
        op = rng.randrange(9)
        if op == 0 and frame:  # size
            k = frame[0]
            m, s, e = segments[k]
            if rng.random() < 0.5:
                w, h = rng.choice(SIZES), rng.choice(SIZES)
            else:
                w, h = size_near_bound(rng, 512 * len(data))
            segments[k] = (m, B.frame_size(s, w, h), e)
        elif op == 1 and frame:  # coding process
            k = frame[0]
            m, s, e = segments[k]
            marker = rng.choice([c for c in range(0xC0, 0xD0) if c not in (0xC4, 0xC8, 0xCC)])
            segments[k] = (marker, s[:1] + bytes([marker]) + s[2:], e)
        elif op == 2 and frame:  # precision, component count, sampling, ids
            k = frame[0]
            m, s, e = segments[k]
            s = bytearray(s)
            at = rng.choice([4, 9] + list(range(10, len(s))))
            s[at] = rng.choice([0, 1, 2, 3, 4, 5, 8, 12, 16, 0x11, 0x12, 0x21, 0x22, 0x41, 0x44, 0x14, 0xFF,
                                rng.randrange(256)])
            segments[k] = (m, bytes(s), e)
        elif op == 3:  # many scans
            scan = random_scan(rng, ids)
            at = rng.randrange(len(segments) + 1)
            segments[at:at] = [(0xDA, scan, b"")] * rng.choice(SCAN_COUNTS)
        elif op == 4 and segments:  # drop, repeat or move a segment
            k = rng.randrange(len(segments))
            seg = segments.pop(k)
            if rng.random() < 0.5:
                segments.insert(rng.randrange(len(segments) + 1), seg)
                if rng.random() < 0.5:
                    segments.insert(rng.randrange(len(segments) + 1), seg)
        elif op == 5:  # restart interval
            interval = rng.choice([0, 1, 3, 65535])
            segments.insert(rng.randrange(len(segments) + 1), (0xDD, b"\xff\xdd\x00\x04" + struct.pack(">H", interval), b""))
        elif op == 6:  # tables only
            segments = [seg for seg in segments if seg[0] != rng.choice([0xC4, 0xDB])]
        elif op == 7 and segments:  # entropy data of another length
            k = rng.randrange(len(segments))
            m, s, e = segments[k]
            segments[k] = (m, s, e[:rng.randrange(len(e) + 1)] if rng.random() < 0.7 else e * rng.randint(2, 4))
        elif op == 8:  # scan parameters
            scans = [k for k, seg in enumerate(segments) if seg[0] == 0xDA]
            if scans:
                k = rng.choice(scans)
                segments[k] = (0xDA, random_scan(rng, ids), segments[k][2])
    return B.jpeg_join(segments)


# --- PNG -----------------------------------------------------------------------

def png_base(rng):
    choice = rng.randrange(6)
    if choice == 0:
        return B.small_png((8, 8, 3))
    if choice == 1:
        return B.small_png((16, 5), np.uint16)
    if choice == 2:
        return B.small_png((8, 8, 4))
    if choice == 3:
        return cv2.imencode(".png", np.zeros((64, 64), np.uint8), [cv2.IMWRITE_PNG_BILEVEL, 1])[1].tobytes()
    if choice == 4:  # close to the deflate bound
        return cv2.imencode(".png", np.zeros((1024, 1024), np.uint8), [cv2.IMWRITE_PNG_COMPRESSION, 9])[1].tobytes()
    return B.small_png((3, 11))


def mutate_png(rng, data):
    kwargs = {}
    for _ in range(rng.randint(1, 3)):
        field = rng.choice(["size", "size", "depth", "colour", "interlace"])
        if field == "size":
            if rng.random() < 0.5:
                kwargs["width"], kwargs["height"] = rng.choice(U32_SIZES), rng.choice(U32_SIZES)
            else:
                kwargs["width"], kwargs["height"] = size_near_bound(rng, 1032 * len(data))
        elif field == "depth":
            kwargs["depth"] = rng.choice([1, 2, 4, 8, 16, 0, 3, 32, 255])
        elif field == "colour":
            kwargs["colour"] = rng.choice([0, 2, 3, 4, 6, 1, 5, 7, 255])
        else:
            kwargs["interlace"] = rng.choice([0, 1, 2])
    data = B.with_png_header(data, **kwargs)
    if rng.random() < 0.3:  # a chunk repeated, cut or announcing more than there is
        at = rng.randrange(33, len(data) + 1)
        data = data[:at] + rng.choice([data[33:at], b"", struct.pack(">I", rng.choice(U32_SIZES)) + b"IDAT"]) + \
            data[at:]
    return data


# --- TIFF ----------------------------------------------------------------------

def tiff_base(rng):
    choice = rng.randrange(4)
    if choice == 0:
        return B.small_tiff((8, 8), np.float32)
    if choice == 1:
        return B.small_tiff((9, 7), np.uint16)
    if choice == 2:
        return B.small_tiff((8, 8, 3), np.uint8)
    return cv2.imencode(".tiff", np.zeros((512, 512), np.uint16))[1].tobytes()  # LZW, highly compressed


def mutate_tiff(rng, data):
    kwargs = {}
    for _ in range(rng.randint(1, 3)):
        field = rng.choice(["size", "size", "compression", "bits", "samples"])
        if field == "size":
            if rng.random() < 0.5:
                kwargs["width"], kwargs["height"] = rng.choice(SIZES), rng.choice(SIZES)
            else:
                kwargs["width"], kwargs["height"] = size_near_bound(rng, 2560 * len(data) // 2)
        elif field == "compression":
            kwargs["compression"] = rng.choice([0, 1, 2, 3, 4, 5, 6, 7, 8, 32773, 32946, 34712, 34925, 50000])
        elif field == "bits":
            kwargs["bits"] = rng.choice([0, 1, 4, 8, 16, 32, 64, 255])
        else:
            kwargs["samples"] = rng.choice([0, 1, 2, 3, 4, 100])
    data = bytearray(B.with_tiff_tags(data, **kwargs))
    if rng.random() < 0.3:  # strip offsets and byte counts
        order, entries = B.tiff_entries(bytes(data))
        for at, tag, kind, count, _ in entries:
            if tag in (273, 279) and rng.random() < 0.5:
                data[at + 8:at + 12] = struct.pack(order + "I", rng.choice([0, 8, len(data), (1 << 32) - 1]))
    return bytes(data)


# --- running -------------------------------------------------------------------

def damage(rng, data):
    data = bytearray(data)
    for _ in range(rng.randint(1, 3)):
        op = rng.randrange(4)
        if op == 0 and data:
            del data[rng.randrange(len(data)):]
        elif op == 1 and data:
            data[rng.randrange(len(data))] = rng.randrange(256)
        elif op == 2:
            at = rng.randrange(len(data) + 1)
            data[at:at] = rng.randbytes(rng.randint(1, 8))
        elif op == 3 and data:
            at = rng.randrange(len(data))
            del data[at:at + rng.randint(1, 16)]
    return bytes(data)


def generate(rng):
    kind = rng.choice(["jpeg", "jpeg", "png", "tiff"])
    base = {"jpeg": jpeg_base, "png": png_base, "tiff": tiff_base}[kind](rng)
    data = {"jpeg": mutate_jpeg, "png": mutate_png, "tiff": mutate_tiff}[kind](rng, base)
    if rng.random() < 0.2:
        data = damage(rng, data)
    return kind, data


def run(seconds, seed, last_input=None):
    faulthandler.enable()
    from loguru import logger
    logger.remove()
    refusals = {"header check": 0, "TurboJPEG": 0}

    def count_refusals(message):
        text = message.record["message"]
        if text.startswith("Image data refused: "):
            refusals["header check"] += 1
        elif text.startswith("TurboJPEG refused the data: "):
            refusals["TurboJPEG"] += 1
    logger.add(count_refusals, level="DEBUG")
    import tolvar.serialization as S
    from tolvar.serialization.image import utils
    from tolvar.serialization.protobuf import image_pb2

    codec = utils._JPEG_ENCODER
    targets = {
        "decode_jpeg": lambda d, r: utils.decode_jpeg(d, r.choice([0, 1]), r.choice(["rgb", "bgr"])),
        "decode_png": lambda d, r: utils.decode_png(d, r.choice([0, 1]), "rgb"),
        "decode_depth_png": lambda d, r: utils.decode_depth_png(d, 1000.0),
        "decode_depth_tiff": lambda d, r: utils.decode_depth_tiff(d),
        "deserialize_image": lambda d, r: S.deserialize_image(image_pb2.RGBImage(
            type=r.choice([0, 1]), height=8, width=8, encoding=r.choice(["jpeg", "png"]), data=d).SerializeToString()),
    }
    if codec is not None:
        targets["TurboJPEG.decode"] = lambda d, r: codec.decode(d, parallel=r.random() < 0.3)
    rng = random.Random(seed)
    keep = os.open(last_input, os.O_WRONLY | os.O_CREAT, 0o644) if last_input else None
    warm = [generate(random.Random(-1 - k)) for k in range(20)]
    for _, data in warm:
        for fn in targets.values():
            try:
                fn(data, rng)
            except Exception:
                pass
    baseline = peak_mb()
    counts = {"inputs": 0, "decoded": 0, "none": 0, "raised": 0}
    kinds = {}
    slowest = (0.0, "")
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        kind, data = generate(rng)
        kinds[kind] = kinds.get(kind, 0) + 1
        counts["inputs"] += 1
        for name, fn in targets.items():
            backend = codec if rng.random() < 0.7 else None
            utils._JPEG_ENCODER = backend
            if keep is not None:
                os.ftruncate(keep, 0)
                os.pwrite(keep, f"{name} {'turbojpeg' if backend else 'opencv'} {data.hex()}\n".encode(), 0)
            start = time.monotonic()
            try:
                result = fn(data, rng)
                counts["none" if result is None else "decoded"] += 1
            except (SystemError, MemoryError) as e:
                print(f"BUG in {name}: {type(e).__name__}: {e}\nseed {seed}, input: {data.hex()}", file=sys.stderr)
                return 1
            except Exception:
                counts["raised"] += 1
            finally:
                utils._JPEG_ENCODER = codec
            took = time.monotonic() - start
            slowest = max(slowest, (took, name))
            if took > TIME_LIMIT or peak_mb() - baseline > PEAK_LIMIT_MB:
                print(f"BUG in {name}: {took:.2f} s, peak memory +{peak_mb() - baseline:.0f} MB\n"
                      f"seed {seed}, input: {data.hex()}", file=sys.stderr)
                return 1
    print(f"fuzz ok: {counts['inputs']} inputs {kinds} in {seconds:.0f} s, seed {seed}: "
          f"{counts['decoded']} decoded, {counts['none']} undecodable, {counts['raised']} raised "
          f"(refused by {refusals}); "
          f"slowest call {slowest[0] * 1000:.1f} ms ({slowest[1]}), peak memory +{peak_mb() - baseline:.0f} MB")
    return 0


def main():
    args = parse_args(__doc__)
    sys.exit(run(args.seconds, args.seed, last_input=args.last_input))


if __name__ == "__main__":
    main()
