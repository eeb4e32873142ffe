// The stop input: a status pin at its stopping level stops a move as Esc
// does, and holds the next Run back while it stays there. Judged by the
// words the port recorded against the words the same move writes with no
// stop input (a stopped move must write a first part of them and nothing
// else), and by the steps those words make as a driver counts them.

#include "tests/support/clocked_window.h"
#include "tests/support/port_line.h"
#include "tests/support/recording_port.h"

#include "controller/motion_state.h"
#include "controller/stop_input.h"
#include "ports/simulated_ports.h"
#include "timer/threaded_timer.h"
#include "window/main_window.h"

#include <QAction>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QPushButton>
#include <QRadioButton>

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;

// The status inputs as the connector wires them: the pin, its bit at base +
// 1, and BUSY read inverted by the port (its bit is 1 while the pin is LOW).
struct Wire {
    int pin;
    const char *name;
    std::uint8_t bit;
    bool inverted;
};
constexpr Wire kWires[] = {
    {15, "ERROR", 0x08, false}, {13, "SELECT", 0x10, false}, {12, "PAPER OUT", 0x20, false},
    {10, "ACK", 0x40, false},   {11, "BUSY", 0x80, true},
};
const Wire &wireOf(int pin) {
    for (const Wire &w : kWires)
        if (w.pin == pin) return w;
    ADD_FAILURE() << "no status pin " << pin;
    return kWires[0];
}

// What the port reads with nothing attached: every pin high, BUSY's bit so 0.
constexpr std::uint8_t kIdle = 0x78;

std::uint8_t withPin(std::uint8_t status, int pin, bool high) {
    const Wire &w = wireOf(pin);
    const bool bit = high != w.inverted;
    return static_cast<std::uint8_t>(bit ? status | w.bit : status & ~w.bit);
}

// Falling STEP edges per axis in `words`, the lines before them being
// `before`; clockwise (DIR 1) counts up.
struct Steps {
    int x = 0, y = 0;
};
Steps stepsIn(const std::vector<std::uint16_t> &words, std::size_t from = 0, std::uint16_t before = 0) {
    Steps s;
    std::uint16_t previous = before;
    for (std::size_t i = from; i < words.size(); ++i) {
        const std::uint16_t w = words[i];
        if ((previous & 0x1) && !(w & 0x1)) s.x += (w & 0x2) ? 1 : -1;
        if ((previous & 0x4) && !(w & 0x4)) s.y += (w & 0x8) ? 1 : -1;
        previous = w;
    }
    return s;
}

struct Window {
    std::shared_ptr<PortLog> log = std::make_shared<PortLog>();
    ClockedWindow clocked{std::make_unique<RecordingPort>(log)};
    TForm1 &form = *clocked.form;

    Window() { clocked.activate(); }
    void enterCounts(int x, int y) {
        form.Edit1->setText(QString::number(x));
        form.Edit2->setText(QString::number(y));
    }
    bool moveEnded() const { return form.GroupBox1->isEnabled() && form.GroupBox2->isEnabled(); }
    bool axisTimersOff() const { return !form.ThreadedTimer1->Enabled() && !form.ThreadedTimer2->Enabled(); }
    std::string line() const { return wholePortLine(form); }
    bool moving() const { return form.Stop->isEnabled(); }
};

// The words the move writes to the end with no stop input chosen.
std::vector<std::uint16_t> unstoppedWords(int x, int y) {
    Window w;
    w.enterCounts(x, y);
    w.form.Run->click();
    EXPECT_TRUE(w.clocked.runUntil([&] { return !w.moving(); }));
    return w.log->wordsWritten();
}

bool contains(const std::string &text, const std::string &part) { return text.find(part) != std::string::npos; }

struct StopCase {
    const char *name;
    int pin;
    PinLevel level;
    int x, y;             // steps entered
    std::size_t changeAt; // the input changes once this many words are written
};

