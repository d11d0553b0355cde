/*
 * Keeps a compile-time table of data-type codes with their names and field shapes, and turns it
 * into a dense slot array indexed by (code - 400) / 4. The static_asserts reject an unsorted
 * table, wrong end codes or a code that is not a multiple of 4, so a bad row fails the build
 * rather than misplacing facts. Raw codes are cooked before lookup, and DECIMAL precision converts
 * to and from field width.
 */
#include "zembricasql/errors/datatypes.h"

#include <algorithm>
#include <array>

namespace zembrica {
namespace {

// One table row; its fields are copied into a DataTypeFacts slot in a different order, with the
// name last.
struct DataTypeRow {
    uint16_t code;
    std::string_view name;
    uint8_t prefixByteCount;
    bool variableLength;
    bool precisionAndScale;
    bool supported;
};

// One-letter names keep the boolean columns of the table narrow and aligned.
constexpr bool y = true;
constexpr bool n = false;

// Sorted by code. The two DATE rows are the character form (748) and the integer form (752).
constexpr auto kDataTypes = std::to_array<DataTypeRow>({
    // code  name                               prefix variable precision supported
    {400, "BLOB", 8, y, n, n},
    {404, "BLOB", 0, n, n, y},
    {408, "LOCATOR(BLOB)", 2, y, n, y},
    {412, "BLOB", 0, y, n, n},
    {416, "CLOB", 8, y, n, n},
    {420, "CLOB", 0, n, n, y},
    {424, "LOCATOR(CLOB)", 2, y, n, y},
    {428, "CLOB", 0, y, n, n},
    {440, "STRUCT", 0, y, n, n},
    {448, "VARCHAR", 2, y, n, y},
    {452, "CHAR", 0, n, n, y},
    {456, "LONG VARCHAR", 2, y, n, y},
    {464, "VARGRAPHIC", 2, y, n, n},
    {468, "GRAPHIC", 0, n, n, n},
    {472, "LONG VARGRAPHIC", 2, y, n, n},
    {480, "FLOAT", 0, n, n, y},
    {484, "DECIMAL", 0, n, y, y},
    {496, "INTEGER", 0, n, n, y},
    {500, "SMALLINT", 0, n, n, y},
    {504, "ARRAY", 2, y, n, n},
    {508, "ARRAY", 2, y, n, n},
    {512, "DATASET STORAGE FORMAT AVRO", 2, y, n, n},
    {516, "DATASET STORAGE FORMAT CSV", 2, y, n, n},
    {600, "BIGINT", 0, n, n, y},
    {604, "NUMBER", 1, y, y, y},
    {688, "VARBYTE", 2, y, n, y},
    {692, "BYTE", 0, n, n, y},
    {696, "LONG VARBYTE", 2, y, n, y},
    {748, "DATE", 0, n, n, y},
    {752, "DATE", 0, n, n, y},
    {756, "BYTEINT", 0, n, n, y},
    {760, "TIME", 0, n, y, y},
    {764, "TIMESTAMP", 0, n, y, y},
    {768, "TIME WITH TIME ZONE", 0, n, y, y},
    {772, "TIMESTAMP WITH TIME ZONE", 0, n, y, y},
    {776, "INTERVAL YEAR", 0, n, n, y},
    {780, "INTERVAL YEAR TO MONTH", 0, n, n, y},
    {784, "INTERVAL MONTH", 0, n, n, y},
    {788, "INTERVAL DAY", 0, n, n, y},
    {792, "INTERVAL DAY TO HOUR", 0, n, n, y},
    {796, "INTERVAL DAY TO MINUTE", 0, n, n, y},
    {800, "INTERVAL DAY TO SECOND", 0, n, y, y},
    {804, "INTERVAL HOUR", 0, n, n, y},
    {808, "INTERVAL HOUR TO MINUTE", 0, n, n, y},
    {812, "INTERVAL HOUR TO SECOND", 0, n, y, y},
    {816, "INTERVAL MINUTE", 0, n, n, y},
    {820, "INTERVAL MINUTE TO SECOND", 0, n, y, y},
    {824, "INTERVAL SECOND", 0, n, y, y},
    {832, "PERIOD(DATE)", 0, n, n, y},
    {836, "PERIOD(TIME)", 0, n, y, y},
    {840, "PERIOD(TIME WITH TIME ZONE)", 0, n, y, y},
    {844, "PERIOD(TIMESTAMP)", 2, n, y, y},
    {848, "PERIOD(TIMESTAMP WITH TIME ZONE)", 2, n, y, y},
    {852, "XML", 8, y, n, y},
    {856, "XML", 0, y, n, y},
    {860, "LOCATOR(XML)", 2, y, n, y},
    {880, "JSON", 8, y, n, y},
    {884, "LOCATOR(JSON)", 2, y, n, y},
    {888, "JSON", 0, n, n, y},
});

// The sort order is checked at compile time; makeSlots itself does not depend on it.
static_assert(std::is_sorted(kDataTypes.begin(), kDataTypes.end(),
                             [](const DataTypeRow& a, const DataTypeRow& b) { return a.code < b.code; }));

// Every cooked code is a multiple of 4, so the facts sit in a table with one slot per multiple
// of 4 from the lowest code to the highest.
static_assert(kDataTypes.front().code == kLowestDataTypeCode && kDataTypes.back().code == kHighestDataTypeCode);
static_assert(std::all_of(kDataTypes.begin(), kDataTypes.end(), [](const DataTypeRow& r) { return r.code % 4 == 0; }));

// Row 404 goes to slot (404 - 400) / 4 = 1. Codes between rows, such as 432, keep the default
// facts: "unknown" with zero and false.
constexpr DataTypeSlots makeSlots() {
    DataTypeSlots slots{};
    for (const DataTypeRow& row : kDataTypes) {
        slots[(row.code - kLowestDataTypeCode) / 4] = {row.prefixByteCount, row.variableLength, row.precisionAndScale,
                                                       row.supported, row.name};
    }
    return slots;
}

}  // namespace

// Built entirely at compile time, so lookups through dataTypeInfo do no initialisation work.
constexpr DataTypeSlots kDataTypeSlots = makeSlots();
constexpr DataTypeFacts kUnknownDataType{};

// Raw 449 cooks to 448 (VARCHAR); raw 957 becomes 457 after subtracting 500, then 456 (LONG
// VARCHAR) once the low bits are cleared.
uint16_t cookedDataType(uint16_t rawCode) {
    const uint16_t code = rawCode >= 900 ? static_cast<uint16_t>(rawCode - 500) : rawCode;
    return static_cast<uint16_t>(code & ~3u);
}

// Raw 948 is an IN parameter; 949 is not, because a low bit is set; 548 is not, because it is
// below 900.
bool isInParam(uint16_t rawCode) { return rawCode >= 900 && (rawCode & 3u) == 0; }

// Each precision maps to the smallest width that holds it: precision 5 gives 4 bytes and 19 gives
// 16. Precision 0 gives 1.
uint32_t byteCountFromDecimalPrecision(uint32_t precision) {
    if (precision <= 2) {
        return 1;
    }
    if (precision <= 4) {
        return 2;
    }
    if (precision <= 9) {
        return 4;
    }
    if (precision <= 18) {
        return 8;
    }
    return 16;
}

// The inverse for the widths 1, 2, 4, 8 and 16. A width between them rounds up, so 3 bytes gives
// 9, and 0 gives 2.
uint32_t decimalPrecisionFromByteCount(uint32_t byteCount) {
    if (byteCount <= 1) {
        return 2;
    }
    if (byteCount <= 2) {
        return 4;
    }
    if (byteCount <= 4) {
        return 9;
    }
    if (byteCount <= 8) {
        return 18;
    }
    return 38;
}

}  // namespace zembrica
