"""Image and depth decoders given hostile files: headers that ask for more
than the budget that their data's length buys (64 MiB + 256 bytes a byte,
counting what the readers really hold), progressive scans that walk a large
image again and again, TIFF strips and tiles larger than their image,
repeated TIFF tags, formats whose decoded size no header bounds. Each ends
in the decoders' ordinary failure before any decoder runs, also at a
Subscriber and a Service in another process, which log and keep working.
Legitimate images of every size keep decoding."""

import ctypes
import json
import struct
import subprocess
import sys
import threading
import time
import tracemalloc
import zlib
from pathlib import Path

import cv2
import numpy as np
import pytest
import zenoh

import tolvar.serialization as S
from tolvar.serialization.image import utils
from tolvar.serialization.protobuf import image_pb2

from conftest import SCRIPTS, free_port, loopback_settings, read_line, stop_child

sys.path.insert(0, str(Path(__file__).parent / "fuzz"))
import image_bombs as B  # noqa: E402

HAVE_TURBO = utils._JPEG_ENCODER is not None
MIB = 1 << 20


def budget(n):
    return 64 * MIB + 256 * n


def patched_image_message():
    """An 8 x 8 colour image as serialize_image writes it, its JPEG frame
    header then patched to 32768 x 32768: about 640 bytes."""
    m = image_pb2.RGBImage.FromString(S.serialize_image(np.zeros((8, 8, 3), np.uint8)))
    m.data = B.with_frame_size(m.data, 32768, 32768)
    return m.SerializeToString()


def image_message(data, encoding, kind=image_pb2.RGBImage.GRAYSCALE):
    return image_pb2.RGBImage(type=kind, height=1, width=1, encoding=encoding, data=data).SerializeToString()


def depth_message(data, encoding):
    return image_pb2.DepthImage(height=1, width=1, scale=1000.0, encoding=encoding, data=data).SerializeToString()


def header_png(width, height, depth, colour, size, **kwargs):
    """A PNG header of `size` bytes in all, its image data no image: what the
    check reads."""
    return B.png_file(width, height, depth, colour, idat=b"\x00", pad_to=size, **kwargs)


# (name, bytes of the picture, the reason check_image gives, starting with)
HOSTILE = [
    ("progressive 16384 x 16384, 400 empty refinement scans", B.progressive_jpeg(16384, 16384, 400),
     "JPEG: reading 16384 x 16384 pixels holds"),
    ("progressive 32768 x 32768, 400 empty refinement scans", B.progressive_jpeg(32768, 32768, 400, colour=True),
     "JPEG: reading 32768 x 32768 pixels holds"),
    ("progressive within the budget, 150 scans", B.progressive_jpeg(64, 64, 150), "JPEG: more than 100 scans"),
    ("progressive, AC scans before the DC scan", B.progressive_jpeg(64, 64, 0, ac_first=True),
     "JPEG: AC scan before the first DC scan"),
    ("progressive, 100 scans over 3072 x 3072 in 21 KB", B.eob_run_progressive_jpeg(3072, 3072, 98),
     "JPEG: 8 scans over 3072 x 3072 pixels take"),
    ("progressive, 100 scans over 23168 x 23168 in 1 MB", B.eob_run_progressive_jpeg(23168, 23168, 98),
     "JPEG: reading 23168 x 23168 pixels holds"),
    ("arithmetic coding", B.with_frame_marker(B.small_jpeg(), 0xC9), "JPEG: arithmetic-coded"),
    ("jpeg beyond the pixel limit", B.with_frame_size(B.small_jpeg(), 65535, 65535), "JPEG: 65535 x 65535 pixels, more"),
    ("png 30000 x 30000", B.with_png_header(B.small_png(), 30000, 30000), "PNG: reading 30000 x 30000 pixels holds"),
    ("png 1-bit palette 32768 x 32768", B.with_png_header(B.small_png(), 32768, 32768, depth=1, colour=3),
     "PNG: reading 32768 x 32768 pixels holds"),
    ("png beyond the pixel limit", B.with_png_header(B.small_png(), 65536, 65536), "PNG: 65536 x 65536 pixels, more"),
    ("png of 16-bit grey at deflate's ratio, 1 MB", header_png(23000, 23000, 16, 0, 1_028_000),
     "PNG: reading 23000 x 23000 pixels holds"),
    ("png of grey and alpha, decoded as four channels", header_png(4000, 3000, 8, 4, 2000),
     "PNG: reading 4000 x 3000 pixels holds"),
    ("png palette with transparency, decoded as four channels",
     header_png(4000, 2500, 8, 3, 2000, transparency=True), "PNG: reading 4000 x 2500 pixels holds"),
    ("animated png", header_png(3000, 2000, 8, 0, 2000, frames=2), "PNG: reading 3000 x 2000 pixels holds"),
    # OpenCV composes the smaller frame into a canvas it leaves partly
    # unwritten: the pixels beside it are leftovers of the heap.
    ("animated png whose first frame is smaller than the image",
     B.with_png_header(B.png_file(37, 2, 16, 2, transparency=True, frames=2), 255, 15),
     "PNG: an animation whose first frame is not the whole image"),
    ("float tiff 30000 x 30000", B.with_tiff_tags(B.small_tiff(), width=30000, height=30000),
     "TIFF: 30000 x 30000 pixels, more" if 30000 * 30000 > 1 << 30 else "TIFF: reading 30000 x 30000 pixels holds"),
    ("LZW tiff 20000 x 20000", B.with_tiff_tags(B.small_tiff(dtype=np.uint16), width=20000, height=20000),
     "TIFF: reading 20000 x 20000 pixels holds"),
    ("LZW tiff of 16-bit grey, 1 MB", B.tiff_file(28672, 28672, bits=(16,), compression=5, rows_per_strip=1024),
     "TIFF: reading 28672 x 28672 pixels holds"),
    ("tiff 1 x 1, one empty 16384 x 16368 tile", B.tiff_file(1, 1, tile=(16384, 16368), empty=True),
     "TIFF: tiles of 16384 x 16368 are larger than an image of 1 x 1 needs"),
    ("tiff 8192 x 8192 in one deflate tile", B.tiff_file(8192, 8192, tile=(8192, 8192), compression=8),
     "TIFF: reading 8192 x 8192 pixels holds"),
    ("tiff 8192 x 1, strips of 8192 rows", B.tiff_file(8192, 1, rows_per_strip=8192),
     "TIFF: strips of 8192 rows are larger than an image of height 1 needs"),
    ("tiff whose size tags come twice", B.tiff_file(4000, 4000, bits=(16,), compression=8,
                                                     repeat=[(256, 4, [1]), (257, 4, [1])]),
     "TIFF: tag 256 appears twice in the image directory"),
    ("tiff of 16-bit samples in separate planes", B.tiff_file(64, 64, bits=(16, 16, 16), photometric=2, planar=2),
     "TIFF: samples of more than 8 bits in separate planes are not decoded"),
    ("tiff with fax compression", B.with_tiff_tags(B.small_tiff(dtype=np.uint8), compression=4),
     "TIFF: compression 4 is not decoded"),
    # Work in the structure, not the pixels: libtiff's RGBA reader starts
    # again for every strip or tile (CIELab builds its tables each time).
    ("CIELab tiff 1 x 100000, a row a strip, strip tables of bytes, 201 KB",
     B.tiff_file(1, 100000, bits=(8, 8, 8), photometric=8, rows_per_strip=1, shared=True, tables=1),
     "TIFF: 100000 strips of 1 x 1 pixels take"),
    ("palette LZW tiff 1 x 1000000, a row a strip, 2 MB",
     B.tiff_file(1, 1000000, bits=(8,), photometric=3, colormap=True, rows_per_strip=1, compression=5, shared=True,
                 tables=1), "TIFF: 1000000 strips of 1 x 1 pixels take"),
    ("CIELab tiff 16 x 320000 in 16 x 16 tiles, 80 KB",
     B.tiff_file(16, 320000, bits=(8, 8, 8), photometric=8, tile=(16, 16), compression=5, shared=True, tables=3),
     "TIFF: 20000 tiles of 16 x 16 pixels take"),
    ("run-length BMP 30000 x 30000", B.bmp_rle8(30000, 30000), "not a JPEG, PNG or TIFF file"),
    # libtiff reads every entry's values into memory of its own, also where
    # entries share one value: 1 GiB from 1 MB.
    ("tiff 8 x 8 with 1000 unknown tags sharing one 1 MiB value", B.tiff_tag_flood(B.small_tiff(), 1000, 1 << 20),
     "TIFF: reading 8 x 8 pixels holds"),
    # libpng inflates the whole stream, past the image's rows: 1 GiB from 1 MB.
    ("png 1 x 1 whose stream inflates to 1 GiB", B.png_trailing_data(1 << 30),
     f"PNG: {len(B.zero_deflate(1 << 30))} bytes of compressed image data, more than the 4114 that 1 x 1 pixels"),
]


