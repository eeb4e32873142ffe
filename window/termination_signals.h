#pragma once
// SIGINT (Ctrl+C), SIGTERM and SIGHUP (the terminal it was started from
// closed) while `--record` writes its file: instead of
// the process ending where it stands, with the recording's last batch
// unwritten, `onSignal` runs on the GUI thread (main() closes the window and
// ends the event loop, as the user closing it does), main() finishes the
// file, and then raises caught() again with its default action, so that
// whoever sent it sees the exit status it would have seen before.
//
// The handler only stores the signal and writes a byte to a pipe
// (async-signal-safe); a QSocketNotifier on the GUI thread reads it. Where
// the pipe cannot be made, nothing is installed and the signals act as
// they always did; so does a signal the program was started ignoring.
//
// Thread safety: GUI thread; one instance at a time.

#include <QObject>

#include <functional>

class QSocketNotifier;

class TerminationSignals final : public QObject {
public:
    explicit TerminationSignals(std::function<void()> onSignal);
    ~TerminationSignals() override; // the signals' handling as it was

    // The first signal caught, 0 if none.
    int caught() const;

private:
    std::function<void()> onSignal_;
    QSocketNotifier *notifier_ = nullptr;
    int readFd_ = -1;
};
