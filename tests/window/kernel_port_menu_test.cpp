// The "Port setting" menu's items after the four, and the base the reset
// selects: on a fake machine whose kernel lists cards' ports, judged by what
// reached each fake device, what was polled where, and the port line.

#include "tests/support/clocked_window.h"
#include "tests/support/fake_port_system.h"
#include "tests/support/port_line.h"

#include "controller/motion_state.h"
#include "ports/automatic_port.h"
#include "window/main_window.h"

#include <QAction>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QTest>
#include <QTextDocumentFragment>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;

// The kernel as one boot of the emulated PC found it: three cards, numbered
// as probed, none at the four bases.
class CardsMachine : public ::testing::Test {
protected:
    CardsMachine() {
        fake.addParport(0, 0x3010);
        fake.addParport(1, 0xE800);
        fake.addParport(2, 0xD010);
    }

    std::unique_ptr<ClockedWindow> makeWindow() {
        auto window = std::make_unique<ClockedWindow>(std::make_unique<AutomaticPort>(fake.system()));
        window->form->setKernelPortListing(fake.proc.path().string());
        return window;
    }

    // What the menu holds once opened: "objectName=caption", a separator as "-".
    static std::vector<std::string> openMenu(TForm1 &form) {
        emit form.setting1->aboutToShow();
        std::vector<std::string> items;
        for (QAction *action : form.setting1->actions())
            items.push_back(action->isSeparator() ? "-" : (action->objectName() + "=" + action->text()).toStdString());
        return items;
    }

    static QAction *item(TForm1 &form, const char *caption) {
        for (QAction *action : form.setting1->actions())
            if (action->text() == QLatin1String(caption)) return action;
        return nullptr;
    }

    // One X step clockwise, to the end, then a status poll.
    static void moveOneStep(ClockedWindow &window) {
        TForm1 &form = *window.form;
        form.Edit1->setText(QStringLiteral("1"));
        form.Edit2->setText(QStringLiteral("0"));
        form.Run->click();
        ASSERT_TRUE(window.runUntil([&] { return form.GroupBox1->isEnabled(); }));
        window.runFor(250ms);
    }

    FakePortSystem fake;
};

TEST_F(CardsMachine, MenuListsTheKernelsOtherPortsByBaseAfterTheFour) {
    auto window = makeWindow();
    TForm1 &form = *window->form;
    const std::vector<std::string> four = {"N3781=378", "N3BC1=3BC", "N2781=278", "N2681=268"};
    std::vector<std::string> expected = four;
    expected.insert(expected.end(), {"-", "KernelPort3010=3010 (parport0)", "KernelPortD010=D010 (parport2)",
                                     "KernelPortE800=E800 (parport1)"});
    EXPECT_EQ(openMenu(form), expected);
    // Opened again: the same, not doubled.
    EXPECT_EQ(openMenu(form), expected);

    // Read afresh: a port the kernel found since (modprobe), one it lost,
    // and one at a classic base, which the four already offer.
    fake.proc.write("parport3/base-addr", "51200\t0\n");  // 0xC800
    fake.proc.write("parport4/base-addr", "888\t1912\n"); // 0x378
    std::filesystem::remove_all(fake.proc.path() / "parport1");
    expected = four;
    expected.insert(expected.end(), {"-", "KernelPort3010=3010 (parport0)", "KernelPortC800=C800 (parport3)",
                                     "KernelPortD010=D010 (parport2)"});
    EXPECT_EQ(openMenu(form), expected);

    // None left beyond the four: the four alone, no separator.
    for (const char *gone : {"parport0", "parport2", "parport3"}) std::filesystem::remove_all(fake.proc.path() / gone);
    EXPECT_EQ(openMenu(form), four);
    EXPECT_TRUE(fake.ppdevOpens.empty()) << "listing opens no device";
}

