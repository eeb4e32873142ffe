#pragma once
// HandOverLead: how early a real-time timer's worker hands its tick over, so
// that the main thread is ready, spinning, when the deadline comes.
//
// The lead has to cover two delays: the worker's wake-up lateness (its wait
// ends, then the kernel runs it: tens of µs on a quiet machine, hundreds on
// a virtual machine with idle vCPUs) and the hand-over to the main thread
// (doorbell to the main thread's first look). Every microsecond of lead
// beyond them is spent spinning. So the lead follows the machine:
//
//   lead = p50 of the recent wake-up lateness + p50 of the recent hand-overs
//          + kMargin, within [kShortest, kLongest] and at most a quarter of
//          the interval
//
// The middle of each, not a high quantile: aimed at the median, the handler
// starts at its deadline on about half the ticks and a few µs after it on
// most of the rest, which no driver can tell from on time, while every µs of
// lead that covers the upper tail is spun on every tick. What the spin
// costs the main thread, and the lateness it buys, is measured by
// `make bench` (its --profile; bench/README.md).
// The far tail (the host stealing the vCPU) no lead could cover anyway. The
// median of the hand-over, as its tail is mostly the main thread busy with
// another handler (two axes due together), which no lead can win back and
// which would otherwise drive every lead to kLongest. Until kWarmUp ticks
// are seen the lead is kInitial. Old samples leave after kWindow ticks.
//
// Pure: given the samples, never reads a clock, never allocates. The
// medians are kept up to date in addTick(); lead() only clamps.
// The handler never starts before its deadline whatever the lead
// (TickSchedule).
//
// Thread safety: none; the threaded timer holds its lock around every call.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>

class HandOverLead {
public:
    using Duration = std::chrono::nanoseconds;

    static constexpr Duration kInitial = std::chrono::microseconds(200);
    static constexpr Duration kShortest = std::chrono::microseconds(30);
    static constexpr Duration kLongest = std::chrono::microseconds(500);
    static constexpr Duration kMargin = std::chrono::microseconds(10);
    static constexpr std::size_t kWindow = 64;
    static constexpr std::size_t kWarmUp = 16;

    // One tick: how long after its planned hand-over the worker woke (0 if
    // on time), and how long from that wake-up to the main thread's first
    // look at the tick. Negative values count as 0.
    void addTick(Duration wakeLateness, Duration handOver);

    // The lead for the next wait of a timer of `intervalMs`.
    Duration lead(std::uint16_t intervalMs) const;

private:
    // The last kWindow samples of one delay (ns), by age and sorted: a tick
    // moves one sample in and one out, and the median is read off the
    // sorted copy, where a selection would copy and partition the window.
    struct Window {
        std::array<std::int64_t, kWindow> byAge{};
        std::array<std::int64_t, kWindow> sorted{}; // the first `count`
        std::size_t next = 0;                       // in byAge: the oldest sample once full
        std::size_t count = 0;                      // saturates at kWindow
        void add(std::int64_t value);
        // Nearest rank, rounding down: of 64 samples, the 32nd smallest.
        std::int64_t median() const { return sorted[(count - 1) / 2]; }
    };
    Window wake_;
    Window handOver_;
    Duration wanted_ = kInitial; // before the bounds, worked out by addTick()
};
