#pragma once
// "Pins": every pin the program drives or reads, with its number, its
// signal and its level, live at the status poll's rate: the eight data
// lines as last written and the five status inputs as last read
// (controller/pins.h). To a screen reader each pin is named "pin N SIGNAL"
// and its level is its value (1 high, 0 low) and its text ("high", "low").
//
// Where the port in use can take a status input from the operator (a
// simulated port), each input is a toggle: a click, Space, or its
// accessible action sets the pin to the other level, so that a stop on an
// input can be tried dry. On a real port the inputs are read only.
//
// It never reads or writes the port: the window hands it the levels, and
// the setter of an input.
//
// Thread safety: GUI thread only, like every widget.

#include <QDialog>

#include <cstdint>
#include <functional>
#include <vector>

class PinIndicator;

class PinView final : public QDialog {
    Q_OBJECT

public:
    explicit PinView(QWidget *parent);

    // The levels to show; repaints only the pins whose level changed.
    void showLevels(std::uint16_t dataWord, std::uint8_t statusByte);

    // Where an operator's change of status input `pinNumber` goes; empty:
    // the inputs are read only.
    using InputSetter = std::function<void(int pinNumber, bool high)>;
    void setInputSetter(InputSetter setter);

    // The indicator of pin `number`, nullptr for a pin not shown.
    PinIndicator *pin(int number) const;

private:
    std::vector<PinIndicator *> pins_;
    InputSetter setter_;
};

// One pin: its number, signal and level, drawn as a lamp and words.
class PinIndicator final : public QWidget {
    Q_OBJECT

public:
    PinIndicator(int number, const char *signal, QWidget *parent);

    int number() const { return number_; }
    bool high() const { return high_; }
    void setHigh(bool high);
    // A toggle (the operator may change it), or read only.
    void setChangeable(bool changeable);
    bool changeable() const { return changeable_; }
    // The operator's change: the other level asked for.
    void toggle();

signals:
    void toggled(int number, bool high);

protected:
    void paintEvent(QPaintEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;
    QSize sizeHint() const override;

private:
    const int number_;
    const QString signal_;
    bool high_ = false;
    bool changeable_ = false;
};
