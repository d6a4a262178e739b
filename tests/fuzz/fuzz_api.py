#!/usr/bin/env python3
"""Fuzzer of the serialization functions' arguments: every public function
of tolvar.serialization, of its modules (basic, numpy_serializer,
protobuf_generic, imu, lidar, the image codecs) and of the image
primitives, and the TurboJPEG codec object's methods, called with what a
caller may hand them by mistake:

- bytes-like data in every form (bytes, bytearray, memoryview, NumPy array,
  an object of a Python class with __buffer__), valid payloads and mutated
  ones, and memoryviews already released;
- arrays of every element type and layout (Fortran order, negative strides,
  read-only, empty), and arrays of zero strides that declare up to 2^40
  pixels in one byte of memory;
- numbers and texts at the edges, and objects whose __index__, __int__,
  __float__, __bool__, __eq__, __hash__, __len__, __iter__ or __getitem__
  changes another argument while the call reads it: resizes its array
  without NumPy's reference check (the memory goes), clears its bytearray,
  list or dict, or releases its memoryview.

The oracle: every call ends in a result or an ordinary Python exception
(never a crash, never SystemError), within seconds (and as many again per
GiB its arrays declare), every buffer it takes is given back once its
result is gone, and no exception of tolvar's carries C++ text (std::,
nanobind, bad_alloc); OpenCV's own errors (cv2.error) pass through as they
are. An image encoder given an array of more than 2^30 values, counting
every extent, copies none of it: the process's peak resident size (the
kernel's count, reset before the call) grows by less than 256 MiB. An
address-space cap turns an allocation no machine should make into
MemoryError.

    python tests/fuzz/fuzz_api.py [--seconds N] [--seed N] [--last-input PATH]
"""

import faulthandler
import gc
import inspect
import operator
import os
import random
import resource
import sys
import time

os.environ.setdefault("OPENCV_LOG_LEVEL", "OFF")

import cv2  # noqa: E402
import numpy as np  # noqa: E402
from numpy.lib.stride_tricks import as_strided  # noqa: E402

from command_line import main  # noqa: E402
from fuzz_image_headers import Meter  # noqa: E402

SANITIZED = "libasan" in os.environ.get("LD_PRELOAD", "")
# Seconds a call may take, plus as many again for each GiB its arrays declare:
# a zero-stride array declares up to GiBs in one byte, and what a caller asks
# of it (a NumPy copy, a serialization, a cleaned depth image) is work in
# proportion, which a loaded machine does slowly. The largest images here
# encode in well under one second.
SLOW = 60.0 if SANITIZED else 10.0
CPP_TEXT = ("std::", "nanobind", "nb::", "bad_alloc", "basic_string", "terminate called", "C++")


# --- side effects ------------------------------------------------------------

def mutate(victim):
    """What a side effect does to the argument it was given."""
    if isinstance(victim, np.ndarray):
        if not victim.dtype.hasobject:  # NumPy itself cannot free a resized array of objects safely
            victim.resize((1,) * max(victim.ndim, 1), refcheck=False)  # its memory goes
    elif isinstance(victim, (bytearray, list, dict)):
        victim.clear()
    elif isinstance(victim, memoryview):
        victim.release()


class SideEffect:
    """A value that, when a call reads it in any way, first changes `victim`
    (another argument of the same call), then answers as `value` would."""

    def __init__(self, value):
        self.value, self.victim = value, None

    def strike(self):
        if self.victim is not None:
            victim, self.victim = self.victim, None
            try:
                mutate(victim)
            except (BufferError, ValueError):
                pass  # held by the call: the change is refused, as it must be


def _striking(read):
    def method(self, *args):
        self.strike()
        return read(self.value, *args)
    return method


for _name, _read in {"__index__": lambda v: int(v), "__int__": lambda v: int(v), "__float__": float, "__bool__": bool,
                     "__eq__": operator.eq, "__hash__": hash, "__str__": str, "__len__": len, "__iter__": iter,
                     "__getitem__": operator.getitem, "get": lambda v, key, default=None: v.get(key, default)}.items():
    setattr(SideEffect, _name, _striking(_read))


