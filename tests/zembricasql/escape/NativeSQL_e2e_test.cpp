// Escape translation end to end: requests run through the SQL-driver framework on a session
// against the test gateway, and the gateway's record shows what was sent.
#include <gtest/gtest.h>

#include "zembricasql/rows/rows_fixture.h"

namespace zembrica {
namespace {

using namespace zembrica::testing;

class EscapeEndToEnd : public RowsSession {};

TEST_F(EscapeEndToEnd, PingIsTranslatedAndBypassesTransactions) {
    open();
    session().m_bAutoCommit = false;  // a request outside the transaction handling sends no BT
    EXPECT_FALSE(conn->PingContext(Context::background()));
    EXPECT_EQ(scripts->texts(), (std::vector<std::string>{"--ping"}));
}

TEST_F(EscapeEndToEnd, AutoCommitOffMakesTheNextRequestBeginATransaction) {
    open();
    // In auto-commit mode this request commits and has no text of its own: nothing is sent.
    auto off = query("{fn zembrica_autocommit_off}");
    ASSERT_TRUE(off);
    EXPECT_FALSE(session().m_bAutoCommit);
    EXPECT_TRUE(scripts->texts().empty());

    ASSERT_TRUE(query("insert into t values (1)\n"));
    EXPECT_EQ(scripts->texts(), (std::vector<std::string>{"BT", "insert into t values (1)"}));
}

TEST_F(EscapeEndToEnd, NativeSQLSendsNothingAndAnswersWithTheFakeRow) {
    open();
    auto rows = query("{fn zembrica_nativesql}SELECT {fn UCASE(name)}\nFROM t {fn zembrica_session_number}");
    ASSERT_TRUE(rows);
    ASSERT_TRUE(rows->Next()) << rows->Err().text();
    ASSERT_FALSE(rows->Row().empty());
    EXPECT_EQ(std::any_cast<std::string>(rows->Row()[0]),
              fmt::format("SELECT UPPER(name)\rFROM t {}", session().m_uSessionNumber));
    EXPECT_FALSE(rows->Next());
    EXPECT_TRUE(scripts->texts().empty());
}

TEST_F(EscapeEndToEnd, TranslationErrorSendsNothing) {
    open();
    const Error err = queryError("{fn zembrica_autocommit_off}SELECT {fn UCASE(x)");
    ASSERT_TRUE(err);
    EXPECT_NE(err.text().find("[Zembrica SQL Driver] Missing escape syntax character }"), std::string::npos)
        << err.text();
    EXPECT_FALSE(session().m_bAutoCommit);  // the switch that closed before the failure stays
    EXPECT_TRUE(scripts->texts().empty());
}

TEST_F(EscapeEndToEnd, ScalarFunctionsAreSentTranslated) {
    open();
    ASSERT_TRUE(query("SELECT {fn CONCAT({fn LCASE(a)}, 'x')}, {d '2024-01-31'} FROM t -- {fn y}\n"));
    EXPECT_EQ(scripts->texts(), (std::vector<std::string>{"SELECT (LOWER(a) || 'x'), date '2024-01-31' FROM t -- {fn y}"}));
}

}  // namespace
}  // namespace zembrica
