// Opens one session, logs on, runs a query and prints its rows, and closes the session again,
// printing what happened.
//
//   example_session                 starts a test gateway on loopback that runs the ZB2
//                                   acceptor and serves one scripted result set, logs on to it
//                                   as alice with ZB2 and runs the query
//   example_session HOST PORT       connects to a gateway's database port with logmech NONE
//                                   (sslmode DISABLE): no logon, the configuration exchange only
//
// Set ZB_LOG to a log mask (for example 8 for TIMING lines, 15 for everything) to see the
// driver's own log lines as well.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "peer/result_sets.h"
#include "peer/test_gateway.h"
#include "peer/zb2_gateway.h"
#include "zembricasql/connect/config.h"
#include "zembricasql/wire/connection.h"
#include "zembricasql/driver/driver.h"
#include "zembricasql/logon/logon.h"
#include "zembricasql/rows/ZembricaRows.h"
#include "zembricasql/transport/transport.h"
#include "zembsso/install.h"

namespace {

constexpr const char* kQuery = "SELECT Name, Born, Balance FROM Pioneers ORDER BY Born";

// The gateway's answer to kQuery: three columns and three rows, one with a NULL.
zbpeer::ScriptedResponse pioneers() {
    using zbpeer::Column;
    const std::vector<Column> columns{{448, false, 40, 0, 0, "Name"}, {752, false, 4, 0, 0, "Born"},
                                      {484, true, 0, 9, 2, "Balance"}};
    auto text = [](const std::string& s) { return zbpeer::Bytes(s.begin(), s.end()); };
    auto date = [](int y, int m, int d) { return zbpeer::be(static_cast<uint32_t>((y - 1900) * 10000 + m * 100 + d), 4); };
    zbpeer::Bytes reply = zbpeer::statementSuccess(1, 3, 1);
    zbpeer::append(reply, zbpeer::prepInfo(columns));
    zbpeer::append(reply, zbpeer::record(columns, {text("Ada"), date(1815, 12, 10), zbpeer::be(123456, 4)}));
    zbpeer::append(reply, zbpeer::record(columns, {text("Grace"), date(1906, 12, 9), std::nullopt}));
    zbpeer::append(reply, zbpeer::record(columns, {text("Edsger"), date(1930, 5, 11), zbpeer::be(-250, 4)}));
    zbpeer::append(reply, zbpeer::endStatement());
    zbpeer::append(reply, zbpeer::endRequest());
    return {reply};
}

// Runs the query on the session and prints the column names and every row.
zembrica::Error runQuery(zembrica::zembricaConnection& session) {
    using namespace zembrica;
    RowsOutcome outcome = newZembricaRows(zembricaStatementRecord{&session, kQuery, nullptr}, Context::background(), {}, true);
    if (outcome.error) return outcome.error;
    std::printf("%s\n", kQuery);
    std::string line;
    for (const std::string& name : outcome.rows->Columns()) line += (line.empty() ? "" : " | ") + name;
    std::printf("  %s\n", line.c_str());
    std::vector<sqldriver::Value> row;
    for (;;) {
        Result<bool> more = outcome.rows->Next(row);
        if (!more.ok()) return more.error();
        if (!more.value()) break;
        line.clear();
        for (const sqldriver::Value& value : row) line += (line.empty() ? "" : " | ") + (value.has_value() ? hostValueText(value) : "NULL");
        std::printf("  %s\n", line.c_str());
    }
    return outcome.rows->Close();
}

}  // namespace

int main(int argc, char** argv) {
    using namespace zembrica;
    installZembssoAdapter();

    ConParams params;
    params.M_sSSLMode = "DISABLE";
    params.m_nSSLModeLevel = SSLMODE_DISABLE;
    params.M_bCop = false;
    params.M_uConnectTimeoutMs = 5000;
    if (const char* mask = std::getenv("ZB_LOG")) params.M_uLog = std::strtoull(mask, nullptr, 10);

    std::unique_ptr<zbpeer::TestGateway> gateway;
    std::unique_ptr<zbpeer::Zb2Gateway> zb2;
    if (argc == 3) {
        params.M_sLogMech = "NONE";
        params.M_sHostName = argv[1];
        params.M_uDbsPort = static_cast<uint32_t>(std::strtoul(argv[2], nullptr, 10));
    } else if (argc == 1) {
        gateway = std::make_unique<zbpeer::TestGateway>();
        zbpeer::Zb2GatewayOptions options;
        zb2 = std::make_unique<zbpeer::Zb2Gateway>(*gateway, options);
        auto scripts = std::make_shared<zbpeer::RequestScripts>();
        scripts->add(kQuery, pioneers());
        zbpeer::RequestScripts::install(*gateway, scripts);
        params.M_sLogMech = "ZB2";
        params.M_sUserName = options.user;
        params.M_sPassword = options.password;
        params.M_sHostName = "127.0.0.1";
        params.M_uDbsPort = gateway->plainPort();
        std::printf("started a test gateway on 127.0.0.1, database port %u; logging on as %s with ZB2\n",
                    params.M_uDbsPort, options.user.c_str());
    } else {
        std::fprintf(stderr, "usage: %s [HOST PORT]\n", argv[0]);
        return 2;
    }

    Result<std::unique_ptr<zembricaConnection>> con = newZembricaConnection(params);
    if (!con.ok()) {
        std::printf("connecting failed:\n%s\n", con.error().text().c_str());
        return 1;
    }
    zembricaConnection& session = *con.value();
    std::printf("connected to %s in %.3f ms after %d attempt(s)\n", session.m_socket->remoteAddress().c_str(),
                std::chrono::duration<double, std::milli>(session.m_durConnectTotalTime).count(),
                session.m_nConnectAttempts);
    std::printf("database version %s, session %u, logged on: %s\n", session.m_config.M_sDatabaseVersion.c_str(),
                session.m_uSessionNumber, session.m_bLoggedOn ? "yes" : "no");
    if (gateway) {
        if (Error failed = runQuery(session)) std::printf("the query failed:\n%s\n", failed.text().c_str());
    }
    Error closed = closeConnection(session);
    std::printf("closed: %s\n", closed ? closed.text().c_str() : "no error");
    return closed ? 1 : 0;
}
