#include "zembricasql/rows/ZembricaRows.h"

#include <algorithm>
#include <mutex>

#include "zembricasql/bind/bind_validation.h"
#include "zembricasql/bulk/BurstLoadManagerBase.h"
#include "zembricasql/rows/burstload_rows.h"
#include "zembricasql/errors/datatypes.h"
#include "zembricasql/errors/log.h"
#include "zembricasql/errors/names.h"
#include "zembricasql/escape/NativeSQL.h"
#include "zembricasql/logon/logon.h"
#include "zembricasql/rows/ZembricaRowsHandles.h"
#include "zembricasql/wire/connection.h"

namespace zembrica {

namespace {

std::mutex g_mutexRowsFactory;
RowsFactory g_rowsFactory;

constexpr std::string_view kBypassTxCommands = "{fn zembrica_bypass_tx_commands}";

bool startsWithNoCase(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() &&
           std::equal(prefix.begin(), prefix.end(), text.begin(),
                      [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) ==
                                                  std::tolower(static_cast<unsigned char>(b)); });
}

bool equalsNoCase(std::string_view text, std::string_view word) {
    return text.size() == word.size() && startsWithNoCase(text, word);
}

std::string bindText(std::span<const sqldriver::NamedValue> args) {
    std::vector<std::string> parts;
    for (const sqldriver::NamedValue& arg : args) parts.push_back(sqldriver::typeName(arg.value));
    return fmt::format("[{}]", fmt::join(parts, " "));
}

// Runs a request of the driver's own on the session as an execution: the rows object is made,
// run and closed, and only the error is kept.
Error runSessionCommand(zembricaConnection& con, const Context& ctx, std::string text) {
    zembricaStatementRecord stmt{&con, std::move(text), nullptr};
    RowsOutcome outcome = newZembricaRows(std::move(stmt), ctx, {}, false);
    Error closeError;
    if (outcome.rows && !outcome.rows->m_bSendOnly) closeError = outcome.rows->Close();
    return outcome.error ? outcome.error : closeError;
}

}  // namespace

// --- Factory --------------------------------------------------------------------------------

void installRowsFactory(RowsFactory factory) {
    std::lock_guard<std::mutex> lock(g_mutexRowsFactory);
    g_rowsFactory = std::move(factory);
}

RowsOutcome newZembricaRows(zembricaStatementRecord stmt, const Context& ctx,
                            std::span<const sqldriver::NamedValue> args, bool resultSetExpected) {
    RowsFactory factory;
    {
        std::lock_guard<std::mutex> lock(g_mutexRowsFactory);
        factory = g_rowsFactory;
    }
    if (!factory) return newZembricaRowsRequest(std::move(stmt), ctx, args, resultSetExpected);
    return factory(std::move(stmt), ctx, args, resultSetExpected);
}

std::string zembricaStatementRecord::String() const {
    return fmt::format("{} stmt={} sql={}", *m_con, m_pStatement != nullptr ? m_pStatement : this, m_sRequestText);
}

RowsOutcome newZembricaRowsRequest(zembricaStatementRecord stmt, const Context& ctx,
                                   std::span<const sqldriver::NamedValue> args, bool resultSetExpected) {
    const uint64_t mask = stmt.m_con->m_params.M_uLog;
    if (hasTraceLog(mask)) traceLog("> enter newZembricaRows {} bind={}", stmt.String(), bindText(args));
    auto rows = std::make_unique<ZembricaRows>(std::move(stmt), resultSetExpected);
    Error err = rows->create(ctx, args);
    // The framework drops the rows object of a failed request; its handle goes with it.
    if (err) removeRowsHandle(*rows);
    if (hasTraceLog(mask)) traceLog("< leave newZembricaRows {}", rows->String());
    return RowsOutcome{std::move(rows), std::move(err)};
}

// --- Rows object ----------------------------------------------------------------------------

