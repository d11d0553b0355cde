// Writing a request's result sets to CSV files instead of handing them to the caller: one
// file per result set (the export path, then the path numbered _1, _2, ...), each created with
// the result set's column names as its header and closed, with its failure reported, when the
// result set is written. A BurstExport data session writes into the exporter its manager set
// and leaves it open. Large objects behind CLOB, XML and JSON locators are written as their
// text, read with a request of their own; byte columns cannot be written and fail the export.
#include <algorithm>
#include <cctype>

#include "zembricasql/errors/datatypes.h"
#include "zembricasql/errors/log.h"
#include "zembricasql/errors/names.h"
#include "zembricasql/rows/ZembricaRows.h"
#include "zembricasql/wire/connection.h"
#include "zembricasql/wire/message.h"

namespace zembrica {

namespace {

constexpr int kWarningNoResultSetToExport = 547;

bool equalsNoCase(std::string_view text, std::string_view word) {
    return text.size() == word.size() &&
           std::equal(word.begin(), word.end(), text.begin(), [](char a, char b) {
               return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
           });
}

// A fetched value as the CSV writer takes it. Rows being exported hand out host values; the
// fake result set's unsigned numbers are written as their decimal text, as any integer is.
HostValue exportValue(const sqldriver::Value& value) {
    if (!value.has_value()) return std::monostate{};
    if (const auto* v = sqldriver::any_cast<std::string>(&value)) return *v;
    if (const auto* v = sqldriver::any_cast<ValueBytes>(&value)) return *v;
    if (const auto* v = sqldriver::any_cast<double>(&value)) return *v;
    if (const auto* v = sqldriver::any_cast<int64_t>(&value)) return *v;
    if (const auto* v = sqldriver::any_cast<int32_t>(&value)) return *v;
    if (const auto* v = sqldriver::any_cast<int16_t>(&value)) return *v;
    if (const auto* v = sqldriver::any_cast<int8_t>(&value)) return *v;
    if (const auto* v = sqldriver::any_cast<ZembricaValue>(&value)) return v->AsHostType();
    if (const auto* v = sqldriver::any_cast<uint64_t>(&value)) return std::to_string(*v);
    if (const auto* v = sqldriver::any_cast<uint32_t>(&value)) return std::to_string(*v);
    if (const auto* v = sqldriver::any_cast<uint16_t>(&value)) return std::to_string(*v);
    if (const auto* v = sqldriver::any_cast<uint8_t>(&value)) return std::to_string(*v);
    return hostValueText(value);
}

ZembricaValue locatorValue(uint16_t cookedType, ByteView locator) {
    switch (cookedType) {
        case typecode::kXmlLocator: return NewZembricaValueXmlLocator(ValueBytes(locator));
        case typecode::kJsonLocator: return NewZembricaValueJsonLocator(ValueBytes(locator));
        default: return NewZembricaValueClobLocator(ValueBytes(locator));
    }
}

}  // namespace

Error ZembricaRows::exportResultSet(bool bPartitionBurstExport, int64_t nResultSet) {
    zembricaConnection& c = con();
    if (!resultSetExpected(m_uActivityType) && !bPartitionBurstExport) {
        if (!(m_bFakeResultSets && m_nFakeState == 1)) return Error();
        // The statement's fake result set is written instead, saying why there is nothing else.
        m_uWarningCode = kWarningNoResultSetToExport;
        m_sWarningMsg = formatWarning("",
                                      "{}No result set was produced for statement {} (activity type '{}').\u00A0"
                                      "Cannot export results to file {}.",
                                      driverWarningTag(c.m_uSessionNumber, kWarningNoResultSetToExport),
                                      m_uStatementNumber, nameOf(ACTIVITY, m_uActivityType), m_sExportPathName);
    }
    const std::vector<std::string> columnNames = Columns();

    bool ownExporter = false;
    if (!m_fileExporter) {
        if (m_sFieldQuote.empty()) m_sFieldQuote = c.m_params.M_sFieldQuote;
        if (m_sFieldSeparator.empty()) m_sFieldSeparator = c.m_params.M_sFieldSeparator;
        if (m_sFieldQuote == m_sFieldSeparator) {
            return c.makeDriverErrorCode(Error(), 550,
                                         "Different values must be specified for the field quote and field separator "
                                         "characters, but the same value {} was used",
                                         m_sFieldQuote);
        }
        Result<std::unique_ptr<fileExporter>> created =
            createFileExporter(getExportFilePathName(m_sExportPathName, nResultSet - 1), columnNames,
                               m_sFieldSeparator, m_sFieldQuote);
        if (!created.ok()) return created.error();
        m_fileExporter = std::move(created.value());
        ownExporter = true;
    }

    Error err;
    std::vector<sqldriver::Value> row;
    std::vector<HostValue> record;
    for (int64_t recordNumber = 1;; ++recordNumber) {
        Result<bool> fetched = Next(row);
        if (!fetched.ok()) {
            err = fetched.error();
            break;
        }
        if (!fetched.value()) break;
        record.clear();
        for (const sqldriver::Value& value : row) record.push_back(exportValue(value));
        if (Error failed = m_fileExporter->exportRecord(record, recordNumber, false)) {
            err = failed;
            break;
        }
    }

    // The file is complete only once its buffer is flushed and the file closed, so a failure
    // there fails the export as well.
    if (ownExporter) {
        Error closed = m_fileExporter->close();
        m_fileExporter.reset();
        err = chainError(err, closed);
    }
    return err;
}

Error ZembricaRows::exportResultSets() {
    if (equalsNoCase(con().m_params.M_sPartition, "EXPORT")) return exportResultSet(true, 0);
    int64_t nResultSet = 0;
    for (;;) {
        if (resultSetExpected(m_uActivityType) || (m_bFakeResultSets && m_nFakeState == 1)) ++nResultSet;
        if (Error failed = exportResultSet(false, nResultSet)) return failed;
        Error next = NextResultSet();
        if (sqldriver::isEndOfRows(next)) return Error();
        if (next) return next;
    }
}

std::pair<std::string, Error> ZembricaRows::fetchClobForExport(ByteView locator, uint16_t cookedType, size_t column) {
    zembricaConnection& c = con();
    if (c.hasDebugLog()) {
        debugLog("fetchClobForExport: column={} uCookedDataType={} locator bytes={}", column + 1, cookedType,
                 locator.size());
    }
    const std::vector<sqldriver::NamedValue> args{{1, sqldriver::Value(locatorValue(cookedType, locator))}};
    RowsOutcome outcome = newZembricaRows(zembricaStatementRecord{&c, "SELECT ?", nullptr}, Context::background(),
                                          args, true);
    if (outcome.error) return {std::string(), outcome.error};

    std::vector<sqldriver::Value> slot(1);
    Result<bool> fetched = outcome.rows->Next(slot);
    std::string text;
    Error err;
    if (!fetched.ok()) {
        err = fetched.error();
    } else if (fetched.value() && !slot.empty() && slot.front().has_value()) {
        text = hostValueText(slot.front());
    }
    // Each cell's request is closed at once: left open, every exported cell would hold a rows
    // object and a spool on the database until the session ends.
    err = chainError(err, outcome.rows->Close());
    return {std::move(text), std::move(err)};
}

// The checks of a present column while the rows are written to a CSV file, and the text that
// takes the place of a large-object locator. Called by the record decoder.
Error ZembricaRows::exportColumn(size_t column, ByteView bytes, sqldriver::Value& dest, Error& lobError) {
    const columnMetadata& m = m_aColumnMetadata[column];
    const uint16_t cooked = m.M_uCookedDataType;
    const bool csv = m_nFileExporterType == kFileExporterCSV;
    const bool bytesAlways = cooked == typecode::kBlob || cooked == typecode::kByte;
    const bool bytesWhileWriting =
        cooked == typecode::kBlobLocator || cooked == typecode::kVarbyte || cooked == typecode::kLongVarbyte;
    if (csv && (bytesAlways || (bytesWhileWriting && m_fileExporter))) {
        return con().makeDriverErrorCode(Error(), 546,
                                         "Cannot export result set to file {} because a data type of {} ({}) in "
                                         "column {} of the selected table {}.{} is not supported for CSV exports.",
                                         m_sExportPathName, m.M_sTypeName, cooked, column + 1, m.M_sDatabaseName,
                                         m.M_sObjectName);
    }
    if (m_fileExporter && (cooked == typecode::kClobLocator || cooked == typecode::kXmlLocator ||
                           cooked == typecode::kJsonLocator)) {
        auto [text, failed] = fetchClobForExport(bytes, cooked, column);
        dest = std::move(text);
        if (failed) lobError = std::move(failed);
    }
    return Error();
}

}  // namespace zembrica
