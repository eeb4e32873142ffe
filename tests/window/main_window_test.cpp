// The window and its handlers, judged by what reaches the port and by the
// window's own controls (found by their component names).

#include "tests/support/clocked_window.h"
#include "tests/support/port_line.h"
#include "tests/support/recording_port.h"
#include "tests/support/test_locale.h"
#include "tests/support/used_up_descriptors.h"

#include "controller/motion_state.h"
#include "ports/simulated_ports.h"
#include "ports/simulated_table.h"
#include "timer/threaded_timer.h"
#include "window/main_window.h"
#include "window/pin_view.h"
#include "window/port_line.h"
#include "window/presenter.h"

#include <QAccessible>
#include <QAction>
#include <QApplication>
#include <QFontMetricsF>
#include <QGroupBox>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QPushButton>
#include <QRadioButton>
#include <QSignalSpy>
#include <QStatusBar>
#include <QTest>
#include <QToolButton>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <sys/resource.h>
#include <unistd.h>

namespace {

constexpr int kMoveTimeoutMs = 20000; // generous: CI machines are shared

class Form : public ::testing::Test {
protected:
    void SetUp() override {
        resetMotionState();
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
    int xSteps = 0, ySteps = 0;       // falling STEP edges
    int xDirFlips = 0, yDirFlips = 0; // DIR changes between consecutive words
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

// The fixed-colour boxes draw their numbers in a colour that stands out from
// the box under any desktop palette: judged on the pixels drawn, by WCAG's
// contrast of the text's strongest pixel against the box (4.5:1 at least).
TEST(FormColours, EveryFixedColourBoxIsReadableUnderLightAndDarkPalettes) {
    auto luminance = [](QColor c) {
        auto lin = [](double v) { return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); };
        return 0.2126 * lin(c.redF()) + 0.7152 * lin(c.greenF()) + 0.0722 * lin(c.blueF());
    };
    auto contrast = [&](QColor a, QColor b) {
        const double la = luminance(a), lb = luminance(b);
        return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
    };
    struct Desktop {
        const char *name;
        QColor window, text;
    };
    const Desktop desktops[] = {
        {"light", QColor(0xEF, 0xEF, 0xEF), Qt::black},
        {"Adwaita dark", QColor(0x35, 0x35, 0x35), QColor(0xEE, 0xEE, 0xEC)},
        {"darker", QColor(0x20, 0x20, 0x20), Qt::white},
    };
    const QPalette before = QApplication::palette();
    for (const Desktop &desktop : desktops) {
        SCOPED_TRACE(desktop.name);
        QPalette palette(desktop.text, desktop.window);
        palette.setColor(QPalette::Text, desktop.text);
        palette.setColor(QPalette::Base, desktop.window);
        QApplication::setPalette(palette);
        resetMotionState();
        TForm1 form(std::make_unique<RecordingPort>(std::make_shared<PortLog>()));
        form.Label1->setText("   14");
        form.Label2->setText("   22");
        form.Label7->setText("120");
        for (QLabel *box : {form.Label1, form.Label2, form.Label7}) {
            const QImage drawn = box->grab().toImage();
            const QColor fill = drawn.pixelColor(1, 1);
            double best = 1;
            for (int y = 0; y < drawn.height(); ++y)
                for (int x = 0; x < drawn.width(); ++x) best = std::max(best, contrast(drawn.pixelColor(x, y), fill));
            EXPECT_GE(best, 4.5) << box->objectName().toStdString() << " on " << fill.name().toStdString();
        }
        EXPECT_EQ(form.Label1->grab().toImage().pixelColor(1, 1), QColor(0xFF, 0x00, 0xFF))
            << "the box keeps its colour";
        EXPECT_EQ(form.Label7->grab().toImage().pixelColor(1, 1), QColor(0x00, 0xFF, 0xFF))
            << "the box keeps its colour";
    }
    QApplication::setPalette(before);
}

TEST_F(Form, MenusAndTimersAsDesigned) {
    auto captions = [](QMenu *menu) {
        QStringList out;
        for (QAction *a : menu->actions()) out << a->objectName() + "=" + a->text();
        return out;
    };
    // The captions as they read; the marked letter is the menu's Alt key.
    auto caption = [](QMenu *menu) { return menu->title().remove(QLatin1Char('&')); };
    EXPECT_EQ(caption(form->setting1), "Port setting");
    EXPECT_EQ(QKeySequence::mnemonic(form->setting1->title()), QKeySequence(Qt::ALT | Qt::Key_P));
    EXPECT_EQ(caption(form->SpeedSetting1), "Speed Setting");
    EXPECT_EQ(QKeySequence::mnemonic(form->SpeedSetting1->title()), QKeySequence(Qt::ALT | Qt::Key_S));
    EXPECT_EQ(captions(form->setting1), QStringList({"N3781=378", "N3BC1=3BC", "N2781=278", "N2681=268"}));
    EXPECT_EQ(captions(form->SpeedSetting1), QStringList({"high1=high", "medium1=medium", "slow1=slow"}));
    for (QAction *a : form->findChildren<QAction *>()) {
        EXPECT_FALSE(a->isChecked());
        EXPECT_TRUE(a->isEnabled());
    }

    struct TimerRow {
        const char *name;
        bool enabled;
        int interval;
        TThreadPriority priority;
    };
    for (const TimerRow &t :
         {TimerRow{"ThreadedTimer1", false, 1, tpHighest}, TimerRow{"ThreadedTimer2", false, 1, tpHighest},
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
    EXPECT_EQ(log->wordsWritten(), (std::vector<std::uint16_t>{0xD, 0xD, 0xC, 0x8, 0x9, 0xD, 0xC, 0x8}));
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

    struct {
        QAction *item;
        double factor;
    } speeds[] = {{form->high1, 1.2}, {form->medium1, 1.6}, {form->slow1, 2.0}};
    for (auto &s : speeds) {
        s.item->trigger();
        EXPECT_EQ(motionState.speedFactor, s.factor);
    }
}

// --- Port, poll and settings ---------------------------------------------------

TEST_F(Form, PortChoiceMovesTheNextWriteAndTheNextPoll) {
    showAndActivate();
    enterCounts(1, 1);
    form->Run->click();
    struct {
        QAction *item;
        std::uint16_t base;
    } choices[] = {{form->N3BC1, 0x3BC}, {form->N2781, 0x278}, {form->N2681, 0x268}, {form->N3781, 0x378}};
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

// The paging keys press the arrows many times over, each press raising the
// count entry's own handler, and stop at the range's ends as the arrows do.
TEST_F(Form, PagingKeysPressTheArrowsManyTimes) {
    showAndActivate();
    form->UpDown1->setFocus();
    struct Step {
        Qt::Key key;
        const char *count; // Edit1 afterwards
        int clicks;        // Click signals raised by the key
    };
    const Step steps[] = {
        {Qt::Key_PageUp, "10", 10}, {Qt::Key_PageUp, "20", 10},    {Qt::Key_PageDown, "10", 10},
        {Qt::Key_Up, "11", 1},      {Qt::Key_PageDown, "1", 10},   {Qt::Key_PageDown, "0", 1},
        {Qt::Key_PageDown, "0", 0}, {Qt::Key_End, "1000", 1000},   {Qt::Key_PageUp, "1000", 0},
        {Qt::Key_End, "1000", 0},   {Qt::Key_PageDown, "990", 10}, {Qt::Key_Home, "0", 990},
        {Qt::Key_Home, "0", 0},
    };
    for (const Step &step : steps) {
        QSignalSpy clicks(form->UpDown1, &TUpDown::Click);
        QTest::keyClick(form->UpDown1, step.key);
        EXPECT_EQ(form->Edit1->text(), step.count) << "key " << step.key;
        EXPECT_EQ(clicks.count(), step.clicks) << form->Edit1->text().toStdString();
        EXPECT_EQ(form->UpDown1->Position(), form->Edit1->text().toInt());
    }
    EXPECT_EQ(form->Edit2->text(), "0") << "the other axis's count is never touched";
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
    resetMotionState();
    auto log = std::make_shared<PortLog>();
    ManualClock clock;
    std::unique_ptr<TForm1> form = formOnClock(clock, std::make_unique<RecordingPort>(log));
    sendActivation(*form);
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
    resetMotionState();
    auto table = std::make_unique<SimulatedTable>();
    SimulatedTable *t = table.get();
    TForm1 form(std::move(table));
    form.show();
    form.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&form));

    struct Move {
        int x, y;
        bool xCw, yCw;
        std::int64_t endX, endY;
    };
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

// --- On the test clock: every tick where the test puts it -------------------------

using namespace std::chrono_literals;

// A window whose three timers run on a test clock: ticks come exactly when
// the clock says, and a test can hold one back between its hand-over and
// its delivery.
class ClockedForm : public ::testing::Test {
protected:
    void activate() { window.activate(); }
    void enterCounts(int x, int y) {
        form->Edit1->setText(QString::number(x));
        form->Edit2->setText(QString::number(y));
    }
    // Advances 1 ms at a time, every tick due delivered at once.
    void runFor(std::chrono::milliseconds span) { window.runFor(span); }
    // Runs until `done`, at most a minute of test-clock time.
    bool runUntil(const std::function<bool()> &done) { return window.runUntil(done); }
    bool moveEnded() const { return form->GroupBox1->isEnabled() && form->GroupBox2->isEnabled(); }

    std::shared_ptr<PortLog> log = std::make_shared<PortLog>();
    ClockedWindow window{std::make_unique<RecordingPort>(log)};
    ManualClock &clock = window.clock;
    std::unique_ptr<TForm1> &form = window.form;
};

// Falling STEP edges per axis, from the given word onwards, the lines before
// it being `before`.
LineEvents eventsFrom(const std::vector<std::uint16_t> &words, std::size_t from) {
    return lineEvents(std::vector<std::uint16_t>(words.begin() + static_cast<std::ptrdiff_t>(from), words.end()));
}

TEST_F(ClockedForm, EscStopsBothAxesAfterATickAlreadyDueAndTheNextRunMovesInFull) {
    activate();
    enterCounts(20, 30);
    form->RadioButton2->click(); // X ccw
    form->Run->click();
    const QString xLabel = form->Label1->text(), yLabel = form->Label2->text();
    ASSERT_TRUE(runUntil([&] { return log->writes().size() >= 12; }));

    // An X tick falls due and is handed over, but not yet delivered.
    while (!form->ThreadedTimer1->handOverIfDue()) clock.advance(1ms);
    QTest::keyClick(form->Edit1, Qt::Key_Escape);
    EXPECT_FALSE(form->ThreadedTimer1->Enabled());
    EXPECT_FALSE(form->ThreadedTimer2->Enabled());
    EXPECT_TRUE(form->GroupBox1->isEnabled());
    EXPECT_TRUE(form->GroupBox2->isEnabled());

    const std::size_t atEsc = log->writes().size();
    EXPECT_TRUE(form->ThreadedTimer1->deliver()) << "the tick already due still comes";
    runFor(2000ms);
    EXPECT_EQ(log->writes().size(), atEsc + 1) << "one X word, then nothing";
    EXPECT_EQ(form->Edit1->text(), "20");
    EXPECT_EQ(form->Label1->text(), xLabel);
    EXPECT_EQ(form->Label2->text(), yLabel);
    EXPECT_EQ(motionState.xDirBit, 0) << "directions stay";
    EXPECT_TRUE(form->RadioButton2->isChecked());

    // The next Run starts afresh and makes every step entered.
    const std::size_t atRun = log->writes().size();
    form->Run->click();
    EXPECT_FALSE(form->GroupBox1->isEnabled());
    ASSERT_TRUE(runUntil([&] { return moveEnded(); }));
    const LineEvents e = eventsFrom(log->wordsWritten(), atRun > 0 ? atRun - 1 : 0);
    EXPECT_EQ(e.xSteps, 20);
    EXPECT_EQ(e.ySteps, 30);
    EXPECT_EQ(log->writes().size() - atRun, 100u);
}

TEST_F(ClockedForm, EscOnAnIdleWindowChangesNothing) {
    activate();
    enterCounts(3, 0);
    form->Run->click();
    ASSERT_TRUE(runUntil([&] { return form->GroupBox1->isEnabled(); }));
    ASSERT_FALSE(form->GroupBox2->isEnabled()) << "the idle axis keeps its group locked";
    const std::size_t written = log->writes().size();
    QTest::keyClick(form->Run, Qt::Key_Escape);
    EXPECT_FALSE(form->GroupBox2->isEnabled());
    EXPECT_TRUE(form->ThreadedTimer2->Enabled());
    EXPECT_EQ(form->ThreadedTimer2->Interval(), 0);
    runFor(500ms);
    EXPECT_EQ(log->writes().size(), written);

    // Other keys never stop a move.
    form->Run->click();
    QTest::keyClick(form->Edit1, Qt::Key_Space);
    EXPECT_TRUE(form->ThreadedTimer1->Enabled());
}

// A Run with both counts 0 gives each axis timer interval 0, which delivers no
// tick: judged well past the timers' first wait (1 s from construction), by
// when an idle axis ticking at any period would have written.
TEST_F(ClockedForm, ZeroCountsWriteNothingAndLockBothGroups) {
    activate();
    ASSERT_EQ(motionState.portAddress, 0x378) << "first activation resets";
    form->Run->click();
    runFor(3000ms);
    EXPECT_TRUE(log->writes().empty());
    EXPECT_EQ(form->Label1->text(), "    0");
    EXPECT_EQ(form->Label2->text(), "    0");
    EXPECT_FALSE(form->GroupBox1->isEnabled());
    EXPECT_FALSE(form->GroupBox2->isEnabled());
}

// Escape stops the move wherever it is pressed: on a control, an arrow, the
// menu bar or an open menu.
TEST(FormEsc, StopsFromEveryPartOfTheWindow) {
    struct Where {
        const char *name;
        std::function<QWidget *(TForm1 &)> receiver; // may open a menu first
    };
    const Where places[] = {
        {"count box", [](TForm1 &f) -> QWidget * { return f.Edit1; }},
        {"count arrow", [](TForm1 &f) -> QWidget * { return f.UpDown2->upArrow(); }},
        {"Run", [](TForm1 &f) -> QWidget * { return f.Run; }},
        {"menu bar", [](TForm1 &f) -> QWidget * { return f.MainMenu1; }},
        {"open menu",
         [](TForm1 &f) -> QWidget * {
             f.setting1->popup(f.mapToGlobal(QPoint(10, 10)));
             return f.setting1;
         }},
        {"the window itself", [](TForm1 &f) -> QWidget * { return &f; }},
    };
    for (const Where &where : places) {
        SCOPED_TRACE(where.name);
        resetMotionState();
        auto log = std::make_shared<PortLog>();
        ManualClock clock;
        std::unique_ptr<TForm1> form = formOnClock(clock, std::make_unique<RecordingPort>(log));
        form->show();
        form->activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(form.get()));
        form->Edit1->setText("50");
        form->Edit2->setText("50");
        form->Run->click();
        QWidget *receiver = where.receiver(*form);
        ASSERT_NE(receiver, nullptr);
        QTest::keyClick(receiver, Qt::Key_Escape);
        EXPECT_FALSE(form->ThreadedTimer1->Enabled());
        EXPECT_FALSE(form->ThreadedTimer2->Enabled());
        EXPECT_TRUE(form->GroupBox1->isEnabled());
        EXPECT_TRUE(form->GroupBox2->isEnabled());
        form->setting1->close();
    }
}

// A double press on Stop, or a press right after Esc, stops the move and
// does nothing more: no direction chosen, no move started again. A press
// made later is the operator's own and acts.
TEST_F(Form, ASecondPressRightAfterAStopChangesNothing) {
    showAndActivate();
    struct Stopping {
        const char *name;
        Qt::Key first;  // on Stop, or Esc on Run
        Qt::Key second; // at once, on whatever has the focus then
    };
    const Stopping ways[] = {
        {"Space twice on Stop", Qt::Key_Space, Qt::Key_Space},
        {"Return twice on Stop", Qt::Key_Return, Qt::Key_Return},
        {"Esc, then Space", Qt::Key_Escape, Qt::Key_Space},
        {"Esc, then Return", Qt::Key_Escape, Qt::Key_Return},
    };
    form->Edit1->setText("500");
    form->Edit2->setText("500");
    for (const Stopping &way : ways) {
        SCOPED_TRACE(way.name);
        // Apart from the last, so that each begins with no stop behind it.
        QTest::qWait(QApplication::doubleClickInterval() + 100);
        form->Run->click();
        ASSERT_TRUE(form->Stop->isEnabled());
        QWidget *first = way.first == Qt::Key_Escape ? static_cast<QWidget *>(form->Run) : form->Stop;
        first->setFocus();
        const int xDir = motionState.xDirBit, yDir = motionState.yDirBit;
        QTest::keyClick(first, way.first);
        EXPECT_FALSE(form->ThreadedTimer1->Enabled());
        EXPECT_FALSE(form->Stop->isEnabled());
        QWidget *focus = QApplication::focusWidget();
        ASSERT_NE(focus, nullptr);
        EXPECT_EQ(focus, form->Run) << "the focus stays beside Stop";
        QTest::keyClick(focus, way.second);
        EXPECT_FALSE(form->ThreadedTimer1->Enabled()) << "no move started again";
        EXPECT_FALSE(form->ThreadedTimer2->Enabled());
        EXPECT_EQ(motionState.xDirBit, xDir);
        EXPECT_EQ(motionState.yDirBit, yDir);
        for (QRadioButton *r : form->findChildren<QRadioButton *>()) EXPECT_FALSE(r->isChecked());
    }
    QTest::qWait(QApplication::doubleClickInterval() + 100);
    QTest::keyClick(form->Run, Qt::Key_Space);
    EXPECT_TRUE(form->ThreadedTimer1->Enabled()) << "a press long after the stop starts a move";
    QTest::keyClick(form->Run, Qt::Key_Escape);
}

// Escape that closes a menu gives the focus back where it was, and the menu
// bar lets go of the keyboard: the next Return presses Run, it opens no
// menu. F10 and the menus' Alt keys open them from the keyboard.
TEST_F(Form, MenusOpenFromTheKeyboardAndEscapeGivesTheFocusBack) {
    showAndActivate();
    struct Opening {
        const char *name;
        QKeyCombination key;
        QMenu *TForm1::*menu;
    };
    const Opening openings[] = {
        {"F10", QKeyCombination(Qt::Key_F10), &TForm1::setting1},
        {"Alt+P", QKeyCombination(Qt::AltModifier, Qt::Key_P), &TForm1::setting1},
        {"Alt+S", QKeyCombination(Qt::AltModifier, Qt::Key_S), &TForm1::SpeedSetting1},
    };
    for (const Opening &opening : openings) {
        SCOPED_TRACE(opening.name);
        form->Edit1->setText("500");
        form->Run->setFocus();
        QTest::keyClick(form->Run, opening.key.key(), opening.key.keyboardModifiers());
        ASSERT_TRUE(QTest::qWaitFor([&] { return QApplication::activePopupWidget() != nullptr; }, 2000));
        EXPECT_EQ(QApplication::activePopupWidget(), form.get()->*opening.menu);
        QTest::keyClick(QApplication::activePopupWidget(), Qt::Key_Escape);
        // The window's own focus: the offscreen platform leaves the closed
        // menu the active window, as no window manager is there to move it.
        ASSERT_TRUE(QTest::qWaitFor([&] { return form->focusWidget() == form->Run; }, 2000))
            << "focus on " << (form->focusWidget() ? form->focusWidget()->objectName().toStdString() : "none");
        EXPECT_FALSE(form->MainMenu1->hasFocus());
        // As a window manager gives the window back its activation.
        form->activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(form.get()));
        EXPECT_EQ(QApplication::activePopupWidget(), nullptr);
        QTest::qWait(QApplication::doubleClickInterval() + 100);
        QTest::keyClick(form->focusWidget(), Qt::Key_Return);
        EXPECT_EQ(QApplication::activePopupWidget(), nullptr) << "Return opened a menu";
        QTest::qWait(50);
        EXPECT_EQ(QApplication::activePopupWidget(), nullptr) << "Return opened a menu";
        EXPECT_TRUE(form->ThreadedTimer1->Enabled() || form->ThreadedTimer2->Enabled()) << "Return pressed Run";
        QTest::keyClick(form->Run, Qt::Key_Escape);
    }
    // A menu opened from Stop during a move: the Escape that closes it stops
    // the move, and the focus goes to Run beside the greyed Stop, never to
    // the menu bar or a direction button.
    QTest::qWait(QApplication::doubleClickInterval() + 100);
    form->Run->click();
    form->Stop->setFocus();
    QTest::keyClick(form->Stop, Qt::Key_P, Qt::AltModifier);
    ASSERT_TRUE(QTest::qWaitFor([&] { return QApplication::activePopupWidget() != nullptr; }, 2000));
    QTest::keyClick(QApplication::activePopupWidget(), Qt::Key_Escape);
    EXPECT_FALSE(form->Stop->isEnabled());
    ASSERT_TRUE(QTest::qWaitFor([&] { return form->focusWidget() == form->Run; }, 2000))
        << "focus on " << (form->focusWidget() ? form->focusWidget()->objectName().toStdString() : "none");
    EXPECT_FALSE(form->MainMenu1->hasFocus());
}

TEST_F(Form, RunSaysThatEscStops) {
    EXPECT_TRUE(form->Run->toolTip().contains("Esc")) << form->Run->toolTip().toStdString();
}

// --- Position, for every port ------------------------------------------------------

// The readout shows the port line's counts in figures of their own, follows
// the table while it moves, and its Set to 0 is there only at rest.
TEST_F(ClockedForm, PositionReadoutFollowsTheCountsAndSetsToZeroAtRest) {
    activate();
    EXPECT_EQ(form->XPosition->text(), "0");
    EXPECT_GE(form->XPosition->font().pixelSize(), form->Label1->font().pixelSize()) << "figures as large";
    struct Move {
        int x, y;
        bool xCw, yCw;
        const char *xShown, *yShown;
        bool zeroAfter;
    };
    const Move moves[] = {
        {40, 3, true, false, "40", "-3", false},
        {2, 0, false, true, "38", "-3", true},
        {7, 1, true, true, "7", "1", false},
    };
    for (const Move &m : moves) {
        SCOPED_TRACE(std::string(m.xShown) + ", " + m.yShown);
        enterCounts(m.x, m.y);
        form->GroupBox1->setEnabled(true);
        form->GroupBox2->setEnabled(true);
        (m.xCw ? form->RadioButton1 : form->RadioButton2)->setChecked(true);
        (m.yCw ? form->RadioButton3 : form->RadioButton4)->setChecked(true);
        const int before = form->XPosition->text().toInt();
        form->Run->click();
        EXPECT_FALSE(form->ZeroPosition->isEnabled()) << "not while an axis runs";
        form->ZeroPosition->click();
        runFor(1300ms); // part of the way (the first tick comes a second in), and a status poll or two
        const int midway = form->XPosition->text().toInt();
        if (m.x > 10) {
            EXPECT_NE(midway, before) << "the readout follows the table while it moves";
        }
        ASSERT_TRUE(runUntil(
            [&] { return (m.x == 0 || form->GroupBox1->isEnabled()) && (m.y == 0 || form->GroupBox2->isEnabled()); }));
        runFor(250ms);
        EXPECT_EQ(form->XPosition->text(), m.xShown);
        EXPECT_EQ(form->YPosition->text(), m.yShown);
        EXPECT_NE(wholePortLine(*form).find(std::string("X ") + m.xShown + ", Y " + m.yShown), std::string::npos)
            << wholePortLine(*form);
        EXPECT_TRUE(form->ZeroPosition->isEnabled());
        if (m.zeroAfter) {
            form->ZeroPosition->click();
            EXPECT_EQ(form->XPosition->text(), "0");
            EXPECT_EQ(form->YPosition->text(), "0");
        }
    }
}

// The pin view: each pin by its number and signal, at the level the port was
// last given or last read, as a screen reader names and values it; judged
// against the words the port recorded and the byte it returned.
TEST_F(ClockedForm, PinViewShowsEveryPinAtItsLevelAsTheyChange) {
    activate();
    form->Pins1->trigger();
    ASSERT_TRUE(form->pinView()->isVisible());
    EXPECT_NE(form->Pins1->text().indexOf(QLatin1String("Pins")), -1);
    struct Expected {
        int pin;
        const char *name;
    };
    const Expected names[] = {{2, "pin 2 X STEP"},      {3, "pin 3 X DIR"},    {4, "pin 4 Y STEP"}, {5, "pin 5 Y DIR"},
                              {6, "pin 6 D4"},          {9, "pin 9 D7"},       {10, "pin 10 ACK"},  {11, "pin 11 BUSY"},
                              {12, "pin 12 PAPER OUT"}, {13, "pin 13 SELECT"}, {15, "pin 15 ERROR"}};
    for (const Expected &e : names) {
        ASSERT_NE(form->pinView()->pin(e.pin), nullptr) << e.pin;
        EXPECT_EQ(form->pinView()->pin(e.pin)->accessibleName().toStdString(), e.name);
    }
    EXPECT_EQ(form->pinView()->pin(14), nullptr) << "pin 14 is no input this port reads";
    // Status bytes as a port may return them; pin levels as the connector has them.
    struct Status {
        std::uint8_t byte;
        bool ack, busy, paperOut, select, error;
    };
    const Status statuses[] = {
        {0x78, true, true, true, true, true},
        {0x00, false, true, false, false, false},
        {0x80, false, false, false, false, false},
        {0x48, true, true, false, false, true},
    };
    runFor(1100ms); // the first status poll comes a second in
    enterCounts(3, 0);
    form->Run->click();
    for (const Status &status : statuses) {
        SCOPED_TRACE(int(status.byte));
        log->status = status.byte;
        runFor(450ms); // two polls: the first reads, the next shows it to the view
        const std::vector<std::uint16_t> words = log->wordsWritten();
        const std::uint16_t last = words.empty() ? 0 : words.back();
        for (int pin = 2; pin <= 9; ++pin)
            EXPECT_EQ(form->pinView()->pin(pin)->high(), ((last >> (pin - 2)) & 1) != 0) << "pin " << pin;
        EXPECT_EQ(form->pinView()->pin(10)->high(), status.ack);
        EXPECT_EQ(form->pinView()->pin(11)->high(), status.busy) << "BUSY is inverted by the port";
        EXPECT_EQ(form->pinView()->pin(12)->high(), status.paperOut);
        EXPECT_EQ(form->pinView()->pin(13)->high(), status.select);
        EXPECT_EQ(form->pinView()->pin(15)->high(), status.error);
        QAccessibleInterface *ack = QAccessible::queryAccessibleInterface(form->pinView()->pin(10));
        ASSERT_NE(ack, nullptr);
        ASSERT_NE(ack->valueInterface(), nullptr);
        EXPECT_EQ(ack->valueInterface()->currentValue().toInt(), status.ack ? 1 : 0);
    }
    EXPECT_FALSE(form->pinView()->pin(10)->changeable()) << "a port that takes no input from the operator";
}

// The details tell the last move's timing once it is over, from that move's
// ticks alone; on the test clock every tick is on time.
TEST_F(ClockedForm, TheDetailsTellTheLastMovesTiming) {
    activate();
    enterCounts(3, 0);
    form->Run->click();
    ASSERT_TRUE(runUntil([&] { return form->GroupBox1->isEnabled(); }));
    form->openPortDetails();
    EXPECT_TRUE(form->portDetails()->text().contains(QLatin1String(
        "Timing of the last move: X: 6 ticks; from its first tick to its last it took the time planned.")))
        << form->portDetails()->text().toStdString();
    enterCounts(0, 2);
    form->Run->click();
    ASSERT_TRUE(runUntil([&] { return form->GroupBox2->isEnabled(); }));
    runFor(250ms);
    EXPECT_TRUE(form->portDetails()->text().contains(QLatin1String("Timing of the last move: Y: 4 ticks;")))
        << "the next move's, without the last one's X: " << form->portDetails()->text().toStdString();
    // While the table moves the view stands still for its reader; the poll
    // after the end brings it up to date.
    enterCounts(50, 0);
    form->Run->click();
    runFor(300ms);
    const QString during = form->portDetails()->text();
    runFor(400ms); // two polls, the table some 20 steps on
    EXPECT_EQ(form->portDetails()->text(), during);
    ASSERT_TRUE(runUntil([&] { return form->GroupBox1->isEnabled(); }));
    runFor(250ms);
    EXPECT_TRUE(form->portDetails()->text().contains(QLatin1String("Timing of the last move: X: 100 ticks;")))
        << form->portDetails()->text().toStdString();
}

// On a simulated port each status input is the operator's to change from the
// pin view (a click, Space, or its accessible action), so that a stop can be
// tried dry; the poll reads it back at once.
TEST(PinViewOnSimulatedPorts, EachStatusInputIsAToggleThePortReadsBack) {
    ClockedWindow window(std::make_unique<SimulatedPorts>());
    TForm1 &form = *window.form;
    window.activate();
    window.runFor(1100ms); // the first status poll
    form.Pins1->trigger();
    PinIndicator *ack = form.pinView()->pin(10);
    ASSERT_NE(ack, nullptr);
    ASSERT_TRUE(ack->changeable());
    EXPECT_FALSE(form.pinView()->pin(2)->changeable()) << "an output is the program's, never the operator's";
    struct Toggle {
        int pin;
        std::function<void(PinIndicator *)> press;
        bool highAfter;
        int statusAfter; // the byte the port returns: BUSY inverted
    };
    const Toggle toggles[] = {
        {10, [](PinIndicator *p) { p->toggle(); }, false, 0x38},
        {11,
         [](PinIndicator *p) {
             p->setFocus();
             QTest::keyClick(p, Qt::Key_Space);
         },
         false, 0xB8},
        {10,
         [](PinIndicator *p) {
             QAccessibleInterface *a = QAccessible::queryAccessibleInterface(p);
             a->actionInterface()->doAction(a->actionInterface()->actionNames().value(0));
         },
         true, 0xF8},
    };
    for (const Toggle &t : toggles) {
        SCOPED_TRACE(t.pin);
        t.press(form.pinView()->pin(t.pin));
        EXPECT_EQ(form.pinView()->pin(t.pin)->high(), t.highAfter);
        EXPECT_EQ(form.Label7->text().toInt(), t.statusAfter) << "read back at once";
    }
}

TEST_F(ClockedForm, PortLineCountsWhatWasSentPerBaseInBothDirections) {
    activate();
    struct Move {
        QAction *TForm1::*base;
        int x, y;
        bool xCw, yCw;
        const char *line; // how the line begins after the move
    };
    const Move moves[] = {
        {&TForm1::N3781, 5, 3, true, false, "Port 0x378: custom, sent X 5, Y -3 steps"},
        {&TForm1::N3781, 7, 0, false, false, "Port 0x378: custom, sent X -2, Y -3 steps"},
        {&TForm1::N2781, 0, 4, false, true, "Port 0x278: custom, sent X 0, Y 4 steps"},
        {&TForm1::N3781, 0, 0, true, true, "Port 0x378: custom, sent X -2, Y -3 steps"},
    };
    for (const Move &m : moves) {
        SCOPED_TRACE(m.line);
        (form.get()->*m.base)->trigger();
        enterCounts(m.x, m.y);
        // Directions are chosen while both groups are free.
        form->GroupBox1->setEnabled(true);
        form->GroupBox2->setEnabled(true);
        (m.xCw ? form->RadioButton1 : form->RadioButton2)->setChecked(true);
        (m.yCw ? form->RadioButton3 : form->RadioButton4)->setChecked(true);
        form->Run->click();
        ASSERT_TRUE(runUntil(
            [&] { return (m.x == 0 || form->GroupBox1->isEnabled()) && (m.y == 0 || form->GroupBox2->isEnabled()); }));
        runFor(250ms); // a status poll
        EXPECT_EQ(wholePortLine(*form).rfind(m.line, 0), 0u) << wholePortLine(*form);
    }
}

TEST(FormOnSimulatedPorts, EveryBaseIsASimulatedTableNamedAsTheOption) {
    ClockedWindow window(std::make_unique<SimulatedPorts>());
    const std::unique_ptr<TForm1> &form = window.form;
    window.activate();
    EXPECT_EQ(wholePortLine(*form), "Port 0x378: simulated (--simulate), table at X 0, Y 0 steps");
    form->N2681->trigger();
    form->Edit1->setText("4");
    form->RadioButton2->setChecked(true);
    form->Run->click();
    window.runFor(1500ms);
    EXPECT_EQ(wholePortLine(*form), "Port 0x268: simulated (--simulate), table at X -4, Y 0 steps");
    form->N3781->trigger();
    EXPECT_EQ(wholePortLine(*form), "Port 0x378: simulated (--simulate), table at X 0, Y 0 steps");
}

// --- A status bar that fits ---------------------------------------------------------

TEST(FormStatusBar, FilledAtTheFirstActivationAndTheWindowNeverGrows) {
    resetMotionState();
    auto log = std::make_shared<PortLog>();
    // A reason as long as the longest real ones: a port refused, and a grant
    // naming a program deep in a home directory.
    const std::string program = "/home/someone/src/machines/workshop/trevask-checkout/build/RelWithDebInfo/bin/trevask";
    const std::string reason =
        "no permission for /dev/parport0: add your user to group lp (then log out and in); no direct I/O permission "
        "for 0x378: grant it with `sudo setcap cap_sys_rawio+ep " +
        program + "`";
    log->report = PortReport{
        PortRoute::simulated,
        "/dev/parport0",
        true,
        false,
        {},
        false,
        PortReport::RoutesTried{PortResult::refusedWith(EACCES), PortResult::refusedWith(EACCES), program, {}},
        PortReport::Position{0, 0},
        {},
        {}};
    TForm1 form(std::make_unique<RecordingPort>(log));
    form.show();
    form.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&form));
    const QSize shown = form.size();
    EXPECT_TRUE(form.Label7->text().isEmpty()) << "no poll has come yet";
    EXPECT_TRUE(form.portLine()->text().startsWith("Add your user to group lp, then log out and in") ||
                form.portLine()->text().startsWith("Join group lp, log in again"))
        << "the line leads with what to do: " << form.portLine()->text().toStdString();

