/*
 * Runs a burst export of a SELECT over several bulk sessions and hands the fetched blocks to the
 * caller one rows object at a time. newBurstExportManager prepares the statement on the
 * application's connection, where every statement must be a SELECT of exportable column types, and
 * keeps each statement's column metadata. executeSelect then opens a control session and data
 * sessions, begins the export, runs the SELECT on the control session and asks the data sessions
 * for blocks by key, one block per session per round. The per-session vectors (rows, skip flags,
 * pending flags) share one index with m_burstexportCon. closeBurstExport reads any unread replies
 * before it ends the export and closes the sessions.
 */
#include "zembricasql/bulk/BurstExportManagerBase.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "zembricasql/bulk/BurstExportManagerCSV.h"
#include "zembricasql/bulk/bulk_sessions.h"
#include "zembricasql/errors/datatypes.h"
#include "zembricasql/errors/log.h"
#include "zembricasql/escape/NativeSQL.h"
#include "zembricasql/wire/connection.h"

namespace zembrica {

namespace {

constexpr uint16_t kActivitySelect = 1;
constexpr uint16_t kActivityNoSpool = 196;

// True for the listed cooked type codes and for the inclusive range from kIntervalYear to
// kIntervalSecond; any other code makes the statement unexportable.
bool exportableType(uint16_t cooked) {
    using namespace typecode;
    switch (cooked) {
        case kVarchar: case kChar: case kLongVarchar: case kFloat: case kDecimal: case kInteger: case kSmallint:
        case kBigint: case kNumber: case kVarbyte: case kByte: case kLongVarbyte: case kDateANSI: case kDateInteger:
        case kByteint: case kTime: case kTimestamp: case kTimeWithTimeZone: case kTimestampWithTimeZone:
        case kPeriodDate: case kPeriodTime: case kPeriodTimeWithTimeZone: case kPeriodTimestamp:
        case kPeriodTimestampWithTimeZone:
            return true;
        default:
            return cooked >= kIntervalYear && cooked <= kIntervalSecond;
    }
}

// A rows object the request code made, as the rows object it always is outside tests that
// install a rows double.
std::unique_ptr<ZembricaRows> takeRows(RowsOutcome& outcome) {
    // On a mismatch the rows object is not released, so it stays owned by outcome and is destroyed
    // with it; the caller only sees a null pointer.
    if (dynamic_cast<ZembricaRows*>(outcome.rows.get()) == nullptr) return nullptr;
    return std::unique_ptr<ZembricaRows>(static_cast<ZembricaRows*>(outcome.rows.release()));
}

// The parameters of a session of the manager: the application's delegated ones with the
// manager's own added on top, through the same parser as any connection's.
Result<ConParams> sessionParams(const zembricaConnection& app, const std::map<std::string, std::string>& own) {
    // The manager's own entries overwrite delegated entries with the same key. All entries are
    // then passed as one JSON object of strings to the ordinary parser.
    std::map<std::string, std::string> entries = app.m_params.getDelegatedConParams();
    for (const auto& [key, value] : own) entries[key] = value;
    nlohmann::json object = nlohmann::json::object();
    for (const auto& [key, value] : entries) object[key] = value;
    std::string text = object.dump();
    Result<ConParams> parsed = ParseConParams(text);
    // The buffer is cleared after parsing, whether or not the parse succeeded.
    std::fill(text.begin(), text.end(), '\0');  // it holds the password
    return parsed;
}

// Renders a block key for debug logs only, as JSON-style escapes.
std::string keyText(std::span<const uint8_t> key) {
    std::string out;
    for (uint8_t b : key) {
        // The byte as the character of that code, in UTF-8, each byte in four hex digits.
        if (b < 0x80) {
            out += fmt::format("\\u{:04x}", b);
        } else {
            out += fmt::format("\\u{:04x}\\u{:04x}", 0xC0 | (b >> 6), 0x80 | (b & 0x3F));
        }
    }
    return out;
}

}  // namespace

// Builds the raw key appended to a block request: the statement number as four big-endian bytes,
// then, unless no-spool, the block number as four more. Statement 2, block 3 gives 00 00 00 02 00
// 00 00 03. The length, 4 or 8, matches m_nBurstExportReqMsgLen set in initStatementBlock.
std::optional<std::vector<uint8_t>> makeBlockKey(bool noSpool, uint32_t statementNumber, uint64_t blockNumber) {
    std::vector<uint8_t> key;
    for (int shift = 24; shift >= 0; shift -= 8) key.push_back(static_cast<uint8_t>(statementNumber >> shift));
    if (noSpool) return key;
    // A block number above 32 bits cannot be encoded; requestResults turns this into a driver
    // error.
    if (blockNumber > UINT32_MAX) return std::nullopt;
    for (int shift = 24; shift >= 0; shift -= 8) key.push_back(static_cast<uint8_t>(blockNumber >> shift));
    return key;
}

// The try-burst-export flag is copied once here; later changes on the rows object do not reach the
// manager.
burstExportManagerBase::burstExportManagerBase(ZembricaRows& appRows, const Context& ctx)
    : m_ctx(ctx), m_appRows(&appRows), m_appCon(&appRows.con()), m_bTryBurstExport(appRows.m_bTryBurstExport) {}

burstExportManagerBase::~burstExportManagerBase() {
    // The qualified call runs the base close even from a derived destructor. Its error is dropped,
    // since a destructor cannot report it.
    if (m_bConnected) (void)burstExportManagerBase::closeBurstExport();
}

std::string burstExportManagerBase::String() const {
    return fmt::format("buxManager={} key={} {}", static_cast<const void*>(this), m_sSelectStmt,
                       m_appRows != nullptr ? m_appRows->String() : std::string("<none>"));
}

void burstExportManagerBase::setAppRows(ZembricaRows* rows) {
    m_appRows = rows;
    // A null rows pointer leaves m_appCon on the previous connection, so logging and error helpers
    // still have one.
    if (rows != nullptr) m_appCon = &rows->con();
}

bool burstExportManagerBase::tryEscape() const { return m_bTryBurstExport; }

void burstExportManagerBase::appendWarning(const zembricaConnection& con, int number, std::string message) {
    // The warning tag carries the session number of the connection passed in, which is not always
    // the application's (getSessionsCount passes the control session).
    m_asWarnings.push_back(
        Error::fromText(formatWarning("", "{}{}", driverWarningTag(con.m_uSessionNumber, number), message)));
}

// --- Creation -------------------------------------------------------------------------------

Error burstExportManagerBase::prepareInsert() {
    TraceScope trace(m_appCon->m_params.M_uLog, "BurstExportManager.prepareInsert buxManager={}",
                     static_cast<const void*>(this));
    // The rpo(S) escape prefix is put in front of the native SQL; the reply is used only for the
    // statement metadata that checkStatements reads.
    std::string text = "{fn zembrica_rpo(S)}" + m_appRows->m_sNativeSQL;
    RowsOutcome outcome = newZembricaRows(zembricaStatementRecord{m_appCon, std::move(text), nullptr}, m_ctx, {}, true);
    if (outcome.error) return outcome.error;
    m_preparedRows = takeRows(outcome);
    if (!m_preparedRows) return m_appCon->makeDriverError(Error(), "The prepare request made no rows object");
    // The prepared rows object is closed at once. Its column metadata, activity type and
    // result-set position stay readable for checkStatements, and Close's error is the result.
    return m_preparedRows->Close();
}

// Checks only the prepared rows' current statement and stops at its first unsupported column. The
// trace shows the manager's collected metadata count, not this statement's.
Error burstExportManagerBase::isZembricaTypeSupported() {
    TraceScope trace(m_appCon->m_params.M_uLog, "BurstExportManager.isZembricaTypeSupported len(m_aColumnMetadata)={}",
                     m_aColumnMetadata.size());
    const std::vector<columnMetadata>& columns = m_preparedRows->m_aColumnMetadata;
    for (size_t i = 0; i < columns.size(); ++i) {
        const columnMetadata& m = columns[i];
        if (exportableType(m.M_uCookedDataType)) continue;
        std::string message = fmt::format(
            "Cannot BurstExport because a data type of {} ({}) in column {} of the selected table {}.{} is not "
            "supported",
            m.M_sTypeName, m.M_uCookedDataType, i + 1, m.M_sDatabaseName, m.M_sObjectName);
        // With escape allowed, the failure becomes warning 535 on the application connection and
        // no error is returned; otherwise it is driver error 533 with the same text.
        if (tryEscape()) {
            appendWarning(*m_appCon, 535, std::move(message));
            return Error();
        }
        return m_appCon->makeDriverErrorCodeMessage(Error(), 533, std::move(message));
    }
    return Error();
}

// Walks every statement of the prepared request in order. For each it stores column metadata,
// names and scan types at the same index of three parallel vectors; m_nColumnMetadataIndex later
// selects from these.
Error burstExportManagerBase::checkStatements() {
    for (;;) {
        // Any activity type other than kActivitySelect fails the statement. With escape this is
        // warning 534 and the walk stops early without storing later statements; without escape it
        // is error 532.
        if (m_preparedRows->m_uActivityType != kActivitySelect) {
            if (tryEscape()) {
                appendWarning(*m_appCon, 534, "Cannot BurstExport because statement is not a SELECT");
                return Error();
            }
            return m_appCon->makeDriverErrorCode(Error(), 532, "Cannot BurstExport because statement is not a SELECT");
        }
        if (Error failed = isZembricaTypeSupported()) return failed;
        m_aColumnMetadata.push_back(m_preparedRows->m_aColumnMetadata);
        m_asColumnNames.push_back(m_preparedRows->m_asColumnNames);
        m_atColumnScanTypes.push_back(m_preparedRows->m_atColumnScanTypes);
        Error next = m_preparedRows->NextResultSet();
        // End of rows from NextResultSet means every statement was checked and is the normal exit
        // of the loop.
        if (sqldriver::isEndOfRows(next)) return Error();
        if (next) return next;
    }
}

burstExportCreation newBurstExportManager(ZembricaRows& appRows, const Context& ctx) {
    const uint64_t mask = appRows.con().m_params.M_uLog;
    if (hasTraceLog(mask)) traceLog("> enter BurstExportManager.newBurstExportManager {}", appRows.String());
    // The CSV exporter is used only when both an export path is set and the exporter type is CSV;
    // otherwise the base manager only prepares and checks the statement.
    const bool csv = !appRows.m_sExportPathName.empty() && appRows.m_nFileExporterType == kFileExporterCSV;
    std::shared_ptr<burstExportManagerBase> manager;
    Error err;
    if (csv) {
        auto exporter = std::make_shared<burstExportManagerCSV>(appRows, ctx);
        exporter->m_sSelectStmt = appRows.m_sNativeSQL;
        exporter->m_sExportPathName = appRows.m_sExportPathName;
        err = exporter->create();
        manager = std::move(exporter);
    } else {
        manager = std::make_shared<burstExportManagerBase>(appRows, ctx);
        manager->m_sSelectStmt = appRows.m_sNativeSQL;
        err = manager->prepareInsert();
        if (!err) err = manager->checkStatements();
    }
    if (hasTraceLog(mask)) {
        traceLog("< leave BurstExportManager.newBurstExportManager len(m_asWarnings)={} {}",
                 manager->m_asWarnings.size(), err);
    }
    // The manager is returned even when err is set, so the caller can still read its warnings.
    return {manager, err};
}

// --- Sessions -------------------------------------------------------------------------------

uint32_t burstExportManagerBase::getSessionsCount(uint32_t requested) {
    const uint32_t amps = m_controlSession->m_config.M_uAMPCount;
    const uint64_t mask = m_appCon->m_params.M_uLog;
    if (hasTraceLog(mask)) {
        traceLog("> enter BurstExportManager.getSessionsCount ampCnt={} requestedSessions={}", amps, requested);
    }
    // Zero requested means the AMP count capped by kMaxExportSessions; otherwise the request is
    // capped by the AMP count. With 8 AMPs, 20 requested gives 8 plus warning 511. 0 requested
    // gives min(8, kMaxExportSessions) and no warning, because 0 is never above the AMP count.
    uint32_t permitted = requested == 0 ? std::min(amps, kMaxExportSessions) : std::min(requested, amps);
    std::string warning;
    if (requested > amps) {
        warning = fmt::format("Requested SESSIONS={} was overridden by the Zembrica Database AMP limit as a session "
                              "count of {} for statement {}",
                              requested, permitted, m_sSelectStmt);
        appendWarning(*m_controlSession, 511, warning);
    }
    if (hasTraceLog(mask)) {
        traceLog("< leave BurstExportManager.getSessionsCount permittedSessions={} sWarning={}", permitted, warning);
    }
    return permitted;
}

Error burstExportManagerBase::connectBurstExport() {
    // A second call while connected keeps the existing sessions.
    if (m_bConnected) return Error();
    const uint64_t mask = m_appCon->m_params.M_uLog;
    if (hasTraceLog(mask)) {
        traceLog(
            "> enter BurstExportManager.connectBurstExport m_bConnected={} m_controlSession={} m_burstexportCon={}",
            m_bConnected, static_cast<const void*>(m_controlSession.get()), m_burstexportCon.size());
    }
    const uint32_t requested = m_appRows->m_uSessions;
    // The flag is set before any session opens so that closeBurstExport, which does nothing unless
    // connected, also tears down a partly built set of sessions after a failure.
    m_bConnected = true;
    auto connect = [&]() -> Error {
        // The control session uses tmode ZEMB and connect function 1. Data sessions use connect
        // function 2, the export partition and the control session's logon sequence number.
        Result<ConParams> control = sessionParams(*m_appCon, {{"tmode", "ZEMB"}, {"connect_function", "1"}});
        if (!control.ok()) return control.error();
        Result<std::unique_ptr<zembricaConnection>> opened = openBulkSession(std::move(control.value()));
        if (!opened.ok()) return opened.error();
        m_controlSession = std::move(opened.value());
        m_sBeginBurstExport = "BEGIN BURSTEXPORT";
        // NO SPOOL is added only when the control session reports support for it.
        if (m_controlSession->m_config.M_uBurstExportNoSpoolSupport >= 1) m_sBeginBurstExport += " WITH NO SPOOL";
        const uint32_t n = getSessionsCount(requested);
        Result<ConParams> data = sessionParams(
            *m_appCon, {{"partition", "export"},
                        {"connect_function", "2"},
                        {"logon_sequence_number", fmt::format("{}", m_controlSession->m_uLogonSequenceNumber)}});
        if (!data.ok()) return data.error();
        // Opening stops at the first failed session; the sessions already opened are closed by the
        // closeBurstExport call below.
        for (uint32_t i = 0; i < n; ++i) {
            Result<std::unique_ptr<zembricaConnection>> session = openBulkSession(data.value());
            if (!session.ok()) return session.error();
            m_burstexportCon.push_back(std::move(session.value()));
        }
        m_burstexportRows.clear();
        // The rows, skip and pending vectors are sized to n here so they share indexes with
        // m_burstexportCon.
        m_burstexportRows.resize(n);
        m_burstexportRowsSkip.assign(n, false);
        m_burstexportPending.assign(n, false);
        return Error();
    };
    Error err = connect();
    // The close error is chained after the connect error rather than replacing it.
    if (err) err = m_appCon->chainErrors(err, closeBurstExport());
    if (hasTraceLog(mask)) traceLog("< leave BurstExportManager.connectBurstExport {}", err);
    return err;
}

Error burstExportManagerBase::beginBurstExport(std::span<const sqldriver::NamedValue> args) {
    // Does nothing unless connected, and nothing while an export is already begun. The SELECT is
    // therefore issued only once per begin.
    if (!m_bConnected || m_bBurstexporting) return Error();
    TraceScope trace(m_appCon->m_params.M_uLog, "BurstExportManager.beginBurstExport buxManager={}",
                     static_cast<const void*>(this));
    const std::string begin = "{fn zembrica_rpo(E)}" + m_sBeginBurstExport;
    // BEGIN runs on the control session before the SELECT, which also runs there, with the
    // caller's arguments.
    if (Error failed = execOnSession(*m_controlSession, m_ctx, begin).error()) return failed;
    std::string text = (m_appRows->m_bFakeResultSets ? "{fn zembrica_fake_result_sets}" : "") +
                       std::string("{fn zembrica_rpo(E)}{fn zembrica_lobselect(S)}") + m_sSelectStmt;
    RowsOutcome outcome =
        newZembricaRows(zembricaStatementRecord{m_controlSession.get(), std::move(text), nullptr}, m_ctx, args, true);
    // The SELECT's reply stays with the manager to be read statement by statement; its rows
    // object is not closed here.
    if (outcome.error) return outcome.error;
    m_controlRows = takeRows(outcome);
    if (!m_controlRows) return m_appCon->makeDriverError(Error(), "The SELECT made no rows object");
    m_bBurstexporting = true;
    // The SELECT starts again at its first statement, also for a manager used before.
    m_nColumnMetadataIndex = 0;
    return Error();
}

Error burstExportManagerBase::endBurstExport() {
    if (!m_bConnected || !m_bBurstexporting || !m_controlSession) return Error();
    TraceScope trace(m_appCon->m_params.M_uLog, "BurstExportManager.endBurstExport buxManager={}",
                     static_cast<const void*>(this));
    Error err = execOnSession(*m_controlSession, m_ctx, "{fn zembrica_rpo(E)}END BURSTEXPORT").error();
    // The flag is cleared even when END fails, so a later close does not send END again.
    m_bBurstexporting = false;
    return err;
}

// Reads every reply still owed by a data session and drops its rows object, so the next request on
// that session gets its own reply. The pending flag is cleared before reading, so a failed read is
// not retried. All sessions are visited and their errors chained.
Error burstExportManagerBase::drainOutstandingReplies() {
    Error err;
    for (size_t i = 0; i < m_burstexportCon.size() && i < m_burstexportPending.size(); ++i) {
        if (!m_burstexportPending[i]) continue;
        m_burstexportPending[i] = false;
        zembricaConnection& session = *m_burstexportCon[i];
        RowsOutcome outcome =
            newZembricaRows(zembricaStatementRecord{&session, "{fn zembrica_provide(request_scope_receive_only)}"
                                                              "{fn zembrica_rpo(E)}",
                                                    nullptr},
                            m_ctx, m_aBindMetadata, true);
        // A session without more blocks answers with an error; that is still its reply.
        if (outcome.error && !(m_noSpoolEnabled && session.getErrorCode(outcome.error) == kNoMoreBlocksError)) {
            err = m_appCon->chainErrors(err, outcome.error);
        }
    }
    return err;
}

// Teardown order: owed replies are read, END is sent, block rows are dropped, then data sessions
// close, then the control rows and control session. Errors are chained and the steps run even
// after one fails.
Error burstExportManagerBase::closeBurstExport() {
    if (!m_bConnected) return Error();
    const uint64_t mask = m_appCon->m_params.M_uLog;
    if (hasTraceLog(mask)) {
        traceLog("> enter BurstExportManager.closeBurstExport m_bConnected={} m_controlSession={} m_burstexportCon={}",
                 m_bConnected, static_cast<const void*>(m_controlSession.get()), m_burstexportCon.size());
    }
    Error err = drainOutstandingReplies();
    err = m_appCon->chainErrors(err, endBurstExport());
    // The rows objects read their sessions' replies: they go before the sessions do.
    for (std::unique_ptr<ZembricaRows>& rows : m_burstexportRows) rows.reset();
    for (std::unique_ptr<zembricaConnection>& session : m_burstexportCon) {
        if (session) err = m_appCon->chainErrors(err, closeBulkSession(*session));
    }
    m_controlRows.reset();
    if (m_controlSession) err = m_appCon->chainErrors(err, closeBulkSession(*m_controlSession));
    m_burstexportCon.clear();
    m_burstexportPending.clear();
    m_controlSession.reset();
    m_bConnected = false;
    m_bBurstexporting = false;
    if (hasTraceLog(mask)) traceLog("< leave BurstExportManager.closeBurstExport {}", err);
    return err;
}

// --- Blocks ---------------------------------------------------------------------------------

Error burstExportManagerBase::executeSelect(std::span<const sqldriver::NamedValue> args) {
    const uint64_t mask = m_appCon->m_params.M_uLog;
    if (hasTraceLog(mask)) {
        traceLog("> enter BurstExportManager.executeSelect len(m_asWarnings)={} {}", m_asWarnings.size(), String());
    }
    // The steps run in order and stop at the first error. The final requestResults sends the next
    // round of block requests, so those replies are already pending while the caller reads the
    // blocks just received.
    auto run = [&]() -> Error {
        if (Error failed = connectBurstExport()) return failed;
        if (Error failed = beginBurstExport(args)) return failed;
        if (Error failed = initStatementBlock()) return failed;
        initBindMetadata();
        if (Error failed = requestResults()) return failed;
        if (Error failed = receiveResults()) return failed;
        return requestResults();
    };
    Error err = run();
    if (hasTraceLog(mask)) traceLog("< leave BurstExportManager.executeSelect {}", err);
    return err;
}

// Never more sessions than blocks: 4 sessions and 2 blocks give 2, so sessions 2 and 3 get no
// request for this statement.
size_t burstExportManagerBase::sessionsInUse() const {
    return static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(m_burstexportCon.size()),
                                                 static_cast<int64_t>(m_uBlkCount)));
}