class SideEffectText(str):
    """A text whose comparison and hash change another argument first."""
    victim = None
    strike = SideEffect.strike

    def __eq__(self, other):
        self.strike()
        return str.__eq__(self, other)

    def __hash__(self):
        self.strike()
        return str.__hash__(self)


# --- values ------------------------------------------------------------------

def zero_strides(shape, dtype=np.uint8):
    return as_strided(np.zeros(1, dtype), shape=shape, strides=(0,) * len(shape))


# Past the decoders' pixel cap (refused before any image work; a NumPy copy
# of the larger ones fails at once under the address-space cap), and within
# it at the edges of what OpenCV takes: a width or height past its limits,
# more channels than a matrix holds.
ZERO_STRIDE_SHAPES = [(1 << 20, 1 << 20, 3), (1 << 20, 1 << 20), (32769, 32768), (32768, 32769, 1), (1 << 31,),
                      (65535, 65535, 3), (50000, 50000, 3), (1, 1, 1 << 24), (1 << 20, 1), (1, 1 << 20, 3),
                      (2048, 2048, 3), (1, 1, 1 << 31), (20000, 20000, 3)]

# The image encoders' cap, on every extent of an array: past it, an encoder
# refuses the array before any copy of it (a zero-stride array's copy would
# be real memory).
IMAGE_ENCODERS = {"serialize_image", "serialize_depth", "encode_jpeg", "encode_png", "encode_depth_png",
                  "encode_depth_tiff", "prepare_rgb_for_encoding", "TurboJPEG.encode"}
ENCODER_CAP = 1 << 30
COPY_SLACK = 256 << 20


def array(rng):
    if rng.random() < 0.15:
        return zero_strides(rng.choice(ZERO_STRIDE_SHAPES), rng.choice([np.uint8, np.uint8, np.float32, np.uint16]))
    # No array of four dimensions: OpenCV's TIFF encoder reserves 16 GiB for
    # one (no code of tolvar's involved), which a sanitizer's run cannot survive.
    shape = rng.choice([(8, 8), (8, 8, 3), (8, 8, 1), (8, 8, 4), (5, 7, 3), (0, 8), (8,), (3,),
                        (600, 400, 3), (512, 512)])  # large enough that resizing unmaps their memory
    dtype = rng.choice([np.uint8, np.uint8, np.uint16, np.float32, np.float64, np.int64, np.bool_, np.float16,
                        np.complex64, ">f4", object])
    a = np.zeros(shape, dtype) if dtype is object else \
        (np.random.default_rng(rng.randrange(1 << 30)).random(shape) * 300).astype(dtype)
    layout = rng.randrange(6)
    if layout == 1:
        a = np.asfortranarray(a)
    elif layout == 2 and a.ndim:
        a = a[::-1]
    elif layout == 3:
        a.flags.writeable = False
    elif layout == 4 and a.ndim >= 2:
        a = a[:, ::2]
    return a


def released(data):
    view = memoryview(data)
    view.release()
    return view


class Exporter:
    """Bytes behind the buffer protocol of a Python class, counting the
    buffers taken and not given back."""
    taken = 0

    def __init__(self, data):
        self.data = bytearray(data)

    def __buffer__(self, flags):
        Exporter.taken += 1
        return memoryview(self.data)

    def __release_buffer__(self, view):
        Exporter.taken -= 1
        view.release()


def bytes_form(rng, data):
    return rng.choice([bytes, bytes, bytearray, memoryview, released, lambda b: np.frombuffer(b, np.uint8),
                       lambda b: b.decode("latin-1"), Exporter])(data)


