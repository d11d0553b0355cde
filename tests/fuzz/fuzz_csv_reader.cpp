// Feeds arbitrary bytes to the CSV reader as an import file, with several separator and quote
// characters, small segment limits, small record limits and reads of every size. The first
// four bytes choose those; the rest is the file. Checks: every segment's rows have the
// header's field count, the reader comes to an end, the mask scan (one-byte delimiters, with
// its quote-aware way for plain records) hands out the same segments, errors and record
// numbers as byte-by-byte reading, every way of finding field ends finds the same ends, and a
// file read without errors, written again by the writer and read back gives the same values.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "zembricasql/csv/FileExporterCSV.h"
#include "zembricasql/csv/FileImporterCSV.h"
#include "zembricasql/csv/csv_field_ends.h"
#include "zembricasql/csv/csv_test_helpers.h"

using namespace zembrica;

namespace {

void check(bool condition) {
    if (!condition) std::abort();
}

struct delimiters {
    const char* separator;
    const char* quote;
};

constexpr delimiters kDelimiters[] = {
    {",", "\""}, {";", "'"}, {"\t", "\""}, {"|", "\xC2\xA4"}, {"\xC2\xA7", "'"}, {"\xE2\x82\xAC", "\xE2\x80\x9C"},
    {"a", "b"},  {" ", "\""},
};

struct readResult {
    size_t columns = 0;
    std::vector<std::vector<std::string>> rows;   // "\x01" marks NULL
    std::vector<std::vector<bool>> present;
    bool clean = true;   // no parse or read error
    std::vector<std::string> segments;   // per segment: its error text, flag and last record
    bool operator==(const readResult&) const = default;
};

readResult readAll(const std::string& text, const delimiters& d, uint32_t maxBytes, bool burstloading,
                   fileImportLimits limits, size_t piece, bool byteByByte = false) {
    auto reader = zembrica::testing::readerOf(text, d.separator, d.quote, limits, piece);
    if (byteByByte) reader->useByteByByteReading();
    readResult result;
    // Each call consumes at least one record or ends the file; a file has at most one record
    // per byte, plus the calls that report the end.
    for (size_t calls = 0; calls <= text.size() + 2; ++calls) {
        fileSegment segment = reader->getBatchSegment(maxBytes, burstloading);
        if (segment.err) result.clean = false;
        result.segments.push_back(segment.err.text() + (segment.bParseError ? "|p|" : "|-|") +
                                  std::to_string(segment.nLastRecordProcessed) + "|" +
                                  std::to_string(segment.rows.rowCount()));
        for (size_t r = 0; r < segment.rows.rowCount(); ++r) {
            if (result.columns == 0) result.columns = segment.rows.columnCount();
            check(segment.rows.columnCount() == result.columns);
            std::vector<std::string> row;
            std::vector<bool> present;
            for (const ZembricaValue& value : segment.rows.row(r)) {
                check(value.CookedDataType() == 448);
                row.emplace_back(value.byteArray().text());
                present.push_back(value.Valid());
            }
            result.rows.push_back(std::move(row));
            result.present.push_back(std::move(present));
        }
        if (segment.rows.empty() && (!segment.err || !segment.bParseError)) return result;
    }
    check(false);  // the reader did not come to an end
    return result;
}

// The field ends of the text's whole pieces, by every way the processor has, in calls of one
// piece and of all: the same ends, flags and stopping place.
void checkFieldEnds(const std::string& text, uint8_t separator, uint8_t quote) {
    const size_t pieces = text.size() / 64;
    if (pieces == 0) return;
    std::vector<uint32_t> out(64 * pieces + kFieldEndSlack);
    std::vector<uint32_t> first;
    size_t firstTrouble = 0;
    bool haveFirst = false;
    for (csvFieldEndMethod method : {csvFieldEndMethod::Portable, csvFieldEndMethod::Vector, csvFieldEndMethod::Wide}) {
        for (size_t step : {size_t{1}, pieces}) {
            csvFieldEndScan scan;
            std::vector<uint32_t> ends;
            size_t stopped = SIZE_MAX;
            bool supported = true;
            for (size_t at = 0; at < pieces && stopped == SIZE_MAX; at += step) {
                const size_t take = std::min(step, pieces - at);
                size_t trouble = SIZE_MAX;
                size_t count = 0;
                supported = csvFindFieldEndsUsing(method, reinterpret_cast<const uint8_t*>(text.data()) + 64 * at,
                                                  take, separator, quote, scan, out.data(), trouble, count);
                if (!supported) break;
                for (size_t i = 0; i < count; ++i) ends.push_back(out[i] + static_cast<uint32_t>(64 * at));
                if (trouble != SIZE_MAX) stopped = 64 * at + trouble;
            }
            if (!supported) continue;
            if (!haveFirst) {
                first = ends;
                firstTrouble = stopped;
                haveFirst = true;
            }
            check(ends == first && stopped == firstTrouble);
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 4) return 0;
    const delimiters& d = kDelimiters[data[0] % std::size(kDelimiters)];
    const bool burstloading = (data[0] & 0x80) != 0;
    const uint32_t maxBytes = data[1];
    const size_t piece = 1 + data[2];
    fileImportLimits limits;
    limits.maxRecordBytes = 16 + data[3] * 8u;
    limits.maxDeferredBytesPerSegment = 16 + data[3];
    const std::string text(reinterpret_cast<const char*>(data + 4), size - 4);

    if (std::string_view(d.separator).size() == 1 && std::string_view(d.quote).size() == 1) {
        checkFieldEnds(text, static_cast<uint8_t>(d.separator[0]), static_cast<uint8_t>(d.quote[0]));
    }
    const readResult first = readAll(text, d, maxBytes, burstloading, limits, piece);
    check(first == readAll(text, d, maxBytes, burstloading, limits, piece, true));
    if (!first.clean || first.columns < 2 || first.rows.empty()) return 0;

    // Written again (header, then the rows) and read back: the same texts and NULLs.
    std::string written;
    std::vector<HostValue> header;
    for (size_t c = 0; c < first.columns; ++c) header.emplace_back(std::string("c").append(std::to_string(c)));
    fileExporterCSV::formatRecord(written, header, d.separator, d.quote);
    for (size_t r = 0; r < first.rows.size(); ++r) {
        std::vector<HostValue> row;
        for (size_t c = 0; c < first.columns; ++c) {
            if (first.present[r][c]) {
                row.emplace_back(first.rows[r][c]);
            } else {
                row.emplace_back(std::monostate{});
            }
        }
        fileExporterCSV::formatRecord(written, row, d.separator, d.quote);
    }
    fileImportLimits unlimited;
    const readResult again = readAll(written, d, 0, false, unlimited, 4096);
    check(again.clean);
    check(again.rows == first.rows);
    check(again.present == first.present);
    return 0;
}
