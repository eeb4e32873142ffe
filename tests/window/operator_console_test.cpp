// What the window offers an operator beside the designed controls (Stop,
// the keyboard, zeroing), judged by what reaches the port and by the window's own controls.

#include "tests/support/clocked_window.h"
#include "tests/support/port_line.h"
#include "tests/support/recording_port.h"

#include "controller/motion_state.h"
#include "ports/simulated_ports.h"
#include "window/main_window.h"

#include <QAccessible>
#include <QAction>
#include <QApplication>
#include <QCoreApplication>
#include <QEvent>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QRadioButton>
#include <QTest>
#include <QTextDocumentFragment>
#include <QTimer>
#include <QToolTip>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;

// What a stopped move leaves behind, all of it that a user or the port sees.
struct AfterStop {
    std::vector<PortAccess> writes;
    bool xTimer, yTimer, xGroup, yGroup, stop;
    std::string edit1, edit2, label1, label2;
    int xDirBit, yDirBit, xTicks, yTicks;
    bool operator==(const AfterStop &) const = default;
};

void PrintTo(const AfterStop &a, std::ostream *os) {
    *os << a.writes.size() << " writes, timers " << a.xTimer << a.yTimer << ", groups " << a.xGroup << a.yGroup
        << ", Stop " << a.stop << ", counts " << a.edit1 << "/" << a.edit2 << ", labels '" << a.label1 << "'/'"
        << a.label2 << "', ticks " << a.xTicks << "/" << a.yTicks;
}

// A move of X 40 ccw, Y 25 steps, stopped by `stop` once 30 words are out,
// with an X tick handed over but not yet delivered; then two seconds more.
AfterStop stoppedMove(const std::function<void(TForm1 &)> &stop) {
    auto log = std::make_shared<PortLog>();
    ClockedWindow window(std::make_unique<RecordingPort>(log));
    TForm1 &form = *window.form;
    window.activate();
    form.Edit1->setText("40");
    form.Edit2->setText("25");
    form.RadioButton2->click();
    form.Run->click();
    EXPECT_TRUE(form.Stop->isEnabled()) << "an axis runs";
    EXPECT_TRUE(window.runUntil([&] { return log->writes().size() >= 30; }));
    while (!form.ThreadedTimer1->handOverIfDue()) window.clock.advance(1ms);
    stop(form);
    form.ThreadedTimer1->deliver();
    window.runFor(2000ms);
    return {log->writes(),
            form.ThreadedTimer1->Enabled(),
            form.ThreadedTimer2->Enabled(),
            form.GroupBox1->isEnabled(),
            form.GroupBox2->isEnabled(),
            form.Stop->isEnabled(),
            form.Edit1->text().toStdString(),
            form.Edit2->text().toStdString(),
            form.Label1->text().toStdString(),
            form.Label2->text().toStdString(),
            motionState.xDirBit,
            motionState.yDirBit,
            motionState.xTicks,
            motionState.yTicks};
}

TEST(Stop, EndsAMoveExactlyAsEscDoes) {
    const AfterStop byEsc = stoppedMove([](TForm1 &f) { QTest::keyClick(f.Edit1, Qt::Key_Escape); });
    const AfterStop byStop = stoppedMove([](TForm1 &f) { QTest::mouseClick(f.Stop, Qt::LeftButton); });
    EXPECT_EQ(byStop, byEsc);
    // And what that is: both axes off, both groups usable, the counts and
    // labels of the move kept, Stop with nothing left to stop.
    EXPECT_FALSE(byStop.xTimer);
    EXPECT_FALSE(byStop.yTimer);
    EXPECT_TRUE(byStop.xGroup && byStop.yGroup);
    EXPECT_FALSE(byStop.stop);
    EXPECT_EQ(byStop.edit1, "40");
    EXPECT_EQ(byStop.label1, byEsc.label1);
    EXPECT_NE(byStop.label1, "0") << "the move's interval stays shown";
    EXPECT_LT(byStop.writes.size(), 2u * (40 + 25)) << "stopped before the end";
}

