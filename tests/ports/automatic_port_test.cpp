// The choice of backend per base, on a fake machine: which open is tried,
// what is chosen, and what the user is told.

#include "ports/automatic_port.h"

#include "ports/simulated_table.h"
#include "tests/support/fake_port_system.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace {

struct ChoiceCase {
    std::string name;
    std::vector<std::pair<int, std::uint16_t>> parports; // listed devices: number, base
    std::map<std::string, int> ppdevErrno;               // absent: the device opens
    int directErrno;                                     // the start-up grant, as FakePortSystem takes it
    bool root;
    std::uint16_t base; // the base the program uses
    std::string backend;
    std::vector<std::string> ppdevTried;
    bool directTakenOver; // the start-up step's port for the base was taken
    std::vector<std::string> problemSays; // empty: no problem shown
};

class BackendChoice : public ::testing::TestWithParam<ChoiceCase> {};
// A failing row is reported by its name, not as a byte dump.
void PrintTo(const ChoiceCase &row, std::ostream *out) { *out << row.name; }

TEST_P(BackendChoice, PicksTheBestAvailableAndSaysWhy) {
    const ChoiceCase &c = GetParam();
    FakePortSystem fake;
    for (const auto &[number, base] : c.parports) fake.addParport(number, base);
    fake.ppdevErrno = c.ppdevErrno;
    fake.directErrno = c.directErrno;
    fake.root = c.root;
    AutomaticPort automatic(fake.system());

    const std::uint16_t word = port::kXStep | port::kYDir;
    automatic.write16(c.base, word);
    const PortReport report = automatic.report(c.base);

    EXPECT_EQ(report.backend, c.backend);
    EXPECT_EQ(fake.ppdevOpens, c.ppdevTried);
    EXPECT_EQ(fake.directOpens.size(), c.directTakenOver ? 1u : 0u);
    EXPECT_FALSE(report.failing);
    if (c.problemSays.empty()) {
        EXPECT_EQ(report.problem, "");
    }
    for (const std::string &words : c.problemSays)
        EXPECT_NE(report.problem.find(words), std::string::npos) << "missing \"" << words << "\" in: " << report.problem;

    // The write reached the chosen backend and no other.
    SimulatedTable *table = automatic.simulatedTableAt(c.base);
    EXPECT_EQ(report.simulated, table != nullptr);
    EXPECT_EQ(report.table.has_value(), table != nullptr);
    if (table != nullptr) {
        EXPECT_EQ(table->dataRegister(), word);
        EXPECT_TRUE(fake.opened.empty());
    } else {
        ASSERT_EQ(fake.opened.size(), 1u);
        const std::vector<FakeDevicePort::Write> expected = {{c.base, word}};
        EXPECT_EQ(fake.opened.begin()->second->writes(), expected);
    }
}

const std::string kGrant = "`sudo setcap cap_sys_rawio+ep /opt/trevask/bin/trevask`";