def mutated(rng, data):
    data = bytearray(data)
    for _ in range(rng.randint(0, 3)):
        if data and rng.random() < 0.5:
            data[rng.randrange(len(data))] = rng.randrange(256)
        elif data:
            del data[rng.randrange(len(data)):]
    return bytes(data)


NUMBERS = [0, 1, -1, 9, 10, 90, 100, 255, 256, 2**31, 2**63, 2**64, -2**63 - 1, 1.5, float("nan"), float("inf"),
           -0.0, True, False, np.int64(90), np.uint8(3), np.float32(2.5), None, "9", b"9", 1000.0, 1e-30]
TEXTS = ["jpeg", "png", "tiff", "rgb", "bgr", "", "JPEG", "RGB", "gif", "\ud800", "utf-8", "latin-1", "json",
         "image", None, 5, b"png"]


class Failing:
    """A value whose every use raises."""

    def __index__(self):
        raise OverflowError("no index")

    def __bool__(self):
        raise ZeroDivisionError("no truth")

    def __eq__(self, other):
        raise RuntimeError("no comparison")

    __hash__ = None


def value_for(rng, name, corpus):
    """A value for the parameter `name`."""
    if rng.random() < 0.05:
        return rng.choice([None, Failing(), object(), [], {}, (), "x", 0])
    if name in ("data", "png_data", "jpeg_data", "tiff_data"):
        if rng.random() < 0.45:
            return bytes_form(rng, mutated(rng, rng.choice(corpus)) if rng.random() < 0.3 else rng.choice(corpus))
        if rng.random() < 0.15:
            return {"data": array(rng), "timestamp": rng.choice(NUMBERS[:12])}
        if rng.random() < 0.1:
            return rng.choice([imu_dict(rng), lidar_dict(rng)])
        return array(rng)
    if name in ("img", "img_bgr", "image", "depth", "array"):
        # Not bytes: NumPy 2.5's clip of a bytearray of gigabytes (what depth
        # x scale makes of one) crashes near the address-space cap by itself.
        return {"data": array(rng)} if rng.random() < 0.1 else array(rng)
    if name in ("encoding", "format", "pixel_format", "type_hint"):
        return rng.choice(TEXTS)
    if name in ("message_type",):
        from tolvar.serialization.protobuf import image_pb2, imu_pb2
        return rng.choice([image_pb2.RGBImage, image_pb2.DepthImage, imu_pb2.IMUData, dict, 5])
    if name == "type_map":
        from tolvar.serialization.protobuf import image_pb2
        return rng.choice([{3: image_pb2.RGBImage}, {}, {b"\x03"[0]: image_pb2.DepthImage}, []])
    if name in ("message",):
        from tolvar.serialization.protobuf import image_pb2
        return rng.choice([image_pb2.RGBImage(height=3), image_pb2.DepthImage(), 5, b"x"])
    if name in ("metadata",):
        return rng.choice([None, {"k": 1}, {"a": np.zeros(3)}, {}, [1], object()])
    if name in ("value",):
        return rng.choice([1, 2**70, 1.5, "é", "\ud800", b"x", None, [1], {"a": 1}, array(rng)])
    return rng.choice(NUMBERS)  # quality, levels, scale, img_type, compress, parallel, type_id, timestamp_ns


def imu_dict(rng):
    return {"acc": rng.choice([[1.0, 2.0, 3.0], np.arange(3.0), zero_strides((1 << 31,), np.float64), [1]]),
            "gyro": rng.choice([np.zeros(3, np.float32), [0, 0, 0]]), "timestamp": rng.choice(NUMBERS[:10])}


def lidar_dict(rng):
    n = rng.choice([0, 1, 50])
    return {"ranges": rng.choice([np.arange(n, dtype=np.float32), list(range(n)), zero_strides((1 << 31,), np.float32)]),
            "angles": np.arange(n, dtype=np.float64), "qualities": rng.choice([None, list(range(n)), np.arange(n)]),
            "timestamp": rng.choice(NUMBERS[:10])}


# --- the calls ---------------------------------------------------------------

