#pragma once
// A device port that starts failing part-way, as a parallel port on a USB
// adapter or a docking station does when it is pulled: from a chosen write
// or read on, every write is lost and every read gives 0xFF with an error
// number the backend keeps and reports, the way a real backend must
// (PortBackend: never throws, never blocks, remembers the failure).
//
// Thread safety: one thread at a time, like every backend.

#include "controller/port_io.h"

#include <cerrno>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

struct FaultPlan {
    int writesBeforeFailing = -1; // -1: writes never fail
    int readsBeforeFailing = -1;  // -1: reads never fail
    int errnum = EIO;
    bool describesItsFailure = true; // false: a failing report that gives no reason (a careless backend)
};

// What reached the device while it still worked; outlives the port.
struct DeviceRecord {
    std::vector<std::uint16_t> wordsWritten;
    int writesLost = 0;
    int readsFailed = 0;
};

class FaultyPort final : public PortBackend {
public:
    FaultyPort(std::string device, FaultPlan plan, std::shared_ptr<DeviceRecord> record)
        : device_(std::move(device)), plan_(plan), record_(std::move(record)) {}

    void write16(std::uint16_t, std::uint16_t value) override {
        if (plan_.writesBeforeFailing >= 0 && writes_++ >= plan_.writesBeforeFailing) {
            failedErrno_ = plan_.errnum;
            failedOnWrite_ = true;
            ++record_->writesLost;
            return;
        }
        record_->wordsWritten.push_back(value);
    }

    std::uint8_t read8(std::uint16_t) override {
        if (plan_.readsBeforeFailing >= 0 && reads_++ >= plan_.readsBeforeFailing) {
            failedErrno_ = plan_.errnum;
            failedOnWrite_ = false;
            ++record_->readsFailed;
            return 0xFF;
        }
        return 0x78;
    }

    PortReport report(std::uint16_t) override {
        PortReport result;
        result.route = PortRoute::ppdev;
        result.device = device_;
        result.failing = failedErrno_ != 0;
        if (result.failing && plan_.describesItsFailure) {
            result.failure = PortResult::refusedWith(failedErrno_);
            result.failedOnWrite = failedOnWrite_;
        }
        return result;
    }

private:
    std::string device_;
    FaultPlan plan_;
    std::shared_ptr<DeviceRecord> record_;
    int writes_ = 0;
    int reads_ = 0;
    int failedErrno_ = 0;
    bool failedOnWrite_ = false;
};
