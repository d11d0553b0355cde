// The encoding of one bound parameter position across all rows of a request, from which the
// request composer writes the parameter description and the data parcels. The binding code
// fills it; until that code lands, the request code derives it from typed values alone.
#pragma once

#include <cstdint>

namespace zembrica {

struct bindMetadata {
    uint16_t m_uCookedDataType = 0;    // type code of the position, 0 until its first value
    uint16_t m_uNullableDataType = 0;  // the nullable form: the code plus one
    uint64_t m_uByteCount = 0;         // largest byte count seen
    uint8_t m_uPrecision = 0;          // largest precision seen
    uint8_t m_uScale = 0;              // largest scale seen
    uint16_t m_uIntervalDigits = 0;    // largest interval leading-field digit count seen
    uint16_t m_uServerDataType = 0;    // nullable code of a DATASET type sent as a deferred object
};

}  // namespace zembrica
