#include "capi/capi_handles.h"

#include <atomic>
#include <shared_mutex>
#include <unordered_map>

namespace zembrica::capi {

namespace {

std::atomic<uint64_t> g_uConnHandleCount{0};
std::atomic<uint64_t> g_uRowsHandleCount{0};

std::shared_mutex g_mutexConnHandles;
std::shared_mutex g_mutexRowsHandles;

// Never destroyed: open sessions are not closed when the process ends, and no request may be
// cancelled from a static destructor.
std::unordered_map<uint64_t, std::shared_ptr<leasedConnection>>& g_mapConnHandles() {
    static auto* table = new std::unordered_map<uint64_t, std::shared_ptr<leasedConnection>>();
    return *table;
}

std::unordered_map<uint64_t, std::shared_ptr<activeRow>>& g_mapRowsHandles() {
    static auto* table = new std::unordered_map<uint64_t, std::shared_ptr<activeRow>>();
    return *table;
}

// The rows handle this thread found last. A host fetches row after row of one handle, and a
// hit then takes no table lock. The reference is weak, so that it keeps no rows alive that
// every other holder let go of; handles are never reused, so a live entry is that handle's.
struct LastRows {
    uint64_t handle = 0;
    std::weak_ptr<activeRow> row;
};

thread_local LastRows t_lastRows;

}  // namespace

uint64_t nextConnHandle() { return ++g_uConnHandleCount; }
uint64_t nextRowsHandle() { return ++g_uRowsHandleCount; }

std::shared_ptr<leasedConnection> findConnection(uint64_t uConnHandle) {
    std::shared_lock<std::shared_mutex> lock(g_mutexConnHandles);
    auto it = g_mapConnHandles().find(uConnHandle);
    return it == g_mapConnHandles().end() ? nullptr : it->second;
}

void enterConnection(uint64_t uConnHandle, std::shared_ptr<leasedConnection> con) {
    std::unique_lock<std::shared_mutex> lock(g_mutexConnHandles);
    g_mapConnHandles()[uConnHandle] = std::move(con);
}

void removeConnection(uint64_t uConnHandle) {
    std::unique_lock<std::shared_mutex> lock(g_mutexConnHandles);
    g_mapConnHandles().erase(uConnHandle);
}

std::shared_ptr<activeRow> findRows(uint64_t uRowsHandle) {
    LastRows& last = t_lastRows;
    if (uRowsHandle != 0 && last.handle == uRowsHandle) {
        if (std::shared_ptr<activeRow> row = last.row.lock()) return row;
    }
    std::shared_ptr<activeRow> found;
    {
        std::shared_lock<std::shared_mutex> lock(g_mutexRowsHandles);
        auto it = g_mapRowsHandles().find(uRowsHandle);
        if (it != g_mapRowsHandles().end()) found = it->second;
    }
    if (found) {
        last.handle = uRowsHandle;
        last.row = found;
    }
    return found;
}

bool enterRows(uint64_t uRowsHandle, std::shared_ptr<activeRow> row) {
    std::unique_lock<std::shared_mutex> lock(g_mutexRowsHandles);
    // The caller holds the connection's mutex, so the mark cannot change under us; checked
    // here so that no rows handle joins the table after CloseConnection's walk.
    if (row->m_conn->m_bClosed) return false;
    g_mapRowsHandles()[uRowsHandle] = std::move(row);
    return true;
}

void removeRows(uint64_t uRowsHandle) {
    std::unique_lock<std::shared_mutex> lock(g_mutexRowsHandles);
    g_mapRowsHandles().erase(uRowsHandle);
}

std::vector<orphanedRows> takeRowsOfConnection(uint64_t uConnHandle) {
    std::vector<orphanedRows> orphans;
    std::unique_lock<std::shared_mutex> lock(g_mutexRowsHandles);
    auto& table = g_mapRowsHandles();
    for (auto it = table.begin(); it != table.end();) {
        if (it->second->m_uConnHandle == uConnHandle) {
            orphans.push_back(orphanedRows{it->first, std::move(it->second)});
            it = table.erase(it);
        } else {
            ++it;
        }
    }
    return orphans;
}

}  // namespace zembrica::capi