    ASSERT_TRUE(QTest::qWaitFor([&] { return !form.Label7->text().isEmpty(); }, 10000));
    QTest::qWait(500); // a few more polls
    EXPECT_EQ(form.size(), shown);

    // One line within the line's width, never cut; all of it in the tip.
    const QString line = form.portLine()->text();
    EXPECT_FALSE(line.contains('\n'));
    EXPECT_FALSE(line.contains(QChar(0x2026))) << line.toStdString();
    EXPECT_LE(QFontMetricsF(form.portLine()->font()).horizontalAdvance(line), form.portLine()->contentsRect().width());
    const std::string whole = wholePortLine(form);
    EXPECT_EQ(whole.rfind("Port 0x378: simulated, table at X 0, Y 0 steps. ", 0), 0u) << whole;
    EXPECT_NE(whole.find(reason.substr(1)), std::string::npos) << whole;
    EXPECT_TRUE(form.portLineTip().contains("Axis timers:"));
    // One line high, in the status bar's own few pixels of margin.
    EXPECT_LE(form.portLine()->height(), QFontMetrics(form.portLine()->font()).height() + 4);
    EXPECT_LE(form.statusBar()->height(), form.portLine()->height() + 8) << "no blank band";
}

// The line shows the fullest of its ways that fits, whatever the device's
// name makes of the fullest: the whole name while it fits, the port without
// it once it does not, never a cut one.
TEST_F(ClockedForm, PortLineShowsTheFullestWayThatFits) {
    form->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(form.get()));
    activate();
    runFor(1000ms); // the status poll's first wait
    const QLabel &line = *form->portLine();
    const QFontMetrics metrics(line.font());
    const int width = line.contentsRect().width();
    int named = 0, unnamed = 0;
    QString device;
    for (int word = 1; word <= 40; ++word) {
        device += QStringLiteral(" w%1").arg(word * 37 % 1000); // words of 2 to 4 characters
        log->report = PortReport{};
        log->report->route = PortRoute::ppdev;
        log->report->device = device.trimmed().toStdString();
        runFor(250ms); // a status poll
        const QString fullest = QStringLiteral("Port 0x378: ppdev ") + device.trimmed();
        EXPECT_LE(metrics.horizontalAdvance(line.text()), width) << line.text().toStdString();
        if (metrics.horizontalAdvance(fullest) <= width) {
            EXPECT_EQ(line.text(), fullest);
            ++named;
        } else {
            EXPECT_EQ(line.text(), QStringLiteral("Port 0x378: ppdev"));
            ++unnamed;
        }
        EXPECT_NE(wholePortLine(*form).find(device.trimmed().toStdString()), std::string::npos) << "the tip has it";
    }
    // Both ways came up, the edge between them included.
    EXPECT_GT(named, 0);
    EXPECT_GT(unnamed, 0);
}

