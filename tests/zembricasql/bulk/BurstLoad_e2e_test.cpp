// BurstLoad end to end: the framework runs INSERT requests with a BurstLoad escape on a
// logged-on session; the gateway plays the control, query and load sessions and decodes the
// rows it receives by the USING layout the control session declared.
#include <gtest/gtest.h>

#include "zembricasql/bulk/burstload_fixture.h"

namespace zembrica {
namespace {

using namespace zembrica::testing;

const std::string kRequire = std::string("{fn zembrica_require_burstload}") + kLoadInsert;
const std::string kTry = std::string("{fn zembrica_try_burstload}") + kLoadInsert;

class BurstLoadEndToEnd : public BurstLoadSession {};

TEST_F(BurstLoadEndToEnd, TenRowsOverThreeSessionsThenTwoMore) {
    open();
    ASSERT_TRUE(exec("{fn zembrica_nativesql}{fn zembrica_autocommit_off}").ok());
    Result<int64_t> first = exec(kRequire, batch(1, 10));
    ASSERT_TRUE(first.ok()) << first.error().text();
    EXPECT_EQ(first.value(), 10);
    Result<int64_t> second = exec(kRequire, batch(11, 2));
    ASSERT_TRUE(second.ok()) << second.error().text();
    EXPECT_EQ(second.value(), 2);

    const std::vector<zbpeer::UsingField> layout = db->layout();
    ASSERT_EQ(layout.size(), 3u);
    // A host integer binds as BIGINT, which an INTEGER column takes as it is.
    EXPECT_EQ(layout[0].type, "BIGINT");
    EXPECT_EQ(layout[1].type, "VARCHAR");
    EXPECT_EQ(layout[1].length, 10u);
    EXPECT_EQ(layout[2].name, "RowNumber");

    // Rows by load session, in the order the sessions were opened.
    std::map<int, std::vector<std::pair<int64_t, int64_t>>> bySession;  // value a, row number
    for (const zbpeer::LoadedRow& row : db->loadedRows()) {
        bySession[row.session].emplace_back(intOf(row.fields[0]), intOf(row.fields[2]));
    }
    ASSERT_EQ(bySession.size(), 3u);
    std::vector<std::vector<std::pair<int64_t, int64_t>>> lists;
    for (auto& [session, rows] : bySession) lists.push_back(rows);
    using P = std::pair<int64_t, int64_t>;
    EXPECT_EQ(lists[0], (std::vector<P>{{1, 1}, {4, 4}, {7, 7}, {10, 10}}));
    EXPECT_EQ(lists[1], (std::vector<P>{{2, 2}, {5, 5}, {8, 8}, {11, 11}}));
    EXPECT_EQ(lists[2], (std::vector<P>{{3, 3}, {6, 6}, {9, 9}, {12, 12}}));

    const std::vector<std::string> control = controlTexts();
    ASSERT_FALSE(control.empty());
    EXPECT_NE(std::find(control.begin(), control.end(),
                        "BEGIN LOADING \"D\".\"T\" ERRORFILES \"D\".\"T_ERR_1\", \"D\".\"T_ERR_2\" WITH INTERVAL"),
              control.end());
    EXPECT_NE(std::find(control.begin(), control.end(),
                        "USING \"F_a\" (BIGINT), \"F_b\" (VARCHAR(10)), \"RowNumber\" (INTEGER) INSERT INTO \"D\".\"T\" "
                        "( \"a\", \"b\" ) VALUES ( :\"F_a\", :\"F_b\" )"),
              control.end());
}

}  // namespace
}  // namespace zembrica

namespace zembrica {
namespace {

using namespace zembrica::testing;

class BurstLoadReasons : public BurstLoadSession {};

// Each reason not to use the protocol: under the try escape a numbered warning and the request
// runs the ordinary way; under the require escape the numbered error with the same message.
TEST_F(BurstLoadReasons, WarningUnderTryErrorUnderRequire) {
    struct Case {
        const char* name;
        std::function<void(BurstLoadReasons&)> setUp;
        std::string text;
        int warning;
        int error;
        std::string message;
    };
    const std::string insert = kLoadInsert;
    const std::vector<Case> cases{
        {"no StatementInfo in requests", [](BurstLoadReasons& t) { t.options.sipRequestSupport = false; }, insert, 520,
         504, "Cannot BurstLoad because StatementInfo parcel support is not available"},
        {"not an INSERT", [](BurstLoadReasons& t) { t.db->activityType = 3; }, insert, 521, 505,
         "Cannot BurstLoad because statement is not an INSERT"},
        {"two statements", [](BurstLoadReasons& t) { t.db->secondStatement = true; }, insert, 522, 506,
         "Cannot BurstLoad a multi-statement request"},
        {"no parameter metadata", [](BurstLoadReasons& t) { t.db->columns.clear(); }, insert, 523, 507,
         "Cannot BurstLoad because no metadata is available"},
        {"syntax", [](BurstLoadReasons&) {}, "INSERT INTO \"D\".\"T\" SELECT ?, ? FROM U", 524, 508,
         "Cannot BurstLoad because the INSERT statement does not match the required syntax"},
        {"row too large",
         [](BurstLoadReasons& t) {
             t.db->columns = {Column(448, true, 32000, 0, 0, "a"), Column(448, true, 32000, 0, 0, "b")};
         },
         insert, 525, 509, "Cannot BurstLoad because the potential row data size of 64009 bytes exceeds 64000 bytes"},
        {"unsupported column", [](BurstLoadReasons& t) { t.db->columns[1] = Column(400, true, 1000, 0, 0, "b"); },
         insert, 526, 510,
         "Cannot BurstLoad because a data type of BLOB in column 2 of the destination database table is not "
         "supported"},
    };
    for (const Case& c : cases) {
        for (const bool tryEscape : {true, false}) {
            SCOPED_TRACE(fmt::format("{} {}", c.name, tryEscape ? "try" : "require"));
            TearDown();
            options = {};
            db = std::make_shared<zbpeer::BurstLoadDatabase>();
            SetUp();
            c.setUp(*this);
            open();
            const std::string escape = tryEscape ? "{fn zembrica_try_burstload}" : "{fn zembrica_require_burstload}";
            Result<int64_t> result = exec(escape + c.text, batch(1, 2));
            if (tryEscape) {
                ASSERT_TRUE(result.ok()) << result.error().text();
                const std::string warnings = answer("{fn zembrica_get_warnings}", c.text);
                EXPECT_NE(warnings.find(fmt::format("[Warning {}] {}", c.warning, c.message)), std::string::npos)
                    << warnings;
                EXPECT_TRUE(db->loadedRows().empty());
            } else {
                ASSERT_FALSE(result.ok());
                EXPECT_NE(result.error().text().find(fmt::format("[Error {}] {}", c.error, c.message)),
                          std::string::npos)
                    << result.error().text();
            }
            EXPECT_TRUE(controlTexts().empty());
        }
    }
}

}  // namespace
}  // namespace zembrica
