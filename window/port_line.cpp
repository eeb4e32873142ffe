#include "window/port_line.h"

#include "window/presenter.h"

#include <QAccessible>
#include <QEvent>
#include <QFontMetrics>
#include <QFontMetricsF>
#include <QTextLayout>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <iterator>
#include <limits>

PortLine::PortLine(QWidget *parent) : QObject(parent), label_(new TwoLineLabel(parent)) {
    label_->setObjectName(QStringLiteral("PortLine"));
    fitFont_ = label_->font();
    fitWidth_ = label_->contentsRect().width();
    label_->installEventFilter(this);
    QAccessible::installActivationObserver(this);
}

PortLine::~PortLine() { QAccessible::removeActivationObserver(this); }

void PortLine::wholeChanged() {
    fit();
    // Told to the label only while a screen reader listens (and at once when
    // one starts): every description sends an accessibility event, and the
    // text changes five times a second while the table moves.
    if (QAccessible::isActive()) label_->setAccessibleDescription(whole_);
}

void PortLine::accessibilityActiveChanged(bool active) {
    if (active) label_->setAccessibleDescription(whole_);
}

QString PortLine::toolTip() {
    makeTip();
    return label_->toolTip();
}

namespace {

// A sign and 19 digits at most.
constexpr qsizetype kMostDecimal = 20;

// `n` in decimal at `out`, as std::to_string() writes it; the end written.
QChar *writeDecimal(QChar *out, std::int64_t n) {
    char digits[kMostDecimal];
    const char *end = std::to_chars(std::begin(digits), std::end(digits), n).ptr;
    for (const char *d = digits; d != end; ++d) *out++ = QLatin1Char(*d);
    return out;
}

QChar *writeWords(QChar *out, QStringView words) { return std::copy(words.begin(), words.end(), out); }

} // namespace

void PortLine::show(PortLineFacts facts) {
    if (shown_ && *shown_ == facts) return;
    // While the table moves only the counts change: the words around them
    // are kept, and the problem clause among them, the long part to make,
    // is made again only when more than the position changed.
    bool sameProblem = false, sameParts = false;
    if (shown_) {
        // A table that appears or goes changes which counts the line shows.
        const bool sameCounts = shown_->report.table.has_value() == facts.report.table.has_value();
        shown_->report.table = facts.report.table;
        sameProblem = shown_->base == facts.base && shown_->report == facts.report;
        sameParts =
            sameProblem && sameCounts && shown_->stepInverted == facts.stepInverted && shown_->stop == facts.stop;
    }
    if (!sameProblem) problem_ = portProblemWords(facts.base, facts.report);
    if (!sameParts) {
        const PortLineParts parts =
            portLineParts(facts.base, facts.report, facts.stepInverted, problem_, stopInputWords(facts.stop));
        const QString beforeX = QString::fromStdString(parts.beforeX);
        const QString beforeY = QString::fromStdString(parts.beforeY);
        parts_ = {parts.counts, beforeX + beforeY + QString::fromStdString(parts.after), beforeX.size(),
                  beforeX.size() + beforeY.size()};
    }
    // Written in place: while the table moves the storage is the last line's.
    const QStringView words = parts_.words;
    next_.resize(words.size() + 2 * kMostDecimal);
    QChar *const start = next_.data();
    QChar *out = writeWords(start, words.first(parts_.beforeXEnd));
    if (parts_.counts != PortLineParts::Counts::none) {
        const bool table = parts_.counts == PortLineParts::Counts::table;
        out = writeDecimal(out, table ? facts.report.table->x : facts.sentX);
        out = writeWords(out, words.sliced(parts_.beforeXEnd, parts_.beforeYEnd - parts_.beforeXEnd));
        out = writeDecimal(out, table ? facts.report.table->y : facts.sentY);
    }
    out = writeWords(out, words.sliced(parts_.beforeYEnd));
    next_.truncate(out - start);
    if (next_ != whole_) {
        std::swap(next_, whole_);
        wholeChanged();
    }
    shown_ = std::move(facts);
    ++wordingsMade_;
    // The tip is made when it is asked for, from the facts shown last: a
    // tip on screen keeps its text until it is shown again, so one made at
    // every poll while the table moves would only be thrown away.
    tipStale_ = true;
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
    const QString &text = whole_;
    const QString &rest = tipFacts(*shown_, timers);
    QString tip;
    tip.reserve(3 + text.size() + text.size() / 8 + rest.size());
    tip.append(QLatin1String("<p>"));
    // Escaped only where it has to be: the usual line has nothing to escape.
    if (text.contains(QLatin1Char('<')) || text.contains(QLatin1Char('>')) || text.contains(QLatin1Char('&')) ||
        text.contains(QLatin1Char('"')))
        tip.append(text.toHtmlEscaped());
    else
        tip.append(text);
    // The kernel's modes belong to the port, not to the line's words.
    const std::string modes = portModesWords(shown_->report);
    if (!modes.empty()) tip.append(QLatin1String("</p><p>") + QString::fromStdString(modes).toHtmlEscaped());
    tip.append(rest);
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
    // The line's width is known once the window is laid out, as it is shown.
    // Kept from then on (the window never grows): a label of fixed size
    // takes a new text without laying out the status bar and the window
    // again, which the status poll would otherwise do five times a second
    // while the table moves.
    if (watched != label_) return QObject::eventFilter(watched, e);
    // Before the label shows its tip: the pointer has come to rest on it.
    if (e->type() == QEvent::ToolTip) makeTip();
    if (e->type() == QEvent::Resize) {
        if (label_->minimumWidth() != label_->width() || label_->maximumWidth() != label_->width())
            label_->setFixedWidth(label_->width());
    }
    // The font and the width the text is fitted to, kept here: asked of the
    // label at every new text, they cost as much as the fit itself.
    if (e->type() == QEvent::Resize || e->type() == QEvent::FontChange || e->type() == QEvent::StyleChange ||
        e->type() == QEvent::ContentsRectChange) {
        fitFont_ = label_->font();
        fitWidth_ = label_->contentsRect().width();
        fit();
    }
    return QObject::eventFilter(watched, e);
}

