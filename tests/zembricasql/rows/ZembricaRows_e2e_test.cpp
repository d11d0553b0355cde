// Requests end to end: the SQL-driver framework runs requests on a logged-on session against the
// test gateway, which serves scripted result sets with its own encoder.
#include <gtest/gtest.h>

#include <thread>

#include "zembricasql/rows/rows_fixture.h"

namespace zembrica {
namespace {

using namespace zembrica::testing;
using zbpeer::be;
using zbpeer::Bytes;
using zbpeer::Column;
using zbpeer::Field;

// Copies the characters of s into a byte vector with no terminator, so the view only has to
// outlive the call.
Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }

// One column of every kind the benchmark and the hosts use, with a present value each.
struct TypedCase {
    // Label given to SCOPED_TRACE, so a failing check names the case.
    const char* name;
    // Column description handed to the gateway's encoder; its type code is also compared with
    // CookedDataType, and its fifth value is the scale that the typed check reads.
    Column column;
    // Raw bytes of the present value as the record carries them; they are also wrapped as
    // ValueBytes to build the expected value.
    Bytes field;
    // Empty skips the fixed-text check, so the value is then only compared with the text of a
    // value built from the same bytes.
    std::string expected;  // the typed value's text form
};

// Returns a new vector on each call, so a test may change a case, as the first test does with the
// last column's byte count, without affecting any other test.
std::vector<TypedCase> everyType() {
    return {
        {"INTEGER", {496, true, 4}, be(static_cast<uint32_t>(-5), 4), "-5"},
        {"BIGINT", {600, true, 8}, be(1234567890123, 8), "1234567890123"},
        {"SMALLINT", {500, true, 2}, be(300, 2), "300"},
        {"BYTEINT", {756, true, 1}, be(static_cast<uint8_t>(-7), 1), "-7"},
        {"FLOAT", {480, true, 8}, be(0x3FF8000000000000ULL, 8), "1.5"},
        {"DECIMAL(18,2)", {484, true, 0, 18, 2}, be(12345, 8), "123.45"},
        {"DECIMAL(38,4)", {484, true, 0, 38, 4}, Bytes(16, 0xFF), ""},
        {"DATE", {752, true, 4}, be(1261213, 4), "2026-12-13"},
        {"TIMESTAMP(6)", {764, true, 26}, text("2026-12-13 23:05:01.123456"), "2026-12-13 23:05:01.123456"},
        {"VARCHAR", {448, true, 64}, text("hello, world"), "hello, world"},
        {"CHAR(4)", {452, true, 4}, text("ab  "), "ab  "},
        {"VARBYTE", {688, true, 10}, Bytes{1, 2, 3}, ""},
        {"BYTE(3)", {692, true, 3}, Bytes{9, 8, 7}, ""},
        {"BLOB", {400, true, 100}, Bytes{0xDE, 0xAD}, ""},
        {"CLOB", {416, true, 100}, text("a long text value of more than twenty-four bytes"),
         "a long text value of more than twenty-four bytes"},
        {"TIME", {760, true, 8}, text("12:34:56"), "12:34:56"},
        {"INTERVAL DAY TO SECOND(2)", {800, true, 15, 0, 2}, text(" 1 02:03:04.50"), ""},
    };
}

// Adds nothing to RowsSession; it only gives these tests their own group name, while the fixture
// supplies open, query, conn, pool and scripts.
class RowsEndToEnd : public RowsSession {};

TEST_F(RowsEndToEnd, SelectOfEveryTypeValueByValue) {
    std::vector<TypedCase> cases = everyType();
    // The interval's text " 1 02:03:04.50" is 14 bytes, not the 15 the table declares, so the
    // column's byte count is set to the field's real length.
    cases.back().column.byteCount = cases.back().field.size();
    // One column list and two value lists: every field present, and every field nullopt to encode
    // an all-NULL record.
    std::vector<Column> columns;
    std::vector<Field> present;
    std::vector<Field> nulls;
    for (const TypedCase& c : cases) {
        columns.push_back(c.column);
        present.emplace_back(c.field);
        nulls.emplace_back(std::nullopt);
    }
    // Four records follow (present, present, all NULL, present), then the end of statement and of
    // request, so the whole result arrives in this one reply.
    Bytes reply = zbpeer::statementSuccess(1, 4, 1);
    zbpeer::append(reply, zbpeer::statementInfo(columns));
    zbpeer::append(reply, zbpeer::record(columns, present));
    zbpeer::append(reply, zbpeer::record(columns, present));
    zbpeer::append(reply, zbpeer::record(columns, nulls));
    zbpeer::append(reply, zbpeer::record(columns, present));
    zbpeer::append(reply, zbpeer::endStatement());
    zbpeer::append(reply, zbpeer::endRequest());
    // Registers the reply under the request text; the query with exactly this text receives it.
    scripts->add("select every type", {reply});

    // Two passes over the same reply: with the zembrica_values option the row holds ZembricaValue
    // objects, without it plain host values.
    for (const bool typed : {true, false}) {
        SCOPED_TRACE(typed ? "typed values" : "host values");
        // The connection and pool are dropped before reopening, so the option passed to open
        // applies from the first request.
        conn.reset();
        if (pool) pool->Close();
        open(typed ? R"(,"zembrica_values":"true")" : "");
        auto rows = query("select every type");
        ASSERT_TRUE(rows);
        ASSERT_TRUE(rows->Next()) << rows->Err().text();
        const auto& row = rows->Row();
        ASSERT_EQ(row.size(), cases.size());
        for (size_t i = 0; i < cases.size(); ++i) {
            SCOPED_TRACE(cases[i].name);
            // Expected value built from the same type code and bytes; the scale is taken only for
            // type 484 (the DECIMAL rows) and is 0 otherwise. For example, 12345 with scale 2 must
            // read "123.45".
            const ZembricaValue wire = ZembricaValue::present(cases[i].column.type,
                                                              cases[i].column.type == 484 ? cases[i].column.scale : 0,
                                                              ValueBytes(cases[i].field));
            if (typed) {
                // The pointer form of any_cast returns null instead of throwing when the row holds
                // another type, so ASSERT_NE reports the mismatch.
                const auto* value = sqldriver::any_cast<ZembricaValue>(&row[i]);
                ASSERT_NE(value, nullptr);
                EXPECT_TRUE(value->Valid());
                EXPECT_EQ(value->CookedDataType(), cases[i].column.type);
                EXPECT_EQ(value->String(), wire.String());
                if (!cases[i].expected.empty()) {
                    EXPECT_EQ(value->String(), cases[i].expected);
                }
            } else {
                // In host mode both sides go through hostValueText; the lambda turns the variant's
                // monostate alternative into an empty Value and converts every other alternative
                // into Value directly.
                EXPECT_EQ(hostValueText(row[i]), hostValueText(std::visit(
                                                     [](auto&& v) -> sqldriver::Value {
                                                         if constexpr (std::is_same_v<std::decay_t<decltype(v)>,
                                                                                      std::monostate>) {
                                                             return {};
                                                         } else {
                                                             return v;
                                                         }
                                                     },
                                                     wire.AsHostType())));
            }
        }
        // In typed mode row[0] is a ZembricaValue, so the cast is applied to a constant -5
        // instead; only host mode checks the row's integer here.
        EXPECT_EQ(sqldriver::any_cast<int32_t>(typed ? sqldriver::Value(int32_t{-5}) : row[0]), -5);

        // The same row again: host texts are written into the strings the row still holds, and
        // must come out whole, with nothing left of the last row.
        std::vector<std::string> first;
        // Copies are needed because row is a reference to storage that the next call to Next
        // overwrites.
        for (const sqldriver::Value& value : row) first.push_back(hostValueText(value));
        ASSERT_TRUE(rows->Next()) << rows->Err().text();
        // The second record has the same bytes, so each text must equal the first row's copy.
        for (size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(hostValueText(rows->Row()[i]), first[i]) << cases[i].name;

        // The third record is the all-NULL one.
        ASSERT_TRUE(rows->Next()) << rows->Err().text();
        for (size_t i = 0; i < cases.size(); ++i) {
            SCOPED_TRACE(cases[i].name);
            if (typed) {
                const auto* value = sqldriver::any_cast<ZembricaValue>(&rows->Row()[i]);
                ASSERT_NE(value, nullptr);
                EXPECT_FALSE(value->Valid());
                // A typed NULL is not Valid but still carries its column's type code.
                EXPECT_EQ(value->CookedDataType(), cases[i].column.type);
            } else {
                // A host NULL is an empty Value.
                EXPECT_FALSE(rows->Row()[i].has_value());
            }
        }
        // A NULL INTERVAL DAY TO SECOND keeps the column's scale.
        if (typed) {
            // The by-value cast throws if the element is not a ZembricaValue; the loop above has
            // already checked each element's type.
            EXPECT_EQ(sqldriver::any_cast<ZembricaValue>(rows->Row().back()).storedScale(), 2);
        }
        // Present values again over the NULLs the row holds.
        ASSERT_TRUE(rows->Next()) << rows->Err().text();
        for (size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(hostValueText(rows->Row()[i]), first[i]) << cases[i].name;
        // After the fourth record, Next returns false with no error, no further result set
        // follows, and Close returns an empty Error.
        EXPECT_FALSE(rows->Next());
        EXPECT_FALSE(rows->Err());
        EXPECT_FALSE(rows->NextResultSet());
        EXPECT_FALSE(rows->Err());
        EXPECT_FALSE(rows->Close());
        EXPECT_EQ(scripts->cancels(), 0);  // the reply held the end of the request
    }
}

// Builds one statement's reply: an INTEGER column named N and one record per value. prepInfo gets
// true only for statement 2, and only a call with last set appends the end of request. Casting
// through uint32_t writes negative values in two's complement.
Bytes selectOneInteger(uint16_t statement, const std::vector<int32_t>& values, bool last) {
    const std::vector<Column> columns{{496, false, 4, 0, 0, "N"}};
    Bytes out = zbpeer::statementSuccess(statement, static_cast<uint32_t>(values.size()), 1);
    zbpeer::append(out, zbpeer::prepInfo(columns, statement == 2));
    for (int32_t v : values) zbpeer::append(out, zbpeer::record(columns, {be(static_cast<uint32_t>(v), 4)}));
    zbpeer::append(out, zbpeer::endStatement());
    if (last) zbpeer::append(out, zbpeer::endRequest());
    return out;
}

// The do-while reads the current result set before asking NextResultSet, and an empty set still
// adds an empty vector, giving for example {{1,2},{},{7,8,9}}.
std::vector<std::vector<int32_t>> readAllResultSets(sqldriver::QueryRows& rows) {
    std::vector<std::vector<int32_t>> sets;
    do {
        sets.emplace_back();
        while (rows.Next()) sets.back().push_back(sqldriver::any_cast<int32_t>(rows.Row().front()));
    } while (rows.NextResultSet());
    return sets;
}

TEST_F(RowsEndToEnd, ThreeResultSetsAndRepliesCutAcrossContinues) {
    // Three statements joined into one reply; only the third carries the end of request, so the
    // rows object must move across statement boundaries inside one reply.
    Bytes reply = selectOneInteger(1, {1, 2}, false);
    zbpeer::append(reply, selectOneInteger(2, {}, false));
    zbpeer::append(reply, selectOneInteger(3, {7, 8, 9}, true));
    scripts->add("three", {reply});
    // Same bytes with a second script argument of 2; the checks below expect this reply to come in
    // several messages fetched with Continue requests.
    scripts->add("three in pieces", {reply, 2});
    open();
    for (const std::string request : {"three", "three in pieces"}) {
        SCOPED_TRACE(request);
        auto rows = query(request);
        ASSERT_TRUE(rows);
        // Columns reports the first result set's names before any row is read.
        EXPECT_EQ(rows->Columns(), std::vector<std::string>{"N"});
        EXPECT_EQ(readAllResultSets(*rows), (std::vector<std::vector<int32_t>>{{1, 2}, {}, {7, 8, 9}}));
        EXPECT_FALSE(rows->Err()) << rows->Err().text();
        EXPECT_FALSE(rows->Close());
    }
    // The reply in several messages, each Continue asking for the response limit with PCLBIGRESP.
    const auto continues = requests(zbpeer::kContinue);
    ASSERT_GE(continues.size(), 4u);
    for (const auto& message : continues) {
        auto parcels = zbpeer::splitParcels(message.body());
        // Each Continue carries exactly one parcel whose data is the 4-byte big-endian limit
        // 1000000, the same limit used by LargestReplyTheLimitAllows.
        ASSERT_TRUE(parcels && parcels->size() == 1);
        EXPECT_EQ(parcels->front().flavor, zbpeer::kPclBigResp);
        EXPECT_EQ(Bytes(parcels->front().data.begin(), parcels->front().data.end()), be(1000000, 4));
    }
    EXPECT_EQ(scripts->cancels(), 0);
}

TEST_F(RowsEndToEnd, CloseCancelsOnlyARequestThatHasNotEnded) {
    // The long reply is delivered in pieces (argument 3), so after one Next the request has not
    // ended and Close must cancel it.
    scripts->add("long", {selectOneInteger(1, {1, 2, 3, 4, 5, 6}, true), 3});
    scripts->add("short", {selectOneInteger(1, {1}, true)});
    open();
    auto rows = query("long");
    ASSERT_TRUE(rows && rows->Next());
    EXPECT_FALSE(rows->Close());
    EXPECT_EQ(scripts->cancels(), 1);
    // A second Close on the same rows sends no second cancel; the count stays 1.
    EXPECT_FALSE(rows->Close());
    EXPECT_EQ(scripts->cancels(), 1);

    auto done = query("short");
    ASSERT_TRUE(done);
    // Reading until Next is false consumes the end of request, so the following Close has nothing
    // to cancel.
    while (done->Next()) {
    }
    EXPECT_FALSE(done->Close());
    EXPECT_EQ(scripts->cancels(), 1);
}

TEST_F(RowsEndToEnd, FailuresAndWarnings) {
    Bytes failure = zbpeer::failureParcel(3807, "Object 'nosuch' does not exist.");
    scripts->add("failure", {failure});
    // Its expected error below names status code 1 for statement 1, although data metadata follows
    // the status parcel.
    Bytes status = zbpeer::statementStatus(1, 1, 1, 0);
    zbpeer::append(status, zbpeer::dataInfo({{496, true, 4}}));
    zbpeer::append(status, zbpeer::endStatement());
    zbpeer::append(status, zbpeer::endRequest());
    scripts->add("status with metadata", {status});
    // This failure code ends up as a warning on the rows object rather than as an error, as the
    // checks after the loop show.
    scripts->add("no more rows", {zbpeer::failureParcel(3514, "No more rows.")});
    // A success parcel carrying code 5603 and a message still turns the request into an error.
    Bytes warned = zbpeer::statementSuccess(1, 0, 1, 5603, "Warning that is an error.");
    zbpeer::append(warned, zbpeer::endStatement());
    zbpeer::append(warned, zbpeer::endRequest());
    scripts->add("warned", {warned});
    open();

    struct Case {
        const char* request;
        std::string expected;
    } cases[] = {
        {"failure", "[Zembrica Database] [Error 3807] Object 'nosuch' does not exist."},
        // The status error is kept even though metadata follows it.
        {"status with metadata", "[Error 549] The Zembrica Database reported non-successful status code 1 for statement 1"},
        {"warned", "[Zembrica Database] [Error 5603] Warning that is an error."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.request);
        // queryError returns the error from running the request; the check uses find because the
        // text may have more around the expected part.
        const Error err = queryError(c.request);
        ASSERT_TRUE(err);
        EXPECT_NE(err.text().find(c.expected), std::string::npos) << err.text();
    }
    auto rows = query("no more rows");
    ASSERT_TRUE(rows);
    EXPECT_FALSE(rows->Next());
    EXPECT_FALSE(rows->Err());
    EXPECT_FALSE(rows->NextResultSet());
    // dynamic_cast returns null when the driver rows are not ZembricaRows, and ASSERT_NE stops the
    // test in that case.
    auto* zrows = dynamic_cast<ZembricaRows*>(rows->driverRows());
    ASSERT_NE(zrows, nullptr);
    EXPECT_EQ(zrows->m_uWarningCode, 3514);
    EXPECT_EQ(zrows->m_sWarningMsg, "[Zembrica Database] [Warning 3514] No more rows.");
    EXPECT_FALSE(rows->Close());
    EXPECT_EQ(scripts->cancels(), 0);  // a failure parcel ends the request
}

TEST_F(RowsEndToEnd, FakeResultSetPrecedesEachStatement) {
    const std::vector<Column> columns{{448, true, 20, 0, 0, "A<B", "T&"}};
    Bytes reply = zbpeer::statementSuccess(1, 1, 1);
    zbpeer::append(reply, zbpeer::statementInfo(columns));
    zbpeer::append(reply, zbpeer::record(columns, {text("x")}));
    zbpeer::append(reply, zbpeer::endStatement());
    // Second statement: success with no records and no metadata.
    zbpeer::append(reply, zbpeer::statementSuccess(2, 3, 5));
    zbpeer::append(reply, zbpeer::endStatement());
    zbpeer::append(reply, zbpeer::endRequest());
    scripts->add("select; insert", {reply});
    open(R"(,"fake_result_sets":"true")");
    auto rows = query("select; insert");
    ASSERT_TRUE(rows);
    // With fake_result_sets, each statement is preceded by a nine-column row describing it.
    EXPECT_EQ(rows->Columns().size(), 9u);
    ASSERT_TRUE(rows->Next());
    const auto& fake = rows->Row();
    // Fake columns are checked by position: 0 is the request text, 2 is 1, 7 is the column
    // metadata as JSON, and 8 is "null".
    EXPECT_EQ(sqldriver::any_cast<std::string>(fake[0]), "select; insert");
    EXPECT_EQ(sqldriver::any_cast<uint32_t>(fake[2]), 1u);
    const std::string json = sqldriver::any_cast<std::string>(fake[7]);
    // rfind starting at position 0 can only match at the start, so this is a prefix test.
    EXPECT_EQ(json.rfind(R"([{"RawDataType":449,"CookedDataType":448,"Nullable":true,"TypeName":"VARCHAR","Name":"A\u003cB","Title":"T\u0026")", 0), 0u) << json;
    EXPECT_EQ(sqldriver::any_cast<std::string>(fake[8]), "null");
    EXPECT_FALSE(rows->Next());
    // After the fake set comes the SELECT's own result set with its single column.
    ASSERT_TRUE(rows->NextResultSet());
    EXPECT_EQ(rows->Columns(), std::vector<std::string>{"A<B"});
    ASSERT_TRUE(rows->Next());
    EXPECT_EQ(sqldriver::any_cast<std::string>(rows->Row()[0]), "x");
    EXPECT_FALSE(rows->Next());
    ASSERT_TRUE(rows->NextResultSet());  // the INSERT's fake row
    ASSERT_TRUE(rows->Next());
    // Position 4 of the INSERT's fake row is 3, the second argument of statementSuccess(2, 3, 5);
    // its metadata JSON is "null" since it has no columns.
    EXPECT_EQ(sqldriver::any_cast<uint64_t>(rows->Row()[4]), 3u);
    EXPECT_EQ(sqldriver::any_cast<std::string>(rows->Row()[7]), "null");
    ASSERT_TRUE(rows->NextResultSet());  // its own empty result set
    EXPECT_FALSE(rows->Next());
    EXPECT_FALSE(rows->NextResultSet());
    EXPECT_FALSE(rows->Err()) << rows->Err().text();
}

TEST_F(RowsEndToEnd, MessagesResultSetBecomesTheWarningText) {
    const std::vector<Column> columns{{448, true, 80, 0, 0, "Compilation messages"}};
    Bytes reply = zbpeer::statementSuccess(1, 0, 6);  // a definition statement
    zbpeer::append(reply, zbpeer::prepInfo(columns));
    // Three message lines, one of them all spaces.
    for (const char* line : {"  first  ", "   ", "second"}) zbpeer::append(reply, zbpeer::record(columns, {text(line)}));
    zbpeer::append(reply, zbpeer::endStatement());
    zbpeer::append(reply, zbpeer::endRequest());
    scripts->add("create procedure", {reply});
    open();
    auto rows = query("create procedure");
    ASSERT_TRUE(rows);
    EXPECT_FALSE(rows->Next());
    auto* zrows = dynamic_cast<ZembricaRows*>(rows->driverRows());
    ASSERT_NE(zrows, nullptr);
    // The column name, then each non-blank line trimmed, joined by newlines: "  first  " gives
    // "first", the blank line is dropped and "second" stays.
    EXPECT_EQ(zrows->m_sWarningMsg, "Compilation messages\nfirst\nsecond");
}

TEST_F(RowsEndToEnd, TransactionCommandsAroundRequests) {
    open();
    zembricaConnection& con = session();
    // With auto-commit off, the driver opens a transaction with BT before the first request.
    con.m_bAutoCommit = false;
    ASSERT_TRUE(query("insert 1"));
    ASSERT_TRUE(query("insert 2"));  // inside the transaction now: no second BT
    con.m_bAutoCommit = true;
    // Turning auto-commit back on makes this request end the open transaction with ET.
    ASSERT_TRUE(query("insert 3"));  // commits: ET while the session reports a transaction
    // The escape keeps BT and ET away from this request and is removed, so the text sent is
    // "--ping".
    ASSERT_TRUE(query("{fn zembrica_bypass_tx_commands}--ping"));
    EXPECT_EQ(scripts->texts(), (std::vector<std::string>{"BT", "insert 1", "insert 2", "insert 3", "ET", "--ping"}));
    EXPECT_FALSE(scripts->inTransaction());
}

TEST_F(RowsEndToEnd, AnsiModeCommitsWithCommit) {
    open(R"(,"tmode":"ANSI")");
    // The escape sends BT as raw text, so the session reports a transaction without the driver
    // having opened it.
    ASSERT_TRUE(query("{fn zembrica_bypass_tx_commands}BT"));
    // In ANSI mode the transaction is ended with COMMIT instead of ET.
    ASSERT_TRUE(query("update t"));
    EXPECT_EQ(scripts->texts(), (std::vector<std::string>{"BT", "update t", "COMMIT"}));
}

// A server that keeps a transaction open after every commit would be asked forever; the commit
// is tried a bounded number of times and the request then fails saying why.
TEST_F(RowsEndToEnd, CommitLoopIsBounded) {
    // The gateway keeps reporting an open transaction after each ET.
    scripts->setStickyTransaction(true);
    open();
    ASSERT_TRUE(query("{fn zembrica_bypass_tx_commands}BT"));
    const Error err = queryError("update t");
    ASSERT_TRUE(err);
    EXPECT_NE(err.text().find("still reports an open transaction after 3 attempts"), std::string::npos) << err.text();
    const auto texts = scripts->texts();
    // Exactly kMaxCommitAttempts ETs are sent, the same count of 3 that the error text gives.
    EXPECT_EQ(std::count(texts.begin(), texts.end(), "ET"), kMaxCommitAttempts);
}

TEST_F(RowsEndToEnd, PingAndDatabaseRunAsRequests) {
    // The raw string's \" is a JSON escape giving my"db, and the driver doubles that quote inside
    // the quoted name: DATABASE "my""db".
    open(R"(,"database":"my\"db")");
    EXPECT_FALSE(conn->PingContext(Context::background()));
    EXPECT_EQ(scripts->texts(), (std::vector<std::string>{"DATABASE \"my\"\"db\"", "--ping"}));
}

// The largest reply the response limit allows is received whole.
TEST_F(RowsEndToEnd, LargestReplyTheLimitAllows) {
    // The same limit that each Continue asks for.
    const uint32_t limit = 1000000;
    const std::vector<Column> columns{{400, true, limit}};
    Bytes head = zbpeer::statementSuccess(1, 1, 1);
    zbpeer::append(head, zbpeer::dataInfo(columns, true));
    Bytes tail = zbpeer::endStatement();
    zbpeer::append(tail, zbpeer::endRequest());
    // Record parcel: long header (8), null byte (1), length (8), data.
    const size_t data = limit - head.size() - tail.size() - 8 - 1 - 8;
    Bytes reply = head;
    zbpeer::append(reply, zbpeer::record(columns, {Bytes(data, 0x5A)}));
    zbpeer::append(reply, tail);
    // The whole reply must be exactly the limit, neither less nor more.
    ASSERT_EQ(reply.size(), limit);
    scripts->add("big", {reply});
    open();
    auto rows = query("big");
    ASSERT_TRUE(rows);
    ASSERT_TRUE(rows->Next()) << rows->Err().text();
    // The BLOB value comes back as ValueBytes of the full length.
    EXPECT_EQ(sqldriver::any_cast<ValueBytes>(rows->Row()[0]).size(), data);
}

}  // namespace
}  // namespace zembrica

namespace zembrica {
namespace {

using namespace zembrica::testing;

// A deadline or a cancellation ends the wait for a reply, also part-way through its body; the
// socket is then closed, since the rest of the reply would put the stream out of step. A
// context that ends later changes nothing.
TEST_F(RowsSession, ContextEndsTheWaitForAReply) {
    open();
    {
        // A request that is answered while its 30-second deadline is still far off; cancelling
        // afterwards must leave the connection usable.
        auto [ctx, cancel] = withTimeout(Context::background(), std::chrono::seconds(30));
        Result<std::unique_ptr<sqldriver::QueryRows>> rows = conn->QueryContext(ctx, "select 1");
        EXPECT_TRUE(rows.ok()) << rows.error().text();
        cancel();
    }
    // From here on, Start requests get no answer unless a case sets another fault.
    gateway.setScript(zbpeer::kStart, zbpeer::Script{{}, zbpeer::Fault::NeverAnswer});

    // The reply never comes, or stops half-way through its body (the body's read then waits).
    struct Case {
        const char* name;
        bool deadline;
        zbpeer::Fault fault;
    } cases[] = {{"deadline", true, zbpeer::Fault::NeverAnswer},
                 {"cancel", false, zbpeer::Fault::NeverAnswer},
                 {"deadline_mid_body", true, zbpeer::Fault::StallMidBody},
                 {"cancel_mid_body", false, zbpeer::Fault::StallMidBody}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A previous case reset conn, so each case opens a new session.
        if (!conn) open();
        gateway.setScript(zbpeer::kStart, zbpeer::Script{{}, c.fault});
        // A 100 ms deadline, or a plain cancel context that a thread cancels after 100 ms.
        WithCancelResult scoped = c.deadline ? withTimeout(Context::background(), std::chrono::milliseconds(100))
                                             : withCancel(Context::background());
        std::thread canceller;
        if (!c.deadline) {
            // The cancel function is captured by copy, so the thread does not depend on scoped.
            canceller = std::thread([cancel = scoped.cancel] {
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
                cancel();
            });
        }
        const auto start = std::chrono::steady_clock::now();
        const Error err = conn->QueryContext(scoped.context, "select 1").error();
        // Joined before any ASSERT can return early, since destroying a joinable std::thread ends
        // the program.
        if (canceller.joinable()) canceller.join();
        // Ten seconds bounds the wait, showing that it ended because of the context.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
        ASSERT_TRUE(err);
        EXPECT_NE(err.text().find("The wait for the reply to the Start Request message was abandoned"), std::string::npos)
            << err.text();
        EXPECT_NE(err.text().find(c.deadline ? "Caused by context deadline exceeded" : "Caused by context canceled"),
                  std::string::npos)
            << err.text();
        // The socket is gone, so no later read can take the rest of the abandoned reply.
        EXPECT_FALSE(session().m_socket);
        const Error closed = conn->QueryContext(Context::background(), "select 1").error();
        EXPECT_NE(closed.text().find("Connection is closed"), std::string::npos) << closed.text();
        // Teardown, then the fixture's request scripts are installed on the gateway again before
        // the next case sets its own fault.
        conn.reset();
        pool->Close();
        pool.reset();
        zbpeer::RequestScripts::install(gateway, scripts);
    }
}

}  // namespace
}  // namespace zembrica

namespace zembrica {
namespace {

using namespace zembrica::testing;

// One bound parameter set travels as the options, the request text, its description and one
// data parcel (multipart forms, since large objects are in use for a query), then the
// response parcel.
TEST_F(RowsSession, BoundParameterSetIsDescribedAndSent) {
    open();
    // Ordinals 1 to 3; the third value is empty, so it is sent as NULL.
    std::vector<sqldriver::NamedValue> args{{1, int64_t{5}}, {2, std::string("x")}, {3, sqldriver::Value()}};
    ASSERT_TRUE(query("insert into t values (?, ?, ?)", args));
    // The last Start message belongs to this insert.
    const auto starts = requests(zbpeer::kStart);
    ASSERT_FALSE(starts.empty());
    auto parcels = zbpeer::splitParcels(starts.back().body());
    ASSERT_TRUE(parcels);
    std::vector<uint16_t> flavors;
    for (const auto& p : *parcels) flavors.push_back(p.flavor);
    // Six parcels, in the order given by the comment above the test.
    EXPECT_EQ(flavors, (std::vector<uint16_t>{85, 69, 146, 142, 143, 153}));
    // The fourth parcel is the data. Indicator bits start at the top bit of the first byte, so the
    // third value's NULL bit is 0x20.
    const auto& data = (*parcels)[3].data;
    ASSERT_FALSE(data.empty());
    EXPECT_EQ(data[0], 0x20);  // the third value is NULL
}

}  // namespace
}  // namespace zembrica