Error burstExportManagerBase::initStatementBlock() {
    TraceScope trace(m_appCon->m_params.M_uLog, "BurstExportManager.initStatementBlock buxManager={}",
                     static_cast<const void*>(this));
    // Replies of the previous statement still outstanding are read first, so that the next
    // reply on each session belongs to this statement.
    if (Error failed = drainOutstandingReplies()) return failed;
    m_nBurstExportRowsIndex = 0;
    // The activity type of the control rows' current statement decides no-spool mode. That mode
    // sets the key length, the block count and whether a no-more-blocks error only retires a
    // session.
    m_noSpoolEnabled = m_controlRows->m_uActivityType == kActivityNoSpool;
    for (auto& session : m_burstexportCon) session->m_nBurstExportReqMsgLen = m_noSpoolEnabled ? 4 : 8;
    m_uStmtNumber = m_controlRows->m_uStatementNumber;
    m_uBlkNumberSend = 1;
    m_uBlkNumberReceive = 1;
    // In spool mode the control rows' activity count is taken as this statement's number of
    // blocks; block numbers run from 1 to it.
    m_uBlkCount = m_noSpoolEnabled ? kNoSpoolBlockCount : m_controlRows->m_uActivityCount;
    // Each statement starts with every session able to deliver blocks: a session that ran out
    // of blocks of the previous statement may well hold blocks of this one.
    m_burstexportRowsSkip.assign(m_burstexportCon.size(), false);
    m_burstexportRows.clear();
    m_burstexportRows.resize(m_burstexportCon.size());
    return Error();
}