TEST(Stop, EnabledExactlyWhileAnAxisRuns) {
    auto log = std::make_shared<PortLog>();
    ClockedWindow window(std::make_unique<RecordingPort>(log));
    TForm1 &form = *window.form;
    window.activate();
    EXPECT_FALSE(form.Stop->isEnabled()) << "at start";

    form.Run->click(); // both counts 0: the timers run at interval 0, no tick
    EXPECT_FALSE(form.Stop->isEnabled()) << "a Run of nothing";

    form.Edit1->setText("3");
    form.Edit2->setText("5");
    form.Run->click();
    EXPECT_TRUE(form.Stop->isEnabled());
    ASSERT_TRUE(window.runUntil([&] { return form.GroupBox1->isEnabled(); }));
    EXPECT_TRUE(form.Stop->isEnabled()) << "Y still runs";
    ASSERT_TRUE(window.runUntil([&] { return form.GroupBox2->isEnabled(); }));
    EXPECT_FALSE(form.Stop->isEnabled()) << "both axes ended by themselves";
}

TEST(Stop, SitsBesideRunInsideTheDesignedClientArea) {
    resetMotionState();
    TForm1 form(std::make_unique<RecordingPort>(std::make_shared<PortLog>()));
    EXPECT_EQ(form.Stop->text(), "Stop");
    EXPECT_TRUE(form.Stop->toolTip().contains("Esc")) << form.Stop->toolTip().toStdString();
    EXPECT_EQ(form.Stop->parentWidget(), form.Run->parentWidget());
    const QRect stop = form.Stop->geometry(), run = form.Run->geometry();
    EXPECT_EQ(stop.top(), run.top());
    EXPECT_EQ(stop.height(), run.height());
    EXPECT_GT(stop.left(), run.right());
    EXPECT_TRUE(QRect(QPoint(0, 0), form.Run->parentWidget()->size()).contains(stop));
    EXPECT_EQ(form.Run->parentWidget()->size(), QSize(370, 296));
    // Nothing designed under it, its captions included.
    for (QWidget *other : form.Run->parentWidget()->findChildren<QWidget *>(Qt::FindDirectChildrenOnly)) {
        if (other == form.Stop) continue;
        EXPECT_FALSE(other->geometry().intersects(stop)) << other->objectName().toStdString();
    }
}

} // namespace

// --- The keyboard ------------------------------------------------------------------

// A window on the test clock, shown and active, a move's counts entered.
class KeyboardWindow : public ::testing::Test {
protected:
    void SetUp() override {
        form.show();
        form.activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(&form));
        form.Edit1->setText("20");
        form.Edit2->setText("10");
    }
    bool moving() const { return !form.GroupBox1->isEnabled() && !form.GroupBox2->isEnabled(); }

    std::shared_ptr<PortLog> log = std::make_shared<PortLog>();
    ClockedWindow window{std::make_unique<RecordingPort>(log)};
    TForm1 &form = *window.form;
};

TEST_F(KeyboardWindow, ReturnAndEnterPressAFocusedRunAndStop) {
    for (const Qt::Key key : {Qt::Key_Return, Qt::Key_Enter}) {
        SCOPED_TRACE(key == Qt::Key_Return ? "Return" : "Enter");
        // Apart from the stop before: a press within a double-click's time
        // of a stop is taken for the second press of a double press.
        QTest::qWait(QApplication::doubleClickInterval() + 100);
        form.Run->setFocus(Qt::TabFocusReason);
        QTest::keyClick(static_cast<QWidget *>(nullptr), key); // to the focused control, as typed
        EXPECT_TRUE(moving()) << "Run pressed";
        EXPECT_TRUE(form.ThreadedTimer1->Enabled());

        form.Stop->setFocus(Qt::TabFocusReason);
        ASSERT_TRUE(form.Stop->hasFocus());
        QTest::keyClick(static_cast<QWidget *>(nullptr), key);
        EXPECT_FALSE(moving()) << "Stop pressed";
        EXPECT_FALSE(form.ThreadedTimer1->Enabled());
    }
}

TEST_F(KeyboardWindow, ReturnElsewhereStartsNothing) {
    for (QWidget *focused : std::initializer_list<QWidget *>{form.Edit1, form.UpDown1, form.RadioButton1}) {
        SCOPED_TRACE(focused->objectName().toStdString());
        focused->setFocus(Qt::TabFocusReason);
        QTest::keyClick(static_cast<QWidget *>(nullptr), Qt::Key_Return);
        EXPECT_FALSE(moving());
        EXPECT_FALSE(form.Stop->isEnabled());
    }
}