void PortLine::fit() {
    const QString fitted = fit_.fit(whole_, fitFont_, fitWidth_);
    label_->setText(fitted);
}

QString twoLines(const QString &text, const QFont &font, int width) {
    // The usual text fits on one line, and the status poll refits it five
    // times a second while the table moves: one shaping, rather than a
    // layout and two elisions of 200 µs together after the poll's sleep.
    // Unrounded, as the layout below would measure it.
    if (QFontMetricsF(font).horizontalAdvance(text) <= width) return text.trimmed();
    const QFontMetrics metrics(font);
    QTextLayout layout(text, font);
    QTextOption option;
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout.setTextOption(option);
    layout.beginLayout();
    QTextLine first = layout.createLine();
    if (!first.isValid()) {
        layout.endLayout();
        return text;
    }
    first.setLineWidth(width);
    const int rest = first.textStart() + first.textLength();
    layout.endLayout();
    const QString head = metrics.elidedText(text.left(rest).trimmed(), Qt::ElideRight, width);
    const QString tail = text.mid(rest).trimmed();
    if (tail.isEmpty()) return head;
    return head + QLatin1Char('\n') + metrics.elidedText(tail, Qt::ElideRight, width);
}

namespace {

// How far a width may come to an edge of the fit before the whole text is
// fitted again: rounding in the layout, not in the measure, is what it
// leaves room for.
constexpr double kEdgePx = 1.0;

// `first` then `second` in one new string: the refit makes its result at
// every poll while the table moves.
QString joined(QStringView first, QStringView second, QChar between = {}) {
    QString both;
    both.reserve(first.size() + 1 + second.size());
    both.append(first);
    if (!between.isNull()) both.append(between);
    both.append(second);
    return both;
}

QTextOption wrappingOption() {
    QTextOption option;
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    return option;
}

// The narrowest width in [lo, hi], in the layout's own steps of 1/64 px, at
// which `holds` is true; `holds` is false below it and true from it on, and
// true at `hi`.
template <typename Holds>
double narrowestWidth(double lo, double hi, Holds holds) {
    auto below = static_cast<std::int64_t>(std::floor(lo * 64)), from = static_cast<std::int64_t>(std::ceil(hi * 64));
    if (holds(static_cast<double>(below) / 64)) return static_cast<double>(below) / 64;
    while (from - below > 1) {
        const std::int64_t mid = below + (from - below) / 2;
        (holds(static_cast<double>(mid) / 64) ? from : below) = mid;
    }
    return static_cast<double>(from) / 64;
}

} // namespace

