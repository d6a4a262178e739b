#include "utils/rate_limiter.hpp"

#include "support/capi.hpp"
#include "support/gil.hpp"
#include "support/guard.hpp"
#include "support/lock.hpp"
#include "support/log.hpp"
#include "support/lookup.hpp"
#include "support/record.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <ctime>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace tolvar::utils {
namespace {

namespace s = tolvar::support;

constexpr s::Logger kLog("tolvar.utils.rate_limiter");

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
const s::InternedName kGetStatsMethod("get_stats");
const s::InternedName kAppendMethod("append");
const s::InternedName kPopMethod("pop");
const s::InternedName kClearMethod("clear");
const s::InternedName kAlpha("alpha");
const s::InternedName kBlocking("blocking");
const s::InternedName kFunc("func");
const s::InternedName kRateHz("rate_hz");
const s::InternedName kLimiter("_limiter");
const s::InternedName kThread("_thread");
const s::InternedName kRunning("_running");
const s::InternedName kException("_exception");
const s::InternedName kRunMethod("_run");
const s::InternedName kIsAliveMethod("is_alive");
const s::InternedName kJoinMethod("join");
const s::InternedName kStartMethod("start");
PyObject *g_adaptive_class = nullptr;
// Keyword-name tuples of the calls that pass an argument by keyword.
PyObject *g_alpha_keyword = nullptr;     // ("alpha",)
PyObject *g_blocking_keyword = nullptr;  // ("blocking",)

// --- Python helpers ------------------------------------------------------------

using s::as_double;
using s::as_int64;
using s::call_method;
using s::checked;
using s::compare;
using s::is_true;
using s::raise;

nb::object get(nb::handle obj, const s::InternedName &name) { return s::attr_of(obj, name); }

void put(nb::handle obj, const s::InternedName &name, nb::handle value) {
    if (PyObject_SetAttr(obj.ptr(), name.ptr(), value.ptr()) != 0)
        throw nb::python_error();
}

nb::object from_i64(std::int64_t v) { return checked(PyLong_FromLongLong(v)); }

nb::object from_double(double v) { return checked(PyFloat_FromDouble(v)); }

std::int64_t checked_add(std::int64_t a, std::int64_t b) {
    std::int64_t r;
    if (__builtin_add_overflow(a, b, &r))
        raise(PyExc_OverflowError, "rate limiter instant out of range");
    return r;
}

std::int64_t checked_sub(std::int64_t a, std::int64_t b) {
    std::int64_t r;
    if (__builtin_sub_overflow(a, b, &r))
        raise(PyExc_OverflowError, "rate limiter instant out of range");
    return r;
}

// Holds the limiter's `_lock` (a threading.Lock) for a scope. Only
// bookkeeping runs under it, never a wait.
class HeldLock : public s::LockHold {
public:
    explicit HeldLock(nb::handle limiter) : LockHold(get(limiter, kLock)) {}
};

// --- clock and wait ------------------------------------------------------------

constexpr std::int64_t kNsPerSec = 1'000'000'000;
constexpr std::int64_t kSpinOnlyNs = 2'000'000;    // waits up to this are spun entirely
constexpr std::int64_t kSpinTailNs = 500'000;      // longer ones spin only their end
constexpr std::int64_t kSpinGuardNs = 100'000'000; // a busy phase never lasts longer
// A long coarse sleep wakes every slice to let the main thread handle signals;
// its last stretch (up to a slice plus the margin) and the busy wait then run
// in one go, so the deadline never waits for the GIL to come back.
constexpr std::int64_t kSliceNs = 20'000'000;
constexpr std::int64_t kLastStretchMarginNs = 10'000'000;
// Time a thread waiting for the GIL is given to wake up and take it.
constexpr std::int64_t kHandOverNs = 200'000;

std::int64_t now_ns() noexcept {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * kNsPerSec + ts.tv_nsec;
}

// Sleeps until the monotonic instant `when`; false when a signal handler cut
// the sleep short.
bool sleep_until(std::int64_t when) noexcept {
    timespec ts;
    ts.tv_sec = static_cast<time_t>(when / kNsPerSec);
    ts.tv_nsec = static_cast<long>(when % kNsPerSec);
    return clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) != EINTR;
}

