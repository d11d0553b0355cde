// Time to a logged-on ZB2 session on loopback, plain TCP and TLS, through the whole driver
// (configuration exchange, the adapter's token steps with the real mechanism, the protected
// Connect) against the test gateway running the ZB2 acceptor, and the close that follows.
// The floor is the key agreement of both sides in the 2048-bit group: two key pairs, and each
// side's derivation from the other's public value with the check of that value, which is
// what a loopback logon with the in-process gateway computes; measured alternately in the
// same run.
// Counters: "logon_ms" and "dh_floor_ms" per iteration and "x_dh_floor" (logon / floor) in
// wall time; "cpu_x_dh_floor" compares the CPU time of the whole process (the driver's thread and
// the gateway's), which leaves out the time the two sides wait to be scheduled for each round
// trip: on a loaded machine that wait, not work, is most of a loopback logon's wall time.
// "cpu_logon_ms" is that CPU time per logon: a TLS logon's against a plain one's is what TLS
// adds in work, on both sides. "first_logon_ms" is the process's first logon (the security
// library's configuration, the first stack text of the client attributes) and
// "second_logon_ms" the one after it.
// ZBNEGO the same way, with LDAP and ZB2 both running on the client and the gateway selecting
// one of them, against a ZB2 logon alone, each on its own gateway and measured alternately:
// "zbnego_ms", "zb2_ms" and "zbnego_over_zb2".
// A TLS logon against a plain one, alternately on one gateway: "tls_extra_ms" (wall) and
// "cpu_tls_extra_ms" (CPU of the whole process, both sides), see BM_TlsLogonOverPlain.
// The client's part of a TLS connect (handshake, certificate check and WebSocket upgrade)
// against a plain connect, alternately: see BM_TlsConnectOverPlain.
// The gateway serves each connection on a worker thread it keeps, as a server's pool would, so
// the CPU counted for its side is its work and not a thread started per logon.
#include <benchmark/benchmark.h>

#include <time.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "algapi/algapi.h"
#include "peer/zb2_gateway.h"
#include "peer/zbnego_gateway.h"
#include "zbgss/mechprops.h"
#include "zembricasql/connect/config.h"
#include "zembricasql/connect/connect.h"
#include "zembricasql/wire/connection.h"
#include "zembricasql/driver/driver.h"
#include "zembricasql/logon/logon.h"
#include "zembricasql/transport/certificates.h"
#include "zembricasql/transport/transport.h"
#include "zembsso/install.h"
#include "zembsso/zembsso.h"

