// The rows a bulk-load manager hands to one of its load sessions: rows already validated and
// converted by the manager, bound as the single argument of a data-only request. The rows of
// one execution stay in one array that every session's list shares; a list is every n-th row
// of it from its first one on (n being the number of sessions), so dealing copies no value.
// A numbered list sends each row followed by its row-number field (an INTEGER). The session
// sends rows [m_nFirst, end) of its list as they are, packing as many as fit one message, and
// tells the manager where it stopped.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "zembricasql/values/value_rows.h"

namespace zembrica {

struct burstLoadRows {
    std::shared_ptr<const ValueRows> m_rows;  // the rows of the execution, shared by the lists
    size_t m_nOffset = 0;                     // the list's first row in m_rows
    size_t m_nStride = 1;                     // distance in m_rows between two rows of the list
    size_t m_nCount = 0;                      // rows in the list
    bool m_bNumbered = false;                 // each row is followed by its row number
    int64_t m_nRowNumberOfRow0 = 0;           // row number of m_rows' row 0 when numbered
    size_t m_nFirst = 0;                      // rows of the list already carried by a message

    size_t remaining() const { return m_rows ? m_nCount - m_nFirst : 0; }
    // The index in m_rows of the list's row i.
    size_t rowIndex(size_t i) const { return m_nOffset + i * m_nStride; }
};

}  // namespace zembrica
