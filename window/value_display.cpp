#include "window/value_display.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QLabel>
#include <QPainter>
#include <QStyle>
#include <QStyleOption>

namespace {

constexpr char kTextIsValue[] = "trevaskTextIsValue";

// Static text with AT-SPI's Text interface: read only, no selection, no
// caret. The bridge offers a widget's Text interface only where its
// accessible interface casts to one.
class TextDisplayAccessible final : public QAccessibleWidget, public QAccessibleTextInterface {
public:
    explicit TextDisplayAccessible(QWidget *widget) : QAccessibleWidget(widget, QAccessible::StaticText) {}

    void *interface_cast(QAccessible::InterfaceType type) override {
        if (type == QAccessible::TextInterface) return static_cast<QAccessibleTextInterface *>(this);
        return QAccessibleWidget::interface_cast(type);
    }

    QString text(QAccessible::Text t) const override {
        if (t == QAccessible::Value) return shown();
        return QAccessibleWidget::text(t);
    }

    // QAccessibleTextInterface
    void selection(int, int *startOffset, int *endOffset) const override { *startOffset = *endOffset = 0; }
    int selectionCount() const override { return 0; }
    void addSelection(int, int) override {}
    void removeSelection(int) override {}
    void setSelection(int, int, int) override {}
    int cursorPosition() const override { return 0; }
    void setCursorPosition(int) override {}
    QString text(int startOffset, int endOffset) const override {
        const QString all = shown();
        startOffset = qBound(0, startOffset, int(all.size()));
        endOffset = endOffset < 0 ? int(all.size()) : qBound(startOffset, endOffset, int(all.size()));
        return all.mid(startOffset, endOffset - startOffset);
    }
    int characterCount() const override { return int(shown().size()); }
    QRect characterRect(int) const override { return {}; }
    int offsetAtPoint(const QPoint &) const override { return -1; }
    void scrollToSubstring(int, int) override {}
    QString attributes(int offset, int *startOffset, int *endOffset) const override {
        *startOffset = *endOffset = offset;
        return {};
    }

private:
    // The text as read: a display's padding that right-aligns its number
    // is not read out.
    QString shown() const {
        if (auto *label = qobject_cast<QLabel *>(widget())) return label->text().trimmed();
        if (auto *figure = qobject_cast<FigureLabel *>(widget())) return figure->text();
        return {};
    }
};

// Asked before Qt's own factory: it is installed later.
QAccessibleInterface *textDisplayAccessible(const QString &className, QObject *object) {
    if (className != QLatin1String("QLabel") && className != QLatin1String("FigureLabel")) return nullptr;
    if (!object->property(kTextIsValue).toBool()) return nullptr;
    return new TextDisplayAccessible(static_cast<QWidget *>(object));
}

void expose(QWidget *widget) {
    static const bool installed = (QAccessible::installFactory(textDisplayAccessible), true);
    (void)installed;
    widget->setProperty(kTextIsValue, true);
    // Setting a text or a name may already have made the widget's interface
    // the usual way; the next screen reader's question makes it anew.
    if (QAccessibleInterface *made = QAccessible::queryAccessibleInterface(widget))
        QAccessible::deleteAccessibleInterface(QAccessible::uniqueId(made));
}

} // namespace

void exposeTextAsValue(QLabel *label) { expose(label); }

void announceTextChange(QWidget *widget, const QString &before, const QString &now) {
    // Nothing to make while no screen reader listens (the status poll's
    // handler runs here, between axis ticks).
    if (!QAccessible::isActive() || before == now) return;
    QAccessibleTextUpdateEvent changed(widget, 0, before.trimmed(), now.trimmed());
    QAccessible::updateAccessibility(&changed);
}

void showValue(QLabel *label, const QString &text) {
    if (!QAccessible::isActive()) {
        label->setText(text);
        return;
    }
    const QString before = label->text();
    label->setText(text);
    announceTextChange(label, before, text);
}

FigureLabel::FigureLabel(QWidget *parent) : QWidget(parent) {
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    expose(this);
}

void FigureLabel::setText(const QString &text) {
    if (text == text_) return;
    const QString before = text_;
    text_ = text;
    announceTextChange(this, before, text_);
    update(contentsRect());
}

void FigureLabel::paintEvent(QPaintEvent *) {
    QPainter painter(this);
    QStyleOption option;
    option.initFrom(this);
    style()->drawItemText(&painter, contentsRect(), int(Qt::AlignRight | Qt::AlignVCenter), option.palette, isEnabled(),
                          text_, foregroundRole());
}
