// The window and its handlers, judged by what reaches the port and by the
// window's own controls (found by their component names).

#include "tests/support/recording_port.h"

#include "controller/motion_state.h"
#include "ports/simulated_table.h"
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
#include <QSignalSpy>
#include <QTest>
#include <QToolButton>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace {

constexpr int kMoveTimeoutMs = 20000; // generous: CI machines are shared

class Form : public ::testing::Test {
protected:
    void SetUp() override {
        motionState = MotionState{}; // as at program start
        log = std::make_shared<PortLog>();
        form = std::make_unique<TForm1>(std::make_unique<RecordingPort>(log));
    }

    void showAndActivate() {
        form->show();
        form->activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(form.get()));
        ASSERT_EQ(motionState.portAddress, 0x378) << "first activation resets";
    }

    void enterCounts(int x, int y) {
        for (int i = 0; i < x; ++i) form->UpDown1->press(btNext);
        for (int i = 0; i < y; ++i) form->UpDown2->press(btNext);
    }

    // Waits, spinning the event loop, until both direction groups are usable
    // again (or only the moving axis's, for a move of one axis).
    bool waitForEnd(bool x, bool y) {
        return QTest::qWaitFor(
            [&] { return (!x || form->GroupBox1->isEnabled()) && (!y || form->GroupBox2->isEnabled()); },
            kMoveTimeoutMs);
    }

    std::shared_ptr<PortLog> log;
    std::unique_ptr<TForm1> form;
};

// STEP edges and DIR levels in a word stream, from a data register at 0.
struct LineEvents {
    int xSteps = 0, ySteps = 0;           // falling STEP edges
    int xDirFlips = 0, yDirFlips = 0;     // DIR changes between consecutive words
};

LineEvents lineEvents(const std::vector<std::uint16_t> &words) {
    LineEvents e;
    std::uint16_t previous = 0;
    bool first = true;
    for (std::uint16_t w : words) {
        if ((previous & 0x1) && !(w & 0x1)) ++e.xSteps;
        if ((previous & 0x4) && !(w & 0x4)) ++e.ySteps;
        if (!first && ((previous ^ w) & 0x2)) ++e.xDirFlips;
        if (!first && ((previous ^ w) & 0x8)) ++e.yDirFlips;
        previous = w;
        first = false;
    }
    return e;
}

// --- Layout -------------------------------------------------------------------

struct PlaceRow {
    const char *name;
    int left, top, width, height; // width/height 0: sized to its text
    const char *text;
};

const PlaceRow kPlaces[] = {
    {"Label3", 32, 50, 0, 0, "X motion input"},
    {"Edit1", 104, 48, 65, 21, "0"},
    {"UpDown1", 176, 48, 16, 24, ""},
    {"Label4", 32, 92, 0, 0, "Y motion input"},
    {"Edit2", 104, 88, 65, 21, "0"},
    {"UpDown2", 176, 88, 16, 24, ""},
    {"Run", 104, 136, 75, 25, "Run"},
    {"Label1", 256, 32, 0, 0, "0"},
    {"Label5", 272, 58, 0, 0, "X timer"},
    {"Label2", 256, 104, 0, 0, "0"},
    {"Label6", 272, 131, 0, 0, "Y timer"},
    {"GroupBox1", 16, 192, 97, 89, "X direction setting"},
    {"RadioButton1", 8, 24, 57, 17, "X cw"},
    {"RadioButton2", 8, 56, 65, 17, "X ccw"},
    {"GroupBox2", 128, 192, 97, 89, "Y direction setting"},
    {"RadioButton3", 16, 24, 57, 17, "Y cw"},
    {"RadioButton4", 16, 56, 57, 17, "Y ccw"},
    {"Label7", 272, 248, 0, 0, ""},
    {"Label8", 256, 272, 0, 0, "input data (status port)"},
};

QString textOf(QWidget *w) {
    if (auto *l = qobject_cast<QLabel *>(w)) return l->text();
    if (auto *e = qobject_cast<QLineEdit *>(w)) return e->text();
    if (auto *b = qobject_cast<QAbstractButton *>(w)) return b->text();
    if (auto *g = qobject_cast<QGroupBox *>(w)) return g->title();
    return {};
}

