#pragma once
// A system bus as a desktop can present one when its dbus-daemon is in
// trouble, pointed at by DBUS_SYSTEM_BUS_ADDRESS for the fixture's lifetime:
//
//   Silent           accepts every connection and never answers (a hung or
//                    stopped dbus-daemon): the case that waits for ever
//   Refusing         a socket file nobody listens on (ECONNREFUSED at once)
//   Missing          no socket at all (ENOENT at once)
//   Slow             says nothing for `delayMs` after a connection, then
//                    answers as Erring does (a daemon busy starting up)
//   CutMidHandshake  hangs up halfway through its authentication answer
//   Garbage          authenticates, then sends bytes that are no D-Bus
//   Endless          answers Hello, then sends the same reply to it again
//                    and again without pause, from a send buffer of 8 MiB,
//                    and answers nothing else: faster than any reader
//   HugeLength       authenticates, then sends a header whose body length
//                    is near 4 GiB, and nothing more
//   WrongReplySerial answers Hello, then every call with a return for a
//                    serial that was never sent
//   Erring           answers Hello, then every call with AccessDenied,
//                    "Operation not permitted" (RealtimeKit's one refusal)
//
// Each connection is served by a thread of its own, all ended and joined by
// the destructor. `socketPath` (empty: a fresh directory of its own) lets a
// bus come back where another was, as a restarted daemon does.
//
// Thread safety: make and destroy on one thread; the serving threads are
// the fixture's own.

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

class FakeSystemBus {
public:
    enum class Kind {
        Silent,
        Refusing,
        Missing,
        Slow,
        CutMidHandshake,
        Garbage,
        Endless,
        HugeLength,
        WrongReplySerial,
        Erring
    };

    explicit FakeSystemBus(Kind kind, int delayMs = 0, std::string socketPath = {}) : kind_(kind), delayMs_(delayMs) {
        if (socketPath.empty()) {
            char pattern[] = "/tmp/trevask-bus-XXXXXX";
            if (mkdtemp(pattern) != nullptr) dir_ = pattern;
            path_ = dir_ + "/system_bus_socket";
        } else {
            path_ = std::move(socketPath);
        }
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
        if (bound_) acceptor_ = std::thread([this] { accept(); });
    }