// While the table moves, the line's words stay as they are: the position is
// the readout's. Only a changed fact gives the label a new text.
TEST_F(ClockedForm, PortLineStaysAsItIsWhileTheTableMoves) {
    log->report = PortReport{};
    log->report->route = PortRoute::simulated;
    log->report->table = PortReport::Position{0, 0};
    form->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(form.get()));
    activate();
    runFor(1000ms);
    const PortLine &portLine = *form->findChild<PortLine *>();
    const QString before = form->portLine()->text();
    const std::uint64_t shownBefore = portLine.summariesShown();
    for (int step = 1; step <= 10; ++step) {
        log->report->table->x = step * 7;
        log->report->table->y = -step;
        runFor(200ms);
        EXPECT_EQ(form->portLine()->text(), before);
        EXPECT_NE(wholePortLine(*form).find("table at X " + std::to_string(step * 7)), std::string::npos);
    }
    EXPECT_EQ(portLine.summariesShown(), shownBefore);
    form->setStepInverted(true);
    runFor(200ms);
    EXPECT_EQ(portLine.summariesShown(), shownBefore + 1);
    EXPECT_TRUE(form->portLine()->text().endsWith(", STEP inverted")) << form->portLine()->text().toStdString();
}

TEST(FormStatusBar, ANewPortLineNeverResizesTheWindow) {
    resetMotionState();
    TForm1 form(std::make_unique<SimulatedTable>(port::kBase378));
    form.show();
    form.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&form));
    QTest::qWait(50);
    const QSize shown = form.size();
    for (QAction *port : {form.N3BC1, form.N2781, form.N3781}) {
        const std::string before = form.portLine()->text().toStdString();
        port->trigger(); // the port line names the new base at once
        QCoreApplication::processEvents();
        EXPECT_NE(form.portLine()->text().toStdString(), before);
        EXPECT_EQ(form.size(), shown);
    }
}

