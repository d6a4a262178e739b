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


def with_segments(jpeg, marker, edit):
    """The file with each segment of `marker` (SOF: any frame marker) replaced
    by edit(segment)."""
    return jpeg_join([(m, edit(s) if m == marker or (marker == 0xC0 and is_frame(m)) else s, e)
                      for m, s, e in jpeg_segments(jpeg)])


def refused_by_turbojpeg():
    """Small JPEG files whose header TurboJPEG refuses, with the kind of
    failure: its reader stops part-way through the header."""
    small = small_jpeg()
    # A Huffman table of more symbols than a byte has values.
    counts = bytes(13) + bytes([45, 255, 0])
    huge_dht = b"\xff\xc4" + struct.pack(">H", 2 + 1 + 16 + 300) + b"\x00" + counts + bytes(range(256)) + bytes(44)
    dht_at = small.index(b"\xff\xc4")
    return {
        "12-bit": with_segments(small, 0xC0, lambda s: s[:4] + b"\x0c" + s[5:]),
        "lossless": with_frame_marker(small, 0xC3),
        "quantisation table 7": with_segments(small, 0xDB, lambda s: s[:4] + b"\x07" + s[5:]),
        "Huffman table of 300 symbols": small[:dht_at] + huge_dht + small[dht_at:],
    }


class BitWriter:
    """Entropy-coded JPEG data, most significant bit first, with 0xFF bytes
    stuffed and the last byte padded with ones."""

    def __init__(self):
        self.out, self.acc, self.nbits = bytearray(), 0, 0

    def put(self, value, nbits):
        self.acc = self.acc << nbits | value
        self.nbits += nbits
        while self.nbits >= 8:
            self.nbits -= 8
            byte = self.acc >> self.nbits & 0xFF
            self.out += b"\xff\x00" if byte == 0xFF else bytes([byte])
        self.acc &= (1 << self.nbits) - 1

    def bytes(self):
        if self.nbits:
            self.put((1 << (8 - self.nbits)) - 1, 8 - self.nbits)
        return bytes(self.out)


def huffman_table(table_class, table_id, lengths):
    """A DHT segment of one table from {symbol: code length}; returns it and
    {symbol: (code, length)} of the canonical codes."""
    counts = [0] * 16
    for length in lengths.values():
        counts[length - 1] += 1
    order = sorted(lengths, key=lambda s: (lengths[s], s))
    codes, code, prev = {}, 0, 1
    for symbol in order:
        code <<= lengths[symbol] - prev
        prev = lengths[symbol]
        codes[symbol] = (code, prev)
        code += 1
    body = bytes([table_class << 4 | table_id]) + bytes(counts) + bytes(order)
    return b"\xff\xc4" + struct.pack(">H", 2 + len(body)) + body, codes


