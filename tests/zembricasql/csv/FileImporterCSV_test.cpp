#include "zembricasql/csv/FileImporterCSV.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "zembricasql/csv/csv_test_helpers.h"

namespace zembrica {
namespace {

using testing::readerOf;
using testing::rowsText;

struct segmentExpected {
    std::vector<std::string> rows;
    std::string error;          // exact text; empty for none
    bool parseError = false;
    int64_t lastRecord = 0;
};

struct readerCase {
    const char* name;
    std::string text;
    std::string separator = ",";
    std::string quote = "\"";
    uint32_t maxBytes = 0;
    std::vector<segmentExpected> segments;  // then one segment with no rows and no error
};

const std::string kLong(40000, 'x');

std::vector<readerCase> readerCases() {
    return {
        {"null_between_texts", "h1,h2,h3\na,,b\n", ",", "\"", 0, {{{"a|~|b"}, "", false, 1}}},
        {"empty_quoted_is_empty_text", "h1,h2,h3\na,\"\",b\n", ",", "\"", 0, {{{"a||b"}, "", false, 1}}},
        {"trailing_separator_adds_null", "h1,h2\na,\n", ",", "\"", 0, {{{"a|~"}, "", false, 1}}},
        {"cr_cr_lf_line_end", "h\r\r\nx\r\r\ny\r\n", ",", "\"", 0, {{{"x", "y"}, "", false, 2}}},
        {"cr_inside_field_is_data", "h\na\rb\n", ",", "\"", 0, {{{"a\rb"}, "", false, 1}}},
        {"quoted_line_feed_spans_lines", "h1,h2\n\"a\r\nb\",c\nd,e\n", ",", "\"", 0,
         {{{"a\r\nb|c", "d|e"}, "", false, 2}}},
        {"doubled_quote", "h\n\"a\"\"b\"\n\"\"\"\"\n", ",", "\"", 0, {{{"a\"b", "\""}, "", false, 2}}},
        // Fields longer than a 16-byte compare, and quoted fields made whole in place with
        // fields after them.
        {"long_fields_and_doubled_quotes",
         "h1,h2,h3\n\"a \"\"quoted\"\" text, with a comma\",abcdefghijklmnopqrstuvwxyz0123456789,\"x\"\"\ny\"\"z\"\n",
         ",", "\"", 0, {{{"a \"quoted\" text, with a comma|abcdefghijklmnopqrstuvwxyz0123456789|x\"\ny\"z"}, "", false, 1}}},
        {"bare_quote_after_sixteen_bytes", "h\nabcdefghijklmnopq\"rs\nok\n", ",", "\"", 0,
         {{{"ok"}, "\n1 parser errors:\nparse error in record 1; line 2: bare quote (\") in non-quoted-field", true, 2}}},
        {"quoted_then_cr_line_end", "h\n\"a\"\r\r\n", ",", "\"", 0, {{{"a"}, "", false, 1}}},
        {"quoted_last_byte_of_file", "h\n\"a,b\"", ",", "\"", 0, {{{"a,b"}, "", false, 1}}},
        {"last_line_without_line_feed", "h\na\nb", ",", "\"", 0, {{{"a", "b"}, "", false, 2}}},
        {"bare_quote_skips_record", "h1\nab'c\nok\n", ",", "'", 0,
         {{{"ok"}, "\n1 parser errors:\nparse error in record 1; line 2: bare quote (') in non-quoted-field", true, 2}}},
        {"extraneous_quote", "h\n\"a\"b\nok\n", ",", "\"", 0,
         {{{"ok"}, "\n1 parser errors:\nparse error in record 1; line 2: extraneous quote (\") in field", true, 2}}},
        {"unclosed_quote_at_end_of_file", "h\nok\n\"abc\nxyz\n", ",", "\"", 0,
         {{{"ok"}, "\n1 parser errors:\nparse error in record 2; line 4: extraneous quote (\") in field", true, 2}}},
        {"blank_lines_counted_in_line_numbers", "h1,h2\n\n\r\na,b\n\nc\n", ",", "\"", 0,
         {{{"a|b"},
           "\n1 parser errors:\nparse error in record 2; line 6: wrong number of fields in record, expected value is 2 "
           "actual value is 1",
           true, 2}}},
        {"two_parse_errors_chained", "h1,h2\na\"b,c\nd\nx,y\n", ",", "\"", 0,
         {{{"x|y"},
           "\n2 parser errors:\nparse error in record 1; line 2: bare quote (\") in non-quoted-field\nFollowed by "
           "parse error in record 2; line 3: wrong number of fields in record, expected value is 2 actual value is 1",
           true, 3}}},
        {"separator_last_byte_of_file", "h1,h2\na,", ",", "\"", 0,
         {{{}, "\n1 parser errors:\nparse error in record 1; line 2: wrong number of fields in record, expected value "
               "is 2 actual value is 1",
           true, 1}}},
        {"only_header", "h1,h2\n", ",", "\"", 0, {{{}, "the file test.csv contains no records", false, 0}}},
        {"empty_file", "", ",", "\"", 0, {{{}, "the file test.csv contains no records", false, -1}}},
        {"multibyte_separator_and_quote", "h1\xC2\xA7h2\n\xC2\xA4" "a\xC2\xA7" "b\xC2\xA4\xC2\xA4\xC2\xA4\xC2\xA7" "c\n",
         "\xC2\xA7", "\xC2\xA4", 0, {{{"a\xC2\xA7" "b\xC2\xA4|c"}, "", false, 1}}},
        {"byte_order_mark_belongs_to_header", "\xEF\xBB\xBFh1,h2\na,b\n", ",", "\"", 0, {{{"a|b"}, "", false, 1}}},
        // Segments: the header counts towards segment 1; a record that does not fit waits.
        {"record_waits_for_next_segment", "h\naaaa\nbbbb", ",", "\"", 8,
         {{{"aaaa"}, "", false, 1}, {{"bbbb"}, "", false, 2}}},
        // Header and first record over the limit: segment 1 still carries the record.
        {"first_segment_carries_a_record", "hhhhhhhhhh\naaaaaaaaaa\nb\n", ",", "\"", 5,
         {{{"aaaaaaaaaa"}, "", false, 1}, {{"b"}, "", false, 2}}},
        {"long_text_counts_four_bytes", "h\n" + kLong + "\n" + kLong + "\n", ",", "\"", 100,
         {{{kLong, kLong}, "", false, 2}}},
    };
}

class ReaderCases : public ::testing::TestWithParam<readerCase> {};

// What a test sees of a segment in either form.
struct segmentSeen {
    std::vector<std::string> rows;
    Error err;
    bool parseError = false;
    int64_t lastRecord = 0;
};

// Each case is read as typed values and in compact form, whole and handed over in 3-byte pieces
// so that records cross buffer refills.
TEST_P(ReaderCases, Segments) {
    const readerCase& c = GetParam();
    for (const bool compact : {false, true}) {
        for (size_t piece : {SIZE_MAX, size_t{3}}) {
            SCOPED_TRACE(::testing::Message() << (compact ? "compact" : "values") << " piece " << piece);
            auto reader = readerOf(c.text, c.separator, c.quote, {}, piece);
            auto next = [&] {
                if (compact) {
                    const compactFileSegment& s = reader->getCompactSegment(c.maxBytes, false);
                    return segmentSeen{rowsText(s.rows), s.err, s.bParseError, s.nLastRecordProcessed};
                }
                fileSegment s = reader->getBatchSegment(c.maxBytes, false);
                return segmentSeen{rowsText(s.rows), s.err, s.bParseError, s.nLastRecordProcessed};
            };
            for (const segmentExpected& expected : c.segments) {
                const segmentSeen segment = next();
                EXPECT_EQ(segment.rows, expected.rows);
                EXPECT_EQ(segment.err.text(), expected.error);
                EXPECT_EQ(segment.parseError, expected.parseError);
                EXPECT_EQ(segment.lastRecord, expected.lastRecord);
            }
            if (c.segments.back().error.find("contains no records") == std::string::npos) {
                const segmentSeen end = next();
                EXPECT_TRUE(end.rows.empty());
                EXPECT_FALSE(end.err) << end.err.text();
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(CSV, ReaderCases, ::testing::ValuesIn(readerCases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(FileImporterCSV, NullAndEmptyTextDiffer) {
    auto reader = readerOf("h1,h2\n,\"\"\n");
    fileSegment segment = reader->getBatchSegment(0, false);
    ASSERT_EQ(segment.rows.rowCount(), 1u);
    EXPECT_FALSE(segment.rows.at(0, 0).Valid());
    EXPECT_EQ(segment.rows.at(0, 0).CookedDataType(), 448);
    EXPECT_TRUE(segment.rows.at(0, 1).Valid());
    EXPECT_EQ(segment.rows.at(0, 1).ByteCount(), 0u);
    EXPECT_EQ(segment.rows.at(0, 1).CookedDataType(), 448);
}

TEST(FileImporterCSV, LongTextCountsWholeWhenReadForBulkLoad) {
    auto reader = readerOf("h\n" + kLong + "\n" + kLong + "\n");
    EXPECT_EQ(reader->getBatchSegment(100, true).rows.rowCount(), 1u);
    EXPECT_EQ(reader->getBatchSegment(100, true).rows.rowCount(), 1u);
    EXPECT_TRUE(reader->getBatchSegment(100, true).rows.empty());
}

TEST(FileImporterCSV, BulkLoadStopsAtFirstParseError) {
    auto reader = readerOf("h1,h2\na,b\nc\nd,e\n");
    fileSegment segment = reader->getBatchSegment(0, true);
    EXPECT_EQ(rowsText(segment.rows), std::vector<std::string>{"a|b"});
    EXPECT_TRUE(segment.bParseError);
    EXPECT_EQ(segment.nLastRecordProcessed, 0);
    EXPECT_EQ(segment.err.text(),
              "parse error in record 2; line 3: wrong number of fields in record, expected value is 2 actual value is 1");
    EXPECT_EQ(rowsText(reader->getBatchSegment(0, true).rows), std::vector<std::string>{"d|e"});
}

// Long texts count 4 bytes towards the segment, but their bytes are held: a segment stops
// before it holds more than the limit of such bytes, and always takes one record.
TEST(FileImporterCSV, DeferredBytesPerSegmentAreBounded) {
    fileImportLimits limits;
    limits.maxDeferredBytesPerSegment = 100000;
    std::string text = "h\n";
    for (int i = 0; i < 5; ++i) text += kLong + "\n";
    auto reader = readerOf(text, ",", "\"", limits);
    std::vector<size_t> counts;
    for (fileSegment s = reader->getBatchSegment(0, false); !s.rows.empty(); s = reader->getBatchSegment(0, false)) {
        counts.push_back(s.rows.rowCount());
    }
    EXPECT_EQ(counts, (std::vector<size_t>{2, 2, 1}));

    limits.maxDeferredBytesPerSegment = 10;
    reader = readerOf(text, ",", "\"", limits);
    EXPECT_EQ(reader->getBatchSegment(0, false).rows.rowCount(), 1u);
}

// Records of empty fields count no bytes, so only the row cap ends their segments; without it
// the whole file would become one request.
TEST(FileImporterCSV, SegmentsHoldAtMost16383Records) {
    std::string text = "a,b\n";
    for (int i = 0; i < 40000; ++i) text += ",\n";
    auto reader = readerOf(text);
    std::vector<size_t> counts;
    std::vector<int64_t> last;
    for (fileSegment s = reader->getBatchSegment(1000, false); !s.rows.empty(); s = reader->getBatchSegment(1000, false)) {
        counts.push_back(s.rows.rowCount());
        last.push_back(s.nLastRecordProcessed);
    }
    EXPECT_EQ(counts, (std::vector<size_t>{16383, 16383, 7234}));
    EXPECT_EQ(last, (std::vector<int64_t>{16383, 32766, 40000}));
}

TEST(FileImporterCSV, RecordLargerThanLimitEndsTheImport) {
    fileImportLimits limits;
    limits.maxRecordBytes = 1000;
    std::string text = "h\nok\n\"";
    for (int i = 0; i < 100; ++i) {
        text.append(50, 'q');
        text += '\n';
    }
    text += "\"\nlater\n";
    auto reader = readerOf(text, ",", "\"", limits, 7);
    fileSegment segment = reader->getBatchSegment(0, false);
    EXPECT_EQ(rowsText(segment.rows), std::vector<std::string>{"ok"});
    EXPECT_FALSE(segment.bParseError);
    EXPECT_EQ(segment.err.text(),
              "record 2 starting on line 3 is longer than the limit of 1000 bytes; a quoted field may lack its "
              "closing quote");
    // The import stays ended.
    fileSegment again = reader->getBatchSegment(0, false);
    EXPECT_TRUE(again.rows.empty());
    EXPECT_EQ(again.err.text(), segment.err.text());

    // An unquoted line is held to the same limit.
    reader = readerOf(std::string("h\n").append(2000, 'a').append("\n"), ",", "\"", limits);
    EXPECT_NE(reader->getBatchSegment(0, false).err.text().find("record 1 starting on line 2 is longer"),
              std::string::npos);
}

// What a reader hands out, segment by segment, until the end of the file or a read error.
std::vector<segmentSeen> allSegments(fileImporterCSV& reader, uint32_t maxBytes, bool burstloading, size_t bound) {
    std::vector<segmentSeen> out;
    for (size_t calls = 0; calls < bound; ++calls) {
        const compactFileSegment& s = reader.getCompactSegment(maxBytes, burstloading);
        out.push_back(segmentSeen{rowsText(s.rows), s.err, s.bParseError, s.nLastRecordProcessed});
        if (s.rows.empty() && (!s.err || !s.bParseError)) return out;
    }
    ADD_FAILURE() << "the reader did not come to an end";
    return out;
}

// The mask scan and the byte-by-byte reading of the text hand out the same segments, error
// texts and record numbers.
void expectSameSegmentsBothWays(const std::string& text, std::string_view separator, std::string_view quote,
                                const fileImportLimits& limits, size_t piece, uint32_t maxBytes, bool burstloading) {
    auto scanned = readerOf(text, separator, quote, limits, piece);
    auto byteByByte = readerOf(text, separator, quote, limits, piece);
    byteByByte->useByteByByteReading();
    const std::vector<segmentSeen> expected = allSegments(*byteByByte, maxBytes, burstloading, text.size() + 3);
    const std::vector<segmentSeen> seen = allSegments(*scanned, maxBytes, burstloading, text.size() + 3);
    ASSERT_EQ(seen.size(), expected.size());
    for (size_t i = 0; i < seen.size(); ++i) {
        EXPECT_EQ(seen[i].rows, expected[i].rows) << "segment " << i;
        EXPECT_EQ(seen[i].err.text(), expected[i].err.text()) << "segment " << i;
        EXPECT_EQ(seen[i].parseError, expected[i].parseError) << "segment " << i;
        EXPECT_EQ(seen[i].lastRecord, expected[i].lastRecord) << "segment " << i;
    }
}

// The mask scan (one-byte delimiters) against the byte-by-byte reading of the same bytes, on
// random texts made mostly of delimiters and line-end bytes, with small segment and record
// limits and reads of several sizes: every segment, error text and record number agree.
TEST(FileImporterCSV, MaskScanAgreesWithByteByByteReading) {
    struct delimiters {
        const char* separator;
        const char* quote;
    };
    const delimiters kinds[] = {{",", "\""}, {";", "'"}, {"\t", "\""}, {"a", "b"}, {"|", "\xA4"}};
    std::mt19937 random(17);
    for (int round = 0; round < 4000; ++round) {
        const delimiters& d = kinds[round % std::size(kinds)];
        const std::string alphabet = std::string(d.separator) + d.quote + d.quote + "\r\n\nxy";
        std::string text;
        const size_t length = random() % 120;
        for (size_t i = 0; i < length; ++i) text += alphabet[random() % alphabet.size()];
        fileImportLimits limits;
        if (round % 3 != 0) limits.maxRecordBytes = 4 + random() % 60;
        limits.maxDeferredBytesPerSegment = 1 + random() % 40;
        limits.maxRowsPerSegment = 1 + random() % 6;
        const uint32_t maxBytes = round % 4 == 0 ? 0 : static_cast<uint32_t>(random() % 30);
        const bool burstloading = round % 5 == 0;
        const size_t piece = round % 2 == 0 ? SIZE_MAX : 1 + random() % 8;
        SCOPED_TRACE(::testing::Message() << "round " << round << " text " << ::testing::PrintToString(text));

        expectSameSegmentsBothWays(text, d.separator, d.quote, limits, piece, maxBytes, burstloading);
        if (::testing::Test::HasFailure()) return;
    }
}

// The same on longer texts built from records (several fields each, quoted or not, with
// doubled quotes, quoted separators and line ends, CR LF and CR CR LF line ends), with a few
// faults mixed in (stray quotes, text after a closing quote, wrong field counts, blank lines,
// long fields): the quote-aware way takes the plain records and hands the others to the
// careful way, across pieces, reads and segments.
TEST(FileImporterCSV, MaskScanAgreesWithByteByByteReadingOnRecords) {
    struct delimiters {
        const char* separator;
        const char* quote;
    };
    const delimiters kinds[] = {{",", "\""}, {";", "'"}, {"\t", "\""}};
    std::mt19937 random(29);
    for (int round = 0; round < 600; ++round) {
        const delimiters& d = kinds[round % std::size(kinds)];
        const std::string s = d.separator;
        const std::string q = d.quote;
        const size_t columns = 1 + random() % 5;
        const std::string lineEnds[] = {"\n", "\n", "\n", "\r\n", "\r\r\n"};
        const std::string& lineEnd = lineEnds[random() % std::size(lineEnds)];
        auto field = [&]() -> std::string {
            switch (random() % 14) {
                case 0: return "";
                case 1: return q + q;
                case 2: return q + "a" + s + "b" + q;
                case 3: return q + "say " + q + q + "hi" + q + q + q;
                case 4: return q + "two\nlines" + q;
                case 5: return q + "cr\r\nlf" + q;
                case 6: return std::string(10 + random() % 90, 'w');
                case 7: return random() % 8 == 0 ? "a" + q + "b" : "ab";             // a stray quote
                case 8: return random() % 8 == 0 ? q + "a" + q + "b" : q + "ab" + q;  // text after the quote
                case 9: return random() % 20 == 0 ? q + "open" : "open";             // never closed
                case 10: return "a\rb";
                default: return std::string("v").append(std::to_string(random() % 1000));
            }
        };
        std::string text;
        const size_t target = 200 + random() % 4000;
        while (text.size() < target) {
            size_t n = columns;
            if (random() % 40 == 0) n = columns + 1;
            if (random() % 40 == 0) text += lineEnd;  // a blank line
            for (size_t c = 0; c < n; ++c) {
                if (c > 0) text += s;
                text += field();
            }
            text += random() % 30 == 0 ? lineEnds[random() % std::size(lineEnds)] : lineEnd;
        }
        if (random() % 3 == 0) text.resize(text.size() - 1 - random() % 3);  // no line end at the end
        fileImportLimits limits;
        if (round % 4 == 1) limits.maxRecordBytes = 40 + random() % 200;
        if (round % 5 == 2) limits.maxDeferredBytesPerSegment = 50 + random() % 100;
        limits.maxRowsPerSegment = round % 3 == 0 ? kMaxRowsPerSegment : 1 + random() % 40;
        const uint32_t maxBytes = round % 4 == 0 ? 0 : static_cast<uint32_t>(20 + random() % 600);
        const bool burstloading = round % 7 == 0;
        const size_t pieces[] = {SIZE_MAX, 1 + random() % 8, 60 + random() % 200};
        const size_t piece = pieces[round % 3];
        SCOPED_TRACE(::testing::Message() << "round " << round << " text " << ::testing::PrintToString(text));

        expectSameSegmentsBothWays(text, d.separator, d.quote, limits, piece, maxBytes, burstloading);
        if (::testing::Test::HasFailure()) return;
    }
}

// A record of several MiB grows the block; the segments after it, which use a small part of
// it, read the same records as byte by byte reading (the block is given back and the bytes
// read ahead move with it).
TEST(FileImporterCSV, MaskScanAfterHugeRecord) {
    std::string text = std::string("h1,h2\na,\"").append(9u << 20, 'q').append("\"\n");
    for (int i = 0; i < 5000; ++i) {
        text += 'r';
        text += std::to_string(i);
        text += ",\"x\"\"y\"\n";
    }
    auto scanned = readerOf(text);
    auto byteByByte = readerOf(text);
    byteByByte->useByteByByteReading();
    const std::vector<segmentSeen> expected = allSegments(*byteByByte, 2000, false, 1000);
    const std::vector<segmentSeen> seen = allSegments(*scanned, 2000, false, 1000);
    ASSERT_EQ(seen.size(), expected.size());
    for (size_t i = 0; i < seen.size(); ++i) {
        EXPECT_EQ(seen[i].rows, expected[i].rows) << "segment " << i;
        EXPECT_EQ(seen[i].lastRecord, expected[i].lastRecord) << "segment " << i;
    }
}

long peakResidentKiB() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

// A stray quote near the start of a 256 MiB file: the reader stops at the record limit with a
// clear error instead of pulling the file into memory, and stays linear while it searches.
TEST(FileImporterCSV, UnclosedQuoteInLargeFileFailsFastInBoundedMemory) {
    const std::string path = ::testing::TempDir() + "csv_unclosed_quote_" + std::to_string(getpid()) + ".csv";
    {
        std::ofstream out(path, std::ios::binary);
        out << "h1,h2\na,\"b\n";
        const std::string line = std::string(1023, 'z') + "\n";
        std::string block;
        for (int i = 0; i < 1024; ++i) block += line;
        for (int i = 0; i < 256; ++i) out << block;
    }
    const long before = peakResidentKiB();
    const auto start = std::chrono::steady_clock::now();
    Result<std::unique_ptr<fileImporter>> reader = newFileImporter(path, kFileImporterCSV, ",", "\"");
    ASSERT_TRUE(reader.ok()) << reader.error().text();
    fileSegment segment = reader.value()->getBatchSegment(2097000, false);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    const long grown = peakResidentKiB() - before;
    EXPECT_FALSE(reader.value()->close());
    std::remove(path.c_str());

    EXPECT_NE(segment.err.text().find("record 1 starting on line 2 is longer than the limit of 67108864 bytes"),
              std::string::npos)
        << segment.err.text();
    EXPECT_FALSE(segment.bParseError);
    // The record limit (64 MiB) and the read buffer, with room to spare; not the 256 MiB file.
    EXPECT_LT(grown, 160L * 1024) << "peak resident set grew by " << grown << " KiB";
    EXPECT_LT(elapsed, std::chrono::seconds(30));
}

// A reader that builds only typed values still answers in compact form.
TEST(FileImporterBase, DefaultCompactFormPacksTheValues) {
    class valuesOnly : public fileImporter {
    public:
        Error close() override { return Error(); }
        fileSegment getBatchSegment(uint32_t, bool) override {
            fileSegment segment;
            segment.rows.pushValue(NewZembricaValueVarchar(std::string(30, 'a')));
            segment.rows.pushValue(NewZembricaNullVarchar());
            segment.rows.commitRow();
            segment.rows.pushValue(NewZembricaValueVarchar(""));
            segment.rows.pushValue(NewZembricaValueVarchar("b"));
            segment.rows.commitRow();
            segment.nLastRecordProcessed = 2;
            segment.bParseError = true;
            segment.err = Error::fromText("parse");
            return segment;
        }
        const std::string& getFileName() const override { return m_name; }
        std::string String() const override { return m_name; }

    private:
        std::string m_name = "values";
    } reader;
    const compactFileSegment& segment = reader.getCompactSegment(0, false);
    EXPECT_EQ(rowsText(segment.rows), (std::vector<std::string>{std::string(30, 'a') + "|~", "|b"}));
    EXPECT_EQ(segment.nLastRecordProcessed, 2);
    EXPECT_TRUE(segment.bParseError);
    EXPECT_EQ(segment.err.text(), "parse");
}

TEST(FileImporterCSV, OpenFailureIsReturned) {
    Result<std::unique_ptr<fileImporter>> reader =
        newFileImporter("/nonexistent/dir/file.csv", kFileImporterCSV, ",", "\"");
    ASSERT_FALSE(reader.ok());
    EXPECT_EQ(reader.error().text(), "open /nonexistent/dir/file.csv: No such file or directory");
}

TEST(FileImporterCSV, TextForm) {
    auto reader = readerOf("h\na\n", ";", "'");
    reader->getBatchSegment(0, false);
    EXPECT_EQ(reader->String(),
              "fileImporterCSV: fileImporterBase(m_sFileName=test.csv m_bBurstloading=false) m_rFieldSeparator=59 "
              "m_rFieldQuote=39 m_nSegmentNumber=1 m_RecNumber=1 m_nErrorCount=0 m_errChain=<nil>");
}

}  // namespace
}  // namespace zembrica