def targets():
    import tolvar.serialization as S
    from tolvar.serialization import basic, image, imu, lidar, numpy_serializer, protobuf_generic
    from tolvar.serialization.image import depth, rgb, utils
    found = {}
    for module in (S, basic, numpy_serializer, protobuf_generic, imu, lidar, image, rgb, depth, utils):
        for name in dir(module):
            fn = getattr(module, name)
            if name.startswith("_") or not callable(fn) or isinstance(fn, type) or name in ("parse_input_data",):
                continue
            if getattr(fn, "__module__", "").startswith("tolvar") or type(fn).__name__ == "nb_func":
                try:
                    found[name] = (fn, list(inspect.signature(fn).parameters.values()))
                except (TypeError, ValueError):
                    continue
    if utils._JPEG_ENCODER is not None:
        codec = utils.TurboJPEG()
        for name in ("encode", "decode"):
            fn = getattr(codec, name)
            found["TurboJPEG." + name] = (fn, list(inspect.signature(fn).parameters.values()))
    return found


def corpus():
    """Valid payloads of every kind, to call the readers with."""
    import tolvar.serialization as S
    from tolvar.serialization.numpy_serializer import serialize_numpy_with_metadata
    img = (np.arange(8 * 8 * 3) % 256).astype(np.uint8).reshape(8, 8, 3)
    out = [S.serialize_image(img), S.serialize_image(img[..., 0], encoding="png"),
           S.serialize_depth(np.ones((8, 8), np.float32)), S.serialize_depth(np.ones((8, 8)), encoding="tiff"),
           S.serialize_imu({"acc": [1.0, 2.0, 3.0]}), S.serialize_lidar_2d({"ranges": [1.0], "angles": [0.5]}),
           S.serialize_numpy(np.arange(600, dtype=np.int32)), S.serialize_numpy(np.ones(1000), compress=True),
           serialize_numpy_with_metadata(np.ones(3), {"a": 1}), S.serialize_json({"a": [1, "\u00e9"]}),
           S.serialize_pickle((1, 2.5)), S.serialize_string("é"), S.serialize_int(5), S.serialize_float(2.5),
           cv2.imencode(".jpg", img)[1].tobytes(), cv2.imencode(".png", img)[1].tobytes(),
           cv2.imencode(".tiff", np.ones((8, 8), np.float32))[1].tobytes(), b"", b"\x00"]
    out += [S.serialize_auto(v) for v in (img, {"a": 1}, (1, 2), "x", 3, 2.5, b"raw", np.arange(4.0))]
    return out


def call_args(rng, params, data):
    """Positional and keyword arguments for one call, one of them perhaps
    striking another when it is read."""
    required = sum(p.default is inspect.Parameter.empty for p in params)
    count = rng.randint(required, len(params)) if rng.random() < 0.9 else rng.randint(0, len(params) + 1)
    values = [value_for(rng, p.name, data) for p in params[:count]]
    if len(params) < count:
        values += [None] * (count - len(params))
    if values and rng.random() < 0.4:
        victims = [i for i, v in enumerate(values) if isinstance(v, (np.ndarray, bytearray, list, dict, memoryview))]
        if victims:
            victim = values[rng.choice(victims)]
            at = rng.randrange(len(values))
            if isinstance(values[at], str) and rng.random() < 0.5:
                striking = SideEffectText(values[at])
            elif values[at] is None or isinstance(values[at], np.ndarray):
                # (NumPy would read a wrapped array as a sequence, an element at a time)
                striking = SideEffect(rng.choice([1, 90, True, "png", [1]]))
            else:
                striking = SideEffect(values[at])
            striking.victim = victim
            values[at] = striking
    if rng.random() < 0.2 and values:
        keywords = {p.name: v for p, v in zip(params, values)}
        return [], keywords
    return values, {}


