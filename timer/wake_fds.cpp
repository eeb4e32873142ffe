/*
 * Wraps an eventfd and a timerfd so that one poll() sleeps until an armed time passes or another
 * thread rings. Rings add up in the eventfd's counter and one read clears them all, so several
 * changes before a wake-up cost a single pass.
 */
#include "timer/wake_fds.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>

TickDoorbell::TickDoorbell() : fd_(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {
    if (fd_ < 0) error_ = errno;
}

TickDoorbell::~TickDoorbell() {
    if (fd_ >= 0) close(fd_);
}

void TickDoorbell::ring() const {
    const std::uint64_t one = 1;
    while (write(fd_, &one, sizeof one) < 0 && errno == EINTR) {}
}

void TickDoorbell::silence() const {
    std::uint64_t count = 0;
    while (read(fd_, &count, sizeof count) < 0 && errno == EINTR) {}
}

WorkerWake::WorkerWake() : timer_(timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC)) {
    if (timer_ < 0) timerError_ = errno;
}

WorkerWake::~WorkerWake() {
    if (timer_ >= 0) close(timer_);
}

void WorkerWake::armAt(TickSchedule::TimePoint t) const {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
    itimerspec when{};
    // A time of 2.5 s since the clock's epoch splits into tv_sec 2 and tv_nsec 500000000;
    // timerfd_settime() rejects a tv_nsec of a full second or more.
    when.it_value.tv_sec = static_cast<time_t>(ns / 1000000000);
    when.it_value.tv_nsec = static_cast<long>(ns % 1000000000);
    timerfd_settime(timer_, TFD_TIMER_ABSTIME, &when, nullptr);
}

void WorkerWake::wait() const {
    pollfd fds[2] = {{timer_, POLLIN, 0}, {change_.fd(), POLLIN, 0}};
    if (poll(fds, 2, -1) <= 0) return; // EINTR: the caller looks again
    if (fds[0].revents & POLLIN) {
        std::uint64_t expiries = 0;
        (void)!read(timer_, &expiries, sizeof expiries);
    }
    // Checked even after an expiry, as one poll() can report both; a ring left uncleared would end
    // the next wait at once.
    if (fds[1].revents & POLLIN) change_.silence();
}
