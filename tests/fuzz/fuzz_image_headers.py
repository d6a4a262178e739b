#!/usr/bin/env python3
"""Structure-aware fuzzer of the image and depth decoders' headers, with an
oracle of what each input really costs.

Builds JPEG, PNG and TIFF files and rewrites what a hostile peer would: the
declared size (at random, at the edges of the 16- and 32-bit fields, and
around the budget that the data's length sets), sampling factors, component
counts, precision and coding process, the number, order and parameters of
scans (up to hundreds of progressive refinements), restart intervals; PNG
bit depth, colour type, transparency, animation and interlacing; TIFF
compression, bits, samples, sample format, photometric interpretation,
planar configuration, strips and tiles of any size, strip tables and
repeated tags, thousands of unknown tags whose values share one large
value, JPEG headers TurboJPEG refuses (12-bit, lossless, bad tables), PNGs
whose compressed stream goes on far past the image's rows; then cuts,
damages or splices the result. Beside these
small files it builds whole ones (every sample present, compressed as far
as the coding goes) whose cost, by several guesses of how many bytes a
pixel takes, lies around the budget; and files whose cost lies in their
structure rather than their pixels: TIFFs of thousands to a million strips
or tiles of a row or a block of pixels (strip tables typed BYTE, SHORT or
LONG, CIELab, palette and other colour kinds, data shared, missing or
damaged), PNGs with hundreds of compressed text and profile chunks that
inflate to megabytes each, or of many small chunks.

Each input goes to decode_jpeg, decode_png, decode_depth_png,
decode_depth_tiff (with the TurboJPEG codec and with OpenCV alone), to the
codec object's decode, and inside a message to deserialize_image. The
oracle measures each call from outside the check: the growth of the
process's peak resident size during the call (the kernel's count, reset
before each call) and the size of the result, which must stay within the
budget of 64 MiB + 256 bytes per byte of the image data; and its time,
which must stay within 1 s + 1 s per MiB of data, in processor time with a
margin of a quarter, in wall time with a wider one for a shared machine. A
PNG the check accepts must inflate (measured here with zlib) to no more
than 1032 bytes, deflate's most, for each byte its image could need stored
uncompressed. After every input that TurboJPEG failed on, a frame cut short
must come back from TurboJPEG on the same thread, whole and as a fresh
thread decodes it. An allocation that the address-space cap around each
call refuses, a crash, a slow call or a costly one fails the run, naming the
seed and the input.
Where OpenCV reads the data cheaply, the depth readers' result must besides
be OpenCV's own decoding of the whole input, to the byte: what the check
drops from a PNG changes no pixel.

    python tests/fuzz/fuzz_image_headers.py [--seconds N] [--seed N] [--last-input PATH]
"""

import ctypes
import faulthandler
import os
import random
import resource
import struct
import sys
import threading
import time
import zlib

os.environ.setdefault("OPENCV_LOG_LEVEL", "OFF")

import cv2  # noqa: E402
import numpy as np  # noqa: E402

import image_bombs as B  # noqa: E402
from command_line import main  # noqa: E402

MIB = 1 << 20
BUDGET_FLOOR, BUDGET_PER_BYTE = 64 * MIB, 256

# Built with AddressSanitizer, code runs several times slower and memory is
# held longer (red zones, shadow memory, freed blocks in quarantine): the
# oracle there only bounds what no sanitizer explains.
SANITIZED = "libasan" in os.environ.get("LD_PRELOAD", "")
TIME_MARGIN = 10.0 if SANITIZED else 2.5
# The processor time a call takes is less at the mercy of other processes
# than its wall time: it bounds more closely.
CPU_MARGIN = 10.0 if SANITIZED else 1.25
MEMORY_SLACK = 1024 * MIB if SANITIZED else 24 * MIB

