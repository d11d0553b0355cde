/*
 * Tests how the bind layer handles parameter values, in four parts. convertMappedValue turns a
 * host value into a ZembricaValue of the type fixed for the parameter. validateZembricaValue
 * checks a typed value's width. setBindMetadata merges values one after another into a position's
 * bindMetadata, and the deferred LOB registry hands out and takes back tokens. Each test builds a
 * fresh bindFixture supplying context, connection and token registry.
 */
#include "zembricasql/bind/bind_metadata.h"

#include <gtest/gtest.h>

#include "zembricasql/bind/bind_test_helpers.h"

namespace zembrica {
namespace {

using testing::bindFixture;
using testing::driverText;
using testing::firstLine;
using testing::hex;

// --- Conversion of a host value to the type fixed by zembrica_parameter ----------------------

struct conversionCase {
    const char* name;
    // Its first field is the SQL type code; the third gives the fixed length that the char and
    // byte cases pad or cut to.
    escParamDataTypeMetadata fixed;
    sqldriver::Value host;
    // Expected cooked type; 0 when conversion fails or the type is not handled.
    uint16_t type;
    bool present;
    std::string bytes;      // hex of the value's bytes
    // Can differ from the bytes held: a null keeps its type's width, and a byte string longer than
    // the fixed length keeps its own length.
    uint64_t byteCount;     // ByteCount()
    uint32_t scale;
    std::string error;      // first line of the error inside the value
};

// Worked decimals: 1.5 at scale 2 is stored as 150 (0x96) in eight bytes. 1.234 has more fraction
// digits than 2, so it becomes 1234 (0x4d2) with scale 3. Char values are space-padded or cut to
// 5; byte values are zero-padded to 4, but a longer one is kept whole. Time and interval text is
// kept as given, so byte counts are the text lengths, 12 and 16. Integer types refuse out-of-range
// values, and an undeclared type yields an invalid value with no error.
std::vector<conversionCase> conversionCases() {
    using B = std::vector<uint8_t>;
    return {
        {"decimal_rescaled", {484, 0, 0, 10, 2}, std::string("1.5"), 484, true, "0000000000000096", 8, 2, ""},
        {"decimal_keeps_longer_fraction", {484, 0, 0, 10, 2}, std::string("1.234"), 484, true, "00000000000004d2", 8, 3, ""},
        {"decimal_null", {484, 0, 0, 10, 2}, {}, 484, false, "", 8, 2, ""},
        {"decimal_unreadable", {484, 0, 0, 10, 2}, std::string("1.2.3"), 0, false, "", 0, 0,
         "Value must contain one decimal point at most: 1.2.3"},
        {"char_padded", {452, 0, 5, 0, 0}, std::string("ab"), 452, true, "6162202020", 5, 0, ""},
        {"char_cut", {452, 0, 5, 0, 0}, std::string("abcdefg"), 452, true, "6162636465", 5, 0, ""},
        {"char_null", {452, 0, 5, 0, 0}, {}, 452, false, "", 5, 0, ""},
        {"byte_padded", {692, 0, 4, 0, 0}, B{1, 2, 3}, 692, true, "01020300", 4, 0, ""},
        {"byte_longer_kept", {692, 0, 4, 0, 0}, B{1, 2, 3, 4, 5, 6}, 692, true, "010203040506", 6, 0, ""},
        {"varchar", {448, 0, 0, 0, 0}, std::string("x"), 448, true, "78", 1, 0, ""},
        {"varchar_refuses_non_text", {448, 0, 0, 0, 0}, int64_t{5}, 0, false, "", 0, 0,
         "VARCHAR value must not be int64"},
        {"bigint", {600, 0, 0, 0, 0}, int64_t{-2}, 600, true, "fffffffffffffffe", 8, 0, ""},
        {"integer_in_range", {496, 0, 0, 0, 0}, int64_t{-2147483648LL}, 496, true, "80000000", 4, 0, ""},
        {"integer_out_of_range", {496, 0, 0, 0, 0}, int64_t{2147483648LL}, 0, false, "", 0, 0,
         "Value 2147483648 is out of range for SQL data type INTEGER"},
        {"smallint_in_range", {500, 0, 0, 0, 0}, int64_t{32767}, 500, true, "7fff", 2, 0, ""},
        {"smallint_out_of_range", {500, 0, 0, 0, 0}, int64_t{-32769}, 0, false, "", 0, 0,
         "Value -32769 is out of range for SQL data type SMALLINT"},
        {"byteint_in_range", {756, 0, 0, 0, 0}, int64_t{-128}, 756, true, "80", 1, 0, ""},
        {"byteint_out_of_range", {756, 0, 0, 0, 0}, int64_t{128}, 0, false, "", 0, 0,
         "Value 128 is out of range for SQL data type BYTEINT"},
        {"integer_null", {496, 0, 0, 0, 0}, {}, 496, false, "", 4, 0, ""},
        {"float_text", {480, 0, 0, 0, 0}, std::string("1.5"), 480, true, "3ff8000000000000", 8, 0, ""},
        {"number_text", {604, 0, 0, 0, 0}, std::string("100"), 604, true, "fffe01", 3, 0, ""},
        {"time_text_unchecked", {760, 0, 0, 0, 3}, std::string("10:20:30.123"), 760, true, "31303a32303a33302e313233",
         12, 3, ""},
        {"time_null_scale", {760, 0, 0, 0, 3}, {}, 760, false, "", 12, 3, ""},
        {"interval_text", {800, 2, 0, 0, 3}, std::string(" 12 10:20:30.123"), 800, true,
         "2031322031303a32303a33302e313233", 16, 3, ""},
        {"interval_null", {800, 2, 0, 0, 3}, {}, 800, false, "", 16, 3, ""},
        {"date_integer", {752, 0, 0, 0, 0}, std::string("2000-01-01"), 752, true, "000f42a5", 4, 0, ""},
        {"blob_locator", {408, 0, 0, 0, 0}, B{9, 9}, 408, true, "0909", 2, 0, ""},
        {"undeclared_type", {1000, 0, 0, 0, 0}, std::string("x"), 0, false, "", 0, 0, ""},
    };
}

class ConversionCases : public ::testing::TestWithParam<conversionCase> {};

TEST_P(ConversionCases, Value) {
    const conversionCase& c = GetParam();
    bindFixture f;
    bindMetadata position;
    const ZembricaValue value = convertMappedValue(f.ctx, c.fixed, position, c.host);
    EXPECT_EQ(firstLine(value.Err()), c.error);
    EXPECT_EQ(value.CookedDataType(), c.type);
    EXPECT_EQ(value.Valid(), c.present);
    EXPECT_EQ(hex(value.Bytes()), c.bytes);
    EXPECT_EQ(value.ByteCount(), c.byteCount);
    EXPECT_EQ(value.Scale(), c.scale);
}

INSTANTIATE_TEST_SUITE_P(Bind, ConversionCases, ::testing::ValuesIn(conversionCases()),
                         [](const auto& info) { return std::string(info.param.name); });

// The text is not sent inline but registered as a deferred object. The value holds the four-byte
// token, shown as eight hex digits, under cooked type 420, and the position records 517 as the
// server type. Unregistering the token gives back the original bytes.
TEST(ConvertMappedValue, DatasetTypesTravelAsDeferredObjects) {
    bindFixture f;
    bindMetadata position;
    ZembricaValue csv = convertMappedValue(f.ctx, {516, 0, 0, 0, 0}, position, std::string("a,b\n"));
    EXPECT_EQ(csv.CookedDataType(), 420);
    EXPECT_EQ(csv.Bytes().size(), 4u);
    EXPECT_EQ(position.m_uServerDataType, 517);
    ASSERT_EQ(f.tokens.tokens().size(), 1u);
    EXPECT_EQ(hex(csv.Bytes()), fmt::format("{:08x}", f.tokens.tokens()[0]));
    EXPECT_EQ(f.con.unRegisterDeferredLob(f.tokens.tokens()[0]), (std::vector<uint8_t>{'a', ',', 'b', '\n'}));

    bindMetadata avroPosition;
    // The byte form behaves the same way with cooked type 404 and server type 513. A null stays
    // typed 404 but invalid.
    ZembricaValue avro = convertMappedValue(f.ctx, {512, 0, 0, 0, 0}, avroPosition, std::vector<uint8_t>{1, 2});
    EXPECT_EQ(avro.CookedDataType(), 404);
    EXPECT_EQ(avroPosition.m_uServerDataType, 513);
    ZembricaValue avroNull = convertMappedValue(f.ctx, {512, 0, 0, 0, 0}, avroPosition, {});
    EXPECT_EQ(avroNull.CookedDataType(), 404);
    EXPECT_FALSE(avroNull.Valid());
}

// --- Validation of a typed value ------------------------------------------------------------

struct validationCase {
    const char* name;
    ZembricaValue value;
    std::string message;   // empty: accepted
};

// The pairs mark the bounds. Decimal width 16 passes and 3 fails; NUMBER passes at 19 bytes and
// fails at 20. TIME text passes at 8 or 15 bytes but fails at 9 and 16; CHAR passes at 65535 and
// fails at 65536. Type 0 and CLOB are unsupported, and a null TIME passes.
std::vector<validationCase> validationCases() {
    return {
        {"decimal_width_3", NewZembricaValueDecimal(0, ValueBytes(std::vector<uint8_t>{0, 0, 1})),
         "Parameter 1 SQL data type DECIMAL 484 invalid length 3"},
        {"decimal_width_16", NewZembricaValueDecimal(0, ValueBytes(std::vector<uint8_t>(16, 0))), ""},
        {"number_20_bytes", NewZembricaValueNumber(ValueBytes(std::vector<uint8_t>(20, 1))),
         "Parameter 1 SQL data type NUMBER 604 length 20 is too large"},
        {"number_19_bytes", NewZembricaValueNumber(ValueBytes(std::vector<uint8_t>(19, 1))), ""},
        {"time_9_bytes", NewZembricaValueTime("10:20:30."), "Parameter 1 SQL data type TIME 760 invalid length 9"},
        {"time_8_bytes", NewZembricaValueTime("10:20:30"), ""},
        {"time_15_bytes", NewZembricaValueTime("10:20:30.123456"), ""},
        {"time_16_bytes", NewZembricaValueTime("10:20:30.1234567"),
         "Parameter 1 SQL data type TIME 760 invalid length 16"},
        {"interval_year_too_short", newZembricaValue(776, 0, ValueBytes::fromText("1")),
         "Parameter 1 SQL data type INTERVAL YEAR 776 invalid length 1"},
        {"char_over_65535", NewZembricaValueChar(std::string(65536, 'a')),
         "Parameter 1 SQL data type CHAR 452 length 65536 is too large"},
        {"char_65535", NewZembricaValueChar(std::string(65535, 'a')), ""},
        {"type_0_unsupported", ZembricaValue(), "Parameter 1 has unsupported SQL data type unknown 0"},
        {"clob_unsupported", newZembricaValue(416, 0, ValueBytes::fromText("x")),
         "Parameter 1 has unsupported SQL data type CLOB 416"},
        {"null_time_checked_by_null_width", NewZembricaNullTime(3), ""},
    };
}

class ValidationCases : public ::testing::TestWithParam<validationCase> {};

TEST_P(ValidationCases, Check) {
    bindFixture f;
    // Index 0 is reported as Parameter 1, so messages number parameters from one.
    const Error err = validateZembricaValue(f.ctx, 0, GetParam().value);
    // Only the first line is compared, against the expected text passed through driverText; an
    // empty expectation means no error.
    EXPECT_EQ(firstLine(err), GetParam().message.empty() ? "" : driverText(GetParam().message));
}

INSTANTIATE_TEST_SUITE_P(Bind, ValidationCases, ::testing::ValuesIn(validationCases()),
                         [](const auto& info) { return std::string(info.param.name); });

// --- Merging values into a position's encoding -----------------------------------------------

struct mergeCase {
    const char* name;
    std::vector<ZembricaValue> values;
    escParamDataTypeMetadata fixed;
    bool sendSIP;
    // In every case the second field is the first plus one.
    bindMetadata expected;
};

// Traced: VARCHARs of 10, 40 and 25 against a declared 30 give 40, the largest seen, while a
// single short one keeps the declared 30. Long varchar and long varbyte get at least 32000 and
// 64000. Decimals 1.5 and 123456.789 merge to 9 and 3, the most digits and most fraction digits
// seen. The interval fills 3 and 2 only when the fixture sends statement info.
std::vector<mergeCase> mergeCases() {
    const std::string interval = " 12 10:20:30.123";
    return {
        {"varchar_largest_length",
         {NewZembricaValueVarchar(std::string(10, 'a')), NewZembricaValueVarchar(std::string(40, 'a')),
          NewZembricaValueVarchar(std::string(25, 'a'))},
         {448, 0, 30, 0, 0}, false, {448, 449, 40, 0, 0, 0, 0}},
        {"varchar_declared_length", {NewZembricaValueVarchar("ab")}, {448, 0, 30, 0, 0}, false, {448, 449, 30, 0, 0, 0, 0}},
        {"long_varchar_at_least_32000", {NewZembricaValueLongVarchar("ab")}, {}, false, {456, 457, 32000, 0, 0, 0, 0}},
        {"long_varbyte_at_least_64000", {NewZembricaNullLongVarbyte()}, {}, false, {696, 697, 64000, 0, 0, 0, 0}},
        {"deferred_clob", {NewZembricaNullLobDeferred(420)}, {}, false, {420, 421, 2097088000, 0, 0, 0, 0}},
        {"json", {NewZembricaValueJson("{}")}, {}, false, {880, 881, 16776192, 0, 0, 0, 0}},
        {"decimal_widths",
         {ParseZembricaValueDecimal("1.5"), ParseZembricaValueDecimal("123456.789")}, {}, false,
         {484, 485, 4, 9, 3, 0, 0}},
        {"number", {ParseZembricaValueNumber("1")}, {}, false, {604, 605, 19, 128, 128, 0, 0}},
        {"time_scale", {NewZembricaValueTime("10:20:30.12")}, {760, 0, 0, 0, 4}, false, {760, 761, 11, 11, 4, 0, 0}},
        {"period_timestamp", {NewZembricaNullPeriodTimestamp(2)}, {}, false, {844, 845, 20, 20, 2, 0, 0}},
        {"interval_with_statement_info", {newZembricaValue(800, 0, ValueBytes::fromText(interval))}, {}, true,
         {800, 801, 16, 0, 3, 2, 0}},
        {"interval_without_statement_info", {newZembricaValue(800, 0, ValueBytes::fromText(interval))}, {}, false,
         {800, 801, 16, 0, 0, 0, 0}},
        {"integer", {NewZembricaValueInteger(5), NewZembricaNullInteger()}, {}, false, {496, 497, 4, 0, 0, 0, 0}},
    };
}

class MergeCases : public ::testing::TestWithParam<mergeCase> {};

TEST_P(MergeCases, Metadata) {
    const mergeCase& c = GetParam();
    bindFixture f(c.sendSIP);
    bindMetadata position;
    // Every value merges into the same position in turn, so the expected result covers the whole
    // list.
    for (const ZembricaValue& value : c.values) setBindMetadata(f.ctx, position, value, c.fixed);
    EXPECT_EQ(position, c.expected) << fmt::format("{}", position);
}

INSTANTIATE_TEST_SUITE_P(Bind, MergeCases, ::testing::ValuesIn(mergeCases()),
                         [](const auto& info) { return std::string(info.param.name); });

// Equal bytes still get distinct tokens. One token is taken back as if the database had asked for
// it; release then drops the one left and empties the list.
TEST(DeferredLobTokens, ReleaseTakesBackWhatTheDatabaseDidNotAskFor) {
    bindFixture f;
    const uint8_t bytes[] = {1, 2, 3};
    const int32_t first = f.tokens.registerLob(bytes);
    const int32_t second = f.tokens.registerLob(bytes);
    EXPECT_NE(first, second);
    EXPECT_TRUE(f.con.unRegisterDeferredLob(first).has_value());  // elicited by the database
    EXPECT_EQ(f.registeredObjects(), 1u);
    f.tokens.release();
    EXPECT_EQ(f.registeredObjects(), 0u);
    EXPECT_TRUE(f.tokens.tokens().empty());
}

}  // namespace
}  // namespace zembrica
