// The port line's fit of a text that changes a few characters at a time:
// judged against twoLines() (the whole text shaped, laid out and elided
// every time) for texts whose counts fall on the first line, near its end,
// on the second line and in the elided part, at every width from one word
// to more than the whole text, through a move's counts and jumps between
// them.

#include "window/port_line.h"

#include "window/presenter.h"
#include "window/two_line_label.h"

#include <QAccessible>
#include <QApplication>
#include <QFont>
#include <QFontMetricsF>
#include <QImage>
#include <QLabel>
#include <QString>
#include <QWidget>

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <utility>
#include <vector>

namespace {

// %1 and %2: the X and Y counts.
const char *const kTexts[] = {
    // One line at most widths.
    "Port 0x378: ppdev /dev/parport0, sent X %1, Y %2 steps",
    // The automatic port without a kernel port or a grant: two lines, the
    // second elided.
    "Port 0x378: simulated, table at X %1, Y %2 steps. No kernel parallel port at 0x378 and no direct I/O "
    "permission: grant it with `sudo setcap cap_sys_rawio+ep /usr/bin/trevask`, then start Trevask again",
    // The counts after a long device name: on the second line, or cut.
    "Port 0xD010: ppdev /dev/bus/some/rather/long/device/path/for/a/card/parport2 (failing), STEP inverted, "
    "sent X %1, Y %2 steps",
    // A word longer than any line before the counts: the first line elided.
    "Port 0x378: ppdev /dev/a_device_name_without_any_place_to_break_it_at_all_anywhere_in_it, sent X %1, Y %2 "
    "steps",
};

// A move there and back, steps one at a time, then jumps of many digits.
std::vector<std::pair<long long, long long>> countsOfAMove() {
    std::vector<std::pair<long long, long long>> counts;
    for (long long x = 0; x <= 120; x += 3) counts.emplace_back(x, -x / 2);
    for (long long x = 120; x >= -15; x -= 5) counts.emplace_back(x, 7);
    for (const long long jump : {123456789LL, -7LL, 0LL, -9876543210LL, 11LL, 1111LL}) counts.emplace_back(jump, -jump);
    return counts;
}

QString withCounts(const char *text, long long x, long long y) { return QString::fromLatin1(text).arg(x).arg(y); }

TEST(TwoLineFit, FitsEveryTextAsTheWholeFitDoesThroughAMove) {
    QFont bold = QApplication::font();
    bold.setBold(true);
    QFont large = QApplication::font();
    large.setPixelSize(17);
    const auto counts = countsOfAMove();
    for (const QFont &font : {QApplication::font(), bold, large}) {
        for (const char *text : kTexts) {
            const int widest = static_cast<int>(QFontMetricsF(font).horizontalAdvance(withCounts(text, 0, 0))) + 40;
            for (int width = 60; width <= widest; width += 29) {
                SCOPED_TRACE(
                    QStringLiteral("%1 at %2 px in %3").arg(text).arg(width).arg(font.toString()).toStdString());
                TwoLineFit fit;
                for (const auto &[x, y] : counts) {
                    const QString line = withCounts(text, x, y);
                    ASSERT_EQ(fit.fit(line, font, width).toStdString(), twoLines(line, font, width).toStdString())
                        << "X " << x << ", Y " << y;
                }
            }
        }
    }
}

// Widths one 64th of a pixel apart do not exist for the label, but the
// edges of the fit do: the widths at which the first line just holds its last
// word, and just does not hold the next, for each count.
TEST(TwoLineFit, FitsAsTheWholeFitDoesAtTheEdgesOfTheLineBreak) {
    const QFont font = QApplication::font();
    const char *text = kTexts[1];
    const QFontMetricsF metrics(font);
    // The first line ends at a word; at its own advance it just holds, a
    // pixel less and its last word goes to the second line.
    const QString first = withCounts(text, 0, 0).section(QLatin1Char(' '), 0, 11);
    const int edge = static_cast<int>(metrics.horizontalAdvance(first));
    for (int width = edge - 12; width <= edge + 12; ++width) {
        SCOPED_TRACE(width);
        TwoLineFit fit;
        for (long long x = 0; x <= 10000; x = x * 3 + 1) {
            const QString line = withCounts(text, x, -x);
            ASSERT_EQ(fit.fit(line, font, width).toStdString(), twoLines(line, font, width).toStdString()) << x;
        }
    }
}

// While the table moves, the whole text is fitted again only where the fit
// could come out otherwise, not at every new count.
TEST(TwoLineFit, AMoveFitsTheWholeTextOnlyAFewTimes) {
    const QFont font = QApplication::font();
    for (const char *text : {kTexts[0], kTexts[1]}) {
        SCOPED_TRACE(text);
        const int width = static_cast<int>(QFontMetricsF(font).horizontalAdvance(withCounts(text, 0, 0)) * 0.6) + 30;
        TwoLineFit fit;
        int counts = 0;
        for (long long x = 0; x <= 400; ++x, ++counts) fit.fit(withCounts(text, x, x / 3), font, width);
        EXPECT_LT(fit.wholeFits(), 12u) << "of " << counts << " counts";
    }
}

// Another width or font is fitted whole, and as twoLines() fits it.
TEST(TwoLineFit, ANewWidthOrFontIsFittedWhole) {
    QFont font = QApplication::font();
    const QString line = withCounts(kTexts[1], 42, -3);
    TwoLineFit fit;
    fit.fit(line, font, 300);
    const std::uint64_t before = fit.wholeFits();
    EXPECT_EQ(fit.fit(line, font, 250), twoLines(line, font, 250));
    font.setPixelSize(font.pixelSize() > 0 ? font.pixelSize() + 3 : 15);
    EXPECT_EQ(fit.fit(line, font, 250), twoLines(line, font, 250));
    EXPECT_EQ(fit.wholeFits(), before + 2);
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

// The words show() makes at each poll from the pieces kept around the counts
// are the words of the whole line made afresh, through every kind of change
// one after another: counts growing and shrinking by digits, signs, the
// largest counts, and each fact that changes the pieces (the base, the
// inversion, a failure, a table that appears and goes, a port where nothing
// answers and no count is shown, a stopped recording).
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
        {"it answers again",
         [&] {
             PortReport::RoutesTried tried = *facts.report.tried;
             tried.directIo = {};
             facts.report.tried = tried;
         }},
        {"a recording stops",
         [&] {
             facts.report.recordingStopped = PortReport::RecordingStopped{"move.vcd", PortResult::refusedWith(28)};
         }},
        {"counts after it", [&] { facts.sentY = 77; }},
    };
    for (const Step &step : steps) {
        SCOPED_TRACE(step.change);
        step.apply();
        line.show(facts);
        const StepPosition sent{facts.sentX, facts.sentY, 0};
        EXPECT_EQ(line.text().toStdString(), portLineWords(facts.base, facts.report, facts.stepInverted, sent));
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

// --- The label the line is drawn in --------------------------------------------------------

// What a QLabel of plain text would draw, pixel for pixel, for texts of one
// and two lines, an empty one and one wider than the label.
TEST(TwoLineLabel, DrawsAsAPlainTextLabelDoes) {
    TwoLineLabel ours;
    QLabel theirs;
    theirs.setTextFormat(Qt::PlainText);
    for (const char *text :
         {"Port 0x378: simulated, table at X 12, Y -3 steps", "Port 0x378: direct I/O.\nNothing answers at 0x378", "",
          "A line much wider than the label can show, cut where the label ends it"}) {
        SCOPED_TRACE(text);
        ours.setText(QString::fromUtf8(text));
        theirs.setText(QString::fromUtf8(text));
        ours.resize(240, ours.height());
        theirs.resize(240, ours.height());
        EXPECT_EQ(ours.grab().toImage(), theirs.grab().toImage());
    }
}

// Two lines of its font high, as a QLabel holding two lines asks to be, at
// the font it is made with and at each new one.
TEST(TwoLineLabel, IsTwoLinesOfItsFontHigh) {
    TwoLineLabel ours;
    QLabel twoLines(QStringLiteral("X\nX"));
    EXPECT_EQ(ours.height(), twoLines.sizeHint().height());
    EXPECT_EQ(ours.sizePolicy().verticalPolicy(), QSizePolicy::Fixed);
    QFont larger = ours.font();
    larger.setPointSizeF(larger.pointSizeF() * 2);
    ours.setFont(larger);
    twoLines.setFont(larger);
    EXPECT_EQ(ours.height(), twoLines.sizeHint().height());
    EXPECT_GE(ours.height(), 2 * QFontMetrics(larger).lineSpacing() - QFontMetrics(larger).leading());
}

// A screen reader finds static text, named by the label's name where it has
// one and by its text where it has none.
TEST(TwoLineLabel, IsStaticTextNamedByItsNameOrItsText) {
    QWidget window;
    auto *label = new TwoLineLabel(&window);
    label->setText(QStringLiteral("Port 0x378: simulated"));
    QAccessibleInterface *accessible = QAccessible::queryAccessibleInterface(label);
    ASSERT_NE(accessible, nullptr);
    EXPECT_EQ(accessible->role(), QAccessible::StaticText);
    EXPECT_EQ(accessible->text(QAccessible::Name), QStringLiteral("Port 0x378: simulated"));
    label->setAccessibleName(QStringLiteral("port in use"));
    EXPECT_EQ(accessible->text(QAccessible::Name), QStringLiteral("port in use"));
}

} // namespace
