"""Builders of hostile image files: small JPEG, PNG, TIFF and BMP files whose
headers declare far more than their data holds, or progressive JPEGs with
more scans than any encoder writes. They start from files that OpenCV writes
and patch their headers, so no binary blob is kept. Used by the tests of the
image decoders and by fuzz_image_headers.py."""

import struct
import zlib

import cv2
import numpy as np

SOI, EOI = b"\xff\xd8", b"\xff\xd9"


# --- JPEG --------------------------------------------------------------------

def jpeg_segments(data):
    """The marker segments of a JPEG file after SOI, as (marker, segment,
    entropy-coded data that follows it); EOI and what follows are dropped."""
    out, i = [], 2
    while i + 4 <= len(data) and data[i] == 0xFF:
        marker = data[i + 1]
        if marker == 0xD9:
            break
        end = i + 2 + struct.unpack(">H", data[i + 2:i + 4])[0]
        j = end
        if marker == 0xDA:
            while j + 1 < len(data) and not (data[j] == 0xFF and data[j + 1] not in range(0xD0, 0xD8)
                                             and data[j + 1] != 0):
                j += 1
        out.append((marker, data[i:end], data[end:j]))
        i = j
    return out


def jpeg_join(segments):
    return SOI + b"".join(seg + entropy for _, seg, entropy in segments) + EOI


def is_frame(marker):
    return 0xC0 <= marker <= 0xCF and marker not in (0xC4, 0xC8, 0xCC)


def frame_size(segment, width, height):
    return segment[:5] + struct.pack(">HH", height, width) + segment[9:]


def with_frame_size(jpeg, width, height):
    """The file with its frame header's size replaced (the data unchanged)."""
    return jpeg_join([(m, frame_size(s, width, height) if is_frame(m) else s, e)
                      for m, s, e in jpeg_segments(jpeg)])


def with_frame_marker(jpeg, marker):
    """The file with another coding process named in its frame header."""
    return jpeg_join([(m, s[:1] + bytes([marker]) + s[2:] if is_frame(m) else s, e)
                      for m, s, e in jpeg_segments(jpeg)])


def small_jpeg(colour=True, progressive=False, size=8, seed=0):
    rng = np.random.default_rng(seed)
    shape = (size, size, 3) if colour else (size, size)
    img = rng.integers(0, 256, shape, dtype=np.uint8)
    return cv2.imencode(".jpg", img, [cv2.IMWRITE_JPEG_PROGRESSIVE, int(progressive)])[1].tobytes()


def scan_header(components, ss, se, ah, al):
    body = bytes([len(components)]) + b"".join(bytes([c, 0x00]) for c in components) + bytes([ss, se, ah << 4 | al])
    return b"\xff\xda" + struct.pack(">H", 2 + len(body)) + body


def progressive_jpeg(width, height, refinements, colour=False, ac_first=False):
    """A progressive JPEG declaring width x height whose scans carry no data:
    a DC scan and a first AC scan of every component, then `refinements`
    refinement scans of the first one. With `ac_first` the AC scans come
    before the DC scan. The tables come from an 8 x 8 file OpenCV wrote."""
    segments = jpeg_segments(small_jpeg(colour=colour, progressive=True))
    head = [(m, frame_size(s, width, height) if is_frame(m) else s, b"")
            for m, s, _ in segments if m in (0xDB, 0xE0) or is_frame(m)]
    tables = [s for m, s, _ in segments if m == 0xC4]
    # Every DC table and the last AC table, so that each scan finds its own.
    dc = [t for t in tables if t[4] >> 4 == 0]
    ac = [t for t in tables if t[4] >> 4 == 1]
    ids = [1, 2, 3] if colour else [1]
    dc_scan = scan_header(ids, 0, 0, 0, 1)
    ac_scans = b"".join(scan_header([c], 1, 63, 0, 1) for c in ids)
    first = ac_scans + dc_scan if ac_first else dc_scan + ac_scans
    body = first + scan_header([ids[0]], 1, 63, 1, 0) * refinements
    return SOI + b"".join(s for _, s, _ in head) + b"".join(dc) + ac[-1] + body + EOI


# --- PNG ---------------------------------------------------------------------

def png_chunk(kind, body):
    return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body))


def with_png_header(png, width=None, height=None, depth=None, colour=None, interlace=None):
    """The file with fields of its IHDR chunk replaced, the CRC made good."""
    w, h, d, c, comp, filt, inter = struct.unpack(">IIBBBBB", png[16:29])
    ihdr = struct.pack(">IIBBBBB", w if width is None else width, h if height is None else height,
                       d if depth is None else depth, c if colour is None else colour, comp, filt,
                       inter if interlace is None else interlace)
    return png[:8] + png_chunk(b"IHDR", ihdr) + png[33:]


def small_png(shape=(8, 8, 3), dtype=np.uint8, seed=0):
    rng = np.random.default_rng(seed)
    img = rng.integers(0, np.iinfo(dtype).max, shape, dtype=dtype, endpoint=True)
    return cv2.imencode(".png", img)[1].tobytes()


# --- TIFF --------------------------------------------------------------------

def tiff_entries(tiff):
    """(byte order, [(offset of the entry, tag, type, count, value field)])."""
    order = "<" if tiff[:2] == b"II" else ">"
    ifd = struct.unpack(order + "I", tiff[4:8])[0]
    n = struct.unpack(order + "H", tiff[ifd:ifd + 2])[0]
    entries = []
    for k in range(n):
        at = ifd + 2 + 12 * k
        tag, kind, count = struct.unpack(order + "HHI", tiff[at:at + 8])
        entries.append((at, tag, kind, count, tiff[at + 8:at + 12]))
    return order, entries


def with_tiff_tags(tiff, **values):
    """The file with single-valued tags replaced: width (256), height (257),
    compression (259), samples (277), bits (258, when it is one value)."""
    tags = {"width": 256, "height": 257, "bits": 258, "compression": 259, "samples": 277}
    order, entries = tiff_entries(tiff)
    out = bytearray(tiff)
    for name, value in values.items():
        for at, tag, kind, count, _ in entries:
            if tag == tags[name] and count == 1:
                field = struct.pack(order + ("H2x" if kind == 3 else "I"), value)
                out[at + 8:at + 12] = field
    return bytes(out)


def small_tiff(shape=(8, 8), dtype=np.float32, seed=0):
    rng = np.random.default_rng(seed)
    img = (rng.random(shape) * 100).astype(dtype)
    return cv2.imencode(".tiff", img)[1].tobytes()


# --- Other formats -------------------------------------------------------------

def bmp_rle8(width, height):
    """An 8-bit run-length BMP of the given size whose only code ends the
    bitmap: about a kilobyte that OpenCV fills into width x height x 3."""
    palette, rle = bytes(1024), b"\x00\x01"
    info = struct.pack("<IiiHHIIiiII", 40, width, height, 1, 8, 1, len(rle), 0, 0, 256, 0)
    offset = 14 + len(info) + len(palette)
    return b"BM" + struct.pack("<IHHI", offset + len(rle), 0, 0, offset) + info + palette + rle
