// Facts the driver keeps about the database's data-type codes: the SQL type name and the
// shape of a field of that type in a record, the normalisation of raw codes, and the
// widths of DECIMAL fields. Nothing here fails; unknown codes answer "unknown".
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace zembrica {

struct DataTypeFacts {
    uint8_t prefixByteCount = 0;       // bytes of the length prefix of a field: 0, 1, 2 or 8
    bool variableLength = false;       // the field's length varies from record to record
    bool precisionAndScale = false;    // the type carries precision and scale
    bool supported = false;            // the driver reads and writes the type
    std::string_view sqlTypeName = "unknown";
};

// The facts by cooked code, one slot per multiple of 4 from the lowest code the driver knows
// to the highest (filled in datatypes.cpp), and the facts of every other code.
inline constexpr uint16_t kLowestDataTypeCode = 400;
inline constexpr uint16_t kHighestDataTypeCode = 888;
using DataTypeSlots = std::array<DataTypeFacts, (kHighestDataTypeCode - kLowestDataTypeCode) / 4 + 1>;
extern const DataTypeSlots kDataTypeSlots;
extern const DataTypeFacts kUnknownDataType;

// Facts of a cooked type code; every code the table does not hold (odd codes and uncooked
// raw codes included) answers "unknown" with zero and false facts, so callers cook first.
// The facts live as long as the program. A range check and an index: the validators ask for
// every bound value.
inline const DataTypeFacts& dataTypeInfo(uint16_t cookedCode) {
    if (cookedCode < kLowestDataTypeCode || cookedCode > kHighestDataTypeCode || cookedCode % 4 != 0) {
        return kUnknownDataType;
    }
    return kDataTypeSlots[(cookedCode - kLowestDataTypeCode) / 4];
}

// The raw code less 500 when it is 900 or more, with the two lowest bits (the nullable
// mark and its neighbour) cleared.
uint16_t cookedDataType(uint16_t rawCode);

// A raw code of 900 or more with both low bits clear describes an IN parameter of a
// procedure call.
bool isInParam(uint16_t rawCode);

// Width in bytes of a DECIMAL field of the precision: 1, 2, 4, 8 or 16.
uint32_t byteCountFromDecimalPrecision(uint32_t precision);

// Largest precision a DECIMAL field of the width holds: 2, 4, 9, 18 or 38.
uint32_t decimalPrecisionFromByteCount(uint32_t byteCount);

}  // namespace zembrica
