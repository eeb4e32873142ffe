#include "window/up_down.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QKeyEvent>
#include <QPainter>
#include <QStyle>
#include <QStyleOptionFocusRect>
#include <QToolButton>

#include <algorithm>

namespace {
// Auto-repeat timing of a held arrow, in ms: a pause, then steady single steps.
constexpr int kRepeatDelayMs = 400;
constexpr int kRepeatIntervalMs = 100;

QToolButton *makeArrow(QWidget *parent, Qt::ArrowType arrow, const char *name) {
    auto *button = new QToolButton(parent);
    button->setObjectName(QString::fromLatin1(name));
    button->setArrowType(arrow);
    button->setAutoRepeat(true);
    button->setAutoRepeatDelay(kRepeatDelayMs);
    button->setAutoRepeatInterval(kRepeatIntervalMs);
    // The control takes focus as a whole; its arrows are only mouse targets.
    button->setFocusPolicy(Qt::NoFocus);
    return button;
}
} // namespace

// The control's focus rectangle, on top of its arrows: the arrows fill the
// control, so the control itself has nowhere to draw it.
class FocusFrame final : public QWidget {
public:
    explicit FocusFrame(TUpDown *control) : QWidget(control), control_(control) {
        setAttribute(Qt::WA_TransparentForMouseEvents);
        setAttribute(Qt::WA_NoSystemBackground);
        setFocusPolicy(Qt::NoFocus);
    }

protected:
    void paintEvent(QPaintEvent *) override {
        if (!control_->hasFocus()) return;
        // As the control's own option, so the style decides as it does for
        // the others (Fusion: only once the keyboard has moved the focus).
        QStyleOptionFocusRect option;
        option.initFrom(control_);
        option.rect = rect();
        QPainter painter(this);
        control_->style()->drawPrimitive(QStyle::PE_FrameFocusRect, &option, &painter, control_);
    }

private:
    TUpDown *control_;
};

// The control as a screen reader sees it: a spin box, its value the
// position, set by presses so that the count beside it follows.
class TUpDownAccessible final : public QAccessibleWidget, public QAccessibleValueInterface {
public:
    explicit TUpDownAccessible(TUpDown *control) : QAccessibleWidget(control, QAccessible::SpinBox) {}

    void *interface_cast(QAccessible::InterfaceType type) override {
        if (type == QAccessible::ValueInterface) return static_cast<QAccessibleValueInterface *>(this);
        return QAccessibleWidget::interface_cast(type);
    }
    QString text(QAccessible::Text t) const override {
        if (t == QAccessible::Value) return QString::number(control()->Position());
        return QAccessibleWidget::text(t);
    }
    QVariant currentValue() const override { return control()->Position(); }
    void setCurrentValue(const QVariant &value) override {
        const int target = std::clamp(value.toInt(), control()->Min(), control()->Max());
        while (control()->Position() < target) control()->press(btNext);
        while (control()->Position() > target) control()->press(btPrev);
    }
    QVariant maximumValue() const override { return control()->Max(); }
    QVariant minimumValue() const override { return control()->Min(); }
    QVariant minimumStepSize() const override { return 1; }

private:
    TUpDown *control() const { return static_cast<TUpDown *>(widget()); }
};

QAccessibleInterface *upDownAccessible(const QString &className, QObject *object) {
    if (className == QLatin1String("TUpDown"))
        if (auto *control = qobject_cast<TUpDown *>(object)) return new TUpDownAccessible(control);
    return nullptr;
}

TUpDown::TUpDown(QWidget *parent)
    : QWidget(parent),
      up_(makeArrow(this, Qt::UpArrow, "UpArrow")),
      down_(makeArrow(this, Qt::DownArrow, "DownArrow")),
      focusFrame_(new FocusFrame(this)) {
    static const bool accessibleInstalled = (QAccessible::installFactory(upDownAccessible), true);
    (void)accessibleInstalled;
    setFocusPolicy(Qt::StrongFocus);
    connect(up_, &QToolButton::clicked, this, [this] { press(btNext); });
    connect(down_, &QToolButton::clicked, this, [this] { press(btPrev); });
}

void TUpDown::setRange(int min, int max) {
    min_ = min;
    max_ = std::max(min, max);
    position_ = std::clamp(position_, min_, max_);
}

void TUpDown::setPosition(int position) { position_ = std::clamp(position, min_, max_); }

void TUpDown::press(TUDBtnType button) { pressRepeatedly(button, 1); }

void TUpDown::pressRepeatedly(TUDBtnType button, int presses) {
    const int before = position_;
    for (int i = 0; i < presses; ++i) {
        const int next = button == btNext ? position_ + 1 : position_ - 1;
        if (next < min_ || next > max_) break;
        position_ = next;
        emit Click(button);
    }
    // Once for the whole run of presses: a screen reader speaks each
    // change it is told of, and Home from 1000 is a thousand presses.
    if (position_ == before) return;
    QAccessibleValueChangeEvent changed(this, position_);
    QAccessible::updateAccessibility(&changed);
}

void TUpDown::keyPressEvent(QKeyEvent *event) {
    const int wholeRange = max_ - min_;
    switch (event->key()) {
    case Qt::Key_Up: press(btNext); break;
    case Qt::Key_Down: press(btPrev); break;
    case Qt::Key_PageUp: pressRepeatedly(btNext, kPagePresses); break;
    case Qt::Key_PageDown: pressRepeatedly(btPrev, kPagePresses); break;
    case Qt::Key_End: pressRepeatedly(btNext, wholeRange); break;
    case Qt::Key_Home: pressRepeatedly(btPrev, wholeRange); break;
    default: QWidget::keyPressEvent(event);
    }
}

void TUpDown::resizeEvent(QResizeEvent *event) {
    QWidget::resizeEvent(event);
    const int upper = height() / 2;
    up_->setGeometry(0, 0, width(), upper);
    down_->setGeometry(0, upper, width(), height() - upper);
    focusFrame_->setGeometry(rect());
    focusFrame_->raise();
}

void TUpDown::focusInEvent(QFocusEvent *event) {
    QWidget::focusInEvent(event);
    focusFrame_->update();
}

void TUpDown::focusOutEvent(QFocusEvent *event) {
    QWidget::focusOutEvent(event);
    focusFrame_->update();
}
