#include "ports/automatic_port.h"

#include "ports/direct_io_port.h"
#include "ports/simulated_table.h"

#include <cerrno>
#include <cstdio>
#include <utility>

#include <unistd.h>

PortSystem PortSystem::real() {
    PortSystem system;
    system.openPpdev = [](const ParportDevice &device, PortOpenError &error) -> std::unique_ptr<PortBackend> {
        return PpdevPort::open(device.devicePath, device.base, error);
    };
    system.openDirectIo = [](std::uint16_t base, PortOpenError &error) -> std::unique_ptr<PortBackend> {
        return DirectIoPort::open(base, error);
    };
    system.runningAsRoot = [] { return ::geteuid() == 0; };
    system.programPath = runningProgramPath();
    return system;
}

AutomaticPort::AutomaticPort(PortSystem system) : system_(std::move(system)) {}

AutomaticPort::~AutomaticPort() = default;

void AutomaticPort::write16(std::uint16_t port, std::uint16_t value) {
    backendFor(port::baseOf(port)).write16(port, value);
}

std::uint8_t AutomaticPort::read8(std::uint16_t port) { return backendFor(port::baseOf(port)).read8(port); }

PortBackend &AutomaticPort::backendFor(std::uint16_t base) {
    if (lastBackend_ != nullptr && base == lastBase_) return *lastBackend_;
    const auto found = choices_.find(base);
    PortBackend &backend = found != choices_.end() ? *found->second.backend : *choose(base).backend;
    lastBase_ = base;
    lastBackend_ = &backend;
    return backend;
}

void AutomaticPort::setStepEdge(StepEdge edge) {
    stepEdge_ = edge;
    for (auto &[base, choice] : choices_) choice.backend->setStepEdge(edge);
}

SimulatedTable *AutomaticPort::simulatedTableAt(std::uint16_t base) {
    backendFor(base);
    return choices_.at(base).table;
}

AutomaticPort::Choice &AutomaticPort::choose(std::uint16_t base) {
    Choice choice;
    // Anything but a parallel-port base (base 0 before the first reset, a
    // typo) is kept away from real hardware entirely.
    if (port::isKnownBase(base)) {
        for (const ParportDevice &device : listParports(system_.procParportDir)) {
            if (device.base != base) continue;
            choice.devicePath = device.devicePath;
            PortOpenError error;
            std::unique_ptr<PortBackend> opened;
            if (system_.openPpdev) opened = system_.openPpdev(device, error);
            else error.errnum = ENOENT;
            if (opened) {
                choice.kind = Choice::Kind::ppdev;
                choice.backend = std::move(opened);
            } else {
                choice.ppdevErrno = error.errnum;
            }
            break; // the first device probed at this base is the port
        }
        if (!choice.backend) {
            if (system_.runningAsRoot && system_.runningAsRoot()) {
                choice.skippedAsRoot = true;
            } else {
                PortOpenError error;
                std::unique_ptr<PortBackend> opened;
                if (system_.openDirectIo) opened = system_.openDirectIo(base, error);
                else error.errnum = ENOSYS;
                if (opened) {
                    choice.kind = Choice::Kind::directIo;
                    choice.backend = std::move(opened);
                } else {
                    choice.directErrno = error.errnum;
                }
            }
        }
    }
    if (!choice.backend) {
        auto table = std::make_unique<SimulatedTable>(base);
        choice.table = table.get();
        choice.kind = Choice::Kind::simulated;
        choice.backend = std::move(table);
    }
    choice.backend->setStepEdge(stepEdge_);
    return choices_.insert_or_assign(base, std::move(choice)).first->second;
}

std::string AutomaticPort::reasonFor(std::uint16_t base, const Choice &choice) const {
    if (!port::isKnownBase(base))
        return directIoOpenProblem(base, EINVAL, {});
    if (choice.kind == Choice::Kind::ppdev) return {};

    const bool noDevice = choice.devicePath.empty();
    const std::string ppdevProblem = noDevice ? "no kernel parallel port at " + port::addressText(base)
                                              : ppdevOpenProblem(choice.devicePath, choice.ppdevErrno);
    if (choice.kind == Choice::Kind::directIo)
        return ppdevProblem + (noDevice ? ", so direct I/O is used" : "; using direct I/O instead");

    if (choice.skippedAsRoot)
        return ppdevProblem + (noDevice ? ", and " : "; ") +
               "direct I/O is not tried as root: run Trevask as your own user (grant direct I/O "
               "with " + directIoGrantCommand(system_.programPath) + ")";

    const bool directDenied = choice.directErrno == EPERM || choice.directErrno == EACCES;
    if (noDevice) {
        if (directDenied)
            return ppdevProblem + " and no direct I/O permission: grant it with " +
                   directIoGrantCommand(system_.programPath);
        return ppdevProblem + ", and " + directIoOpenProblem(base, choice.directErrno, system_.programPath);
    }
    // A device exists: fixing its access is the better way, so that advice
    // comes alone when direct I/O was merely not granted.
    if (directDenied) return ppdevProblem;
    return ppdevProblem + "; " + directIoOpenProblem(base, choice.directErrno, system_.programPath);
}

PortReport AutomaticPort::report(std::uint16_t base) {
    backendFor(base);
    const Choice &choice = choices_.at(base);
    PortReport inUse = choice.backend->report(base);

    PortReport result;
    switch (choice.kind) {
    case Choice::Kind::ppdev: result.backend = "ppdev " + choice.devicePath; break;
    case Choice::Kind::directIo: result.backend = "direct I/O"; break;
    case Choice::Kind::simulated: result.backend = "simulated"; break;
    }
    result.simulated = choice.kind == Choice::Kind::simulated;
    result.failing = inUse.failing;
    result.table = inUse.table;

    const std::string reason = reasonFor(base, choice);
    if (inUse.failing && !inUse.problem.empty())
        result.problem = reason.empty() ? inUse.problem : inUse.problem + "; " + reason;
    else
        result.problem = reason.empty() ? inUse.problem : reason;
    return result;
}
