#pragma once
// The status bar's port line: one label, two lines of the window's font high
// whatever its text, as wide as the window once the window is laid out. It
// shows the text it is given fitted to those two lines (broken between
// words; what does not fit ends the second line with an ellipsis), tells
// screen readers the whole text, and carries the tool tip the window gives
// it.
//
// Once its width is known it keeps it (the window never grows), so a new
// text never lays out the status bar or the window again: the status poll
// gives it one five times a second while the table moves.
//
// show() makes the line's words and its tool tip from facts, and only when
// the facts differ from the last ones shown: fitting a new text to two lines
// costs a few hundred microseconds on the main thread, where an axis tick
// that falls due meanwhile waits, and the status poll comes five times a
// second whether anything changed or not.
//
// Thread safety: GUI thread only, like every widget.

#include "controller/port_io.h"
#include "timer/threaded_timer.h"

#include <QObject>
#include <QString>

#include <cstdint>
#include <optional>

class QEvent;
class QFont;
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
    TimerScheduling axisTimers;
    TimerScheduling statusPoll;
    friend bool operator==(const PortLineFacts &, const PortLineFacts &) = default;
};

class PortLine final : public QObject {
    Q_OBJECT

public:
    // The label is a child of `parent` (the window adds it to its status
    // bar); the line is owned by `parent` too.
    explicit PortLine(QWidget *parent);

    QLabel *label() const { return label_; }

    // The whole text; the label shows it fitted. The same text again does
    // nothing.
    void setText(const QString &whole);
    const QString &text() const { return whole_; }

    QString toolTip() const;
    void setToolTip(const QString &tip);

    // The words for `facts` ("Port 0x378: ..."), and a tool tip with all of
    // them, the kernel's modes for a ppdev port, the speed setting, the data lines' levels, the timers'
    // scheduling and how to zero the position; nothing at all when `facts` equal the
    // last ones shown. A text or tip given by setText() or setToolTip() in
    // between is not known to it.
    void show(PortLineFacts facts);
    // How often show() has made the words: once per change of the facts.
    std::uint64_t wordingsMade() const { return wordingsMade_; }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void fit();

    QLabel *label_;
    QString whole_;                      // the line before it is fitted to two lines
    std::optional<PortLineFacts> shown_; // what show() last made its words from
    std::uint64_t wordingsMade_ = 0;
};

// `text` as at most two lines of `width` pixels in `font`, broken between
// words; what does not fit ends the second line with an ellipsis.
QString twoLines(const QString &text, const QFont &font, int width);