SIZES = [0, 1, 7, 8, 9, 15, 16, 17, 255, 256, 1023, 4096, 16383, 16384, 32767, 32768, 65535]
U32_SIZES = SIZES + [65536, 1 << 24, (1 << 31) - 1, 1 << 31, (1 << 32) - 1]
SCAN_COUNTS = [0, 1, 2, 9, 50, 99, 100, 101, 400]


def budget(n):
    return BUDGET_FLOOR + BUDGET_PER_BYTE * n


def size_near(rng, pixels):
    """A (width, height) of about `pixels` pixels, give or take a little:
    either side of a bound."""
    area = max(1, int(pixels * rng.choice([0.5, 0.98, 1.0, 1.02, 2.0])))
    width = rng.randint(1, min(65535, area))
    return width, max(1, min(65535, area // width))


# --- JPEG ----------------------------------------------------------------------

def jpeg_base(rng):
    if rng.random() < 0.1:
        return rng.choice(list(B.refused_by_turbojpeg().values()))
    if rng.random() < 0.3:
        return B.progressive_jpeg(rng.choice([8, 64, 300]), rng.choice([8, 64, 300]), rng.choice([0, 1, 3]),
                                  colour=rng.random() < 0.5, ac_first=rng.random() < 0.2)
    if rng.random() < 0.2:  # a flat image spends few bits a block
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
                w, h = size_near(rng, budget(len(data)) / rng.choice([1, 2, 3, 6]))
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

PNG_DEPTHS = {0: [1, 2, 4, 8, 16], 2: [8, 16], 3: [1, 2, 4, 8], 4: [8, 16], 6: [8, 16]}


def png_base(rng):
    choice = rng.randrange(7)
    if choice == 0:
        return B.small_png((8, 8, 3))
    if choice == 1:
        return B.small_png((16, 5), np.uint16)
    if choice == 2:
        return B.small_png((8, 8, 4))
    if choice == 3:
        return cv2.imencode(".png", np.zeros((64, 64), np.uint8), [cv2.IMWRITE_PNG_BILEVEL, 1])[1].tobytes()
    if choice == 4:  # close to deflate's ratio
        return cv2.imencode(".png", np.zeros((1024, 1024), np.uint8), [cv2.IMWRITE_PNG_COMPRESSION, 9])[1].tobytes()
    if choice == 5 and rng.random() < 0.3:  # a stream that goes on past the image's rows
        return B.png_trailing_data(rng.choice([1 << 12, 1 << 20, 1 << 26, 1 << 30]), rng.choice([1, 7, 64]),
                                   rng.choice([1, 5, 64]), chunk=rng.choice([0, 8192]))
    colour = rng.choice(list(PNG_DEPTHS))  # every colour type, transparency and animation
    return B.png_file(rng.randint(1, 70), rng.randint(1, 70), rng.choice(PNG_DEPTHS[colour]), colour,
                      interlace=rng.randrange(2), transparency=rng.random() < 0.5,
                      frames=rng.choice([0, 0, 1, 2]))


# zlib streams that inflate to so many bytes, made once.
_INFLATING = {}


def inflating(size):
    if size not in _INFLATING:
        _INFLATING[size] = zlib.compress(bytes(size), 9)
    return _INFLATING[size]


def ancillary_chunks(rng):
    """Chunks that carry no pixels but cost a reader: compressed text and
    colour profiles that inflate to up to 8 MB each, hundreds of them, or
    thousands of small ones; some with a bad CRC, a name that is no name or
    a critical one."""
    if rng.random() < 0.5:
        kind = rng.choice([b"zTXt", b"iTXt", b"iCCP"])
        head = {b"zTXt": b"k\x00\x00", b"iTXt": b"k\x00\x01\x00\x00\x00", b"iCCP": b"p\x00\x00"}[kind]
        body = head + inflating(rng.choice([1 << 10, 1 << 20, 7_900_000, 8_000_001]))
        count = rng.choice([1, 10, 100, 400, 1000])
    else:
        kind = rng.choice([b"tEXt", b"sPLT", b"prIv", b"gAMA", b"IDAT", b"fcTL", b"tRNS"])
        body = rng.randbytes(rng.choice([0, 4, 13, 26]))
        count = rng.choice([1, 1000, 30000])
    chunk = B.png_chunk(kind, body)
    if rng.random() < 0.1:
        chunk = chunk[:-1] + bytes([chunk[-1] ^ 1])
    if rng.random() < 0.05:
        chunk = chunk[:4] + rng.choice([b"zT1t", b"ZTXT"]) + chunk[8:]
    return chunk * count


def mutate_png(rng, data):
    if rng.random() < 0.15:  # cost in the structure
        at = rng.choice([33, len(data) - 12, rng.randrange(33, len(data) + 1)])
        return data[:at] + ancillary_chunks(rng) + data[at:]
    kwargs = {}
    for _ in range(rng.randint(1, 3)):
        field = rng.choice(["size", "size", "depth", "colour", "interlace"])
        if field == "size":
            if rng.random() < 0.5:
                kwargs["width"], kwargs["height"] = rng.choice(U32_SIZES), rng.choice(U32_SIZES)
            else:
                kwargs["width"], kwargs["height"] = size_near(rng, budget(len(data)) / rng.choice([1, 2, 4, 8]))
        elif field == "depth":
            kwargs["depth"] = rng.choice([1, 2, 4, 8, 16, 0, 3, 32, 255])
        elif field == "colour":
            kwargs["colour"] = rng.choice([0, 2, 3, 4, 6, 1, 5, 7, 255])
        else:
            kwargs["interlace"] = rng.choice([0, 1, 2])
    data = B.with_png_header(data, **kwargs)
    if rng.random() < 0.3:  # a chunk repeated, cut or announcing more than there is
        at = rng.randrange(33, len(data) + 1)
        data = data[:at] + rng.choice([data[33:at], b"", struct.pack(">I", rng.choice(U32_SIZES)) + b"IDAT",
                                       B.png_chunk(b"tRNS", b"\x00\x01"), B.png_chunk(b"acTL", bytes(8))]) + \
            data[at:]
    return data


# --- TIFF ----------------------------------------------------------------------

TIFF_KINDS = [  # bits, photometric, sample format
    ((1,), 0, None), ((1,), 1, None), ((4,), 3, None), ((8,), 1, None), ((8,), 3, None), ((8, 8), 1, None),
    ((8, 8, 8), 2, None), ((8, 8, 8, 8), 2, None), ((16,), 1, None), ((16,), 1, 2), ((16, 16, 16), 2, None),
    ((16, 16, 16, 16), 2, None), ((12,), 1, None), ((32,), 1, 3), ((32,), 1, 1), ((32, 32, 32), 2, 3),
    ((64,), 1, 3), ((8,), 1, 2),
]
TIFF_COMPRESSIONS = [1, 5, 8, 32773]


def tiff_kind(rng):
    bits, photometric, sample_format = rng.choice(TIFF_KINDS)
    return dict(bits=bits, photometric=photometric, sample_format=sample_format, colormap=photometric == 3,
                planar=rng.choice([None, None, 2]) if len(bits) > 1 else None)


TIFF_STRUCTURES = [  # bits, photometric, the work a reader spends starting each strip or tile
    ((8,), 1, 16384), ((8,), 0, 16384), ((8,), 3, 16384), ((4,), 3, 16384), ((1,), 1, 16384),
    ((8, 8, 8), 2, 16384), ((8, 8, 8), 6, 16384), ((8, 8, 8, 8), 5, 16384), ((8, 8, 8), 8, 131072),
    ((16,), 1, 16384), ((32,), 1, 16384),
]


def tiff_structure(rng):
    """A TIFF whose cost lies in its structure: strips of a row or tiles of
    16 x 16 pixels, as many as the budget admits, fewer or more, its strip
    tables typed BYTE, SHORT or LONG, one copy of the data for all pieces
    (none, or damaged)."""
    bits, photometric, work = rng.choice(TIFF_STRUCTURES)
    tables = rng.choice([1, 3, 4])
    compression = rng.choice([1, 5, 8, 32773])
    tiled = rng.random() < 0.3
    width = 16 * rng.choice([1, 2, 4]) if tiled else rng.choice([1, 1, 2, 3])
    per_row = width // 16 if tiled else 1
    count = int(BUDGET_FLOOR / (work - BUDGET_PER_BYTE * 2 * tables) * rng.choice([0.3, 0.9, 1.1, 3, 30])) \
        if rng.random() < 0.7 else rng.choice([100_000, 300_000, 1 << 20])
    rows = max(1, min(count // per_row, (1 << 20) // (16 if tiled else 1)))
    shape = dict(tile=(16, 16)) if tiled else dict(rows_per_strip=1)
    empty = rng.random() < 0.1
    options = dict(bits=bits, photometric=photometric, colormap=photometric == 3, compression=compression,
                   sample_format=3 if bits == (32,) else None, shared=True, empty=empty, **shape)
    try:
        data = B.tiff_file(width, rows * (16 if tiled else 1), tables=tables, **options)
    except struct.error:  # a piece too large for a byte count
        data = B.tiff_file(width, rows * (16 if tiled else 1), tables=3, **options)
    if not empty and rng.random() < 0.3:  # the shared data damaged: every piece fails, and is logged
        data = data[:8] + rng.randbytes(2) + data[10:]
    return data


def tiff_base(rng):
    choice = rng.randrange(6)
    if choice == 0:
        return B.small_tiff((8, 8), np.float32)
    if choice == 1:
        return B.small_tiff((9, 7), np.uint16)
    if choice == 2:
        return B.small_tiff((8, 8, 3), np.uint8)
    if choice == 3:
        return cv2.imencode(".tiff", np.zeros((512, 512), np.uint16))[1].tobytes()  # LZW, highly compressed
    width, height = rng.randint(1, 80), rng.randint(1, 80)
    pieces = rng.choice([{"tile": (rng.choice([16, 32, 48]), rng.choice([16, 32, 48]))},
                         {"rows_per_strip": rng.randint(1, height + 20)}, {}])
    return B.tiff_file(width, height, compression=rng.choice(TIFF_COMPRESSIONS), **pieces, **tiff_kind(rng))


TIFF_TAGS = {"width": 256, "height": 257, "bits": 258, "compression": 259, "photometric": 262, "samples": 277,
             "rows_per_strip": 278, "planar": 284, "tile_width": 322, "tile_length": 323, "sample_format": 339}


def retag(data, tag, value, repeat=False):
    """The file with tag `tag` set to `value` (a LONG), or an entry holding
    `value` added after it (a repeated tag), the directory kept sorted."""
    order, entries = B.tiff_entries(data)
    ifd = struct.unpack(order + "I", data[4:8])[0]
    raw = [bytearray(data[at:at + 12]) for at, *_ in entries]
    new = bytearray(struct.pack(order + "HHI", tag, 4, 1) + struct.pack(order + "I", value))
    same = [k for k, (_, t, *_) in enumerate(entries) if t == tag]
    if same and not repeat:
        raw[same[0]] = new
    else:
        at = max([k + 1 for k, (_, t, *_) in enumerate(entries) if t <= tag], default=0)
        raw.insert(at, new)
    # A directory one entry longer no longer fits where it was: move it to the end.
    head = bytearray(data)
    directory = struct.pack(order + "H", len(raw)) + b"".join(raw) + bytes(4)
    if len(raw) == len(entries):
        head[ifd:ifd + len(directory)] = directory
        return bytes(head)
    struct.pack_into(order + "I", head, 4, len(head))
    return bytes(head) + directory


def mutate_tiff(rng, data):
    for _ in range(rng.randint(1, 3)):
        field = rng.choice(list(TIFF_TAGS) + ["size", "size", "pieces", "repeat", "repeat", "flood"])
        if field == "flood":  # unknown tags whose values share one
            data = B.tiff_tag_flood(data, rng.choice([1, 100, 1000, 3000]), rng.choice([16, 4096, 1 << 20]),
                                    kind=rng.choice([1, 2, 3, 4, 5, 7, 11, 12]))
        elif field == "size":
            w, h = (rng.choice(SIZES), rng.choice(SIZES)) if rng.random() < 0.5 else \
                size_near(rng, budget(len(data)) / rng.choice([1, 2, 4, 8]))
            data = retag(retag(data, 256, w), 257, h)
        elif field == "pieces":  # strip offsets and byte counts
            order, entries = B.tiff_entries(data)
            data = bytearray(data)
            for at, tag, kind, count, _ in entries:
                if tag in (273, 279, 324, 325) and rng.random() < 0.5:
                    data[at + 4:at + 12] = struct.pack(order + "II", rng.choice([1, count, count + 1000]),
                                                       rng.choice([0, 8, len(data), (1 << 32) - 1]))
            data = bytes(data)
        elif field == "repeat":  # a tag twice, with another value
            tag = rng.choice([256, 257, 258, 259, 277, 278, 322, 323])
            data = retag(data, tag, rng.choice(U32_SIZES + [1, 2, 3, 5, 8]), repeat=True)
        else:
            tag = TIFF_TAGS[field]
            value = rng.choice({"compression": [0, 1, 2, 5, 7, 8, 32773, 32946, 34712, 50000],
                                "bits": [0, 1, 4, 8, 16, 32, 64, 255], "samples": [0, 1, 2, 3, 4, 5, 100],
                                "photometric": [0, 1, 2, 3, 5, 6, 9], "planar": [0, 1, 2, 3],
                                "sample_format": [0, 1, 2, 3, 4]}.get(field, U32_SIZES))
            data = retag(data, tag, value)
    return data


# --- whole files around the budget -----------------------------------------------

def whole_file(rng):
    """A file with all its data whose cost, for some guess of the bytes a
    pixel costs, is about the budget: `decoded bytes per pixel x pixels`
    near 64 MiB, the data adding its little."""
    kind = rng.choice(["jpeg", "png", "png", "tiff", "tiff"])
    guess = rng.choice([1, 2, 3, 4, 6, 8, 12])
    pixels = int(BUDGET_FLOOR * rng.uniform(0.7, 1.3) / guess)
    width = rng.randint(max(1, pixels // 16000), min(16000, pixels))
    height = max(1, pixels // width)
    if kind == "jpeg":
        if rng.random() < 0.4:
            return kind, B.eob_run_progressive_jpeg(width, height, rng.choice([0, 4, 30, 97]))
        colour = rng.random() < 0.5
        img = np.zeros((height, width, 3) if colour else (height, width), np.uint8)
        params = [cv2.IMWRITE_JPEG_PROGRESSIVE, rng.randrange(2), cv2.IMWRITE_JPEG_QUALITY, rng.choice([5, 90])]
        return kind, cv2.imencode(".jpg", img, params)[1].tobytes()
    if kind == "png":
        colour = rng.choice(list(PNG_DEPTHS))
        return kind, B.png_file(width, height, rng.choice(PNG_DEPTHS[colour]), colour, interlace=rng.randrange(2),
                                transparency=rng.random() < 0.5, frames=rng.choice([0, 0, 0, 1, 2]))
    pieces = rng.choice([{"tile": (rng.choice([256, 1024]),) * 2}, {"rows_per_strip": rng.choice([64, 256])}, {}])
    return kind, B.tiff_file(width, height, compression=rng.choice([5, 8, 32773]), **pieces, **tiff_kind(rng))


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
    """(kind, data, whether it is a whole file)."""
    if rng.random() < 0.04:
        kind, data = whole_file(rng)
        if len(data) < MIB:  # a budget of at most 320 MB: the suite runs beside others
            return kind, data, True
    kind = rng.choice(["jpeg", "jpeg", "png", "tiff", "tiff"])
    if kind == "tiff" and rng.random() < 0.2:
        data = tiff_structure(rng)
        return kind, (mutate_tiff(rng, data) if rng.random() < 0.3 else data), False
    base = {"jpeg": jpeg_base, "png": png_base, "tiff": tiff_base}[kind](rng)
    data = {"jpeg": mutate_jpeg, "png": mutate_png, "tiff": mutate_tiff}[kind](rng, base)
    if rng.random() < 0.2:
        data = damage(rng, data)
    return kind, data, False


class Meter:
    """The growth of the process's peak resident size during a call, from the
    kernel's count (reset before the call), and an address-space cap of the
    budget around it. Freed memory goes back to the system before each call,
    so that the call's own allocations show."""

    def __init__(self):
        self.libc = ctypes.CDLL(None)
        self.resettable = self.reset_peak()
        if not SANITIZED:
            self.libc.mallopt(-3, 128 * 1024)  # M_MMAP_THRESHOLD: large blocks never stay in the heap
        self.cap = resource.getrlimit(resource.RLIMIT_AS)

    @staticmethod
    def status(key):
        with open("/proc/self/status") as f:
            for line in f:
                if line.startswith(key + ":"):
                    return int(line.split()[1]) * 1024
        return 0

    @staticmethod
    def reset_peak():
        try:
            with open("/proc/self/clear_refs", "w") as f:
                f.write("5")
            return True
        except OSError:
            return False

    def start(self, n):
        if not SANITIZED:
            self.libc.malloc_trim(0)
            limit = self.status("VmSize") + budget(n) + 1024 * MIB
            resource.setrlimit(resource.RLIMIT_AS, (limit, self.cap[1]))
        self.reset_peak()
        self.before = self.status("VmRSS") if self.resettable else resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024

    def growth(self):
        resource.setrlimit(resource.RLIMIT_AS, self.cap)
        peak = self.status("VmHWM") if self.resettable else resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024
        return max(0, peak - self.before)


def opencv_depth(data, scale):
    """What the depth readers give, by OpenCV alone: None for bytes it
    cannot decode."""
    image = cv2.imdecode(np.frombuffer(data, np.uint8), cv2.IMREAD_UNCHANGED)
    if image is None:
        return None
    image = image.astype(np.float32)
    return image if scale is None else image / scale


def cheap_for_opencv(data):
    """Whether OpenCV alone reads the bytes quickly: few compressed chunks
    for it to inflate, not much data."""
    return len(data) < 256 * 1024 and sum(data.count(t) for t in (b"zTXt", b"iTXt", b"iCCP")) <= 3


def png_inflation(data):
    """(inflation of the image data of a PNG, capped just past the most
    deflate could give for what its image needs stored: 1032 bytes a byte;
    that most), or None when the bytes are no PNG whose header can be read."""
    if data[:8] != b"\x89PNG\r\n\x1a\n" or len(data) < 33:
        return None
    width, height, depth, colour, _, _, interlace = struct.unpack(">IIBBBBB", data[16:29])
    bits = B.PNG_SAMPLES.get(colour, 4) * depth
    passes = ((0, 0, 8, 8), (4, 0, 8, 8), (0, 4, 4, 8), (2, 0, 4, 4), (0, 2, 2, 4), (1, 0, 2, 2), (0, 1, 1, 2)) \
        if interlace else ((0, 0, 1, 1),)
    need = rows = 0
    for x0, y0, dx, dy in passes:
        if width > x0 and height > y0:
            lines = -(-(height - y0) // dy)
            need += lines * (1 + (-(-(width - x0) // dx) * bits + 7) // 8)
            rows += lines
    stored = need + need // 8 + 16 * rows + 4096  # stored blocks, or fixed codes of 9 bits, a flush a row
    most = 1032 * stored
    stream, at = bytearray(), 8
    while at + 8 <= len(data):
        length = struct.unpack(">I", data[at:at + 4])[0]
        if data[at + 4:at + 8] == b"IDAT":
            stream += data[at + 8:at + 8 + length]
        at += 12 + length
    inflate, total = zlib.decompressobj(), 0
    try:
        chunk = inflate.decompress(bytes(stream), 1 << 20)
        while chunk and total <= most:
            total += len(chunk)
            chunk = inflate.decompress(inflate.unconsumed_tail, 1 << 20)
    except zlib.error:
        pass
    return total, most


def over_memory(error):
    text = str(error).lower()
    return isinstance(error, MemoryError) or "insufficient memory" in text or "failed to allocate" in text


def cut_frame(codec, utils):
    """A 256 x 256 frame cut in half without its end marker, and its pixels
    as TurboJPEG gives them on a thread of its own (fresh handles)."""
    img = cv2.GaussianBlur(np.random.default_rng(5).integers(0, 256, (256, 256, 3), dtype=np.uint8), (9, 9), 3)
    data = codec.encode(img)
    data = data[:len(data) // 2]
    out = []
    thread = threading.Thread(target=lambda: out.append(utils.decode_jpeg(data, 0, "bgr")))
    thread.start()
    thread.join()
    assert out[0] is not None and out[0].shape == (256, 256, 3)
    return data, out[0]


def run(seconds, seed, last_input=None):
    faulthandler.enable()
    from loguru import logger
    logger.remove()
    refusals = {"header check": 0, "TurboJPEG": 0, "TurboJPEG header": 0, "damaged": 0}

    def count_refusals(message):
        text = message.record["message"]
        if text.startswith("Image data refused: "):
            refusals["header check"] += 1
        elif text.startswith("TurboJPEG refused the data: "):
            refusals["TurboJPEG"] += 1
        elif text.startswith("TurboJPEG decoding failed, using OpenCV: "):
            refusals["TurboJPEG header"] += 1
        elif text.startswith("TurboJPEG decoded damaged data: "):
            refusals["damaged"] += 1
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
        # the same readers whose results the oracle compares with OpenCV's
        "decode_depth_png, compared": lambda d, r: utils.decode_depth_png(d, 1000.0),
        "decode_depth_tiff, compared": lambda d, r: utils.decode_depth_tiff(d),
        "deserialize_image": lambda d, r: S.deserialize_image(image_pb2.RGBImage(
            type=r.choice([0, 1]), height=8, width=8, encoding=r.choice(["jpeg", "png"]), data=d).SerializeToString()),
    }
    if codec is not None:
        targets["TurboJPEG.decode"] = lambda d, r: codec.decode(d, parallel=r.random() < 0.3)
        probe, expected_probe = cut_frame(codec, utils)
    rng = random.Random(seed)
    keep = os.open(last_input, os.O_WRONLY | os.O_CREAT, 0o644) if last_input else None
    meter = Meter()
    warm = [generate(random.Random(-1 - k)) for k in range(20)]
    for _, data, _ in warm:
        for fn in targets.values():
            try:
                fn(data, rng)
            except Exception:
                pass
    counts = {"inputs": 0, "whole": 0, "decoded": 0, "none": 0, "raised": 0, "compared": 0, "probed": 0,
              "inflated": 0}
    kinds = {}
    slowest = costliest = (0.0, "")  # shares of the budgets
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        kind, data, whole = generate(rng)
        kinds[kind] = kinds.get(kind, 0) + 1
        counts["inputs"] += 1
        counts["whole"] += whole
        # A whole file goes to two readers, to keep the pace.
        names = rng.sample(list(targets), 2) if whole else list(targets)
        inflated = None  # measured once an input
        for name in names:
            fn = targets[name]
            backend = codec if rng.random() < 0.7 else None
            utils._JPEG_ENCODER = backend
            if keep is not None:
                os.ftruncate(keep, 0)
                os.pwrite(keep, f"{name} {'turbojpeg' if backend else 'opencv'} {data.hex()}\n".encode(), 0)
            refused_before = refusals["header check"]
            failed_before = refusals["TurboJPEG"] + refusals["TurboJPEG header"]
            meter.start(len(data))
            cpu_start = time.process_time()
            start = time.monotonic()
            failure = None
            try:
                result = fn(data, rng)
                counts["none" if result is None else "decoded"] += 1
                size = getattr(result, "nbytes", 0)
            except SystemError as e:
                failure = f"{type(e).__name__}: {e}"
            except Exception as e:
                if over_memory(e):
                    failure = f"an allocation beyond the budget: {type(e).__name__}: {e}"
                counts["raised"] += 1
                result = None
                size = 0
            finally:
                took = time.monotonic() - start
                cpu = time.process_time() - cpu_start
                grew = meter.growth()
                utils._JPEG_ENCODER = codec
            if (failure is None and name.endswith(", compared") and refusals["header check"] == refused_before
                    and not whole and cheap_for_opencv(data)):
                counts["compared"] += 1
                expected = opencv_depth(data, 1000.0 if name.startswith("decode_depth_png") else None)
                same = (result is None and expected is None) or (
                    result is not None and expected is not None and result.shape == expected.shape
                    and result.tobytes() == expected.tobytes())
                if not same:
                    failure = (f"the pixels differ from OpenCV's: {getattr(result, 'shape', None)} against "
                               f"{getattr(expected, 'shape', None)}")
            if failure is None and kind == "png" and refusals["header check"] == refused_before and \
                    name.startswith(("decode_png", "decode_depth_png")):
                if inflated is None:
                    inflated = png_inflation(data) or (0, 0)
                    counts["inflated"] += 1
                if inflated[0] > inflated[1]:
                    failure = f"the image data inflates past {inflated[1]} bytes, deflate's most for its image"
            if failure is None and codec is not None and \
                    refusals["TurboJPEG"] + refusals["TurboJPEG header"] > failed_before:
                # TurboJPEG failed on this thread: the next frame must not suffer for it.
                counts["probed"] += 1
                damaged_before = refusals["damaged"]
                again = utils.decode_jpeg(probe, 0, "bgr")
                if refusals["damaged"] != damaged_before + 1 or again is None or \
                        again.tobytes() != expected_probe.tobytes():
                    failure = "after TurboJPEG failed, a frame cut short no longer comes back from it as it should"
            result = None
            allowed_time = (1 + len(data) / MIB) * TIME_MARGIN
            if failure is None and took > allowed_time:
                failure = f"{took:.2f} s, more than {allowed_time:.1f} s"
            allowed_cpu = (1 + len(data) / MIB) * CPU_MARGIN
            if failure is None and cpu > allowed_cpu:
                failure = f"{cpu:.2f} s of processor time, more than {allowed_cpu:.1f} s"
            if failure is None and max(grew, size) > budget(len(data)) + MEMORY_SLACK:
                failure = (f"peak memory +{grew / MIB:.0f} MB, result {size / MIB:.0f} MB, more than the budget "
                           f"of {budget(len(data)) / MIB:.0f} MB")
            if failure:
                print(f"BUG in {name} ({'turbojpeg' if backend else 'opencv'}): {failure}\n"
                      f"seed {seed}, input: {data.hex()}", file=sys.stderr)
                return 1
            what = f"{name}, {kind} of {len(data)} bytes"
            slowest = max(slowest, (took / (1 + len(data) / MIB), what))
            costliest = max(costliest, (max(grew, size) / budget(len(data)), what))
    print(f"fuzz ok: {counts['inputs']} inputs {kinds} ({counts['whole']} whole files) in {seconds:.0f} s, "
          f"seed {seed}: {counts['decoded']} decoded, {counts['none']} undecodable, {counts['raised']} raised "
          f"(refused by {refusals}), {counts['compared']} compared with OpenCV's pixels, "
          f"{counts['inflated']} PNG streams inflated, {counts['probed']} cut frames after TurboJPEG failed; "
          f"slowest {slowest[0]:.0%} of its time budget ({slowest[1]}), costliest {costliest[0]:.0%} of its memory budget ({costliest[1]})")
    return 0


if __name__ == "__main__":
    main(__doc__, run)
