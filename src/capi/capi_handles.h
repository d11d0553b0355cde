// The interface's two handle tables: connection handles to their pool and leased connection,
// rows handles to their framework rows and the driver's rows object. Handles come from two
// process-wide counters (first 1, never reused). Entries are held by shared_ptr, so a call
// that found one keeps it alive after another thread removed it.
//
// Each connection serves one call at a time: a call on a connection handle or on one of its
// rows handles holds the connection's mutex for its whole run, and finds the closed mark when
// CloseConnection or CloseRows came first. Table locks are held for one table operation only
// and never while waiting for a connection's mutex.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/sqldriver.h"

namespace zembrica {
class ZembricaRows;
}

namespace zembrica::capi {

struct leasedConnection {
    std::shared_ptr<sqldriver::Pool> m_pool;
    std::unique_ptr<sqldriver::PooledConn> m_con;
    std::mutex m_mutex;      // held by every call on the connection and its rows handles
    bool m_bClosed = false;  // under m_mutex
};

struct activeRow {
    uint64_t m_uConnHandle = 0;
    std::shared_ptr<leasedConnection> m_conn;
    std::unique_ptr<sqldriver::QueryRows> m_rows;
    ZembricaRows* m_zembricaRows = nullptr;  // owned by m_rows
    bool m_bClosed = false;                  // under m_conn->m_mutex
};

struct orphanedRows {
    uint64_t m_uRowsHandle = 0;
    std::shared_ptr<activeRow> m_row;
};

uint64_t nextConnHandle();
uint64_t nextRowsHandle();

std::shared_ptr<leasedConnection> findConnection(uint64_t uConnHandle);
void enterConnection(uint64_t uConnHandle, std::shared_ptr<leasedConnection> con);
void removeConnection(uint64_t uConnHandle);

// The rows of the handle, or null. Rows removed from the table may still be found by the
// thread that found them last while anyone holds them; they are removed and marked closed
// (m_bClosed) under the connection's mutex, and callers check the mark under that mutex, which
// then answers as the table would.
std::shared_ptr<activeRow> findRows(uint64_t uRowsHandle);
// Enters the rows handle unless its connection was closed meanwhile (then false).
bool enterRows(uint64_t uRowsHandle, std::shared_ptr<activeRow> row);
void removeRows(uint64_t uRowsHandle);
// Removes and returns every rows handle of the connection handle.
std::vector<orphanedRows> takeRowsOfConnection(uint64_t uConnHandle);

}  // namespace zembrica::capi