// --- The status lines named ------------------------------------------------------------

TEST_F(ClockedForm, StatusTipGivesEachLineItsPinAndLevel) {
    activate();
    struct Row {
        std::uint8_t status;
        const char *error, *select, *paperOut, *ack, *busy; // level at the pin
    };
    const Row rows[] = {
        {0x78, "high", "high", "high", "high", "high"}, // nothing connected
        {0x00, "low", "low", "low", "low", "high"},     // BUSY reads inverted
        {0x80, "low", "low", "low", "low", "low"},
        {0x68, "high", "low", "high", "high", "high"}, // a switch pulls SELECT (pin 13) low
        {0x77, "low", "high", "high", "high", "high"}, // bits 0..2 are no lines
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(static_cast<int>(row.status));
        log->status = row.status;
        runFor(1200ms);
        ASSERT_EQ(form->Label7->text(), QString::number(row.status));
        const QString tip = form->Label7->toolTip();
        const std::pair<const char *, const char *> lines[] = {{"ERROR, pin 15: ", row.error},
                                                               {"SELECT, pin 13: ", row.select},
                                                               {"PAPER OUT, pin 12: ", row.paperOut},
                                                               {"ACK, pin 10: ", row.ack},
                                                               {"BUSY, pin 11: ", row.busy}};
        for (const auto &[line, level] : lines)
            EXPECT_TRUE(tip.contains(QString(line) + level + (QString(line).startsWith("BUSY") ? " " : "\n")))
                << line << level << " in:\n"
                << tip.toStdString();
        EXPECT_TRUE(tip.contains("the port inverts BUSY")) << tip.toStdString();
    }
}

