/*
 * Tests the CSV writer at two levels. A parameterised table feeds single records to formatRecord
 * and checks how each kind of value is written and when a field is quoted. The file tests go
 * through newFileExporter, exportRecord and close, where an empty Error means success: a seeded
 * random round trip is read back with newFileImporter, /dev/full shows how write and flush
 * failures surface, and an existing file is truncated.
 */
#include "zembricasql/csv/FileExporterCSV.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <limits>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "zembricasql/csv/FileImporterCSV.h"
#include "zembricasql/csv/csv_test_helpers.h"

namespace zembrica {
namespace {

// One record: the values, the separator and quote (either may be several bytes), and the exact
// line expected.
struct writerCase {
    const char* name;
    std::vector<HostValue> values;
    std::string separator;
    std::string quote;
    std::string expected;
};

std::vector<writerCase> writerCases() {
    const double inf = std::numeric_limits<double>::infinity();
    // An empty text is written as two quotes while a null leaves the field empty, which lets the
    // reader tell them apart. 9007199254740993 is 2^53+1, which a double cannot hold, so integers
    // are written without going through double. Any field containing the separator or quote is
    // quoted, numbers and byte arrays included: with '+' as quote, 1.5e+00 becomes +1.5e++00+, and
    // a two-byte quote is doubled as a unit.
    return {
        {"quoting_with_apostrophe",
         {std::string("a,b"), std::string("say 'hi'"), std::string("")}, ",", "'", "'a,b','say ''hi''',''\n"},
        {"null_between_texts", {std::string("a"), std::monostate{}, std::string("b")}, ",", "\"", "a,,b\n"},
        {"line_ends_are_quoted", {std::string("x\ny"), std::string("c\r"), std::string("plain")}, ";", "\"",
         "\"x\ny\";\"c\r\";plain\n"},
        {"floats", {1.5, 100.0, -0.25, 0.1, std::nan(""), inf, -inf}, ",", "\"",
         "1.5e+00,1e+02,-2.5e-01,1e-01,NaN,+Inf,-Inf\n"},
        {"integers", {int8_t{-5}, int16_t{300}, int32_t{-70000}, int64_t{9007199254740993}}, ",", "\"",
         "-5,300,-70000,9007199254740993\n"},
        {"byte_arrays", {ValueBytes(std::vector<uint8_t>{1, 2, 255}), ValueBytes()}, ",", "\"", "[1 2 255],[]\n"},
        // Numbers and byte arrays follow the same field rule as texts.
        {"numbers_hold_the_separator", {std::string("a-b"), int32_t{-5}, -0.25, int64_t{7}}, "-", "\"",
         "\"a-b\"-\"-5\"-\"-2.5e-01\"-7\n"},
        {"numbers_hold_the_quote", {1.5, inf, int16_t{-1}}, ",", "+", "+1.5e++00+,+++Inf+,-1\n"},
        {"byte_arrays_hold_the_blank", {ValueBytes(std::vector<uint8_t>{1, 2}), ValueBytes()}, " ", "\"",
         "\"[1 2]\" []\n"},
        {"multibyte_quote", {std::string("a\xC2\xA4" "b")}, ",", "\xC2\xA4", "\xC2\xA4" "a\xC2\xA4\xC2\xA4" "b\xC2\xA4\n"},
        {"no_values", {}, ",", "\"", "\n"},
    };
}

class WriterCases : public ::testing::TestWithParam<writerCase> {};

TEST_P(WriterCases, Record) {
    const writerCase& c = GetParam();
    std::string out;
    // Appends to out, ending the record with "\n" even when there are no values.
    fileExporterCSV::formatRecord(out, c.values, c.separator, c.quote);
    EXPECT_EQ(out, c.expected);
}

INSTANTIATE_TEST_SUITE_P(CSV, WriterCases, ::testing::ValuesIn(writerCases()),
                         [](const auto& info) { return std::string(info.param.name); });

// The process id in the name keeps concurrent test runs from sharing a file.
std::string tempPath(const char* name) {
    return ::testing::TempDir() + name + std::to_string(getpid()) + ".csv";
}

std::string fileText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Texts that need every kind of quoting, written and read back with several separator and
// quote characters: the reader returns exactly what the writer was given.
TEST(FileExporterCSV, RoundTripThroughTheReader) {
    struct choice {
        const char* separator;
        const char* quote;
    };
    // Separators and quotes of one and of two bytes, including tab and quote characters of both
    // kinds.
    const choice choices[] = {{",", "\""}, {";", "'"}, {"\t", "\""}, {"|", "\xC2\xA4"}, {"\xC2\xA7", "'"}};
    // Fixed seed, so every run writes the same rows.
    std::mt19937 random(7);
    for (const choice& ch : choices) {
        SCOPED_TRACE(ch.separator);
        // Built from blanks, CR, LF, every separator and quote, and this choice's own pair, so
        // fields need quoting, quote doubling and embedded line ends.
        const std::string alphabet = std::string("ab \r\n,;|\t'\"") + ch.separator + ch.quote;
        std::vector<std::vector<HostValue>> rows;
        for (int r = 0; r < 300; ++r) {
            std::vector<HostValue> row;
            for (int c = 0; c < 4; ++c) {
                // Kind 0 is a null and kind 1 an empty text; the others are texts of 0 to 11
                // characters.
                const unsigned kind = random() % 6;
                if (kind == 0) {
                    row.emplace_back(std::monostate{});
                    continue;
                }
                std::string text;
                const unsigned length = kind == 1 ? 0 : random() % 12;
                for (unsigned i = 0; i < length; ++i) text += alphabet[random() % alphabet.size()];
                row.emplace_back(text);
            }
            rows.push_back(std::move(row));
        }

        const std::string path = tempPath("csv_round_trip_");
        Result<std::unique_ptr<fileExporter>> writer = newFileExporter(path, kFileExporterCSV, ch.separator, ch.quote);
        ASSERT_TRUE(writer.ok()) << writer.error().text();
        const std::vector<HostValue> header = {std::string("c1"), std::string("c2"), std::string("c3"),
                                               std::string("c4")};
        // The header goes out as record 0 and the rows as records 1 onwards.
        ASSERT_FALSE(writer.value()->exportRecord(header, 0, false));
        for (size_t r = 0; r < rows.size(); ++r) ASSERT_FALSE(writer.value()->exportRecord(rows[r], int64_t(r + 1), false));
        ASSERT_FALSE(writer.value()->close());

        Result<std::unique_ptr<fileImporter>> reader = newFileImporter(path, kFileImporterCSV, ch.separator, ch.quote);
        ASSERT_TRUE(reader.ok()) << reader.error().text();
        fileSegment segment = reader.value()->getBatchSegment(0, false);
        EXPECT_FALSE(segment.err) << segment.err.text();
        // The segment holds exactly the generated rows, so the header line is not counted among
        // them.
        ASSERT_EQ(segment.rows.rowCount(), rows.size());
        for (size_t r = 0; r < rows.size(); ++r) {
            for (size_t c = 0; c < 4; ++c) {
                const ZembricaValue& got = segment.rows.at(r, c);
                // A null must come back invalid and an empty text valid, which relies on the
                // quoting shown in the table cases.
                if (std::holds_alternative<std::monostate>(rows[r][c])) {
                    EXPECT_FALSE(got.Valid()) << "row " << r << " column " << c;
                } else {
                    EXPECT_TRUE(got.Valid());
                    EXPECT_EQ(got.byteArray().text(), std::get<std::string>(rows[r][c])) << "row " << r;
                }
            }
        }
        EXPECT_FALSE(reader.value()->close());
        std::remove(path.c_str());
    }
}

// A full disk: the write that fails is reported, and so are later records, instead of a
// truncated file and success; the close does not report the same failure a second time.
TEST(FileExporterCSV, WriteFailuresAreReported) {
    // /dev/full opens without error, and every write to it fails with ENOSPC.
    Result<std::unique_ptr<fileExporter>> writer = newFileExporter("/dev/full", kFileExporterCSV, ",", "\"");
    ASSERT_TRUE(writer.ok()) << writer.error().text();
    const std::vector<HostValue> record = {std::string(4000, 'x')};
    Error failed;
    // Records of 4000 bytes; the loop stops at the first reported failure, so the error may arrive
    // on a later record than the one that filled the buffer.
    for (int i = 0; i < 4 && !failed; ++i) failed = writer.value()->exportRecord(record, i, false);
    EXPECT_EQ(failed.text(), "write /dev/full: No space left on device");
    // Once a write has failed, each later record reports that same error again.
    EXPECT_EQ(writer.value()->exportRecord(record, 9, false).text(), failed.text());
    EXPECT_FALSE(writer.value()->close());
}

TEST(FileExporterCSV, FlushFailureAtCloseIsReported) {
    Result<std::unique_ptr<fileExporter>> writer = newFileExporter("/dev/full", kFileExporterCSV, ",", "\"");
    ASSERT_TRUE(writer.ok());
    const std::vector<HostValue> record = {std::string("short")};
    // A short record fails on none of its own writes; the failure only appears when close flushes
    // it.
    EXPECT_FALSE(writer.value()->exportRecord(record, 0, false));
    EXPECT_EQ(writer.value()->close().text(), "write /dev/full: No space left on device");
}

TEST(FileExporterCSV, CreatesAndTruncates) {
    const std::string path = tempPath("csv_truncate_");
    {
        // Longer than the new contents, so the final text shows the file was truncated and not
        // overwritten in place.
        std::ofstream(path) << "old contents that are longer\n";
    }
    Result<std::unique_ptr<fileExporter>> writer = newFileExporter(path, kFileExporterCSV, ",", "\"");
    ASSERT_TRUE(writer.ok());
    const std::vector<HostValue> record = {std::string("new")};
    EXPECT_FALSE(writer.value()->exportRecord(record, 0, false));
    EXPECT_FALSE(writer.value()->close());
    EXPECT_EQ(fileText(path), "new\n");
    // The separator and quote appear as their character codes, 44 for ',' and 34 for '"'.
    EXPECT_EQ(writer.value()->String(),
              "fileExporterCSV: fileExporterBase(m_sExportFilePath=" + path +
                  " m_bBurstloading=false) m_rFieldSeparator=44 m_rFieldQuote=34 m_RecNumber=-1");
    std::remove(path.c_str());

    EXPECT_EQ(newFileExporter("/nonexistent/dir/out.csv", kFileExporterCSV, ",", "\"").error().text(),
              "open /nonexistent/dir/out.csv: No such file or directory");
}

}  // namespace
}  // namespace zembrica