TEST(StopInput, StopsTheMoveAtTheFirstTickAfterTheChangeWithEveryWordAsUnstopped) {
    const StopCase cases[] = {
        // Every pin at each level, on X alone; the change lands after a
        // rising half (STEP held high, the step not taken) or a falling one.
        {"pin 10 low", 10, PinLevel::low, 12, 0, 5},
        {"pin 10 high", 10, PinLevel::high, 12, 0, 6},
        {"pin 11 low", 11, PinLevel::low, 12, 0, 7},
        {"pin 11 high", 11, PinLevel::high, 12, 0, 8},
        {"pin 12 low", 12, PinLevel::low, 12, 0, 9},
        {"pin 12 high", 12, PinLevel::high, 12, 0, 4},
        {"pin 13 low", 13, PinLevel::low, 12, 0, 3},
        {"pin 13 high", 13, PinLevel::high, 12, 0, 10},
        {"pin 15 low", 15, PinLevel::low, 12, 0, 1},
        {"pin 15 high", 15, PinLevel::high, 12, 0, 2},
        {"Y alone", 12, PinLevel::low, 0, 9, 7},
        {"both axes, BUSY low", 11, PinLevel::low, 7, 11, 13},
        {"both axes, ERROR high", 15, PinLevel::high, 20, 5, 18},
        {"before the first word", 13, PinLevel::high, 6, 6, 0},
    };
    for (const StopCase &c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<std::uint16_t> unstopped = unstoppedWords(c.x, c.y);
        ASSERT_GT(unstopped.size(), c.changeAt);
        const bool stopHigh = c.level == PinLevel::high;

        Window w;
        w.form.setStopInput(StopInput{c.pin, c.level});
        w.log->status = withPin(kIdle, c.pin, !stopHigh);
        w.enterCounts(c.x, c.y);
        w.form.Run->click();
        ASSERT_TRUE(w.clocked.runUntil([&] { return w.log->writes().size() >= c.changeAt; }));
        const std::size_t written = w.log->writes().size(); // two ticks may come in one millisecond
        w.log->status = withPin(kIdle, c.pin, stopHigh);
        w.clocked.runFor(3000ms);

        const std::vector<std::uint16_t> words = w.log->wordsWritten();
        EXPECT_EQ(words, std::vector<std::uint16_t>(unstopped.begin(),
                                                    unstopped.begin() + static_cast<std::ptrdiff_t>(written)))
            << "the words before the change, and none after";
        // Every tick read the status once, just before its word.
        for (std::size_t i = 0; i < w.log->accesses.size(); ++i)
            if (w.log->accesses[i].kind == PortAccess::Write) {
                ASSERT_GT(i, 0u);
                EXPECT_EQ(w.log->accesses[i - 1], (PortAccess{PortAccess::Read, 0x379, w.log->accesses[i - 1].value}));
            }

        // Stopped as Esc stops: both timers off, both groups and Set to 0
        // usable, Stop greyed, the counts kept for the next Run.
        EXPECT_TRUE(w.axisTimersOff());
        EXPECT_TRUE(w.moveEnded());
        EXPECT_FALSE(w.form.Stop->isEnabled());
        EXPECT_TRUE(w.form.ZeroPosition->isEnabled());
        EXPECT_EQ(w.form.Edit1->text(), QString::number(c.x));
        EXPECT_EQ(w.form.stoppedByPin(), c.pin);
        const std::string pin = "Pin " + std::to_string(c.pin) + " (" + wireOf(c.pin).name + ") stopped the move";
        EXPECT_TRUE(contains(w.line(), pin + "; Run starts nothing while it is " + pinLevelName(c.level))) << w.line();
        // The position counts the steps that went out.
        const Steps sent = stepsIn(words);
        EXPECT_EQ(w.form.XPosition->text(), QString::number(sent.x));
        EXPECT_EQ(w.form.YPosition->text(), QString::number(sent.y));
        EXPECT_TRUE(contains(w.line(), "sent X " + std::to_string(sent.x) + ", Y " + std::to_string(sent.y)))
            << w.line();

        // While the pin stays, Run starts nothing.
        w.form.Run->click();
        w.clocked.runFor(1000ms);
        EXPECT_EQ(w.log->writes().size(), written);
        EXPECT_TRUE(w.axisTimersOff());

        // The pin goes back: the poll sees it, and the next Run makes every
        // step entered, from where the table stands.
        w.log->status = withPin(kIdle, c.pin, !stopHigh);
        w.clocked.runFor(400ms);
        EXPECT_TRUE(contains(w.line(), pin)) << w.line();
        EXPECT_FALSE(contains(w.line(), "Run starts nothing")) << w.line();
        w.form.Run->click();
        EXPECT_EQ(w.form.stoppedByPin(), 0);
        EXPECT_FALSE(contains(w.line(), "stopped")) << w.line();
        ASSERT_TRUE(w.clocked.runUntil([&] { return !w.moving(); }));
        const std::vector<std::uint16_t> all = w.log->wordsWritten();
        const Steps again = stepsIn(all, written, written > 0 ? all[written - 1] : 0);
        EXPECT_EQ(again.x, c.x);
        EXPECT_EQ(again.y, c.y);
    }
}

