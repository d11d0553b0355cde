/*
 * Checks BigInt against hand-worked expectations: decimal parsing, conversion to and from
 * big-endian two's complement bytes, digit counting, in-place scaling by powers of ten, and
 * rendering with a decimal scale. Each case is parsed from decimal text through the parsed helper.
 * It is then compared both as text and with ==, so values that reach the same number by different
 * paths must compare equal.
 */
#include "zembricasql/values/bigint.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zembrica {
namespace {

// Turns each pair of hex digits into one byte, first pair first. An odd trailing digit is dropped
// and a non-hex pair makes std::stoi throw, so table entries must be even-length hex.
std::vector<uint8_t> hexBytes(std::string_view hex) {
    std::vector<uint8_t> bytes;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) {
        bytes.push_back(static_cast<uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
    }
    return bytes;
}

// Records a test failure for text that does not parse, yet returns a default BigInt so the calling
// loop still runs its other cases.
BigInt parsed(std::string_view text) {
    auto value = BigInt::parse(text);
    EXPECT_TRUE(value.has_value()) << text;
    return value.value_or(BigInt{});
}

// Expected bytes worked out by hand from the two's complement rule; the rows around 2^127
// cross from the 128-bit fast path to the GMP path and back.
struct TwosComplementCase {
    const char* name;
    const char* decimal;
    // The shortest big-endian two's complement form: 128 needs the leading 00 because a lone 80
    // has its top bit set and reads back as -128, and -129 likewise needs a leading ff.
    const char* hex;
};

const TwosComplementCase kTwosComplementCases[] = {
    {"zero", "0", "00"},
    {"largest one byte", "127", "7f"},
    {"needs sign byte", "128", "0080"},
    {"minus one", "-1", "ff"},
    {"smallest one byte", "-128", "80"},
    {"negative needs sign byte", "-129", "ff7f"},
    {"largest 8 bytes", "9223372036854775807", "7fffffffffffffff"},
    {"smallest 8 bytes", "-9223372036854775808", "8000000000000000"},
    {"2^63 needs 9 bytes", "9223372036854775808", "008000000000000000"},
    {"-2^63 - 1 needs 9 bytes", "-9223372036854775809", "ff7fffffffffffffff"},
    {"largest 38 digits", "99999999999999999999999999999999999999", "4b3b4ca85a86c47a098a223fffffffff"},
    {"smallest 38 digits", "-99999999999999999999999999999999999999", "b4c4b357a5793b85f675ddc000000001"},
    {"2^127 - 1", "170141183460469231731687303715884105727", "7fffffffffffffffffffffffffffffff"},
    {"-2^127", "-170141183460469231731687303715884105728", "80000000000000000000000000000000"},
    {"2^127", "170141183460469231731687303715884105728", "0080000000000000000000000000000000"},
    {"-2^127 - 1", "-170141183460469231731687303715884105729", "ff7fffffffffffffffffffffffffffffff"},
    {"2^160", "1461501637330902918203684832716283019655932542976", "010000000000000000000000000000000000000000"},
    {"-2^160", "-1461501637330902918203684832716283019655932542976", "ff0000000000000000000000000000000000000000"},
};

TEST(BigIntTest, TwosComplementBothWays) {
    for (const auto& c : kTwosComplementCases) {
        SCOPED_TRACE(c.name);
        BigInt value = parsed(c.decimal);
        // Writing must give the shortest form, and reading those same bytes must give back the
        // same number both as text and under ==.
        EXPECT_EQ(convertBigIntToByteSlice(value), hexBytes(c.hex));
        BigInt back = convertByteSliceToSignedBigInt(hexBytes(c.hex));
        EXPECT_EQ(back.toString(), c.decimal);
        EXPECT_TRUE(back == value);
    }
}

// Reading accepts longer forms than writing produces: leading 00 or ff bytes that only repeat the
// sign leave the value unchanged, as with 65535 held in a 16-byte field.
TEST(BigIntTest, RedundantSignBytesAreIgnoredWhenReading) {
    struct {
        const char* name;
        const char* hex;
        const char* decimal;
    } cases[] = {
        {"minus one in three bytes", "ffffff", "-1"},
        {"small positive in three bytes", "00007f", "127"},
        {"one in twenty-one bytes", "000000000000000000000000000000000000000001", "1"},
        {"minus one in twenty bytes", "ffffffffffffffffffffffffffffffffffffffff", "-1"},
        {"16-byte DECIMAL width", "0000000000000000000000000000ffff", "65535"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(convertByteSliceToSignedBigInt(hexBytes(c.hex)).toString(), c.decimal);
    }
}

TEST(BigIntTest, ParseAcceptsOnlySignAndDigits) {
    // Only one optional sign followed by ASCII digits parses; blanks, a lone sign, fraction marks,
    // hex prefixes, exponents and non-ASCII digits all fail.
    for (const char* text : {"", "+", "-", " 1", "1 ", "1.0", "--1", "+-1", "0x10", "1e5", "١"}) {
        EXPECT_FALSE(BigInt::parse(text).has_value()) << '"' << text << '"';
    }
    // Rendering drops a plus sign and leading zeros, and minus zero renders as plain 0.
    EXPECT_EQ(parsed("+0042").toString(), "42");
    EXPECT_EQ(parsed("-0").toString(), "0");
    EXPECT_EQ(parsed("-000000000000000000000000000000000000000000000000001").toString(), "-1");
}

TEST(BigIntTest, DigitCount) {
    struct {
        const char* decimal;
        size_t digits;
    } cases[] = {
        {"0", 1},
        {"-9", 1},
        {"10", 2},
        {"99999999999999999999999999999999999999", 38},
        {"100000000000000000000000000000000000000", 39},
        {"-1461501637330902918203684832716283019655932542976", 49},
    };
    for (const auto& c : cases) {
        // The sign is not counted and zero counts as one digit; the 38 and 39 rows are the widest
        // all-nines value and the first value one digit wider.
        EXPECT_EQ(bigIntDigitCount(parsed(c.decimal)), c.digits) << c.decimal;
    }
}

TEST(BigIntTest, MultiplyByPowerOfTenCrossesIntoBigAndStaysExact) {
    struct {
        const char* name;
        const char* start;
        unsigned exponent;
        const char* product;
    } cases[] = {
        {"within 38 digits", "15", 2, "1500"},
        {"reaches 39 digits", "10000000000000000000000000000000000000", 1, "100000000000000000000000000000000000000"},
        {"past 2^127", "-99999999999999999999999999999999999999", 3, "-99999999999999999999999999999999999999000"},
        {"zero stays zero", "0", 200, "0"},
        {"already big", "1461501637330902918203684832716283019655932542976", 2,
         "146150163733090291820368483271628301965593254297600"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        BigInt value = parsed(c.start);
        // Scaling happens in place. The result is also compared with a freshly parsed product, so
        // a value that grew past 2^127 must still equal one parsed directly.
        value.multiplyByPowerOfTen(c.exponent);
        EXPECT_EQ(value.toString(), c.product);
        EXPECT_TRUE(value == parsed(c.product));
    }
}

TEST(BigIntTest, FormatWithScale) {
    struct {
        const char* decimal;
        int scale;
        const char* text;
    } cases[] = {
        {"12345", 2, "123.45"},
        {"5", 1, ".5"},
        {"5", 3, ".005"},
        {"0", 2, ".00"},
        {"-5", 1, "-.5"},
        {"1", -2, "100"},
        {"-12", 0, "-12"},
        {"100000000", 0, "100000000"},
        {"-1000000000000000001", 3, "-1000000000000000.001"},
        {"12345678901234567890123", 5, "123456789012345678.90123"},
        {"5", 40, ".0000000000000000000000000000000000000005"},
        {"-5", 41, "-.00000000000000000000000000000000000000005"},
        {"-99999999999999999999999999999999999999", 38, "-.99999999999999999999999999999999999999"},
        {"1461501637330902918203684832716283019655932542976", 40, "146150163.7330902918203684832716283019655932542976"},
        {"-1461501637330902918203684832716283019655932542976", -1,
         "-14615016373309029182036848327162830196559325429760"},
    };
    for (const auto& c : cases) {
        // Scale puts the decimal point that many digits from the right, so 12345 at scale 2 gives
        // 123.45. No zero goes before the point (5 at scale 3 gives .005) and the sign comes first
        // (-.5). A negative scale appends zeros instead: 1 at scale -2 gives 100.
        EXPECT_EQ(formatBigIntWithScale(parsed(c.decimal), c.scale), c.text) << c.decimal << " scale " << c.scale;
    }
}

TEST(BigIntTest, CopiesAreIndependent) {
    BigInt original = parsed("1461501637330902918203684832716283019655932542976");
    BigInt copy = original;
    // Changing the copy must leave the original's text unchanged, even for a value beyond 2^127.
    copy.multiplyByPowerOfTen(1);
    EXPECT_EQ(original.toString(), "1461501637330902918203684832716283019655932542976");
    EXPECT_EQ(copy.toString(), "14615016373309029182036848327162830196559325429760");
}

}  // namespace
}  // namespace zembrica