TEST_F(Form, ControlsSitWhereDesignedWithTheirCaptions) {
    EXPECT_EQ(form->objectName(), "Form1");
    EXPECT_EQ(form->windowTitle(), "Trevask");
    for (const PlaceRow &row : kPlaces) {
        SCOPED_TRACE(row.name);
        auto *w = form->findChild<QWidget *>(row.name);
        ASSERT_NE(w, nullptr);
        EXPECT_EQ(w->pos(), QPoint(row.left, row.top));
        if (row.width) {
            EXPECT_EQ(w->size(), QSize(row.width, row.height));
        }
        EXPECT_EQ(textOf(w), row.text);
    }
    // The displays keep their size within the designed limits.
    EXPECT_GE(form->Label1->width(), 60);
    EXPECT_LE(form->Label1->width(), 100);
    EXPECT_GE(form->Label7->width(), 60);
    EXPECT_LE(form->Label7->width(), 150);

    EXPECT_TRUE(form->Edit1->isReadOnly());
    EXPECT_TRUE(form->Edit2->isReadOnly());
    for (TUpDown *u : {form->UpDown1, form->UpDown2}) {
        EXPECT_EQ(u->Min(), 0);
        EXPECT_EQ(u->Max(), 1000);
        EXPECT_EQ(u->Position(), 0);
    }
    for (QRadioButton *r : form->findChildren<QRadioButton *>()) EXPECT_FALSE(r->isChecked());
}

TEST_F(Form, MenusAndTimersAsDesigned) {
    auto captions = [](QMenu *menu) {
        QStringList out;
        for (QAction *a : menu->actions()) out << a->objectName() + "=" + a->text();
        return out;
    };
    EXPECT_EQ(form->setting1->title(), "Port setting");
    EXPECT_EQ(captions(form->setting1), QStringList({"N3781=378", "N3BC1=3BC", "N2781=278", "N2681=268"}));
    EXPECT_EQ(form->SpeedSetting1->title(), "Speed Setting");
    EXPECT_EQ(captions(form->SpeedSetting1), QStringList({"high1=high", "medium1=medium", "slow1=slow"}));
    for (QAction *a : form->findChildren<QAction *>()) {
        EXPECT_FALSE(a->isChecked());
        EXPECT_TRUE(a->isEnabled());
    }

    struct TimerRow { const char *name; bool enabled; int interval; TThreadPriority priority; };
    for (const TimerRow &t : {TimerRow{"ThreadedTimer1", false, 1, tpHighest},
                              TimerRow{"ThreadedTimer2", false, 1, tpHighest},
                              TimerRow{"ThreadedTimer3", true, 200, tpNormal}}) {
        SCOPED_TRACE(t.name);
        auto *timer = form->findChild<TThreadedTimer *>(t.name);
        ASSERT_NE(timer, nullptr);
        EXPECT_EQ(timer->Enabled(), t.enabled);
        EXPECT_EQ(timer->Interval(), t.interval);
        EXPECT_EQ(timer->ThreadPriority(), t.priority);
    }
}

// --- Moves --------------------------------------------------------------------

TEST_F(Form, OneAxisMoveMakesExactlyTheStepsEntered) {
    showAndActivate();
    enterCounts(5, 0);
    form->RadioButton2->click(); // "X ccw"
    form->Run->click();
    EXPECT_EQ(form->Label1->text(), "   10");
    EXPECT_EQ(form->Label2->text(), "    0");
    EXPECT_EQ(form->ThreadedTimer1->Interval(), 10);
    EXPECT_EQ(form->ThreadedTimer2->Interval(), 0);
    ASSERT_TRUE(waitForEnd(true, false));

    // Five steps, ten words: the X STEP line toggles over a Y STEP line still
    // high from the reset, with both DIR lines in every word (X ccw, Y cw).
    std::vector<std::uint16_t> expected;
    for (int i = 0; i < 5; ++i) expected.insert(expected.end(), {0xD, 0xC});
    EXPECT_EQ(log->wordsWritten(), expected);
    for (const PortAccess &w : log->writes()) EXPECT_EQ(w.port, 0x378);
    EXPECT_FALSE(form->ThreadedTimer1->Enabled());
    EXPECT_FALSE(form->GroupBox2->isEnabled()) << "the idle axis's group stays locked";
}

