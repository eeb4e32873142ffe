#pragma once
// The status bar's port line: a label of one line that says what to do
// about the port, where there is something to do, and which port is in use
// (portLineSummaries() in window/presenter.h), in the fullest of its ways
// that fits the label's width. It never shows the position (the readout
// does), so while the table moves its text stays as it is and a screen
// reader is not told of it five times a second.
//
// The whole line, with the position and every piece of advice uncut, opens
// the label's tool tip and the details view.
//
// show() takes the facts at each status poll. The summary is made, and the
// label given it, only when the facts it is made from changed; the whole
// line and the tool tip are made when they are asked for.
//
// Thread safety: GUI thread only, like every widget.

#include "controller/port_io.h"
#include "timer/threaded_timer.h"
#include "window/presenter.h"

#include <QObject>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <functional>
#include <optional>

class QEvent;
class QLabel;
class QWidget;

// Everything the port line's words and its tool tip are made from, for the
// base in use; gathered without making any text. Equal facts give the same
// words (window/presenter.h).
struct PortLineFacts {
    std::uint16_t base = 0;
    PortReport report; // the backend's, for `base`
    bool stepInverted = false;
    // What the window sent to `base`, in steps as the drivers count them.
    std::int64_t sentX = 0;
    std::int64_t sentY = 0;
    double speedFactor = 0;      // as MotionState holds it
    std::uint16_t dataLines = 0; // the last word written to `base`
    StopInputFacts stop;
    friend bool operator==(const PortLineFacts &, const PortLineFacts &) = default;
};

// The timers' scheduling the tool tip tells, asked of the timers when the tip
// is made rather than gathered at every poll: each answer takes a lock.
struct PortLineTimers {
    TimerScheduling axisTimers;
    TimerScheduling statusPoll;
    friend bool operator==(const PortLineTimers &, const PortLineTimers &) = default;
};

class PortLine final : public QObject {
    Q_OBJECT

public:
    // The label is a child of `parent` (the window adds it to its status
    // bar); the line is owned by `parent` too.
    explicit PortLine(QWidget *parent);

    QLabel *label() const { return label_; }

    // The whole line for the facts shown last ("Port 0x378: simulated, table
    // at X 5, Y -3 steps. ..."), as portLineWords() makes it.
    QString text() const;

    // Where the tip finds the timers' scheduling; without one it tells
    // the scheduling of timers never started.
    void setTimers(std::function<PortLineTimers()> timers);

    // The tip for the facts shown last and the timers as they are, made now
    // if either changed since: the whole line, the kernel's modes for a
    // ppdev port, the speed setting, the data lines' levels, the timers'
    // scheduling and how to zero the position.
    QString toolTip();

    // Takes the facts of a status poll; nothing at all when they equal the
    // last ones.
    void show(PortLineFacts facts);
    // How often show() took facts that differed from the last.
    std::uint64_t wordingsMade() const { return wordingsMade_; }
    // How often the label was given a summary unlike the one it showed.
    std::uint64_t summariesShown() const { return summariesShown_; }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void fit(); // shows the fullest way that fits
    void fixHeight();
    void makeTip();
    // The tool tip after the line's own words, from the facts it names.
    const QString &tipFacts(const PortLineFacts &facts, const PortLineTimers &timers);

    QLabel *label_;
    QStringList ways_;                   // the summary's, fullest first
    std::optional<PortLineFacts> shown_; // what show() last took
    mutable QString whole_;
    mutable bool wholeStale_ = true;
    std::uint64_t wordingsMade_ = 0;
    std::uint64_t summariesShown_ = 0;
    bool tipStale_ = false; // shown_ changed since the tip was made
    std::function<PortLineTimers()> timers_;
    struct TipFacts {
        bool made = false;
        double speedFactor = 0;
        std::uint16_t dataLines = 0;
        PortLineTimers timers;
        QString timersWords; // the scheduling's paragraph and the last one
        QString words;
    } tipFacts_;
};
