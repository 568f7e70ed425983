// Time for the app: one injectable monotonic clock for leases, timers, ages and every async
// sleep, and wall time kept apart for the few places that write a server instant or a receipt
// time.
//
// Code reads time and starts timers only through `Clock::current()` (or a Clock it was given),
// so a test can install a `ManualClock` and run a back-off schedule of seconds in virtual time.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace zorv {

// A one-shot timer started by a Clock. Destroying it cancels it: its callback never runs after
// the destructor began, which is what lets a coroutine frame that dies while it waits never be
// resumed. Destroying it from inside its own callback is allowed.
class ClockTimer {
public:
    virtual ~ClockTimer() = default;
};

class Clock {
public:
    virtual ~Clock() = default;

    // Monotonic milliseconds from an arbitrary origin; never goes back.
    virtual std::int64_t nowMs() const = 0;
    // Milliseconds since the Unix epoch, for server instants and receipt times only.
    virtual std::int64_t wallNowMs() const = 0;
    // Runs `fire` once, `delayMs` (at least 0) from now, on the event loop of the calling
    // thread. `fire` is never called inside startTimer itself.
    virtual std::unique_ptr<ClockTimer> startTimer(std::int64_t delayMs,
                                                   std::function<void()> fire) = 0;

    // The clock that app code uses: the one installed by `ClockOverride`, else the process
    // default (steady time, precise Qt timers).
    static Clock& current();
    static Clock& system();
};

// Installs a clock as `Clock::current()` for its lifetime (tests); overrides nest.
class ClockOverride {
public:
    explicit ClockOverride(Clock& clock);
    ~ClockOverride();
    ClockOverride(const ClockOverride&) = delete;
    ClockOverride& operator=(const ClockOverride&) = delete;

private:
    Clock* _previous;
};

// Virtual time for tests. Time moves only through advance(); due timers fire inside it, in the
// order they fall due (ties in start order), each with nowMs() at its own due time, so a chain
// of sleeps (1 s, then 3 s, then 8 s) runs to its end in one advance(12000). Wall time moves
// with it.
class ManualClock : public Clock {
public:
    explicit ManualClock(std::int64_t startMs = 1'000'000,
                         std::int64_t wallStartMs = 1'700'000'000'000);
    ~ManualClock() override;

    std::int64_t nowMs() const override;
    std::int64_t wallNowMs() const override;
    std::unique_ptr<ClockTimer> startTimer(std::int64_t delayMs,
                                           std::function<void()> fire) override;

    // Moves time forward by `ms`, firing every timer that falls due on the way (also those
    // started by a callback during the advance). Returns how many fired.
    int advance(std::int64_t ms);
    // Jumps to the earliest pending timer and fires it with everything due at that instant;
    // returns false when none is pending.
    bool advanceToNext();
    // Pending timers, as delays from now, earliest first.
    std::vector<std::int64_t> pendingDelays() const;
    int pendingCount() const;

private:
    struct State;
    class Timer;
    std::shared_ptr<State> _state;
};

// Wall time through the current clock.
std::int64_t wallNowMs();
// Monotonic time through the current clock.
std::int64_t monotonicNowMs();

}  // namespace zorv
