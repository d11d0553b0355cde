// Result export end to end: requests that name a CSV export file run on a logged-on session
// against the test gateway, and the test reads the files written. The gateway answers the
// SELECT ? of each large-object locator from the locator it received, decoded with its own
// parcel walk.
#include <gtest/gtest.h>

#include <unistd.h>

#include <bit>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>

#include "zembricasql/csv/FileImporterCSV.h"
#include "zembricasql/rows/rows_fixture.h"

namespace zembrica {
namespace {

using namespace zembrica::testing;
using zbpeer::be;
using zbpeer::Bytes;
using zbpeer::Column;
using zbpeer::Field;

Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }

const std::vector<Column> kIdName{{496, false, 4, 0, 0, "ID", "ID"}, {448, true, 20, 0, 0, "NAME", "NAME"}};

// A statement that returns rows of the columns.
Bytes selectStatement(uint16_t statement, const std::vector<Column>& columns, const std::vector<std::vector<Field>>& rows) {
    Bytes out = zbpeer::statementSuccess(statement, static_cast<uint32_t>(rows.size()), 1);
    zbpeer::append(out, zbpeer::statementInfo(columns));
    for (const auto& row : rows) zbpeer::append(out, zbpeer::record(columns, row));
    zbpeer::append(out, zbpeer::endStatement());
    return out;
}

// A statement without a result set: an INSERT of count rows.
Bytes insertStatement(uint16_t statement, uint32_t count) {
    Bytes out = zbpeer::statementSuccess(statement, count, 2);
    zbpeer::append(out, zbpeer::endStatement());
    return out;
}

std::optional<std::string> readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream all;
    all << in.rdbuf();
    return all.str();
}

