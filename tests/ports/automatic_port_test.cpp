// The choice of backend per base, on a fake machine: which open is tried,
// what is chosen, and what its report records of the better routes (the
// words made of it are window/presenter's, tested there).

#include "ports/automatic_port.h"

#include "ports/simulated_table.h"
#include "tests/support/fake_port_system.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cerrno>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <unistd.h>

namespace {

struct ChoiceCase {
    std::string name;
    std::vector<std::pair<int, std::uint16_t>> parports; // listed devices: number, base
    std::map<std::string, int> ppdevErrno;               // absent: the device opens
    int directErrno;                                     // the start-up grant, as FakePortSystem takes it
    std::uint16_t base;                                  // the base the program uses
    PortRoute route;
    std::string device; // the kernel device at the base, "" if none
    std::vector<std::string> ppdevTried;
    bool directTakenOver; // the start-up step's port for the base was taken
    PortResult ppdev;     // what the report says of the ppdev route
    PortResult directIo;  // and of the direct-I/O route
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
    AutomaticPort automatic(fake.system());

    const std::uint16_t word = port::kXStep | port::kYDir;
    automatic.write16(c.base, word);
    const PortReport report = automatic.report(c.base);

    EXPECT_EQ(report.route, c.route);
    EXPECT_EQ(report.device, c.device);
    EXPECT_EQ(fake.ppdevOpens, c.ppdevTried);
    EXPECT_EQ(fake.directOpens.size(), c.directTakenOver ? 1u : 0u);
    EXPECT_FALSE(report.failing);
    EXPECT_EQ(report.failure, PortResult{});
    ASSERT_TRUE(report.tried.has_value());
    EXPECT_EQ(report.tried->ppdev, c.ppdev);
    EXPECT_EQ(report.tried->directIo, c.directIo);
    EXPECT_EQ(report.tried->programPath, fake.programPath);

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

PortResult refused(int errnum) { return PortResult::refusedWith(errnum); }
constexpr PortResult kOk{};
constexpr PortResult kNoDevice{PortCode::notFound};
constexpr PortResult kNotAsked{PortCode::notAsked};
constexpr PortResult kKernelDrives{PortCode::kernelDrives};
constexpr PortResult kNoCapability{PortCode::noCapability};
constexpr PortResult kNotAPort{PortCode::notAPortAddress};
constexpr auto ppdev = PortRoute::ppdev;
constexpr auto direct = PortRoute::directIo;
constexpr auto simulated = PortRoute::simulated;

// A table, one case to a row or two: kept as written.
// clang-format off
INSTANTIATE_TEST_SUITE_P(
    AutomaticPort, BackendChoice,
    ::testing::Values(
        // Where ppdev drives the port, a grant from the start stays unused:
        // the kernel has come to drive the base since (at start it would
        // have had none, as startup_grant_test shows).
        ChoiceCase{"PpdevWhenADeviceHasTheBase", {{0, 0x378}}, {}, 0, 0x378, ppdev, "/dev/parport0",
                   {"/dev/parport0"}, false, kOk, kKernelDrives},
        ChoiceCase{"DeviceFoundByBaseNotByNumber", {{0, 0x278}, {1, 0x378}, {2, 0x3BC}}, {}, 0, 0x378, ppdev,
                   "/dev/parport1", {"/dev/parport1"}, false, kOk, kKernelDrives},
        ChoiceCase{"NoDeviceFallsBackToDirectIo", {{0, 0x378}}, {}, 0, 0x268, direct, "", {}, true, kNoDevice,
                   kOk},
        // A port the kernel drives is never driven beside it, granted or not.
        ChoiceCase{"NoPermissionNeverFallsBackToDirectIo", {{0, 0x378}}, {{"/dev/parport0", EACCES}}, 0,
                   0x378, simulated, "/dev/parport0", {"/dev/parport0"}, false, refused(EACCES), kKernelDrives},
        ChoiceCase{"BusyNeverFallsBackToDirectIo", {{0, 0x378}}, {{"/dev/parport0", EBUSY}}, 0, 0x378,
                   simulated, "/dev/parport0", {"/dev/parport0"}, false, refused(EBUSY), kKernelDrives},
        // Not granted at start: a grant on the file takes effect at the next start.
        ChoiceCase{"NeitherLeavesTheSimulatedTable", {}, {}, EPERM, 0x268, simulated, "", {}, false, kNoDevice,
                   kNoCapability},
        ChoiceCase{"NoPermissionForTheDevice", {{0, 0x378}}, {{"/dev/parport0", EACCES}}, EPERM, 0x378,
                   simulated, "/dev/parport0", {"/dev/parport0"}, false, refused(EACCES), kNoCapability},
        ChoiceCase{"BusyDevice", {{0, 0x378}}, {{"/dev/parport0", EBUSY}}, EPERM, 0x378, simulated,
                   "/dev/parport0", {"/dev/parport0"}, false, refused(EBUSY), kNoCapability},
        ChoiceCase{"OtherRefusalCarriesTheOsErrno", {{0, 0x378}}, {{"/dev/parport0", EIO}}, EPERM, 0x378,
                   simulated, "/dev/parport0", {"/dev/parport0"}, false, refused(EIO), kNoCapability},
        // No ioperm: a kernel built without it.
        ChoiceCase{"NoPortInstructions", {}, {}, ENOSYS, 0x3BC, simulated, "", {}, false, kNoDevice,
                   refused(ENOSYS)},
        ChoiceCase{"KernelRefusalWithADeviceReportsBoth", {{0, 0x378}}, {{"/dev/parport0", EACCES}}, ENOSYS,
                   0x378, simulated, "/dev/parport0", {"/dev/parport0"}, false, refused(EACCES), refused(ENOSYS)},
        // Base 0 is what the program writes before its first reset; even a
        // listed device at that address must not make it reach hardware.
        ChoiceCase{"BaseZeroOnlySimulated", {{0, 0}}, {}, 0, 0, simulated, "", {}, false, kNotAPort,
                   kNotAPort},
        ChoiceCase{"UnknownBaseOnlySimulated", {{0, 0x370}}, {}, 0, 0x370, simulated, "", {}, false, kNotAPort,
                   kNotAPort},
        // A card's port, numbered by discovery: found by its base, driven
        // through ppdev alone, never by direct I/O (granted at the four here).
        ChoiceCase{"CardBaseThroughPpdev", {{0, 0x3010}, {1, 0xE800}, {2, 0xD010}}, {}, 0, 0xD010, ppdev,
                   "/dev/parport2", {"/dev/parport2"}, false, kOk, kKernelDrives},
        ChoiceCase{"CardDeviceRefusedNeverFallsBackToDirectIo", {{2, 0xD010}}, {{"/dev/parport2", EACCES}}, 0,
                   0xD010, simulated, "/dev/parport2", {"/dev/parport2"}, false, refused(EACCES), kKernelDrives},
        ChoiceCase{"CardBaseTheKernelDoesNotListOnlySimulated", {{2, 0xD010}}, {}, 0, 0xE800, simulated, "",
                   {}, false, kNotAPort, kNotAPort},
        // A port placed by hand at 0xD011 is not the port at 0xD010, whose
        // status register that address would be.
        ChoiceCase{"UnalignedKernelBaseNeverDriven", {{0, 0xD011}}, {}, 0, 0xD010, simulated, "", {}, false,
                   kNotAPort, kNotAPort},
        ChoiceCase{"CableWithoutAnAddressOnlySimulated", {{0, 0}}, {}, 0, 0, simulated, "", {}, false,
                   kNotAPort, kNotAPort}),
    [](const auto &row) { return row.param.name; });
// clang-format on

// As the start-up step leaves it where the kernel drove the base at start:
// no grant there, and whatever the device does now, direct I/O stays out.
TEST(AutomaticPort, ABaseTheKernelDroveAtStartNeverGetsDirectIo) {
    struct Row {
        const char *name;
        bool listedNow;
        int ppdevErrno; // 0: the device opens
        PortRoute route;
        PortResult ppdev;
    };
    const Row rows[] = {
        {"the device opens", true, 0, PortRoute::ppdev, kOk},
        {"no group lp", true, EACCES, PortRoute::simulated, refused(EACCES)},
        {"claimed by a printer driver", true, EBUSY, PortRoute::simulated, refused(EBUSY)},
        {"no device node", true, ENOENT, PortRoute::simulated, refused(ENOENT)},
        {"the driver unloaded since", false, 0, PortRoute::simulated, kNoDevice},
    };
    for (const Row &row : rows) {
        FakePortSystem fake;
        if (row.listedNow) fake.addParport(0, port::kBase378);
        if (row.ppdevErrno != 0) fake.ppdevErrno["/dev/parport0"] = row.ppdevErrno;
        fake.directErrno = 0; // the capability was held
        PortSystem system = fake.system();
        system.directIoGrants.set(port::kBase378, kKernelDrives);
        AutomaticPort automatic(std::move(system));
        automatic.write16(port::kBase378, port::kXStep);
        const PortReport report = automatic.report(port::kBase378);
        EXPECT_EQ(report.route, row.route) << row.name;
        EXPECT_TRUE(fake.directOpens.empty()) << row.name;
        ASSERT_TRUE(report.tried.has_value()) << row.name;
        EXPECT_EQ(report.tried->ppdev, row.ppdev) << row.name;
        EXPECT_EQ(report.tried->directIo, kKernelDrives) << row.name;
    }
}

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

// A card's status register (base + 1) belongs to the card, and words for the
// card and for 0x378 never cross.
TEST(AutomaticPort, ACardAndAClassicPortEachGetOnlyTheirOwnTraffic) {
    FakePortSystem fake;
    fake.addParport(0, port::kBase378);
    fake.addParport(1, 0xE800);
    fake.addParport(2, 0xD010);
    AutomaticPort automatic(fake.system());
    EXPECT_EQ(automatic.read8(0xD010 + port::kStatusOffset), 0x78) << "the poll may come first";
    fake.opened.at("/dev/parport2")->setStatus(0x5A);
    for (std::uint16_t word : {port::kXStep, std::uint16_t(0)}) {
        automatic.write16(0xD010, word);
        automatic.write16(port::kBase378, static_cast<std::uint16_t>(word | port::kYDir));
    }
    EXPECT_EQ(automatic.read8(0xD010 + port::kStatusOffset), 0x5A);
    EXPECT_EQ(automatic.read8(port::kBase378 + port::kStatusOffset), 0x78);
    EXPECT_EQ(fake.ppdevOpens, (std::vector<std::string>{"/dev/parport2", "/dev/parport0"}));
    EXPECT_EQ(fake.opened.at("/dev/parport2")->writes(),
              (std::vector<FakeDevicePort::Write>{{0xD010, port::kXStep}, {0xD010, 0}}));
    EXPECT_EQ(fake.opened.at("/dev/parport0")->writes(),
              (std::vector<FakeDevicePort::Write>{{port::kBase378, port::kXStep | port::kYDir},
                                                  {port::kBase378, port::kYDir}}));
    EXPECT_EQ(fake.opened.count("/dev/parport1"), 0u) << "a port never chosen is never opened";
}

TEST_F(AutomaticPortOnFakeMachine, RunTimeFailureOfTheChosenPortShows) {
    AutomaticPort automatic(fake.system());
    automatic.write16(port::kBase378, port::kXStep);
    PortReport report = automatic.report(port::kBase378);
    EXPECT_FALSE(report.failing);
    EXPECT_EQ(report.failure, PortResult{});

    fake.opened.at("/dev/parport0")->startFailing(ENODEV);
    automatic.write16(port::kBase378, 0);
    report = automatic.report(port::kBase378);
    EXPECT_TRUE(report.failing);
    EXPECT_EQ(report.route, PortRoute::ppdev);
    EXPECT_EQ(report.device, "/dev/parport0");
    EXPECT_EQ(report.failure, PortResult::refusedWith(ENODEV));
    EXPECT_TRUE(report.failedOnWrite);
    EXPECT_EQ(report.tried->ppdev, PortResult{}) << "the choice itself stands";
    EXPECT_FALSE(automatic.report(port::kBase278).failing) << "another base is not affected";
}

TEST_F(AutomaticPortOnFakeMachine, AGrantTakenByAnEarlierChoiceCountsAsNotAsked) {
    fake.directErrno = 0; // granted at start
    PortSystem system = fake.system();
    system.takeDirectIo = [](std::uint16_t) -> std::unique_ptr<PortBackend> { return nullptr; };
    AutomaticPort automatic(std::move(system));
    const PortReport report = automatic.report(port::kBase268);
    EXPECT_EQ(report.route, PortRoute::simulated);
    EXPECT_EQ(report.tried->directIo, PortResult{PortCode::notAsked});
}

TEST_F(AutomaticPortOnFakeMachine, AnOpenWithoutPortOrReasonIsARefusal) {
    PortSystem system = fake.system();
    system.openPpdev = [](const ParportDevice &, std::unique_ptr<PortBackend> &) { return PortResult{}; };
    AutomaticPort automatic(std::move(system));
    const PortReport report = automatic.report(port::kBase378);
    EXPECT_EQ(report.route, PortRoute::simulated);
    EXPECT_EQ(report.tried->ppdev, PortResult::refusedWith(0));
    PortSystem none = fake.system();
    none.openPpdev = nullptr;
    EXPECT_EQ(AutomaticPort(std::move(none)).report(port::kBase378).tried->ppdev, PortResult::refusedWith(ENOENT))
        << "no way to open a device counts as no device node";
}

} // namespace

// A grant says nothing of what is behind it: each base taken by direct I/O
// is probed once, before its first word, and where nothing answers the
// report says so while direct I/O stays in use (what it is sent still goes
// to the bus, as before).
TEST(AutomaticPort, DirectIoIsProbedOnceBeforeItsFirstWordAndNothingAnsweringIsReported) {
    FakePortSystem fake;
    fake.directErrno = 0;
    fake.addParport(0, port::kBase378);
    fake.silentBases = {port::kBase3BC};
    AutomaticPort automatic(fake.system());
    for (std::uint16_t base : {port::kBase3BC, port::kBase268, port::kBase378}) {
        automatic.write16(base, port::kXStep);
        automatic.write16(base, port::kXStep | port::kYStep);
        (void)automatic.read8(static_cast<std::uint16_t>(base + port::kStatusOffset));
        (void)automatic.report(base);
    }
    // 0x378 is the kernel's: ppdev, never probed.
    EXPECT_EQ(fake.directProbes, (std::vector<FakePortSystem::Probe>{{port::kBase3BC, 0}, {port::kBase268, 0}}));
    const PortReport silent = automatic.report(port::kBase3BC);
    EXPECT_EQ(silent.route, PortRoute::directIo);
    ASSERT_TRUE(silent.tried);
    EXPECT_EQ(silent.tried->directIo, PortResult{PortCode::notFound});
    const PortReport answering = automatic.report(port::kBase268);
    EXPECT_EQ(answering.route, PortRoute::directIo);
    ASSERT_TRUE(answering.tried);
    EXPECT_EQ(answering.tried->directIo, PortResult{});
}

namespace {

using MachineFacts = PortReport::RoutesTried::MachineFacts;
using KernelPort = PortReport::KernelPort;

// What the report carries of the rest of the machine, from a fake sysfs and
// proc tree: gathered where no kernel port has the base, and only there.
TEST(AutomaticPort, SaysWhatTheMachineHasWhereTheKernelHasNoPortAtTheBase) {
    const std::string withoutIoperm = "CONFIG_X86=y\n# CONFIG_X86_IOPL_IOPERM is not set\nCONFIG_PARPORT=m\n";
    struct Row {
        std::string name;
        std::vector<std::pair<int, std::uint16_t>> parports;
        std::vector<int> usbPrinters;            // lpN under /sys/class/usbmisc
        bool driverLoaded;                       // parport_pc, which modules.dep lists
        std::optional<std::string> kernelConfig; // none: no /boot/config file
        std::uint16_t base;
        MachineFacts facts;
    };
    const Row rows[] = {
        {"NothingAtAll", {}, {}, true, std::nullopt, port::kBase378, {}},
        {"DriverNotLoaded", {}, {}, false, std::nullopt, port::kBase378, {{}, true, {}, {}}},
        // In address order, not probe order; a classic base the kernel has is named too.
        {"CardsElsewhere",
         {{0, 0x3010}, {1, 0xE800}, {2, 0xD010}, {3, 0x278}},
         {},
         true,
         std::nullopt,
         port::kBase378,
         {{{3, 0x278}, {0, 0x3010}, {2, 0xD010}, {1, 0xE800}}, false, {}, {}}},
        // Only what the menu would offer: the first probed at a base, no base
        // 0 (a USB cable's parport) and no unaligned base.
        {"OnlyDrivablePortsElsewhere",
         {{0, 0}, {1, 0xD011}, {2, 0xD010}, {3, 0xD010}},
         {},
         true,
         std::nullopt,
         port::kBase268,
         {{{2, 0xD010}}, false, {}, {}}},
        {"UsbPrinterAdapters",
         {},
         {1, 0, 10},
         true,
         std::nullopt,
         port::kBase378,
         {{}, false, {"/dev/usb/lp0", "/dev/usb/lp1", "/dev/usb/lp10"}, {}}},
        {"NoIopermInThisKernel", {}, {}, true, withoutIoperm, port::kBase378, {{}, false, {}, refused(ENOSYS)}},
        {"IopermInThisKernel",
         {},
         {},
         true,
         "CONFIG_X86_IOPL_IOPERM=y\n# CONFIG_X86_IOPL_IOPERM_EXTRA is not set\n",
         port::kBase378,
         {}},
        // A base the kernel has a port at: its device is the way, nothing else is gathered.
        {"DeviceAtTheBase", {{0, 0x378}, {1, 0xD010}}, {0}, false, withoutIoperm, port::kBase378, {}},
        // Nothing a user could be sent to from an address no port can have.
        {"NotAPortAddress", {{1, 0xD010}}, {0}, false, withoutIoperm, 0x370, {}},
    };
    for (const Row &row : rows) {
        FakePortSystem fake;
        for (const auto &[number, base] : row.parports) fake.addParport(number, base);
        for (int number : row.usbPrinters) fake.addUsbPrinterAdapter(number);
        // Other USB class devices share the directory; only usblp's are adapters.
        fake.sys.write("class/usbmisc/hiddev0/dev", "180:96\n");
        fake.sys.write("class/usbmisc/lpx/dev", "180:200\n");
        fake.parportDriverLoaded = row.driverLoaded;
        if (row.kernelConfig) fake.setKernelConfig(*row.kernelConfig);
        AutomaticPort automatic(fake.system());
        const PortReport report = automatic.report(row.base);
        ASSERT_TRUE(report.tried.has_value()) << row.name;
        EXPECT_EQ(report.tried->machine.kernelPortsElsewhere, row.facts.kernelPortsElsewhere) << row.name;
        EXPECT_EQ(report.tried->machine.parportDriverMissing, row.facts.parportDriverMissing) << row.name;
        EXPECT_EQ(report.tried->machine.usbPrinterAdapters, row.facts.usbPrinterAdapters) << row.name;
        EXPECT_EQ(report.tried->machine.directIoOnThisKernel, row.facts.directIoOnThisKernel) << row.name;
    }
}

// Loading the driver is advised only where this kernel has it to load.
TEST(AutomaticPort, TheDriverCountsAsMissingOnlyWhereTheKernelHasItAsAModule) {
    const std::pair<std::string, bool> rows[] = {
        {"kernel/drivers/parport/parport_pc.ko: kernel/drivers/parport/parport.ko\n", true},
        {"kernel/fs/fat.ko:\nkernel/drivers/parport/parport_pc.ko.xz: kernel/drivers/parport/parport.ko.xz\n", true},
        {"kernel/drivers/parport/parport_pc.ko.zst:", true},
        // Built without it, or only as what another module needs.
        {"kernel/drivers/parport/parport.ko:\n", false},
        {"kernel/drivers/parport/parport_serial.ko: kernel/drivers/parport/parport_pc.ko\n", false},
        {"kernel/drivers/parport/parport_pc_extra.ko:\n", false},
        {"", false},
    };
    for (const auto &[modulesDep, missing] : rows) {
        FakePortSystem fake;
        fake.parportDriverLoaded = false;
        fake.setModulesDep(modulesDep);
        AutomaticPort automatic(fake.system());
        EXPECT_EQ(automatic.report(port::kBase378).tried->machine.parportDriverMissing, missing) << modulesDep;
    }
    FakePortSystem noList; // a container, say: no modules of its own
    noList.parportDriverLoaded = false;
    PortSystem system = noList.system();
    system.kernelModulesDep = (noList.sys.path() / "absent").string();
    EXPECT_FALSE(AutomaticPort(std::move(system)).report(port::kBase378).tried->machine.parportDriverMissing);
}

TEST(AutomaticPort, ReportsTheKernelsModesForItsDevice) {
    FakePortSystem fake;
    fake.addParport(0, 0x378);
    fake.setModes(0, "PCSPP,TRISTATE");
    fake.addParport(2, 0xD010); // no modes file
    fake.ppdevErrno["/dev/parport2"] = EACCES;
    AutomaticPort automatic(fake.system());
    ASSERT_TRUE(automatic.report(0x378).kernelModes);
    EXPECT_EQ(*automatic.report(0x378).kernelModes, "PCSPP,TRISTATE");
    EXPECT_FALSE(automatic.report(0xD010).kernelModes) << "no modes file";
    EXPECT_FALSE(automatic.report(0x278).kernelModes) << "no device, no modes";
}

TEST(AutomaticPort, ReadsIopermFromTheKernelConfigurationLineAlone) {
    const std::pair<std::string, PortResult> rows[] = {
        {"# CONFIG_X86_IOPL_IOPERM is not set", refused(ENOSYS)},
        {"CONFIG_A=y\n# CONFIG_X86_IOPL_IOPERM is not set\nCONFIG_B=y\n", refused(ENOSYS)},
        {"CONFIG_X86_IOPL_IOPERM=y\n", kOk},
        {"", kOk}, // a kernel before 5.5, or one whose configuration cannot be read
        {"# CONFIG_X86_IOPL_IOPERM is not settled\n", kOk},
        {"## CONFIG_X86_IOPL_IOPERM is not set\n", kOk},
    };
    for (const auto &[config, result] : rows) EXPECT_EQ(directIoInKernelConfig(config), result) << config;
}

// A kernel built with IKCONFIG_PROC carries its configuration gzip'd in
// /proc/config.gz; the plain file, where Debian puts one, comes first.
TEST(AutomaticPort, ReadsIopermFromTheKernelsOwnGzipdConfigurationToo) {
    const std::string without = "CONFIG_X86=y\n# CONFIG_X86_IOPL_IOPERM is not set\n";
    auto gzipped = [](const std::filesystem::path &path, const std::string &text) {
        gzFile file = gzopen(path.c_str(), "wb");
        ASSERT_NE(file, nullptr);
        ASSERT_EQ(gzwrite(file, text.data(), static_cast<unsigned>(text.size())), static_cast<int>(text.size()));
        gzclose(file);
    };
    struct Row {
        const char *name;
        std::optional<std::string> plain;
        std::optional<std::string> packed;
        PortResult expected;
    };
    const Row rows[] = {
        {"only the kernel's copy", std::nullopt, without, refused(ENOSYS)},
        {"the plain file first", "CONFIG_X86_IOPL_IOPERM=y\n", without, kOk},
        {"only the plain file", without, std::nullopt, refused(ENOSYS)},
        {"neither", std::nullopt, std::nullopt, kOk},
    };
    for (const Row &row : rows) {
        FakePortSystem fake;
        if (row.plain) fake.setKernelConfig(*row.plain);
        if (row.packed) gzipped(fake.sys.path() / "config.gz", *row.packed);
        AutomaticPort automatic(fake.system());
        EXPECT_EQ(automatic.report(port::kBase378).tried->machine.directIoOnThisKernel, row.expected) << row.name;
    }
}

TEST(AutomaticPort, ListsUsbPrinterAdaptersByNumber) {
    TempDir sys;
    EXPECT_TRUE(listUsbPrinterAdapters((sys.path() / "missing").string()).empty());
    for (const char *entry : {"lp2", "lp0", "hiddev0", "lp", "lp1a", "legousbtower0"})
        sys.write(std::string(entry) + "/dev", "180:0\n");
    EXPECT_EQ(listUsbPrinterAdapters(sys.path().string()), (std::vector<std::string>{"/dev/usb/lp0", "/dev/usb/lp2"}));
}

// The claim's ENXIO names an exclusive hold only where the kernel still
// lists the port once it is refused; where the port went meanwhile (a USB
// or docking port unplugged), there is none behind the device.
TEST(AutomaticPort, AClaimsEnxioIsAnExclusiveHoldOnlyWhileTheKernelListsThePort) {
    struct Row {
        std::string name;
        bool goneDuringTheOpen;
        PortResult ppdev;
    };
    const Row rows[] = {
        {"StillListed", false, {PortCode::heldExclusively, ENXIO}},
        {"GoneMeanwhile", true, PortResult::refusedWith(ENXIO)},
    };
    for (const Row &row : rows) {
        FakePortSystem fake;
        fake.addParport(0, port::kBase378);
        fake.heldExclusively.insert("/dev/parport0");
        if (row.goneDuringTheOpen)
            fake.duringOpen = [&fake] { std::filesystem::remove_all(fake.proc.path() / "parport0"); };
        AutomaticPort automatic(fake.system());
        const PortReport report = automatic.report(port::kBase378);
        EXPECT_EQ(report.route, PortRoute::simulated) << row.name;
        EXPECT_EQ(report.device, "/dev/parport0") << row.name;
        ASSERT_TRUE(report.tried.has_value()) << row.name;
        EXPECT_EQ(report.tried->ppdev, row.ppdev) << row.name;
    }
}

// Asked again (a Run, a choice in the menu), a base whose table stands in
// for a busy device gets the device once its holder lets go; until then the
// table keeps its position. The words after the change reach the device,
// none before it.
TEST_F(AutomaticPortOnFakeMachine, ABusyDeviceAskedAgainIsUsedOnceItsHolderLetsGo) {
    fake.heldExclusively.insert("/dev/parport0");
    AutomaticPort automatic(fake.system());
    automatic.write16(port::kBase378, port::kXDir);
    automatic.write16(port::kBase378, port::kXDir | port::kXStep);
    automatic.write16(port::kBase378, port::kXDir); // one step on the table (falling edge)
    SimulatedTable *table = automatic.simulatedTableAt(port::kBase378);
    ASSERT_NE(table, nullptr);
    const std::int64_t stepped = table->xPosition();
    EXPECT_NE(stepped, 0);

    automatic.tryAgain(port::kBase378); // still held
    EXPECT_EQ(fake.ppdevOpens.size(), 2u) << "the device is asked again";
    EXPECT_EQ(automatic.simulatedTableAt(port::kBase378), table) << "the table still stands in";
    EXPECT_EQ(table->xPosition(), stepped) << "and keeps its position";
    EXPECT_EQ(automatic.report(port::kBase378).tried->ppdev, (PortResult{PortCode::heldExclusively, ENXIO}));

    fake.heldExclusively.clear(); // the holder let go
    automatic.tryAgain(port::kBase378);
    EXPECT_EQ(fake.ppdevOpens.size(), 3u);
    EXPECT_EQ(automatic.simulatedTableAt(port::kBase378), nullptr);
    const PortReport report = automatic.report(port::kBase378);
    EXPECT_EQ(report.route, PortRoute::ppdev);
    EXPECT_EQ(report.tried->ppdev, PortResult{});
    automatic.write16(port::kBase378, port::kYStep);
    ASSERT_EQ(fake.opened.count("/dev/parport0"), 1u);
    EXPECT_EQ(fake.opened.at("/dev/parport0")->writes(),
              (std::vector<FakeDevicePort::Write>{{port::kBase378, port::kYStep}}));

    automatic.tryAgain(port::kBase378); // in use: nothing to ask
    EXPECT_EQ(fake.ppdevOpens.size(), 3u);
}

// Asking again opens a device only where the kernel lists one at the base
// (a busy one, or one the driver found since), and makes the advice anew
// only where what it rests on changed; a base never used is chosen at its
// first use as ever.
TEST(AutomaticPort, AskingAgainFollowsWhatTheKernelListsNow) {
    FakePortSystem fake;
    fake.parportDriverLoaded = false;
    AutomaticPort automatic(fake.system());
    automatic.tryAgain(port::kBase278); // never chosen
    EXPECT_TRUE(fake.ppdevOpens.empty());
    EXPECT_TRUE(automatic.report(port::kBase378).tried->machine.parportDriverMissing);

    automatic.tryAgain(port::kBase378); // nothing changed
    EXPECT_TRUE(fake.ppdevOpens.empty());

    // The adapter plugged in: the advice is made anew, no device asked.
    fake.addUsbPrinterAdapter(0);
    automatic.tryAgain(port::kBase378);
    EXPECT_TRUE(fake.ppdevOpens.empty());
    EXPECT_EQ(automatic.report(port::kBase378).tried->machine.usbPrinterAdapters,
              std::vector<std::string>{"/dev/usb/lp0"});

    // `modprobe parport_pc` found the port: asked again, it is the kernel's.
    fake.sys.write("module/parport_pc/parameters/io", "");
    fake.addParport(0, port::kBase378);
    automatic.tryAgain(port::kBase378);
    EXPECT_EQ(fake.ppdevOpens, std::vector<std::string>{"/dev/parport0"});
    EXPECT_EQ(automatic.report(port::kBase378).route, PortRoute::ppdev);
}

TEST(AutomaticPort, SaysWhetherTheProcessIsInGroupLpWhereTheKernelHasNoPort) {
    for (const bool inLp : {false, true}) {
        FakePortSystem fake;
        fake.inGroupLp = inLp;
        AutomaticPort automatic(fake.system());
        EXPECT_EQ(automatic.report(port::kBase378).tried->machine.inGroupLp, inLp);
    }
}

TEST(GroupFile, FindsTheGroupsIdByItsWholeName) {
    const std::string groups = "root:x:0:\nlpadmin:x:120:\nlp:x:7:alice,bob\nbroken:x:\nodd:x:12a:\n";
    EXPECT_EQ(groupIdIn(groups, "lp"), std::optional<gid_t>(7)) << "not lpadmin, whose name begins alike";
    EXPECT_EQ(groupIdIn(groups, "root"), std::optional<gid_t>(0));
    EXPECT_EQ(groupIdIn(groups, "lpad"), std::nullopt);
    EXPECT_EQ(groupIdIn(groups, "broken"), std::nullopt) << "a line cut short";
    EXPECT_EQ(groupIdIn(groups, "odd"), std::nullopt) << "an id that is no number";
    EXPECT_EQ(groupIdIn("lp:x:7:", "lp"), std::optional<gid_t>(7)) << "without the last newline";
    EXPECT_EQ(groupIdIn("", "lp"), std::nullopt);
    // The process's own effective group always counts.
    EXPECT_TRUE(processInGroup(::getegid()));
}

} // namespace
