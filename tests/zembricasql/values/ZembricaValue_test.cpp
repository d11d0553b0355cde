/*
 * Exercises ZembricaValue and its byte holder ValueBytes through table-driven gtest cases, where
 * each row pairs a constructor or parser with the expected wire bytes as hex, the rendered text,
 * the host value, a scale or an error message. Values come from host forms, from text through the
 * Parse functions, or from raw bytes through newZembricaValue, the way a reply delivers them. The
 * tests check that rendering from those raw bytes matches rendering from the constructed value.
 * Further tables cover typed nulls and their byte counts, and scale rules for time and interval
 * types. Others cover in-place decimal scale changes, padding and cutting by adjustByteLength,
 * bytes that do not fit their layout, and when ValueBytes copies a run or shares its block.
 */
#include "zembricasql/values/ZembricaValue.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

#include "zembricasql/values/value_test_helpers.h"

// Expected wire bytes in this file were computed with Python: int.to_bytes(n, 'big',
// signed=True) for integers and unscaled decimals, struct.pack('>d', x) for floats.

namespace zembrica {
namespace {

using testing::fromHex;
using testing::messageOf;
using testing::toHex;

// Takes the text alternative of a HostValue and returns a marker for any other alternative. A
// comparison against expected text then fails with a readable value instead of std::get throwing.
std::string hostText(const HostValue& host) {
    if (const auto* text = std::get_if<std::string>(&host)) return *text;
    return "<not a text>";
}

// For each data type: the value built from its host form, its wire bytes, its text and its
// host value; then the same bytes as they would arrive from the wire render the same text.
TEST(ZembricaValueTest, EveryTypeFromHostFormToBytesTextAndHostValue) {
    // One row per data type: name feeds SCOPED_TRACE, value is the constructed ZembricaValue, hex
    // is its expected Bytes() as lowercase hex, text is its String() and host is its AsHostType().
    struct Case {
        const char* name;
        ZembricaValue value;
        const char* hex;
        const char* text;
        HostValue host;
    };
    // Zero, a middle value and the top value; every binary and locator type renders these as the
    // hex text 00abff.
    const std::vector<uint8_t> someBytes = {0x00, 0xAB, 0xFF};
    // Worked rows: decimal 00003039 is 12345 unscaled, and scale 2 renders it as 123.45. Char
    // keeps its trailing spaces. A number with no bytes renders 0. Deferred tokens and the unknown
    // code 999 fall back to hex text with a hex host string, while the binary types return
    // ValueBytes as host.
    const Case cases[] = {
        {"byteint", NewZembricaValueByteint(-128), "80", "-128", int8_t{-128}},
        {"smallint", NewZembricaValueSmallint(-2), "fffe", "-2", int16_t{-2}},
        {"integer", NewZembricaValueInteger(std::numeric_limits<int32_t>::max()), "7fffffff", "2147483647",
         int32_t{2147483647}},
        {"bigint", NewZembricaValueBigint(std::numeric_limits<int64_t>::min()), "8000000000000000",
         "-9223372036854775808", std::numeric_limits<int64_t>::min()},
        {"float", NewZembricaValueFloat(1e6), "412e848000000000", "1e+06", 1e6},
        {"float negative", NewZembricaValueFloat(-2.5), "c004000000000000", "-2.5", -2.5},
        {"varchar", NewZembricaValueVarchar("h\xc3\xa9"), "68c3a9", "h\xc3\xa9", std::string("h\xc3\xa9")},
        {"char keeps padding", NewZembricaValueChar("ab  "), "61622020", "ab  ", std::string("ab  ")},
        {"long varchar", NewZembricaValueLongVarchar("x"), "78", "x", std::string("x")},
        {"xml", NewZembricaValueXml("<a/>"), "3c612f3e", "<a/>", std::string("<a/>")},
        {"json", NewZembricaValueJson("{}"), "7b7d", "{}", std::string("{}")},
        {"ansi date", NewZembricaValueDateANSI("2024-02-29"), "323032342d30322d3239", "2024-02-29",
         std::string("2024-02-29")},
        {"time", NewZembricaValueTime("12:00:00.5"), "31323a30303a30302e35", "12:00:00.5", std::string("12:00:00.5")},
        {"interval", newZembricaValue(typecode::kIntervalDayToSecond, 0, ValueBytes::fromText(" 1 02:03:04.50")),
         "20312030323a30333a30342e3530", " 1 02:03:04.50", std::string(" 1 02:03:04.50")},
        {"varbyte", NewZembricaValueVarbyte(someBytes), "00abff", "00abff", ValueBytes(someBytes)},
        {"byte", NewZembricaValueByte(someBytes), "00abff", "00abff", ValueBytes(someBytes)},
        {"long varbyte", NewZembricaValueLongVarbyte(someBytes), "00abff", "00abff", ValueBytes(someBytes)},
        {"blob", newZembricaValue(typecode::kBlob, 0, someBytes), "00abff", "00abff", ValueBytes(someBytes)},
        {"blob locator", NewZembricaValueBlobLocator(someBytes), "00abff", "00abff", ValueBytes(someBytes)},
        {"clob locator", NewZembricaValueClobLocator(someBytes), "00abff", "00abff", ValueBytes(someBytes)},
        {"xml locator", NewZembricaValueXmlLocator(someBytes), "00abff", "00abff", ValueBytes(someBytes)},
        {"json locator", NewZembricaValueJsonLocator(someBytes), "00abff", "00abff", ValueBytes(someBytes)},
        {"clob", newZembricaValue(typecode::kClob, 0, ValueBytes::fromText("abc")), "616263", "abc",
         std::string("abc")},
        {"deferred clob token", NewZembricaValueLobDeferred(typecode::kClobDeferred, fromHex("00000007")), "00000007",
         "00000007", std::string("00000007")},
        {"deferred json token", NewZembricaValueLobDeferred(typecode::kJsonDeferred, fromHex("00000102")), "00000102",
         "00000102", std::string("00000102")},
        {"decimal", NewZembricaValueDecimal(2, fromHex("00003039")), "00003039", "123.45", std::string("123.45")},
        {"number", NewZembricaValueNumber(fromHex("000104b5")), "000104b5", "120.5", std::string("120.5")},
        {"number zero", NewZembricaValueNumber(ValueBytes()), "", "0", std::string("0")},
        {"integer date", NewZembricaValueDateInteger(fromHex("0012eca5")), "0012eca5", "2024-02-29",
         std::string("2024-02-29")},
        {"period date", NewZembricaValuePeriodDate(fromHex("0012ec250012f08f")), "0012ec250012f08f",
         "2024-01-01,2024-12-31", std::string("2024-01-01,2024-12-31")},
        {"unknown type", newZembricaValue(999, 0, someBytes), "00abff", "00abff", std::string("00abff")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A successfully built value has no error and is valid, unlike a typed null, which is
        // invalid without an error.
        EXPECT_FALSE(c.value.Err());
        EXPECT_TRUE(c.value.Valid());
        EXPECT_EQ(toHex(c.value.Bytes()), c.hex);
        // For a non-null value the reported byte count is exactly the length of its bytes; typed
        // nulls below break this on purpose.
        EXPECT_EQ(c.value.ByteCount(), c.value.Bytes().size());
        EXPECT_EQ(c.value.String(), c.text);
        EXPECT_EQ(c.value.AsHostType(), c.host);
        // Rebuilds the value from its type code, stored scale and raw bytes, as a reply would
        // supply them. storedScale hands over the scale the constructor recorded, so the decimal
        // row still renders 123.45 rather than 12345.
        const ZembricaValue fromWire =
            newZembricaValue(c.value.CookedDataType(), c.value.storedScale(), fromHex(c.hex));
        EXPECT_EQ(fromWire.String(), c.text);
    }
}

// The expected forms are the shortest text that reads back to the same double. They switch to
// exponent notation at an exponent of 6 or more (1e+06, 1.234567e+06) or -5 or less (1e-05), and
// stay plain between (123456.7, 0.0001). Infinities carry a sign, NaN does not, and negative zero
// keeps its minus.
TEST(ZembricaValueTest, FloatTextForms) {
    struct {
        double value;
        const char* text;
    } cases[] = {
        {1e6, "1e+06"},
        {123456, "123456"},
        {123456.7, "123456.7"},
        {1234567, "1.234567e+06"},
        {0.00001, "1e-05"},
        {0.0001, "0.0001"},
        {0.00012345, "0.00012345"},
        {1.5e-5, "1.5e-05"},
        {100, "100"},
        {1.5, "1.5"},
        {0, "0"},
        {-0.0, "-0"},
        {0.1 + 0.2, "0.30000000000000004"},
        {5e-324, "5e-324"},
        {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
        {std::numeric_limits<double>::infinity(), "+Inf"},
        {-std::numeric_limits<double>::infinity(), "-Inf"},
        {std::numeric_limits<double>::quiet_NaN(), "NaN"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(NewZembricaValueFloat(c.value).String(), c.text);
    }
}

TEST(ZembricaValueTest, FloatTextReadsBackToTheSameDouble) {
    // A fixed seed makes any failing double reproducible from run to run.
    std::mt19937_64 random(20240229);
    for (int i = 0; i < 2000; ++i) {
        // Reinterpreting 64 random bits reaches every exponent, subnormals and infinities. NaN is
        // skipped because its text carries no payload bits, so its bytes could not match.
        const double value = std::bit_cast<double>(random());
        if (std::isnan(value)) continue;
        const ZembricaValue written = NewZembricaValueFloat(value);
        const ZembricaValue read = ParseZembricaValueFloat(written.String());
        ASSERT_FALSE(read.Err()) << written.String();
        // Bytes are compared rather than doubles so that 0 and -0 count as different values.
        ASSERT_EQ(toHex(read.Bytes()), toHex(written.Bytes())) << written.String();
    }
}

// Accepted forms include an optional single sign, a point with digits on one side only, an
// exponent in either case, leading zeros and several spellings of infinity in any case.
TEST(ZembricaValueTest, FloatParser) {
    struct {
        const char* text;
        double value;
    } accepted[] = {
        {"1.5", 1.5},      {"+1.5", 1.5}, {"-1.5e3", -1500}, {".5", 0.5},        {"5.", 5},
        {"1E-2", 0.01},    {"007", 7},    {"1e-400", 0.0},   {"+Inf", INFINITY}, {"-infinity", -INFINITY},
        {"inf", INFINITY},
    };
    for (const auto& c : accepted) {
        SCOPED_TRACE(c.text);
        const ZembricaValue value = ParseZembricaValueFloat(c.text);
        ASSERT_FALSE(value.Err()) << value.Err().text();
        EXPECT_EQ(value.CookedDataType(), typecode::kFloat);
        // EXPECT_EQ on doubles is exact; each expected value here is written as the same literal
        // the parser should produce.
        EXPECT_EQ(std::get<double>(value.AsHostType()), c.value);
    }
    EXPECT_TRUE(std::isnan(std::get<double>(ParseZembricaValueFloat("NaN").AsHostType())));
    // Underflow is accepted and rounds to a zero that keeps its sign. Overflow, as in 1e400 below,
    // is rejected with its own message.
    EXPECT_TRUE(std::signbit(std::get<double>(ParseZembricaValueFloat("-1e-400").AsHostType())));

    struct {
        const char* text;
        const char* message;
    } rejected[] = {
        {"", "Invalid float value "},
        {"+", "Invalid float value +"},
        {"abc", "Invalid float value abc"},
        {"1.5x", "Invalid float value 1.5x"},
        {" 1", "Invalid float value  1"},
        {"1 ", "Invalid float value 1 "},
        {"+-1", "Invalid float value +-1"},
        {"++1", "Invalid float value ++1"},
        {"0x10", "Invalid float value 0x10"},
        {"1e", "Invalid float value 1e"},
        {"1,5", "Invalid float value 1,5"},
        {"nan(1)", "Invalid float value nan(1)"},
        {"1e400", "Float value out of range 1e400"},
        {"-0.1e310", "Float value out of range -0.1e310"},
    };
    for (const auto& c : rejected) {
        SCOPED_TRACE(c.text);
        const ZembricaValue value = ParseZembricaValueFloat(c.text);
        // A failed parse is invalid and has type code 0, so callers cannot mistake it for a float
        // null.
        EXPECT_EQ(messageOf(value.Err()), c.message);
        EXPECT_FALSE(value.Valid());
        EXPECT_EQ(value.CookedDataType(), 0);
    }
}

// Each row gives the unscaled integer in two's complement, the scale taken from the fraction
// digits, and the rendering. For example, -1.5 is -15 at scale 1, which is f1. The width follows
// the digit count: 1.5 takes one byte, 99.99 two, 12345 four, 1234567890 eight and 38 nines
// sixteen. Rendering drops a zero integer part, as in .001.
TEST(ZembricaValueTest, DecimalParserAccepted) {
    struct {
        const char* text;
        const char* hex;
        uint32_t scale;
        const char* rendered;
    } cases[] = {
        {"1.5", "0f", 1, "1.5"},
        {"-1.5", "f1", 1, "-1.5"},
        {"0.001", "0001", 3, ".001"},
        {"-.5", "fb", 1, "-.5"},
        {"5.", "05", 0, "5"},
        {"+7", "07", 0, "7"},
        {"0.00", "00", 2, ".00"},
        {"99.99", "270f", 2, "99.99"},
        {"12345", "00003039", 0, "12345"},
        {"1234567890", "00000000499602d2", 0, "1234567890"},
        {"999999999999999999", "0de0b6b3a763ffff", 0, "999999999999999999"},
        {"99999999999999999999999999999999999999", "4b3b4ca85a86c47a098a223fffffffff", 0,
         "99999999999999999999999999999999999999"},
        {"-9999999999999999999999999999.9999999999", "b4c4b357a5793b85f675ddc000000001", 10,
         "-9999999999999999999999999999.9999999999"},
        // The "+" counts toward the 38 characters: 37 digits after it are the most.
        {"+.9999999999999999999999999999999999999", "0785ee10d5da46d900f4369fffffffff", 37,
         ".9999999999999999999999999999999999999"},
    };
    // Each row is checked for type, bytes, scale, text and host text, so a parse that gets the
    // digits right but the scale or width wrong still fails.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const ZembricaValue value = ParseZembricaValueDecimal(c.text);
        ASSERT_FALSE(value.Err()) << value.Err().text();
        EXPECT_EQ(value.CookedDataType(), typecode::kDecimal);
        EXPECT_EQ(toHex(value.Bytes()), c.hex);
        EXPECT_EQ(value.Scale(), c.scale);
        EXPECT_EQ(value.String(), c.rendered);
        EXPECT_EQ(hostText(value.AsHostType()), c.rendered);
    }
}

// The limit is 38 characters of digits, with a leading sign or zero counting toward it. A fraction
// of 256 digits gets the invalid-value message rather than the too-large one. Malformed input,
// such as a misplaced sign, whitespace or an exponent, is invalid.
TEST(ZembricaValueTest, DecimalParserRejected) {
    const std::string digits39(39, '9');
    const std::string longFraction = std::string("1.").append(256, '0');
    struct {
        std::string text;
        std::string message;
    } cases[] = {
        {"1.2.3", "Value must contain one decimal point at most: 1.2.3"},
        {digits39, "Decimal value is too large: " + digits39},
        {"-" + digits39, "Decimal value is too large: -" + digits39},
        {std::string("+").append(38, '9'), std::string("Decimal value is too large: +").append(38, '9')},
        {std::string("+.").append(38, '9'), std::string("Decimal value is too large: +.").append(38, '9')},
        {std::string("0").append(38, '1'), std::string("Decimal value is too large: 0").append(38, '1')},
        {longFraction, "Invalid decimal value " + longFraction},
        {".", "Invalid decimal value ."},
        {"", "Invalid decimal value "},
        {"-", "Invalid decimal value -"},
        {"1.-5", "Invalid decimal value 1.-5"},
        {".-5", "Invalid decimal value .-5"},
        {" 1", "Invalid decimal value  1"},
        {"1e5", "Invalid decimal value 1e5"},
        {"--1", "Invalid decimal value --1"},
    };
    // A rejected decimal behaves as an untyped null: type 0, no bytes, and NULL as its text.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const ZembricaValue value = ParseZembricaValueDecimal(c.text);
        EXPECT_EQ(messageOf(value.Err()), c.message);
        EXPECT_FALSE(value.Valid());
        EXPECT_EQ(value.CookedDataType(), 0);
        EXPECT_EQ(value.ByteCount(), 0u);
        EXPECT_EQ(value.String(), "NULL");
    }
}

TEST(ZembricaValueTest, NumberParser) {
    const std::string digits39 = "123456789012345678901234567890123456789";
    const std::string hundredDigits = std::string("-").append(99, '7').append("1");
    struct {
        std::string text;
        // Rows with an empty hex skip the byte check; the zero rows are checked for empty bytes
        // instead.
        std::string hex;  // empty: not checked
        std::string rendered;
    } cases[] = {
        {"0", "", "0"},
        {"0.00", "", "0"},
        {"-0", "", "0"},
        {"100", "fffe01", "100"},
        {"120.50", "000104b5", "120.5"},
        {"-1.5", "0001f1", "-1.5"},
        {digits39, "00005ce0e9a56015fec5aadfa328ae398115", digits39},
        {std::string("1").append(40, '0'), "ffd801", std::string("1").append(40, '0')},
        {hundredDigits + ".5", "", hundredDigits + ".5"},
        {"-170141183460469231731687303715884105729", "0000ff7fffffffffffffffffffffffffffffff",
         "-170141183460469231731687303715884105729"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const ZembricaValue value = ParseZembricaValueNumber(c.text);
        ASSERT_FALSE(value.Err()) << value.Err().text();
        EXPECT_EQ(value.CookedDataType(), typecode::kNumber);
        // Zero in any spelling, including 0.00 and -0, encodes as no bytes at all.
        if (c.rendered == "0") {
            EXPECT_TRUE(value.Bytes().empty());
        }
        if (!c.hex.empty()) {
            EXPECT_EQ(toHex(value.Bytes()), c.hex);
        }
        EXPECT_EQ(value.String(), c.rendered);
        // Scale() reports 0 for a number even though its bytes carry a scale; ScaleRules checks
        // the same for a value built from bytes.
        EXPECT_EQ(value.Scale(), 0u);
    }

    EXPECT_EQ(messageOf(ParseZembricaValueNumber("1.2.3").Err()),
              "Value must contain one decimal point at most: 1.2.3");
    EXPECT_EQ(messageOf(ParseZembricaValueNumber("12a").Err()), "Invalid decimal value 12a");
    // The scale travels in 16 bits; more trailing zeros than that cannot be sent.
    const std::string tooManyZeros = std::string("1").append(40000, '0');
    // Forty thousand trailing zeros would need a scale of -40000, below the 16-bit minimum of
    // -32768, so the parse fails.
    EXPECT_EQ(messageOf(ParseZembricaValueNumber(tooManyZeros).Err()), "Invalid decimal value " + tooManyZeros);
}

// A typed null's width comes from its type, precision, digits and scale; the byteCount argument
// counts only for char, varchar and period timestamp. For example, time at scale 3 is 8 + 1 + 3 =
// 12 bytes, timestamp at scale 6 is 19 + 1 + 6 = 26, and decimal switches from 8 to 16 bytes
// between precision 18 and 19.
TEST(ZembricaValueTest, TypedNullByteCounts) {
    struct {
        const char* name;
        uint16_t type;
        uint8_t precision;
        uint16_t digits;
        uint8_t scale;
        uint64_t byteCount;
        uint64_t expected;
    } cases[] = {
        {"deferred blob", 404, 0, 0, 0, 99, 4},
        {"float", 480, 0, 0, 0, 99, 8},
        {"decimal 18", 484, 18, 0, 2, 99, 8},
        {"decimal 19", 484, 19, 0, 2, 99, 16},
        {"integer", 496, 0, 0, 0, 99, 4},
        {"smallint", 500, 0, 0, 0, 99, 2},
        {"bigint", 600, 0, 0, 0, 99, 8},
        {"byteint", 756, 0, 0, 0, 99, 1},
        {"integer date", 752, 0, 0, 0, 99, 4},
        {"ansi date", 748, 0, 0, 0, 99, 10},
        {"time scale 0", 760, 0, 0, 0, 99, 8},
        {"time scale 3", 760, 0, 0, 3, 99, 12},
        {"timestamp scale 6", 764, 0, 0, 6, 99, 26},
        {"time with zone scale 0", 768, 0, 0, 0, 99, 14},
        {"timestamp with zone scale 1", 772, 0, 0, 1, 99, 27},
        {"interval year", 776, 0, 4, 0, 99, 5},
        {"interval year to month", 780, 0, 2, 0, 99, 6},
        {"interval day to minute", 796, 0, 2, 0, 99, 9},
        {"interval day to second", 800, 0, 2, 0, 99, 12},
        {"interval day to second scale 6", 800, 0, 4, 6, 99, 21},
        {"interval hour to second scale 2", 812, 0, 2, 2, 99, 12},
        {"interval minute to second", 820, 0, 2, 0, 99, 6},
        {"interval second scale 3", 824, 0, 2, 3, 99, 7},
        {"period date", 832, 0, 0, 0, 99, 8},
        {"period time", 836, 0, 0, 6, 99, 12},
        {"period time with zone", 840, 0, 0, 6, 99, 16},
        {"period timestamp takes the argument", 844, 0, 0, 6, 20, 20},
        {"char takes the argument", 452, 0, 0, 0, 30, 30},
        {"varchar takes the argument", 448, 0, 0, 0, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The argument order is type, precision, digits, scale, byteCount; the 99 passed in most
        // rows would show up if a type wrongly took it.
        const ZembricaValue null = newZembricaBoundNull(c.type, c.precision, c.digits, c.scale, c.byteCount);
        EXPECT_FALSE(null.Valid());
        EXPECT_FALSE(null.Err());
        EXPECT_EQ(null.CookedDataType(), c.type);
        EXPECT_EQ(null.ByteCount(), c.expected);
        EXPECT_TRUE(null.Bytes().empty());
        EXPECT_EQ(null.String(), "NULL");
        // Every typed null hands the host an empty monostate, whatever its type.
        EXPECT_TRUE(std::holds_alternative<std::monostate>(null.AsHostType()));
    }
}

TEST(ZembricaValueTest, NullConstructorsCarryTheirArguments) {
    // A null time of scale 3 is 12 bytes wide. Scale() recovers 3 from that width, while the
    // stored scale stays 0.
    const ZembricaValue time = NewZembricaNullTime(3);
    EXPECT_EQ(time.ByteCount(), 12u);
    EXPECT_EQ(time.Scale(), 3u);  // from the byte count
    EXPECT_EQ(time.storedScale(), 0);

    // Precision 10 selects the 8-byte decimal width, and the requested scale is kept as given.
    const ZembricaValue decimal = NewZembricaNullDecimal(10, 4);
    EXPECT_EQ(decimal.ByteCount(), 8u);
    EXPECT_EQ(decimal.Scale(), 4u);

    EXPECT_EQ(NewZembricaNullChar(7).ByteCount(), 7u);
    EXPECT_EQ(NewZembricaNullByte(9).ByteCount(), 9u);
    // A deferred LOB null is always 4 bytes, as the deferred blob row above also shows; the
    // argument does not change that.
    EXPECT_EQ(NewZembricaNullLobDeferred(888).ByteCount(), 4u);
    EXPECT_EQ(NewZembricaNullPeriodTimestampWithTimeZone(2).Scale(), 2u);
    EXPECT_EQ(NewZembricaNullNumber().Scale(), 0u);
}

// Interval scale is the count of digits after the point in its text, and a stored scale is ignored
// when the text has no point. An absent interval falls back to its stored scale. Time types take
// their scale from byte length, while number and varchar always report 0, even with a stored scale
// of 7.
TEST(ZembricaValueTest, ScaleRules) {
    struct {
        const char* name;
        ZembricaValue value;
        uint32_t scale;
    } cases[] = {
        {"interval with two fraction digits", newZembricaValue(800, 0, ValueBytes::fromText(" 1 02:03:04.25")), 2},
        {"interval without point", newZembricaValue(800, 5, ValueBytes::fromText(" 1 02:03:04")), 0},
        {"absent interval keeps its scale", newZembricaBoundNull(824, 0, 2, 4, 0), 4},
        {"timestamp text of 26 bytes", NewZembricaValueTimestamp("2024-01-01 00:00:00.123456"), 6},
        {"time text of 10 bytes", NewZembricaValueTime("00:00:00.1"), 1},
        {"time text without fraction", NewZembricaValueTime("00:00:00"), 0},
        {"number has none", NewZembricaValueNumber(fromHex("000104b5")), 0},
        {"varchar has none", newZembricaValue(448, 7, ValueBytes::fromText("x")), 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.value.Scale(), c.scale) << c.name;
    }
}

TEST(ZembricaValueTest, TimeRangesAndScale) {
    // minimum and maximum bound the width without a fraction; minimumScaled and maximumScaled
    // bound it with one to six fraction digits (8 + 1 + 1 = 10 up to 8 + 1 + 6 = 15 for this
    // type).
    const TimeRanges time = timeRanges(760);
    EXPECT_EQ(time.minimum, 8u);
    EXPECT_EQ(time.maximum, 8u);
    EXPECT_TRUE(time.scaled);
    EXPECT_EQ(time.minimumScaled, 10u);
    EXPECT_EQ(time.maximumScaled, 15u);
    const TimeRanges dayToSecond = timeRanges(800);
    EXPECT_EQ(dayToSecond.minimumScaled, 13u);
    EXPECT_EQ(dayToSecond.maximumScaled, 21u);
    const TimeRanges yearToMonth = timeRanges(780);
    // A type with no seconds field is unscaled and reports zero for its scaled bounds, and a
    // non-time type reports zero widths.
    EXPECT_FALSE(yearToMonth.scaled);
    EXPECT_EQ(yearToMonth.maximumScaled, 0u);
    EXPECT_EQ(timeRanges(448).maximum, 0u);

    struct {
        uint16_t type;
        uint64_t bytes;
        // timeScale is the width minus the base width minus one for the point. For example, 772
        // with 32 bytes gives 32 - 25 - 1 = 6. A width of base + 1 (760 with 9) still gives 0, and
        // 40 bytes gives 14 because nothing caps it.
        uint32_t scale;
    } cases[] = {
        {760, 8, 0},  {760, 9, 0},  {760, 10, 1}, {760, 15, 6},  {764, 19, 0},
        {764, 26, 6}, {768, 16, 1}, {772, 32, 6}, {772, 40, 14},  // no upper cap
        {800, 21, 0},                                             // interval types have no scale from the byte count
    };
    for (const auto& c : cases) {
        EXPECT_EQ(timeScale(c.type, c.bytes), c.scale) << c.type << " " << c.bytes;
    }
}

// Raising the scale multiplies the unscaled value, and the width follows the new precision. For
// example, 1.5 (15 at scale 1) taken to precision 5 and scale 3 becomes 1500, which is 000005dc in
// four bytes.
TEST(ZembricaValueTest, AdjustDecimalScale) {
    ZembricaValue value = ParseZembricaValueDecimal("1.5");
    value.adjustDecimalScale(5, 3);
    EXPECT_FALSE(value.Err());
    EXPECT_EQ(toHex(value.Bytes()), "000005dc");
    EXPECT_EQ(value.Scale(), 3u);
    EXPECT_EQ(value.String(), "1.500");

    ZembricaValue negative = ParseZembricaValueDecimal("-1.5");
    negative.adjustDecimalScale(5, 3);
    // The negative value is widened with sign extension: -1500 is fffffa24.
    EXPECT_EQ(toHex(negative.Bytes()), "fffffa24");

    // 37 digits gain one: still 38, allowed.
    ZembricaValue wide = ParseZembricaValueDecimal(std::string(37, '9'));
    wide.adjustDecimalScale(38, 1);
    EXPECT_FALSE(wide.Err());
    EXPECT_EQ(wide.String(), std::string(37, '9') + ".0");

    // Zero takes any scale.
    ZembricaValue zero = ParseZembricaValueDecimal("0");
    zero.adjustDecimalScale(38, 37);
    EXPECT_FALSE(zero.Err());
    EXPECT_EQ(zero.String(), std::string(".").append(37, '0'));
    // Zero needs no digits to take scale 37, but its width still follows precision 38, which is
    // sixteen bytes.
    EXPECT_EQ(zero.Bytes().size(), 16u);

    // 38 digits cannot take one more: the error is set before multiplying and nothing changes.
    const std::string digits38(38, '9');
    ZembricaValue full = ParseZembricaValueDecimal("-" + digits38);
    const std::string bytesBefore = toHex(full.Bytes());
    full.adjustDecimalScale(38, 1);
    EXPECT_EQ(messageOf(full.Err()), "Desired scale 1 is too large for decimal value -" + digits38);
    EXPECT_EQ(toHex(full.Bytes()), bytesBefore);
    // The failed adjustment leaves the bytes and the scale as they were, so the value stays usable
    // after its error is read.
    EXPECT_EQ(full.Scale(), 0u);

    ZembricaValue large = ParseZembricaValueDecimal("12345678901234567890.5");
    // 12345678901234567890.5 has 21 digits, and raising its scale from 1 to 30 adds 29 more,
    // giving 50, beyond the 38-digit limit.
    large.adjustDecimalScale(38, 30);
    EXPECT_EQ(messageOf(large.Err()), "Desired scale 30 is too large for decimal value 12345678901234567890.5");

    // A smaller desired scale never divides the value.
    ZembricaValue finer = ParseZembricaValueDecimal("1.25");
    finer.adjustDecimalScale(10, 1);
    EXPECT_EQ(finer.String(), "1.25");
    // The scale stays at 2, but the width still grows to the eight bytes of precision 10.
    EXPECT_EQ(finer.Bytes().size(), 8u);

    ZembricaValue null = NewZembricaNullDecimal(5, 1);
    // A null decimal keeps its own scale and records no error, because there is nothing to
    // rescale.
    null.adjustDecimalScale(10, 4);
    EXPECT_EQ(null.Scale(), 1u);
    EXPECT_FALSE(null.Err());
}

// Fixed-width types are padded up to n: byte with zero bytes, and char, time and interval with
// spaces. They are cut when longer, except byte, which is never cut. A decimal is widened by
// precision but never narrowed, and varchar and varbyte are left unchanged.
TEST(ZembricaValueTest, AdjustByteLength) {
    struct {
        const char* name;
        ZembricaValue value;
        uint64_t n;
        uint8_t precision;
        const char* hex;
    } cases[] = {
        {"byte padded", NewZembricaValueByte(fromHex("010203")), 5, 0, "0102030000"},
        {"byte never cut", NewZembricaValueByte(fromHex("01020304050607")), 5, 0, "01020304050607"},
        {"char cut", NewZembricaValueChar("abcdef"), 4, 0, "61626364"},
        {"char padded", NewZembricaValueChar("ab"), 4, 0, "61622020"},
        {"char cut before a split character", NewZembricaValueChar("h\xc3\xa9llo"), 2, 0, "6820"},
        {"time padded", NewZembricaValueTime("12:00:00"), 10, 0, "31323a30303a30302020"},
        {"interval cut", newZembricaValue(776, 0, ValueBytes::fromText("  2024")), 5, 0, "2020323032"},
        {"decimal widened", NewZembricaValueDecimal(0, fromHex("ff")), 0, 10, "ffffffffffffffff"},
        {"decimal never narrowed", NewZembricaValueDecimal(0, fromHex("00000001")), 0, 2, "00000001"},
        {"varchar unchanged", NewZembricaValueVarchar("abcdef"), 2, 0, "616263646566"},
        {"varbyte unchanged", NewZembricaValueVarbyte(fromHex("01")), 4, 0, "01"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // adjustByteLength returns a new value and leaves the const original alone; the type code
        // must survive the change.
        const ZembricaValue adjusted = c.value.adjustByteLength(c.n, c.precision);
        EXPECT_EQ(toHex(adjusted.Bytes()), c.hex);
        EXPECT_EQ(adjusted.CookedDataType(), c.value.CookedDataType());
    }
    // A null is widened by updating its byte count alone, and it stays invalid.
    const ZembricaValue null = NewZembricaNullChar(3).adjustByteLength(8, 0);
    EXPECT_EQ(null.ByteCount(), 8u);
    EXPECT_FALSE(null.Valid());
}

// Bytes that a server could send but no constructor builds: a fixed-width type of the wrong
// length shows as hex instead of being read past its end.
TEST(ZembricaValueTest, BytesThatDoNotFitTheirLayout) {
    // Each row is built from raw bytes with newZembricaValue, since no constructor produces these
    // shapes. A width that does not fit the type renders as hex. A 17-byte decimal still renders
    // as a number with its point two digits from the end, and a scale beyond the digit count pads
    // zeros after the point.
    struct {
        const char* name;
        uint16_t type;
        uint8_t scale;
        const char* hex;
        std::string text;
    } cases[] = {
        {"integer of three bytes", 496, 0, "010203", "010203"},
        {"bigint of nine bytes", 600, 0, "010203040506070809", "010203040506070809"},
        {"float of four bytes", 480, 0, "3f800000", "3f800000"},
        {"number of one byte", 604, 0, "01", "01"},
        {"number scale without digits", 604, 0, "0001", "0001"},
        {"decimal without bytes", 484, 2, "", ""},
        {"period of seven bytes", 832, 0, "00000000000000", "00000000000000"},
        {"decimal of seventeen bytes", 484, 2, "0080000000000000000000000000000000",
         "1701411834604692317316873037158841057.28"},
        {"decimal scale beyond digits", 484, 255, "01", std::string(".").append(254, '0').append("1")},
        {"number with large negative scale", 604, 0, "800001", std::string("1").append(32768, '0')},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const ZembricaValue value = newZembricaValue(c.type, c.scale, fromHex(c.hex));
        EXPECT_EQ(value.String(), c.text);
    }
    // The host form of a malformed integer is its hex text rather than a number.
    const HostValue host = newZembricaValue(496, 0, fromHex("010203")).AsHostType();
    EXPECT_EQ(hostText(host), "010203");
}

TEST(ZembricaValueTest, ValuesOutliveTheBufferTheyWereReadFrom) {
    // The sizes run from short to long, so both inline and heap storage have to survive the source
    // buffer changing.
    for (size_t size : {4u, 24u, 25u, 32u, 33u, 1000u}) {
        SCOPED_TRACE(size);
        std::vector<uint8_t> reply(size, 0x41);
        const ZembricaValue text = newZembricaValue(448, 0, std::span<const uint8_t>(reply));
        const ZembricaValue bytes = NewZembricaValueVarbyte(std::span<const uint8_t>(reply));
        const HostValue host = bytes.AsHostType();
        // Zeroing the reply and then reallocating it at twice the size would expose any value
        // still pointing into the old buffer.
        std::fill(reply.begin(), reply.end(), 0x00);
        reply.assign(size * 2, 0x7A);
        EXPECT_EQ(text.String(), std::string(size, 'A'));
        EXPECT_EQ(std::get<ValueBytes>(host).toVector(), std::vector<uint8_t>(size, 0x41));
    }
}

TEST(ZembricaValueTest, LongBytesAreSharedNotCopied) {
    std::vector<uint8_t> large(4096, 0x5A);
    const uint8_t* heapData = large.data();
    // Moving in the vector hands over its heap buffer, so the value's bytes, the copy's bytes and
    // the host bytes all point at that same buffer.
    const ZembricaValue value = NewZembricaValueVarbyte(std::move(large));
    const ZembricaValue copy = value;
    EXPECT_EQ(value.Bytes().data(), heapData);  // the vector was taken over
    EXPECT_EQ(copy.Bytes().data(), heapData);
    EXPECT_EQ(std::get<ValueBytes>(value.AsHostType()).data(), heapData);
}

// Bytes taken from a shared block: runs up to the inline capacity are copied (every length
// class of the short copy, at both ends of the block) and leave the block's count alone; longer
// runs point into the block and keep it alive. Copies, moves and in-place assignment keep the
// bytes, and a moved-from value is empty.
TEST(ZembricaValueTest, BytesFromASharedBlock) {
    constexpr size_t kCapacity = ValueBytes::kInlineCapacity;
    for (size_t length : {size_t{0}, size_t{1}, size_t{2}, size_t{3}, size_t{4}, size_t{5}, size_t{7}, size_t{8},
                          size_t{9}, size_t{15}, size_t{16}, size_t{17}, size_t{31}, kCapacity, kCapacity + 1,
                          size_t{300}}) {
        // Offsets at both ends of the 400-byte block make sure a short copy reads nothing past
        // either edge.
        for (const size_t offset : {size_t{0}, 400 - length}) {
            SCOPED_TRACE(::testing::Message() << "length " << length << " at " << offset);
            auto block = std::make_shared<std::vector<uint8_t>>(400);
            // A non-repeating pattern makes a shifted or misplaced byte show up in the comparison.
            for (size_t i = 0; i < block->size(); ++i) (*block)[i] = static_cast<uint8_t>(i * 7 + 1);
            const std::shared_ptr<const std::vector<uint8_t>> shared = block;
            const std::span<const uint8_t> field = std::span<const uint8_t>(*shared).subspan(offset, length);
            const std::vector<uint8_t> expected(field.begin(), field.end());
            const bool inBlock = length > kCapacity;

            ValueBytes bytes(shared, field);
            EXPECT_EQ(bytes.toVector(), expected);
            // The count is 3 for the block, the shared pointer and the ValueBytes holding a long
            // run; a short run is copied and adds nothing.
            EXPECT_EQ(shared.use_count(), inBlock ? 3 : 2);
            EXPECT_EQ(bytes.data() == field.data(), inBlock);

            const ValueBytes copy = bytes;
            ValueBytes moved = std::move(bytes);
            EXPECT_TRUE(bytes.empty());  // the moved-from value
            EXPECT_EQ(copy.toVector(), expected);
            EXPECT_EQ(moved.toVector(), expected);

            // Assigned in place over a value that held a long run, and the other way round.
            ValueBytes reused(shared, std::span<const uint8_t>(*shared).subspan(0, 100));
            reused.assign(shared, field);
            EXPECT_EQ(reused.toVector(), expected);
            reused.assign(shared, std::span<const uint8_t>(*shared).subspan(0, 100));
            EXPECT_EQ(reused.size(), 100u);
            // Dropping the local owner leaves the moved value valid only because a long run holds
            // its own reference to the block.
            block.reset();
            EXPECT_EQ(moved.toVector(), expected);
        }
    }
    const std::shared_ptr<const std::vector<uint8_t>> none;
    const std::vector<uint8_t> loose(kCapacity + 5, 0x33);
    // With a null block even a run longer than the inline capacity is copied, since there is no
    // block to share.
    EXPECT_EQ(ValueBytes(none, loose).toVector(), loose);  // a null block copies
}

TEST(ZembricaValueTest, AppendStringAddsToWhatIsThere) {
    std::string row = "x=";
    // appendString appends to the end of the given string rather than replacing it, and a null
    // appends NULL.
    NewZembricaValueBigint(-42).appendString(row);
    row += ",y=";
    NewZembricaNullInteger().appendString(row);
    EXPECT_EQ(row, "x=-42,y=NULL");
}

}  // namespace
}  // namespace zembrica
