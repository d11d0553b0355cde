// A small generic SQL-driver framework: drivers register under a name; a pool opened from a
// driver name and a data-source text opens driver connections on demand and leases them one
// caller at a time; a leased connection runs queries with a context and arguments, pings, and
// hands out rows with their columns, column types and further result sets. Drivers implement
// the abstract classes below; callers use Pool, PooledConn and QueryRows.
//
// Failures are Error values (immutable texts); nothing here throws. Registration and the pool
// are thread-safe; a leased connection and its rows serve one caller at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <typeinfo>
#include <vector>

#include "platform/context.h"
#include "platform/error.h"
#include "platform/sqldriver_value.h"

namespace zembrica::sqldriver {

// A bound argument or a fetched value: any type the driver understands (sqldriver_value.h).

// Host kinds of bound arguments besides the plain ones (no value for NULL, the signed integers,
// double, std::string, a byte array as std::vector<uint8_t>): nullable forms whose Valid flag
// tells NULL apart, the raw-bytes kind, and a batch, which is one argument holding many rows.
struct NullInt64 {
    int64_t Int64 = 0;
    bool Valid = false;
};

struct NullFloat64 {
    double Float64 = 0;
    bool Valid = false;
};

struct NullString {
    std::string String;
    bool Valid = false;
};

// Bytes handed over as they are (the framework's raw-bytes kind).
struct RawBytes {
    std::vector<uint8_t> bytes;
};

// Many parameter sets bound at once: a list of rows, each a list of argument values.
struct Batch {
    std::vector<std::vector<Value>> rows;
};

// An argument with its 1-based position.
struct NamedValue {
    int Ordinal = 0;
    Value value;
};

// One column of a result set. Unknown facts are absent.
struct ColumnType {
    std::string name;
    std::string databaseTypeName;
    std::optional<int64_t> length;
    std::optional<int64_t> precision;
    std::optional<int64_t> scale;
    std::optional<bool> nullable;
    std::string scanType;  // name of the host type a value of the column scans into
};

// What a driver's NextResultSet answers when no further result set follows: not a failure.
const Error& EndOfRows();
bool isEndOfRows(const Error& error);

// The rows of one request, served by the driver.
class Rows {
public:
    virtual ~Rows() = default;
    virtual std::vector<std::string> Columns() = 0;
    // The column descriptions; by default each is known by its name alone.
    virtual std::vector<ColumnType> ColumnTypes();
    // Fills dest with the next row's values and answers true, or answers false at the end.
    virtual Result<bool> Next(std::vector<Value>& dest) = 0;
    virtual bool HasNextResultSet() { return false; }
    // Moves to the next result set; an error when there is none.
    virtual Error NextResultSet();
    virtual Error Close() = 0;
};

// What executing a statement that returns no rows reports.
class ExecResult {
public:
    virtual ~ExecResult() = default;
    virtual Result<int64_t> RowsAffected() = 0;
    virtual Result<int64_t> LastInsertId() = 0;
};

class Stmt {
public:
    virtual ~Stmt() = default;
    virtual Error Close() = 0;
    // Number of placeholders, or -1 when the driver does not know.
    virtual int NumInput() = 0;
    virtual Result<std::unique_ptr<ExecResult>> ExecContext(const Context& ctx, std::span<const NamedValue> args) = 0;
    virtual Result<std::unique_ptr<Rows>> QueryContext(const Context& ctx, std::span<const NamedValue> args) = 0;
};

class Conn {
public:
    virtual ~Conn() = default;
    virtual Result<std::unique_ptr<Stmt>> PrepareContext(const Context& ctx, std::string_view query) = 0;
    virtual Result<std::unique_ptr<Rows>> QueryContext(const Context& ctx, std::string_view query,
                                                       std::span<const NamedValue> args) = 0;
    virtual Error Ping(const Context& ctx) = 0;
    // Accepts (possibly converting) one argument before a query; an error refuses it.
    virtual Error CheckNamedValue(NamedValue& value) = 0;
    virtual Error Close() = 0;
};

class Driver {
public:
    virtual ~Driver() = default;
    virtual Result<std::unique_ptr<Conn>> Open(std::string_view dataSource) = 0;
};

// Makes the driver available under the name. A name registered twice keeps the first driver
// and answers an error.
Error Register(std::string_view name, std::shared_ptr<Driver> driver);
// The driver registered under the name, or none.
std::shared_ptr<Driver> lookupDriver(std::string_view name);

class Pool;

// The rows of a query as the caller sees them: advance with Next, read the current row.
class QueryRows {
public:
    explicit QueryRows(std::unique_ptr<Rows> rows) : m_rows(std::move(rows)) {}
    ~QueryRows() { Close(); }
    QueryRows(const QueryRows&) = delete;
    QueryRows& operator=(const QueryRows&) = delete;

