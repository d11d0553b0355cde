#include "zembricasql/csv/FileImporterCSV.h"

#include <algorithm>
#include <cstring>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "zembricasql/csv/csv_stop_mask.h"
#include "zembricasql/csv/csv_text.h"

namespace zembrica {

namespace {

// The size of a reader's first read; reads double from there up to the full size.
constexpr size_t kFirstReadBytes = 4096;

}  // namespace

fileImporterCSV::fileImporterCSV(std::unique_ptr<byteSource> source, fileImporterBase* base, std::string fileName,
                                 std::string_view separator, std::string_view quote, fileImportLimits limits)
    : m_source(std::move(source)),
      m_base(base),
      m_sFileName(std::move(fileName)),
      m_limits(limits) {
    std::tie(m_sFieldSeparator, m_rFieldSeparator) = firstCharacter(separator);
    std::tie(m_sFieldQuote, m_rFieldQuote) = firstCharacter(quote);
    m_bSingleByteDelimiters = m_sFieldSeparator.size() == 1 && m_sFieldQuote.size() == 1;
    // The mask scan treats CR and LF as line-end bytes only, and tells the two delimiters apart.
    m_bMaskScan = m_bSingleByteDelimiters && m_sFieldSeparator != m_sFieldQuote &&
                  std::string_view("\r\n").find(m_sFieldSeparator[0]) == std::string_view::npos &&
                  std::string_view("\r\n").find(m_sFieldQuote[0]) == std::string_view::npos;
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

Error fileImporterCSV::recordTooLong(int64_t recordNumber, int64_t lineNumber) const {
    return Error::fromText(fmt::format(
        "record {} starting on line {} is longer than the limit of {} bytes; a quoted field may lack its closing quote",
        recordNumber, lineNumber, m_limits.maxRecordBytes));
}

namespace {

Error segmentTooLarge(std::string_view fileName) {
    return Error::fromText(fmt::format("a segment of the file {} takes more than 2 GiB", fileName));
}

}  // namespace

Error fileImporterCSV::readLine(compactRows& rows, bool append, bool& endOfFile) {
    compactRows::block& block = rows.bytes();
    if (!append) block.resize(m_nRecordStart);
    endOfFile = false;
    const size_t before = block.size();
    for (;;) {
        if (m_nBufferStart == m_nBufferEnd) {
            if (m_bSourceDone) {
                endOfFile = true;
                break;
            }
            // The buffer starts small and doubles up to the full size with each read, so
            // that a small file costs little.
            if (m_buffer.size() < kReadBufferBytes) {
                m_buffer.resize(std::clamp<size_t>(m_buffer.size() * 2, kFirstReadBytes, kReadBufferBytes));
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
            return append ? recordTooLong(m_nRecordNumber, m_nRecordStartLine)
                          : recordTooLong(m_nRecordNumber + 1, m_nLineNumber + 1);
        }
        if (block.size() + take > compactRows::kMaxBlockBytes) return segmentTooLarge(m_sFileName);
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

// Inline: the mask scan calls it once per field.
__attribute__((always_inline)) inline void fileImporterCSV::appendField(compactRows& rows, record& out, size_t offset,
                                                                        size_t length, bool present) {
    ++out.fieldCount;
    rows.pushField(compactRows::field::of(m_nRecordStart + offset, length, present));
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

// The header (or the first record) fixes the field count; every later record must match it.
fileImporterCSV::recordStatus fileImporterCSV::checkFieldCount(const record& out, Error& err) {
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

    return checkFieldCount(out, err);
}

Result<bool> fileImporterCSV::readMore(compactRows& rows) {
    if (m_errRead) {
        Error failure = std::move(m_errRead);
        m_errRead = Error();
        return failure;
    }
    if (m_bSourceDone) return false;
    compactRows::block& block = rows.bytes();
    // Reads start small and double up to the full size, so that a small file costs little.
    const size_t chunk = std::clamp<size_t>(block.size(), kFirstReadBytes, kReadBufferBytes);
    if (block.size() - m_nDataEnd < chunk) {
        // The block is made longer one read at a time, so that only bytes about to be read
        // into are written first; its capacity doubles, so that moving it is rare. A record
        // near the limit needs no more than the limit and one read beyond its start, and a
        // block past half of that goes there in one step (each step holds the old and the new
        // block at once).
        const size_t needed = m_nDataEnd + chunk;
        // Field offsets are 32 bits: only a segment of pathological records (or blank lines)
        // gets there.
        if (needed > compactRows::kMaxBlockBytes) return segmentTooLarge(m_sFileName);
        if (needed > block.capacity()) {
            const size_t recordNeeds = m_nRecordStart + m_limits.maxRecordBytes + kReadBufferBytes;
            size_t grown = std::min(block.capacity() * 2, recordNeeds);
            if (grown > recordNeeds / 2) grown = recordNeeds;
            block.reserve(std::max(needed, grown));
        }
        block.resize(needed);
    }
    const size_t room = std::min(block.size() - m_nDataEnd, kReadBufferBytes);
    Result<size_t> count =
        m_source->read(std::span<uint8_t>(reinterpret_cast<uint8_t*>(block.data()) + m_nDataEnd, room));
    if (!count.ok()) return count.error();
    if (count.value() == 0) {
        m_bSourceDone = true;
        return false;
    }
    m_nDataEnd += count.value();
    return true;
}

bool fileImporterCSV::available(compactRows& rows, size_t position, bool& tooLong, Error& err) {
    while (position >= m_nDataEnd) {
        if (m_nDataEnd - m_nRecordStart > m_limits.maxRecordBytes) {
            tooLong = true;
            return false;
        }
        Result<bool> more = readMore(rows);
        if (!more.ok()) {
            err = more.error();
            return false;
        }
        if (!more.value()) return false;
    }
    return true;
}

size_t fileImporterCSV::nextStop(compactRows& rows, size_t from, Error& err) {
    for (;;) {
        if (from < m_nMaskBase || from >= m_nMaskEnd) {
            bool tooLong = false;
            if (!available(rows, from, tooLong, err)) return tooLong ? kTooLong : m_nDataEnd;
            const auto* data = reinterpret_cast<const uint8_t*>(rows.bytes().data());
            const size_t count = std::min<size_t>(64, m_nDataEnd - from);
            const auto separator = static_cast<uint8_t>(m_sFieldSeparator[0]);
            const auto quote = static_cast<uint8_t>(m_sFieldQuote[0]);
            m_nStops = count == 64 ? csvStopMask64(data + from, separator, quote)
                                   : csvStopMaskBytes(data + from, count, separator, quote);
            m_nMaskBase = from;
            m_nMaskEnd = from + count;
        }
        const uint64_t stops = m_nStops & (~uint64_t{0} << (from - m_nMaskBase));
        if (stops != 0) return m_nMaskBase + static_cast<size_t>(__builtin_ctzll(stops));
        from = m_nMaskEnd;
    }
}

size_t fileImporterCSV::lineEnd(compactRows& rows, size_t position, bool& tooLong, Error& err) {
    for (;;) {
        if (!available(rows, position, tooLong, err)) return m_nDataEnd;
        const char* data = rows.bytes().data();
        const void* lineFeed = std::memchr(data + position, '\n', m_nDataEnd - position);
        if (lineFeed != nullptr) return static_cast<size_t>(static_cast<const char*>(lineFeed) - data) + 1;
        position = m_nDataEnd;
    }
}

void fileImporterCSV::carryOver(compactRows& rows) {
    compactRows::block& block = rows.bytes();
    const size_t from = m_bHaveLastRecord ? m_nHeldStart : m_nParsePos;
    const size_t count = m_nDataEnd - from;
    if (block.capacity() > kMaxKeptBlockBytes && m_nDataEnd < block.capacity() / 4) {
        compactRows::block smaller(block, from, count);
        block.swap(smaller);
    } else if (from > 0) {
        std::memmove(block.data(), block.data() + from, count);
    }
    m_nDataEnd = count;
    m_nParsePos -= from;
    if (m_bEndsValid) {
        m_nEndsBase -= from;
        m_nScanPos -= from;
        if (m_nScanTrouble != SIZE_MAX) m_nScanTrouble -= from;
    }
    m_nHeldStart = 0;
    m_nRecordStart = 0;
    m_nMaskBase = 0;
    m_nMaskEnd = 0;
    rows.clearRows();
}

// Blank lines first (each checked against the record limit as a record of its own), then the
// fields, stop by stop. A line counts once parsing reaches its first byte; a record's lines are
// held to the limit as they end, and a line with a parse error is read to its end first, so
// that a line over the limit is reported as such whatever it holds.
fileImporterCSV::recordStatus fileImporterCSV::scanRecord(compactRows& rows, record& out, Error& err,
                                                         bool& endOfFile) {
    out = record{};
    endOfFile = false;
    const char separator = m_sFieldSeparator[0];
    const char quote = m_sFieldQuote[0];
    const uint64_t limit = m_limits.maxRecordBytes;
    bool tooLong = false;
    // The common cases of available and nextStop without a call: the byte is already read,
    // the stop lies in the mask at hand. The block's address, its end and the mask are kept
    // in locals, taken afresh after every call that may read more (the block moves when it
    // grows; positions are offsets).
    const char* data = rows.bytes().data();
    size_t dataEnd = m_nDataEnd;
    size_t maskBase = m_nMaskBase;
    size_t maskEnd = m_nMaskEnd;
    uint64_t mask = m_nStops;
    auto refresh = [&] {
        data = rows.bytes().data();
        dataEnd = m_nDataEnd;
        maskBase = m_nMaskBase;
        maskEnd = m_nMaskEnd;
        mask = m_nStops;
    };
    auto at = [&data](size_t position) __attribute__((always_inline)) { return data[position]; };
    auto have = [&](size_t position) __attribute__((always_inline)) {
        if (position < dataEnd) return true;
        const bool got = available(rows, position, tooLong, err);
        refresh();
        return got;
    };
    auto stopFrom = [&](size_t from) __attribute__((always_inline)) {
        if (from >= maskBase && from < maskEnd) {
            const uint64_t stops = mask & (~uint64_t{0} << (from - maskBase));
            if (stops != 0) return maskBase + static_cast<size_t>(__builtin_ctzll(stops));
        }
        const size_t stop = nextStop(rows, from, err);
        refresh();
        return stop;
    };

    size_t start = m_nParsePos;
    for (;;) {
        m_nRecordStart = start;
        if (!have(start)) {
            if (err) return recordStatus::readError;
            endOfFile = true;
            return recordStatus::endOfFile;
        }
        size_t position = start;
        while (have(position) && at(position) == '\r') ++position;
        if (err || tooLong) {
            if (!err) err = recordTooLong(m_nRecordNumber + 1, m_nLineNumber + 1);
            return recordStatus::readError;
        }
        if (position == m_nDataEnd || at(position) != '\n') break;
        if (position + 1 - start > limit) {
            err = recordTooLong(m_nRecordNumber + 1, m_nLineNumber + 1);
            return recordStatus::readError;
        }
        ++m_nLineNumber;
        start = position + 1;
    }
    ++m_nRecordNumber;
    ++m_nLineNumber;
    m_nRecordStartLine = m_nLineNumber;
    m_nColumnNumber = -1;

    auto failed = [&] {
        if (!err) err = recordTooLong(m_nRecordNumber, m_nRecordStartLine);
        return recordStatus::readError;
    };
    // A parse error at position: the rest of its line is skipped.
    auto parseFailure = [&](size_t position, std::string_view message) {
        const size_t end = lineEnd(rows, position, tooLong, err);
        refresh();
        if (err || tooLong || end - start > limit) return failed();
        endOfFile = end == m_nDataEnd && (end == start || at(end - 1) != '\n') && m_bSourceDone;
        m_nParsePos = end;
        err = parseError(message);
        return recordStatus::parseError;
    };
    auto lineFits = [&](size_t end) { return end - start <= limit; };

    size_t position = start;  // a field begins here
    for (bool recordDone = false; !recordDone;) {
        if (!have(position)) {
            // The source ended right after a separator: no field follows.
            if (err || tooLong) return failed();
            endOfFile = true;
            m_nParsePos = position;
            break;
        }
        if (at(position) != quote) {
            const size_t stop = stopFrom(position);
            if (stop == kTooLong || err) return failed();
            if (stop == m_nDataEnd) {
                appendField(rows, out, position - start, stop - position, stop > position);
                endOfFile = true;
                m_nParsePos = stop;
                break;
            }
            const char c = at(stop);
            if (c == separator) {
                appendField(rows, out, position - start, stop - position, stop > position);
                position = stop + 1;
                continue;
            }
            if (c == quote) {
                return parseFailure(stop, fmt::format("bare quote ({}) in non-quoted-field", m_sFieldQuote));
            }
            // The line feed; the CRs before it belong to the line end.
            if (!lineFits(stop + 1)) return failed();
            size_t end = stop;
            while (end > position && at(end - 1) == '\r') --end;
            appendField(rows, out, position - start, end - position, end > position);
            m_nParsePos = stop + 1;
            break;
        }

        // Quoted: pieces up to each doubled quote, then up to the closing quote, moved
        // together in place.
        const size_t fieldStart = position + 1;
        size_t written = fieldStart;
        size_t piece = fieldStart;
        size_t from = fieldStart;
        auto keep = [&](size_t to) __attribute__((always_inline)) {
            if (written != piece) std::memmove(rows.bytes().data() + written, rows.bytes().data() + piece, to - piece);
            written += to - piece;
        };
        auto endField = [&](size_t to) __attribute__((always_inline)) {
            keep(to);
            appendField(rows, out, fieldStart - start, written - fieldStart, true);
        };
        for (;;) {
            const size_t stop = stopFrom(from);
            if (stop == kTooLong || err) return failed();
            if (stop == m_nDataEnd) {
                // No closing quote before the end of the source.
                endOfFile = true;
                m_nParsePos = stop;
                err = parseError(fmt::format("extraneous quote ({}) in field", m_sFieldQuote));
                return recordStatus::parseError;
            }
            const char c = at(stop);
            if (c == '\n') {
                if (!lineFits(stop + 1)) return failed();
                if (!have(stop + 1)) {
                    if (err || tooLong) return failed();
                    endOfFile = true;
                    m_nParsePos = stop + 1;
                    err = parseError(fmt::format("extraneous quote ({}) in field", m_sFieldQuote));
                    return recordStatus::parseError;
                }
                ++m_nLineNumber;
                from = stop + 1;
                continue;
            }
            if (c != quote) {
                from = stop + 1;
                continue;
            }
            const size_t after = stop + 1;
            if (!have(after)) {
                if (err || tooLong) return failed();
                // The closing quote is the last byte of the source.
                endField(stop);
                endOfFile = true;
                m_nParsePos = after;
                recordDone = true;
                break;
            }
            if (at(after) == quote) {
                keep(after);
                piece = after + 1;
                from = after + 1;
                continue;
            }
            if (at(after) == separator) {
                endField(stop);
                position = after + 1;
                break;
            }
            size_t end = after;
            while (have(end) && at(end) == '\r') ++end;
            if (err || tooLong) return failed();
            if (end < m_nDataEnd && at(end) == '\n') {
                if (!lineFits(end + 1)) return failed();
                endField(stop);
                m_nParsePos = end + 1;
                recordDone = true;
                break;
            }
            return parseFailure(after, fmt::format("extraneous quote ({}) in field", m_sFieldQuote));
        }
    }

    return checkFieldCount(out, err);
}

namespace {

// Pieces the quote-aware scan takes at first after a restart, and at most (the ends of the
// largest scan stay in the first-level cache until they are used).
constexpr size_t kFirstScanPieces = 4;
constexpr size_t kMaxScanPieces = 64;

// Undoes the doubled quotes of the length bytes at text in place; returns the new length.
// Each quote found is the first of a doubled pair: it stays, its twin goes. Nothing moves
// before the first pair; a short rest is moved byte by byte, cheaper than a search per quote.
size_t undoubleQuotes(char* text, size_t length, char quote) {
    const void* hit = std::memchr(text, quote, length);
    if (hit == nullptr) return length;
    size_t written = static_cast<size_t>(static_cast<const char*>(hit) - text) + 1;
    size_t from = written + 1;
    if (length - from < 64) {
        while (from < length) {
            const char c = text[from];
            text[written++] = c;
            from += c == quote ? 2 : 1;
        }
        return written;
    }
    while ((hit = std::memchr(text + from, quote, length - from)) != nullptr) {
        const size_t at = static_cast<size_t>(static_cast<const char*>(hit) - text);
        std::memmove(text + written, text + from, at + 1 - from);
        written += at + 1 - from;
        from = at + 2;
    }
    std::memmove(text + written, text + from, length - from);
    return written + (length - from);
}

}  // namespace

bool fileImporterCSV::scanMoreEnds(compactRows& rows, size_t recordStart) {
    while (m_nDataEnd - m_nScanPos < 64) {
        if (m_bSourceDone || m_nDataEnd - recordStart > m_limits.maxRecordBytes) return false;
        m_nRecordStart = recordStart;
        Result<bool> more = readMore(rows);
        if (!more.ok()) {
            m_errRead = more.error();
            return false;
        }
        if (!more.value()) return false;
    }
    if (m_nScanPos - recordStart > m_limits.maxRecordBytes) return false;
    if (!m_aEnds) m_aEnds = std::make_unique<uint32_t[]>(64 * kMaxScanPieces + kFieldEndSlack);
    const size_t pieces = std::min(m_nScanPieces, (m_nDataEnd - m_nScanPos) / 64);
    m_nScanPieces = std::min(m_nScanPieces * 2, kMaxScanPieces);
    size_t trouble = SIZE_MAX;
    m_nEndsBase = m_nScanPos;
    m_nEndCount = csvFindFieldEnds(reinterpret_cast<const uint8_t*>(rows.bytes().data()) + m_nScanPos, pieces,
                                   static_cast<uint8_t>(m_sFieldSeparator[0]), static_cast<uint8_t>(m_sFieldQuote[0]),
                                   m_endScan, m_aEnds.get(), trouble);
    m_nEndNext = 0;
    if (trouble != SIZE_MAX) {
        // The scan ended with the piece of the misplaced quote.
        m_nScanTrouble = m_nScanPos + trouble;
        m_nScanPos += (trouble / 64 + 1) * 64;
    } else {
        m_nScanPos += 64 * pieces;
    }
    return true;
}

size_t fileImporterCSV::undoDoubledQuotes(compactRows& rows) {
    char* data = rows.bytes().data();
    const std::span<compactRows::field> fields = rows.pending();
    size_t removed = 0;
    for (const uint32_t index : m_aDoubledQuoteFields) {
        compactRows::field& f = fields[index];
        const size_t length = undoubleQuotes(data + f.offset, f.length(), m_sFieldQuote[0]);
        removed += f.length() - length;
        f.setLength(length);
    }
    m_aDoubledQuoteFields.clear();
    return removed;
}

void fileImporterCSV::catchUpLineNumber(const compactRows& rows) {
    // The scan counted the line feeds up to m_nScanPos; those after the parse position are not
    // passed yet.
    const char* data = rows.bytes().data();
    const auto ahead = std::count(data + m_nParsePos, data + m_nScanPos, '\n');
    m_nLineNumber = m_nScanStartLine + static_cast<int64_t>(m_endScan.lineFeeds) - static_cast<int64_t>(ahead);
}

// Record by record: the fields between the ends, then the checks and the segment's bounds as
// getCompactSegment applies them to a record read the careful way. A record goes to the
// careful way untouched (its fields dropped, nothing counted, its bytes as read) when the scan
// stopped inside it, when it is a blank line, has the wrong field count or passes the limit.
// The loop keeps its state in locals that nothing else can reach (no lambda holds them), so
// that the field writes do not make the compiler load them again.
fileImporterCSV::quickOutcome fileImporterCSV::quickRecords(compactRows& rows, uint64_t& total, uint64_t& deferred,
                                                            uint32_t maxByteCount) {
    if (!m_bEndsValid) {
        m_endScan.restart();
        m_nEndCount = 0;
        m_nEndNext = 0;
        m_nScanPos = m_nParsePos;
        m_nScanTrouble = SIZE_MAX;
        m_nScanPieces = kFirstScanPieces;
        m_nScanStartLine = m_nLineNumber;
        m_bEndsValid = true;
    }
    // The careful way's mask may cover bytes this way moves.
    m_nMaskBase = 0;
    m_nMaskEnd = 0;
    const char quote = m_sFieldQuote[0];
    const size_t fieldsPerRecord = m_nFieldsPerRecord;
    const uint64_t recordLimit = m_limits.maxRecordBytes;
    // The current record's fields are written past the field list's end (room is made for
    // every end at hand) and joined to it when the record ends.
    const char* data = rows.bytes().data();
    const uint32_t* ends = m_aEnds.get();
    size_t next = m_nEndNext;
    size_t count = m_nEndCount;
    size_t base = m_nEndsBase;
    compactRows::field* out = rows.fieldRoom(count - next);
    compactRows::field* recordFields = out;
    size_t recordStart = m_nParsePos;
    size_t fieldStart = recordStart;
    uint64_t recordBytes = 0;
    bool doubled = false;
    bool careful = false;

    for (;;) {
        if (next == count) {
            rows.fieldsWritten(static_cast<size_t>(out - recordFields));
            if (m_nScanTrouble != SIZE_MAX || !scanMoreEnds(rows, recordStart)) {
                careful = true;
                break;
            }
            data = rows.bytes().data();
            ends = m_aEnds.get();
            next = 0;
            count = m_nEndCount;
            base = m_nEndsBase;
            // The record's fields so far are pending now; its next ones go after them.
            out = rows.fieldRoom(count);
            recordFields = out;
            continue;
        }
        const uint32_t entry = ends[next++];
        const size_t end = base + (entry & ~kFieldEndDoubledQuote);
        const size_t start = fieldStart;
        fieldStart = end + 1;
        const bool quoted = data[start] == quote;
        const size_t from = start + quoted;
        if ((entry & kFieldEndDoubledQuote) != 0) {
            doubled = true;
            m_aDoubledQuoteFields.push_back(static_cast<uint32_t>(out - recordFields + rows.pendingFields()));
        }
        if (data[end] != '\n') {
            const size_t length = end - quoted - from;
            *out++ = compactRows::field::of(from, length, quoted || length > 0);
            recordBytes += length;
            continue;
        }
        // The record's last field. The carriage returns before the line feed belong to the
        // line end; after a closing quote the scan let only one through.
        size_t to = end - quoted;
        if (end > start && data[end - 1] == '\r') {
            if (quoted) {
                to = end - 2;
            } else {
                to = end - 1;
                while (to > start && data[to - 1] == '\r') --to;
            }
        }
        const size_t length = to - from;
        *out++ = compactRows::field::of(from, length, quoted || length > 0);
        recordBytes += length;

        rows.fieldsWritten(static_cast<size_t>(out - recordFields));
        recordFields = out;
        const size_t fieldCount = rows.pendingFields();
        const bool blankLine = fieldCount == 1 && !quoted && length == 0;
        if (blankLine || fieldCount != fieldsPerRecord || end + 1 - recordStart > recordLimit) {
            careful = true;
            break;
        }
        record counts;
        counts.fieldCount = fieldCount;
        counts.byteCount = recordBytes;
        if (doubled) counts.byteCount -= undoDoubledQuotes(rows);
        // Only a record of more bytes than the threshold can hold a long field.
        if (recordBytes > kDeferredFieldThreshold && !m_bBurstloading) {
            counts.byteCount = 0;
            for (const compactRows::field& f : rows.pending()) {
                if (f.length() > kDeferredFieldThreshold) {
                    counts.byteCount += kDeferredTokenBytes;
                    counts.deferredBytes += f.length();
                } else {
                    counts.byteCount += f.length();
                }
            }
        }
        m_nParsePos = end + 1;
        const bool tooLarge = maxByteCount != 0 && total + counts.byteCount > maxByteCount;
        const bool tooMuchDeferred = deferred + counts.deferredBytes > m_limits.maxDeferredBytesPerSegment;
        if (!rows.empty() && (tooLarge || tooMuchDeferred)) {
            m_aoLastRecord.counts = counts;
            m_nHeldStart = recordStart;
            for (compactRows::field f : rows.pending()) {
                f.offset -= static_cast<uint32_t>(recordStart);
                m_aoLastRecord.fields.push_back(f);
            }
            rows.dropPendingFields();
            m_bHaveLastRecord = true;
            break;
        }
        rows.commitRow(m_nParsePos);
        ++m_nRecordNumber;
        total += counts.byteCount;
        deferred += counts.deferredBytes;
        if (rows.rowCount() >= m_limits.maxRowsPerSegment) break;
        recordStart = m_nParsePos;
        recordBytes = 0;
        doubled = false;
    }
    catchUpLineNumber(rows);
    if (!careful) {
        m_nEndNext = next;
        return quickOutcome::segmentDone;
    }
    rows.dropPendingFields();
    m_aDoubledQuoteFields.clear();
    m_bEndsValid = false;
    return quickOutcome::careful;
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
    if (m_bMaskScan) {
        carryOver(segment.rows);
        segment.bParseError = false;
        segment.nLastRecordProcessed = 0;
        segment.err = Error();
    } else {
        compactRows::block& block = segment.rows.bytes();
        if (block.capacity() > kMaxKeptBlockBytes && block.size() < block.capacity() / 4) block = compactRows::block();
        segment.clear();
    }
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
        if (m_bMaskScan) {
            rows.commitRow(m_nParsePos);  // its bytes came to the front of the block
        } else {
            rows.bytes().append(m_aoLastRecord.bytes.data(), m_aoLastRecord.bytes.size());
            rows.commitRow();
        }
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
        recordStatus status;
        if (m_bMaskScan && !headerPending && m_nFieldsPerRecord != 0) {
            if (quickRecords(rows, total, deferred, maxByteCount) == quickOutcome::segmentDone) break;
        }
        if (m_bMaskScan) {
            m_bEndsValid = false;
            status = scanRecord(rows, current, err, endOfFile);
        } else {
            m_nRecordStart = rows.committedBytes();
            status = processRecord(rows, current, err, endOfFile);
        }
        // Forgets the current record's fields (and, read byte by byte, its copied bytes).
        auto dropRecord = [&] {
            if (m_bMaskScan) {
                rows.dropPendingFields();
            } else {
                rows.dropPending();
            }
        };
        if (status != recordStatus::ok) dropRecord();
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
            if (m_bMaskScan) {
                m_nHeldStart = m_nRecordStart;  // its bytes stay in the block
            } else {
                m_aoLastRecord.bytes.assign(rows.bytes().data() + m_nRecordStart, rows.bytes().size() - m_nRecordStart);
            }
            for (compactRows::field f : rows.pending()) {
                f.offset -= static_cast<uint32_t>(m_nRecordStart);
                m_aoLastRecord.fields.push_back(f);
            }
            dropRecord();
            m_bHaveLastRecord = true;
            --m_nRecordNumber;
            break;
        }
        if (current.fieldCount > 0) {
            if (headerPending) {
                dropRecord();
                headerPending = false;
                // A file longer than the first read gets room once for a segment's fields (the
                // header tells how many a segment can hold) and for a segment of the size asked
                // for (its field bytes, some for delimiters and line ends, and a read beyond),
                // so that neither is moved (and new memory touched) as the first segment grows
                // them. Memory only reserved costs nothing until written; a small file reserves
                // nothing.
                if (m_bMaskScan && m_nDataEnd >= kFirstReadBytes) {
                    rows.reserveFields(
                        std::min<size_t>(m_limits.maxRowsPerSegment * m_nFieldsPerRecord, kReservedFields));
                    rows.bytes().reserve(std::min<size_t>(size_t{maxByteCount} * 3 / 2, kMaxKeptBlockBytes) +
                                         2 * kReadBufferBytes);
                }
            } else if (m_bMaskScan) {
                rows.commitRow(m_nParsePos);
            } else {
                rows.commitRow();
            }
            total += current.byteCount;
            deferred += current.deferredBytes;
        } else {
            dropRecord();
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
