// The marker segments of a JPEG file, walked one way by both readers of
// them: the header check of untrusted bytes (limits.cpp) and the TurboJPEG
// coder, which splits and joins files at their scans (turbojpeg.cpp).
//
// A helper of tolvar.serialization.image.utils, not a module.
#pragma once

#include <cstddef>
#include <cstring>

namespace tolvar::serialization::image::jpeg {

inline unsigned be16(const unsigned char *p) { return static_cast<unsigned>(p[0]) << 8 | p[1]; }

// SOF0 to SOF15: the markers of a frame header; DHT, JPG and DAC share the
// range.
inline bool is_frame_marker(unsigned m) { return m >= 0xC0 && m <= 0xCF && m != 0xC4 && m != 0xC8 && m != 0xCC; }

inline constexpr unsigned kStartOfScan = 0xDA;

// What a visit asks of the walk.
enum class Walk { Next, Stop, Fail };

// How a walk ended.
enum class Walked {
    Stopped,    // a visit stopped it
    Failed,     // a visit failed it
    End,        // at the end-of-image marker, or at the end of the bytes between two segments
    NoMarker,   // at bytes where a marker must be
    Misplaced,  // at a start-of-image marker or a stuffed zero between segments
    Truncated,  // at a segment that runs past the end of the bytes
};

// Index of the next marker after entropy-coded data starting at `i`: a 0xFF
// that is neither a stuffed zero nor a restart marker. `n` when the data runs
// to the end.
inline std::size_t skip_entropy_data(const unsigned char *d, std::size_t n, std::size_t i) {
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

// Walks the marker segments of the JPEG file in [d, d + n) from just after
// its start-of-image marker: each segment is `visit(marker, at, length)`,
// `at` the offset of the 0xFF before the marker and `length` the segment's
// length field (at least 2, the segment inside the bytes), so its contents
// are [d + at + 4, d + at + 2 + length). Fill bytes before a marker are
// skipped, and so are the markers without a segment (TEM, RST0 to RST7);
// the entropy-coded data after a scan header is skipped to the next marker.
template <class Visit>
Walked walk_markers(const unsigned char *d, std::size_t n, Visit &&visit) {
    std::size_t i = 2;
    while (i < n) {
        if (d[i] != 0xFF)
            return Walked::NoMarker;
        while (i < n && d[i] == 0xFF)
            ++i;  // fill bytes
        if (i >= n)
            break;
        const std::size_t at = i - 1;
        const unsigned marker = d[i++];
        if (marker == 0xD9)
            break;  // end of image: what follows is not read
        if (marker == 0x00 || marker == 0xD8)
            return Walked::Misplaced;
        if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7))
            continue;
        if (i + 2 > n)
            return Walked::Truncated;
        const std::size_t length = be16(d + i);
        if (length < 2 || i + length > n)
            return Walked::Truncated;
        i += length;
        switch (visit(marker, at, length)) {
        case Walk::Next:
            break;
        case Walk::Stop:
            return Walked::Stopped;
        case Walk::Fail:
            return Walked::Failed;
        }
        if (marker == kStartOfScan)
            i = skip_entropy_data(d, n, i);
    }
    return Walked::End;
}

}  // namespace tolvar::serialization::image::jpeg
