#include "ports/automatic_port.h"

#include "ports/direct_io_port.h"
#include "ports/simulated_table.h"

#include <cerrno>
#include <utility>

PortSystem PortSystem::real() {
    PortSystem system;
    system.openPpdev = [](const ParportDevice &device, std::unique_ptr<PortBackend> &port) {
        std::unique_ptr<PpdevPort> opened;
        const PortResult result = PpdevPort::open(device.devicePath, device.base, opened);
        port = std::move(opened);
        return result;
    };
    system.programPath = runningProgramPath();
    return system;
}

PortSystem PortSystem::real(StartupGrant &start) {
    PortSystem system = real();
    system.directIoGrants = start.grants;
    // Shared, since a PortSystem is copyable and std::function needs a
    // copyable target; each port is handed over at most once.
    auto ports = std::make_shared<std::map<std::uint16_t, std::unique_ptr<DirectIoPort>>>(std::move(start.ports));
    start.ports.clear();
    system.takeDirectIo = [ports](std::uint16_t base) -> std::unique_ptr<PortBackend> {
        const auto found = ports->find(base);
        if (found == ports->end()) return nullptr;
        std::unique_ptr<PortBackend> port = std::move(found->second);
        ports->erase(found);
        return port;
    };
    system.probeDirectIo = [](std::uint16_t base) { return ::probeDirectIo(base); };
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
    // typo) is kept away from real hardware entirely; a base beyond the four
    // is reached only where the kernel drives a port there.
    const bool known = port::isKnownBase(base);
    choice.ppdev = {known ? PortCode::notFound : PortCode::notAPortAddress};
    const std::vector<ParportDevice> kernelPorts = listParports(system_.procParportDir);
    if (const ParportDevice *device = kernelPortAt(kernelPorts, base)) {
        choice.devicePath = device->devicePath;
        std::unique_ptr<PortBackend> opened;
        choice.ppdev = system_.openPpdev ? system_.openPpdev(*device, opened) : PortResult::refusedWith(ENOENT);
        if (opened) {
            choice.ppdev = {};
            choice.kind = Choice::Kind::ppdev;
            choice.backend = std::move(opened);
        } else if (choice.ppdev.ok()) {
            // An open that gave no port and no reason.
            choice.ppdev = PortResult::refusedWith(0);
        }
    }
    // A port the kernel drives is its own even where ppdev cannot be had
    // (busy, no group lp): the device's advice is the way out there. The
    // start-up step grants only the four, never a card's base.
    if (known && !choice.backend && choice.devicePath.empty() && system_.directIoGrants.granted(base) &&
        system_.takeDirectIo) {
        choice.backend = system_.takeDirectIo(base);
        if (choice.backend) {
            choice.kind = Choice::Kind::directIo;
            // Before the first word: a grant says nothing of what is behind it.
            if (system_.probeDirectIo) choice.answer = system_.probeDirectIo(base);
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

PortResult AutomaticPort::directIoAt(std::uint16_t base, const Choice &choice) const {
    if (choice.kind == Choice::Kind::directIo) return choice.answer;
    // A card's port is the kernel's alone: direct I/O was never a route there.
    if (!port::isKnownBase(base) && !choice.devicePath.empty()) return {PortCode::kernelDrives};
    const PortResult atStart = system_.directIoGrants.outcome(base);
    if (!atStart.ok()) return atStart;
    // Granted, but the kernel has come to drive the base since; or its port
    // was handed to an earlier AutomaticPort (or none was offered): nothing
    // this user can change.
    return {choice.devicePath.empty() ? PortCode::notAsked : PortCode::kernelDrives};
}

PortReport::RoutesTried AutomaticPort::routesTried(std::uint16_t base, const Choice &choice) const {
    return {choice.ppdev, directIoAt(base, choice), system_.programPath};
}

PortReport AutomaticPort::report(std::uint16_t base) {
    backendFor(base);
    const Choice &choice = choices_.at(base);
    const PortReport inUse = choice.backend->report(base);

    PortReport result;
    switch (choice.kind) {
    case Choice::Kind::ppdev: result.route = PortRoute::ppdev; break;
    case Choice::Kind::directIo: result.route = PortRoute::directIo; break;
    case Choice::Kind::simulated: result.route = PortRoute::simulated; break;
    }
    result.device = choice.devicePath;
    result.simulated = choice.kind == Choice::Kind::simulated;
    result.failing = inUse.failing;
    result.failure = inUse.failure;
    result.failedOnWrite = inUse.failedOnWrite;
    result.tried = routesTried(base, choice);
    result.table = inUse.table;
    return result;
}