// Every control Tab reaches looks different with the focus than without:
// the focus is where a keyboard user can see it. Walked by Tab, as a user
// would (the styles show the focus once the keyboard has moved it), before
// a move and during one, when Stop is usable and the direction groups not.
TEST_F(KeyboardWindow, EveryControlTabReachesShowsItsFocus) {
    std::vector<std::string> seen;
    for (const bool duringMove : {false, true}) {
        SCOPED_TRACE(duringMove ? "during a move" : "before a move");
        if (duringMove) form.Run->click();
        form.Edit1->setFocus(Qt::OtherFocusReason);
        for (int step = 0; step < 20; ++step) {
            QWidget *focused = QApplication::focusWidget();
            ASSERT_NE(focused, nullptr);
            QCoreApplication::processEvents();
            const QImage with = focused->grab().toImage();
            QTest::keyClick(static_cast<QWidget *>(nullptr), Qt::Key_Tab);
            QCoreApplication::processEvents();
            if (step == 0) continue; // Edit1 had its focus from the test, not from Tab
            seen.push_back(focused->objectName().toStdString());
            ASSERT_NE(QApplication::focusWidget(), focused) << seen.back();
            EXPECT_NE(with, focused->grab().toImage()) << "no focus indicator on " << seen.back();
            if (focused == form.Edit1) break; // round the whole chain
        }
    }
    for (const char *name : {"Edit1", "Edit2", "Run", "Stop", "UpDown1", "UpDown2", "RadioButton1"})
        EXPECT_NE(std::find(seen.begin(), seen.end(), name), seen.end()) << name << " reached by Tab";
}

// --- Zeroing the position shown ------------------------------------------------------

// A window on the test clock that moves the table as an operator would.
class Zeroing : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override {
        if (GetParam())
            window = std::make_unique<ClockedWindow>(std::make_unique<SimulatedPorts>());
        else
            window = std::make_unique<ClockedWindow>(std::make_unique<RecordingPort>(std::make_shared<PortLog>()));
        window->activate();
    }
    TForm1 &form() { return *window->form; }
    // A move of x, y signed steps (clockwise counts up) at the current base.
    void move(int x, int y) {
        form().GroupBox1->setEnabled(true);
        form().GroupBox2->setEnabled(true);
        (x >= 0 ? form().RadioButton1 : form().RadioButton2)->setChecked(true);
        (y >= 0 ? form().RadioButton3 : form().RadioButton4)->setChecked(true);
        form().Edit1->setText(QString::number(std::abs(x)));
        form().Edit2->setText(QString::number(std::abs(y)));
        form().Run->click();
        ASSERT_TRUE(window->runUntil([&] { return !form().Stop->isEnabled(); }));
        window->runFor(250ms); // a status poll
    }
    // "X 5, Y -3", as the line says where the table is or what was sent.
    std::string shown() {
        const std::string line = wholePortLine(form());
        const std::string at = GetParam() ? "table at " : "sent ";
        const std::size_t from = line.find(at);
        if (from == std::string::npos) return "no position in: " + line;
        const std::size_t to = line.find(" steps", from);
        return line.substr(from + at.size(), to - from - at.size());
    }
    std::unique_ptr<ClockedWindow> window;
};

TEST_P(Zeroing, EachPortKeepsItsOwnZero) {
    move(5, -3);
    EXPECT_EQ(shown(), "X 5, Y -3");
    form().zeroPositionAction()->trigger();
    EXPECT_EQ(shown(), "X 0, Y 0") << "at once, not at the next poll";
    move(2, 4);
    EXPECT_EQ(shown(), "X 2, Y 4") << "counted on from the new zero";

    form().N2781->trigger(); // another base: its own position, its own zero
    EXPECT_EQ(shown(), "X 0, Y 0");
    move(-7, 1);
    EXPECT_EQ(shown(), "X -7, Y 1");
    form().zeroPositionAction()->trigger();
    EXPECT_EQ(shown(), "X 0, Y 0");

    form().N3781->trigger();
    EXPECT_EQ(shown(), "X 2, Y 4") << "0x378 untouched by zeroing 0x278";
    form().zeroPositionAction()->trigger();
    form().zeroPositionAction()->trigger(); // twice is once
    EXPECT_EQ(shown(), "X 0, Y 0");
    move(-1, -1);
    EXPECT_EQ(shown(), "X -1, Y -1");
}