TwoLineFit::TwoLineFit() { advances_.fill(std::numeric_limits<double>::quiet_NaN()); }

QString TwoLineFit::fit(const QString &text, const QFont &font, int width) {
    if (width != width_ || !(font == font_)) {
        if (!(font == font_)) {
            advances_.fill(std::numeric_limits<double>::quiet_NaN());
            kernings_.clear();
        }
        font_ = font;
        width_ = width;
        anchor_.reset();
    }
    if (anchor_)
        if (std::optional<QString> fitted = fitChange(text)) return *fitted;
    return fitWhole(text);
}

QString TwoLineFit::fitWhole(const QString &text) {
    ++wholeFits_;
    if (kernings_.empty()) {
        // What changes while the table moves: the counts' digits and signs
        // and what stands between them, measured here once per font rather
        // than a pair at a time during the move.
        const QString counts = QStringLiteral("0123456789-, ");
        for (const QChar left : counts)
            for (const QChar right : counts) kerningOf(left, right);
    }
    Anchor a;
    a.text = text;
    a.fitted = twoLines(text, font_, width_);
    const QFontMetricsF metrics(font_);
    a.wholeWidth = metrics.horizontalAdvance(text);
    a.oneLine = a.wholeWidth <= width_;
    const bool oneParagraph = !text.contains(QLatin1Char('\n')) && !text.contains(QChar::LineSeparator) &&
                              !text.contains(QChar::ParagraphSeparator);
    if (!a.oneLine && oneParagraph && !text.isEmpty() && !text.front().isSpace()) {
        QTextLayout layout(text, font_);
        layout.setTextOption(wrappingOption());
        layout.beginLayout();
        QTextLine line = layout.createLine();
        if (line.isValid()) {
            auto endAt = [&](double width) {
                line.setLineWidth(width);
                return line.textStart() + line.textLength();
            };
            const int rest = endAt(width_);
            const QString head = text.left(rest).trimmed();
            const QString tail = text.mid(rest).trimmed();
            a.firstLine = a.fitted.section(QLatin1Char('\n'), 0, 0);
            a.secondLine = a.fitted.mid(a.firstLine.size());
            if (!head.isEmpty() && !tail.isEmpty()) {
                a.rest = rest;
                a.headFits = a.firstLine == head;
                a.headWidth = metrics.horizontalAdvance(head);
                int headEnd = rest;
                while (headEnd > 0 && text[headEnd - 1].isSpace()) --headEnd;
                a.lastWordStart = headEnd;
                while (a.lastWordStart > 0 && !text[a.lastWordStart - 1].isSpace()) --a.lastWordStart;
                a.tailFits = a.secondLine == QLatin1Char('\n') + tail;
                a.tailWidth = metrics.horizontalAdvance(tail);
                a.nextWordEnd = rest;
                while (a.nextWordEnd < text.size() && text[a.nextWordEnd].isSpace()) ++a.nextWordEnd;
                while (a.nextWordEnd < text.size() && !text[a.nextWordEnd].isSpace()) ++a.nextWordEnd;
                a.atRestFrom = narrowestWidth(0, width_, [&](double w) { return endAt(w) >= rest; });
                const double whole = a.wholeWidth + 64;
                a.pastRestFrom = endAt(whole) > rest
                                     ? narrowestWidth(width_, whole, [&](double w) { return endAt(w) > rest; })
                                     : std::numeric_limits<double>::infinity();
            }
        }
        layout.endLayout();
    }
    anchor_ = std::move(a);
    return anchor_->fitted;
}

