// BurstLoad from CSV files end to end: the file's records are read segment by segment and
// dealt round robin over the load sessions as VARCHAR fields without row numbers.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "zembricasql/bulk/burstload_fixture.h"

namespace zembrica {
namespace {

using namespace zembrica::testing;

class BurstLoadCSV : public BurstLoadSession {
protected:
    std::string writeFile(const std::string& contents) {
        const std::string path = (std::filesystem::temp_directory_path() /
                                  fmt::format("burstload_{}_{}.csv", ::getpid(), ++m_files))
                                     .string();
        std::ofstream(path, std::ios::binary) << contents;
        m_paths.push_back(path);
        return path;
    }

    Result<int64_t> load(const std::string& path) {
        return exec("{fn zembrica_require_burstload}{fn zembrica_read_csv(" + path + ")}" + kLoadInsert);
    }

    void TearDown() override {
        BurstLoadSession::TearDown();
        for (const std::string& path : m_paths) std::filesystem::remove(path);
    }

    int m_files = 0;
    std::vector<std::string> m_paths;
};

std::string records(int first, int last) {
    std::string contents = "a,b\n";
    for (int i = first; i <= last; ++i) contents += fmt::format("{},row{}\n", i, i);
    return contents;
}

// The data parcels of the Start messages whose request text is text.
size_t dataParcelsOf(const std::vector<zbpeer::ReceivedMessage>& messages, const std::string& text) {
    size_t count = 0;
    for (const zbpeer::ReceivedMessage& m : messages) {
        if (m.header.kind != zbpeer::kStart) continue;
        auto parcels = zbpeer::splitParcels(m.body());
        if (!parcels) continue;
        size_t data = 0;
        bool named = false;
        for (const zbpeer::Parcel& p : *parcels) {
            if (p.flavor == zbpeer::kPclIndicReq) named = std::string(p.data.begin(), p.data.end()) == text;
            if (p.flavor == zbpeer::kPclIndicData) ++data;
        }
        if (named) count += data;
    }
    return count;
}

TEST_F(BurstLoadCSV, RecordsAreDealtOverThreeSessions) {
    open();
    ASSERT_TRUE(exec("{fn zembrica_nativesql}{fn zembrica_autocommit_off}").ok());
    std::string contents = "a,b\n";
    for (int i = 1; i <= 10; ++i) contents += fmt::format("{},row{}\n", i, i);
    Result<int64_t> loaded = load(writeFile(contents));
    ASSERT_TRUE(loaded.ok()) << loaded.error().text();
    EXPECT_EQ(loaded.value(), 10);

    const std::vector<zbpeer::UsingField> layout = db->layout();
    ASSERT_EQ(layout.size(), 2u);
    EXPECT_EQ(layout[0].type, "VARCHAR");
    EXPECT_EQ(layout[0].length, 11u);  // INTEGER of precision 10
    EXPECT_EQ(layout[1].length, 10u);

    std::map<int, std::vector<std::string>> bySession;
    for (const zbpeer::LoadedRow& row : db->loadedRows()) bySession[row.session].push_back(textOf(row.fields[0]));
    ASSERT_EQ(bySession.size(), 3u);
    std::vector<std::vector<std::string>> lists;
    for (auto& [session, rows] : bySession) lists.push_back(rows);
    EXPECT_EQ(lists[0], (std::vector<std::string>{"1", "4", "7", "10"}));
    EXPECT_EQ(lists[1], (std::vector<std::string>{"2", "5", "8"}));
    EXPECT_EQ(lists[2], (std::vector<std::string>{"3", "6", "9"}));

    // A second file of the same load goes on with the second session.
    ASSERT_TRUE(load(writeFile("a,b\n11,x\n")).ok());
    EXPECT_EQ(db->loadedRows().back().session, bySession.begin()->first + 1);
}

TEST_F(BurstLoadCSV, FileErrors) {
    struct Case {
        const char* name;
        std::string contents;
        std::string expected;
    };
    const std::vector<Case> cases{
        {"three fields for two parameters", "a,b,c\n1,2,3\n",
         "[Error 513] Batched row 1 actual bound parameter count 3 differs from expected bound parameter count 2"},
        {"header only", "a,b\n", "contains no records"},
        {"stray quote", "a,b\n1,x\"y\n", "[Error 543] Cannot BurstLoad because an error occured while reading data "
                                         "from the file"},
    };
    open();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Result<int64_t> loaded = load(writeFile(c.contents));
        ASSERT_FALSE(loaded.ok());
        EXPECT_NE(loaded.error().text().find(c.expected), std::string::npos) << loaded.error().text();
    }
    EXPECT_TRUE(db->loadedRows().empty());
}

// Without a load session under the try escape the request runs the ordinary way, which reads
// the file from its start: the segment the manager read first is sent too.
TEST_F(BurstLoadCSV, FallbackWithoutLoadSessionsSendsEveryRecord) {
    options.ampCount = 0;
    open();
    const std::string path = writeFile(records(1, 10));
    Result<int64_t> loaded = exec("{fn zembrica_try_burstload}{fn zembrica_read_csv(" + path + ")}" + kLoadInsert);
    ASSERT_TRUE(loaded.ok()) << loaded.error().text();
    EXPECT_NE(answer("{fn zembrica_get_warnings}", kLoadInsert).find("[Warning 571]"), std::string::npos);
    EXPECT_EQ(dataParcelsOf(gateway.messages(), kLoadInsert), 10u);
    EXPECT_TRUE(db->loadedRows().empty());
}

// A load that fails at a later segment, then another execution of the same text: in
// auto-commit mode the failed load was rolled back, otherwise the rows of the segments sent
// are counted. Either way the table ends with the rows END LOADING expects, and with only the
// second file's rows in auto-commit mode.
TEST_F(BurstLoadCSV, FailedLaterSegmentThenAnotherExecution) {
    for (const bool autoCommit : {true, false}) {
        SCOPED_TRACE(autoCommit ? "auto-commit" : "explicit transaction");
        TearDown();
        options = {};
        db = std::make_shared<zbpeer::BurstLoadDatabase>();
        SetUp();
        open(R"(,"max_message_body":"100")");
        if (!autoCommit) {
            ASSERT_TRUE(exec("{fn zembrica_nativesql}{fn zembrica_autocommit_off}").ok());
        }
        Result<int64_t> failed = load(writeFile(records(1, 40) + "41,x\"y\n"));
        ASSERT_FALSE(failed.ok());
        EXPECT_NE(failed.error().text().find("[Error 543]"), std::string::npos) << failed.error().text();
        // The records of the first segments were sent before the failing one was read.
        ASSERT_FALSE(db->loadedRows().empty());
        const uint64_t firstRows = db->tableRows();
        EXPECT_EQ(firstRows == 0, autoCommit);
        Result<int64_t> next = load(writeFile(records(101, 103)));
        ASSERT_TRUE(next.ok()) << next.error().text();
        EXPECT_EQ(next.value(), 3);
        if (!autoCommit) {
            ASSERT_TRUE(exec("{fn zembrica_commit}").ok());
        }
        EXPECT_EQ(db->tableRows(), firstRows + 3);
        const std::string warnings = answer("{fn zembrica_get_warnings}", kLoadInsert);
        EXPECT_EQ(warnings.find("[Warning 518]"), std::string::npos) << warnings;
        EXPECT_EQ(db->logoffs(), db->connects() - 1);
    }
}

// Once END LOADING has committed the rows, error tables that cannot be read are a warning.
TEST_F(BurstLoadCSV, UnreadErrorTablesAfterTheEndAreAWarning) {
    db->refuseErrorTableReads = true;
    open();
    Result<int64_t> loaded = load(writeFile(records(1, 2)));
    ASSERT_TRUE(loaded.ok()) << loaded.error().text();
    EXPECT_EQ(loaded.value(), 2);
    EXPECT_EQ(db->tableRows(), 2u);
    EXPECT_NE(answer("{fn zembrica_get_warnings}", kLoadInsert).find("[Warning 574]"), std::string::npos);
}

// Rows the database did not take are reported: a warning for the execution, and at the end
// of the load the error tables are read into the error texts before anything can drop them.
TEST_F(BurstLoadCSV, RejectedRecordsAreReported) {
    db->rule = [](const std::vector<Field>& f) { return textOf(f[0]) == "2" ? 1 : textOf(f[0]) == "3" ? 2 : 0; };
    open();
    Result<int64_t> loaded = load(writeFile("a,b\n1,x\n2,y\n3,z\n"));
    ASSERT_TRUE(loaded.ok()) << loaded.error().text();
    EXPECT_EQ(loaded.value(), 2);
    const std::string warnings = answer("{fn zembrica_get_warnings}", kLoadInsert);
    EXPECT_NE(warnings.find("[Warning 573] BurstLoad of database table \"D\".\"T\" inserted 2 of the 3 rows read"),
              std::string::npos)
        << warnings;
    EXPECT_NE(warnings.find("[Warning 518] Found 1 duplicate"), std::string::npos) << warnings;
    const std::string errors = answer("{fn zembrica_get_errors}", kLoadInsert);
    EXPECT_NE(errors.find("[Error 2679] BurstLoad failed to insert row because of Zembrica Database error 2679 in "
                          "\"D\".\"T\".\"a\""),
              std::string::npos)
        << errors;
    EXPECT_NE(errors.find("[Error 519]"), std::string::npos) << errors;
    // The drops before the load began found no table; after the end the tables stay.
    const std::vector<std::string> control = controlTexts();
    const auto end = std::find(control.begin(), control.end(), "END LOADING");
    ASSERT_NE(end, control.end());
    for (auto it = end; it != control.end(); ++it) EXPECT_EQ(it->find("DROP TABLE"), std::string::npos) << *it;
}

// A load rolled back or aborted drops its error tables: the rejected records are read into the
// error texts first.
TEST_F(BurstLoadCSV, RollbackReadsTheErrorTablesBeforeTheDrop) {
    for (const char* request : {"ROLLBACK", "ABORT"}) {
        SCOPED_TRACE(request);
        db = std::make_shared<zbpeer::BurstLoadDatabase>();
        db->columns = {Column(496, true, 4, 10, 0, "a"), Column(448, true, 10, 0, 0, "b")};
        db->rule = [](const std::vector<Field>& f) { return textOf(f[0]) == "2" ? 1 : textOf(f[0]) == "3" ? 2 : 0; };
        open();
        ASSERT_TRUE(exec("{fn zembrica_nativesql}{fn zembrica_autocommit_off}").ok());
        ASSERT_TRUE(load(writeFile("a,b\n1,x\n2,y\n3,z\n")).ok());
        ASSERT_TRUE(exec(request).ok());
        const std::string errors = answer("{fn zembrica_get_errors}", kLoadInsert);
        EXPECT_NE(errors.find("[Error 2679] BurstLoad failed to insert row because of Zembrica Database error 2679 in "
                              "\"D\".\"T\".\"a\""),
                  std::string::npos)
            << errors;
        EXPECT_NE(errors.find("[Error 519]"), std::string::npos) << errors;
        const std::vector<std::string> control = controlTexts();
        const auto read = std::find_if(control.begin(), control.end(), [](const std::string& t) {
            return t.find("SELECT ErrorCode, ErrorFieldName") != std::string::npos;
        });
        // The drops before the load began found no table; those of the rollback follow the read.
        ASSERT_NE(read, control.end());
        EXPECT_NE(std::find(read, control.end(), "DROP TABLE \"D\".\"T_ERR_1\""), control.end());
        EXPECT_NE(std::find(read, control.end(), "DROP TABLE \"D\".\"T_ERR_2\""), control.end());
        TearDown();
    }
}

}  // namespace
}  // namespace zembrica