inline void cpu_relax() noexcept {
#if defined(__x86_64__) || defined(__i386__)
    _mm_pause();
#endif
}

void spin_until(std::int64_t target) noexcept {
    std::int64_t give_up = now_ns() + kSpinGuardNs;
    for (;;) {
        std::int64_t t = now_ns();
        if (t >= target || t >= give_up)
            return;
        cpu_relax();
    }
}

// How long this thread waits to get the GIL back, from its last few waits.
// Beside a thread that runs Python without pause it is about the
// interpreter's switch interval, because the busy thread gives the GIL up
// only when asked and only after the asking thread has waited that long;
// with nothing else running Python it is a few microseconds. The median and
// the quartiles of the recent takes ignore the odd one the scheduler made
// slow, and follow a change (a busy thread started or ended) within half the
// window.
class GilTakeBack {
public:
    void learn(std::int64_t sample_ns) noexcept {
        if (count_ == 0)
            recent_.fill(sample_ns);
        recent_[count_++ % kWindow] = sample_ns;
        std::array<std::int64_t, kWindow> sorted = recent_;
        std::sort(sorted.begin(), sorted.end());
        median_ns_ = sorted[kWindow / 2];
        spread_ns_ = sorted[kWindow * 3 / 4] - sorted[kWindow / 4];
    }

    // How long before the deadline the GIL should be back: enough to cover
    // the spread of the take-back times.
    std::int64_t margin() const noexcept {
        return std::min(kMarginFloorNs + 2 * spread_ns_, kMarginCapNs);
    }

    // How long before the deadline to ask for the GIL; 0 to ask at the
    // deadline. Asking early pays when waiting for the GIL after the deadline
    // would cost more than holding it for `margin` before: otherwise the whole
    // wait runs without it and other threads lose nothing.
    std::int64_t lead(std::int64_t margin) const noexcept {
        return median_ns_ > margin ? median_ns_ + margin : 0;
    }

private:
    static constexpr std::size_t kWindow = 8;
    static constexpr std::int64_t kMarginFloorNs = 20'000;
    static constexpr std::int64_t kMarginCapNs = 500'000;
    std::array<std::int64_t, kWindow> recent_{};
    std::size_t count_ = 0;
    std::int64_t median_ns_ = 0;
    std::int64_t spread_ns_ = 0;
};

// GIL time this thread may hold before its deadlines beyond the margin, to
// stay on time when the GIL would otherwise come back late: a sixteenth of
// the time that passes, saved up to a cap. Holding it longer would take
// other threads' share; past the budget the GIL is given up and the wake-up
// may be late instead.
class HoldBudget {
public:
    void accrue(std::int64_t now) noexcept {
        if (started_)
            budget_ns_ = std::min(kCapNs, budget_ns_ + (now - last_ns_) / kShare);
        started_ = true;
        last_ns_ = now;
    }
    bool allows(std::int64_t hold_ns) const noexcept { return hold_ns <= budget_ns_; }
    void spend(std::int64_t hold_ns) noexcept { budget_ns_ = std::max(-kCapNs, budget_ns_ - hold_ns); }

private:
    static constexpr std::int64_t kShare = 16;
    static constexpr std::int64_t kCapNs = 10'000'000;
    bool started_ = false;
    std::int64_t last_ns_ = 0;
    std::int64_t budget_ns_ = 0;
};

// Per thread: how long the GIL takes to come back depends on what the other
// threads do, and each pacing thread spends its own budget.
struct WaitState {
    GilTakeBack take_back;
    HoldBudget budget;
};

thread_local WaitState t_wait;

// Spins to `target` holding the GIL and charges the time to the budget.
void hold_until(HoldBudget &budget, std::int64_t target) noexcept {
    std::int64_t from = now_ns();
    spin_until(target);
    budget.spend(now_ns() - from);
}

