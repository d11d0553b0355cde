// Counting replacements of the global operator new and delete, for the benchmarks that report
// heap allocations. Include it in exactly one source file of a benchmark program: it defines
// the replacements, which the whole program then uses. Every plain and array new counts one
// allocation and its size in bytes and takes the memory from malloc; every delete frees it.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>

namespace zembrica::bench {

inline std::atomic<uint64_t> g_allocations{0};
inline std::atomic<uint64_t> g_allocatedBytes{0};

// The allocations and the bytes asked for since the program started.
inline uint64_t allocationCount() { return g_allocations.load(std::memory_order_relaxed); }
inline uint64_t allocatedByteCount() { return g_allocatedBytes.load(std::memory_order_relaxed); }

inline void* countedAllocation(std::size_t size) {
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    g_allocatedBytes.fetch_add(size, std::memory_order_relaxed);
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}

}  // namespace zembrica::bench

// The replacements pair malloc with free; g++ cannot see that they replace the library's pair
// and warns about a mismatch wherever a deallocation is inlined.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

void* operator new(std::size_t size) { return zembrica::bench::countedAllocation(size); }
void* operator new[](std::size_t size) { return zembrica::bench::countedAllocation(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
