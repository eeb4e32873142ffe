// The port line: the fullest way of its summary that fits the label, a
// whole line made afresh for each change of the facts, and a tip that opens
// with that line.

#include "window/port_line.h"

#include "window/presenter.h"

#include <QFontMetrics>
#include <QLabel>
#include <QString>
#include <QWidget>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <limits>
#include <utility>
#include <vector>

// At every width from a few characters to more than the fullest way, the
// label shows the first way that fits, and an elided one only where none
// does; a wider label takes a fuller way again.
TEST(PortLineSummary, ShowsTheFullestWayThatFitsAtEveryWidth) {
    QWidget window;
    PortLine line(&window);
    QLabel &label = *line.label();
    window.resize(800, 40);
    window.show();
    PortLineFacts facts;
    facts.base = 0x378;
    facts.report.route = PortRoute::simulated;
    facts.report.tried = PortReport::RoutesTried{{PortCode::notFound}, {PortCode::noCapability}, "/bin/t", {}};
    facts.report.tried->machine.parportDriverMissing = true;
    const std::vector<std::string> ways = portLineSummaries(facts.base, facts.report, false, facts.stop);
    ASSERT_GE(ways.size(), 3u);
    const QFontMetrics metrics(label.font());
    const int fullest = metrics.horizontalAdvance(QString::fromStdString(ways.front()));
    std::vector<bool> seen(ways.size(), false);
    bool elided = false;
    label.resize(fullest + 20, label.height());
    line.show(facts);
    const int frame = label.width() - label.contentsRect().width();
    for (int width = fullest + 20; width >= 40; width -= 3) {
        label.resize(width + frame, label.height());
        const QString shown = label.text();
        const auto way = std::find_if(ways.begin(), ways.end(), [&](const std::string &w) {
            return metrics.horizontalAdvance(QString::fromStdString(w)) <= width;
        });
        if (way != ways.end()) {
            EXPECT_EQ(shown.toStdString(), *way) << "at " << width;
            seen[static_cast<std::size_t>(way - ways.begin())] = true;
        } else {
            EXPECT_TRUE(shown.endsWith(QChar(0x2026))) << shown.toStdString();
            EXPECT_LE(metrics.horizontalAdvance(shown), width);
            elided = true;
        }
    }
    EXPECT_TRUE(std::all_of(seen.begin(), seen.end(), [](bool s) { return s; })) << "every way came up";
    EXPECT_TRUE(elided);
    label.resize(fullest + frame, label.height());
    EXPECT_EQ(label.text().toStdString(), ways.front()) << "wider again";
}

// The tip opens with the line's words, escaped as rich text wherever they
// need it (a device's name may hold anything), and only there.
TEST(PortLineTip, OpensWithTheWholeLineEscapedAsRichText) {
    QWidget window;
    PortLine line(&window);
    for (const char *device : {"/dev/parport0", "/dev/<odd>&\"named\"'port'", "/dev/a&b"}) {
        SCOPED_TRACE(device);
        PortLineFacts facts;
        facts.base = 0x378;
        facts.report.route = PortRoute::ppdev;
        facts.report.device = device;
        for (const std::int64_t x : {0, 1, 12}) {
            facts.sentX = x;
            line.show(facts);
            const QString tip = line.toolTip();
            const QString opening = QStringLiteral("<p>") + line.text().toHtmlEscaped() + QStringLiteral("</p>");
            EXPECT_TRUE(tip.startsWith(opening)) << tip.toStdString();
            EXPECT_TRUE(line.text().contains(QString::fromLatin1(device))) << line.text().toStdString();
        }
    }
}

