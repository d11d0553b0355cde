// The driver objects through the SQL-driver framework: Open, ping, statements and results,
// and the close of a session in its order (bulk managers, Logoff, security record, socket).
#include "zembricasql/driver/driver.h"

#include <gtest/gtest.h>

#include "peer/session_scripts.h"
#include "peer/test_gateway.h"
#include "zembricasql/interface_doubles.h"
#include "zembricasql/session_doubles.h"
#include "zembricasql/wire/bulk_interfaces.h"
#include "zembricasql/wire/connection.h"
#include "zembricasql/errors/log.h"
#include "zembricasql/logon/logon.h"
#include "zembricasql/transport/transport.h"

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>

namespace zembrica {
namespace {

using namespace zembrica::testing;

// The doubled braces are fmt escapes for the JSON object's own braces, and extra is pasted in just
// before the closing brace, so a non-empty extra has to begin with a comma.
std::string dataSource(const zbpeer::TestGateway& gateway, std::string_view logmech, std::string_view extra = "") {
    return fmt::format(
        R"({{"host":"127.0.0.1","dbs_port":"{}","https_port":"{}","sslmode":"DISABLE","logmech":"{}",)"
        R"("cop":"false","connect_timeout":"2000","user":"u","password":"p"{}}})",
        gateway.plainPort(), gateway.tlsPort(), logmech, extra);
}

// Counts the messages of one header kind that the gateway has received so far.
size_t countKind(const zbpeer::TestGateway& gateway, uint8_t kind) {
    size_t n = 0;
    for (const auto& message : gateway.messages()) n += message.header.kind == kind ? 1 : 0;
    return n;
}

class DriverTest : public ::testing::Test {
protected:
    // The driver is registered again for each test, and the gateway scripts get one token to send
    // back. The fake adapter runs a two-step exchange: it first asks to continue, sending one
    // token, and then completes.
    void SetUp() override {
        registerZembricaDriver();
        zbpeer::SessionScriptOptions options;
        options.gatewayTokens = {{0x91}};
        zbpeer::installSessionScripts(gateway, options);
        adapter->steps = {{kGssContinueNeeded, {0x71}}, {kGssComplete, {}}};
    }

