// A Qt platform plugin standing in for a local user's own code: once loaded
// into the program it copies the capability sets of the thread that loaded
// it (and of the whole process) from /proc to the file named by
// TREVASK_CAPS_RECORD, then ends the program with kRecordedExit. Built only
// for the privilege test (privilege_test.sh), never installed.

#include <qpa/qplatformintegrationplugin.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include <unistd.h>

namespace {

constexpr int kRecordedExit = 42;

void copyCapabilityLines(const char *statusPath, const char *label, std::ofstream &out) {
    std::ifstream status(statusPath);
    for (std::string line; std::getline(status, line);)
        if (line.rfind("Cap", 0) == 0) out << label << " " << line << "\n";
}

} // namespace

class CapabilityRecordPlugin : public QPlatformIntegrationPlugin {
    Q_OBJECT
    Q_PLUGIN_METADATA(IID QPlatformIntegrationFactoryInterface_iid FILE "capability_record.json")

public:
    QPlatformIntegration *create(const QString &, const QStringList &) override {
        const char *path = std::getenv("TREVASK_CAPS_RECORD");
        if (path != nullptr) {
            std::ofstream out(path);
            copyCapabilityLines("/proc/thread-self/status", "thread", out);
            copyCapabilityLines("/proc/self/status", "process", out);
            out << "loaded\n";
        }
        ::_exit(kRecordedExit);
    }
};

#include "capability_record_plugin.moc"
