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

// The status byte decoded line by line, for the status display's tool tip:
// each input with its DB-25 pin and the level at the pin, one per line, e.g.
//   Status 120 (0x78), the level at each pin:
//   ERROR, pin 15: high
//   ...
//   BUSY, pin 11: high (the port inverts BUSY: bit 7 reads 0)
// Allocates the text.
std::string statusLinesText(std::int32_t inData);
