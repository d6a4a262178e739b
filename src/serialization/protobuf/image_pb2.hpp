// tolvar.serialization.protobuf.image_pb2: the image messages, as protobuf's
// Python code generator would emit them for proto/image.proto (package
// tolvar.serialization), registered in the default descriptor pool.
//
// Names: DESCRIPTOR (the file), RGBImage, DepthImage, Image, ImageBatch; the
// generator's own module globals (_descriptor, _builder, _sym_db, ...).
//
// RGBImage     type (ImageType: RGB 0, GRAYSCALE 1), height, width, data (the
//              JPEG or PNG bytes), optional timestamp_ns, optional encoding
//              ("jpeg" or "png"; absent means JPEG).
// DepthImage   height, width, scale (PNG samples per metre; 1.0 for TIFF),
//              data, optional timestamp_ns, optional encoding ("png" or
//              "tiff"; absent means PNG).
// Image        oneof image_type: rgb or depth.
// ImageBatch   repeated Image images.
//
// Loading raises what protobuf's runtime version check raises when the
// installed runtime cannot run code generated for protobuf 6.31.1.
#pragma once

#include "support/python.hpp"

namespace tolvar::serialization::protobuf {

// tolvar.serialization.protobuf.image_pb2
void define_image_pb2(nb::module_ &m);

}  // namespace tolvar::serialization::protobuf
