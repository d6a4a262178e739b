// JPEG coding over the system's libturbojpeg (Debian libturbojpeg0), opened
// with dlopen: the codec behind the image utilities' _JPEG_ENCODER.
//
// Large images are coded in horizontal strips on a small pool of worker
// threads. An encoded image is one baseline JPEG whose strips are restart
// intervals; decoding splits such a file at its restart markers again. Both
// give exactly the bytes and pixels of coding the image in one piece.
//
// Every thread codes with TurboJPEG handles of its own; a handle that
// reported any failure is discarded, so that what one file did to it never
// reaches the next.
//
// A helper of tolvar.serialization.image.utils, not a module.
#pragma once

#include "support/python.hpp"

#include <stdexcept>

namespace tolvar::serialization::image::turbo {

// Opens the library (once); false when it or one of its functions is missing.
bool load();

// JPEG bytes of an 8-bit height x width or height x width x 1 (grey) or
// height x width x 3 image, colour in R, G, B order when `rgb`, else B, G, R;
// chroma 4:2:0 as OpenCV writes it. Raises on bad input or codec failure.
// `parallel` codes a large image in strips on worker threads; off by default,
// so that a robot's other threads keep the cores and calls on several threads
// scale.
nb::bytes encode(nb::handle image, int quality, bool rgb, bool parallel = false);

// Raised by `decode` when TurboJPEG cannot start on a file that another
// decoder may read: a header it refuses (12-bit or lossless files, sampling
// it does not know) or a colour space it does not convert (CMYK, YCCK).
// Nothing has been decoded.
class CannotDecode : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The pixels of JPEG bytes as a new array: height x width for a grey file,
// else height x width x 3 in R, G, B order when `rgb`, else B, G, R. The
// bytes must have passed check_image (limits.hpp), which bounds the declared
// size and the scans. Data the library finds corrupt or truncated raises
// RuntimeError at its first warning, before the rest is decoded, unless
// `damage` is given: the whole image is then decoded as the library best can
// (the missing end of a truncated frame grey, as OpenCV gives it) and the
// warning is left in `*damage`. `parallel` false codes in one piece on the
// calling thread.
nb::object decode(nb::handle np, nb::handle jpeg, bool rgb, bool parallel = false,
                  std::string *damage = nullptr);

}  // namespace tolvar::serialization::image::turbo
