"""Colour, grey and depth image codecs and their shared primitives."""

import struct
import sys
import threading
import zlib

import cv2
import numpy as np
import pytest

import tolvar
import tolvar.serialization as S
from tolvar.serialization.image import depth as depth_mod
from tolvar.serialization.image import rgb as rgb_mod
from tolvar.serialization.image import utils
from tolvar.serialization.protobuf import image_pb2

HAVE_TURBO = utils._JPEG_ENCODER is not None


def smooth_image(h=480, w=640, seed=0):
    rng = np.random.default_rng(seed)
    y, x = np.mgrid[0:h, 0:w]
    img = np.stack([x * 255 / w, y * 255 / h, (x + y) * 127 / (w + h)], -1)
    img += rng.normal(0, 4, img.shape)
    return np.clip(img, 0, 255).astype(np.uint8)


def message(b):
    return image_pb2.RGBImage.FromString(b)


def test_packages_export_the_codecs():
    img = tolvar.serialization.image
    assert img.__all__ == ["serialize_image", "deserialize_image", "serialize_depth", "deserialize_depth"]
    assert img.serialize_image is rgb_mod.serialize_image is S.serialize_image
    assert img.serialize_depth is depth_mod.serialize_depth is S.serialize_depth
    for name in ("serialize_imu", "deserialize_imu"):
        assert getattr(S, name) is getattr(tolvar.serialization.imu, name)
    for name in ("serialize_lidar_2d", "deserialize_lidar_2d"):
        assert getattr(S, name) is getattr(tolvar.serialization.lidar, name)
    for name in img.__all__:
        assert getattr(S, name) is getattr(img, name)
    assert not hasattr(tolvar.serialization.protobuf, "__all__")
    assert tolvar.serialization.protobuf.__doc__ is None
    assert S.__all__ == [
        "SerializationType", "serialize_auto", "deserialize_auto", "serialize_json", "deserialize_json",
        "serialize_pickle", "deserialize_pickle", "serialize_float", "deserialize_float", "serialize_int",
        "deserialize_int", "serialize_string", "deserialize_string", "serialize_numpy", "deserialize_numpy",
        "serialize_image", "deserialize_image", "serialize_depth", "deserialize_depth", "serialize_imu",
        "deserialize_imu", "serialize_lidar_2d", "deserialize_lidar_2d", "serialize_protobuf",
        "deserialize_protobuf", "serialize_protobuf_with_type", "deserialize_protobuf_with_type"]
    namespace = {}
    exec("from tolvar.serialization import *", namespace)
    assert sorted(k for k in namespace if k != "__builtins__") == sorted(S.__all__)


@pytest.mark.parametrize("data, expected", [
    ({"data": "A"}, ("A", False, 0)),
    ({"data": "A", "timestamp": None}, ("A", False, 0)),
    ({"data": "A", "timestamp": 0}, ("A", True, 0)),
    ({"data": "A", "timestamp": 1.9}, ("A", True, 1)),
    ({"data": "A", "timestamp": "12"}, ("A", True, 12)),
])
def test_parse_input_data(data, expected):
    arr = np.zeros((2, 2), np.uint8)
    data = {k: arr if v == "A" else v for k, v in data.items()}
    got = utils.parse_input_data(data)
    assert got[0] is arr and got[1:] == expected[1:]
    assert utils.parse_input_data(arr)[0] is arr


@pytest.mark.parametrize("data, error, text", [
    ({"timestamp": 5}, ValueError, "Dict must contain 'data' key"),
    ({"data": [1, 2]}, ValueError, "Array must be numpy.ndarray, got <class 'list'>"),
    ({"data": [1], "timestamp": "soon"}, ValueError, "invalid literal"),
    ({"data": np.zeros(1), "timestamp": object()}, TypeError, "int"),
    (None, ValueError, "Array must be numpy.ndarray, got <class 'NoneType'>"),
])
def test_parse_input_data_errors(data, error, text):
    with pytest.raises(error, match=text):
        utils.parse_input_data(data)


