#pragma once
// The one clock that times ticks, port writes and the bench's figures:
// CLOCK_MONOTONIC. It never steps with the wall clock (NTP, a user setting
// the date), and the kernel's timerfd and clock_nanosleep deadlines that the
// timers and the bench's reference threads sleep to run on it too, so a time
// read here and a deadline armed there compare directly.
//
// Two views of the same clock: nanoseconds as a plain integer, and a
// std::chrono clock for time points and durations. libstdc++'s steady_clock
// reads CLOCK_MONOTONIC on Linux, so its time_since_epoch() is the same count
// as monotonicNowNs() and what a TFD_TIMER_ABSTIME deadline takes.
//
// Thread safety: callable from any thread. Never allocates, blocks or takes
// a lock (a vDSO read, no system call on x86-64), so the tick path may use it.

#include <time.h>

#include <chrono>
#include <cstdint>

using MonotonicClock = std::chrono::steady_clock;
static_assert(MonotonicClock::is_steady);

// Nanoseconds on CLOCK_MONOTONIC, from an arbitrary origin (about the boot).
inline std::int64_t monotonicNowNs() noexcept {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}
