#include "tests/reliability/controller_model.h"

#include <cmath>
#include <limits>

namespace model {

namespace {

// The four data lines' weights, as wired (bit 0 X STEP ... bit 3 Y DIR).
constexpr std::int32_t kXStepHigh = 1, kXCw = 2, kYStepHigh = 4, kYCw = 8;
constexpr int kMaxCount = 1000;

// A double's significand has 53 bits and 10 = 5 x 2 adds at most 3, so the
// product of a double and 10 is exact in a long double of 57 bits or more.
static_assert(std::numeric_limits<long double>::digits >= 57);

std::size_t index(Timer t) { return static_cast<std::size_t>(t); }

} // namespace

ControllerModel::ControllerModel()
    // The axis timers are switched off with interval 1 as the window makes
    // them, the status poll runs every 200 ms; all their first waits end a
    // second after they were made.
    : timers_{{false, 1}, {false, 1}, {true, 200}} {}

std::string ControllerModel::intervalText(double intervalMs) {
    const long double tenths = static_cast<long double>(intervalMs) * 10.0L; // exact
    const long double whole = std::floor(tenths);
    const long double fraction = tenths - whole; // exact: only low bits remain
    const long long rounded = static_cast<long long>(whole) + (fraction >= 0.5L ? 1 : 0);
    std::string text = std::to_string(rounded / 10) + "." + std::to_string(rounded % 10);
    if (text.size() < 7) text.insert(0, 7 - text.size(), ' ');
    return text;
}

// --- Operator actions ---------------------------------------------------------

void ControllerModel::activate() {
    if (activated_) return; // only the first activation resets
    activated_ = true;
    yPhase = 0;
    xPhase = 0;
    portAddress = 0x378;
    xTicks = 0;
    yTicks = 0;
    xStepBit = kXStepHigh;
    yStepBit = kYStepHigh;
    xDirBit = kXCw;
    yDirBit = kYCw;
    speedFactor = 1.0;
}

void ControllerModel::press(Axis axis, bool up) {
    int &n = axis == Axis::X ? xCount_ : yCount_;
    if (up && n < kMaxCount) ++n;
    if (!up && n > 0) --n;
}

void ControllerModel::select(Direction direction) {
    const bool xAxis = direction == Direction::XCw || direction == Direction::XCcw;
    const bool cw = direction == Direction::XCw || direction == Direction::YCw;
    if (!(xAxis ? xGroupEnabled_ : yGroupEnabled_)) return; // cannot be clicked
    Selected &selected = xAxis ? xSelected_ : ySelected_;
    const Selected wanted = cw ? Selected::Cw : Selected::Ccw;
    if (selected == wanted) return; // already selected: no handler
    selected = wanted;
    if (xAxis)
        xDirBit = cw ? kXCw : 0;
    else
        yDirBit = cw ? kYCw : 0;
}

void ControllerModel::choosePort(std::uint16_t base) { portAddress = base; }

void ControllerModel::chooseSpeed(Speed speed) {
    switch (speed) {
    case Speed::High: speedFactor = 1.2; break;
    case Speed::Medium: speedFactor = 1.6; break;
    case Speed::Slow: speedFactor = 2.0; break;
    }
}

void ControllerModel::run() {
    yPhase = 0;
    xPhase = 0;
    xTicks = 0;
    yTicks = 0;
    xSteps = xCount_;
    ySteps = yCount_;
    if (xSteps == 0 && ySteps == 0) {
        xInterval = 0.0;
        yInterval = 0.0;
    } else if (xSteps == 0) {
        xInterval = 0.0;
        yInterval = 10.0;
    } else if (ySteps == 0) {
        xInterval = 10.0;
        yInterval = 0.0;
    } else {
        // The formula evaluated in doubles as written: the display rounds
        // that double's exact value.
        const double base = 10.0 * speedFactor;
        const double x = xSteps, y = ySteps;
        xInterval = base * std::sqrt((y / x) * (y / x) + 1.0);
        yInterval = base * std::sqrt((x / y) * (x / y) + 1.0);
    }
    const auto show = [](double interval, std::string &label, std::int32_t &period) {
        const std::string text = intervalText(interval);
        label = text.substr(0, 5);
        period = std::stoi(label) + (text[6] >= '5' ? 1 : 0);
    };
    show(xInterval, label1_, xPeriod);
    show(yInterval, label2_, yPeriod);
    xGroupEnabled_ = false;
    yGroupEnabled_ = false;
    setInterval(Timer::X, static_cast<std::uint16_t>(xPeriod));
    setInterval(Timer::Y, static_cast<std::uint16_t>(yPeriod));
    setEnabled(Timer::X, true);
    setEnabled(Timer::Y, true);
}

// --- The world ----------------------------------------------------------------

void ControllerModel::setStatusInput(std::uint8_t status) { statusInput_ = status; }

void ControllerModel::advance(std::int64_t ms) { nowMs_ += ms; }

bool ControllerModel::handOver(Timer t) {
    TimerModel &m = timer(t);
    // A stopped timer's wait is frozen; a tick out blocks the next.
    if (!m.runs() || m.phase != TimerModel::Phase::Waiting || nowMs_ < m.deadlineMs) return false;
    m.phase = TimerModel::Phase::TickOut;
    return true;
}

bool ControllerModel::deliver(Timer t) {
    if (timer(t).phase != TimerModel::Phase::TickOut) return false;
    // Delivered even if the timer was stopped since it was handed over.
    switch (t) {
    case Timer::X: axisTick(Axis::X); break;
    case Timer::Y: axisTick(Axis::Y); break;
    case Timer::Status: statusPoll(); break;
    }
    TimerModel &m = timer(t);
    if (m.runs()) {
        m.phase = TimerModel::Phase::Waiting;
        m.deadlineMs = nowMs_ + m.intervalMs;
    } else {
        m.phase = TimerModel::Phase::NoWait;
    }
    return true;
}

void ControllerModel::axisTick(Axis axis) {
    const bool x = axis == Axis::X;
    std::int32_t &phase = x ? xPhase : yPhase;
    std::int32_t &ticks = x ? xTicks : yTicks;
    std::int32_t &stepBit = x ? xStepBit : yStepBit;
    phase += 1;
    ticks += 1;
    if (phase == 1) {
        stepBit = x ? kXStepHigh : kYStepHigh;
    } else {
        stepBit = 0;
        phase = 0;
    }
    outData = xStepBit | xDirBit | yStepBit | yDirBit;
    accesses_.push_back({true, static_cast<std::uint16_t>(portAddress), static_cast<std::uint16_t>(outData)});
    if (ticks == 2 * (x ? xSteps : ySteps)) {
        setEnabled(x ? Timer::X : Timer::Y, false);
        ticks = 0;
        (x ? xGroupEnabled_ : yGroupEnabled_) = true;
    }
}

void ControllerModel::statusPoll() {
    if (portAddress == 0) return; // before the first reset: no base to read
    const auto address = static_cast<std::uint16_t>(portAddress + 1);
    accesses_.push_back({false, address, statusInput_});
    inData = (inData & ~0xFF) | statusInput_;
    label7_ = std::to_string(inData);
}

// --- Timers -------------------------------------------------------------------

ControllerModel::TimerModel &ControllerModel::timer(Timer t) { return timers_[index(t)]; }
const ControllerModel::TimerModel &ControllerModel::timer(Timer t) const { return timers_[index(t)]; }

// A timer that runs again after a stop resumes its frozen wait; only one
// with no wait at all (its last tick came while it was stopped) starts anew.
void ControllerModel::startWaitIfNone(TimerModel &m) {
    if (m.runs() && m.phase == TimerModel::Phase::NoWait) {
        m.phase = TimerModel::Phase::Waiting;
        m.deadlineMs = nowMs_ + m.intervalMs;
    }
}

void ControllerModel::setEnabled(Timer t, bool enabled) {
    TimerModel &m = timer(t);
    if (m.enabled == enabled) return;
    m.enabled = enabled;
    startWaitIfNone(m);
}

void ControllerModel::setInterval(Timer t, std::uint16_t intervalMs) {
    TimerModel &m = timer(t);
    if (m.intervalMs == intervalMs) return;
    m.intervalMs = intervalMs; // the wait in progress keeps its deadline
    startWaitIfNone(m);
}

// --- Queries ------------------------------------------------------------------

View ControllerModel::view() const {
    return View{std::to_string(xCount_), std::to_string(yCount_), label1_, label2_, label7_,
                xGroupEnabled_,          yGroupEnabled_};
}

bool ControllerModel::timerEnabled(Timer t) const { return timer(t).enabled; }
std::uint16_t ControllerModel::timerIntervalMs(Timer t) const { return timer(t).intervalMs; }

std::optional<std::int64_t> ControllerModel::handOverDueMs(Timer t) const {
    const TimerModel &m = timer(t);
    if (!m.runs() || m.phase != TimerModel::Phase::Waiting) return std::nullopt;
    return m.deadlineMs;
}

bool ControllerModel::tickOut(Timer t) const { return timer(t).phase == TimerModel::Phase::TickOut; }

int ControllerModel::count(Axis axis) const { return axis == Axis::X ? xCount_ : yCount_; }

} // namespace model
