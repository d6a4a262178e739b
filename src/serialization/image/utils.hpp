// tolvar.serialization.image.utils: the pieces the image codecs are made of.
//
// Names: TurboJPEG, _JPEG_ENCODER, parse_input_data, format_return_value,
// clean_depth_data, prepare_rgb_for_encoding, encode_jpeg, encode_png,
// decode_jpeg, decode_png, encode_depth_png, encode_depth_tiff,
// decode_depth_png, decode_depth_tiff; Any, Dict, Optional, Tuple, Union,
// np, logger and NDArray.
//
// Every function but parse_input_data, format_return_value and
// clean_depth_data imports OpenCV (cv2) first, so without it each one raises
// that ImportError before any other work. Image bytes
// from a peer are checked before any decoder sees them: a file that would
// cost its reader more than the budget its length buys (limits.hpp), or a
// format other than JPEG, PNG and TIFF, is refused (logged at debug level)
// as bytes no decoder can read.
//
// _JPEG_ENCODER
//   Module field: the TurboJPEG codec, made when the module loads, or None
//   when libturbojpeg cannot be loaded. Looked up at each call by
//   encode_jpeg and decode_jpeg; any object with encode(img, quality=) and
//   decode(data) may replace it.
//
// class TurboJPEG()
//   JPEG over the system's libturbojpeg; coding runs with the GIL released.
//   The constructor raises ImportError "libturbojpeg could not be loaded".
//   encode(img, quality=85, pixel_format="bgr", parallel=False)
//       JPEG bytes of an 8-bit height x width (grey) or height x width x 3
//       image, colour in B, G, R order unless pixel_format is "rgb"; a large
//       image is coded in strips on worker threads when `parallel`. Raises
//       ValueError "pixel_format must be 'bgr' or 'rgb'" and for a shape it
//       cannot code, TypeError for elements that are not uint8,
//       RuntimeError when the codec fails.
//   decode(data, pixel_format="bgr", parallel=False)
//       The pixels: height x width (grey) or height x width x 3. Raises
//       ValueError for data that is no JPEG or costs more than its length
//       allows, RuntimeError for corrupt or truncated data.
//
// parse_input_data(data)
//   (array, has_timestamp, timestamp_ns) of an ndarray or of {"data": array,
//   "timestamp": ns} (a None time stamp is none). Raises ValueError "Dict
//   must contain 'data' key" and "Array must be numpy.ndarray, got <type>".
// format_return_value(array, timestamp_ns)
//   The array, or {"data": array, "timestamp": timestamp_ns} when the time
//   stamp is not None.
// clean_depth_data(depth)
//   A float32 copy with NaN and infinities set to 0.
// prepare_rgb_for_encoding(image, encoding, format="rgb")
//   (0, uint8 B, G, R height x width x 3) or (1, uint8 grey height x width);
//   other dtypes clipped to 0..255. Raises ValueError "Unsupported image
//   shape: ...".
// encode_jpeg(img_bgr, quality), encode_png(img, compression_level=1)
//   JPEG (_JPEG_ENCODER; OpenCV when there is none or it fails, logged at
//   debug level) or PNG (OpenCV) bytes. Raise RuntimeError "Failed to encode
//   image as JPEG" / "... PNG".
// decode_jpeg(jpeg_data, img_type, format="rgb"), decode_png(png_data,
// img_type, format="rgb")
//   The pixels: img_type 0 colour (three channels in `format` order), 1
//   grey; None when the bytes cannot be decoded or are refused.
// encode_depth_png(depth, scale, compression_level), encode_depth_tiff(depth)
//   A 16-bit PNG of depth x scale clipped to 0..65535, or a TIFF of the
//   array as it is. Raise RuntimeError "Failed to encode depth as PNG" /
//   "... TIFF".
// decode_depth_png(png_data, scale), decode_depth_tiff(tiff_data)
//   Float32 metres: the PNG's samples / scale, or the TIFF's values. Raise
//   ValueError "Failed to decode PNG depth data" / "... TIFF ..." when the
//   bytes cannot be decoded or are refused.
#pragma once

#include "support/python.hpp"
#include "support/text.hpp"

#include <initializer_list>

namespace tolvar::serialization::image {

// tolvar.serialization.image.utils
void define_utils(nb::module_ &m);

// a == text, by Python's rules (a str subclass may answer otherwise).
bool text_equals(nb::handle a, const char *text);

using support::text_of;

// What a codec module (rgb, depth) binds before its functions: typing's
// Any, Dict, Literal and Union, np, logger, NDArray, image_pb2, and
// `from_utils` from this module.
void bind_codec_names(nb::module_ &m, std::initializer_list<const char *> from_utils);

// Raises ValueError for a NumPy array of more values than the decoders take
// pixels (kMaxPixels, counting every extent, the channels too): OpenCV's
// encoders and colour conversions count such an image in int and overflow,
// and a zero-stride array can be that large in one byte of memory, which the
// copy made before OpenCV sees it (for_opencv) would make real.
void refuse_oversized(nb::handle image);

// OpenCV, imported now: every image function starts with it, so that without
// OpenCV each call fails with the ImportError before any other work.
nb::object import_cv2();

// The colour codec's shortcut: when the preparation and JPEG functions it
// finds in its namespace (`rgb_globals`) and the TurboJPEG codec are the
// library's own, an 8-bit R, G, B image is encoded as it is, without the
// channel exchange into a new array. Returns an invalid object when the
// shortcut does not apply, or the codec failed (logged as the ordinary path
// logs it); the caller then takes the ordinary path.
nb::object encode_rgb_jpeg_directly(nb::handle rgb_globals, nb::handle image, nb::handle format,
                                    nb::handle quality);

}  // namespace tolvar::serialization::image
