"""Random-input fuzzing of the sensor codecs' readers: deserialize_image,
deserialize_depth, deserialize_imu, deserialize_lidar_2d and the image kind of
deserialize_auto, from valid messages and hostile pictures (image_bombs.py)
mutated. Every input must end in a result or a Python exception;
a crash ends the process, which is what the caller watches for. Each input
comes as bytes, a bytearray, a memoryview, a NumPy array or a released
memoryview, which every reader must refuse with ValueError before anything
reads it. The IMU and lidar readers must besides give what the protobuf
runtime's parser gives, or refuse what it refuses, on mutated messages and
on messages built field by field in every wire encoding (runtime_readers.py).

    python tests/fuzz/fuzz_codecs.py [--seconds N] [--seed N]
"""

import argparse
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


def seeds(S, pb):
    rng = np.random.default_rng(1)
    img = (rng.random((24, 40, 3)) * 255).astype(np.uint8)
    grey = img[..., 0].copy()
    depth = rng.random((16, 20)).astype(np.float32) * 5
    out = {
        "image": [S.serialize_image(img), S.serialize_image(grey), S.serialize_image(img, encoding="png"),
                  S.serialize_image({"data": grey, "timestamp": 5}, encoding="png")],
        "depth": [S.serialize_depth(depth), S.serialize_depth({"data": depth, "timestamp": 1}, encoding="tiff")],
        "imu": [S.serialize_imu({"acc": [1, 2, 3], "mag": [4, 5, 6], "timestamp": 9}), S.serialize_imu({})],
        "lidar": [S.serialize_lidar_2d({"ranges": rng.random(50), "angles": rng.random(50),
                                        "qualities": list(range(50)), "timestamp": 3, "angle_min": 0.5,
                                        "range_max": 9.0})],
    }
    # Raw pictures for the pixel-level mutations, re-wrapped in messages.
    tiff = cv2.imencode(".tiff", depth)[1].tobytes()
    out["pictures"] = [cv2.imencode(".jpg", img)[1].tobytes(), cv2.imencode(".png", img)[1].tobytes(),
                       cv2.imencode(".jpg", grey)[1].tobytes(), cv2.imencode(".png", (depth * 1000).astype(np.uint16))[1].tobytes(),
                       tiff]
    # Hostile ones: headers TurboJPEG refuses, unknown TIFF tags sharing one
    # value, a PNG stream that goes on past the image's rows.
    out["pictures"] += list(B.refused_by_turbojpeg().values())
    out["pictures"] += [B.tiff_tag_flood(tiff, 200, 1 << 16), B.png_trailing_data(1 << 24, 3, 2)]
    return out


def mutate(rnd, data, pool):
    data = bytearray(data)
    for _ in range(rnd.randint(1, 6)):
        op = rnd.randrange(7)
        if op == 0 and data:  # flip bits
            i = rnd.randrange(len(data))
            data[i] ^= 1 << rnd.randrange(8)
        elif op == 1 and data:  # interesting byte
            data[rnd.randrange(len(data))] = rnd.choice([0, 1, 0x7F, 0x80, 0xFF, 0xFE, 0xC0, 0xD8, 0xDA])
        elif op == 2:  # insert
            i = rnd.randrange(len(data) + 1)
            data[i:i] = bytes(rnd.randrange(256) for _ in range(rnd.randint(1, 8)))
        elif op == 3 and data:  # delete a run
            i = rnd.randrange(len(data))
            del data[i:i + rnd.randint(1, 16)]
        elif op == 4 and data:  # truncate
            del data[rnd.randrange(len(data)):]
        elif op == 5 and data:  # big numbers where lengths and sizes live
            i = rnd.randrange(len(data))
            data[i:i + 4] = struct.pack(">I", rnd.choice([0, 1, 0xFFFF, 0x10000, 0x7FFFFFFF, 0xFFFFFFFF]))
        elif op == 6:  # splice with another input
            other = rnd.choice(pool)
            i, j = rnd.randrange(len(data) + 1), rnd.randrange(len(other) + 1)
            data = data[:i] + other[j:]
    return bytes(data)


def wrap(rnd, pb, picture):
    """A message around a (mutated) picture, with random header fields."""
    if rnd.random() < 0.5:
        m = pb.RGBImage(type=rnd.choice([0, 1, 2]), height=rnd.randrange(70000), width=rnd.randrange(70000),
                        data=picture)
    else:
        m = pb.DepthImage(height=rnd.randrange(100), width=rnd.randrange(100), scale=rnd.choice([0.0, 1.0, 1000.0]),
                          data=picture)
    if rnd.random() < 0.8:
        m.encoding = rnd.choice(["jpeg", "png", "tiff", "", "webp"])
    return m.SerializeToString()