    std::vector<std::string> Columns();
    std::vector<ColumnType> ColumnTypes();
    // Advances to the next row; false at the end or on an error (then Err() tells).
    bool Next();
    // Next through a reader of the caller's own: read() advances the driver's rows as
    // Rows::Next does but puts the row where the caller wants it (Row() stays as it was), and
    // its error is kept for Err() as Next keeps one.
    template <class Read>
    bool NextWith(Read&& read) {
        if (m_closed) return false;
        Result<bool> more = read();
        if (!more.ok()) {
            m_err = more.error();
            return false;
        }
        return more.value();
    }
    const std::vector<Value>& Row() const { return m_row; }
    Error Err() const { return m_err; }
    // Moves to the next result set; false when there is none or it failed (Err() tells).
    bool NextResultSet();
    Error Close();
    // The driver's rows, for callers that need the driver's own object.
    Rows* driverRows() { return m_rows.get(); }

private:
    std::unique_ptr<Rows> m_rows;
    std::vector<Value> m_row;
    Error m_err;
    bool m_closed = false;
};

// One driver connection leased from a pool. Close hands it back to the pool.
class PooledConn {
public:
    PooledConn(std::shared_ptr<Pool> pool, std::unique_ptr<Conn> conn);
    ~PooledConn();
    PooledConn(const PooledConn&) = delete;
    PooledConn& operator=(const PooledConn&) = delete;

    // Checks every argument with the driver, then runs the query.
    Result<std::unique_ptr<QueryRows>> QueryContext(const Context& ctx, std::string_view query,
                                                    std::vector<NamedValue> args = {});
    Error PingContext(const Context& ctx);
    // Returns the connection to the pool; later calls answer "sql: connection is already closed".
    Error Close();
    Conn* driverConn() { return m_conn.get(); }

private:
    std::shared_ptr<Pool> m_pool;
    std::unique_ptr<Conn> m_conn;
};

// Driver connections for one data source. Opening the pool connects nothing; Conn opens a
// connection when no idle one is there. Close closes the idle connections and every connection
// handed back later.
class Pool : public std::enable_shared_from_this<Pool> {
public:
    // "sql: unknown driver \"NAME\"" when nothing is registered under the name.
    static Result<std::shared_ptr<Pool>> Open(std::string_view driverName, std::string_view dataSource);

    Result<std::unique_ptr<PooledConn>> Conn(const Context& ctx);
    Error Close();

    // Used by PooledConn::Close.
    Error putBack(std::unique_ptr<sqldriver::Conn> conn);

    Pool(std::shared_ptr<Driver> driver, std::string dataSource);

private:
    std::shared_ptr<Driver> m_driver;
    std::string m_dataSource;
    std::mutex m_mutex;
    bool m_closed = false;
    std::vector<std::unique_ptr<sqldriver::Conn>> m_idle;
};

// A value's run-time type name, for log lines.
std::string typeName(const Value& value);

}  // namespace zembrica::sqldriver
