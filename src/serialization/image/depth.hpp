// tolvar.serialization.image.depth: depth images in metres as DepthImage
// messages, a 16-bit PNG or a float TIFF inside.
//
// Names: serialize_depth, deserialize_depth; Any, Dict, Literal, Union, np,
// logger, NDArray and image_pb2, and from image.utils parse_input_data,
// clean_depth_data, encode_depth_png, encode_depth_tiff, decode_depth_png,
// decode_depth_tiff, format_return_value. Both functions look these up in
// this module at each call, so a replaced one takes effect.
//
// serialize_depth(data, depth_scale=1000.0, compression_level=1, encoding="png")
//   `data` is a height x width depth array in metres (as float32, NaN and
//   infinities 0), or {"data": array, "timestamp": ns}. "png": samples of
//   metres x depth_scale as uint16, clipped to 0..65535, at PNG level
//   compression_level; "tiff": float32 metres, scale 1.0. Raises ValueError
//   for input that is no array or "Unsupported encoding: ...", IndexError for
//   an array of fewer than two dimensions (it has no width for the message)
//   unless OpenCV refuses it first, RuntimeError when the encoder fails,
//   ImportError without OpenCV.
// deserialize_depth(data)
//   A float32 array in metres, or {"data": array, "timestamp": ns} when the
//   message has a time stamp. An unknown encoding is warned about and tried
//   as PNG; a size other than the message's is warned about. Raises
//   ValueError "Failed to decode PNG depth data" / "... TIFF ..." when the
//   image cannot be decoded (also for data beyond the decoders' limits),
//   google.protobuf.message.DecodeError for bytes that are no DepthImage,
//   ImportError without OpenCV.
#pragma once

#include "support/python.hpp"

namespace tolvar::serialization::image {

// tolvar.serialization.image.depth
void define_depth(nb::module_ &m);

}  // namespace tolvar::serialization::image
