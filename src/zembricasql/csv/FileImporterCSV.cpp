#include "zembricasql/csv/FileImporterCSV.h"

#include <algorithm>
#include <cstring>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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
    m_bSingleByteDelimiters = m_sFieldSeparator.size() == 1 && m_sFieldQuote.size() == 1;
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

size_t fileImporterCSV::find(const compactRows& rows, std::string_view what, size_t from, size_t to) const {
    const char* data = recordData(rows);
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

namespace {

// The first byte in [from, to) of text equal to a or b, or to. Sixteen bytes are compared at a
// time where the instructions for it are part of the base architecture.
size_t findEither(const char* text, size_t from, size_t to, char a, char b) {
    const char* p = text + from;
    const char* const end = text + to;
#if defined(__SSE2__)
    const __m128i va = _mm_set1_epi8(a);
    const __m128i vb = _mm_set1_epi8(b);
    while (end - p >= 16) {
        const __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        const int mask = _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(chunk, va), _mm_cmpeq_epi8(chunk, vb)));
        if (mask != 0) return static_cast<size_t>(p - text) + static_cast<size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
        p += 16;
    }
#endif
    for (; p < end; ++p) {
        if (*p == a || *p == b) return static_cast<size_t>(p - text);
    }
    return to;
}

}  // namespace

size_t fileImporterCSV::unquotedFieldEnd(const compactRows& rows, size_t position, size_t to, bool& foundQuote) const {
    if (m_bSingleByteDelimiters) {
        const size_t at = findEither(recordData(rows), position, to, m_sFieldSeparator[0], m_sFieldQuote[0]);
        foundQuote = at < to && recordData(rows)[at] == m_sFieldQuote[0];
        return at;
    }
    // Characters of several bytes: a quote counts only when it lies wholly before the separator.
    const size_t found = find(rows, m_sFieldSeparator, position, to);
    const size_t fieldEnd = found == std::string::npos ? to : found;
    foundQuote = find(rows, m_sFieldQuote, position, fieldEnd) != std::string::npos;
    return fieldEnd;
}

bool fileImporterCSV::isEndOfLine(const compactRows& rows, size_t position) const {
    const char* data = recordData(rows);
    const size_t size = recordSize(rows);
    while (position < size && data[position] == '\r') ++position;
    return position < size && data[position] == '\n';
}

size_t fileImporterCSV::lengthOfNewLine(const compactRows& rows) const {
    const char* data = recordData(rows);
    const size_t size = recordSize(rows);
    if (size == 0 || data[size - 1] != '\n') return 0;
    size_t length = 1;
    while (length < size && data[size - 1 - length] == '\r') ++length;
    return length;
}

Error fileImporterCSV::readLine(compactRows& rows, bool append, bool& endOfFile) {
    std::string& block = rows.bytes();
    if (!append) block.resize(m_nRecordStart);
    endOfFile = false;
    const size_t before = block.size();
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
        if (block.size() - m_nRecordStart + take > m_limits.maxRecordBytes) {
            return Error::fromText(fmt::format(
                "record {} starting on line {} is longer than the limit of {} bytes; a quoted field may lack its "
                "closing quote",
                append ? m_nRecordNumber : m_nRecordNumber + 1, append ? m_nRecordStartLine : m_nLineNumber + 1,
                m_limits.maxRecordBytes));
        }
        block.append(reinterpret_cast<const char*>(start), take);
        m_nBufferStart += take;
        if (lineFeed != nullptr) break;
    }
    if (block.size() > before) ++m_nLineNumber;
    m_nColumnNumber = -1;
    return Error();
}

Error fileImporterCSV::parseError(std::string_view message) {
    ++m_nErrorCount;
    return Error::fromText(fmt::format("parse error in record {}; line {}: {}", m_nRecordNumber, m_nLineNumber, message));
}

void fileImporterCSV::appendField(compactRows& rows, record& out, size_t offset, size_t length, bool present) {
    ++out.fieldCount;
    rows.pushField({m_nRecordStart + offset, static_cast<uint32_t>(length), present});
    if (length > kDeferredFieldThreshold && !m_bBurstloading) {
        out.byteCount += kDeferredTokenBytes;
        out.deferredBytes += length;
    } else {
        out.byteCount += length;
    }
}

// Pieces up to each doubled quote, then up to the closing quote, moved together in place. When
// no quote follows, the next line is appended and only the new bytes are searched.
fileImporterCSV::recordStatus fileImporterCSV::quotedField(compactRows& rows, record& out, size_t& position,
                                                          Error& err, bool& endOfFile) {
    const std::string_view quote = m_sFieldQuote;
    const std::string_view separator = m_sFieldSeparator;
    const size_t fieldStart = position;
    size_t written = position;  // the field's bytes so far end here
    size_t searchFrom = position;
    auto keep = [&](size_t from, size_t to) {
        if (written != from) {
            char* data = rows.bytes().data() + m_nRecordStart;
            std::memmove(data + written, data + from, to - from);
        }
        written += to - from;
    };
    for (;;) {
        const size_t at = find(rows, quote, searchFrom, recordSize(rows));
        if (at == std::string::npos) {
            if (endOfFile) {
                err = parseError(fmt::format("extraneous quote ({}) in field", quote));
                return recordStatus::parseError;
            }
            searchFrom = recordSize(rows);
            err = readLine(rows, true, endOfFile);
            if (err) return recordStatus::readError;
            continue;
        }
        const size_t after = at + quote.size();
        if (startsWith(rows, after, quote)) {
            keep(position, after);
            position = after + quote.size();
            searchFrom = position;
            continue;
        }
        if (startsWith(rows, after, separator)) {
            keep(position, at);
            appendField(rows, out, fieldStart, written - fieldStart, true);
            position = after + separator.size();
            return recordStatus::ok;
        }
        if (after == recordSize(rows) || isEndOfLine(rows, after)) {
            keep(position, at);
            appendField(rows, out, fieldStart, written - fieldStart, true);
            position = recordSize(rows);
            return recordStatus::ok;
        }
        err = parseError(fmt::format("extraneous quote ({}) in field", quote));
        return recordStatus::parseError;
    }
}

