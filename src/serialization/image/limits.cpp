#include "serialization/image/limits.hpp"

#include "serialization/image/jpeg_markers.hpp"

#include <algorithm>
#include <array>
#include <bitset>
#include <cstring>
#include <memory>
#include <span>
#include <vector>

namespace tolvar::serialization::image {
namespace {

using u64 = unsigned long long;

std::string size_text(u64 width, u64 height) { return std::to_string(width) + " x " + std::to_string(height); }

std::string too_many_pixels(const char *format, u64 width, u64 height) {
    return std::string(format) + ": " + size_text(width, height) + " pixels, more than the limit of " +
           std::to_string(kMaxPixels);
}

std::string budget_text(std::size_t size) {
    return "more than the " + std::to_string(image_budget(size)) + " allowed for " + std::to_string(size) +
           " bytes of data";
}

std::string over_budget(const char *format, u64 width, u64 height, u64 memory, std::size_t size) {
    return std::string(format) + ": reading " + size_text(width, height) + " pixels holds " +
           std::to_string(memory) + " bytes, " + budget_text(size);
}

using jpeg::be16;
u64 be32(const unsigned char *p) { return static_cast<u64>(be16(p)) << 16 | be16(p + 2); }

// The most a reader holds at once for an image that decodes to `decoded`
// bytes of `samples` samples, with `buffers` bytes of the decoder's own.
// Beside the decoded image there is, one at a time: the decoder's buffers;
// a second copy of the image (OpenCV decodes into memory of its own and
// copies the result into the array it returns; the colour readers convert
// colours into a new array); the depth readers' float32 image, unless the
// samples are float32 already (`float_samples`).
u64 reader_memory(ImageReader reader, u64 decoded, u64 samples, u64 buffers, bool float_samples) {
    u64 beside = std::max(decoded, buffers);
    if (reader == ImageReader::Depth && !float_samples)
        beside = std::max(beside, 4 * samples);
    return decoded + beside;
}

// --- JPEG ------------------------------------------------------------------

struct JpegComponent {
    unsigned id = 0, h = 1, v = 1;
    u64 blocks = 0;      // 8 x 8 blocks, rounded up to whole MCUs
    bool coded = false;  // its DC coefficients have been sent (a first DC scan)
};

struct JpegFrame {
    u64 width = 0, height = 0;
    std::vector<JpegComponent> comps;
    bool progressive = false;
    bool multi_scan = false;  // the decoder keeps every coefficient until the last scan
    u64 decoded = 0, samples = 0;
    ImageReader reader = ImageReader::Pixels;
    u64 work = 0;  // scans x blocks x kJpegBlockPass so far
    int scans = 0;

