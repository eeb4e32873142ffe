#pragma once
// A reference model of the whole controller as the operator and the port see
// it: the window's controls, its motion record and its three timers, written
// from the described behaviour of the program and sharing no code with it.
//
// It is event driven: the operator's actions, the status byte the port
// answers, the passing of time and the two steps of every timer tick (the
// worker handing the tick over, the main thread delivering it) are applied
// one at a time, in any order the real event loop could produce. After each
// it predicts every port access made (data words with their address, status
// reads with theirs), the texts of the counts, the interval displays and the
// status display, and whether each direction group is usable.
//
// Time is whole milliseconds since the window and its timers were made.
//
// Thread safety: none; one test drives one model.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace model {

enum class Axis { X, Y };
enum class Timer { X, Y, Status }; // ThreadedTimer1, ThreadedTimer2, ThreadedTimer3
enum class Direction { XCw, XCcw, YCw, YCcw };
enum class Speed { High, Medium, Slow };

struct Access {
    bool isWrite = false;
    std::uint16_t address = 0;
    std::uint16_t value = 0; // the word written, or the byte a read returned
    bool operator==(const Access &) const = default;
};

struct View {
    std::string edit1, edit2;   // the entered counts
    std::string label1, label2; // interval displays
    std::string label7;         // status display
    bool xGroupEnabled = true;
    bool yGroupEnabled = true;
    bool operator==(const View &) const = default;
};

class ControllerModel {
public:
    // The program just started: every field 0, the window and its timers
    // just made (at time 0), nothing shown yet.
    ControllerModel();

    // Operator actions.
    void activate();                  // the window becomes active: the first time resets
    void press(Axis axis, bool up);   // one arrow press of a count entry
    void select(Direction direction); // a click on a direction radio button
    void choosePort(std::uint16_t base);
    void chooseSpeed(Speed speed);
    void run();

    // The world.
    void setStatusInput(std::uint8_t status); // what the status register reads from now on
    void advance(std::int64_t ms);
    bool handOver(Timer timer); // the worker's step now; true if a tick was handed over
    bool deliver(Timer timer);  // the main thread's step; true if a handler ran

    // Predictions and what a scenario generator may steer by.
    const std::vector<Access> &accesses() const { return accesses_; }
    View view() const;
    std::int64_t nowMs() const { return nowMs_; }
    bool timerEnabled(Timer timer) const;
    std::uint16_t timerIntervalMs(Timer timer) const;
    // When the timer's wait in progress ends, if it runs and has a wait.
    std::optional<std::int64_t> handOverDueMs(Timer timer) const;
    bool tickOut(Timer timer) const;
    int count(Axis axis) const;
    bool activated() const { return activated_; }

    // The interval's display text: one decimal, rounded half up on the
    // double's exact value, right-aligned in 7 characters.
    static std::string intervalText(double intervalMs);

private:
    struct TimerModel {
        bool enabled;
        std::uint16_t intervalMs;
        enum class Phase { Waiting, TickOut, NoWait } phase = Phase::Waiting;
        std::int64_t deadlineMs = 1000; // the first wait, from the making of the timer
        bool runs() const { return enabled && intervalMs > 0; }
    };
    enum class Selected { None, Cw, Ccw };

    TimerModel &timer(Timer t);
    const TimerModel &timer(Timer t) const;
    void setEnabled(Timer t, bool enabled);
    void setInterval(Timer t, std::uint16_t intervalMs);
    void startWaitIfNone(TimerModel &t);
    void axisTick(Axis axis);
    void statusPoll();

    std::int64_t nowMs_ = 0;
    TimerModel timers_[3];
    std::uint8_t statusInput_ = 0x78;
    bool activated_ = false;
    std::vector<Access> accesses_;

    // The controller's record, named as the behaviour names it.
    std::int32_t inData = 0, portAddress = 0, yTicks = 0, xTicks = 0, xSteps = 0, ySteps = 0, xPeriod = 0, yPeriod = 0,
                 xStepBit = 0, yStepBit = 0, xDirBit = 0, yDirBit = 0, outData = 0, yPhase = 0, xPhase = 0;
    double xInterval = 0.0, yInterval = 0.0, speedFactor = 0.0;

    // The controls.
    int xCount_ = 0, yCount_ = 0;
    std::string label1_ = "0", label2_ = "0", label7_;
    bool xGroupEnabled_ = true, yGroupEnabled_ = true;
    Selected xSelected_ = Selected::None, ySelected_ = Selected::None;
};

} // namespace model
