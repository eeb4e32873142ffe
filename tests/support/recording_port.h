#pragma once
// A port for tests: records every access in order, answers reads with a
// settable status byte. The log is shared so a test can still read it after
// the window that owned the port is gone.

#include "controller/port_io.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

struct PortAccess {
    enum Kind { Write, Read } kind;
    std::uint16_t port;
    std::uint16_t value; // the word written, or the byte returned
    bool operator==(const PortAccess &) const = default;
};

struct PortLog {
    std::vector<PortAccess> accesses;
    std::uint8_t status = 0x78;
    bool portDestroyed = false;
    std::optional<PortReport> report;      // what report() says; the default if unset
    std::optional<StepEdge> stepEdgeGiven; // the last setStepEdge()

    std::vector<PortAccess> writes() const {
        std::vector<PortAccess> out;
        for (const PortAccess &a : accesses)
            if (a.kind == PortAccess::Write) out.push_back(a);
        return out;
    }
    std::vector<std::uint16_t> wordsWritten() const {
        std::vector<std::uint16_t> out;
        for (const PortAccess &a : writes()) out.push_back(a.value);
        return out;
    }
};

class RecordingPort final : public PortBackend {
public:
    explicit RecordingPort(std::shared_ptr<PortLog> log) : log_(std::move(log)) {}
    ~RecordingPort() override { log_->portDestroyed = true; }

    void write16(std::uint16_t port, std::uint16_t value) override {
        log_->accesses.push_back({PortAccess::Write, port, value});
    }
    std::uint8_t read8(std::uint16_t port) override {
        log_->accesses.push_back({PortAccess::Read, port, log_->status});
        return log_->status;
    }
    PortReport report(std::uint16_t base) override { return log_->report ? *log_->report : PortBackend::report(base); }
    void setStepEdge(StepEdge edge) override { log_->stepEdgeGiven = edge; }

private:
    std::shared_ptr<PortLog> log_;
};