// Three values with ordinals 1 to 3 carry the raw types, byte counts and scales of the control
// rows' current columns, one entry per column. Every receive and drain request passes them.
void burstExportManagerBase::initBindMetadata() {
    std::vector<uint16_t> rawTypes;
    std::vector<uint64_t> byteCounts;
    std::vector<uint8_t> scales;
    for (const columnMetadata& m : m_controlRows->m_aColumnMetadata) {
        rawTypes.push_back(m.M_uRawDataType);
        byteCounts.push_back(m.M_uByteCount);
        scales.push_back(m.M_uScale);
    }
    m_aBindMetadata.clear();
    m_aBindMetadata.push_back({1, sqldriver::Value(std::move(rawTypes))});
    m_aBindMetadata.push_back({2, sqldriver::Value(std::move(byteCounts))});
    m_aBindMetadata.push_back({3, sqldriver::Value(std::move(scales))});
}

Error burstExportManagerBase::requestResults() {
    const uint64_t mask = m_appCon->m_params.M_uLog;
    const size_t n = sessionsInUse();
    bool first = true;
    // Each round asks each usable session for the next block number until blocks run out. With 3
    // sessions and 5 blocks, round one sends blocks 1, 2 and 3 to sessions 0 to 2. The next round
    // sends 4 and 5 to sessions 0 and 1.
    for (size_t i = 0; m_uBlkNumberSend <= m_uBlkCount && i < n; ++i) {
        if (m_burstexportRowsSkip[i]) continue;
        const std::optional<std::vector<uint8_t>> key = makeBlockKey(m_noSpoolEnabled, m_uStmtNumber, m_uBlkNumberSend);
        if (!key) {
            return m_appCon->makeDriverError(Error(), "Block {} of statement {} cannot be requested: block numbers "
                                                      "above 4294967295 do not fit the block key",
                                             m_uBlkNumberSend, m_uStmtNumber);
        }
        if (hasDebugLog(mask)) {
            debugLog("BurstExportManager.requestResults i={} m_uStmtNumber={} m_uBlkNumberSend={} m_uBlkCount={} "
                     "stmtBlk={}",
                     i, m_uStmtNumber, m_uBlkNumberSend, m_uBlkCount, keyText(*key));
        }
        std::string text = "{fn zembrica_provide(request_scope_send_only)}{fn zembrica_rpo(E)}";
        // The key bytes are appended raw after the escapes, so the request text is not printable.
        text.append(key->begin(), key->end());
        RowsOutcome outcome = newZembricaRows(
            zembricaStatementRecord{m_burstexportCon[i].get(), std::move(text), nullptr}, m_ctx, {}, true);
        if (outcome.error) return outcome.error;
        m_burstexportPending[i] = true;
        m_uBlkNumberSend += 1;
        // The first session asked in this round becomes the current rows index that
        // getBurstExportRows reads.
        if (first) m_nBurstExportRowsIndex = static_cast<int>(i);
        first = false;
    }
    return Error();
}

