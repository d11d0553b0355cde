#include "zembricasql/csv/large_buffer.h"

#include <cstdint>
#include <new>

#if defined(__linux__)
#include <sys/mman.h>
#define ZB_LARGE_BUFFER_MAPPED 1
#endif
#if defined(__SANITIZE_ADDRESS__)
#undef ZB_LARGE_BUFFER_MAPPED
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#undef ZB_LARGE_BUFFER_MAPPED
#endif
#endif

namespace zembrica {

#if defined(ZB_LARGE_BUFFER_MAPPED)

namespace {

constexpr size_t kHugePage = size_t{2} << 20;
constexpr size_t kMappedFrom = size_t{1} << 20;

size_t roundUp(size_t n, size_t unit) { return (n + unit - 1) / unit * unit; }

}  // namespace

void* allocateLargeBuffer(size_t bytes) {
    if (bytes < kMappedFrom) return ::operator new(bytes);
    const size_t length = roundUp(bytes, kHugePage);
    // One huge page more than needed, then the parts before and after the aligned span are
    // given back.
    void* raw = ::mmap(nullptr, length + kHugePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (raw == MAP_FAILED) throw std::bad_alloc();
    const auto start = reinterpret_cast<uintptr_t>(raw);
    const uintptr_t aligned = roundUp(start, kHugePage);
    if (aligned > start) ::munmap(raw, aligned - start);
    const uintptr_t end = start + length + kHugePage;
    if (end > aligned + length) ::munmap(reinterpret_cast<void*>(aligned + length), end - (aligned + length));
    // A hint: where huge pages are not offered the span keeps ordinary pages.
    ::madvise(reinterpret_cast<void*>(aligned), length, MADV_HUGEPAGE);
    return reinterpret_cast<void*>(aligned);
}

void releaseLargeBuffer(void* buffer, size_t bytes) noexcept {
    if (buffer == nullptr) return;
    if (bytes < kMappedFrom) {
        ::operator delete(buffer);
        return;
    }
    ::munmap(buffer, roundUp(bytes, kHugePage));
}

#else

void* allocateLargeBuffer(size_t bytes) { return ::operator new(bytes); }

void releaseLargeBuffer(void* buffer, size_t) noexcept { ::operator delete(buffer); }

#endif

}  // namespace zembrica
