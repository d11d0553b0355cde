/*
 * Checks how host values become driver values and metadata: validateBindValues for one parameter
 * set, validateMappedValue for one mapping, validateBatchValues for rows of a batch, and
 * validateImportedFileValues for import segments. Each test builds its own bindFixture, may fix
 * parameter types through f.types, calls a validator on f.ctx, and compares cooked type, presence,
 * bytes and metadata, or the error's first line against driverText. Values past the inline limits
 * are followed through f.tokens and the connection's deferred map, which the fixture shares with
 * the context. Batch tests also check that later rows retype or defer earlier ones, that reused
 * storage gives fresh rows, and that logged and unlogged runs agree.
 */
#include "zembricasql/bind/bind_validation.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "zembricasql/bind/bind_test_helpers.h"
#include "zembricasql/errors/log.h"

namespace zembrica {
namespace {

using testing::args;
using testing::bindFixture;
using testing::driverText;
using testing::firstLine;
using testing::hex;
using B = std::vector<uint8_t>;

// --- One parameter set: host kinds ------------------------------------------------------------

struct hostCase {
    // name becomes the test suffix through the lambda in INSTANTIATE_TEST_SUITE_P, so each must be
    // unique and hold only letters, digits and underscores.
    const char* name;
    sqldriver::Value host;
    // Copied into ctx.m_bSendSIP; it decides whether timestamp and null time values keep their own
    // types (764, 760) or go as 448 text or 448 null.
    bool sendSIP;
    uint16_t type;
    // present is compared with Valid(); every case with false also expects empty bytes.
    bool present;
    std::string bytes;
};

// Bytes are hex written high byte first, e.g. int16 258 = 1*256 + 2 gives "0102" and int32 -2 in
// two's complement gives "fffffffe". The 32000-character text and 64000-byte array sit exactly at
// the inline limits, one below the lengths that LongValuesAreDeferred shows being deferred.
std::vector<hostCase> hostCases() {
    return {
        {"null", {}, false, 448, false, ""},
        {"int8", int8_t{-1}, false, 756, true, "ff"},
        {"int16", int16_t{258}, false, 500, true, "0102"},
        {"int32", int32_t{-2}, false, 496, true, "fffffffe"},
        {"int64", int64_t{1}, false, 600, true, "0000000000000001"},
        {"double", 1.5, false, 480, true, "3ff8000000000000"},
        {"empty_byte_array", B{}, false, 688, true, ""},
        {"raw_bytes", sqldriver::RawBytes{{1, 2}}, false, 688, true, "0102"},
        {"text", std::string("ab"), false, 448, true, "6162"},
        {"null_int64_valid", sqldriver::NullInt64{5, true}, false, 600, true, "0000000000000005"},
        {"null_int64_not_valid", sqldriver::NullInt64{5, false}, false, 600, false, ""},
        {"null_float_not_valid", sqldriver::NullFloat64{1, false}, false, 480, false, ""},
        {"null_string_valid", sqldriver::NullString{"x", true}, false, 448, true, "78"},
        {"null_string_not_valid", sqldriver::NullString{"x", false}, false, 448, false, ""},
        {"timestamp_as_text_without_sip", NewZembricaValueTimestamp("2020-01-02 03:04:05"), false, 448, true,
         hex(ValueBytes::fromText("2020-01-02 03:04:05"))},
        {"timestamp_kept_with_sip", NewZembricaValueTimestamp("2020-01-02 03:04:05"), true, 764, true,
         hex(ValueBytes::fromText("2020-01-02 03:04:05"))},
        {"null_time_as_null_varchar_without_sip", NewZembricaNullTime(0), false, 448, false, ""},
        {"null_time_kept_with_sip", NewZembricaNullTime(0), true, 760, false, ""},
        {"interval_as_text_without_sip", newZembricaValue(776, 0, ValueBytes::fromText(" 12")), false, 448, true,
         "203132"},
        {"integer_date_kept", ParseZembricaValueDateInteger("2000-01-01"), false, 752, true, "000f42a5"},
        {"text_of_32000_stays", std::string(32000, 'a'), false, 448, true, hex(ValueBytes::fromText(std::string(32000, 'a')))},
        {"bytes_of_64000_stay", B(64000, 1), false, 688, true, hex(B(64000, 1))},
    };
}

class HostCases : public ::testing::TestWithParam<hostCase> {};

TEST_P(HostCases, Value) {
    const hostCase& c = GetParam();
    // A fresh fixture per case keeps sendSIP and any registered tokens from leaking into the next
    // case.
    bindFixture f(c.sendSIP);
    // args numbers the values from 1, so the single host value is parameter 1.
    Result<boundParameters> bound = validateBindValues(f.ctx, args({c.host}));
    ASSERT_TRUE(bound.ok()) << bound.error().text();
    ASSERT_EQ(bound.value().values.size(), 1u);
    const ZembricaValue& value = bound.value().values[0];
    EXPECT_EQ(value.CookedDataType(), c.type);
    EXPECT_EQ(value.Valid(), c.present);
    EXPECT_EQ(hex(value.Bytes()), c.bytes);
    // The metadata entry must carry the same cooked type as the value it describes.
    EXPECT_EQ(bound.value().metadata[0].m_uCookedDataType, c.type);
}

INSTANTIATE_TEST_SUITE_P(Bind, HostCases, ::testing::ValuesIn(hostCases()),
                         [](const auto& info) { return std::string(info.param.name); });

// Values just over the limits travel as deferred objects: the value's 4 bytes are the token
// under which the connection holds the bytes.
TEST(ValidateBindValues, LongValuesAreDeferred) {
    // type is the deferred type the value takes; length is the byte count the connection must hold
    // under the token.
    struct longCase {
        sqldriver::Value host;
        uint16_t type;
        size_t length;
    };
    // Each length is one past the inline limit: 32001 characters for text, XML and JSON, 64001
    // bytes for the byte array.
    const longCase cases[] = {
        {std::string(32001, 'a'), 420, 32001},
        {B(64001, 2), 404, 64001},
        {NewZembricaValueXml(std::string(32001, 'x')), 856, 32001},
        {NewZembricaValueJson(std::string(32001, 'j')), 888, 32001},
    };
    for (const longCase& c : cases) {
        // A new fixture per case makes tokens()[0] the only token to look at.
        bindFixture f;
        Result<boundParameters> bound = validateBindValues(f.ctx, args({c.host}));
        ASSERT_TRUE(bound.ok()) << bound.error().text();
        const ZembricaValue& value = bound.value().values[0];
        EXPECT_EQ(value.CookedDataType(), c.type);
        ASSERT_EQ(f.tokens.tokens().size(), 1u);
        // The 4 value bytes printed as hex equal the token printed as 8 hex digits, so the token
        // is stored high byte first; token 0x2a would read 00 00 00 2a.
        EXPECT_EQ(hex(value.Bytes()), fmt::format("{:08x}", f.tokens.tokens()[0]));
        // The held bytes are looked up by token; a missing entry would mean the value points at
        // nothing.
        std::optional<std::vector<uint8_t>> held = f.con.unRegisterDeferredLob(f.tokens.tokens()[0]);
        ASSERT_TRUE(held.has_value());
        EXPECT_EQ(held->size(), c.length);
    }
}

TEST(ValidateBindValues, ParameterCounts) {
    bindFixture f;
    // Zero parameters are valid and give empty metadata.
    Result<boundParameters> none = validateBindValues(f.ctx, {});
    ASSERT_TRUE(none.ok());
    EXPECT_TRUE(none.value().metadata.empty());

    // 65535 default values still pass; the 65536th makes the call fail, and the message states
    // that count.
    std::vector<sqldriver::NamedValue> many(65535);
    EXPECT_TRUE(validateBindValues(f.ctx, many).ok());
    many.emplace_back();
    EXPECT_EQ(firstLine(validateBindValues(f.ctx, many).error()), driverText("Too many bound parameter values: 65536"));
}

// types maps a parameter number to a fixed type whose first field is the type code; numbers 0, -4
// and 3 are used below to reach the range checks.
struct failureCase {
    const char* name;
    parameterDataTypes types;
    std::vector<sqldriver::Value> values;
    std::string message;
};

// A float host value is rejected, only double is accepted; fixed types check the host kind; a
// fixed number must lie in 1..count; an out-of-range integer gives the generic message, with its
// cause checked in a separate test.
std::vector<failureCase> failureCases() {
    return {
        {"unexpected_host_kind", {}, {1.5f}, "Parameter 1 is unexpected host data type float"},
        {"invalid_typed_value", {}, {int64_t{1}, ParseZembricaValueDecimal("x")}, "Parameter 2 is an invalid value"},
        {"fixed_integer_bound_to_text", {{1, {496, 0, 0, 0, 0}}}, {std::string("5")},
         "Parameter 1, INTEGER value must be a uint64 not a string"},
        {"fixed_locator_bound_to_null", {{1, {408, 0, 0, 0, 0}}}, {sqldriver::Value()},
         "Parameter 1, locator value must be a byte array not null"},
        {"fixed_byte_bound_to_text", {{1, {692, 0, 0, 0, 0}}}, {std::string("x")},
         "Parameter 1, BYTE value must be a byte array not string"},
        {"fixed_time_bound_to_integer", {{1, {760, 0, 0, 0, 0}}}, {int64_t{1}},
         "Parameter 1 TIME value must be string not int64"},
        {"fixed_number_beyond_count", {{3, {448, 0, 0, 0, 0}}}, {int64_t{1}, int64_t{2}},
         "Parameter number 3 specified in the zembrica_parameter escape function exceeds the parameter count 2"},
        {"fixed_number_below_one", {{0, {448, 0, 0, 0, 0}}}, {int64_t{1}},
         "Parameter number 0 specified in the zembrica_parameter escape function is less than 1"},
        {"fixed_number_negative", {{-4, {448, 0, 0, 0, 0}}}, {int64_t{1}},
         "Parameter number -4 specified in the zembrica_parameter escape function is less than 1"},
        {"fixed_integer_out_of_range", {{1, {756, 0, 0, 0, 0}}}, {int64_t{300}}, "Parameter 1 is an invalid value"},
        {"fixed_undeclared_type", {{1, {1000, 0, 0, 0, 0}}}, {std::string("x")},
         "Parameter 1 has unsupported SQL data type unknown 0"},
    };
}

class FailureCases : public ::testing::TestWithParam<failureCase> {};

TEST_P(FailureCases, Message) {
    const failureCase& c = GetParam();
    bindFixture f;
    // ctx was built from f.types, so this assignment after construction must reach the context;
    // every case here depends on it.
    f.types = c.types;
    Result<boundParameters> bound = validateBindValues(f.ctx, args(c.values));
    ASSERT_FALSE(bound.ok());
    // Only the first line is compared, so cause lines after the newline do not affect these cases.
    EXPECT_EQ(firstLine(bound.error()), driverText(c.message));
}

INSTANTIATE_TEST_SUITE_P(Bind, FailureCases, ::testing::ValuesIn(failureCases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ValidateBindValues, OutOfRangeIntegerNamesTheValueAsCause) {
    bindFixture f;
    f.types = {{1, {500, 0, 0, 0, 0}}};
    // 40000 is past the SMALLINT maximum of 32767; the reason follows the first line as a "Caused
    // by" line.
    const Error err = validateBindValues(f.ctx, args({int64_t{40000}})).error();
    EXPECT_NE(err.text().find("\nCaused by Value 40000 is out of range for SQL data type SMALLINT"), std::string::npos)
        << err.text();
}

// A false result means no error: 448 takes integers and doubles, 496 takes null and 688 takes a
// byte array.
TEST(ValidateMappedValue, VarcharAcceptsAnyHostValue) {
    bindFixture f;
    EXPECT_FALSE(validateMappedValue(f.ctx, 1, 448, int64_t{5}));
    EXPECT_FALSE(validateMappedValue(f.ctx, 1, 448, 1.5));
    EXPECT_FALSE(validateMappedValue(f.ctx, 1, 496, sqldriver::Value()));
    EXPECT_FALSE(validateMappedValue(f.ctx, 1, 688, B{1}));
}

// --- Batches ----------------------------------------------------------------------------------

sqldriver::Batch batchOf(std::vector<std::vector<sqldriver::Value>> rows) { return sqldriver::Batch{std::move(rows)}; }

// A batch with zero rows fails with Error 500 rather than giving empty results.
TEST(ValidateBatchValues, EmptyBatch) {
    bindFixture f;
    EXPECT_EQ(firstLine(validateBatchValues(f.ctx, batchOf({})).error()),
              driverText("[Error 500] Empty batch contains no rows"));
}

TEST(ValidateBatchValues, RowWithOtherCountFailsBeforeConversion) {
    bindFixture f;
    // The second row's value would fail conversion; the count is checked first.
    Error err = validateBatchValues(f.ctx, batchOf({{int32_t{1}, int32_t{2}}, {1.5f}})).error();
    // Rows are counted from 1 and the message gives the first row's count (2) before the differing
    // row's count (1).
    EXPECT_EQ(firstLine(err),
              driverText("[Error 501] Batch row 1 bound parameter count 2 differs from batch row 2 bound parameter "
                         "count 1"));
}

// rows are host values row by row; message is the expected first error line without the driverText
// prefix.
struct batchFailureCase {
    const char* name;
    std::vector<std::vector<sqldriver::Value>> rows;
    std::string message;
};

// Each later row's type is compared with row 1 for the same column: a null NullInt64 still carries
// BIGINT and clashes with INTEGER; a column deferred to CLOB rejects a later integer; conversion
// failures keep the plain parameter message without a row number.
std::vector<batchFailureCase> batchFailureCases() {
    return {
        {"integer_then_text", {{int32_t{5}}, {std::string("x")}},
         "[Error 502] Batch row 2 bound parameter 1 type VARCHAR (448) differs from batch row 1 type INTEGER (496)"},
        {"integer_then_null_bigint", {{int32_t{5}}, {sqldriver::NullInt64{}}},
         "[Error 502] Batch row 2 bound parameter 1 type BIGINT (600) differs from batch row 1 type INTEGER (496)"},
        {"deferred_then_integer", {{std::string(40000, 'a')}, {int32_t{5}}},
         "[Error 502] Batch row 2 bound parameter 1 type INTEGER (496) differs from batch row 1 type CLOB (420)"},
        {"second_column_named", {{int32_t{1}, int32_t{1}}, {int32_t{1}, 2.5}},
         "[Error 502] Batch row 2 bound parameter 2 type FLOAT (480) differs from batch row 1 type INTEGER (496)"},
        {"invalid_value_in_row", {{int32_t{1}}, {ParseZembricaValueFloat("nope")}}, "Parameter 1 is an invalid value"},
        {"unexpected_kind_in_row", {{int32_t{1}}, {1.5f}}, "Parameter 1 is unexpected host data type float"},
    };
}

class BatchFailureCases : public ::testing::TestWithParam<batchFailureCase> {};

TEST_P(BatchFailureCases, Message) {
    bindFixture f;
    Result<boundBatch> bound = validateBatchValues(f.ctx, batchOf(GetParam().rows));
    ASSERT_FALSE(bound.ok());
    EXPECT_EQ(firstLine(bound.error()), driverText(GetParam().message));
}

INSTANTIATE_TEST_SUITE_P(Bind, BatchFailureCases, ::testing::ValuesIn(batchFailureCases()),
                         [](const auto& info) { return std::string(info.param.name); });

// An untyped null after an integer takes the column's 496 type and 4-byte width while staying
// absent.
TEST(ValidateBatchValues, NullAfterValueTakesTheColumnType) {
    bindFixture f;
    Result<boundBatch> bound = validateBatchValues(f.ctx, batchOf({{int32_t{5}}, {sqldriver::Value()}}));
    ASSERT_TRUE(bound.ok()) << bound.error().text();
    const ZembricaValue& second = bound.value().rows.at(1, 0);
    EXPECT_EQ(second.CookedDataType(), 496);
    EXPECT_FALSE(second.Valid());
    EXPECT_EQ(second.ByteCount(), 4u);
}

TEST(ValidateBatchValues, EarlierNullIsRetyped) {
    bindFixture f;
    // The two leading nulls have no type until row 3 fixes INTEGER, after which both are retyped
    // to 496 with width 4.
    Result<boundBatch> bound = validateBatchValues(f.ctx, batchOf({{sqldriver::Value()}, {sqldriver::Value()}, {int32_t{5}}}));
    ASSERT_TRUE(bound.ok()) << bound.error().text();
    for (size_t r = 0; r < 2; ++r) {
        EXPECT_EQ(bound.value().rows.at(r, 0).CookedDataType(), 496);
        EXPECT_EQ(bound.value().rows.at(r, 0).ByteCount(), 4u);
    }
    EXPECT_EQ(bound.value().metadata[0], (bindMetadata{496, 497, 4, 0, 0, 0, 0}));
}

TEST(ValidateBatchValues, EarlierTextIsDeferredWhenALaterOneIs) {
    bindFixture f;
    // The 40000-character text in row 2 turns the column into 420; "abc" before it and "short"
    // after it are deferred as well, and the null row stays absent.
    Result<boundBatch> bound = validateBatchValues(
        f.ctx, batchOf({{std::string("abc")}, {std::string(40000, 'a')}, {std::string("short")}, {sqldriver::Value()}}));
    ASSERT_TRUE(bound.ok()) << bound.error().text();
    const ValueRows& rows = bound.value().rows;
    for (size_t r = 0; r < 4; ++r) EXPECT_EQ(rows.at(r, 0).CookedDataType(), 420) << r;
    EXPECT_EQ(rows.at(0, 0).Bytes().size(), 4u);
    EXPECT_EQ(rows.at(2, 0).Bytes().size(), 4u);
    EXPECT_FALSE(rows.at(3, 0).Valid());
    EXPECT_EQ(f.tokens.tokens().size(), 3u);
    // Registration order is row 2, then row 1, then row 3, so token [1] holds row 1's "abc".
    EXPECT_EQ(f.con.unRegisterDeferredLob(f.tokens.tokens()[1]), ValueBytes::fromText("abc").toVector());
    EXPECT_EQ(bound.value().metadata[0], (bindMetadata{420, 421, 2097088000, 0, 0, 0, 0}));
}

TEST(ValidateBatchValues, WideningToTheColumn) {
    bindFixture f;
    // Decimals 1.25 (scale 2) and 123456.7891 (scale 4) bring the column to scale 4 and 8 bytes;
    // CHAR values widen to the longest, "abcd", 4 bytes.
    Result<boundBatch> bound = validateBatchValues(
        f.ctx, batchOf({{ParseZembricaValueDecimal("1.25"), NewZembricaValueChar("ab")},
                        {ParseZembricaValueDecimal("123456.7891"), NewZembricaValueChar("abcd")},
                        {NewZembricaNullDecimal(2, 0), NewZembricaValueChar("abc")}}));
    ASSERT_TRUE(bound.ok()) << bound.error().text();
    const ValueRows& rows = bound.value().rows;
    const bindMetadata& decimal = bound.value().metadata[0];
    EXPECT_EQ(decimal, (bindMetadata{484, 485, 8, 18, 4, 0, 0}));
    // Row 1 is rescaled from 1.25 to 1.2500 to match the column scale.
    EXPECT_EQ(rows.at(0, 0).String(), "1.2500");
    EXPECT_EQ(rows.at(0, 0).ByteCount(), 8u);
    EXPECT_EQ(rows.at(1, 0).ByteCount(), 8u);
    EXPECT_FALSE(rows.at(2, 0).Valid());
    EXPECT_EQ(rows.at(2, 0).ByteCount(), 8u);
    // Shorter CHAR values are padded with spaces to the column width of 4.
    EXPECT_EQ(rows.at(0, 1).byteArray().text(), "ab  ");
    EXPECT_EQ(rows.at(2, 1).byteArray().text(), "abc ");
}

TEST(ValidateBatchValues, RescalingPastThirtyEightDigitsFails) {
    bindFixture f;
    // 38 nines at scale 0 meet 0.5 at scale 1; rescaling the first row to scale 1 needs 39 digits,
    // past the 38-digit limit, so row 1 fails.
    Result<boundBatch> bound = validateBatchValues(
        f.ctx, batchOf({{ParseZembricaValueDecimal(std::string(38, '9'))}, {ParseZembricaValueDecimal("0.5")}}));
    ASSERT_FALSE(bound.ok());
    EXPECT_EQ(firstLine(bound.error()), driverText("Batch row 1 bound parameter 1 is an invalid value"));
    EXPECT_NE(bound.error().text().find("Caused by Desired scale 1 is too large"), std::string::npos);
}

// Compares cell by cell on type, validity, byte count, scale and raw bytes, and requires no value
// to carry an error.
void expectSameRows(const ValueRows& got, const ValueRows& want) {
    ASSERT_EQ(got.rowCount(), want.rowCount());
    ASSERT_EQ(got.columnCount(), want.columnCount());
    for (size_t r = 0; r < want.rowCount(); ++r) {
        for (size_t c = 0; c < want.columnCount(); ++c) {
            const ZembricaValue& g = got.at(r, c);
            const ZembricaValue& w = want.at(r, c);
            EXPECT_EQ(g.CookedDataType(), w.CookedDataType()) << r << "," << c;
            EXPECT_EQ(g.Valid(), w.Valid()) << r << "," << c;
            EXPECT_EQ(g.ByteCount(), w.ByteCount()) << r << "," << c;
            EXPECT_EQ(g.Scale(), w.Scale()) << r << "," << c;
            EXPECT_EQ(hex(g.byteArray()), hex(w.byteArray())) << r << "," << c;
            EXPECT_FALSE(g.Err()) << r << "," << c;
        }
    }
}

// Rows built in the storage of an earlier batch (as a load manager reuses it between
// executions) are the rows a fresh validation gives: no value keeps anything of the one it
// overwrites, whether the earlier batch had more or fewer rows.
TEST(ValidateBatchValues, RowsBuiltInReusedStorageAreTheFreshRows) {
    const std::string longText(40, 'q');  // held outside the value
    const std::vector<std::vector<sqldriver::Value>> earlier = {
        {longText, ParseZembricaValueDecimal("123456.7891"), NewZembricaValueChar("wxyz"), int64_t{7}},
        {longText, ParseZembricaValueDecimal("1.5"), NewZembricaValueChar("w"), int64_t{8}},
        {std::string("s"), sqldriver::Value(), NewZembricaValueChar("wx"), int64_t{9}},
    };
    const std::vector<std::vector<sqldriver::Value>> later = {
        {sqldriver::Value(), ParseZembricaValueDecimal("2.25"), NewZembricaValueChar("a"), sqldriver::Value()},
        {std::string("t"), sqldriver::Value(), NewZembricaValueChar("abc"), int64_t{1}},
    };
    // With shrinking, three rows' storage is reused for two rows; otherwise two rows' storage is
    // reused for three.
    for (const bool shrinking : {true, false}) {
        SCOPED_TRACE(shrinking ? "fewer rows than before" : "more rows than before");
        const auto& first = shrinking ? earlier : later;
        const auto& second = shrinking ? later : earlier;
        bindFixture f;
        // The reference result comes from a validation with new storage in the same fixture.
        Result<boundBatch> fresh = validateBatchValues(f.ctx, batchOf(second));
        ASSERT_TRUE(fresh.ok()) << fresh.error().text();
        Result<boundBatch> previous = validateBatchValues(f.ctx, batchOf(first));
        ASSERT_TRUE(previous.ok()) << previous.error().text();
        // The third argument hands over the previous rows as the storage to overwrite.
        Result<boundBatch> reused = validateBatchValues(f.ctx, batchOf(second), std::move(previous.value().rows));
        ASSERT_TRUE(reused.ok()) << reused.error().text();
        expectSameRows(reused.value().rows, fresh.value().rows);
        EXPECT_EQ(reused.value().metadata, fresh.value().metadata);
    }
}

// Without log lines, a column's later values of the kind that gives its type are made without
// the checks; with log lines every value takes the full way. Both give the same rows, metadata
// and failures, for columns that stay one kind and for those that change.
TEST(ValidateBatchValues, ColumnsOfOneKindGiveWhatTheFullWayGives) {
    using V = sqldriver::Value;
    struct batchCase {
        const char* name;
        std::vector<V> column;  // one column's values, row by row
    };
    // Both sit exactly at the inline limits and must stay inline on both runs.
    const std::string longest(32000, 't');
    const std::vector<uint8_t> longestBytes(64000, 0xB5);
    const std::vector<batchCase> cases = {
        {"byteint", {int8_t{-1}, int8_t{127}, V(), int8_t{0}}},
        {"smallint", {int16_t{-300}, int16_t{32767}, int16_t{1}}},
        {"integer", {int32_t{-5}, V(), int32_t{2147483647}, int32_t{0}}},
        {"bigint", {int64_t{-1}, sqldriver::NullInt64{9, true}, int64_t{1} << 62, sqldriver::NullInt64{}, int64_t{3}}},
        {"float", {0.5, sqldriver::NullFloat64{-2.25, true}, V(), 1e300, sqldriver::NullFloat64{}}},
        {"varchar_widens", {std::string("a"), std::string("abcdefghij"), sqldriver::NullString{"xyz", true},
                            sqldriver::NullString{}, std::string(40, 'w'), std::string()}},
        {"varchar_longest_stays", {std::string("a"), longest, std::string("b")}},
        {"varchar_then_deferred", {std::string("a"), std::string("bc"), std::string(32001, 'd'), std::string("e")}},
        {"varbyte", {std::vector<uint8_t>{1}, std::vector<uint8_t>(50, 2), longestBytes, V(), std::vector<uint8_t>{}}},
        {"varbyte_then_deferred", {std::vector<uint8_t>{1}, std::vector<uint8_t>(64001, 3), std::vector<uint8_t>{4}}},
        {"null_first_then_integers", {V(), int32_t{1}, int32_t{2}}},
        {"integer_then_bigint", {int32_t{1}, int32_t{2}, int64_t{3}}},
        {"bigint_then_integer", {int64_t{1}, int64_t{2}, int32_t{3}}},
        {"varchar_then_integer", {std::string("a"), std::string("b"), int32_t{3}}},
        {"float_then_text", {1.5, 2.5, std::string("3.5")}},
        {"typed_values", {NewZembricaValueInteger(1), NewZembricaValueInteger(2), int32_t{3}, NewZembricaValueInteger(4)}},
        // A first typed value narrower than its type: the host integers after it widen the column.
        {"typed_integer_of_2_bytes",
         {newZembricaValue(typecode::kInteger, 0, std::vector<uint8_t>{0x00, 0x07}), int32_t{1}, int32_t{2}}},
        {"typed_bigint_null_of_width_0", {ZembricaValue::absent(typecode::kBigint, 0, 0), int64_t{1}, int64_t{2}}},
    };
    for (const batchCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::vector<V>> rows;
        // The tested value sits between a constant int64 column and a constant text column, so a
        // change in the middle column must not disturb its neighbours.
        for (const V& value : c.column) rows.push_back({int64_t{7}, value, std::string("x")});
        bindFixture quiet;
        // The trace and debug bits make every value take the full way; quiet has no log bits.
        bindFixture logged(false, kLogTrace | kLogDebug);
        Result<boundBatch> quick = validateBatchValues(quiet.ctx, batchOf(rows));
        // The sink discards log lines only while the logged run executes.
        Result<boundBatch> full = [&] {
            ScopedLogSink sink([](std::string_view) {});
            return validateBatchValues(logged.ctx, batchOf(rows));
        }();
        // Both runs must succeed or fail together; on failure only the first error lines are
        // compared.
        ASSERT_EQ(quick.ok(), full.ok());
        if (!full.ok()) {
            EXPECT_EQ(firstLine(quick.error()), firstLine(full.error()));
            continue;
        }
        expectSameRows(quick.value().rows, full.value().rows);
        EXPECT_EQ(quick.value().metadata, full.value().metadata);
        // The fixtures have separate connections, so only token counts can be compared, not token
        // values.
        EXPECT_EQ(quiet.tokens.tokens().size(), logged.tokens.tokens().size());
    }
}

// Row numbers count over the whole batch in full width: past 65535 rows a failure still names
// its own row.
TEST(ValidateBatchValues, RowNumbersPast65535) {
    bindFixture f;
    std::vector<std::vector<sqldriver::Value>> rows(70000, std::vector<sqldriver::Value>{int32_t{1}});
    // Index 65999 is row 66000; the message must show 66000, not 66000 - 65536 = 464, so row
    // numbers are not cut to 16 bits.
    rows[66000 - 1][0] = std::string("x");
    EXPECT_EQ(firstLine(validateBatchValues(f.ctx, batchOf(std::move(rows))).error()),
              driverText("[Error 502] Batch row 66000 bound parameter 1 type VARCHAR (448) differs from batch row 1 "
                         "type INTEGER (496)"));

    std::vector<std::vector<sqldriver::Value>> uneven(70000, std::vector<sqldriver::Value>{int32_t{1}});
    // Only the last row has a second value, so the message pairs row 1's count 1 with row 70000's
    // count 2.
    uneven[69999].push_back(int32_t{2});
    EXPECT_EQ(firstLine(validateBatchValues(f.ctx, batchOf(std::move(uneven))).error()),
              driverText("[Error 501] Batch row 1 bound parameter count 1 differs from batch row 70000 bound "
                         "parameter count 2"));
}

TEST(ValidateBatchValues, FixedTypesApplyToEveryRow) {
    bindFixture f;
    // Fixed type 452 with 4 in its third field: "a" is padded to "a   " and "abcdef" is cut to
    // "abcd" in every row.
    f.types = {{1, {452, 0, 4, 0, 0}}};
    Result<boundBatch> bound = validateBatchValues(f.ctx, batchOf({{std::string("a")}, {std::string("abcdef")}}));
    ASSERT_TRUE(bound.ok()) << bound.error().text();
    EXPECT_EQ(bound.value().rows.at(0, 0).byteArray().text(), "a   ");
    EXPECT_EQ(bound.value().rows.at(1, 0).byteArray().text(), "abcd");
    // A fixed type checks the host kind in each row, so the int64 in row 2 fails even after a
    // valid first row.
    EXPECT_EQ(firstLine(validateBatchValues(f.ctx, batchOf({{std::string("a")}, {int64_t{1}}})).error()),
              driverText("Parameter 1 CHAR value must be string not int64"));
}

// A failed validation leaves its registered objects with the connection until the rows
// object releases them when the request ends.
TEST(ValidateBatchValues, ObjectsOfAFailedValidationAreReleased) {
    bindFixture f;
    // Row 1's long text is registered before row 2's integer clashes with the 420 column, so the
    // validation fails with one object left behind.
    EXPECT_FALSE(validateBatchValues(f.ctx, batchOf({{std::string(40000, 'a')}, {int32_t{5}}})).ok());
    EXPECT_EQ(f.registeredObjects(), 1u);
    // release returns the object to the connection, leaving no registered objects.
    f.tokens.release();
    EXPECT_EQ(f.registeredObjects(), 0u);
}

TEST(ValidateBatchValues, ReconciliationLines) {
    // kLogDebug turns on the reconciliation lines; the sink collects them for whole-line
    // comparison, trailing newline included.
    bindFixture f(false, kLogDebug);
    std::vector<std::string> lines;
    ScopedLogSink sink([&](std::string_view line) { lines.emplace_back(line); });
    ASSERT_TRUE(validateBatchValues(f.ctx, batchOf({{std::string("abc")}, {std::string(40000, 'a')}, {std::string("x")}})).ok());
    const auto has = [&](std::string_view text) {
        return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l == text; });
    };
    // One line records the column turning from 448 to 420 with the 4-byte token width; the other
    // records a later 448 value of byte count 1, the "x", met by the 420 column.
    EXPECT_TRUE(has("validateBatchValues: Updating data type: row=1 col=1 new uCookedDataType=420 old "
                    "uCookedDataType=448 new uByteCount 4 new uScale 0\n"));
    EXPECT_TRUE(has("validateBatchValues: Updating data type 448 to 420: row=2 col=1 new uCookedDataType=448 old "
                    "uCookedDataType=420 new uByteCount 1\n"));
}

// --- CSV import segments ----------------------------------------------------------------------

ValueRows segmentOf(std::vector<std::vector<ZembricaValue>> rows) {
    // Builds the segment row by row with appendRow; validateImportedFileValues then edits it in
    // place.
    ValueRows segment;
    for (auto& row : rows) segment.appendRow(row);
    return segment;
}

TEST(ValidateImportedFileValues, LongTextsAndTheirColumnAreDeferred) {
    bindFixture f;
    // Column 0 gets a 32001-character text in row 2, so all its rows become 420; column 1 holds
    // only short texts and nulls.
    ValueRows segment = segmentOf({{NewZembricaValueVarchar("abc"), NewZembricaNullVarchar()},
                                   {NewZembricaValueVarchar(std::string(32001, 'a')), NewZembricaValueVarchar("b")},
                                   {NewZembricaNullVarchar(), NewZembricaValueVarchar("cc")},
                                   {NewZembricaValueVarchar("d"), NewZembricaNullVarchar()}});
    Result<std::vector<bindMetadata>> metadata = validateImportedFileValues(f.ctx, segment);
    ASSERT_TRUE(metadata.ok()) << metadata.error().text();
    for (size_t r = 0; r < 4; ++r) EXPECT_EQ(segment.at(r, 0).CookedDataType(), 420) << r;
    EXPECT_FALSE(segment.at(2, 0).Valid());
    EXPECT_EQ(segment.at(3, 0).Bytes().size(), 4u);
    // "abc", the long text and "d" are each registered, while the null in row 3 needs no token.
    EXPECT_EQ(f.tokens.tokens().size(), 3u);
    EXPECT_EQ(metadata.value()[0], (bindMetadata{420, 421, 2097088000, 0, 0, 0, 0}));
    // Column 1 stays 448 with width 2, the length of its longest value "cc".
    EXPECT_EQ(metadata.value()[1], (bindMetadata{448, 449, 2, 0, 0, 0, 0}));
    EXPECT_EQ(segment.at(1, 1).CookedDataType(), 448);
}

TEST(ValidateImportedFileValues, ExactlyThirtyTwoThousandStays) {
    bindFixture f;
    // 32000 characters is the largest text that stays inline, so no token is registered.
    ValueRows segment = segmentOf({{NewZembricaValueVarchar(std::string(32000, 'a'))}});
    ASSERT_TRUE(validateImportedFileValues(f.ctx, segment).ok());
    EXPECT_EQ(segment.at(0, 0).CookedDataType(), 448);
    EXPECT_TRUE(f.tokens.tokens().empty());
}

}  // namespace
}  // namespace zembrica