TEST_F(CardsMachine, ChoosingACardMovesTheWritesThePollAndThePortLineThere) {
    auto window = makeWindow();
    TForm1 &form = *window->form;
    window->activate();
    openMenu(form);
    QAction *card = item(form, "D010 (parport2)");
    ASSERT_NE(card, nullptr);
    card->trigger();
    EXPECT_EQ(motionState.portAddress, 0xD010);
    EXPECT_EQ(wholePortLine(form), "Port 0xD010: ppdev /dev/parport2, sent X 0, Y 0 steps");

    fake.opened.at("/dev/parport2")->setStatus(0x5A);
    moveOneStep(*window);
    EXPECT_EQ(form.Label7->text(), QStringLiteral("90")) << "the poll reads the card's status register";
    // Y's STEP idles high; X's falls once, clockwise.
    const std::uint16_t idle = port::kYStep | port::kYDir | port::kXDir;
    const std::vector<FakeDevicePort::Write> step = {{0xD010, idle | port::kXStep}, {0xD010, idle}};
    EXPECT_EQ(fake.opened.at("/dev/parport2")->writes(), step);
    EXPECT_EQ(wholePortLine(form), "Port 0xD010: ppdev /dev/parport2, sent X 1, Y 0 steps");

    // Back on 0x378, which has no port here, and on the card again: each
    // base keeps its own count, and no word of the card's went elsewhere.
    form.N3781->trigger();
    EXPECT_EQ(wholePortLine(form).rfind("Port 0x378: simulated, table at X 0, Y 0 steps", 0), 0u)
        << wholePortLine(form);
    openMenu(form);
    item(form, "D010 (parport2)")->trigger();
    moveOneStep(*window);
    EXPECT_EQ(wholePortLine(form), "Port 0xD010: ppdev /dev/parport2, sent X 2, Y 0 steps");
    EXPECT_EQ(fake.opened.at("/dev/parport2")->writes().size(), 4u);
    EXPECT_EQ(fake.opened.count("/dev/parport0"), 0u);
    EXPECT_EQ(fake.opened.count("/dev/parport1"), 0u);
}

TEST_F(CardsMachine, ACardTheUserCannotOpenSaysWhatToDo) {
    fake.ppdevErrno["/dev/parport2"] = EACCES;
    fake.directErrno = 0; // the four granted at start: a card's base never is
    auto window = makeWindow();
    TForm1 &form = *window->form;
    window->activate();
    openMenu(form);
    item(form, "D010 (parport2)")->trigger();
    EXPECT_EQ(wholePortLine(form), "Port 0xD010: simulated, table at X 0, Y 0 steps. No permission for "
                                   "/dev/parport2: add your user to group lp (then log out and in)");
    EXPECT_EQ(fake.directOpens, std::vector<std::uint16_t>{0x378}) << "only the reset's 0x378 took its grant";
}

TEST_F(CardsMachine, TheResetSelectsTheBaseGivenAndOnlyThat) {
    auto window = makeWindow();
    TForm1 &form = *window->form;
    form.setResetBase(0xE800);
    window->activate();
    EXPECT_EQ(motionState.portAddress, 0xE800);
    EXPECT_EQ(wholePortLine(form), "Port 0xE800: ppdev /dev/parport1, sent X 0, Y 0 steps");
    moveOneStep(*window);
    EXPECT_EQ(wholePortLine(form), "Port 0xE800: ppdev /dev/parport1, sent X 1, Y 0 steps");
    EXPECT_EQ(fake.opened.at("/dev/parport1")->writes().size(), 2u);

    // Without it, the reset is 0x378's as ever.
    auto plain = makeWindow();
    plain->activate();
    EXPECT_EQ(motionState.portAddress, 0x378);
}