ZembricaRows::ZembricaRows(zembricaStatementRecord stmt, bool resultSetExpected)
    : m_stmt(std::move(stmt)), m_bResultSetExpected(resultSetExpected) {
    const zembricaConnection& c = con();
    const ConParams& p = c.m_params;
    const config& cfg = c.m_config;
    m_bFakeResultSets = p.M_bFakeResultSets;
    m_bPOSIXlt = p.M_bPOSIXlt;
    m_bUseLOB = resultSetExpected && p.M_bLOBSupport && cfg.M_uMultipartParcelAndLOBSupport > 0;
    m_bWantSIP = p.M_bSIPSupport && cfg.M_uSIPResponseSupport > 0;
    m_bSendSIP = p.M_bSIPSupport && cfg.M_uSIPRequestSupport > 0;
    m_bWantBigRows = std::min(cfg.M_uMaxAvailableBytesInResponseRow, p.M_uMaxMessageBodySize) > 0xFD00;
    m_uRequestLimit = std::min(cfg.M_uMaxRequestSizeInBytes, p.M_uMaxMessageBodySize);
    m_uResponseLimit = std::min(cfg.M_uMaxResponseSizeInBytes, p.M_uMaxMessageBodySize);
    m_bCommitRequest = c.m_bAutoCommit;
    m_bHostValues = !p.M_bZembricaValues;
}

ZembricaRows::~ZembricaRows() {
    removeRowsHandle(*this);
    // A bulk-export manager that stays in the connection's table must not keep serving a
    // request that is gone.
    if (m_burstexportManager && m_burstexportManager->getAppRows() == this) m_burstexportManager->setAppRows(nullptr);
}

std::string ZembricaRows::String() const {
    return fmt::format("{} rows={} noex={} fake={} freed={} closed={} req={} stmt={} acttype={} actcnt={} params={} "
                       "cols={}",
                       m_stmt.String(), static_cast<const void*>(this), m_bNoExecute, m_nFakeState, m_bFreedSpool,
                       m_bClosed, m_uRequestNumber, m_uStatementNumber, m_uActivityType, m_uActivityCount,
                       m_aParamMetadata.size(), m_aColumnMetadata.size());
}

Error ZembricaRows::toNativeSQL() { return zembrica::toNativeSQL(*this); }

Error ZembricaRows::create(const Context& ctx, std::span<const sqldriver::NamedValue> args) {
    m_ctx = ctx;
    zembricaConnection& c = con();
    if (c.hasDebugLog()) {
        debugLog("newZembricaRows: m_bUseLOB={} m_bWantSIP={} m_bSendSIP={} m_uResponseLimit={}", m_bUseLOB,
                 m_bWantSIP, m_bSendSIP, m_uResponseLimit);
    }
    if (Error failed = toNativeSQL()) return failed;
    if (c.hasDebugLog()) {
        debugLog("newZembricaRows: m_uRowsHandle={} m_bUseLOB={} m_bWantSIP={} m_byRPO={:c} m_byLOBSelect={:c} "
                 "m_sNativeSQL={}",
                 m_uRowsHandle, m_bUseLOB, m_bWantSIP, static_cast<char>(m_byRPO), static_cast<char>(m_byLOBSelect),
                 m_sNativeSQL);
    }
    if (!args.empty() && !m_sCSVPathName.empty()) {
        return c.makeDriverErrorCode(Error(), 540,
                                     "Bound parameter values cannot be specified when using escape function "
                                     "ZEMBRICA_READ_CSV");
    }
    // Entered before anything is sent or a bulk route is chosen, so that the exported
    // interface finds the rows object whatever the route.
    if (Error refused = registerRowsHandle(*this)) return refused;
    if (m_bNoExecute) {
        m_bFreedSpool = true;
        m_nFakeState = 1;
        return Error();
    }
    // A bulk load is chosen before a bulk export when a request asks for both.
    const bool burstLoad = m_bTryBurstLoad || m_bRequireBurstLoad;
    if (!burstLoad && (m_bTryBurstExport || m_bRequireBurstExport)) {
        bool ordinary = false;
        Error exported = burstExportRoute(ctx, args, ordinary);
        if (!ordinary) return exported;
    }
    if (!m_sCSVPathName.empty()) {
        if (Error failed = openFileImporter()) return failed;
    }
    Error err;
    bool ordinary = true;
    if (m_bTryBurstLoad || m_bRequireBurstLoad) err = burstLoadRoute(ctx, args, ordinary);
    if (ordinary) err = ordinaryRoute(ctx, args);
    // The request has ended: long values the database did not ask for are released, and the
    // file is closed.
    m_deferredLobTokens.release();
    m_burstLoadFallback.reset();
    if (m_fileImporter) {
        err = chainError(err, m_fileImporter->close());
        m_fileImporter.reset();
    }
    return err;
}

