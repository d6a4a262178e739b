// What image bytes from a peer may cost the reader that decodes them, decided
// from the header alone, before any decoder allocates or walks anything.
//
// One rule: image data of n bytes may cost at most 64 MiB + 256 x n bytes,
// both in memory held at once and in work done. A robot drops a frame it
// cannot afford, but it must never be made to spend gigabytes or seconds on
// a kilobyte. The budget grows with the data, so an honest file of any size
// decodes, and its floor admits any 8-bit frame a camera sends in baseline
// JPEG, PNG or TIFF up to about 10 million pixels however well it compresses
// (a flat 1080p JPEG of 33 KB costs 12 MB: its pixels and one copy; a blank
// 1280 x 720 depth PNG of 2 KB costs 5.5 MB: its samples and its float
// image); a progressive JPEG, walked by every scan, to about 8 million with
// 4:2:0 chroma and 4.5 million with 4:4:4. What is counted is what the
// readers really hold, not what the coding could express:
// - the decoded image as the decoder gives it: every channel (a PNG with
//   grey and alpha, or a palette or RGB one with a transparency chunk, comes
//   out with four) and every sample widened to its 8, 16, 32 or 64 bits;
// - beside it, the largest of what comes and goes while it lives:
//   - a second copy of the image: OpenCV decodes into memory of its own and
//     copies the result into the array it returns, and the colour readers
//     convert colours into a new array;
//   - the decoder's own buffers: the coefficients of a JPEG coded in more
//     than one scan (128 bytes a block); a TIFF strip or tile at its
//     declared size, once as coded and once as OpenCV converts it (four
//     bytes a pixel for 8-bit samples), and 16 bytes of directory for each;
//     the RGBA canvases in which OpenCV composes an animated PNG;
//   - the depth readers' float32 image (none when the samples are float32);
// - with a TIFF, the values of every directory entry, which libtiff keeps
//   while it decodes, each entry its own copy even where entries share one
//   value: 8 bytes a value, and one entry's values twice while it reads them.
// Work beyond that is counted for JPEG: each scan walks every block of its
// components again, 64 bytes a block, so a progressive file of many cheap
// refinement scans over a large image is refused as if it were large; and
// for TIFF: each strip or tile costs its reader a set-up of 16 KiB of work,
// 128 KiB for CIELab, so a file of many tiny strips (a one-pixel-wide image
// of one row a strip, its strip tables typed BYTE: two bytes of file a strip)
// is refused as well.
//
// A PNG's compressed image data is inflated whole, also past the image's
// rows: data beyond what the image could need, even stored uncompressed, is
// refused. Within that the inflation is not priced (up to 1032 bytes a
// byte of data, about 1 s per MiB): telling a stream that goes on past its
// rows from an honest one would take inflating it before the decoder does.
//
// Besides the budget: at most 2^30 pixels; at most 100 JPEG scans, every
// component's first DC scan before its AC scans; no arithmetic-coded or
// hierarchical JPEG; no animated PNG whose first frame is not the whole
// image (OpenCV composes such a frame into a canvas it leaves partly
// unwritten); TIFF only uncompressed, LZW, deflate or PackBits, in one
// classic (not Big) TIFF directory without a repeated tag, whose strips and
// tiles are no larger than the image needs, with samples wider than 8 bits
// interleaved, not in separate planes (OpenCV's reader of such planes leaves
// part of the image unwritten); no format but JPEG, PNG and TIFF (BMP and
// others fill a declared size from a few bytes).
//
// What costs without changing a pixel is not decoded at all: the check names
// the ancillary PNG chunks that change no pixel (libpng inflates every
// compressed text chunk, up to 8 MB each, for nothing), and the reader hands
// the decoder the file without them.
//
// Every image and depth reader asks here first, whichever library decodes
// afterwards.
//
// A helper of tolvar.serialization.image.utils, not a module.
#pragma once

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

namespace tolvar::serialization::image {

// The budget of image data of `size` bytes: kBudgetFloor + kBudgetPerByte x size.
inline constexpr unsigned long long kBudgetFloor = 64ull << 20;
inline constexpr unsigned long long kBudgetPerByte = 256;
unsigned long long image_budget(std::size_t size);

// Images above this many pixels are refused whatever their data (OpenCV's
// own default limit, 32768 x 32768).
inline constexpr unsigned long long kMaxPixels = 1ull << 30;

// The standard progressive scripts write 6 (grey) or 10 (colour) scans.
inline constexpr int kMaxJpegScans = 100;

// Work a JPEG scan spends on one 8 x 8 block of a component it covers. An
// AC refinement scan takes about 45 ns a block on this kind of machine, so
// a budget of work spent this way stays well inside a second per MiB.
inline constexpr unsigned long long kJpegBlockPass = 64;

// A TIFF strip or tile may exceed the image by less than this many pixels
// each way (tiles come in multiples of 16).
inline constexpr unsigned long long kTiffPieceSlack = 16;

// Work a TIFF reader spends starting each strip or tile, whatever its
// pixels: libtiff's RGBA reader, through which OpenCV reads 8-bit samples,
// sets up its colour conversion again for every piece (up to about 10 us, a
// damaged piece's logged failure included), and for CIELab builds its tables
// again (60 to 100 us). Counted at the rate of kJpegBlockPass (64 bytes for
// about 45 ns: 16 KiB stands for 11 us, 128 KiB for 90 us), so that an image
// cut into pieces of a row of one pixel each is refused as if large.
inline constexpr unsigned long long kTiffPieceWork = 16384;
inline constexpr unsigned long long kTiffLabPieceWork = 131072;

enum class ImageFormat { Unknown, Jpeg, Png, Tiff };

// What the caller makes of the decoded image.
enum class ImageReader {
    Pixels,  // the colour and grey readers: one colour conversion at most
    Depth,   // the depth readers: a float32 image of every sample
};

struct ImageCheck {
    ImageFormat format = ImageFormat::Unknown;
    std::string refusal;  // why the bytes may not be decoded; empty when they may
    // When not empty, the decoder reads these ranges [first, second) of the
    // bytes joined, in place of the whole: a PNG without its ancillary chunks
    // that change no pixel.
    std::vector<std::pair<std::size_t, std::size_t>> kept;
    bool accepted() const { return refusal.empty(); }
};

// Checks untrusted image bytes for `reader`. Reads only inside
// [data, data + size).
ImageCheck check_image(const unsigned char *data, std::size_t size, ImageReader reader);

}  // namespace tolvar::serialization::image