Error burstExportManagerBase::receiveResults() {
    return receivePass("{fn zembrica_provide(request_scope_receive_only)}{fn zembrica_rpo(E)}");
}

// Reads one reply from each session that was asked for a block and is not retired. Each block
// counts toward m_uBlkNumberReceive, and the first real error stops the pass.
Error burstExportManagerBase::receivePass(const std::string& requestText) {
    const uint64_t mask = m_appCon->m_params.M_uLog;
    const size_t n = sessionsInUse();
    if (hasTraceLog(mask)) {
        traceLog("> enter BurstExportManager.receiveResults m_uStmtNumber={} burstexportConsToBeUsed={} "
                 "m_burstexportRowsSkip={}",
                 m_uStmtNumber, n, fmt::join(m_burstexportRowsSkip, " "));
    }
    Error err;
    for (size_t i = 0; m_uBlkNumberReceive <= m_uBlkCount && i < n; ++i) {
        // Only a session that was asked for a block has a reply to read.
        if (m_burstexportRowsSkip[i] || !m_burstexportPending[i]) continue;
        if (hasDebugLog(mask)) {
            debugLog(
                "BurstExportManager.receiveResults i={} m_uStmtNumber={} m_uBlkNumberReceive={} m_uBlkCount={} "
                "len(m_aColumnMetadata)={} m_aBindMetadata={}",
                i, m_uStmtNumber, m_uBlkNumberReceive, m_uBlkCount, m_aColumnMetadata.size(), m_aBindMetadata.size());
        }
        zembricaConnection& session = *m_burstexportCon[i];
        m_burstexportPending[i] = false;
        RowsOutcome outcome =
            newZembricaRows(zembricaStatementRecord{&session, requestText, nullptr}, m_ctx, m_aBindMetadata, true);
        if (outcome.error) {
            // In no-spool mode, the no-more-blocks error retires the session for this statement
            // and still counts as a received block number. The other sessions keep going.
            if (m_noSpoolEnabled && session.getErrorCode(outcome.error) == kNoMoreBlocksError) {
                m_burstexportRowsSkip[i] = true;
                m_uBlkNumberReceive += 1;
                continue;
            }
            err = outcome.error;
            break;
        }
        // Storing the new rows object destroys the session's previous block. Its activity count is
        // added to the application rows, so the total counts every block received.
        m_burstexportRows[i] = takeRows(outcome);
        if (m_burstexportRows[i] && m_appRows != nullptr)
            m_appRows->m_uActivityCount += m_burstexportRows[i]->m_uActivityCount;
        m_uBlkNumberReceive += 1;
        // Per-block hook; the base version does nothing and never fails.
        if (Error failed = blockReceived(i)) {
            err = failed;
            break;
        }
    }
    if (hasTraceLog(mask)) {
        traceLog("< leave BurstExportManager.receiveResults next m_uBlkNumberReceive={} out of m_uBlkCount={} "
                 "m_burstexportRowsSkip={} {}",
                 m_uBlkNumberReceive, m_uBlkCount, fmt::join(m_burstexportRowsSkip, " "), err);
    }
    return err;
}

