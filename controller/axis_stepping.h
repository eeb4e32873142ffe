#pragma once
// Half a step of one axis per tick of its timer.
//
//   tick:      1    2    3    4    5    6          (one step = two ticks)
//              _____      _____      _____
//   STEP  ____|     |____|     |____|     |____    rising on odd ticks,
//                                                  falling (the step) on even
//   DIR   ==== constant for the whole move =====   written with every tick
//
// A driver steps on the falling edge here, so the move of N steps is exactly
// 2N ticks and ends with the STEP line low. (A driver wired to step on the
// rising edge gets the STEP lines inverted at the port, not here:
// TForm1::setStepInverted.)
//
// Every word carries all four lines (both axes' STEP and DIR fields), so a
// tick of one axis never disturbs the other axis's DIR line: a DIR line that
// changed in the same word as a STEP edge would give the driver no setup time.
//
// Thread safety: main thread only (it works on the one MotionState).

#include "controller/motion_state.h"

#include <cstdint>

// The data word for the current line levels of both axes.
std::uint16_t dataWord(const MotionState &state);

// Advances X (or Y) by half a step: counts the tick, sets the axis's STEP
// level, and composes outData. Returns true when this tick completed the
// move (the tick count then restarts at 0). Writes nothing to any port.
bool xHalfStep(MotionState &state);
bool yHalfStep(MotionState &state);