def declared_bytes(args, kwargs):
    """The bytes the arrays among a call's arguments declare, one level into
    containers and side effects."""
    def of(v, depth=0):
        if isinstance(v, SideEffect):
            v = v.value
        if isinstance(v, np.ndarray):
            return v.nbytes
        if depth == 0 and isinstance(v, (list, tuple, dict)):
            return sum(of(item, 1) for item in (v.values() if isinstance(v, dict) else v))
        return 0
    return sum(of(v) for v in [*args, *kwargs.values()])


def declared_values(args, kwargs):
    """The most elements one array among a call's arguments declares, one
    level into containers and side effects."""
    def of(v, depth=0):
        if isinstance(v, SideEffect):
            v = v.value
        if isinstance(v, np.ndarray):
            return v.size
        if depth == 0 and isinstance(v, (list, tuple, dict)):
            return max((of(item, 1) for item in (v.values() if isinstance(v, dict) else v)), default=0)
        return 0
    return max((of(v) for v in [*args, *kwargs.values()]), default=0)


def describe(name, args, kwargs):
    def short(v):
        if isinstance(v, np.ndarray):
            return f"array{v.shape} {v.dtype} strides {v.strides}"
        text = repr(v)
        return text if len(text) < 120 else text[:117] + "..."
    return f"{name}({', '.join(map(short, args))}{', ' if args and kwargs else ''}" \
           f"{', '.join(k + '=' + short(v) for k, v in kwargs.items())})"


def run(seconds, seed, last_input=None):
    faulthandler.enable()
    resource.setrlimit(resource.RLIMIT_AS, (6 << 30, 6 << 30))
    from loguru import logger
    logger.remove()
    found, data = targets(), corpus()
    names = sorted(found)
    rng = random.Random(seed)
    keep = os.open(last_input, os.O_WRONLY | os.O_CREAT, 0o644) if last_input else None
    counts = {"calls": 0, "returned": 0, "raised": 0}
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        name = rng.choice(names)
        fn, params = found[name]
        args, kwargs = call_args(rng, params, data)
        what = describe(name, args, kwargs)
        if keep is not None:
            os.ftruncate(keep, 0)
            os.pwrite(keep, (what + "\n").encode(), 0)
        counts["calls"] += 1
        allowed = SLOW * (1 + declared_bytes(args, kwargs) / (1 << 30))  # before a side effect shrinks them
        past_cap = name in IMAGE_ENCODERS and declared_values(args, kwargs) > ENCODER_CAP
        Meter.reset_peak()
        resident = Meter.status("VmRSS")
        start = time.monotonic()
        failure = None
        try:
            fn(*args, **kwargs)
            counts["returned"] += 1
        except SystemError as e:
            failure = f"SystemError: {e}"
        except cv2.error:
            counts["raised"] += 1  # OpenCV's own text, passed through
        except Exception as e:
            counts["raised"] += 1
            text = f"{type(e).__name__}: {e}"
            if any(t in text for t in CPP_TEXT):
                failure = f"C++ text in {text[:300]}"
        took = time.monotonic() - start
        grew = Meter.status("VmHWM") - resident
        if failure is None and took > allowed:
            failure = f"{took:.1f} s (allowed {allowed:.0f} s)"
        if failure is None and past_cap and grew > COPY_SLACK:
            failure = f"an array past the cap of {ENCODER_CAP} values, copied: peak memory +{grew >> 20} MiB"
        args = kwargs = None
        if failure is None and Exporter.taken:
            gc.collect()
            if Exporter.taken:
                failure = f"{Exporter.taken} buffer(s) taken and never given back"
                Exporter.taken = 0
        if failure:
            print(f"BUG: {what}: {failure}\nseed {seed}", file=sys.stderr)
            return 1
    print(f"fuzz ok: {counts['calls']} calls of {len(names)} functions in {seconds:.0f} s, seed {seed}: "
          f"{counts['returned']} returned, {counts['raised']} raised")
    return 0


if __name__ == "__main__":
    main(__doc__, run)
