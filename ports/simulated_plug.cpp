/*
 * Models the plug as masks over D0..D4. The parser turns a description into stuck and joined
 * masks, refusing the whole text at the first malformed part. The status function bends the
 * written data by those masks, then carries each resulting level along kLoopbackWiring to its
 * status bit. Neither keeps state between calls.
 */
#include "ports/simulated_plug.h"

#include "ports/loopback_check.h"

std::uint8_t statusThroughPlug(const SimulatedPlug &plug, std::uint8_t data, std::uint8_t unplugged) {
    std::uint8_t levels = data & kLoopbackDataLines;
    const std::uint8_t shorted = plug.joined & kLoopbackDataLines;
    // The mask test needs two or more shorted lines. With D0+D3 joined (0x09), data 0x01 has one
    // of them low, so both drop and levels become 0x00; data 0x09 passes unchanged.
    if ((shorted & (shorted - 1)) != 0 && (levels & shorted) != shorted) levels &= static_cast<std::uint8_t>(~shorted);
    // Applied after the short, so a stuck line does not pull its joined partners along. Clearing
    // last lets stuckLow win.
    levels = static_cast<std::uint8_t>((levels | plug.stuckHigh) & ~plug.stuckLow);
    auto status = static_cast<std::uint8_t>(unplugged & 0x07u);
    for (const LoopbackWire &wire : kLoopbackWiring) {
        const bool high = ((unsigned{levels} >> wire.dataBit) & 1u) != 0;
        // With data 0 and no faults, only the inverted D4 wire sets its bit, giving 0x80 plus the
        // kept low bits.
        if (high != wire.inverted) status |= static_cast<std::uint8_t>(1u << wire.statusBit);
    }
    return status;
}

namespace {

// "Dn" with n in 0..4, as a mask.
std::optional<std::uint8_t> lineMask(std::string_view word) {
    if (word.size() != 2 || word[0] != 'D' || word[1] < '0' || word[1] > '4') return std::nullopt;
    return static_cast<std::uint8_t>(1u << (word[1] - '0'));
}

} // namespace

std::optional<SimulatedPlug> parseSimulatedPlug(std::string_view text) {
    if (text == "good") return SimulatedPlug{};
    if (text.empty()) return std::nullopt;
    SimulatedPlug plug;
    while (!text.empty()) {
        const std::size_t comma = text.find(',');
        const std::string_view fault = text.substr(0, comma);
        text = comma == std::string_view::npos ? std::string_view{} : text.substr(comma + 1);
        // A trailing comma would otherwise end the loop as if the list were complete.
        if (comma != std::string_view::npos && text.empty()) return std::nullopt;
        const std::size_t equals = fault.find('=');
        if (equals == std::string_view::npos) return std::nullopt;
        const std::string_view kind = fault.substr(0, equals);
        std::string_view lines = fault.substr(equals + 1);
        if (kind == "stuck-high" || kind == "stuck-low") {
            const std::optional<std::uint8_t> mask = lineMask(lines);
            if (!mask) return std::nullopt;
            (kind == "stuck-high" ? plug.stuckHigh : plug.stuckLow) |= *mask;
        } else if (kind == "joined") {
            std::uint8_t mask = 0;
            while (true) {
                const std::size_t plus = lines.find('+');
                const std::optional<std::uint8_t> one = lineMask(lines.substr(0, plus));
                if (!one) return std::nullopt;
                mask |= *one;
                if (plus == std::string_view::npos) break;
                lines = lines.substr(plus + 1);
            }
            // Repeated lines collapse in the mask: "joined=D2+D2" gives 0x04, a single line, and
            // is refused.
            if ((mask & (mask - 1)) == 0) return std::nullopt;
            // Several joined faults merge into one group: D0+D1 and D3+D4 give 0x1B, a single
            // short of four lines.
            plug.joined |= mask;
        } else {
            return std::nullopt;
        }
    }
    return plug;
}