// A pin already at its level holds Run back, the window says why, and the
// status poll at rest shows it come and go.
TEST(StopInput, AnInputAlreadyActiveHoldsRunBackAndThePollShowsIt) {
    for (const Wire &wire : kWires)
        for (const PinLevel level : {PinLevel::low, PinLevel::high}) {
            SCOPED_TRACE(std::to_string(wire.pin) + pinLevelName(level));
            const bool stopHigh = level == PinLevel::high;
            Window w;
            w.form.setStopInput(StopInput{wire.pin, level});
            w.log->status = withPin(kIdle, wire.pin, !stopHigh);
            w.clocked.runFor(1200ms);
            EXPECT_FALSE(contains(w.line(), "Run starts nothing")) << w.line();

            w.log->status = withPin(kIdle, wire.pin, stopHigh);
            w.clocked.runFor(400ms);
            const std::string held = "Stop input pin " + std::to_string(wire.pin) + " (" + wire.name + ") is " +
                                     pinLevelName(level) + ": Run starts nothing until it is " +
                                     (stopHigh ? "low" : "high");
            EXPECT_TRUE(contains(w.line(), held)) << w.line();

            w.enterCounts(4, 3);
            w.form.Run->click();
            w.clocked.runFor(2000ms);
            EXPECT_TRUE(w.log->writes().empty());
            EXPECT_TRUE(w.axisTimersOff());
            EXPECT_TRUE(w.moveEnded());
            EXPECT_EQ(w.form.Label1->text(), "0") << "nothing planned";
            EXPECT_EQ(w.form.stoppedByPin(), 0);

            w.log->status = withPin(kIdle, wire.pin, !stopHigh);
            w.clocked.runFor(400ms);
            EXPECT_FALSE(contains(w.line(), "Run starts nothing")) << w.line();
        }
}

// With no stop input a tick reads nothing; with one, each tick reads the
// status once, and a tick already handed over when the input stopped the
// move writes and reads nothing: its word could hold the edge held back.
TEST(StopInput, EachTickReadsOnceOnlyWithAStopInputAndATickAlreadyDueWritesNothing) {
    auto readsAt = [](const PortLog &log, std::uint16_t port) {
        std::size_t n = 0;
        for (const PortAccess &a : log.accesses) n += a.kind == PortAccess::Read && a.port == port;
        return n;
    };
    {
        Window w;
        w.form.ThreadedTimer3->setEnabled(false); // the poll reads too
        w.enterCounts(5, 8);
        w.form.Run->click();
        ASSERT_TRUE(w.clocked.runUntil([&] { return !w.moving(); }));
        EXPECT_EQ(w.log->writes().size(), 26u);
        EXPECT_EQ(readsAt(*w.log, 0x379), 0u) << "no stop input, no read";
    }
    Window w;
    w.form.ThreadedTimer3->setEnabled(false);
    w.form.setStopInput(StopInput{10, PinLevel::low});
    w.enterCounts(20, 20); // both axes on the same period: their ticks fall due together
    w.form.Run->click();
    ASSERT_TRUE(w.clocked.runUntil([&] { return w.log->writes().size() >= 9; }));
    EXPECT_EQ(readsAt(*w.log, 0x379), w.log->writes().size() + 1) << "Run's own read, then one per tick";

    ManualClock &clock = w.clocked.clock;
    bool xDue = false, yDue = false;
    for (int ms = 0; ms < 100 && !(xDue && yDue); ++ms) {
        clock.advance(1ms);
        xDue = xDue || w.form.ThreadedTimer1->handOverIfDue();
        yDue = yDue || w.form.ThreadedTimer2->handOverIfDue();
    }
    ASSERT_TRUE(xDue && yDue);
    const std::size_t written = w.log->writes().size(), read = readsAt(*w.log, 0x379);
    w.log->status = withPin(kIdle, 10, false);
    EXPECT_TRUE(w.form.ThreadedTimer1->deliver());
    EXPECT_TRUE(w.axisTimersOff());
    EXPECT_TRUE(w.form.ThreadedTimer2->deliver()) << "the tick already due still comes";
    w.clocked.runFor(1000ms);
    EXPECT_EQ(w.log->writes().size(), written);
    EXPECT_EQ(readsAt(*w.log, 0x379), read + 1) << "the stopping tick's one read";
}