namespace zembrica {
namespace {

using Clock = std::chrono::steady_clock;

double millisecondsSince(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// CPU time of all threads of the process, in milliseconds.
double processCpuMs() {
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

// Each floor step makes two key pairs and derives the secret on both sides.
class DhFloor {
public:
    bool step() {
        stAlgDHCtx* a = newContext();
        stAlgDHCtx* b = newContext();
        uint32_t status = 0;
        unsigned char publicA[256];
        unsigned char publicB[256];
        uint32_t lengthA = sizeof publicA;
        uint32_t lengthB = sizeof publicB;
        const bool ok = a != nullptr && b != nullptr && AlgDH_GenerateKey(a, &status) != 0 &&
                        AlgDH_GenerateKey(b, &status) != 0 &&
                        AlgDH_GetDHKey(a, ALG_DH_PUBLIC, publicA, &lengthA, &status) != 0 &&
                        AlgDH_GetDHKey(b, ALG_DH_PUBLIC, publicB, &lengthB, &status) != 0 &&
                        AlgDH_ComputeKey(a, publicB, lengthB, &status) != 0 &&
                        AlgDH_ComputeKey(b, publicA, lengthA, &status) != 0;
        if (a != nullptr) AlgDH_Free(a, &status);
        if (b != nullptr) AlgDH_Free(b, &status);
        return ok;
    }

private:
    static stAlgDHCtx* newContext() {
        uint32_t status = 0;
        stAlgDHCtx* ctx = AlgDH_Allocate(2048, &status);
        if (ctx == nullptr) return nullptr;
        AlgDH_SetDHKey(ctx, ALG_DH_P, ZBGSS_DH_DEFAULT_P2048, sizeof ZBGSS_DH_DEFAULT_P2048, &status);
        AlgDH_SetDHKey(ctx, ALG_DH_G, ZBGSS_DH_DEFAULT_G2048, sizeof ZBGSS_DH_DEFAULT_G2048, &status);
        return ctx;
    }
};

ConParams logonParams(const zbpeer::TestGateway& gateway, bool tls) {
    ConParams p;
    p.M_sHostName = "127.0.0.1";
    p.M_uDbsPort = gateway.plainPort();
    p.M_uHTTPSPort = gateway.tlsPort();
    p.M_sSSLMode = tls ? "REQUIRE" : "DISABLE";
    p.m_nSSLModeLevel = tls ? SSLMODE_REQUIRE : SSLMODE_DISABLE;
    p.M_sLogMech = "ZB2";
    p.M_sUserName = "alice";
    p.M_sPassword = zbpeer::Zb2GatewayOptions{}.password;
    p.M_uConnectTimeoutMs = 10000;
    p.M_bCop = false;
    return p;
}

void BM_Zb2Logon(benchmark::State& state) {
    const bool tls = state.range(0) != 0;
    installZembssoAdapter();
    zbpeer::GatewayOptions gatewayOptions;
    gatewayOptions.record = false;
    zbpeer::TestGateway gateway(gatewayOptions);
    zbpeer::Zb2GatewayOptions options;
    options.session.tlsPorts = std::make_pair(uint8_t{1}, uint8_t{1});
    zbpeer::Zb2Gateway zb2(gateway, options);
    const ConParams params = logonParams(gateway, tls);

    // The first logon configures the security library (and the algorithm layer the floor uses).
    double firstLogonMs = 0;
    double secondLogonMs = 0;
    for (double* elapsed : {&firstLogonMs, &secondLogonMs}) {
        const Clock::time_point start = Clock::now();
        Result<std::unique_ptr<zembricaConnection>> con = newZembricaConnection(params);
        if (!con.ok()) {
            state.SkipWithError(con.error().text().c_str());
            return;
        }
        closeConnection(*con.value());
        *elapsed = millisecondsSince(start);
    }
    DhFloor floor;
    double logonTotal = 0;
    double floorTotal = 0;
    double logonCpu = 0;
    double floorCpu = 0;
    for (auto _ : state) {
        Clock::time_point start = Clock::now();
        double cpuStart = processCpuMs();
        Result<std::unique_ptr<zembricaConnection>> con = newZembricaConnection(params);
        if (!con.ok()) {
            state.SkipWithError(con.error().text().c_str());
            return;
        }
        closeConnection(*con.value());
        logonTotal += millisecondsSince(start);
        logonCpu += processCpuMs() - cpuStart;

        start = Clock::now();
        cpuStart = processCpuMs();
        if (!floor.step()) {
            state.SkipWithError("Diffie-Hellman floor step failed");
            return;
        }
        floorTotal += millisecondsSince(start);
        floorCpu += processCpuMs() - cpuStart;
    }
    const double iterations = static_cast<double>(state.iterations());
    state.counters["logon_ms"] = logonTotal / iterations;
    state.counters["dh_floor_ms"] = floorTotal / iterations;
    state.counters["x_dh_floor"] = floorTotal > 0 ? logonTotal / floorTotal : 0;
    state.counters["cpu_logon_ms"] = logonCpu / iterations;
    state.counters["cpu_x_dh_floor"] = floorCpu > 0 ? logonCpu / floorCpu : 0;
    state.counters["first_logon_ms"] = firstLogonMs;
    state.counters["second_logon_ms"] = secondLogonMs;
}

BENCHMARK(BM_Zb2Logon)->ArgName("tls")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// One logon and its close; false (with the reason given to the state) when the logon fails.
bool logOnAndClose(benchmark::State& state, const ConParams& params) {
    Result<std::unique_ptr<zembricaConnection>> con = newZembricaConnection(params);
    if (!con.ok()) {
        state.SkipWithError(con.error().text().c_str());
        return false;
    }
    closeConnection(*con.value());
    return true;
}

void BM_ZbnegoLogon(benchmark::State& state) {
    const bool selectLdap = state.range(0) != 0;
    installZembssoAdapter();
    zbpeer::GatewayOptions gatewayOptions;
    gatewayOptions.record = false;
    zbpeer::TestGateway negoGateway(gatewayOptions);
    zbpeer::ZbnegoGatewayOptions negoOptions;
    negoOptions.play = selectLdap ? zbpeer::ZbnegoPlay::SelectLdap : zbpeer::ZbnegoPlay::SelectZb2;
    zbpeer::ZbnegoGateway nego(negoGateway, negoOptions);
    zbpeer::TestGateway zb2Gateway(gatewayOptions);
    zbpeer::Zb2Gateway zb2(zb2Gateway, zbpeer::Zb2GatewayOptions{});

    // Both protect every message after the logon, as the negotiation gateway expects.
    ConParams negoParams = logonParams(negoGateway, false);
    negoParams.M_sLogMech = "ZBNEGO";
    negoParams.M_sUserName.clear();
    negoParams.M_sPassword.clear();
    negoParams.M_sLogData = "authcid=" + negoOptions.user + " password=" + negoOptions.password;
    negoParams.M_bEncryptData = true;
    ConParams zb2Params = logonParams(zb2Gateway, false);
    zb2Params.M_bEncryptData = true;

    // The first logons configure the security library and load what each mechanism needs.
    if (!logOnAndClose(state, negoParams) || !logOnAndClose(state, zb2Params)) return;
    double negoTotal = 0;
    double zb2Total = 0;
    for (auto _ : state) {
        Clock::time_point start = Clock::now();
        if (!logOnAndClose(state, negoParams)) return;
        negoTotal += millisecondsSince(start);
        start = Clock::now();
        if (!logOnAndClose(state, zb2Params)) return;
        zb2Total += millisecondsSince(start);
    }
    const double iterations = static_cast<double>(state.iterations());
    state.counters["zbnego_ms"] = negoTotal / iterations;
    state.counters["zb2_ms"] = zb2Total / iterations;
    state.counters["zbnego_over_zb2"] = zb2Total > 0 ? negoTotal / zb2Total : 0;
}

BENCHMARK(BM_ZbnegoLogon)->ArgName("select_ldap")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// Wall and CPU milliseconds of a plain and a TLS round, summed over the iterations.
struct PlainAndTls {
    double plainWall = 0, tlsWall = 0, plainCpu = 0, tlsCpu = 0;
};

// The per-iteration wall times of both, their difference and the CPU times, under the names given
// for the difference and the CPU figures.
void reportPlainAndTls(benchmark::State& state, const PlainAndTls& t, const char* wallExtra, const char* cpuPlain,
                       const char* cpuTls, const char* cpuExtra) {
    const double iterations = static_cast<double>(state.iterations());
    state.counters["plain_ms"] = t.plainWall / iterations;
    state.counters["tls_ms"] = t.tlsWall / iterations;
    state.counters[wallExtra] = (t.tlsWall - t.plainWall) / iterations;
    state.counters[cpuPlain] = t.plainCpu / iterations;
    state.counters[cpuTls] = t.tlsCpu / iterations;
    state.counters[cpuExtra] = (t.tlsCpu - t.plainCpu) / iterations;
}

// Runs `round(tls)` for plain and then TLS in every iteration, timed by the wall clock and
// `cpuMs`; false when a round failed (it has said why).
template <class Round, class CpuMs>
bool alternatePlainAndTls(benchmark::State& state, Round round, CpuMs cpuMs, PlainAndTls& totals) {
    for (auto _ : state) {
        for (bool tls : {false, true}) {
            const Clock::time_point start = Clock::now();
            const double cpuStart = cpuMs();
            if (!round(tls)) return false;
            (tls ? totals.tlsWall : totals.plainWall) += millisecondsSince(start);
            (tls ? totals.tlsCpu : totals.plainCpu) += cpuMs() - cpuStart;
        }
    }
    return true;
}

// A ZB2 logon (and its close) over TLS against one over plain TCP, alternately in the same run
// on the same gateway, so that what TLS adds is not lost in the drift between two runs.
void BM_TlsLogonOverPlain(benchmark::State& state) {
    installZembssoAdapter();
    zbpeer::GatewayOptions gatewayOptions;
    gatewayOptions.record = false;
    zbpeer::TestGateway gateway(gatewayOptions);
    zbpeer::Zb2GatewayOptions options;
    options.session.tlsPorts = std::make_pair(uint8_t{1}, uint8_t{1});
    zbpeer::Zb2Gateway zb2(gateway, options);
    const ConParams plainParams = logonParams(gateway, false);
    const ConParams tlsParams = logonParams(gateway, true);
    // The first logons configure the security library and read the trust store.
    if (!logOnAndClose(state, tlsParams) || !logOnAndClose(state, plainParams)) return;
    PlainAndTls t;
    auto logon = [&](bool tls) { return logOnAndClose(state, tls ? tlsParams : plainParams); };
    if (!alternatePlainAndTls(state, logon, processCpuMs, t)) return;
    reportPlainAndTls(state, t, "tls_extra_ms", "cpu_plain_ms", "cpu_tls_ms", "cpu_tls_extra_ms");
}

BENCHMARK(BM_TlsLogonOverPlain)->Unit(benchmark::kMillisecond)->UseRealTime();

// The client's part of a TLS connect against a plain one, alternately in the same run: the
// dial (TCP, and for TLS the handshake) and, for TLS, the certificate check and the WebSocket
// upgrade that follow it (what a connect to the TLS port does before its first message), each
// ended by closing the socket. The gateway's certificate has an EC P-256 key; its signature is
// a small part of the gateway's handshake, so no other key type is measured.
// "client_cpu_extra_ms" is the TLS connect's CPU time on the calling thread minus the plain
// one's, which leaves out the gateway's share and the waits; "wall_extra_ms" is the same
// difference in wall time.
void BM_TlsConnectOverPlain(benchmark::State& state) {
    zbpeer::GatewayOptions gatewayOptions;
    gatewayOptions.record = false;
    zbpeer::TestGateway gateway(gatewayOptions);
    const ConParams params = logonParams(gateway, true);
    zembricaConnection con(params);
    const std::string plainAddress = fmt::format("127.0.0.1:{}", gateway.plainPort());
    const std::string tlsAddress = fmt::format("127.0.0.1:{}", gateway.tlsPort());
    auto threadCpuMs = [] {
        timespec now{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
        return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
    };
    // One connect of each first: the trust store and the TLS library's tables are read then.
    auto connect = [&](bool tls) {
        auto socket = Socket::dial(tls ? tlsAddress : plainAddress, std::chrono::seconds(10),
                                   tls ? std::optional<TlsClientSettings>(TlsClientSettings{}) : std::nullopt);
        if (!socket.ok()) {
            state.SkipWithError(socket.error().text().c_str());
            return false;
        }
        if (tls) {
            const CertCheckResult checked = checkCert(con, *socket.value(), "", "bench");
            benchmark::DoNotOptimize(checked.m_sCertStatus.data());
            if (Error failed = upgradeToWebSocket(con, socket.value(), tlsAddress)) {
                state.SkipWithError(failed.text().c_str());
                return false;
            }
        }
        return true;
    };
    if (!connect(true) || !connect(false)) return;
    PlainAndTls t;
    if (!alternatePlainAndTls(state, connect, threadCpuMs, t)) return;
    reportPlainAndTls(state, t, "wall_extra_ms", "client_cpu_plain_ms", "client_cpu_tls_ms", "client_cpu_extra_ms");
}

BENCHMARK(BM_TlsConnectOverPlain)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace zembrica
