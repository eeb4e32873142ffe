// listParports against made-up /proc trees, and PpdevPort's refusals on paths
// that are no parallel port (a missing file, a regular file, a directory):
// nothing here opens a real /dev/parport.

#include "ports/ppdev_port.h"

#include "tests/support/fake_port_system.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace {

TEST(ListParports, NumbersPortsInProbeOrderNotAddressOrder) {
    TempDir proc;
    // The kernel probed 0x278 first here; parport10 must sort after parport2.
    proc.write("parport10/base-addr", "616\t0\n");
    proc.write("parport1/base-addr", "888\t1912\n");
    proc.write("parport0/base-addr", "632\t1656\n");
    proc.write("parport2/base-addr", "956\t0\n");

    const auto ports = listParports(proc.path().string());
    ASSERT_EQ(ports.size(), 4u);
    const int numbers[] = {0, 1, 2, 10};
    const std::uint16_t bases[] = {port::kBase278, port::kBase378, port::kBase3BC, port::kBase268};
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(ports[i].number, numbers[i]);
        EXPECT_EQ(ports[i].base, bases[i]);
        EXPECT_EQ(ports[i].devicePath, "/dev/parport" + std::to_string(numbers[i]));
    }
}

TEST(ListParports, MissingDirectoryListsNone) {
    TempDir parent;
    EXPECT_TRUE(listParports((parent.path() / "absent").string()).empty());
}

// What the menu offers after the four, from what the kernel lists: a card's
// base once (the first probed there), in address order; never one of the
// four, nor a base the port arithmetic cannot serve.
TEST(KernelPortsBeyondKnownBases, OnePerDrivableBaseInAddressOrder) {
    const std::vector<ParportDevice> listed = {
        {0, 0x3010, "/dev/parport0"}, {1, 0xE800, "/dev/parport1"},
        {2, 0xD010, "/dev/parport2"}, {3, 0x378, "/dev/parport3"}, // one of the four: already in the menu
        {4, 0xD010, "/dev/parport4"}, // a second device at 0xD010: the first probed is the port
        {5, 0xD014, "/dev/parport5"}, // 4-aligned and apart from 0xD010's registers
        {6, 0xC011, "/dev/parport6"}, // not 4-aligned: its status register would be taken for another base's
        {7, 0, "/dev/parport7"},      // a USB cable's parport: no I/O address at all
        {8, 0x2E0, "/dev/parport8"},  // in the legacy range, among the board's own devices
        {9, 0xFFFC, "/dev/parport9"}, // the last 4-aligned base: its three registers still fit
    };
    std::vector<std::string> offered;
    for (const ParportDevice &device : kernelPortsBeyondKnownBases(listed))
        offered.push_back(port::addressText(device.base) + " " + device.devicePath);
    EXPECT_EQ(offered, (std::vector<std::string>{"0x3010 /dev/parport0", "0xD010 /dev/parport2", "0xD014 /dev/parport5",
                                                 "0xE800 /dev/parport1", "0xFFFC /dev/parport9"}));

    ASSERT_NE(kernelPortAt(listed, 0x378), nullptr);
    EXPECT_EQ(kernelPortAt(listed, 0x378)->number, 3);
    ASSERT_NE(kernelPortAt(listed, 0xD010), nullptr);
    EXPECT_EQ(kernelPortAt(listed, 0xD010)->number, 2);
    for (std::uint16_t notDriven :
         {std::uint16_t(0xC011), std::uint16_t(0), std::uint16_t(0x2E0), std::uint16_t(0xE804)})
        EXPECT_EQ(kernelPortAt(listed, notDriven), nullptr) << port::addressText(notDriven);
}

struct BaseAddrCase {
    std::string name;
    std::string contents;
    std::optional<std::uint16_t> base; // nullopt: the entry is skipped
};

class BaseAddrParsing : public ::testing::TestWithParam<BaseAddrCase> {};
// A failing row is reported by its name, not as a byte dump.
void PrintTo(const BaseAddrCase &row, std::ostream *out) { *out << row.name; }