TEST_P(Zeroing, NeverWhileAnAxisRuns) {
    move(3, 0);
    form().Edit1->setText("40");
    form().Run->click();
    window->runFor(300ms);
    EXPECT_FALSE(form().zeroPositionAction()->isEnabled());
    form().zeroPosition(); // as if the menu had stayed open
    ASSERT_TRUE(window->runUntil([&] { return !form().Stop->isEnabled(); }));
    window->runFor(250ms);
    EXPECT_EQ(shown(), "X 43, Y 0");
    EXPECT_TRUE(form().zeroPositionAction()->isEnabled()) << "usable again once the move ends";
}

INSTANTIATE_TEST_SUITE_P(Port, Zeroing, ::testing::Values(false, true), [](const ::testing::TestParamInfo<bool> &row) {
    return row.param ? "SimulatedTable" : "SentToAnyPort";
});

TEST(ZeroingHint, TheOperatorIsToldHowOnTheLineAndTheMenuOffersIt) {
    ClockedWindow window(std::make_unique<RecordingPort>(std::make_shared<PortLog>()));
    window.activate();
    QLabel *line = window.form->portLine();
    EXPECT_TRUE(window.form->portLineTip().contains("Right-click")) << window.form->portLineTip().toStdString();
    EXPECT_EQ(line->contextMenuPolicy(), Qt::ActionsContextMenu);
    EXPECT_TRUE(line->actions().contains(window.form->zeroPositionAction()));
    // From the keyboard too: the Menu key and Shift+F10 on the focused line.
    window.form->show();
    for (const QKeyCombination key : {QKeyCombination(Qt::Key_Menu), QKeyCombination(Qt::ShiftModifier, Qt::Key_F10)}) {
        line->setFocus();
        bool offered = false;
        QTimer::singleShot(0, [&] {
            auto *menu = qobject_cast<QMenu *>(QApplication::activePopupWidget());
            offered = menu != nullptr && menu->actions().contains(window.form->zeroPositionAction());
            if (menu != nullptr) menu->close();
        });
        QTest::keyClick(line, key.key(), key.keyboardModifiers());
        EXPECT_TRUE(offered) << "key " << key.toCombined();
    }
}

// --- The port line's tool tip --------------------------------------------------------

std::string plainToolTip(const TForm1 &form) {
    return QTextDocumentFragment::fromHtml(form.portLineTip()).toPlainText().toStdString();
}

// The tip is made when the pointer comes to rest on the line, not at every
// poll: what the label then shows is the last poll's, not an older one's.
TEST(PortLineTip, WhatTheLabelShowsOnHoverIsTheLastPollsTip) {
    auto log = std::make_shared<PortLog>();
    ClockedWindow window(std::make_unique<RecordingPort>(log));
    TForm1 &form = *window.form;
    window.activate();
    (void)form.portLineTip(); // a tip made before the move
    form.Edit1->setText("3");
    form.Edit2->setText("2");
    form.Run->click();
    window.runFor(1500ms); // the move and a few polls after it
    QLabel *line = form.portLine();
    const QPoint middle = line->rect().center();
    QHelpEvent hover(QEvent::ToolTip, middle, line->mapToGlobal(middle));
    QCoreApplication::sendEvent(line, &hover);
    QToolTip::hideText();
    const std::string shown = QTextDocumentFragment::fromHtml(line->toolTip()).toPlainText().toStdString();
    EXPECT_NE(shown.find("sent X 3, Y 2 steps"), std::string::npos) << shown;
    EXPECT_EQ(line->toolTip(), form.portLineTip());
}

