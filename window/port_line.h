#pragma once
// The status bar's port line: one label, two lines of the window's font high
// whatever its text, as wide as the window once the window is laid out. It
// shows the text it is given fitted to those two lines (broken between
// words; what does not fit ends the second line with an ellipsis), tells
// screen readers the whole text, and carries the tool tip the window gives
// it.
//
// Once its width is known it keeps it (the window never grows), so a new
// text never lays out the status bar or the window again: the status poll
// gives it one five times a second while the table moves.
//
// Thread safety: GUI thread only, like every widget.

#include <QObject>
#include <QString>

class QEvent;
class QFont;
class QLabel;
class QWidget;

class PortLine final : public QObject {
    Q_OBJECT

public:
    // The label is a child of `parent` (the window adds it to its status
    // bar); the line is owned by `parent` too.
    explicit PortLine(QWidget *parent);

    QLabel *label() const { return label_; }

    // The whole text; the label shows it fitted. The same text again does
    // nothing.
    void setText(const QString &whole);
    const QString &text() const { return whole_; }

    QString toolTip() const;
    void setToolTip(const QString &tip);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void fit();

    QLabel *label_;
    QString whole_; // the line before it is fitted to two lines
};

// `text` as at most two lines of `width` pixels in `font`, broken between
// words; what does not fit ends the second line with an ellipsis.
QString twoLines(const QString &text, const QFont &font, int width);
