/*
 * Shows connector pins as lamps in two columns and carries levels in and an operator's requests
 * out. Levels enter through showLevels, which gives each indicator its own; setHigh repaints and
 * notifies assistive tools when the level differs. A click, a key or an accessible action ends in
 * toggle, which emits a signal that the dialog passes to the setter. The indicator's level stays
 * as it is until a later showLevels brings the new one. The list of indicators runs in step with
 * kConnectorPins, and both are read by the same index.
 */
#include "window/pin_view.h"

#include "controller/pins.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QDialogButtonBox>
#include <QGroupBox>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QVBoxLayout>

namespace {

// A pin to a screen reader: "pin N SIGNAL", its level as value and text,
// and where the operator may change it, a toggle with a press action.
class PinAccessible final : public QAccessibleWidget, public QAccessibleValueInterface {
public:
    // The role is settled once, at construction, while state, text and actions ask the pin afresh
    // each time.
    explicit PinAccessible(PinIndicator *pin)
        : QAccessibleWidget(pin, pin->changeable() ? QAccessible::CheckBox : QAccessible::StaticText) {}

    PinIndicator *pin() const { return static_cast<PinIndicator *>(widget()); }

    void *interface_cast(QAccessible::InterfaceType type) override {
        // The value interface is a second base with its own address, so the cast must happen
        // before the pointer becomes void; without this branch Qt would not find the value
        // methods.
        if (type == QAccessible::ValueInterface) return static_cast<QAccessibleValueInterface *>(this);
        return QAccessibleWidget::interface_cast(type);
    }
    QAccessible::State state() const override {
        QAccessible::State s = QAccessibleWidget::state();
        if (pin()->changeable()) {
            s.checkable = true;
            s.checked = pin()->high();
        }
        return s;
    }
    QString text(QAccessible::Text t) const override {
        if (t == QAccessible::Value) return pin()->high() ? QStringLiteral("high") : QStringLiteral("low");
        return QAccessibleWidget::text(t);
    }
    QStringList actionNames() const override {
        return pin()->changeable() ? QStringList{toggleAction()} : QStringList{};
    }
    void doAction(const QString &name) override {
        // The pin is asked again because it may have turned read only since the action names were
        // fetched.
        if (name == toggleAction() && pin()->changeable()) pin()->toggle();
    }

    // QAccessibleValueInterface
    QVariant currentValue() const override { return pin()->high() ? 1 : 0; }
    // Any non-zero number counts as high: 5 sent to a low pin asks for high, while 5 sent to a
    // high pin does nothing.
    void setCurrentValue(const QVariant &value) override {
        if (pin()->changeable() && (value.toInt() != 0) != pin()->high()) pin()->toggle();
    }
    QVariant maximumValue() const override { return 1; }
    QVariant minimumValue() const override { return 0; }
    QVariant minimumStepSize() const override { return 1; }
};

QAccessibleInterface *pinAccessible(const QString &className, QObject *object) {
    // Qt tries factories with a class name and then its base classes' names; nullptr leaves other
    // widgets to their own interfaces.
    if (className != QLatin1String("PinIndicator")) return nullptr;
    return new PinAccessible(static_cast<PinIndicator *>(object));
}

// The lamp's colours: chosen against the dialog's own palette would make a
// level unreadable on some desktops; these two read on light and dark alike.
const QColor kHigh(0x2E, 0xCC, 0x40);
const QColor kLow(0x55, 0x55, 0x55);

} // namespace

PinIndicator::PinIndicator(int number, const char *signal, QWidget *parent)
    : QWidget(parent), number_(number), signal_(QString::fromLatin1(signal)) {
    // The static runs the installation once, with the first indicator built; the comma supplies a
    // value, since installFactory returns none.
    static const bool installed = (QAccessible::installFactory(pinAccessible), true);
    (void)installed;
    setObjectName(QStringLiteral("Pin%1").arg(number));
    setAccessibleName(QStringLiteral("pin %1 %2").arg(number).arg(signal_));
    setFocusPolicy(Qt::NoFocus);
}

void PinIndicator::setHigh(bool high) {
    // Levels arrive at every poll, so an unchanged one must stop here, or each poll would repaint
    // and announce every pin.
    if (high == high_) return;
    high_ = high;
    update();
    if (QAccessible::isActive()) {
        QAccessibleValueChangeEvent changed(this, high_ ? 1 : 0);
        QAccessible::updateAccessibility(&changed);
    }
}

void PinIndicator::setChangeable(bool changeable) {
    if (changeable == changeable_) return;
    changeable_ = changeable;
    // Read-only pins drop out of the Tab order; changeable ones take focus by Tab or click, which
    // keyPressEvent needs.
    setFocusPolicy(changeable ? Qt::StrongFocus : Qt::NoFocus);
    setCursor(changeable ? Qt::PointingHandCursor : Qt::ArrowCursor);
    setToolTip(changeable ? QStringLiteral("A simulated input: click, or Space, to set it to the other level")
                          : QStringLiteral("Read from the port"));
    // Its role changes with it: the next question makes its interface anew.
    if (QAccessibleInterface *made = QAccessible::queryAccessibleInterface(this))
        QAccessible::deleteAccessibleInterface(QAccessible::uniqueId(made));
    update();
}

