#pragma once
// Test stand-ins for the operating system the port choice asks: a temporary
// /proc/sys/dev/parport tree (and the sysfs entries and kernel configuration
// beside it), a recording port, and a PortSystem whose opens and start-up
// grants succeed or fail as a test says and are counted. Nothing here
// touches a real port or a real /dev/parport.

#include "controller/port_io.h"
#include "ports/automatic_port.h"
#include "ports/ppdev_port.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

// A directory under the temp dir, removed with everything in it.
class TempDir {
public:
    TempDir() {
        std::string pattern = (std::filesystem::temp_directory_path() / "trevask-test-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) std::abort();
        path_ = pattern;
    }
    ~TempDir() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;

    const std::filesystem::path &path() const { return path_; }

    bool exists(const std::string &relative) const { return std::filesystem::exists(path_ / relative); }

    // Writes `contents` to `relative`, creating the directories on the way.
    void write(const std::string &relative, const std::string &contents) const {
        const std::filesystem::path file = path_ / relative;
        std::filesystem::create_directories(file.parent_path());
        std::ofstream(file) << contents;
    }

private:
    std::filesystem::path path_;
};

// A port that keeps what it was asked. It reserves its record up front so
// that the tick path through it allocates nothing.
class FakeDevicePort final : public PortBackend {
public:
    struct Write {
        std::uint16_t port;
        std::uint16_t value;
        bool operator==(const Write &) const = default;
    };

    explicit FakeDevicePort(std::string name) : name_(std::move(name)) { writes_.reserve(1u << 18); }

    void write16(std::uint16_t port, std::uint16_t value) override {
        if (writes_.size() < writes_.capacity()) writes_.push_back({port, value});
    }
    std::uint8_t read8(std::uint16_t) override { return status_; }
    PortReport report(std::uint16_t) override {
        PortReport result;
        if (failErrno_ != 0) {
            result.failing = true;
            result.failure = PortResult::refusedWith(failErrno_);
            result.failedOnWrite = true;
        }
        return result;
    }

    const std::vector<Write> &writes() const { return writes_; }
    void setStatus(std::uint8_t status) { status_ = status; }
    // From now on the port reports itself failing with `errnum`.
    void startFailing(int errnum) { failErrno_ = errnum; }

private:
    std::string name_;
    std::vector<Write> writes_;
    std::uint8_t status_ = 0x78;
    int failErrno_ = 0;
};

// The fake machine: devices listed in a temp proc tree, open results chosen
// per device path and for direct I/O, and every open call recorded.
class FakePortSystem {
public:
    // Lists /dev/parport`number` at `base` (written in decimal, as the kernel does).
    void addParport(int number, std::uint16_t base) {
        proc.write("parport" + std::to_string(number) + "/base-addr", std::to_string(base) + "\t0\n");
    }
    // Its modes file, as the kernel writes it ("PCSPP,TRISTATE\n").
    void setModes(int number, const std::string &modes) {
        proc.write("parport" + std::to_string(number) + "/modes", modes + "\n");
    }
    // A USB printer adapter, as usblp lists /dev/usb/lp`number` in sysfs.
    void addUsbPrinterAdapter(int number) {
        sys.write("class/usbmisc/lp" + std::to_string(number) + "/dev", "180:" + std::to_string(number) + "\n");
    }
    // What /lib/modules/<release>/modules.dep holds; by default it lists
    // parport_pc.
    void setModulesDep(const std::string &text) { sys.write("modules.dep", text); }
    // What /boot/config-<release> holds; never written: it cannot be told.
    void setKernelConfig(const std::string &text) { sys.write("config", text); }

    PortSystem system() {
        PortSystem result;
        result.procParportDir = proc.path().string();
        result.usbmiscClassDir = (sys.path() / "class/usbmisc").string();
        if (parportDriverLoaded) sys.write("module/parport_pc/parameters/io", "");
        result.parportPcModuleDir = (sys.path() / "module/parport_pc").string();
        result.kernelConfigPath = (sys.path() / "config").string();
        result.kernelConfigGzPath = (sys.path() / "config.gz").string();
        if (!sys.exists("modules.dep"))
            sys.write("modules.dep", "kernel/drivers/parport/parport.ko:\n"
                                     "kernel/drivers/parport/parport_pc.ko: kernel/drivers/parport/parport.ko\n");
        result.kernelModulesDep = (sys.path() / "modules.dep").string();
        result.openPpdev = [this](const ParportDevice &device, std::unique_ptr<PortBackend> &port) -> PortResult {
            ppdevOpens.push_back(device.devicePath);
            if (duringOpen) duringOpen();
            if (heldExclusively.count(device.devicePath) != 0) return {PortCode::heldExclusively, ENXIO};
            const auto outcome = ppdevErrno.find(device.devicePath);
            if (outcome != ppdevErrno.end() && outcome->second != 0) return PortResult::refusedWith(outcome->second);
            auto opening = std::make_unique<FakeDevicePort>("fake ppdev");
            opened[device.devicePath] = opening.get();
            port = std::move(opening);
            return {};
        };
        // The start-up step's outcome, as directErrno describes it.
        for (std::uint16_t base : port::kKnownBases) {
            PortResult outcome;
            if (directErrno == EPERM || directErrno == EACCES)
                outcome = {PortCode::noCapability};
            else if (directErrno != 0)
                outcome = PortResult::refusedWith(directErrno);
            result.directIoGrants.set(base, outcome);
        }
        result.takeDirectIo = [this](std::uint16_t base) -> std::unique_ptr<PortBackend> {
            directOpens.push_back(base);
            auto port = std::make_unique<FakeDevicePort>("fake direct I/O");
            opened["direct"] = port.get();
            return port;
        };
        // Where nothing answers, as a base in `silentBases` says; each probe
        // notes how many words the port taken over had been sent by then.
        result.probeDirectIo = [this](std::uint16_t base) -> PortResult {
            const FakeDevicePort *taken = opened.count("direct") != 0 ? opened["direct"] : nullptr;
            directProbes.push_back({base, taken != nullptr ? taken->writes().size() : 0});
            return silentBases.count(base) != 0 ? PortResult{PortCode::notFound} : PortResult{};
        };
        result.programPath = programPath;
        result.inGroupLp = [this] { return inGroupLp; };
        return result;
    }

    TempDir proc;
    TempDir sys; // the sysfs entries and the kernel's configuration
    // parport_pc as the kernel lists it, at the next system()
    bool parportDriverLoaded = true;
    std::map<std::string, int> ppdevErrno; // device path -> errno of its open; absent = opens
    // Devices whose claim finds the port held exclusively, as PpdevPort says it.
    std::set<std::string> heldExclusively;
    // Run at every open, before its outcome: a port that goes meanwhile.
    std::function<void()> duringOpen;
    bool inGroupLp = false; // the process is in group lp
    // The start-up step's result at every known base: 0 = granted; EPERM or
    // EACCES = no capability held; any other = the kernel refused with it.
    int directErrno = EPERM;
    std::string programPath = "/opt/trevask/bin/trevask";

    std::vector<std::string> ppdevOpens;
    std::vector<std::uint16_t> directOpens; // granted ports taken over
    std::set<std::uint16_t> silentBases;    // granted bases where no port answers
    struct Probe {
        std::uint16_t base;
        std::size_t wordsBefore; // written to the port taken over before the probe
        bool operator==(const Probe &) const = default;
    };
    std::vector<Probe> directProbes;
    std::map<std::string, FakeDevicePort *> opened; // by device path, or "direct"
};