TEST_P(BaseAddrParsing, TakesTheFirstNumberOrSkips) {
    TempDir proc;
    proc.write("parport0/base-addr", GetParam().contents);
    proc.write("parport1/base-addr", "632\t0\n"); // a good neighbour is never lost

    const auto ports = listParports(proc.path().string());
    ASSERT_EQ(ports.size(), GetParam().base ? 2u : 1u);
    if (GetParam().base) {
        EXPECT_EQ(ports[0].number, 0);
        EXPECT_EQ(ports[0].base, *GetParam().base);
    }
    EXPECT_EQ(ports.back().base, port::kBase278);
}

INSTANTIATE_TEST_SUITE_P(ListParports, BaseAddrParsing,
                         ::testing::Values(BaseAddrCase{"TwoNumbers", "888\t0\n", port::kBase378},
                                           BaseAddrCase{"OneNumber", "888\n", port::kBase378},
                                           BaseAddrCase{"NoNewline", "956", port::kBase3BC},
                                           BaseAddrCase{"Empty", "", std::nullopt},
                                           BaseAddrCase{"NotANumber", "lpt1\n", std::nullopt},
                                           BaseAddrCase{"Negative", "-888\t0\n", std::nullopt},
                                           BaseAddrCase{"HexIsNotTheKernelsFormat", "0x378\n", std::nullopt},
                                           BaseAddrCase{"BeyondThePortSpace", "65536\t0\n", std::nullopt},
                                           BaseAddrCase{"TrailingJunk", "888abc\n", std::nullopt}),
                         [](const auto &row) { return row.param.name; });

TEST(ListParports, SkipsEntriesThatAreNotPorts) {
    TempDir proc;
    proc.write("default/base-addr", "888\t0\n");  // the kernel's defaults, not a port
    proc.write("parportX/base-addr", "888\t0\n"); // no number
    proc.write("parport/base-addr", "888\t0\n");  // no number
    proc.write("parport3/autoprobe", "");         // no base-addr file
    proc.write("parport4", "888\t0\n");           // a file, not a directory
    proc.write("parport5/base-addr", "632\t0\n");

    const auto ports = listParports(proc.path().string());
    ASSERT_EQ(ports.size(), 1u);
    EXPECT_EQ(ports[0].number, 5);
    EXPECT_EQ(ports[0].base, port::kBase278);
}

std::size_t openDescriptors() {
    std::size_t count = 0;
    for ([[maybe_unused]] const auto &entry : std::filesystem::directory_iterator("/proc/self/fd")) ++count;
    return count;
}

struct RefusalCase {
    std::string name;
    std::string relativePath; // inside a temp dir
    int errnum;
};

class PpdevRefusal : public ::testing::TestWithParam<RefusalCase> {};
void PrintTo(const RefusalCase &row, std::ostream *out) { *out << row.name; }

TEST_P(PpdevRefusal, FailsWithTheOsErrnoAndKeepsNoDescriptor) {
    TempDir dir;
    dir.write("regular-file", "not a port\n");
    std::filesystem::create_directory(dir.path() / "a-directory");
    const std::string path = (dir.path() / GetParam().relativePath).string();

    const std::size_t before = openDescriptors();
    std::unique_ptr<PpdevPort> opened;
    EXPECT_EQ(PpdevPort::open(path, port::kBase378, opened), PortResult::refusedWith(GetParam().errnum));
    EXPECT_EQ(opened, nullptr);
    EXPECT_EQ(openDescriptors(), before);
}

INSTANTIATE_TEST_SUITE_P(PpdevPort, PpdevRefusal,
                         ::testing::Values(RefusalCase{"MissingDevice", "parport9", ENOENT},
                                           // Opens, then the claim is refused: the descriptor must be closed again.
                                           RefusalCase{"RegularFileIsNoPort", "regular-file", ENOTTY},
                                           RefusalCase{"DirectoryIsNoPort", "a-directory", EISDIR}),
                         [](const auto &row) { return row.param.name; });

} // namespace
