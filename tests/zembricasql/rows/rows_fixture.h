// A logged-on session against the test gateway with scripted result sets, for the end-to-end
// tests of the request code through the SQL-driver framework.
#pragma once

#include <gtest/gtest.h>

#include "peer/result_sets.h"
#include "peer/session_scripts.h"
#include "peer/test_gateway.h"
#include "zembricasql/driver/driver.h"
#include "zembricasql/rows/ZembricaRows.h"
#include "zembricasql/session_doubles.h"
#include "zembricasql/wire/connection.h"

namespace zembrica::testing {

inline std::string rowsDataSource(const zbpeer::TestGateway& gateway, std::string_view extra = "") {
    return fmt::format(
        R"({{"host":"127.0.0.1","dbs_port":"{}","https_port":"{}","sslmode":"DISABLE","logmech":"fake",)"
        R"("cop":"false","connect_timeout":"10000","user":"u","password":"p"{}}})",
        gateway.plainPort(), gateway.tlsPort(), extra);
}

// What the end-to-end session fixtures share: the driver registered, a gateway that logs on
// with a faked security exchange, and one session leased from a pool.
class GatewaySessionTest : public ::testing::Test {
protected:
    void SetUp() override {
        registerZembricaDriver();
        options.gatewayTokens = {{0x91}};
        options.maxRequestSize = 1000000;
        options.maxResponseSize = 1000000;
    }

    void TearDown() override {
        conn.reset();
        if (pool) pool->Close();
        pool.reset();
    }

    // Opens a pool on the data source and leases one session from it.
    void lease(const std::string& source) {
        Result<std::shared_ptr<sqldriver::Pool>> opened = sqldriver::Pool::Open("zembrica", source);
        ASSERT_TRUE(opened.ok());
        pool = opened.value();
        Result<std::unique_ptr<sqldriver::PooledConn>> leased = pool->Conn(Context::background());
        ASSERT_TRUE(leased.ok()) << leased.error().text();
        conn = std::move(leased.value());
    }

    zembricaConnection& session() { return static_cast<zembricaConn*>(conn->driverConn())->connection(); }

public:
    zbpeer::TestGateway gateway;
    zbpeer::SessionScriptOptions options;
    std::shared_ptr<FakeSecurityAdapter> adapter = std::make_shared<FakeSecurityAdapter>();
    ScopedSecurityAdapter installedAdapter{adapter};
    ScopedPassThroughProtection protection;
    std::shared_ptr<sqldriver::Pool> pool;
    std::unique_ptr<sqldriver::PooledConn> conn;
};

class RowsSession : public GatewaySessionTest {
protected:
    void SetUp() override {
        GatewaySessionTest::SetUp();
        options.maxUsingDataSize = 1000000;
        adapter->steps = {{kGssContinueNeeded, {0x71}}, {kGssComplete, {}}};
    }

    // Starts the gateway's scripts and leases one session with the extra parameters.
    void open(std::string_view extra = "") {
        adapter->callInputs.clear();
        zbpeer::installSessionScripts(gateway, options);
        zbpeer::RequestScripts::install(gateway, scripts);
        lease(rowsDataSource(gateway, extra));
    }

    std::unique_ptr<sqldriver::QueryRows> query(const std::string& text, std::vector<sqldriver::NamedValue> args = {}) {
        Result<std::unique_ptr<sqldriver::QueryRows>> rows = conn->QueryContext(Context::background(), text, std::move(args));
        EXPECT_TRUE(rows.ok()) << rows.error().text();
        return rows.ok() ? std::move(rows.value()) : nullptr;
    }

    Error queryError(const std::string& text) {
        return conn->QueryContext(Context::background(), text).error();
    }

    // Start and Continue messages the gateway received, in order.
    std::vector<zbpeer::ReceivedMessage> requests(uint8_t kind) const {
        std::vector<zbpeer::ReceivedMessage> out;
        for (auto& m : gateway.messages()) {
            if (m.header.kind == kind) out.push_back(m);
        }
        return out;
    }

    std::shared_ptr<zbpeer::RequestScripts> scripts = std::make_shared<zbpeer::RequestScripts>();
};

}  // namespace zembrica::testing
