// The negotiating mechanism in memory: a whole context exchange with ZBNEGO (LDAP and ZB2
// both running on the initiator, the acceptor rejecting LDAP and ZB2 being selected) against
// the same exchange with ZB2 alone, interleaved in one loop; and the negotiation-log text for
// 64 and for 1,000 records against a floor that formats the same lines into one string, cut
// at the same length.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "mech/ldap/ldap.h"
#include "mech/zb2/zb2.h"
#include "mech/zbnego/zbnego.h"
#include "zbgss/api.h"
#include "zbgss/gssp_helpers.h"
#include "zbgss/init.h"

namespace {

using Clock = std::chrono::steady_clock;

// Registers the ZB2, LDAP and ZBNEGO vectors and configures the library as a client once, inside a
// static initializer, so every later call returns the cached result without registering again; the
// library's termination is queued with atexit before configuring, whatever the outcome.
bool configure() {
    static const bool ready = [] {
        zbgss_INT_RegisterLinkedVector("ZB2_vector", &ZB2_vector);
        zbgss_INT_RegisterLinkedVector("ldapv3_vector", &ldapv3_vector);
        zbgss_INT_RegisterLinkedVector("ZBNEGO_vector", &ZBNEGO_vector);
        OM_uint32 minor = 0;
        std::atexit(zbgss_INT_LibTerminate);
        return !ZBGSS_ERROR(zbgss_configure(&minor, ZBGSS_CONFIGURE_CLIENT, nullptr, nullptr));
    }();
    return ready;
}

// The caller owns the returned name and must release it; exchange releases it right after
// acquiring the credential.
zbgss_name_desc* logonName() {
    std::string logon = "authcid=alice password=secret";
    zbgss_buffer_desc text{logon.size(), logon.data()};
    zbgss_name_desc* name = nullptr;
    gssp_import_name(nullptr, &text, GSS_C_NT_ZBAT_MECHDATA_UTF8, &name);
    return name;
}

// One exchange to completion on both sides through one table; false when it did not complete.
bool exchange(const zbgss_ftn_table_struct& table, zbgss_OID mech) {
    // Credential, contexts and buffers are all made and freed inside this call, so each timed
    // exchange includes acquiring and releasing the credential.
    zbgss_name_desc* name = logonName();
    zbgss_cred_id_t cred = nullptr;
    OM_uint32 minor = 0;
    table.ftn_gssp_acquire_cred(&minor, name, 0, nullptr, 1, &cred, nullptr, nullptr);
    gssp_release_name(nullptr, &name);
    zbgss_ctx_id_t client = nullptr;
    zbgss_ctx_id_t server = nullptr;
    zbgss_buffer_desc in{};
    zbgss_buffer_desc out{};
    OM_uint32 cMajor = ZBGSS_S_CONTINUE_NEEDED;
    OM_uint32 sMajor = ZBGSS_S_CONTINUE_NEEDED;
    // At most 8 rounds. Each round, the initiator turns `in` into `out` and the acceptor turns
    // `out` into a new `in`; the loop ends on an error or when a side emits an empty token.
    for (int round = 0; round < 8; ++round) {
        // The initiator is called only while it asks to continue. Its first call gets a null input
        // token because `in` is still empty.
        if (cMajor == ZBGSS_S_CONTINUE_NEEDED) {
            cMajor = table.ftn_gssp_init_sec_context(&minor, cred, &client, nullptr, mech, 0x30, 0, nullptr,
                                                     in.length != 0 ? &in : nullptr, nullptr, &out, nullptr, nullptr);
            // The acceptor's previous token is released once consumed, so the accept call below
            // can write a fresh one into `in`.
            gssp_release_buffer(nullptr, &in);
            if (ZBGSS_ERROR(cMajor) || out.length == 0) break;
        }
        sMajor = table.ftn_gssp_accept_sec_context(&minor, &server, nullptr, &out, nullptr, nullptr, nullptr, &in,
                                                   nullptr, nullptr, nullptr);
        gssp_release_buffer(nullptr, &out);
        if (ZBGSS_ERROR(sMajor) || in.length == 0) break;
    }
    // Releases whatever a break left behind; both buffers are already empty after a normal pass.
    gssp_release_buffer(nullptr, &in);
    gssp_release_buffer(nullptr, &out);
    // Success needs both sides complete. A break on an error leaves that side's error status here,
    // so the exchange reports false.
    const bool ok = cMajor == ZBGSS_S_COMPLETE && sMajor == ZBGSS_S_COMPLETE;
    // Contexts and credential are released through the same table that made them.
    table.ftn_gssp_delete_sec_context(&minor, &client, nullptr);
    table.ftn_gssp_delete_sec_context(&minor, &server, nullptr);
    table.ftn_gssp_release_cred(&minor, &cred);
    return ok;
}

void BM_LogonTime(benchmark::State& state) {
    if (!configure()) {
        state.SkipWithError("the security library did not configure");
        return;
    }
    zbgss_OID zb2 = nullptr;
    // The plain ZB2 exchange is looked up by mechanism name, while the ZBNEGO exchange uses its
    // exported OID.
    gssp_mechstr_to_oid(nullptr, "ZB2", &zb2);
    double totals[2] = {};
    for (auto _ : state) {
        // Both exchanges run back to back in each iteration, so machine load shifts both timings
        // alike.
        const auto t0 = Clock::now();
        const bool zbnegoOk = exchange(ZBNEGO_vector, pZbnegoMechOid);
        const auto t1 = Clock::now();
        const bool zb2Ok = exchange(ZB2_vector, zb2);
        const auto t2 = Clock::now();
        if (!zbnegoOk || !zb2Ok) {
            state.SkipWithError("an exchange did not complete");
            return;
        }
        totals[0] += std::chrono::duration<double, std::milli>(t1 - t0).count();
        totals[1] += std::chrono::duration<double, std::milli>(t2 - t1).count();
    }
    const double iterations = static_cast<double>(state.iterations());
    state.counters["zbnego_ms"] = totals[0] / iterations;
    state.counters["zb2_ms"] = totals[1] / iterations;
    // A ratio of totals, not a mean of per-iteration ratios: 30 ms for ZBNEGO against 20 ms for
    // ZB2 gives 1.5.
    state.counters["zbnego_over_zb2"] = totals[0] / totals[1];
}

// The log is built through the library's own entry call, so it holds the records the log text will
// format.
NegContext_desc logOf(int records) {
    NegContext_desc ctx;
    ctx.IsInitiator = 1;
    ZBNEGO_INT_InitNegLog(&ctx.NegLog);
    NegMechEntry_t e;
    e.MechOid = {0x2B, 0x06, 0x01, 0x04, 0x01, 0x81, 0xFD, 0x59, 0x01, 0x01, 0x01, 0x09};
    e.MechIndex = 0;
    e.MechState = NEG_MECH_STATE_REJECTED;
    e.MechReason = NEG_MECH_REASON_GSSAPI_ERROR;
    e.GssMajorStatus = 0xD0000;
    e.GssMinorStatus = 0xe30001f5;
    e.GssMinorStatusText = "The input is NULL or invalid";
    for (int i = 0; i < records; ++i) {
        // Even records carry the mechanism entry and odd ones carry none, so 64 records give 32 of
        // each.
        ZBNEGO_INT_NegLogEntry(&ctx, i % 2 == 0 ? &e : nullptr,
                               "ZBNEGO_INT_Mechs_Init_Contexts: init_sec_context failed for mechanism");
    }
    return ctx;
}

// The floor: the same lines of every record with snprintf appended to one string, stopping
// and cut at the same length as the log text (1,000 records run past it).
std::string floorText(const NegContext_desc& ctx) {
    std::string out;
    // The same room as the log text takes (a buffer grown by doubling would cross into mapped
    // memory past 64 KiB, which the log never does).
    out.reserve(std::min<size_t>(1024 + 512 * ctx.NegLog.pRecords.size(), zbnego::LOG_TEXT_LIMIT + 1024));
    char line[256];
    for (size_t i = 0; i < ctx.NegLog.pRecords.size(); ++i) {
        const NegLogRecord_t& r = ctx.NegLog.pRecords[i];
        // The call number is TokenNum + 1, as in the log text.
        int n = std::snprintf(line, sizeof line, "Record %zu: ZBNEGO_init_sec_context call %u\n   Text:             %s\n",
                              i, r.TokenNum + 1, r.pszLogString.c_str());
        out.append(line, static_cast<size_t>(n));
        // Only records with an OID, the even ones from logOf, get the mechanism block. Its fixed
        // state words match what logOf set.
        if (!r.MechOid.empty()) {
            n = std::snprintf(line, sizeof line,
                              "   Mechanism OID:    %s\n   MechState:        Rejected\n   MechReason:       GSSAPI "
                              "Error\n   GSS MajorStatus:  %08X\n   GSS MinorStatus:  %08X\n   GSS MinorStatusText:  "
                              "%s\n   IsCtxEstablished: FALSE\n",
                              ZBNEGO_INT_oid_to_string(r.MechOid).c_str(), r.GssMajorStatus, r.GssMinorStatus,
                              r.GssMinorStatusText.c_str());
            out.append(line, static_cast<size_t>(n));
        }
        n = std::snprintf(line, sizeof line,
                          "   IsPolicyApplied:  FALSE\n   NegState:         Incomplete\n   NegStateFromPeer: "
                          "Incomplete\n   Elapsed Time:     %ld ms\n\n",
                          static_cast<long>(r.ElapsedTime));
        out.append(line, static_cast<size_t>(n));
        // Formatting stops after the first record that crosses the limit, so the 1,000-record case
        // formats only part of its records.
        if (out.size() > zbnego::LOG_TEXT_LIMIT) break;
    }
    // The text is cut to the limit minus the marker's length and the marker is appended, so a cut
    // text is exactly the limit long.
    if (out.size() > zbnego::LOG_TEXT_LIMIT) {
        const std::string marker = zbnego::LOG_CUT_MARKER;
        out.resize(zbnego::LOG_TEXT_LIMIT - marker.size());
        out += marker;
    }
    return out;
}

void BM_LogText(benchmark::State& state) {
    // The result is not checked: building and formatting the log do not go through a configured
    // mechanism.
    configure();
    // The log is built once, outside the timed loop, so only text generation is measured.
    const NegContext_desc ctx = logOf(static_cast<int>(state.range(0)));
    double totals[2] = {};
    for (auto _ : state) {
        const auto t0 = Clock::now();
        std::string text = ZBNEGO_INT_GetNegLog(ctx);
        benchmark::DoNotOptimize(text.data());
        const auto t1 = Clock::now();
        std::string floor = floorText(ctx);
        benchmark::DoNotOptimize(floor.data());
        const auto t2 = Clock::now();
        totals[0] += std::chrono::duration<double, std::micro>(t1 - t0).count();
        totals[1] += std::chrono::duration<double, std::micro>(t2 - t1).count();
    }
    const double iterations = static_cast<double>(state.iterations());
    state.counters["log_us"] = totals[0] / iterations;
    state.counters["floor_us"] = totals[1] / iterations;
    state.counters["log_over_floor"] = totals[0] / totals[1];
    // The same length on both sides shows that they did the same work.
    state.counters["log_bytes"] = static_cast<double>(ZBNEGO_INT_GetNegLog(ctx).size());
    state.counters["floor_bytes"] = static_cast<double>(floorText(ctx).size());
}

}  // namespace

// Wall time is reported, and each run takes at least two seconds, because one exchange takes
// milliseconds.
BENCHMARK(BM_LogonTime)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_LogText)->ArgName("records")->Arg(64)->Arg(1000)->Unit(benchmark::kMicrosecond);