Error burstExportManagerBase::blockReceived(size_t) { return Error(); }

ZembricaRows* burstExportManagerBase::getBurstExportRows() const {
    const size_t i = static_cast<size_t>(m_nBurstExportRowsIndex);
    return i < m_burstexportRows.size() ? m_burstexportRows[i].get() : nullptr;
}

ZembricaRows* burstExportManagerBase::getNextBurstExportRows() {
    const size_t n = sessionsInUse();
    TraceScope trace(m_appCon->m_params.M_uLog, "BurstExportManager.getNextBurstExportRows m_nBurstExportRowsIndex={}",
                     m_nBurstExportRowsIndex);
    // Round robin starting after the current index and wrapping at the number of sessions in use.
    // With n = 3 and index 2, sessions 0, 1, then 2 are tried, skipping retired sessions and empty
    // slots. Null means no session holds a block.
    for (size_t tries = 0; tries < n; ++tries) {
        m_nBurstExportRowsIndex += 1;
        if (static_cast<size_t>(m_nBurstExportRowsIndex) >= n) m_nBurstExportRowsIndex = 0;
        const size_t i = static_cast<size_t>(m_nBurstExportRowsIndex);
        if (!m_burstexportRowsSkip[i] && m_burstexportRows[i]) return m_burstexportRows[i].get();
    }
    return nullptr;
}

