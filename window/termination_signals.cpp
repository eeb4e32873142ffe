/*
 * Carries a signal from its handler to the GUI thread: the handler records it and writes a byte to
 * a pipe, and the notifier at the other end drains the pipe and runs the callback. A handler gets
 * no object pointer, so what it needs is kept file-wide.
 */
#include "window/termination_signals.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <QSocketNotifier>

#include <cerrno>
#include <iterator>

namespace {

constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP};
volatile sig_atomic_t caughtSignal = 0;
int writeFd = -1;
struct sigaction previous[std::size(kSignals)];

void onTermination(int signal) {
    // The interrupted code may be about to read errno, which write() can change.
    const int savedErrno = errno;
    if (caughtSignal == 0) caughtSignal = signal;
    const char byte = 1;
    // Full or closed: a byte is already waiting, or nobody listens any more.
    (void)!::write(writeFd, &byte, 1);
    errno = savedErrno;
}

} // namespace

TerminationSignals::TerminationSignals(std::function<void()> onSignal) : onSignal_(std::move(onSignal)) {
    int fds[2];
    // readFd_ stays -1, which tells the destructor that there is nothing to undo.
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return;
    readFd_ = fds[0];
    writeFd = fds[1];
    notifier_ = new QSocketNotifier(readFd_, QSocketNotifier::Read, this);
    connect(notifier_, &QSocketNotifier::activated, this, [this] {
        char bytes[16];
        // Non-blocking, so read() fails once the pipe is empty and ends the loop; several signals
        // waiting together give one callback.
        while (::read(readFd_, bytes, sizeof bytes) > 0) {}
        if (onSignal_) onSignal_();
    });
    struct sigaction action {};
    action.sa_handler = onTermination;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (std::size_t i = 0; i < std::size(kSignals); ++i) {
        sigaction(kSignals[i], nullptr, &previous[i]);
        // Ignored as the program was started (`trevask &` from a script
        // ignores SIGINT): left so.
        if (previous[i].sa_handler != SIG_IGN) sigaction(kSignals[i], &action, nullptr);
    }
}

TerminationSignals::~TerminationSignals() {
    if (readFd_ < 0) return;
    // Handlers go before the pipe closes, or a late signal would write to a closed or reused
    // descriptor.
    for (std::size_t i = 0; i < std::size(kSignals); ++i) sigaction(kSignals[i], &previous[i], nullptr);
    delete notifier_;
    ::close(readFd_);
    ::close(writeFd);
    writeFd = -1;
}

int TerminationSignals::caught() const { return caughtSignal; }
