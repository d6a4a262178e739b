#include "api/common.hpp"

#include "core/constants.hpp"

#include <algorithm>
#include <cctype>
#include <chrono>

namespace tolvar::api {

nb::object resolve_codec(nb::handle argument, nb::handle automatic) {
    return nb::borrow(argument.ptr() == core::unset() ? automatic : argument);
}

QosOptions map_qos(nb::handle qos) {
    nb::module_ zenoh = nb::module_::import_("zenoh");
    nb::object settings = nb::bool_(qos) ? nb::borrow(qos) : nb::object(nb::dict());
    nb::object get = settings.attr("get");

    QosOptions options;
    nb::object reliability = zenoh.attr("Reliability");
    options.reliability = get("reliability").equal(nb::str("reliable")) ? reliability.attr("RELIABLE")
                                                                         : reliability.attr("BEST_EFFORT");
    nb::object congestion = zenoh.attr("CongestionControl");
    options.congestion_control = get("congestion_control", "drop").equal(nb::str("block"))
                                     ? congestion.attr("BLOCK")
                                     : congestion.attr("DROP");
    nb::object priority = zenoh.attr("Priority");
    nb::dict table;
    for (auto [name, member] : {std::pair{"real_time", "REAL_TIME"},
                                {"interactive_high", "INTERACTIVE_HIGH"},
                                {"interactive_low", "INTERACTIVE_LOW"},
                                {"data_high", "DATA_HIGH"},
                                {"data", "DATA"},
                                {"data_low", "DATA_LOW"},
                                {"background", "BACKGROUND"}})
        table[name] = priority.attr(member);
    options.priority = table.attr("get")(get("priority", "data"), priority.attr("DATA"));
    return options;
}

std::int64_t wall_time_ns() noexcept {
    using namespace std::chrono;
    return duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count();
}

bool mentions_undeclared(std::string_view text) {
    std::string lower(text);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return lower.find("undeclared") != std::string::npos;
}

StatsLock::StatsLock(nb::handle lock) : lock_(nb::borrow(lock)) { lock_.attr("acquire")(); }

StatsLock::~StatsLock() {
    PyObject *exc = PyErr_GetRaisedException();
    PyObject *r = PyObject_CallMethod(lock_.ptr(), "release", nullptr);
    if (r)
        Py_DECREF(r);
    else
        PyErr_Clear();
    PyErr_SetRaisedException(exc);
}

void count_event(nb::handle endpoint, const char *count_attr, const char *time_attr) {
    StatsLock guard(endpoint.attr("_lock"));
    endpoint.attr(count_attr) = endpoint.attr(count_attr) + nb::int_(1);
    endpoint.attr(time_attr) = nb::int_(wall_time_ns());
}

}  // namespace tolvar::api