Error ZembricaRows::burstLoadRoute(const Context& ctx, std::span<const sqldriver::NamedValue> args, bool& ordinary) {
    zembricaConnection& c = con();
    ordinary = false;
    const std::string key(trimUnicodeSpace(m_sNativeSQL));
    if (c.hasDebugLog()) debugLog("m_mapRequestToManager has {} entries", c.m_mapRequestToManager.size());
    std::shared_ptr<bulkManager>& entry = c.m_mapRequestToManager[key];
    burstLoadManager* manager = entry ? entry->ValueAsBurstLoad() : nullptr;
    if (manager == nullptr || manager->Value().hadWarningsAtNew() || !manager->Value().isConnected()) {
        if (c.hasDebugLog()) debugLog("m_mapRequestToManager[{}]={}", key, static_cast<const void*>(manager));
        newBurstLoadManagerResult made = newBurstLoadManager(*this, ctx);
        // The table may have been changed by the prepare request; the entry is looked up again.
        std::shared_ptr<bulkManager>& slot = c.m_mapRequestToManager[key];
        if (made.error) {
            if (!slot) c.m_mapRequestToManager.erase(key);
            return made.error;
        }
        made.manager->setWarningsAtNew(!made.manager->getWarnings().empty());
        slot = made.manager;
        manager = made.manager.get();
    }
    burstLoadManager& load = manager->Value();
    if (load.hadWarningsAtNew()) {
        ordinary = true;
        return Error();
    }
    if (zembricaConnection* app = load.getAppCon()) app->m_mapRequestToErrors.erase(m_sNativeSQL);
    load.setWarnings({});
    Error err;
    if (m_fileImporter) {
        load.setFileImporter(m_fileImporter.get());
        err = load.executeInsert(&m_uActivityCount, {});
        load.setFileImporter(nullptr);
    } else {
        err = load.executeInsert(&m_uActivityCount, args);
    }
    if (err) return err;
    if (load.getWarningsAtTypeCast().empty()) {
        m_bFreedSpool = true;
        return Error();
    }
    // The manager could not cast the values to its field types and sent nothing: the request
    // runs the ordinary way, with the values as the manager validated them.
    if (std::optional<ValueRows> rows = load.takeTypeCastRows()) {
        const std::vector<bindMetadata>* metadata = load.getBindMetadata();
        m_burstLoadFallback = burstLoadFallback{load.isBatchInsert(),
                                                metadata != nullptr ? *metadata : std::vector<bindMetadata>{},
                                                std::move(*rows)};
    }
    // A CSV manager learns that it cannot load before it reads anything: the ordinary route
    // reads the file with the same reader, from its header on, and never opens it again (a pipe
    // or FIFO could not be read from its start a second time).
    ordinary = true;
    return Error();
}

