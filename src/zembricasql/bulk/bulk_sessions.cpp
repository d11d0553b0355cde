/*
 * Holds the open and close functions that the driver installs for bulk sessions, and runs
 * statements on those sessions through the ordinary request code. Each call to open or close takes
 * a copy of the installed functions under a mutex and runs the copy without holding the lock.
 */
#include "zembricasql/bulk/bulk_sessions.h"

#include <mutex>

#include "zembricasql/wire/connection.h"

namespace zembrica {

namespace {

// The driver installs the services while the library's static objects are being built, so
// they are made on first use rather than as objects of their own, whose construction could
// come after the installation and wipe it.
struct installedServices {
    // Guards services against an install racing a lookup.
    std::mutex mutex;
    bulkSessionServices services;
};

installedServices& store() {
    // A function-local static is built on its first call, even during static initialisation; the
    // object is never deleted, so nothing tears it down at exit.
    static installedServices* const instance = new installedServices();  // lives as long as the process
    return *instance;
}

bulkSessionServices installed() {
    installedServices& s = store();
    std::lock_guard<std::mutex> lock(s.mutex);
    // A copy is returned so the caller runs the functions unlocked, and a later install does not
    // change a call already under way.
    return s.services;
}

}  // namespace

void installBulkSessionServices(bulkSessionServices services) {
    installedServices& s = store();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.services = std::move(services);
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
    // No rows object means nothing came back to count.
    if (!outcome.rows) return uint64_t{0};
    const uint64_t count = outcome.rows->m_uActivityCount;
    // The count is taken before closing; send-only rows are left open, as their response has not
    // been read.
    if (!outcome.rows->m_bSendOnly) {
        if (Error closed = outcome.rows->Close()) return closed;
    }
    return count;
}

Result<std::unique_ptr<zembricaRowsObject>> queryOnSession(zembricaConnection& con, const Context& ctx,
                                                           std::string text) {
    if (!con.m_socket) return con.makeDriverError(Error(), "Connection is closed");
    // Unlike execOnSession no values are bound, and the rows are handed to the caller to read and
    // close.
    RowsOutcome outcome = newZembricaRows(zembricaStatementRecord{&con, std::move(text), nullptr}, ctx, {}, true);
    if (outcome.error) return outcome.error;
    return std::move(outcome.rows);
}

}  // namespace zembrica
