// The loopback plug a simulated table can wear in place of its drivers: the
// status it reads through a whole plug (the bytes a plug wired 2-15, 3-13,
// 4-12, 5-10, 6-11 gives, BUSY inverted), the faults it stands in for as the
// check sees them, and the words of TREVASK_SIMULATED_PLUG.

#include "ports/loopback_check.h"
#include "ports/simulated_plug.h"
#include "ports/simulated_table.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

namespace {

// Data latch of the table under test; its status register is read one address above, at kBase + 1.
constexpr std::uint16_t kBase = 0x378;

TEST(SimulatedPlug, StatusFollowsTheDataLinesThroughAWholePlug) {
    SimulatedTable table(kBase);
    // The low three bits, 011, have to come through each read below unchanged, so every expected
    // status ends in 3 or B.
    table.setStatus(0x7B); // bits 0..2 are no plug's
    table.fitPlug(SimulatedPlug{});
    struct Row {
        std::uint8_t data;
        std::uint8_t status;
    };
    // D0 to D4 drive status bits 0x08, 0x10, 0x20, 0x40 and 0x80, the last inverted. For 0x0A, D1
    // and D3 give 0x10 + 0x40, D4 low gives 0x80, and the kept 0x03 makes 0xD3. 0xE0 reads as 0x00
    // does, since D5 to D7 reach no status pin.
    for (const Row &row :
         {Row{0x00, 0x83}, Row{0x1F, 0x7B}, Row{0x01, 0x8B}, Row{0x10, 0x03}, Row{0x0A, 0xD3}, Row{0xE0, 0x83}}) {
        table.write16(kBase, row.data);
        EXPECT_EQ(table.read8(kBase + 1), row.status) << int(row.data);
        EXPECT_EQ(table.read8(kBase), row.data) << "the data latch still reads back";
    }
    EXPECT_EQ(table.xPosition(), 0) << "no driver is plugged in to step";
    EXPECT_EQ(table.yPosition(), 0);
    // With the plug off, the status set before it was fitted comes back: the plug's answers never
    // replaced it.
    table.fitPlug(std::nullopt);
    EXPECT_EQ(table.read8(kBase + 1), 0x7B);
}

TEST(SimulatedPlug, AFittedFaultIsWhatTheCheckFinds) {
    struct Row {
        const char *plug;
        std::size_t line;
        LoopbackLineState state;
        // Mask of the other lines in the join, without the line itself: D1+D3 gives 0x08 seen from
        // D1 and 0x02 seen from D3.
        std::uint8_t joinedWith;
    };
    for (const Row &row : {Row{"stuck-high=D0", 0, LoopbackLineState::stuckHigh, 0},
                           Row{"stuck-low=D4", 4, LoopbackLineState::stuckLow, 0},
                           Row{"joined=D1+D3", 1, LoopbackLineState::joined, 0x08},
                           Row{"joined=D1+D3", 3, LoopbackLineState::joined, 0x02}}) {
        SCOPED_TRACE(row.plug);
        SimulatedTable table(kBase);
        // Words that failed to parse would fit no plug, and the plugFitted check below would then
        // fail.
        table.fitPlug(parseSimulatedPlug(row.plug));
        const LoopbackReport report = checkLoopback(table, kBase, 0x05);
        EXPECT_TRUE(report.plugFitted);
        EXPECT_EQ(report.lines[row.line].state, row.state);
        EXPECT_EQ(report.lines[row.line].joinedWith, row.joinedWith);
        // The register starts at 0, so 0x05 can only come from the check, which must leave its
        // third argument on the data lines.
        EXPECT_EQ(table.dataRegister(), 0x05);
    }
    SimulatedTable whole(kBase);
    whole.fitPlug(parseSimulatedPlug("good"));
    EXPECT_TRUE(checkLoopback(whole, kBase, 0).allAnswer());
    SimulatedTable none(kBase);
    EXPECT_FALSE(checkLoopback(none, kBase, 0).plugFitted) << "no plug by default";
}

TEST(SimulatedPlug, ParsesTheTestsWords) {
    EXPECT_EQ(parseSimulatedPlug("good"), SimulatedPlug{});
    // The masks stand in the order stuck high, stuck low, joined, with bit n for Dn, so D0+D2+D4
    // below is 0x01 + 0x04 + 0x10 = 0x15.
    EXPECT_EQ(parseSimulatedPlug("stuck-high=D2"), (SimulatedPlug{0x04, 0, 0}));
    EXPECT_EQ(parseSimulatedPlug("stuck-low=D0,stuck-high=D4"), (SimulatedPlug{0x10, 0x01, 0}));
    EXPECT_EQ(parseSimulatedPlug("joined=D0+D2+D4"), (SimulatedPlug{0, 0, 0x15}));
    // One bad part spoils the whole text: a line past D4, a missing name after a separator, a join
    // of a single line, a capital letter, or a plus sign in a stuck fault.
    for (const char *bad : {"", "none", "stuck-high=D5", "stuck-high=", "stuck-low=D1,", "joined=D1", "joined=D1+",
                            "joined=D1+D9", "Stuck-high=D1", "stuck-high=D1+D2"})
        EXPECT_EQ(parseSimulatedPlug(bad), std::nullopt) << bad;
}

} // namespace
