// Trevask: start the application, show the one window, run until it closes.
// The program reads no command line, environment or file.

#include "ports/automatic_port.h"
#include "window/main_window.h"

#include <QApplication>

#include <memory>

int main(int argc, char *argv[]) {
    QApplication app(argc, argv);
    TForm1 form(std::make_unique<AutomaticPort>());
    form.show();
    // Ask for focus as a newly started program does; where no window manager
    // hands it out (a bare X server), this is what activates the window.
    form.activateWindow();
    return QApplication::exec();
}