def test_the_patched_frame_of_a_small_image_is_refused(jpeg_backend, logs):
    msg = patched_image_message()
    assert len(msg) < 700
    with pytest.raises(ValueError, match="Failed to decode image data with encoding: jpeg"):
        S.deserialize_image(msg)
    size = len(image_pb2.RGBImage.FromString(msg).data)
    assert logs.messages("DEBUG") == [
        f"Image data refused: JPEG: reading 32768 x 32768 pixels holds {2 * 3 * 32768 ** 2} bytes, "
        f"more than the {budget(size)} allowed for {size} bytes of data"]


@pytest.mark.parametrize("name, picture, reason", HOSTILE, ids=[h[0] for h in HOSTILE])
def test_hostile_files_are_refused_before_decoding(jpeg_backend, logs, name, picture, reason):
    for encoding in ("jpeg", "png"):
        with pytest.raises(ValueError, match="Failed to decode image data with encoding: " + encoding):
            S.deserialize_image(image_message(picture, encoding))
    for encoding, text in (("png", "Failed to decode PNG depth data"), ("tiff", "Failed to decode TIFF depth data")):
        with pytest.raises(ValueError, match=text):
            S.deserialize_depth(depth_message(picture, encoding))
    refusals = logs.messages("DEBUG")
    assert len(refusals) == 4 and all(r.startswith("Image data refused: " + reason) for r in refusals), refusals
    if HAVE_TURBO:
        with pytest.raises(ValueError, match=reason if picture[:2] == B.SOI else "TurboJPEG: not a JPEG file"):
            utils.TurboJPEG().decode(picture)


def fresh_cost(*args):
    """What tests/scripts/image_cost.py measures in a fresh process."""
    out = subprocess.run([sys.executable, str(SCRIPTS / "image_cost.py"), *map(str, args)], capture_output=True,
                         text=True, timeout=120)
    assert out.returncode == 0, out.stderr[-3000:]
    return json.loads(out.stdout.splitlines()[-1])


@pytest.mark.parametrize("case", ["tiff tag flood, image", "tiff tag flood, depth", "png stream of 1 GiB, image",
                                  "png stream of 2 GiB, depth", "zero strides 1 x 1 x 2^31, encode_png",
                                  "zero strides 1 x 1 x 2^31, encode_jpeg",
                                  "zero strides 1 x 1 x 2^31, encode_depth_tiff"])
def test_hostile_payloads_stay_within_the_budget_in_a_fresh_process(case):
    cost = fresh_cost("read", case)
    assert cost["outcome"] == "ValueError", cost
    assert cost["mb"] * MIB <= budget(cost["bytes"]), cost
    assert cost["cpu"] <= 1 + cost["bytes"] / MIB, cost


TIFF_TYPE_SIZES = {1: 1, 2: 1, 3: 2, 4: 4, 5: 8, 7: 1, 11: 4, 12: 8}


