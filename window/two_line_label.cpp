#include "window/two_line_label.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QEvent>
#include <QPainter>
#include <QPen>
#include <QStyle>
#include <QStyleOption>

namespace {

// QLabel's own alignment for a text.
constexpr Qt::Alignment kAlignment = Qt::AlignLeft | Qt::AlignVCenter;

class TwoLineLabelAccessible final : public QAccessibleWidget {
public:
    explicit TwoLineLabelAccessible(TwoLineLabel *label) : QAccessibleWidget(label, QAccessible::StaticText) {}

    QString text(QAccessible::Text t) const override {
        // A name set on the widget wins; without one, the text is read at each question, so it is
        // never stale.
        if (t == QAccessible::Name && widget()->accessibleName().isEmpty())
            return static_cast<const TwoLineLabel *>(widget())->text();
        return QAccessibleWidget::text(t);
    }
};

QAccessibleInterface *twoLineLabelAccessible(const QString &className, QObject *object) {
    // A null result leaves the object to Qt's other factories.
    if (className != QLatin1String("TwoLineLabel") || !object->isWidgetType()) return nullptr;
    return new TwoLineLabelAccessible(static_cast<TwoLineLabel *>(object));
}

// Two lines of `metrics`' font as QLabel measures a text for its size hint.
int twoLinesHigh(const QFontMetrics &metrics) {
    // The rectangle is merely roomy: the height returned is that of the two lines, not 2000.
    return metrics.boundingRect(0, 0, 2000, 2000, int(kAlignment) | Qt::TextExpandTabs, QStringLiteral("X\nX"))
        .height();
}

} // namespace

TwoLineLabel::TwoLineLabel(QWidget *parent) : QWidget(parent) {
    // A function-local static, so the factory is installed once however many labels are made.
    static const bool installed = (QAccessible::installFactory(twoLineLabelAccessible), true);
    (void)installed;
    setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
    fixHeight();
}

void TwoLineLabel::setText(const QString &text) {
    if (text == text_) return;
    if (QAccessible::isActive()) {
        // As QLabel tells it: the text is the name where no name is set;
        // where one is, the text is served as text (value_display.h).
        if (accessibleName().isEmpty()) {
            text_ = text;
            QAccessibleEvent event(this, QAccessible::NameChanged);
            QAccessible::updateAccessibility(&event);
        } else {
            QAccessibleTextUpdateEvent event(this, 0, text_, text);
            text_ = text;
            QAccessible::updateAccessibility(&event);
        }
    }
    text_ = text;
    update(contentsRect());
}

QSize TwoLineLabel::sizeHint() const {
    const QMargins margins = contentsMargins();
    return {fontMetrics().horizontalAdvance(text_) + margins.left() + margins.right(), height()};
}

QSize TwoLineLabel::minimumSizeHint() const { return {0, height()}; }

void TwoLineLabel::paintEvent(QPaintEvent *) {
    QPainter painter(this);
    QStyleOption option;
    option.initFrom(this);
    const Qt::LayoutDirection direction = text_.isRightToLeft() ? Qt::RightToLeft : Qt::LeftToRight;
    const int flags = int(QStyle::visualAlignment(direction, kAlignment)) | Qt::TextExpandTabs |
                      (direction == Qt::LeftToRight ? Qt::TextForceLeftToRight : Qt::TextForceRightToLeft);
    style()->drawItemText(&painter, contentsRect(), flags, option.palette, isEnabled(), text_, foregroundRole());
    // Reached by Tab (the port line opens its details from the keyboard):
    // the focus shows as a frame in the palette's highlight, one pixel
    // wide. Not the style's focus frame: its rounded corners on a label as
    // wide as the window send the raster engine's stroke to a pool of
    // threads of its own, which outlive the paint.
    if (hasFocus()) {
        painter.setPen(QPen(option.palette.color(QPalette::Highlight), 1));
        painter.setBrush(Qt::NoBrush);
        painter.drawRect(rect().adjusted(0, 0, -1, -1));
    }
}

void TwoLineLabel::changeEvent(QEvent *event) {
    if (event->type() == QEvent::FontChange || event->type() == QEvent::StyleChange) fixHeight();
    QWidget::changeEvent(event);
}

void TwoLineLabel::fixHeight() {
    const QMargins margins = contentsMargins();
    // With two lines measuring 34 pixels and margins of 2 above and below, the height is 38.
    setFixedHeight(twoLinesHigh(fontMetrics()) + margins.top() + margins.bottom());
}