// The whole line is the one made afresh for the facts shown last, through
// every kind of change one after another, each asked for at once: counts
// growing and shrinking by digits, signs, the largest counts, and each fact
// that changes the words (the base, the inversion, a failure, a table that
// appears and goes, a port where nothing answers and no count is shown, a
// stopped recording, a stop input).
TEST(PortLineWords, EachPollsWordsAreTheWholeLinesWords) {
    QWidget window;
    PortLine line(&window);
    PortLineFacts facts;
    facts.base = 0x378;
    facts.report.route = PortRoute::ppdev;
    facts.report.device = "/dev/parport0";
    constexpr std::int64_t kMost = std::numeric_limits<std::int64_t>::max();
    constexpr std::int64_t kLeast = std::numeric_limits<std::int64_t>::min();
    struct Step {
        const char *change;
        std::function<void()> apply;
    };
    const Step steps[] = {
        {"first", [] {}},
        {"X one step", [&] { facts.sentX = 1; }},
        {"X to two digits", [&] { facts.sentX = 10; }},
        {"Y below zero", [&] { facts.sentY = -1; }},
        {"X back to one digit", [&] { facts.sentX = 9; }},
        {"the largest counts", [&] { facts.sentX = kMost, facts.sentY = kLeast; }},
        {"back to zero", [&] { facts.sentX = 0, facts.sentY = 0; }},
        {"inverted", [&] { facts.stepInverted = true; }},
        {"another base", [&] { facts.base = 0xD010; }},
        {"failing", [&] { facts.report.failing = true; }},
        {"counts while failing", [&] { facts.sentX = -42; }},
        {"a table appears",
         [&] {
             facts.report.table = PortReport::Position{3, -4};
         }},
        {"the table moves", [&] { facts.report.table->x = 1000; }},
        {"the table at the extremes",
         [&] {
             facts.report.table = PortReport::Position{kLeast, kMost};
         }},
        {"the table goes", [&] { facts.report.table.reset(); }},
        {"nothing answers",
         [&] {
             facts.report = PortReport{};
             facts.report.route = PortRoute::directIo;
             facts.report.tried = PortReport::RoutesTried{{PortCode::notFound}, {PortCode::notFound}, "/bin/t", {}};
         }},
        {"counts where none is shown", [&] { facts.sentX = 5; }},
        {"it answers again", [&] { facts.report.tried->directIo = {}; }},
        {"a recording stops",
         [&] {
             facts.report.recordingStopped = PortReport::RecordingStopped{"move.vcd", PortResult::refusedWith(28)};
         }},
        {"counts after it", [&] { facts.sentY = 77; }},
        {"a stop input stops the move",
         [&] {
             facts.stop = StopInputFacts{StopInput{15, PinLevel::high}, true, 15};
         }},
    };
    for (const Step &step : steps) {
        SCOPED_TRACE(step.change);
        step.apply();
        line.show(facts);
        const StepPosition sent{facts.sentX, facts.sentY, 0};
        EXPECT_EQ(line.text().toStdString(),
                  portLineWords(facts.base, facts.report, facts.stepInverted, sent, stopInputWords(facts.stop)));
    }
}

// The tip tells the timers' scheduling as it is when the tip is made: a
// grant that comes while the line's facts stay as they were shows at the
// next tip all the same.
TEST(PortLineTip, TellsTheTimersAsTheyAreWhenItIsMade) {
    QWidget window;
    PortLine line(&window);
    TimerScheduling asking, granted;
    asking.worker.emplace();
    asking.worker->fallback = AppliedPriority::Fallback::RealtimeKitAsking;
    granted.worker.emplace();
    granted.worker->route = SchedulingRoute::RealtimeKit;
    granted.worker->rtPriority = 20;
    ASSERT_NE(schedulingWords(asking), schedulingWords(granted));
    PortLineTimers now{asking, TimerScheduling{}};
    line.setTimers([&now] { return now; });
    PortLineFacts facts;
    facts.base = 0x378;
    line.show(facts);
    auto tells = [&](const TimerScheduling &axes) {
        return line.toolTip().contains(QString::fromStdString(schedulingWords(axes)).toHtmlEscaped());
    };
    EXPECT_TRUE(tells(asking));
    now.axisTimers = granted;
    line.show(facts); // the same facts: no new words
    EXPECT_TRUE(tells(granted));
    EXPECT_FALSE(tells(asking));
}
