#include "zembricasql/csv/large_buffer.h"

#include <array>
#include <cstdint>
#include <mutex>
#include <new>

#if defined(ZB_LARGE_BUFFER_MAPPED)
#include <sys/mman.h>
#endif

namespace zembrica {

#if defined(ZB_LARGE_BUFFER_MAPPED)

namespace {

constexpr size_t kHugePage = size_t{2} << 20;
constexpr size_t kMappedFrom = size_t{1} << 20;

size_t roundUp(size_t n, size_t unit) { return (n + unit - 1) / unit * unit; }

// Mappings given back are kept for the next reader of the same sizes (one import after
// another), so that its first use of them costs no page faults and no kernel zeroing. A few
// mappings and 64 MiB at most stay mapped; a larger or surplus mapping is unmapped at once.
class releasedMappings {
public:
    void* take(size_t length) {
        std::lock_guard lock(m_mutex);
        for (slot& s : m_slots) {
            if (s.start != nullptr && s.length == length) {
                void* start = s.start;
                s = {};
                m_bytes -= length;
                return start;
            }
        }
        return nullptr;
    }

    bool keep(void* start, size_t length) {
        std::lock_guard lock(m_mutex);
        if (m_bytes + length > kMaxBytes) return false;
        for (slot& s : m_slots) {
            if (s.start == nullptr) {
                s = {start, length};
                m_bytes += length;
                return true;
            }
        }
        return false;
    }

private:
    static constexpr size_t kMaxBytes = size_t{64} << 20;
    struct slot {
        void* start = nullptr;
        size_t length = 0;
    };
    std::mutex m_mutex;
    std::array<slot, 4> m_slots{};
    size_t m_bytes = 0;
};

releasedMappings& released() {
    static releasedMappings* mappings = new releasedMappings();  // outlives every reader
    return *mappings;
}

}  // namespace

void* allocateLargeBuffer(size_t bytes) {
    if (bytes < kMappedFrom) return ::operator new(bytes);
    const size_t length = roundUp(bytes, kHugePage);
    if (void* kept = released().take(length)) return kept;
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
    const size_t length = roundUp(bytes, kHugePage);
    if (!released().keep(buffer, length)) ::munmap(buffer, length);
}

#else

void* allocateLargeBuffer(size_t bytes) { return ::operator new(bytes); }

void releaseLargeBuffer(void* buffer, size_t) noexcept { ::operator delete(buffer); }

#endif

}  // namespace zembrica
