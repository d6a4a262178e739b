/*
 * Builds the imu_pb2 module from the embedded imu.proto descriptor by way of define_schema_module.
 */
#include "serialization/protobuf/imu_pb2.hpp"

#include "serialization/protobuf/schema.hpp"

namespace tolvar::serialization::protobuf {
namespace {
#include "imu_descriptor.inc"
}  // namespace

void define_imu_pb2(nb::module_ &m) {
    // Each listed IMUData field gets packed=true options restored when protobuf uses pure-Python
    // descriptors.
    define_schema_module(
        m, Schema{"imu.proto", "imu_pb2", kImuDescriptor, sizeof(kImuDescriptor),
                  kImuDescriptor_spans, std::size(kImuDescriptor_spans),
                  {{"_IMUDATA", "acc"}, {"_IMUDATA", "gyro"}, {"_IMUDATA", "quat"}, {"_IMUDATA", "mag"}}});
}

}  // namespace tolvar::serialization::protobuf
