#pragma once
// The window's port line as a user can read it whole: the status bar shows
// its summary, its tool tip opens with all of it.

#include "window/main_window.h"

#include <QLabel>
#include <QTextDocumentFragment>

#include <string>

// The tool tip's first paragraph: the whole port line.
inline std::string wholePortLine(const TForm1 &form) {
    const QString tip = QTextDocumentFragment::fromHtml(form.portLineTip()).toPlainText();
    return tip.section(QLatin1Char('\n'), 0, 0).toStdString();
}
