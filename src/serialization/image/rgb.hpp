// tolvar.serialization.image.rgb: colour and grey images as RGBImage
// messages, JPEG or PNG inside.
//
// Names: serialize_image, deserialize_image; Any, Dict, Literal, Union, np,
// logger, NDArray and image_pb2, and from image.utils parse_input_data,
// prepare_rgb_for_encoding, encode_jpeg, encode_png, decode_jpeg,
// decode_png, format_return_value. Both functions look these up in this
// module at each call, so a replaced one takes effect.
//
// serialize_image(data, quality=90, encoding="jpeg", format="rgb")
//   `data` is a height x width, height x width x 1 or height x width x 3
//   array (other dtypes clipped to 0..255 as uint8), or {"data": array,
//   "timestamp": ns}; `format` is the channel order of a colour array, "rgb"
//   or "bgr". JPEG at `quality`, or PNG at level quality // 10 (0..9).
//   Raises ValueError for a dict without "data", an array that is no
//   ndarray, an unsupported shape ("Unsupported image shape: ...") or
//   encoding ("Unsupported encoding: ..."); RuntimeError when the encoder
//   fails; ImportError without OpenCV.
// deserialize_image(data, format="rgb")
//   An array (colour in `format` order), or {"data": array, "timestamp": ns}
//   when the message has a time stamp: uint8 for JPEG and 8-bit PNG, uint16
//   for 16-bit PNG, another file OpenCV reads under "png" (a TIFF) in its
//   own sample type. An unknown encoding
//   is warned about and tried as JPEG; a size other than the message's is
//   warned about. Raises ValueError "Failed to decode image data with
//   encoding: ..." when the pixels cannot be decoded (also for data beyond
//   the decoders' limits), google.protobuf.message.DecodeError for bytes
//   that are no RGBImage, ImportError without OpenCV.
#pragma once

#include "support/python.hpp"

namespace tolvar::serialization::image {

// tolvar.serialization.image.rgb
void define_rgb(nb::module_ &m);

}  // namespace tolvar::serialization::image
