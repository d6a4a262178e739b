#include "support/lock.hpp"

#include "support/binding.hpp"
#include "support/capi.hpp"
#include "support/gil.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>

namespace tolvar::support {
namespace {

// Taking and releasing a free lock are single atomic operations; only a
// thread that has to wait touches the mutex and the condition variable.
struct EndpointLock {
    std::atomic<bool> held{false};
    std::atomic<int> waiters{0};
    std::mutex mutex;
    std::condition_variable released;

    bool try_acquire() {
        bool expected = false;
        return held.compare_exchange_strong(expected, true);
    }
    // Waits without the GIL; a negative timeout waits for ever.
    bool acquire_waiting(double timeout) {
        ReleaseGil release;
        std::unique_lock<std::mutex> guard(mutex);
        ++waiters;
        auto taken = [&] { return try_acquire(); };
        bool ok = true;
        // Beyond a year the deadline would overflow the clock: wait for ever.
        if (timeout < 0 || timeout > 3.2e7)
            released.wait(guard, taken);
        else
            ok = released.wait_for(guard, std::chrono::duration<double>(timeout), taken);
        --waiters;
        return ok;
    }
    bool release() {
        bool expected = true;
        if (!held.compare_exchange_strong(expected, false))
            return false;
        // A waiter counts itself before it tests the lock, under the mutex,
        // and sleeps atomically with unlocking it: taking the mutex here
        // means the wake-up cannot fall between its test and its sleep.
        if (waiters.load() > 0) {
            std::lock_guard<std::mutex> guard(mutex);
            released.notify_one();
        }
        return true;
    }
};

ProcessLifetimeRef g_lock_type;

EndpointLock *native_lock(nb::handle lock) {
    return reinterpret_cast<PyObject *>(Py_TYPE(lock.ptr())) == g_lock_type.ptr ? nb::inst_ptr<EndpointLock>(lock)
                                                                                : nullptr;
}

const InternedName kAcquire("acquire");
const InternedName kRelease("release");

}  // namespace

void define_endpoint_lock(nb::module_ &m) {
    nb::handle existing = nb::type<EndpointLock>();
    if (existing.is_valid()) {
        m.attr("EndpointLock") = existing;
        g_lock_type.set(nb::borrow(existing));
        return;
    }
    nb::class_<EndpointLock> cls(m, "EndpointLock",
                                 "A plain non-reentrant lock, as threading.Lock, that the message paths "
                                 "of an endpoint take without a Python call.");
    def(cls, nb::init<>());
    def(
        cls, "acquire",
        [](EndpointLock &lock, bool blocking, double timeout) {
            // Arguments are checked first, as threading.Lock does.
            if (!blocking && timeout != -1)
                throw nb::value_error("can't specify a timeout for a non-blocking call");
            if (timeout < 0 && timeout != -1)
                throw nb::value_error("timeout value must be a non-negative number");
            if (timeout > static_cast<double>(PY_TIMEOUT_MAX) / 1e6) {
                PyErr_SetString(PyExc_OverflowError, "timeout value is too large");
                throw nb::python_error();
            }
            if (lock.try_acquire())
                return true;
            if (!blocking)
                return false;
            return lock.acquire_waiting(timeout);
        },
        "blocking"_a = true, "timeout"_a = -1.0);
    def(cls, "release", [](EndpointLock &lock) {
        if (!lock.release())
            throw std::runtime_error("release unlocked lock");
    });
    def(cls, "locked", [](EndpointLock &lock) { return lock.held.load(); });
    def(cls, "__enter__", [](EndpointLock &lock) {
        if (!lock.try_acquire())
            lock.acquire_waiting(-1);
        return true;
    });
    def(
        cls, "__exit__", [](EndpointLock &lock, nb::handle, nb::handle, nb::handle) { lock.release(); },
        "exc_type"_a.none(), "exc_val"_a.none(), "exc_tb"_a.none());
    g_lock_type.set(cls);
}

nb::object new_endpoint_lock() {
    if (!g_lock_type.ptr)
        throw std::runtime_error("endpoint locks are not defined yet");
    return g_lock_type.get()();
}

LockHold::LockHold(nb::handle lock) : lock_(nb::borrow(lock)) {
    if (EndpointLock *native = native_lock(lock)) {
        if (!native->try_acquire())
            native->acquire_waiting(-1);
        native_ = native;
        return;
    }
    kRelease.ptr();  // interned now: the destructor may not fail
    poll_without_gil(
        [&] {
            nb::object taken = checked(PyObject_CallMethodOneArg(lock_.ptr(), kAcquire.ptr(), Py_False));
            return taken.ptr() == Py_True;
        },
        std::chrono::microseconds(250), Signals::Check);
}

LockHold::~LockHold() {
    if (native_) {
        static_cast<EndpointLock *>(native_)->release();
        return;
    }
    PyObject *exc = PyErr_GetRaisedException();
    PyObject *args[1] = {lock_.ptr()};
    PyObject *r = PyObject_VectorcallMethod(kRelease.ptr(), args, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
    if (r)
        Py_DECREF(r);
    else
        PyErr_Clear();
    PyErr_SetRaisedException(exc);
}

}  // namespace tolvar::support
