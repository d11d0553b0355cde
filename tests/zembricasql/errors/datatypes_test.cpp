/*
 * Checks the data-type helpers against fixed tables: the facts for known type codes, the unknown
 * result for codes outside the table, the folding of raw codes to cooked ones, the IN-parameter
 * test, and the conversion between decimal precision and byte width in both directions. A raw code
 * is cooked before it is looked up, which the last check of CookedDataType shows.
 */
#include "zembricasql/errors/datatypes.h"

#include <gtest/gtest.h>

namespace zembrica {
namespace {

TEST(DataTypeInfo, KnownCodes) {
    struct Case {
        uint16_t code;
        uint8_t prefix;
        bool variable;
        bool precision;
        bool supported;
        std::string_view name;
    };
    const Case cases[] = {
        {448, 2, true, false, true, "VARCHAR"},
        {400, 8, true, false, false, "BLOB"},
        {484, 0, false, true, true, "DECIMAL"},
        {604, 1, true, true, true, "NUMBER"},
        {748, 0, false, false, true, "DATE"},
        {752, 0, false, false, true, "DATE"},
        {844, 2, false, true, true, "PERIOD(TIMESTAMP)"},
        {852, 8, true, false, true, "XML"},
        {888, 0, false, false, true, "JSON"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        const DataTypeFacts facts = dataTypeInfo(c.code);
        EXPECT_EQ(facts.prefixByteCount, c.prefix);
        EXPECT_EQ(facts.variableLength, c.variable);
        EXPECT_EQ(facts.precisionAndScale, c.precision);
        EXPECT_EQ(facts.supported, c.supported);
        EXPECT_EQ(facts.sqlTypeName, c.name);
    }
}

TEST(DataTypeInfo, CodesOutsideTheTableAreUnknown) {
    // 449 is the nullable VARCHAR before cooking; 949 is an uncooked IN-parameter code;
    // 444, 520, 828 and 864 are gaps between the table's codes.
    for (uint16_t code : {0, 1, 396, 444, 449, 450, 520, 601, 828, 864, 892, 949, 1400, 65535}) {
        SCOPED_TRACE(code);
        const DataTypeFacts facts = dataTypeInfo(code);
        // For an unknown code, every field is empty or false, not just the name.
        EXPECT_EQ(facts.sqlTypeName, "unknown");
        EXPECT_EQ(facts.prefixByteCount, 0);
        EXPECT_FALSE(facts.variableLength || facts.precisionAndScale || facts.supported);
    }
}

TEST(CookedDataType, ClearsNullableBitsAndFoldsHighCodes) {
    struct Case {
        uint16_t raw;
        uint16_t cooked;
    };
    // Cooking clears the two low bits, so 451 becomes 448. A code of 900 or above is also lowered
    // by 500 first, so 1405 becomes 905 and then 904, and 65535 becomes 65035 and then 65032. 899
    // stays below that range and only loses its low bits.
    const Case cases[] = {
        {449, 448}, {451, 448}, {448, 448}, {899, 896}, {900, 400}, {901, 400},
        {1405, 904}, {948, 448}, {0, 0}, {65535, 65032},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(cookedDataType(c.raw), c.cooked) << c.raw;
    }
    EXPECT_EQ(dataTypeInfo(cookedDataType(449)).sqlTypeName, "VARCHAR");
}

TEST(IsInParam, HighCodesWithBothLowBitsClear) {
    // 900 and 948 are both at least 900 and multiples of 4. 949 and 950 each have a low bit set,
    // and 896 is below 900.
    EXPECT_TRUE(isInParam(900));
    EXPECT_TRUE(isInParam(948));
    EXPECT_FALSE(isInParam(949));
    EXPECT_FALSE(isInParam(950));
    EXPECT_FALSE(isInParam(896));
    EXPECT_FALSE(isInParam(448));
}

TEST(DecimalWidths, BoundariesBothWays) {
    struct Case {
        uint32_t precision;
        uint32_t bytes;
    };
    // Each width covers a band of precisions: up to 2 digits take 1 byte, 3 to 4 take 2, 5 to 9
    // take 4, 10 to 18 take 8, and 19 to 38 take 16. The edges of each band are tested.
    const Case cases[] = {{0, 1}, {1, 1}, {2, 1}, {3, 2}, {4, 2}, {5, 4}, {9, 4}, {10, 8}, {18, 8}, {19, 16}, {38, 16}};
    for (const Case& c : cases) {
        EXPECT_EQ(byteCountFromDecimalPrecision(c.precision), c.bytes) << c.precision;
    }
    struct Back {
        uint32_t bytes;
        uint32_t precision;
    };
    // Going back, a byte count gives the largest precision of its band, and a count between two
    // widths, such as 3 or 5, counts as the next larger width.
    const Back backs[] = {{1, 2}, {2, 4}, {3, 9}, {4, 9}, {5, 18}, {8, 18}, {9, 38}, {16, 38}};
    for (const Back& b : backs) {
        EXPECT_EQ(decimalPrecisionFromByteCount(b.bytes), b.precision) << b.bytes;
    }
}

}  // namespace
}  // namespace zembrica
