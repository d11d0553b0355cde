// What the driver objects (statement, execution result) need of the rows object of one SQL
// request: closing it, its text form, whether it was sent without reading the response, and
// its activity count. The request code's ZembricaRows derives from rowsObject and is made by
// newZembricaRows, which that code provides.
#pragma once

#include <cstdint>
#include <string>

#include "zembricasql/errors/errors.h"

namespace zembrica {

class rowsObject {
public:
    virtual ~rowsObject() = default;

    // Closes the rows object and the request behind it (a cancel request when the request has
    // not ended); the first error met. A second close does nothing.
    virtual Error Close() = 0;

    // "STATEMENT rows=0x... noex=... fake=... freed=... closed=... req=... stmt=... acttype=...
    // actcnt=... params=... cols=...".
    virtual std::string String() const = 0;

    // The request was sent without reading its response; such rows stay open.
    bool m_bSendOnly = false;

    // The activity count of the current statement.
    uint64_t m_uActivityCount = 0;
};

}  // namespace zembrica
