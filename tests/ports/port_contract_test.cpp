// What every backend CI can build promises the controller: a write at the
// base lands on the data register, a read at base + 1 returns the status,
// report() is consistent, odd addresses throw nothing, and after the first
// use the tick path (write16/read8) allocates nothing and the status poll's
// report no more than a copy of it does.

#include "controller/port_io.h"
#include "ports/automatic_port.h"
#include "ports/simulated_ports.h"
#include "ports/simulated_table.h"
#include "tests/support/fake_port_system.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <new>

// Every plain allocation in this test program is counted.
namespace {
std::atomic<std::size_t> allocations{0};
}

void *operator new(std::size_t size) {
    allocations.fetch_add(1, std::memory_order_relaxed);
    if (void *memory = std::malloc(size == 0 ? 1 : size)) return memory;
    throw std::bad_alloc();
}
void operator delete(void *memory) noexcept { std::free(memory); }
void operator delete(void *memory, std::size_t) noexcept { std::free(memory); }

namespace {

constexpr std::uint16_t kBase = port::kBase378;

// Each subject builds one backend and tells what reached the data register
// and how to set what the status register reads.
struct SimulatedSubject {
    SimulatedTable table{kBase};
    PortBackend &port() { return table; }
    std::uint16_t lastData() { return table.dataRegister(); }
    void setStatus(std::uint8_t status) { table.setStatus(status); }
};

// --simulate: a table behind every base.
struct SimulatedPortsSubject {
    SimulatedPorts ports;
    PortBackend &port() { return ports; }
    std::uint16_t lastData() { return ports.tableAt(kBase)->dataRegister(); }
    void setStatus(std::uint8_t status) { ports.tableAt(kBase)->setStatus(status); }
};

// No kernel device and no direct I/O: the automatic port falls back to the
// table, and its report tells of a card and a USB printer adapter instead.
struct AutomaticSimulatedSubject {
    FakePortSystem fake;
    AutomaticPort automatic{fake.system()};
    AutomaticSimulatedSubject() {
        fake.addParport(2, 0xD010);
        fake.addUsbPrinterAdapter(0);
    }
    PortBackend &port() { return automatic; }
    std::uint16_t lastData() { return automatic.simulatedTableAt(kBase)->dataRegister(); }
    void setStatus(std::uint8_t status) { automatic.simulatedTableAt(kBase)->setStatus(status); }
};

// A kernel device at the base that can be claimed.
struct AutomaticPpdevSubject {
    FakePortSystem fake;
    AutomaticPort automatic{fake.system()};
    // The choice is made at first use, so the device may be listed now.
    AutomaticPpdevSubject() {
        fake.addParport(0, kBase);
        fake.setModes(0, "PCSPP,TRISTATE,COMPAT,EPP,ECP,DMA");
    }
    FakeDevicePort &device() {
        automatic.backendFor(kBase);
        return *fake.opened.at("/dev/parport0");
    }
    PortBackend &port() { return automatic; }
    // The device also sees writes at base + 1 and + 2, which are not the data.
    std::uint16_t lastData() {
        const auto &writes = device().writes();
        for (auto write = writes.rbegin(); write != writes.rend(); ++write)
            if (write->port == kBase) return write->value;
        return 0;
    }
    void setStatus(std::uint8_t status) { device().setStatus(status); }
};

template <typename Subject>
class PortContract : public ::testing::Test {
protected:
    Subject subject;
};

using Subjects =
    ::testing::Types<SimulatedSubject, SimulatedPortsSubject, AutomaticSimulatedSubject, AutomaticPpdevSubject>;
TYPED_TEST_SUITE(PortContract, Subjects);

TYPED_TEST(PortContract, WritesLandOnTheDataRegister) {
    const std::uint16_t words[] = {port::kXStep, port::kXStep | port::kXDir, port::kDataLines, 0,
                                   port::kYStep | port::kYDir};
    for (std::uint16_t word : words) {
        this->subject.port().write16(kBase, word);
        EXPECT_EQ(this->subject.lastData(), word);
    }
}

TYPED_TEST(PortContract, ReadsReturnTheStatusRegister) {
    const std::uint8_t statuses[] = {0x78, 0x00, 0x87, 0xFF, 0x40};
    for (std::uint8_t status : statuses) {
        this->subject.setStatus(status);
        EXPECT_EQ(this->subject.port().read8(kBase + port::kStatusOffset), status);
    }
}

TYPED_TEST(PortContract, ReportIsConsistent) {
    this->subject.port().write16(kBase, port::kXStep);
    const PortReport report = this->subject.port().report(kBase);
    EXPECT_NE(report.route, PortRoute::custom) << "every backend of ours says which route it is";
    EXPECT_FALSE(report.failing);
    EXPECT_EQ(report.failure, PortResult{});
    EXPECT_EQ(report.simulated, report.table.has_value());
}

TYPED_TEST(PortContract, OddAddressesThrowNothingAndLeaveTheData) {
    PortBackend &port = this->subject.port();
    port.write16(kBase, port::kYDir);
    const std::uint16_t odd[] = {kBase + port::kControlOffset, 0, 0xFFFF, port::kBase3BC + 3};
    for (std::uint16_t address : odd) {
        EXPECT_NO_THROW(port.write16(address, 0xFFFF)) << address;
        EXPECT_NO_THROW((void)port.read8(address)) << address;
    }
    EXPECT_EQ(this->subject.lastData(), port::kYDir);
}

TYPED_TEST(PortContract, TickPathAllocatesNothingAfterFirstUse) {
    PortBackend &port = this->subject.port();
    port.write16(kBase, 0);
    (void)port.read8(kBase + port::kStatusOffset);

    const std::size_t before = allocations.load();
    std::uint8_t seen = 0;
    // More writes than the simulated record holds, so the ring wraps too.
    for (std::uint32_t i = 0; i < 70'000; ++i) {
        port.write16(kBase, static_cast<std::uint16_t>(i & port::kDataLines));
        seen = static_cast<std::uint8_t>(seen ^ port.read8(kBase + port::kStatusOffset));
    }
    EXPECT_EQ(allocations.load() - before, 0u);
    (void)seen;
}

// Five times a second, while a tick may be due. Its program path, modes and
// ways out are longer than a string holds without allocating, so a copy of
// the report allocates for them; a report after the first costs no more
// than that copy: nothing of what was tried is read or gathered again.
TYPED_TEST(PortContract, ReportAfterFirstUseAllocatesNoMoreThanACopy) {
    PortBackend &port = this->subject.port();
    port.write16(kBase, port::kXStep);
    const PortReport first = port.report(kBase);

    std::size_t before = allocations.load();
    const PortReport copy = first;
    const std::size_t perCopy = allocations.load() - before;

    before = allocations.load();
    bool same = true;
    for (int i = 0; i < 100; ++i) same = same && port.report(kBase) == first;
    EXPECT_LE(allocations.load() - before, 100 * perCopy);
    EXPECT_TRUE(same);
}

} // namespace
