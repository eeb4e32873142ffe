// Port faults as the operator meets them, judged at the window: the status
// bar's port line and whether moves still end.
//
//  - A port that cannot be had (no permission, busy, no device node, no
//    port behind it, no direct I/O grant, running as root): the automatic
//    choice over a fake machine falls back to the simulated table, and the
//    line says so, why, and what to do. Timers in test mode.
//  - A port that starts failing in the middle of a move (write or read, EIO
//    or a vanished device): the move still ends on time, the event loop
//    stays responsive, and the line names the failure and stays honest
//    across port choices. Real timers.

#include "tests/reliability/faulty_port.h"
#include "tests/support/clocked_window.h"
#include "tests/support/fake_port_system.h"
#include "tests/support/port_line.h"

#include "controller/motion_state.h"
#include "ports/automatic_port.h"
#include "timer/threaded_timer.h"
#include "window/main_window.h"

#include <QAction>
#include <QCoreApplication>
#include <QEvent>
#include <QGroupBox>
#include <QLabel>
#include <QPushButton>
#include <QRadioButton>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::string lineOf(const TForm1 &form) { return wholePortLine(form); }

void enterCounts(TForm1 &form, int x, int y) {
    for (int i = 0; i < x; ++i) form.UpDown1->press(btNext);
    for (int i = 0; i < y; ++i) form.UpDown2->press(btNext);
}

// Case-blind: a reason may open a sentence in the line.
void expectSays(const std::string &line, const std::vector<std::string> &words) {
    const QString text = QString::fromStdString(line);
    for (const std::string &w : words)
        EXPECT_TRUE(text.contains(QString::fromStdString(w), Qt::CaseInsensitive))
            << "\"" << w << "\" missing in: " << line;
}

// --- Ports that cannot be had ---------------------------------------------------

struct OpenFault {
    const char *name;
    std::vector<std::pair<int, std::uint16_t>> parports; // listed devices: number, base
    std::map<std::string, int> ppdevErrno;               // absent: the device opens
    int directErrno;                                     // 0: granted
    QAction *TForm1::*portChoice;
    bool simulated;
    std::vector<std::string> lineSays;
};

std::ostream &operator<<(std::ostream &out, const OpenFault &row) { return out << row.name; }

class PortCannotBeHad : public testing::TestWithParam<OpenFault> {};

TEST_P(PortCannotBeHad, MovesGoToTheSimulationAndTheLineSaysWhyAndWhatToDo) {
    const OpenFault &row = GetParam();
    FakePortSystem fake;
    for (const auto &[number, base] : row.parports) fake.addParport(number, base);
    fake.ppdevErrno = row.ppdevErrno;
    fake.directErrno = row.directErrno;

    ClockedWindow window(std::make_unique<AutomaticPort>(fake.system()));
    const std::unique_ptr<TForm1> &form = window.form;
    window.activate();
    (form.get()->*row.portChoice)->trigger();
    enterCounts(*form, 3, 2);
    form->RadioButton4->click(); // Y ccw
    form->Run->click();
    window.runFor(1500ms); // through the end of the move and one more status poll
    EXPECT_TRUE(form->GroupBox1->isEnabled() && form->GroupBox2->isEnabled()) << "the move ended";

    const std::string line = lineOf(*form);
    expectSays(line, row.lineSays);
    if (row.simulated) {
        expectSays(line, {"simulated", "table at X 3, Y -2 steps"});
        EXPECT_TRUE(fake.opened.empty());
    } else {
        EXPECT_EQ(line.find("simulated"), std::string::npos) << line;
        // The reset's port (0x378) is chosen at the first activation, for
        // the status bar; the move went to the port chosen from the menu.
        ASSERT_EQ(fake.opened.count("direct"), 1u);
        EXPECT_EQ(fake.opened.at("direct")->writes().size(), 10u) << "every word reached the port";
    }
}

