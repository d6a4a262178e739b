#include "serialization/image/limits.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

namespace tolvar::serialization::image {
namespace {

using u64 = unsigned long long;

std::string size_text(u64 width, u64 height) { return std::to_string(width) + " x " + std::to_string(height); }

std::string too_many_pixels(const char *format, u64 width, u64 height) {
    return std::string(format) + ": " + size_text(width, height) + " pixels, more than the limit of " +
           std::to_string(kMaxPixels);
}

std::string too_little_data(const char *format, u64 width, u64 height, u64 needed, std::size_t size) {
    return std::string(format) + ": " + size_text(width, height) + " pixels need at least " +
           std::to_string(needed) + " bytes of coded data, the file has " + std::to_string(size);
}

unsigned be16(const unsigned char *p) { return static_cast<unsigned>(p[0]) << 8 | p[1]; }
u64 be32(const unsigned char *p) { return static_cast<u64>(be16(p)) << 16 | be16(p + 2); }

// --- JPEG ------------------------------------------------------------------

bool is_frame_marker(unsigned m) { return m >= 0xC0 && m <= 0xCF && m != 0xC4 && m != 0xC8 && m != 0xCC; }

struct JpegComponent {
    unsigned id = 0, h = 1, v = 1;
    bool coded = false;  // its DC coefficients have been sent (a first DC scan)
};

// Index of the next marker after entropy-coded data starting at `i`: a 0xFF
// that is neither a stuffed zero nor a restart marker. `n` when the data runs
// to the end.
std::size_t skip_entropy_data(const unsigned char *d, std::size_t n, std::size_t i) {
    while (i < n) {
        const void *p = std::memchr(d + i, 0xFF, n - i);
        if (!p)
            return n;
        std::size_t j = static_cast<std::size_t>(static_cast<const unsigned char *>(p) - d);
        if (j + 1 >= n)
            return n;
        unsigned c = d[j + 1];
        if (c != 0x00 && !(c >= 0xD0 && c <= 0xD7))
            return j;  // a marker, possibly after fill bytes
        i = j + 2;
    }
    return n;
}

std::string check_frame(const unsigned char *s, std::size_t len, std::size_t size,
                        std::vector<JpegComponent> &comps) {
    if (len < 6)
        return "JPEG: frame header too short";
    u64 height = be16(s + 1), width = be16(s + 3);
    unsigned count = s[5];
    if (count < 1 || count > 10 || len != 6 + 3 * count)
        return "JPEG: bad component count in the frame header";
    if (width == 0 || height == 0)
        return "JPEG: no image size in the frame header";
    if (width * height > kMaxPixels)
        return too_many_pixels("JPEG", width, height);
    unsigned hmax = 1, vmax = 1;
    for (unsigned c = 0; c < count; ++c) {
        JpegComponent comp;
        comp.id = s[6 + 3 * c];
        comp.h = s[7 + 3 * c] >> 4;
        comp.v = s[7 + 3 * c] & 15;
        if (comp.h < 1 || comp.h > 4 || comp.v < 1 || comp.v > 4)
            return "JPEG: bad sampling factors";
        for (const JpegComponent &other : comps)
            if (other.id == comp.id)
                return "JPEG: two components with one id";
        hmax = std::max(hmax, comp.h);
        vmax = std::max(vmax, comp.v);
        comps.push_back(comp);
    }
    // Blocks of each component: its sampled width and height in 8 x 8 blocks.
    u64 blocks = 0;
    for (const JpegComponent &c : comps) {
        u64 w = (width * c.h + hmax - 1) / hmax, h = (height * c.v + vmax - 1) / vmax;
        blocks += ((w + 7) / 8) * ((h + 7) / 8);
    }
    if (blocks > 8ull * size)
        return too_little_data("JPEG", width, height, (blocks + 7) / 8, size);
    return {};
}

std::string check_scan(const unsigned char *s, std::size_t len, bool progressive,
                       std::vector<JpegComponent> &comps) {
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
        while (c < comps.size() && comps[c].id != id)
            ++c;
        if (c == comps.size())
            return "JPEG: a scan names no component of the frame";
        if (seen[c])
            return "JPEG: a scan names one component twice";
        seen[c] = true;
        // A sequential scan codes DC and AC together. A progressive AC scan
        // before the component's first DC scan would decode from zero DC, and
        // its end-of-band runs cover 32767 blocks in a few bits each: the
        // size bound above would not hold.
        if (!progressive || (ss == 0 && ah == 0))
            comps[c].coded = true;
        else if (ss != 0 && !comps[c].coded)
            return "JPEG: AC scan before the first DC scan of its component";
    }
    return {};
}

std::string check_jpeg(const unsigned char *d, std::size_t n) {
    std::vector<JpegComponent> comps;
    bool have_frame = false, progressive = false;
    int scans = 0;
    std::size_t i = 2;
    while (i < n) {
        if (d[i] != 0xFF)
            return "JPEG: data where a marker must be";
        while (i < n && d[i] == 0xFF)
            ++i;  // fill bytes
        if (i >= n)
            break;
        unsigned m = d[i++];
        if (m == 0xD9)
            break;  // end of image: what follows is not read
        if (m == 0x00 || m == 0xD8)
            return "JPEG: misplaced marker";
        if (m == 0x01 || (m >= 0xD0 && m <= 0xD7))
            continue;  // no length
        if (i + 2 > n)
            return "JPEG: truncated header";
        std::size_t len = be16(d + i);
        if (len < 2 || i + len > n)
            return "JPEG: truncated header";
        const unsigned char *s = d + i + 2;
        i += len;
        if (is_frame_marker(m)) {
            if (have_frame)
                return "JPEG: more than one frame header";
            // Arithmetic coding spends a small fraction of a bit on a block
            // that it predicts well: no size bound holds. Hierarchical files
            // are read by none of the decoders.
            if (m >= 0xC9 || (m >= 0xC5 && m <= 0xC7))
                return "JPEG: arithmetic-coded and hierarchical files are not decoded";
            std::string why = check_frame(s, len - 2, n, comps);
            if (!why.empty())
                return why;
            have_frame = true;
            progressive = m == 0xC2;
        } else if (m == 0xDA) {
            if (!have_frame)
                return "JPEG: scan before the frame header";
            if (++scans > kMaxJpegScans)
                return "JPEG: more than " + std::to_string(kMaxJpegScans) + " scans";
            std::string why = check_scan(s, len - 2, progressive, comps);
            if (!why.empty())
                return why;
            i = skip_entropy_data(d, n, i);
        }
    }
    if (!have_frame || scans == 0)
        return "JPEG: no image";
    for (const JpegComponent &c : comps)
        if (!c.coded)
            return "JPEG: a component is never coded";
    return {};
}

// --- PNG -------------------------------------------------------------------

std::string check_png(const unsigned char *d, std::size_t n) {
    if (n < 33 || be32(d + 8) != 13 || std::memcmp(d + 12, "IHDR", 4) != 0)
        return "PNG: no image header";
    u64 width = be32(d + 16), height = be32(d + 20);
    unsigned depth = d[24], colour = d[25];
    unsigned channels;  // as decoded: a palette gives colours
    switch (colour) {
    case 0: channels = 1; break;  // grey
    case 2: channels = 3; break;  // RGB
    case 3: channels = 3; break;  // palette
    case 4: channels = 2; break;  // grey and alpha
    case 6: channels = 4; break;  // RGBA
    default: return "PNG: unknown colour type";
    }
    if (depth < 1 || depth > 16)
        return "PNG: bad bit depth";
    if (width == 0 || height == 0)
        return "PNG: no image size";
    if (width * height > kMaxPixels)
        return too_many_pixels("PNG", width, height);
    u64 decoded = width * height * channels * (depth == 16 ? 2 : 1);
    if (decoded > kDeflateRatio * n)
        return too_little_data("PNG", width, height, (decoded + kDeflateRatio - 1) / kDeflateRatio, n);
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
    bool count(u64 entry, u64 &out) const { return u32(entry + 4, out); }

private:
    const unsigned char *d_;
    std::size_t n_;
    bool little_;
};

std::string check_tiff(const unsigned char *d, std::size_t n) {
    TiffReader r(d, n);
    unsigned magic = 0, entries = 0;
    u64 ifd;
    if (!r.u16(2, magic) || magic != 42)
        return magic == 43 ? "TIFF: BigTIFF files are not decoded" : "TIFF: bad header";
    if (!r.u32(4, ifd) || !r.u16(ifd, entries) || ifd + 2 + 12ull * entries > n)
        return "TIFF: truncated image directory";
    u64 width = 0, height = 0, samples = 1, compression = 1;
    u64 bits_entry = 0;  // BitsPerSample, one value per sample; absent: 1 bit
    for (unsigned k = 0; k < entries; ++k) {
        u64 e = ifd + 2 + 12ull * k;
        unsigned tag = 0;
        r.u16(e, tag);
        bool ok = true;
        switch (tag) {
        case 256: ok = r.value(e, 0, width); break;
        case 257: ok = r.value(e, 0, height); break;
        case 258: bits_entry = e; break;
        case 259: ok = r.value(e, 0, compression); break;
        case 277: ok = r.value(e, 0, samples); break;
        default: break;
        }
        if (!ok)
            return "TIFF: bad image directory entry";
    }
    if (width == 0 || height == 0)
        return "TIFF: no image size";
    if (width * height > kMaxPixels)
        return too_many_pixels("TIFF", width, height);
    if (samples < 1 || samples > 64)
        return "TIFF: bad samples per pixel";
    u64 pixel_bytes = samples;  // as decoded: each sample widened to 1, 2, 4 or 8 bytes
    if (bits_entry) {
        // One value for every sample; a writer that gives fewer means the
        // first for all.
        u64 listed = 0, first = 0;
        if (!r.count(bits_entry, listed) || !r.value(bits_entry, 0, first))
            return "TIFF: bad bits per sample";
        pixel_bytes = 0;
        for (u64 s = 0; s < samples; ++s) {
            u64 bits = first;
            if (s < listed && !r.value(bits_entry, s, bits))
                return "TIFF: bad bits per sample";
            if (bits < 1 || bits > 64)
                return "TIFF: bad bits per sample";
            pixel_bytes += bits <= 8 ? 1 : bits <= 16 ? 2 : bits <= 32 ? 4 : 8;
        }
    }
    u64 ratio;
    switch (compression) {
    case 1: ratio = 1; break;                   // none
    case 5: ratio = kLzwRatio; break;           // LZW
    case 8:                                     // deflate
    case 32946: ratio = kDeflateRatio; break;   // deflate, old code
    case 32773: ratio = kPackBitsRatio; break;  // PackBits
    default: return "TIFF: compression " + std::to_string(compression) + " is not decoded";
    }
    u64 decoded = width * height * pixel_bytes;
    if (decoded > ratio * n)
        return too_little_data("TIFF", width, height, (decoded + ratio - 1) / ratio, n);
    return {};
}

}  // namespace

ImageCheck check_image(const unsigned char *data, std::size_t size) {
    static const unsigned char kPng[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    ImageCheck out;
    if (size >= 2 && data[0] == 0xFF && data[1] == 0xD8) {
        out.format = ImageFormat::Jpeg;
        out.refusal = check_jpeg(data, size);
    } else if (size >= 8 && std::memcmp(data, kPng, 8) == 0) {
        out.format = ImageFormat::Png;
        out.refusal = check_png(data, size);
    } else if (size >= 8 && (std::memcmp(data, "II", 2) == 0 || std::memcmp(data, "MM", 2) == 0)) {
        out.format = ImageFormat::Tiff;
        out.refusal = check_tiff(data, size);
    } else {
        out.refusal = "not a JPEG, PNG or TIFF file";
    }
    return out;
}

}  // namespace tolvar::serialization::image