// --- Every desktop's locale ---------------------------------------------------------------

// What the operator sees and the port is given over three moves (two axes,
// one axis, none), as one text to compare whole.
std::string movesSeen(ManualClock &clock, TForm1 &form, const PortLog &log) {
    sendActivation(form);
    std::string seen;
    for (const auto &[x, y] : {std::pair{100, 50}, {100, 0}, {0, 0}}) {
        form.Edit1->setText(QString::number(x));
        form.Edit2->setText(QString::number(y));
        form.Run->click();
        // Longer than the longest move here (100/50: 202 X ticks of 11 ms).
        runTimersFor(clock, form, 2600ms);
        seen += "labels [" + form.Label1->text().toStdString() + "] [" + form.Label2->text().toStdString() +
                "], status " + form.Label7->text().toStdString() + "\n" + form.Label7->toolTip().toStdString() + "\n" +
                wholePortLine(form) + "\n" + form.portLineTip().toStdString() + "\n";
    }
    seen += std::to_string(log.writes().size()) + " words:";
    for (const PortAccess &w : log.writes()) seen += " " + std::to_string(w.port) + ":" + std::to_string(w.value);
    return seen;
}

TEST(FormUnderLocale, EveryTextAndWordAsInC) {
    const auto seenUnder = [](const char *name, std::string &seen) {
        const ScopedLocale locale(name);
        if (!locale.active()) return locale.whyNot();
        auto log = std::make_shared<PortLog>();
        log->status = 0x78;
        ClockedWindow window(std::make_unique<RecordingPort>(log));
        seen = movesSeen(window.clock, *window.form, *log);
        return std::string();
    };
    std::string inC;
    ASSERT_EQ(seenUnder("C", inC), "");
    ASSERT_NE(inC.find("labels [   11] [   22]"), std::string::npos) << inC;
    for (const char *name : {"de_DE.UTF-8", "fr_FR.UTF-8", "ru_RU.UTF-8", "tr_TR.UTF-8", "ar_EG.UTF-8"}) {
        std::string seen;
        const std::string whyNot = seenUnder(name, seen);
        if (!whyNot.empty()) GTEST_SKIP() << whyNot;
        EXPECT_EQ(seen, inC) << name;
    }
}

