/*
 * Builds the lidar2d_pb2 module from the embedded lidar2d.proto descriptor by way of
 * define_schema_module.
 */
#include "serialization/protobuf/lidar2d_pb2.hpp"

#include "serialization/protobuf/schema.hpp"

namespace tolvar::serialization::protobuf {
namespace {
#include "lidar2d_descriptor.inc"
}  // namespace

void define_lidar2d_pb2(nb::module_ &m) {
    // Only ranges, angles and qualities of LidarScan2D are named here, so only these get packed
    // options restored on the pure-Python descriptor path.
    define_schema_module(
        m, Schema{"lidar2d.proto", "lidar2d_pb2", kLidar2dDescriptor, sizeof(kLidar2dDescriptor),
                  kLidar2dDescriptor_spans, std::size(kLidar2dDescriptor_spans),
                  {{"_LIDARSCAN2D", "ranges"}, {"_LIDARSCAN2D", "angles"},
                   {"_LIDARSCAN2D", "qualities"}}});
}

}  // namespace tolvar::serialization::protobuf
