/*
 * Keeps the process-wide registry of named drivers and the caller-side wrappers around them: Pool
 * opens driver connections through a registered driver and keeps handed-back ones in an idle list,
 * PooledConn leases one and passes queries and pings to it, and QueryRows wraps the driver's rows
 * and keeps their failures for Err(). The registry and each pool's idle list have their own mutex.
 * A PooledConn holds a shared_ptr to its Pool, so the pool outlives every lease. Closing or
 * destroying a lease returns its connection through putBack.
 */
#include "platform/sqldriver.h"

#include <cxxabi.h>

#include <cstdlib>
#include <map>

namespace zembrica::sqldriver {

namespace {

// Guards the registry map; Register and lookupDriver both take it for every access.
std::mutex g_mutexDrivers;

// A function-local static is built on first use, so the map exists even when Register runs during
// another file's static initialisation; std::less<> lets find take a string_view without building
// a std::string.
std::map<std::string, std::shared_ptr<Driver>, std::less<>>& drivers() {
    static std::map<std::string, std::shared_ptr<Driver>, std::less<>> registered;
    return registered;
}

Error frameworkError(std::string text) { return Error::fromText(std::move(text)); }

}  // namespace

// Columns() answers a vector by value, so its names can be moved out; every other field stays
// empty or absent.
std::vector<ColumnType> Rows::ColumnTypes() {
    std::vector<ColumnType> types;
    for (std::string& name : Columns()) {
        ColumnType type;
        type.name = std::move(name);
        types.push_back(std::move(type));
    }
    return types;
}

const Error& EndOfRows() {
    static const Error end = Error::fromText("EOF");
    return end;
}

// Compares texts, so any Error whose text is exactly EOF counts, not only the shared one; an empty
// Error never does.
bool isEndOfRows(const Error& error) { return error && error.text() == "EOF"; }

Error Rows::NextResultSet() { return frameworkError("sql: no more result sets"); }

Error Register(std::string_view name, std::shared_ptr<Driver> driver) {
    if (!driver) return frameworkError("sql: Register driver is nil");
    std::lock_guard<std::mutex> lock(g_mutexDrivers);
    // emplace leaves an existing entry untouched, so the first registration stays and the passed
    // driver is dropped.
    auto [it, inserted] = drivers().emplace(std::string(name), std::move(driver));
    if (!inserted) return frameworkError(fmt::format("sql: Register called twice for driver {}", name));
    return Error();
}

std::shared_ptr<Driver> lookupDriver(std::string_view name) {
    std::lock_guard<std::mutex> lock(g_mutexDrivers);
    auto it = drivers().find(name);
    return it == drivers().end() ? nullptr : it->second;
}

// --- Rows -----------------------------------------------------------------------------------

std::vector<std::string> QueryRows::Columns() { return m_closed ? std::vector<std::string>{} : m_rows->Columns(); }

std::vector<ColumnType> QueryRows::ColumnTypes() {
    return m_closed ? std::vector<ColumnType>{} : m_rows->ColumnTypes();
}

bool QueryRows::Next() {
    if (m_closed) return false;
    Result<bool> more = m_rows->Next(m_row);
    // A driver failure is kept for Err() and ends the loop; a false value with no error is a
    // normal end.
    if (!more.ok()) {
        m_err = more.error();
        return false;
    }
    return more.value();
}

bool QueryRows::NextResultSet() {
    if (m_closed || !m_rows->HasNextResultSet()) return false;
    if (Error failed = m_rows->NextResultSet()) {
        // The end-of-rows marker only ends iteration; any other error is kept for Err().
        if (!isEndOfRows(failed)) m_err = failed;
        return false;
    }
    return true;
}

Error QueryRows::Close() {
    // A second Close answers no error and does not reach the driver again, which the destructor
    // relies on.
    if (m_closed) return Error();
    m_closed = true;
    return m_rows->Close();
}

// --- Connections and pool -------------------------------------------------------------------

PooledConn::PooledConn(std::shared_ptr<Pool> pool, std::unique_ptr<sqldriver::Conn> conn)
    : m_pool(std::move(pool)), m_conn(std::move(conn)) {}

// On a lease already closed this answers the "already closed" error, which is discarded.
PooledConn::~PooledConn() { Close(); }

Result<std::unique_ptr<QueryRows>> PooledConn::QueryContext(const Context& ctx, std::string_view query,
                                                            std::vector<NamedValue> args) {
    if (!m_conn) return frameworkError("sql: connection is already closed");
    if (ctx.done()) return frameworkError(std::string(contextErrorText(ctx.err())));
    // args is taken by value, so a driver may convert entries in place without touching the
    // caller's vector; the first refusal returns before the driver runs anything.
    for (NamedValue& arg : args) {
        if (Error refused = m_conn->CheckNamedValue(arg)) return refused;
    }
    Result<std::unique_ptr<Rows>> rows = m_conn->QueryContext(ctx, query, args);
    if (!rows.ok()) return rows.error();
    return std::make_unique<QueryRows>(std::move(rows.value()));
}

Error PooledConn::PingContext(const Context& ctx) {
    if (!m_conn) return frameworkError("sql: connection is already closed");
    if (ctx.done()) return frameworkError(std::string(contextErrorText(ctx.err())));
    return m_conn->Ping(ctx);
}

Error PooledConn::Close() {
    if (!m_conn) return frameworkError("sql: connection is already closed");
    // Moving m_conn out leaves it null, which makes every later call report the closed connection.
    return m_pool->putBack(std::move(m_conn));
}

Pool::Pool(std::shared_ptr<Driver> driver, std::string dataSource)
    : m_driver(std::move(driver)), m_dataSource(std::move(dataSource)) {}

Result<std::shared_ptr<Pool>> Pool::Open(std::string_view driverName, std::string_view dataSource) {
    std::shared_ptr<Driver> driver = lookupDriver(driverName);
    if (!driver) return frameworkError(fmt::format("sql: unknown driver \"{}\" (forgotten import?)", driverName));
    return std::make_shared<Pool>(std::move(driver), std::string(dataSource));
}

Result<std::unique_ptr<PooledConn>> Pool::Conn(const Context& ctx) {
    if (ctx.done()) return frameworkError(std::string(contextErrorText(ctx.err())));
    {
        // The lock covers only the idle list; the driver's Open below runs without it, so a slow
        // connect does not hold up other leases and hand-backs.
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_closed) return frameworkError("sql: database is closed");
        if (!m_idle.empty()) {
            std::unique_ptr<sqldriver::Conn> conn = std::move(m_idle.back());
            m_idle.pop_back();
            return std::make_unique<PooledConn>(shared_from_this(), std::move(conn));
        }
    }
    Result<std::unique_ptr<sqldriver::Conn>> opened = m_driver->Open(m_dataSource);
    if (!opened.ok()) return opened.error();
    return std::make_unique<PooledConn>(shared_from_this(), std::move(opened.value()));
}

