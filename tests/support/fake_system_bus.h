#pragma once
// A system bus as a desktop can present one when its dbus-daemon is in
// trouble, pointed at by DBUS_SYSTEM_BUS_ADDRESS for the fixture's lifetime:
//
//   Silent   a socket that accepts every connection and never answers (a
//            hung or stopped dbus-daemon): the case that waits for ever
//   Refusing a socket file nobody listens on (ECONNREFUSED at once)
//   Missing  no socket at all (ENOENT at once)
//
// Thread safety: make and destroy on one thread; the silent listener's
// thread is its own.

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

class FakeSystemBus {
public:
    enum class Kind { Silent, Refusing, Missing };

    explicit FakeSystemBus(Kind kind) {
        char pattern[] = "/tmp/trevask-bus-XXXXXX";
        if (mkdtemp(pattern) != nullptr) dir_ = pattern;
        path_ = dir_ + "/system_bus_socket";
        if (const char *was = std::getenv("DBUS_SYSTEM_BUS_ADDRESS")) previous_ = was;
        setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + path_).c_str(), 1);
        if (kind == Kind::Missing) return;
        listener_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un where{};
        where.sun_family = AF_UNIX;
        std::strncpy(where.sun_path, path_.c_str(), sizeof where.sun_path - 1);
        bound_ = bind(listener_, reinterpret_cast<sockaddr *>(&where), sizeof where) == 0;
        if (kind == Kind::Refusing) {
            // Bound, never listening: a connect is refused, as to a socket
            // whose daemon died and left its file.
            return;
        }
        bound_ = bound_ && listen(listener_, 16) == 0 && pipe2(stop_, O_CLOEXEC) == 0;
        if (bound_) acceptor_ = std::thread([this] { acceptAndStaySilent(); });
    }

    ~FakeSystemBus() {
        if (acceptor_.joinable()) {
            (void)!write(stop_[1], "x", 1);
            acceptor_.join();
        }
        for (int fd : accepted_) close(fd);
        for (int fd : {listener_, stop_[0], stop_[1]})
            if (fd >= 0) close(fd);
        if (previous_)
            setenv("DBUS_SYSTEM_BUS_ADDRESS", previous_->c_str(), 1);
        else
            unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
        std::error_code ignored;
        if (!dir_.empty()) std::filesystem::remove_all(dir_, ignored);
    }
    FakeSystemBus(const FakeSystemBus &) = delete;
    FakeSystemBus &operator=(const FakeSystemBus &) = delete;

    // Whether the socket was made as its kind wants (Missing: always).
    bool ready() const { return !dir_.empty() && (listener_ < 0 || bound_); }

private:
    void acceptAndStaySilent() {
        for (;;) {
            pollfd fds[2] = {{listener_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
            if (poll(fds, 2, -1) < 0) continue;
            if (fds[1].revents != 0) return;
            const int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd >= 0) accepted_.push_back(fd); // held open, read from never, written to never
        }
    }

    std::string dir_;
    std::string path_;
    std::optional<std::string> previous_;
    int listener_ = -1;
    bool bound_ = false;
    int stop_[2] = {-1, -1};
    std::vector<int> accepted_; // the acceptor's, until it is joined
    std::thread acceptor_;
};
