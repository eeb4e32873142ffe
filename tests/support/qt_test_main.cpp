// GoogleTest entry point for tests that need a QApplication (widgets,
// timers that hand ticks to the event loop).
#include <QApplication>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

namespace {

// Qt keeps its per-user sockets and locks in XDG_RUNTIME_DIR and warns on
// stderr when there is none (root in a build, CI, a chroot, `su`). Only a
// directory that Qt itself would accept is kept: ours, mode 0700.
bool usableRuntimeDir(const char *path) {
    struct stat st {};
    return path != nullptr && *path != '\0' && ::stat(path, &st) == 0 && S_ISDIR(st.st_mode) &&
           st.st_uid == ::geteuid() && (st.st_mode & 0777) == 0700;
}

// A private runtime directory for this test process when the environment
// has no usable one, removed again when the tests end.
class PrivateRuntimeDir {
public:
    PrivateRuntimeDir() {
        if (usableRuntimeDir(std::getenv("XDG_RUNTIME_DIR"))) return;
        const char *tmp = std::getenv("TMPDIR");
        std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/trevask-test-XXXXXX";
        // mkdtemp makes it 0700, as Qt wants it.
        if (::mkdtemp(pattern.data()) == nullptr) return;
        path_ = pattern;
        ::setenv("XDG_RUNTIME_DIR", path_.c_str(), 1);
    }
    ~PrivateRuntimeDir() {
        if (path_.empty()) return;
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    PrivateRuntimeDir(const PrivateRuntimeDir &) = delete;
    PrivateRuntimeDir &operator=(const PrivateRuntimeDir &) = delete;

private:
    std::string path_;
};

} // namespace

int main(int argc, char **argv) {
    ::testing::InitGoogleTest(&argc, argv);
    // Test discovery at build time only lists the tests: no application,
    // no runtime directory, nothing on stderr.
    if (GTEST_FLAG_GET(list_tests)) return RUN_ALL_TESTS();

    const PrivateRuntimeDir runtimeDir;
    // Tests never need a display; a test binary run by hand has no ctest
    // environment, so the platform is chosen here too.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    // Nor the host's system bus: a RealtimeKit there would give a real-time
    // timer SCHED_RR on one machine and not on the next. The rtkit test
    // brings up a bus of its own and says so.
    if (qEnvironmentVariableIsEmpty("TREVASK_TEST_SYSTEM_BUS"))
        qputenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/trevask-test/system_bus_socket");
    int result = 0;
    {
        QApplication app(argc, argv);
        result = RUN_ALL_TESTS();
    }
    return result;
}