# Unknown tags of every type, and known ones libtiff converts or keeps
# (a float table, an ICC profile, XMP given as bytes).
@pytest.mark.parametrize("kind, tag", [(k, 60000) for k in TIFF_TYPE_SIZES] + [(1, 50938), (7, 34675), (1, 700)])
def test_tiff_entry_values_cost_at_most_their_price(kind, tag):
    tags, value_bytes = 4, 4 << 20
    cost = fresh_cost("tiff-tags", kind, tag, tags, value_bytes)
    assert cost["outcome"] == "returned", cost
    count = value_bytes // TIFF_TYPE_SIZES[kind]
    # The check's price: 8 bytes held a value, and one entry as coded and
    # once more while it is read.
    price = tags * (8 * count + 8) + value_bytes + 8 * count
    assert cost["mb"] * MIB <= price, (cost, price)


def is_refused(read, data, logs):
    """Whether the check refused `data` for `read` (accepted, bytes that
    are no whole image fail in the decoder or decode as they can)."""
    logs.clear()
    try:
        read(data)
    except ValueError:
        pass
    return any(m.startswith("Image data refused: ") for m in logs.messages("DEBUG"))


def jpeg_of_size(colour):
    small = B.small_jpeg(colour=colour)
    return lambda w, h: B.with_frame_size(small, w, h)


def png_of_size(**kwargs):
    return lambda w, h: B.png_file(w, h, idat=b"\x00", **kwargs)


def tiff_of_size(**kwargs):
    return lambda w, h: B.tiff_file(w, h, empty=True, **kwargs)


# Bytes a pixel costs each reader: the decoded image as the decoder gives
# it, then the largest of what lives beside it (a copy of the image; the
# decoder's own buffers; the depth readers' float32 image).
COUNTS = [  # name, file of (width, height), colour reader, depth reader
    ("grey JPEG", jpeg_of_size(False), 1 + 1, 1 + 4),
    ("colour JPEG", jpeg_of_size(True), 3 + 3, 3 + 12),
    ("progressive grey JPEG in two scans, with its coefficients", lambda w, h: B.progressive_jpeg(w, h, 0),
     1 + 2, 1 + 4),
    ("grey PNG", png_of_size(depth=8, colour=0), 1 + 1, 1 + 4),
    ("1-bit grey PNG, widened to bytes", png_of_size(depth=1, colour=0), 1 + 1, 1 + 4),
    ("16-bit grey PNG", png_of_size(depth=16, colour=0), 2 + 2, 2 + 4),
    ("grey PNG with a transparent level", png_of_size(depth=8, colour=0, transparency=True), 1 + 1, 1 + 4),
    ("grey and alpha PNG, as four channels", png_of_size(depth=8, colour=4), 4 + 4, 4 + 16),
    ("RGB PNG", png_of_size(depth=8, colour=2), 3 + 3, 3 + 12),
    ("RGB PNG with transparency, as four channels", png_of_size(depth=8, colour=2, transparency=True), 4 + 4, 4 + 16),
    ("4-bit palette PNG, as colours", png_of_size(depth=4, colour=3), 3 + 3, 3 + 12),
    ("palette PNG with transparency", png_of_size(depth=8, colour=3, transparency=True), 4 + 4, 4 + 16),
    ("16-bit RGBA PNG", png_of_size(depth=16, colour=6), 8 + 8, 8 + 16),
    ("animated grey PNG, three RGBA canvases", png_of_size(depth=8, colour=0, frames=2), 1 + 12, 1 + 12),
    ("grey TIFF, one row a strip", tiff_of_size(rows_per_strip=1), 1 + 1, 1 + 4),
    ("16-bit TIFF in one strip, coded and converted", tiff_of_size(bits=(16,)), 2 + 6, 2 + 6),
    ("float TIFF in one strip, no float image", tiff_of_size(bits=(32,), sample_format=3), 4 + 8, 4 + 8),
    ("RGB TIFF in tiles", tiff_of_size(bits=(8, 8, 8), photometric=2, tile=(256, 256)), 3 + 3, 3 + 12),
]


