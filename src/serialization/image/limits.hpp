// What image bytes from a peer may make a decoder do. A compressed image
// cannot hold more pixels than its coding expresses in its length: a header
// that declares more belongs to a truncated or hostile file, which is refused
// before any decoder allocates or walks the declared size. Every image and
// depth decoder asks here first, whichever library decodes afterwards.
#pragma once

#include <cstddef>
#include <string>

namespace tolvar::serialization::image {

// Images above this many pixels are refused whatever their data (OpenCV's
// own default limit, 32768 x 32768).
inline constexpr unsigned long long kMaxPixels = 1ull << 30;

// JPEG (Huffman coding): every 8 x 8 block of every component spends at least
// one bit on its DC coefficient, so a file of n bytes holds at most 8n
// blocks (for a grey image, 512n pixels).
//
// At most this many scans: the standard progressive scripts write 6 (grey)
// or 10 (colour); each scan walks every block of its components, so the
// limit bounds the decoding time at this many passes over an image whose
// size the data already bounds.
inline constexpr int kMaxJpegScans = 100;

// Greatest ratio of decoded to coded bytes of the lossless codings accepted:
// deflate (PNG, TIFF) codes at best 258 bytes in 2 bits; an LZW (TIFF) code
// stands for at most 3839 bytes (its table's longest string) in 12 bits, and
// for shorter strings in narrower codes; PackBits (TIFF) 128 bytes in 2.
// Uncompressed TIFF data holds one byte per byte. TIFF with any other
// compression (JPEG, CCITT fax, LZMA, ZSTD...) is refused: those have no such
// bound or none worth trusting.
//
// The ratio bounds the image as the decoder gives it, with samples of fewer
// than 8 bits widened to bytes and palettes to colours: a 1-bit palette PNG
// would otherwise decode to 24 times what deflate's ratio allows. What that
// refuses are 1-, 2- and 4-bit or palette images compressed beyond the ratio
// divided by their widening (129:1 for 1-bit grey PNG, 43:1 for a 1-bit
// palette), that is, nearly empty ones.
inline constexpr unsigned long long kDeflateRatio = 1032;
inline constexpr unsigned long long kLzwRatio = 2560;
inline constexpr unsigned long long kPackBitsRatio = 64;

enum class ImageFormat { Unknown, Jpeg, Png, Tiff };

struct ImageCheck {
    ImageFormat format = ImageFormat::Unknown;
    std::string refusal;  // why the bytes may not be decoded; empty when they may
    bool accepted() const { return refusal.empty(); }
};

// Checks untrusted image bytes: a JPEG, PNG or TIFF file whose header
// declares no more than its data can hold. Other formats are refused: their
// decoders (BMP's run lengths, WebP, ...) would fill a declared size from a
// few bytes. Reads only inside [data, data + size).
ImageCheck check_image(const unsigned char *data, std::size_t size);

}  // namespace tolvar::serialization::image