def test_format_return_value():
    arr = np.zeros(1)
    assert utils.format_return_value(arr, None) is arr
    out = utils.format_return_value(arr, 0)
    assert list(out.items()) == [("data", arr), ("timestamp", 0)]


def test_prepare_rgb_for_encoding():
    img = np.array([[[-5.0, 3.7, 300.0]]], np.float32)
    code, out = utils.prepare_rgb_for_encoding(img, "jpeg")
    assert code == 0 and out.dtype == np.uint8 and out.tolist() == [[[255, 3, 0]]]
    u8 = smooth_image(4, 5)
    code, out = utils.prepare_rgb_for_encoding(u8, "png", "bgr")
    assert code == 0 and out is u8
    assert (utils.prepare_rgb_for_encoding(u8, "x", "RGB")[1] == u8[..., ::-1]).all()
    grey = u8[..., 0].copy()
    assert utils.prepare_rgb_for_encoding(grey, "jpeg")[1] is grey
    code, out = utils.prepare_rgb_for_encoding(grey[..., None], "jpeg")
    assert code == 1 and out.shape == (4, 5) and np.shares_memory(out, grey)
    for shape in [(4, 5, 4), (4, 5, 2), (4,), (1, 4, 5, 3)]:
        with pytest.raises(ValueError, match=r"Unsupported image shape: \(" + ", ".join(map(str, shape))):
            utils.prepare_rgb_for_encoding(np.zeros(shape, np.uint8), "jpeg")


@pytest.mark.parametrize("fmt", ["rgb", "bgr"])
def test_colour_round_trip(jpeg_backend, fmt):
    img = smooth_image()
    b = S.serialize_image(img, format=fmt)
    m = message(b)
    assert (m.type, m.height, m.width, m.encoding) == (m.RGB, 480, 640, "jpeg")
    assert not m.HasField("timestamp_ns")
    out = S.deserialize_image(b, format=fmt)
    assert out.shape == img.shape and out.dtype == np.uint8
    assert np.abs(out.astype(int) - img).mean() < 4
    # The bytes are an ordinary JPEG of the colours as given.
    ref = cv2.imdecode(np.frombuffer(m.data, np.uint8), cv2.IMREAD_UNCHANGED)
    as_rgb = ref[..., ::-1] if fmt == "rgb" else ref
    assert np.abs(as_rgb.astype(int) - img).mean() < 4
    assert np.array_equal(out, as_rgb)


def test_turbojpeg_and_opencv_agree(monkeypatch):
    if not HAVE_TURBO:
        pytest.skip("libturbojpeg not installed")
    img = smooth_image(101, 67)  # sizes that are not a multiple of the blocks
    for grey in (False, True):
        src = img[..., 1] if grey else img
        turbo = S.serialize_image(src, quality=80)
        with monkeypatch.context() as m:
            m.setattr(utils, "_JPEG_ENCODER", None)
            opencv = S.serialize_image(src, quality=80)
            from_turbo_by_opencv = S.deserialize_image(turbo)
        assert abs(len(message(turbo).data) - len(message(opencv).data)) < 0.05 * len(message(opencv).data)
        assert np.array_equal(S.deserialize_image(turbo), from_turbo_by_opencv)


def test_grey_images_and_png(jpeg_backend):
    img = smooth_image()[..., 0].copy()
    for src in (img, img[..., None]):
        m = message(S.serialize_image(src))
        assert (m.type, m.height, m.width) == (m.GRAYSCALE, 480, 640)
        assert S.deserialize_image(m.SerializeToString()).shape == (480, 640)
    colour = smooth_image()
    for quality, level in [(90, 9), (100, 9), (55, 5), (9, 0), (-20, 0)]:
        m = message(S.serialize_image(colour, quality=quality, encoding="png"))
        ok, ref = cv2.imencode(".png", colour[..., ::-1].copy(), [cv2.IMWRITE_PNG_COMPRESSION, level])
        assert m.data == ref.tobytes() and m.encoding == "png"
    assert np.array_equal(S.deserialize_image(m.SerializeToString()), colour)
    strided = colour[::2, ::3]  # not contiguous
    assert np.abs(S.deserialize_image(S.serialize_image(strided)).astype(int) - strided).mean() < 6