// On a base with no port, the line the window shows leads with what this
// machine offers instead, and never advises a grant of direct I/O.
TEST_F(CardsMachine, TheVisibleLineOfAnEmptyBaseNamesWhatTheMachineHasFirst) {
    struct Row {
        const char *name;
        std::function<void(FakePortSystem &)> machine;
        std::string wayOut;
        QString leads; // the shown line's first words
    };
    const Row rows[] = {
        {"cards",
         [](FakePortSystem &machine) {
             machine.addParport(0, 0x3010);
             machine.addParport(1, 0xE800);
             machine.addParport(2, 0xD010);
             machine.addUsbPrinterAdapter(0); // beside the cards it does not matter
         },
         "Choose one of the kernel's parallel ports in the Port setting menu: \"3010 (parport0)\", \"D010 "
         "(parport2)\", \"E800 (parport1)\"",
         "Choose a kernel port in Port setting"},
        {"no driver", [](FakePortSystem &machine) { machine.parportDriverLoaded = false; },
         "Load the parallel-port driver with `sudo modprobe -a parport_pc ppdev` and be in group lp, then start "
         "Trevask "
         "again",
         "Load the"},
        {"a USB printer adapter only", [](FakePortSystem &machine) { machine.addUsbPrinterAdapter(0); },
         "A USB printer adapter (/dev/usb/lp0) cannot drive step lines: use a port on the board or a PCI/PCIe card",
         "Use a"},
        // What the user has is named first; the driver after it, with no
        // group advice to a user already in lp.
        {"a USB printer adapter and no driver, in group lp",
         [](FakePortSystem &machine) {
             machine.addUsbPrinterAdapter(0);
             machine.parportDriverLoaded = false;
             machine.inGroupLp = true;
         },
         "A USB printer adapter (/dev/usb/lp0) cannot drive step lines: use a port on the board or a PCI/PCIe card. "
         "Load the parallel-port driver with `sudo modprobe -a parport_pc ppdev`, then choose the port in the Port "
         "setting menu again",
         "Use a"},
    };
    for (const Row &row : rows) {
        FakePortSystem machine;
        row.machine(machine);
        auto window = std::make_unique<ClockedWindow>(std::make_unique<AutomaticPort>(machine.system()));
        TForm1 &form = *window->form;
        form.resize(form.minimumSizeHint()); // the narrowest the window gets
        form.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&form));
        window->activate();
        window->runFor(1000ms);
        const std::string whole = wholePortLine(form);
        EXPECT_EQ(whole.rfind("Port 0x378: simulated, table at X 0, Y 0 steps. " + row.wayOut +
                                  ". No kernel parallel port at 0x378: enable the port in the BIOS setup",
                              0),
                  0u)
            << row.name << ": " << whole;
        const QString shown = form.portLine()->text();
        EXPECT_TRUE(shown.startsWith(row.leads)) << row.name << ": " << shown.toStdString();
        EXPECT_FALSE(shown.contains(QChar(0x2026))) << row.name << ": never cut, " << shown.toStdString();
        EXPECT_FALSE(shown.contains("setcap")) << row.name << ": " << shown.toStdString();
        // Nothing shows that a port would answer at 0x378: no grant is advised anywhere.
        EXPECT_EQ(whole.find("setcap"), std::string::npos) << row.name << ": " << whole;
    }
}

// The tool tip names the kernel's modes for the ppdev port in use.
TEST_F(CardsMachine, TheTipNamesTheKernelsModesOfTheCard) {
    fake.setModes(2, "PCSPP,TRISTATE,EPP");
    auto window = makeWindow();
    TForm1 &form = *window->form;
    form.setResetBase(0xD010);
    window->activate();
    const QString tip = QTextDocumentFragment::fromHtml(form.portLineTip()).toPlainText();
    EXPECT_EQ(
        tip.section('\n', 0, 1).toStdString(),
        "Port 0xD010: ppdev /dev/parport2, sent X 0, Y 0 steps\nKernel modes of /dev/parport2: SPP, tristate, EPP");
}

} // namespace

namespace {

// The details view as a reader goes through it: its lines.
QStringList detailLines(const TForm1 &form) { return form.portDetails()->text().split(QLatin1Char('\n')); }

} // namespace

