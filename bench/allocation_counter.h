#pragma once
// Counts every heap allocation this process makes (malloc, calloc, realloc,
// and so operator new), on every thread, so the benchmark can show that the
// tick path allocates nothing. The bench binary replaces the C library's
// entry points with counting ones that forward to glibc's own allocator.
//
// Thread safety: any thread (a relaxed atomic counter).

#include <cstdint>

std::uint64_t allocationsSoFar();
