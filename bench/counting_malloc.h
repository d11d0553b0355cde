// A counting replacement of malloc, for the benchmarks that report every heap allocation of a
// path, including the memory a library hands out with malloc (operator new, when replaced by
// counting_new.h, allocates through malloc too and is then counted here as well). Include it
// in exactly one source file of a benchmark program. It needs the C library's own entry
// __libc_malloc (glibc) and stays out of sanitizer builds, whose allocator must keep every
// call; where it is not available, mallocCountingWorks() answers false.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define ZB_BENCH_COUNT_MALLOC 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
#define ZB_BENCH_COUNT_MALLOC 0
#endif
#endif
#if !defined(ZB_BENCH_COUNT_MALLOC) && defined(__GLIBC__)
#define ZB_BENCH_COUNT_MALLOC 1
#endif
#if !defined(ZB_BENCH_COUNT_MALLOC)
#define ZB_BENCH_COUNT_MALLOC 0
#endif

namespace zembrica::bench {

inline std::atomic<uint64_t> g_mallocs{0};

inline constexpr bool mallocCountingWorks() { return ZB_BENCH_COUNT_MALLOC != 0; }
// The malloc calls since the program started (0 where they are not counted).
inline uint64_t mallocCount() { return g_mallocs.load(std::memory_order_relaxed); }

}  // namespace zembrica::bench

#if ZB_BENCH_COUNT_MALLOC
extern "C" void* __libc_malloc(std::size_t size) noexcept;

// Every module of the program that calls malloc reaches this definition; free, calloc and
// realloc stay the C library's, which own the same heap.
extern "C" void* malloc(std::size_t size) noexcept {
    zembrica::bench::g_mallocs.fetch_add(1, std::memory_order_relaxed);
    return __libc_malloc(size);
}
#endif
