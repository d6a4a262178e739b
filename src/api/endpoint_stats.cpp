/*
 * Converts a message count's time to and from Python and writes the count into a get_stats() dict.
 * The count is copied under the lock, so both entries come from the same moment.
 */
#include "api/endpoint_stats.hpp"

#include "support/lock.hpp"

namespace tolvar::api {

nb::object MessageCount::last_time() const { return has_time ? nb::object(nb::int_(last_time_ns)) : nb::none(); }

void MessageCount::set_last_time(nb::handle value) {
    has_time = !value.is_none();
    last_time_ns = has_time ? nb::cast<std::int64_t>(value) : 0;
}

void add_message_count(nb::dict stats, const MessageCount &counted, nb::handle lock, const MessageCountNames &names) {
    MessageCount copy;
    {
        support::LockHold hold(lock);
        copy = counted;
    }
    stats[names.count_key] = copy.count;
    stats[names.time_key] = copy.last_time();
}

}  // namespace tolvar::api
