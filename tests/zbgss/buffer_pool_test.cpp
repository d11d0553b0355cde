// Pools of large buffers: a buffer released through the release calls comes back to the pool
// that lent it, wiped, and is lent again; small buffers, and buffers of a deleted pool, are
// plain allocations that the release frees.
#include <cstring>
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

}  // namespace
