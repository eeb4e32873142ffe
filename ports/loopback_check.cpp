#include "ports/loopback_check.h"

#include <cstddef>

namespace {

constexpr std::size_t kLines = kLoopbackWiring.size();
constexpr std::size_t kPatterns = 2 * kLines;

constexpr std::uint8_t bitOf(std::size_t line) { return static_cast<std::uint8_t>(1u << line); }

// Pattern p < 5 raises line p alone; pattern 5 + q lowers line q alone.
constexpr std::uint8_t patternAt(std::size_t p) {
    return p < kLines ? bitOf(p) : static_cast<std::uint8_t>(kLoopbackDataLines & ~bitOf(p - kLines));
}

bool pinHigh(std::uint8_t status, const LoopbackWire &wire) {
    const bool bit = ((unsigned{status} >> wire.statusBit) & 1u) != 0;
    return wire.inverted ? !bit : bit;
}

LoopbackLine judge(const LoopbackWire &wire, const std::array<std::uint8_t, kPatterns> &statusRead) {
    LoopbackLine result;
    result.wire = wire;
    // Which walking ones raise the input, which walking zeros lower it.
    std::uint8_t raisedBy = 0;
    std::uint8_t loweredBy = 0;
    std::size_t highs = 0;
    for (std::size_t p = 0; p < kPatterns; ++p) {
        const bool high = pinHigh(statusRead[p], wire);
        if (high) ++highs;
        if (p < kLines && high) raisedBy |= bitOf(p);
        if (p >= kLines && !high) loweredBy |= bitOf(p - kLines);
    }
    const std::uint8_t own = bitOf(wire.dataBit);
    const std::uint8_t followed = raisedBy | loweredBy;
    auto several = [](std::uint8_t mask) { return (mask & (mask - 1)) != 0; };
    if (highs == kPatterns) {
        result.state = LoopbackLineState::stuckHigh;
    } else if (highs == 0) {
        result.state = LoopbackLineState::stuckLow;
    } else if (raisedBy == own && loweredBy == own) {
        result.state = LoopbackLineState::answers;
    } else if ((raisedBy == loweredBy && !several(raisedBy)) || (raisedBy == 0 && several(loweredBy)) ||
               (loweredBy == 0 && several(raisedBy))) {
        // Shorted outputs read as one: the low one wins where a driver sinks
        // harder than it sources (all of them AND), the high one where it is
        // the other way round (OR); a crossed wire follows one other line.
        result.state = LoopbackLineState::joined;
        result.joinedWith = static_cast<std::uint8_t>(followed & ~own);
    } else {
        result.state = LoopbackLineState::unexplained;
    }
    return result;
}

} // namespace

LoopbackReport checkLoopback(PortBackend &port, std::uint16_t base, std::uint16_t lastWordWritten) {
    LoopbackReport report;
    report.base = base;
    const auto kept = static_cast<std::uint16_t>(lastWordWritten & ~std::uint16_t{kLoopbackDataLines});
    const auto status = static_cast<std::uint16_t>(base + port::kStatusOffset);
    for (std::size_t p = 0; p < kPatterns; ++p) {
        port.write16(base, static_cast<std::uint16_t>(kept | patternAt(p)));
        // The first read gives the cable and the inputs' pull-ups one more
        // bus cycle (about a microsecond on a port's ISA timing) to settle.
        (void)port.read8(status);
        report.statusRead[p] = port.read8(status);
    }
    port.write16(base, lastWordWritten);

    for (std::size_t line = 0; line < kLines; ++line) {
        report.lines[line] = judge(kLoopbackWiring[line], report.statusRead);
        const LoopbackLineState state = report.lines[line].state;
        if (state != LoopbackLineState::stuckHigh && state != LoopbackLineState::stuckLow) report.plugFitted = true;
    }
    return report;
}