Error burstExportManagerBase::nextExportResultSet() {
    // Moves to the next statement's stored metadata before the blocks are advanced.
    // copyColMDToControlRows and preparedColumnNames then follow the new statement.
    m_nColumnMetadataIndex += 1;
    const size_t n = sessionsInUse();
    auto consume = [&]() -> Error {
        for (size_t i = 0; i < n; ++i) {
            if (!m_burstexportRows[i]) continue;
            if (Error failed = m_burstexportRows[i]->consumeCurrentResultSet()) return failed;
        }
        return Error();
    };
    // Each held block finishes its current result set, replies for pending sessions are read, and
    // the new blocks are advanced the same way.
    if (Error failed = consume()) return failed;
    if (Error failed = receiveResults()) return failed;
    return consume();
}

void burstExportManagerBase::copyColMDToControlRows() {
    if (!m_controlRows) return;
    // An index past the stored statements leaves the control rows' metadata as it was.
    const size_t k = static_cast<size_t>(m_nColumnMetadataIndex);
    if (k >= m_aColumnMetadata.size()) return;
    m_controlRows->m_aColumnMetadata = m_aColumnMetadata[k];
    m_controlRows->m_asColumnNames = m_asColumnNames[k];
    m_controlRows->m_atColumnScanTypes = m_atColumnScanTypes[k];
}

const std::vector<std::string>* burstExportManagerBase::preparedColumnNames() const {
    const size_t k = static_cast<size_t>(m_nColumnMetadataIndex);
    // Null once the index passes the last stored statement.
    return k < m_asColumnNames.size() ? &m_asColumnNames[k] : nullptr;
}

}  // namespace zembrica