def test_timestamps():
    img = smooth_image(16, 16)
    out = S.deserialize_image(S.serialize_image({"data": img, "timestamp": 0}))
    assert list(out) == ["data", "timestamp"] and out["timestamp"] == 0
    assert isinstance(S.deserialize_image(S.serialize_image({"data": img, "timestamp": None})), np.ndarray)
    with pytest.raises(ValueError):
        S.serialize_image({"data": img, "timestamp": -1})


def test_encoding_errors_and_order():
    img = smooth_image(8, 8)
    for enc in ("gif", "JPEG"):
        with pytest.raises(ValueError, match="Unsupported encoding: " + enc):
            S.serialize_image(img, encoding=enc)
    with pytest.raises(ValueError, match="Unsupported image shape"):
        S.serialize_image(np.zeros((4, 4, 4), np.uint8), encoding="gif")


def test_reading_odd_messages(logs, jpeg_backend):
    img = smooth_image(48, 64)
    m = message(S.serialize_image(img))
    m.ClearField("encoding")
    assert S.deserialize_image(m.SerializeToString()).shape == (48, 64, 3)
    for enc in ("", "webp"):
        m.encoding = enc
        logs.clear()
        assert S.deserialize_image(m.SerializeToString()).shape == (48, 64, 3)
        assert logs.messages("WARNING") == [f"Unknown encoding '{enc}', trying JPEG"]
    m.encoding, m.height, m.width = "jpeg", 10, 10
    logs.clear()
    assert S.deserialize_image(m.SerializeToString()).shape == (48, 64, 3)
    assert logs.messages("WARNING") == ["Image size mismatch: expected (10, 10), got (48, 64)"]
    for enc in ("png", "jpeg"):
        bad = image_pb2.RGBImage(encoding=enc, data=b"not an image").SerializeToString()
        with pytest.raises(ValueError, match="Failed to decode image data with encoding: " + enc):
            S.deserialize_image(bad)


def test_decoders_convert_by_image_type():
    img = smooth_image(32, 32)
    bgra = np.dstack([img[..., ::-1], np.full((32, 32), 200, np.uint8)])
    png4 = cv2.imencode(".png", bgra)[1].tobytes()
    assert np.array_equal(utils.decode_png(png4, 0, "rgb"), img)
    assert np.array_equal(utils.decode_png(png4, 0, "bgr"), img[..., ::-1])
    grey_png = cv2.imencode(".png", img[..., 0])[1].tobytes()
    assert utils.decode_png(grey_png, 0).shape == (32, 32)
    colour_png = cv2.imencode(".png", img)[1].tobytes()
    assert utils.decode_png(colour_png, 1).shape == (32, 32)
    assert np.array_equal(utils.decode_png(colour_png, 2), img)
    assert utils.decode_png(b"no image", 0) is None
    jpg = cv2.imencode(".jpg", img)[1].tobytes()
    assert utils.decode_jpeg(jpg, 1).shape == (32, 32)


def test_turbojpeg_failures_fall_back_to_opencv(monkeypatch, logs):
    class Broken:
        def encode(self, img, quality):
            raise OSError("encoder broke")

        def decode(self, data):
            raise OSError("decoder broke")

    img = smooth_image(16, 16)
    monkeypatch.setattr(utils, "_JPEG_ENCODER", None)
    plain = S.serialize_image(img, quality=150)  # out-of-range quality reaches OpenCV
    assert logs.messages() == []
    monkeypatch.setattr(utils, "_JPEG_ENCODER", Broken())
    assert S.serialize_image(img, quality=150) == plain
    assert logs.messages("DEBUG") == ["TurboJPEG encoding failed, using OpenCV: encoder broke"]
    logs.clear()
    assert S.deserialize_image(plain).shape == (16, 16, 3)
    assert logs.messages("DEBUG") == ["TurboJPEG decoding failed, using OpenCV: decoder broke"]


