// A connection and a validation context for the binding tests, and short ways to state what a
// value should be.
#pragma once

#include <string>
#include <vector>

#include <fmt/format.h>

#include "zembricasql/bind/bind_metadata.h"
#include "zembricasql/bind/bind_validation.h"

namespace zembrica::testing {

struct bindFixture {
    explicit bindFixture(bool sendSIP = false, uint64_t logMask = 0) : con(paramsWithLog(logMask)) {
        con.m_uSessionNumber = 7;
        ctx.m_bSendSIP = sendSIP;
    }

    static ConParams paramsWithLog(uint64_t mask) {
        ConParams params;
        params.M_uLog = mask;
        return params;
    }

    size_t registeredObjects() {
        std::lock_guard<std::mutex> lock(con.m_mutexDeferredLobs);
        return con.m_mapDeferredLobs.size();
    }

    zembricaConnection con;
    parameterDataTypes types;
    deferredLobTokens tokens{con};
    bindContext ctx{con, types, false, "rows", tokens};
};

// "[Version V] [Session 7] [Zembrica SQL Driver] " and the message.
inline std::string driverText(const std::string& message) {
    return fmt::format("[Version {}] [Session 7] [Zembrica SQL Driver] {}", G_sVersionNumber, message);
}

// The first line of an error text (the message without stack lines and cause).
inline std::string firstLine(const Error& error) { return error.text().substr(0, error.text().find('\n')); }

inline std::string hex(std::span<const uint8_t> bytes) {
    std::string out;
    for (uint8_t b : bytes) out += fmt::format("{:02x}", b);
    return out;
}

inline std::vector<sqldriver::NamedValue> args(std::vector<sqldriver::Value> values) {
    std::vector<sqldriver::NamedValue> out;
    for (size_t i = 0; i < values.size(); ++i) out.push_back({static_cast<int>(i + 1), std::move(values[i])});
    return out;
}

}  // namespace zembrica::testing