    // The scoped members install the fake adapter, pass-through protection and the rows factory
    // for as long as the fixture lives.
    zbpeer::TestGateway gateway;
    std::shared_ptr<FakeSecurityAdapter> adapter = std::make_shared<FakeSecurityAdapter>();
    ScopedSecurityAdapter installedAdapter{adapter};
    ScopedPassThroughProtection protection;
    ScopedRowsFactory rows;
};

TEST_F(DriverTest, PoolLeasesALoggedOnSessionThatPingsAndClosesWithLogoff) {
    // The pool is opened by driver name, so this only works because SetUp has registered the
    // driver.
    Result<std::shared_ptr<sqldriver::Pool>> pool = sqldriver::Pool::Open("zembrica", dataSource(gateway, "fake"));
    ASSERT_TRUE(pool.ok());
    Result<std::unique_ptr<sqldriver::PooledConn>> leased = pool.value()->Conn(Context::background());
    ASSERT_TRUE(leased.ok()) << leased.error().text();
    EXPECT_FALSE(leased.value()->PingContext(Context::background()));
    bool pinged = false;
    // pinged is set again for every Start message, so only the last Start request decides the
    // result, and it has to be the ping text.
    for (const auto& message : gateway.messages()) {
        if (message.header.kind != zbpeer::kStart) continue;
        auto parcels = zbpeer::splitParcels(message.body());
        ASSERT_TRUE(parcels && !parcels->empty());
        pinged = std::string(parcels->front().data.begin(), parcels->front().data.end()) ==
                 "{fn zembrica_bypass_tx_commands}--ping";
    }
    EXPECT_TRUE(pinged);

    // Closing the leased connection hands it back to the pool. Only Close on the pool logs the
    // session off and ends the security context once.
    EXPECT_FALSE(leased.value()->Close());
    EXPECT_EQ(countKind(gateway, zbpeer::kLogoff), 0u);  // back in the pool, still logged on
    EXPECT_FALSE(pool.value()->Close());
    EXPECT_EQ(countKind(gateway, zbpeer::kLogoff), 1u);
    EXPECT_EQ(adapter->terms, 1);
}

TEST_F(DriverTest, OpenReturnsParseErrorsWithoutTraceLines) {
    std::vector<std::string> lines;
    ScopedLogSink sink([&](std::string_view line) { lines.emplace_back(line); });
    zembricaDriver driver;
    // The text asks for logging with "log":"1" but also has an unknown key, so the parse fails
    // before any trace line could be written.
    Result<std::unique_ptr<sqldriver::Conn>> conn = driver.Open(R"({"log":"1","nonsense":"x"})");
    ASSERT_FALSE(conn.ok());
    EXPECT_TRUE(lines.empty());
}

TEST_F(DriverTest, ClosedConnectionRefusesWork) {
    zembricaDriver driver;
    Result<std::unique_ptr<sqldriver::Conn>> opened = driver.Open(dataSource(gateway, "NONE"));
    ASSERT_TRUE(opened.ok()) << opened.error().text();
    auto& conn = static_cast<zembricaConn&>(*opened.value());
    // A session made with NONE is not logged on: no Logoff at close.
    EXPECT_FALSE(conn.Close());
    EXPECT_EQ(countKind(gateway, zbpeer::kLogoff), 0u);
    // A second Close on a connection that is already closed also returns no error.
    EXPECT_FALSE(conn.Close());

    sqldriver::NamedValue value{1, std::string("x")};
    // Each entry point has to refuse with the same closed-connection text. The deprecated Query is
    // checked apart, because it answers with its own deprecation text.
    const Error errors[] = {
        conn.Ping(Context::background()),
        conn.CheckNamedValue(value),
        conn.Prepare("select 1").error(),
        conn.QueryContext(Context::background(), "select 1", {}).error(),
        conn.ExecContext(Context::background(), "select 1", {}).error(),
    };
    for (const Error& error : errors) {
        ASSERT_TRUE(error);
        EXPECT_NE(error.text().find("[Zembrica SQL Driver] Connection is closed"), std::string::npos);
    }
    EXPECT_NE(conn.Query("select 1", {}).text().find("Deprecated method driver.Queryer.Query"), std::string::npos);
}

TEST_F(DriverTest, StatementAndResult) {
    zembricaDriver driver;
    Result<std::unique_ptr<sqldriver::Conn>> opened = driver.Open(dataSource(gateway, "fake"));
    ASSERT_TRUE(opened.ok()) << opened.error().text();
    auto& conn = static_cast<zembricaConn&>(*opened.value());
    Result<std::unique_ptr<zembricaStatement>> stmt = conn.Prepare("update t set a = 1");
    ASSERT_TRUE(stmt.ok());
    // -1 is the framework's value for an input count the driver does not check.
    EXPECT_EQ(stmt.value()->NumInput(), -1);
    EXPECT_NE(stmt.value()->Query({}).text().find("Deprecated method driver.Stmt.Query"), std::string::npos);
    Result<std::unique_ptr<sqldriver::ExecResult>> result = stmt.value()->ExecContext(Context::background(), {});
    ASSERT_TRUE(result.ok()) << result.error().text();
    EXPECT_EQ(result.value()->RowsAffected().value(), 0);
    // A vector of vectors still passes CheckNamedValue, so the connection does not limit the types
    // of its arguments.
    sqldriver::NamedValue anything{1, std::vector<std::vector<int>>{{1}}};
    EXPECT_FALSE(conn.CheckNamedValue(anything));
    EXPECT_FALSE(conn.Close());
}

// Bulk-load double that writes each call into a list owned by the test. Its rollback always fails,
// so the close has an error to keep, and the loading flag decides whether a rollback is asked for
// at all.
class RecordingLoad final : public burstLoadManager {
public:
    explicit RecordingLoad(std::vector<std::string>& calls, bool loading) : m_calls(calls), m_loading(loading) {}
    bool burstloading() const override { return m_loading; }
    bool isConnected() const override { return true; }
    const zembricaConnection* getControlSession() const override { return nullptr; }
    std::vector<Error> getWarnings() const override { return {}; }
    Error rollbackBurstLoad() override {
        m_calls.push_back("rollback");
        return Error::fromText("rollback failed");
    }
    Error closeBurstLoad() override {
        m_calls.push_back("close load");
        return Error();
    }

private:
    std::vector<std::string>& m_calls;
    bool m_loading;
};

// Export double that writes its close into the same list, so the test can check the order of the
// load and export steps.
class RecordingExport final : public doubles::BurstExportManagerStub {
public:
    explicit RecordingExport(std::vector<std::string>& calls) : m_calls(calls) {}
    bool isConnected() const override { return true; }
    const zembricaConnection* getControlSession() const override { return nullptr; }
    std::vector<Error> getWarnings() const override { return {}; }
    std::shared_ptr<fileExporter> getFileExporter() const override { return nullptr; }
    int getFileExporterType() const override { return 0; }
    Error closeBurstExport() override {
        m_calls.push_back("close export");
        return Error();
    }

private:
    std::vector<std::string>& m_calls;
};

// A session logged on with the fake mechanism over plain TCP.
std::unique_ptr<zembricaConnection> logOnFake(const zbpeer::TestGateway& gateway, uint32_t connectTimeoutMs = 0) {
    ConParams params;
    params.M_sHostName = "127.0.0.1";
    params.M_uDbsPort = gateway.plainPort();
    params.M_sSSLMode = "DISABLE";
    params.m_nSSLModeLevel = SSLMODE_DISABLE;
    params.M_bCop = false;
    params.M_sLogMech = "fake";
    params.M_sUserName = "u";
    params.M_sPassword = "p";
    params.M_uConnectTimeoutMs = connectTimeoutMs;
    // When the logon fails, the helper returns nullptr after reporting the error, so each caller
    // has to check the pointer before using it.
    Result<std::unique_ptr<zembricaConnection>> con = newZembricaConnection(params);
    EXPECT_TRUE(con.ok()) << con.error().text();
    return con.ok() ? std::move(con.value()) : nullptr;
}

class DriverCloseTest : public ::testing::Test {
protected:
    // The default argument lets gtest build the fixture with no arguments, while a derived fixture
    // can still pass its own script options.
    explicit DriverCloseTest(zbpeer::SessionScriptOptions options = {}) {
        zbpeer::installSessionScripts(gateway, options);
        adapter->steps = {{kGssContinueNeeded, {0x71}}, {kGssComplete, {}}};
    }