INSTANTIATE_TEST_SUITE_P(
    AutomaticPort, BackendChoice,
    ::testing::Values(
        ChoiceCase{"PpdevWhenADeviceHasTheBase", {{0, 0x378}}, {}, 0, false, 0x378,
                   "ppdev /dev/parport0", {"/dev/parport0"}, false, {}},
        ChoiceCase{"DeviceFoundByBaseNotByNumber", {{0, 0x278}, {1, 0x378}, {2, 0x3BC}}, {}, 0, false, 0x378,
                   "ppdev /dev/parport1", {"/dev/parport1"}, false, {}},
        ChoiceCase{"NoDeviceFallsBackToDirectIo", {{0, 0x378}}, {}, 0, false, 0x268,
                   "direct I/O", {}, true, {"no kernel parallel port at 0x268"}},
        ChoiceCase{"NoPermissionFallsBackToDirectIo", {{0, 0x378}}, {{"/dev/parport0", EACCES}}, 0, false, 0x378,
                   "direct I/O", {"/dev/parport0"}, true, {"no permission for /dev/parport0", "group lp"}},
        ChoiceCase{"BusyFallsBackToDirectIo", {{0, 0x378}}, {{"/dev/parport0", EBUSY}}, 0, false, 0x378,
                   "direct I/O", {"/dev/parport0"}, true, {"/dev/parport0 is busy"}},
        // Not granted at start: a grant on the file takes effect at the next start.
        ChoiceCase{"NeitherLeavesTheSimulatedTable", {}, {}, EPERM, false, 0x268, "simulated", {}, false,
                   {"no kernel parallel port at 0x268 and no direct I/O permission: grant it with " + kGrant +
                    ", then start Trevask again"}},
        ChoiceCase{"NoPermissionAdvisesGroupLp", {{0, 0x378}}, {{"/dev/parport0", EACCES}}, EPERM, false, 0x378,
                   "simulated", {"/dev/parport0"}, false,
                   {"no permission for /dev/parport0: add your user to group lp (then log out and in)"}},
        ChoiceCase{"BusySaysWhoMayHoldIt", {{0, 0x378}}, {{"/dev/parport0", EBUSY}}, EPERM, false, 0x378,
                   "simulated", {"/dev/parport0"}, false,
                   {"/dev/parport0 is busy: another program (or the lp printer driver) has claimed it"}},
        ChoiceCase{"OtherRefusalCarriesOsReason", {{0, 0x378}}, {{"/dev/parport0", EIO}}, EPERM, false, 0x378,
                   "simulated", {"/dev/parport0"}, false, {"/dev/parport0", "Input/output error"}},
        ChoiceCase{"RootNeverTriesDirectIo", {}, {}, 0, true, 0x378, "simulated", {}, false,
                   {"no kernel parallel port at 0x378", "not tried as root", kGrant}},
        ChoiceCase{"RootStillUsesPpdev", {{0, 0x378}}, {}, 0, true, 0x378, "ppdev /dev/parport0",
                   {"/dev/parport0"}, false, {}},
        ChoiceCase{"BusyAsRootSaysBoth", {{0, 0x378}}, {{"/dev/parport0", EBUSY}}, 0, true, 0x378, "simulated",
                   {"/dev/parport0"}, false, {"is busy", "not tried as root"}},
        // No ioperm: a kernel built without it, or a machine that is not x86.
        ChoiceCase{"NoPortInstructions", {}, {}, ENOSYS, false, 0x3BC, "simulated", {}, false,
                   {"no kernel parallel port at 0x3BC", "direct port I/O"}},
        ChoiceCase{"KernelRefusalWithADeviceSaysBoth", {{0, 0x378}}, {{"/dev/parport0", EACCES}}, ENOSYS, false,
                   0x378, "simulated", {"/dev/parport0"}, false, {"group lp", "built without ioperm"}},
        // Base 0 is what the program writes before its first reset; even a
        // listed device at that address must not make it reach hardware.
        ChoiceCase{"BaseZeroOnlySimulated", {{0, 0}}, {}, 0, false, 0, "simulated", {}, false,
                   {"0x0 is not a parallel port address"}},
        ChoiceCase{"UnknownBaseOnlySimulated", {{0, 0x370}}, {}, 0, false, 0x370, "simulated", {}, false,
                   {"0x370 is not a parallel port address"}}),
    [](const auto &row) { return row.param.name; });

class AutomaticPortOnFakeMachine : public ::testing::Test {
protected:
    AutomaticPortOnFakeMachine() {
        fake.addParport(0, port::kBase378);
        fake.directErrno = EPERM;
    }
    FakePortSystem fake; // outlives the port, whose opens call into it
};

