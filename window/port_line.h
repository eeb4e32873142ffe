#pragma once
// The status bar's port line: one label (window/two_line_label.h), two lines
// of the window's font high whatever its text, as wide as the window once the
// window is laid out. It shows the text it is given fitted to those two lines
// (broken between words; what does not fit ends the second line with an
// ellipsis), tells screen readers the whole text, and carries the tool tip
// the window gives it.
//
// Once its width is known it keeps it (the window never grows), so a new
// text never lays out the status bar or the window again: the status poll
// gives it one five times a second while the table moves.
//
// show() makes the line's words and its tool tip from facts, and only when
// the facts differ from the last ones shown: fitting a new text to two lines
// costs a few hundred microseconds on the main thread, where an axis tick
// that falls due meanwhile waits, and the status poll comes five times a
// second whether anything changed or not. While only the counts change, as
// while the table moves, the words around them are kept and only the
// changed characters are measured.
//
// Thread safety: GUI thread only, like every widget.

#include "controller/port_io.h"
#include "timer/threaded_timer.h"
#include "window/presenter.h"
#include "window/two_line_label.h"

#include <QAccessible>
#include <QFont>
#include <QObject>
#include <QString>

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

class QEvent;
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

// `text` as at most two lines of `width` pixels in `font`, broken between
// words; what does not fit ends the second line with an ellipsis.
QString twoLines(const QString &text, const QFont &font, int width);

// twoLines() for a text that changes a few characters at a time, as the port
// line does at every poll while the table moves ("table at X 12, Y 0" to
// "X 13, Y 0"). The whole text is shaped, laid out and elided only when it
// has to be (a first text, another font or width, a change the line break or
// an elision could follow); otherwise only the changed characters are
// measured, each alone, and the line is broken where it was: a few
// microseconds rather than a few hundred on the main thread.
//
// fit() returns what twoLines() returns for the same arguments. A changed
// stretch is measured alone only where it is plain ASCII, which fonts shape a
// pair of characters at a time: its width is each character's advance plus
// the kerning of each pair it makes (both measured once per font). And only
// where the result is at least a pixel away from every edge at which the fit
// would come out otherwise.
//
// Thread safety: GUI thread only (font metrics).
class TwoLineFit {
public:
    TwoLineFit();
    QString fit(const QString &text, const QFont &font, int width);
    // How often fit() had to fit the whole text (the rest measured only what
    // changed).
    std::uint64_t wholeFits() const { return wholeFits_; }

private:
    QString fitWhole(const QString &text);
    std::optional<QString> fitChange(const QString &text);
    double kerningOf(QChar left, QChar right);
    double advanceOf(QChar c);

    // The last text fitted whole, and what its fit stands on.
    struct Anchor {
        QString text;
        QString fitted;
        double wholeWidth = 0; // the text's advance on one line
        bool oneLine = false;
        // Two lines: where the first ends in `text`, both as fitted, whether
        // each is its part of the text whole (not elided) and that part's
        // advance; where the first line's last word starts and the second
        // line's first word ends; and the narrowest widths at which the
        // layout ends the first line at `rest` or later, and past it.
        int rest = 0;                  // 0: no two lines to refit in part
        QString firstLine, secondLine; // the second with its "\n", or nothing
        bool headFits = false, tailFits = false;
        double headWidth = 0, tailWidth = 0;
        qsizetype lastWordStart = 0, nextWordEnd = 0;
        double atRestFrom = 0, pastRestFrom = 0;
    };
    std::optional<Anchor> anchor_;
    QFont font_;
    int width_ = -1;
    // Printable ASCII, the only characters measured one at a time, in
    // tables rather than hashes: a lookup touches one cache line, and the
    // status poll finds the caches cold after its sleep.
    static constexpr char16_t kFirstMeasured = 0x20, kLastMeasured = 0x7E;
    static constexpr std::size_t kMeasured = kLastMeasured - kFirstMeasured + 1;
    std::array<double, kMeasured> advances_; // one character alone in `font_`; NaN: not measured yet
    // Two characters, at left * kMeasured + right: their advance together
    // less each one's alone; NaN: not measured yet. Empty for a new font.
    std::vector<double> kernings_;
    std::uint64_t wholeFits_ = 0;
};

class PortLine final : public QObject, private QAccessible::ActivationObserver {
    Q_OBJECT

public:
    // The label is a child of `parent` (the window adds it to its status
    // bar); the line is owned by `parent` too.
    explicit PortLine(QWidget *parent);
    ~PortLine() override;

    TwoLineLabel *label() const { return label_; }

    // The whole text; the label shows it fitted.
    const QString &text() const { return whole_; }

    // Where the tip finds the timers' scheduling; without one it tells
    // the scheduling of timers never started.
    void setTimers(std::function<PortLineTimers()> timers);

    // The tip for the facts shown last and the timers as they are, made now
    // if either changed since.
    QString toolTip();

    // The words for `facts` ("Port 0x378: ..."), and, once the label is
    // about to show it (QEvent::ToolTip) or toolTip() is asked, a tool tip with all of
    // them, the kernel's modes for a ppdev port, the speed setting, the data lines' levels, the timers'
    // scheduling and how to zero the position; nothing at all when `facts` equal the
    // last ones shown.
    void show(PortLineFacts facts);
    // How often show() has made the words: once per change of the facts.
    std::uint64_t wordingsMade() const { return wordingsMade_; }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void wholeChanged(); // fits whole_ and tells a screen reader
    void fit();
    void makeTip();
    void accessibilityActiveChanged(bool active) override;
    // The tool tip after the line's own words, from the facts it names.
    const QString &tipFacts(const PortLineFacts &facts, const PortLineTimers &timers);

    TwoLineLabel *label_;
    TwoLineFit fit_;
    QFont fitFont_; // the label's, as last changed
    int fitWidth_ = 0;
    std::string problem_; // the problem clause of the facts shown
    // portLineParts() of the facts shown, end to end in one string: the
    // poll copies them from one place. `words` up to `beforeXEnd` stands
    // before the first count, up to `beforeYEnd` between the two, and the
    // rest after them.
    struct Parts {
        PortLineParts::Counts counts = PortLineParts::Counts::none;
        QString words;
        qsizetype beforeXEnd = 0, beforeYEnd = 0;
    } parts_;
    QString whole_; // the line before it is fitted to two lines
    // The line being made, and after it the last one: swapped with whole_, so
    // that a line made while the table moves reuses the last one's storage.
    QString next_;
    std::optional<PortLineFacts> shown_; // what show() last made its words from
    std::uint64_t wordingsMade_ = 0;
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
