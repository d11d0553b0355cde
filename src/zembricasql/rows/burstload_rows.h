// The rows a bulk-load manager hands to one of its load sessions: rows already validated and
// converted by the manager, each ending with its row-number field, bound as the single argument
// of a data-only request. The session sends rows [m_nFirst, end) as they are, packing as many
// as fit one message, and tells the manager where it stopped.
#pragma once

#include <cstddef>
#include <memory>

#include "zembricasql/values/value_rows.h"

namespace zembrica {

struct burstLoadRows {
    std::shared_ptr<const ValueRows> m_rows;
    size_t m_nFirst = 0;

    size_t remaining() const { return m_rows ? m_rows->rowCount() - m_nFirst : 0; }
};

}  // namespace zembrica
