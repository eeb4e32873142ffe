// The other half of bus_address_test.sh: `listen PATH SECONDS` is the
// test's own system bus socket, which prints a line for every connection it
// accepts (and never answers); `ask` asks RealtimeKit once, as the timers
// do, and prints AT_SECURE and the outcome.

#include "timer/realtime_kit.h"

#include <poll.h>
#include <sys/auxv.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

int listenOn(const char *path, int seconds) {
    const int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un where{};
    where.sun_family = AF_UNIX;
    std::strncpy(where.sun_path, path, sizeof where.sun_path - 1);
    if (bind(listener, reinterpret_cast<sockaddr *>(&where), sizeof where) != 0 || listen(listener, 16) != 0) {
        std::perror("bus_address_probe: listen");
        return 1;
    }
    chmod(path, 0777); // the test user's to connect to
    std::printf("listening\n");
    std::fflush(stdout);
    std::vector<int> held; // never answered, never closed: a bus that hangs
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < giveUp) {
        pollfd p{listener, POLLIN, 0};
        if (poll(&p, 1, 100) <= 0) continue;
        const int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        held.push_back(fd);
        std::printf("connection\n");
        std::fflush(stdout);
    }
    return 0;
}

} // namespace

int main(int argc, char **argv) {
    if (argc == 4 && std::string(argv[1]) == "listen") return listenOn(argv[2], std::atoi(argv[3]));
    if (argc != 2 || std::string(argv[1]) != "ask") {
        std::fprintf(stderr, "usage: bus_address_probe listen PATH SECONDS | ask\n");
        return 2;
    }
    const realtime_kit::Answer answer = realtime_kit::makeThreadRealtime(gettid(), 10);
    std::printf("AT_SECURE %lu\noutcome %d\n", getauxval(AT_SECURE), static_cast<int>(answer.outcome));
    return 0;
}
