#pragma once
// "Port details": the port's whole state in plain words, in a window of its
// own beside the main one, for what the status bar's line has no room for.
// It holds every sentence of the port line and of its tool tip, uncut (the
// route and device, what was tried at the base and why each failed, the
// kernel's modes, the grant, the timers' real-time route, the recording,
// the speed setting, each data line's level and each status pin's), in a
// text that can be read line by line and selected with the keyboard, and
// under it each command those words give, alone on a line of its own with a
// Copy button beside it.
//
// It never makes words: the window hands it the words it shows (the port
// line's, the tool tip's, window/presenter.h's), and it shows them again
// only when they changed, so that a selection or the place read is kept.
//
// Thread safety: GUI thread only, like every widget.

#include <QDialog>
#include <QString>
#include <QStringList>

#include <vector>

class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QVBoxLayout;

class PortDetails final : public QDialog {
    Q_OBJECT

public:
    explicit PortDetails(QWidget *parent);

    // The state as `paragraphs` of plain text, one per line of the view;
    // the commands are taken from between the backticks of the words.
    void showState(const QStringList &paragraphs);

    const QString &text() const { return text_; }
    const QStringList &commands() const { return commands_; }

    // The commands `words` gives between backticks, in order, each once.
    static QStringList commandsIn(const QString &words);

private:
    QPlainTextEdit *view_;
    QVBoxLayout *commandRows_;
    QWidget *commandBox_;
    QString text_;
    QStringList commands_;
};