TEST_F(AutomaticPortOnFakeMachine, ChoosesOncePerBaseWhateverTheFirstUse) {
    fake.directErrno = 0; // granted at start
    AutomaticPort automatic(fake.system());
    // First uses: a status read at 0x379 (which belongs to 0x378), a report
    // at 0x278, then everything again, interleaved.
    EXPECT_EQ(automatic.read8(port::kBase378 + port::kStatusOffset), 0x78);
    (void)automatic.report(port::kBase278);
    for (int round = 0; round < 3; ++round) {
        automatic.write16(port::kBase378, port::kXStep);
        automatic.write16(port::kBase278, port::kYStep);
        (void)automatic.read8(port::kBase278 + port::kStatusOffset);
        (void)automatic.report(port::kBase378);
        (void)automatic.report(port::kBase278);
    }
    EXPECT_EQ(fake.ppdevOpens, std::vector<std::string>{"/dev/parport0"});
    EXPECT_EQ(fake.directOpens, std::vector<std::uint16_t>{port::kBase278})
        << "only the base without a device takes its grant, and only once";
    EXPECT_EQ(fake.directReleases, std::vector<std::uint16_t>{port::kBase378})
        << "the grant where ppdev drives the port is given back, once";
}

TEST_F(AutomaticPortOnFakeMachine, EachBaseGetsOnlyItsOwnTraffic) {
    AutomaticPort automatic(fake.system());
    // Alternating bases word by word: a stale cached backend would send a
    // word to the wrong port.
    const std::uint16_t words[] = {port::kXStep | port::kXDir, port::kXDir, port::kXStep | port::kXDir, port::kXDir};
    const std::uint16_t yBack[] = {port::kYStep, 0, port::kYStep, 0};
    for (std::size_t i = 0; i < 4; ++i) {
        automatic.write16(port::kBase378, words[i]);
        automatic.write16(port::kBase278, words[i]);
        automatic.write16(port::kBase268, yBack[i]);
    }
    fake.opened.at("/dev/parport0")->setStatus(0x5A);
    EXPECT_EQ(automatic.read8(port::kBase378 + 1), 0x5A);
    EXPECT_EQ(automatic.read8(port::kBase278 + 1), 0x78);

    std::vector<FakeDevicePort::Write> expected;
    for (std::uint16_t word : words) expected.push_back({port::kBase378, word});
    EXPECT_EQ(fake.opened.at("/dev/parport0")->writes(), expected);

    SimulatedTable *at278 = automatic.simulatedTableAt(port::kBase278);
    SimulatedTable *at268 = automatic.simulatedTableAt(port::kBase268);
    ASSERT_NE(at278, nullptr);
    ASSERT_NE(at268, nullptr);
    EXPECT_EQ(at278->totalWrites(), 4u);
    EXPECT_EQ(at268->totalWrites(), 4u);
    EXPECT_EQ(at278->xPosition(), 2);
    EXPECT_EQ(at278->yPosition(), 0);
    EXPECT_EQ(at268->xPosition(), 0);
    EXPECT_EQ(at268->yPosition(), -2);
    EXPECT_EQ(&automatic.backendFor(port::kBase278), at278);
}

TEST_F(AutomaticPortOnFakeMachine, RunTimeFailureOfTheChosenPortShows) {
    AutomaticPort automatic(fake.system());
    automatic.write16(port::kBase378, port::kXStep);
    PortReport report = automatic.report(port::kBase378);
    EXPECT_FALSE(report.failing);
    EXPECT_EQ(report.problem, "");

    fake.opened.at("/dev/parport0")->startFailing(ENODEV);
    automatic.write16(port::kBase378, 0);
    report = automatic.report(port::kBase378);
    EXPECT_TRUE(report.failing);
    EXPECT_EQ(report.backend, "ppdev /dev/parport0");
    EXPECT_NE(report.problem.find("No such device"), std::string::npos) << report.problem;
    EXPECT_FALSE(automatic.report(port::kBase278).failing) << "another base is not affected";
}

TEST_F(AutomaticPortOnFakeMachine, GrantAdviceHasAPlaceholderWithoutAProgramPath) {
    fake.programPath.clear();
    AutomaticPort automatic(fake.system());
    const PortReport report = automatic.report(port::kBase268);
    EXPECT_NE(report.problem.find("`sudo setcap cap_sys_rawio+ep <path to trevask>`"), std::string::npos)
        << report.problem;
}

} // namespace
