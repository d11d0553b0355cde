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

// A batch whose dealing starts at the last session wraps round to the first, and a session
// may get fewer rows than the others.
TEST_F(BurstLoadEndToEnd, DealingThatStartsAtTheLastSessionWraps) {
    open();
    ASSERT_TRUE(exec("{fn zembrica_nativesql}{fn zembrica_autocommit_off}").ok());
    ASSERT_TRUE(exec(kRequire, batch(1, 2)).ok());
    Result<int64_t> second = exec(kRequire, batch(3, 3));
    ASSERT_TRUE(second.ok()) << second.error().text();
    EXPECT_EQ(second.value(), 3);

    std::map<int, std::vector<int64_t>> bySession;  // row numbers
    for (const zbpeer::LoadedRow& row : db->loadedRows()) bySession[row.session].push_back(intOf(row.fields[2]));
    std::vector<std::vector<int64_t>> lists;
    for (auto& [session, rows] : bySession) lists.push_back(rows);
    EXPECT_EQ(lists, (std::vector<std::vector<int64_t>>{{1, 4}, {2, 5}, {3}}));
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

namespace zembrica {
namespace {

using namespace zembrica::testing;

const std::string kRequireLoad = std::string("{fn zembrica_require_burstload}") + kLoadInsert;
const std::string kTryLoad = std::string("{fn zembrica_try_burstload}") + kLoadInsert;
const std::string kAutoCommitOff = "{fn zembrica_nativesql}{fn zembrica_autocommit_off}";

bool contains(const std::vector<std::string>& texts, const std::string& text) {
    return std::find(texts.begin(), texts.end(), text) != texts.end();
}

size_t count(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

class BurstLoadExecution : public BurstLoadSession {};

// With a small maximum message body each load session carries its rows over several rounds;
// every row arrives once.
TEST_F(BurstLoadExecution, RowsCarryOverSeveralRounds) {
    open(R"(,"max_message_body":"100")");
    ASSERT_TRUE(exec(kAutoCommitOff).ok());
    Result<int64_t> loaded = exec(kRequireLoad, batch(1, 30));
    ASSERT_TRUE(loaded.ok()) << loaded.error().text();
    EXPECT_EQ(loaded.value(), 30);
    std::set<int64_t> numbers;
    for (const zbpeer::LoadedRow& row : db->loadedRows()) numbers.insert(intOf(row.fields[2]));
    EXPECT_EQ(numbers.size(), 30u);
    EXPECT_EQ(db->loadedRows().size(), 30u);
    const auto messages = db->dataMessages();
    ASSERT_EQ(messages.size(), 3u);
    for (const auto& [session, n] : messages) EXPECT_GT(n, 1) << "session " << session;
}

// A row larger than any message is an error, never a row dropped without a word.
TEST_F(BurstLoadExecution, RowThatFitsNoMessageIsAnError) {
    open(R"(,"max_message_body":"12")");
    ASSERT_TRUE(exec(kAutoCommitOff).ok());
    Result<int64_t> loaded = exec(kRequireLoad, batch(1, 3));
    ASSERT_FALSE(loaded.ok());
    EXPECT_NE(loaded.error().text().find("does not fit a request"), std::string::npos) << loaded.error().text();
    EXPECT_TRUE(db->loadedRows().empty());
}

TEST_F(BurstLoadExecution, RejectedRowsGiveTheirErrorTexts) {
    db->rule = [](const std::vector<Field>& f) { return intOf(f[0]) == 3 || intOf(f[0]) == 7 ? 1 : 0; };
    open();
    ASSERT_TRUE(exec(kAutoCommitOff).ok());
    Result<int64_t> loaded = exec(kRequireLoad, batch(1, 10));
    ASSERT_TRUE(loaded.ok()) << loaded.error().text();
    EXPECT_EQ(loaded.value(), 8);
    const std::string errors = answer("{fn zembrica_get_errors}", kLoadInsert);
    EXPECT_EQ(count(errors, "[Zembrica Database] [Error 2679] BurstLoad failed to insert 2 of 10 batched rows."), 2u)
        << errors;
    EXPECT_NE(errors.find("Batched row 3 failed to insert because of Zembrica Database error 2679 in \"D\".\"T\".\"a\""),
              std::string::npos);
    EXPECT_LT(errors.find("Batched row 3 "), errors.find("Batched row 7 "));
    // The row keys of the query name the execution's first row.
    bool keyed = false;
    for (const auto& [index, text] : db->texts()) keyed |= text.find(">= '00000001'xb") != std::string::npos;
    EXPECT_TRUE(keyed);
}

// A second execution of the same load continues the row numbers; the first error table is
// queried from the execution's own first row.
TEST_F(BurstLoadExecution, ErrorTableKeyOfALaterExecution) {
    db->rule = [](const std::vector<Field>& f) { return intOf(f[0]) == 30 ? 1 : 0; };
    open();
    ASSERT_TRUE(exec(kAutoCommitOff).ok());
    ASSERT_TRUE(exec(kRequireLoad, batch(1, 25)).ok());
    Result<int64_t> loaded = exec(kRequireLoad, batch(26, 5));
    ASSERT_TRUE(loaded.ok()) << loaded.error().text();
    EXPECT_EQ(loaded.value(), 4);
    bool keyed = false;
    for (const auto& [index, text] : db->texts()) keyed |= text.find(">= '0000001a'xb") != std::string::npos;
    EXPECT_TRUE(keyed);
    EXPECT_NE(answer("{fn zembrica_get_errors}", kLoadInsert).find("Batched row 5 failed"), std::string::npos);
}

TEST_F(BurstLoadExecution, TypesAreFixedByTheFirstExecution) {
    open();
    ASSERT_TRUE(exec(kAutoCommitOff).ok());
    sqldriver::Batch texts;
    texts.rows.push_back({sqldriver::Value(std::string("1")), sqldriver::Value(std::string("x"))});
    ASSERT_TRUE(exec(kRequireLoad, {{1, sqldriver::Value(texts)}}).ok());
    EXPECT_EQ(db->layout()[0].type, "VARCHAR");
    EXPECT_EQ(db->layout()[0].length, 11u);
    Result<int64_t> second = exec(kRequireLoad, batch(2, 1));
    ASSERT_FALSE(second.ok());
    EXPECT_NE(second.error().text().find("[Error 515] Bound parameter 1 type BIGINT (600) differs from expected type "
                                         "VARCHAR (448)"),
              std::string::npos)
        << second.error().text();
}

TEST_F(BurstLoadExecution, ShortBatchRowAndEmptyBatchAreRefusedBeforeSending) {
    open();
    ASSERT_TRUE(exec(kAutoCommitOff).ok());
    sqldriver::Batch rows;
    rows.rows = {{sqldriver::Value(int64_t{1}), sqldriver::Value(std::string("a"))},
                 {sqldriver::Value(int64_t{2}), sqldriver::Value(std::string("b"))},
                 {sqldriver::Value(int64_t{3})}};
    Result<int64_t> shortRow = exec(kRequireLoad, {{1, sqldriver::Value(rows)}});
    ASSERT_FALSE(shortRow.ok());
    EXPECT_NE(shortRow.error().text().find("[Error 513] Batched row 3 actual bound parameter count 1 differs from "
                                           "expected bound parameter count 2"),
              std::string::npos);
    Result<int64_t> empty = exec(kRequireLoad, {{1, sqldriver::Value(sqldriver::Batch{})}});
    ASSERT_FALSE(empty.ok());
    EXPECT_NE(empty.error().text().find("[Error 500] Empty batch contains no rows"), std::string::npos);
    EXPECT_TRUE(db->loadedRows().empty());
}

// Row numbers are 4-byte integers: the execution that would pass the last one is refused
// before any of its rows is dealt.
TEST_F(BurstLoadExecution, RowNumbersNeverOverflow) {
    open();
    ASSERT_TRUE(exec(kAutoCommitOff).ok());
    ASSERT_TRUE(exec(kRequireLoad, batch(1, 1)).ok());
    ASSERT_NE(manager(), nullptr);
    manager()->m_nCurrentRowNumber = 2147483646;
    Result<int64_t> refused = exec(kRequireLoad, batch(2, 2));
    ASSERT_FALSE(refused.ok());
    EXPECT_NE(refused.error().text().find("[Error 570]"), std::string::npos) << refused.error().text();
    EXPECT_EQ(manager()->m_nCurrentRowNumber, 2147483646);
    ASSERT_TRUE(exec(kRequireLoad, batch(2, 1)).ok());
    EXPECT_EQ(intOf(db->loadedRows().back().fields[2]), 2147483647);
}

// No load session granted: refused before any row is dealt, with what was opened closed.
TEST_F(BurstLoadExecution, ZeroLoadSessions) {
    options.ampCount = 0;
    open();
    Result<int64_t> refused = exec(kRequireLoad, batch(1, 2));
    ASSERT_FALSE(refused.ok());
    EXPECT_NE(refused.error().text().find("[Error 572]"), std::string::npos) << refused.error().text();
    EXPECT_EQ(db->logoffs(), db->connects() - 1);
    Result<int64_t> fellBack = exec(kTryLoad, batch(1, 2));
    ASSERT_TRUE(fellBack.ok()) << fellBack.error().text();
    EXPECT_NE(answer("{fn zembrica_get_warnings}", kLoadInsert).find("[Warning 571]"), std::string::npos);
    EXPECT_EQ(db->logoffs(), db->connects() - 1);
    EXPECT_TRUE(db->loadedRows().empty());
}

class BurstLoadEnding : public BurstLoadSession {};

TEST_F(BurstLoadEnding, AutoCommitMakesEachExecutionAWholeLoad) {
    open();
    ASSERT_TRUE(exec(kRequireLoad, batch(1, 4)).ok());
    burstLoadManagerBase* first = manager();
    ASSERT_NE(first, nullptr);
    EXPECT_FALSE(first->isConnected());
    ASSERT_TRUE(exec(kRequireLoad, batch(5, 4)).ok());
    EXPECT_NE(manager(), first);
    const std::vector<std::string> control = controlTexts();
    EXPECT_EQ(std::count(control.begin(), control.end(), "END LOADING"), 2);
    EXPECT_EQ(db->logoffs(), db->connects() - 1);
}

TEST_F(BurstLoadEnding, CommitEndsTheLoad) {
    open();
    ASSERT_TRUE(exec(kAutoCommitOff).ok());
    ASSERT_TRUE(exec(kRequireLoad, batch(1, 4)).ok());
    EXPECT_FALSE(contains(controlTexts(), "END LOADING"));
    ASSERT_TRUE(exec("{fn zembrica_commit}").ok());
    const std::vector<std::string> control = controlTexts();
    EXPECT_TRUE(contains(control, "CHECKPOINT LOADING END"));
    EXPECT_TRUE(contains(control, "END LOADING"));
    EXPECT_TRUE(contains(control, "DROP TABLE \"D\".\"T_ERR_2\""));
    EXPECT_FALSE(manager()->isConnected());
    EXPECT_EQ(db->logoffs(), db->connects() - 1);
}

TEST_F(BurstLoadEnding, RollbackAbortsTheLoad) {
    open();
    ASSERT_TRUE(exec(kAutoCommitOff).ok());
    ASSERT_TRUE(exec(kRequireLoad, batch(1, 4)).ok());
    ASSERT_TRUE(exec("ROLLBACK").ok());
    EXPECT_TRUE(contains(controlTexts(), "DELETE \"D\".\"T\" ALL"));
    EXPECT_FALSE(manager()->isConnected());
    EXPECT_FALSE(manager()->burstloading());
    EXPECT_EQ(db->logoffs(), db->connects() - 1);
}

TEST_F(BurstLoadEnding, ClosingTheConnectionLeavesNoSession) {
    open();
    ASSERT_TRUE(exec(kAutoCommitOff).ok());
    ASSERT_TRUE(exec(kRequireLoad, batch(1, 4)).ok());
    conn.reset();
    pool->Close();
    pool.reset();
    EXPECT_TRUE(contains(controlTexts(), "DELETE \"D\".\"T\" ALL"));
    EXPECT_EQ(db->logoffs(), db->connects());
}

// Duplicates: END LOADING reports fewer rows than were inserted; the difference is a warning
// and the rows of the second error table are added to the error texts.
TEST_F(BurstLoadEnding, DuplicatesGiveAWarningAndTheirRows) {
    db->rule = [](const std::vector<Field>& f) { return intOf(f[0]) == 2 || intOf(f[0]) == 5 ? 2 : 0; };
    open();
    ASSERT_TRUE(exec(kRequireLoad, batch(1, 6)).ok());
    const std::string warnings = answer("{fn zembrica_get_warnings}", kLoadInsert);
    EXPECT_NE(warnings.find("[Warning 518] Found 2 duplicate or faulty row(s) while ending BurstLoad of database table "
                            "\"D\".\"T\": expected a row count of 6, got a row count of 4"),
              std::string::npos)
        << warnings;
    const std::string errors = answer("{fn zembrica_get_errors}", kLoadInsert);
    EXPECT_EQ(count(errors, "[Error 519] A row count of 2 was found in BurstLoad table \"D\".\"T_ERR_2\""), 2u) << errors;
    EXPECT_NE(errors.find("Row 2 has Unique Primary Index violation for data: \nF_a="), std::string::npos) << errors;
}

TEST_F(BurstLoadEnding, RefusedEndLoadingAbortsAndReports) {
    db->refuseEndLoading = true;
    open();
    Result<int64_t> loaded = exec(kRequireLoad, batch(1, 3));
    ASSERT_FALSE(loaded.ok());
    EXPECT_NE(loaded.error().text().find("END LOADING refused."), std::string::npos);
    EXPECT_FALSE(manager()->burstloading());
}

// An abort that fails does not keep the rollback from closing the sessions, among them the
// fresh ones that the abort of a load in progress opened.
TEST_F(BurstLoadEnding, FailedAbortStillClosesTheSessions) {
    open();
    ASSERT_TRUE(exec(kAutoCommitOff).ok());
    ASSERT_TRUE(exec(kRequireLoad, batch(1, 4)).ok());
    db->refuseEndLoading = true;
    Result<int64_t> rolledBack = exec("ROLLBACK");
    ASSERT_FALSE(rolledBack.ok());
    EXPECT_NE(rolledBack.error().text().find("END LOADING refused."), std::string::npos) << rolledBack.error().text();
    EXPECT_FALSE(manager()->isConnected());
    EXPECT_FALSE(manager()->burstloading());
    EXPECT_EQ(db->logoffs(), db->connects() - 1);
}

// Once END LOADING has committed the rows, an error table that cannot be read is a warning
// that carries the failure: the load itself succeeded.
TEST_F(BurstLoadEnding, UnreadErrorTableAfterTheEndIsAWarning) {
    db->refuseErrorTableReads = true;
    open();
    Result<int64_t> loaded = exec(kRequireLoad, batch(1, 3));
    ASSERT_TRUE(loaded.ok()) << loaded.error().text();
    EXPECT_EQ(loaded.value(), 3);
    EXPECT_EQ(db->tableRows(), 3u);
    const std::string warnings = answer("{fn zembrica_get_warnings}", kLoadInsert);
    EXPECT_NE(warnings.find("[Warning 574] BurstLoad of database table \"D\".\"T\" ended with its rows committed, "
                            "but its error tables could not be read"),
              std::string::npos)
        << warnings;
    EXPECT_NE(warnings.find("The error table cannot be read."), std::string::npos) << warnings;
    EXPECT_TRUE(contains(controlTexts(), "DROP TABLE \"D\".\"T_ERR_2\""));
    EXPECT_EQ(db->logoffs(), db->connects() - 1);
}

// Once the commit after END LOADING has put the rows in the table, error tables that cannot be
// dropped are a warning that carries the failure: the request that ends the load (the commit,
// or in auto-commit mode the execution itself) succeeds, and no abort deletes the rows, which a
// caller told of a failure would otherwise load a second time.
TEST_F(BurstLoadEnding, UndroppedErrorTablesAfterTheCommitAreAWarning) {
    struct Case {
        const char* name;
        bool autoCommit;
    };
    for (const Case& c : {Case{"manual commit", false}, Case{"auto-commit", true}}) {
        SCOPED_TRACE(c.name);
        TearDown();
        options = {};
        db = std::make_shared<zbpeer::BurstLoadDatabase>();
        SetUp();
        // Every DROP TABLE fails with 2631 once the first row has arrived, that is after the
        // drops that begin the load.
        zbpeer::BurstLoadDatabase* database = db.get();
        db->rule = [database](const std::vector<Field>&) {
            database->retryableDrops = 1000;
            return 0;
        };
        open();
        if (!c.autoCommit) {
            ASSERT_TRUE(exec(kAutoCommitOff).ok());
        }
        // A first execution refused for a short row leaves the manager's sessions open for the
        // next one, so that its pauses between drop attempts can be replaced before the load.
        const sqldriver::Batch shortRow{{{sqldriver::Value(int64_t{1})}}};
        ASSERT_FALSE(exec(kRequireLoad, {{1, sqldriver::Value(shortRow)}}).ok());
        ASSERT_NE(manager(), nullptr);
        int pauses = 0;
        manager()->m_sleep = [&](std::chrono::milliseconds) { ++pauses; };

        Result<int64_t> loaded = exec(kRequireLoad, batch(1, 6));
        ASSERT_TRUE(loaded.ok()) << loaded.error().text();
        EXPECT_EQ(loaded.value(), 6);
        if (!c.autoCommit) {
            Result<int64_t> committed = exec("{fn zembrica_commit}");
            ASSERT_TRUE(committed.ok()) << committed.error().text();
        }
        EXPECT_EQ(pauses, 10);  // each table's five attempts
        EXPECT_EQ(db->tableRows(), 6u);
        EXPECT_EQ(db->loadedRows().size(), 6u);
        EXPECT_FALSE(contains(controlTexts(), "DELETE \"D\".\"T\" ALL"));
        const std::string warnings = answer("{fn zembrica_get_warnings}", kLoadInsert);
        EXPECT_NE(warnings.find("[Warning 575] BurstLoad of database table \"D\".\"T\" ended with its rows committed, "
                                "but its error tables could not be dropped"),
                  std::string::npos)
            << warnings;
        EXPECT_NE(warnings.find("[Error 2631] Transaction ABORTed due to deadlock."), std::string::npos) << warnings;
        EXPECT_FALSE(manager()->isConnected());
        EXPECT_FALSE(manager()->burstloading());
        EXPECT_EQ(db->logoffs(), db->connects() - 1);
    }
}

class BurstLoadRecovery : public BurstLoadSession {};

// A table held by an unfinished load is released and emptied, with a warning naming it; any
// other failure of the probe is returned and deletes nothing.
TEST_F(BurstLoadRecovery, HeldTableIsReleasedWithAWarning) {
    db->heldProbes = 1;
    open();
    ASSERT_TRUE(exec(kAutoCommitOff).ok());
    ASSERT_TRUE(exec(kRequireLoad, batch(1, 2)).ok());
    EXPECT_TRUE(contains(controlTexts(), "DELETE \"D\".\"T\" ALL"));
    EXPECT_NE(answer("{fn zembrica_get_warnings}", kLoadInsert).find("[Warning 569]"), std::string::npos);
    EXPECT_EQ(db->loadedRows().size(), 2u);
}

TEST_F(BurstLoadRecovery, OtherProbeFailuresDeleteNothing) {
    db->probeFailure = 3523;
    open();
    ASSERT_TRUE(exec(kAutoCommitOff).ok());
    Result<int64_t> loaded = exec(kRequireLoad, batch(1, 2));
    ASSERT_FALSE(loaded.ok());
    EXPECT_NE(loaded.error().text().find("[Error 3523]"), std::string::npos);
    for (const std::string& text : controlTexts()) EXPECT_EQ(text.find("DELETE"), std::string::npos) << text;
    EXPECT_TRUE(db->loadedRows().empty());
    EXPECT_EQ(db->logoffs(), db->connects() - 1);
}

// DROP TABLE failing with a retryable error is retried after a pause, at most five times; a
// drop still failing then is a warning of the committed load.
TEST_F(BurstLoadRecovery, RetryableDropIsRetried) {
    for (const int failures : {2, 5}) {
        SCOPED_TRACE(failures);
        TearDown();
        options = {};
        db = std::make_shared<zbpeer::BurstLoadDatabase>();
        SetUp();
        open();
        ASSERT_TRUE(exec(kAutoCommitOff).ok());
        ASSERT_TRUE(exec(kRequireLoad, batch(1, 2)).ok());
        std::vector<std::chrono::milliseconds> pauses;
        manager()->m_sleep = [&](std::chrono::milliseconds pause) { pauses.push_back(pause); };
        db->retryableDrops = failures;
        Result<int64_t> committed = exec("{fn zembrica_commit}");
        EXPECT_EQ(pauses, std::vector<std::chrono::milliseconds>(static_cast<size_t>(failures), std::chrono::seconds(5)));
        EXPECT_TRUE(committed.ok()) << committed.error().text();
        const std::string warnings = answer("{fn zembrica_get_warnings}", kLoadInsert);
        if (failures < 5) {
            EXPECT_EQ(warnings.find("[Warning 575]"), std::string::npos) << warnings;
        } else {
            EXPECT_NE(warnings.find("[Warning 575]"), std::string::npos) << warnings;
            EXPECT_NE(warnings.find("[Error 2631]"), std::string::npos) << warnings;
            // The failed first drop does not keep the second table from being dropped.
            EXPECT_TRUE(contains(controlTexts(), "DROP TABLE \"D\".\"T_ERR_2\""));
        }
        EXPECT_EQ(db->tableRows(), 2u);
    }
}

}  // namespace
}  // namespace zembrica

namespace zembrica {
namespace {

using namespace zembrica::testing;

class BurstLoadFailures : public BurstLoadSession {};

// A failed reply in a round: the replies of the other sessions of that round are read, so
// that the next execution of the load reads its own replies and counts its own rows.
TEST_F(BurstLoadFailures, FailedRoundLeavesNoStaleReply) {
    db->failDataMessage = 1;
    open();
    ASSERT_TRUE(exec("{fn zembrica_nativesql}{fn zembrica_autocommit_off}").ok());
    Result<int64_t> failed = exec(std::string("{fn zembrica_require_burstload}") + kLoadInsert, batch(1, 3));
    ASSERT_FALSE(failed.ok());
    EXPECT_NE(failed.error().text().find("Load session failed."), std::string::npos);
    EXPECT_TRUE(manager()->burstloading());
    Result<int64_t> next = exec(std::string("{fn zembrica_require_burstload}") + kLoadInsert, batch(4, 6));
    ASSERT_TRUE(next.ok()) << next.error().text();
    EXPECT_EQ(next.value(), 6);
}

// A round that fails once the load began, then another execution of the same text: in
// auto-commit mode the failed load was rolled back, otherwise the rows the database took before
// the failure are counted. Either way the table ends with the rows END LOADING expects, and
// with only the second execution's rows in auto-commit mode.
TEST_F(BurstLoadFailures, FailedRoundThenAnotherExecution) {
    struct Case {
        const char* name;
        bool autoCommit;
        uint64_t tableRows;  // the second execution's 6, and in explicit mode 2 of the first
    };
    const std::string insert = std::string("{fn zembrica_require_burstload}") + kLoadInsert;
    for (const Case& c : {Case{"auto-commit", true, 6}, Case{"explicit transaction", false, 8}}) {
        SCOPED_TRACE(c.name);
        TearDown();
        options = {};
        db = std::make_shared<zbpeer::BurstLoadDatabase>();
        SetUp();
        db->failDataMessage = 1;
        open();
        if (!c.autoCommit) {
            ASSERT_TRUE(exec("{fn zembrica_nativesql}{fn zembrica_autocommit_off}").ok());
        }
        Result<int64_t> failed = exec(insert, batch(1, 3));
        ASSERT_FALSE(failed.ok());
        EXPECT_NE(failed.error().text().find("Load session failed."), std::string::npos) << failed.error().text();
        EXPECT_EQ(manager()->burstloading(), !c.autoCommit);
        Result<int64_t> next = exec(insert, batch(4, 6));
        ASSERT_TRUE(next.ok()) << next.error().text();
        EXPECT_EQ(next.value(), 6);
        if (!c.autoCommit) {
            ASSERT_TRUE(exec("{fn zembrica_commit}").ok());
        }
        EXPECT_EQ(db->tableRows(), c.tableRows);
        const std::string warnings = answer("{fn zembrica_get_warnings}", kLoadInsert);
        EXPECT_EQ(warnings.find("[Warning 518]"), std::string::npos) << warnings;
        EXPECT_EQ(db->logoffs(), db->connects() - 1);
    }
}

// A load session closing mid-round fails the load with the lost session's error and rolls it
// back; no session is left behind (every connection ends with a Logoff or was the one closed) and the next request
// works.
TEST_F(BurstLoadFailures, LoadSessionClosingMidRound) {
    db->closeDataMessage = 2;
    open();
    Result<int64_t> failed = exec(std::string("{fn zembrica_require_burstload}") + kLoadInsert, batch(1, 6));
    ASSERT_FALSE(failed.ok());
    EXPECT_NE(failed.error().text().find("Failure receiving message header"), std::string::npos)
        << failed.error().text();
    EXPECT_EQ(db->closedSessions(), 1);
    // The rows the lost session held cannot be sent any more: the load was rolled back.
    EXPECT_FALSE(manager()->burstloading());
    EXPECT_TRUE(contains(controlTexts(), "DELETE \"D\".\"T\" ALL"));
    EXPECT_EQ(db->logoffs() + db->closedSessions(), db->connects() - 1);
    Result<int64_t> next = exec(std::string("{fn zembrica_require_burstload}") + kLoadInsert, batch(7, 3));
    ASSERT_TRUE(next.ok()) << next.error().text();
    EXPECT_EQ(next.value(), 3);
    EXPECT_EQ(db->logoffs() + db->closedSessions(), db->connects() - 1);
}

// A refused begin closes the sessions and leaves no load marked as in progress.
TEST_F(BurstLoadFailures, FailedBeginLeavesNoLoad) {
    db->refuseUsing = true;
    open();
    ASSERT_TRUE(exec("{fn zembrica_nativesql}{fn zembrica_autocommit_off}").ok());
    Result<int64_t> failed = exec(std::string("{fn zembrica_require_burstload}") + kLoadInsert, batch(1, 3));
    ASSERT_FALSE(failed.ok());
    EXPECT_NE(failed.error().text().find("USING refused."), std::string::npos);
    EXPECT_FALSE(manager()->isConnected());
    EXPECT_FALSE(manager()->burstloading());
    EXPECT_EQ(db->logoffs(), db->connects() - 1);
    EXPECT_TRUE(db->loadedRows().empty());
}

}  // namespace
}  // namespace zembrica

namespace zembrica {
namespace {

using namespace zembrica::testing;

class BurstLoadSecrets : public BurstLoadSession {};

// The extra sessions log on with the application's password, which no log line shows.
TEST_F(BurstLoadSecrets, PasswordOfTheExtraSessionsIsNeverLogged) {
    const std::string password = "Zq7-unlikely-secret";
    std::string lines;
    std::mutex mutex;
    ScopedLogSink sink([&](std::string_view line) {
        std::lock_guard<std::mutex> lock(mutex);
        lines += line;
    });
    open(R"(,"log":"15")", password);
    ASSERT_TRUE(exec(std::string("{fn zembrica_require_burstload}") + kLoadInsert, batch(1, 3)).ok());
    EXPECT_EQ(db->connects(), 6);
    std::lock_guard<std::mutex> lock(mutex);
    EXPECT_NE(lines.find("BurstLoadManager.connectBurstLoad"), std::string::npos);
    EXPECT_EQ(lines.find(password), std::string::npos);
}

}  // namespace
}  // namespace zembrica

namespace zembrica {
namespace {

using namespace zembrica::testing;

class BurstLoadFallback : public BurstLoadSession {};

// Values the load cannot cast fall back to the ordinary batch path under the try escape; a
// failed row past 65535 is reported with its own number.
TEST_F(BurstLoadFallback, UncastableBatchRunsTheOrdinaryWay) {
    Bytes failed = zbpeer::statementSuccess(1, 16382, 0);
    Bytes error;
    zbpeer::put16(error, 10);
    zbpeer::put16(error, 0);
    zbpeer::put16(error, 2802);
    const std::string text = "Duplicate row error in T.";
    zbpeer::put16(error, static_cast<uint16_t>(text.size()));
    error.insert(error.end(), text.begin(), text.end());
    zbpeer::append(failed, zbpeer::buildParcel(zbpeer::kPclStatementError, error));
    zbpeer::append(failed, zbpeer::endStatement());
    zbpeer::append(failed, zbpeer::endRequest());
    db->addOccurrence(kLoadInsert, 5, failed);
    open();
    sqldriver::Batch rows;
    for (int i = 0; i < 70000; ++i) {
        rows.rows.push_back({sqldriver::Value(ValueBytes(std::vector<uint8_t>{1, 2})), sqldriver::Value(std::string("x"))});
    }
    Result<int64_t> result = exec(std::string("{fn zembrica_try_burstload}") + kLoadInsert, {{1, sqldriver::Value(rows)}});
    ASSERT_TRUE(result.ok()) << result.error().text();
    EXPECT_TRUE(db->loadedRows().empty());
    EXPECT_NE(answer("{fn zembrica_get_warnings}", kLoadInsert)
                  .find("[Warning 527] Bound parameter 1 type VARBYTE (688) is not supported with target column type "
                        "INTEGER (496)"),
              std::string::npos);
    const std::string errors = answer("{fn zembrica_get_errors}", kLoadInsert);
    EXPECT_NE(errors.find("Batched statement 65542 failed"), std::string::npos) << errors.substr(0, 500);
    EXPECT_EQ(db->logoffs(), db->connects() - 1);
}

// The data types of the STATEMENTINFO parcel of each Start message that carries one.
std::vector<std::vector<uint16_t>> describedTypes(const std::vector<zbpeer::ReceivedMessage>& messages) {
    std::vector<std::vector<uint16_t>> out;
    for (const zbpeer::ReceivedMessage& m : messages) {
        if (m.header.kind != zbpeer::kStart) continue;
        auto parcels = zbpeer::splitParcels(m.body());
        if (!parcels) continue;
        for (const zbpeer::Parcel& p : *parcels) {
            if (p.flavor != zbpeer::kPclStatementInfo) continue;
            std::vector<uint16_t> types;
            // Items: layout, content and length (u16 each), then the data type first.
            for (size_t at = 0; at + 6 <= p.data.size();) {
                const size_t length = static_cast<size_t>(p.data[at + 4] << 8 | p.data[at + 5]);
                if (length >= 2 && at + 8 <= p.data.size()) types.push_back(static_cast<uint16_t>(p.data[at + 6] << 8 | p.data[at + 7]));
                at += 6 + length;
            }
            out.push_back(std::move(types));
        }
    }
    return out;
}

// The ordinary route sends the values as the manager validated and described them: the TIME
// value, which the manager turned into text as its load sessions send no StatementInfo
// parcel, stays a VARCHAR instead of being validated again as a TIME.
TEST_F(BurstLoadFallback, UncastableRowKeepsTheManagersConversion) {
    db->columns = {Column(496, true, 4, 10, 0, "a"), Column(760, true, 8, 0, 0, "b")};
    open();
    const std::vector<sqldriver::NamedValue> row{{1, sqldriver::Value(ValueBytes(std::vector<uint8_t>{1, 2}))},
                                                 {2, sqldriver::Value(NewZembricaValueTime("12:34:56"))}};
    Result<int64_t> result = exec(std::string("{fn zembrica_try_burstload}") + kLoadInsert, row);
    ASSERT_TRUE(result.ok()) << result.error().text();
    EXPECT_NE(answer("{fn zembrica_get_warnings}", kLoadInsert).find("[Warning 527]"), std::string::npos);
    EXPECT_TRUE(db->loadedRows().empty());
    EXPECT_EQ(describedTypes(gateway.messages()), (std::vector<std::vector<uint16_t>>{{689, 449}}));
}

}  // namespace
}  // namespace zembrica

namespace zembrica {
namespace {

using namespace zembrica::testing;

class BurstLoadErrorTables : public BurstLoadSession {};

// Error table 1 short of the expected rows: error 517 after the attempts, and the rows that
// are there are read all the same; the rows of error table 2 read at the end of the load are
// added to them.
TEST_F(BurstLoadErrorTables, RowsAreReadAfterAShortCountAndBothTablesAreKept) {
    db->rule = [](const std::vector<Field>& f) {
        const int64_t a = intOf(f[0]);
        return a == 3 || a == 7 ? 1 : a == 5 ? 2 : 0;
    };
    db->errorCountLag = 1;
    open();
    const auto started = std::chrono::steady_clock::now();
    Result<int64_t> loaded = exec("{fn zembrica_error_query_count(3)}{fn zembrica_error_query_interval(1)}" +
                                      std::string("{fn zembrica_require_burstload}") + kLoadInsert,
                                  batch(1, 10));
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
    ASSERT_FALSE(loaded.ok());
    EXPECT_NE(loaded.error().text().find("[Error 517] Expected row count 2 but obtained row count 1 from BurstLoad "
                                         "error table \"D\".\"T_ERR_1\""),
              std::string::npos)
        << loaded.error().text();
    int countQueries = 0;
    for (const auto& [index, text] : db->texts()) countQueries += text.find("COUNT(*) AS BIGINT) FROM \"D\".\"T_ERR_1\"") != std::string::npos;
    EXPECT_EQ(countQueries, 3);
    const std::string errors = answer("{fn zembrica_get_errors}", kLoadInsert);
    EXPECT_EQ(count(errors, "[Error 2679] BurstLoad failed to insert"), 2u) << errors;
    EXPECT_EQ(count(errors, "[Error 519]"), 1u) << errors;
}

// A table holding more rows than were sent gives the excess, never a negative or wrapped
// number; the two counts tell which way they differ.
TEST_F(BurstLoadErrorTables, MoreRowsThanSentGiveTheExcess) {
    db->extraTableRows = 2;
    open();
    ASSERT_TRUE(exec(std::string("{fn zembrica_require_burstload}") + kLoadInsert, batch(1, 3)).ok());
    EXPECT_NE(answer("{fn zembrica_get_warnings}", kLoadInsert)
                  .find("[Warning 518] Found 2 duplicate or faulty row(s) while ending BurstLoad of database table "
                        "\"D\".\"T\": expected a row count of 3, got a row count of 5"),
              std::string::npos);
}

}  // namespace
}  // namespace zembrica
