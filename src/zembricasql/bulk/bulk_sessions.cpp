#include "zembricasql/bulk/bulk_sessions.h"

#include <mutex>

#include "zembricasql/wire/connection.h"

namespace zembrica {

namespace {

std::mutex g_mutexBulkSessions;
bulkSessionServices g_bulkSessions;

bulkSessionServices installed() {
    std::lock_guard<std::mutex> lock(g_mutexBulkSessions);
    return g_bulkSessions;
}

}  // namespace

void installBulkSessionServices(bulkSessionServices services) {
    std::lock_guard<std::mutex> lock(g_mutexBulkSessions);
    g_bulkSessions = std::move(services);
}

Result<std::unique_ptr<zembricaConnection>> openBulkSession(ConParams params) {
    const bulkSessionServices services = installed();
    if (!services.open) return formatError(Error(), "No session services are installed for bulk sessions");
    return services.open(std::move(params));
}

Error closeBulkSession(zembricaConnection& con) {
    const bulkSessionServices services = installed();
    if (!services.close) return formatError(Error(), "No session services are installed for bulk sessions");
    return services.close(con);
}

Result<uint64_t> execOnSession(zembricaConnection& con, const Context& ctx, std::string text,
                               std::span<const sqldriver::NamedValue> args) {
    if (!con.m_socket) return con.makeDriverError(Error(), "Connection is closed");
    RowsOutcome outcome = newZembricaRows(zembricaStatementRecord{&con, std::move(text), nullptr}, ctx, args, false);
    if (outcome.error) return outcome.error;
    if (!outcome.rows) return uint64_t{0};
    const uint64_t count = outcome.rows->m_uActivityCount;
    if (!outcome.rows->m_bSendOnly) {
        if (Error closed = outcome.rows->Close()) return closed;
    }
    return count;
}

Result<std::unique_ptr<zembricaRowsObject>> queryOnSession(zembricaConnection& con, const Context& ctx,
                                                           std::string text) {
    if (!con.m_socket) return con.makeDriverError(Error(), "Connection is closed");
    RowsOutcome outcome = newZembricaRows(zembricaStatementRecord{&con, std::move(text), nullptr}, ctx, {}, true);
    if (outcome.error) return outcome.error;
    return std::move(outcome.rows);
}

}  // namespace zembrica
