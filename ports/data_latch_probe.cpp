#include "ports/data_latch_probe.h"

namespace {

// The four lines the drivers watch keep their level; the other four carry
// the patterns, each line high once and low once (the kernel's 0xAA, 0x55
// idea, on the upper half of the byte).
constexpr std::uint8_t kKeptLines = static_cast<std::uint8_t>(port::kDataLines);
constexpr std::uint8_t kPatterns[] = {0xA0, 0x50};

} // namespace

PortResult probeDataLatch(DataRegister &data) {
    const std::uint8_t before = data.read();
    const auto kept = static_cast<std::uint8_t>(before & kKeptLines);
    bool answers = true;
    // Both patterns always, so the lines are back at their level after the
    // same few accesses whatever the bus answers.
    for (std::uint8_t pattern : kPatterns) {
        const auto written = static_cast<std::uint8_t>(kept | pattern);
        data.write(written);
        answers = data.read() == written && answers;
    }
    data.write(before);
    return answers ? PortResult{} : PortResult{PortCode::notFound};
}
