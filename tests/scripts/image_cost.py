"""What one call costs, measured in a fresh process: the growth of the peak
resident size (the kernel's count, over a warm-up that has loaded the image
libraries), the wall time and the processor time of the calling thread.
Prints one JSON line: {"bytes", "outcome", "seconds", "cpu", "mb"}.

    python image_cost.py read CASE        a hostile payload of CASES, read by its reader
    python image_cost.py tiff-tags KIND TAG TAGS VALUE_BYTES
                                          cv2.imdecode of an 8 x 8 TIFF with TAGS
                                          more entries of field type KIND from tag
                                          TAG, each of VALUE_BYTES at one shared value
"""

import json
import os
import resource
import sys
import time
from pathlib import Path

os.environ.setdefault("OPENCV_LOG_LEVEL", "OFF")

import cv2  # noqa: E402
import numpy as np  # noqa: E402
from loguru import logger  # noqa: E402

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "fuzz"))
import image_bombs as B  # noqa: E402

logger.remove()
import tolvar.serialization as S  # noqa: E402
from tolvar.serialization.image import utils  # noqa: E402
from tolvar.serialization.protobuf import image_pb2  # noqa: E402


def image_message(data, encoding):
    return image_pb2.RGBImage(type=image_pb2.RGBImage.RGB, height=1, width=1, encoding=encoding,
                              data=data).SerializeToString()


def depth_message(data, encoding):
    return image_pb2.DepthImage(height=1, width=1, scale=1000.0, encoding=encoding, data=data).SerializeToString()


def zero_strides(shape):
    return np.lib.stride_tricks.as_strided(np.zeros(1, np.uint8), shape, (0,) * len(shape))


def tag_flood():
    return B.tiff_tag_flood(B.small_tiff(), 1000, 1 << 20)


# name: () -> (bytes the budget counts, the call)
CASES = {
    "tiff tag flood, image": lambda: read(S.deserialize_image, image_message(tag_flood(), "png")),
    "tiff tag flood, depth": lambda: read(S.deserialize_depth, depth_message(tag_flood(), "tiff")),
    "png stream of 1 GiB, image": lambda: read(S.deserialize_image, image_message(
        B.png_trailing_data(1 << 30), "png")),
    "png stream of 2 GiB, depth": lambda: read(S.deserialize_depth, depth_message(
        B.png_trailing_data(2 << 30), "png")),
    "zero strides 1 x 1 x 2^31, encode_png": lambda: (1, lambda: utils.encode_png(zero_strides((1, 1, 1 << 31)), 1)),
    "zero strides 1 x 1 x 2^31, encode_jpeg": lambda: (1, lambda: utils.encode_jpeg(zero_strides((1, 1, 1 << 31)),
                                                                                     90)),
    "zero strides 1 x 1 x 2^31, encode_depth_tiff": lambda: (1, lambda: utils.encode_depth_tiff(
        zero_strides((1, 1, 1 << 31)))),
}


def read(reader, payload):
    return len(payload), lambda: reader(payload)


def tiff_tags(kind, tag, tags, value_bytes):
    data = B.tiff_tag_flood(B.small_tiff(), tags, value_bytes, kind=kind, first_tag=tag)
    return len(data), lambda: cv2.imdecode(np.frombuffer(data, np.uint8), cv2.IMREAD_UNCHANGED)


def measured(call):
    """call()'s outcome (returned, or the exception's type), its wall and
    thread processor seconds, and the growth of the process's peak resident
    size in MiB."""
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    start, cpu = time.perf_counter(), time.thread_time()
    try:
        call()
        outcome = "returned"
    except Exception as e:
        outcome = type(e).__name__
    seconds, cpu = time.perf_counter() - start, time.thread_time() - cpu
    growth = (resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - peak) / 1024
    return {"outcome": outcome, "seconds": seconds, "cpu": cpu, "mb": growth}


def main():
    S.deserialize_depth(S.serialize_depth(np.ones((48, 64), np.float32), encoding="tiff"))  # loads the libraries
    S.deserialize_image(S.serialize_image(np.zeros((48, 64, 3), np.uint8), encoding="png"))
    size, call = CASES[sys.argv[2]]() if sys.argv[1] == "read" else tiff_tags(*map(int, sys.argv[2:6]))
    print(json.dumps({"bytes": size, **measured(call)}))


if __name__ == "__main__":
    main()
