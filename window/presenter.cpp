#include "window/presenter.h"

#include "window/process_start.h"

#include <cstring>

// --- Ports -------------------------------------------------------------------

// --- Timer scheduling --------------------------------------------------------

// --- Start-up ----------------------------------------------------------------

std::string processStartRefusal(const ProcessStart &start) {
    switch (start.problem) {
    case ProcessStartProblem::none: break;
    case ProcessStartProblem::noStandardDescriptor:
        return std::string("cannot open /dev/null for a closed standard input, output or error: ") +
               std::strerror(start.errnum);
    case ProcessStartProblem::setIdProgram:
        return "the program file is setuid or setgid: remove that (chmod u-s,g-s) and grant the port with setcap "
               "instead";
    case ProcessStartProblem::tooFewDescriptors:
        return "the open-file limit is " + std::to_string(start.descriptorLimit) + " and the window needs at least " +
               std::to_string(kWindowDescriptorFloor) +
               " descriptors: raise it (`ulimit -n 1024` is the usual limit) and start Trevask again";
    }
    return {};
}
