// Memory for a reader's large, long-lived buffers (a segment's block and its field list).
// Requests of 1 MiB and more are mapped on their own, aligned to 2 MiB and marked for huge
// pages where the system offers them: the first write to each fresh 4 KiB page costs a page
// fault, which on some virtual machines takes tens of microseconds, far more than reading the
// page's bytes; one huge page takes the place of 512 such faults. Smaller requests, systems
// without the mapping calls and sanitizer builds (whose checks need the ordinary heap) use
// operator new. Allocation failure throws std::bad_alloc, as the ordinary allocator does.
// Mappings given back are kept for the next request of the same rounded size (a few, 64 MiB
// at most), so that one import after another does not fault and zero them in again.
#pragma once

#include <cstddef>

#if defined(__linux__)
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

void* allocateLargeBuffer(size_t bytes);
void releaseLargeBuffer(void* buffer, size_t bytes) noexcept;

template <class T>
struct largeBufferAllocator {
    using value_type = T;

    largeBufferAllocator() = default;
    template <class U>
    largeBufferAllocator(const largeBufferAllocator<U>&) noexcept {}

    T* allocate(size_t count) { return static_cast<T*>(allocateLargeBuffer(count * sizeof(T))); }
    void deallocate(T* buffer, size_t count) noexcept { releaseLargeBuffer(buffer, count * sizeof(T)); }

    template <class U>
    bool operator==(const largeBufferAllocator<U>&) const noexcept {
        return true;
    }
};

}  // namespace zembrica
