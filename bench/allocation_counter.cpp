#include "bench/allocation_counter.h"

#include <atomic>
#include <cstddef>

// glibc's allocator under its internal names: the counting entry points below
// forward to it, so free() and everything else stay glibc's own.
extern "C" void *__libc_malloc(std::size_t size);
extern "C" void *__libc_calloc(std::size_t count, std::size_t size);
extern "C" void *__libc_realloc(void *pointer, std::size_t size);

namespace {

// Constant-initialised, so counting works before any constructor has run.
constinit std::atomic<std::uint64_t> allocations{0};

} // namespace

extern "C" void *malloc(std::size_t size) {
    allocations.fetch_add(1, std::memory_order_relaxed);
    return __libc_malloc(size);
}

extern "C" void *calloc(std::size_t count, std::size_t size) {
    allocations.fetch_add(1, std::memory_order_relaxed);
    return __libc_calloc(count, size);
}

extern "C" void *realloc(void *pointer, std::size_t size) {
    allocations.fetch_add(1, std::memory_order_relaxed);
    return __libc_realloc(pointer, size);
}

std::uint64_t allocationsSoFar() { return allocations.load(std::memory_order_relaxed); }
