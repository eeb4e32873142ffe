#include "platform/tick_schedule.h"

namespace {

TickSchedule::TimePoint after(TickSchedule::TimePoint start, std::uint16_t intervalMs) {
    return start + std::chrono::milliseconds(intervalMs);
}

} // namespace

TickSchedule::TickSchedule(TimePoint created) : deadline_(after(created, kDefaultIntervalMs)) {}

void TickSchedule::setEnabled(bool enabled, TimePoint now) {
    if (enabled == enabled_)
        return;
    enabled_ = enabled;
    startWaitIfIdle(now);
}

void TickSchedule::setIntervalMs(std::uint16_t intervalMs, TimePoint now) {
    if (intervalMs == intervalMs_)
        return;
    intervalMs_ = intervalMs;
    startWaitIfIdle(now);
}

void TickSchedule::setHasHandler(bool hasHandler, TimePoint now) {
    if (hasHandler == hasHandler_)
        return;
    hasHandler_ = hasHandler;
    startWaitIfIdle(now);
}

std::optional<TickSchedule::TimePoint> TickSchedule::handOverAt() const {
    if (!running() || !waiting_ || handedOver_)
        return std::nullopt;
    return deadline_;
}

bool TickSchedule::handOverIfDue(TimePoint now) {
    const std::optional<TimePoint> at = handOverAt();
    if (!at || now < *at)
        return false;
    waiting_ = false;
    handedOver_ = true;
    return true;
}

void TickSchedule::handlerReturned(TimePoint now) {
    if (!handedOver_)
        return;
    handedOver_ = false;
    // A timer stopped while its tick was out (by its own handler or from
    // elsewhere) has had its last tick; it starts afresh when started again.
    waiting_ = running();
    if (waiting_)
        deadline_ = after(now, intervalMs_);
}

// A frozen wait is still in progress and keeps its deadline, so only a timer
// with no wait at all, and no tick out, begins a new one here.
void TickSchedule::startWaitIfIdle(TimePoint now) {
    if (!running() || waiting_ || handedOver_)
        return;
    waiting_ = true;
    deadline_ = after(now, intervalMs_);
}
