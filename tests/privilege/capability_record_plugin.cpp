// A Qt platform plugin standing in for a local user's own code: once loaded
// into the program it copies the capability sets of the thread that loaded
// it (and of the whole process), with its ids, from /proc to the file named by
// TREVASK_CAPS_RECORD, then ends the program with kRecordedExit. Built only
// for the privilege test (privilege_test.sh), never installed.

#include <qpa/qplatformintegrationplugin.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include <sys/prctl.h>
#include <unistd.h>

namespace {

constexpr int kRecordedExit = 42;

// The capability sets, and who the process is: its ids, groups and
// no-new-privileges.
void copyCapabilityLines(const char *statusPath, const char *label, std::ofstream &out) {
    std::ifstream status(statusPath);
    for (std::string line; std::getline(status, line);)
        for (const char *key : {"Cap", "Uid:", "Gid:", "Groups:", "NoNewPrivs:"})
            if (line.rfind(key, 0) == 0) out << label << " " << line << "\n";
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
            // What a capability would let it do: read a file of another
            // user's that only that user may (CAP_DAC_OVERRIDE), get a
            // capability back into its sets.
            if (const char *secret = std::getenv("TREVASK_CAPS_SECRET")) {
                std::ifstream file(secret);
                out << "secret: " << (file ? "read" : "denied") << "\n";
            }
            out << "ambient raise: "
                << (::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_RAISE, 17, 0, 0) == 0 ? "raised" : "refused") << "\n";
            out << "loaded\n";
        }
        ::_exit(kRecordedExit);
    }
};

#include "capability_record_plugin.moc"