TEST(PortLineTip, ShowsTheSpeedChosenAndTheLinesAsLastWritten) {
    auto log = std::make_shared<PortLog>();
    ClockedWindow window(std::make_unique<RecordingPort>(log));
    TForm1 &form = *window.form;
    window.activate();
    EXPECT_NE(plainToolTip(form).find("Speed setting: none chosen"), std::string::npos) << plainToolTip(form);
    form.slow1->trigger();
    EXPECT_NE(plainToolTip(form).find("Speed setting: slow"), std::string::npos) << "at once, " << plainToolTip(form);
    form.high1->trigger();
    EXPECT_NE(plainToolTip(form).find("Speed setting: high"), std::string::npos) << plainToolTip(form);

    // A move of X 3 cw, Y 2 ccw, stopped mid-way so the lines are mixed.
    form.Edit1->setText("3");
    form.Edit2->setText("2");
    form.RadioButton4->setChecked(true);
    form.Run->click();
    ASSERT_TRUE(window.runUntil([&] { return log->writes().size() >= 5; }));
    QTest::keyClick(form.Edit1, Qt::Key_Escape);
    window.runFor(250ms); // a status poll
    const std::uint16_t last = log->writes().back().value;
    auto level = [&](std::uint16_t bit) { return (last & bit) != 0 ? " high" : " low"; };
    const std::string expected = std::string("Data lines as last written: X STEP pin 2") + level(0x1) +
                                 ", X DIR pin 3" + level(0x2) + ", Y STEP pin 4" + level(0x4) + ", Y DIR pin 5" +
                                 level(0x8);
    EXPECT_NE(plainToolTip(form).find(expected), std::string::npos) << expected << "\n" << plainToolTip(form);
    EXPECT_NE(plainToolTip(form).find("X DIR pin 3 high"), std::string::npos) << "X runs clockwise";
    EXPECT_NE(plainToolTip(form).find("Y DIR pin 5 low"), std::string::npos) << "Y runs counter-clockwise";
}

// --- Read by a screen reader ----------------------------------------------------------

QString accessibleValue(QWidget *widget) {
    QAccessibleInterface *accessible = QAccessible::queryAccessibleInterface(widget);
    return accessible != nullptr ? accessible->text(QAccessible::Value) : QStringLiteral("(no interface)");
}

TEST(ScreenReader, TheDisplaysExposeTheirValuesUnderTheirNames) {
    auto log = std::make_shared<PortLog>();
    log->status = 0x5A;
    ClockedWindow window(std::make_unique<RecordingPort>(log));
    TForm1 &form = *window.form;
    window.activate();
    form.Edit1->setText("10");
    form.Edit2->setText("4");
    form.Run->click();
    window.runFor(1300ms); // the first status poll
    ASSERT_NE(form.Label1->text().trimmed(), "0");
    struct Shown {
        QLabel *label;
        const char *name;
    };
    for (const Shown &d : {Shown{form.Label1, "X tick interval, ms"}, Shown{form.Label2, "Y tick interval, ms"},
                           Shown{form.Label7, "status register"}}) {
        SCOPED_TRACE(d.name);
        QAccessibleInterface *accessible = QAccessible::queryAccessibleInterface(d.label);
        ASSERT_NE(accessible, nullptr);
        EXPECT_EQ(accessible->text(QAccessible::Name), d.name);
        EXPECT_FALSE(d.label->text().trimmed().isEmpty());
        EXPECT_EQ(accessible->text(QAccessible::Value), d.label->text().trimmed()) << "read live";
    }
    EXPECT_EQ(accessibleValue(form.Label7), QString::number(0x5A)) << "the status byte as shown";
}

TEST(ScreenReader, TheCountArrowsAreASpinBoxWhoseValueIsTheCount) {
    resetMotionState();
    TForm1 form(std::make_unique<RecordingPort>(std::make_shared<PortLog>()));
    QAccessibleInterface *accessible = QAccessible::queryAccessibleInterface(form.UpDown1);
    ASSERT_NE(accessible, nullptr);
    EXPECT_EQ(accessible->text(QAccessible::Name), "X count arrows");
    EXPECT_EQ(accessible->role(), QAccessible::SpinBox);
    QAccessibleValueInterface *value = accessible->valueInterface();
    ASSERT_NE(value, nullptr);
    EXPECT_EQ(value->minimumValue().toInt(), 0);
    EXPECT_EQ(value->maximumValue().toInt(), 1000);
    EXPECT_EQ(value->currentValue().toInt(), 0);

    for (int i = 0; i < 3; ++i) form.UpDown1->press(btNext);
    EXPECT_EQ(value->currentValue().toInt(), 3);
    EXPECT_EQ(accessible->text(QAccessible::Value), form.Edit1->text()) << "the count shown beside it";
    EXPECT_EQ(QAccessible::queryAccessibleInterface(form.UpDown2)->valueInterface()->currentValue().toInt(), 0)
        << "each control its own count";

    // A value set by the screen reader moves the count as presses would.
    value->setCurrentValue(7);
    EXPECT_EQ(form.Edit1->text(), "7");
    value->setCurrentValue(5000);
    EXPECT_EQ(form.Edit1->text(), "1000") << "within the range";
}