def released(blob):
    view = memoryview(blob)
    view.release()
    return view


# The forms a caller may hand a reader its bytes in.
FORMS = {"bytes": bytes, "bytearray": bytearray, "memoryview": memoryview,
         "array": lambda b: np.frombuffer(b, np.uint8), "released memoryview": released}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--seconds", type=float, default=60)
    ap.add_argument("--seed", type=int, default=0)
    args = ap.parse_args()

    # Headers may declare up to the 2^30-pixel limit; keep such allocations
    # from swamping the machine: failing to allocate is an exception too.
    resource.setrlimit(resource.RLIMIT_AS, (6 << 30, 6 << 30))

    from loguru import logger
    logger.remove()
    import tolvar.serialization as S
    from tolvar.serialization.protobuf import image_pb2 as pb

    readers = {
        "image": [S.deserialize_image, lambda b: S.deserialize_image(b, format="bgr")],
        "depth": [S.deserialize_depth],
        "imu": [S.deserialize_imu],
        "lidar": [S.deserialize_lidar_2d],
    }
    deserialize_auto = getattr(S, "deserialize_auto", None)
    if deserialize_auto is not None:
        readers["image"].append(lambda b: deserialize_auto(b"\x03" + b))
        readers["image"][-1].prefix = b"\x03"  # the form is given to the whole payload
    corpus = seeds(S, pb)
    pool = [b for v in corpus.values() for b in v]
    # The image libraries report every broken file on stderr; only the
    # outcome matters here, and a sanitizer's report.
    report = os.fdopen(os.dup(1), "w")
    if "libasan" not in os.environ.get("LD_PRELOAD", ""):
        os.dup2(os.open(os.devnull, os.O_WRONLY), 2)
    import runtime_readers as R
    runtime = {"imu": (S.deserialize_imu, R.runtime_imu), "lidar": (S.deserialize_lidar_2d, R.runtime_lidar)}
    rnd = random.Random(args.seed)
    counts = {"ok": 0, "raised": 0, "compared": 0}
    deadline = time.monotonic() + args.seconds
    while time.monotonic() < deadline:
        kind = rnd.choice(["image", "depth", "imu", "lidar", "pictures", "pictures", "wire"])
        if kind == "wire" or (kind in runtime and rnd.random() < 0.5):
            kind = kind if kind in runtime else rnd.choice(list(runtime))
            blob = R.random_message(rnd, kind) if rnd.random() < 0.7 else mutate(rnd, rnd.choice(corpus[kind]), pool)
            ours, theirs = (R.outcome(read, blob) for read in runtime[kind])
            counts["compared"] += 1
            if not R.same(ours, theirs):
                print(f"BUG: deserialize_{kind} gives {ours}, the runtime {theirs}\n"
                      f"seed {args.seed}, input: {blob.hex()}", file=report, flush=True)
                sys.exit(1)
            continue
        if kind == "pictures":
            blob = wrap(rnd, pb, mutate(rnd, rnd.choice(corpus["pictures"]), pool))
            fns = readers["image"] + readers["depth"]
        else:
            blob = mutate(rnd, rnd.choice(corpus[kind]), pool)
            fns = readers[kind] + [rnd.choice([f for v in readers.values() for f in v])]
        for fn in fns:
            form = rnd.choice(list(FORMS)) if rnd.random() < 0.2 else "bytes"
            prefix = getattr(fn, "prefix", b"")
            try:
                if prefix:
                    deserialize_auto(FORMS[form](prefix + blob))
                else:
                    fn(FORMS[form](blob))
                counts["ok"] += 1
                outcome = "a result"
            except Exception as e:
                counts["raised"] += 1
                outcome = type(e).__name__
            if form == "released memoryview" and outcome != "ValueError":
                print(f"BUG: a released memoryview gave {outcome}\nseed {args.seed}, input: {blob.hex()}",
                      file=report, flush=True)
                sys.exit(1)
    print(f"fuzz ok: {counts['ok']} decoded, {counts['raised']} raised, {counts['compared']} IMU and lidar "
          f"readings compared with the runtime's", file=report, flush=True)


if __name__ == "__main__":
    main()
