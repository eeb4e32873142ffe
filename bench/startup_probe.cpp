// The program as main() starts it, on a simulated port (never a real one on
// a development machine): application, window, show. At the window's first
// paint it prints the time on CLOCK_MONOTONIC and quits, so the benchmark can
// tell how long a start takes until the operator sees the window.

#include "controller/monotonic_clock.h"
#include "controller/port_io.h"
#include "ports/simulated_table.h"
#include "window/main_window.h"

#include <QApplication>
#include <QEvent>

#include <cstdio>
#include <memory>

namespace {

class FirstPaint final : public QObject {
public:
    bool eventFilter(QObject *watched, QEvent *event) override {
        if (!seen_ && event->type() == QEvent::Paint) {
            seen_ = true;
            std::printf("shown_ns=%lld\n", static_cast<long long>(monotonicNowNs()));
            std::fflush(stdout);
            QMetaObject::invokeMethod(qApp, &QApplication::quit, Qt::QueuedConnection);
        }
        return QObject::eventFilter(watched, event);
    }

private:
    bool seen_ = false;
};

} // namespace

int main(int argc, char *argv[]) {
    QApplication app(argc, argv);
    FirstPaint firstPaint;
    app.installEventFilter(&firstPaint);
    TForm1 form(std::make_unique<SimulatedTable>(port::kBase378));
    form.show();
    return QApplication::exec();
}
