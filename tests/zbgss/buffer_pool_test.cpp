// Pools of large buffers: a buffer released through the release calls comes back to the pool
// that lent it, wiped, and is lent again; buffers between the slot size and the pool size,
// and buffers of a deleted pool, are plain allocations that the release frees. Small buffers
// come from the shared slots: wiped at their return unless declared public, lent to one
// holder at a time, and plain allocations once every slot is on loan.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "zbgss/buffer_pool.h"
#include "zbgss/gssp_helpers.h"

namespace {

constexpr size_t kLarge = 2 * 1024 * 1024;

zbgss_buffer_desc lend(gssp_buffer_pool* pool, size_t size, uint8_t fill) {
    void* value = gssp_pool_take(pool, size);
    EXPECT_NE(value, nullptr);
    std::memset(value, fill, size);
    return {size, value};
}

bool allZero(const void* value, size_t size) {
    const auto* bytes = static_cast<const uint8_t*>(value);
    for (size_t i = 0; i < size; ++i) {
        if (bytes[i] != 0) return false;
    }
    return true;
}

TEST(BufferPool, ReleasedBufferIsWipedAndLentAgain) {
    gssp_buffer_pool* pool = gssp_pool_create();
    ASSERT_NE(pool, nullptr);
    for (auto release : {gssp_release_buffer, gssp_release_secure_buffer}) {
        zbgss_buffer_desc first = lend(pool, kLarge, 0xA5);
        void* const address = first.value;
        release(nullptr, &first);
        EXPECT_EQ(first.value, nullptr);
        // A slightly different size (a token and the message it carries) fits the same buffer.
        void* again = gssp_pool_take(pool, kLarge - 100);
        EXPECT_EQ(again, address);
        EXPECT_TRUE(allZero(again, kLarge)) << "the secret bytes were wiped at the return";
        zbgss_buffer_desc back{kLarge - 100, again};
        gssp_release_buffer(nullptr, &back);
    }
    gssp_pool_delete(pool);
}

TEST(BufferPool, SmallBuffersAndBuffersWithoutAPoolAreNotLent) {
    gssp_buffer_pool* pool = gssp_pool_create();
    void* small = gssp_pool_take(pool, GSSP_POOL_MIN_SIZE - 1);
    EXPECT_FALSE(gssp_pool_give_back(small));
    zbgss_buffer_desc smallBuffer{GSSP_POOL_MIN_SIZE - 1, small};
    gssp_release_buffer(nullptr, &smallBuffer);
    void* plain = gssp_pool_take(nullptr, kLarge);
    EXPECT_FALSE(gssp_pool_give_back(plain));
    gssp_pool_discard(plain, kLarge);
    gssp_pool_delete(pool);
}

TEST(BufferPool, AtMostTwoIdleBuffersAndLoansOutliveTheirPool) {
    gssp_buffer_pool* pool = gssp_pool_create();
    std::vector<zbgss_buffer_desc> lent;
    for (int i = 0; i < 3; ++i) lent.push_back(lend(pool, GSSP_POOL_MIN_SIZE, static_cast<uint8_t>(i + 1)));
    std::vector<void*> addresses;
    for (zbgss_buffer_desc& buffer : lent) {
        addresses.push_back(buffer.value);
        gssp_release_buffer(nullptr, &buffer);
    }
    // Two came back into the pool, the third was freed.
    void* a = gssp_pool_take(pool, GSSP_POOL_MIN_SIZE);
    void* b = gssp_pool_take(pool, GSSP_POOL_MIN_SIZE);
    EXPECT_EQ(a, addresses[0]);
    EXPECT_EQ(b, addresses[1]);
    // Deleting the pool while both are out: their release frees them (the sanitized build
    // sees a leak or a double free otherwise).
    gssp_pool_delete(pool);
    EXPECT_TRUE(gssp_pool_give_back(a));
    gssp_pool_discard(b, GSSP_POOL_MIN_SIZE);
}

TEST(BufferSlots, ReturnWipesWhatMayBeSecretAndKeepsWhatIsPublic) {
    for (const bool declaredPublic : {false, true}) {
        SCOPED_TRACE(declaredPublic);
        zbgss_buffer_desc buffer = lend(nullptr, 1100, 0xA5);
        void* const address = buffer.value;
        if (declaredPublic) gssp_pool_mark_public(address);
        gssp_release_buffer(nullptr, &buffer);
        // The slot just returned is the first free one again.
        void* again = gssp_pool_take(nullptr, GSSP_SLOT_SIZE);
        ASSERT_EQ(again, address);
        EXPECT_EQ(allZero(again, 1100), !declaredPublic);
        zbgss_buffer_desc back{GSSP_SLOT_SIZE, again};
        gssp_release_secure_buffer(nullptr, &back);
    }
}

TEST(BufferSlots, TheAllocatorsFreeCallsGiveLentBuffersBack) {
    // An output freed with the allocator's own calls instead of the release calls (as an
    // adapter does with the output of a refused message) goes back to its lender, wiped.
    using Free = void (*)(void*, size_t);
    const Free frees[] = {[](void* value, size_t) { zbgss_free(value); },
                          [](void* value, size_t size) { zbgss_secure_free(value, size); }};
    gssp_buffer_pool* pool = gssp_pool_create();
    for (const Free release : frees) {
        for (const size_t size : {size_t{100}, kLarge}) {
            SCOPED_TRACE(size);
            zbgss_buffer_desc lent = lend(pool, size, 0xA5);
            release(lent.value, lent.length);
            void* again = gssp_pool_take(pool, size);
            EXPECT_EQ(again, lent.value);
            EXPECT_TRUE(allZero(again, size));
            gssp_pool_discard(again, size);
        }
    }
    gssp_pool_delete(pool);
}

TEST(BufferSlots, EveryLoanIsHeldOnceAndReleasedBuffersBeyondTheSlotsAreFreed) {
    // More holders than slots: some take plain allocations, which the release must free (the
    // sanitized build sees a leak or a bad free otherwise). Each holder fills the buffers it
    // takes with its own byte and hands them over, through a shared mailbox, to whichever
    // thread releases them; a buffer lent twice would show two fills.
    constexpr int kThreads = 6;
    constexpr int kRounds = 20000;
    constexpr size_t kHeld = 3;
    std::mutex mailboxLock;
    std::vector<zbgss_buffer_desc> mailbox;
    std::atomic<int> damaged{0};
    const auto uniform = [](const zbgss_buffer_desc& buffer) {
        const auto* bytes = static_cast<const uint8_t*>(buffer.value);
        return std::all_of(bytes, bytes + buffer.length, [&](uint8_t b) { return b == bytes[0]; });
    };
    const auto holder = [&](int id) {
        for (int round = 0; round < kRounds; ++round) {
            std::vector<zbgss_buffer_desc> taken;
            for (size_t i = 0; i < kHeld; ++i) {
                const size_t size = 1 + static_cast<size_t>(round * 131 + id * 17 + static_cast<int>(i)) % GSSP_SLOT_SIZE;
                taken.push_back({size, gssp_pool_take(nullptr, size)});
                std::memset(taken.back().value, id + 1, size);
            }
            std::vector<zbgss_buffer_desc> toRelease;
            {
                std::lock_guard lock(mailboxLock);
                mailbox.insert(mailbox.end(), taken.begin(), taken.end());
                while (toRelease.size() < kHeld && !mailbox.empty()) {
                    toRelease.push_back(mailbox.back());
                    mailbox.pop_back();
                }
            }
            for (zbgss_buffer_desc& buffer : toRelease) {
                if (!uniform(buffer)) ++damaged;
                gssp_release_buffer(nullptr, &buffer);
            }
        }
    };
    std::vector<std::thread> threads;
    for (int id = 0; id < kThreads; ++id) threads.emplace_back(holder, id);
    for (std::thread& thread : threads) thread.join();
    for (zbgss_buffer_desc& buffer : mailbox) gssp_release_buffer(nullptr, &buffer);
    EXPECT_EQ(damaged.load(), 0);
    // Every slot came back: as many slots can be taken at once as there are.
    std::vector<void*> all;
    for (size_t i = 0; i < GSSP_SLOT_COUNT; ++i) all.push_back(gssp_pool_take(nullptr, 16));
    for (void* value : all) EXPECT_TRUE(gssp_pool_give_back(value)) << "a slot was still on loan";
}

}  // namespace
