/*
 * Carries out the C API's connection and rows calls, plus its JSON parameter helpers and random
 * bytes. Parameter text is decoded into a JSON object, merged, masked for logs and encoded again.
 * createConnection opens a pool, leases one connection and enters it under a new handle.
 * createRows sends a request on that connection and enters the resulting rows under their own
 * handle; resultMetaData, resultPOSIXlt, fetchRow and nextResult then read those rows, and
 * closeRows or closeConnection ends them. Each handle call finds its registry entry and locks the
 * connection's mutex. It treats an entry marked m_bClosed as an unknown handle, because both close
 * calls set that flag under the same mutex. Output buffers pass checkHandOutSize before they are
 * handed out.
 */
#include "capi/capi_bodies.h"

#include <openssl/err.h>
#include <openssl/rand.h>

#include <chrono>
#include <cstring>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "capi/capi_handles.h"
#include "capi/capi_log.h"
#include "capi/capi_memory.h"
#include "zembricasql/errors/errors.h"
#include "zembricasql/params/params.h"
#include "zembricasql/rows/ZembricaRows.h"
#include "zembricasql/rows/ZembricaRowsHandles.h"

namespace zembrica::capi {

namespace {

using json = nlohmann::json;

// Thrown from the parse callback in decodeObjectInto and caught there as a std::exception, so its
// message becomes the returned error text.
class TooDeep : public std::runtime_error {
public:
    TooDeep() : std::runtime_error(fmt::format("JSON text nests deeper than {} levels", kMaxJSONDepth)) {}
};

// Decodes a JSON object into the table (keys of the text replace those already there).
Error decodeObjectInto(std::string_view text, json& table) {
    // A non-empty Error means failure, which is why callers test the result directly. Values
    // decoded from the text overwrite those of the same key. For example, table {"a":1} with text
    // {"a":2,"b":3} becomes {"a":2,"b":3}. Text that parses to anything but an object, such as
    // "[1]", is rejected and the table is left unchanged.
    json parsed;
    try {
        // The callback keeps every element by returning true; it aborts the parse only by throwing
        // once the nesting depth passes kMaxJSONDepth.
        parsed = json::parse(text, [](int depth, json::parse_event_t, json&) {
            if (depth > kMaxJSONDepth) throw TooDeep();
            return true;
        });
    } catch (const std::exception& e) {
        // The reader's text quotes the token it failed on, which may be part of a password:
        // keep what it says about the failure and drop the quotation.
        const std::string_view text = e.what();
        // When the marker is absent, find returns npos and substr keeps the whole message.
        return Error::fromText(std::string(text.substr(0, text.find("; last read: '"))));
    }
    if (!parsed.is_object()) return Error::fromText(fmt::format("JSON text is a {}, not an object", parsed.type_name()));
    // Values are moved out of the parsed copy, which is discarded afterwards, and table[key]
    // inserts or overwrites.
    for (auto& [key, value] : parsed.items()) table[key] = std::move(value);
    return Error();
}

// With nlohmann's default error handler, dump throws on a string that is not valid UTF-8; that
// case turns into an Error here instead of an exception.
Result<std::string> encode(const json& table) {
    try {
        return table.dump();
    } catch (const std::exception& e) {
        return Error::fromText(e.what());
    }
}

// Each text is used both for the debug line and for the caller's error text, so the two say the
// same thing.
std::string notValidConnection(uint64_t h) { return fmt::format("{} is not a valid connection pool handle", h); }
std::string notValidRows(uint64_t h) { return fmt::format("{} is not a valid rows handle", h); }

// Gives fractional milliseconds on the monotonic clock, so a wall-clock change during a call
// cannot make a timing negative.
double millisecondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

// A rows handle's entry with its connection locked, or the error text for an unknown handle.
struct LockedRows {
    // The shared pointer keeps the entry alive even if another thread removes it from the registry
    // while this call is using it.
    std::shared_ptr<activeRow> row;
    // Locks the owning connection's mutex, not a per-rows one, so calls on any rows of a
    // connection are serialised with each other and with that connection's calls.
    std::unique_lock<std::mutex> lock;
};

// Returns true only for a known, open entry, with the lock held in out. The lock is taken before
// m_bClosed is read because closeRows and closeConnection set that flag under this mutex. A closed
// entry is reported with the same text as an unknown handle. On that path out.lock stays held
// until the caller's LockedRows is destroyed.
bool lockRows(uint64_t uLog, std::string_view function, uint64_t uRowsHandle, char** ppcError, LockedRows& out) {
    out.row = findRows(uRowsHandle);
    if (out.row) {
        out.lock = std::unique_lock<std::mutex>(out.row->m_conn->m_mutex);
        if (!out.row->m_bClosed) return true;
    }
    capiDebug(uLog, "{} {}", function, notValidRows(uRowsHandle));
    setErrorText(ppcError, notValidRows(uRowsHandle));
    return false;
}

}  // namespace

// Produces log-safe parameter text, with the same placeholder whether decoding or encoding fails.
// The result is sorted by key because nlohmann::json objects are ordered maps. For example,
// {"user":"u","PassWord":"p"} becomes {"PassWord":"********","user":"u"}.
std::string maskedParameterText(std::string_view text) {
    json table = json::object();
    if (decodeObjectInto(text, table)) return "<not a JSON object>";
    // Keys are matched as the driver matches them, so "PassWord" or "LOGDATA" is masked too, and
    // so is the value of a key that is no parameter's name, such as a misspelt "passwrd".
    for (auto& [key, value] : table.items()) {
        // An empty string is left visible so the log still shows that no secret was given, while a
        // secret key holding a number, null or object is masked as well.
        if (isSecretParamKey(key) && !(value.is_string() && value.get_ref<const std::string&>().empty())) {
            value = "********";
        }
    }
    Result<std::string> masked = encode(table);
    return masked.ok() ? masked.value() : "<not a JSON object>";
}

// A null pointer is parsed as empty text. On failure only the error is set and neither output is
// written; each output pointer may be null and is then skipped.
void parseParams(const char* pcConnectParams, char** ppcError, uint64_t* puLog, int32_t* pnImmediate) {
    const std::string text = pcConnectParams != nullptr ? pcConnectParams : "";
    Result<ConParams> params = ParseConParams(text);
    if (!params.ok()) {
        setError(ppcError, params.error());
        return;
    }
    setError(ppcError, Error());
    if (puLog != nullptr) *puLog = params.value().M_uLog;
    if (pnImmediate != nullptr) *pnImmediate = params.value().M_bImmediate ? 1 : 0;
}

// Decodes the parameters first and the arguments second into one table, so a key present in both
// takes the argument's value. For example, params {"host":"a","user":"u"} and args {"user":"v"}
// combine to {"host":"a","user":"v"}. On any failure *ppcCombined is not written.
void combineJSON(const char* pcConnectParams, const char* pcConnectArgs, char** ppcError, char** ppcCombined) {
    json table = json::object();
    if (Error failed = decodeObjectInto(pcConnectParams != nullptr ? pcConnectParams : "", table)) {
        setError(ppcError, failed);
        return;
    }
    if (Error failed = decodeObjectInto(pcConnectArgs != nullptr ? pcConnectArgs : "", table)) {
        setError(ppcError, failed);
        return;
    }
    Result<std::string> combined = encode(table);
    if (!combined.ok()) {
        setError(ppcError, combined.error());
        return;
    }
    if (Error tooLong = checkHandOutSize("combined text", combined.value().size())) {
        setError(ppcError, tooLong);
        return;
    }
    char* out = handOutText(combined.value());
    setError(ppcError, Error());
    *ppcCombined = out;
}

// A count of zero yields an empty buffer without calling RAND_bytes. RAND_bytes draws on OpenSSL's
// default library context, and on failure the text comes from the oldest queued OpenSSL error.
void getRandomBytes(uint64_t uLog, int32_t nRandomByteCount, char** ppcError, char** ppcRandom) {
    CapiTraceScope trace(uLog, !hasTraceLog(uLog) ? std::string() : fmt::format("> enter goGetRandomBytes nRandomByteCount={}", nRandomByteCount),
                         "< leave goGetRandomBytes");
    if (nRandomByteCount < 0) {
        setErrorText(ppcError, fmt::format("nRandomByteCount {} is negative", nRandomByteCount));
        return;
    }
    // The size is checked before allocating, so an oversized count fails without reserving memory.
    if (Error tooLong = checkHandOutSize("random buffer", static_cast<size_t>(nRandomByteCount))) {
        setError(ppcError, tooLong);
        return;
    }
    std::vector<uint8_t> bytes(static_cast<size_t>(nRandomByteCount));
    if (!bytes.empty() && RAND_bytes(bytes.data(), nRandomByteCount) != 1) {
        char text[256];
        ERR_error_string_n(ERR_get_error(), text, sizeof text);
        setErrorText(ppcError, text);
        return;
    }
    char* out = handOutBytes(bytes);
    // Wipes the local vector before its destructor frees it.
    OPENSSL_cleanse(bytes.data(), bytes.size());
    setError(ppcError, Error());
    *ppcRandom = out;
}

// Opens a pool over the merged parameters and leases one connection from it, which is entered
// under a new handle. The version number is recorded before anything is checked, so it is set even
// when the call fails. The error is cleared only after the connection is entered.
void createConnection(uint64_t uLog, const char* pcVersionNumber, const char* pcConnectParams, char** ppcError,
                      uint64_t* puConnHandle) {
    const std::string params = pcConnectParams != nullptr ? pcConnectParams : "";
    G_sVersionNumber.set(pcVersionNumber != nullptr ? pcVersionNumber : "");
    // The parameter text is shown with its password, its logon data and the values of keys that
    // name no parameter masked.
    CapiTraceScope trace(uLog,
                         hasTraceLog(uLog) ? fmt::format("> enter goCreateConnection G_sVersionNumber={} sConnectParams={}",
                                                         G_sVersionNumber, maskedParameterText(params))
                                           : std::string(),
                         "< leave goCreateConnection");

    json table = json::object();
    // Set before the caller's parameters are decoded, so a "zembrica_values" key among them
    // replaces this default.
    table["zembrica_values"] = "true";
    if (Error failed = decodeObjectInto(params, table)) {
        setError(ppcError, failed);
        return;
    }
    Result<std::string> dataSource = encode(table);
    if (!dataSource.ok()) {
        setError(ppcError, dataSource.error());
        return;
    }
    // Masked again because this is the merged text actually handed to the driver; the test keeps
    // the masking work off when debug logging is off.
    if (hasDebugLog(uLog)) capiDebug(uLog, "goCreateConnection sConnectParams={}", maskedParameterText(dataSource.value()));

    Result<std::shared_ptr<sqldriver::Pool>> pool = sqldriver::Pool::Open("zembrica", dataSource.value());
    if (!pool.ok()) {
        setError(ppcError, pool.error());
        return;
    }
    capiDebug(uLog, "goCreateConnection calling pool.Conn pool={}", static_cast<const void*>(pool.value().get()));
    Result<std::unique_ptr<sqldriver::PooledConn>> leased = pool.value()->Conn(Context::background());
    if (!leased.ok()) {
        // The pool was opened only for this lease, so it is closed rather than left open with no
        // handle to reach it.
        pool.value()->Close();
        setError(ppcError, leased.error());
        return;
    }
    auto con = std::make_shared<leasedConnection>();
    con->m_pool = std::move(pool.value());
    con->m_con = std::move(leased.value());
    // The handle goes to the caller before the connection is entered, and it is the same value the
    // registry will hold.
    const uint64_t handle = nextConnHandle();
    *puConnHandle = handle;
    capiDebug(uLog, "goCreateConnection uConnHandle={} con={}", handle, static_cast<const void*>(con->m_con.get()));
    enterConnection(handle, std::move(con));
    setError(ppcError, Error());
}

// Removes the connection from the registry and marks it closed under its mutex, so any call that
// still holds the entry sees m_bClosed once it locks. The rows taken for this handle are marked
// closed, told to avoid freeing their spool, and closed. Then the leased connection and finally
// the pool are closed. The error reported is the pool's, else the connection's, else the result of
// the last rows closed.
void closeConnection(uint64_t uLog, uint64_t uConnHandle, char** ppcError) {
    CapiTraceScope trace(uLog, "goCloseConnection", "uConnHandle", uConnHandle);
    std::shared_ptr<leasedConnection> con = findConnection(uConnHandle);
    std::unique_lock<std::mutex> lock;
    if (con) {
        lock = std::unique_lock<std::mutex>(con->m_mutex);
        if (con->m_bClosed) con.reset();
    }
    if (!con) {
        capiDebug(uLog, "goCloseConnection {}", notValidConnection(uConnHandle));
        setErrorText(ppcError, notValidConnection(uConnHandle));
        return;
    }
    capiDebug(uLog, "goCloseConnection delete from map uConnHandle={} pool={} con={}", uConnHandle,
              static_cast<const void*>(con->m_pool.get()), static_cast<const void*>(con->m_con.get()));
    removeConnection(uConnHandle);
    con->m_bClosed = true;

    std::vector<orphanedRows> orphans = takeRowsOfConnection(uConnHandle);
    capiDebug(uLog, "goCloseConnection orphaned rows to close {}", orphans.size());
    Error rowsResult;
    for (orphanedRows& orphan : orphans) {
        activeRow& row = *orphan.m_row;
        // Rows entered by createRows lock this same connection mutex in lockRows, and it is held
        // here, so the flag is consistent with what readers check.
        row.m_bClosed = true;
        capiDebug(uLog, "goCloseConnection calling zembricaRows.AvoidFreeingSpool uRowsHandle={} zembricaRows={}",
                  orphan.m_uRowsHandle, static_cast<const void*>(row.m_zembricaRows));
        row.m_zembricaRows->AvoidFreeingSpool();
        capiDebug(uLog, "goCloseConnection calling rows.Close uRowsHandle={} rows={}", orphan.m_uRowsHandle,
                  static_cast<const void*>(row.m_rows.get()));
        rowsResult = row.m_rows->Close();
        if (rowsResult) capiDebug(uLog, "goCloseConnection rows.Close returned error {}", rowsResult);
    }

    capiDebug(uLog, "goCloseConnection calling con.Close uConnHandle={} con={}", uConnHandle,
              static_cast<const void*>(con->m_con.get()));
    Error conResult = con->m_con->Close();
    if (conResult) capiDebug(uLog, "goCloseConnection con.Close returned error {}", conResult);
    capiDebug(uLog, "goCloseConnection calling pool.Close uConnHandle={} pool={}", uConnHandle,
              static_cast<const void*>(con->m_pool.get()));
    Error poolResult = con->m_pool->Close();
    if (poolResult) capiDebug(uLog, "goCloseConnection pool.Close returned error {}", poolResult);

    setError(ppcError, poolResult ? poolResult : conResult ? conResult : rowsResult);
}

// Returns 1 only when the handle names an open connection and the ping succeeds; no error text is
// produced, so details appear only in the debug log.
int32_t pingConnection(uint64_t uLog, uint64_t uConnHandle) {
    CapiTraceScope trace(uLog, "goPingConnection", "uConnHandle", uConnHandle);
    std::shared_ptr<leasedConnection> con = findConnection(uConnHandle);
    std::unique_lock<std::mutex> lock;
    if (con) {
        lock = std::unique_lock<std::mutex>(con->m_mutex);
        if (con->m_bClosed) con.reset();
    }
    if (!con) {
        capiDebug(uLog, "goPingConnection {}", notValidConnection(uConnHandle));
        return 0;
    }
    if (Error failed = con->m_con->PingContext(Context::background())) {
        capiDebug(uLog, "goPingConnection ping returned error {}", failed);
        return 0;
    }
    return 1;
}

// Validates and copies the bind values, then decodes them before taking the connection lock so the
// lock is not held during decoding. The request is sent with a rows-handle escape in front. For
// handle 7 and text "SELECT 1", the text sent is "{fn zembrica_rows_handle(7)}SELECT 1", since the
// doubled braces are literal braces in fmt. The handle is written to *puRowsHandle before the
// query, so it is written even when the call fails afterwards.
void createRows(uint64_t uLog, uint64_t uConnHandle, const char* pcRequestText, uint64_t uBindValuesByteCount,
                const void* pcBindValues, char** ppcError, uint64_t* puRowsHandle) {
    const std::string requestText = pcRequestText != nullptr ? pcRequestText : "";
    CapiTraceScope trace(uLog,
                         hasTraceLog(uLog) ? fmt::format("> enter goCreateRows uConnHandle={} sRequestText={}",
                                                         uConnHandle, requestText)
                                           : std::string(),
                         !hasTraceLog(uLog) ? std::string() : fmt::format("< leave goCreateRows uConnHandle={}", uConnHandle));
    // 1 << 31 is 2147483648, so the largest accepted count is 2147483647.
    if (uBindValuesByteCount >= (uint64_t{1} << 31)) {
        setErrorText(ppcError, fmt::format("uBindValuesByteCount {} is not below 2147483648", uBindValuesByteCount));
        return;
    }
    if (uBindValuesByteCount > 0 && pcBindValues == nullptr) {
        setErrorText(ppcError, fmt::format("uBindValuesByteCount {} is given without bind values", uBindValuesByteCount));
        return;
    }
    const auto* first = static_cast<const uint8_t*>(pcBindValues);
    // The range constructor copies the bytes into a shared vector, so the decoded rows can keep
    // referring to them after the call. With a count of zero and a null pointer the range is
    // empty.
    auto buffer = std::make_shared<const std::vector<uint8_t>>(first, first + uBindValuesByteCount);
    if (hasDebugLog(uLog)) {
        capiDebug(uLog, "goCreateRows uBindValuesByteCount={} abyBindValues=", uBindValuesByteCount);
        writeLogText(hexDump(*buffer));
    }

    std::shared_ptr<leasedConnection> con = findConnection(uConnHandle);
    if (!con) {
        capiDebug(uLog, "goCreateRows {}", notValidConnection(uConnHandle));
        setErrorText(ppcError, notValidConnection(uConnHandle));
        return;
    }
    const auto decodeStart = std::chrono::steady_clock::now();
    Result<std::vector<BindRow>> rows = deserializeBindValues(buffer, uLog);
    if (!rows.ok()) {
        setError(ppcError, rows.error());
        return;
    }
    capiTiming(uLog, "goCreateRows deserialize bind values took {:.0f} ms", millisecondsSince(decodeStart));
    const size_t rowCount = rows.value().size();
    std::vector<sqldriver::NamedValue> args = frameworkArguments(std::move(rows.value()));

    // The connection may have been closed while the bind values were decoded, so m_bClosed is
    // tested again once the lock is held.
    std::unique_lock<std::mutex> lock(con->m_mutex);
    if (con->m_bClosed) {
        capiDebug(uLog, "goCreateRows {}", notValidConnection(uConnHandle));
        setErrorText(ppcError, notValidConnection(uConnHandle));
        return;
    }
    capiDebug(uLog, "goCreateRows bound row count {} for connection {}", rowCount,
              static_cast<const void*>(con->m_con.get()));

    const uint64_t handle = nextRowsHandle();
    *puRowsHandle = handle;
    const std::string sent = fmt::format("{{fn zembrica_rows_handle({})}}{}", handle, requestText);
    capiDebug(uLog, "goCreateRows uRowsHandle={} sRequestText={}", handle, sent);

    const auto queryStart = std::chrono::steady_clock::now();
    Result<std::unique_ptr<sqldriver::QueryRows>> query = con->m_con->QueryContext(Context::background(), sent, std::move(args));
    capiTiming(uLog, "goCreateRows query took {:.0f} ms", millisecondsSince(queryStart));
    if (!query.ok()) {
        capiDebug(uLog, "goCreateRows query returned error {}", query.error());
        setError(ppcError, query.error());
        return;
    }
    std::unique_ptr<sqldriver::QueryRows> frameworkRows = std::move(query.value());
    capiDebug(uLog, "goCreateRows uRowsHandle={} rows={}", handle, static_cast<const void*>(frameworkRows.get()));
    ZembricaRows* found = ZembricaRowsFromHandle(uLog, handle);
    capiDebug(uLog, "goCreateRows uRowsHandle={} zembricaRows={}", handle, static_cast<const void*>(found));
    // Only the driver's rows object of these framework rows will do: a request text with a
    // rows-handle escape of its own must not lead this handle to another request's rows.
    if (found == nullptr || found != dynamic_cast<ZembricaRows*>(frameworkRows->driverRows())) {
        capiDebug(uLog, "goCreateRows missing ZembricaRows for rows handle {}, calling rows.Close rows={}", handle,
                  static_cast<const void*>(frameworkRows.get()));
        if (Error failed = frameworkRows->Close()) capiDebug(uLog, "goCreateRows rows.Close returned error {}", failed);
        setErrorText(ppcError, fmt::format("Missing ZembricaRows for rows handle {}", handle));
        return;
    }
    auto row = std::make_shared<activeRow>();
    row->m_uConnHandle = uConnHandle;
    row->m_conn = con;
    row->m_rows = std::move(frameworkRows);
    row->m_zembricaRows = found;
    // If the rows cannot be entered, the framework rows are closed and the connection is reported
    // as invalid.
    if (!enterRows(handle, row)) {
        row->m_rows->Close();
        setErrorText(ppcError, notValidConnection(uConnHandle));
        return;
    }
    setError(ppcError, Error());
}

// Fills the activity count and serialised column descriptions for a rows handle. Precision and
// scale are set only when the driver gives both, and an unknown nullability counts as not
// nullable. puActivityCount and ppcColumnMetaData are written without a null check; only the byte
// count is optional.
void resultMetaData(uint64_t uLog, uint64_t uRowsHandle, char** ppcError, uint64_t* puActivityCount,
                    int32_t* pnColumnMetaDataByteCount, char** ppcColumnMetaData, Form form) {
    CapiTraceScope trace(uLog, "goResultMetaData", "uRowsHandle", uRowsHandle);
    LockedRows locked;
    if (!lockRows(uLog, "goResultMetaData", uRowsHandle, ppcError, locked)) return;
    activeRow& row = *locked.row;
    ZembricaRows& zr = *row.m_zembricaRows;
    *puActivityCount = zr.ActivityCount();
    capiDebug(uLog, "goResultMetaData uRowsHandle={} uActivityCount={} zembricaRows={}", uRowsHandle,
              *puActivityCount, static_cast<const void*>(&zr));
    capiDebug(uLog, "goResultMetaData uRowsHandle={} rows={}", uRowsHandle, static_cast<const void*>(row.m_rows.get()));

    const std::vector<sqldriver::ColumnType> types = row.m_rows->ColumnTypes();
    std::vector<ColumnDescription> columns;
    columns.reserve(types.size());
    for (size_t i = 0; i < types.size(); ++i) {
        const sqldriver::ColumnType& t = types[i];
        ColumnDescription c;
        c.name = t.name;
        c.databaseTypeName = t.databaseTypeName;
        c.length = zr.ColumnTypeLength(i).first;  // whatever the length flag says
        if (t.precision && t.scale) c.precisionScale = std::make_pair(*t.precision, *t.scale);
        c.nullable = t.nullable.value_or(false);
        c.scanType = t.scanType;
        columns.push_back(std::move(c));
    }
    std::vector<uint8_t> buffer;
    serializeColumnMetadata(buffer, columns, form);
    if (Error tooLong = checkHandOutSize("column metadata", buffer.size())) {
        setError(ppcError, tooLong);
        return;
    }
    char* out = handOutBytes(buffer);
    setError(ppcError, Error());
    *ppcColumnMetaData = out;
    if (pnColumnMetaDataByteCount != nullptr) *pnColumnMetaDataByteCount = static_cast<int32_t>(buffer.size());
}

// Writes 1 or 0 from the driver rows; on success the error output is not touched.
void resultPOSIXlt(uint64_t uLog, uint64_t uRowsHandle, char** ppcError, int32_t* pnPOSIXlt) {
    CapiTraceScope trace(uLog, "goResultPOSIXlt", "uRowsHandle", uRowsHandle);
    LockedRows locked;
    if (!lockRows(uLog, "goResultPOSIXlt", uRowsHandle, ppcError, locked)) return;
    *pnPOSIXlt = locked.row->m_zembricaRows->ResultPOSIXlt() ? 1 : 0;
    capiDebug(uLog, "goResultPOSIXlt uRowsHandle={} nPOSIXlt={} zembricaRows={}", uRowsHandle, *pnPOSIXlt,
              static_cast<const void*>(locked.row->m_zembricaRows));
}

// Hands out one serialised row per call. The end of the rows is signalled by a null
// *ppcColumnValues without touching the error output, both when the driver rows are already closed
// and when Next finds no further row.
void fetchRow(uint64_t uLog, uint64_t uRowsHandle, char** ppcError, int32_t* pnColumnValuesByteCount,
              char** ppcColumnValues, Form form) {
    CapiTraceScope trace(uLog, "goFetchRow", "uRowsHandle", uRowsHandle);
    // Called once per row: every DEBUG line is behind this one test, so that with the bit clear
    // no line's arguments are even put together.
    const bool debug = hasDebugLog(uLog);
    LockedRows locked;
    if (!lockRows(uLog, "goFetchRow", uRowsHandle, ppcError, locked)) return;
    activeRow& row = *locked.row;
    if (debug) {
        capiDebug(uLog, "goFetchRow uRowsHandle={} zembricaRows={}", uRowsHandle,
                  static_cast<const void*>(row.m_zembricaRows));
    }
    if (row.m_zembricaRows->IsClosed()) {
        if (debug) capiDebug(uLog, "goFetchRow no more rows because zembricaRows.IsClosed returned true");
        *ppcColumnValues = nullptr;
        return;
    }
    if (debug) {
        capiDebug(uLog, "goFetchRow uRowsHandle={} rows={}", uRowsHandle, static_cast<const void*>(row.m_rows.get()));
    }
    // The row buffer is written straight from the record when no DEBUG line asks for each
    // value and the rows hand out their typed values as they are; the bytes are the same.
    const bool direct = !debug && row.m_zembricaRows->fieldsReadable();
    // Filled either by the callback inside NextWith on the direct path, or by serializeRowOfThread
    // after Next.
    std::span<const uint8_t> buffer;
    const bool more = direct ? row.m_rows->NextWith([&] { return readRowOfThread(*row.m_zembricaRows, form, buffer); })
                             : row.m_rows->Next();
    // A false from Next means either the end of the rows or a failure, and only Err tells them
    // apart.
    if (!more) {
        if (Error failed = row.m_rows->Err()) {
            capiDebug(uLog, "goFetchRow rows.Err returned error {}", failed);
            setError(ppcError, failed);
            return;
        }
        if (debug) capiDebug(uLog, "goFetchRow no more rows because rows.Next returned false");
        *ppcColumnValues = nullptr;
        return;
    }
    if (!direct) buffer = serializeRowOfThread(row.m_rows->Row(), form, uLog);
    // The count is returned as int32_t, so a buffer larger than the hand-out limit is refused here
    // rather than having its size truncated below.
    if (Error tooLong = checkHandOutSize("row", buffer.size())) {
        setError(ppcError, tooLong);
        return;
    }
    char* out = handOutBytes(buffer);
    setError(ppcError, Error());
    *ppcColumnValues = out;
    if (pnColumnValuesByteCount != nullptr) {
        *pnColumnValuesByteCount = static_cast<int32_t>(buffer.size());
        if (debug) capiDebug(uLog, "goFetchRow returning nColumnValuesByteCount={}", buffer.size());
    }
    if (debug) {
        capiDebug(uLog, "goFetchRow returning pcColumnValues={}", static_cast<const void*>(out));
        if (form == Form::Go) writeLogText(hexDump(buffer));
    }
}

// Sets 'Y' when the rows move on to another result set and 'N' when there is none; when Err
// reports a failure, *pcAvail is left unwritten.
void nextResult(uint64_t uLog, uint64_t uRowsHandle, char** ppcError, char* pcAvail) {
    CapiTraceScope trace(uLog, "goNextResult", "uRowsHandle", uRowsHandle);
    LockedRows locked;
    if (!lockRows(uLog, "goNextResult", uRowsHandle, ppcError, locked)) return;
    activeRow& row = *locked.row;
    capiDebug(uLog, "goNextResult uRowsHandle={} rows={}", uRowsHandle, static_cast<const void*>(row.m_rows.get()));
    if (row.m_rows->NextResultSet()) {
        setError(ppcError, Error());
        *pcAvail = 'Y';
        return;
    }
    if (Error failed = row.m_rows->Err()) {
        capiDebug(uLog, "goNextResult rows.Err returned error {}", failed);
        setError(ppcError, failed);
        return;
    }
    setError(ppcError, Error());
    *pcAvail = 'N';
}

// Removes the entry and marks it closed under the connection mutex before closing, so a concurrent
// call on the same handle fails in lockRows. The close result is reported whether it is an error
// or empty, so a successful close clears the error.
void closeRows(uint64_t uLog, uint64_t uRowsHandle, char** ppcError) {
    CapiTraceScope trace(uLog, "goCloseRows", "uRowsHandle", uRowsHandle);
    LockedRows locked;
    if (!lockRows(uLog, "goCloseRows", uRowsHandle, ppcError, locked)) return;
    activeRow& row = *locked.row;
    capiDebug(uLog, "goCloseRows delete from map uRowsHandle={} rows={}", uRowsHandle,
              static_cast<const void*>(row.m_rows.get()));
    removeRows(uRowsHandle);
    row.m_bClosed = true;
    capiDebug(uLog, "goCloseRows calling rows.Close uRowsHandle={} rows={}", uRowsHandle,
              static_cast<const void*>(row.m_rows.get()));
    Error failed = row.m_rows->Close();
    if (failed) capiDebug(uLog, "goCloseRows rows.Close returned error {}", failed);
    setError(ppcError, failed);
}

}  // namespace zembrica::capi