TEST_F(Form, XTicksWriteTheirLevelsAndStopAfterTheLast) {
    showAndActivate();
    enterCounts(3, 0);
    form->Run->click();
    motionState.yStepBit = 0; // Y STEP low, as after a finished Y move
    // The handlers are called directly: without the event loop running, no
    // real tick comes in between.
    for (int i = 0; i < 6; ++i) form->ThreadedTimer1Timer(form->ThreadedTimer1);
    EXPECT_EQ(log->wordsWritten(), (std::vector<std::uint16_t>{0xB, 0xA, 0xB, 0xA, 0xB, 0xA}));
    EXPECT_FALSE(form->ThreadedTimer1->Enabled());
    EXPECT_EQ(motionState.xTicks, 0);
    EXPECT_EQ(motionState.xPhase, 0);
    EXPECT_TRUE(form->GroupBox1->isEnabled());
    EXPECT_FALSE(form->GroupBox2->isEnabled());
}

TEST_F(Form, InterleavedAxesNeverDisturbTheOtherDirLine) {
    showAndActivate();
    enterCounts(2, 2);
    form->RadioButton2->click(); // X ccw: X DIR 0, Y DIR 1
    form->Run->click();
    for (int i = 0; i < 4; ++i) {
        form->ThreadedTimer1Timer(form->ThreadedTimer1);
        form->ThreadedTimer2Timer(form->ThreadedTimer2);
    }
    // Both STEP lines start high from the reset, so the first two words carry
    // no new edge for the other axis.
    EXPECT_EQ(log->wordsWritten(),
              (std::vector<std::uint16_t>{0xD, 0xD, 0xC, 0x8, 0x9, 0xD, 0xC, 0x8}));
    EXPECT_TRUE(form->GroupBox1->isEnabled());
    EXPECT_TRUE(form->GroupBox2->isEnabled());
}

TEST_F(Form, TwoAxisMoveOnRealTimersEndsOnBothWithExactSteps) {
    showAndActivate();
    enterCounts(3, 4);
    form->RadioButton4->click(); // Y ccw
    form->Run->click();
    EXPECT_EQ(form->Label1->text(), "   16");
    EXPECT_EQ(form->Label2->text(), "   12");
    EXPECT_EQ(form->ThreadedTimer1->Interval(), 17);
    EXPECT_EQ(form->ThreadedTimer2->Interval(), 13);
    ASSERT_TRUE(waitForEnd(true, true));
    const LineEvents e = lineEvents(log->wordsWritten());
    EXPECT_EQ(e.xSteps, 3);
    EXPECT_EQ(e.ySteps, 4);
    EXPECT_EQ(e.xDirFlips, 0);
    EXPECT_EQ(e.yDirFlips, 0);
    EXPECT_EQ(log->writes().size(), 14u);
}

TEST_F(Form, SpeedActsOnlyOnTheNextTwoAxisRun) {
    showAndActivate();
    enterCounts(100, 100);
    form->Run->click();
    EXPECT_EQ(form->Label1->text(), "   14");
    form->high1->trigger();
    EXPECT_EQ(form->Label1->text(), "   14") << "a speed choice alone changes no display";
    EXPECT_EQ(form->ThreadedTimer1->Interval(), 14);
    form->Run->click();
    EXPECT_EQ(form->Label1->text(), "   17");
    EXPECT_EQ(form->Label2->text(), "   17");
    EXPECT_EQ(form->ThreadedTimer2->Interval(), 17);

    for (int i = 0; i < 100; ++i) form->UpDown2->press(btPrev);
    form->Run->click();
    EXPECT_EQ(form->Label1->text(), "   10") << "one axis alone ignores the speed";
    EXPECT_EQ(form->Label2->text(), "    0");

    struct { QAction *item; double factor; } speeds[] = {
        {form->high1, 1.2}, {form->medium1, 1.6}, {form->slow1, 2.0}};
    for (auto &s : speeds) {
        s.item->trigger();
        EXPECT_EQ(motionState.speedFactor, s.factor);
    }
}

TEST_F(Form, ZeroCountsWriteNothingAndLockBothGroups) {
    showAndActivate();
    form->Run->click();
    QTest::qWait(100);
    EXPECT_TRUE(log->writes().empty());
    EXPECT_EQ(form->Label1->text(), "    0");
    EXPECT_EQ(form->Label2->text(), "    0");
    EXPECT_FALSE(form->GroupBox1->isEnabled());
    EXPECT_FALSE(form->GroupBox2->isEnabled());
}

// --- Port, poll and settings ---------------------------------------------------

