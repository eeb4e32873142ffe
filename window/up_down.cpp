#include "window/up_down.h"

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

TUpDown::TUpDown(QWidget *parent)
    : QWidget(parent), up_(makeArrow(this, Qt::UpArrow, "UpArrow")),
      down_(makeArrow(this, Qt::DownArrow, "DownArrow")), focusFrame_(new FocusFrame(this)) {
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

void TUpDown::press(TUDBtnType button) {
    const int next = button == btNext ? position_ + 1 : position_ - 1;
    if (next < min_ || next > max_) return;
    position_ = next;
    emit Click(button);
}

void TUpDown::keyPressEvent(QKeyEvent *event) {
    switch (event->key()) {
    case Qt::Key_Up:
        press(btNext);
        break;
    case Qt::Key_Down:
        press(btPrev);
        break;
    default:
        QWidget::keyPressEvent(event);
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
