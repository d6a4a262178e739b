#include "utils/precise_wait.hpp"

#include "support/capi.hpp"
#include "support/gil.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <ctime>
#include <utility>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace tolvar::utils {
namespace {

namespace s = tolvar::support;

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

// The median and quartiles of the last few samples of a duration: they
// ignore the odd one the scheduler made slow, and follow a change (a busy
// thread started or ended) within half the window.
class Recent {
public:
    void learn(std::int64_t sample_ns) noexcept {
        if (count_ == 0)
            samples_.fill(sample_ns);
        samples_[count_++ % kWindow] = sample_ns;
        std::array<std::int64_t, kWindow> sorted = samples_;
        std::sort(sorted.begin(), sorted.end());
        median_ns_ = sorted[kWindow / 2];
        spread_ns_ = sorted[kWindow * 3 / 4] - sorted[kWindow / 4];
    }
    std::int64_t median() const noexcept { return median_ns_; }
    std::int64_t spread() const noexcept { return spread_ns_; }

private:
    static constexpr std::size_t kWindow = 8;
    std::array<std::int64_t, kWindow> samples_{};
    std::size_t count_ = 0;
    std::int64_t median_ns_ = 0;
    std::int64_t spread_ns_ = 0;
};

// How long this thread takes to get the GIL back, from its last few waits,
// and to be ready for the end of the wait once it has it (the caller's
// warm-up). Beside a thread that runs Python without pause the take is about
// the interpreter's switch interval, because the busy thread gives the GIL
// up only when asked and only after the asking thread has waited that long;
// with nothing else running Python it is a few microseconds, which grow with
// the length of the wait: what the wait did not touch has left the cache
// meanwhile, and the same goes for what the caller does with the GIL before
// it returns. Asked back at the deadline, the wake-up would be late by both.
class GilTakeBack {
public:
    void learn(std::int64_t take_ns, std::int64_t ready_ns) noexcept {
        take_.learn(take_ns);
        ready_.learn(ready_ns);
    }

    // How long before the deadline the GIL should be back and the warm-up
    // done: enough to cover the spread of the times they take.
    std::int64_t margin() const noexcept {
        return std::min(kMarginFloorNs + 2 * ready_.spread(), kMarginCapNs);
    }

    // How long before the deadline to ask for the GIL: the time it takes to
    // come back and be ready, plus the margin.
    std::int64_t lead(std::int64_t margin) const noexcept { return ready_.median() + margin; }

    // Whether another thread keeps the GIL from this one for longer than the
    // margin, so that it must be held from its return to the deadline. When
    // none does, it is given up again for the last stretch, so that the
    // other threads can have it meanwhile, and taken back at the deadline,
    // quickly since the way back was just taken.
    bool contended(std::int64_t margin) const noexcept { return take_.median() > margin; }

private:
    static constexpr std::int64_t kMarginFloorNs = 20'000;
    static constexpr std::int64_t kMarginCapNs = 500'000;
    Recent take_;
    Recent ready_;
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

// Spins to `target` with the GIL given up, and takes it back then.
void spin_free_until(std::int64_t target) noexcept {
    s::ReleaseGil release;
    spin_until(target);
}

// The end of a wait whose GIL is back: held to `target` when another thread
// would keep it too long, else given up for the spin.
void finish(WaitState &state, bool contended, std::int64_t target) {
    if (contended)
        hold_until(state.budget, target);
    else
        spin_free_until(target);
}

}  // namespace

std::int64_t now_ns() noexcept {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * kNsPerSec + ts.tv_nsec;
}

std::int64_t checked_add(std::int64_t a, std::int64_t b) {
    std::int64_t r;
    if (__builtin_add_overflow(a, b, &r))
        s::raise(PyExc_OverflowError, "rate limiter instant out of range");
    return r;
}

std::int64_t checked_sub(std::int64_t a, std::int64_t b) {
    std::int64_t r;
    if (__builtin_sub_overflow(a, b, &r))
        s::raise(PyExc_OverflowError, "rate limiter instant out of range");
    return r;
}

// The GIL is given up for the wait and asked back `lead` before the target,
// so that neither taking it back nor a thread running Python beside this one
// (which hands it over only after its switch interval) makes the wake-up
// late; once back it is held for the last part of the wait only, as a rule at
// most a sixteenth of it. A wait longer than 2 ms sleeps until half a
// millisecond before the GIL is asked back and spins the rest; a shorter one
// spins. Signal handlers run between sleep slices, after a sleep that a signal
// interrupted, and when the wait ends; an exception they raise ends the wait.
void precise_wait(std::int64_t sleep_ns, std::int64_t target, WarmUp warm_up) {
    WaitState &state = t_wait;
    std::int64_t start = now_ns();
    state.budget.accrue(start);
    std::int64_t margin = std::min(state.take_back.margin(), sleep_ns / 16);
    std::int64_t lead = state.take_back.lead(margin);
    bool contended = state.take_back.contended(margin);
    bool spin_only = sleep_ns <= kSpinOnlyNs;
    // Once per wait, the first time the GIL is back for its end.
    auto warm = [&warm_up] {
        if (auto run = std::exchange(warm_up.run, nullptr))
            run(warm_up.context);
    };
    for (int retries = 0;;) {
        std::int64_t now = now_ns();
        std::int64_t left = target - now;
        // Asked back at once, the GIL would be taken again before a thread
        // waiting for it woke up: it stays free long enough to change hands.
        bool behind = now + kHandOverNs > target - lead;
        if (left <= margin || (behind && state.budget.allows(left))) {
            // Given up now, it would come back too late.
            warm();
            finish(state, contended, target);
            break;
        }
        std::int64_t ask = std::min(target, std::max(now + kHandOverNs, target - lead));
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
        std::int64_t took = now_ns() - asked;
        if (reached)
            warm();
        std::int64_t back = now_ns();
        if (!kept)
            state.take_back.learn(took, back - asked);
        if (PyErr_CheckSignals() != 0)
            throw nb::python_error();
        if (!reached)
            continue;
        left = target - back;
        if (left <= 0)
            return;
        if (!contended && !kept) {
            spin_free_until(target);
            break;
        }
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

void precise_wait(std::int64_t sleep_ns) { precise_wait(sleep_ns, checked_add(now_ns(), sleep_ns), {}); }

}  // namespace tolvar::utils
