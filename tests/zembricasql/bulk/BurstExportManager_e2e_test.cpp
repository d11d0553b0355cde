// Bulk export end to end: requests with the bulk-export escapes run through the SQL-driver
// framework against the test gateway, which plays the prepare reply, the control session and
// the export sessions with its own codec and decodes every block key it receives.
#include "zembricasql/bulk/burst_export_fixture.h"
#include "zembricasql/rows/ZembricaRowsHandles.h"

namespace zembrica {
namespace {

using namespace zembrica::testing;

// Runs one SELECT under the require escape for several block counts and session counts, and checks
// three things: the rows arrive in the order of the prepared blocks, the block requests are dealt
// round robin over the sessions in use, and the control session begins and ends the export.
TEST_F(BurstExportEndToEnd, BlocksReachTheReaderInBlockOrder) {
    struct Case {
        const char* name;
        size_t blocks;
        uint16_t amps;
        size_t sessionsExpected;
        bool reverse;
    };
    // The sessionsExpected field is the number of export sessions that log on. With 20 AMPs it is
    // 8, not 20, so the session count is capped below the AMP count here.
    const Case cases[] = {
        {"5 blocks over 3 sessions", 5, 3, 3, false},
        {"2 blocks over 8 sessions use 2", 2, 20, 8, false},
        {"0 blocks", 0, 3, 3, false},
        {"replies of a pass in reverse order", 7, 3, 3, true},
        {"one session", 4, 1, 1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears what the fixture or the previous case started, so each case begins with its own
        // script and gateway state.
        TearDown();
        BurstExportScript script;
        script.selectText = kSelect;
        // numberedBlocks(c.blocks, 3) gives c.blocks blocks of three rows each, so 5 blocks hold
        // 15 numbered rows.
        script.statements.push_back({twoColumns(), numberedBlocks(c.blocks, 3)});
        script.reverseReplies = c.reverse;
        start(script, c.amps);

        const Read read = readAll(std::string("{fn zembrica_require_burstexport}") + kSelect);
        ASSERT_FALSE(read.err) << read.err.text();
        std::vector<std::string> expected;
        for (const auto& row : exporter->rowsOf(0)) expected.push_back(expectedText(row));
        ASSERT_EQ(read.statements.size(), 1u);
        EXPECT_EQ(read.statements[0], expected);
        // The activity count equals the number of rows read, so it is 0 in the zero-block case.
        EXPECT_EQ(read.activityCount, expected.size());

        EXPECT_EQ(exporter->exportLogons(), static_cast<int>(c.sessionsExpected));
        EXPECT_EQ(exporter->badLogons(), 0);
        const std::vector<zbpeer::BlockRequest> requests = exporter->blockRequests();
        // Sessions beyond the block count receive no block. With 2 blocks over 8 sessions, inUse
        // is min(8, 2) = 2.
        const size_t inUse = std::min(c.sessionsExpected, c.blocks);
        std::set<uint64_t> asked;
        for (const zbpeer::BlockRequest& r : requests) {
            EXPECT_EQ(r.keyLength, 8u);
            EXPECT_EQ(r.statement, 1u);
            // Block b goes to session (b - 1) % inUse + 1. For example, block 5 over 3 sessions
            // gives 4 % 3 + 1 = 2, and block 7 gives 1.
            EXPECT_EQ(r.exportSession, static_cast<int>((r.block - 1) % inUse) + 1) << "block " << r.block;
            // insert returns false in its second member when the block was already present, so a
            // repeated request fails here.
            EXPECT_TRUE(asked.insert(r.block).second) << "block " << r.block << " asked twice";
        }
        // Every block is asked for exactly once; in the zero-block case no request is made at all.
        EXPECT_EQ(asked.size(), c.blocks);
        // The control session began and ended the export; every session logged off.
        const auto control = exporter->controlTexts();
        ASSERT_FALSE(control.empty());
        EXPECT_EQ(control.front(), "BEGIN BURSTEXPORT");
        EXPECT_EQ(control.back(), "END BURSTEXPORT");
        // Each export session logs off, plus one more for the control session. Three sessions
        // therefore give 4 logoffs.
        EXPECT_EQ(messagesOfKind(zbpeer::kLogoff), static_cast<int>(c.sessionsExpected) + 1);
        // A fully read export removes its entry from the session's request-to-manager map.
        EXPECT_TRUE(session().m_mapRequestToManager.empty());
    }
}

// Checks that with no spool the rows can arrive in any order, that keys are 4 bytes long, and that
// each session ends with one exhausted request.
TEST_F(BurstExportEndToEnd, NoSpoolStatementEndsWhenEverySessionHasNoMoreBlocks) {
    BurstExportScript script;
    script.selectText = kSelect;
    script.noSpool = true;
    script.statements.push_back({twoColumns(), numberedBlocks(5, 2)});
    start(script, 3);

    const Read read = readAll(std::string("{fn zembrica_try_burstexport}") + kSelect);
    ASSERT_FALSE(read.err) << read.err.text();
    // A multiset compares the rows without regard to order while still counting duplicates.
    std::multiset<std::string> expected;
    for (const auto& row : exporter->rowsOf(0)) expected.insert(expectedText(row));
    ASSERT_EQ(read.statements.size(), 1u);
    EXPECT_EQ(std::multiset<std::string>(read.statements[0].begin(), read.statements[0].end()), expected);
    // Five blocks of two rows each give an activity count of 10.
    EXPECT_EQ(read.activityCount, 10u);
    for (const zbpeer::BlockRequest& r : exporter->blockRequests()) EXPECT_EQ(r.keyLength, 4u);
    // Five blocks, then one exhausted answer per session.
    EXPECT_EQ(exporter->blockRequests().size(), 5u + 3u);
    EXPECT_EQ(exporter->controlTexts().front(), "BEGIN BURSTEXPORT WITH NO SPOOL");
}

// Checks that a request of two statements reads as two result sets, each with its own column
// names.
TEST_F(BurstExportEndToEnd, TwoStatementsAreTwoResultSetsWithTheirOwnColumns) {
    BurstExportScript script;
    script.selectText = "select id, name from t; select k from u";
    script.statements.push_back({twoColumns(), numberedBlocks(4, 2)});
    script.statements.push_back({{{496, true, 4, 0, 0, "k"}}, {{{be(7, 4)}}, {{be(8, 4)}, {be(9, 4)}}}});
    start(script, 2);

    auto rows = query("{fn zembrica_require_burstexport}select id, name from t; select k from u");
    ASSERT_TRUE(rows);
    EXPECT_EQ(rows->Columns(), (std::vector<std::string>{"id", "name"}));
    std::vector<std::string> first;
    while (rows->Next()) first.push_back(rowText(rows->Row()));
    ASSERT_FALSE(rows->Err()) << rows->Err().text();
    // Four blocks of two rows give 8 rows, numbered 1 to 8.
    EXPECT_EQ(first.size(), 8u);
    EXPECT_EQ(first.front(), "1|n1|");
    EXPECT_EQ(first.back(), "8|n8|");
    ASSERT_TRUE(rows->NextResultSet()) << rows->Err().text();
    EXPECT_EQ(rows->Columns(), (std::vector<std::string>{"k"}));
    std::vector<std::string> second;
    while (rows->Next()) second.push_back(rowText(rows->Row()));
    ASSERT_FALSE(rows->Err()) << rows->Err().text();
    EXPECT_EQ(second, (std::vector<std::string>{"7|", "8|", "9|"}));
    EXPECT_FALSE(rows->NextResultSet());
    auto* z = dynamic_cast<ZembricaRows*>(rows->driverRows());
    ASSERT_NE(z, nullptr);
    // The activity count spans both statements: 8 + 3 = 11.
    EXPECT_EQ(z->ActivityCount(), 11u);
    EXPECT_FALSE(rows->Close());
}

// Checks that under fake result sets a describing result set, whose first column is NativeSQL,
// comes before the statement's rows.
TEST_F(BurstExportEndToEnd, FakeResultSetsDescribeEachStatementBeforeItsRows) {
    BurstExportScript script;
    script.selectText = kSelect;
    script.statements.push_back({twoColumns(), numberedBlocks(3, 1)});
    start(script, 2);

    auto rows = query(std::string("{fn zembrica_fake_result_sets}{fn zembrica_require_burstexport}") + kSelect);
    ASSERT_TRUE(rows);
    EXPECT_EQ(rows->Columns().front(), "NativeSQL");
    ASSERT_TRUE(rows->Next()) << rows->Err().text();
    EXPECT_EQ(hostValueText(rows->Row()[0]), kSelect);
    // Column index 4 of the describing row holds the block count as uint64_t, and any_cast returns
    // null if it holds another type.
    const auto* blocks = sqldriver::any_cast<uint64_t>(&rows->Row()[4]);  // the statement's block count
    ASSERT_NE(blocks, nullptr);
    EXPECT_EQ(*blocks, 3u);
    EXPECT_FALSE(rows->Next());
    ASSERT_TRUE(rows->NextResultSet()) << rows->Err().text();
    EXPECT_EQ(rows->Columns(), (std::vector<std::string>{"id", "name"}));
    std::vector<std::string> read;
    while (rows->Next()) read.push_back(rowText(rows->Row()));
    ASSERT_FALSE(rows->Err()) << rows->Err().text();
    EXPECT_EQ(read, (std::vector<std::string>{"1|n1|", "2|n2|", "3|n3|"}));
    EXPECT_FALSE(rows->NextResultSet());
}

// Checks that a prepared activity type of 2 (not a SELECT) or a BLOB (400) column refuses the
// export. The refusal is an error under the require escape and a warning under the try escape, and
// no export session logs on in either case.
TEST_F(BurstExportEndToEnd, ReasonsAgainstTheExportAreErrorsOrWarnings) {
    struct Case {
        const char* name;
        const char* escape;
        uint16_t preparedActivityType;
        uint16_t columnType;
        const char* expected;  // the error, or the warning under the try escape
    };
    const Case cases[] = {
        {"not a SELECT, require", "require", 2, 496, "[Error 532] Cannot BurstExport because statement is not a SELECT"},
        {"not a SELECT, try", "try", 2, 496, "[Warning 534] Cannot BurstExport because statement is not a SELECT"},
        {"BLOB column, require", "require", 1, 400,
         "[Error 533] Cannot BurstExport because a data type of BLOB (400) in column 2 of the selected table db.tab is "
         "not supported"},
        {"BLOB column, try", "try", 1, 400,
         "[Warning 535] Cannot BurstExport because a data type of BLOB (400) in column 2 of the selected table db.tab "
         "is not supported"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        BurstExportScript script;
        script.selectText = kSelect;
        ExportStatement statement{{{496, true, 4, 0, 0, "id"}, {c.columnType, true, 100, 0, 0, "b"}},
                                  numberedBlocks(1, 1)};
        statement.preparedActivityType = c.preparedActivityType;
        script.statements.push_back(statement);
        start(script, 2);

        const std::string request = fmt::format("{{fn zembrica_{}_burstexport}}{}", c.escape, kSelect);
        // Under require, the refusal fails the request itself, so only the error text is checked.
        if (std::string_view(c.escape) == "require") {
            const Error err = queryError(request);
            EXPECT_NE(err.text().find(c.expected), std::string::npos) << err.text();
        } else {
            // The request runs the ordinary way; the warning stays with the manager.
            auto rows = query(request);
            ASSERT_TRUE(rows);
            // The warnings request carries the same SELECT text, which lets it reach the warning
            // that the try-escape request left behind.
            auto warnings = query(std::string("{fn zembrica_nativesql}{fn zembrica_get_warnings}") + kSelect);
            ASSERT_TRUE(warnings);
            ASSERT_TRUE(warnings->Next());
            EXPECT_NE(hostValueText(warnings->Row()[0]).find(c.expected), std::string::npos)
                << hostValueText(warnings->Row()[0]);
        }
        EXPECT_EQ(exporter->exportLogons(), 0);
    }
}

// Checks that asking for 5 sessions on 2 AMPs yields warning 511 and 2 export logons, while all 3
// rows are still read.
TEST_F(BurstExportEndToEnd, SessionsAboveTheAmpCountAreCappedWithWarning511) {
    BurstExportScript script;
    script.selectText = kSelect;
    script.statements.push_back({twoColumns(), numberedBlocks(3, 1)});
    start(script, 2);

    auto rows = query(std::string("{fn zembrica_sessions(5)}{fn zembrica_require_burstexport}") + kSelect);
    ASSERT_TRUE(rows);
    auto warnings = query(std::string("{fn zembrica_nativesql}{fn zembrica_get_warnings}") + kSelect);
    ASSERT_TRUE(warnings);
    ASSERT_TRUE(warnings->Next());
    EXPECT_NE(hostValueText(warnings->Row()[0])
                  .find("[Warning 511] Requested SESSIONS=5 was overridden by the Zembrica Database AMP limit as a "
                        "session count of 2 for statement select id, name from t"),
              std::string::npos)
        << hostValueText(warnings->Row()[0]);
    // Three blocks of one row give 3 rows.
    int count = 0;
    while (rows->Next()) ++count;
    EXPECT_EQ(count, 3);
    EXPECT_EQ(exporter->exportLogons(), 2);
}

// Checks that when the gateway refuses the third export session, the request fails and the
// sessions already opened are logged off.
TEST_F(BurstExportEndToEnd, ConnectFailureAtTheThirdSessionClosesTheOpenedOnes) {
    BurstExportScript script;
    script.selectText = kSelect;
    script.statements.push_back({twoColumns(), numberedBlocks(3, 1)});
    script.refuseExportSession = 3;
    start(script, 4);

    const Error err = queryError(std::string("{fn zembrica_require_burstexport}") + kSelect);
    EXPECT_NE(err.text().find("Connect refused."), std::string::npos) << err.text();
    // The refused attempt counts as a logon here, which gives 3.
    EXPECT_EQ(exporter->exportLogons(), 3);
    // The control session and the two export sessions that logged on also logged off.
    EXPECT_EQ(messagesOfKind(zbpeer::kLogoff), 3);
    // The failure comes before any block is asked for.
    EXPECT_TRUE(exporter->blockRequests().empty());
    // The manager stays registered, not connected, and connects anew for the next request.
    ASSERT_EQ(session().m_mapRequestToManager.size(), 1u);
    EXPECT_FALSE(session().m_mapRequestToManager.begin()->second->isConnected());
}

// Checks that closing after reading one row, while block replies are still pending, leaves a clean
// state. The test repeats this twice, so the second round would fail if the first had left a reply
// unread.
TEST_F(BurstExportEndToEnd, ClosingWithAPassOutstandingLeavesNoReplyUnread) {
    BurstExportScript script;
    script.selectText = kSelect;
    script.statements.push_back({twoColumns(), numberedBlocks(9, 2)});
    start(script, 3);

    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        auto rows = query(std::string("{fn zembrica_require_burstexport}") + kSelect);
        ASSERT_TRUE(rows);
        ASSERT_TRUE(rows->Next());
        EXPECT_EQ(rowText(rows->Row()), "1|n1|");
        EXPECT_FALSE(rows->Close());
    }
    // Each round opened its own sessions and closed them cleanly, and the table is empty.
    EXPECT_EQ(exporter->exportLogons(), 6);
    // Each round has 3 export sessions plus the control session, so (3 + 1) × 2 = 8 logoffs.
    EXPECT_EQ(messagesOfKind(zbpeer::kLogoff), 8);
    EXPECT_TRUE(session().m_mapRequestToManager.empty());
    // A plain query afterwards shows that the connection is still usable.
    auto plain = query("select 1");
    EXPECT_TRUE(plain);
}

// The framework reads the application's rows object, the one entered under the request's rows
// handle, and not the control session's rows object: the reader's Close ends the export and
// removes the handle.
TEST_F(BurstExportEndToEnd, TheFrameworkReadsTheApplicationsRowsObject) {
    BurstExportScript script;
    script.selectText = kSelect;
    script.statements.push_back({twoColumns(), numberedBlocks(3, 2)});
    start(script, 2);
    // The rows_handle escape enters the application's rows object under handle 4711.
    auto rows = query(std::string("{fn zembrica_rows_handle(4711)}{fn zembrica_require_burstexport}") + kSelect);
    ASSERT_TRUE(rows);
    auto* reader = dynamic_cast<ZembricaRows*>(rows->driverRows());
    ASSERT_NE(reader, nullptr);
    EXPECT_EQ(ZembricaRowsFromHandle(0, 4711), reader);
    EXPECT_EQ(&reader->con(), &session());
    ASSERT_TRUE(rows->Next());
    EXPECT_EQ(rowText(rows->Row()), "1|n1|");
    EXPECT_FALSE(rows->Close());
    // Close removes the handle, so the same lookup now finds nothing.
    EXPECT_EQ(ZembricaRowsFromHandle(0, 4711), nullptr);
    EXPECT_TRUE(session().m_mapRequestToManager.empty());
    // The 2 export sessions and the control session log off, which gives 3.
    EXPECT_EQ(messagesOfKind(zbpeer::kLogoff), 3);
}

// Checks that closing a manager built directly, without ever connecting, returns no error and
// sends no message to the gateway.
TEST_F(BurstExportEndToEnd, ClosingAManagerThatNeverConnectedSendsNothing) {
    BurstExportScript script;
    script.selectText = kSelect;
    start(script, 2);
    ZembricaRows appRows(zembricaStatementRecord{&session(), kSelect, nullptr}, true);
    burstExportManagerBase manager(appRows, Context::background());
    // The message count before the close is the baseline, so any message the close sends would
    // raise it.
    const size_t before = gateway.messages().size();
    EXPECT_FALSE(manager.closeBurstExport());
    EXPECT_FALSE(manager.isConnected());
    EXPECT_EQ(gateway.messages().size(), before);
}

// Checks that closing the connection in the middle of a read closes its managers and empties the
// map.
TEST_F(BurstExportEndToEnd, ClosingTheConnectionClosesItsManagers) {
    BurstExportScript script;
    script.selectText = kSelect;
    script.statements.push_back({twoColumns(), numberedBlocks(6, 1)});
    start(script, 2);
    auto rows = query(std::string("{fn zembrica_require_burstexport}") + kSelect);
    ASSERT_TRUE(rows);
    ASSERT_TRUE(rows->Next());
    EXPECT_FALSE(closeConnection(session()));
    EXPECT_TRUE(session().m_mapRequestToManager.empty());
    // The two export sessions, the control session and the application session.
    EXPECT_EQ(messagesOfKind(zbpeer::kLogoff), 4);
}

// Checks how makeBlockKey builds keys. A spooled key is 8 bytes: the statement and then the block,
// each as 4 big-endian bytes. A block above 0xFFFFFFFF has no key. A no-spool key is only the
// statement's 4 bytes, so block 99 does not appear in it.
TEST(BurstExportBlockKey, KeysAndTheirLimit) {
    struct Case {
        const char* name;
        bool noSpool;
        uint32_t statement;
        uint64_t block;
        std::optional<std::vector<uint8_t>> key;
    };
    const Case cases[] = {
        {"spool", false, 2, 5, std::vector<uint8_t>{0, 0, 0, 2, 0, 0, 0, 5}},
        {"largest block", false, 1, 0xFFFFFFFFull, std::vector<uint8_t>{0, 0, 0, 1, 0xFF, 0xFF, 0xFF, 0xFF}},
        {"block past 32 bits", false, 1, 0x100000000ull, std::nullopt},
        {"no spool", true, 0x01020304, 99, std::vector<uint8_t>{1, 2, 3, 4}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The result is an optional, so a nullopt result matches only the case past 32 bits.
        EXPECT_EQ(makeBlockKey(c.noSpool, c.statement, c.block), c.key);
    }
}

}  // namespace
}  // namespace zembrica