// On a simulated table, changed through its own inputs: the table stands
// where the readout says, short of the steps entered.
TEST(StopInput, ASimulatedTableStopsWhereTheReadoutSays) {
    resetMotionState();
    auto ports = std::make_unique<SimulatedPorts>();
    SimulatedPorts &table = *ports;
    ClockedWindow clocked{std::move(ports)};
    TForm1 &form = *clocked.form;
    clocked.activate();
    form.setStopInput(StopInput{11, PinLevel::low});
    form.RadioButton4->click(); // Y counter-clockwise
    form.Edit1->setText("30");
    form.Edit2->setText("17");
    form.Run->click();
    ASSERT_TRUE(clocked.runUntil([&] { return table.tableAt(0x378)->totalWrites() >= 21; }));
    ASSERT_TRUE(table.setPinLevel(0x378, 11, PinLevel::low));
    clocked.runFor(2000ms);
    const SimulatedTable &at = *table.tableAt(0x378);
    EXPECT_EQ(form.stoppedByPin(), 11);
    EXPECT_GT(at.xPosition(), 0);
    EXPECT_LT(at.yPosition(), 0);
    EXPECT_LT(at.xPosition(), 30);
    EXPECT_EQ(form.XPosition->text(), QString::number(at.xPosition()));
    EXPECT_EQ(form.YPosition->text(), QString::number(at.yPosition()));
}

// The menu after the designed two: none and each pin at each level, the
// chosen item checked, whichever way it was chosen.
TEST(StopInput, TheMenuShowsAndSetsTheChoice) {
    Window w;
    QMenu *menu = w.form.StopInput1;
    ASSERT_NE(menu, nullptr);
    EXPECT_EQ(menu->title().remove(QLatin1Char('&')), "Stop input");
    ASSERT_GE(w.form.MainMenu1->actions().size(), 3);
    EXPECT_EQ(w.form.MainMenu1->actions().at(2), menu->menuAction()) << "after the designed two";
    QStringList items, checked;
    for (QAction *a : menu->actions()) {
        if (a->isSeparator()) continue;
        items << a->text();
        if (a->isChecked()) checked << a->objectName();
    }
    EXPECT_EQ(items,
              QStringList({"none", "pin 10 (ACK) low", "pin 10 (ACK) high", "pin 11 (BUSY) low", "pin 11 (BUSY) high",
                           "pin 12 (PAPER OUT) low", "pin 12 (PAPER OUT) high", "pin 13 (SELECT) low",
                           "pin 13 (SELECT) high", "pin 15 (ERROR) low", "pin 15 (ERROR) high"}));
    EXPECT_EQ(checked, QStringList({"StopNone"}));

    auto checkedItems = [&] {
        QStringList out;
        for (QAction *a : menu->actions())
            if (a->isChecked()) out << a->objectName();
        return out;
    };
    for (QAction *a : menu->actions())
        if (a->objectName() == "StopPin12Low") a->trigger();
    EXPECT_EQ(w.form.stopInput(), (StopInput{12, PinLevel::low}));
    EXPECT_EQ(checkedItems(), QStringList({"StopPin12Low"}));

    w.form.setStopInput(StopInput{15, PinLevel::high});
    EXPECT_EQ(checkedItems(), QStringList({"StopPin15High"}));
    w.form.setStopInput(StopInput{14, PinLevel::low}); // a control pin: no stop input
    EXPECT_FALSE(w.form.stopInput().chosen());
    EXPECT_EQ(checkedItems(), QStringList({"StopNone"}));
}

} // namespace
