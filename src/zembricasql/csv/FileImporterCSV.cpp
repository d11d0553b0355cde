#include "zembricasql/csv/FileImporterCSV.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "zembricasql/csv/csv_text.h"

namespace zembrica {

fileImporterCSV::fileImporterCSV(std::unique_ptr<byteSource> source, fileImporterBase* base, std::string fileName,
                                 std::string_view separator, std::string_view quote, fileImportLimits limits)
    : m_source(std::move(source)),
      m_base(base),
      m_sFileName(std::move(fileName)),
      m_limits(limits),
      m_buffer(kReadBufferBytes) {
    std::tie(m_sFieldSeparator, m_rFieldSeparator) = firstCharacter(separator);
    std::tie(m_sFieldQuote, m_rFieldQuote) = firstCharacter(quote);
}

std::unique_ptr<fileImporterCSV> newFileImporterCSV(std::unique_ptr<fileImporterBase> base,
                                                    std::string_view separator, std::string_view quote,
                                                    fileImportLimits limits) {
    fileImporterBase* file = base.get();
    std::string name = file->m_sFileName;
    return std::make_unique<fileImporterCSV>(std::move(base), file, std::move(name), separator, quote, limits);
}

Error fileImporterCSV::close() { return m_base != nullptr ? m_base->close() : Error(); }

std::string fileImporterCSV::String() const {
    const std::string base = m_base != nullptr ? m_base->String()
                                               : fmt::format("fileImporterBase(m_sFileName={} m_bBurstloading={})",
                                                             m_sFileName, m_bBurstloading);
    return fmt::format(
        "fileImporterCSV: {} m_rFieldSeparator={} m_rFieldQuote={} m_nSegmentNumber={} m_RecNumber={} "
        "m_nErrorCount={} m_errChain={}",
        base, static_cast<uint32_t>(m_rFieldSeparator), static_cast<uint32_t>(m_rFieldQuote), m_nSegmentNumber,
        m_nRecordNumber, m_nErrorCount, m_errChain);
}

size_t fileImporterCSV::find(std::string_view what, size_t from, size_t to) const {
    const char* data = m_abyLine.data();
    while (from < to) {
        const void* hit = std::memchr(data + from, what[0], to - from);
        if (hit == nullptr) return std::string::npos;
        const size_t at = static_cast<size_t>(static_cast<const char*>(hit) - data);
        if (what.size() == 1 || (to - at >= what.size() && std::memcmp(data + at, what.data(), what.size()) == 0)) {
            return at;
        }
        from = at + 1;
    }
    return std::string::npos;
}

bool fileImporterCSV::isEndOfLine(size_t position) const {
    while (position < m_abyLine.size() && m_abyLine[position] == '\r') ++position;
    return position < m_abyLine.size() && m_abyLine[position] == '\n';
}

size_t fileImporterCSV::lengthOfNewLine() const {
    if (m_abyLine.empty() || m_abyLine.back() != '\n') return 0;
    size_t length = 1;
    while (length < m_abyLine.size() && m_abyLine[m_abyLine.size() - 1 - length] == '\r') ++length;
    return length;
}

Error fileImporterCSV::readLine(bool append, bool& endOfFile) {
    if (!append) {
        // A huge record leaves a huge buffer behind; give it back once the record is done.
        if (m_abyLine.capacity() > (1u << 20)) m_abyLine = std::string();
        m_abyLine.clear();
    }
    endOfFile = false;
    const size_t before = m_abyLine.size();
    for (;;) {
        if (m_nBufferStart == m_nBufferEnd) {
            if (m_bSourceDone) {
                endOfFile = true;
                break;
            }
            Result<size_t> count = m_source->read(m_buffer);
            if (!count.ok()) return count.error();
            if (count.value() == 0) {
                m_bSourceDone = true;
                endOfFile = true;
                break;
            }
            m_nBufferStart = 0;
            m_nBufferEnd = count.value();
        }
        const uint8_t* start = m_buffer.data() + m_nBufferStart;
        const size_t available = m_nBufferEnd - m_nBufferStart;
        const void* lineFeed = std::memchr(start, '\n', available);
        const size_t take =
            lineFeed != nullptr ? static_cast<size_t>(static_cast<const uint8_t*>(lineFeed) - start) + 1 : available;
        if (m_abyLine.size() + take > m_limits.maxRecordBytes) {
            return Error::fromText(fmt::format(
                "record {} starting on line {} is longer than the limit of {} bytes; a quoted field may lack its "
                "closing quote",
                append ? m_nRecordNumber : m_nRecordNumber + 1, append ? m_nRecordStartLine : m_nLineNumber + 1,
                m_limits.maxRecordBytes));
        }
        m_abyLine.append(reinterpret_cast<const char*>(start), take);
        m_nBufferStart += take;
        if (lineFeed != nullptr) break;
    }
    if (m_abyLine.size() > before) ++m_nLineNumber;
    m_nColumnNumber = -1;
    return Error();
}

Error fileImporterCSV::parseError(std::string_view message) {
    ++m_nErrorCount;
    return Error::fromText(fmt::format("parse error in record {}; line {}: {}", m_nRecordNumber, m_nLineNumber, message));
}

void fileImporterCSV::appendField(ValueRows& rows, record& out, std::string_view bytes, bool present) {
    ++out.fieldCount;
    if (!present) {
        rows.pushValue(NewZembricaNullVarchar());
        return;
    }
    const std::span<const uint8_t> field(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    if (bytes.size() <= ValueBytes::kInlineCapacity || bytes.size() > kArenaBytes / 4) {
        rows.pushValue(newZembricaValue(typecode::kVarchar, 0, ValueBytes(field)));
    } else {
        if (!m_arena || kArenaBytes - m_nArenaUsed < bytes.size()) {
            m_arena = std::make_shared_for_overwrite<uint8_t[]>(kArenaBytes);
            m_nArenaUsed = 0;
        }
        uint8_t* copy = m_arena.get() + m_nArenaUsed;
        std::memcpy(copy, bytes.data(), bytes.size());
        m_nArenaUsed += bytes.size();
        rows.pushValue(
            newZembricaValue(typecode::kVarchar, 0, ValueBytes(m_arena, std::span<const uint8_t>(copy, bytes.size()))));
    }
    if (bytes.size() > kDeferredFieldThreshold && !m_bBurstloading) {
        out.byteCount += kDeferredTokenBytes;
        out.deferredBytes += bytes.size();
    } else {
        out.byteCount += bytes.size();
    }
}

fileImporterCSV::recordStatus fileImporterCSV::processRecord(ValueRows& rows, record& out, Error& err,
                                                            bool& endOfFile) {
    out.fieldCount = 0;
    out.byteCount = 0;
    out.deferredBytes = 0;

    // Skip blank lines: nothing but CRs before the LF.
    for (;;) {
        err = readLine(false, endOfFile);
        if (err) return recordStatus::readError;
        if (m_abyLine.empty()) return recordStatus::endOfFile;
        const size_t newLine = lengthOfNewLine();
        if (newLine == 0 || newLine != m_abyLine.size()) break;
    }
    ++m_nRecordNumber;
    m_nRecordStartLine = m_nLineNumber;

    const std::string_view quote = m_sFieldQuote;
    const std::string_view separator = m_sFieldSeparator;
    size_t position = 0;
    while (position < m_abyLine.size()) {
        if (!startsWith(position, quote)) {
            // Unquoted: up to the next separator, else up to the line end.
            const size_t contentEnd = std::max(position, m_abyLine.size() - lengthOfNewLine());
            const size_t found = find(separator, position, contentEnd);
            const size_t fieldEnd = found == std::string::npos ? contentEnd : found;
            if (find(quote, position, fieldEnd) != std::string::npos) {
                err = parseError(fmt::format("bare quote ({}) in non-quoted-field", quote));
                return recordStatus::parseError;
            }
            appendField(rows, out, std::string_view(m_abyLine).substr(position, fieldEnd - position), fieldEnd > position);
            position = found == std::string::npos ? m_abyLine.size() : found + separator.size();
            continue;
        }

        // Quoted: pieces up to each doubled quote, then up to the closing quote. When no quote
        // follows, the next line is appended and only the new bytes are searched.
        position += quote.size();
        m_field.clear();
        size_t searchFrom = position;
        for (;;) {
            const size_t at = find(quote, searchFrom, m_abyLine.size());
            if (at == std::string::npos) {
                if (endOfFile) {
                    err = parseError(fmt::format("extraneous quote ({}) in field", quote));
                    return recordStatus::parseError;
                }
                searchFrom = m_abyLine.size();
                err = readLine(true, endOfFile);
                if (err) return recordStatus::readError;
                continue;
            }
            const size_t after = at + quote.size();
            if (startsWith(after, quote)) {
                m_field.append(m_abyLine, position, after - position);
                position = after + quote.size();
                searchFrom = position;
                continue;
            }
            if (startsWith(after, separator)) {
                m_field.append(m_abyLine, position, at - position);
                appendField(rows, out, m_field, true);
                position = after + separator.size();
                break;
            }
            if (after == m_abyLine.size() || isEndOfLine(after)) {
                m_field.append(m_abyLine, position, at - position);
                appendField(rows, out, m_field, true);
                position = m_abyLine.size();
                break;
            }
            err = parseError(fmt::format("extraneous quote ({}) in field", quote));
            return recordStatus::parseError;
        }
    }

    if (m_nFieldsPerRecord != 0 && out.fieldCount != m_nFieldsPerRecord) {
        m_nColumnNumber = 0;
        err = parseError(fmt::format("wrong number of fields in record, expected value is {} actual value is {}",
                                     m_nFieldsPerRecord, out.fieldCount));
        return recordStatus::parseError;
    }
    if (m_nFieldsPerRecord == 0) m_nFieldsPerRecord = out.fieldCount;
    err = Error();
    return recordStatus::ok;
}

fileSegment fileImporterCSV::getBatchSegment(uint32_t maxByteCount, bool burstloading) {
    fileSegment segment;
    if (m_errFatal) {
        segment.err = m_errFatal;
        return segment;
    }
    m_nErrorCount = 0;
    ++m_nSegmentNumber;
    m_bBurstloading = burstloading;
    ValueRows& rows = segment.rows;
    // Room for as many values as the last segment had, so that the values are not moved again
    // and again while the segment grows.
    rows.reserveValues(m_nValuesHint);
    uint64_t total = 0;
    uint64_t deferred = 0;
    // The first record of segment 1 is the header: its bytes count towards the segment, its
    // values are not handed out.
    bool headerPending = m_nSegmentNumber == 1;

    if (m_bHaveLastRecord) {
        for (ZembricaValue& value : m_aoLastRecord.fields) rows.pushValue(std::move(value));
        rows.commitRow();
        total = m_aoLastRecord.byteCount;
        deferred = m_aoLastRecord.deferredBytes;
        m_bHaveLastRecord = false;
        ++m_nRecordNumber;
    }

    bool reachedEnd = false;
    for (;;) {
        Error err;
        bool endOfFile = false;
        const recordStatus status = processRecord(rows, m_current, err, endOfFile);
        if (status != recordStatus::ok) rows.dropPending();
        if (status == recordStatus::endOfFile) {
            reachedEnd = true;
            break;
        }
        if (status == recordStatus::readError || (status == recordStatus::parseError && burstloading)) {
            if (status == recordStatus::readError) m_errFatal = err;
            segment.bParseError = status == recordStatus::parseError;
            segment.nLastRecordProcessed = 0;
            segment.err = err;
            return segment;
        }
        if (status == recordStatus::parseError) {
            m_errChain = chainError(m_errChain, err);
            if (endOfFile) {
                reachedEnd = true;
                break;
            }
            continue;
        }

        // A record that would make the segment too large waits for the next call, unless the
        // segment has no record yet (the header does not count), so that every segment before
        // the end of the file carries at least one record.
        const bool tooLarge = maxByteCount != 0 && total + m_current.byteCount > maxByteCount;
        const bool tooMuchDeferred = deferred + m_current.deferredBytes > m_limits.maxDeferredBytesPerSegment;
        if (!rows.empty() && (tooLarge || tooMuchDeferred)) {
            rows.takePending(m_current.fields);
            std::swap(m_aoLastRecord, m_current);
            m_bHaveLastRecord = true;
            --m_nRecordNumber;
            break;
        }
        if (m_current.fieldCount > 0) {
            if (headerPending) {
                rows.dropPending();
                headerPending = false;
            } else {
                rows.commitRow();
            }
            total += m_current.byteCount;
            deferred += m_current.deferredBytes;
        }
        if (endOfFile) {
            reachedEnd = true;
            break;
        }
        if (rows.rowCount() >= m_limits.maxRowsPerSegment) break;
    }

    m_nValuesHint = rows.valueCount();
    if (m_nSegmentNumber == 1 && reachedEnd && rows.empty() && m_nErrorCount == 0) {
        segment.err = Error::fromText(fmt::format("the file {} contains no records", m_sFileName));
    }
    if (m_nErrorCount > 0) {
        segment.bParseError = true;
        segment.err = Error::fromText(fmt::format("\n{} parser errors:\n{}", m_nErrorCount, m_errChain.text()));
        m_errChain = Error();
    }
    segment.nLastRecordProcessed = m_nRecordNumber;
    return segment;
}

}  // namespace zembrica
