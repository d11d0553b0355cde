// The BurstLoad manager's creation checks, its sessions, the statements that begin, end, abort
// and roll back a load, and the choice of USING field types.
#include "zembricasql/bulk/BurstLoadManagerBase.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <thread>

#include <nlohmann/json.hpp>
#include <re2/re2.h>

#include "zembricasql/bulk/BurstLoadManagerCSV.h"
#include "zembricasql/bulk/bulk_sessions.h"
#include "zembricasql/errors/datatypes.h"
#include "zembricasql/errors/log.h"
#include "zembricasql/errors/package_tables.h"
#include "zembricasql/wire/message.h"

namespace zembrica {

namespace {

// Database error numbers the manager reacts to.
constexpr int64_t kTableHeldByLoad = 2652;

// Interval codes are taken to be the multiples of four in the range from kIntervalYear to
// kIntervalSecond.
bool isIntervalType(uint16_t t) { return t >= typecode::kIntervalYear && t <= typecode::kIntervalSecond && t % 4 == 0; }

// Interval types count as time types, so chooseUsingCast treats them alike.
bool isTimeType(uint16_t t) {
    return t == typecode::kTime || t == typecode::kTimestamp || t == typecode::kTimeWithTimeZone ||
           t == typecode::kTimestampWithTimeZone || isIntervalType(t);
}

// Every code from kPeriodDate to kPeriodTimestampWithTimeZone, both ends included, is taken as a
// PERIOD type.
bool isPeriodType(uint16_t t) { return t >= typecode::kPeriodDate && t <= typecode::kPeriodTimestampWithTimeZone; }

bool isNumericType(uint16_t t) {
    return t == typecode::kFloat || t == typecode::kDecimal || t == typecode::kInteger || t == typecode::kSmallint ||
           t == typecode::kBigint || t == typecode::kNumber || t == typecode::kByteint;
}

bool isCharacterType(uint16_t t) { return t == typecode::kVarchar || t == typecode::kChar || t == typecode::kLongVarchar; }

std::string typeName(uint16_t t) { return std::string(dataTypeInfo(t).sqlTypeName); }

// The VARCHAR length of a PERIOD column bound with text.
uint64_t periodTextLength(uint16_t t, uint8_t scale) {
    // A nonzero scale adds 2 * (scale + 1) characters: scale 6 adds 14, and scale 0 adds nothing.
    const uint64_t f = scale > 0 ? 2u * (scale + 1u) : 0;
    switch (t) {
        // PERIOD(DATE) ignores the scale.
        case typecode::kPeriodDate: return 28;
        case typecode::kPeriodTime: return 24 + f;
        case typecode::kPeriodTimeWithTimeZone: return 36 + f;
        // PERIOD(TIMESTAMP(6)) gives 46 + 14 = 60.
        case typecode::kPeriodTimestamp: return 46 + f;
        // Every other code, PERIOD(TIMESTAMP WITH TIME ZONE) included, takes 58 plus the scale
        // part.
        default: return 58 + f;
    }
}

}  // namespace

// A column Price gives the field "F_Price". readErrorTable1Row strips these two characters back
// off the error field name.
std::string usingFieldName(const std::string& columnName) { return doubleQuote("F_" + columnName); }

// The bound type assumed for a column before any value is bound; createUsing checks the row size
// with it.
uint16_t preferredDataType(uint16_t columnType) {
    switch (columnType) {
        case typecode::kChar:
        case typecode::kLongVarchar: return typecode::kVarchar;
        case typecode::kDecimal: return typecode::kNumber;
        case typecode::kByte:
        case typecode::kLongVarbyte: return typecode::kVarbyte;
        default: return columnType;
    }
}

// The characters needed to bind a numeric column as text; 0 for any other type.
uint64_t preferredVarCharLength(uint16_t columnType, uint8_t precision, uint8_t scale) {
    switch (columnType) {
        case typecode::kFloat: return 24;
        case typecode::kDecimal:
        case typecode::kNumber: {
            // A precision of 40 is taken as 130 digits.
            const uint64_t p = precision == 40 ? 130 : precision;
            // One character more than the digits, or two when the scale is nonzero: DECIMAL(10,0)
            // gives 11 and DECIMAL(10,2) gives 12.
            return scale == 0 ? p + 1 : p + 2;
        }
        case typecode::kInteger:
        case typecode::kSmallint:
        case typecode::kBigint:
        // One more than the precision: an INTEGER of precision 10 gives 11.
        case typecode::kByteint: return uint64_t{precision} + 1;
        default: return 0;
    }
}

// Returns the USING type text and the bytes it adds to the row. An empty text with columnSupported
// still true means the bound type cannot load this column. columnSupported false means no bound
// type can.
usingCast chooseUsingCast(const columnMetadata& column, uint16_t bound, uint64_t boundByteCount) {
    const uint16_t col = column.M_uCookedDataType;
    const uint64_t bytes = column.M_uByteCount;
    // Every VARCHAR choice below adds two bytes more than its length to the row.
    auto varchar = [](uint64_t length, uint64_t added) { return usingCast{fmt::format("VARCHAR({})", length), added}; };
    // Keeps the bound value's own type and its byte count.
    auto own = [&] { return usingCast{typeName(bound), boundByteCount}; };
    if (isCharacterType(col)) {
        if (bound == typecode::kVarchar) {
            // The column byte count is capped at 32000: a 50000-byte column gives VARCHAR(32000),
            // adding 32002 bytes.
            const uint64_t length = std::min<uint64_t>(bytes, 32000);
            return varchar(length, length + 2);
        }
        // Character columns accept only VARCHAR bound values.
        return {};
    }
    if (isNumericType(col)) {
        if (isCharacterType(bound)) {
            const uint64_t length = preferredVarCharLength(col, column.M_uPrecision, column.M_uScale);
            return varchar(length, length + 2);
        }
        // Numeric values other than DECIMAL keep their own type; a DECIMAL value has no cast.
        if (isNumericType(bound) && bound != typecode::kDecimal) return own();
        return {};
    }
    if (col == typecode::kVarbyte || col == typecode::kByte || col == typecode::kLongVarbyte) {
        // Byte columns take VARBYTE of the column's byte count, whether bound as bytes or as text.
        if (bound == typecode::kVarbyte || isCharacterType(bound)) {
            return usingCast{fmt::format("VARBYTE({})", bytes), bytes + 2};
        }
        return {};
    }
    if (col == typecode::kDateANSI || col == typecode::kDateInteger) {
        // ANSI dates travel as CHAR(10), integer dates as their own type, and text as VARCHAR(10).
        if (bound == typecode::kDateANSI) return usingCast{"CHAR(10)", 10};
        if (bound == typecode::kDateInteger) return own();
        if (bound == typecode::kVarchar) return varchar(10, 12);
        return {};
    }
    if (isTimeType(col)) {
        // A value of the column's own time type travels as CHAR of the column's byte count, which
        // adds exactly that many bytes.
        if (bound == col) return usingCast{fmt::format("CHAR({})", bytes), bytes};
        if (bound == typecode::kVarchar) return varchar(bytes, bytes + 2);
        return {};
    }
    if (isPeriodType(col)) {
        if (bound == col) return own();
        if (bound == typecode::kVarchar) {
            const uint64_t length = periodTextLength(col, column.M_uScale);
            return varchar(length, length + 2);
        }
        return {};
    }
    // Column types that none of the branches cover are unsupported, whatever is bound.
    usingCast none;
    none.columnSupported = false;
    return none;
}

// --- Manager ----------------------------------------------------------------------------------

burstLoadManagerBase::burstLoadManagerBase(ZembricaRows& appRows, const Context& ctx)
    : m_ctx(ctx),
      m_appCon(&appRows.con()),
      m_bTryBurstLoad(appRows.m_bTryBurstLoad),
      m_uSessions(appRows.m_uSessions),
      m_uErrorQueryCount(appRows.m_uErrorQueryCount),
      m_uErrorQueryInterval(appRows.m_uErrorQueryInterval),
      m_sNativeSQL(appRows.m_sNativeSQL),
      m_sleep([](std::chrono::milliseconds pause) { std::this_thread::sleep_for(pause); }) {}

burstLoadManagerBase::~burstLoadManagerBase() {
    // A manager dropped from the connection's table (replaced by a new one) logs its sessions
    // off instead of leaving them to the database's time-out.
    (void)closeBurstLoad();
}

// The log mask of the application connection's parameters, used by every trace and debug log here.
uint64_t burstLoadManagerBase::logMask() const { return m_appCon->m_params.M_uLog; }

std::string burstLoadManagerBase::String() const {
    return fmt::format("bulManager={} key={} {}", static_cast<const void*>(this), m_sNativeSQL, *m_appCon);
}

Error burstLoadManagerBase::makeWarning(const zembricaConnection& con, std::string_view cause, int number,
                                        std::string message) const {
    return Error::fromText(formatStackTraceMessage(cause, driverWarningTag(con.m_uSessionNumber, number) + message));
}

// Under the try escape a refusal is a warning with the number warning plus success, so the caller
// goes on the ordinary way. Otherwise it is the error with the number error.
Error burstLoadManagerBase::refuse(int warning, int error, std::string message) {
    if (m_bTryBurstLoad) {
        m_asWarnings.push_back(makeWarning(*m_appCon, "", warning, std::move(message)));
        return Error();
    }
    return m_appCon->makeDriverErrorCodeMessage(Error(), error, std::move(message));
}

Result<uint64_t> burstLoadManagerBase::exec(zembricaConnection& session, std::string text,
                                            std::span<const sqldriver::NamedValue> args) {
    return execOnSession(session, m_ctx, std::move(text), args);
}

// Clears the state of one load. Dropping m_rowStorage also ends reuse of the row buffer. The
// sessions are left as they are.
void burstLoadManagerBase::resetLoad() {
    m_bBurstloading = false;
    m_uNumTotalRowsSent = 0;
    m_nCurrentRowNumber = 0;
    m_bCheckBurstloadErrorTable2 = false;
    m_rowStorage.reset();
}

// --- Creation ---------------------------------------------------------------------------------

Result<std::unique_ptr<ZembricaRows>> burstLoadManagerBase::prepareInsert() {
    TraceScope trace(logMask(), "BurstLoadManager.prepareInsert {}", String());
    // The prepared rows object is created with the rpo(S) prefix and then closed. Afterwards only
    // its metadata is read, by checkRequest and createUsing.
    RowsOutcome outcome = newZembricaRows(zembricaStatementRecord{m_appCon, "{fn zembrica_rpo(S)}" + m_sNativeSQL, nullptr},
                                          m_ctx, {}, true);
    if (outcome.error) return outcome.error;
    // The rows object is owned here only after the cast succeeds. If the cast fails, outcome still
    // owns the object and frees it.
    std::unique_ptr<ZembricaRows> rows(dynamic_cast<ZembricaRows*>(outcome.rows.get()));
    if (!rows) return m_appCon->makeDriverError(Error(), "The prepared request has no rows object");
    (void)outcome.rows.release();
    // A failing close returns its error, and the rows object is freed.
    if (Error closed = rows->Close()) return closed;
    return rows;
}

Error burstLoadManagerBase::checkRequest(ZembricaRows& appRows) {
    // Refused unless StatementInfo parcels are both wanted and sent.
    if (!(appRows.m_bWantSIP && appRows.m_bSendSIP)) {
        return refuse(520, 504, "Cannot BurstLoad because StatementInfo parcel support is not available");
    }
    Result<std::unique_ptr<ZembricaRows>> prepared = prepareInsert();
    if (!prepared.ok()) return prepared.error();
    m_preparedRows = std::move(prepared.value());
    // Activity type 2 is the only one accepted as an INSERT.
    if (m_preparedRows->m_uActivityType != 2) return refuse(521, 505, "Cannot BurstLoad because statement is not an INSERT");
    // NextResultSet succeeding means a second statement, and end of rows means exactly one. Any
    // other error is returned as is.
    const Error next = m_preparedRows->NextResultSet();
    if (!next) return refuse(522, 506, "Cannot BurstLoad a multi-statement request");
    if (!sqldriver::isEndOfRows(next)) return next;
    if (m_preparedRows->m_aParamMetadata.empty()) {
        return refuse(523, 507, "Cannot BurstLoad because no metadata is available");
    }
    // The last check: the text must match the package's BurstLoad INSERT ... VALUES pattern.
    if (!RE2::PartialMatch(m_sNativeSQL, packageTables().regexBurstLoadInsertValuesStatement)) {
        return refuse(524, 508, "Cannot BurstLoad because the INSERT statement does not match the required syntax");
    }
    return Error();
}

Error burstLoadManagerBase::createUsing(ZembricaRows& appRows) {
    const std::vector<columnMetadata>& params = m_preparedRows->m_aParamMetadata;
    const uint64_t n = params.size();
    // 4 bytes for the RowNumber INTEGER, plus (n + 8) / 8 bytes, one for every eight fields
    // counting RowNumber. 7 columns give 4 + 1, and 8 columns give 4 + 2.
    uint64_t rowSize = 4 + (n + 8) / 8;
    for (size_t i = 0; i < params.size(); ++i) {
        const columnMetadata& column = params[i];
        if (i == 0) m_sTableName = doubleQuote(column.M_sDatabaseName) + "." + doubleQuote(column.M_sObjectName);
        // Checked with the column's preferred bound type, since the bound values are not known
        // yet.
        Result<std::string> cast = getZembricaTypeCast(i + 1, preferredDataType(column.M_uCookedDataType),
                                                       column.M_uByteCount, column, rowSize);
        if (!cast.ok()) return cast.error();
        // An empty cast means a warning was recorded under the try escape. The error table names
        // and the BEGIN LOADING text are then left unset.
        if (cast.value().empty()) return Error();
    }
    // The size limit is enforced only when the database's maximum USING data size is at most
    // kBurstLoadUsingLimitChecked.
    if (m_appCon->m_config.M_uMaxUsingDataSizeInBytes <= kBurstLoadUsingLimitChecked && rowSize > kBurstLoadMaxRowSize) {
        // Under the try escape refuse returns success with a warning, and createUsing returns
        // before naming the error tables.
        if (Error refused = refuse(525, 509, fmt::format("Cannot BurstLoad because the potential row data size of {} "
                                                         "bytes exceeds 64000 bytes",
                                                         rowSize))) {
            return refused;
        }
        return Error();
    }
    const columnMetadata& first = params.front();
    // The error tables go to the request's error table database when one is given, otherwise to
    // the target table's database. Each name is the table name plus its suffix.
    const std::string database =
        appRows.m_sErrorTableDatabase.empty() ? first.M_sDatabaseName : appRows.m_sErrorTableDatabase;
    m_sTableNameErr1 = doubleQuote(database) + "." + doubleQuote(first.M_sObjectName + appRows.m_sErrorTable1Suffix);
    m_sTableNameErr2 = doubleQuote(database) + "." + doubleQuote(first.M_sObjectName + appRows.m_sErrorTable2Suffix);
    m_sBeginLoading = "BEGIN LOADING " + m_sTableName + " ERRORFILES " + m_sTableNameErr1 + ", " + m_sTableNameErr2 +
                      " WITH INTERVAL";
    return Error();
}

newBurstLoadManagerResult newBurstLoadManager(ZembricaRows& appRows, const Context& ctx) {
    TraceScope trace(appRows.con().m_params.M_uLog, "BurstLoadManager.newBurstLoadManager {}", appRows);
    std::shared_ptr<burstLoadManagerBase> manager;
    // A request with a file importer gets the CSV manager; any other request gets the base
    // manager.
    if (appRows.m_fileImporter) {
        manager = std::make_shared<burstLoadManagerCSV>(appRows, ctx);
    } else {
        manager = std::make_shared<burstLoadManagerBase>(appRows, ctx);
    }
    Error err = manager->checkRequest(appRows);
    // createUsing runs only when checkRequest neither failed nor left a warning. The manager is
    // returned even when there is an error.
    if (!err && manager->m_asWarnings.empty()) err = manager->createUsing(appRows);
    return {manager, err};
}

// --- Sessions ---------------------------------------------------------------------------------

uint32_t burstLoadManagerBase::getSessionsCount(uint32_t requested) {
    // Without a control session the AMP count is taken as 0.
    const uint32_t amps = m_controlSession ? m_controlSession->m_config.M_uAMPCount : 0;
    // SESSIONS=0 asks for the default, kBurstLoadDefaultSessions, but never more than the AMP
    // count.
    if (requested == 0) return std::min(amps, kBurstLoadDefaultSessions);
    // A larger request is cut to the AMP count, with warning 511: 16 requested on 8 AMPs gives 8.
    if (requested > amps) {
        m_asWarnings.push_back(makeDriverWarningCode(*m_controlSession, "", 511,
                                                     "Requested SESSIONS={} was overridden by the Zembrica Database "
                                                     "AMP limit as a session count of {} for statement {}",
                                                     requested, amps, m_sBeginLoading));
        return amps;
    }
    return requested;
}

Error burstLoadManagerBase::connectBurstLoad() {
    TraceScope trace(logMask(), "BurstLoadManager.connectBurstLoad {} m_bConnected={}", String(), m_bConnected);
    if (m_bConnected) return Error();
    // Set before anything is opened, so the closeBurstLoad inside failed, which does nothing
    // unless connected, closes whatever did open. A second call returns at once.
    m_bConnected = true;

    // The parameters hold the password: the JSON text is wiped once parsed and never logged.
    auto parse = [&](const std::map<std::string, std::string>& overrides) -> Result<ConParams> {
        // Starts from the application connection's delegated parameters; the overrides replace
        // entries with the same key.
        std::map<std::string, std::string> entries = m_appCon->m_params.getDelegatedConParams();
        for (const auto& [key, value] : overrides) entries[key] = value;
        std::string json;
        nlohmann::json object(entries);
        // Cleanses both the map's values and the string values of the JSON object, since each
        // holds a copy of the password.
        auto wipe = [&] {
            for (auto& [key, value] : entries) OPENSSL_cleanse(value.data(), value.size());
            for (auto& value : object) {
                if (value.is_string()) {
                    std::string& text = value.get_ref<std::string&>();
                    OPENSSL_cleanse(text.data(), text.size());
                }
            }
        };
        try {
            // dump can throw, so the copies are wiped on that path too.
            json = object.dump();
        } catch (const std::exception& e) {
            wipe();
            return m_appCon->makeDriverError(Error::fromText(e.what()), "Cannot encode the parameters of a BurstLoad "
                                                                        "session");
        }
        wipe();
        Result<ConParams> parsed = ParseConParams(json);
        // The JSON text is cleansed as soon as it has been parsed.
        OPENSSL_cleanse(json.data(), json.size());
        return parsed;
    };
    auto failed = [&](Error err) { return m_appCon->chainErrors(err, closeBurstLoad()); };

    // The control session opens first, with connect_function 1. Its logon sequence number is
    // passed to every other session.
    Result<ConParams> control = parse({{"tmode", "ZEMB"}, {"connect_function", "1"}});
    if (!control.ok()) return failed(control.error());
    Result<std::unique_ptr<zembricaConnection>> opened = openBulkSession(std::move(control.value()));
    if (!opened.ok()) return failed(opened.error());
    m_controlSession = std::move(opened.value());
    const std::string lsn = std::to_string(m_controlSession->m_uLogonSequenceNumber);

    // The query session m_zembCon, used for the error table 1 queries.
    Result<ConParams> query = parse({{"tmode", "ZEMB"}, {"connect_function", "2"}, {"logon_sequence_number", lsn}});
    if (!query.ok()) return failed(query.error());
    opened = openBulkSession(std::move(query.value()));
    if (!opened.ok()) return failed(opened.error());
    m_zembCon = std::move(opened.value());

    const uint32_t count = getSessionsCount(m_uSessions);
    if (count == 0) {
        // Without a load session no row could be dealt; the load is refused before anything
        // is sent, and what was opened is closed.
        const std::string message =
            fmt::format("Cannot BurstLoad because the Zembrica Database grants no load session (AMP count {})",
                        m_controlSession->m_config.M_uAMPCount);
        if (!m_bTryBurstLoad) {
            return failed(m_appCon->makeDriverErrorCodeMessage(Error(), kErrorNoLoadSessions, message));
        }
        // Under the try escape the request runs the ordinary way, as after a type-cast warning.
        const Error warning = makeWarning(*m_appCon, "", kWarningNoLoadSessions, message);
        m_asWarnings.push_back(warning);
        m_asWarningsAtTypeCast.push_back(warning);
        // closeBurstLoad clears m_bConnected, which executeInsert takes as the signal to run the
        // request the ordinary way.
        return closeBurstLoad();
    }
    // The same parsed parameters, with partition burstload, open each of the count load sessions.
    // The first failure closes every session opened so far.
    Result<ConParams> load = parse({{"partition", "burstload"}, {"connect_function", "2"}, {"logon_sequence_number", lsn}});
    if (!load.ok()) return failed(load.error());
    for (uint32_t i = 0; i < count; ++i) {
        opened = openBulkSession(load.value());
        if (!opened.ok()) return failed(opened.error());
        m_burstloadCon.push_back(std::move(opened.value()));
    }
    return Error();
}

Error burstLoadManagerBase::closeBurstLoad() {
    if (!m_bConnected) return Error();
    TraceScope trace(logMask(), "BurstLoadManager.closeBurstLoad {}", String());
    Error err;
    // Each session is closed and reset even after an earlier close failed, and the errors are
    // chained.
    auto close = [&](std::unique_ptr<zembricaConnection>& session) {
        if (session) err = m_appCon->chainErrors(err, closeBulkSession(*session));
        session.reset();
    };
    // The query session closes first, then the load sessions, and the control session last.
    close(m_zembCon);
    for (auto& session : m_burstloadCon) close(session);
    m_burstloadCon.clear();
    close(m_controlSession);
    m_bConnected = false;
    return err;
}

// --- Load statements --------------------------------------------------------------------------

Error burstLoadManagerBase::beginBurstLoad() {
    // Does nothing without sessions, or while a load is already begun.
    if (!m_bConnected || m_bBurstloading) return Error();
    TraceScope trace(logMask(), "BurstLoadManager.beginBurstLoad {}", String());
    auto step = [&]() -> Error {
        // Any earlier load left on the table is ended first, and leftover error tables are
        // dropped.
        if (Error failed = abortBurstLoad()) return failed;
        if (Result<uint64_t> r = exec(*m_controlSession, "{fn zembrica_rpo(E)}SET SESSION DateForm = IntegerDate");
            !r.ok()) {
            return r.error();
        }
        if (Result<uint64_t> r = exec(*m_controlSession, m_sBeginLoading); !r.ok()) return r.error();
        // Set right after BEGIN LOADING succeeds, so that if a later step fails, abortBurstLoad
        // treats the load as open.
        m_bBurstloading = true;
        if (Result<uint64_t> r = exec(*m_controlSession, "{fn zembrica_nativesql}{fn zembrica_autocommit_off}"); !r.ok()) {
            return r.error();
        }
        // Sends the USING INSERT text from getUsingInsertValues, against which the load sessions'
        // rows are sent.
        if (Result<uint64_t> r = exec(*m_controlSession, "{fn zembrica_rpo(E)}" + m_sUsingInsertValues); !r.ok()) {
            return r.error();
        }
        // Only after every step has succeeded are the load's own error tables read on abort.
        m_bCheckBurstloadErrorTable2 = true;
        return Error();
    };
    Error err = step();
    if (err) {
        err = m_appCon->chainErrors(err, abortBurstLoad());
        err = m_appCon->chainErrors(err, closeBurstLoad());
        // The sessions are gone, so no load of this manager is in progress any more.
        resetLoad();
    }
    return err;
}

// The control session's end of a load: checkpoint, END LOADING with its row count checked
// against the rows sent (warning 518), and the commit that puts the rows in the table.
Error burstLoadManagerBase::finishLoading() {
    // The order is: checkpoint, commit, END LOADING with its row count, then commit again.
    if (Result<uint64_t> r = exec(*m_controlSession, "{fn zembrica_rpo(E)}CHECKPOINT LOADING END"); !r.ok()) {
        return r.error();
    }
    if (Result<uint64_t> r = exec(*m_controlSession, "{fn zembrica_commit}"); !r.ok()) return r.error();
    Result<uint64_t> count = exec(*m_controlSession, "{fn zembrica_rpo(E)}END LOADING");
    if (!count.ok()) return count.error();
    if (count.value() != m_uNumTotalRowsSent) {
        // The number of rows by which the two counts differ, never negative and never wrapped:
        // a table holding more rows than were sent (rows the load did not count) gives the
        // excess, and the two counts of the text tell which way they differ.
        const uint64_t sent = m_uNumTotalRowsSent;
        // Sent 100 and counted 98 gives 2; sent 98 and counted 100 also gives 2.
        const uint64_t difference = sent > count.value() ? sent - count.value() : count.value() - sent;
        m_asWarnings.push_back(makeDriverWarningCode(
            *m_controlSession, "", 518,
            "Found {} duplicate or faulty row(s) while ending BurstLoad of database table {}: expected a row "
            "count of {}, got a row count of {}",
            difference, m_sTableName, m_uNumTotalRowsSent, count.value()));
    }
    if (Result<uint64_t> r = exec(*m_controlSession, "{fn zembrica_commit}"); !r.ok()) return r.error();
    return Error();
}

// A failure here becomes only a warning, since the rows are already committed.
void burstLoadManagerBase::autoCommitAfterLoading() {
    if (Result<uint64_t> r = exec(*m_controlSession, "{fn zembrica_nativesql}{fn zembrica_autocommit_on}");
        !r.ok()) {
        warnNotTidied(*m_controlSession, r.error(), "its control session could not return to auto-commit mode");
    }
}

Error burstLoadManagerBase::endBurstLoad() {
    if (!m_bConnected || !m_bBurstloading) return Error();
    TraceScope trace(logMask(), "BurstLoadManager.endBurstLoad {} m_uNumTotalRowsSent={}", String(),
                     m_uNumTotalRowsSent);
    // On failure the load is aborted and its state reset, and the error goes back to the caller.
    if (Error failed = finishLoading()) {
        failed = m_appCon->chainErrors(failed, abortBurstLoad());
        resetLoad();
        return failed;
    }
    // The rows are in the table: from here on nothing fails the load.
    autoCommitAfterLoading();
    // Reading error table 2 appends its rows' errors; a failure to read them is only a warning.
    warnErrorTablesUnread(selectBurstLoadErrorTable2());
    warnNotTidied(*m_controlSession, dropBurstLoadErrorTables(), "its error tables could not be dropped");
    // The control session is gone once closed: the warning names the application session.
    warnNotTidied(*m_appCon, closeBurstLoad(), "its sessions could not be closed");
    resetLoad();
    return Error();
}

// The failure's text becomes the cause of the warning; a success adds nothing.
void burstLoadManagerBase::warnErrorTablesUnread(const Error& failure) {
    if (!failure) return;
    m_asWarnings.push_back(makeWarning(*m_controlSession, failure.text(), kWarningErrorTablesUnread,
                                       fmt::format("BurstLoad of database table {} ended with its rows committed, "
                                                   "but its error tables could not be read",
                                                   m_sTableName)));
}

void burstLoadManagerBase::warnNotTidied(const zembricaConnection& con, const Error& failure, std::string_view what) {
    if (!failure) return;
    m_asWarnings.push_back(makeWarning(con, failure.text(), kWarningCommittedNotTidied,
                                       fmt::format("BurstLoad of database table {} ended with its rows committed, "
                                                   "but {}",
                                                   m_sTableName, what)));
}

Error burstLoadManagerBase::abortBurstLoad() {
    if (!m_bConnected) return Error();
    TraceScope trace(logMask(), "BurstLoadManager.abortBurstLoad {} m_bBurstloading={}", String(), m_bBurstloading);
    bool held = false;
    if (m_bBurstloading) {
        // A load of this manager is in progress on the sessions it holds. They are replaced with
        // fresh ones, on which the statements below end the load.
        if (Error failed = closeBurstLoad()) return failed;
        if (Error failed = connectBurstLoad()) return failed;
    } else {
        // This query returns no rows. It fails with kTableHeldByLoad when the table is held by an
        // unfinished load.
        Result<std::unique_ptr<zembricaRowsObject>> probe =
            queryOnSession(*m_controlSession, m_ctx, "SELECT 1 FROM " + m_sTableName + " WHERE 1=2");
        if (probe.ok()) {
            if (Error closed = probe.value()->Close()) return closed;
        } else if (m_controlSession->getErrorCode(probe.error()) == kTableHeldByLoad) {
            held = true;
        } else {
            return probe.error();
        }
    }
    Error kept;
    // On the control session the table gets BEGIN LOADING again, then END LOADING and a commit,
    // which ends the load.
    if (m_bBurstloading || held) {
        for (const std::string& text :
             {std::string("{fn zembrica_nativesql}{fn zembrica_autocommit_on}"), m_sBeginLoading,
              std::string("{fn zembrica_nativesql}{fn zembrica_autocommit_off}"),
              std::string("{fn zembrica_rpo(E)}END LOADING"), std::string("{fn zembrica_commit}"),
              std::string("{fn zembrica_nativesql}{fn zembrica_autocommit_on}")}) {
            // Any failing statement ends the abort with its error, and the error tables are not
            // dropped then.
            if (Result<uint64_t> r = exec(*m_controlSession, text); !r.ok()) return r.error();
        }
        // Our own error tables are read into the error list before they are dropped below.
        if (m_bCheckBurstloadErrorTable2 && !held) {
            kept = selectErrorTable1BeforeDrop();
            kept = m_appCon->chainErrors(kept, selectBurstLoadErrorTable2());
        }
        // Every row of the table is deleted, not only the rows of the load just ended.
        if (Result<uint64_t> r = exec(*m_controlSession, "{fn zembrica_rpo(E)}DELETE " + m_sTableName + " ALL");
            !r.ok()) {
            return m_appCon->chainErrors(kept, r.error());
        }
        if (held) {
            // Releasing a table held by an unfinished load empties it, whoever began that load.
            m_asWarnings.push_back(makeDriverWarningCode(*m_controlSession, "", kWarningHeldTableCleared,
                                                         "BurstLoad found database table {} held by an unfinished "
                                                         "load and deleted all of its rows before loading",
                                                         m_sTableName));
        }
    }
    // The error tables are dropped on every path that reaches this point, even when no load was
    // found. Read failures are chained before drop errors.
    return m_appCon->chainErrors(kept, dropBurstLoadErrorTables());
}

Error burstLoadManagerBase::rollbackBurstLoad() {
    if (!m_bConnected || !m_bBurstloading) return Error();
    TraceScope trace(logMask(), "BurstLoadManager.rollbackBurstLoad {}", String());
    // The sessions are closed also when the abort failed: an abort that ran while loading left
    // fresh sessions open, which nothing else would close.
    Error err = abortBurstLoad();
    const Error closed = closeBurstLoad();
    // An abort error comes first; a close error is returned only when the abort succeeded.
    if (!err) err = closed;
    resetLoad();
    return err;
}

Error burstLoadManagerBase::failedAfterBegin(Error failure) {
    if (!m_appCon->m_bAutoCommit || !m_bBurstloading) return failure;
    // In auto-commit mode no committing request ends this load (it skips loads begun in that
    // mode), and the next execution of the text would carry it on and commit this execution's
    // rows with its own: the load is rolled back as an ABORT request would.
    return m_appCon->chainErrors(failure, rollbackBurstLoad());
}

// --- USING fields -----------------------------------------------------------------------------

Result<std::string> burstLoadManagerBase::getZembricaTypeCast(size_t n, uint16_t boundType, uint64_t boundByteCount,
                                                              const columnMetadata& column, uint64_t& rowSize) {
    TraceScope trace(logMask(),
                     "BurstLoadManager.getZembricaTypeCast m_sTableName={} col={} colType={} ({}) colBytes={} "
                     "colScale={} boundType={} ({}) boundBytes={} rowSize={}",
                     m_sTableName, n, column.M_sTypeName, column.M_uCookedDataType, column.M_uByteCount, column.M_uScale,
                     typeName(boundType), boundType, boundByteCount, rowSize);
    const usingCast cast = chooseUsingCast(column, boundType, boundByteCount);
    // No bound type can load this column type. Under the try escape, warning 526 goes to
    // m_asWarnings, and the empty string tells the caller to stop.
    if (!cast.columnSupported) {
        const std::string message = fmt::format("Cannot BurstLoad because a data type of {} in column {} of the "
                                                "destination database table is not supported",
                                                typeName(column.M_uCookedDataType), n);
        if (m_bTryBurstLoad) {
            m_asWarnings.push_back(makeWarning(*m_appCon, "", 526, message));
            return std::string();
        }
        return m_appCon->makeDriverErrorCodeMessage(Error(), 510, message);
    }
    // The bound type is unfit for this column. Warning 527 goes to m_asWarningsAtTypeCast instead,
    // which sends the request the ordinary way.
    if (cast.text.empty()) {
        const std::string message =
            fmt::format("Bound parameter {} type {} ({}) is not supported with target column type {} ({})", n,
                        typeName(boundType), boundType, typeName(column.M_uCookedDataType), column.M_uCookedDataType);
        if (m_bTryBurstLoad) {
            m_asWarningsAtTypeCast.push_back(makeWarning(*m_appCon, "", 527, message));
            return std::string();
        }
        return m_appCon->makeDriverErrorCodeMessage(Error(), 516, message);
    }
    // rowSize grows only for an accepted cast.
    rowSize += cast.rowBytes;
    return cast.text;
}

Result<std::string> burstLoadManagerBase::getUsingInsertValues() {
    TraceScope trace(logMask(), "BurstLoadManager.getUsingInsertValues {}", String());
    const std::vector<columnMetadata>& params = m_preparedRows->m_aParamMetadata;
    // The bound types come from the first load session's shared metadata, so at least one load
    // session must exist.
    const std::vector<bindMetadata>& bound = *m_burstloadCon.front()->m_burstloadBindMetadata;
    const uint64_t n = params.size();
    uint64_t rowSize = 4 + (n + 8) / 8;
    std::string usingPart = "USING ";
    std::string insertPart = " INSERT INTO ";
    std::string valuesPart = " VALUES ( ";
    // The loop stops at the shorter of the column list and the bound list.
    for (size_t i = 0; i < params.size() && i < bound.size(); ++i) {
        const columnMetadata& column = params[i];
        Result<std::string> cast =
            getZembricaTypeCast(i + 1, bound[i].m_uCookedDataType, bound[i].m_uByteCount, column, rowSize);
        if (!cast.ok() || cast.value().empty()) {
            // Every session's metadata is cleared, so the next execution sets it up afresh.
            for (auto& session : m_burstloadCon) session->m_burstloadBindMetadata.reset();
            if (!cast.ok()) return cast.error();
            return std::string();
        }
        if (i == 0) {
            // The target table is named from the first column.
            insertPart += doubleQuote(column.M_sDatabaseName) + "." + doubleQuote(column.M_sObjectName) + " ( ";
        } else {
            usingPart += ", ";
            insertPart += ", ";
            valuesPart += ", ";
        }
        // A column Price bound as text gives "F_Price" (VARCHAR(12)) in USING, "Price" in the
        // column list, and :"F_Price" in VALUES.
        usingPart += usingFieldName(column.M_sName) + " (" + cast.value() + ")";
        insertPart += doubleQuote(column.M_sName);
        valuesPart += ':';
        valuesPart += usingFieldName(column.M_sName);
    }
    // RowNumber is the last USING field and is not inserted. The error table queries read it as
    // the last four bytes of DataParcel.
    usingPart += ", " + doubleQuote("RowNumber") + " (INTEGER)";
    insertPart += " )";
    valuesPart += " )";
    std::string text = usingPart + insertPart + valuesPart;
    // The same limit as in createUsing, now checked with the real bound types. Here it is an error
    // even under the try escape.
    if (m_appCon->m_config.M_uMaxUsingDataSizeInBytes <= kBurstLoadUsingLimitChecked && rowSize > kBurstLoadMaxRowSize) {
        for (auto& session : m_burstloadCon) session->m_burstloadBindMetadata.reset();
        return m_controlSession->makeDriverErrorCode(Error(), 509,
                                                     "Cannot BurstLoad because the potential row data size of {} bytes "
                                                     "exceeds 64000 bytes",
                                                     rowSize);
    }
    return text;
}

}  // namespace zembrica
