// Cutting a stored-procedure text into pieces: where the cuts fall, that no UTF-8 character is
// split, and the refusal of a text that needs more pieces than a 16-bit number can count. Small
// limits show the rules on short texts; the real limits are checked at their edges.
#include <gtest/gtest.h>

#include "zembricasql/rows/ZembricaRows.h"

namespace zembrica {
namespace {

std::vector<size_t> sizesOf(const std::vector<std::string_view>& pieces) {
    std::vector<size_t> sizes;
    for (std::string_view piece : pieces) sizes.push_back(piece.size());
    return sizes;
}

TEST(ProcedurePieces, CutsOnlyWhileMoreThanTheLimitRemainsAndNeverInsideACharacter) {
    const procedurePieceLimits small{4, 8, 100};
    struct Case {
        const char* name;
        std::string text;
        std::vector<size_t> sizes;
    };
    const std::vector<Case> cases{
        {"empty text", "", {0}},
        {"exactly the limit", "abcdefgh", {8}},
        {"one byte over", "abcdefghi", {4, 5}},
        {"cut after a two-byte character's first byte", "abc\xC3\xA9" "defg", {5, 4}},
        {"cut inside a four-byte character", "abc\xF0\x9F\x98\x80xxxxx", {7, 5}},
        {"cut right before a character", "abcd\xC3\xA9xxxx", {4, 6}},
        {"several pieces", std::string(18, 'x'), {4, 4, 4, 6}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto pieces = cutProcedureText(c.text, small);
        ASSERT_TRUE(pieces);
        EXPECT_EQ(sizesOf(*pieces), c.sizes);
        std::string joined;
        for (std::string_view piece : *pieces) joined += piece;
        EXPECT_EQ(joined, c.text);
    }
}

TEST(ProcedurePieces, RealLimitsAtTheirEdges) {
    const auto one = cutProcedureText(std::string(999500, 'x'));
    ASSERT_TRUE(one);
    EXPECT_EQ(sizesOf(*one), std::vector<size_t>{999500});
    const auto two = cutProcedureText(std::string(999501, 'x'));
    ASSERT_TRUE(two);
    EXPECT_EQ(sizesOf(*two), (std::vector<size_t>{999496, 5}));
}

TEST(ProcedurePieces, TextNeedingMorePiecesThanCanBeNumberedIsRefused) {
    const procedurePieceLimits threePieces{4, 8, 3};
    // 4 + 4 + 8 bytes: three pieces, the most that may be numbered; one byte more needs four.
    const auto fits = cutProcedureText(std::string(16, 'x'), threePieces);
    ASSERT_TRUE(fits);
    EXPECT_EQ(sizesOf(*fits), (std::vector<size_t>{4, 4, 8}));
    EXPECT_FALSE(cutProcedureText(std::string(17, 'x'), threePieces));
}

}  // namespace
}  // namespace zembrica
