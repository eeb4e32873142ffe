#include "controller/status_monitor.h"

#include "controller/port_io.h"

std::uint16_t statusPortOf(const MotionState &state) {
    return static_cast<std::uint16_t>(static_cast<std::uint16_t>(state.portAddress) +
                                      port::kStatusOffset);
}

bool statusPollAllowed(const MotionState &state) { return state.portAddress != 0; }

std::string statusText(std::int32_t inData) { return std::to_string(inData & 0xFF); }
