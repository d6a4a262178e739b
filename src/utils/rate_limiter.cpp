/*
 * Defines RateLimiter and AdaptiveRateLimiter as Python classes built from dicts of C++ functions,
 * with all state kept in instance attributes that are looked up by interned names at each call.
 * sleep() computes the next deadline under the instance's `_lock` and releases the lock. It then
 * waits, natively through precise_wait when `_high_precision_sleep` is the class's own method
 * bound to that instance. Finally it takes the lock again to record the iteration. Adaptive mode
 * blends the time between sleeps into an exponential average that shortens later waits.
 * define_rate_limiter must run first: it fills the process-lifetime references that warm_up and
 * wait_for_deadline compare types and methods against.
 */
#include "utils/rate_limiter.hpp"

#include "support/binding.hpp"
#include "support/capi.hpp"
#include "support/lock.hpp"
#include "support/lookup.hpp"
#include "support/record.hpp"
#include "support/text.hpp"
#include "utils/periodic_executor.hpp"
#include "utils/precise_wait.hpp"

#include <cstdint>

namespace tolvar::utils {
namespace {

namespace s = tolvar::support;

// --- names -------------------------------------------------------------------

// Attribute and method names: the pacing path touches a dozen attributes per
// call.
const s::InternedName kTargetRateHz("target_rate_hz");
const s::InternedName kPeriodSec("period_sec");
const s::InternedName kPeriodNs("period_ns");
const s::InternedName kWindowSize("window_size");
const s::InternedName kAdaptive("adaptive");
const s::InternedName kLastTimeNs("last_time_ns");
const s::InternedName kNextTimeNs("next_time_ns");
const s::InternedName kStartTimeNs("start_time_ns");
const s::InternedName kDurationBuffer("duration_buffer");
const s::InternedName kMissedDeadlines("missed_deadlines");
const s::InternedName kIterations("iterations");
const s::InternedName kLastSleepEndNs("_last_sleep_end_ns");
const s::InternedName kAvgProcessingNs("_avg_processing_ns");
const s::InternedName kProcessingSamples("_processing_samples");
const s::InternedName kLock("_lock");
const s::InternedName kAcquireMethod("acquire");
const s::InternedName kSleepMethod("sleep");
const s::InternedName kDoneMethod("done");
const s::InternedName kUpdateAverageMethod("_update_processing_average");
const s::InternedName kPreciseSleepMethod("_high_precision_sleep");
const s::InternedName kGetActualRateMethod("get_actual_rate");
const s::InternedName kGetAverageRateMethod("get_average_rate");
const s::InternedName kAppendMethod("append");
const s::InternedName kPopMethod("pop");
const s::InternedName kClearMethod("clear");
const s::InternedName kAlpha("alpha");
const s::InternedName kBlocking("blocking");
const s::InternedName kReleaseMethod("release");
const s::InternedName kFuncAttr("__func__");
const s::InternedName kSelfAttr("__self__");
// The two classes made by define_rate_limiter. warm_up compares an instance's exact type with
// them, so instances of further subclasses get no warm-up.
s::ProcessLifetimeRef g_limiter_class;
s::ProcessLifetimeRef g_adaptive_class;
// This module's own _high_precision_sleep, the type of its bound methods, and
// the type of threading.Lock.
s::ProcessLifetimeRef g_own_wait;
s::ProcessLifetimeRef g_bound_method_type;
s::ProcessLifetimeRef g_thread_lock_type;
// Keyword-name tuples of the calls that pass an argument by keyword.
s::ProcessLifetimeRef g_alpha_keyword;     // ("alpha",)
s::ProcessLifetimeRef g_blocking_keyword;  // ("blocking",)

// --- Python helpers ------------------------------------------------------------

using s::as_double;
using s::as_int64;
using s::attr_of;
using s::call_method;
using s::checked;
using s::compare;
using s::is_true;
using s::raise;
using s::set_attr;
using s::text_of;

nb::object from_i64(std::int64_t v) { return checked(PyLong_FromLongLong(v)); }

nb::object from_double(double v) { return checked(PyFloat_FromDouble(v)); }

// Holds the limiter's `_lock` (a threading.Lock) for a scope. Only
// bookkeeping runs under it, never a wait.
class HeldLock : public s::LockHold {
public:
    // `_lock` is read again at each construction, so a reassigned lock is the one held. Its type
    // is checked only by warm_up.
    explicit HeldLock(nb::handle limiter) : LockHold(attr_of(limiter, kLock)) {}
};

// --- RateLimiter -------------------------------------------------------------

// The first grid point strictly after `current`, for a deadline `next` that is
// not after it: one step however many periods were missed.
std::int64_t first_grid_point_after(std::int64_t next, std::int64_t period, std::int64_t current) {
    // Example: next 1000, period 300, current 1700 gives behind 700, steps 3 and jump 900, so the
    // result is 1900. When current equals next the result is next + period. The period check comes
    // first because the division below needs a nonzero divisor.
    if (period <= 0)
        raise(PyExc_ValueError, "period_ns must be positive, got " + std::to_string(period));
    std::int64_t behind = checked_sub(current, next);
    // The only caller passes next <= current, so `behind` is not negative and the division rounds
    // down.
    std::int64_t steps = behind / period + 1;
    std::int64_t jump;
    if (__builtin_mul_overflow(steps, period, &jump))
        raise(PyExc_OverflowError, "rate limiter instant out of range");
    return checked_add(next, jump);
}

// Appends one duration and drops the oldest ones beyond `window_size`.
void record_duration(nb::handle self, double duration_sec) {
    nb::object buffer = attr_of(self, kDurationBuffer);
    nb::object value = from_double(duration_sec);
    // An exact list takes the C API path. Any other container reassigned to the field goes through
    // its own append and pop methods.
    bool is_list = PyList_CheckExact(buffer.ptr());
    if (is_list) {
        if (PyList_Append(buffer.ptr(), value.ptr()) != 0)
            throw nb::python_error();
    } else {
        call_method(buffer, kAppendMethod, value);
    }
    nb::object window = attr_of(self, kWindowSize);
    // Drops from index 0, the oldest entry. The n == 0 test ends the loop when window_size was
    // reassigned to a value below 1, which empties the buffer.
    for (;;) {
        Py_ssize_t n = s::length_of(buffer);
        if (n == 0 || !compare(nb::int_(n), window, Py_GT))
            return;
        if (is_list) {
            if (PyList_SetSlice(buffer.ptr(), 0, 1, nullptr) != 0)
                throw nb::python_error();
        } else {
            call_method(buffer, kPopMethod, nb::int_(0));
        }
    }
}

// Every check and conversion comes before the first set_attr, so a rejected rate leaves the
// instance without fields. The rate is compared with 0 before any division, so 0 raises ValueError
// and not ZeroDivisionError. The divisions go through Python, so the rate's own number type
// decides the arithmetic.
void limiter_init(nb::handle self, nb::handle rate_hz, nb::handle window_size, nb::handle adaptive) {
    if (compare(rate_hz, nb::int_(0), Py_LE))
        raise(PyExc_ValueError, "Rate must be positive, got " + text_of(rate_hz));
    nb::object period_sec = checked(PyNumber_TrueDivide(nb::float_(1.0).ptr(), rate_hz.ptr()));
    // int() truncates toward zero: 3 Hz gives 333333333.33…, stored as 333333333 ns.
    nb::object period_ns_obj =
        checked(PyNumber_Long(checked(PyNumber_TrueDivide(nb::float_(1e9).ptr(), rate_hz.ptr())).ptr()));
    // Above 1e9 Hz (or at infinity) the period rounds down to 0 ns: the grid
    // could never move past a missed deadline.
    if (!compare(period_ns_obj, nb::int_(0), Py_GT))
        raise(PyExc_ValueError,
              "Rate must be at most 1000000000 Hz, got " + text_of(rate_hz));
    std::int64_t period_ns = as_int64(period_ns_obj);

    set_attr(self, kTargetRateHz, rate_hz);
    set_attr(self, kPeriodSec, period_sec);
    set_attr(self, kPeriodNs, period_ns_obj);
    nb::object one = nb::int_(1);
    // A window_size of 1 or less, or a value that does not compare above 1, is stored as 1.
    set_attr(self, kWindowSize, compare(window_size, one, Py_GT) ? nb::borrow(window_size) : one);
    set_attr(self, kAdaptive, adaptive);

    std::int64_t now = now_ns();
    nb::object now_obj = from_i64(now);
    set_attr(self, kLastTimeNs, now_obj);
    set_attr(self, kStartTimeNs, now_obj);
    // The first deadline is one period after construction, so an immediate sleep() waits a full
    // period.
    set_attr(self, kNextTimeNs, from_i64(checked_add(now, period_ns)));

    nb::object zero = nb::int_(0);
    // Each instance gets its own new list. reset() empties it in place, so outside references to
    // it see the clearing.
    set_attr(self, kDurationBuffer, nb::list());
    set_attr(self, kMissedDeadlines, zero);
    set_attr(self, kIterations, zero);
    set_attr(self, kLastSleepEndNs, nb::none());
    set_attr(self, kAvgProcessingNs, zero);
    set_attr(self, kProcessingSamples, zero);
    set_attr(self, kLock, s::module_attr("threading", "Lock")());
}

// The first sample is stored as given, possibly an int. Later samples are blended: average 1000
// and sample 2000 at alpha 0.15 give 300 + 850 = 1150. Nothing is counted here: only sleep()
// increments _processing_samples.
void limiter_update_average(nb::handle self, nb::handle processing_time_ns, double alpha) {
    if (compare(attr_of(self, kProcessingSamples), nb::int_(0), Py_EQ)) {
        set_attr(self, kAvgProcessingNs, processing_time_ns);
        return;
    }
    double sample = as_double(processing_time_ns);
    double average = as_double(attr_of(self, kAvgProcessingNs));
    double weighted_sample = alpha * sample;
    double weighted_average = (1.0 - alpha) * average;
    set_attr(self, kAvgProcessingNs, from_double(weighted_sample + weighted_average));
}

void learn_processing_time(nb::handle self, std::int64_t processing_time_ns, double alpha) {
    // Called through Python so that an override of _update_processing_average takes effect. alpha
    // goes by keyword through the tuple made in define_rate_limiter.
    s::call_method_kw(self, kUpdateAverageMethod, g_alpha_keyword.get(), from_i64(processing_time_ns),
                      from_double(alpha));
}

// Goes, before the wait ends, the way sleep() goes right after it: reads the
// bookkeeping fields, makes an int and a float, and takes and releases the
// lock as it will. Taken and released within one hold of the GIL, the lock
// is never seen held: no Python code runs meanwhile, and a thread already
// blocked on it would be blocked on its holder. Only on the module's own
// classes, whose fields are plain attributes, and only a threading.Lock, so
// that no user code runs inside the wait; what fails is left alone.
void warm_up(void *context) noexcept {
    PyObject *self = static_cast<PyObject *>(context);
    PyObject *type = reinterpret_cast<PyObject *>(Py_TYPE(self));
    // The exact-type test keeps subclasses, which could define properties or overrides, from
    // running code inside the wait.
    if (type != g_limiter_class.ptr && type != g_adaptive_class.ptr)
        return;
    // Any exception already set is put aside so the warm-up's own failures can be cleared without
    // losing it; it is restored at the end.
    PyObject *pending = PyErr_GetRaisedException();
    for (const s::InternedName *name :
         {&kIterations, &kLastTimeNs, &kDurationBuffer, &kWindowSize, &kAdaptive})
        Py_XDECREF(PyObject_GetAttr(self, name->ptr()));
    if (PyObject *lock = PyObject_GetAttr(self, kLock.ptr())) {
        if (reinterpret_cast<PyObject *>(Py_TYPE(lock)) == g_thread_lock_type.ptr) {
            // acquire(False) never blocks. Release is called only when this call took the lock.
            PyObject *taken = PyObject_CallMethodOneArg(lock, kAcquireMethod.ptr(), Py_False);
            if (taken == Py_True)
                Py_XDECREF(PyObject_CallMethodNoArgs(lock, kReleaseMethod.ptr()));
            Py_XDECREF(taken);
        }
        Py_DECREF(lock);
    }
    // An int and a float are made and dropped, as the bookkeeping after the wait makes them.
    Py_XDECREF(PyLong_FromLongLong(now_ns()));
    Py_XDECREF(PyFloat_FromDouble(0.0));
    // Clears whatever the steps above left, so a failed access never leaves an error behind.
    PyErr_Clear();
    PyErr_SetRaisedException(pending);
}

// sleep()'s wait, self._high_precision_sleep(sleep_ns). When that is this
// module's own, bound to `self`, it is called natively with the instant the
// wait must end at: the time spent getting there is not added to the wait,
// and the wait warms up the limiter's bookkeeping before it ends. Any other
// (an override, a patched instance) is called through Python as it stands.
void wait_for_deadline(nb::handle self, std::int64_t sleep_ns, std::int64_t end) {
    nb::object method = attr_of(self, kPreciseSleepMethod);
    // All three tests must pass: a bound method, wrapping this module's function, bound to this
    // same instance. A method bound to another limiter takes the Python path.
    if (method.type().is(g_bound_method_type.get()) && attr_of(method, kFuncAttr).is(g_own_wait.get()) &&
        attr_of(method, kSelfAttr).is(self)) {
        precise_wait(sleep_ns, end, WarmUp{&warm_up, self.ptr()});
        return;
    }
    // Only the duration is passed here, so time spent between computing the deadline and this call
    // is added to the wait.
    checked(PyObject_CallOneArg(method.ptr(), from_i64(sleep_ns).ptr()));
}

void limiter_sleep(nb::handle self) {
    std::int64_t sleep_ns;
    std::int64_t end;
    {
        HeldLock held(self);
        std::int64_t current = now_ns();
        // Processing time is the span from the end of the previous sleep to now, the time the
        // caller's loop body took.
        if (is_true(attr_of(self, kAdaptive))) {
            nb::object last_end = attr_of(self, kLastSleepEndNs);
            if (!last_end.is_none()) {
                learn_processing_time(self, checked_sub(current, as_int64(last_end)), 0.15);
                set_attr(self, kProcessingSamples,
                    checked(PyNumber_Add(attr_of(self, kProcessingSamples).ptr(), nb::int_(1).ptr())));
            }
        }
        std::int64_t next = as_int64(attr_of(self, kNextTimeNs));
        std::int64_t period = as_int64(attr_of(self, kPeriodNs));
        // Negative or zero when the deadline has already passed.
        sleep_ns = checked_sub(next, current);

        // Example: period 10 ms and average 2 ms give a shave of 1.9 ms and an adjusted wait of
        // 8.1 ms, used only if shorter than the remaining 9 ms. `next` still advances by a whole
        // period below.
        if (sleep_ns > 0 && is_true(attr_of(self, kAdaptive))) {
            // Shorten the wait by most of the learned processing time; never
            // lengthen it, and leave the grid where it is.
            double shave = as_double(attr_of(self, kAvgProcessingNs)) * 0.95;
            if (shave > 0 && shave < static_cast<double>(period)) {
                std::int64_t adjusted = period - static_cast<std::int64_t>(shave);
                if (adjusted > 0 && adjusted < sleep_ns)
                    sleep_ns = adjusted;
            }
        }

        // The end instant is taken from the reading made under the lock, so the later wait does
        // not drift by the bookkeeping's cost.
        end = checked_add(current, sleep_ns);
        if (sleep_ns <= 0) {
            // One missed deadline is counted per late call, however many periods were skipped.
            set_attr(self, kMissedDeadlines, from_i64(as_int64(attr_of(self, kMissedDeadlines)) + 1));
            if (next <= current)
                next = first_grid_point_after(next, period, current);
        } else {
            next = checked_add(next, period);
        }
        set_attr(self, kNextTimeNs, from_i64(next));
    }

    // The wait runs with `_lock` released, so other threads can do their bookkeeping meanwhile.
    if (sleep_ns > 0)
        wait_for_deadline(self, sleep_ns, end);

    HeldLock held(self);
    // `now` is read after the wait, so recorded durations are wake-up to wake-up.
    std::int64_t now = now_ns();
    std::int64_t iterations = as_int64(attr_of(self, kIterations)) + 1;
    set_attr(self, kIterations, from_i64(iterations));
    // The first iteration records nothing, because last_time_ns then holds construction time and
    // not a wake-up.
    if (iterations > 1) {
        std::int64_t elapsed = checked_sub(now, as_int64(attr_of(self, kLastTimeNs)));
        record_duration(self, static_cast<double>(elapsed) / 1e9);
    }
    nb::object now_obj = from_i64(now);
    set_attr(self, kLastTimeNs, now_obj);
    if (is_true(attr_of(self, kAdaptive)))
        set_attr(self, kLastSleepEndNs, now_obj);
}

void limiter_done(nb::handle self) {
    // Returns before taking the lock when not adaptive.
    if (!is_true(attr_of(self, kAdaptive)))
        return;
    // The average is shared with sleep() on other threads: update it under the lock.
    HeldLock held(self);
    nb::object last_end = attr_of(self, kLastSleepEndNs);
    if (last_end.is_none())
        return;
    // alpha 0.2, and no sample is counted, unlike sleep().
    learn_processing_time(self, checked_sub(now_ns(), as_int64(last_end)), 0.2);
}

bool limiter_acquire(nb::handle self, nb::handle blocking, nb::handle /*timeout*/) {
    if (is_true(blocking)) {
        // Blocking goes through Python's sleep(), so overrides apply.
        call_method(self, kSleepMethod);
        return true;
    }
    HeldLock held(self);
    std::int64_t current = now_ns();
    std::int64_t iterations = as_int64(attr_of(self, kIterations));
    // The first call (iterations 0) always succeeds, whatever the deadline.
    if (iterations != 0 && current < as_int64(attr_of(self, kNextTimeNs)))
        return false;

    nb::object current_obj = from_i64(current);
    set_attr(self, kLastTimeNs, current_obj);
    // The grid is re-based on now, not advanced from the old deadline.
    set_attr(self, kNextTimeNs, from_i64(checked_add(current, as_int64(attr_of(self, kPeriodNs)))));
    iterations += 1;
    set_attr(self, kIterations, from_i64(iterations));
    if (is_true(attr_of(self, kDurationBuffer))) {
        // Without sleep() there is no previous wake-up to measure from: record
        // the mean period since the start instead.
        std::int64_t elapsed = checked_sub(current, as_int64(attr_of(self, kStartTimeNs)));
        // A duration is recorded only when the buffer already holds one. It is the mean period
        // since start: 10 iterations over 1 s record 0.1 s.
        record_duration(self, static_cast<double>(elapsed) / 1e9 / static_cast<double>(iterations));
    }
    if (is_true(attr_of(self, kAdaptive)))
        set_attr(self, kLastSleepEndNs, current_obj);
    return true;
}

void limiter_reset(nb::handle self) {
    HeldLock held(self);
    std::int64_t now = now_ns();
    nb::object now_obj = from_i64(now);
    set_attr(self, kLastTimeNs, now_obj);
    set_attr(self, kStartTimeNs, now_obj);
    set_attr(self, kNextTimeNs, from_i64(checked_add(now, as_int64(attr_of(self, kPeriodNs)))));
    nb::object buffer = attr_of(self, kDurationBuffer);
    // PyList_Check also accepts list subclasses, which are cleared by slice assignment. Other
    // containers use their clear().
    if (PyList_Check(buffer.ptr())) {
        if (PyList_SetSlice(buffer.ptr(), 0, PY_SSIZE_T_MAX, nullptr) != 0)
            throw nb::python_error();
    } else {
        call_method(buffer, kClearMethod);
    }
    nb::object zero = nb::int_(0);
    set_attr(self, kMissedDeadlines, zero);
    set_attr(self, kIterations, zero);
    set_attr(self, kLastSleepEndNs, nb::none());
    set_attr(self, kAvgProcessingNs, zero);
    set_attr(self, kProcessingSamples, zero);
}

// The reciprocal of the interquartile mean of the recent durations, computed
// by NumPy so that it equals what np.quantile and np.mean give for the window.
double limiter_actual_rate(nb::handle self) {
    // The lock is held through the whole NumPy computation.
    HeldLock held(self);
    nb::object buffer = attr_of(self, kDurationBuffer);
    if (s::length_of(buffer) < 3)
        return 0.0;
    nb::module_ np = nb::module_::import_("numpy");
    nb::object durations = np.attr("array")(buffer, "dtype"_a = np.attr("float64"));
    // Example: durations [0.1, 0.1, 0.1, 0.5] give q1 0.1 and q3 0.2 (linear interpolation at
    // position 2.25). The 0.5 is dropped, the mean is 0.1, and the rate is 10 Hz.
    nb::object q1 = np.attr("quantile")(durations, 0.25);
    nb::object q3 = np.attr("quantile")(durations, 0.75);
    nb::object above = checked(PyObject_RichCompare(durations.ptr(), q1.ptr(), Py_GE));
    nb::object below = checked(PyObject_RichCompare(durations.ptr(), q3.ptr(), Py_LE));
    nb::object inside = checked(PyNumber_And(above.ptr(), below.ptr()));
    nb::object trimmed = checked(PyObject_GetItem(durations.ptr(), inside.ptr()));
    double robust_avg_sec = as_double(np.attr("mean")(trimmed));
    if (robust_avg_sec <= 0)
        return 0.0;
    return 1.0 / robust_avg_sec;
}

// Example: 100 iterations over 2 s since start give 50 Hz.
double limiter_average_rate(nb::handle self) {
    HeldLock held(self);
    std::int64_t iterations = as_int64(attr_of(self, kIterations));
    if (iterations < 2)
        return 0.0;
    std::int64_t elapsed = checked_sub(now_ns(), as_int64(attr_of(self, kStartTimeNs)));
    double total_time_sec = static_cast<double>(elapsed) / 1e9;
    if (total_time_sec > 0)
        return static_cast<double>(iterations) / total_time_sec;
    return 0.0;
}

nb::dict limiter_stats(nb::handle self) {
    // The rates come through Python methods, each taking and releasing `_lock` on its own. The
    // fields below are read without the lock.
    nb::object actual = call_method(self, kGetActualRateMethod);
    nb::object average = call_method(self, kGetAverageRateMethod);
    nb::dict stats;
    stats["actual_rate"] = actual;
    stats["average_rate"] = average;
    stats["target_rate"] = attr_of(self, kTargetRateHz);
    stats["missed_deadlines"] = attr_of(self, kMissedDeadlines);
    stats["iterations"] = attr_of(self, kIterations);
    nb::object adaptive = attr_of(self, kAdaptive);
    stats["adaptive"] = adaptive;
    if (is_true(adaptive) &&
        compare(attr_of(self, kProcessingSamples), nb::int_(0), Py_GT))
        stats["avg_processing_ms"] =
            checked(PyNumber_TrueDivide(attr_of(self, kAvgProcessingNs).ptr(), nb::float_(1e6).ptr()));
    return stats;
}

// Ints are returned as they are; a caller skips values not above 0. Floats round up (1.2 gives 2,
// 3.0 gives 3), and NaN or values not above 0 become 0.
std::int64_t wait_ns_argument(nb::handle sleep_ns) {
    if (PyLong_Check(sleep_ns.ptr()))
        return as_int64(sleep_ns);
    double v = as_double(sleep_ns);
    if (!(v > 0))
        return 0;
    // 9.2e18 is below the int64 maximum of about 9.22e18, so the cast below stays in range.
    if (v >= 9.2e18)
        raise(PyExc_OverflowError, "wait too long");
    std::int64_t whole = static_cast<std::int64_t>(v);
    return whole < v ? whole + 1 : whole;
}

void limiter_precise_sleep(nb::handle self, nb::handle sleep_ns) {
    std::int64_t ns = wait_ns_argument(sleep_ns);
    // This overload measures from now and gives no warm-up.
    if (ns > 0)
        precise_wait(ns);
}

void adaptive_init(nb::handle self, nb::handle rate_hz, nb::handle window_size) {
    // super() is built with the stored class, and base __init__ is called by keyword with
    // adaptive=True.
    nb::object base = nb::module_::import_("builtins")
                          .attr("super")(g_adaptive_class.get(), self)
                          .attr("__init__");
    base("rate_hz"_a = rate_hz, "window_size"_a = window_size, "adaptive"_a = true);
}

}  // namespace

void define_rate_limiter(nb::module_ &m) {
    // The keyword tuples are made once per process; a later definition reuses them.
    if (!g_alpha_keyword.ptr) {
        g_alpha_keyword.set(nb::make_tuple(nb::handle(kAlpha)));
        g_blocking_keyword.set(nb::make_tuple(nb::handle(kBlocking)));
    }
    // Importing NumPy here makes a missing NumPy fail at module definition, not at the first
    // get_actual_rate().
    nb::module_::import_("numpy");

    nb::dict limiter;
    limiter["__doc__"] =
        "Paces a loop at a target rate on a fixed deadline grid of the monotonic clock: a coarse "
        "sleep that ends 0.5 ms early, then a busy wait to the deadline, with the GIL released "
        "and asked back early enough to be on time, beside threads running Python too. A late "
        "call counts a missed deadline and moves to the next grid point (no catch-up burst).";
    limiter["__init__"] = s::method("__init__", &limiter_init, "rate_hz"_a.none(),
                                    "window_size"_a.none() = 50, "adaptive"_a.none() = false);
    limiter["sleep"] = s::method("sleep", &limiter_sleep,
                                 "Waits until the next deadline (not at all when it has passed) "
                                 "and records the iteration.");
    limiter["done"] = s::method("done", &limiter_done,
                                "Adaptive mode: learns the processing time since the end of the "
                                "last sleep(). Otherwise does nothing.");
    limiter["acquire"] = s::method(
        "acquire", &limiter_acquire, "blocking"_a.none() = true, "timeout"_a.none() = nb::none(),
        "Blocking: sleep(), then True. Non-blocking: True and the grid re-based on now when the "
        "deadline has come, else False at once. `timeout` is ignored.");
    limiter["try_acquire"] = s::method(
        "try_acquire",
        [](nb::handle self) {
            return s::call_method_kw(self, kAcquireMethod, g_blocking_keyword.get(), nb::handle(Py_False));
        },
        "acquire(blocking=False)");
    limiter["release"] = s::method(
        "release", [](nb::handle self) { call_method(self, kDoneMethod); }, "Calls done().");
    limiter["reset"] = s::method("reset", &limiter_reset,
                                 "Restarts timing and statistics; the window list is emptied in "
                                 "place.");
    limiter["get_actual_rate"] = s::method(
        "get_actual_rate", &limiter_actual_rate,
        "Hz from the interquartile mean of the recent durations; 0.0 with fewer than three.");
    limiter["get_average_rate"] = s::method(
        "get_average_rate", &limiter_average_rate,
        "Iterations per second since construction or reset; 0.0 before two iterations.");
    limiter["get_stats"] = s::method("get_stats", &limiter_stats,
                                     "A new dictionary of both rates and the counters.");
    limiter["_update_processing_average"] =
        s::method("_update_processing_average", &limiter_update_average,
                  "processing_time_ns"_a.none(), "alpha"_a = 0.15);
    // own_wait is kept so wait_for_deadline can recognise the class's own wait under a bound
    // method.
    nb::object own_wait = s::method("_high_precision_sleep", &limiter_precise_sleep, "sleep_ns"_a.none());
    limiter["_high_precision_sleep"] = own_wait;
    nb::object limiter_class = s::make_class(m, "RateLimiter", limiter);
    g_own_wait.set(own_wait);
    // Binding own_wait to the class object yields a bound method, whose type is stored for the
    // comparison.
    g_bound_method_type.set(nb::borrow(own_wait.attr("__get__")(limiter_class).type()));
    // The lock type is taken from a sample lock, so warm_up's type test matches what __init__
    // creates.
    g_thread_lock_type.set(nb::borrow(s::module_attr("threading", "Lock")().type()));
    g_limiter_class.set(limiter_class);

    nb::dict adaptive;
    adaptive["__doc__"] = "A RateLimiter that is always in adaptive mode.";
    adaptive["__init__"] =
        s::method("__init__", &adaptive_init, "rate_hz"_a.none(),
                  "window_size"_a.none() = 50);
    nb::object adaptive_class = s::make_class(m, "AdaptiveRateLimiter", adaptive,
                                              nb::make_tuple(limiter_class));
    g_adaptive_class.set(adaptive_class);
    // PeriodicExecutor is defined after both limiter classes exist.
    define_periodic_executor(m);
}

}  // namespace tolvar::utils
