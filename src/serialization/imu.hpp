// tolvar.serialization.imu: one IMU sample as an IMUData message.
//
// Names: serialize_imu, deserialize_imu; Any, Dict, np and imu_pb2, the last
// two looked up in the module at each call.
//
// serialize_imu(data)
//   `data` is a mapping read through data.get: "acc" (or "acceleration"),
//   "gyro" (or "angular_velocity"), "quat" (or "orientation"; w, x, y, z),
//   "mag" (or "magnetometer") and "timestamp" (integer nanoseconds). Missing
//   readings are written as zeros, the quaternion as identity; the
//   magnetometer only when some value is not 0, the time stamp only when not
//   None. Raises AttributeError when `data` has no get, and what the message
//   raises for values it cannot hold (TypeError, ValueError).
// deserialize_imu(data)
//   A dict of float32 arrays "acc" and "gyro" (3 values, zeros when the
//   message holds fewer) and "quat" (4, identity when fewer), "mag" when the
//   message holds 3 or more values, and "timestamp" when it is set. Raises
//   google.protobuf.message.DecodeError for bytes that are no IMUData.
#pragma once

#include "support/python.hpp"

namespace tolvar::serialization {

// tolvar.serialization.imu
void define_imu(nb::module_ &m);

}  // namespace tolvar::serialization
