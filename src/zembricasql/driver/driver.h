// The objects through which the SQL-driver framework drives the driver: the driver registered
// as "zembrica" (Open logs on a new session), the connection's framework operations (prepare,
// execute, query, ping, argument check, close), the statement and the execution result. Also
// the session commands the driver runs itself (the start-up DATABASE command, the ping) and the
// closing of a session: the bulk managers, the Logoff message, the security record, the socket.
//
// Request execution belongs to the rows object of the request code (rows/), reached through
// newZembricaRows; the statement hands it a record of itself that the rows object keeps.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "platform/context.h"
#include "platform/sqldriver.h"
#include "zembricasql/errors/errors.h"
#include "zembricasql/params/params.h"
#include "zembricasql/rows/rows_interface.h"

namespace zembrica {

class zembricaConnection;
class zembricaStatement;

// Logs on a new session (logon/logon.h) and then runs the start-up DATABASE command when a
// database is given. On failure no connection is handed out: the socket is closed and the
// security record released.
Result<std::unique_ptr<zembricaConnection>> newZembricaConnection(ConParams params);

class zembricaDriver final : public sqldriver::Driver {
public:
    // Parses the connection-parameter JSON and logs on a new session.
    Result<std::unique_ptr<sqldriver::Conn>> Open(std::string_view dataSource) override;
};

// Registers the driver under "zembrica" once per process; later calls do nothing. It runs by
// itself when the driver is loaded.
void registerZembricaDriver();

class zembricaStatement final : public sqldriver::Stmt {
public:
    zembricaStatement(zembricaConnection& con, std::string requestText);

    Error Close() override;
    int NumInput() override;
    Result<std::unique_ptr<sqldriver::ExecResult>> ExecContext(const Context& ctx,
                                                               std::span<const sqldriver::NamedValue> args) override;
    Result<std::unique_ptr<sqldriver::Rows>> QueryContext(const Context& ctx,
                                                          std::span<const sqldriver::NamedValue> args) override;
    Error Query(std::span<const sqldriver::NamedValue> args);
    // "CONNECTION stmt=0x... sql=TEXT".
    std::string String() const;
    // What the rows object keeps of the statement.
    zembricaStatementRecord record() const { return {m_con, m_sRequestText, this}; }

    zembricaConnection* m_con;
    std::string m_sRequestText;
};

class zembricaResult final : public sqldriver::ExecResult {
public:
    Result<int64_t> RowsAffected() override;
    Result<int64_t> LastInsertId() override;
    std::string String() const;

    std::unique_ptr<zembricaRowsObject> m_rows;
};

// Executes the statement: creates its rows object and closes it at once unless it was sent
// without reading its response. A creation error comes back with the result.
Result<std::unique_ptr<zembricaResult>> newZembricaResult(zembricaStatement& stmt, const Context& ctx,
                                                          std::span<const sqldriver::NamedValue> args);

// The connection as the framework holds it; it owns the session until Close.
class zembricaConn final : public sqldriver::Conn {
public:
    explicit zembricaConn(std::unique_ptr<zembricaConnection> con);
    ~zembricaConn() override;

    Result<std::unique_ptr<zembricaStatement>> Prepare(std::string_view requestText);
    Result<std::unique_ptr<sqldriver::Stmt>> PrepareContext(const Context& ctx, std::string_view requestText) override;
    Result<std::unique_ptr<zembricaResult>> ExecContext(const Context& ctx, std::string_view requestText,
                                                        std::span<const sqldriver::NamedValue> args);
    Result<std::unique_ptr<sqldriver::Rows>> QueryContext(const Context& ctx, std::string_view requestText,
                                                          std::span<const sqldriver::NamedValue> args) override;
    Error Query(std::string_view requestText, std::span<const sqldriver::NamedValue> args);
    Error Ping(const Context& ctx) override;
    Error CheckNamedValue(sqldriver::NamedValue& value) override;
    Error Close() override;

    zembricaConnection& connection() { return *m_con; }

private:
    std::unique_ptr<zembricaConnection> m_con;
};

// The connection operations behind zembricaConn, for the driver's own callers.
Result<std::unique_ptr<zembricaResult>> connExecContext(zembricaConnection& con, const Context& ctx,
                                                        std::string_view requestText,
                                                        std::span<const sqldriver::NamedValue> args);
// Runs a request of the driver's own and keeps only its error. ctx may be null (no context).
Error executeSessionCommand(zembricaConnection& con, const Context* ctx, std::string_view requestText);
// Closes the session: bulk managers, Logoff, security record, socket; the first error met.
Error closeConnection(zembricaConnection& con);

}  // namespace zembrica
