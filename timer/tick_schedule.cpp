#include "timer/tick_schedule.h"

namespace {

TickSchedule::TimePoint after(TickSchedule::TimePoint start, std::uint16_t intervalMs) {
    return start + std::chrono::milliseconds(intervalMs);
}

} // namespace

TickSchedule::TickSchedule(TimePoint created) : deadline_(after(created, kDefaultIntervalMs)) {}

void TickSchedule::setEnabled(bool enabled, TimePoint now) {
    if (enabled == enabled_) return;
    enabled_ = enabled;
    takeBackEarlyTickIfStopped(now);
    startWaitIfIdle(now);
}

void TickSchedule::setIntervalMs(std::uint16_t intervalMs, TimePoint now) {
    if (intervalMs == intervalMs_) return;
    intervalMs_ = intervalMs;
    takeBackEarlyTickIfStopped(now);
    startWaitIfIdle(now);
}

void TickSchedule::setHasHandler(bool hasHandler, TimePoint now) {
    if (hasHandler == hasHandler_) return;
    hasHandler_ = hasHandler;
    takeBackEarlyTickIfStopped(now);
    startWaitIfIdle(now);
}

std::optional<TickSchedule::TimePoint> TickSchedule::handOverAt() const {
    if (!running() || !waiting_ || handedOver_) return std::nullopt;
    return deadline_;
}

bool TickSchedule::handOverIfDue(TimePoint now, std::chrono::nanoseconds lead) {
    const std::optional<TimePoint> at = handOverAt();
    if (!at || now + lead < *at) return false;
    waiting_ = false;
    handedOver_ = true;
    return true;
}

void TickSchedule::handlerReturned(TimePoint now) {
    if (!handedOver_) return;
    handedOver_ = false;
    // A timer stopped while its tick was out (by its own handler or from
    // elsewhere) has had its last tick; it starts afresh when started again.
    waiting_ = running();
    if (waiting_) deadline_ = after(now, intervalMs_);
}

// The wait of an early tick has not ended yet: stopped before its deadline,
// it is frozen with that deadline like any other wait.
void TickSchedule::takeBackEarlyTickIfStopped(TimePoint now) {
    if (handedOver_ && !running() && now < deadline_) {
        handedOver_ = false;
        waiting_ = true;
    }
}

// A frozen wait is still in progress and keeps its deadline, so only a timer
// with no wait at all, and no tick out, begins a new one here.
void TickSchedule::startWaitIfIdle(TimePoint now) {
    if (!running() || waiting_ || handedOver_) return;
    waiting_ = true;
    deadline_ = after(now, intervalMs_);
}
