#include "api/lifetime.hpp"

#include "support/capi.hpp"
#include "support/fork.hpp"
#include "support/gil.hpp"
#include "support/guard.hpp"
#include "support/text.hpp"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <string>

namespace tolvar::api {
namespace {

using clock = std::chrono::steady_clock;

// Shutting down an endpoint that Zenoh already undeclared is not worth a
// warning.
bool mentions_undeclared(std::string_view text) {
    std::string lower(text);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return lower.find("undeclared") != std::string::npos;
}

constexpr support::Policy kShutdownPolicy{support::Level::Warning, false, mentions_undeclared};

// The message of an error raised with one text, as Zenoh's are, read without
// str(): str() runs the pending signal handlers, and in a finaliser (where a
// second shutdown happens) their exception would be lost. Empty for another.
std::string message_of(nb::handle error) {
    nb::object args = nb::steal(PyException_GetArgs(error.ptr()));
    if (!args.is_valid() || !PyTuple_Check(args.ptr()) || PyTuple_GET_SIZE(args.ptr()) != 1 ||
        !PyUnicode_Check(PyTuple_GET_ITEM(args.ptr(), 0)))
        return {};
    try {
        return std::string(support::utf8_of(PyTuple_GET_ITEM(args.ptr(), 0)));
    } catch (nb::python_error &) {
        return {};
    }
}

const support::InternedName kUndeclare("undeclare");

// A declaration that another thread still borrows (a use that entered before
// the lifetime closed and outlasted the wait, or a Python call on the
// declaration object) is undeclared again every 200 µs, for 2 s at most;
// not at exit, which has waited for such uses already. One that Zenoh has
// undeclared already (a second shutdown, as the finaliser's after an explicit
// one) is done.
void undeclare(nb::handle declaration) {
    const auto deadline = clock::now() + std::chrono::seconds(2);
    support::poll_without_gil(
        [&] {
            PyObject *done = PyObject_CallMethodNoArgs(declaration.ptr(), kUndeclare.ptr());
            if (done) {
                Py_DECREF(done);
                return true;
            }
            nb::object error = nb::steal(PyErr_GetRaisedException());
            std::string message = message_of(error);
            if (mentions_undeclared(message))
                return true;
            if (clock::now() >= deadline || support::exiting() ||
                message.find("Already borrowed") == std::string::npos) {
                PyErr_SetRaisedException(error.release().ptr());
                throw nb::python_error();
            }
            return false;
        },
        std::chrono::microseconds(200), support::Signals::Ignore);
}

// Holds a lifetime closed for a scope, unless another shutdown closed it
// first: only the shutdown that closed it waits for the uses and opens it.
class ClosedForScope {
public:
    explicit ClosedForScope(std::atomic<bool> &closing) : closing_(closing) {
        bool open = false;
        by_this_scope_ = closing.compare_exchange_strong(open, true);
    }
    ~ClosedForScope() {
        if (by_this_scope_)
            closing_.store(false);
    }
    bool by_this_scope() const { return by_this_scope_; }
    ClosedForScope(const ClosedForScope &) = delete;
    ClosedForScope &operator=(const ClosedForScope &) = delete;

private:
    std::atomic<bool> &closing_;
    bool by_this_scope_;
};

}  // namespace

EndpointLifetime::Use::Use(EndpointLifetime &lifetime) : lifetime_(lifetime) {
    support::poll_without_gil(
        [&] {
            lifetime_.in_flight_.fetch_add(1);
            if (!lifetime_.closing_.load())
                return true;
            lifetime_.in_flight_.fetch_sub(1);
            return false;
        },
        std::chrono::microseconds(50), support::Signals::Ignore);
}

void EndpointLifetime::shut_down(nb::handle self, const EndpointShutdownInfo &info, support::LogOrigin origin) {
    if (support::exit_begun())
        return;
    ClosedForScope closed(closing_);
    // At exit the uses in flight were waited for already (support/exit.hpp);
    // after a fork, the parent's threads that were using it are not here.
    if (closed.by_this_scope() && in_flight_.load() > 0 && !support::exiting() && !support::forked_from_zenoh())
        support::wait_without_gil([this] { return in_flight_.load() <= 0; }, std::chrono::microseconds(20),
                                  clock::now() + std::chrono::seconds(2));
    shut_down_without_uses(self, info, origin);
}

void EndpointLifetime::shut_down_without_uses(nb::handle self, const EndpointShutdownInfo &info,
                                              support::LogOrigin origin) {
    if (support::exit_begun() || !nb::hasattr(self, "_managed_session"))
        return;
    support::call_guarded(
        [&] {
            if (support::is_true(self.attr("_managed_session")))
                core::unregister_if_same(core::get_session_manager(), info.registry, self.attr(info.name_field),
                                         self);
            if (!nb::hasattr(self, info.declaration_field))
                return;
            nb::object declaration = self.attr(info.declaration_field);
            // Inherited through a fork: the declaration belongs to the
            // parent's runtime, which neither an undeclare nor its release may
            // reach from here.
            if (support::keep_if_forked(declaration)) {
                if (nb::hasattr(self, "_session"))
                    support::keep_for_good(self.attr("_session"));
                return;
            }
            undeclare(declaration);
        },
        origin, info.warning_prefix, kShutdownPolicy);
}

void EndpointLifetime::register_declared(nb::handle self, const EndpointShutdownInfo &info,
                                         support::LogOrigin origin) {
    try {
        core::register_endpoint(core::get_session_manager(), info.registry, self.attr(info.name_field), self);
    } catch (...) {
        support::pass_forced_unwind();
        shut_down_without_uses(self, info, origin);
        throw;
    }
}

}  // namespace tolvar::api
