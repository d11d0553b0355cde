#include "platform/byte_set.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

namespace zembrica {
namespace {

// Members are exactly the bytes given, for every byte value, ASCII or not.
TEST(ByteSet, MembersAreExactlyTheBytesAdded) {
    const std::vector<std::vector<uint8_t>> sets = {
        {},
        {'\n'},
        {'\r', '\n', '\'', '"', '-', '/', '@', '{', '}', '(', ',', ')'},
        {0x00, 0x7f, 0x10, 0x01, 0x70},
        {',', '"', 0xA4},  // 0xA4 cannot be a member
    };
    for (const auto& members : sets) {
        ByteSet set;
        for (uint8_t b : members) set.add(b);
        for (int b = 0; b < 256; ++b) {
            const bool expected =
                b < 0x80 && std::find(members.begin(), members.end(), static_cast<uint8_t>(b)) != members.end();
            EXPECT_EQ(set.contains(static_cast<uint8_t>(b)), expected) << b;
        }
    }
}

// Every way of testing finds what a plain scan finds, at every start and end of texts that put
// members before, inside and after the 16-, 32- and 64-byte steps, with bytes of 0x80 and above
// whose low halves equal members' low halves.
TEST(ByteSet, EveryWayFindsTheFirstMember) {
    const ByteSet set{'\r', '\n', '\'', '"', '-', '/', '@', '{', '}'};
    std::mt19937 random(7);
    std::vector<uint8_t> text(200);
    for (uint8_t& b : text) {
        const uint32_t r = random() % 100;
        b = r < 3 ? static_cast<uint8_t>("\n'{"[r]) : r < 20 ? static_cast<uint8_t>(0x80 | (random() & 0x7f))
                                                             : static_cast<uint8_t>('a' + random() % 26);
    }
    for (const auto method : {ByteSet::Method::ByteByByte, ByteSet::Method::Shuffle16, ByteSet::Method::Shuffle32}) {
        size_t unused = 0;
        if (!set.findUsing(method, text.data(), 0, 0, unused)) continue;
        for (size_t size = 0; size <= text.size(); ++size) {
            for (size_t from = 0; from <= size; ++from) {
                size_t expected = from;
                while (expected < size && !set.contains(text[expected])) ++expected;
                size_t found = 0;
                ASSERT_TRUE(set.findUsing(method, text.data(), from, size, found));
                ASSERT_EQ(found, expected) << static_cast<int>(method) << " from " << from << " size " << size;
            }
        }
        // A member only in the last byte of a long run, and none at all.
        std::vector<uint8_t> run(1000, 'x');
        run.back() = '@';
        size_t found = 0;
        ASSERT_TRUE(set.findUsing(method, run.data(), 0, run.size(), found));
        EXPECT_EQ(found, run.size() - 1);
        ASSERT_TRUE(set.findUsing(method, run.data(), 0, run.size() - 1, found));
        EXPECT_EQ(found, run.size() - 1);
    }
    size_t first = 0;
    while (first < text.size() && !set.contains(text[first])) ++first;
    EXPECT_EQ(set.find(text.data(), 0, text.size()), first);
}

}  // namespace
}  // namespace zembrica
