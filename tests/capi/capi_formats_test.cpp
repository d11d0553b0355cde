// The tagged byte formats: the bind-value decoder (the documented cases, a cut at every offset,
// unknown tags, lengths beyond the buffer) and golden bytes of the row and metadata encoders in
// their go and jsgo forms. The golden bytes are written out by hand from the format's tables.
#include "capi/capi_formats.h"

#include <gtest/gtest.h>

#include <limits>

namespace zembrica::capi {
namespace {

using Bytes = std::vector<uint8_t>;

// Wraps the bytes in a shared, read-only vector, which is the form `deserializeBindValues` takes.
// The vector is moved in, so it holds exactly those bytes and no spare capacity follows them.
// `EveryCutIsRefusedNeverReadPast` needs that exact size.
std::shared_ptr<const std::vector<uint8_t>> buffer(Bytes bytes) {
    return std::make_shared<const std::vector<uint8_t>>(std::move(bytes));
}

// Joins two byte vectors. `a` is taken by value, so a chain such as `x + y + z` grows one copy
// from the left.
Bytes operator+(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The string's bytes as they are, with no terminator. The UTF-8 text "héllo" gives 6 bytes,
// because é takes two.
Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }

// A counted value is the tag, an 8-byte big-endian length, then the bytes. Only the last length
// byte is filled, so `s` must be shorter than 256 bytes. `counted('S', "ab")` is {'S',
// 0,0,0,0,0,0,0, 2, 'a', 'b'}.
Bytes counted(uint8_t tag, std::string_view s) {
    Bytes out{tag, 0, 0, 0, 0, 0, 0, 0, static_cast<uint8_t>(s.size())};
    return out + text(s);
}

// A buffer with one value of every tag in two rows.
Bytes everyTag() {
    Bytes row1 = Bytes{'N'} + Bytes{'I', 0xFF, 0xFF, 0xFF, 0xFE} + Bytes{'L', 0, 0, 0, 0, 0, 0, 0x01, 0x00} +
                 Bytes{'D', 0x3F, 0xF8, 0, 0, 0, 0, 0, 0} + counted('B', "\x01\x02") + counted('S', "héllo") +
                 Bytes{'Z'};
    // The six text tags whose values the decoder hands back as typed values rather than host
    // values. Each is a counted text, and a Z closes the row.
    Bytes row2 = counted('M', "123.45") + counted('U', "2026-12-13") + counted('V', "12:34:56") +
                 counted('W', "12:34:56+01:00") + counted('X', "2026-12-13 23:05:01") +
                 counted('Y', "2026-12-13 23:05:01+01:00") + Bytes{'Z'};
    // The last Z stands where a third row would begin, so it ends the buffer.
    return row1 + row2 + Bytes{'Z'};
}

TEST(BindDecoder, DocumentedBuffers) {
    // A lone Z comes where a row would begin: no rows at all.
    auto none = deserializeBindValues(buffer({'Z'}), 0);
    ASSERT_TRUE(none.ok());
    EXPECT_TRUE(none.value().empty());

    // N is one NULL in row 1, the first Z closes that row, and the second Z ends the buffer.
    auto oneNull = deserializeBindValues(buffer({'N', 'Z', 'Z'}), 0);
    ASSERT_TRUE(oneNull.ok());
    ASSERT_EQ(oneNull.value().size(), 1u);
    ASSERT_EQ(oneNull.value()[0].size(), 1u);
    EXPECT_TRUE(std::holds_alternative<std::monostate>(oneNull.value()[0][0]));

    // 0x49 is 'I' and 0x5A is 'Z'. The buffer holds two rows of one integer each, 1 and 2, and a
    // final Z.
    auto two = deserializeBindValues(buffer({0x49, 0, 0, 0, 1, 0x5A, 0x49, 0, 0, 0, 2, 0x5A, 0x5A}), 0);
    ASSERT_TRUE(two.ok());
    ASSERT_EQ(two.value().size(), 2u);
    EXPECT_EQ(std::get<int32_t>(two.value()[0][0]), 1);
    EXPECT_EQ(std::get<int32_t>(two.value()[1][0]), 2);

    // A Z where a row would begin ends the buffer; what follows is ignored.
    auto trailing = deserializeBindValues(buffer({'Z', 'A', 'B', 'C'}), 0);
    ASSERT_TRUE(trailing.ok());
    EXPECT_TRUE(trailing.value().empty());

    // Both counted values have the length 0. They decode to an empty byte value and an empty
    // string rather than being refused.
    auto empties = deserializeBindValues(buffer(counted('B', "") + counted('S', "") + Bytes{'Z', 'Z'}), 0);
    ASSERT_TRUE(empties.ok());
    EXPECT_TRUE(std::get<ValueBytes>(empties.value()[0][0]).empty());
    EXPECT_EQ(std::get<std::string>(empties.value()[0][1]), "");
}

TEST(BindDecoder, EveryTagDecodesToItsKind) {
    // Row 1 decodes to host kinds (NULL, int32, int64, double, bytes, string). Row 2 decodes to
    // typed values.
    auto rows = deserializeBindValues(buffer(everyTag()), 3);
    ASSERT_TRUE(rows.ok()) << rows.error().text();
    ASSERT_EQ(rows.value().size(), 2u);
    const BindRow& a = rows.value()[0];
    ASSERT_EQ(a.size(), 6u);
    EXPECT_TRUE(std::holds_alternative<std::monostate>(a[0]));
    EXPECT_EQ(std::get<int32_t>(a[1]), -2);
    EXPECT_EQ(std::get<int64_t>(a[2]), 256);
    EXPECT_EQ(std::get<double>(a[3]), 1.5);
    EXPECT_EQ(std::get<ValueBytes>(a[4]).toVector(), (Bytes{1, 2}));
    EXPECT_EQ(std::get<std::string>(a[5]), "héllo");
    const BindRow& b = rows.value()[1];
    ASSERT_EQ(b.size(), 6u);
    // The expected type code of each value in row 2, in the order of its tags M, U, V, W, X, Y.
    const uint16_t types[] = {604, 748, 760, 768, 764, 772};
    for (size_t i = 0; i < 6; ++i) {
        SCOPED_TRACE(i);
        const ZembricaValue& v = std::get<ZembricaValue>(b[i]);
        EXPECT_EQ(v.CookedDataType(), types[i]);
        EXPECT_FALSE(v.Err());
    }
    // The U value renders back as the text it was given.
    EXPECT_EQ(std::get<ZembricaValue>(b[1]).String(), "2026-12-13");
}

TEST(BindDecoder, NumberTextThatDoesNotParseCarriesItsError) {
    // An M text that is no number does not stop the decoder. The row decodes, and the failure
    // rides in the value's `Err()`.
    auto rows = deserializeBindValues(buffer(counted('M', "12x") + Bytes{'Z', 'Z'}), 0);
    ASSERT_TRUE(rows.ok());
    EXPECT_TRUE(std::get<ZembricaValue>(rows.value()[0][0]).Err());
}

TEST(BindDecoder, EveryCutIsRefusedNeverReadPast) {
    const Bytes whole = everyTag();
    // Every prefix shorter than the whole buffer, from empty up to the one that lacks only the
    // final Z. Each one ends either inside a value or where a row or a value would begin, so each
    // must be refused.
    for (size_t n = 0; n < whole.size(); ++n) {
        SCOPED_TRACE(n);
        // An exact-size copy, so that a read past the end shows under the sanitizers.
        auto rows = deserializeBindValues(buffer(Bytes(whole.begin(), whole.begin() + static_cast<ptrdiff_t>(n))), 0);
        ASSERT_FALSE(rows.ok());
        // Every cut reports the same "is cut off" wording, whichever value or row boundary it
        // falls in.
        EXPECT_NE(rows.error().text().find("is cut off"), std::string::npos) << rows.error().text();
    }
}

TEST(BindDecoder, RefusalsNameRowColumnAndOffset) {
    // The error texts count rows and columns from 1, and byte offsets from 0 at the buffer's first
    // byte.
    struct Case {
        const char* name;
        Bytes bytes;
        const char* expected;
    } cases[] = {
        {"unknown tag in the second row", Bytes{'N', 'Z', 'A', 'Z', 'Z'},
         "Bind row 2 column 1 unrecognized bind type 65 at byte offset 2"},
        {"unknown tag after a value", Bytes{'I', 0, 0, 0, 7, 0x00, 'Z', 'Z'},
         "Bind row 1 column 2 unrecognized bind type 0 at byte offset 5"},
        {"empty buffer", Bytes{}, "Bind row 1 column 1 is cut off: the buffer ends at byte offset 0"},
        {"no final Z", Bytes{'N', 'Z'}, "Bind row 2 column 1 is cut off: the buffer ends at byte offset 2"},
        {"short integer", Bytes{'N', 'I', 0, 0}, "Bind row 1 column 2 is cut off: the buffer ends at byte offset 2"},
        {"length beyond the buffer", Bytes{'S', 0, 0, 0, 0, 0, 0, 0, 5, 'a', 'b', 'Z', 'Z'},
         "Bind row 1 column 1 is cut off: the buffer ends at byte offset 9"},
        {"length that would wrap the position",
         Bytes{'B', 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xF8, 'Z', 'Z'},
         "Bind row 1 column 1 is cut off: the buffer ends at byte offset 9"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // In the last case, the length 2^64−8 added to the position 9 wraps to 1. That offset lies
        // inside the 11-byte buffer, yet the expected text still refuses the value at offset 9.
        auto rows = deserializeBindValues(buffer(c.bytes), 0);
        ASSERT_FALSE(rows.ok());
        EXPECT_EQ(rows.error().text(), c.expected);
    }
}

TEST(BindDecoder, ArgumentsByRowCount) {
    // `.value()` assumes each buffer here decodes.
    auto args = [](Bytes b) {
        return frameworkArguments(deserializeBindValues(buffer(std::move(b)), 0).value());
    };
    // No rows gives no arguments.
    EXPECT_TRUE(args({'Z'}).empty());
    // One row of two integers gives one argument per column. Ordinals count from 1, so the second
    // column is 2, and its value is held as int32.
    auto one = args(Bytes{'I', 0, 0, 0, 1, 'I', 0, 0, 0, 2, 'Z', 'Z'});
    ASSERT_EQ(one.size(), 2u);
    EXPECT_EQ(one[1].Ordinal, 2);
    ASSERT_NE(sqldriver::any_cast<int32_t>(&one[1].value), nullptr);
    EXPECT_EQ(*sqldriver::any_cast<int32_t>(&one[1].value), 2);
    // Two rows of one integer give a single argument whose value is a Batch carrying both rows.
    auto batch = args(Bytes{'I', 0, 0, 0, 1, 'Z', 'I', 0, 0, 0, 2, 'Z', 'Z'});
    ASSERT_EQ(batch.size(), 1u);
    const auto* rows = sqldriver::any_cast<sqldriver::Batch>(&batch[0].value);
    ASSERT_NE(rows, nullptr);
    EXPECT_EQ(rows->rows.size(), 2u);
}

// Writes one row of values into an empty buffer. The encoder appends the row's closing Z itself.
Bytes rowOf(std::vector<sqldriver::Value> values, Form form) {
    Bytes out;
    serializeRow(out, values, form, 0);
    return out;
}

TEST(RowEncoder, GoldenBytes) {
    // Eight 0xFF bytes: -1 as a big-endian two's-complement 64-bit value in the go form.
    const Bytes ffff(8, 0xFF);
    // Each case has the go bytes and the jsgo bytes. Among these cases, the two forms differ only
    // for L: eight bytes in go, a counted decimal text in jsgo.
    struct Case {
        const char* name;
        sqldriver::Value value;
        Bytes go;
        Bytes js;
    } cases[] = {
        {"NULL", sqldriver::Value(), {'N', 'Z'}, {'N', 'Z'}},
        {"BIGINT -1 host", int64_t{-1}, Bytes{'L'} + ffff + Bytes{'Z'}, counted('L', "-1") + Bytes{'Z'}},
        {"BIGINT -1 typed", NewZembricaValueBigint(-1), Bytes{'L'} + ffff + Bytes{'Z'},
         counted('L', "-1") + Bytes{'Z'}},
        {"BIGINT lowest", std::numeric_limits<int64_t>::min(), Bytes{'L', 0x80, 0, 0, 0, 0, 0, 0, 0, 'Z'},
         counted('L', "-9223372036854775808") + Bytes{'Z'}},
        {"BIGINT highest typed", NewZembricaValueBigint(std::numeric_limits<int64_t>::max()),
         Bytes{'L', 0x7F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 'Z'}, counted('L', "9223372036854775807") + Bytes{'Z'}},
        {"BIGINT 0 typed", NewZembricaValueBigint(0), Bytes{'L', 0, 0, 0, 0, 0, 0, 0, 0, 'Z'},
         counted('L', "0") + Bytes{'Z'}},
        {"unsigned 64 bits", uint64_t{0xFFFFFFFFFFFFFFFFULL}, Bytes{'L'} + ffff + Bytes{'Z'},
         counted('L', "-1") + Bytes{'Z'}},
        {"unsigned 32 zero-extended", uint32_t{0xFFFFFFFF}, Bytes{'L', 0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 'Z'},
         counted('L', "4294967295") + Bytes{'Z'}},
        {"SMALLINT -2 sign-extended", int16_t{-2}, {'I', 0xFF, 0xFF, 0xFF, 0xFE, 'Z'},
         {'I', 0xFF, 0xFF, 0xFF, 0xFE, 'Z'}},
        {"unsigned 16 zero-extended", uint16_t{0xFFFF}, {'I', 0, 0, 0xFF, 0xFF, 'Z'}, {'I', 0, 0, 0xFF, 0xFF, 'Z'}},
        {"FLOAT 1.5", NewZembricaValueFloat(1.5), {'D', 0x3F, 0xF8, 0, 0, 0, 0, 0, 0, 'Z'},
         {'D', 0x3F, 0xF8, 0, 0, 0, 0, 0, 0, 'Z'}},
        {"DATE 748", NewZembricaValueDateANSI("2026-12-13"), counted('U', "2026-12-13") + Bytes{'Z'},
         counted('U', "2026-12-13") + Bytes{'Z'}},
        {"DATE 752", NewZembricaValueDateInteger(ValueBytes(Bytes{0x00, 0x13, 0x3E, 0x9D})),
         counted('U', "2026-12-13") + Bytes{'Z'}, counted('U', "2026-12-13") + Bytes{'Z'}},
        {"VARCHAR", NewZembricaValueVarchar("ab"), counted('S', "ab") + Bytes{'Z'}, counted('S', "ab") + Bytes{'Z'}},
        {"plain text", std::string("ab"), counted('S', "ab") + Bytes{'Z'}, counted('S', "ab") + Bytes{'Z'}},
        {"VARBYTE", NewZembricaValueVarbyte(ValueBytes(Bytes{9, 8})), counted('B', "\x09\x08") + Bytes{'Z'},
         counted('B', "\x09\x08") + Bytes{'Z'}},
        {"kind without a tag", true, {'N', 'Z'}, {'N', 'Z'}},
        // Typed values whose host form is rendered text; the longer text comes first, so that
        // a shorter one after it shows anything left over from it.
        {"TIMESTAMP(6) typed", NewZembricaValueTimestamp("2026-12-13 23:05:01.123456"),
         counted('X', "2026-12-13 23:05:01.123456") + Bytes{'Z'}, counted('X', "2026-12-13 23:05:01.123456") + Bytes{'Z'}},
        {"DECIMAL(18,2) typed", NewZembricaValueDecimal(2, ValueBytes(Bytes{0, 0, 0, 0, 0, 0x12, 0xD6, 0x5D})),
         counted('M', "12345.25") + Bytes{'Z'}, counted('M', "12345.25") + Bytes{'Z'}},
        {"SMALLINT of the wrong width shows as hex text", ZembricaValue::present(500, 0, ValueBytes(Bytes{1, 2, 3})),
         counted('S', "010203") + Bytes{'Z'}, counted('S', "010203") + Bytes{'Z'}},
        {"DECIMAL NULL typed", ZembricaValue::absent(484, 2, 8), {'N', 'Z'}, {'N', 'Z'}},
        {"INTEGER -3 typed", NewZembricaValueInteger(-3), {'I', 0xFF, 0xFF, 0xFF, 0xFD, 'Z'},
         {'I', 0xFF, 0xFF, 0xFF, 0xFD, 'Z'}},
        {"BYTEINT -1 typed", NewZembricaValueByteint(-1), {'I', 0xFF, 0xFF, 0xFF, 0xFF, 'Z'},
         {'I', 0xFF, 0xFF, 0xFF, 0xFF, 'Z'}},
        {"VARBYTE of 40 bytes typed", NewZembricaValueVarbyte(ValueBytes(Bytes(40, 0xAB))),
         counted('B', std::string(40, '\xAB')) + Bytes{'Z'}, counted('B', std::string(40, '\xAB')) + Bytes{'Z'}},
    };
    // The unsigned 64-bit maximum is written as the signed -1. The unsigned 32-bit 0xFFFFFFFF is
    // zero-extended into L's eight bytes, so it is "4294967295" in jsgo. The int16 -2 and the
    // BYTEINT -1 sign-extend into I's four bytes, while uint16 0xFFFF zero-extends. A bool has no
    // tag and is written as N.
    for (const Case& c : cases) {
        // The DATE 752 case's bytes 0x00133E9D are 1261213 big-endian. That is the same integer
        // the session test's DATE column reads back as 2026-12-13.
        SCOPED_TRACE(c.name);
        // The DECIMAL bytes end in 0x12D65D, which is 1234525. With scale 2 that gives "12345.25".
        // The three bytes under type 500 are not read as a number; they render as the hex text
        // "010203" under S.
        EXPECT_EQ(rowOf({c.value}, Form::Go), c.go);
        // The same value in the jsgo form. The TIMESTAMP case runs before the shorter DECIMAL
        // text, so a buffer reused across cases would show leftover bytes here.
        EXPECT_EQ(rowOf({c.value}, Form::Js), c.js);
    }
    // A row with no values is only its closing Z.
    EXPECT_EQ(rowOf({}, Form::Go), Bytes{'Z'});
}

TEST(MetadataEncoder, GoldenBytes) {
    // `plain` has no precision and scale, and its fifth field is true. `decimal` carries the pair
    // (18, 2), and its fifth field is false.
    ColumnDescription plain{"C", "INTEGER", 4, std::nullopt, true, "int32"};
    ColumnDescription decimal{"D", "DECIMAL", 8, std::make_pair(int64_t{18}, int64_t{2}), false, "ZembricaValue"};
    Bytes go;
    serializeColumnMetadata(go, {plain, decimal}, Form::Go);
    // Each column gives its name, its type name and its type letter as S values, then its length
    // as L. Next come the precision and scale as two L values, or N N when absent. Last is T or F
    // for the fifth field. One Z follows the last column, not each column.
    const Bytes expectedGo = counted('S', "C") + counted('S', "INTEGER") + counted('S', "i") +
                             Bytes{'L', 0, 0, 0, 0, 0, 0, 0, 4, 'N', 'N', 'T'} + counted('S', "D") +
                             counted('S', "DECIMAL") + counted('S', "m") + Bytes{'L', 0, 0, 0, 0, 0, 0, 0, 8} +
                             Bytes{'L', 0, 0, 0, 0, 0, 0, 0, 18} + Bytes{'L', 0, 0, 0, 0, 0, 0, 0, 2} +
                             Bytes{'F', 'Z'};
    EXPECT_EQ(go, expectedGo);

    Bytes js;
    serializeColumnMetadata(js, {plain, decimal}, Form::Js);
    // In jsgo form every L becomes a counted decimal text ("4", "8", "18", "2"). The S, N, T and F
    // values are unchanged.
    const Bytes expectedJs = counted('S', "C") + counted('S', "INTEGER") + counted('S', "i") + counted('L', "4") +
                             Bytes{'N', 'N', 'T'} + counted('S', "D") + counted('S', "DECIMAL") + counted('S', "m") +
                             counted('L', "8") + counted('L', "18") + counted('L', "2") + Bytes{'F', 'Z'};
    EXPECT_EQ(js, expectedJs);

    Bytes none;
    // No columns writes only the closing Z.
    serializeColumnMetadata(none, {}, Form::Go);
    EXPECT_EQ(none, Bytes{'Z'});
}

TEST(TypeLetters, FromScanTypeAndDatabaseTypeName) {
    struct Case {
        std::string_view scan, name;
        char letter;
    } cases[] = {
        {"ZembricaValue", "NUMBER", 'm'},    {"ZembricaValue", "DECIMAL", 'm'},
        {"ZembricaValue", "DATE", 'u'},      {"ZembricaValue", "TIME", 'v'},
        {"ZembricaValue", "TIME WITH TIME ZONE", 'w'}, {"ZembricaValue", "TIMESTAMP", 'x'},
        {"ZembricaValue", "TIMESTAMP WITH TIME ZONE", 'y'}, {"ZembricaValue", "BLOB", 'b'},
        {"ZembricaValue", "LOCATOR(CLOB)", 'b'}, {"ZembricaValue", "FLOAT", 'd'},
        {"ZembricaValue", "BYTEINT", 'i'},  {"ZembricaValue", "INTEGER", 'i'},
        {"ZembricaValue", "BIGINT", 'l'},   {"ZembricaValue", "INTERVAL DAY", 's'},
        {"ZembricaValue", "integer", 's'},  {"float64", "DECIMAL", 'd'},
        {"string", "DATE", 's'},            {"[]uint8", "VARBYTE", 'b'},
        {"int64", "BIGINT", 'l'},           {"int16", "SMALLINT", 'i'},
    };
    // With the scan type ZembricaValue, the letter follows the database type name, matched in its
    // exact letter case. So "integer" and "INTERVAL DAY" fall to 's'. Other scan types decide the
    // letter themselves: float64 gives 'd' even for DECIMAL, and string gives 's' even for DATE.
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.scan) + " " + std::string(c.name));
        EXPECT_EQ(typeCode(c.scan, c.name), c.letter);
    }
}

}  // namespace
}  // namespace zembrica::capi