// --- Accessible ----------------------------------------------------------------------------

TEST_F(Form, EveryControlHasANameAScreenReaderCanSay) {
    const std::pair<QWidget *, const char *> names[] = {
        {form->Edit1, "X step count"},
        {form->Edit2, "Y step count"},
        {form->UpDown1, "X count arrows"},
        {form->UpDown2, "Y count arrows"},
        {form->UpDown1->upArrow(), "X count up"},
        {form->UpDown2->downArrow(), "Y count down"},
        {form->Label1, "X tick interval, ms"},
        {form->Label2, "Y tick interval, ms"},
        {form->Label7, "status register"},
        {form->Run, "Run"},
        {form->RadioButton2, "X counter-clockwise"},
        {form->RadioButton3, "Y clockwise"},
        {form->portLine(), "port in use"},
    };
    for (const auto &[widget, name] : names) {
        SCOPED_TRACE(name);
        QAccessibleInterface *accessible = QAccessible::queryAccessibleInterface(widget);
        ASSERT_NE(accessible, nullptr);
        EXPECT_EQ(accessible->text(QAccessible::Name), name);
    }
}

// --- Start-up failures ------------------------------------------------------------------------

TEST(FormStartUp, NoDescriptorForATimerIsReportedNotThrown) {
#ifdef TREVASK_TYPE_CHECKS_NEED_DESCRIPTORS
    // The undefined-behaviour sanitizer checks an object's type, the first
    // time it meets one, through a pipe: with no descriptor left it reports
    // every new type as invalid.
    GTEST_SKIP() << "the undefined-behaviour sanitizer needs descriptors of its own";
#endif
    resetMotionState();
    // A whole window first: the toolkit opens its fonts once, at the first
    // window, and must have them before the descriptors run out.
    TForm1 whole(std::make_unique<RecordingPort>(std::make_shared<PortLog>()));
    EXPECT_TRUE(whole.startFailure().empty());

    UsedUpDescriptors descriptors;
    ASSERT_TRUE(descriptors.usedUp());

    std::unique_ptr<TForm1> form;
    EXPECT_NO_THROW(form = std::make_unique<TForm1>(std::make_unique<RecordingPort>(std::make_shared<PortLog>())));

    ASSERT_TRUE(descriptors.giveBack());
    ASSERT_NE(form, nullptr);
    EXPECT_EQ(form->startFailure().timer, FormStartFailure::Timer::XAxis);
    EXPECT_EQ(form->startFailure().cause.resource, TimerStartFailure::Resource::Eventfd);
    EXPECT_EQ(form->startFailure().cause.error, EMFILE);
    EXPECT_EQ(startFailureText(form->startFailure()),
              "cannot create the X axis timer: eventfd for a threaded timer: Too many open files");
    form.reset(); // destroyed cleanly without its timers
}

