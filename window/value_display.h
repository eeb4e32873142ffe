#pragma once
// Labels whose text is a value (a tick interval, the status byte) and the
// port line, as a screen reader reads them: their name stays the one given
// (setAccessibleName), and their text is served as text through the
// accessibility bridge, where Qt's own label serves none (AT-SPI's Text
// interface: Orca reads the number, not only the name), and as the value
// of the display. A new text is announced as a text change, so a screen
// reader that follows the display hears it.
//
// Thread safety: GUI thread only, like every widget. Never allocates or
// signals anything while no assistive technology listens.

#include <QString>
#include <QWidget>

class QLabel;

// One line of plain text in a box of a fixed size, drawn right-aligned as
// a label draws it: a figure given anew at every status poll while the
// table moves (the position readout). A new text is kept, announced and
// the box repainted, nothing more: QLabel::setText() also clears and
// re-lays out its contents, which costs the poll's handler (on the main
// thread, where an axis tick due meanwhile waits) several microseconds a
// figure. Its accessible text and value are its text, as for the labels
// below.
class FigureLabel final : public QWidget {
    Q_OBJECT

public:
    explicit FigureLabel(QWidget *parent = nullptr);

    // The same text again does nothing.
    void setText(const QString &text);
    const QString &text() const { return text_; }

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QString text_;
};

// From now on `label`'s accessible text and value are its text, without
// the spaces that align it. Call before the label is first asked for by a
// screen reader (the window does, as it names its controls).
void exposeTextAsValue(QLabel *label);

// `label`'s text becomes `text`; a change is announced.
void showValue(QLabel *label, const QString &text);

// Announces that `widget`'s text went from `before` to its text now.
void announceTextChange(QWidget *widget, const QString &before, const QString &now);