// Waits `sleep_ns` (> 0) from now. The GIL is given up for the wait and asked
// back `lead` before the target (at the target itself when nothing contends
// for it), so that a thread running Python beside this one cannot make the
// wake-up late by its switch interval; once back it is held for the last part
// of the wait only, as a rule at most a sixteenth of it. A wait longer than
// 2 ms sleeps until half a millisecond before the GIL is asked back and spins
// the rest; a shorter one spins. Signal handlers run between sleep slices,
// after a sleep that a signal interrupted, and when the wait ends; an
// exception they raise ends the wait.
void precise_wait(std::int64_t sleep_ns) {
    WaitState &state = t_wait;
    std::int64_t start = now_ns();
    std::int64_t target = checked_add(start, sleep_ns);
    state.budget.accrue(start);
    std::int64_t margin = std::min(state.take_back.margin(), sleep_ns / 16);
    std::int64_t lead = state.take_back.lead(margin);
    bool spin_only = sleep_ns <= kSpinOnlyNs;
    for (int retries = 0;;) {
        std::int64_t now = now_ns();
        std::int64_t left = target - now;
        // Asked back at once, the GIL would be taken again before a thread
        // waiting for it woke up: it stays free long enough to change hands.
        bool behind = now + kHandOverNs > target - lead;
        if (lead > 0 && (left <= margin || (behind && state.budget.allows(left)))) {
            // Given up now, it would come back too late.
            hold_until(state.budget, target);
            break;
        }
        std::int64_t ask =
            lead > 0 ? std::min(target, std::max(now + kHandOverNs, target - lead)) : target;
        std::int64_t sleep_end = spin_only ? now : ask - kSpinTailNs;
        bool last = sleep_end - now <= kSliceNs + kLastStretchMarginNs;
        std::int64_t wake = last ? sleep_end : now + kSliceNs;
        bool reached = false;
        bool kept;  // the interpreter is finalizing: the GIL was not given up
        std::int64_t asked;
        {
            s::ReleaseGil release;
            kept = !release.released();
            if (now >= wake || sleep_until(wake)) {
                if (last) {
                    spin_until(ask);
                    reached = true;
                }
            }
            asked = now_ns();
        }
        std::int64_t back = now_ns();
        std::int64_t took = back - asked;
        if (!kept)
            state.take_back.learn(took);
        if (PyErr_CheckSignals() != 0)
            throw nb::python_error();
        if (!reached)
            continue;
        left = target - back;
        if (left <= 0)
            return;
        // Early: held on when it is not much, when giving it up would make
        // the wake-up late (it just took this long to come back), or while the
        // budget lasts.
        if (kept || left <= 2 * margin || took + kHandOverNs >= left ||
            state.budget.allows(left) || ++retries > 2) {
            hold_until(state.budget, target);
            break;
        }
        // Back well before it was needed, and quickly, with no budget to hold
        // it: given up again and asked back for the last part of the wait only.
        lead = took + margin;
    }
    if (PyErr_CheckSignals() != 0)
        throw nb::python_error();
}

// --- RateLimiter -------------------------------------------------------------

// The first grid point strictly after `current`, for a deadline `next` that is
// not after it: one step however many periods were missed.
std::int64_t first_grid_point_after(std::int64_t next, std::int64_t period, std::int64_t current) {
    if (period <= 0)
        raise(PyExc_ValueError, "period_ns must be positive, got " + std::to_string(period));
    std::int64_t behind = checked_sub(current, next);
    std::int64_t steps = behind / period + 1;
    std::int64_t jump;
    if (__builtin_mul_overflow(steps, period, &jump))
        raise(PyExc_OverflowError, "rate limiter instant out of range");
    return checked_add(next, jump);
}

