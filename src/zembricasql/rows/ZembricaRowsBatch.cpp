// Requests that carry many parameter sets: a batch of bound rows and the rows of a CSV file.
// Both are sent in segments, each one Start message of at most 16383 rows whose value bytes
// fit the maximum message body. A failed segment ends the sending only in a session that is
// neither in ANSI mode nor committing, whose explicit transaction the failure has lost.
#include <algorithm>

#include "zembricasql/bind/bind_validation.h"
#include "zembricasql/errors/log.h"
#include "zembricasql/logon/logon.h"
#include "zembricasql/rows/ZembricaRows.h"
#include "zembricasql/wire/connection.h"

namespace zembrica {

namespace {

// The bytes a value counts towards a segment: its bytes when present, its byte count when
// absent. Indicator bytes, length prefixes and parcel headers are not counted.
uint64_t segmentBytes(const ZembricaValue& value) {
    return value.Valid() ? value.Bytes().size() : value.ByteCount();
}

}  // namespace

bindContext ZembricaRows::makeBindContext() {
    return bindContext{con(), m_mapParameterDataTypes, m_bSendSIP, String(), m_deferredLobTokens};
}

std::vector<size_t> ZembricaRows::calculateBatchSegmentSizes(const ValueRows& batch) const {
    const uint64_t maxBody = con().m_params.M_uMaxMessageBodySize;
    std::vector<size_t> cuts{0};
    uint64_t segmentSize = 0;
    for (size_t nRow = 0; nRow < batch.rowCount(); ++nRow) {
        uint64_t rowSize = 0;
        for (const ZembricaValue& value : batch.row(nRow)) rowSize += segmentBytes(value);
        // A row that does not fit starts the next segment; a segment never starts empty (a
        // row larger than the body alone, just after a count cut, stays where it is).
        if (nRow > 0 && cuts.back() != nRow && maxBody < segmentSize + rowSize) {
            cuts.push_back(nRow);
            segmentSize = rowSize;
        } else {
            segmentSize += rowSize;
        }
        // At most 16383 rows counted from the segment's own start: counting from the start of
        // the batch would let a size cut just before a count cut leave 16384 rows behind it.
        if (nRow + 1 - cuts.back() == kMaxBatchSegmentRows) {
            cuts.push_back(nRow + 1);
            segmentSize = 0;
        }
    }
    if (cuts.back() != batch.rowCount()) cuts.push_back(batch.rowCount());
    return cuts;
}

Error ZembricaRows::executeBatch(const ValueRows& batch, const std::vector<bindMetadata>& metadata) {
    zembricaConnection& c = con();
    const std::vector<size_t> cuts = calculateBatchSegmentSizes(batch);
    const size_t rowCount = batch.rowCount();
    if (!m_batchStatementErrorMap) m_batchStatementErrorMap.emplace();
    auto& errorMap = *m_batchStatementErrorMap;
    auto markNotExecuted = [&](size_t first, size_t last) {  // 1-based statement numbers, inclusive
        for (size_t n = first; n <= last; ++n) {
            errorMap.try_emplace(static_cast<uint32_t>(n),
                                 batchStatementError{529, fmt::format("A failure occurred while executing a batch "
                                                                      "request. The statement {} was not executed and "
                                                                      "should be resubmitted.",
                                                                      n)});
        }
    };

    Error requestError;
    const size_t segments = cuts.size() - 1;
    for (size_t i = 0; i < segments; ++i) {
        m_uBatchSegmentStartRow = static_cast<uint32_t>(cuts[i]);
        const Error failed = executeSQLRequest(parameterRows(batch, cuts[i], cuts[i + 1]), true, &metadata);
        if (!failed) continue;
        if (c.hasDebugLog()) {
            debugLog("Batch request failed while executing segment {} of {} (m_bTryBurstLoad = {} isAnsiMode = {} & "
                     "m_bCommitRequest = {}).",
                     i + 1, segments, m_bTryBurstLoad, isAnsiMode(c), m_bCommitRequest);
        }
        if (isAnsiMode(c) || m_bCommitRequest) {
            if (!m_bTryBurstLoad) {
                requestError = c.makeDriverErrorCode(
                    failed, 528,
                    "A failure occurred while executing parameter sets {} through {} of a batch request. Details of "
                    "the failure can be found in the error string that is accessible using the escape functions "
                    "{{fn zembrica_nativesql}}{{fn zembrica_get_errors}}.",
                    cuts[i] + 1, cuts[i + 1]);
            }
            markNotExecuted(cuts[i] + 1, cuts[i + 1]);
            continue;
        }
        if (!m_bTryBurstLoad) {
            requestError = c.makeDriverErrorCode(
                failed, 528,
                "A failure occurred while executing parameter sets 1 through {} of a batch request.  Details of the "
                "failure can be found in the error string that is accessible using the escape functions "
                "{{fn zembrica_nativesql}}{{fn zembrica_get_errors}}.",
                rowCount);
        }
        markNotExecuted(1, rowCount);
        break;
    }

    storeBatchErrorList(rowCount);
    return requestError;
}

void ZembricaRows::storeBatchErrorList(size_t rowCount) {
    zembricaConnection& c = con();
    std::vector<std::string> errors;
    if (m_batchStatementErrorMap) {
        const auto& errorMap = *m_batchStatementErrorMap;
        for (const auto& [n, e] : errorMap) {
            if (n < 1 || n > rowCount) continue;
            if (e.m_uErrorCode == 529) {
                errors.push_back(c.makeDriverErrorCode(Error(), 529,
                                                       "Batch request failed to execute {} of {} batched statements. "
                                                       "Batched statement {} failed to execute because of Zembrica "
                                                       "SQL Driver error {}, {}",
                                                       errorMap.size(), rowCount, n, e.m_uErrorCode, e.m_sErrorMsg)
                                     .text());
            } else {
                errors.push_back(c.formatDatabaseError(Error(), e.m_uErrorCode,
                                                       fmt::format("Batch request failed to execute {} of {} batched "
                                                                   "statements. Batched statement {} failed to "
                                                                   "execute because of Zembrica Database error {}, {}",
                                                                   errorMap.size(), rowCount, n, e.m_uErrorCode,
                                                                   e.m_sErrorMsg))
                                     .text());
            }
        }
    }
    c.m_mapRequestToErrors[m_sNativeSQL] = std::move(errors);
}

Error ZembricaRows::openFileImporter() {
    zembricaConnection& c = con();
    if (m_sFieldQuote.empty()) m_sFieldQuote = c.m_params.M_sFieldQuote;
    if (m_sFieldSeparator.empty()) m_sFieldSeparator = c.m_params.M_sFieldSeparator;
    if (m_sFieldQuote == m_sFieldSeparator) {
        return c.makeDriverErrorCode(Error(), 550,
                                     "Different values must be specified for the field quote and field separator "
                                     "characters, but the same value {} was used",
                                     m_sFieldQuote);
    }
    Result<std::unique_ptr<fileImporter>> opened =
        newFileImporter(m_sCSVPathName, kFileImporterCSV, m_sFieldSeparator, m_sFieldQuote);
    if (!opened.ok()) {
        return c.makeDriverErrorCode(opened.error(), 542,
                                     "Escape function ZEMBRICA_READ_CSV specifies an inaccessible file {}",
                                     m_sCSVPathName);
    }
    m_fileImporter = std::move(opened.value());
    return Error();
}

Error ZembricaRows::importCSVFile() {
    zembricaConnection& c = con();
    const uint32_t maxSegmentSize = c.m_params.M_uMaxMessageBodySize;
    Error requestError;
    int64_t nStartRow = 1;
    // A segment is an ordinary request of many parameter sets, not a batch request: a row the
    // database refuses fails its whole segment, which the error of the request reports with the
    // segment's record numbers.
    for (;;) {
        compactFileSegment& segment = m_fileImporter->getCompactSegment(maxSegmentSize, false);
        if (c.hasDebugLog()) {
            debugLog("Reading bind values ({}): maxSegmentSize={}, nLastRecordProcessed={}, startRow={}, records "
                     "returned={}, readErr={}",
                     m_fileImporter->String(), maxSegmentSize, segment.nLastRecordProcessed, nStartRow,
                     segment.rows.rowCount(), segment.err.text());
        }
        if (segment.err && !segment.bParseError) {
            // The errors gathered so far are the cause of error 541, which prints them; chaining
            // them in front as well would report each of them twice.
            requestError = c.makeDriverErrorCode(requestError, 541, "Read error: {}", segment.err.text());
            break;
        }
        Error executeError;
        if (segment.rows.empty()) {
            if (!segment.err) break;
        } else {
            // The segment was read in compact form; the request is composed from typed values.
            ValueRows rows = segment.rows.toValueRows();
            bindContext bind = makeBindContext();
            Result<std::vector<bindMetadata>> metadata = validateImportedFileValues(bind, rows);
            if (!metadata.ok()) {
                requestError = c.chainErrors(requestError, metadata.error());
                break;
            }
            executeError = executeSQLRequest(parameterRows(rows, 0, rows.rowCount()), true, &metadata.value());
            // The database has taken what it wanted of this segment's long values; holding
            // them on would keep every segment's bytes until the end of the file.
            m_deferredLobTokens.release();
        }
        if (executeError || segment.err) {
            const Error errChain = chainError(executeError, segment.err);
            if (!isAnsiMode(c) && !m_bCommitRequest && executeError) {
                requestError = c.chainErrors(
                    requestError, c.makeDriverErrorCode(errChain, 528,
                                                        "A failure occurred while executing rows {} through {} and "
                                                        "the entire batch request failed.",
                                                        nStartRow, segment.nLastRecordProcessed));
                break;
            }
            if (!executeError) {
                requestError = c.chainErrors(
                    requestError, c.makeDriverErrorCode(errChain, 528,
                                                        "A failure occurred while reading rows {} through {} from a "
                                                        "batch file and one or more of these rows were not inserted. "
                                                        "Details of the failures can be found in this error message.",
                                                        nStartRow, segment.nLastRecordProcessed));
            } else {
                requestError = c.chainErrors(
                    requestError, c.makeDriverErrorCode(errChain, 528,
                                                        "A failure occurred while executing rows {} through {} of a "
                                                        "batch request and none of these rows were inserted.",
                                                        nStartRow, segment.nLastRecordProcessed));
            }
        }
        nStartRow = segment.nLastRecordProcessed + 1;
    }
    return requestError;
}

}  // namespace zembrica
