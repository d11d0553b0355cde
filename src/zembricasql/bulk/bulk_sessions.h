// The extra sessions of the bulk managers: opening and closing them, and running statements on
// them as the connection's execute and query operations do (through the request code, so that
// escape functions in the statement take effect). Opening and closing a session belong to the
// driver objects above this folder; they install them here when the driver is loaded.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "platform/context.h"
#include "platform/sqldriver.h"
#include "zembricasql/errors/errors.h"
#include "zembricasql/params/params.h"
#include "zembricasql/rows/rows_interface.h"

namespace zembrica {

class zembricaConnection;

struct bulkSessionServices {
    // Logs on a new session with the parameters.
    std::function<Result<std::unique_ptr<zembricaConnection>>(ConParams params)> open;
    // Logs the session off and closes its socket; the first error met.
    std::function<Error(zembricaConnection& con)> close;
};

void installBulkSessionServices(bulkSessionServices services);

// A session opened with the installed services; an error when none are installed.
Result<std::unique_ptr<zembricaConnection>> openBulkSession(ConParams params);
Error closeBulkSession(zembricaConnection& con);

// Runs the text as an execution with the bound values; the request's activity count. A
// request sent without reading its response answers 0. "Connection is closed" without socket.
Result<uint64_t> execOnSession(zembricaConnection& con, const Context& ctx, std::string text,
                               std::span<const sqldriver::NamedValue> args = {});

// Runs the text as a query; the rows object positioned on its first result set.
Result<std::unique_ptr<zembricaRowsObject>> queryOnSession(zembricaConnection& con, const Context& ctx,
                                                           std::string text);

}  // namespace zembrica