INSTANTIATE_TEST_SUITE_P(Window, PortCannotBeHad,
                         testing::Values(OpenFault{"PermissionDenied",
                                                   {{0, 0x378}},
                                                   {{"/dev/parport0", EACCES}},
                                                   EPERM,
                                                   &TForm1::N3781,
                                                   true,
                                                   {"Port 0x378", "no permission for /dev/parport0", "group lp"}},
                                         OpenFault{"DeviceBusy",
                                                   {{0, 0x378}},
                                                   {{"/dev/parport0", EBUSY}},
                                                   EPERM,
                                                   &TForm1::N3781,
                                                   true,
                                                   {"/dev/parport0 is busy", "claimed it"}},
                                         OpenFault{"NoDeviceNode",
                                                   {{0, 0x378}},
                                                   {{"/dev/parport0", ENOENT}},
                                                   EPERM,
                                                   &TForm1::N3781,
                                                   true,
                                                   {"/dev/parport0 does not exist", "modprobe ppdev"}},
                                         OpenFault{"NoPortBehindTheDevice",
                                                   {{1, 0x278}},
                                                   {{"/dev/parport1", ENODEV}},
                                                   EPERM,
                                                   &TForm1::N2781,
                                                   true,
                                                   {"Port 0x278", "/dev/parport1 has no port behind it", "BIOS"}},
                                         OpenFault{"NoKernelPortAndNoDirectIoGrant",
                                                   {},
                                                   {},
                                                   EPERM,
                                                   &TForm1::N3BC1,
                                                   true,
                                                   {"Port 0x3BC", "no kernel parallel port at 0x3BC",
                                                    "enable the port in the BIOS setup"}},
                                         OpenFault{"DirectIoGrantedIsNotSimulated",
                                                   {{0, 0x378}},
                                                   {},
                                                   0,
                                                   &TForm1::N2681,
                                                   false,
                                                   {"Port 0x268: direct I/O", "no kernel parallel port at 0x268"}}),
                         [](const testing::TestParamInfo<OpenFault> &row) { return std::string(row.param.name); });

// A port held by another program, as the operator meets it: the line says
// busy, and once the holder lets go, the port is had again where the
// operator would look for it: choosing it in the menu, or the next Run, whose
// move then goes to the device whole. While an axis runs it is never asked
// for, so a move stays on the port it began on.
TEST(PortHeldElsewhere, IsHadAgainAtAChoiceInTheMenuOrAtTheNextRun) {
    for (const bool byMenu : {true, false}) {
        SCOPED_TRACE(byMenu ? "chosen again in the menu" : "at the next Run");
        FakePortSystem fake;
        fake.addParport(0, 0x378);
        fake.heldExclusively.insert("/dev/parport0");
        ClockedWindow window(std::make_unique<AutomaticPort>(fake.system()));
        const std::unique_ptr<TForm1> &form = window.form;
        window.activate();
        form->N3781->trigger();
        expectSays(lineOf(*form), {"simulated", "/dev/parport0 is busy", "holds it exclusively"});

        // Still held while a move runs on the table: nothing is asked then.
        enterCounts(*form, 3, 0);
        form->Run->click();
        const std::size_t opensBefore = fake.ppdevOpens.size();
        fake.heldExclusively.clear();
        form->N3781->trigger();
        EXPECT_EQ(fake.ppdevOpens.size(), opensBefore) << "asked again in the middle of a move";
        window.runFor(1500ms);
        ASSERT_TRUE(form->GroupBox1->isEnabled()) << "the move ended";
        EXPECT_TRUE(fake.opened.empty()) << "the move stayed on the table";

        if (byMenu) form->N3781->trigger();
        form->Run->click();
        window.runFor(1500ms);
        expectSays(lineOf(*form), {"ppdev /dev/parport0", "sent X 3, Y 0 steps"});
        ASSERT_EQ(fake.opened.count("/dev/parport0"), 1u) << lineOf(*form);
        int steps = 0;
        bool high = false;
        for (const FakeDevicePort::Write &write : fake.opened.at("/dev/parport0")->writes()) {
            const bool nowHigh = (write.value & port::kXStep) != 0;
            if (high && !nowHigh) ++steps; // the drivers step on the falling edge
            high = nowHigh;
        }
        EXPECT_EQ(steps, 3) << "the whole move reached the device";
    }
}

