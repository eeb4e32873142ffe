#pragma once
// The threaded timer's state machine, without threads or clocks of its own:
// every call is given the current time, so tests can drive it tick by tick.
//
// A timer runs while it is enabled, its interval is above 0 and it has a
// handler. Its life is a sequence of waits, each ending in one tick that is
// handed to the main thread:
//   - the first wait, of 1000 ms, begins at construction, whatever the
//     settings applied afterwards;
//   - stopping the timer (disable, interval 0, no handler) freezes the wait in
//     progress: its deadline stays, and when the timer runs again the wait
//     ends at that original deadline, at once if it has passed;
//   - a handed-over tick is delivered even if the timer is stopped before
//     the main thread gets to it, and no tick follows it;
//   - when the handler returns, the next wait begins at that moment if the
//     timer still runs (deadline = return time + Interval, an absolute
//     deadline, so lateness of one wait never accumulates); if it does not
//     run, no wait is in progress, and the next start begins a full new wait;
//   - a changed Interval applies from the next wait (the wait in progress
//     keeps its deadline); setting a value equal to the current one changes
//     nothing.
//
// A tick may be handed over early, up to a lead before its deadline, so that
// the main thread is ready when the deadline comes; its handler still starts
// no sooner than the deadline (handlerStartsAt()). Until that deadline an
// early tick counts as not handed over for stopping: a stop before it takes
// the tick back and freezes the wait as usual, exactly as if the hand-over
// had waited for the deadline.
//
// Thread safety: none; the owner serialises calls (the threaded timer holds
// its lock around them). Never blocks, allocates or reads a clock.

#include "controller/monotonic_clock.h"

#include <chrono>
#include <cstdint>
#include <optional>

class TickSchedule {
public:
    using Clock = MonotonicClock;
    using TimePoint = Clock::time_point;

    static constexpr std::uint16_t kDefaultIntervalMs = 1000;

    explicit TickSchedule(TimePoint created);

    void setEnabled(bool enabled, TimePoint now);
    void setIntervalMs(std::uint16_t intervalMs, TimePoint now);
    void setHasHandler(bool hasHandler, TimePoint now);

    bool enabled() const { return enabled_; }
    std::uint16_t intervalMs() const { return intervalMs_; }
    bool hasHandler() const { return hasHandler_; }
    bool running() const { return enabled_ && intervalMs_ > 0 && hasHandler_; }

    // When the wait in progress hands over its tick; empty while the timer
    // does not run, no wait is in progress, or a tick is already handed over.
    std::optional<TimePoint> handOverAt() const;

    // The worker's step: if a tick is due at `now` + `lead`, marks it handed
    // over and returns true. The wait ends with it.
    bool handOverIfDue(TimePoint now, std::chrono::nanoseconds lead = {});
    bool tickHandedOver() const { return handedOver_; }
    // The earliest start of the handed-over tick's handler: its wait's
    // deadline. Meaningful while tickHandedOver().
    TimePoint handlerStartsAt() const { return deadline_; }

    // The main thread's step after the handler of a handed-over tick returned
    // (or would have run, had there been a handler).
    void handlerReturned(TimePoint now);

private:
    void startWaitIfIdle(TimePoint now);
    void takeBackEarlyTickIfStopped(TimePoint now);

    bool enabled_ = true;
    std::uint16_t intervalMs_ = kDefaultIntervalMs;
    bool hasHandler_ = false;
    bool waiting_ = true;     // a wait is in progress (possibly frozen)
    TimePoint deadline_;      // of the wait in progress
    bool handedOver_ = false; // a tick is on its way to, or in, the handler
};
