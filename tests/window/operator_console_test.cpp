// What the window offers an operator beside the designed controls: Stop,
// judged by what reaches the port and by the window's own controls.

#include "tests/support/clocked_window.h"
#include "tests/support/recording_port.h"

#include "controller/motion_state.h"
#include "window/main_window.h"

#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTest>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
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
    *os << a.writes.size() << " writes, timers " << a.xTimer << a.yTimer << ", groups " << a.xGroup
        << a.yGroup << ", Stop " << a.stop << ", counts " << a.edit1 << "/" << a.edit2 << ", labels '"
        << a.label1 << "'/'" << a.label2 << "', ticks " << a.xTicks << "/" << a.yTicks;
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