TEST_F(Form, PortChoiceMovesTheNextWriteAndTheNextPoll) {
    showAndActivate();
    enterCounts(1, 1);
    form->Run->click();
    struct { QAction *item; std::uint16_t base; } choices[] = {
        {form->N3BC1, 0x3BC}, {form->N2781, 0x278}, {form->N2681, 0x268}, {form->N3781, 0x378}};
    for (auto &c : choices) {
        log->accesses.clear();
        c.item->trigger();
        form->ThreadedTimer1Timer(form->ThreadedTimer1);
        form->ThreadedTimer3Timer(form->ThreadedTimer3);
        ASSERT_EQ(log->accesses.size(), 2u);
        EXPECT_EQ(log->accesses[0].kind, PortAccess::Write);
        EXPECT_EQ(log->accesses[0].port, c.base);
        EXPECT_EQ(log->accesses[1].kind, PortAccess::Read);
        EXPECT_EQ(log->accesses[1].port, c.base + 1);
    }
}

TEST_F(Form, StatusShowsThePlainByteAndWaitsForTheFirstReset) {
    form->ThreadedTimer3Timer(form->ThreadedTimer3);
    EXPECT_TRUE(log->accesses.empty()) << "no poll while no base address is set";
    EXPECT_EQ(form->Label7->text(), "");

    showAndActivate();
    for (auto [status, shown] : {std::pair{0x78, "120"}, {0xFF, "255"}, {0x00, "0"}}) {
        log->status = static_cast<std::uint8_t>(status);
        form->ThreadedTimer3Timer(form->ThreadedTimer3);
        EXPECT_EQ(form->Label7->text(), shown);
        EXPECT_EQ(motionState.inData, status);
    }
}

TEST_F(Form, StatusPollRunsByItselfAboutFiveTimesASecond) {
    showAndActivate();
    log->status = 0x5A;
    // The first poll comes about a second after the timers were created.
    ASSERT_TRUE(QTest::qWaitFor([&] { return form->Label7->text() == "90"; }, 10000));
    const auto reads = [&] {
        int n = 0;
        for (const PortAccess &a : log->accesses) n += a.kind == PortAccess::Read && a.port == 0x379;
        return n;
    };
    const int before = reads();
    QTest::qWait(1000);
    EXPECT_GE(reads() - before, 2); // nominally 5; the machine may be busy
    EXPECT_LE(reads() - before, 6);
}

TEST_F(Form, CountEntryClampsAndRaisesNothingAtTheEnds) {
    QSignalSpy clicks(form->UpDown1, &TUpDown::Click);
    form->UpDown1->press(btPrev);
    EXPECT_EQ(form->Edit1->text(), "0");
    EXPECT_EQ(clicks.count(), 0);

    for (int i = 0; i < 1003; ++i) form->UpDown1->press(btNext);
    EXPECT_EQ(form->Edit1->text(), "1000");
    EXPECT_EQ(clicks.count(), 1000);

    // The arrows and the keys press the same way.
    QTest::mouseClick(form->UpDown2->downArrow(), Qt::LeftButton);
    QTest::mouseClick(form->UpDown2->upArrow(), Qt::LeftButton);
    QTest::mouseClick(form->UpDown2->upArrow(), Qt::LeftButton);
    EXPECT_EQ(form->Edit2->text(), "2");
    showAndActivate();
    form->UpDown2->setFocus();
    QTest::keyClick(form->UpDown2, Qt::Key_Down);
    EXPECT_EQ(form->Edit2->text(), "1");
    QTest::keyClick(form->UpDown2, Qt::Key_Up);
    EXPECT_EQ(form->Edit2->text(), "2");
}

TEST_F(Form, DirectionRunsOnlyWhenAButtonBecomesSelected) {
    showAndActivate();
    form->RadioButton2->click();
    EXPECT_EQ(motionState.xDirBit, 0);
    motionState.xDirBit = 2;
    form->RadioButton2->click(); // already selected: no handler
    EXPECT_EQ(motionState.xDirBit, 2);
    form->RadioButton4->click();
    EXPECT_EQ(motionState.yDirBit, 0);
    form->RadioButton3->click();
    EXPECT_EQ(motionState.yDirBit, 8);
    EXPECT_EQ(motionState.xDirBit, 2) << "Y choices never touch X";
}

// --- Activation and shutdown ---------------------------------------------------

