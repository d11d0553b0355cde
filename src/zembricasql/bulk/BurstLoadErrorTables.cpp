// The two error tables of a BurstLoad: waiting for and reading error table 1 after an
// execution that inserted fewer rows than it sent, reading error table 2 when a load ends or is
// aborted, turning every error row into an error text kept for ZEMBRICA_GET_ERRORS, and
// dropping the tables with retries of a DDL statement that fails with a retryable error.
#include <algorithm>
#include <array>

#include "zembricasql/bulk/BurstLoadManagerBase.h"
#include "zembricasql/bulk/bulk_sessions.h"
#include "zembricasql/bulk/burstload_error_rows.h"
#include "zembricasql/errors/datatypes.h"
#include "zembricasql/errors/log.h"
#include "zembricasql/wire/message.h"

namespace zembrica {

namespace {

// Error code that retryExecuteCreateOrDrop answers with a pause and another attempt; any other
// failure ends the retries at once.
constexpr int64_t kRetryableDdl = 2631;
// Error code that executeCreateOrDrop turns into success, so a DDL failing with it leaves no
// error.
constexpr int64_t kTableMissing = 3807;
// Up to five DDL attempts. Each retryable failure is followed by a pause of kDdlPause, taken
// through m_sleep.
constexpr int kDdlAttempts = 5;
constexpr std::chrono::seconds kDdlPause{5};
// Cap on what errorTable2DataText shows of one column value: bytes for a byte value, characters
// for text.
constexpr size_t kShownBytes = 64000;
// The largest 32-bit signed value, used as the most error table 2 rows that one read turns into
// error texts.
constexpr int64_t kMaxErrorTable2Rows = 2147483647;

// Formats the low 32 bits of a row number as eight hex digits in a byte literal, the form compared
// against the four RowNumber bytes: row 26 gives '0000001a'xb, and 0x100000005 gives '00000005'xb.
std::string rowKeyConstant(uint64_t rowNumber) { return fmt::format("'{:08x}'xb", rowNumber & 0xFFFFFFFFu); }

// The bytes of a byte value: a present typed value whose type name ends with BYTE, or plain bytes.
std::optional<std::span<const uint8_t>> byteValue(const sqldriver::Value& value) {
    // A typed value decides on its own. A NULL typed value, or one whose type is not a BYTE type,
    // is never read as plain bytes further down.
    if (const auto* typed = sqldriver::any_cast<ZembricaValue>(&value)) {
        const std::string_view name = dataTypeInfo(typed->CookedDataType()).sqlTypeName;
        // The suffix test accepts any type name ending in BYTE, so both BYTE and VARBYTE names
        // qualify.
        if (typed->Valid() && name.size() >= 4 && name.substr(name.size() - 4) == "BYTE") return typed->Bytes();
        return std::nullopt;
    }
    // Untyped values count as bytes when they hold either byte container. Anything else, including
    // an empty value, is not bytes.
    if (const auto* bytes = sqldriver::any_cast<ValueBytes>(&value)) return bytes->span();
    if (const auto* bytes = sqldriver::any_cast<std::vector<uint8_t>>(&value)) return std::span<const uint8_t>(*bytes);
    return std::nullopt;
}

// A typed value is present when it is valid (not NULL). An untyped one is present when the
// container holds anything.
bool isPresent(const sqldriver::Value& value) {
    if (const auto* typed = sqldriver::any_cast<ZembricaValue>(&value)) return typed->Valid();
    return value.has_value();
}

}  // namespace

// --- Row readers ------------------------------------------------------------------------------

std::optional<int64_t> errorTableInteger(const sqldriver::Value& value) {
    // Signed integers of 8 to 64 bits are widened to int64_t. Unsigned, floating and text values
    // give nullopt, which callers report as "not an integer".
    if (const auto* typed = sqldriver::any_cast<ZembricaValue>(&value)) {
        const HostValue host = typed->AsHostType();
        if (const auto* v = std::get_if<int64_t>(&host)) return *v;
        if (const auto* v = std::get_if<int32_t>(&host)) return *v;
        if (const auto* v = std::get_if<int16_t>(&host)) return *v;
        if (const auto* v = std::get_if<int8_t>(&host)) return *v;
        return std::nullopt;
    }
    // The same widening for untyped values.
    if (const auto* v = sqldriver::any_cast<int64_t>(&value)) return *v;
    if (const auto* v = sqldriver::any_cast<int32_t>(&value)) return *v;
    if (const auto* v = sqldriver::any_cast<int16_t>(&value)) return *v;
    if (const auto* v = sqldriver::any_cast<int8_t>(&value)) return *v;
    return std::nullopt;
}

// The queries cast RowNumber to BYTE(4), so anything other than exactly four bytes is refused.
std::optional<uint32_t> errorTableRowKey(const sqldriver::Value& value) {
    std::optional<std::span<const uint8_t>> bytes = byteValue(value);
    if (!bytes || bytes->size() != 4) return std::nullopt;
    // Read big-endian: the bytes 00 00 01 02 give 258.
    return uint32_t{(*bytes)[0]} << 24 | uint32_t{(*bytes)[1]} << 16 | uint32_t{(*bytes)[2]} << 8 | (*bytes)[3];
}

// NULL and empty values give an empty text, so a NULL column prints as "name=" with nothing after
// it.
std::string errorTableText(const sqldriver::Value& value) {
    if (const auto* typed = sqldriver::any_cast<ZembricaValue>(&value)) return typed->Valid() ? typed->String() : "";
    if (!value.has_value()) return std::string();
    return hostValueText(value);
}

// The columns must come in the order the table 1 select lists them: ErrorCode, ErrorFieldName,
// RowNumber.
Result<errorTable1Row> readErrorTable1Row(std::span<const sqldriver::Value> values) {
    if (values.size() != 3) return formatError(Error(), "An error table row has {} columns instead of 3", values.size());
    errorTable1Row row;
    const std::optional<int64_t> code = errorTableInteger(values[0]);
    if (!code) return formatError(Error(), "The ErrorCode of an error table row is not an integer");
    row.errorCode = *code;
    // A NULL field name counts as "F_", so that the name after the prefix is empty.
    std::string field = isPresent(values[1]) ? errorTableText(values[1]) : std::string("F_");
    // Dropping the first two characters undoes the F_ prefix that usingFieldName gives USING
    // fields: "F_Price" becomes the quoted "Price". A name shorter than two characters becomes an
    // empty quoted name.
    row.fieldName = doubleQuote(field.size() >= 2 ? std::string_view(field).substr(2) : std::string_view());
    const std::optional<uint32_t> key = errorTableRowKey(values[2]);
    if (!key) return formatError(Error(), "The RowNumber of an error table row is not 4 bytes");
    row.rowNumber = *key;
    return row;
}

// Each line is written into a small buffer digit by digit: a dump of 64000 bytes has 4000
// lines, and formatting every byte on its own made a dump cost as much as the rest of reading
// an error row many times over.
std::string canonicalHexDump(std::span<const uint8_t> bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    // A full line is 79 characters: 8 offset digits, 2 spaces, 16 groups of two digits and a
    // space, one extra space after the eighth group, a space, then 16 characters between two bars
    // and a newline. A 20-byte dump reserves 158.
    out.reserve((bytes.size() + 15) / 16 * 79);
    // 96 characters hold the longest possible line, one with a 16-digit offset, which is 87
    // characters.
    std::array<char, 96> line{};
    for (size_t offset = 0; offset < bytes.size(); offset += 16) {
        // Only the last line can be short: for 20 bytes the second line starts at offset 00000010
        // with n = 4.
        const size_t n = std::min<size_t>(16, bytes.size() - offset);
        char* p = line.data();
        // The offset in at least eight digits, more only past 4 GiB.
        int digits = 8;
        while (digits < 16 && (static_cast<uint64_t>(offset) >> (4 * digits)) != 0) ++digits;
        // Digits are written most significant first, so offset 16 prints as 00000010.
        for (int d = digits - 1; d >= 0; --d) *p++ = kDigits[(static_cast<uint64_t>(offset) >> (4 * d)) & 0xF];
        *p++ = ' ';
        *p++ = ' ';
        // Missing bytes on a short line are padded with spaces, so the character column still
        // lines up.
        for (size_t j = 0; j < 16; ++j) {
            if (j < n) {
                const uint8_t b = bytes[offset + j];
                *p++ = kDigits[b >> 4];
                *p++ = kDigits[b & 0xF];
            } else {
                *p++ = ' ';
                *p++ = ' ';
            }
            *p++ = ' ';
            // The extra space after the eighth byte splits the sixteen bytes into two groups of
            // eight.
            if (j == 7) *p++ = ' ';
        }
        *p++ = ' ';
        *p++ = '|';
        // Only the n real bytes appear between the bars. Printable ASCII 32 to 126 shows as
        // itself; every other byte shows as a dot.
        for (size_t j = 0; j < n; ++j) {
            const uint8_t b = bytes[offset + j];
            *p++ = (b >= 32 && b <= 126) ? static_cast<char>(b) : '.';
        }
        *p++ = '|';
        *p++ = '\n';
        out.append(line.data(), static_cast<size_t>(p - line.data()));
    }
    return out;
}

// Column names are matched to values by position. A value beyond the end of the names gets an
// empty name.
std::string errorTable2DataText(std::span<const std::string> names, std::span<const sqldriver::Value> values) {
    std::string out;
    bool afterDump = false;
    for (size_t i = 0; i < values.size(); ++i) {
        // A dump already ends with a newline, so the value after a dump is not preceded by another
        // one.
        if (!afterDump) out += '\n';
        const std::string name = i < names.size() ? names[i] : std::string();
        // A byte value becomes a header line plus a hex dump of at most kShownBytes bytes. The
        // header gives the full and the shown length: a 70000-byte value shows 64000.
        if (std::optional<std::span<const uint8_t>> bytes = byteValue(values[i])) {
            const size_t shown = std::min(bytes->size(), kShownBytes);
            out += fmt::format("{}: byte array length={} bytes, dump length={} bytes\n", name, bytes->size(), shown);
            out += canonicalHexDump(bytes->first(shown));
            afterDump = true;
            continue;
        }
        afterDump = false;
        const std::string text = errorTableText(values[i]);
        const size_t shown = std::min(text.size(), kShownBytes);
        out += name + "=" + text.substr(0, shown);
        // The truncation note appears only for a present value longer than kShownBytes. Shorter
        // text is shown whole, with no note.
        if (isPresent(values[i]) && shown > 0 && text.size() > kShownBytes) {
            out += fmt::format(" (only showing string length {} of {})", kShownBytes, text.size());
        }
    }
    return out;
}

// --- Error tables -----------------------------------------------------------------------------

void burstLoadManagerBase::storeErrors(std::vector<std::string> texts) {
    // Errors are kept per SQL text in the application connection's map. operator[] creates the
    // list on first use, and the new texts go after any already there.
    std::vector<std::string>& list = m_appCon->m_mapRequestToErrors[m_sNativeSQL];
    list.insert(list.end(), std::make_move_iterator(texts.begin()), std::make_move_iterator(texts.end()));
}

Error burstLoadManagerBase::verifyBurstLoadErrorTable1RowCount(uint64_t expected, uint64_t firstRowNumber) {
    TraceScope trace(logMask(), "BurstLoadManager.verifyBurstLoadErrorTable1RowCount {} expected={} first={}", String(),
                     expected, firstRowNumber);
    // The last four bytes of DataParcel hold the RowNumber field. Filtering from firstRowNumber on
    // counts only the rows this execution numbered, not those of earlier executions of the same
    // load.
    const std::string query = "LOCKING " + m_sTableNameErr1 + " FOR ACCESS " + "SELECT CAST(COUNT(*) AS BIGINT) FROM " +
                              m_sTableNameErr1 +
                              " WHERE CAST(SUBSTRING(DataParcel FROM BYTES(DataParcel) - 3 FOR 4) AS BYTE(4)) >= " +
                              rowKeyConstant(firstRowNumber);
    int64_t obtained = 0;
    // Polls up to m_uErrorQueryCount times, m_uErrorQueryInterval milliseconds apart, and stops as
    // soon as the count equals expected. With a query count of zero no query runs, and obtained
    // stays 0.
    for (uint32_t attempt = 1; static_cast<uint64_t>(obtained) != expected && attempt <= m_uErrorQueryCount; ++attempt) {
        if (attempt > 1) m_sleep(std::chrono::milliseconds(m_uErrorQueryInterval));
        if (hasDebugLog(logMask())) {
            debugLog("BurstLoadManager.verifyBurstLoadErrorTable1RowCount m_sTableNameErr1={} uAttempt={}",
                     m_sTableNameErr1, attempt);
        }
        // This query and the table 1 select run on the query session m_zembCon, not on the control
        // session. A failing query ends the polling at once, with no further attempt.
        Result<std::unique_ptr<zembricaRowsObject>> rows = queryOnSession(*m_zembCon, m_ctx, query);
        if (!rows.ok()) return rows.error();
        std::vector<sqldriver::Value> values;
        for (;;) {
            Result<bool> next = rows.value()->Next(values);
            if (!next.ok()) return m_appCon->chainErrors(next.error(), rows.value()->Close());
            if (!next.value()) break;
            // A row that is empty or not an integer ends the method with an error, after the rows
            // are closed. If there are several rows, the last one counts.
            const std::optional<int64_t> count = values.empty() ? std::nullopt : errorTableInteger(values[0]);
            if (!count) {
                return m_appCon->chainErrors(m_zembCon->makeDriverError(Error(), "The row count of BurstLoad error "
                                                                                 "table {} is not an integer",
                                                                        m_sTableNameErr1),
                                             rows.value()->Close());
            }
            obtained = *count;
        }
        if (Error closed = rows.value()->Close()) return closed;
    }
    // A count still off after the last attempt, whether higher or lower, becomes error 517.
    if (static_cast<uint64_t>(obtained) != expected) {
        return m_zembCon->makeDriverErrorCode(Error(), 517,
                                              "Expected row count {} but obtained row count {} from BurstLoad error "
                                              "table {}",
                                              expected, obtained, m_sTableNameErr1);
    }
    return Error();
}

Error burstLoadManagerBase::selectBurstLoadErrorTable1Rows(uint64_t rowsToSend, uint64_t rowsInserted,
                                                           uint64_t firstRowNumber) {
    TraceScope trace(logMask(), "BurstLoadManager.selectBurstLoadErrorTable1Rows {} first={}", String(), firstRowNumber);
    // Rows are ordered by RowNumber, so the texts follow row order. The same firstRowNumber filter
    // as in the count keeps the rejects of earlier executions out.
    const std::string query =
        "LOCKING " + m_sTableNameErr1 + " FOR ACCESS" + " SELECT ErrorCode" + ", ErrorFieldName" +
        ", CAST(SUBSTRING(DataParcel FROM BYTES(DataParcel) - 3 FOR 4) AS BYTE(4)) AS RowNumber" + " FROM " +
        m_sTableNameErr1 + " WHERE RowNumber >= " + rowKeyConstant(firstRowNumber) + " ORDER BY RowNumber";
    Result<std::unique_ptr<zembricaRowsObject>> rows = queryOnSession(*m_zembCon, m_ctx, query);
    if (!rows.ok()) return rows.error();
    std::vector<std::string> texts;
    std::vector<sqldriver::Value> values;
    for (;;) {
        Result<bool> next = rows.value()->Next(values);
        if (!next.ok()) return m_appCon->chainErrors(next.error(), rows.value()->Close());
        if (!next.value()) break;
        Result<errorTable1Row> row = readErrorTable1Row(values);
        if (!row.ok()) return m_appCon->chainErrors(row.error(), rows.value()->Close());
        const errorTable1Row& r = row.value();
        // The row's place within this execution: firstRowNumber 101 and RowNumber 103 give
        // position 2, reported as batched row 3.
        const int64_t position = int64_t{r.rowNumber} - static_cast<int64_t>(firstRowNumber);
        const std::string where = m_sTableName + "." + r.fieldName;
        // The failed count clamps at zero: 10 sent and 7 inserted give "3 of 10", and more
        // inserted than sent would give 0.
        const std::string message =
            m_bBatchInsert
                ? fmt::format("BurstLoad failed to insert {} of {} batched rows. Batched row {} failed to insert "
                              "because of Zembrica Database error {} in {}",
                              rowsToSend - std::min(rowsInserted, rowsToSend), rowsToSend, position + 1, r.errorCode,
                              where)
                : fmt::format("BurstLoad failed to insert row because of Zembrica Database error {} in {}", r.errorCode,
                              where);
        // The error code is narrowed to 16 bits for the database error text.
        texts.push_back(m_zembCon->formatDatabaseError(Error(), static_cast<uint16_t>(r.errorCode), message).text());
    }
    if (Error closed = rows.value()->Close()) return closed;
    // Replaces the list for this SQL text, so errors of an earlier execution are not carried over.
    // Error table 2 rows are appended to it later.
    m_appCon->m_mapRequestToErrors[m_sNativeSQL] = std::move(texts);
    return Error();
}

Result<int64_t> burstLoadManagerBase::getBurstLoadErrorTable2RowCount() {
    const std::string query =
        "LOCKING " + m_sTableNameErr2 + " FOR ACCESS SELECT CAST(COUNT(*) AS BIGINT) FROM " + m_sTableNameErr2;
    // Error table 2 is counted and read on the control session.
    Result<std::unique_ptr<zembricaRowsObject>> rows = queryOnSession(*m_controlSession, m_ctx, query);
    if (!rows.ok()) return rows.error();
    int64_t count = 0;
    std::vector<sqldriver::Value> values;
    for (;;) {
        Result<bool> next = rows.value()->Next(values);
        if (!next.ok()) return m_appCon->chainErrors(next.error(), rows.value()->Close());
        if (!next.value()) break;
        // As for table 1: an empty or non-integer count row is an error, and of several rows the
        // last one counts.
        const std::optional<int64_t> v = values.empty() ? std::nullopt : errorTableInteger(values[0]);
        if (!v) {
            return m_appCon->chainErrors(m_controlSession->makeDriverError(Error(), "The row count of BurstLoad error "
                                                                                    "table {} is not an integer",
                                                                           m_sTableNameErr2),
                                         rows.value()->Close());
        }
        count = *v;
    }
    if (Error closed = rows.value()->Close()) return closed;
    return count;
}

Error burstLoadManagerBase::selectBurstLoadErrorTable2() {
    TraceScope trace(logMask(), "BurstLoadManager.selectBurstLoadErrorTable2 {}", String());
    Result<int64_t> count = getBurstLoadErrorTable2RowCount();
    if (!count.ok()) return count.error();
    // Rows are selected only for a positive count, so an empty table adds no errors.
    if (count.value() > 0) return selectBurstLoadErrorTable2Rows(count.value());
    return Error();
}

Error burstLoadManagerBase::selectBurstLoadErrorTable2Rows(int64_t rowCount) {
    TraceScope trace(logMask(), "BurstLoadManager.selectBurstLoadErrorTable2Rows {} count={}", String(), rowCount);
    Result<std::unique_ptr<zembricaRowsObject>> rows =
        queryOnSession(*m_controlSession, m_ctx, "LOCKING " + m_sTableNameErr2 + " FOR ACCESS SELECT * FROM " + m_sTableNameErr2);
    if (!rows.ok()) return rows.error();
    const std::vector<std::string> names = rows.value()->Columns();
    std::vector<std::string> texts;
    std::vector<sqldriver::Value> values;
    // Every row becomes error 519, naming its 1-based number and its columns. Each text quotes the
    // count taken before this select.
    for (int64_t number = 1; number <= kMaxErrorTable2Rows; ++number) {
        Result<bool> next = rows.value()->Next(values);
        if (!next.ok()) return m_appCon->chainErrors(next.error(), rows.value()->Close());
        if (!next.value()) break;
        texts.push_back(m_controlSession
                            ->makeDriverErrorCode(Error(), 519,
                                                  "A row count of {} was found in BurstLoad table {}. A row count of 0 "
                                                  "was expected. Row {} has Unique Primary Index violation for data: {}",
                                                  rowCount, m_sTableNameErr2, number, errorTable2DataText(names, values))
                            .text());
    }
    if (Error closed = rows.value()->Close()) return closed;
    // Added to the rows error table 1 reported for the last execution instead of replacing them.
    storeErrors(std::move(texts));
    return Error();
}

Error burstLoadManagerBase::retryExecuteCreateOrDrop(zembricaConnection& session, const std::string& ddl) {
    Error last;
    for (int attempt = 1; attempt <= kDdlAttempts; ++attempt) {
        Result<uint64_t> r = exec(session, ddl);
        if (r.ok()) return Error();
        last = r.error();
        // Only kRetryableDdl is retried; any other error is returned at once, without a pause.
        if (session.getErrorCode(last) != kRetryableDdl) return last;
        if (hasDebugLog(logMask())) {
            debugLog("BurstLoadManager.retryExecuteCreateOrDrop ddl={} is ignoring retryable error {}. Now sleeping for "
                     "5 seconds to allow error condition to clear...",
                     ddl, kRetryableDdl);
        }
        m_sleep(kDdlPause);
    }
    return last;
}

Error burstLoadManagerBase::executeCreateOrDrop(zembricaConnection& session, const std::string& ddl) {
    Error err = retryExecuteCreateOrDrop(session, ddl);
    // kTableMissing counts as success here. Any other error is returned, including kRetryableDdl
    // after the last attempt.
    if (err && session.getErrorCode(err) == kTableMissing) return Error();
    return err;
}

Error burstLoadManagerBase::dropBurstLoadErrorTables() {
    TraceScope trace(logMask(), "BurstLoadManager.dropBurstLoadErrorTables {}", String());
    // Both drops run: a failure of the first would otherwise leave the second table behind.
    Error err = executeCreateOrDrop(*m_controlSession, "DROP TABLE " + m_sTableNameErr1);
    // The errors of both drops are chained into one.
    return m_appCon->chainErrors(err, executeCreateOrDrop(*m_controlSession, "DROP TABLE " + m_sTableNameErr2));
}

}  // namespace zembrica
