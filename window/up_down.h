#pragma once
// TUpDown: a pair of arrow buttons that move a position through a range, one
// step per press, for entering a count next to a read-only edit box.
//
// It raises Click only when a press actually moves the position, so a press
// at either end of the range raises nothing. Holding an arrow repeats single
// steps (no acceleration); the range does not wrap. While the control has
// focus, the Up and Down keys press an arrow once, PageUp and PageDown
// kPagePresses times, End and Home as often as it takes to reach the end
// of the range: each press is a press of its own, raising Click, so the
// count entry's handler sees every step as it sees a click.
//
// Focus is shown as the style shows it on every other control (a frame
// round both arrows, drawn as the style's focus rectangle over them). A
// screen reader finds a spin box whose value is the position, and hears the
// new value as a press moves it, on the control that has the focus.
//
// Thread safety: GUI thread only, like every widget.

#include <QWidget>

class QToolButton;
class FocusFrame;

// Which way a press moved the position.
enum TUDBtnType {
    btNext = 0, // the upper arrow: position rose
    btPrev = 1, // the lower arrow: position fell
};

class TUpDown : public QWidget {
    Q_OBJECT

public:
    explicit TUpDown(QWidget *parent = nullptr);

    int Min() const { return min_; }
    int Max() const { return max_; }
    int Position() const { return position_; }
    void setRange(int min, int max);
    void setPosition(int position);

    // A press of one arrow, as a click or a key would make it.
    void press(TUDBtnType button);
    // `presses` presses of one arrow, stopping at the end of the range.
    void pressRepeatedly(TUDBtnType button, int presses);
    static constexpr int kPagePresses = 10;

    QToolButton *upArrow() const { return up_; }
    QToolButton *downArrow() const { return down_; }

signals:
    void Click(TUDBtnType button);

protected:
    void keyPressEvent(QKeyEvent *event) override;
    void focusInEvent(QFocusEvent *event) override;
    void focusOutEvent(QFocusEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;

private:
    QToolButton *up_;
    QToolButton *down_;
    FocusFrame *focusFrame_; // above the arrows, which cover the whole control
    int min_ = 0;
    int max_ = 100;
    int position_ = 0;
};
