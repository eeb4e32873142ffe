#pragma once
// A label of plain text two lines of its font high, for a text given anew
// several times a second (the status bar's port line while the table moves).
//
// It draws as a QLabel draws plain text: the style's item text in the
// label's palette, left-aligned and vertically centred in the contents
// rectangle, tabs expanded, "\n" breaking the line. It never breaks or elides
// the text itself: the caller fits it. A new text is kept and the label
// repainted, nothing more: QLabel::setText() also clears its contents,
// resets the cursor and mouse tracking and recomputes its size hints at every
// call, which a label of fixed height never needs and which cost more than
// the repaint on the main thread, where an axis tick due meanwhile waits.
//
// Its height is fixed at two lines of the font it has when made and when its
// font changes; its width is left to the layout (size policy Ignored), never
// taken from the text.
//
// To a screen reader it is static text, named by its accessible name or
// else by its text, as a QLabel is.
//
// Thread safety: GUI thread only, like every widget.

#include <QString>
#include <QWidget>

class TwoLineLabel final : public QWidget {
    Q_OBJECT

public:
    explicit TwoLineLabel(QWidget *parent = nullptr);

    // The same text again does nothing.
    void setText(const QString &text);
    const QString &text() const { return text_; }

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent *event) override;
    void changeEvent(QEvent *event) override;

private:
    void fixHeight();

    QString text_;
};
