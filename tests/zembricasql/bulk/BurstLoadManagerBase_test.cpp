// The USING field type table and the readers of error-table rows, without sessions.
#include <gtest/gtest.h>

#include "zembricasql/bulk/BurstLoadManagerBase.h"
#include "zembricasql/bulk/burstload_error_rows.h"

namespace zembrica {
namespace {

// Builds a columnMetadata with only the type, byte count, precision and scale set; every other
// field keeps its default value, and precision and scale default to 0.
columnMetadata column(uint16_t type, uint64_t bytes, uint8_t precision = 0, uint8_t scale = 0) {
    columnMetadata c;
    c.M_uCookedDataType = type;
    c.M_uByteCount = bytes;
    c.M_uPrecision = precision;
    c.M_uScale = scale;
    return c;
}

// Each case calls chooseUsingCast and compares its USING text. An empty expected text means the
// bound type is refused for that column; rowBytes is checked only when a text is expected. In the
// cases, a VARCHAR or VARBYTE cast adds two bytes to its length, so VARCHAR(200) adds 202, while
// fixed casts such as CHAR(10) or DATE add exactly their length.
TEST(UsingCast, ColumnAndBoundTypes) {
    struct Case {
        const char* name;
        columnMetadata col;
        uint16_t bound;
        uint64_t boundBytes;
        std::string text;  // empty: refused
        uint64_t added;
    };
    const std::vector<Case> cases{
        {"CHAR(100) of 200 bytes, text", column(452, 200), 448, 3, "VARCHAR(200)", 202},
        {"VARCHAR of 64000 bytes, text", column(448, 64000), 448, 3, "VARCHAR(32000)", 32002},
        {"DECIMAL(10,2), text", column(484, 8, 10, 2), 448, 5, "VARCHAR(12)", 14},
        {"DECIMAL(10,2), NUMBER", column(484, 8, 10, 2), 604, 5, "NUMBER", 5},
        {"DECIMAL(10,2), DECIMAL", column(484, 8, 10, 2), 484, 8, "", 0},
        {"DECIMAL(40), text", column(484, 16, 40, 0), 448, 5, "VARCHAR(131)", 133},
        {"INTEGER, BIGINT", column(496, 4, 10), 600, 8, "BIGINT", 8},
        {"INTEGER, FLOAT", column(496, 4, 10), 480, 8, "FLOAT", 8},
        {"INTEGER, bytes", column(496, 4, 10), 688, 3, "", 0},
        {"FLOAT, text", column(480, 8), 448, 3, "VARCHAR(24)", 26},
        {"VARBYTE(30), text", column(688, 30), 448, 3, "VARBYTE(30)", 32},
        {"BYTE(4), bytes", column(692, 4), 688, 4, "VARBYTE(4)", 6},
        {"DATE, DATE", column(752, 4), 752, 4, "DATE", 4},
        {"DATE, character DATE", column(752, 4), 748, 10, "CHAR(10)", 10},
        {"DATE, text", column(752, 4), 448, 10, "VARCHAR(10)", 12},
        {"DATE, integer", column(752, 4), 600, 8, "", 0},
        {"TIMESTAMP(6), its own type", column(764, 26, 0, 6), 764, 26, "CHAR(26)", 26},
        {"TIMESTAMP(6), text", column(764, 26, 0, 6), 448, 26, "VARCHAR(26)", 28},
        {"INTERVAL DAY, text", column(788, 4), 448, 4, "VARCHAR(4)", 6},
        {"PERIOD(DATE), text", column(832, 8), 448, 20, "VARCHAR(28)", 30},
        {"PERIOD(TIMESTAMP(3)), text", column(844, 20, 0, 3), 448, 20, "VARCHAR(54)", 56},
        {"PERIOD(TIME), its own type", column(836, 12, 0, 0), 836, 12, "PERIOD(TIME)", 12},
    };
    // SCOPED_TRACE tags any failure with the case name, since all cases share one loop.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const usingCast cast = chooseUsingCast(c.col, c.bound, c.boundBytes);
        // columnSupported stays true even for refused bound types, so a refusal shows only as an
        // empty text.
        EXPECT_TRUE(cast.columnSupported);
        EXPECT_EQ(cast.text, c.text);
        if (!c.text.empty()) {
            EXPECT_EQ(cast.rowBytes, c.added);
        }
    }
    // These column types must be reported as unsupported whatever the bound type is.
    for (const uint16_t unsupported : {400, 416, 852, 880, 0}) {
        EXPECT_FALSE(chooseUsingCast(column(unsupported, 100), 448, 3).columnSupported) << unsupported;
    }
}

// preferredDataType maps some column types to another bound type and returns others unchanged, as
// 496 shows.
TEST(UsingCast, PreferredTypes) {
    EXPECT_EQ(preferredDataType(452), 448);
    EXPECT_EQ(preferredDataType(456), 448);
    EXPECT_EQ(preferredDataType(484), 604);
    EXPECT_EQ(preferredDataType(692), 688);
    EXPECT_EQ(preferredDataType(696), 688);
    EXPECT_EQ(preferredDataType(496), 496);
    // In these cases the VARCHAR length is one more than the precision, and 0 when the precision
    // is 0.
    EXPECT_EQ(preferredVarCharLength(604, 10, 0), 11u);
    EXPECT_EQ(preferredVarCharLength(756, 3, 0), 4u);
    EXPECT_EQ(preferredVarCharLength(748, 0, 0), 0u);
}

// Bytes count up from 0x3E, so all are printable except the last, 0x0A, which the text column
// shows as '.'. The 20 bytes span one full 16-byte line and a 4-byte line at offset 0x10.
TEST(ErrorTableRows, HexDumpLayout) {
    std::vector<uint8_t> bytes(20);
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(0x3E + i);
    bytes[19] = 0x0A;
    // Lines as the canonical dump writes them, a short last line padded so its text aligns.
    EXPECT_EQ(canonicalHexDump(bytes),
              "00000000  3e 3f 40 41 42 43 44 45  46 47 48 49 4a 4b 4c 4d  |>?@ABCDEFGHIJKLM|\n"
              "00000010  4e 4f 50 0a                                       |NOP.|\n");
    // Empty input gives an empty string, not an offset line.
    EXPECT_EQ(canonicalHexDump({}), "");
}

// The 4-byte key is read big-endian, so {0,0,0,0x1a} is row 26. The field name loses its F_
// prefix, has its inner quote doubled and is wrapped in quotes.
TEST(ErrorTableRows, ErrorTable1RowsTypedAndPlain) {
    const std::vector<uint8_t> key{0, 0, 0, 0x1a};
    const std::vector<sqldriver::Value> typed{sqldriver::Value(NewZembricaValueInteger(2679)),
                                              sqldriver::Value(NewZembricaValueVarchar("F_a\"b")),
                                              sqldriver::Value(NewZembricaValueByte(ValueBytes(key)))};
    Result<errorTable1Row> row = readErrorTable1Row(typed);
    ASSERT_TRUE(row.ok()) << row.error().text();
    EXPECT_EQ(row.value().errorCode, 2679);
    EXPECT_EQ(row.value().fieldName, "\"a\"\"b\"");
    EXPECT_EQ(row.value().rowNumber, 26u);

    // Plain values, and a NULL field name, which names an empty field.
    const std::vector<sqldriver::Value> plain{sqldriver::Value(int32_t{2665}), sqldriver::Value(),
                                              sqldriver::Value(ValueBytes(key))};
    // Plain integer and byte values are read like the typed ones. A NULL field name becomes an
    // empty quoted name.
    row = readErrorTable1Row(plain);
    ASSERT_TRUE(row.ok()) << row.error().text();
    EXPECT_EQ(row.value().errorCode, 2665);
    EXPECT_EQ(row.value().fieldName, "\"\"");

    const std::vector<sqldriver::Value> shortKey{sqldriver::Value(int32_t{1}), sqldriver::Value(std::string("F_x")),
                                                 sqldriver::Value(ValueBytes(std::vector<uint8_t>{1, 2, 3}))};
    // A key shorter than 4 bytes is refused, and so is a row with only two of its three values.
    EXPECT_FALSE(readErrorTable1Row(shortKey).ok());
    EXPECT_FALSE(readErrorTable1Row(std::span<const sqldriver::Value>(plain).first(2)).ok());
}

// Both the 70000-character text and the 70000 bytes exceed the 64000 limit, so each is shown cut
// short, with a note of its full length.
TEST(ErrorTableRows, LongValuesAreShownInPart) {
    const std::string text(70000, 'x');
    const std::vector<uint8_t> bytes(70000, 0x41);
    const std::vector<std::string> names{"a", "b", "c"};
    const std::vector<sqldriver::Value> values{sqldriver::Value(NewZembricaValueVarchar(text)),
                                               sqldriver::Value(NewZembricaValueVarbyte(ValueBytes(bytes))),
                                               sqldriver::Value(int64_t{7})};
    const std::string data = errorTable2DataText(names, values);
    // The data text begins with a line end, then each column as name=value.
    EXPECT_EQ(data.substr(0, 3), "\na=");
    std::string expected(64000, 'x');
    expected += " (only showing string length 64000 of 70000)\nb: byte array "
                "length=70000 bytes, dump length=64000 bytes\n00000000  41";
    EXPECT_NE(data.find(expected), std::string::npos);
    // The dump ends with a line end, so the next column follows at once.
    EXPECT_EQ(data.substr(data.size() - 5), "|\nc=7");
    EXPECT_EQ(data.find("00010000"), data.npos);  // 64000 bytes end before offset 0x10000
}

}  // namespace
}  // namespace zembrica
