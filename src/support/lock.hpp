// Locks that Python code and tolvar's C++ share. The sections they guard run
// Python code or touch Python objects, which a C++ mutex must never cover
// (gil.hpp), so these are Python lock objects that C++ holds for a scope.
#pragma once

#include "support/python.hpp"

namespace tolvar::support {

// EndpointLock, the `_lock` / `_buffer_lock` of an endpoint: a plain
// non-reentrant lock with the interface of threading.Lock (acquire(blocking,
// timeout), release, locked, context manager), so Python code takes it as
// it would a threading.Lock, and a C++ fast path for the message paths.
// Waiting for it always releases the GIL; like threading.Lock it may be
// released by another thread. Defined once, by tolvar.api.publisher.
void define_endpoint_lock(nb::module_ &m);
nb::object new_endpoint_lock();

// Holds a lock object for a scope; construct and destroy with the GIL held.
//
// An EndpointLock is taken natively: a free one with one atomic operation, a
// held one by waiting on its condition variable without the GIL. Any other
// lock object (a threading.Lock, or one that Python code assigned to an
// endpoint's field) is tried with acquire(False) and, while it is held
// elsewhere, polled every 250 µs with the GIL released (gil.hpp), never
// waited for inside a blocking acquire(): a daemon thread still waiting when
// the interpreter exits then stops in ReleaseGil instead of being unwound
// through C++ frames. Signal handlers run between polls, so Ctrl-C ends a
// wait on the main thread.
//
// The release keeps an exception in flight intact, and a failing release()
// is ignored. Never run code that may need the lock again while holding it.
class LockHold {
public:
    explicit LockHold(nb::handle lock);
    ~LockHold();
    LockHold(const LockHold &) = delete;
    LockHold &operator=(const LockHold &) = delete;

private:
    nb::object lock_;
    void *native_ = nullptr;  // the EndpointLock, when it is one
};

}  // namespace tolvar::support