std::optional<QString> TwoLineFit::fitChange(const QString &text) {
    const Anchor &a = *anchor_;
    const QString &was = a.text;
    if (text == was) return a.fitted;
    const auto shorter = std::min(was.size(), text.size());
    qsizetype prefix = 0;
    while (prefix < shorter && was[prefix] == text[prefix]) ++prefix;
    qsizetype suffix = 0;
    while (suffix < shorter - prefix && was[was.size() - 1 - suffix] == text[text.size() - 1 - suffix]) ++suffix;

    // What the changed stretch adds to the text's advance: its characters
    // each alone, and the kerning of every pair it makes with its own and its
    // neighbours. Only for plain ASCII, which a font shapes a pair at a time
    // (no joining, no reordering).
    auto stretchWidth = [&](const QString &t) -> std::optional<double> {
        const qsizetype end = t.size() - suffix;
        for (qsizetype k = std::max<qsizetype>(prefix - 1, 0); k < std::min(end + 1, t.size()); ++k)
            if (t[k].unicode() < 0x20 || t[k].unicode() > 0x7E) return std::nullopt;
        double width = 0;
        for (qsizetype k = prefix; k < end; ++k) width += advanceOf(t[k]);
        for (qsizetype k = std::max<qsizetype>(prefix, 1); k <= std::min(end, t.size() - 1); ++k)
            width += kerningOf(t[k - 1], t[k]);
        return width;
    };
    const std::optional<double> before = stretchWidth(was), after = stretchWidth(text);
    if (!before || !after) return std::nullopt;
    const double grown = *after - *before;
    const double width = width_;

    if (a.oneLine) {
        if (a.wholeWidth + grown <= width - kEdgePx) return text.trimmed();
        return std::nullopt;
    }
    if (a.rest == 0 || prefix == 0 || a.wholeWidth + grown <= width + kEdgePx) return std::nullopt;
    const qsizetype wasEnd = was.size() - suffix;
    // A change on the second line after its first word: the first line,
    // which only that word could have changed, stays as it was fitted, and
    // the second is the new text while it fits.
    if (prefix > a.nextWordEnd) {
        if (!a.tailFits || a.tailWidth + grown > width - kEdgePx) return std::nullopt;
        return joined(a.firstLine, QStringView(text).mid(a.rest).trimmed(), QLatin1Char('\n'));
    }
    // A change before the first line's last word: the line breaks where it
    // did while the first line still holds that word and not the next, and
    // neither comes to the width; the second line is the same text, fitted
    // as before.
    if (wasEnd >= a.lastWordStart || !a.headFits) return std::nullopt;
    if (a.atRestFrom + grown > width - kEdgePx || a.pastRestFrom + grown <= width + kEdgePx) return std::nullopt;
    if (a.headWidth + grown > width - kEdgePx) return std::nullopt;
    const qsizetype rest = a.rest + (text.size() - was.size());
    return joined(QStringView(text).left(rest).trimmed(), a.secondLine);
}

double TwoLineFit::advanceOf(QChar c) {
    double &advance = advances_[c.unicode() - kFirstMeasured];
    if (std::isnan(advance)) advance = QFontMetricsF(font_).horizontalAdvance(QString(c));
    return advance;
}

double TwoLineFit::kerningOf(QChar left, QChar right) {
    if (kernings_.empty()) kernings_.assign(kMeasured * kMeasured, std::numeric_limits<double>::quiet_NaN());
    double &kerning = kernings_[(left.unicode() - kFirstMeasured) * kMeasured + (right.unicode() - kFirstMeasured)];
    // Advances are whole 64ths of a pixel: the difference is exact.
    if (std::isnan(kerning))
        kerning = QFontMetricsF(font_).horizontalAdvance(QString(left) + right) - advanceOf(left) - advanceOf(right);
    return kerning;
}