fileImporterCSV::recordStatus fileImporterCSV::processRecord(compactRows& rows, record& out, Error& err,
                                                            bool& endOfFile) {
    out = record{};

    // Skip blank lines: nothing but CRs before the LF.
    for (;;) {
        err = readLine(rows, false, endOfFile);
        if (err) return recordStatus::readError;
        if (recordSize(rows) == 0) return recordStatus::endOfFile;
        const size_t newLine = lengthOfNewLine(rows);
        if (newLine == 0 || newLine != recordSize(rows)) break;
    }
    ++m_nRecordNumber;
    m_nRecordStartLine = m_nLineNumber;

    const std::string_view quote = m_sFieldQuote;
    const std::string_view separator = m_sFieldSeparator;
    size_t position = 0;
    while (position < recordSize(rows)) {
        if (!startsWith(rows, position, quote)) {
            // Unquoted: up to the next separator, else up to the line end.
            const size_t contentEnd = std::max(position, recordSize(rows) - lengthOfNewLine(rows));
            bool foundQuote = false;
            const size_t fieldEnd = unquotedFieldEnd(rows, position, contentEnd, foundQuote);
            if (foundQuote) {
                err = parseError(fmt::format("bare quote ({}) in non-quoted-field", quote));
                return recordStatus::parseError;
            }
            appendField(rows, out, position, fieldEnd - position, fieldEnd > position);
            position = fieldEnd == contentEnd ? recordSize(rows) : fieldEnd + separator.size();
            continue;
        }
        position += quote.size();
        const recordStatus status = quotedField(rows, out, position, err, endOfFile);
        if (status != recordStatus::ok) return status;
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
    const compactFileSegment& compact = getCompactSegment(maxByteCount, burstloading);
    fileSegment segment;
    segment.rows = compact.rows.toValueRows();
    segment.bParseError = compact.bParseError;
    segment.nLastRecordProcessed = compact.nLastRecordProcessed;
    segment.err = compact.err;
    return segment;
}

compactFileSegment& fileImporterCSV::getCompactSegment(uint32_t maxByteCount, bool burstloading) {
    compactFileSegment& segment = m_segment;
    std::string& block = segment.rows.bytes();
    if (block.capacity() > kMaxKeptBlockBytes && block.size() < block.capacity() / 4) block = std::string();
    segment.clear();
    if (m_errFatal) {
        segment.err = m_errFatal;
        return segment;
    }
    m_nErrorCount = 0;
    ++m_nSegmentNumber;
    m_bBurstloading = burstloading;
    compactRows& rows = segment.rows;
    uint64_t total = 0;
    uint64_t deferred = 0;
    // The first record of segment 1 is the header: its bytes count towards the segment, its
    // values are not handed out.
    bool headerPending = m_nSegmentNumber == 1;

    if (m_bHaveLastRecord) {
        for (const compactRows::field& f : m_aoLastRecord.fields) rows.pushField(f);
        rows.bytes().append(m_aoLastRecord.bytes);
        rows.commitRow();
        total = m_aoLastRecord.counts.byteCount;
        deferred = m_aoLastRecord.counts.deferredBytes;
        m_aoLastRecord = heldRecord();
        m_bHaveLastRecord = false;
        ++m_nRecordNumber;
    }

    bool reachedEnd = false;
    record current;
    for (;;) {
        Error err;
        bool endOfFile = false;
        m_nRecordStart = rows.committedBytes();
        const recordStatus status = processRecord(rows, current, err, endOfFile);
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
        const bool tooLarge = maxByteCount != 0 && total + current.byteCount > maxByteCount;
        const bool tooMuchDeferred = deferred + current.deferredBytes > m_limits.maxDeferredBytesPerSegment;
        if (!rows.empty() && (tooLarge || tooMuchDeferred)) {
            m_aoLastRecord.counts = current;
            m_aoLastRecord.bytes.assign(rows.bytes(), m_nRecordStart);
            for (compactRows::field f : rows.pending()) {
                f.offset -= m_nRecordStart;
                m_aoLastRecord.fields.push_back(f);
            }
            rows.dropPending();
            m_bHaveLastRecord = true;
            --m_nRecordNumber;
            break;
        }
        if (current.fieldCount > 0) {
            if (headerPending) {
                rows.dropPending();
                headerPending = false;
            } else {
                rows.commitRow();
            }
            total += current.byteCount;
            deferred += current.deferredBytes;
        } else {
            rows.dropPending();
        }
        if (endOfFile) {
            reachedEnd = true;
            break;
        }
        if (rows.rowCount() >= m_limits.maxRowsPerSegment) break;
    }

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
