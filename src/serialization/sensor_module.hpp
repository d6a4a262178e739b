// What the sensor codec modules (imu, lidar) share as Python modules: the
// globals they show (Any, Dict, np and their schema module) and the look-up,
// at each call, of numpy and their message class through those globals, so
// that a global replaced at run time (or by a test) takes effect.
//
// A helper of tolvar.serialization's imu and lidar modules, not a module.
#pragma once

#include "support/capi.hpp"
#include "support/python.hpp"

namespace tolvar::serialization {

class SensorModule {
public:
    // `schema`: the schema module's global name ("imu_pb2"), imported from
    // tolvar.serialization.protobuf; `message`: its message class ("IMUData").
    constexpr SensorModule(const char *schema, const char *message) : schema_(schema), message_(message) {}

    // Sets the globals of `m` and keeps its namespace for the look-ups.
    void define(nb::module_ &m);

    // np and <schema>.<message>, looked up now.
    struct Globals {
        nb::object np;
        nb::object message_class;
    };
    Globals globals() const;

private:
    const char *schema_;
    const char *message_;
    support::ProcessLifetimeRef namespace_;
};

}  // namespace tolvar::serialization
