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

class QLabel;
class QString;
class QWidget;

// From now on `label`'s accessible text and value are its text, without
// the spaces that align it. Call before the label is first asked for by a
// screen reader (the window does, as it names its controls).
void exposeTextAsValue(QLabel *label);

// The same for the port line's label (window/two_line_label.h), whose
// text is the whole line.
void exposeTextOf(QWidget *twoLineLabel);

// `label`'s text becomes `text`; a change is announced.
void showValue(QLabel *label, const QString &text);

// Announces that `widget`'s text went from `before` to its text now.
void announceTextChange(QWidget *widget, const QString &before, const QString &now);