    ~FakeSystemBus() {
        if (acceptor_.joinable()) {
            (void)!write(stop_[1], "x", 1);
            acceptor_.join();
        }
        // Unblocks a server inside send() or recv().
        for (int fd : accepted_) shutdown(fd, SHUT_RDWR);
        for (std::thread &t : servers_) t.join();
        for (int fd : accepted_) close(fd);
        for (int fd : {listener_, stop_[0], stop_[1]})
            if (fd >= 0) close(fd);
        unlink(path_.c_str());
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
    bool ready() const { return (!dir_.empty() || !path_.empty()) && (listener_ < 0 || bound_); }
    const std::string &socketPath() const { return path_; }
    // Connections accepted so far.
    int connections() const { return connections_; }

private:
    void accept() {
        for (;;) {
            pollfd fds[2] = {{listener_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
            if (poll(fds, 2, -1) < 0) continue;
            if (fds[1].revents != 0) return;
            const int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            ++connections_;
            accepted_.push_back(fd); // closed by the destructor only, after its server is joined
            if (kind_ != Kind::Silent) servers_.emplace_back([this, fd] { serve(fd); });
        }
    }

    // --- D-Bus messages as a bus writes them (little-endian)

    struct Writer {
        std::string out;
        void align(std::size_t to) { out.resize((out.size() + to - 1) / to * to, '\0'); }
        void u32(std::uint32_t v) {
            align(4);
            for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>(v >> (8 * i)));
        }
        void string(const std::string &s) {
            u32(static_cast<std::uint32_t>(s.size()));
            out += s;
            out.push_back('\0');
        }
        void field(char code, char type, const std::string &value) {
            align(8);
            out.push_back(code);
            out += std::string("\1") + type + std::string(1, '\0');
            if (type == 'u') {
                u32(static_cast<std::uint32_t>(std::stoul(value)));
            } else if (type == 'g') {
                out.push_back(static_cast<char>(value.size()));
                out += value;
                out.push_back('\0');
            } else {
                string(value);
            }
        }
    };

    // A method return (type 2) or error (type 3) to `replySerial` whose
    // body is the one string `text`.
    static std::string reply(char type, std::uint32_t replySerial, const std::string &errorName,
                             const std::string &text) {
        Writer w;
        w.out = std::string("l") + type + std::string("\1\1", 2);
        w.u32(0); // body length
        w.u32(1); // serial
        w.u32(0); // fields length
        w.field(5, 'u', std::to_string(replySerial));
        w.field(7, 's', "org.freedesktop.DBus");
        if (!errorName.empty()) w.field(4, 's', errorName);
        w.field(8, 'g', "s");
        const auto fields = static_cast<std::uint32_t>(w.out.size() - 16);
        w.align(8);
        const std::size_t body = w.out.size();
        w.string(text);
        const auto bodyLength = static_cast<std::uint32_t>(w.out.size() - body);
        for (int i = 0; i < 4; ++i) {
            w.out[4 + static_cast<std::size_t>(i)] = static_cast<char>(bodyLength >> (8 * i));
            w.out[12 + static_cast<std::size_t>(i)] = static_cast<char>(fields >> (8 * i));
        }
        return w.out;
    }

    static bool sendAll(int fd, const std::string &bytes) {
        std::size_t at = 0;
        while (at < bytes.size()) {
            const ssize_t n = send(fd, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
            if (n <= 0) return false;
            at += static_cast<std::size_t>(n);
        }
        return true;
    }

    // Reads into `in` until it holds `bytes` bytes; false at hang-up or stop.
    static bool readUpTo(int fd, std::string &in, std::size_t bytes) {
        char chunk[4096];
        while (in.size() < bytes) {
            const ssize_t n = recv(fd, chunk, sizeof chunk, 0);
            if (n <= 0) return false;
            in.append(chunk, static_cast<std::size_t>(n));
        }
        return true;
    }

    static std::uint32_t le32(const std::string &s, std::size_t at) {
        std::uint32_t v = 0;
        for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<std::uint8_t>(s[at + static_cast<std::size_t>(i)]);
        return v;
    }

    void serve(int fd) {
        if (kind_ == Kind::Slow) {
            pollfd stop{stop_[0], POLLIN, 0};
            if (poll(&stop, 1, delayMs_) != 0) return;
        }
        // Authentication: one answer per line, for clients that send their
        // uid with AUTH EXTERNAL and for those that send it in DATA.
        const std::string ok = "OK 0123456789abcdef0123456789abcdef\r\n";
        std::string in;
        for (;;) {
            std::size_t end;
            while ((end = in.find("\r\n")) == std::string::npos)
                if (!readUpTo(fd, in, in.size() + 1)) return;
            std::string line = in.substr(0, end);
            in.erase(0, end + 2);
            if (!line.empty() && line[0] == '\0') line.erase(0, 1);
            if (kind_ == Kind::CutMidHandshake) {
                (void)sendAll(fd, ok.substr(0, 10));
                shutdown(fd, SHUT_RDWR);
                return;
            }
            if (line.rfind("BEGIN", 0) == 0) break;
            if (line == "AUTH EXTERNAL")
                (void)sendAll(fd, "DATA\r\n");
            else if (line.rfind("AUTH EXTERNAL ", 0) == 0 || line.rfind("DATA", 0) == 0)
                (void)sendAll(fd, ok);
            else if (line == "NEGOTIATE_UNIX_FD")
                (void)sendAll(fd, "AGREE_UNIX_FD\r\n");
            else
                (void)sendAll(fd, "ERROR\r\n");
        }
        if (kind_ == Kind::Garbage) {
            (void)sendAll(fd, std::string(64, '\x7f') + "no D-Bus message at all\r\n");
            return;
        }
        if (kind_ == Kind::HugeLength) {
            std::string header("l\2\1\1\0\xff\xff\xff\1\0\0\0\x08\0\0\0", 16);
            (void)sendAll(fd, header);
            return;
        }
        bool helloAnswered = false;
        for (;;) {
            if (!readUpTo(fd, in, 16)) return;
            const std::size_t length = (16 + le32(in, 12) + 7) / 8 * 8 + le32(in, 4);
            if (length > (1u << 20) || !readUpTo(fd, in, length)) return;
            const std::uint32_t serial = le32(in, 8);
            in.erase(0, length);
            if (!helloAnswered) {
                helloAnswered = true;
                const std::string hello = reply(2, serial, {}, ":1.42");
                if (kind_ == Kind::Endless) {
                    flood(fd, hello);
                    return;
                }
                if (!sendAll(fd, hello)) return;
                continue;
            }
            const std::string answer =
                kind_ == Kind::WrongReplySerial
                    ? reply(2, serial + 1000, {}, "")
                    : reply(3, serial, "org.freedesktop.DBus.Error.AccessDenied", "Operation not permitted");
            if (!sendAll(fd, answer)) return;
        }
    }

    // As a server written in C outruns the reader: big writes from a big
    // send buffer, never a pause. Ends when the destructor shuts it down.
    static void flood(int fd, const std::string &message) {
        const int sendBuffer = 8 << 20;
        setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sendBuffer, sizeof sendBuffer);
        std::string many;
        while (many.size() < (64u << 10)) many += message;
        while (sendAll(fd, many)) {}
    }

    const Kind kind_;
    const int delayMs_;
    std::string dir_;
    std::string path_;
    std::optional<std::string> previous_;
    int listener_ = -1;
    bool bound_ = false;
    int stop_[2] = {-1, -1};
    std::atomic<int> connections_{0};
    std::vector<int> accepted_;        // the acceptor's, until it is joined
    std::vector<std::thread> servers_; // likewise
    std::thread acceptor_;
};