def eob_run_progressive_jpeg(width, height, refinements, pad_to=0):
    """A grey progressive JPEG that a decoder walks in full `refinements` + 2
    times: a DC scan spending one bit a block, an AC scan and `refinements`
    AC refinement scans whose end-of-band runs cover 32767 blocks in 15 bits.
    `pad_to` appends comment segments until the file has that many bytes."""
    blocks = -(-width // 8) * -(-height // 8)
    dht_dc, dc = huffman_table(0, 0, {0x00: 1})
    dht_ac, ac = huffman_table(1, 0, {0xE0: 1, **{r << 4: 5 for r in range(14)}})

    def eob_runs():
        bits, left = BitWriter(), blocks
        while left:
            run = min(left, 32767)
            r = run.bit_length() - 1
            bits.put(*ac[r << 4])
            if r:
                bits.put(run - (1 << r), r)
            left -= run
        return bits.bytes()

    # The DC code of difference 0 is one 0 bit: a byte of zeros per 8 blocks.
    dc_data = bytes(blocks // 8) + (bytes([(1 << (8 - blocks % 8)) - 1]) if blocks % 8 else b"")
    quant = b"\xff\xdb\x00\x43\x00" + bytes([1] * 64)
    frame = b"\xff\xc2\x00\x0b\x08" + struct.pack(">HH", height, width) + b"\x01\x01\x11\x00"
    runs = eob_runs()
    body = (scan_header([1], 0, 0, 0, 1) + dc_data + scan_header([1], 1, 63, 0, 1) + runs
            + (scan_header([1], 1, 63, 1, 0) + runs) * refinements)
    head = SOI + quant + frame + dht_dc + dht_ac
    padding = b""
    while len(head) + len(padding) + len(body) + 2 < pad_to:
        size = min(65533, pad_to - len(head) - len(padding) - len(body) - 2 - 4)
        padding += b"\xff\xfe" + struct.pack(">H", size + 2) + bytes(size)
    return head + padding + body + EOI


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


def zero_deflate(size):
    """zlib data of `size` zero bytes at deflate's most, 1032 bytes a byte,
    written directly (1 GiB in a millisecond): one block whose codes are a
    zero literal of 2 bits, a match of 258 bytes one back of 1 bit and its
    distance of 1 bit, so that the long run of matches is all zero bits."""
    if size < 2:
        return zlib.compress(bytes(size), 9)
    bits = []  # (value, width), each packed from its lowest bit up

    def code(text):  # a Huffman code, its first bit first
        bits.extend((int(b), 1) for b in text)
    bits += [(1, 1), (2, 2), (29, 5), (0, 5), (14, 4)]  # last block, dynamic; 286 and 1 codes; 18 code lengths
    # Code length code lengths in their order 16 17 18 0 8 7 9 6 10 5 11 4 12 3 13 2 14 1: 18 of 1 bit, 1 and 2
    # of 2 bits (codes 0, 10, 11).
    bits += [(length, 3) for length in (0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 0, 2)]
    code("11")                               # literal 0: 2 bits
    code("0"); bits.append((127, 7))         # 138 zeros (1 to 138)
    code("0"); bits.append((106, 7))         # 117 zeros (139 to 255)
    code("11")                               # end of block 256: 2 bits
    code("0"); bits.append((17, 7))          # 28 zeros (257 to 284)
    code("10")                               # length 258 (285): 1 bit
    code("10")                               # distance 1: 1 bit
    # The lengths give the codes 285: 0, literal 0: 10, end of block: 11.
    code("10")                               # the first zero
    matches, rest = divmod(size - 1, 258)
    head = sum(width for _, width in bits)
    total = head + 2 * matches + 2 * rest + 2
    out = bytearray((total + 7) // 8)
    at = 0

    def put(value, width):
        nonlocal at
        for k in range(width):
            if value >> k & 1:
                out[at >> 3] |= 1 << (at & 7)
            at += 1
    for value, width in bits:
        put(value, width)
    at += 2 * matches  # matches: code 0, distance 0
    for _ in range(rest):
        put(0b01, 2)  # literal 0: 10
    put(0b11, 2)  # end of block: 11
    adler = (size % 65521) << 16 | 1
    return b"\x78\xda" + bytes(out) + struct.pack(">I", adler)


PNG_SAMPLES = {0: 1, 2: 3, 3: 1, 4: 2, 6: 4}


def png_file(width, height, depth=8, colour=0, interlace=0, transparency=False, frames=0, idat=None, pad_to=0,
             chunk=0):
    """A PNG of zero samples (deflated at level 9), of any colour type and
    bit depth, with a palette and a tRNS chunk when asked, animated when
    `frames` is above 0 (the image data is the first frame, the others
    repeat it); `idat` replaces the image data (for a header alone, any
    bytes will do). `pad_to` adds a text chunk until the file has that many
    bytes; `chunk` splits the image data into IDAT chunks of that many
    bytes."""
    if idat is None:
        bits = width * PNG_SAMPLES[colour] * depth
        if interlace:
            rows = sum(-(-(height - y0) // dy) * (1 + (-(-(width - x0) // dx) * PNG_SAMPLES[colour] * depth + 7) // 8)
                       for x0, y0, dx, dy in ((0, 0, 8, 8), (4, 0, 8, 8), (0, 4, 4, 8), (2, 0, 4, 4), (0, 2, 2, 4),
                                              (1, 0, 2, 2), (0, 1, 1, 2))
                       if width > x0 and height > y0)
        else:
            rows = height * (1 + (bits + 7) // 8)
        idat = zero_deflate(rows)
    out = b"\x89PNG\r\n\x1a\n" + png_chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, depth, colour, 0, 0,
                                                                      interlace))
    if colour == 3:
        out += png_chunk(b"PLTE", bytes(range(48)) * 16)
    if transparency:
        out += png_chunk(b"tRNS", {0: b"\x00\x00", 2: bytes(6), 3: b"\x00\x80"}.get(colour, b""))
    if pad_to > len(out) + len(idat) + 24:
        out += png_chunk(b"tEXt", b"pad\x00" + bytes(pad_to - len(out) - len(idat) - 40))

    def frame_control(sequence):
        return png_chunk(b"fcTL", struct.pack(">IIIIIHHBB", sequence, width, height, 0, 0, 1, 10, 0, 0))
    if frames:
        out += png_chunk(b"acTL", struct.pack(">II", frames, 0)) + frame_control(0)
    pieces = [idat[k:k + chunk] for k in range(0, len(idat), chunk)] if chunk and idat else [idat]
    out += b"".join(png_chunk(b"IDAT", piece) for piece in pieces)
    for k in range(1, frames):
        out += frame_control(2 * k - 1) + png_chunk(b"fdAT", struct.pack(">I", 2 * k) + idat)
    return out + png_chunk(b"IEND", b"")


def png_trailing_data(inflated, width=1, height=1, chunk=0):
    """A grey PNG of width x height whose one zlib stream holds the image's
    rows (zeros) and goes on past them: `inflated` bytes of zeros in all,
    deflated at level 9 (1 GiB in about 1 MB). `chunk` splits the stream
    into IDAT chunks of that many bytes."""
    idat = zero_deflate(max(inflated, height * (width + 1)))
    return png_file(width, height, idat=idat, chunk=chunk)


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


def lzw_zeros(count):
    """TIFF LZW data of `count` zero bytes, compressed as far as the coding
    goes: after each clear code, codes for ever longer runs of zeros until
    the table is full, then its longest run again until the decoder's table
    has no room left."""
    out, acc, nbits = bytearray(), 0, 0

    def put(code, width):
        nonlocal acc, nbits
        acc = acc << width | code
        nbits += width
        while nbits >= 8:
            nbits -= 8
            out.append(acc >> nbits & 0xFF)
        acc &= (1 << nbits) - 1

    clear, eoi = 256, 257
    left, width = count, 9
    while left:
        put(clear, width)
        width, free, longest = 9, 258, 1
        put(0, width)  # one zero; no new entry yet
        left -= 1
        while left:
            # The next code is the new entry (one zero longer than the last)
            # while it fits; else the longest entry that does.
            if free <= 4095 and longest + 1 <= left:
                code, length = free, longest + 1
            else:
                length = min(longest, left)
                code = 0 if length == 1 else 258 + length - 2
                if free >= 5119 - 1:
                    break
            put(code, width)
            left -= length
            if code == free:
                longest = length
            free += 1
            if free >= (1 << width) - 1 and width < 12:
                width += 1
    put(eoi, width)
    if nbits:
        put(0, 8 - nbits)
    return bytes(out)


def packbits_zeros(count):
    """PackBits data of `count` zero bytes: 128 of them in two bytes."""
    runs, rest = divmod(count, 128)
    return b"\x81\x00" * runs + (bytes([257 - rest, 0]) if rest > 1 else b"\x00\x00" if rest else b"")


def tiff_file(width, height, bits=(8,), photometric=1, compression=1, tile=None, rows_per_strip=None,
              sample_format=None, planar=None, colormap=False, repeat=(), empty=False, shared=False, order="<",
              tables=4):
    """A TIFF of zero samples in one directory: strips of `rows_per_strip`
    rows (default: the whole image) or `tile` (width, height) tiles, coded
    with `compression` (1 none, 5 LZW, 8 deflate, 32773 PackBits). `repeat`
    adds entries (tag, type, values) after those of the same tag; `empty`
    gives every strip or tile no data (a sparse file), `shared` one copy of
    the data for all; `tables` is the field type of the strip or tile
    offsets and byte counts (4 LONG, 3 SHORT, 1 BYTE: one byte a piece,
    which libtiff reads as well, with `shared` data near the start)."""
    coded_bits = sum(bits)
    if tile:
        across, down = -(-width // tile[0]), -(-height // tile[1])
        piece_bytes = (tile[0] * coded_bits + 7) // 8 * tile[1]
    else:
        rows = min(rows_per_strip or height, height)
        across, down = 1, -(-height // rows)
        piece_bytes = (width * coded_bits + 7) // 8 * rows
    pieces = across * down * (len(bits) if planar == 2 else 1)
    if planar == 2:
        piece_bytes //= len(bits)
    code = {1: bytes, 5: lzw_zeros, 8: zero_deflate, 32946: zero_deflate, 32773: packbits_zeros}[compression]
    blob = b"" if empty else code(piece_bytes)
    entries = [(256, 4, [width]), (257, 4, [height]), (258, 3, list(bits)), (259, 3, [compression]),
               (262, 3, [photometric]), (277, 3, [len(bits)])]
    if tile:
        entries += [(322, 4, [tile[0]]), (323, 4, [tile[1]])]
    elif rows_per_strip is not None:
        entries.append((278, 4, [rows_per_strip]))
    if sample_format:
        entries.append((339, 3, [sample_format] * len(bits)))
    if planar:
        entries.append((284, 3, [planar]))
    if colormap:
        entries.append((320, 3, [0] * (3 << bits[0])))
    offsets_tag, counts_tag = (324, 325) if tile else (273, 279)
    entries += [(offsets_tag, tables, [0] * pieces), (counts_tag, tables, [len(blob)] * pieces)]
    entries.sort(key=lambda e: e[0])
    for extra in repeat:
        at = max([k + 1 for k, e in enumerate(entries) if e[0] <= extra[0]], default=0)
        entries.insert(at, (extra[0], extra[1], list(extra[2])))
    head = bytearray(b"II*\x00" if order == "<" else b"MM\x00*") + bytes(4)
    blob += b"\x00" * (len(blob) % 2)
    copies = 1 if shared else pieces
    ifd = len(head) + copies * len(blob)
    values_at = ifd + 2 + 12 * len(entries) + 4
    directory, values = bytearray(struct.pack(order + "H", len(entries))), bytearray()
    for tag, kind, vals in entries:
        if tag == offsets_tag:
            vals = [0] * pieces if empty else [len(head) + (0 if shared else k * len(blob)) for k in range(pieces)]
        raw = b"".join(struct.pack(order + {1: "B", 3: "H"}.get(kind, "I"), v) for v in vals)
        if len(raw) <= 4:
            field = raw.ljust(4, b"\x00")
        else:
            field = struct.pack(order + "I", values_at + len(values))
            values += raw + b"\x00" * (len(raw) % 2)
        directory += struct.pack(order + "HHI", tag, kind, len(vals)) + field
    struct.pack_into(order + "I", head, 4, ifd)
    return bytes(head) + blob * copies + bytes(directory) + bytes(4) + bytes(values)


def tiff_tag_flood(tiff, tags, value_size, kind=7, first_tag=60000, shared=True):
    """The file with `tags` more directory entries of distinct tags that no
    reader knows, of field type `kind` (7: UNDEFINED), each declaring
    `value_size` bytes of value: all at one value after the directory when
    `shared`, else each at a copy of its own."""
    order, entries = tiff_entries(tiff)
    width = {1: 1, 2: 1, 3: 2, 4: 4, 5: 8, 6: 1, 7: 1, 8: 2, 9: 4, 10: 8, 11: 4, 12: 8}[kind]
    count = value_size // width
    ifd = len(tiff) + len(tiff) % 2
    raw = [tiff[at:at + 12] for at, *_ in entries]
    values_at = ifd + 2 + 12 * (len(raw) + tags) + 4
    for k in range(tags):
        at = values_at + (0 if shared else k * count * width)
        raw.append(struct.pack(order + "HHII", first_tag + k, kind, count, at))
    directory = struct.pack(order + "H", len(raw)) + b"".join(raw) + bytes(4)
    head = bytearray(tiff + bytes(len(tiff) % 2))
    struct.pack_into(order + "I", head, 4, ifd)
    return bytes(head) + directory + bytes(count * width * (1 if shared else tags))


# --- Other formats -------------------------------------------------------------

def bmp_rle8(width, height):
    """An 8-bit run-length BMP of the given size whose only code ends the
    bitmap: about a kilobyte that OpenCV fills into width x height x 3."""
    palette, rle = bytes(1024), b"\x00\x01"
    info = struct.pack("<IiiHHIIiiII", 40, width, height, 1, 8, 1, len(rle), 0, 0, 256, 0)
    offset = 14 + len(info) + len(palette)
    return b"BM" + struct.pack("<IHHI", offset + len(rle), 0, 0, offset) + info + palette + rle
