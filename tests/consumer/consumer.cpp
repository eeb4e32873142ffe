// Builds a window over the simulated table through the public headers only.
#include "controller/port_io.h"
#include "ports/simulated_table.h"
#include "window/main_window.h"

#include <QApplication>

#include <memory>

int main(int argc, char *argv[]) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    TForm1 form(std::make_unique<SimulatedTable>(port::kBase378));
    return form.objectName() == QStringLiteral("Form1") && form.Run != nullptr ? 0 : 1;
}
