/*
 * Builds the framework-facing objects of the "zembrica" driver. Open parses the parameters and
 * logs on through newZembricaConnection, and the resulting zembricaConn owns that session and
 * closes it when destroyed. Statements hold only the connection pointer and the request text.
 * Their ExecContext and QueryContext pass a record of the statement to newZembricaRows, which does
 * the request work; execution closes those rows at once and keeps them for the activity count.
 * Driver-run commands (the start-up DATABASE command, the ping) go through the same execute path
 * with no arguments, and closeConnection tears the session down: bulk managers, Logoff, security
 * record, socket.
 */
#include "zembricasql/driver/driver.h"

#include <mutex>

#include "zembricasql/bulk/bulk_sessions.h"
#include "zembricasql/connect/connect.h"
#include "zembricasql/wire/connection.h"
#include "zembricasql/errors/helpers.h"
#include "zembricasql/errors/log.h"
#include "zembricasql/logon/logon.h"
#include "zembricasql/wire/message.h"
#include "zembricasql/errors/names.h"
#include "zembricasql/params/params.h"
#include "zembricasql/wire/responses.h"
#include "zembricasql/security/security_adapter.h"
#include "zembricasql/transport/transport.h"

namespace zembrica {

namespace {

// Renders only the type names of the bound values, never the values themselves, separated by one
// blank: two arguments give "[T1 T2]" and no arguments give "[]".
std::string bindText(std::span<const sqldriver::NamedValue> args) {
    std::vector<std::string> parts;
    for (const sqldriver::NamedValue& arg : args) parts.push_back(sqldriver::typeName(arg.value));
    return fmt::format("[{}]", fmt::join(parts, " "));
}

// Driver error with no cause; every connection operation that needs a socket returns this when
// m_socket is null instead of touching the wire.
Error connectionClosed(const zembricaConnection& con) { return con.makeDriverError(Error(), "Connection is closed"); }

// Passing the object as const void* makes fmt print its address, so String() can tell statements
// and results on the same connection apart.
const void* addressOf(const void* object) { return object; }

}  // namespace

// --- Opening a session ----------------------------------------------------------------------

Result<std::unique_ptr<zembricaConnection>> newZembricaConnection(ConParams params) {
    // The connection object exists before logon so that the trace and openSession can read its
    // parameters; params is moved in and read back through m_params.
    auto con = std::make_unique<zembricaConnection>(std::move(params));
    TraceScope trace(con->m_params.M_uLog, "newZembricaConnection {}", *con);
    const ConParams& p = con->m_params;
    // A logon failure returns the error and the unique_ptr destroys the connection object on the
    // way out.
    if (Error failed = openSession(*con)) return failed;
    // The DATABASE command runs only after a successful logon and only for a non-empty database.
    // For database sales it sends DATABASE with the quoted name, and in ANSI mode it appends " ;
    // COMMIT" to the same request.
    if (con->m_bLoggedOn && !p.M_sDatabase.empty()) {
        const std::string command =
            "DATABASE " + doubleQuote(p.M_sDatabase) + (isAnsiMode(*con) ? " ; COMMIT" : "");
        if (Error err = executeSessionCommand(*con, nullptr, command)) {
            // On a failed DATABASE command the session is abandoned with that error before
            // returning, so the caller never receives a logged-on connection in the wrong
            // database.
            abandonSession(*con, err);
            return err;
        }
    }
    return con;
}

// --- Driver ---------------------------------------------------------------------------------

Result<std::unique_ptr<sqldriver::Conn>> zembricaDriver::Open(std::string_view dataSource) {
    // A parse error returns before any trace, because the log mask is only known once parsing has
    // succeeded.
    Result<ConParams> params = ParseConParams(dataSource);
    if (!params.ok()) return params.error();
    const uint64_t mask = params.value().M_uLog;
    if (hasTraceLog(mask)) traceLog("> enter Driver.Open");
    Result<std::unique_ptr<zembricaConnection>> con = newZembricaConnection(std::move(params.value()));
    if (hasTraceLog(mask)) traceLog("< leave Driver.Open {}", con.error());
    if (!con.ok()) return con.error();
    // zembricaConn takes ownership of the session; from here its destructor or Close ends it.
    return std::unique_ptr<sqldriver::Conn>(std::make_unique<zembricaConn>(std::move(con.value())));
}

void registerZembricaDriver() {
    // The once_flag makes registration thread-safe and turns every later call into a no-op, so the
    // load-time call and any explicit call register only once.
    static std::once_flag once;
    std::call_once(once, [] {
        // The bulk services get the same open and close functions the driver uses, so extra bulk
        // sessions log on and log off exactly like framework connections.
        sqldriver::Register("zembrica", std::make_shared<zembricaDriver>());
        // The bulk managers open and close their extra sessions as the driver does its own.
        installBulkSessionServices({[](ConParams params) { return newZembricaConnection(std::move(params)); },
                                    [](zembricaConnection& con) { return closeConnection(con); }});
    });
}

namespace {

// Registers the driver when the library (or a program linking the driver) is loaded. The
// shipped library links the driver whole, so this initialiser is always kept.
[[maybe_unused]] const bool registeredAtLoad = (registerZembricaDriver(), true);

}  // namespace

// --- Statement and result -------------------------------------------------------------------

zembricaStatement::zembricaStatement(zembricaConnection& con, std::string requestText)
    : m_con(&con), m_sRequestText(std::move(requestText)) {}

// For example "CON stmt=0x7ffd... sql=SELECT 1", where CON is the connection's own formatted text.
std::string zembricaStatement::String() const {
    return fmt::format("{} stmt={} sql={}", *m_con, addressOf(this), m_sRequestText);
}

// Only traces: the statement holds just a connection pointer and text, so there is nothing to
// release here.
Error zembricaStatement::Close() {
    TraceScope trace(m_con->m_params.M_uLog, "Stmt.Close {}", String());
    return Error();
}

int zembricaStatement::NumInput() {
    TraceScope trace(m_con->m_params.M_uLog, "Stmt.NumInput {}", String());
    // Returns -1 for every statement without inspecting the text, so placeholders are not counted.
    return -1;
}

Error zembricaStatement::Query(std::span<const sqldriver::NamedValue>) {
    TraceScope trace(m_con->m_params.M_uLog, "Stmt.Query {}", String());
    // Always fails; this is the older entry point without a context.
    return m_con->makeDriverError(Error(), "Deprecated method driver.Stmt.Query");
}

Result<std::unique_ptr<sqldriver::ExecResult>> zembricaStatement::ExecContext(
    const Context& ctx, std::span<const sqldriver::NamedValue> args) {
    const uint64_t mask = m_con->m_params.M_uLog;
    if (hasTraceLog(mask)) traceLog("> enter Stmt.ExecContext {} bind={}", String(), bindText(args));
    // Execution is delegated to newZembricaResult; the concrete result is then returned as the
    // framework's ExecResult.
    Result<std::unique_ptr<zembricaResult>> result = newZembricaResult(*this, ctx, args);
    if (hasTraceLog(mask)) traceLog("< leave Stmt.ExecContext {}", String());
    if (!result.ok()) return result.error();
    return std::unique_ptr<sqldriver::ExecResult>(std::move(result.value()));
}

Result<std::unique_ptr<sqldriver::Rows>> zembricaStatement::QueryContext(const Context& ctx,
                                                                         std::span<const sqldriver::NamedValue> args) {
    const uint64_t mask = m_con->m_params.M_uLog;
    if (hasTraceLog(mask)) traceLog("> enter Stmt.QueryContext {} bind={}", String(), bindText(args));
    // The last argument is true here and false in newZembricaResult; the rows come back to the
    // caller still open for reading.
    RowsOutcome rows = newZembricaRows(record(), ctx, args, true);
    if (hasTraceLog(mask)) traceLog("< leave Stmt.QueryContext {}", String());
    if (rows.error) return rows.error;
    return std::unique_ptr<sqldriver::Rows>(std::move(rows.rows));
}

Result<int64_t> zembricaResult::RowsAffected() {
    // The activity count is read from the rows kept by the result; a result without rows reports
    // 0.
    const int64_t count = m_rows ? static_cast<int64_t>(m_rows->m_uActivityCount) : 0;
    return count;
}

Result<int64_t> zembricaResult::LastInsertId() {
    // Always an error, whatever was executed.
    return Error::fromText("LastInsertId is not supported by the Zembrica SQL Driver");
}

std::string zembricaResult::String() const {
    // Prints "<nil>" in place of the rows text when the result holds no rows.
    return fmt::format("{} res={}", m_rows ? m_rows->String() : std::string("<nil>"), addressOf(this));
}

Result<std::unique_ptr<zembricaResult>> newZembricaResult(zembricaStatement& stmt, const Context& ctx,
                                                          std::span<const sqldriver::NamedValue> args) {
    const uint64_t mask = stmt.m_con->m_params.M_uLog;
    if (hasTraceLog(mask)) traceLog("> enter newZembricaResult {} bind={}", stmt.String(), bindText(args));
    auto result = std::make_unique<zembricaResult>();
    Error err;
    // The rows object is created even when it reports an error, and the result keeps whatever rows
    // came back.
    RowsOutcome rows = newZembricaRows(stmt.record(), ctx, args, false);
    result->m_rows = std::move(rows.rows);
    Error closeError;
    // Rows flagged m_bSendOnly are left open; all other rows are closed at once, since execution
    // returns no rows to read.
    if (result->m_rows && !result->m_rows->m_bSendOnly) closeError = result->m_rows->Close();
    // The creation error wins over the close error: creation error E1 and close error E2 give E1.
    // A close error is returned only when creation succeeded.
    err = rows.error ? rows.error : closeError;
    if (hasTraceLog(mask)) traceLog("< leave newZembricaResult {}", result->String());
    // On error the result and its rows are discarded with the unique_ptr; only the error reaches
    // the caller.
    if (err) return err;
    return result;
}

// --- Connection -----------------------------------------------------------------------------

zembricaConn::zembricaConn(std::unique_ptr<zembricaConnection> con) : m_con(std::move(con)) {}

// A connection the framework drops without closing still ends its session.
zembricaConn::~zembricaConn() { closeConnection(*m_con); }

Result<std::unique_ptr<zembricaStatement>> zembricaConn::Prepare(std::string_view requestText) {
    TraceScope trace(m_con->m_params.M_uLog, "Conn.Prepare {}", *m_con);
    // Preparing does no server round trip; it only checks the socket and stores the text as given.
    if (!m_con->m_socket) return connectionClosed(*m_con);
    return std::make_unique<zembricaStatement>(*m_con, std::string(requestText));
}

Result<std::unique_ptr<sqldriver::Stmt>> zembricaConn::PrepareContext(const Context&, std::string_view requestText) {
    TraceScope trace(m_con->m_params.M_uLog, "ConnPrepareContext.PrepareContext {}", *m_con);
    if (!m_con->m_socket) return connectionClosed(*m_con);
    // Same as Prepare, but returned as the framework's Stmt type; the context is not used.
    return std::unique_ptr<sqldriver::Stmt>(std::make_unique<zembricaStatement>(*m_con, std::string(requestText)));
}

Result<std::unique_ptr<zembricaResult>> connExecContext(zembricaConnection& con, const Context& ctx,
                                                        std::string_view requestText,
                                                        std::span<const sqldriver::NamedValue> args) {
    TraceScope trace(con.m_params.M_uLog, "ExecerContext.ExecContext {}", con);
    // A closed connection fails before any statement object is built.
    if (!con.m_socket) return connectionClosed(con);
    // A statement built on the stack for this one execution; the arguments are passed unchanged.
    zembricaStatement stmt(con, std::string(requestText));
    return newZembricaResult(stmt, ctx, args);
}

Result<std::unique_ptr<zembricaResult>> zembricaConn::ExecContext(const Context& ctx, std::string_view requestText,
                                                                  std::span<const sqldriver::NamedValue> args) {
    return connExecContext(*m_con, ctx, requestText, args);
}

Result<std::unique_ptr<sqldriver::Rows>> zembricaConn::QueryContext(const Context& ctx, std::string_view requestText,
                                                                    std::span<const sqldriver::NamedValue> args) {
    TraceScope trace(m_con->m_params.M_uLog, "Conn.QueryContext {} sql={}", *m_con, requestText);
    if (!m_con->m_socket) return connectionClosed(*m_con);
    // Direct queries reuse the statement path, so tracing and rows creation match prepared
    // statements.
    zembricaStatement stmt(*m_con, std::string(requestText));
    return stmt.QueryContext(ctx, args);
}

Error zembricaConn::Query(std::string_view, std::span<const sqldriver::NamedValue>) {
    TraceScope trace(m_con->m_params.M_uLog, "Queryer.Query {}", *m_con);
    return m_con->makeDriverError(Error(), "Deprecated method driver.Queryer.Query");
}

Error zembricaConn::Ping(const Context& ctx) {
    TraceScope trace(m_con->m_params.M_uLog, "Pinger.Ping {}", *m_con);
    if (!m_con->m_socket) return connectionClosed(*m_con);
    // The ping is an ordinary request through the execute path, so a broken session shows up as
    // that request's error.
    return executeSessionCommand(*m_con, &ctx, "{fn zembrica_bypass_tx_commands}--ping");
}

// Accepts every value unchanged; it only insists on an open connection and logs the ordinal and
// type at debug level.
Error zembricaConn::CheckNamedValue(sqldriver::NamedValue& value) {
    TraceScope trace(m_con->m_params.M_uLog, "NamedValueChecker.CheckNamedValue {}", *m_con);
    if (!m_con->m_socket) return connectionClosed(*m_con);
    if (m_con->hasDebugLog()) {
        debugLog("CheckNamedValue: Ordinal={} TypeOf={}", value.Ordinal, sqldriver::typeName(value.value));
    }
    return Error();
}

Error zembricaConn::Close() { return closeConnection(*m_con); }

Error executeSessionCommand(zembricaConnection& con, const Context* ctx, std::string_view requestText) {
    TraceScope trace(con.m_params.M_uLog, "executeSessionCommand {} sql={}", con, requestText);
    Result<std::unique_ptr<zembricaResult>> result =
        connExecContext(con, ctx != nullptr ? *ctx : Context::background(), requestText, {});
    return result.error();
}

// --- Close ----------------------------------------------------------------------------------

Error closeConnection(zembricaConnection& con) {
    TraceScope trace(con.m_params.M_uLog, "Conn.Close {}", con);
    // No socket means no Logoff can be sent: the session is only marked logged off and a remaining
    // security record is released.
    if (!con.m_socket) {
        if (con.hasDebugLog()) debugLog("Conn.Close: Socket is already closed {}", con);
        // A stream lost during the session took the socket but not the security record.
        Error err;
        con.m_bLoggedOn = false;
        if (con.m_pSecurity != nullptr) freeGssMemory(con, err);
        return err;
    }
    // A socket without a logon (for example after a failed logon) gets no Logoff either; the
    // security record is freed and the socket closed.
    if (!con.m_bLoggedOn) {
        if (con.hasDebugLog()) debugLog("Conn.Close: Session is already logged off {}", con);
        Error err;
        // A record made by the configuration exchange is released too, so that it does not
        // outlive the connection.
        if (con.m_pSecurity != nullptr) freeGssMemory(con, err);
        alwaysCloseSocket(con, err);
        return err;
    }
    // Cleared before any network work, so a failure below still leaves the connection marked
    // logged off.
    con.m_bLoggedOn = false;

    // The entries are taken out of the table before any manager is closed: closing one may
    // change the table (a request's close removes its entry), which must not disturb the walk.
    std::map<std::string, std::shared_ptr<bulkManager>> managers;
    managers.swap(con.m_mapRequestToManager);
    Error managerErrors;
    for (auto it = managers.begin(); it != managers.end();) {
        if (con.hasDebugLog()) debugLog("found in con.m_mapRequestToManager key={}", it->first);
        if (bulkManager* manager = it->second.get()) {
            if (burstLoadManager* load = manager->ValueAsBurstLoad()) {
                // A burst load still loading is rolled back before it is closed. Errors are
                // chained instead of returned, so every manager is closed even after one fails.
                if (load->Value().burstloading()) {
                    managerErrors = con.chainErrors(managerErrors, load->Value().rollbackBurstLoad());
                }
                managerErrors = con.chainErrors(managerErrors, load->Value().closeBurstLoad());
            } else if (burstExportManager* exporter = manager->ValueAsBurstExport()) {
                managerErrors = con.chainErrors(managerErrors, exporter->Value().closeBurstExport());
            }
        }
        if (con.hasDebugLog()) debugLog("delete from con.m_mapRequestToManager key={}", it->first);
        // Erasing through the returned iterator keeps the walk valid while emptying the local map.
        it = managers.erase(it);
    }

    // A silent gateway must not hold Close for ever: the Logoff reply gets the connect time-out.
    con.m_socket->setDeadline(std::chrono::steady_clock::now() + handshakeTimeout(con));
    Error err;
    const std::vector<uint8_t> logoff = makeParcel(flavor::PCLLOGOFF);
    // The Logoff parcel goes in a single Request message numbered with kNextRequestNumber.
    const std::vector<uint8_t> request =
        makeMessage(con, message_class::Request, message_kind::Logoff, kNextRequestNumber, {ByteView(logoff)});
    Result<std::vector<uint8_t>> reply = sendAndReceive(con, request);
    // A send or receive failure becomes the error; otherwise the reply is checked for success or a
    // database error.
    err = reply.ok() ? processMessageSuccessOrError(con, reply.value(), true) : reply.error();

    // Manager errors come first and the Logoff error follows them.
    err = con.chainErrors(managerErrors, err);
    // The security record and the socket are released even after earlier failures; each step
    // receives err so its own error is added to it.
    freeGssMemory(con, err);
    alwaysCloseSocket(con, err);
    return err;
}

}  // namespace zembrica
