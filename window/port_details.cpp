/*
 * Shows the port's state as selectable text and lists the commands found in it, each with a Copy
 * button. showState joins the paragraphs, refreshes the text if it differs, then runs commandsIn
 * over it and rebuilds the rows if the commands differ. The last text and command list are kept
 * for those two comparisons.
 */
#include "window/port_details.h"

#include <QApplication>
#include <QClipboard>
#include <QDialogButtonBox>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QVBoxLayout>

PortDetails::PortDetails(QWidget *parent) : QDialog(parent) {
    setObjectName(QStringLiteral("PortDetails"));
    setWindowTitle(QStringLiteral("Trevask: port details"));
    auto *layout = new QVBoxLayout(this);
    view_ = new QPlainTextEdit(this);
    view_->setObjectName(QStringLiteral("DetailsText"));
    view_->setAccessibleName(QStringLiteral("Port details"));
    view_->setReadOnly(true);
    // Read and selected with the keyboard as with the mouse: a caret to
    // move through the lines, Shift to select, Ctrl+C to copy.
    view_->setTextInteractionFlags(Qt::TextSelectableByKeyboard | Qt::TextSelectableByMouse);
    view_->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    view_->setMinimumSize(560, 260);
    layout->addWidget(view_, 1);

    commandBox_ = new QGroupBox(QStringLiteral("Commands"), this);
    commandBox_->setObjectName(QStringLiteral("Commands"));
    commandRows_ = new QVBoxLayout(commandBox_);
    layout->addWidget(commandBox_);

    auto *buttons = new QDialogButtonBox(QDialogButtonBox::Close, this);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::hide);
    layout->addWidget(buttons);
    // Hidden from the start, since a first state without commands equals the empty list and never
    // reaches setVisible.
    commandBox_->hide();
}

QStringList PortDetails::commandsIn(const QString &words) {
    // A match uses up both its backticks, so "`a` or `b`" gives a and b, not the words between.
    // Excluding the newline keeps a stray backtick from pairing with one in the next paragraph.
    static const QRegularExpression quoted(QStringLiteral("`([^`\\n]+)`"));
    QStringList found;
    for (const QRegularExpressionMatch &match : quoted.globalMatch(words)) {
        const QString command = match.captured(1).trimmed();
        // Compared after trimming, so "`a`" and "` a `" count as one command, and blanks alone
        // give none.
        if (!command.isEmpty() && !found.contains(command)) found << command;
    }
    return found;
}

void PortDetails::showState(const QStringList &paragraphs) {
    const QString text = paragraphs.join(QLatin1Char('\n'));
    if (text != text_) {
        text_ = text;
        // The place read and a selection stay where they were.
        const int position = view_->textCursor().position();
        // Replacing the text sends the caret to the start, hence the position saved beforehand.
        view_->setPlainText(text_);
        QTextCursor cursor = view_->textCursor();
        // Clamped because a position past the end is refused: a caret at 120 goes to 80 when the
        // new text has 80 characters.
        cursor.setPosition(qMin(position, int(text_.size())));
        view_->setTextCursor(cursor);
    }
    const QStringList commands = commandsIn(text);
    // Checked apart from the text, so a changed level leaves the rows, and any focus in them,
    // undisturbed.
    if (commands != commands_) {
        commands_ = commands;
        // takeAt only detaches an item, so the widget and then the item are deleted by hand; it
        // returns null once the layout is empty.
        while (QLayoutItem *item = commandRows_->takeAt(0)) {
            delete item->widget();
            delete item;
        }
        for (const QString &command : commands_) {
            auto *row = new QWidget(commandBox_);
            auto *rowLayout = new QHBoxLayout(row);
            rowLayout->setContentsMargins(0, 0, 0, 0);
            auto *line = new QLineEdit(command, row);
            line->setReadOnly(true);
            line->setAccessibleName(QStringLiteral("command"));
            // Shows a long command from its beginning instead of its end.
            line->setCursorPosition(0);
            auto *copy = new QPushButton(QStringLiteral("Copy"), row);
            copy->setAccessibleName(QStringLiteral("Copy ") + command);
            // Captures a copy, as the loop's reference is gone by the time of a click.
            connect(copy, &QPushButton::clicked, this, [command] { QApplication::clipboard()->setText(command); });
            rowLayout->addWidget(line, 1);
            rowLayout->addWidget(copy);
            commandRows_->addWidget(row);
        }
        commandBox_->setVisible(!commands_.isEmpty());
    }
}
