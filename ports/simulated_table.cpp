#include "ports/simulated_table.h"

#include "controller/monotonic_clock.h"

SimulatedTable::SimulatedTable(std::uint16_t base, std::size_t recordCapacity) : base_(base), ring_(recordCapacity) {}

void SimulatedTable::write16(std::uint16_t port, std::uint16_t value) {
    if (!ring_.empty()) ring_[total_ % ring_.size()] = Write{monotonicNowNs(), port, value};
    ++total_;

    if (port != base_) return;
    if (plug_)
        position_.lines = value;
    else
        position_.follow(value, edge_);
}

std::uint8_t SimulatedTable::read8(std::uint16_t port) {
    if (port == base_ + port::kStatusOffset)
        return plug_ ? statusThroughPlug(*plug_, static_cast<std::uint8_t>(position_.lines & 0xFFu), status())
                     : status();
    // The data latch reads back on a real port; the high byte of a word never
    // reached it.
    if (port == base_ + port::kDataOffset) return static_cast<std::uint8_t>(position_.lines & 0xFFu);
    return 0xFF;
}

PortReport SimulatedTable::report(std::uint16_t base) {
    (void)base;
    PortReport result;
    result.route = PortRoute::simulated;
    result.simulated = true;
    result.table = PortReport::Position{position_.x, position_.y};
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

bool SimulatedTable::setPinLevel(int pin, PinLevel level) {
    const port::StatusInput *input = port::statusInputAtPin(pin);
    if (input == nullptr) return false;
    std::uint8_t before = status_.load(std::memory_order_relaxed);
    // Another input may change at the same moment from another thread.
    while (!status_.compare_exchange_weak(before, port::withPinLevel(before, *input, level == PinLevel::high),
                                          std::memory_order_acq_rel, std::memory_order_relaxed)) {}
    return true;
}
