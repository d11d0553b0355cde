// Per-context pools of large buffers and the process-wide slots of small ones. The loans of
// large buffers are kept in one process-wide table under a lock, since a buffer comes back
// through the release call, which knows no context; the release of a buffer that is not on
// loan costs one atomic load while nothing is on loan. A small buffer is a slot of one static
// block, known by its address, and its loan is one flag: taking and returning it need no
// lock.
#include "zbgss/buffer_pool.h"

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <unordered_map>
#include <vector>

#include <openssl/crypto.h>

struct gssp_buffer_pool {
    struct Idle {
        void* value;
        size_t capacity;
    };
    std::vector<Idle> idle;
    size_t onLoan = 0;
    bool deleted = false;
};

namespace {

// A wrap and an unwrap buffer in flight at once is what one connection needs.
constexpr size_t kIdlePerPool = 2;
// Capacities are rounded up so that a token and the message it carries fit the same buffer.
constexpr size_t kGranule = 64 * 1024;

struct Loan {
    gssp_buffer_pool* pool;
    size_t capacity;
    size_t used;  // bytes that may hold a secret: wiped at the return
};

std::mutex g_poolMutex;
std::atomic<size_t> g_loanCount{0};

// Never destroyed: a buffer may come back while the program's static objects are torn down.
std::unordered_map<void*, Loan>& loans() {
    static auto* const table = new std::unordered_map<void*, Loan>();
    return *table;
}

// The slots of small buffers. A slot is on loan while its flag is set; g_slotSecret holds the
// bytes of a slot on loan that may hold a secret, wiped at its return. Taking a slot is one
// exchange on its flag; giving it back, by its one holder, a plain store. The block is static:
// its pages are touched only by the slots in use, and nothing is left to free at exit.
struct alignas(64) Slot {
    uint8_t bytes[GSSP_SLOT_SIZE];
};
Slot g_slots[GSSP_SLOT_COUNT];
std::atomic<bool> g_slotBusy[GSSP_SLOT_COUNT];
std::atomic<size_t> g_slotSecret[GSSP_SLOT_COUNT];

// The slot that `value` lies in, or GSSP_SLOT_COUNT when it is none. Compared as integers:
// the released pointer may belong to any other allocation.
size_t slotOf(const void* value) {
    const auto offset = reinterpret_cast<uintptr_t>(value) - reinterpret_cast<uintptr_t>(&g_slots[0]);
    return offset < sizeof g_slots ? offset / sizeof(Slot) : GSSP_SLOT_COUNT;
}

void* takeSlot(size_t size) {
    for (size_t slot = 0; slot < GSSP_SLOT_COUNT; ++slot) {
        if (!g_slotBusy[slot].load(std::memory_order_relaxed) &&
            !g_slotBusy[slot].exchange(true, std::memory_order_acquire)) {
            g_slotSecret[slot].store(size, std::memory_order_relaxed);
            return g_slots[slot].bytes;
        }
    }
    return nullptr;
}

void giveBackSlot(size_t slot) {
    // The wipe comes before the slot is marked free, so no new loan sees the old bytes.
    explicit_bzero(g_slots[slot].bytes, g_slotSecret[slot].load(std::memory_order_relaxed));
    g_slotBusy[slot].store(false, std::memory_order_release);
}

void freeIdle(gssp_buffer_pool* pool) {
    for (const gssp_buffer_pool::Idle& idle : pool->idle) {
        std::free(idle.value);
    }
    pool->idle.clear();
}

}  // namespace

gssp_buffer_pool* gssp_pool_create() { return new (std::nothrow) gssp_buffer_pool(); }

void gssp_pool_delete(gssp_buffer_pool* pool) {
    if (pool == nullptr) {
        return;
    }
    std::lock_guard lock(g_poolMutex);
    freeIdle(pool);
    if (pool->onLoan == 0) {
        delete pool;
    } else {
        pool->deleted = true;
    }
}

void* gssp_pool_take(gssp_buffer_pool* pool, size_t size) {
    if (size <= GSSP_SLOT_SIZE) {
        if (void* slot = takeSlot(size); slot != nullptr) {
            return slot;
        }
    }
    if (pool == nullptr || size < GSSP_POOL_MIN_SIZE) {
        return std::malloc(size == 0 ? 1 : size);
    }
    try {
        std::lock_guard lock(g_poolMutex);
        // The smallest idle buffer that is large enough.
        size_t best = pool->idle.size();
        for (size_t i = 0; i < pool->idle.size(); ++i) {
            if (pool->idle[i].capacity >= size &&
                (best == pool->idle.size() || pool->idle[i].capacity < pool->idle[best].capacity)) {
                best = i;
            }
        }
        void* value = nullptr;
        size_t capacity = 0;
        if (best < pool->idle.size()) {
            value = pool->idle[best].value;
            capacity = pool->idle[best].capacity;
            pool->idle.erase(pool->idle.begin() + static_cast<std::ptrdiff_t>(best));
        } else {
            capacity = (size + kGranule - 1) / kGranule * kGranule;
            value = std::malloc(capacity);
            if (value == nullptr) {
                return nullptr;
            }
        }
        loans().emplace(value, Loan{pool, capacity, size});
        g_loanCount.fetch_add(1, std::memory_order_release);
        ++pool->onLoan;
        return value;
    } catch (const std::exception&) {
        // No room to record the loan: a plain allocation serves.
        return std::malloc(size);
    }
}

void gssp_pool_mark_public(void* value) {
    if (const size_t slot = slotOf(value); slot < GSSP_SLOT_COUNT) {
        g_slotSecret[slot].store(0, std::memory_order_relaxed);
        return;
    }
    if (value == nullptr || g_loanCount.load(std::memory_order_acquire) == 0) {
        return;
    }
    std::lock_guard lock(g_poolMutex);
    const auto found = loans().find(value);
    if (found != loans().end()) {
        found->second.used = 0;
    }
}

bool gssp_pool_give_back(void* value) {
    if (const size_t slot = slotOf(value); slot < GSSP_SLOT_COUNT) {
        giveBackSlot(slot);
        return true;
    }
    if (value == nullptr || g_loanCount.load(std::memory_order_acquire) == 0) {
        return false;
    }
    Loan loan{};
    {
        std::lock_guard lock(g_poolMutex);
        const auto found = loans().find(value);
        if (found == loans().end()) {
            return false;
        }
        loan = found->second;
        loans().erase(found);
        g_loanCount.fetch_sub(1, std::memory_order_release);
    }
    // Outside the lock: other connections need not wait for this wipe. explicit_bzero is the
    // C library's vectorised memset behind a barrier the compiler keeps; for megabytes it is
    // several times faster than OPENSSL_cleanse, which stores eight bytes at a time.
    explicit_bzero(value, loan.used);
    std::lock_guard lock(g_poolMutex);
    gssp_buffer_pool* pool = loan.pool;
    --pool->onLoan;
    if (!pool->deleted && pool->idle.size() < kIdlePerPool) {
        try {
            pool->idle.push_back({value, loan.capacity});
            return true;
        } catch (const std::exception&) {
            // No room in the idle list: freed below.
        }
    }
    std::free(value);
    if (pool->deleted && pool->onLoan == 0) {
        delete pool;
    }
    return true;
}

void gssp_pool_discard(void* value, size_t size) {
    if (value == nullptr || gssp_pool_give_back(value)) {
        return;
    }
    OPENSSL_cleanse(value, size);
    std::free(value);
}
