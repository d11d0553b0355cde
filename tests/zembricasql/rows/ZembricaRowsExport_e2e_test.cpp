// Result export end to end: requests that name a CSV export file run on a logged-on session
// against the test gateway, and the test reads the files written. The gateway answers the
// SELECT ? of each large-object locator from the locator it received, decoded with its own
// parcel walk.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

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

TEST_F(ExportEndToEnd, AFailedFlushOfTheExportFileFailsTheRequest) {
    if (!std::filesystem::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
    Bytes reply = selectStatement(1, kIdName, {{be(1, 4), text("one")}});
    zbpeer::append(reply, zbpeer::endRequest());
    scripts->add("sel", {reply});
    open();
    // The header and the row fit the writer's buffer, so the disk-full failure appears only
    // when the file is flushed and closed.
    const Error err = queryError("{fn zembrica_write_csv(/dev/full)}sel");
    ASSERT_TRUE(err);
    EXPECT_NE(err.text().find("/dev/full"), std::string::npos) << err.text();
    EXPECT_NE(err.text().find("No space left on device"), std::string::npos) << err.text();
}

}  // namespace
}  // namespace zembrica