@pytest.mark.parametrize("make, colour, depth", [c[1:] for c in COUNTS], ids=[c[0] for c in COUNTS])
def test_the_budget_counts_what_the_readers_hold(logs, make, colour, depth):
    height = 1024
    size = len(make(1024, height))  # the same for every width
    for read, per_pixel in ((lambda d: utils.decode_png(d, 0), colour),
                            (lambda d: utils.decode_depth_png(d, 1000.0), depth)):
        width = budget(size) / per_pixel / height
        assert not is_refused(read, make(int(width * 0.98) // 16 * 16, height), logs)
        assert is_refused(read, make(int(width * 1.02) // 16 * 16 + 16, height), logs)


def test_progressive_work_counts_every_scan_over_every_block(logs):
    # 4096 x 4096 grey: 262144 blocks of 64 bytes of work a scan, beside a
    # budget of 64 MiB + 256 x 36 KB: 5 scans pass, the 6th is refused.
    data = B.eob_run_progressive_jpeg(4096, 4096, 98)
    assert is_refused(lambda d: utils.decode_jpeg(d, 1), data, logs)
    assert logs.messages("DEBUG") == [
        f"Image data refused: JPEG: 5 scans over 4096 x 4096 pixels take {5 * 262144 * 64} bytes of work, "
        f"more than the {budget(len(data))} allowed for {len(data)} bytes of data"]
    assert not is_refused(lambda d: utils.decode_jpeg(d, 1), B.eob_run_progressive_jpeg(4096, 4096, 0), logs)


@pytest.mark.parametrize("photometric, bits, work", [(1, (8,), 16384), (3, (8,), 16384), (8, (8, 8, 8), 131072)],
                         ids=["grey", "palette", "CIELab"])
@pytest.mark.parametrize("pieces", ["strips", "tiles"])
def test_tiff_work_counts_every_strip_and_tile(logs, photometric, bits, work, pieces):
    def make(count):
        shape = dict(rows_per_strip=1) if pieces == "strips" else dict(tile=(16, 16))
        return B.tiff_file(1 if pieces == "strips" else 16, count * (1 if pieces == "strips" else 16), bits=bits,
                           photometric=photometric, colormap=photometric == 3, compression=5, shared=True,
                           tables=3, **shape)
    # count x work = 64 MiB + 256 x (a little + 4 bytes of tables a piece)
    base = len(make(1000)) - 4000
    at = (64 * MIB + 256 * base) // (work - 1024)
    for count in (int(at * 0.98), int(at * 1.02)):
        data = make(count)
        assert is_refused(lambda d: utils.decode_depth_tiff(d), data, logs) == (count * work > budget(len(data)))
    assert logs.messages("DEBUG")[0].startswith(f"Image data refused: TIFF: {int(at * 1.02)} {pieces} of ")


def png_with(png, chunk, where):
    """The PNG with `chunk` before its first image data, animation or frame
    chunk, or before its end chunk."""
    at = len(png) - 12
    if where == "before the image data":
        at = 8
        while png[at + 4:at + 8] not in (b"IDAT", b"acTL", b"fcTL"):
            at += 12 + int.from_bytes(png[at:at + 4], "big")
    return png[:at] + chunk + png[at:]


PNG_KINDS = {
    "grey": B.small_png((9, 7)), "16-bit grey": B.small_png((9, 7), np.uint16), "RGB": B.small_png((9, 7, 3)),
    "16-bit RGBA": B.small_png((9, 7, 4), np.uint16), "4-bit grey": B.png_file(9, 7, 4, 0),
    "palette": B.png_file(9, 7, 8, 3), "palette with transparency": B.png_file(9, 7, 8, 3, transparency=True),
    "grey and alpha": B.png_file(9, 7, 8, 4), "RGB with transparency": B.png_file(9, 7, 8, 2, transparency=True),
    "animated": B.png_file(9, 7, 8, 2, frames=2), "animated palette": B.png_file(9, 7, 8, 3, transparency=True, frames=3),
}
ANCILLARY = {
    "tEXt": b"Comment\x00hello", "zTXt": b"Comment\x00\x00" + zlib.compress(b"hello"),
    "iTXt": b"Comment\x00\x01\x00\x00\x00" + zlib.compress(b"hello"), "iCCP": b"p\x00\x00" + zlib.compress(bytes(200)),
    "gAMA": struct.pack(">I", 100000), "cHRM": struct.pack(">8I", 31270, 32900, 64000, 33000, 30000, 60000, 15000, 6000),
    "sRGB": b"\x00", "sBIT": b"\x03\x03\x03", "bKGD": b"\x00\x80", "pHYs": struct.pack(">IIB", 1000, 2000, 1),
    "tIME": struct.pack(">HBBBBB", 2020, 1, 1, 0, 0, 0), "eXIf": b"MM\x00*\x00\x00\x00\x08\x00\x00",
    "hIST": bytes(512), "sPLT": b"p\x00\x08" + bytes(24), "cICP": b"\x01\x0d\x00\x01", "prIv": b"private",
}


def opencv_reads(data):
    image = cv2.imdecode(np.frombuffer(data, np.uint8), cv2.IMREAD_UNCHANGED)
    return None if image is None else image.astype(np.float32)


@pytest.mark.parametrize("where", ["before the image data", "before the end"])
@pytest.mark.parametrize("kind", ANCILLARY)
def test_png_ancillary_chunks_are_dropped_and_the_pixels_stay(monkeypatch, kind, where):
    seen = []
    imdecode = cv2.imdecode
    monkeypatch.setattr(cv2, "imdecode", lambda buf, flags: seen.append(bytes(buf)) or imdecode(buf, flags))
    for name, png in PNG_KINDS.items():
        for chunk in (B.png_chunk(kind.encode(), ANCILLARY[kind]), B.png_chunk(kind.encode(), ANCILLARY[kind])[:-1] + b"?"):
            data = png_with(png, chunk, where)
            expected = opencv_reads(data)
            seen.clear()
            assert np.array_equal(utils.decode_depth_png(data, 1.0), expected), name
            assert seen == [png], name  # the decoder saw the file as it was without the chunk


def png_of(img, level=6, strategy=zlib.Z_DEFAULT_STRATEGY, flush_rows=False, interlace=0, chunk=0):
    """A PNG of `img` (grey, RGB or RGBA; uint8 or uint16) written here as
    other writers write one: its rows (filter 0, of the seven passes when
    interlaced) deflated at `level` with `strategy`, flushed after every row
    when asked, the stream in IDAT chunks of `chunk` bytes."""
    samples = 1 if img.ndim == 2 else img.shape[2]
    colour = {1: 0, 3: 2, 4: 6}[samples]
    depth = 16 if img.dtype == np.uint16 else 8
    pixels = img.astype(">u2") if depth == 16 else img
    if img.ndim == 3:
        pixels = pixels[..., ::-1] if samples == 3 else pixels[..., [2, 1, 0, 3]]  # B, G, R as OpenCV holds them
    passes = [(0, 0, 8, 8), (4, 0, 8, 8), (0, 4, 4, 8), (2, 0, 4, 4), (0, 2, 2, 4), (1, 0, 2, 2), (0, 1, 1, 2)] \
        if interlace else [(0, 0, 1, 1)]
    z, stream = zlib.compressobj(level, zlib.DEFLATED, 15, 9, strategy), []
    for x0, y0, dx, dy in passes:
        for row in pixels[y0::dy, x0::dx]:
            if row.size:
                stream.append(z.compress(b"\x00" + row.tobytes()))
                if flush_rows:
                    stream.append(z.flush(zlib.Z_SYNC_FLUSH))
    stream = b"".join(stream) + z.flush()
    h, w = img.shape[:2]
    return B.png_file(w, h, depth, colour, interlace=interlace, idat=stream, chunk=chunk)


def noise_of(shape, dtype=np.uint8, low=0):
    high = np.iinfo(dtype).max
    return np.random.default_rng(7).integers(low, high, shape, dtype=dtype, endpoint=True)


# Every way a writer may spend its bytes on image data: stored (level 0),
# every level, deflate's fixed codes on bytes that cost 9 bits each with a
# flush after every row, interlaced, in many small chunks; and OpenCV's own
# files at every level.
PNG_WRITERS = [
    *[(f"zlib level {level}", lambda level=level: png_of(noise_of((37, 53, 3)), level)) for level in range(10)],
    ("stored, 16-bit grey, interlaced", lambda: png_of(noise_of((61, 43), np.uint16), 0, interlace=1)),
    ("stored, RGBA, in chunks of one byte", lambda: png_of(noise_of((9, 7, 4)), 0, chunk=1)),
    ("fixed codes, a flush a row", lambda: png_of(noise_of((64, 300, 3), low=144), 9, zlib.Z_FIXED, True)),
    ("fixed codes, a flush a row, interlaced", lambda: png_of(noise_of((64, 300), low=144), 9, zlib.Z_FIXED, True,
                                                              interlace=1)),
    ("fixed codes, 1 x 1, a flush a row", lambda: png_of(noise_of((1, 1), low=144), 9, zlib.Z_FIXED, True)),
    ("fixed codes, 1080p 16-bit RGB", lambda: png_of(noise_of((1080, 1920, 3), np.uint16, 36864), 9, zlib.Z_FIXED)),
    *[(f"cv2 level {level}, {kind}", lambda level=level, img=img: cv2.imencode(
        ".png", img, [cv2.IMWRITE_PNG_COMPRESSION, level])[1].tobytes())
      for level in (0, 1, 9)
      for kind, img in (("RGB", noise_of((480, 640, 3))), ("16-bit", noise_of((480, 640), np.uint16)),
                        ("RGBA", noise_of((120, 160, 4))))],
]


@pytest.mark.parametrize("make", [c[1] for c in PNG_WRITERS], ids=[c[0] for c in PNG_WRITERS])
def test_the_image_data_bound_passes_every_writer(logs, make):
    data = make()
    expected = opencv_reads(data)
    assert expected is not None
    assert np.array_equal(utils.decode_depth_png(data, 1.0), expected)
    assert not [m for m in logs.messages("DEBUG") if m.startswith("Image data refused")]


@pytest.mark.parametrize("chunk", [B.png_chunk(b"zT1t", b"x"), B.png_chunk(b"PRIV", b"x")], ids=["not a name", "critical"])
def test_png_chunks_that_fail_the_file_stay(chunk):
    data = png_with(PNG_KINDS["grey"], chunk, "before the image data")
    assert opencv_reads(data) is None
    assert utils.decode_png(data, 1) is None


def test_compressed_text_never_reaches_the_decoder(monkeypatch):
    # 400 zTXt chunks of 7.7 KB that libpng would inflate to 7.9 MB each,
    # taking seconds: they are dropped before the decoder sees the file.
    png = PNG_KINDS["grey"]
    text = B.png_chunk(b"zTXt", b"Comment\x00\x00" + zlib.compress(bytes(7_900_000), 9))
    data = png[:33] + text * 200 + png[33:-12] + text * 200 + png[-12:]
    assert len(data) > 3_000_000
    expected = opencv_reads(png)
    seen = []
    imdecode = cv2.imdecode
    monkeypatch.setattr(cv2, "imdecode", lambda buf, flags: seen.append(bytes(buf)) or imdecode(buf, flags))
    assert np.array_equal(S.deserialize_image(image_message(data, "png")), expected)
    assert seen == [png]


def held_by_arrays(fn):
    """The peak of NumPy's own allocations during fn(), which tracemalloc
    sees."""
    tracemalloc.start()
    try:
        fn()
        return tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()


@pytest.mark.parametrize("encoded, samples", [
    (lambda: cv2.imencode(".png", np.zeros((1000, 2000), np.uint16))[1].tobytes(), 2),
    (lambda: cv2.imencode(".png", np.zeros((1000, 2000), np.uint8))[1].tobytes(), 1),
    (lambda: cv2.imencode(".tiff", np.zeros((1000, 2000), np.float32))[1].tobytes(), 4),
], ids=["16-bit PNG", "8-bit PNG", "float TIFF"])
def test_the_depth_reader_holds_its_samples_and_one_float_image(encoded, samples):
    data = encoded()
    pixels = 1000 * 2000
    floats = 0 if samples == 4 else 4 * pixels
    utils.decode_depth_png(data, 1000.0)
    peak = held_by_arrays(lambda: utils.decode_depth_png(data, 1000.0))
    assert peak < samples * pixels + floats + MIB, peak


@pytest.mark.parametrize("scale", [1000.0, 0.1, 3, 1e-30, np.float64(1000.0), np.float32(2.5), np.array(4.0)])
@pytest.mark.parametrize("image", [
    np.arange(60000, dtype=np.uint16).reshape(200, 300), (np.arange(6000) % 251).astype(np.uint8).reshape(20, 300),
    (np.arange(600) * 7 % 256).astype(np.uint8).reshape(10, 20, 3), np.linspace(-3, 3, 600, dtype=np.float32).reshape(20, 30),
], ids=["16-bit", "8-bit", "colour", "float"])
def test_the_depth_reader_gives_what_dividing_a_float32_copy_gives(image, scale):
    data = cv2.imencode(".tiff" if image.dtype == np.float32 else ".png", image)[1].tobytes()
    with np.errstate(over="ignore"):
        expected = image.astype(np.float32) / scale
        out = utils.decode_depth_png(data, scale)
    assert out.dtype == expected.dtype and out.shape == expected.shape
    assert out.tobytes() == expected.tobytes()


def cut_frame_message(end=b""):
    """A 1080p colour frame as serialize_image writes it, cut in half, with
    `end` after the cut (an end marker, or nothing)."""
    img = np.zeros((1080, 1920, 3), np.uint8)
    img[::7] = 255
    m = image_pb2.RGBImage.FromString(S.serialize_image(img))
    m.data = m.data[: len(m.data) // 2] + end
    return m.SerializeToString()


REFUSED_BY_TURBOJPEG = B.refused_by_turbojpeg()


def on_a_new_thread(fn):
    """fn() on a thread of its own, whose TurboJPEG handles are new."""
    out = []
    thread = threading.Thread(target=lambda: out.append(fn()))
    thread.start()
    thread.join()
    return out[0]


@pytest.mark.skipif(not HAVE_TURBO, reason="libturbojpeg not installed")
@pytest.mark.parametrize("refused", [1, 4, 21])
def test_a_cut_frame_comes_back_whole_after_refused_headers(logs, refused):
    cut = cut_frame_message()
    img = np.random.default_rng(4).integers(0, 256, (480, 640, 3), dtype=np.uint8)
    striped = utils.TurboJPEG().encode(img, parallel=True)  # restart intervals: decoded by workers
    expected = on_a_new_thread(lambda: (S.deserialize_image(cut), utils.TurboJPEG().decode(striped),
                                        utils.TurboJPEG().encode(img)))
    headers = list(REFUSED_BY_TURBOJPEG.items())
    logs.clear()
    for k in range(refused):
        assert utils.decode_jpeg(headers[k % len(headers)][1], 0) is None  # OpenCV reads none of them either
    # Each is refused for what it is, not for what the one before left behind.
    reasons = [m.removeprefix("TurboJPEG decoding failed, using OpenCV: TurboJPEG: ") for m in logs.messages("DEBUG")]
    assert reasons == [{"12-bit": "Unsupported JPEG data precision 12",
                        "lossless": "Unsupported JPEG process: SOF type 0xc3",
                        "quantisation table 7": "Bogus DQT index 7",
                        "Huffman table of 300 symbols": "Bogus Huffman table definition"}[headers[k % 4][0]]
                       for k in range(refused)]
    with pytest.raises(RuntimeError):
        utils.TurboJPEG().decode(image_pb2.RGBImage.FromString(cut).data)  # the codec object stays strict
    middle = len(striped) // 2  # a strip of zeros, its restart markers kept: a worker fails on it
    with pytest.raises(RuntimeError, match="extraneous bytes before marker"):
        utils.TurboJPEG().decode(striped[:middle] + bytes(500) + striped[middle + 500:], parallel=True)
    with pytest.raises(RuntimeError):
        utils.TurboJPEG().encode(img, quality=1000)
    logs.clear()
    assert np.array_equal(S.deserialize_image(cut), expected[0])
    assert [m.split(":")[0] for m in logs.messages("DEBUG")] == ["TurboJPEG decoded damaged data"]
    assert np.array_equal(utils.TurboJPEG().decode(striped, parallel=True), expected[1])
    assert utils.TurboJPEG().encode(img) == expected[2]


@pytest.mark.skipif(not HAVE_TURBO, reason="libturbojpeg not installed")
@pytest.mark.parametrize("end, warning", [
    (B.EOI, "Corrupt JPEG data: premature end of data segment"),
    (b"", "Premature end of JPEG file"),
], ids=["cut_with_end_marker", "cut_without_end_marker"])
def test_data_turbojpeg_finds_damaged_is_decoded_once(monkeypatch, logs, end, warning):
    img = np.zeros((1080, 1920, 3), np.uint8)
    img[::7] = 255
    cut = cut_frame_message(end)
    m = image_pb2.RGBImage.FromString(cut)
    # A frame cut short comes back whole from TurboJPEG's one pass, the part
    # that is missing filled with grey, and never goes to OpenCV for a second
    # one.
    def no_second_pass(*args):
        raise AssertionError("decoded a second time")
    monkeypatch.setattr(cv2, "imdecode", no_second_pass)
    decoded = S.deserialize_image(cut)
    assert decoded.shape == (1080, 1920, 3)
    assert np.abs(decoded[:100].astype(int) - img[:100]).mean() < 5  # the top half is there
    assert (decoded[-100:] == 128).all()
    assert logs.messages("DEBUG") == [f"TurboJPEG decoded damaged data: {warning}"]
    # The codec object itself stays strict.
    with pytest.raises(RuntimeError, match=warning):
        utils.TurboJPEG().decode(m.data)
    # OpenCV, which decodes without TurboJPEG, returns such a frame only when
    # its end marker is there, within the same bounds.
    monkeypatch.undo()
    monkeypatch.setattr(utils, "_JPEG_ENCODER", None)
    if end:
        assert S.deserialize_image(cut).shape == (1080, 1920, 3)
    else:
        assert cv2.imdecode(np.frombuffer(m.data, np.uint8), cv2.IMREAD_UNCHANGED) is None
        with pytest.raises(ValueError, match="Failed to decode image data with encoding: jpeg"):
            S.deserialize_image(cut)


def cmyk_jpeg(width=16, height=8):
    """A CMYK JPEG, written by libturbojpeg itself (OpenCV writes none)."""
    tj = ctypes.CDLL("libturbojpeg.so.0")
    tj.tjInitCompress.restype = ctypes.c_void_p
    handle = ctypes.c_void_p(tj.tjInitCompress())
    pixels = np.full((height, width, 4), 50, np.uint8)
    out, size = ctypes.POINTER(ctypes.c_ubyte)(), ctypes.c_ulong(0)
    tjpf_cmyk, tjsamp_444 = 11, 0
    assert tj.tjCompress2(handle, pixels.ctypes.data_as(ctypes.c_void_p), width, 0, height, tjpf_cmyk,
                          ctypes.byref(out), ctypes.byref(size), tjsamp_444, 90, 0) == 0
    data = ctypes.string_at(out, size.value)
    tj.tjFree(out)
    tj.tjDestroy(handle)
    return data


@pytest.mark.skipif(not HAVE_TURBO, reason="libturbojpeg not installed")
def test_files_turbojpeg_cannot_read_go_to_opencv(logs):
    data = cmyk_jpeg()
    expected = cv2.imdecode(np.frombuffer(data, np.uint8), cv2.IMREAD_UNCHANGED)
    assert np.array_equal(utils.decode_jpeg(data, 0, "bgr"), expected)
    assert logs.messages("DEBUG") == ["TurboJPEG decoding failed, using OpenCV: TurboJPEG: no conversion from CMYK or YCCK"]


def flat(shape, dtype=np.uint8):
    return np.full(shape, 100, dtype)


def noise(shape, dtype=np.uint8):
    return np.random.default_rng(3).integers(0, 256, shape, dtype=dtype)


def opencv_jpeg(img, **flags):
    params = [v for k, value in flags.items() for v in (getattr(cv2, "IMWRITE_JPEG_" + k.upper()), value)]
    return cv2.imencode(".jpg", img, params)[1].tobytes()


RGB = image_pb2.RGBImage.RGB
LEGITIMATE = [
    ("8K noise", lambda: S.serialize_image(noise((4320, 7680, 3))), (4320, 7680, 3)),
    ("flat 1080p", lambda: S.serialize_image(flat((1080, 1920, 3))), (1080, 1920, 3)),
    ("flat grey 1080p", lambda: S.serialize_image(flat((1080, 1920))), (1080, 1920)),
    ("flat 1080p PNG level 9", lambda: S.serialize_image(flat((1080, 1920, 3)), quality=100, encoding="png"),
     (1080, 1920, 3)),
    ("flat progressive", lambda: image_message(
        opencv_jpeg(flat((1080, 1920, 3)), progressive=1, optimize=1, quality=5), "jpeg", RGB), (1080, 1920, 3)),
    ("progressive with restarts", lambda: image_message(
        opencv_jpeg(noise((480, 640, 3)), progressive=1, rst_interval=3), "jpeg", RGB), (480, 640, 3)),
    ("4:1:1 of odd size", lambda: image_message(
        opencv_jpeg(flat((481, 643, 3)), optimize=1, sampling_factor=cv2.IMWRITE_JPEG_SAMPLING_FACTOR_411),
        "jpeg", RGB), (481, 643, 3)),
    ("bilevel PNG", lambda: image_message(cv2.imencode(
        ".png", (noise((2160, 3840)) > 127).astype(np.uint8), [cv2.IMWRITE_PNG_BILEVEL, 1])[1].tobytes(), "png"),
     (2160, 3840)),
    ("flat 4K PNG level 9", lambda: S.serialize_image(flat((2160, 3840, 3)), quality=100, encoding="png"),
     (2160, 3840, 3)),
    ("flat 4K progressive", lambda: image_message(
        opencv_jpeg(flat((2160, 3840, 3)), progressive=1), "jpeg", RGB), (2160, 3840, 3)),
    ("flat 4K 8-bit TIFF of a row a strip", lambda: image_message(
        cv2.imencode(".tiff", flat((2160, 3840, 3)))[1].tobytes(), "png", RGB), (2160, 3840, 3)),
]


@pytest.mark.parametrize("make, shape", [c[1:] for c in LEGITIMATE], ids=[c[0] for c in LEGITIMATE])
def test_legitimate_images_keep_decoding(jpeg_backend, make, shape):
    assert S.deserialize_image(make(), format="bgr").shape == shape


def blank(height, width, encoding=".jpg", **flags):
    """A blank colour frame as cv2.imencode writes it: what compresses best."""
    if encoding == ".png":
        return cv2.imencode(".png", np.zeros((height, width, 3), np.uint8), [cv2.IMWRITE_PNG_COMPRESSION, 9])[1]
    return opencv_jpeg(np.zeros((height, width, 3), np.uint8), optimize=1, **flags)


S444, S420 = cv2.IMWRITE_JPEG_SAMPLING_FACTOR_444, cv2.IMWRITE_JPEG_SAMPLING_FACTOR_420
# What the budget's floor admits however well a frame compresses, as the
# README tells it: baseline frames to about 10 million pixels; progressive
# ones, walked once a scan, to about 8 million (4:2:0) and 4.5 million (4:4:4).
FLOOR = [
    ("baseline 4:2:0, 10 MP", lambda: blank(2736, 3648, sampling_factor=S420), True),
    ("baseline 4:4:4, 10 MP", lambda: blank(2736, 3648, sampling_factor=S444), True),
    ("PNG, 10 MP", lambda: bytes(blank(2736, 3648, ".png")), True),
    ("progressive 4:2:0, 8 MP", lambda: blank(2448, 3264, progressive=1, sampling_factor=S420), True),
    ("progressive 4:4:4, 4.5 MP", lambda: blank(1836, 2448, progressive=1, sampling_factor=S444), True),
    ("progressive 4:4:4, 8 MP", lambda: blank(2448, 3264, progressive=1, sampling_factor=S444), False),
]


@pytest.mark.parametrize("make, admitted", [c[1:] for c in FLOOR], ids=[c[0] for c in FLOOR])
def test_the_floor_admits_camera_frames_however_well_they_compress(jpeg_backend, logs, make, admitted):
    data = make()
    encoding = "png" if data[:4] == b"\x89PNG" else "jpeg"
    message = image_message(data, encoding, RGB)
    assert is_refused(S.deserialize_image, message, logs) is not admitted
    if admitted:
        assert S.deserialize_image(message).shape[2] == 3


@pytest.mark.parametrize("depth, encoding", [
    (np.zeros((720, 1280), np.float32), "png"),  # about 2 KB
    (flat((2160, 3840), np.float32), "png"),
    (flat((2160, 3840), np.float32), "tiff"),
    (noise((1080, 1920)).astype(np.float32), "tiff"),
])
def test_legitimate_depth_images_keep_decoding(depth, encoding):
    assert S.deserialize_depth(S.serialize_depth(depth, compression_level=9, encoding=encoding)).shape == depth.shape
    if encoding == "tiff":
        lzw = cv2.imencode(".tiff", depth.astype(np.uint16))[1].tobytes()
        assert utils.decode_depth_tiff(lzw).shape == depth.shape


# --- over the wire -------------------------------------------------------------

@pytest.fixture
def peer():
    port = free_port()
    proc = subprocess.Popen([sys.executable, str(SCRIPTS / "hostile_image_peer.py"), str(port)],
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        assert read_line(proc, 60) == "ready", proc.stderr.read() if proc.poll() is not None else "no answer"
        session = zenoh.open(zenoh.Config.from_json5(json.dumps(loopback_settings(connect_port=port))))

        def report():
            proc.stdin.write("report\n")
            proc.stdin.flush()
            return json.loads(read_line(proc, 30))

        yield session, report
        session.close()
    finally:
        stop_child(proc, 20)


def text_bomb_png():
    """An 8 x 8 grey PNG with 400 zTXt chunks that libpng would inflate to
    7.9 MB each, taking seconds: 3 MB."""
    png = B.small_png((8, 8))
    text = B.png_chunk(b"zTXt", b"Comment\x00\x00" + zlib.compress(bytes(7_900_000), 9))
    return png[:33] + text * 400 + png[33:]


def received_on(report, topics):
    """The shapes each of `topics` received, in order."""
    return {topic: [shape for t, shape in report["received"] if t == topic] for topic in topics}


def heard(session, report, good):
    """Publishers on the topics of `good` ({topic: (payload, shape)}) once the
    peer's subscribers receive them, probed with the good payloads; and the
    shapes each had received then."""
    pubs = {topic: session.declare_publisher(topic, congestion_control=zenoh.CongestionControl.BLOCK,
                                             reliability=zenoh.Reliability.RELIABLE)
            for topic in good}
    # The peer's subscriptions reach this session some time after it is ready.
    deadline = time.monotonic() + 20
    while not all(received_on(report(), good).values()) and time.monotonic() < deadline:
        for topic, (payload, _) in good.items():
            pubs[topic].put(payload)
        time.sleep(0.2)
    time.sleep(0.5)  # the last probes arrive
    before = received_on(report(), good)
    assert all(before.values()), before
    return pubs, before


@pytest.mark.skipif(not HAVE_TURBO, reason="libturbojpeg not installed")
def test_a_subscriber_decodes_a_cut_frame_after_refused_headers(peer):
    session, report = peer
    good = {"bombs/image": (S.serialize_auto(np.zeros((48, 64, 3), np.uint8)), [48, 64, 3])}
    pubs, before = heard(session, report, good)
    for _ in range(3):
        for header in REFUSED_BY_TURBOJPEG.values():
            pubs["bombs/image"].put(b"\x03" + image_message(header, "jpeg", RGB))
    pubs["bombs/image"].put(b"\x03" + cut_frame_message())
    deadline = time.monotonic() + 20
    while len(report()["failures"]) < 3 * len(REFUSED_BY_TURBOJPEG) + 1 and time.monotonic() < deadline:
        if len(received_on(report(), good)["bombs/image"]) > len(before["bombs/image"]):
            break
        time.sleep(0.1)
    assert received_on(report(), good)["bombs/image"][len(before["bombs/image"]):] == [[1080, 1920, 3]]


def test_endpoints_log_hostile_images_and_keep_working(peer):
    session, report = peer
    good = {"bombs/image": (S.serialize_auto(np.zeros((48, 64, 3), np.uint8)), [48, 64, 3]),
            "bombs/depth": (S.serialize_depth(np.ones((48, 64), np.float32)), [48, 64]),
            "bombs/imu": (S.serialize_imu({"acc": [1, 2, 3]}), [])}
    # Costly in their structure, not their pixels: decoded, and quickly.
    text_bomb = text_bomb_png()
    costly = {"bombs/image": b"\x03" + image_message(text_bomb, "png"), "bombs/depth": depth_message(text_bomb, "png")}
    images = [b"\x03" + patched_image_message()] + [
        b"\x03" + image_message(picture, "jpeg") for name, picture, _ in HOSTILE]
    hostile = {
        "bombs/image": images,
        "bombs/depth": [depth_message(picture, encoding) for _, picture, _ in HOSTILE for encoding in ("png", "tiff")],
        # IMU samples whose first key is padded to 6 and to 10 bytes: the runtime refuses them
        "bombs/imu": [b"\x8d\x80\x80\x80\x80\x00" + bytes(4), b"\x8d" + b"\x80" * 8 + b"\x00" + bytes(4)],
    }
    pubs, before = heard(session, report, good)

    def received(r):
        return received_on(r, good)

    for topic, payloads in hostile.items():
        for payload in payloads:
            pubs[topic].put(payload)
    for topic, payload in costly.items():
        pubs[topic].put(payload)
    # A query still open at its time-out gets Zenoh's own "Timeout" error:
    # long enough for a loaded machine.
    pending = [session.get("bombs/service", payload=payload, timeout=10.0) for payload in images]
    answers = [list(replies) for replies in pending]
    [costly_reply] = list(session.get("bombs/service", payload=costly["bombs/image"], timeout=10.0))
    for topic, (payload, _) in good.items():
        pubs[topic].put(payload)
    [reply] = list(session.get("bombs/service", payload=good["bombs/image"][0], timeout=10.0))

    assert answers == [[]] * len(images)  # no reply to a request that cannot be decoded
    assert json.loads(costly_reply.ok.payload.to_bytes()[1:]) == {"shape": [8, 8]}
    assert json.loads(reply.ok.payload.to_bytes()[1:]) == {"shape": [48, 64, 3]}
    expected = sum(map(len, hostile.values())) + len(images)

    def complete(r):
        return len(r["failures"]) >= expected and all(
            len(got) > len(before[topic]) + (topic in costly) for topic, got in received(r).items())

    deadline = time.monotonic() + 20
    while not complete(report()) and time.monotonic() < deadline:
        time.sleep(0.1)
    after = report()
    # Each endpoint got the costly messages and the good one sent after the
    # hostile ones.
    assert {topic: got[len(before[topic]):] for topic, got in received(after).items()} == {
        topic: [[8, 8]] * (topic in costly) + [shape] for topic, (_, shape) in good.items()}
    failed = [(topic, seconds, cpu) for topic, seconds, cpu, _ in after["failures"]]
    assert sorted(t for t, _, _ in failed) == sorted(
        [topic for topic, payloads in hostile.items() for _ in payloads] + ["bombs/service"] * len(images))
    # Refused from the header: far under the 0.1 s asked, where decoding took
    # seconds to minutes. The work is the decoding thread's CPU time, which
    # other processes on the machine do not lengthen; the wall-clock time,
    # which they do, has a guard of its own. The costly ones decode as quickly.
    assert max(cpu for _, _, cpu in failed) < 1.0, failed
    assert max(seconds for _, seconds, _ in failed) < 5.0, failed
    assert max(cpu for _, _, cpu in after["decoded"]) < 1.0, after["decoded"]
    assert max(seconds for _, seconds, _ in after["decoded"]) < 5.0, after["decoded"]
    assert after["peak_growth_mb"] < 100, after["peak_growth_mb"]
    assert len(after["errors"]) == len(failed)
    assert all(e.startswith(("Failed to decode message on 'bombs/", "Failed to process query for service"))
               for e in after["errors"])
