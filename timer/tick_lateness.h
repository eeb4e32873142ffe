#pragma once
// How late a timer's ticks came during one move, as the timer itself saw
// them: for each tick whose wait ran whole (the worker slept to the moment
// it planned), the time from its deadline to its handler's start; and for
// every tick, when its handler started. Kept on the main thread as the
// ticks are delivered, in storage of fixed size made with the timer: the
// tick path neither allocates nor locks here.
//
// A move's first tick usually ends a wait that was frozen while the timer
// stood (it comes at once, long after its deadline): it counts for the
// move's duration but not as late.
//
// Thread safety: main thread only, like the handlers.

#include "controller/monotonic_clock.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

class TickLateness {
public:
    using TimePoint = MonotonicClock::time_point;
    // A move of 1000 steps at most is 2002 ticks; a longer run keeps its
    // last kCapacity latenesses.
    static constexpr std::size_t kCapacity = 4096;

    void clear();
    // One delivered tick: it started at `started`; `lateness` when its wait
    // ran whole.
    void tick(TimePoint started, std::optional<std::chrono::nanoseconds> lateness) noexcept;

    std::size_t ticks() const { return ticks_; }
    std::size_t timed() const { return timed_ < kCapacity ? timed_ : kCapacity; }

    struct Summary {
        std::size_t ticks = 0;          // every tick delivered
        std::size_t timed = 0;          // those whose lateness counts
        std::int64_t worstUs = 0;       // the latest of them
        std::int64_t p99Us = 0;         // the 99th percentile (the worst where fewer than 100)
        std::int64_t firstToLastUs = 0; // from the first handler's start to the last one's
    };
    // Allocates: for the end of a move, never for a tick.
    Summary summary() const;

private:
    std::array<std::int32_t, kCapacity> latenessUs_{};
    std::size_t timed_ = 0; // written so far; the ring holds the last kCapacity
    std::size_t ticks_ = 0;
    TimePoint first_{}, last_{};
};

// What the ticks did to a move of `ticks` ticks `periodMs` apart: how much
// longer (or shorter) it took than planned, in per cent of the plan, from
// the first tick to the last. nullopt for fewer than two ticks.
std::optional<double> moveLengthenedPercent(const TickLateness::Summary &summary, std::uint16_t periodMs);