// Only asks for the other level and leaves high_ alone. On a low pin, two calls before the next
// setHigh both emit true.
void PinIndicator::toggle() {
    if (changeable_) emit toggled(number_, !high_);
}

void PinIndicator::mouseReleaseEvent(QMouseEvent *event) {
    // The widget that took the press also gets the release, so sliding off before letting go
    // cancels the click.
    if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint())) toggle();
}

void PinIndicator::keyPressEvent(QKeyEvent *event) {
    if (changeable_ && (event->key() == Qt::Key_Space || event->key() == Qt::Key_Return)) {
        toggle();
        return;
    }
    // Keys not used here, and Space or Return on a read-only pin, go to the base class, which
    // ignores them so that the dialog can act on them.
    QWidget::keyPressEvent(event);
}

QSize PinIndicator::sizeHint() const {
    const QFontMetrics metrics = fontMetrics();
    // Measured on a fixed sample, so indicators sharing a font ask for the same width. With a font
    // height of 16 the lamp is 12 and the words start at 22; the hint adds 32 to the sample,
    // leaving 10 at the right.
    return {metrics.horizontalAdvance(QStringLiteral("pin 15  PAPER OUT  high")) + metrics.height() + 16,
            metrics.height() + 6};
}

void PinIndicator::paintEvent(QPaintEvent *) {
    QPainter painter(this);
    const int h = height();
    const int lamp = fontMetrics().height() - 4;
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(palette().color(QPalette::WindowText));
    painter.setBrush(high_ ? kHigh : kLow);
    painter.drawEllipse(QRect(4, (h - lamp) / 2, lamp, lamp));
    painter.setRenderHint(QPainter::Antialiasing, false);
    const QString words = QStringLiteral("pin %1  %2  %3")
                              .arg(number_)
                              .arg(signal_, high_ ? QStringLiteral("high") : QStringLiteral("low"));
    painter.drawText(rect().adjusted(lamp + 10, 0, 0, 0), Qt::AlignLeft | Qt::AlignVCenter, words);
    if (hasFocus()) {
        painter.setBrush(Qt::NoBrush);
        painter.setPen(QPen(palette().color(QPalette::Highlight), 1));
        // A one-pixel pen draws past the rectangle's right and bottom edges, so it is shrunk by
        // one to keep the frame inside the widget.
        painter.drawRect(rect().adjusted(0, 0, -1, -1));
    }
}

PinView::PinView(QWidget *parent) : QDialog(parent) {
    setObjectName(QStringLiteral("PinView"));
    setWindowTitle(QStringLiteral("Trevask: pins"));
    auto *layout = new QVBoxLayout(this);
    auto *row = new QHBoxLayout;
    auto *dataBox = new QGroupBox(QStringLiteral("Data lines, as last written"), this);
    auto *statusBox = new QGroupBox(QStringLiteral("Status inputs, as last read"), this);
    auto *dataColumn = new QVBoxLayout(dataBox);
    auto *statusColumn = new QVBoxLayout(statusBox);
    for (const ConnectorPin &p : kConnectorPins) {
        const bool input = p.reg == ConnectorPin::Register::status;
        auto *indicator = new PinIndicator(p.number, p.signal, input ? statusBox : dataBox);
        (input ? statusColumn : dataColumn)->addWidget(indicator);
        // Added in table order, data and status pins alike, because showLevels and setInputSetter
        // pair entry i with kConnectorPins[i]. The group boxes own the widgets; these pointers
        // merely refer to them.
        pins_.push_back(indicator);
        // Data lines get no connection. The handler looks up setter_ when it runs, so a setter
        // replaced later takes effect without reconnecting.
        if (input)
            connect(indicator, &PinIndicator::toggled, this, [this](int number, bool high) {
                if (setter_) setter_(number, high);
            });
    }
    // Takes up the spare height, keeping the status pins packed at the top beside the longer data
    // column.
    statusColumn->addStretch(1);
    row->addWidget(dataBox);
    row->addWidget(statusBox);
    layout->addLayout(row);
    auto *buttons = new QDialogButtonBox(QDialogButtonBox::Close, this);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::hide);
    layout->addWidget(buttons);
}

void PinView::showLevels(std::uint16_t dataWord, std::uint8_t statusByte) {
    for (std::size_t i = 0; i < pins_.size(); ++i) pins_[i]->setHigh(pinHigh(kConnectorPins[i], dataWord, statusByte));
}

void PinView::setInputSetter(InputSetter setter) {
    setter_ = std::move(setter);
    // Tests the member, not the parameter, which has been moved from. An empty setter turns the
    // status pins read only again.
    for (std::size_t i = 0; i < pins_.size(); ++i)
        if (kConnectorPins[i].reg == ConnectorPin::Register::status) pins_[i]->setChangeable(bool(setter_));
}

PinIndicator *PinView::pin(int number) const {
    for (PinIndicator *p : pins_)
        if (p->number() == number) return p;
    return nullptr;
}