// --- Ports that fail in the middle of a move -----------------------------------

struct MidMoveFault {
    const char *name;
    FaultPlan plan;
    std::vector<std::string> lineSays; // once the failure has happened
};

std::ostream &operator<<(std::ostream &out, const MidMoveFault &row) { return out << row.name; }

class PortFailsMidMove : public testing::TestWithParam<MidMoveFault> {};

TEST_P(PortFailsMidMove, MoveEndsTheWindowStaysResponsiveAndTheLineNamesTheFault) {
    const MidMoveFault &row = GetParam();
    FakePortSystem fake;
    fake.addParport(0, 0x378);
    auto record = std::make_shared<DeviceRecord>();
    PortSystem system = fake.system();
    system.openPpdev = [&](const ParportDevice &device, std::unique_ptr<PortBackend> &port) -> PortResult {
        port = std::make_unique<FaultyPort>(device.devicePath, row.plan, record);
        return {};
    };

    resetMotionState();
    TForm1 form(std::make_unique<AutomaticPort>(std::move(system)));
    form.show();
    sendActivation(form);
    // The event loop's pulse: the longest gap between two 20 ms timer events.
    Clock::time_point lastPulse = Clock::now();
    Clock::duration longestGap{};
    QTimer pulse;
    QObject::connect(&pulse, &QTimer::timeout, [&] {
        const Clock::time_point now = Clock::now();
        longestGap = std::max(longestGap, now - lastPulse);
        lastPulse = now;
    });
    pulse.start(20);

    enterCounts(form, 30, 20);
    form.Run->click();
    ASSERT_TRUE(QTest::qWaitFor([&] { return form.GroupBox1->isEnabled() && form.GroupBox2->isEnabled(); }, 20000))
        << "the move must end on a failing port";
    // The line is refreshed by the next status poll.
    const bool named = QTest::qWaitFor([&] { return lineOf(form).find("fail") != std::string::npos; }, 5000);
    EXPECT_TRUE(named) << "a failing port must not look like a working one: " << lineOf(form);
    const std::string line = lineOf(form);
    expectSays(line, row.lineSays);
    EXPECT_EQ(line.find("simulated"), std::string::npos) << line;
    EXPECT_LT(longestGap, 2s) << "the event loop stalled";
    EXPECT_EQ(static_cast<int>(record->wordsWritten.size()) + record->writesLost, 100) << "every tick wrote";

    // Another port shows its own state, and the failure is still there on return.
    form.N2781->trigger();
    EXPECT_EQ(lineOf(form).find("fail"), std::string::npos) << lineOf(form);
    expectSays(lineOf(form), {"Port 0x278: simulated"});
    form.N3781->trigger();
    expectSays(lineOf(form), row.lineSays);
}

INSTANTIATE_TEST_SUITE_P(
    Window, PortFailsMidMove,
    testing::Values(MidMoveFault{"WritesFailWithEio",
                                 {12, -1, EIO, true},
                                 {"Port 0x378: ppdev /dev/parport0 (failing)",
                                  "writing to /dev/parport0 failed (Input/output error)",
                                  "check that the port and its cable are still there"}},
                    MidMoveFault{"DeviceVanishes", {40, 0, ENODEV, true}, {"failed (No such device)"}},
                    MidMoveFault{"StatusReadsFailWithEio",
                                 {-1, 0, EIO, true},
                                 {"reading from /dev/parport0 failed (Input/output error)"}},
                    MidMoveFault{"FailingWithoutWordsStillShowsAsFailing", {5, -1, EIO, false}, {"Port 0x378"}}),
    [](const testing::TestParamInfo<MidMoveFault> &row) { return std::string(row.param.name); });

} // namespace
