/*
 * Checks the helpers that format values the way Go prints them: slices as space-separated items in
 * brackets, byte spans as decimal numbers, and pointers in hexadecimal, with null shown as 0x0.
 */
#include "zembricasql/errors/gofmt.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zembrica {
namespace {

TEST(GoFormatting, SlicesBytesAndPointers) {
    EXPECT_EQ(fmt::format("{}", goSlice(std::vector<std::string>{"KRB5", "LDAP", "ZB2"})), "[KRB5 LDAP ZB2]");
    EXPECT_EQ(fmt::format("{}", goSlice(std::vector<int>{})), "[]");
    EXPECT_EQ(fmt::format("{}", goSlice(std::vector<uint32_t>{1025, 443})), "[1025 443]");

    // Bytes print as unsigned decimals, so 255 does not turn negative.
    const uint8_t bytes[] = {0, 1, 255};
    EXPECT_EQ(fmt::format("{}", goBytes(bytes)), "[0 1 255]");
    EXPECT_EQ(fmt::format("{}", goBytes({})), "[]");

    EXPECT_EQ(fmt::format("{}", goPtr(nullptr)), "0x0");
    int x = 0;
    EXPECT_TRUE(fmt::format("{}", goPtr(&x)).starts_with("0x"));
}

}  // namespace
}  // namespace zembrica
