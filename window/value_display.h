#pragma once
// Labels whose text is a value (a tick interval, the status byte): a screen
// reader reads their text as the value of a display whose name stays the one
// given (setAccessibleName), instead of a name that the text replaces, or
// nothing at all once a name is set.
//
// Thread safety: GUI thread only, like every widget.

class QLabel;

// From now on `label`'s accessible value is its text, without the spaces
// that align it. Call before the label is first asked for by a screen
// reader (the window does, as it names its controls).
void exposeTextAsValue(QLabel *label);
