#include "ports/automatic_port.h"

#include "ports/direct_io_port.h"
#include "ports/simulated_table.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <fstream>
#include <iterator>
#include <optional>
#include <string_view>
#include <utility>

#include <dirent.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>
#include <zlib.h>

std::vector<std::string> listUsbPrinterAdapters(const std::string &usbmiscClassDir) {
    // usbmisc holds every USB class driver's minor devices (hiddevN,
    // legousbtowerN, ...); usblp's are lpN.
    std::vector<int> numbers;
    DIR *dir = ::opendir(usbmiscClassDir.c_str());
    if (dir == nullptr) return {};
    while (const dirent *entry = ::readdir(dir)) {
        const std::string_view name = entry->d_name;
        if (name.size() <= 2 || name.substr(0, 2) != "lp") continue;
        int number = -1;
        const auto [end, ec] = std::from_chars(name.data() + 2, name.data() + name.size(), number);
        if (ec == std::errc{} && end == name.data() + name.size() && number >= 0) numbers.push_back(number);
    }
    ::closedir(dir);
    std::sort(numbers.begin(), numbers.end());
    std::vector<std::string> devices;
    for (int number : numbers) devices.push_back("/dev/usb/lp" + std::to_string(number));
    return devices;
}

std::optional<gid_t> groupIdIn(const std::string &groupFileText, std::string_view groupName) {
    // One group a line: "name:password:gid:members".
    std::size_t lineStart = 0;
    while (lineStart < groupFileText.size()) {
        std::size_t lineEnd = groupFileText.find('\n', lineStart);
        if (lineEnd == std::string::npos) lineEnd = groupFileText.size();
        const std::string_view line = std::string_view(groupFileText).substr(lineStart, lineEnd - lineStart);
        lineStart = lineEnd + 1;
        const std::size_t nameEnd = line.find(':');
        if (nameEnd == std::string_view::npos || line.substr(0, nameEnd) != groupName) continue;
        const std::size_t idStart = line.find(':', nameEnd + 1);
        if (idStart == std::string_view::npos) return std::nullopt;
        const std::string_view rest = line.substr(idStart + 1);
        gid_t id = 0;
        const auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), id);
        if (ec != std::errc{} || end == rest.data() || (end != rest.data() + rest.size() && *end != ':'))
            return std::nullopt;
        return id;
    }
    return std::nullopt;
}

bool processInGroup(gid_t group) {
    if (::getegid() == group) return true;
    const int count = ::getgroups(0, nullptr);
    if (count <= 0) return false;
    std::vector<gid_t> groups(static_cast<std::size_t>(count));
    const int got = ::getgroups(count, groups.data());
    return got > 0 && std::find(groups.begin(), groups.begin() + got, group) != groups.begin() + got;
}

PortResult directIoInKernelConfig(const std::string &configText) {
    // Since 5.5 an x86 kernel may be built without ioperm and iopl; its
    // ioperm then fails with ENOSYS for everyone, capability or not.
    constexpr std::string_view without = "# CONFIG_X86_IOPL_IOPERM is not set";
    std::size_t at = 0;
    while ((at = configText.find(without, at)) != std::string::npos) {
        const std::size_t end = at + without.size();
        if ((at == 0 || configText[at - 1] == '\n') && (end == configText.size() || configText[end] == '\n'))
            return PortResult::refusedWith(ENOSYS);
        at = end;
    }
    return {};
}

