#pragma once
// The controller's whole memory: one record, read and written directly by
// the main window's handlers.
//
// Step and direction fields hold the bit's weight in the data word (0 or 1,
// 2, 4, 8), not a flag, so a data word is the OR of fields.
//
// Thread safety: main thread only. Every handler, timer ticks included, runs
// there one at a time, so the record needs no lock.

#include <cstdint>

struct MotionState {
    std::int32_t inData;      // last status byte read (0..255)
    std::int32_t portAddress; // base I/O address; data = base, status = base + 1
    std::int32_t yTicks;      // Y ticks since its move began
    std::int32_t xTicks;      // X ticks since its move began
    std::int32_t xSteps;      // X steps the current move makes
    std::int32_t ySteps;      // Y steps the current move makes
    std::int32_t xPeriod;     // ms between X ticks, as handed to the X timer
    std::int32_t yPeriod;     // ms between Y ticks
    std::int32_t xStepBit;    // X STEP level in the data word: 1 or 0
    std::int32_t yStepBit;    // Y STEP level: 4 or 0
    std::int32_t xDirBit;     // X DIR: 2 clockwise, 0 counter-clockwise
    std::int32_t yDirBit;     // Y DIR: 8 clockwise, 0 counter-clockwise
    std::int32_t outData;     // the word last composed for and written to the data port
    std::int32_t yPhase;      // Y half-step phase: 0 before a rising tick, 1 after
    std::int32_t xPhase;      // X half-step phase
    double xInterval;         // X tick interval in ms as planned, before rounding
    double yInterval;         // Y tick interval in ms as planned
    double speedFactor;       // multiplier of the 10 ms base interval of two-axis moves
};

// The one instance, with static lifetime: all zeros when the program starts,
// given its working defaults by the window's first activation.
extern MotionState motionState;
