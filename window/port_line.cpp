#include "window/port_line.h"

#include "window/presenter.h"
#include "window/value_display.h"

#include <QEvent>
#include <QFontMetrics>
#include <QLabel>
#include <QSizePolicy>

#include <utility>

PortLine::PortLine(QWidget *parent) : QObject(parent), label_(new QLabel(parent)) {
    label_->setObjectName(QStringLiteral("PortLine"));
    label_->setTextFormat(Qt::PlainText);
    // As wide as the status bar makes it, never as wide as its text: a
    // summary too long for the window is shown in a shorter way, never by a
    // wider window.
    label_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
    // Reached by Tab (Return opens the details): the focus shows as a frame
    // in the palette's highlight, kept transparent otherwise so that the
    // text stands still as the focus comes and goes.
    label_->setStyleSheet(QStringLiteral("QLabel { border: 1px solid transparent; }"
                                         " QLabel:focus { border-color: palette(highlight); }"));
    fixHeight();
    label_->installEventFilter(this);
}

void PortLine::fixHeight() {
    // One line of its font, whatever the text: a glyph from a fallback font
    // (an ellipsis, a device's odd name) would otherwise make the status bar
    // a pixel taller, and the window with it.
    label_->ensurePolished();
    const QMargins margins = label_->contentsMargins();
    label_->setFixedHeight(QFontMetrics(label_->font()).height() + 2 * label_->frameWidth() + margins.top() +
                           margins.bottom() + 2 * label_->margin());
}

QString PortLine::text() const {
    if (wholeStale_ && shown_) {
        const PortLineFacts &f = *shown_;
        whole_ = QString::fromStdString(portLineWords(
            f.base, f.report, f.stepInverted, StepPosition{f.sentX, f.sentY, f.dataLines}, stopInputWords(f.stop)));
        wholeStale_ = false;
    }
    return whole_;
}

QString PortLine::toolTip() {
    makeTip();
    return label_->toolTip();
}

void PortLine::show(PortLineFacts facts) {
    if (shown_ && *shown_ == facts) return;
    // The summary stands on all but the position, the levels and the speed,
    // which change while the table moves. The table's position is taken
    // over first, so the reports compare without copying either.
    bool sameSummary = false;
    if (shown_) {
        shown_->report.table = facts.report.table;
        sameSummary = shown_->base == facts.base && shown_->report == facts.report &&
                      shown_->stepInverted == facts.stepInverted && shown_->stop == facts.stop;
    }
    if (!sameSummary) {
        ways_.clear();
        for (const std::string &way : portLineSummaries(facts.base, facts.report, facts.stepInverted, facts.stop))
            ways_ << QString::fromStdString(way);
    }
    shown_ = std::move(facts);
    wholeStale_ = true;
    ++wordingsMade_;
    if (!sameSummary) fit();
    // The tip is made when it is asked for, from the facts shown last: a
    // tip on screen keeps its text until it is shown again, so one made at
    // every poll while the table moves would only be thrown away.
    tipStale_ = true;
}

void PortLine::fit() {
    if (ways_.isEmpty()) return;
    const QFontMetrics metrics(label_->font());
    const int width = label_->contentsRect().width();
    QString shown;
    for (const QString &way : ways_)
        if (metrics.horizontalAdvance(way) <= width) {
            shown = way;
            break;
        }
    // No way fits a window narrower than any it was made for: the
    // shortest, marked where it is cut.
    if (shown.isEmpty()) shown = metrics.elidedText(ways_.back(), Qt::ElideRight, width);
    if (shown == label_->text()) return;
    showValue(label_, shown);
    ++summariesShown_;
}

void PortLine::setTimers(std::function<PortLineTimers()> timers) {
    timers_ = std::move(timers);
    tipStale_ = true;
}

void PortLine::makeTip() {
    if (!shown_) return;
    const PortLineTimers timers = timers_ ? timers_() : PortLineTimers{};
    if (!tipStale_ && tipFacts_.made && timers == tipFacts_.timers) return;
    tipStale_ = false;
    QString tip = QLatin1String("<p>") + text().toHtmlEscaped();
    // The kernel's modes belong to the port, not to the line's words.
    const std::string modes = portModesWords(shown_->report);
    if (!modes.empty()) tip.append(QLatin1String("</p><p>") + QString::fromStdString(modes).toHtmlEscaped());
    tip.append(tipFacts(*shown_, timers));
    if (tip != label_->toolTip()) label_->setToolTip(tip);
}

const QString &PortLine::tipFacts(const PortLineFacts &facts, const PortLineTimers &timers) {
    // All but the line itself: while the table moves only the data lines
    // change, and the scheduling's words are long to make.
    auto html = [](const std::string &words) { return QString::fromStdString(words).toHtmlEscaped(); };
    TipFacts &t = tipFacts_;
    const bool known =
        t.made && t.speedFactor == facts.speedFactor && t.dataLines == facts.dataLines && t.timers == timers;
    if (known) return t.words;
    if (!t.made || !(t.timers == timers))
        t.timersWords = QStringLiteral("</p><p>Axis timers: ") + html(schedulingWords(timers.axisTimers)) +
                        QStringLiteral("<br>Status poll: ") + html(schedulingWords(timers.statusPoll)) +
                        QStringLiteral("</p><p>Right-click here, or Set to 0 (Alt+0), to count this port's position "
                                       "from 0 (not while the table moves). Return on this line, or Ctrl+I, shows "
                                       "these details in a window of their own.</p>");
    t.made = true;
    t.speedFactor = facts.speedFactor;
    t.dataLines = facts.dataLines;
    t.timers = timers;
    t.words = QStringLiteral("</p><p>Speed setting: ") + html(speedSettingWords(facts.speedFactor)) +
              QStringLiteral("<br>Data lines as last written: ") + html(dataLineWords(facts.dataLines)) + t.timersWords;
    return t.words;
}

bool PortLine::eventFilter(QObject *watched, QEvent *e) {
    if (watched != label_) return QObject::eventFilter(watched, e);
    // Before the label shows its tip: the pointer has come to rest on it.
    if (e->type() == QEvent::ToolTip) makeTip();
    if (e->type() == QEvent::FontChange || e->type() == QEvent::StyleChange) fixHeight();
    // A new width or font may fit a fuller way, or need a shorter one.
    if (e->type() == QEvent::Resize || e->type() == QEvent::FontChange || e->type() == QEvent::StyleChange ||
        e->type() == QEvent::ContentsRectChange)
        fit();
    return QObject::eventFilter(watched, e);
}