// The details hold the whole line, a sentence to a line, however long its
// advice; they open from the menu bar, by Ctrl+I, and by Return or Space
// on the focused port line, and follow the line while they are open.
TEST_F(CardsMachine, PortDetailsHoldEverySentenceOfTheLineUncut) {
    fake.ppdevErrno["/dev/parport2"] = EACCES;
    auto window = makeWindow();
    TForm1 &form = *window->form;
    form.show();
    window->activate();
    EXPECT_NE(form.PortDetails1->text().indexOf(QLatin1String("details")), -1);
    struct Opening {
        const char *name;
        std::function<void()> open;
    };
    const Opening openings[] = {
        {"the View menu's item", [&] { form.PortDetails1->trigger(); }},
        {"Ctrl+I",
         [&] {
             form.activateWindow();
             ASSERT_TRUE(QTest::qWaitForWindowActive(&form));
             QTest::keyClick(&form, Qt::Key_I, Qt::ControlModifier);
         }},
        {"Return on the port line",
         [&] {
             form.portLine()->setFocus();
             QTest::keyClick(form.portLine(), Qt::Key_Return);
         }},
        {"Space on the port line",
         [&] {
             form.portLine()->setFocus();
             QTest::keyClick(form.portLine(), Qt::Key_Space);
         }},
    };
    for (const Opening &opening : openings) {
        SCOPED_TRACE(opening.name);
        form.portDetails()->hide();
        opening.open();
        EXPECT_TRUE(form.portDetails()->isVisible());
    }
    // "Port 0xD010: ... steps." and "No permission for ...", or a clause
    // that opens with the device's path: each sentence whole, on its own line.
    const std::pair<int, const char *> advices[] = {{EACCES, "add your user to group lp"},
                                                    {ENOENT, "load the ppdev driver with `sudo modprobe ppdev`"}};
    for (const auto &[errnum, advice] : advices) {
        SCOPED_TRACE(advice);
        fake.ppdevErrno["/dev/parport2"] = errnum;
        openMenu(form);
        item(form, "D010 (parport2)")->trigger(); // the device is asked for again
        window->runFor(250ms);
        const QString line = QString::fromStdString(wholePortLine(form));
        ASSERT_TRUE(line.contains(QLatin1String(advice))) << line.toStdString();
        const QStringList lines = detailLines(form);
        for (const QString &sentence : line.split(QStringLiteral(". "))) {
            const QString whole = sentence.endsWith(QLatin1Char(')')) || sentence.endsWith(QLatin1Char('.'))
                                      ? sentence
                                      : sentence + QLatin1Char('.');
            EXPECT_TRUE(lines.contains(whole) || lines.contains(sentence)) << sentence.toStdString() << "\nin:\n"
                                                                           << form.portDetails()->text().toStdString();
        }
    }
    EXPECT_TRUE(form.portDetails()->text().contains(QLatin1String("X STEP pin 2")))
        << "the data lines' levels too: " << form.portDetails()->text().toStdString();
    EXPECT_TRUE(form.portDetails()->text().contains(QLatin1String("Stop input: none.")))
        << form.portDetails()->text().toStdString();
    form.setStopInput(StopInput{10, PinLevel::low});
    form.openPortDetails();
    EXPECT_TRUE(form.portDetails()->text().contains(QLatin1String("Stop input: pin 10 (ACK) low.")))
        << "the stop input chosen: " << form.portDetails()->text().toStdString();
    form.setStopInput(StopInput{});
    // A move while they are open: the details follow the line.
    moveOneStep(*window);
    EXPECT_TRUE(form.portDetails()->text().contains(QLatin1String("table at X 1, Y 0")))
        << form.portDetails()->text().toStdString();
}

TEST(PortDetails, EachCommandOnceInTheOrderGiven) {
    struct Row {
        const char *words;
        QStringList commands;
    };
    const Row rows[] = {
        {"no command here", {}},
        {"grant it with `sudo setcap cap_sys_rawio+ep /usr/bin/trevask` and restart",
         {"sudo setcap cap_sys_rawio+ep /usr/bin/trevask"}},
        {"`a` then `b`, `a` again", {"a", "b"}},
        {"an unclosed `quote", {}},
        {"`sudo modprobe -a parport_pc ppdev`\nthen `ls /dev/parport*`",
         {"sudo modprobe -a parport_pc ppdev", "ls /dev/parport*"}},
    };
    for (const Row &row : rows)
        EXPECT_EQ(PortDetails::commandsIn(QString::fromLatin1(row.words)), row.commands) << row.words;
}
