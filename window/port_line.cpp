#include "window/port_line.h"

#include "window/presenter.h"

#include <QEvent>
#include <QFontMetrics>
#include <QFontMetricsF>
#include <QLabel>
#include <QTextLayout>

PortLine::PortLine(QWidget *parent) : QObject(parent), label_(new QLabel(parent)) {
    label_->setObjectName(QStringLiteral("PortLine"));
    // Two lines of the window's font, whatever the text: the window is laid
    // out once and never grows. The line's width is the window's, never the
    // text's.
    label_->setText(QStringLiteral("X\nX"));
    label_->setFixedHeight(label_->sizeHint().height());
    label_->setText(QString());
    label_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
    label_->setTextFormat(Qt::PlainText);
    label_->installEventFilter(this);
}

void PortLine::setText(const QString &whole) {
    if (whole == whole_) return;
    whole_ = whole;
    fit();
    label_->setAccessibleDescription(whole);
}

QString PortLine::toolTip() const { return label_->toolTip(); }

void PortLine::setToolTip(const QString &tip) { label_->setToolTip(tip); }

void PortLine::show(PortLineFacts facts) {
    if (shown_ && *shown_ == facts) return;
    const StepPosition sent{facts.sentX, facts.sentY, 0};
    const QString text = QString::fromStdString(portLineWords(facts.base, facts.report, facts.stepInverted, sent));
    setText(text);
    auto html = [](const std::string &words) { return QString::fromStdString(words).toHtmlEscaped(); };
    const std::string modes = portModesWords(facts.report);
    const QString tip =
        QStringLiteral("<p>%1</p><p>Speed setting: %2<br>Data lines as last written: %3</p>"
                       "<p>Axis timers: %4<br>Status poll: %5</p>"
                       "<p>Right-click to set this port's position to 0 (not while the table moves).</p>")
            .arg(text.toHtmlEscaped() + (modes.empty() ? QString() : QStringLiteral("</p><p>") + html(modes)),
                 html(speedSettingWords(facts.speedFactor)), html(dataLineWords(facts.dataLines)),
                 html(schedulingWords(facts.axisTimers)), html(schedulingWords(facts.statusPoll)));
    if (tip != toolTip()) setToolTip(tip);
    shown_ = std::move(facts);
    ++wordingsMade_;
}

bool PortLine::eventFilter(QObject *watched, QEvent *e) {
    // The line's width is known once the window is laid out, as it is shown.
    // Kept from then on (the window never grows): a label of fixed size
    // takes a new text without laying out the status bar and the window
    // again, which the status poll would otherwise do five times a second
    // while the table moves.
    if (watched == label_ && e->type() == QEvent::Resize) {
        if (label_->minimumWidth() != label_->width() || label_->maximumWidth() != label_->width())
            label_->setFixedWidth(label_->width());
        fit();
    }
    return QObject::eventFilter(watched, e);
}

void PortLine::fit() {
    const QString fitted = twoLines(whole_, label_->font(), label_->contentsRect().width());
    if (fitted != label_->text()) label_->setText(fitted);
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