namespace {

#if defined(__x86_64__) || defined(__i386__)
constexpr bool kPortInstructions = true;
#else
constexpr bool kPortInstructions = false;
#endif

std::string runningKernelRelease() {
    utsname name{};
    if (::uname(&name) != 0) return {};
    return name.release;
}

std::string wholeFile(const std::string &path) {
    std::ifstream file(path);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

// A gzip'd file whole; "" if it cannot be read.
std::string wholeGzipFile(const std::string &path) {
    gzFile file = ::gzopen(path.c_str(), "rb");
    if (file == nullptr) return {};
    std::string text;
    char chunk[16384];
    int got = 0;
    while ((got = ::gzread(file, chunk, sizeof chunk)) > 0) text.append(chunk, static_cast<std::size_t>(got));
    ::gzclose(file);
    return got < 0 ? std::string() : text;
}

// modules.dep names each module by its path before a colon, one a line
// ("kernel/drivers/parport/parport_pc.ko: kernel/drivers/parport/parport.ko"),
// a compressed one with .xz, .zst or .gz after it.
bool listsParportPc(const std::string &modulesDep) {
    std::size_t lineStart = 0;
    while (lineStart < modulesDep.size()) {
        std::size_t lineEnd = modulesDep.find('\n', lineStart);
        if (lineEnd == std::string::npos) lineEnd = modulesDep.size();
        std::string_view name = std::string_view(modulesDep).substr(lineStart, lineEnd - lineStart);
        name = name.substr(0, name.find(':'));
        for (std::string_view packed : {".xz", ".zst", ".gz"})
            if (name.size() > packed.size() && name.substr(name.size() - packed.size()) == packed)
                name.remove_suffix(packed.size());
        const std::size_t slash = name.rfind('/');
        if (name.substr(slash == std::string_view::npos ? 0 : slash + 1) == "parport_pc.ko") return true;
        lineStart = lineEnd + 1;
    }
    return false;
}

} // namespace

PortSystem PortSystem::real() {
    PortSystem system;
    system.openPpdev = [](const ParportDevice &device, std::unique_ptr<PortBackend> &port) {
        std::unique_ptr<PpdevPort> opened;
        const PortResult result = PpdevPort::open(device.devicePath, device.base, opened);
        port = std::move(opened);
        return result;
    };
    system.programPath = runningProgramPath();
    system.inGroupLp = [] {
        // lp is a system group of the local files, where getgrnam would
        // find it too; read directly, so that the static probe of the
        // emulated PC links without the C library's name services.
        const std::optional<gid_t> lp = groupIdIn(wholeFile("/etc/group"), "lp");
        return lp && processInGroup(*lp);
    };
    const std::string release = runningKernelRelease();
    if (!release.empty()) {
        system.kernelConfigPath = "/boot/config-" + release;
        system.kernelModulesDep = "/lib/modules/" + release + "/modules.dep";
    }
    system.kernelConfigGzPath = "/proc/config.gz";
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
    return choices_.insert_or_assign(base, makeChoice(base, true)).first->second;
}

AutomaticPort::Choice AutomaticPort::makeChoice(std::uint16_t base, bool withTable) const {
    Choice choice;
    // Anything but a parallel-port base (base 0 before the first reset, a
    // typo) is kept away from real hardware entirely; a base beyond the four
    // is reached only where the kernel drives a port there.
    const bool known = port::isKnownBase(base);
    choice.ppdev = {known ? PortCode::notFound : PortCode::notAPortAddress};
    const std::vector<ParportDevice> kernelPorts = listParports(system_.procParportDir);
    if (const ParportDevice *device = kernelPortAt(kernelPorts, base)) {
        choice.devicePath = device->devicePath;
        if (std::string modes = parportModes(system_.procParportDir, device->number); !modes.empty())
            choice.kernelModes = std::move(modes);
        std::unique_ptr<PortBackend> opened;
        choice.ppdev = system_.openPpdev ? system_.openPpdev(*device, opened) : PortResult::refusedWith(ENOENT);
        if (opened) {
            choice.ppdev = {};
            choice.kind = Choice::Kind::ppdev;
            choice.backend = std::move(opened);
        } else if (choice.ppdev.ok()) {
            // An open that gave no port and no reason.
            choice.ppdev = PortResult::refusedWith(0);
        } else if (choice.ppdev.code == PortCode::heldExclusively) {
            // The kernel answers ENXIO for a port it no longer has, too
            // (unplugged, its driver unloaded): that one is no hold.
            const std::vector<ParportDevice> now = listParports(system_.procParportDir);
            const ParportDevice *still = kernelPortAt(now, base);
            if (still == nullptr || still->number != device->number) choice.ppdev = PortResult::refusedWith(ENXIO);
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
    // Its other ways out, where no device has the base.
    PortReport::RoutesTried::MachineFacts machine;
    if (known && choice.devicePath.empty()) machine = machineFacts(base, kernelPorts);
    choice.driverLoaded = parportDriverLoaded();
    if (!choice.backend && withTable) {
        auto table = std::make_unique<SimulatedTable>(base);
        choice.table = table.get();
        choice.kind = Choice::Kind::simulated;
        choice.backend = std::move(table);
    }
    if (choice.backend) choice.backend->setStepEdge(stepEdge_);
    // Made once: nothing in it changes while the choice stands.
    choice.tried = routesTried(base, choice, std::move(machine));
    return choice;
}

bool AutomaticPort::parportDriverLoaded() const {
    struct stat module {};
    return ::stat(system_.parportPcModuleDir.c_str(), &module) == 0;
}

bool AutomaticPort::machineChanged(std::uint16_t base, const Choice &choice,
                                   const std::vector<ParportDevice> &kernelPorts) const {
    if (kernelPortAt(kernelPorts, base) != nullptr || !choice.devicePath.empty()) return true;
    if (!port::isKnownBase(base)) return false; // never more than a table here
    if (parportDriverLoaded() != choice.driverLoaded) return true;
    const PortReport::RoutesTried::MachineFacts &had = choice.tried->machine;
    std::vector<PortReport::KernelPort> elsewhere;
    for (const ParportDevice &device : kernelPorts)
        if (device.base != base && kernelPortAt(kernelPorts, device.base) == &device)
            elsewhere.push_back({device.number, device.base});
    std::sort(elsewhere.begin(), elsewhere.end(),
              [](const PortReport::KernelPort &a, const PortReport::KernelPort &b) { return a.base < b.base; });
    return elsewhere != had.kernelPortsElsewhere ||
           listUsbPrinterAdapters(system_.usbmiscClassDir) != had.usbPrinterAdapters;
}

void AutomaticPort::tryAgain(std::uint16_t base) {
    const auto found = choices_.find(base);
    // A base not chosen yet is chosen fresh at its first use anyway; ppdev
    // and direct I/O in use are the best this machine has.
    if (found == choices_.end() || found->second.kind != Choice::Kind::simulated) return;
    Choice &had = found->second;
    if (!machineChanged(base, had, listParports(system_.procParportDir))) return;
    Choice fresh = makeChoice(base, false);
    if (!fresh.backend) {
        fresh.backend = std::move(had.backend);
        fresh.table = had.table;
        fresh.kind = Choice::Kind::simulated;
    }
    had = std::move(fresh);
    if (lastBase_ == base) lastBackend_ = had.backend.get();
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

PortReport::RoutesTried::MachineFacts AutomaticPort::machineFacts(std::uint16_t base,
                                                                  const std::vector<ParportDevice> &kernelPorts) const {
    PortReport::RoutesTried::MachineFacts instead;
    std::vector<const ParportDevice *> elsewhere;
    for (const ParportDevice &device : kernelPorts)
        if (device.base != base && kernelPortAt(kernelPorts, device.base) == &device) elsewhere.push_back(&device);
    std::sort(elsewhere.begin(), elsewhere.end(),
              [](const ParportDevice *a, const ParportDevice *b) { return a->base < b->base; });
    for (const ParportDevice *device : elsewhere)
        instead.kernelPortsElsewhere.push_back({device->number, device->base});
    instead.parportDriverMissing = !parportDriverLoaded() && !system_.kernelModulesDep.empty() &&
                                   listsParportPc(wholeFile(system_.kernelModulesDep));
    instead.usbPrinterAdapters = listUsbPrinterAdapters(system_.usbmiscClassDir);
    instead.inGroupLp = system_.inGroupLp && system_.inGroupLp();
    if (!kPortInstructions) {
        instead.directIoOnThisKernel = {PortCode::unsupported};
    } else {
        std::string config = system_.kernelConfigPath.empty() ? std::string() : wholeFile(system_.kernelConfigPath);
        if (config.empty() && !system_.kernelConfigGzPath.empty()) config = wholeGzipFile(system_.kernelConfigGzPath);
        instead.directIoOnThisKernel = directIoInKernelConfig(config);
    }
    return instead;
}

PortReport::RoutesTried AutomaticPort::routesTried(std::uint16_t base, const Choice &choice,
                                                   PortReport::RoutesTried::MachineFacts machine) const {
    return {choice.ppdev, directIoAt(base, choice), system_.programPath, std::move(machine)};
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
    result.kernelModes = choice.kernelModes;
    result.simulated = choice.kind == Choice::Kind::simulated;
    result.failing = inUse.failing;
    result.failure = inUse.failure;
    result.failedOnWrite = inUse.failedOnWrite;
    result.tried = choice.tried;
    result.table = inUse.table;
    return result;
}

bool AutomaticPort::setInputLevel(std::uint16_t base, int pin, bool high) {
    SimulatedTable *table = simulatedTableAt(base);
    return table != nullptr && table->setPinLevel(pin, high ? PinLevel::high : PinLevel::low);
}
