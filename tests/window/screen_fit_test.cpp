// The window on the screen it opens on: the placing rule by a table, and the
// real window on whatever screen the test runs on (ctest runs it once more
// at scale 2 on a 1280 x 800 screen, where the designed place does not fit).

#include "tests/support/clocked_window.h"
#include "tests/support/recording_port.h"

#include "controller/motion_state.h"
#include "window/main_window.h"
#include "window/screen_fit.h"

#include <QScreen>
#include <QTest>
#include <QWidget>

#include <gtest/gtest.h>

#include <memory>

namespace {

struct FitRow {
    const char *name;
    QRect available, frame;
    QPoint expected;
};

// A 640 x 400 screen, as 1280 x 800 is at scale 2, and a 372 x 350 frame.
const FitRow kFits[] = {
    {"fits at its place", {0, 0, 640, 400}, {224, 20, 372, 350}, {224, 20}},
    {"fits exactly", {0, 0, 640, 400}, {268, 50, 372, 350}, {268, 50}},
    {"past the bottom", {0, 0, 640, 400}, {224, 107, 372, 350}, {224, 50}},
    {"past the right", {0, 0, 640, 400}, {400, 10, 372, 350}, {268, 10}},
    {"past both", {0, 0, 640, 400}, {600, 300, 372, 350}, {268, 50}},
    {"above and left of the screen", {0, 0, 640, 400}, {-30, -5, 372, 350}, {0, 0}},
    {"taller than the screen", {0, 0, 640, 300}, {224, 107, 372, 350}, {224, 0}},
    {"wider than the screen", {0, 0, 300, 400}, {224, 20, 372, 350}, {0, 20}},
    {"a panel on top", {0, 24, 640, 376}, {224, 0, 372, 350}, {224, 24}},
    {"a second screen to the right", {1280, 0, 640, 400}, {1500, 107, 372, 350}, {1500, 50}},
};

TEST(FramePlace, MovedTheLeastIntoTheScreenNeverOff) {
    for (const FitRow &row : kFits) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(framePlaceOn(row.available, row.frame), row.expected);
    }
}

// The real window, shown: at its designed place if that fits the screen it
// is on, else wholly on that screen at its designed size.
TEST(WindowOnScreen, AtItsPlaceWhereItFitsElseMovedWhole) {
    resetMotionState();
    TForm1 form(std::make_unique<RecordingPort>(std::make_shared<PortLog>()));
    form.show();
    form.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&form));
    const QRect available = form.screen()->availableGeometry();
    const QRect frame = form.frameGeometry();
    SCOPED_TRACE(testing::Message() << "screen " << available.width() << "x" << available.height() << " at scale "
                                    << form.devicePixelRatio() << ", frame " << frame.width() << "x" << frame.height()
                                    << " at " << frame.x() << "," << frame.y());
    EXPECT_EQ(form.findChild<QWidget *>(QStringLiteral("ClientArea"))->size(), QSize(370, 296)) << "never resized";
    const QRect designed(QPoint(224, 107), frame.size());
    if (available.contains(designed))
        EXPECT_EQ(frame.topLeft(), QPoint(224, 107));
    else
        EXPECT_TRUE(available.contains(frame));
}

} // namespace