// --- STEP polarity -----------------------------------------------------------------------------

// An outside step/direction decoder, as a driver wired one way or the other
// reads the port: one step per edge of the kind it steps on, from lines
// that start low.
struct DriverDecoder {
    bool rising;              // steps as the pin rises (common cathode)
    std::uint16_t lines = 0;  // the levels at the pins
    int dirChangedAtStep = 0; // words where an axis's DIR changed with its step edge

    struct Steps {
        int x = 0, y = 0;
    };
    Steps decode(const std::vector<std::uint16_t> &words, std::size_t from, std::size_t to) {
        Steps steps;
        for (std::size_t i = from; i < to; ++i) {
            const std::uint16_t w = words[i];
            const auto edge = [&](std::uint16_t bit) {
                const bool was = (lines & bit) != 0, is = (w & bit) != 0;
                return rising ? (!was && is) : (was && !is);
            };
            if (edge(0x1)) {
                steps.x += (w & 0x2) ? 1 : -1;
                if ((lines ^ w) & 0x2) ++dirChangedAtStep;
            }
            if (edge(0x4)) {
                steps.y += (w & 0x8) ? 1 : -1;
                if ((lines ^ w) & 0x8) ++dirChangedAtStep;
            }
            lines = w;
        }
        return steps;
    }
};