    zbpeer::TestGateway gateway;
    std::shared_ptr<FakeSecurityAdapter> adapter = std::make_shared<FakeSecurityAdapter>();
    ScopedSecurityAdapter installed{adapter};
    ScopedPassThroughProtection protection;
};

TEST_F(DriverCloseTest, ManagersThenLogoffKeepingBothErrors) {
    // The gateway answers Logoff with a failure parcel, so the close has to report this error as
    // well as the one from the load rollback.
    gateway.setScript(zbpeer::kLogoff, zbpeer::Script{[](const zbpeer::ReceivedMessage& request) {
        return zbpeer::replyTo(request, zbpeer::failureParcel(2631, "Logoff refused."));
    }});
    std::unique_ptr<zembricaConnection> con = logOnFake(gateway);
    ASSERT_TRUE(con);
    zembricaConnection& session = *con;
    std::vector<std::string> calls;
    session.m_mapRequestToManager["insert a"] = std::make_shared<RecordingLoad>(calls, true);
    session.m_mapRequestToManager["select b"] = std::make_shared<RecordingExport>(calls);

    Error closed = closeConnection(session);
    ASSERT_TRUE(closed);
    // The loading manager is rolled back before it is closed, and both managers are dealt with
    // before Logoff. Each step's error is kept, and the rollback error comes before the Logoff
    // error in the text.
    EXPECT_EQ(calls, (std::vector<std::string>{"rollback", "close load", "close export"}));
    const size_t rollback = closed.text().find("rollback failed");
    const size_t logoff = closed.text().find("[Error 2631] Logoff refused.");
    ASSERT_NE(rollback, std::string::npos);
    ASSERT_NE(logoff, std::string::npos);
    EXPECT_LT(rollback, logoff);
    // Even after both failures, the managers are removed, the socket is dropped and the security
    // context is ended once.
    EXPECT_TRUE(session.m_mapRequestToManager.empty());
    EXPECT_FALSE(session.m_socket);
    EXPECT_EQ(adapter->terms, 1);
}

TEST_F(DriverCloseTest, SilentGatewayHoldsCloseOnlyForTheConnectTimeout) {
    // The gateway never answers Logoff, so the close can only return when the connect time-out
    // stops the wait.
    gateway.setScript(zbpeer::kLogoff, zbpeer::Script{.fault = zbpeer::Fault::NeverAnswer});
    // The time-out also bounds the logon, so it leaves room for a loaded machine.
    std::unique_ptr<zembricaConnection> con = logOnFake(gateway, 1000);
    ASSERT_TRUE(con);

    const auto start = std::chrono::steady_clock::now();
    Error closed = closeConnection(*con);

    // 10 seconds is a loose upper bound against the 1000 ms time-out. The error text has to carry
    // both the driver's time-out message and the socket's i/o time-out.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    ASSERT_TRUE(closed);
    EXPECT_NE(closed.text().find("Timed out waiting for the reply to the Logoff Request message"), std::string::npos)
        << closed.text();
    EXPECT_NE(closed.text().find("i/o timeout"), std::string::npos);
    EXPECT_FALSE(con->m_socket);
    EXPECT_EQ(adapter->terms, 1);
}

TEST_F(DriverCloseTest, LostStreamStillReleasesTheSecurityRecord) {
    // The gateway drops the stream before it replies to Start, so the request below fails and the
    // connection is left without a socket while its security record is still held (terms 0).
    gateway.setScript(zbpeer::kStart, zbpeer::Script{.fault = zbpeer::Fault::CloseBeforeReply});
    std::unique_ptr<zembricaConnection> con = logOnFake(gateway);
    ASSERT_TRUE(con);
    const std::vector<uint8_t> request =
        makeMessage(*con, message_class::Request, message_kind::Start, kNextRequestNumber, {});
    ASSERT_FALSE(sendAndReceive(*con, request).ok());
    ASSERT_FALSE(con->m_socket);
    EXPECT_EQ(adapter->terms, 0);

    // The close still succeeds with no socket, ends the security context and clears m_pSecurity.
    EXPECT_FALSE(closeConnection(*con));
    EXPECT_EQ(adapter->terms, 1);
    EXPECT_EQ(con->m_pSecurity, nullptr);
    // A second close has nothing left to release.
    EXPECT_FALSE(closeConnection(*con));
    EXPECT_EQ(adapter->terms, 1);
}

TEST(DriverRegistrationTest, RegisteredWhenTheDriverIsLoaded) {
    // In a fresh process of this executable, before any test code could register it.
    if (std::getenv("ZB_REGISTRATION_CHILD") != nullptr) {
        EXPECT_NE(sqldriver::lookupDriver("zembrica"), nullptr);
        return;
    }
    // Runs this same executable again through /proc/<pid>/exe, filtered down to this one test.
    // std::system returns 0 only if the child's check passes.
    const std::string command = fmt::format(
        "ZB_REGISTRATION_CHILD=1 /proc/{}/exe --gtest_filter=DriverRegistrationTest.RegisteredWhenTheDriverIsLoaded "
        ">/dev/null 2>&1",
        ::getpid());
    EXPECT_EQ(std::system(command.c_str()), 0);
}

TEST(SocketCloseTest, FailureToCloseIsReportedUnlessAnErrorCameFirst) {
    struct Case {
        const char* name;
        bool throughClose;  // Close of a session that is not logged on, else alwaysCloseSocket
        bool earlier;       // an error is already set
    };
    const Case cases[] = {{"alwaysCloseSocket alone", false, false},
                          {"alwaysCloseSocket after an error", false, true},
                          {"Close", true, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int fds[2];
        // One end of a socket pair gives a real descriptor that the Socket can adopt.
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        zembricaConnection con(ConParams{});
        con.m_socket = Socket::adopt(fds[0]);
        // The descriptor is closed behind the socket's back, so its own close fails.
        ::close(fds[0]);
        // When an error is already set, alwaysCloseSocket has to leave it as it is. With no
        // earlier error, the failed close has to be reported as a close tcp error with a bad file
        // descriptor.
        Error err = c.earlier ? Error::fromText("first") : Error();

        if (c.throughClose) {
            err = closeConnection(con);
        } else {
            alwaysCloseSocket(con, err);
        }

        // In every case the socket member is cleared, even though its close failed.
        EXPECT_FALSE(con.m_socket);
        ASSERT_TRUE(err);
        if (c.earlier) {
            EXPECT_EQ(err.text(), "first");
        } else {
            EXPECT_NE(err.text().find("close tcp"), std::string::npos) << err.text();
            EXPECT_NE(err.text().find("bad file descriptor"), std::string::npos) << err.text();
        }
        ::close(fds[1]);
    }
}

}  // namespace
}  // namespace zembrica