@pytest.mark.skipif(not HAVE_TURBO, reason="libturbojpeg not installed")
def test_native_codec_object():
    codec = utils._JPEG_ENCODER
    img = smooth_image(40, 30)
    jpg = codec.encode(img[..., ::-1].copy(), quality=90)
    assert jpg[:2] == b"\xff\xd8" and jpg == codec.encode(img, quality=90, pixel_format="rgb")
    assert np.array_equal(codec.decode(jpg)[..., ::-1], codec.decode(jpg, pixel_format="rgb"))
    assert codec.decode(codec.encode(img[..., 0])).shape == (40, 30)
    for bad in (np.zeros((4, 4, 4), np.uint8), np.zeros((4, 4), np.float32), np.zeros((0, 4), np.uint8)):
        with pytest.raises((ValueError, TypeError)):
            codec.encode(bad)
    with pytest.raises(RuntimeError):
        codec.encode(img, quality=101)
    with pytest.raises((RuntimeError, ValueError)):
        codec.decode(b"\xff\xd8 broken")


@pytest.mark.skipif(not HAVE_TURBO, reason="libturbojpeg not installed")
@pytest.mark.parametrize("shape", [(1080, 1920, 3), (481, 641, 3), (200, 33, 3), (1000, 700), (97, 5000)])
def test_strip_coding_gives_the_pixels_of_coding_in_one_piece(shape):
    codec = utils._JPEG_ENCODER
    img = smooth_image(shape[0], shape[1])
    if len(shape) == 2:
        img = img[..., 1].copy()
    whole = codec.encode(img, quality=90, parallel=False)
    strips = codec.encode(img, quality=90, parallel=True)
    # Strips are restart intervals of one file: about the same size, and any
    # decoder reads the same coefficients, so the same pixels.
    assert abs(len(strips) - len(whole)) <= 0.001 * len(whole) + 32
    assert b"\xff\xdd" in strips[:700] or len(strips) == len(whole)
    by_opencv = cv2.imdecode(np.frombuffer(whole, np.uint8), cv2.IMREAD_UNCHANGED)
    assert np.array_equal(cv2.imdecode(np.frombuffer(strips, np.uint8), cv2.IMREAD_UNCHANGED), by_opencv)
    # Decoding in strips gives what decoding in one piece gives, seams included.
    for data in (strips, whole):
        assert np.array_equal(codec.decode(data, parallel=True), by_opencv)
        assert np.array_equal(codec.decode(data, parallel=False), by_opencv)


