// Opens and closes one session with logmech NONE and prints what happened.
//
//   example_session                 starts a test gateway on loopback and connects to it
//   example_session HOST PORT       connects to a gateway's database port (sslmode DISABLE)
//
// Set ZB_LOG to a log mask (for example 8 for TIMING lines, 15 for everything) to see the
// driver's own log lines as well.
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "peer/session_scripts.h"
#include "peer/test_gateway.h"
#include "zembricasql/config.h"
#include "zembricasql/connection.h"
#include "zembricasql/driver.h"
#include "zembricasql/logon.h"
#include "zembricasql/transport.h"

int main(int argc, char** argv) {
    using namespace zembrica;
    std::unique_ptr<zbpeer::TestGateway> gateway;
    ConParams params;
    params.M_sLogMech = "NONE";
    params.M_sSSLMode = "DISABLE";
    params.m_nSSLModeLevel = SSLMODE_DISABLE;
    params.M_bCop = false;
    if (const char* mask = std::getenv("ZB_LOG")) params.M_uLog = std::strtoull(mask, nullptr, 10);

    if (argc == 3) {
        params.M_sHostName = argv[1];
        params.M_uDbsPort = static_cast<uint32_t>(std::strtoul(argv[2], nullptr, 10));
    } else if (argc == 1) {
        gateway = std::make_unique<zbpeer::TestGateway>();
        zbpeer::installSessionScripts(*gateway);
        params.M_sHostName = "127.0.0.1";
        params.M_uDbsPort = gateway->plainPort();
        std::printf("started a test gateway on 127.0.0.1, database port %u\n", params.M_uDbsPort);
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
    std::printf("database version %s, default transaction semantics \"%s\", logged on: %s\n",
                session.m_config.M_sDatabaseVersion.c_str(), session.m_config.M_sDefaultTransactionSemantics.c_str(),
                session.m_bLoggedOn ? "yes" : "no");
    Error closed = closeConnection(session);
    std::printf("closed: %s\n", closed ? closed.text().c_str() : "no error");
    return closed ? 1 : 0;
}