    u64 memory() const {
        u64 coefficients = 0;
        if (multi_scan)
            for (const JpegComponent &c : comps)
                coefficients += 128 * c.blocks;
        return reader_memory(reader, decoded, samples, coefficients, false);
    }
};

std::string check_memory(const JpegFrame &f, std::size_t size) {
    u64 memory = f.memory();
    if (memory > image_budget(size))
        return over_budget("JPEG", f.width, f.height, memory, size);
    return {};
}

std::string check_frame(const unsigned char *s, std::size_t len, std::size_t size, ImageReader reader,
                        JpegFrame &f) {
    if (len < 6)
        return "JPEG: frame header too short";
    f.height = be16(s + 1);
    f.width = be16(s + 3);
    unsigned count = s[5];
    if (count < 1 || count > 10 || len != 6 + 3 * count)
        return "JPEG: bad component count in the frame header";
    if (f.width == 0 || f.height == 0)
        return "JPEG: no image size in the frame header";
    if (f.width * f.height > kMaxPixels)
        return too_many_pixels("JPEG", f.width, f.height);
    unsigned hmax = 1, vmax = 1;
    for (unsigned c = 0; c < count; ++c) {
        JpegComponent comp;
        comp.id = s[6 + 3 * c];
        comp.h = s[7 + 3 * c] >> 4;
        comp.v = s[7 + 3 * c] & 15;
        if (comp.h < 1 || comp.h > 4 || comp.v < 1 || comp.v > 4)
            return "JPEG: bad sampling factors";
        for (const JpegComponent &other : f.comps)
            if (other.id == comp.id)
                return "JPEG: two components with one id";
        hmax = std::max(hmax, comp.h);
        vmax = std::max(vmax, comp.v);
        f.comps.push_back(comp);
    }
    u64 mcus = ((f.width + 8 * hmax - 1) / (8 * hmax)) * ((f.height + 8 * vmax - 1) / (8 * vmax));
    for (JpegComponent &c : f.comps)
        c.blocks = mcus * c.h * c.v;
    // Grey files decode to one channel; the others to three (colour, CMYK
    // converted), or to as many as they have.
    u64 channels = count == 1 ? 1 : std::max(3u, count);
    f.samples = f.width * f.height * channels;
    f.decoded = f.samples;
    f.reader = reader;
    f.multi_scan = f.progressive;
    return check_memory(f, size);
}

std::string check_scan(const unsigned char *s, std::size_t len, std::size_t size, JpegFrame &f) {
    if (len < 1)
        return "JPEG: scan header too short";
    unsigned count = s[0];
    if (count < 1 || count > 4 || len != 4 + 2 * count)
        return "JPEG: bad component count in a scan header";
    unsigned ss = s[1 + 2 * count], ah = s[3 + 2 * count] >> 4;
    std::array<bool, 10> seen{};
    for (unsigned k = 0; k < count; ++k) {
        unsigned id = s[1 + 2 * k];
        std::size_t c = 0;
        while (c < f.comps.size() && f.comps[c].id != id)
            ++c;
        if (c == f.comps.size())
            return "JPEG: a scan names no component of the frame";
        if (seen[c])
            return "JPEG: a scan names one component twice";
        seen[c] = true;
        // A sequential scan codes DC and AC together. A progressive AC scan
        // before the component's first DC scan would decode from zero DC.
        if (!f.progressive || (ss == 0 && ah == 0))
            f.comps[c].coded = true;
        else if (ss != 0 && !f.comps[c].coded)
            return "JPEG: AC scan before the first DC scan of its component";
        f.work += kJpegBlockPass * f.comps[c].blocks;
    }
    // A scan of some components only: the decoder buffers the whole image's
    // coefficients until the others arrive.
    if (count < f.comps.size() && !f.multi_scan) {
        f.multi_scan = true;
        std::string why = check_memory(f, size);
        if (!why.empty())
            return why;
    }
    if (f.work > image_budget(size))
        return "JPEG: " + std::to_string(f.scans) + " scans over " + size_text(f.width, f.height) +
               " pixels take " + std::to_string(f.work) + " bytes of work, " + budget_text(size);
    return {};
}

std::string check_jpeg(const unsigned char *d, std::size_t n, ImageReader reader) {
    JpegFrame f;
    bool have_frame = false;
    std::string why;
    jpeg::Walked walked = jpeg::walk_markers(d, n, [&](unsigned m, std::size_t at, std::size_t len) {
        const unsigned char *s = d + at + 4;
        if (jpeg::is_frame_marker(m)) {
            if (have_frame)
                why = "JPEG: more than one frame header";
            // Arithmetic coding and hierarchical files: read by none of the
            // decoders or not worth their risk.
            else if (m >= 0xC9 || (m >= 0xC5 && m <= 0xC7))
                why = "JPEG: arithmetic-coded and hierarchical files are not decoded";
            else {
                f.progressive = m == 0xC2;
                why = check_frame(s, len - 2, n, reader, f);
                have_frame = true;
            }
        } else if (m == jpeg::kStartOfScan) {
            if (!have_frame)
                why = "JPEG: scan before the frame header";
            else if (++f.scans > kMaxJpegScans)
                why = "JPEG: more than " + std::to_string(kMaxJpegScans) + " scans";
            else
                why = check_scan(s, len - 2, n, f);
        }
        return why.empty() ? jpeg::Walk::Next : jpeg::Walk::Fail;
    });
    switch (walked) {
    case jpeg::Walked::Failed: return why;
    case jpeg::Walked::NoMarker: return "JPEG: data where a marker must be";
    case jpeg::Walked::Misplaced: return "JPEG: misplaced marker";
    case jpeg::Walked::Truncated: return "JPEG: truncated header";
    case jpeg::Walked::Stopped:
    case jpeg::Walked::End: break;
    }
    if (!have_frame || f.scans == 0)
        return "JPEG: no image";
    for (const JpegComponent &c : f.comps)
        if (!c.coded)
            return "JPEG: a component is never coded";
    return {};
}

// --- PNG -------------------------------------------------------------------

// Walks the chunks of a PNG file from offset `i`: `visit(at, length, whole)`
// for each chunk whose length and type are there (its type at d + at + 4),
// `whole` when its data and CRC are too and libpng would read its length,
// until a visit returns false or after a chunk that is not whole.
template <class Visit>
void walk_png_chunks(const unsigned char *d, std::size_t n, std::size_t i, Visit &&visit) {
    while (i + 8 <= n) {
        u64 len = be32(d + i);
        bool whole = len <= 0x7FFFFFFF && len <= n - i - 8 && n - i - 8 - len >= 4;
        if (!visit(i, static_cast<std::size_t>(len), whole) || !whole)
            return;
        i += 12 + static_cast<std::size_t>(len);
    }
}

bool png_type_is(const unsigned char *d, std::size_t at, const char *type) {
    return std::memcmp(d + at + 4, type, 4) == 0;
}

// The chunks before the image data that change what the decoder holds: a
// transparency chunk adds an alpha channel to RGB and palette images; an
// animation control chunk makes OpenCV compose frames in three canvases of
// its own (counted as RGBA). Both are assumed when the chunks cannot be
// followed to the data. A frame control chunk before the data makes the
// data the animation's first frame, which must be the whole image: OpenCV
// composes a smaller one into a canvas it leaves partly unwritten, so that
// the pixels beside it would be leftovers of the process's heap.
struct PngChunks {
    bool transparency = true, animated = true;
    bool partial_first_frame = false;
};

PngChunks png_chunks(const unsigned char *d, std::size_t n) {
    PngChunks found{false, false};
    bool reached = false;
    walk_png_chunks(d, n, 33, [&](std::size_t at, std::size_t len, bool whole) {  // after the image header
        reached = png_type_is(d, at, "IDAT");
        found.transparency = found.transparency || png_type_is(d, at, "tRNS");
        found.animated = found.animated || png_type_is(d, at, "acTL");
        if (png_type_is(d, at, "fcTL")) {
            // sequence, width, height, x and y offsets
            const unsigned char *frame = d + at + 8;
            found.partial_first_frame = found.partial_first_frame || !whole || len < 26 ||
                                        be32(frame + 4) != be32(d + 16) || be32(frame + 8) != be32(d + 20) ||
                                        be32(frame + 12) != 0 || be32(frame + 16) != 0;
        }
        return !reached;
    });
    return reached ? found : PngChunks{};
}

// An ancillary chunk that changes no pixel OpenCV decodes: every one but
// transparency and the chunks of an animation. libpng would inflate
// compressed text (zTXt, iTXt) and colour profiles, chunk after chunk. A
// chunk whose type is not four letters stays, so that libpng still refuses
// the file for it.
bool png_droppable(const unsigned char *d, std::size_t at) {
    const unsigned char *type = d + at + 4;
    for (int k = 0; k < 4; ++k)
        if (!((type[k] >= 'A' && type[k] <= 'Z') || (type[k] >= 'a' && type[k] <= 'z')))
            return false;
    bool ancillary = (type[0] & 0x20) != 0;
    return ancillary && !png_type_is(d, at, "tRNS") && !png_type_is(d, at, "acTL") &&
           !png_type_is(d, at, "fcTL") && !png_type_is(d, at, "fdAT");
}

// The ranges of the file that remain without its droppable chunks; none when
// it has none. Chunks are dropped whole, so every CRC stays good; the file
// from its end chunk on, or from a chunk that is not whole, stays as it is.
std::vector<std::pair<std::size_t, std::size_t>> png_kept_ranges(const unsigned char *d, std::size_t n) {
    std::vector<std::pair<std::size_t, std::size_t>> kept;
    std::size_t from = 0;
    walk_png_chunks(d, n, 8, [&](std::size_t at, std::size_t len, bool whole) {
        if (!whole || png_type_is(d, at, "IEND"))
            return false;
        if (png_droppable(d, at)) {
            if (at > from)
                kept.emplace_back(from, at);
            from = at + 12 + len;
        }
        return true;
    });
    if (from == 0)
        return {};
    if (from < n)
        kept.emplace_back(from, n);
    return kept;
}

// Bytes of a PNG's image data as filtered, before compression: a filter byte
// and the packed samples of each row, of each of the seven passes when
// interlaced; `rows` counts the rows.
u64 png_filtered_size(u64 width, u64 height, u64 bits_per_pixel, bool interlaced, u64 &rows) {
    struct Pass {
        u64 x0, y0, dx, dy;
    };
    static constexpr Pass kWhole[] = {{0, 0, 1, 1}};
    static constexpr Pass kAdam7[] = {{0, 0, 8, 8}, {4, 0, 8, 8}, {0, 4, 4, 8}, {2, 0, 4, 4},
                                      {0, 2, 2, 4}, {1, 0, 2, 2}, {0, 1, 1, 2}};
    u64 size = 0;
    rows = 0;
    for (const Pass &p : interlaced ? std::span<const Pass>(kAdam7) : std::span<const Pass>(kWhole)) {
        if (width <= p.x0 || height <= p.y0)
            continue;
        u64 columns = (width - p.x0 + p.dx - 1) / p.dx, lines = (height - p.y0 + p.dy - 1) / p.dy;
        size += lines * (1 + (columns * bits_per_pixel + 7) / 8);
        rows += lines;
    }
    return size;
}

// The most compressed data a writer spends on `filtered` bytes of `rows`
// rows: each byte stored (5 bytes a block of at most 65535, 6 of the zlib
// wrapper) or coded with deflate's fixed codes (9 bits for half the byte
// values), with a flush after every row (6 bytes at most), and a margin.
u64 png_compressed_bound(u64 filtered, u64 rows) { return filtered + filtered / 8 + 16 * rows + 4096; }

// Bytes of the image data chunks (IDAT) of a PNG, as far as they are there.
u64 png_image_data(const unsigned char *d, std::size_t n) {
    u64 total = 0;
    walk_png_chunks(d, n, 8, [&](std::size_t at, std::size_t len, bool whole) {
        if (png_type_is(d, at, "IDAT"))
            total += whole ? len : std::min<u64>(len, n - at - 8);
        return !png_type_is(d, at, "IEND");
    });
    return total;
}

std::string check_png(const unsigned char *d, std::size_t n, ImageReader reader) {
    if (n < 33 || be32(d + 8) != 13 || std::memcmp(d + 12, "IHDR", 4) != 0)
        return "PNG: no image header";
    u64 width = be32(d + 16), height = be32(d + 20);
    unsigned depth = d[24], colour = d[25];
    PngChunks chunks = png_chunks(d, n);
    u64 channels;  // as decoded: a palette gives colours, transparency an alpha channel
    switch (colour) {
    case 0: channels = 1; break;  // grey, also with a transparent grey level
    case 2:                       // RGB
    case 3:                       // palette
        channels = chunks.transparency ? 4 : 3;
        break;
    case 4: channels = 4; break;  // grey and alpha, decoded as colour and alpha
    case 6: channels = 4; break;  // RGBA
    default: return "PNG: unknown colour type";
    }
    if (depth < 1 || depth > 16)
        return "PNG: bad bit depth";
    if (width == 0 || height == 0)
        return "PNG: no image size";
    if (width * height > kMaxPixels)
        return too_many_pixels("PNG", width, height);
    if (chunks.animated && chunks.partial_first_frame)
        return "PNG: an animation whose first frame is not the whole image";
    // libpng inflates all the image data it is given: the image's rows, then
    // whatever the stream holds beyond them (up to 1032 bytes a byte), which
    // it only warns about. A file with more than its image could need is no
    // writer's.
    static constexpr u64 kCodedSamples[] = {1, 0, 3, 1, 2, 0, 4};  // by colour type
    u64 rows = 0;
    u64 filtered = png_filtered_size(width, height, kCodedSamples[colour] * depth, d[28] != 0, rows);
    u64 compressed = png_image_data(d, n), bound = png_compressed_bound(filtered, rows);
    if (compressed > bound)
        return "PNG: " + std::to_string(compressed) + " bytes of compressed image data, more than the " +
               std::to_string(bound) + " that " + size_text(width, height) + " pixels could need";
    u64 sample_bytes = depth == 16 ? 2 : 1;
    u64 samples = width * height * channels;
    u64 canvases = chunks.animated ? 3 * 4 * width * height * sample_bytes : 0;
    u64 memory = reader_memory(reader, samples * sample_bytes, samples, canvases, false);
    if (memory > image_budget(n))
        return over_budget("PNG", width, height, memory, n);
    return {};
}

// --- TIFF ------------------------------------------------------------------

class TiffReader {
public:
    TiffReader(const unsigned char *d, std::size_t n) : d_(d), n_(n), little_(d[0] == 'I') {}

