/*
 * Checks the large-buffer allocator from the outside: every requested size can be written end to
 * end, buffers that are live together never overlap, and, when built with ZB_LARGE_BUFFER_MAPPED,
 * a released mapping is handed back to the next request that rounds to the same size. Each buffer
 * goes back to releaseLargeBuffer with the same byte count it was asked for with.
 */
#include "zembricasql/csv/large_buffer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

namespace zembrica {
namespace {

constexpr size_t kMiB = size_t{1} << 20;

TEST(LargeBuffer, EverySizeIsWritableWhole) {
    // The sizes sit on both sides of a MiB boundary, and one of them is a single byte, so a
    // rounding error at either end would leave bytes that memset cannot reach.
    for (size_t bytes : {size_t{1}, kMiB - 1, kMiB, 2 * kMiB, 3 * kMiB + 1}) {
        SCOPED_TRACE(bytes);
        auto* buffer = static_cast<uint8_t*>(allocateLargeBuffer(bytes));
        std::memset(buffer, 0xA5, bytes);
        EXPECT_EQ(buffer[0], 0xA5);
        EXPECT_EQ(buffer[bytes - 1], 0xA5);
        releaseLargeBuffer(buffer, bytes);
    }
}

TEST(LargeBuffer, LiveBuffersNeverShareBytes) {
    // Two requests of one rounded size while the first is still held, then again after both
    // went back: each live buffer keeps its own bytes.
    for (int round = 0; round < 3; ++round) {
        // Both sizes round to the same size, so a free list that handed one block out twice would
        // make a[3 * kMiB - 1] read 2.
        auto* a = static_cast<uint8_t*>(allocateLargeBuffer(3 * kMiB));
        auto* b = static_cast<uint8_t*>(allocateLargeBuffer(3 * kMiB + 5));
        std::memset(a, 1, 3 * kMiB);
        std::memset(b, 2, 3 * kMiB + 5);
        EXPECT_EQ(a[3 * kMiB - 1], 1);
        EXPECT_EQ(b[0], 2);
        releaseLargeBuffer(b, 3 * kMiB + 5);
        releaseLargeBuffer(a, 3 * kMiB);
    }
}

#if defined(ZB_LARGE_BUFFER_MAPPED)
TEST(LargeBuffer, AReleasedMappingServesTheNextRequestOfItsSize) {
    void* first = allocateLargeBuffer(5 * kMiB);
    // The mapping starts on a 2 MiB boundary.
    EXPECT_EQ(reinterpret_cast<uintptr_t>(first) % (2 * kMiB), 0u);
    releaseLargeBuffer(first, 5 * kMiB);
    void* again = allocateLargeBuffer(5 * kMiB + 100);  // the same 6 MiB mapping
    EXPECT_EQ(again, first);
    // again is still held here, so other has to come from a different mapping.
    void* other = allocateLargeBuffer(9 * kMiB);
    EXPECT_NE(other, again);
    releaseLargeBuffer(other, 9 * kMiB);
    releaseLargeBuffer(again, 5 * kMiB + 100);
}
#endif

}  // namespace
}  // namespace zembrica