Error ZembricaRows::ordinaryRoute(const Context& ctx, std::span<const sqldriver::NamedValue> args) {
    zembricaConnection& c = con();

    // Pending loads of the connection: a committing request ends those begun outside
    // auto-commit mode; an ABORT or ROLLBACK request rolls them back.
    Error pendingErrors;
    const bool rollback = equalsNoCase(m_sNativeSQL, "ABORT") || equalsNoCase(m_sNativeSQL, "ROLLBACK");
    // Copied first: ending a load may run requests that change the table.
    std::vector<std::shared_ptr<bulkManager>> managers;
    for (auto& [text, manager] : c.m_mapRequestToManager) {
        if (manager && manager->ValueAsBurstLoad() != nullptr) managers.push_back(manager);
    }
    for (const std::shared_ptr<bulkManager>& manager : managers) {
        burstLoadManager& load = manager->ValueAsBurstLoad()->Value();
        // Only a load in progress is ended or rolled back; the warnings of a manager without
        // one (a try escape that fell back to this very request) are kept for the caller.
        if (!load.burstloading()) continue;
        if (m_bCommitRequest && !m_bBypassTxCommands && !load.alreadyAutoCommitted() && !load.saveErrorsAndWarnings()) {
            if (zembricaConnection* app = load.getAppCon()) app->m_mapRequestToErrors.erase(m_sNativeSQL);
            load.setWarnings({});
            pendingErrors = c.chainErrors(pendingErrors, load.endBurstLoad());
        } else if (rollback) {
            if (zembricaConnection* app = load.getAppCon()) app->m_mapRequestToErrors.erase(m_sNativeSQL);
            load.setWarnings({});
            pendingErrors = c.chainErrors(pendingErrors, load.rollbackBurstLoad());
        }
    }
    auto withPending = [&](Error err) { return c.chainErrors(pendingErrors, err); };

    if (!m_bCommitRequest && !m_bBypassTxCommands && !isAnsiMode(c) && !c.m_bInTransaction) {
        if (Error failed = runSessionCommand(c, ctx, std::string(kBypassTxCommands) + "BT")) return withPending(failed);
    }

    const bool partitionBurstLoad = equalsNoCase(c.m_params.M_sPartition, "BURSTLOAD");
    const bool partitionExport = equalsNoCase(c.m_params.M_sPartition, "EXPORT");

    Error requestError;
    if (m_bCommitRequest && m_sNativeSQL.empty() && !m_bSendOnly && !m_bReceiveOnly && !partitionBurstLoad &&
        !partitionExport) {
        m_bFreedSpool = true;
    } else if (isCreateProcedure()) {
        requestError = executeCreateProcedure();
    } else if (m_fileImporter) {
        requestError = importCSVFile();
    } else if (const burstLoadRows* load = partitionBurstLoad && c.m_burstloadBindMetadata && args.size() == 1
                                               ? sqldriver::any_cast<burstLoadRows>(&args.front().value)
                                               : nullptr) {
        // Rows of a load session, validated and converted by the bulk-load manager.
        requestError = load->m_rows ? executeSQLRequest(parameterRows(*load), true, c.m_burstloadBindMetadata.get())
                                    : Error();
    } else if (args.empty()) {
        requestError = executeSQLRequest({}, false, nullptr);
    } else if (partitionExport) {
        // The bound values describe the block's columns; the request itself carries none.
        requestError = applyExportMetadata(args);
        if (!requestError) requestError = executeSQLRequest({}, false, nullptr);
    } else if (m_burstLoadFallback) {
        const burstLoadFallback& handed = *m_burstLoadFallback;
        if (handed.batch) {
            m_bProcessingBatchRequest = true;
            requestError = executeBatch(handed.rows, handed.metadata);
        } else {
            requestError = executeSQLRequest(parameterRows(handed.rows, 0, handed.rows.rowCount()), false,
                                             &handed.metadata);
        }
    } else if (const auto* batch = sqldriver::any_cast<sqldriver::Batch>(&args.front().value)) {
        m_bProcessingBatchRequest = true;
        bindContext bind = makeBindContext();
        Result<boundBatch> validated = validateBatchValues(bind, *batch);
        requestError = validated.ok() ? executeBatch(validated.value().rows, validated.value().metadata)
                                      : validated.error();
    } else {
        bindContext bind = makeBindContext();
        Result<boundParameters> validated = validateBindValues(bind, args);
        if (validated.ok()) {
            const std::vector<std::vector<ZembricaValue>> parameterSets{std::move(validated.value().values)};
            requestError = executeSQLRequest(parameterSets, false, &validated.value().metadata);
        } else {
            requestError = validated.error();
        }
    }
    return withPending(commitAfterRequest(std::move(requestError)));
}

// After a request that commits, the open transaction is closed. A server that keeps reporting
// an open transaction would otherwise be asked forever, so the commit text is sent a bounded
// number of times and then the request fails saying so.
Error ZembricaRows::commitAfterRequest(Error requestError) {
    if (!m_bCommitRequest || m_bBypassTxCommands) return requestError;
    zembricaConnection& c = con();
    const std::string commitText = std::string(kBypassTxCommands) + (isAnsiMode(c) ? "COMMIT" : "ET");
    for (int attempt = 0; c.m_bInTransaction; ++attempt) {
        if (attempt == kMaxCommitAttempts) {
            return chainError(requestError,
                              c.makeDriverError(Error(), "The session still reports an open transaction after {} "
                                                         "attempts to commit it",
                                                kMaxCommitAttempts));
        }
        if (Error failed = runSessionCommand(c, m_ctx, commitText)) return chainError(requestError, failed);
    }
    return requestError;
}

bool ZembricaRows::IsClosed() const {
    // Asked before every row the exported interface fetches: without the trace bit it is one
    // test, with no scope set up.
    const uint64_t mask = con().m_params.M_uLog;
    if (!hasTraceLog(mask)) return m_bClosed;
    TraceScope trace(mask, "IsClosed {}", *this);
    return m_bClosed;
}

Error ZembricaRows::malformedReply(std::string_view what) const {
    return con().makeDriverError(Error(), "The Zembrica Database sent a malformed reply: {}", what);
}

void debugLogParcelHeaders(std::string_view prefix, const ParcelList& parcels) {
    for (size_t i = 0; i < parcels.size(); ++i) {
        const uint16_t cooked = cookedParcelFlavor(parcels[i]);
        debugLog("{}: Parcel {} of {} {} {}", prefix, i + 1, parcels.size(), flavorName(cooked), cooked);
    }
}

}  // namespace zembrica
