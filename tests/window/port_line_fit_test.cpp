// The port line in the real window, for every situation an operator meets:
// one line that leads with what to do and is never cut. ctest runs it again
// at scale 1.5 and 2 on a 1280 x 800 screen.

#include "tests/support/clocked_window.h"
#include "tests/support/port_line.h"
#include "tests/support/port_situations.h"
#include "tests/support/recording_port.h"

#include "window/main_window.h"

#include <QFontMetricsF>
#include <QLabel>
#include <QTest>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>

using namespace std::chrono_literals;

namespace {

TEST(PortLineInTheWindow, LeadsWithWhatToDoAndIsNeverCut) {
    int full = 0;
    for (const PortSituation &s : port_situations::all()) {
        // A stop is seen in a move; the words it gives are judged beside
        // the others, and are no longer than those of a stop input held.
        if (s.stopped) continue;
        SCOPED_TRACE(s.name);
        auto log = std::make_shared<PortLog>();
        log->report = s.report;
        log->status = 0x78; // pin 15 (ERROR) high
        ClockedWindow window(std::make_unique<RecordingPort>(log));
        TForm1 &form = *window.form;
        form.setResetBase(s.base);
        if (s.stop.chosen()) form.setStopInput(s.stop);
        form.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&form));
        window.activate();
        window.runFor(1000ms); // the first status poll
        const QLabel &line = *form.portLine();
        const QString shown = line.text();
        EXPECT_FALSE(shown.contains(QChar(0x2026))) << shown.toStdString();
        EXPECT_LE(QFontMetricsF(line.font()).horizontalAdvance(shown), line.contentsRect().width())
            << shown.toStdString();
        const bool leadsInFull = shown.startsWith(QString::fromStdString(s.full));
        EXPECT_TRUE(leadsInFull || shown.startsWith(QString::fromStdString(s.brief))) << shown.toStdString();
        full += leadsInFull ? 1 : 0;
        // The rest is one key away: the whole line opens the tip.
        EXPECT_EQ(wholePortLine(form).rfind("Port ", 0), 0u);
    }
    RecordProperty("situations_led_in_full", full);
}

} // namespace
