/*
 * Fills a sensor codec module's globals once, then reads numpy and the message class back from
 * that module's namespace at every globals() call, so a replaced global takes effect.
 */
#include "serialization/sensor_module.hpp"

#include "support/lookup.hpp"
#include "support/module_tree.hpp"

#include <string>

namespace tolvar::serialization {

void SensorModule::define(nb::module_ &m) {
    nb::module_ typing = nb::module_::import_("typing");
    m.attr("Any") = typing.attr("Any");
    m.attr("Dict") = typing.attr("Dict");
    m.attr("np") = nb::module_::import_("numpy");
    // The schema module is bound under its own short name, which is the name globals() reads back.
    m.attr(schema_) = support::require(("tolvar.serialization.protobuf." + std::string(schema_)).c_str());
    namespace_.set(m.attr("__dict__"));
}

SensorModule::Globals SensorModule::globals() const {
    nb::handle globals = namespace_.get();
    // This reads through the namespace stored by define, so define must run first.
    return {support::module_global(globals, "np"), support::module_global(globals, schema_).attr(message_)};
}

}  // namespace tolvar::serialization