TEST_F(Form, SwitchingApplicationsDoesNotReset) {
    showAndActivate();
    form->N2781->trigger();
    // What the window sees when the user switches to another program and back.
    QEvent deactivate(QEvent::WindowDeactivate);
    QCoreApplication::sendEvent(form.get(), &deactivate);
    emit qGuiApp->focusWindowChanged(nullptr);
    QEvent activate(QEvent::WindowActivate);
    QCoreApplication::sendEvent(form.get(), &activate);
    EXPECT_EQ(motionState.portAddress, 0x278);

    // Focus coming back from another window of this program does reset.
    QWidget other;
    other.show();
    other.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&other));
    form->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(form.get()));
    EXPECT_EQ(motionState.portAddress, 0x378);
}

TEST_F(Form, ClosingDuringAMoveStopsTheWrites) {
    showAndActivate();
    enterCounts(100, 100);
    form->Run->click();
    ASSERT_TRUE(QTest::qWaitFor([&] { return log->writes().size() >= 10; }, kMoveTimeoutMs));
    form->close();
    form.reset();
    EXPECT_TRUE(log->portDestroyed);
    const std::size_t written = log->accesses.size();
    QTest::qWait(200);
    EXPECT_EQ(log->accesses.size(), written);
}

TEST(FormClosed, StopsItsTimersForGoodAndDropsATickAlreadyHandedOver) {
    motionState = MotionState{};
    auto log = std::make_shared<PortLog>();
    ManualClock clock;
    std::unique_ptr<TForm1> form;
    {
        const TThreadedTimer::TestClockScope scope(clock);
        form = std::make_unique<TForm1>(std::make_unique<RecordingPort>(log));
    }
    QEvent activate(QEvent::WindowActivate);
    QCoreApplication::sendEvent(form.get(), &activate);
    form->UpDown1->press(btNext);
    form->UpDown2->press(btNext);
    form->Run->click();
    clock.advance(std::chrono::milliseconds(1000));
    TThreadedTimer *timers[] = {form->ThreadedTimer1, form->ThreadedTimer2, form->ThreadedTimer3};
    for (TThreadedTimer *t : timers) ASSERT_TRUE(t->handOverIfDue());
    ASSERT_TRUE(timers[0]->deliver());
    ASSERT_EQ(log->accesses.size(), 1u);

    // Closed with the Y tick and the poll handed over, while the program goes on.
    form->close();
    for (int ms = 0; ms < 3000; ++ms) {
        for (TThreadedTimer *t : timers) {
            t->handOverIfDue();
            t->deliver();
        }
        clock.advance(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(log->accesses.size(), 1u) << "nothing reaches the port after the close";
    form->Run->click();
    clock.advance(std::chrono::milliseconds(1000));
    for (TThreadedTimer *t : timers) EXPECT_FALSE(t->handOverIfDue()) << "not even after a Run";
}

// --- The simulated table ---------------------------------------------------------

TEST(FormOnSimulatedTable, TableEndsAtTheSumOfSignedEnteredSteps) {
    motionState = MotionState{};
    auto table = std::make_unique<SimulatedTable>();
    SimulatedTable *t = table.get();
    TForm1 form(std::move(table));
    form.show();
    form.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&form));

    struct Move { int x, y; bool xCw, yCw; std::int64_t endX, endY; };
    const Move moves[] = {
        {5, 0, true, true, 5, 0},    // X alone
        {0, 7, true, false, 5, -7},  // then Y alone, the other way
        {3, 4, false, true, 2, -3},  // both, X back
        {10, 10, true, true, 12, 7}, // both, equal
    };
    for (const Move &m : moves) {
        SCOPED_TRACE(testing::Message() << m.x << "/" << m.y);
        form.Edit1->setText(QString::number(m.x));
        form.Edit2->setText(QString::number(m.y));
        (m.xCw ? form.RadioButton1 : form.RadioButton2)->setChecked(true);
        (m.yCw ? form.RadioButton3 : form.RadioButton4)->setChecked(true);
        form.Run->click();
        ASSERT_TRUE(QTest::qWaitFor(
            [&] { return (m.x == 0 || form.GroupBox1->isEnabled()) && (m.y == 0 || form.GroupBox2->isEnabled()); },
            kMoveTimeoutMs));
        EXPECT_EQ(t->xPosition(), m.endX);
        EXPECT_EQ(t->yPosition(), m.endY);
    }
}

} // namespace
