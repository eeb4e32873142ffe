/*
 * Advances one axis's STEP signal by half a period per call and composes the word for both axes,
 * leaving the port write to the caller. The member pointers in AxisFields let one halfStep serve X
 * and Y.
 */
#include "controller/axis_stepping.h"

#include "controller/port_io.h"

namespace {

struct AxisFields {
    std::int32_t MotionState::*phase;
    std::int32_t MotionState::*ticks;
    std::int32_t MotionState::*steps;
    std::int32_t MotionState::*stepBit;
    std::uint16_t stepHigh;
};

constexpr AxisFields kX{&MotionState::xPhase, &MotionState::xTicks, &MotionState::xSteps, &MotionState::xStepBit,
                        port::kXStep};
constexpr AxisFields kY{&MotionState::yPhase, &MotionState::yTicks, &MotionState::ySteps, &MotionState::yStepBit,
                        port::kYStep};

bool halfStep(MotionState &s, const AxisFields &axis) {
    s.*axis.phase += 1;
    s.*axis.ticks += 1;
    if (s.*axis.phase == 1) {
        s.*axis.stepBit = axis.stepHigh; // rising half
    } else {
        s.*axis.stepBit = 0; // falling half: the driver takes the step here
        s.*axis.phase = 0;
    }
    s.outData = dataWord(s);
    // An equality test after the increment: a move of N steps is 2N ticks.
    if (s.*axis.ticks == 2 * s.*axis.steps) {
        // From zeroed counters, 3 steps finish on tick 6, a falling half, so phase and STEP level
        // are already 0 and the next move can start cleanly.
        s.*axis.ticks = 0;
        return true;
    }
    return false;
}

} // namespace

// The mask drops any bit outside the data lines.
std::uint16_t dataWord(const MotionState &s) {
    return static_cast<std::uint16_t>((s.xStepBit | s.xDirBit | s.yStepBit | s.yDirBit) & port::kDataLines);
}

bool xHalfStep(MotionState &state) { return halfStep(state, kX); }
bool yHalfStep(MotionState &state) { return halfStep(state, kY); }
