#include "ports/simulated_table.h"

#include <ctime>

namespace {

std::int64_t monotonicNowNs() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

// One axis's share of a data word change: a step happens when STEP goes from
// high to low, and the direction line is read from the word that ends the
// pulse, as a step/direction driver latches it on that edge.
std::int64_t stepOf(std::uint16_t before, std::uint16_t after, std::uint16_t stepLine,
                    std::uint16_t dirLine) {
    const bool falling = (before & stepLine) != 0 && (after & stepLine) == 0;
    if (!falling) return 0;
    return (after & dirLine) != 0 ? 1 : -1;
}

} // namespace

SimulatedTable::SimulatedTable(std::uint16_t base, std::size_t recordCapacity)
    : base_(base), ring_(recordCapacity) {}

void SimulatedTable::write16(std::uint16_t port, std::uint16_t value) {
    if (!ring_.empty()) ring_[total_ % ring_.size()] = Write{monotonicNowNs(), port, value};
    ++total_;

    if (port != base_) return;
    x_ += stepOf(data_, value, port::kXStep, port::kXDir);
    y_ += stepOf(data_, value, port::kYStep, port::kYDir);
    data_ = value;
}

std::uint8_t SimulatedTable::read8(std::uint16_t port) {
    if (port == base_ + port::kStatusOffset) return status_;
    // The data latch reads back on a real port; the high byte of a word never
    // reached it.
    if (port == base_ + port::kDataOffset) return static_cast<std::uint8_t>(data_ & 0xFFu);
    return 0xFF;
}

PortReport SimulatedTable::report(std::uint16_t base) {
    (void)base;
    PortReport result;
    result.backend = "simulated";
    result.simulated = true;
    result.table = PortReport::Position{x_, y_};
    return result;
}

std::vector<SimulatedTable::Write> SimulatedTable::writes() const {
    std::vector<Write> inOrder;
    if (ring_.empty()) return inOrder;
    const std::size_t kept = total_ < ring_.size() ? total_ : ring_.size();
    inOrder.reserve(kept);
    // The oldest kept write sits where the next one will go once the ring
    // has wrapped, and at slot 0 before that.
    const std::size_t oldest = total_ - kept;
    for (std::size_t i = 0; i < kept; ++i) inOrder.push_back(ring_[(oldest + i) % ring_.size()]);
    return inOrder;
}

void SimulatedTable::clearRecord() { total_ = 0; }
