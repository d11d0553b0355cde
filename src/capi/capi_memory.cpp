#include "capi/capi_memory.h"

#include <atomic>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#include "capi/capi_log.h"

namespace zembrica::capi {

namespace {

// The addresses handed out with their sizes: an open-addressing table with linear probing,
// so that entering and taking back an address allocates nothing (the slots grow by doubling,
// and a release closes its gap by moving later entries back instead of leaving a mark).
class HandedOutTable {
public:
    // Enters the address; throws std::bad_alloc when the slots cannot grow.
    void enter(const void* p, size_t size) {
        if (2 * (m_count + 1) > m_slots.size()) grow();
        size_t i = home(p);
        while (m_slots[i].address != nullptr) i = next(i);
        m_slots[i] = Slot{p, size};
        ++m_count;
    }
    // The index of the address's slot, or kNone.
    static constexpr size_t kNone = ~size_t{0};
    size_t find(const void* p) const {
        if (m_count == 0) return kNone;
        for (size_t i = home(p); m_slots[i].address != nullptr; i = next(i)) {
            if (m_slots[i].address == p) return i;
        }
        return kNone;
    }
    size_t sizeAt(size_t slot) const { return m_slots[slot].size; }
    // Empties the slot find gave.
    void eraseAt(size_t slot) {
        size_t gap = slot;
        // Every later entry of the run that may move into the gap (its home does not lie in the
        // stretch after the gap up to it) moves back, and its old slot becomes the gap.
        for (size_t i = next(gap); m_slots[i].address != nullptr; i = next(i)) {
            const size_t want = home(m_slots[i].address);
            const bool between = gap < i ? (want > gap && want <= i) : (want > gap || want <= i);
            if (!between) {
                m_slots[gap] = m_slots[i];
                gap = i;
            }
        }
        m_slots[gap] = Slot{};
        --m_count;
    }
    size_t count() const { return m_count; }

private:
    struct Slot {
        const void* address = nullptr;
        size_t size = 0;
    };

    size_t home(const void* p) const {
        // Fibonacci hashing of the address; malloc's alignment leaves the low bits zero.
        const uint64_t h = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(p)) * 0x9E3779B97F4A7C15ULL;
        return static_cast<size_t>(h >> m_shift);
    }
    size_t next(size_t i) const { return (i + 1) & (m_slots.size() - 1); }

    void grow() {
        std::vector<Slot> old(m_slots.empty() ? 64 : 2 * m_slots.size());
        old.swap(m_slots);
        m_shift = 64 - static_cast<unsigned>(std::countr_zero(m_slots.size()));
        m_count = 0;
        for (const Slot& slot : old) {
            if (slot.address != nullptr) enter(slot.address, slot.size);
        }
    }

    std::vector<Slot> m_slots;
    size_t m_count = 0;
    unsigned m_shift = 64;
};

// Guards the table for a few dozen instructions at a time (a probe, an entry or a removal,
// never an allocation but the table's rare doubling), once when a row is handed out and once
// when it is taken back: a flag taken with one atomic exchange costs a small part of a mutex's
// lock and unlock, and a thread that finds it taken gives up its time slice between tries.
class HandedOutLock {
public:
    void lock() noexcept {
        while (m_taken.exchange(true, std::memory_order_acquire)) {
            while (m_taken.load(std::memory_order_relaxed)) std::this_thread::yield();
        }
    }
    void unlock() noexcept { m_taken.store(false, std::memory_order_release); }

private:
    std::atomic<bool> m_taken{false};
};

HandedOutLock g_mutexHandedOut;
HandedOutTable g_mapHandedOut;

char* allocate(size_t size) {
    void* p = std::malloc(size == 0 ? 1 : size);
    if (p == nullptr) throw std::bad_alloc();
    try {
        std::lock_guard<HandedOutLock> lock(g_mutexHandedOut);
        g_mapHandedOut.enter(p, size);
    } catch (...) {
        std::free(p);
        throw;
    }
    return static_cast<char*>(p);
}

// Takes the address out of the registry; false when it was not there or is shorter than
// needed (then it stays).
bool takeBack(const void* p, int64_t needed, size_t& size) {
    std::lock_guard<HandedOutLock> lock(g_mutexHandedOut);
    const size_t slot = g_mapHandedOut.find(p);
    if (slot == HandedOutTable::kNone) return false;
    size = g_mapHandedOut.sizeAt(slot);
    if (needed > 0 && static_cast<uint64_t>(needed) > size) return false;
    g_mapHandedOut.eraseAt(slot);
    return true;
}

}  // namespace

char* handOutText(std::string_view text) {
    char* p = allocate(text.size() + 1);
    if (!text.empty()) std::memcpy(p, text.data(), text.size());
    p[text.size()] = '\0';
    return p;
}

char* handOutBytes(std::span<const uint8_t> bytes) {
    char* p = allocate(bytes.size());
    if (!bytes.empty()) std::memcpy(p, bytes.data(), bytes.size());
    return p;
}

Error handOutSizeError(std::string_view what, size_t size) {
    return Error::fromText(
        fmt::format("The {} of {} bytes is longer than the {} bytes the interface hands out", what, size,
                    kMaxHandedOutBytes));
}

void releaseHandedOut(uint64_t uLog, const void* p) {
    if (p == nullptr) return;
    size_t size = 0;
    if (!takeBack(p, 0, size)) {
        capiDebug(uLog, "goFreePointer refused p={}: not an address handed out by the interface, or released already",
                  p);
        return;
    }
    std::free(const_cast<void*>(p));
}

void copyAndRelease(uint64_t uLog, std::string_view function, int64_t nByteCount, const void* p, void* dest) {
    if (nByteCount < 0) {
        capiDebug(uLog, "{} refused pSource={} nByteCount={}: negative count", function, p, nByteCount);
        return;
    }
    if (nByteCount > 0 && dest == nullptr) {
        capiDebug(uLog, "{} refused pSource={} nByteCount={}: no destination", function, p, nByteCount);
        return;
    }
    size_t size = 0;
    if (!takeBack(p, nByteCount, size)) {
        capiDebug(uLog, "{} refused pSource={} nByteCount={}: not an address handed out, released already, or "
                        "longer than its {} bytes",
                  function, p, nByteCount, size);
        return;
    }
    if (nByteCount > 0 && dest != nullptr) std::memcpy(dest, p, static_cast<size_t>(nByteCount));
    std::free(const_cast<void*>(p));
}

bool isHandedOut(const void* p) {
    std::lock_guard<HandedOutLock> lock(g_mutexHandedOut);
    return g_mapHandedOut.find(p) != HandedOutTable::kNone;
}

void setErrorText(char** ppcError, std::string_view text) {
    if (ppcError == nullptr) return;
    *ppcError = nullptr;
    try {
        *ppcError = handOutText(text);
    } catch (...) {
        *ppcError = nullptr;
    }
}

void setError(char** ppcError, const Error& error) {
    if (ppcError == nullptr) return;
    if (!error) {
        *ppcError = nullptr;
        return;
    }
    setErrorText(ppcError, error.text());
}

}  // namespace zembrica::capi