TEST(FormStepPolarity, EachWiringGetsExactlyTheStepsEnteredAndAnIdleAxisNone) {
    struct Move {
        const char *name;
        int x, y;
        bool xCw, yCw;
        int cutAfterWords;  // > 0: a Run comes after this many words of the move
        int stepsX, stepsY; // signed steps the drivers take in this move
    };
    const Move moves[] = {
        {"first move after start, Y idle", 20, 0, true, true, 0, 20, 0},
        {"then Y alone, X idle", 0, 20, true, false, 0, 0, -20},
        {"both axes", 3, 4, false, true, 0, -3, 4},
        {"X, cut by a Run in mid-step", 10, 0, true, true, 7, 3, 0},
        {"the Run's own move", 5, 0, true, true, 0, 5, 0},
    };
    for (const bool inverted : {false, true}) {
        SCOPED_TRACE(inverted ? "STEP inverted, driver steps on the rising edge"
                              : "as specified, driver steps on the falling edge");
        auto log = std::make_shared<PortLog>();
        ClockedWindow window(std::make_unique<RecordingPort>(log));
        const std::unique_ptr<TForm1> &form = window.form;
        form->setStepInverted(inverted);
        window.activate();
        EXPECT_EQ(log->stepEdgeGiven, inverted ? StepEdge::rising : StepEdge::falling);

        DriverDecoder driver{inverted};
        std::int64_t x = 0, y = 0;
        std::size_t start = 0;
        for (const Move &m : moves) {
            SCOPED_TRACE(m.name);
            form->Edit1->setText(QString::number(m.x));
            form->Edit2->setText(QString::number(m.y));
            (m.xCw ? form->RadioButton1 : form->RadioButton2)->setChecked(true);
            (m.yCw ? form->RadioButton3 : form->RadioButton4)->setChecked(true);
            form->Run->click();
            for (int ms = 0; ms < 20000; ++ms) {
                if (m.cutAfterWords > 0 && log->writes().size() - start >= static_cast<std::size_t>(m.cutAfterWords))
                    break;
                if ((m.x == 0 || form->GroupBox1->isEnabled()) && (m.y == 0 || form->GroupBox2->isEnabled())) break;
                window.runFor(1ms);
            }
            const std::size_t end = log->writes().size();
            const DriverDecoder::Steps steps = driver.decode(log->wordsWritten(), start, end);
            EXPECT_EQ(steps.x, m.stepsX);
            EXPECT_EQ(steps.y, m.stepsY);
            x += steps.x;
            y += steps.y;
            start = end;
        }
        EXPECT_EQ(driver.dirChangedAtStep, 0) << "a DIR line changed in a word with its axis's step edge";
        window.runFor(300ms); // a status poll
        const std::string expectedLine = std::string("Port 0x378: custom") + (inverted ? ", STEP inverted" : "") +
                                         ", sent X " + std::to_string(x) + ", Y " + std::to_string(y) + " steps";
        EXPECT_EQ(wholePortLine(*form), expectedLine);
        // The controller's own words are the specified ones either way.
        EXPECT_EQ(motionState.outData ^ (inverted ? 0x5 : 0), log->wordsWritten().back());
    }
}

TEST(FormStepPolarity, TheSimulatedTableStepsAsTheWiringChosen) {
    for (const bool inverted : {false, true}) {
        SCOPED_TRACE(inverted);
        auto ports = std::make_unique<SimulatedPorts>();
        SimulatedPorts *table = ports.get();
        ClockedWindow window(std::move(ports));
        const std::unique_ptr<TForm1> &form = window.form;
        form->setStepInverted(inverted);
        window.activate();
        form->Edit1->setText("20"); // Y stays idle in the first move after start
        form->Run->click();
        window.runFor(2000ms);
        EXPECT_EQ(table->tableAt(0x378)->xPosition(), 20);
        EXPECT_EQ(table->tableAt(0x378)->yPosition(), 0);
        EXPECT_EQ(wholePortLine(*form), std::string("Port 0x378: simulated (--simulate)") +
                                            (inverted ? ", STEP inverted" : "") + ", table at X 20, Y 0 steps");
    }
}

} // namespace
