// The status poll redraws only what changed: the number and its pin tip when
// the byte changes, the port line and its tip when a fact its words come
// from changes. Judged by what the window shows and by how often the line
// made its words, over polls on the test clock.

#include "tests/support/clocked_window.h"
#include "tests/support/port_line.h"
#include "tests/support/recording_port.h"

#include "controller/motion_state.h"
#include "controller/port_io.h"
#include "window/main_window.h"
#include "window/port_line.h"

#include <QEvent>
#include <QLabel>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

using namespace std::chrono_literals;

namespace {

// Tool tips given to one widget, counted as the widget is told of them.
struct TipChanges : QObject {
    explicit TipChanges(QObject *widget) { widget->installEventFilter(this); }
    int seen = 0;
    bool eventFilter(QObject *, QEvent *e) override {
        if (e->type() == QEvent::ToolTipChange) ++seen;
        return false;
    }
};

class StatusPoll : public ::testing::Test {
protected:
    void SetUp() override {
        window.activate();
        window.runFor(1000ms); // the poll's first wait
        ASSERT_FALSE(form.Label7->text().isEmpty()) << "the first poll came";
    }
    // Polls due within `span` (one every 200 ms).
    void poll(std::chrono::milliseconds span = 200ms) { window.runFor(span); }

    std::shared_ptr<PortLog> log = std::make_shared<PortLog>();
    ClockedWindow window{std::make_unique<RecordingPort>(log)};
    TForm1 &form = *window.form;
    PortLine &line = *form.findChild<PortLine *>();
};

TEST_F(StatusPoll, UnchangedFactsMakeNoWordsAndEachChangedOneMakesThemOnce) {
    const std::string shownAtStart = wholePortLine(form); // the tip as first made
    TipChanges lineTips(form.portLine());
    const std::uint64_t atStart = line.wordingsMade();
    poll(2000ms); // ten polls, nothing new
    EXPECT_EQ(line.wordingsMade(), atStart);
    EXPECT_EQ(lineTips.seen, 0);
    EXPECT_EQ(wholePortLine(form), shownAtStart);

    // One fact at a time, each kept for the rows after it; the phrase is what
    // the line must say once the change is seen.
    struct Row {
        const char *fact;
        std::function<void()> change;
        std::string phrase;
    };
    const Row rows[] = {
        {"steps sent",
         [&] {
             form.outPort(port::kBase378, port::kXStep | port::kXDir);
             form.outPort(port::kBase378, port::kXDir); // a falling STEP edge, clockwise
         },
         "sent X 1, Y 0 steps"},
        {"step inversion", [&] { form.setStepInverted(true); }, ", STEP inverted"},
        {"base", [&] { motionState.portAddress = port::kBase278; }, "Port 0x278:"},
        {"failing",
         [&] {
             log->report = PortReport{};
             log->report->failing = true;
         },
         "custom (failing)"},
        {"routes tried",
         [&] {
             log->report->tried = PortReport::RoutesTried{{PortCode::notFound}, {PortCode::noCapability}, "/bin/t", {}};
         },
         "No kernel parallel port at 0x278: enable the port in the BIOS setup"},
        {"table appears",
         [&] {
             log->report->table = PortReport::Position{7, -2};
         },
         "table at X 7, Y -2 steps"},
        {"table moves", [&] { log->report->table->y = -3; }, "table at X 7, Y -3 steps"},
    };
    std::uint64_t made = line.wordingsMade();
    for (const Row &row : rows) {
        SCOPED_TRACE(row.fact);
        row.change();
        poll();
        EXPECT_EQ(line.wordingsMade(), made + 1) << "the change is worded once";
        const std::string shown = wholePortLine(form);
        EXPECT_NE(shown.find(row.phrase), std::string::npos) << shown;
        EXPECT_NE(line.text().toStdString(), "");
        made = line.wordingsMade();
        const int tipsBefore = lineTips.seen;
        poll(600ms); // three more polls, nothing new since
        EXPECT_EQ(line.wordingsMade(), made);
        EXPECT_EQ(lineTips.seen, tipsBefore);
        EXPECT_EQ(wholePortLine(form), shown);
    }
}

TEST_F(StatusPoll, TheNumberAndItsTipAreRedrawnOnlyWhenTheByteChanges) {
    TipChanges statusTips(form.Label7);
    log->status = 0x78;
    poll(); // the byte the table shows from now on
    const int settled = statusTips.seen;
    poll(1000ms);
    EXPECT_EQ(statusTips.seen, settled) << "the same byte five times";
    EXPECT_EQ(form.Label7->text(), "120");

    for (const std::uint8_t status : {std::uint8_t{0x68}, std::uint8_t{0x00}, std::uint8_t{0x78}}) {
        SCOPED_TRACE(static_cast<int>(status));
        const int before = statusTips.seen;
        log->status = status;
        poll(1000ms);
        EXPECT_EQ(statusTips.seen, before + 1) << "a new byte, one new tip over five polls";
        EXPECT_EQ(form.Label7->text(), QString::number(status));
        EXPECT_TRUE(form.Label7->toolTip().startsWith(QStringLiteral("Status %1 (0x").arg(status)))
            << form.Label7->toolTip().toStdString();
    }
}

} // namespace