// Appends one duration and drops the oldest ones beyond `window_size`.
void record_duration(nb::handle self, double duration_sec) {
    nb::object buffer = get(self, kDurationBuffer);
    nb::object value = from_double(duration_sec);
    bool is_list = PyList_CheckExact(buffer.ptr());
    if (is_list) {
        if (PyList_Append(buffer.ptr(), value.ptr()) != 0)
            throw nb::python_error();
    } else {
        call_method(buffer, kAppendMethod, value);
    }
    nb::object window = get(self, kWindowSize);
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

void limiter_init(nb::handle self, nb::handle rate_hz, nb::handle window_size, nb::handle adaptive) {
    if (compare(rate_hz, nb::int_(0), Py_LE))
        raise(PyExc_ValueError, "Rate must be positive, got " + std::string(nb::str(rate_hz).c_str()));
    nb::object period_sec = checked(PyNumber_TrueDivide(nb::float_(1.0).ptr(), rate_hz.ptr()));
    nb::object period_ns_obj =
        checked(PyNumber_Long(checked(PyNumber_TrueDivide(nb::float_(1e9).ptr(), rate_hz.ptr())).ptr()));
    // Above 1e9 Hz (or at infinity) the period rounds down to 0 ns: the grid
    // could never move past a missed deadline.
    if (!compare(period_ns_obj, nb::int_(0), Py_GT))
        raise(PyExc_ValueError,
              "Rate must be at most 1000000000 Hz, got " + std::string(nb::str(rate_hz).c_str()));
    std::int64_t period_ns = as_int64(period_ns_obj);

    put(self, kTargetRateHz, rate_hz);
    put(self, kPeriodSec, period_sec);
    put(self, kPeriodNs, period_ns_obj);
    nb::object one = nb::int_(1);
    put(self, kWindowSize, compare(window_size, one, Py_GT) ? nb::borrow(window_size) : one);
    put(self, kAdaptive, adaptive);

    std::int64_t now = now_ns();
    nb::object now_obj = from_i64(now);
    put(self, kLastTimeNs, now_obj);
    put(self, kStartTimeNs, now_obj);
    put(self, kNextTimeNs, from_i64(checked_add(now, period_ns)));

    nb::object zero = nb::int_(0);
    put(self, kDurationBuffer, nb::list());
    put(self, kMissedDeadlines, zero);
    put(self, kIterations, zero);
    put(self, kLastSleepEndNs, nb::none());
    put(self, kAvgProcessingNs, zero);
    put(self, kProcessingSamples, zero);
    put(self, kLock, s::module_attr("threading", "Lock")());
}

void limiter_update_average(nb::handle self, nb::handle processing_time_ns, double alpha) {
    if (compare(get(self, kProcessingSamples), nb::int_(0), Py_EQ)) {
        put(self, kAvgProcessingNs, processing_time_ns);
        return;
    }
    double sample = as_double(processing_time_ns);
    double average = as_double(get(self, kAvgProcessingNs));
    double weighted_sample = alpha * sample;
    double weighted_average = (1.0 - alpha) * average;
    put(self, kAvgProcessingNs, from_double(weighted_sample + weighted_average));
}

void learn_processing_time(nb::handle self, std::int64_t processing_time_ns, double alpha) {
    s::call_method_kw(self, kUpdateAverageMethod, g_alpha_keyword, from_i64(processing_time_ns),
                      from_double(alpha));
}

void limiter_sleep(nb::handle self) {
    std::int64_t sleep_ns;
    {
        HeldLock held(self);
        std::int64_t current = now_ns();
        if (is_true(get(self, kAdaptive))) {
            nb::object last_end = get(self, kLastSleepEndNs);
            if (!last_end.is_none()) {
                learn_processing_time(self, checked_sub(current, as_int64(last_end)), 0.15);
                put(self, kProcessingSamples,
                    checked(PyNumber_Add(get(self, kProcessingSamples).ptr(), nb::int_(1).ptr())));
            }
        }
        std::int64_t next = as_int64(get(self, kNextTimeNs));
        std::int64_t period = as_int64(get(self, kPeriodNs));
        sleep_ns = checked_sub(next, current);

        if (sleep_ns > 0 && is_true(get(self, kAdaptive))) {
            // Shorten the wait by most of the learned processing time; never
            // lengthen it, and leave the grid where it is.
            double shave = as_double(get(self, kAvgProcessingNs)) * 0.95;
            if (shave > 0 && shave < static_cast<double>(period)) {
                std::int64_t adjusted = period - static_cast<std::int64_t>(shave);
                if (adjusted > 0 && adjusted < sleep_ns)
                    sleep_ns = adjusted;
            }
        }

        if (sleep_ns <= 0) {
            put(self, kMissedDeadlines, from_i64(as_int64(get(self, kMissedDeadlines)) + 1));
            if (next <= current)
                next = first_grid_point_after(next, period, current);
        } else {
            next = checked_add(next, period);
        }
        put(self, kNextTimeNs, from_i64(next));
    }

    if (sleep_ns > 0)
        call_method(self, kPreciseSleepMethod, from_i64(sleep_ns));

    HeldLock held(self);
    std::int64_t now = now_ns();
    std::int64_t iterations = as_int64(get(self, kIterations)) + 1;
    put(self, kIterations, from_i64(iterations));
    if (iterations > 1) {
        std::int64_t elapsed = checked_sub(now, as_int64(get(self, kLastTimeNs)));
        record_duration(self, static_cast<double>(elapsed) / 1e9);
    }
    nb::object now_obj = from_i64(now);
    put(self, kLastTimeNs, now_obj);
    if (is_true(get(self, kAdaptive)))
        put(self, kLastSleepEndNs, now_obj);
}

void limiter_done(nb::handle self) {
    if (!is_true(get(self, kAdaptive)))
        return;
    // The average is shared with sleep() on other threads: update it under the lock.
    HeldLock held(self);
    nb::object last_end = get(self, kLastSleepEndNs);
    if (last_end.is_none())
        return;
    learn_processing_time(self, checked_sub(now_ns(), as_int64(last_end)), 0.2);
}

bool limiter_acquire(nb::handle self, nb::handle blocking, nb::handle /*timeout*/) {
    if (is_true(blocking)) {
        call_method(self, kSleepMethod);
        return true;
    }
    HeldLock held(self);
    std::int64_t current = now_ns();
    std::int64_t iterations = as_int64(get(self, kIterations));
    if (iterations != 0 && current < as_int64(get(self, kNextTimeNs)))
        return false;

    nb::object current_obj = from_i64(current);
    put(self, kLastTimeNs, current_obj);
    put(self, kNextTimeNs, from_i64(checked_add(current, as_int64(get(self, kPeriodNs)))));
    iterations += 1;
    put(self, kIterations, from_i64(iterations));
    if (is_true(get(self, kDurationBuffer))) {
        // Without sleep() there is no previous wake-up to measure from: record
        // the mean period since the start instead.
        std::int64_t elapsed = checked_sub(current, as_int64(get(self, kStartTimeNs)));
        record_duration(self, static_cast<double>(elapsed) / 1e9 / static_cast<double>(iterations));
    }
    if (is_true(get(self, kAdaptive)))
        put(self, kLastSleepEndNs, current_obj);
    return true;
}

void limiter_reset(nb::handle self) {
    HeldLock held(self);
    std::int64_t now = now_ns();
    nb::object now_obj = from_i64(now);
    put(self, kLastTimeNs, now_obj);
    put(self, kStartTimeNs, now_obj);
    put(self, kNextTimeNs, from_i64(checked_add(now, as_int64(get(self, kPeriodNs)))));
    nb::object buffer = get(self, kDurationBuffer);
    if (PyList_Check(buffer.ptr())) {
        if (PyList_SetSlice(buffer.ptr(), 0, PY_SSIZE_T_MAX, nullptr) != 0)
            throw nb::python_error();
    } else {
        call_method(buffer, kClearMethod);
    }
    nb::object zero = nb::int_(0);
    put(self, kMissedDeadlines, zero);
    put(self, kIterations, zero);
    put(self, kLastSleepEndNs, nb::none());
    put(self, kAvgProcessingNs, zero);
    put(self, kProcessingSamples, zero);
}

// The reciprocal of the interquartile mean of the recent durations, computed
// by NumPy so that it equals what np.quantile and np.mean give for the window.
double limiter_actual_rate(nb::handle self) {
    HeldLock held(self);
    nb::object buffer = get(self, kDurationBuffer);
    if (s::length_of(buffer) < 3)
        return 0.0;
    nb::module_ np = nb::module_::import_("numpy");
    nb::object durations = np.attr("array")(buffer, "dtype"_a = np.attr("float64"));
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

double limiter_average_rate(nb::handle self) {
    HeldLock held(self);
    std::int64_t iterations = as_int64(get(self, kIterations));
    if (iterations < 2)
        return 0.0;
    std::int64_t elapsed = checked_sub(now_ns(), as_int64(get(self, kStartTimeNs)));
    double total_time_sec = static_cast<double>(elapsed) / 1e9;
    if (total_time_sec > 0)
        return static_cast<double>(iterations) / total_time_sec;
    return 0.0;
}

nb::dict limiter_stats(nb::handle self) {
    nb::object actual = call_method(self, kGetActualRateMethod);
    nb::object average = call_method(self, kGetAverageRateMethod);
    nb::dict stats;
    stats["actual_rate"] = actual;
    stats["average_rate"] = average;
    stats["target_rate"] = get(self, kTargetRateHz);
    stats["missed_deadlines"] = get(self, kMissedDeadlines);
    stats["iterations"] = get(self, kIterations);
    nb::object adaptive = get(self, kAdaptive);
    stats["adaptive"] = adaptive;
    if (is_true(adaptive) &&
        compare(get(self, kProcessingSamples), nb::int_(0), Py_GT))
        stats["avg_processing_ms"] =
            checked(PyNumber_TrueDivide(get(self, kAvgProcessingNs).ptr(), nb::float_(1e6).ptr()));
    return stats;
}

std::int64_t wait_ns_argument(nb::handle sleep_ns) {
    if (PyLong_Check(sleep_ns.ptr()))
        return as_int64(sleep_ns);
    double v = as_double(sleep_ns);
    if (!(v > 0))
        return 0;
    if (v >= 9.2e18)
        raise(PyExc_OverflowError, "wait too long");
    std::int64_t whole = static_cast<std::int64_t>(v);
    return whole < v ? whole + 1 : whole;
}

void limiter_precise_sleep(nb::handle self, nb::handle sleep_ns) {
    std::int64_t ns = wait_ns_argument(sleep_ns);
    if (ns > 0)
        precise_wait(ns);
}

void adaptive_init(nb::handle self, nb::handle rate_hz, nb::handle window_size) {
    nb::object base = nb::module_::import_("builtins")
                          .attr("super")(nb::handle(g_adaptive_class), self)
                          .attr("__init__");
    base("rate_hz"_a = rate_hz, "window_size"_a = window_size, "adaptive"_a = true);
}

// --- PeriodicExecutor --------------------------------------------------------

void executor_init(nb::handle self, nb::handle func, nb::handle rate_hz, nb::handle adaptive) {
    put(self, kFunc, func);
    put(self, kRateHz, rate_hz);
    nb::object limiter_class = s::module_attr("tolvar.utils.rate_limiter", "RateLimiter");
    put(self, kLimiter, limiter_class("rate_hz"_a = rate_hz, "adaptive"_a = adaptive));
    put(self, kThread, nb::none());
    put(self, kRunning, nb::bool_(false));
    put(self, kException, nb::none());
}

// Clears the run flag while an exception is on its way out of the worker; a
// failure to do so must not replace that exception.
void clear_running_quietly(nb::handle self) noexcept {
    PyObject *exc = PyErr_GetRaisedException();
    if (PyObject_SetAttr(self.ptr(), kRunning.ptr(), Py_False) != 0)
        PyErr_WriteUnraisable(self.ptr());
    PyErr_SetRaisedException(exc);
}

// The exception in flight as a Python exception object. Call only inside a
// catch block.
nb::object current_exception() {
    try {
        throw;
    } catch (nb::python_error &e) {
        return nb::borrow(e.value());
    } catch (...) {
        s::set_error_from_current();
        return nb::steal(PyErr_GetRaisedException());
    }
}

// The worker's loop holds Python references only in raw pointers, and the
// worker's frames catch only Python and C++ errors: at interpreter exit,
// Python ends a daemon thread that takes the GIL back (inside the function,
// in a sleep or a read) with pthread_exit, and that unwinding must pass
// through these frames, releasing nothing without the GIL.

bool still_running(PyObject *self) {
    PyObject *flag = PyObject_GetAttr(self, kRunning.ptr());
    if (!flag)
        throw nb::python_error();
    int r = PyObject_IsTrue(flag);
    Py_DECREF(flag);
    if (r < 0)
        throw nb::python_error();
    return r != 0;
}

void call_limiter(PyObject *self, const s::InternedName &method) {
    PyObject *limiter = PyObject_GetAttr(self, kLimiter.ptr());
    if (!limiter)
        throw nb::python_error();
    PyObject *argv[] = {limiter};
    PyObject *r = PyObject_VectorcallMethod(method.ptr(), argv,
                                            1 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
    Py_DECREF(limiter);
    if (!r)
        throw nb::python_error();
    Py_DECREF(r);
}

void call_func(PyObject *self) {
    PyObject *func = PyObject_GetAttr(self, kFunc.ptr());
    if (!func)
        throw nb::python_error();
    PyObject *r = PyObject_CallNoArgs(func);
    Py_DECREF(func);
    if (!r)
        throw nb::python_error();
    Py_DECREF(r);
}

// Logs an ordinary failure of the loop, stores it and clears the run flag;
// the last two happen even if logging fails.
void record_failure(nb::handle self, nb::handle error) {
    struct Failed {
        nb::handle self, error;
        ~Failed() {
            PyObject *exc = PyErr_GetRaisedException();
            if (PyObject_SetAttr(self.ptr(), kException.ptr(), error.ptr()) != 0)
                PyErr_WriteUnraisable(self.ptr());
            PyErr_SetRaisedException(exc);
            clear_running_quietly(self);
        }
    } failed{self, error};
    kLog.error("_run", "Error in periodic executor: " + std::string(nb::str(error).c_str()));
}

void executor_run(PyObject *self) {
    try {
        while (still_running(self)) {
            call_limiter(self, kSleepMethod);
            if (!still_running(self))
                break;
            call_func(self);
            call_limiter(self, kDoneMethod);
        }
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_Exception)) {
            // SystemExit and the like end the worker: it must not look alive.
            clear_running_quietly(self);
            throw;
        }
        record_failure(self, e.value());
    } catch (std::exception &) {
        record_failure(self, current_exception());
    }
}

PyObject *run_entry(PyObject *self, PyObject *) {
    try {
        executor_run(self);
    } catch (nb::python_error &e) {
        e.restore();
        return nullptr;
    } catch (std::exception &) {
        s::set_error_from_current();
        return nullptr;
    }
    Py_RETURN_NONE;
}

PyMethodDef g_run_def = {"_run", &run_entry, METH_NOARGS, "_run($self, /)\n--\n\nThe worker thread's body."};

void executor_start(nb::handle self) {
    if (is_true(get(self, kRunning)))
        return;
    nb::object previous = get(self, kThread);
    if (!previous.is_none() && is_true(call_method(previous, kIsAliveMethod))) {
        // A worker from before a stop() that timed out is still finishing its
        // wait or call: a second worker must not run beside it.
        nb::object current = s::module_attr("threading", "current_thread")();
        if (previous.is(current))
            raise(PyExc_RuntimeError,
                  "Cannot restart a periodic executor from its own worker thread while it stops");
        call_method(previous, kJoinMethod);
    }
    // Python ran above (is_alive, join): another start() may have won. This
    // check and the store below run no Python code, so no second one can.
    if (is_true(get(self, kRunning)))
        return;
    put(self, kRunning, nb::bool_(true));
    try {
        nb::object thread = s::module_attr("threading", "Thread")("target"_a = get(self, kRunMethod),
                                                                  "daemon"_a = true);
        put(self, kThread, thread);
        call_method(thread, kStartMethod);
    } catch (...) {
        s::pass_forced_unwind();
        // No worker runs: the executor must not report running.
        clear_running_quietly(self);
        throw;
    }
    kLog.info("start", "Started periodic executor at " + std::string(nb::str(get(self, kRateHz)).c_str()) +
                       " Hz");
}

void executor_stop(nb::handle self, nb::handle timeout) {
    if (!is_true(get(self, kRunning)))
        return;
    put(self, kRunning, nb::bool_(false));
    nb::object thread = get(self, kThread);
    if (!thread.is_none()) {
        call_method(thread, kJoinMethod, timeout);
        if (is_true(call_method(thread, kIsAliveMethod)))
            kLog.warning("stop", "Periodic executor thread did not stop gracefully");
    }
    kLog.info("stop", "Stopped periodic executor");
}

nb::object executor_stats(nb::handle self) {
    nb::object stats = call_method(get(self, kLimiter), kGetStatsMethod);
    stats["running"] = get(self, kRunning);
    nb::object error = get(self, kException);
    stats["exception"] = error.is_none() ? nb::object(nb::none()) : nb::object(nb::str(error));
    return stats;
}

}  // namespace

