// The column metadata at the head of a fuzzed reply of the row-reading targets: count columns,
// each a u16 raw type, a u16 byte count and a u8 scale.
#pragma once

#include <vector>

#include "platform/byte_reader.h"
#include "zembricasql/errors/datatypes.h"
#include "zembricasql/rows/ZembricaRows.h"

namespace zembrica {

inline std::vector<columnMetadata> readFuzzColumns(ByteReader& in, int count) {
    std::vector<columnMetadata> columns;
    for (int i = 0; i < count; ++i) {
        columnMetadata m;
        m.M_uRawDataType = in.readU16();
        m.M_uCookedDataType = cookedDataType(m.M_uRawDataType);
        m.M_uByteCount = in.readU16();
        m.M_uScale = in.readU8();
        columns.push_back(m);
    }
    return columns;
}

}  // namespace zembrica
