// The driver's table of rows objects by rows handle. A request that names a rows handle (the
// escape function zembrica_rows_handle) enters its rows object here once its text is
// translated; the exported interface finds the rows object of its framework rows through it.
//
// The table does not own the rows objects (the framework's rows do), so an entry leaves when
// its rows object is closed, when its request fails, and at the latest when the object is
// destroyed: a pointer found here is valid while the caller holds the framework rows that own
// it. A handle held by another live rows object is refused, so that a request text cannot take
// over a handle of another request. The lock is held for one table operation only.
#pragma once

#include <cstdint>

#include "platform/error.h"

namespace zembrica {

class ZembricaRows;

// Enters the rows object under its m_uRowsHandle (nothing for handle 0). A handle entered for
// another rows object is refused with a driver error of the rows object's connection.
Error registerRowsHandle(ZembricaRows& rows);

// Removes the entry of the rows object's handle when it names this rows object; anything else
// (handle 0, no entry, another object's entry) does nothing.
void removeRowsHandle(const ZembricaRows& rows);

// The rows object registered under the handle, or null. TRACE lines when uLog has bit 1.
ZembricaRows* ZembricaRowsFromHandle(uint64_t uLog, uint64_t uRowsHandle);

}  // namespace zembrica
