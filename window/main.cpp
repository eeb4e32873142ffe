// Trevask: take the port grant and give up every capability, then start the
// application, show the one window, run until it closes.

#include "ports/automatic_port.h"
#include "ports/startup_grant.h"
#include "window/main_window.h"

#include <QApplication>

#include <cstdio>
#include <memory>

int main(int argc, char *argv[]) {
    // First of all, while this is the only thread and before any code a user
    // could have loaded runs: the direct-I/O grant, then no capability left
    // in any thread (ports/startup_grant.h).
    StartupGrant start = takeStartupGrant();
    if (!start.capabilitiesLeft.empty()) {
        std::fprintf(stderr, "trevask: %s\n", start.capabilitiesLeft.c_str());
        return 1;
    }

    // Qt's own options (-platform, -platformpluginpath, -style, -plugin)
    // would load code named on the command line: Qt gets the name only.
    static char fallbackName[] = "trevask";
    int qtArgc = 1;
    char *qtArgv[] = {argc > 0 && argv[0] != nullptr ? argv[0] : fallbackName, nullptr};
    QApplication app(qtArgc, qtArgv);
    TForm1 form(std::make_unique<AutomaticPort>(PortSystem::real(start)));
    form.show();
    // Ask for focus as a newly started program does; where no window manager
    // hands it out (a bare X server), this is what activates the window.
    form.activateWindow();
    return QApplication::exec();
}