Error Pool::putBack(std::unique_ptr<sqldriver::Conn> conn) {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Once the pool is closed it keeps nothing: a connection handed back then is closed at
        // once and its error returned.
        if (!m_closed) {
            m_idle.push_back(std::move(conn));
            return Error();
        }
    }
    return conn->Close();
}

Error Pool::Close() {
    std::vector<std::unique_ptr<sqldriver::Conn>> idle;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_closed) return Error();
        m_closed = true;
        // Swapping empties the idle list under the lock, so the driver Close calls below run
        // without holding it.
        idle.swap(m_idle);
    }
    Error first;
    // Every connection is closed even after one fails; only the first error is returned.
    for (auto& conn : idle) {
        Error failed = conn->Close();
        if (failed && !first) first = failed;
    }
    return first;
}

std::string typeName(const Value& value) {
    if (!value.has_value()) return "<nil>";
    int status = 0;
    // Given no buffer, __cxa_demangle allocates the result with malloc, hence free; on failure it
    // answers null with a nonzero status and the raw type name is used, and free of null does
    // nothing.
    char* demangled = abi::__cxa_demangle(value.type().name(), nullptr, nullptr, &status);
    std::string name = status == 0 && demangled != nullptr ? demangled : value.type().name();
    std::free(demangled);
    return name;
}

}  // namespace zembrica::sqldriver
