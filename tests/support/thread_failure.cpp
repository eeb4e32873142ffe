// LD_PRELOAD=<this library> TREVASK_FAIL_THREAD=N PROGRAM: the N-th thread
// the process asks pthread_create for, counted from 1 across every library
// (the program's own, the toolkit's, the C++ runtime's), fails with EAGAIN
// as it does when the user's process limit is reached; every other call is
// the C library's own. For the tests that start the real program short of
// threads at each step of its start.

#include <dlfcn.h>
#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>

extern "C" int pthread_create(pthread_t *thread, const pthread_attr_t *attr, void *(*start)(void *), void *arg) {
    using Create = int (*)(pthread_t *, const pthread_attr_t *, void *(*)(void *), void *);
    static const auto real = reinterpret_cast<Create>(dlsym(RTLD_NEXT, "pthread_create"));
    static const long failing = [] {
        const char *number = std::getenv("TREVASK_FAIL_THREAD");
        return number != nullptr ? std::strtol(number, nullptr, 10) : 0L;
    }();
    static std::atomic<long> calls{0};
    if (++calls == failing || real == nullptr) return EAGAIN;
    return real(thread, attr, start, arg);
}