void define_rate_limiter(nb::module_ &m) {
    // Interned now: the paths that use these may not fail.
    kRunning.ptr();
    kException.ptr();
    if (!g_alpha_keyword) {
        g_alpha_keyword = nb::make_tuple(nb::handle(kAlpha)).release().ptr();
        g_blocking_keyword = nb::make_tuple(nb::handle(kBlocking)).release().ptr();
    }
    nb::module_::import_("numpy");

    nb::dict limiter;
    limiter["__doc__"] =
        "Paces a loop at a target rate on a fixed deadline grid of the monotonic clock: a coarse "
        "sleep that ends 0.5 ms early, then a busy wait to the deadline, with the GIL released "
        "and, beside threads running Python, asked back early enough to be on time. A late call "
        "counts a missed deadline and moves to the next grid point (no catch-up burst).";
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
            return s::call_method_kw(self, kAcquireMethod, g_blocking_keyword, nb::handle(Py_False));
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
    limiter["_high_precision_sleep"] =
        s::method("_high_precision_sleep", &limiter_precise_sleep, "sleep_ns"_a.none());
    nb::object limiter_class = s::make_class(m, "RateLimiter", limiter);

    nb::dict adaptive;
    adaptive["__doc__"] = "A RateLimiter that is always in adaptive mode.";
    adaptive["__init__"] =
        s::method("__init__", &adaptive_init, "rate_hz"_a.none(),
                  "window_size"_a.none() = 50);
    nb::object adaptive_class = s::make_class(m, "AdaptiveRateLimiter", adaptive,
                                              nb::make_tuple(limiter_class));
    Py_XDECREF(g_adaptive_class);
    g_adaptive_class = adaptive_class.inc_ref().ptr();

    nb::dict executor;
    executor["__doc__"] = "Calls a function at a fixed rate on a daemon thread of its own.";
    executor["__init__"] = s::method("__init__", &executor_init, "func"_a.none(),
                                     "rate_hz"_a.none(), "adaptive"_a.none() = false);
    executor["start"] = s::method("start", &executor_start,
                                  "Starts the worker thread unless the executor is running.");
    executor["stop"] = s::method("stop", &executor_stop, "timeout"_a.none() = 5.0,
                                 "Clears the run flag and waits for the worker thread.");
    executor["is_running"] =
        s::method("is_running", [](nb::handle self) { return get(self, kRunning); });
    executor["get_stats"] = s::method("get_stats", &executor_stats,
                                      "The limiter's statistics plus \"running\" and "
                                      "\"exception\".");
    nb::object executor_class = s::make_class(m, "PeriodicExecutor", executor);
    executor_class.attr("_run") = s::c_method(executor_class, &g_run_def);
}

}  // namespace tolvar::utils
