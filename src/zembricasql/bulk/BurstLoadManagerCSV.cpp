/*
 * Builds and runs a BurstLoad whose rows come from a CSV file reader. createUsing walks the
 * prepared parameters once, sizing a VARCHAR USING field and a bind entry per column through
 * getZembricaVarCharCast. It also builds the USING/INSERT/VALUES text, the two error table names
 * and the BEGIN LOADING text. executeInsert opens the load sessions, then repeatedly reads a
 * segment with readSegment and deals it with distributeSegment before sending it. endBurstLoad
 * finishes the load and reads both error tables into the error list before closing the sessions.
 */
#include "zembricasql/bulk/BurstLoadManagerCSV.h"

#include <algorithm>

#include "zembricasql/bulk/bulk_sessions.h"
#include "zembricasql/bulk/burstload_error_rows.h"
#include "zembricasql/bulk/burstload_phase_times.h"
#include "zembricasql/csv/FileImporterBase.h"
#include "zembricasql/errors/datatypes.h"
#include "zembricasql/errors/log.h"
#include "zembricasql/rows/burstload_rows.h"
#include "zembricasql/wire/message.h"

namespace zembrica {

namespace {

// The VARCHAR length of a column's USING field and the bytes it adds to the row size; no
// length for a column type without a text form.
std::optional<std::pair<uint64_t, uint64_t>> varCharField(const columnMetadata& column) {
    // The scale term f grows the period time types: scale 6 gives f = 2 * 7 = 14, so kPeriodTime
    // answers 38 and 40.
    const uint16_t t = column.M_uCookedDataType;
    const uint64_t bytes = column.M_uByteCount;
    const uint64_t f = column.M_uScale > 0 ? 2u * (column.M_uScale + 1u) : 0;
    switch (t) {
        case typecode::kVarchar:
        case typecode::kChar:
        case typecode::kLongVarchar: {
            // Text columns are capped, e.g. a CHAR of 40000 bytes gives VARCHAR(32000) and adds
            // 32002 to the row size.
            const uint64_t length = std::min<uint64_t>(bytes, 32000);
            return std::pair{length, length + 2};
        }
        case typecode::kFloat:
        case typecode::kDecimal:
        case typecode::kInteger:
        case typecode::kSmallint:
        case typecode::kBigint:
        case typecode::kNumber:
        case typecode::kByteint: {
            const uint64_t length = preferredVarCharLength(t, column.M_uPrecision, column.M_uScale);
            return std::pair{length, length + 2};
        }
        case typecode::kDateANSI:
        case typecode::kDateInteger: return std::pair{uint64_t{10}, uint64_t{12}};
        case typecode::kPeriodDate: return std::pair{uint64_t{28}, uint64_t{30}};
        case typecode::kPeriodTime: return std::pair{24 + f, 26 + f};
        case typecode::kPeriodTimeWithTimeZone: return std::pair{36 + f, 38 + f};
        case typecode::kPeriodTimestamp: return std::pair{46 + f, 48 + f};
        case typecode::kPeriodTimestampWithTimeZone: return std::pair{58 + f, 60 + f};
        default: break;
    }
    // Within this type code range only codes divisible by 4 are taken, at their byte count; every
    // other code not named above has no text form.
    if (t >= typecode::kTime && t <= typecode::kIntervalSecond && t % 4 == 0) return std::pair{bytes, bytes + 2};
    return std::nullopt;
}

}  // namespace

Result<std::string> burstLoadManagerCSV::getZembricaVarCharCast(size_t n, const columnMetadata& column,
                                                                uint64_t& rowSize) {
    TraceScope trace(logMask(), "burstLoadManagerCSV.getZembricaVarCharCast m_sTableName={} col={} colType={} rowSize={}",
                     m_sTableName, n, column.M_sTypeName, rowSize);
    const auto field = varCharField(column);
    if (!field) {
        const std::string message = fmt::format("Cannot BurstLoad because a data type of {} in column {} of the "
                                                "destination database table is not supported",
                                                dataTypeInfo(column.M_uCookedDataType).sqlTypeName, n);
        // Under the try escape an unsupported column is only warning 526, and the empty text tells
        // createUsing to stop without error.
        if (m_bTryBurstLoad) {
            m_asWarnings.push_back(makeWarning(*m_appCon, "", 526, message));
            return std::string();
        }
        return m_appCon->makeDriverErrorCodeMessage(Error(), 510, message);
    }
    const auto [length, added] = *field;
    // n counts from 1 and m_aBindMetadata must already hold one entry per parameter, as
    // createUsing assigns before its loop.
    bindMetadata& m = m_aBindMetadata[n - 1];
    // The entry is reset first so no field of an earlier execution survives; every bound value is
    // then described as a VARCHAR of the field's length.
    m = bindMetadata{};
    m.m_uCookedDataType = typecode::kVarchar;
    m.m_uNullableDataType = typecode::kVarchar + 1;
    m.m_uByteCount = length;
    rowSize += added;
    return fmt::format("VARCHAR({})", length);
}

Error burstLoadManagerCSV::createUsing(ZembricaRows& appRows) {
    const std::vector<columnMetadata>& params = m_preparedRows->m_aParamMetadata;
    const uint64_t n = params.size();
    // The row size starts from a fixed part that grows by one for every 8 columns, e.g. 10 columns
    // give 4 + 18 / 8 = 6 before the fields are added.
    uint64_t rowSize = 4 + (n + 8) / 8;
    m_aBindMetadata.assign(params.size(), bindMetadata{});
    std::string usingPart = "USING ";
    std::string insertPart = " INSERT INTO ";
    std::string valuesPart = " VALUES ( ";
    for (size_t i = 0; i < params.size(); ++i) {
        const columnMetadata& column = params[i];
        // The table name is taken from the first parameter only, and the separators come before
        // every column after it.
        if (i == 0) {
            m_sTableName = doubleQuote(column.M_sDatabaseName) + "." + doubleQuote(column.M_sObjectName);
            insertPart += m_sTableName + " ( ";
        } else {
            usingPart += ", ";
            insertPart += ", ";
            valuesPart += ", ";
        }
        Result<std::string> cast = getZembricaVarCharCast(i + 1, column, rowSize);
        if (!cast.ok()) return cast.error();
        // An empty cast is the try escape's warning: no error is returned, but
        // m_sUsingInsertValues and the error table names are left as they were.
        if (cast.value().empty()) return Error();
        usingPart += usingFieldName(column.M_sName) + " (" + cast.value() + ")";
        insertPart += doubleQuote(column.M_sName);
        valuesPart += ':';
        valuesPart += usingFieldName(column.M_sName);
    }
    insertPart += " )";
    valuesPart += " )";
    // The row size limit is only enforced when the configured USING data size is at most
    // kBurstLoadUsingLimitChecked.
    if (m_appCon->m_config.M_uMaxUsingDataSizeInBytes <= kBurstLoadUsingLimitChecked && rowSize > kBurstLoadMaxRowSize) {
        return m_appCon->makeDriverErrorCode(Error(), 509,
                                             "Cannot BurstLoad because the potential row data size of {} bytes exceeds "
                                             "64000 bytes",
                                             rowSize);
    }
    m_sUsingInsertValues = usingPart + insertPart + valuesPart;
    const columnMetadata& first = params.front();
    // The error tables go to the configured error table database, or to the target table's own
    // database when none is set, named after the target table plus each suffix.
    const std::string database =
        appRows.m_sErrorTableDatabase.empty() ? first.M_sDatabaseName : appRows.m_sErrorTableDatabase;
    m_sTableNameErr1 = doubleQuote(database) + "." + doubleQuote(first.M_sObjectName + appRows.m_sErrorTable1Suffix);
    m_sTableNameErr2 = doubleQuote(database) + "." + doubleQuote(first.M_sObjectName + appRows.m_sErrorTable2Suffix);
    m_sBeginLoading = "BEGIN LOADING " + m_sTableName + " ERRORFILES " + m_sTableNameErr1 + ", " + m_sTableNameErr2 +
                      " WITH INTERVAL";
    return Error();
}

Result<ValueRows> burstLoadManagerCSV::readSegment() {
    burstLoadPhaseScope conversion(burstLoadPhase::conversion);
    // A segment is bounded by the session's maximum message body size, and its time is counted as
    // conversion.
    fileSegment segment = m_fileImporter->getBatchSegment(m_appCon->m_params.M_uMaxMessageBodySize, true);
    if (segment.err) {
        return m_appCon->makeDriverErrorCode(segment.err, 543,
                                             "Cannot BurstLoad because an error occured while reading data from the "
                                             "file {}",
                                             m_fileImporter->getFileName());
    }
    return std::move(segment.rows);
}

Result<burstLoadManagerBase::sessionLists> burstLoadManagerCSV::distributeSegment(ValueRows& rows) {
    TraceScope trace(logMask(), "burstLoadManagerCSV.distributeRows m_sTableName={} rows={}", m_sTableName,
                     rows.rowCount());
    const size_t expected = m_aBindMetadata.size();
    // An empty segment skips the field count check, so the end of the file passes through; a
    // mismatch is reported as row 1 whatever row it was.
    if (!rows.empty() && rows.columnCount() != expected) {
        return m_controlSession->makeDriverErrorCode(Error(), 513,
                                                     "Batched row {} actual bound parameter count {} differs from "
                                                     "expected bound parameter count {}",
                                                     1, rows.columnCount(), expected);
    }
    // The bind metadata is copied once into a shared vector, when the first session has none, and
    // every session then holds the same copy for later segments. There must be at least one load
    // session.
    if (!m_burstloadCon.front()->m_burstloadBindMetadata) {
        auto shared = std::make_shared<const std::vector<bindMetadata>>(m_aBindMetadata);
        for (auto& session : m_burstloadCon) session->m_burstloadBindMetadata = shared;
    }
    return dealRows(std::move(rows), false);
}

Error burstLoadManagerCSV::executeInsert(uint64_t* rowCount, std::span<const sqldriver::NamedValue>) {
    TraceScope trace(logMask(), "burstLoadManagerCSV.executeInsert m_sTableName={} m_uNumTotalRowsSent={} {}",
                     m_sTableName, m_uNumTotalRowsSent, String());
    // With auto commit on, this execution ends the load itself, so its errors and warnings are
    // kept.
    if (m_appCon->m_bAutoCommit) m_bSaveErrorsWarnings = true;
    if (m_fileImporter == nullptr) return m_appCon->makeDriverError(Error(), "BurstLoad from a file without a reader");
    m_bBatchInsert = true;
    // The sessions come before the first read: without a load session under the try escape
    // the request runs the ordinary way, which reads the file from where the reader stands, so
    // nothing may have been read by then (a pipe or FIFO cannot be read from its start again).
    // Failing to read the first segment leaves the sessions open for the next execution, as a
    // segment with a wrong field count does.
    if (Error failed = connectBurstLoad()) return failed;
    if (!m_bConnected) return Error();  // no load session under the try escape: the ordinary way
    Result<ValueRows> segment = readSegment();
    if (!segment.ok()) return segment.error();

    // The rows read are counted separately from those inserted so a shortfall can be warned of
    // below.
    uint64_t read = segment.value().rowCount();
    Result<sessionLists> lists = distributeSegment(segment.value());
    if (!lists.ok()) return lists.error();
    // The load begins only after the first segment is dealt, so a read or field count failure
    // never starts a load. The first segment is sent even when empty.
    if (Error failed = beginBurstLoad()) return failed;

    uint64_t inserted = 0;
    Error failed;
    for (;;) {
        // sendRounds takes the dealt lists and adds to inserted; the loop stops at the first
        // failure or at the first empty segment read after a send.
        if ((failed = sendRounds(std::move(lists.value()), inserted))) break;
        segment = readSegment();
        if (!segment.ok()) {
            failed = segment.error();
            break;
        }
        if (segment.value().empty()) break;
        read += segment.value().rowCount();
        lists = distributeSegment(segment.value());
        if (!lists.ok()) {
            failed = lists.error();
            break;
        }
    }
    // The rows of the segments sent before a failure are part of the load all the same (unless
    // the failure ended it), so that ending the load counts them.
    if (m_bBurstloading) m_uNumTotalRowsSent += inserted;
    if (rowCount != nullptr) *rowCount = inserted;
    // failedAfterBegin handles any failure from here, since the load had already begun.
    if (failed) return failedAfterBegin(failed);
    if (inserted != read) {
        // The rows the database did not take are otherwise reported only when the load ends.
        m_asWarnings.push_back(makeDriverWarningCode(*m_controlSession, "", kWarningCsvRowsNotInserted,
                                                     "BurstLoad of database table {} inserted {} of the {} rows read "
                                                     "from the file {}",
                                                     m_sTableName, inserted, read, m_fileImporter->getFileName()));
    }
    // With auto commit the load ends now, reading the error tables and closing the sessions.
    if (m_appCon->m_bAutoCommit) {
        m_bAlreadyAutoCommitted = true;
        return endBurstLoad();
    }
    return Error();
}

Error burstLoadManagerCSV::selectCsvErrorTable1Rows() {
    // Error table 1 is locked for access only, so reading it does not wait on or block other
    // writers.
    const std::string query = "LOCKING " + m_sTableNameErr1 + " FOR ACCESS SELECT ErrorCode, ErrorFieldName FROM " +
                              m_sTableNameErr1;
    Result<std::unique_ptr<zembricaRowsObject>> rows = queryOnSession(*m_controlSession, m_ctx, query);
    if (!rows.ok()) return rows.error();
    std::vector<std::string> texts;
    std::vector<sqldriver::Value> values;
    for (;;) {
        Result<bool> next = rows.value()->Next(values);
        // A failed fetch still closes the rows, and both errors are chained.
        if (!next.ok()) return m_appCon->chainErrors(next.error(), rows.value()->Close());
        if (!next.value()) break;
        // A row without exactly two values or with a code that is not an integer is skipped rather
        // than failing the read.
        const std::optional<int64_t> code = values.size() == 2 ? errorTableInteger(values[0]) : std::nullopt;
        if (!code) continue;
        const std::string field = errorTableText(values[1]);
        // The first two characters of the field name are dropped before quoting; a name shorter
        // than two characters becomes a quoted empty name.
        const std::string name = doubleQuote(field.size() >= 2 ? std::string_view(field).substr(2) : std::string_view());
        texts.push_back(m_controlSession
                            ->formatDatabaseError(Error(), static_cast<uint16_t>(*code),
                                                  fmt::format("BurstLoad failed to insert row because of Zembrica "
                                                              "Database error {} in {}",
                                                              *code, m_sTableName + "." + name))
                            .text());
    }
    if (Error closed = rows.value()->Close()) return closed;
    // The texts are stored only after the rows closed without error, so a close failure stores
    // nothing.
    storeErrors(std::move(texts));
    return Error();
}

Error burstLoadManagerCSV::endBurstLoad() {
    // Without a connected load in progress there is nothing to end, and no error.
    if (!m_bConnected || !m_bBurstloading) return Error();
    TraceScope trace(logMask(), "burstLoadManagerCSV.endBurstLoad m_sTableName={} m_uNumTotalRowsSent={}", m_sTableName,
                     m_uNumTotalRowsSent);
    if (Error failed = finishLoading()) {
        // A failed finish aborts the load and chains the abort's error onto the finish error.
        failed = m_appCon->chainErrors(failed, abortBurstLoad());
        resetLoad();
        return failed;
    }
    // The rows are in the table: from here on nothing fails the load.
    autoCommitAfterLoading();
    // The rows the database rejected are read into the error list before the tables can be
    // dropped by the next load of the table; the tables themselves stay.
    m_appCon->m_mapRequestToErrors.erase(m_sNativeSQL);
    Error unread = selectCsvErrorTable1Rows();
    // A failure reading either table only becomes a warning; table 2 is read even when table 1
    // failed.
    unread = m_appCon->chainErrors(unread, selectBurstLoadErrorTable2());
    warnErrorTablesUnread(unread);
    // The control session is gone once closed: the warning names the application session.
    warnNotTidied(*m_appCon, closeBurstLoad(), "its sessions could not be closed");
    // The load state is reset on every path out of a load that was in progress.
    resetLoad();
    return Error();
}

}  // namespace zembrica
