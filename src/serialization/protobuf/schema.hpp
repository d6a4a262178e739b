// The body shared by the generated schema modules (image_pb2, imu_pb2,
// lidar2d_pb2): what protobuf's Python code generator would emit, run from
// C++ over the serialized file descriptor that the build embeds.
//
// A helper of the modules of tolvar.serialization.protobuf, not a module.
#pragma once

#include "support/python.hpp"

#include <cstddef>
#include <initializer_list>
#include <iterator>

namespace tolvar::serialization::protobuf {

// Byte span of one message or enum descriptor inside the serialized file.
struct DescriptorSpan {
    const char *name;  // "_RGBIMAGE", "_RGBIMAGE_IMAGETYPE", ...
    std::size_t start;
    std::size_t end;
};

struct PackedField {
    const char *message;  // "_IMUDATA"
    const char *field;    // "acc"
};

struct Schema {
    const char *file_name;    // "image.proto"
    const char *module_name;  // "image_pb2", as the generated classes carry it
    const unsigned char *descriptor;
    std::size_t descriptor_size;
    const DescriptorSpan *spans;
    std::size_t span_count;
    std::initializer_list<PackedField> packed;
};

// Checks the runtime version, registers the file in the default pool and
// builds the message classes into `m`.
void define_schema_module(nb::module_ &m, const Schema &schema);

}  // namespace tolvar::serialization::protobuf
