// One execution of a BurstLoad request: the bound values are validated and converted, dealt
// round robin to the load sessions with a row number appended to every row, and sent over all
// load sessions in pipelined rounds (every session's message is sent before any reply is read).
#include <algorithm>

#include "zembricasql/bind/bind_validation.h"
#include "zembricasql/bulk/BurstLoadManagerBase.h"
#include "zembricasql/bulk/burstload_phase_times.h"
#include "zembricasql/errors/datatypes.h"
#include "zembricasql/errors/log.h"
#include "zembricasql/rows/burstload_rows.h"

namespace zembrica {

namespace {

constexpr const char* kSendOnly = "{fn zembrica_provide(request_scope_send_only)}";
constexpr const char* kReceiveOnly = "{fn zembrica_provide(request_scope_receive_only)}";

}  // namespace

std::string burstLoadManagerBase::getZembricaValueTypeName(const sqldriver::Value& value) {
    if (const auto* typed = sqldriver::any_cast<ZembricaValue>(&value)) {
        std::string name = "(";
        name += dataTypeInfo(typed->CookedDataType()).sqlTypeName;
        name += ")";
        return name;
    }
    return std::string();
}

Error burstLoadManagerBase::setUpOrCheckBindMetadata() {
    zembricaConnection& first = *m_burstloadCon.front();
    if (!first.m_burstloadBindMetadata) {
        auto shared = std::make_shared<const std::vector<bindMetadata>>(m_aBindMetadata);
        for (auto& session : m_burstloadCon) session->m_burstloadBindMetadata = shared;
        Result<std::string> text = getUsingInsertValues();
        if (!text.ok()) return m_appCon->chainErrors(text.error(), closeBurstLoad());
        if (!m_asWarningsAtTypeCast.empty()) {
            m_asWarnings.insert(m_asWarnings.end(), m_asWarningsAtTypeCast.begin(), m_asWarningsAtTypeCast.end());
            return closeBurstLoad();
        }
        m_sUsingInsertValues = std::move(text.value());
        return Error();
    }
    const std::vector<bindMetadata>& fixed = *first.m_burstloadBindMetadata;
    for (size_t i = 0; i < m_aBindMetadata.size() && i < fixed.size(); ++i) {
        const uint16_t now = m_aBindMetadata[i].m_uCookedDataType;
        const uint16_t was = fixed[i].m_uCookedDataType;
        if (now != was) {
            return m_controlSession->makeDriverErrorCode(Error(), 515,
                                                         "Bound parameter {} type {} ({}) differs from expected type {} "
                                                         "({})",
                                                         i + 1, dataTypeInfo(now).sqlTypeName, now,
                                                         dataTypeInfo(was).sqlTypeName, was);
        }
    }
    return Error();
}

Result<burstLoadManagerBase::sessionLists> burstLoadManagerBase::distributeRows(
    std::span<const sqldriver::NamedValue> args, uint64_t rowsToSend, int64_t firstRowNumber) {
    TraceScope trace(logMask(), "BurstLoadManager.distributeRows m_sTableName={} rows={} firstRowNumber={}",
                     m_sTableName, rowsToSend, firstRowNumber);
    const size_t expected = m_preparedRows->m_aParamMetadata.size();
    m_preparedRows->m_bSendSIP = false;
    bindContext bind = m_preparedRows->makeBindContext();

    // Every row's values, validated, in one array.
    ValueRows rows(expected);
    {
        burstLoadPhaseScope conversion(burstLoadPhase::conversion);
        if (const auto* batch = sqldriver::any_cast<sqldriver::Batch>(&args.front().value)) {
            // Counted on the caller's rows, so that a short row is named before any conversion.
            for (size_t r = 0; r < batch->rows.size(); ++r) {
                if (batch->rows[r].size() != expected) {
                    return m_controlSession->makeDriverErrorCode(Error(), 513,
                                                                 "Batched row {} actual bound parameter count {} differs "
                                                                 "from expected bound parameter count {}",
                                                                 r + 1, batch->rows[r].size(), expected);
                }
            }
            Result<boundBatch> validated = validateBatchValues(bind, *batch, takeRowStorage());
            if (!validated.ok()) return validated.error();
            m_aBindMetadata = std::move(validated.value().metadata);
            rows = std::move(validated.value().rows);
        } else {
            Result<boundParameters> validated = validateBindValues(bind, args);
            if (!validated.ok()) return validated.error();
            m_aBindMetadata = std::move(validated.value().metadata);
            if (validated.value().values.size() != expected) {
                return m_controlSession->makeDriverErrorCode(Error(), 514,
                                                             "Actual bound parameter count {} differs from expected bound "
                                                             "parameter count {}",
                                                             validated.value().values.size(), expected);
            }
            rows.moveRow(validated.value().values);
        }
    }
    if (hasDebugLog(logMask())) {
        for (size_t i = 0; i < m_aBindMetadata.size(); ++i) {
            debugLog("BurstLoadManager.distributeRows m_sTableName={} m_aBindMetadata[{}]={}", m_sTableName, i,
                     m_aBindMetadata[i]);
        }
    }
    if (Error failed = setUpOrCheckBindMetadata()) return failed;
    if (!m_asWarningsAtTypeCast.empty()) {
        m_typeCastRows = std::move(rows);
        return sessionLists{};
    }

    return dealRows(std::move(rows), true);
}

ValueRows burstLoadManagerBase::takeRowStorage() {
    if (m_rowStorage && m_rowStorage.use_count() == 1) return std::move(*m_rowStorage);
    return ValueRows();
}

burstLoadManagerBase::sessionLists burstLoadManagerBase::dealRows(ValueRows&& rows, bool numbered) {
    burstLoadPhaseScope dealing(burstLoadPhase::dealing);
    const size_t sessions = m_burstloadCon.size();
    const size_t total = rows.rowCount();
    const size_t first = static_cast<size_t>(m_nBurstLoadConIndex);
    // Row r goes to session (first + r) % sessions, so a session's rows are every sessions-th
    // row from its first one: each list names its rows in the one shared array instead of
    // holding copies, and a row's number follows from its place.
    // Bound rows stay in m_rowStorage after their lists are done with them, for the next
    // execution to build its rows in.
    std::shared_ptr<ValueRows> shared;
    if (numbered && m_rowStorage && m_rowStorage.use_count() == 1) {
        shared = m_rowStorage;
        *shared = std::move(rows);
    } else {
        shared = std::make_shared<ValueRows>(std::move(rows));
        if (numbered) m_rowStorage = shared;
    }
    const int64_t rowNumberOfRow0 = int64_t{m_nCurrentRowNumber} + 1;
    sessionLists lists(sessions);
    for (size_t k = 0; k < std::min(sessions, total); ++k) {
        burstLoadRows& list = lists[(first + k) % sessions];
        list.m_rows = shared;
        list.m_nOffset = k;
        list.m_nStride = sessions;
        list.m_nCount = (total - k + sessions - 1) / sessions;
        list.m_bNumbered = numbered;
        list.m_nRowNumberOfRow0 = rowNumberOfRow0;
    }
    if (numbered) m_nCurrentRowNumber = static_cast<int32_t>(int64_t{m_nCurrentRowNumber} + static_cast<int64_t>(total));
    if (numbered && hasDebugLog(logMask())) {
        for (size_t r = 0; r < total; ++r) {
            debugLog("BurstLoadManager.distributeRows m_sTableName={} m_nBurstLoadConIndex={} row={} RowNumber={}",
                     m_sTableName, (first + r) % sessions, r + 1, rowNumberOfRow0 + static_cast<int64_t>(r));
        }
    }
    m_nBurstLoadConIndex = static_cast<int64_t>(sessions == 0 ? 0 : (first + total) % sessions);
    return lists;
}

Error burstLoadManagerBase::sendRounds(sessionLists lists, uint64_t& inserted) {
    // The rows are released when the rounds end, however they end.
    std::vector<burstLoadRows> pending = std::move(lists);

    // Replies of sessions whose message went out are read even after a failure, so that no
    // later request of the session reads a stale reply; their failures follow the first one.
    auto drain = [&](Error err, const std::vector<size_t>& sessions) {
        for (size_t i : sessions) {
            Result<uint64_t> drained = exec(*m_burstloadCon[i], kReceiveOnly);
            if (drained.ok()) {
                inserted += drained.value();
            } else {
                err = chainError(err, drained.error());
            }
        }
        // A load session whose connection was lost took rows with it that no later round can
        // send, so the load is rolled back and every session closed instead of left half open.
        const bool lost = std::any_of(m_burstloadCon.begin(), m_burstloadCon.end(),
                                      [](const auto& session) { return !session || !session->m_socket; });
        if (lost) {
            err = m_appCon->chainErrors(err, abortBurstLoad());
            err = m_appCon->chainErrors(err, closeBurstLoad());
            resetLoad();
        }
        return err;
    };

    for (;;) {
        std::vector<size_t> sent;
        for (size_t i = 0; i < pending.size(); ++i) {
            if (pending[i].remaining() == 0) continue;
            burstLoadPhaseScope phase(burstLoadPhase::sendRequest);
            const std::vector<sqldriver::NamedValue> args{{1, sqldriver::Value(pending[i])}};
            Result<uint64_t> r = exec(*m_burstloadCon[i], kSendOnly, args);
            if (!r.ok()) return drain(r.error(), sent);
            sent.push_back(i);
        }
        if (sent.empty()) return Error();
        for (size_t k = 0; k < sent.size(); ++k) {
            burstLoadPhaseScope phase(burstLoadPhase::receiveReply);
            Result<uint64_t> r = exec(*m_burstloadCon[sent[k]], kReceiveOnly);
            if (!r.ok()) return drain(r.error(), std::vector<size_t>(sent.begin() + static_cast<std::ptrdiff_t>(k) + 1, sent.end()));
            inserted += r.value();
        }
        for (size_t i : sent) {
            const int carried = m_burstloadCon[i]->m_nBurstLoadCurrentRow;
            if (carried > 0) {
                pending[i].m_nFirst += static_cast<size_t>(carried);
            } else {
                pending[i] = burstLoadRows{};
            }
        }
    }
}

Error burstLoadManagerBase::executeInsert(uint64_t* rowCount, std::span<const sqldriver::NamedValue> args) {
    TraceScope trace(logMask(), "BurstLoadManager.executeInsert {} m_uNumTotalRowsSent={}", String(),
                     m_uNumTotalRowsSent);
    if (m_appCon->m_bAutoCommit) m_bSaveErrorsWarnings = true;
    if (args.empty()) return m_appCon->makeDriverErrorCode(Error(), 512, "No bound parameter values specified");
    const auto* batch = sqldriver::any_cast<sqldriver::Batch>(&args.front().value);
    m_bBatchInsert = batch != nullptr;
    const uint64_t rowsToSend = batch != nullptr ? batch->rows.size() : 1;
    const int64_t firstRowNumber = int64_t{m_nCurrentRowNumber} + 1;
    if (batch != nullptr && batch->rows.empty()) return m_appCon->makeDriverErrorCode(Error(), 500, "Empty batch contains no rows");
    if (int64_t{m_nCurrentRowNumber} + static_cast<int64_t>(rowsToSend) > kBurstLoadMaxRowNumber) {
        // The row-number field is a 4-byte INTEGER: refused before anything is dealt.
        return m_appCon->makeDriverErrorCode(Error(), kErrorRowNumberLimit,
                                             "Cannot BurstLoad row number {}: the rows of one load are numbered up to "
                                             "{}; end the load and begin another",
                                             kBurstLoadMaxRowNumber + 1, kBurstLoadMaxRowNumber);
    }
    if (Error failed = connectBurstLoad()) return failed;
    if (!m_bConnected) return Error();  // no load session under the try escape: the ordinary way

    Result<sessionLists> lists = distributeRows(args, rowsToSend, firstRowNumber);
    if (!lists.ok()) return lists.error();
    if (!m_asWarningsAtTypeCast.empty()) return Error();
    if (Error failed = beginBurstLoad()) return failed;

    uint64_t inserted = 0;
    if (Error failed = sendRounds(std::move(lists.value()), inserted)) {
        // The rows the database took before the failure are part of the load all the same
        // (unless the failure ended it), so that ending the load counts them.
        if (m_bBurstloading) m_uNumTotalRowsSent += inserted;
        if (rowCount != nullptr) *rowCount = inserted;
        return failedAfterBegin(failed);
    }

    Error result;
    if (inserted != rowsToSend) {
        const uint64_t first = static_cast<uint64_t>(firstRowNumber);
        // Rows the database rejected are read even when they never all showed up, so that
        // what is there is reported.
        result = verifyBurstLoadErrorTable1RowCount(rowsToSend - std::min(inserted, rowsToSend), first);
        const Error read = selectBurstLoadErrorTable1Rows(rowsToSend, inserted, first);
        result = result ? m_appCon->chainErrors(result, read) : read;
    }
    m_uNumTotalRowsSent += inserted;
    if (rowCount != nullptr) *rowCount = inserted;
    if (m_appCon->m_bAutoCommit) {
        m_bAlreadyAutoCommitted = true;
        result = m_appCon->chainErrors(result, endBurstLoad());
    }
    return result;
}

}  // namespace zembrica
