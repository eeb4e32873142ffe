#pragma once
// The status poll: what to read and how to show it.
//
// Pure functions; callable from any thread.

#include "controller/motion_state.h"

#include <cstdint>
#include <string>

// The status register's address for the current base, as a 16-bit port number.
std::uint16_t statusPortOf(const MotionState &state);

// Polls wait for the first reset to set a base address: before it the address
// is 0, and a read there would show a byte from no parallel port at all.
bool statusPollAllowed(const MotionState &state);

// The status byte as shown: plain decimal, 0..255, never signed.
std::string statusText(std::int32_t inData);