@pytest.mark.skipif(not HAVE_TURBO, reason="libturbojpeg not installed")
def test_strip_decoding_refuses_what_whole_decoding_refuses():
    codec = utils._JPEG_ENCODER
    data = codec.encode(smooth_image(1080, 1920), quality=90, parallel=True)
    cut = data[: len(data) // 3] + data[len(data) // 3 + 100:]
    for parallel in (False, True):
        with pytest.raises(RuntimeError, match="Corrupt JPEG data"):
            codec.decode(cut, parallel=parallel)


@pytest.mark.skipif(not HAVE_TURBO, reason="libturbojpeg not installed")
def test_files_with_other_restart_layouts_decode_whole():
    # OpenCV writes restart markers every N MCUs, not whole rows: such a file
    # (and a broken one) is decoded in one piece, with the same result.
    img = smooth_image(480, 640)
    for interval in (0, 7, 40, 1200):
        params = [cv2.IMWRITE_JPEG_QUALITY, 90]
        if interval:
            params += [cv2.IMWRITE_JPEG_RST_INTERVAL, interval]
        data = cv2.imencode(".jpg", img, params)[1].tobytes()
        ref = cv2.imdecode(np.frombuffer(data, np.uint8), cv2.IMREAD_UNCHANGED)
        assert np.array_equal(utils._JPEG_ENCODER.decode(data), ref), interval
    strips = utils._JPEG_ENCODER.encode(img, quality=90)
    cut = strips[: len(strips) // 2] + b"\xff\xd9"
    with pytest.raises(RuntimeError):
        utils._JPEG_ENCODER.decode(cut)


@pytest.mark.skipif(not HAVE_TURBO, reason="libturbojpeg not installed")
def test_threads_share_the_codec_safely():
    images = [smooth_image(120 + 40 * i, 160 + 40 * i, seed=i) for i in range(6)]
    expected = [S.serialize_image(img) for img in images]
    decoded = [S.deserialize_image(b) for b in expected]
    failures = []

    def work(k):
        for n in range(30):
            i = (k + n) % len(images)
            if S.serialize_image(images[i]) != expected[i] or \
                    not np.array_equal(S.deserialize_image(expected[i]), decoded[i]):
                failures.append(i)

    threads = [threading.Thread(target=work, args=(k,)) for k in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=120)
    assert failures == []


def png_header(width, height):
    ihdr = struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)
    chunk = b"IHDR" + ihdr
    return b"\x89PNG\r\n\x1a\n" + struct.pack(">I", 13) + chunk + struct.pack(">I", zlib.crc32(chunk))


def jpeg_header(width, height):
    sof = b"\xff\xc0\x00\x11\x08" + struct.pack(">HH", height, width) + b"\x03\x01\x22\x00\x02\x11\x01\x03\x11\x01"
    return b"\xff\xd8\xff\xe0\x00\x10JFIF\x00\x01\x01\x00\x00\x01\x00\x01\x00\x00" + sof + b"\xff\xd9"


@pytest.mark.parametrize("encoding, header", [("png", png_header(65536, 65536)),
                                               ("jpeg", jpeg_header(65535, 65535)),
                                               ("jpeg", jpeg_header(40000, 30000))])
def test_huge_declared_images_are_refused_as_undecodable(jpeg_backend, encoding, header):
    msg = image_pb2.RGBImage(encoding=encoding, data=header, height=1, width=1).SerializeToString()
    with pytest.raises(ValueError, match="Failed to decode image data with encoding: " + encoding):
        S.deserialize_image(msg)
    depth = image_pb2.DepthImage(encoding="png", data=header, scale=1).SerializeToString()
    with pytest.raises(ValueError, match="Failed to decode PNG depth data"):
        S.deserialize_depth(depth)


def test_depth_primitives():
    raw = np.array([np.nan, np.inf, -np.inf, 1.5, -2.0])
    clean = utils.clean_depth_data(raw)
    assert clean.dtype == np.float32 and clean.tolist() == [0, 0, 0, 1.5, -2.0] and np.isnan(raw[0])
    d = np.array([[1.2345, 0.0009, 70.0, -1.0, np.inf]], np.float32)
    png = utils.encode_depth_png(d, 1000.0, 1)
    assert cv2.imdecode(np.frombuffer(png, np.uint8), cv2.IMREAD_UNCHANGED).tolist() == [[1234, 0, 65535, 0, 65535]]
    assert utils.decode_depth_png(png, 1000.0)[0, 0] == np.float32(1234) / np.float32(1000)
    with np.errstate(divide="ignore", invalid="ignore"):
        zero = utils.decode_depth_png(png, 0.0)
    assert np.isnan(zero[0, 1]) and np.isinf(zero[0, 0])
    grey8 = cv2.imencode(".png", np.array([[10, 20]], np.uint8))[1].tobytes()
    assert utils.decode_depth_png(grey8, 10.0).tolist() == [[1.0, 2.0]]
    t16 = cv2.imencode(".tiff", np.array([[7, 9]], np.uint16))[1].tobytes()
    out = utils.decode_depth_tiff(t16)
    assert out.dtype == np.float32 and out.tolist() == [[7, 9]]
    for fn, text in ((lambda b: utils.decode_depth_png(b, 1.0), "Failed to decode PNG depth data"),
                     (utils.decode_depth_tiff, "Failed to decode TIFF depth data")):
        with pytest.raises(ValueError, match=text):
            fn(b"not an image")


def test_depth_codec(logs):
    d = np.array([[1.2345, 70, -0.5, np.nan, np.inf, -np.inf]], np.float32)
    out = S.deserialize_depth(S.serialize_depth(d))
    assert out.dtype == np.float32 and out[0].tolist() == pytest.approx([1.234, 65.535, 0, 0, 0, 0], abs=1e-5)
    b = S.serialize_depth(d, encoding="tiff", compression_level=9)
    m = image_pb2.DepthImage.FromString(b)
    assert (m.scale, m.encoding, m.height, m.width) == (1.0, "tiff", 1, 6)
    assert S.deserialize_depth(b).tolist() == [[np.float32(1.2345), 70, -0.5, 0, 0, 0]]
    with np.errstate(over="ignore"):
        huge = S.serialize_depth(np.array([[1e300, 1500]]))
    assert S.deserialize_depth(huge).tolist() == [[0, np.float32(65.535)]]
    out = S.deserialize_depth(S.serialize_depth({"data": d, "timestamp": 0}))
    assert out["timestamp"] == 0
    assert isinstance(S.deserialize_depth(S.serialize_depth({"data": d, "timestamp": None})), np.ndarray)
    with pytest.raises(ValueError, match="Unsupported encoding: PNG"):
        S.serialize_depth(d, encoding="PNG")
    with pytest.raises(ValueError, match="Array must be numpy.ndarray"):
        S.serialize_depth([1.0])
    m = image_pb2.DepthImage.FromString(S.serialize_depth(d))
    m.ClearField("encoding")
    assert S.deserialize_depth(m.SerializeToString()).shape == (1, 6)
    m.encoding, m.height = "jpeg", 3
    logs.clear()
    assert S.deserialize_depth(m.SerializeToString()).shape == (1, 6)
    assert logs.messages("WARNING") == ["Unknown encoding 'jpeg', trying PNG",
                                        "Depth size mismatch: expected (3, 6), got (1, 6)"]
    m.data = cv2.imencode(".tiff", np.array([[2.0, 4.0]], np.float32))[1].tobytes()
    m.encoding, m.scale = "png", 2.0
    assert S.deserialize_depth(m.SerializeToString()).tolist() == [[1.0, 2.0]]
    with np.errstate(divide="ignore", invalid="ignore"):
        assert np.isnan(S.deserialize_depth(S.serialize_depth(d, depth_scale=0))).all()


@pytest.mark.parametrize("depth", [np.ones(5, np.float32), np.ones(7000, np.float64)], ids=["5", "7000"])
@pytest.mark.parametrize("encoding", ["png", "tiff"])
def test_depth_of_one_dimension_has_no_width(depth, encoding):
    # OpenCV writes it as a column; the message then has no width to take.
    with pytest.raises(IndexError):
        S.serialize_depth(depth, encoding=encoding)


def stub_result_dtypes(stub, function):
    """The element types the stub declares for the arrays `function` returns:
    a set of NumPy scalar types, or None for any."""
    import typing
    from pathlib import Path
    from numpy.typing import NDArray
    source = (Path(__file__).resolve().parent.parent / "stubs" / "tolvar-stubs" / stub).read_text()
    namespace = {}
    exec(compile(source, stub, "exec"), namespace)
    declared = typing.get_type_hints(namespace[function])["return"]
    dtypes = set()
    for option in typing.get_args(declared) or (declared,):
        origin = typing.get_origin(option)
        if origin is NDArray:  # NDArray[scalar]
            scalar = typing.get_args(option)[0]
        elif origin is np.ndarray:  # ndarray[shape, dtype[scalar]]
            scalar = typing.get_args(typing.get_args(option)[1])[0]
        else:
            continue
        if scalar is typing.Any:
            return None
        dtypes.update(typing.get_args(scalar) or (scalar,))
    return dtypes


def rgb_message(data, encoding, kind=image_pb2.RGBImage.RGB):
    return image_pb2.RGBImage(type=kind, height=4, width=6, encoding=encoding, data=data).SerializeToString()


# What deserialize_image gives for each kind of data, as its stub must admit.
RESULT_DTYPES = [
    ("JPEG", lambda: S.serialize_image(smooth_image(4, 6)), np.uint8),
    ("8-bit PNG", lambda: S.serialize_image(smooth_image(4, 6), encoding="png"), np.uint8),
    ("16-bit colour PNG", lambda: rgb_message(cv2.imencode(".png", np.full((4, 6, 3), 4000, np.uint16))[1].tobytes(),
                                              "png"), np.uint16),
    ("16-bit grey PNG", lambda: rgb_message(cv2.imencode(".png", np.full((4, 6), 4000, np.uint16))[1].tobytes(),
                                            "png", image_pb2.RGBImage.GRAYSCALE), np.uint16),
    ("float TIFF sent as PNG", lambda: rgb_message(cv2.imencode(".tiff", np.ones((4, 6), np.float32))[1].tobytes(),
                                                   "png"), np.float32),
]


@pytest.mark.parametrize("make, dtype", [c[1:] for c in RESULT_DTYPES], ids=[c[0] for c in RESULT_DTYPES])
def test_the_stub_admits_what_deserialize_image_returns(make, dtype):
    out = S.deserialize_image(make())
    assert out.dtype == dtype and out.shape[:2] == (4, 6)
    declared = stub_result_dtypes("serialization/image/rgb.pyi", "deserialize_image")
    assert declared is None or dtype in declared, declared


def test_codecs_need_opencv_at_call_time():
    import subprocess
    code = (
        "import sys\n"
        "sys.modules['cv2'] = None\n"
        "import numpy as np, tolvar.serialization as S\n"
        "from tolvar.serialization.image import utils\n"
        "print(utils.parse_input_data(np.zeros(1))[1:])\n"
        "for call in (lambda: S.serialize_image(np.zeros((2, 2), np.uint8)), lambda: S.serialize_depth(np.zeros((2, 2)))):\n"
        "    try:\n"
        "        call()\n"
        "    except ImportError:\n"
        "        print('ImportError')\n"
        "print('cv2' in sys.modules and sys.modules['cv2'] is None)\n"
    )
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    assert out.returncode == 0, out.stderr
    assert out.stdout.split("\n")[:4] == ["(False, 0)", "ImportError", "ImportError", "True"]


def test_automatic_codec_sends_8bit_arrays_as_images():
    base = tolvar.serialization.base
    if not hasattr(base, "serialize_auto"):
        pytest.skip("automatic codec not in this build")
    img = smooth_image(48, 64)
    payload = base.serialize_auto(img)
    assert payload[0] == 3
    out = base.deserialize_auto(payload)
    assert out.shape == img.shape and np.abs(out.astype(int) - img).mean() < 4
    assert base.deserialize_auto(base.serialize_auto(img[..., :1])).shape == (48, 64)


# --- arguments a caller may get wrong --------------------------------------------

def released(data):
    view = memoryview(data)
    view.release()
    return view


@pytest.mark.parametrize("read, data", [
    (S.deserialize_image, lambda: S.serialize_image(np.zeros((8, 8, 3), np.uint8))),
    (S.deserialize_depth, lambda: S.serialize_depth(np.ones((8, 8), np.float32))),
    (S.deserialize_imu, lambda: S.serialize_imu({"acc": [1.0, 2.0, 3.0]})),
    (S.deserialize_lidar_2d, lambda: S.serialize_lidar_2d({"ranges": [1.0], "angles": [0.5]})),
    (lambda d: S.deserialize_protobuf(d, image_pb2.RGBImage), lambda: S.serialize_image(np.zeros((8, 8), np.uint8))),
    (S.deserialize_auto, lambda: S.serialize_auto(np.zeros((8, 8), np.uint8))),
], ids=["image", "depth", "imu", "lidar", "protobuf", "auto"])
def test_readers_take_the_buffer_before_the_protobuf_runtime(read, data):
    payload = data()
    live = read(memoryview(payload))
    expected = read(payload)
    assert repr(live) == repr(expected)
    # The runtime's parser would read a released view's memory.
    with pytest.raises(ValueError, match="operation forbidden on released memoryview object"):
        read(released(payload))


def zero_strides(shape, dtype=np.uint8):
    """An array of `shape` in one element of memory."""
    return np.lib.stride_tricks.as_strided(np.zeros(1, dtype), shape=shape, strides=(0,) * len(shape))


ENCODERS = {
    "serialize_image": lambda a: S.serialize_image(a),
    "serialize_image png bgr": lambda a: S.serialize_image(a, encoding="png", format="bgr"),
    "serialize_auto": lambda a: S.serialize_auto(a),
    "encode_jpeg": lambda a: utils.encode_jpeg(a, 90),
    "encode_png": lambda a: utils.encode_png(a, 1),
    "prepare_rgb_for_encoding": lambda a: utils.prepare_rgb_for_encoding(a, "jpeg"),
    "encode_depth_png": lambda a: utils.encode_depth_png(a, 1000.0, 1),
    "encode_depth_tiff": lambda a: utils.encode_depth_tiff(a),
    "serialize_depth": lambda a: S.serialize_depth(a, encoding="tiff"),
}


# Every extent counts, the channels too: an array of more values than the cap
# would be copied whole before OpenCV refuses it.
@pytest.mark.parametrize("shape", [(1 << 20, 1 << 20, 3), (1 << 20, 1 << 20), (32769, 32768, 1), (1 << 31,),
                                   (1, 1, 1 << 31), (20000, 20000, 3), (8, 8, 4, 1 << 25)])
@pytest.mark.parametrize("encode", ENCODERS.values(), ids=ENCODERS.keys())
def test_images_past_the_cap_are_refused_before_encoding(jpeg_backend, encode, shape):
    if encode is ENCODERS["serialize_auto"] and (len(shape) == 1 or len(shape) > 3):
        return  # a NumPy record, copied whole
    with pytest.raises(ValueError, match=r"^Image too large to encode: \(.*\) holds more than 1073741824 values$"):
        encode(zero_strides(shape))


@pytest.mark.skipif(not HAVE_TURBO, reason="libturbojpeg not installed")
@pytest.mark.parametrize("shape", [(65535, 65535, 3), (20000, 20000, 3)])
def test_the_codec_object_refuses_them_too(shape):
    with pytest.raises(ValueError, match="TurboJPEG: the image has more than 1073741824 values"):
        utils.TurboJPEG().encode(zero_strides(shape))


def test_a_publish_refuses_them(logs):
    with tolvar.Publisher("codecs/huge") as pub:
        with pytest.raises(ValueError, match="^Image too large to encode"):
            pub.publish(zero_strides((1 << 20, 1 << 20, 3)))
    assert any(m.startswith("Failed to publish on 'codecs/huge': Image too large") for m in logs.messages("ERROR"))


class Resizes:
    """A quality or level whose use resizes the image, without NumPy's
    reference check, to one pixel: its memory goes."""

    def __init__(self, image, value):
        self.image, self.value = image, value

    def __index__(self):
        self.image.resize((1, 1), refcheck=False)
        return self.value


@pytest.mark.parametrize("encode, encoded", [
    (lambda a: utils.encode_png(a, Resizes(a, 1)), (1, 1)),
    (lambda a: utils.encode_jpeg(a, Resizes(a, 90)), (1, 1)),
    (lambda a: utils.encode_depth_png(a, 1000.0, Resizes(a, 1)), (2048, 2048)),  # scaled before
], ids=["encode_png", "encode_jpeg", "encode_depth_png"])
def test_encoder_parameters_are_read_before_opencv_takes_the_image(monkeypatch, encode, encoded):
    monkeypatch.setattr(utils, "_JPEG_ENCODER", None)
    image = np.full((2048, 2048), 7, np.uint8)  # freed at once (unmapped) when resized
    decoded = cv2.imdecode(np.frombuffer(encode(image), np.uint8), cv2.IMREAD_UNCHANGED)
    assert image.shape == (1, 1) and decoded.shape == encoded