class ExportEndToEnd : public RowsSession {
protected:
    void SetUp() override {
        RowsSession::SetUp();
        dir = std::filesystem::path(::testing::TempDir()) /
              ("export_e2e_" + std::to_string(::getpid()) + "_" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::remove_all(dir);
        std::filesystem::create_directories(dir);
    }
    void TearDown() override {
        RowsSession::TearDown();
        std::filesystem::remove_all(dir);
    }

    std::string exportTo(const std::string& file, const std::string& request) const {
        return "{fn zembrica_write_csv(" + (dir / file).string() + ")}" + request;
    }

    std::filesystem::path dir;
};

TEST_F(ExportEndToEnd, EachResultSetGoesToItsOwnFileAndAStatementWithoutOneIsSkipped) {
    Bytes reply = selectStatement(1, kIdName, {{be(1, 4), text("one")}, {be(2, 4), std::nullopt}});
    zbpeer::append(reply, insertStatement(2, 5));
    zbpeer::append(reply, selectStatement(3, kIdName, {{be(3, 4), text("a, \"quoted\" name")}}));
    zbpeer::append(reply, zbpeer::endRequest());
    scripts->add("sel;ins;sel", {reply});
    open();

    auto rows = query(exportTo("out.csv", "sel;ins;sel"));
    ASSERT_TRUE(rows);
    EXPECT_FALSE(rows->Close());
    EXPECT_EQ(readFile(dir / "out.csv"), "ID,NAME\n1,one\n2,\n");
    EXPECT_EQ(readFile(dir / "out_1.csv"), "ID,NAME\n3,\"a, \"\"quoted\"\" name\"\n");
    EXPECT_FALSE(std::filesystem::exists(dir / "out_2.csv"));
    EXPECT_EQ(scripts->cancels(), 0);
}

TEST_F(ExportEndToEnd, FakeResultSetStandsInForAStatementWithoutRowsWithWarning547) {
    Bytes reply = insertStatement(1, 5);
    zbpeer::append(reply, selectStatement(2, kIdName, {{be(7, 4), text("seven")}}));
    zbpeer::append(reply, zbpeer::endRequest());
    scripts->add("ins;sel", {reply});
    open(R"(,"fake_result_sets":"true")");

    auto rows = query(exportTo("out.csv", "ins;sel"));
    ASSERT_TRUE(rows);
    EXPECT_FALSE(rows->Close());

    const std::string header =
        "NativeSQL,RequestNumber,StatementNumber,ActivityType,ActivityCount,WarningCode,WarningMessage,"
        "ColumnMetadata,ParameterMetadata\n";
    // The insert's fake result set, carrying the warning; the warning text holds stack lines, so
    // its field is quoted.
    const std::optional<std::string> insert = readFile(dir / "out.csv");
    ASSERT_TRUE(insert);
    EXPECT_EQ(insert->rfind(header, 0), 0u) << *insert;
    // The two sentences are separated by a no-break space (U+00A0, C2 A0 in UTF-8).
    const std::string warning = "[Zembrica SQL Driver] [Warning 547] No result set was produced for statement 1 "
                                "(activity type 'Insert').\xC2\xA0" "Cannot export results to file " +
                                (dir / "out.csv").string() + ".";
    EXPECT_NE(insert->find(",1,2,5,547,\"[Version "), std::string::npos) << *insert;
    EXPECT_NE(insert->find(warning), std::string::npos) << *insert;
    // The select's fake result set, without a warning, then its own rows.
    const std::optional<std::string> selectFake = readFile(dir / "out_1.csv");
    ASSERT_TRUE(selectFake);
    EXPECT_EQ(selectFake->rfind(header + "ins;sel,", 0), 0u) << *selectFake;
    EXPECT_NE(selectFake->find(",2,1,1,0,\"\","), std::string::npos) << *selectFake;  // an empty text
    EXPECT_EQ(readFile(dir / "out_2.csv"), "ID,NAME\n7,seven\n");
    EXPECT_FALSE(std::filesystem::exists(dir / "out_3.csv"));
}

TEST_F(ExportEndToEnd, ByteColumnsCannotBeWritten) {
    const std::vector<std::pair<const char*, Column>> cases{
        {"BLOB", {400, true, 100, 0, 0, "B", "B"}},
        {"BYTE", {692, true, 2, 0, 0, "B", "B"}},
        {"VARBYTE", {688, true, 10, 0, 0, "B", "B"}},
        {"LONG VARBYTE", {696, true, 64000, 0, 0, "B", "B"}},
        {"LOCATOR(BLOB)", {408, true, 30, 0, 0, "B", "B"}},
    };
    for (const auto& [name, column] : cases) {
        const std::vector<Column> columns{kIdName[0], column};
        Bytes reply = selectStatement(1, columns, {{be(1, 4), Bytes{0xAB, 0xCD}}});
        zbpeer::append(reply, zbpeer::endRequest());
        scripts->add(std::string("select ") + name, {reply});
    }
    open();
    for (const auto& [name, column] : cases) {
        SCOPED_TRACE(name);
        const std::filesystem::path file = dir / (std::string(name) + ".csv");
        const Error err = queryError("{fn zembrica_write_csv(" + file.string() + ")}select " + name);
        ASSERT_TRUE(err);
        EXPECT_NE(err.text().find(fmt::format("[Error 546] Cannot export result set to file {} because a data type of ",
                                              file.string())),
                  std::string::npos)
            << err.text();
        EXPECT_NE(err.text().find(fmt::format(" ({}) in column 2 of the selected table db.tab is not supported for CSV "
                                              "exports.",
                                              column.type)),
                  std::string::npos)
            << err.text();
        // The file was begun with its header; the row never reached it.
        EXPECT_EQ(readFile(file), "ID,B\n");
    }
}

TEST_F(ExportEndToEnd, EqualQuoteAndSeparatorFailBeforeAnyFileIsCreated) {
    Bytes reply = selectStatement(1, kIdName, {{be(1, 4), text("one")}});
    zbpeer::append(reply, zbpeer::endRequest());
    scripts->add("sel", {reply});
    open();
    const Error err = queryError("{fn zembrica_field_sep('|')}{fn zembrica_field_quote('|')}" + exportTo("out.csv", "sel"));
    ASSERT_TRUE(err);
    EXPECT_NE(err.text().find("[Error 550] Different values must be specified for the field quote and field separator "
                              "characters, but the same value | was used"),
              std::string::npos)
        << err.text();
    EXPECT_FALSE(std::filesystem::exists(dir / "out.csv"));
}

TEST_F(ExportEndToEnd, LargeObjectLocatorsAreWrittenAsTheirTextAndEachReadIsClosed) {
    const std::vector<Column> columns{kIdName[0], {424, true, 30, 0, 0, "C", "C"}, {860, true, 30, 0, 0, "X", "X"}};
    Bytes reply = selectStatement(1, columns,
                                  {{be(1, 4), text("clob-1"), text("xml-1")}, {be(2, 4), std::nullopt, text("xml-2")}});
    zbpeer::append(reply, zbpeer::endRequest());
    scripts->add("sel lobs", {reply});
    // SELECT ? answers the text named by the locator it is given. The reply leaves the request
    // open, so only a close of its rows object ends it (with a cancel request).
    std::vector<std::string> locators;
    scripts->addHandler("SELECT ?", [&locators](const std::vector<zbpeer::Parcel>& parcels) {
        std::string locator;
        for (const zbpeer::Parcel& p : parcels) {
            if (p.flavor != zbpeer::kPclIndicData && p.flavor != zbpeer::kPclMultipartIndicData) continue;
            // One null-indicator byte, then the locator behind its 2-byte length.
            if (p.data.size() >= 3) locator.assign(p.data.begin() + 3, p.data.end());
        }
        locators.push_back(locator);
        const std::vector<Column> clob{{416, true, 1000, 0, 0, "T", "T"}};
        Bytes out = zbpeer::statementSuccess(1, 1, 1);
        zbpeer::append(out, zbpeer::statementInfo(clob));
        zbpeer::append(out, zbpeer::record(clob, {text("text of " + locator + ", with a comma")}));
        zbpeer::append(out, zbpeer::endStatement());
        return out;
    });
    open();

    auto rows = query(exportTo("lobs.csv", "sel lobs"));
    ASSERT_TRUE(rows);
    EXPECT_FALSE(rows->Close());
    EXPECT_EQ(readFile(dir / "lobs.csv"),
              "ID,C,X\n"
              "1,\"text of clob-1, with a comma\",\"text of xml-1, with a comma\"\n"
              "2,,\"text of xml-2, with a comma\"\n");
    EXPECT_EQ(locators, (std::vector<std::string>{"clob-1", "xml-1", "xml-2"}));
    EXPECT_EQ(scripts->cancels(), 3);
}

// A full disk fails the request and is reported once, whether the writer's buffer first
// fills while rows are written or is flushed only when the file is closed.
TEST_F(ExportEndToEnd, AFailedWriteOfTheExportFileFailsTheRequestOnce) {
    if (!std::filesystem::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
    const std::pair<const char*, size_t> cases[] = {{"sel one", 1}, {"sel many", 2000}};
    for (const auto& [request, count] : cases) {
        std::vector<std::vector<Field>> rows;
        for (size_t i = 0; i < count; ++i) rows.push_back({be(i, 4), text("a name of some length")});
        Bytes reply = selectStatement(1, kIdName, rows);
        zbpeer::append(reply, zbpeer::endRequest());
        scripts->add(request, {reply});
    }
    open();
    for (const auto& [request, count] : cases) {
        SCOPED_TRACE(request);
        const Error err = queryError(std::string("{fn zembrica_write_csv(/dev/full)}") + request);
        ASSERT_TRUE(err);
        const std::string failure = "write /dev/full: No space left on device";
        const size_t first = err.text().find(failure);
        EXPECT_NE(first, std::string::npos) << err.text();
        EXPECT_EQ(err.text().find(failure, first + 1), std::string::npos) << err.text();
    }
}

// Numbers whose texts hold a minus sign, a point, the letter e, a plus sign or the letters of
// NaN and Inf, written with separators and quotes that are those very characters: the file
// reads back through the driver's own reader to the texts written. With the default comma and
// double quote the file is as it always was: numbers bare, texts quoted only when they must be.
TEST_F(ExportEndToEnd, EveryFieldIsQuotedWhenItHoldsTheSeparatorOrTheQuote) {
    const std::vector<Column> columns{{496, true, 4, 0, 0, "I", "I"},
                                      {600, true, 8, 0, 0, "BIG", "BIG"},
                                      {480, true, 8, 0, 0, "F", "F"},
                                      {448, true, 20, 0, 0, "T", "T"}};
    auto number = [](double value) { return be(std::bit_cast<uint64_t>(value), 8); };
    const double inf = std::numeric_limits<double>::infinity();
    const std::vector<std::vector<Field>> rows{
        {be(static_cast<uint32_t>(-5), 4), be(static_cast<uint64_t>(-9007199254740993), 8), number(-0.25), text("a-b")},
        {be(70000, 4), be(100, 8), number(1.5), text("x.y")},
        {be(static_cast<uint32_t>(-1), 4), std::nullopt, number(100.0), text("")},
        {be(0, 4), be(1, 8), number(std::numeric_limits<double>::quiet_NaN()), text("e+N")},
        {be(12, 4), be(2, 8), number(inf), std::nullopt},
        {be(13, 4), be(3, 8), number(-inf), text("plain")},
        {be(14, 4), be(4, 8), number(6.02214076e23), text("say \"hi\"")},
    };
    // The texts the reader must give back; nullopt is a NULL.
    const std::vector<std::vector<std::optional<std::string>>> expected{
        {"-5", "-9007199254740993", "-2.5e-01", "a-b"},
        {"70000", "100", "1.5e+00", "x.y"},
        {"-1", std::nullopt, "1e+02", ""},
        {"0", "1", "NaN", "e+N"},
        {"12", "2", "+Inf", std::nullopt},
        {"13", "3", "-Inf", "plain"},
        {"14", "4", "6.02214076e+23", "say \"hi\""},
    };
    Bytes reply = selectStatement(1, columns, rows);
    zbpeer::append(reply, zbpeer::endRequest());
    scripts->add("sel numbers", {reply});
    open();

    const std::pair<const char*, const char*> delimiters[] = {
        {",", "\""}, {"-", "\""}, {".", "\""}, {"e", "\""}, {",", "+"}, {"-", "+"}, {";", "N"}, {"0", "I"}, {" ", "'"},
    };
    for (const auto& [separator, quote] : delimiters) {
        SCOPED_TRACE(std::string("separator ") + separator + " quote " + quote);
        const std::filesystem::path file = dir / "numbers.csv";
        const std::string escapeQuote = std::string_view(quote) == "'" ? "''" : quote;
        auto exported = query(fmt::format("{{fn zembrica_field_sep('{}')}}{{fn zembrica_field_quote('{}')}}", separator,
                                          escapeQuote) +
                              exportTo("numbers.csv", "sel numbers"));
        ASSERT_TRUE(exported);
        ASSERT_FALSE(exported->Close());

        if (std::string_view(separator) == "," && std::string_view(quote) == "\"") {
            EXPECT_EQ(readFile(file),
                      "I,BIG,F,T\n"
                      "-5,-9007199254740993,-2.5e-01,a-b\n"
                      "70000,100,1.5e+00,x.y\n"
                      "-1,,1e+02,\"\"\n"
                      "0,1,NaN,e+N\n"
                      "12,2,+Inf,\n"
                      "13,3,-Inf,plain\n"
                      "14,4,6.02214076e+23,\"say \"\"hi\"\"\"\n");
        }

        Result<std::unique_ptr<fileImporter>> reader =
            newFileImporter(file.string(), kFileImporterCSV, separator, quote);
        ASSERT_TRUE(reader.ok()) << reader.error().text();
        const fileSegment segment = reader.value()->getBatchSegment(0, false);
        EXPECT_FALSE(segment.err) << segment.err.text() << "\n" << readFile(file).value_or("");
        ASSERT_EQ(segment.rows.rowCount(), expected.size());
        for (size_t r = 0; r < expected.size(); ++r) {
            for (size_t c = 0; c < columns.size(); ++c) {
                const ZembricaValue& got = segment.rows.at(r, c);
                ASSERT_EQ(got.Valid(), expected[r][c].has_value()) << "row " << r << " column " << c;
                if (got.Valid()) {
                    EXPECT_EQ(got.byteArray().text(), *expected[r][c]) << "row " << r << " column " << c;
                }
            }
        }
        EXPECT_FALSE(reader.value()->close());
    }
}

}  // namespace
}  // namespace zembrica
