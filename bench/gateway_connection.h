// One pooled connection to a gateway process (gateway_process.h): plain TCP, no logon mechanism,
// no protection, the way the round-trip benchmarks talk to it.
#pragma once

#include <fmt/format.h>

#include <memory>
#include <string>
#include <string_view>

#include "gateway_process.h"
#include "platform/context.h"
#include "platform/sqldriver.h"
#include "zembricasql/driver/driver.h"

namespace zembrica::bench {

struct GatewayConnection {
    std::shared_ptr<sqldriver::Pool> pool;
    std::unique_ptr<sqldriver::PooledConn> conn;
    std::string error;  // why there is no connection; empty when conn is set

    explicit operator bool() const { return conn != nullptr; }
};

// Registers the driver, opens a pool on the gateway's port and takes one connection from it.
// `extraMembers` adds members to the data source's JSON object (e.g. R"("key":"value")").
inline GatewayConnection connectToGateway(const GatewayProcess& gateway, std::string_view extraMembers = {}) {
    GatewayConnection result;
    if (gateway.port == 0) {
        result.error = "the gateway process did not start";
        return result;
    }
    registerZembricaDriver();
    const std::string source = fmt::format(
        R"({{"host":"127.0.0.1","dbs_port":"{}","sslmode":"DISABLE","logmech":"NONE","cop":"false"{}{}}})",
        gateway.port, extraMembers.empty() ? "" : ",", extraMembers);
    Result<std::shared_ptr<sqldriver::Pool>> pool = sqldriver::Pool::Open("zembrica", source);
    if (!pool.ok()) {
        result.error = pool.error().text();
        return result;
    }
    result.pool = pool.value();
    Result<std::unique_ptr<sqldriver::PooledConn>> conn = result.pool->Conn(Context::background());
    if (!conn.ok()) {
        result.error = conn.error().text();
        return result;
    }
    result.conn = std::move(conn.value());
    return result;
}

}  // namespace zembrica::bench