    bool u16(u64 at, unsigned &out) const {
        if (at > n_ || n_ - at < 2)
            return false;
        out = little_ ? (d_[at] | d_[at + 1] << 8) : be16(d_ + at);
        return true;
    }
    bool u32(u64 at, u64 &out) const {
        unsigned a, b;
        if (!u16(at, a) || !u16(at + 2, b))
            return false;
        out = little_ ? (static_cast<u64>(b) << 16 | a) : (static_cast<u64>(a) << 16 | b);
        return true;
    }
    // Value `k` of the SHORT or LONG field of the entry at `entry`: inline
    // when the values fit its four bytes, else at the offset it holds.
    bool value(u64 entry, u64 k, u64 &out) const {
        unsigned type;
        u64 count;
        if (!u16(entry + 2, type) || !u32(entry + 4, count) || k >= count || (type != 3 && type != 4))
            return false;
        u64 width = type == 3 ? 2 : 4;
        u64 at = entry + 8;
        if (count * width > 4 && !u32(entry + 8, at))
            return false;
        at += k * width;
        if (type == 4)
            return u32(at, out);
        unsigned v;
        if (!u16(at, v))
            return false;
        out = v;
        return true;
    }
    // The one value of a single-valued SHORT or LONG field.
    bool single(u64 entry, u64 &out) const {
        u64 n;
        return count(entry, n) && n == 1 && value(entry, 0, out);
    }
    bool count(u64 entry, u64 &out) const { return u32(entry + 4, out); }

private:
    const unsigned char *d_;
    std::size_t n_;
    bool little_;
};

// A per-sample field (BitsPerSample, SampleFormat): `samples` values, one
// for all when the writer gives fewer.
bool per_sample(const TiffReader &r, u64 entry, u64 samples, std::vector<u64> &out) {
    u64 listed = 0, first = 0;
    if (!r.count(entry, listed) || !r.value(entry, 0, first))
        return false;
    out.assign(samples, first);
    for (u64 s = 1; s < samples && s < listed; ++s)
        if (!r.value(entry, s, out[s]))
            return false;
    return true;
}

constexpr u64 kTiffCieLab = 8;  // photometric interpretation

struct TiffDirectory {
    u64 width = 0, height = 0, samples = 1, compression = 1, photometric = 0, planar = 1;
    u64 rows_per_strip = 0xFFFFFFFF;  // absent: the whole image in one strip
    u64 tile_width = 0, tile_height = 0;
    bool tiled = false;
    u64 bits_entry = 0, format_entry = 0;  // absent: 1 bit, unsigned integers
    u64 tag_memory = 0;                    // what reading the entries' values holds at most
};

// Bytes of one value of a TIFF field type as coded; 8 for a type no reader
// knows, the most any type takes.
u64 tiff_type_size(unsigned type) {
    static constexpr unsigned char kSizes[] = {8, 1, 1, 2, 4, 8, 1, 1, 2, 4, 8, 4, 8, 4};
    return type < sizeof kSizes ? kSizes[type] : 8;
}

std::string read_directory(const TiffReader &r, u64 ifd, unsigned entries, TiffDirectory &t) {
    // libtiff reads every entry's values, of known tags and unknown ones, into
    // memory of its own and keeps them while it decodes, each entry its own
    // copy, also when several entries point at one value; while it reads an
    // entry it holds its values as coded and once more beside. It keeps a
    // value as coded or converted to its field's type: 8 bytes at most,
    // which is what every value is priced at, whatever its type.
    u64 held = 0, reading = 0;
    // libtiff reads the first of two entries with one tag, a simpler reader
    // may read the last: a directory with a repeated tag has no one meaning.
    auto seen = std::make_unique<std::bitset<65536>>();
    for (unsigned k = 0; k < entries; ++k) {
        u64 e = ifd + 2 + 12ull * k;
        unsigned tag = 0, type = 0;
        u64 count = 0;
        r.u16(e, tag);
        r.u16(e + 2, type);
        r.count(e, count);
        held += 8 * count + 8;
        reading = std::max(reading, count * tiff_type_size(type) + 8 * count);
        if (seen->test(tag))
            return "TIFF: tag " + std::to_string(tag) + " appears twice in the image directory";
        seen->set(tag);
        bool ok = true;
        switch (tag) {
        case 256: ok = r.single(e, t.width); break;
        case 257: ok = r.single(e, t.height); break;
        case 258: t.bits_entry = e; break;
        case 259: ok = r.single(e, t.compression); break;
        case 262: ok = r.single(e, t.photometric); break;
        case 277: ok = r.single(e, t.samples); break;
        case 278: ok = r.single(e, t.rows_per_strip); break;
        case 284: ok = r.single(e, t.planar); break;
        case 322: ok = r.single(e, t.tile_width); t.tiled = true; break;
        case 323: ok = r.single(e, t.tile_height); t.tiled = true; break;
        case 339: t.format_entry = e; break;
        default: break;
        }
        if (!ok)
            return "TIFF: bad image directory entry for tag " + std::to_string(tag);
    }
    t.tag_memory = held + reading;
    return {};
}

std::string check_tiff(const unsigned char *d, std::size_t n, ImageReader reader) {
    TiffReader r(d, n);
    unsigned magic = 0, entries = 0;
    u64 ifd;
    if (!r.u16(2, magic) || magic != 42)
        return magic == 43 ? "TIFF: BigTIFF files are not decoded" : "TIFF: bad header";
    if (!r.u32(4, ifd) || !r.u16(ifd, entries) || ifd + 2 + 12ull * entries > n)
        return "TIFF: truncated image directory";
    TiffDirectory t;
    std::string why = read_directory(r, ifd, entries, t);
    if (!why.empty())
        return why;
    if (t.width == 0 || t.height == 0)
        return "TIFF: no image size";
    if (t.width * t.height > kMaxPixels)
        return too_many_pixels("TIFF", t.width, t.height);
    if (t.samples < 1 || t.samples > 64)
        return "TIFF: bad samples per pixel";
    switch (t.compression) {
    case 1:      // none
    case 5:      // LZW
    case 8:      // deflate
    case 32946:  // deflate, old code
    case 32773:  // PackBits
        break;
    default: return "TIFF: compression " + std::to_string(t.compression) + " is not decoded";
    }

    // Samples as the decoder widens them, and whether all are float32.
    std::vector<u64> bits(t.samples, 1), formats(t.samples, 1);
    if ((t.bits_entry && !per_sample(r, t.bits_entry, t.samples, bits)) ||
        (t.format_entry && !per_sample(r, t.format_entry, t.samples, formats)))
        return "TIFF: bad bits per sample or sample format";
    u64 sample_bytes = 1, coded_bits = 0;
    bool float32 = true;
    for (u64 s = 0; s < t.samples; ++s) {
        if (bits[s] < 1 || bits[s] > 64)
            return "TIFF: bad bits per sample";
        sample_bytes = std::max(sample_bytes, bits[s] <= 8 ? 1ull : bits[s] <= 16 ? 2ull : bits[s] <= 32 ? 4ull : 8ull);
        coded_bits += bits[s];
        float32 = float32 && bits[s] == 32 && formats[s] == 3;
    }
    // OpenCV's reader of separate sample planes fills part of a 16-, 32- or
    // 64-bit image from memory it never wrote: such a file would reach the
    // caller as wrong pixels and leftovers of the process's heap.
    if (t.planar == 2 && t.samples > 1 && sample_bytes > 1)
        return "TIFF: samples of more than 8 bits in separate planes are not decoded";
    // One sample of a colour kind (palette, RGB...) decodes to three channels.
    u64 channels = t.samples == 1 && t.photometric >= 2 ? 3 : t.samples;

    // Strips and tiles: the decoder allocates each at its declared size, so
    // one larger than the image needs is refused. A strip holds whole rows;
    // 0 and 2^32 - 1 rows mean the whole image.
    u64 piece_width = t.width, piece_height = t.rows_per_strip;
    if (t.tiled) {
        piece_width = t.tile_width;
        piece_height = t.tile_height;
        if (piece_width == 0 || piece_height == 0)
            return "TIFF: no tile size";
        if (piece_width >= t.width + kTiffPieceSlack || piece_height >= t.height + kTiffPieceSlack)
            return "TIFF: tiles of " + size_text(piece_width, piece_height) + " are larger than an image of " +
                   size_text(t.width, t.height) + " needs";
    } else if (piece_height == 0 || piece_height == 0xFFFFFFFF) {
        piece_height = t.height;
    } else if (piece_height >= t.height + kTiffPieceSlack) {
        return "TIFF: strips of " + std::to_string(piece_height) + " rows are larger than an image of height " +
               std::to_string(t.height) + " needs";
    }
    u64 piece_pixels = piece_width * piece_height;
    u64 pieces = ((t.width + piece_width - 1) / piece_width) * ((t.height + piece_height - 1) / piece_height) *
                 (t.planar == 2 ? t.samples : 1);
    u64 piece_buffers = piece_pixels * ((coded_bits + 7) / 8) +                    // as coded
                        piece_pixels * std::max(4ull, channels * sample_bytes);    // as converted
    u64 samples = t.width * t.height * channels;
    // The directory's values stay while the image is decoded.
    u64 memory = reader_memory(reader, samples * sample_bytes, samples, piece_buffers + 16 * pieces, float32) +
                 t.tag_memory;
    if (memory > image_budget(n))
        return "TIFF: reading " + size_text(t.width, t.height) + " pixels holds " + std::to_string(memory) +
               " bytes (" + std::to_string(t.tag_memory) + " of them the values of its " + std::to_string(entries) +
               " directory entries), " + budget_text(n);
    u64 work = pieces * (t.photometric == kTiffCieLab ? kTiffLabPieceWork : kTiffPieceWork);
    if (work > image_budget(n))
        return "TIFF: " + std::to_string(pieces) + (t.tiled ? " tiles of " : " strips of ") +
               size_text(piece_width, std::min(piece_height, t.height)) + " pixels take " + std::to_string(work) +
               " bytes of work, " + budget_text(n);
    return {};
}

}  // namespace

unsigned long long image_budget(std::size_t size) {
    return kBudgetFloor + kBudgetPerByte * static_cast<u64>(size);
}

ImageCheck check_image(const unsigned char *data, std::size_t size, ImageReader reader) {
    static const unsigned char kPng[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    ImageCheck out;
    if (size >= 2 && data[0] == 0xFF && data[1] == 0xD8) {
        out.format = ImageFormat::Jpeg;
        out.refusal = check_jpeg(data, size, reader);
    } else if (size >= 8 && std::memcmp(data, kPng, 8) == 0) {
        out.format = ImageFormat::Png;
        out.refusal = check_png(data, size, reader);
        if (out.accepted())
            out.kept = png_kept_ranges(data, size);
    } else if (size >= 8 && (std::memcmp(data, "II", 2) == 0 || std::memcmp(data, "MM", 2) == 0)) {
        out.format = ImageFormat::Tiff;
        out.refusal = check_tiff(data, size, reader);
    } else {
        out.refusal = "not a JPEG, PNG or TIFF file";
    }
    return out;
}

}  // namespace tolvar::serialization::image
