// The message count of a publisher or subscriber and the wall-clock time of
// its last message: what its core counts on the message path, the two
// properties that show the count to Python, and the two entries get_stats()
// gives of it.
//
// The count is written and read under the endpoint's `_lock`; the clock is
// read before the lock is taken, so that no thread waits for it.
//
// A helper of tolvar.api's publisher and subscriber modules, not a module.
#pragma once

#include "support/binding.hpp"
#include "support/python.hpp"

#include <cstdint>

namespace tolvar::api {

struct MessageCount {
    std::int64_t count = 0;
    std::int64_t last_time_ns = 0;  // meaningful only when has_time
    bool has_time = false;

    // One more message, sent or received at `now_ns`. Call under `_lock`.
    void add(std::int64_t now_ns) noexcept {
        ++count;
        last_time_ns = now_ns;
        has_time = true;
    }

    // No message yet.
    void clear() noexcept {
        count = 0;
        has_time = false;
    }

    // The time of the last message as a Python int, None before the first.
    nb::object last_time() const;

    // Sets the time from a Python int or None (the property's setter).
    void set_last_time(nb::handle value);
};

// The names a kind of endpoint gives its count: the properties
// `count_property` (an int) and `time_property` (an int or None) of its core
// class, and the keys `count_key` and `time_key` of its get_stats().
struct MessageCountNames {
    const char *count_property;  // "_publish_count"
    const char *time_property;   // "_last_publish_time_ns"
    const char *count_key;       // "publish_count"
    const char *time_key;        // "last_publish_time_ns"
};

// Adds the two properties over the member `field` of the core class `Core`;
// each reads and writes the member directly, as Python code that sets the
// count by hand expects (no lock).
template <class Core>
void def_message_count(nb::class_<Core> &cls, MessageCount Core::*field, const MessageCountNames &names) {
    support::def_prop_rw(
        cls, names.count_property, [field](Core &c) { return (c.*field).count; },
        [field](Core &c, std::int64_t v) { (c.*field).count = v; });
    support::def_prop_rw(
        cls, names.time_property, [field](Core &c) { return (c.*field).last_time(); },
        [field](Core &c, nb::handle v) { (c.*field).set_last_time(v); }, nb::arg("value").none());
}

// Writes the two entries of get_stats() into `stats`, from `counted` read
// under `lock` (the endpoint's `_lock`).
void add_message_count(nb::dict stats, const MessageCount &counted, nb::handle lock, const MessageCountNames &names);

}  // namespace tolvar::api
