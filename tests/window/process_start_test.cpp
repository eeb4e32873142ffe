// The session bus where there is none: which environments get the
// autolaunch turned off, judged by what DBUS_SESSION_BUS_ADDRESS holds
// afterwards. The rest of the process start is tested on the real binary
// (program_start_test.sh).

#include "window/process_start.h"

#include "tests/support/fake_port_system.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

// Keeps an unset variable (nullopt) apart from one set to the empty string, since the rows below
// expect different results for the two. The value is copied because a later setenv or unsetenv may
// invalidate getenv's pointer.
std::optional<std::string> environment(const char *name) {
    const char *value = std::getenv(name);
    return value == nullptr ? std::nullopt : std::optional<std::string>(value);
}

// Takes what environment() returns, so a saved state can be put back exactly: nullopt removes the
// variable, while an empty string leaves it set but empty.
void setEnvironment(const char *name, const std::optional<std::string> &value) {
    if (value)
        ::setenv(name, value->c_str(), 1);
    else
        ::unsetenv(name);
}

// A listening socket at `path`, as a session bus's; closed when destroyed.
class BusSocket {
public:
    explicit BusSocket(const std::string &path) : fd_(::socket(AF_UNIX, SOCK_STREAM, 0)) {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // copy() adds no terminator; the zeroed struct and the byte held back supply it.
        path.copy(address.sun_path, sizeof address.sun_path - 1);
        // bind() creates the socket file at the path. If socket() failed, bind() is skipped and
        // bound() stays false.
        bound_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0;
    }
    ~BusSocket() {
        // Closing the descriptor does not remove the socket file from its directory.
        if (fd_ >= 0) ::close(fd_);
    }
    // A copy would close the same descriptor a second time.
    BusSocket(const BusSocket &) = delete;
    BusSocket &operator=(const BusSocket &) = delete;
    bool bound() const { return bound_; }

private:
    int fd_;
    bool bound_ = false;
};

TEST(SessionBus, AutolaunchIsTurnedOffOnlyWhereNoBusCanBeReached) {
    const auto savedAddress = environment("DBUS_SESSION_BUS_ADDRESS");
    const auto savedRuntime = environment("XDG_RUNTIME_DIR");

    TempDir runtime;
    const std::string dir = runtime.path().string();
    // Declared before the sockets, so the directories outlive them.
    TempDir withFile, withLink, withSocket, withForeignSocket;
    withFile.write("bus", "not a socket\n");
    BusSocket socket(withSocket.path().string() + "/bus");
    // The fatal assertions all come before the environment is changed, so an early return leaves
    // nothing to restore.
    ASSERT_TRUE(socket.bound());
    ASSERT_EQ(::symlink((withSocket.path() / "bus").c_str(), (withLink.path() / "bus").c_str()), 0);
    BusSocket foreign(withForeignSocket.path().string() + "/bus");
    ASSERT_TRUE(foreign.bound());
    // Giving a file to another user takes root; otherwise chown is not tried and the row for it is
    // left out.
    const bool canGiveAway = ::geteuid() == 0 && ::chown((withForeignSocket.path() / "bus").c_str(), 65534, 65534) == 0;

    struct Row {
        const char *name;
        std::optional<std::string> address; // before
        std::optional<std::string> runtimeDir;
        std::optional<std::string> after; // what the address is then
    };
    std::vector<Row> rows = {
        {"an address set", "unix:path=/run/user/1000/bus", dir, "unix:path=/run/user/1000/bus"},
        {"an address set to nothing", "", std::nullopt, ""},
        {"no address and no runtime directory", std::nullopt, std::nullopt, "disabled:"},
        {"no address, an empty runtime directory name", std::nullopt, "", "disabled:"},
        {"no address and no bus in the runtime directory", std::nullopt, dir, "disabled:"},
        {"no address, a file where the bus would be", std::nullopt, withFile.path().string(), "disabled:"},
        {"no address, a link to a bus socket", std::nullopt, withLink.path().string(), "disabled:"},
        // libdbus connects there by itself.
        {"no address, this user's bus socket", std::nullopt, withSocket.path().string(), std::nullopt},
    };
    if (canGiveAway)
        rows.push_back(
            {"no address, another user's bus socket", std::nullopt, withForeignSocket.path().string(), "disabled:"});

    for (const Row &row : rows) {
        // Both variables are set anew for each row, so a "disabled:" left by the previous call
        // cannot leak into the next.
        setEnvironment("DBUS_SESSION_BUS_ADDRESS", row.address);
        setEnvironment("XDG_RUNTIME_DIR", row.runtimeDir);
        const bool set = turnSessionBusAutolaunchOff();
        EXPECT_EQ(environment("DBUS_SESSION_BUS_ADDRESS"), row.after) << row.name;
        // Tests presence, not content: true is expected only if the address was unset before and
        // is set after. An empty address counts as set, so that row expects false, as does this
        // user's own socket, where the address stays unset.
        EXPECT_EQ(set, !row.address && row.after) << row.name;
    }
    // Reached even when a row fails, because EXPECT_EQ does not leave the test.
    setEnvironment("DBUS_SESSION_BUS_ADDRESS", savedAddress);
    setEnvironment("XDG_RUNTIME_DIR", savedRuntime);
}

} // namespace
