/*
 * Builds the image_pb2 module from the embedded image.proto descriptor by way of
 * define_schema_module.
 */
#include "serialization/protobuf/image_pb2.hpp"

#include "serialization/protobuf/schema.hpp"

namespace tolvar::serialization::protobuf {
namespace {
#include "image_descriptor.inc"
}  // namespace

void define_image_pb2(nb::module_ &m) {
    // The empty packed list means no field options are patched on the pure-Python descriptor path.
    define_schema_module(m, Schema{"image.proto", "image_pb2", kImageDescriptor,
                                   sizeof(kImageDescriptor), kImageDescriptor_spans,
                                   std::size(kImageDescriptor_spans), {}});
}

}  // namespace tolvar::serialization::protobuf
