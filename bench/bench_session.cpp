// Time to an open session with logmech NONE against the test gateway, over plain TCP and over
// TLS with the WebSocket upgrade, sessions opened one after another. Each iteration opens and
// closes one session and, alternately, makes one bare dial of the same kind (a TCP connect, or a
// TCP connect with the TLS handshake, through the transport) so that both are measured in the
// same run. Counters: the time per session and per bare dial, "x_dial" (session time / dial
// time: what discovery, the certificate check, the upgrade and the configuration exchange add),
// and sessions per second. BM_TlsOverPlain opens one plain and one TLS session per iteration
// and reports what TLS adds (goal: at most 3 ms), and the first session of each kind in the
// process (a trust store or a table built on first use counts there; it is the first call only
// when this benchmark runs first, as it is registered).
#include <benchmark/benchmark.h>

#include <chrono>
#include <optional>

#include "peer/session_scripts.h"
#include "peer/test_gateway.h"
#include "zembricasql/connect/connect.h"
#include "zembricasql/wire/connection.h"
#include "zembricasql/driver/driver.h"
#include "zembricasql/logon/logon.h"
#include "zembricasql/transport/transport.h"

namespace zembrica {
namespace {

using Clock = std::chrono::steady_clock;

zbpeer::TestGateway& gateway() {
    static zbpeer::TestGateway* const instance = [] {
        zbpeer::GatewayOptions options;
        options.record = false;
        auto* started = new zbpeer::TestGateway(options);
        zbpeer::installSessionScripts(*started);
        return started;
    }();
    return *instance;
}

void openSessions(benchmark::State& state, bool tls) {
    ConParams params;
    params.M_sHostName = "127.0.0.1";
    params.M_bCop = false;
    params.M_sLogMech = "NONE";
    params.M_uDbsPort = gateway().plainPort();
    params.M_uHTTPSPort = gateway().tlsPort();
    params.M_sSSLMode = tls ? "REQUIRE" : "DISABLE";
    params.m_nSSLModeLevel = tls ? SSLMODE_REQUIRE : SSLMODE_DISABLE;
    const std::string target = fmt::format("127.0.0.1:{}", tls ? gateway().tlsPort() : gateway().plainPort());
    std::optional<TlsClientSettings> tlsSettings;
    if (tls) tlsSettings = TlsClientSettings{};

    Clock::duration sessionTime{}, dialTime{};
    for (auto _ : state) {
        auto start = Clock::now();
        Result<std::unique_ptr<zembricaConnection>> con = newZembricaConnection(params);
        if (!con.ok()) {
            state.SkipWithError(con.error().text().c_str());
            return;
        }
        closeConnection(*con.value());
        sessionTime += Clock::now() - start;

        start = Clock::now();
        Result<std::shared_ptr<Socket>> socket = Socket::dial(target, std::chrono::milliseconds(5000), tlsSettings);
        if (!socket.ok()) {
            state.SkipWithError(socket.error().text().c_str());
            return;
        }
        socket.value()->close();
        dialTime += Clock::now() - start;
    }
    const double n = static_cast<double>(state.iterations());
    const double sessionUs = std::chrono::duration<double, std::micro>(sessionTime).count() / n;
    const double dialUs = std::chrono::duration<double, std::micro>(dialTime).count() / n;
    state.counters["session_us"] = sessionUs;
    state.counters["dial_us"] = dialUs;
    state.counters["x_dial"] = dialUs > 0 ? sessionUs / dialUs : 0;
    state.counters["sessions_per_s"] = sessionUs > 0 ? 1e6 / sessionUs : 0;
}

ConParams sessionParams(bool tls) {
    ConParams params;
    params.M_sHostName = "127.0.0.1";
    params.M_bCop = false;
    params.M_sLogMech = "NONE";
    params.M_uDbsPort = gateway().plainPort();
    params.M_uHTTPSPort = gateway().tlsPort();
    params.M_sSSLMode = tls ? "REQUIRE" : "DISABLE";
    params.m_nSSLModeLevel = tls ? SSLMODE_REQUIRE : SSLMODE_DISABLE;
    return params;
}

// Microseconds to open and close one session; negative when it failed.
double sessionMicros(const ConParams& params) {
    const auto start = Clock::now();
    Result<std::unique_ptr<zembricaConnection>> con = newZembricaConnection(params);
    if (!con.ok()) return -1;
    closeConnection(*con.value());
    return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

void BM_TlsOverPlain(benchmark::State& state) {
    const ConParams plain = sessionParams(false);
    const ConParams tls = sessionParams(true);
    const double firstPlain = sessionMicros(plain);
    const double firstTls = sessionMicros(tls);
    double plainUs = 0, tlsUs = 0;
    for (auto _ : state) {
        const double p = sessionMicros(plain);
        const double t = sessionMicros(tls);
        if (p < 0 || t < 0) {
            state.SkipWithError("a session did not open");
            return;
        }
        plainUs += p;
        tlsUs += t;
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["plain_us"] = plainUs / n;
    state.counters["tls_us"] = tlsUs / n;
    state.counters["tls_extra_us"] = (tlsUs - plainUs) / n;
    state.counters["first_plain_us"] = firstPlain;
    state.counters["first_tls_us"] = firstTls;
}
BENCHMARK(BM_TlsOverPlain)->UseRealTime()->MinTime(0.5);

void BM_OpenSessionNonePlain(benchmark::State& state) { openSessions(state, false); }
void BM_OpenSessionNoneTls(benchmark::State& state) { openSessions(state, true); }

BENCHMARK(BM_OpenSessionNonePlain)->UseRealTime()->MinTime(0.5);
BENCHMARK(BM_OpenSessionNoneTls)->UseRealTime()->MinTime(0.5);

}  // namespace
}  // namespace zembrica
