// KRB5 against the system Kerberos library it wraps, measured in the same run on the same
// system contexts: the mechanism's wrap + unwrap (the 16-byte header added and checked, the
// token copied once) against gss_wrap + gss_unwrap of the initiator's own system context, for
// 64 B to 1 MiB; and a whole logon (first step, the acceptor, the second step, deletion)
// through the mechanism against the bare init/accept loop. A throwaway realm with its KDC is
// built in a temporary folder first (the end-to-end tests' fixture); the service ticket is
// cached after the first logon, so a logon costs the AP-REQ and its acceptance.
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "mech/krb5/e2e/kdc_realm.h"
#include "mech/krb5/krb5.h"
#include "mech/zb2/zb2.h"
#include "zbgss/api.h"
#include "zbgss/gssp_helpers.h"
#include "zbgss/init.h"

namespace {

using Clock = std::chrono::steady_clock;
using Bytes = std::vector<uint8_t>;

// The system library's calls, taken from the table the mechanism bound (so both sides of
// every ratio run the very same functions), plus the two acceptor calls the client never makes.
using gss_buffer_desc = zbgss_buffer_desc;
using gss_ctx_id_t = sys_ctx_id_t;
using gss_cred_id_t = sys_cred_id_t;
using gss_name_t = sys_name_t;
// Mirrors one entry of the key/value credential store that gss_acquire_cred_from reads; the field
// order must match the system library's layout, since a pointer to it is handed straight to that
// call.
struct KeyValue {
    const char* key;
    const char* value;
};
// The store itself: a count followed by a pointer to that many KeyValue entries; setup() builds
// one with a single "keytab" entry.
struct KeyValueSet {
    OM_uint32 count;
    KeyValue* elements;
};
using accept_fn = OM_uint32 (*)(OM_uint32*, sys_ctx_id_t*, sys_cred_id_t, zbgss_buffer_t, zbgss_channel_bindings_t,
                                sys_name_t*, zbgss_OID*, zbgss_buffer_t, OM_uint32*, OM_uint32*, sys_cred_id_t*);
using acquire_from_fn = OM_uint32 (*)(OM_uint32*, sys_name_t, OM_uint32, zbgss_OID_set, int, const KeyValueSet*,
                                      sys_cred_id_t*, zbgss_OID_set*, OM_uint32*);
constexpr OM_uint32 kFlags = 2;  // mutual authentication, as the mechanism asks with no flags of its own

// Only the context, credential, input and output are used; every other accept argument is passed
// as null, so no channel bindings are checked and no source name, mechanism, flags, time or
// delegated credential is returned.
OM_uint32 gss_accept_sec_context(OM_uint32* minor, sys_ctx_id_t* context, sys_cred_id_t cred, zbgss_buffer_t in,
                                 zbgss_buffer_t out) {
    return gssp2gss_sys<accept_fn>(SYS_ACCEPT_SEC_CONTEXT)(minor, context, cred, in, nullptr, nullptr, nullptr, out,
                                                            nullptr, nullptr, nullptr);
}
// Uses the default credential, the default mechanism, kFlags, no time limit and no channel
// bindings; `in` is empty on the first step and carries the acceptor's reply on the second.
OM_uint32 gss_init_sec_context(OM_uint32* minor, sys_ctx_id_t* context, sys_name_t target, zbgss_buffer_t in,
                               zbgss_buffer_t out) {
    return gssp2gss_sys<sys_init_sec_context_fn>(SYS_INIT_SEC_CONTEXT)(minor, nullptr, context, target, nullptr,
                                                                       kFlags, 0, nullptr, in, nullptr, out, nullptr,
                                                                       nullptr);
}
// Asks for confidentiality with the default protection (conf_req 1, qop 0) and discards the
// returned confidentiality state.
OM_uint32 gss_wrap(OM_uint32* minor, sys_ctx_id_t context, zbgss_buffer_t in, zbgss_buffer_t out) {
    return gssp2gss_sys<sys_wrap_fn>(SYS_WRAP)(minor, context, 1, 0, in, nullptr, out);
}
OM_uint32 gss_unwrap(OM_uint32* minor, sys_ctx_id_t context, zbgss_buffer_t in, zbgss_buffer_t out) {
    return gssp2gss_sys<sys_unwrap_fn>(SYS_UNWRAP)(minor, context, in, out, nullptr, nullptr);
}
OM_uint32 gss_release_buffer(OM_uint32* minor, zbgss_buffer_t buffer) {
    return gssp2gss_sys<sys_release_buffer_fn>(SYS_RELEASE_BUFFER)(minor, buffer);
}
OM_uint32 gss_delete_sec_context(OM_uint32* minor, sys_ctx_id_t* context) {
    return gssp2gss_sys<sys_delete_sec_context_fn>(SYS_DELETE_SEC_CONTEXT)(minor, context, nullptr);
}

// Process-wide fixture shared by both benchmarks; an empty `failure` means every step succeeded,
// and otherwise each benchmark skips with this text.
struct Setup {
    krb5e2e::KdcRealm realm;
    gss_cred_id_t acceptorCred = nullptr;
    // The service name in the mechanism's form, passed to the mechanism's init calls.
    zbgss_name_desc* target = nullptr;
    // The same service name imported by the system library, for the bare loop.
    gss_name_t systemTarget = nullptr;
    std::string failure;
};

Setup& setup() {
    // Built once on first use, and allocated with new and never freed, so the atexit handler can
    // still call setup() and reach it during exit.
    static Setup* s = [] {
        auto* created = new Setup;
        char folder[] = "/tmp/zb-krb5-bench-XXXXXX";
        // mkdtemp rewrites the XXXXXX in place, so `folder` afterwards holds the real directory
        // name.
        if (mkdtemp(folder) == nullptr) {
            created->failure = "mkdtemp failed";
            return created;
        }
        const std::string base = std::string(folder) + "/realm";
        // These variables are set before the realm starts, so both the KDC and the system library
        // in this process read the throwaway realm's files and credential cache.
        setenv("KRB5_CONFIG", (base + "/krb5.conf").c_str(), 1);
        setenv("KRB5_KDC_PROFILE", (base + "/kdc.conf").c_str(), 1);
        setenv("KRB5CCNAME", ("FILE:" + base + "/ccache").c_str(), 1);
        // Turns off the replay cache, so accepting each AP-REQ keeps no replay record.
        setenv("KRB5RCACHETYPE", "none", 1);
        created->failure = created->realm.start();
        if (!created->failure.empty()) return created;
        // Registered only after the realm started, so stop() is never called on a realm that
        // failed to start; it also removes the parent of the realm's folder and ignores any error.
        std::atexit([] {
            Setup& done = setup();
            done.realm.stop();
            std::error_code ignored;
            std::filesystem::remove_all(std::filesystem::path(done.realm.folder()).parent_path(), ignored);
        });
        if (!created->realm.kinitFromKeytab()) {
            created->failure = "kinit failed";
            return created;
        }
        // Both linked vectors must be registered before zbgss_configure, which is what binds the
        // system library's functions into Gssp2gssFtnTable.
        zbgss_INT_RegisterLinkedVector("ZB2_vector", &ZB2_vector);
        zbgss_INT_RegisterLinkedVector("gssp2gss_vector", &gssp2gss_vector);
        OM_uint32 minor = 0;
        // A successful configure is not enough on its own: an empty init slot in the table means
        // the system calls used below are missing, and that is reported as the same failure.
        if (ZBGSS_ERROR(zbgss_configure(&minor, ZBGSS_CONFIGURE_CLIENT, nullptr, nullptr)) ||
            Gssp2gssFtnTable[SYS_INIT_SEC_CONTEXT] == nullptr) {
            created->failure = "the security library did not bind the system library";
            return created;
        }
        const std::string keytab = created->realm.gatewayKeytab();
        KeyValue element{"keytab", keytab.c_str()};
        KeyValueSet store{1, &element};
        // RTLD_NOLOAD only returns a handle if the library is already loaded, so this reuses the
        // copy the mechanism bound instead of loading a second one; if it is not loaded, the
        // credential step fails.
        void* library = dlopen("libgssapi_krb5.so.2", RTLD_NOW | RTLD_NOLOAD);
        const auto acquireFrom =
            library != nullptr ? reinterpret_cast<acquire_from_fn>(dlsym(library, "gss_acquire_cred_from")) : nullptr;
        // On failure the message is recorded but setup carries on to import the names; the
        // benchmarks still skip because `failure` is not empty.
        if (acquireFrom == nullptr || ZBGSS_ERROR(acquireFrom(&minor, nullptr, 0xffffffffu, nullptr, 2, &store,
                                                              &created->acceptorCred, nullptr, nullptr))) {
            created->failure = "no acceptor credential";
        }
        // One service name is imported twice: as a host-based service for the mechanism, and as a
        // Kerberos principal name for the system library. Neither import's result is checked.
        const std::string spn = "ZEMBRICA/" + created->realm.serviceHost();
        zbgss_buffer_desc text{spn.size(), const_cast<char*>(spn.data())};
        gssp_import_name(nullptr, &text, GSS_C_NT_HOSTBASED_SERVICE, &created->target);
        gss_buffer_desc systemText{spn.size(), const_cast<char*>(spn.data())};
        gssp2gss_sys<sys_import_name_fn>(SYS_IMPORT_NAME)(&minor, &systemText, GSS_KRB5_NT_PRINCIPAL_NAME,
                                                          &created->systemTarget);
        return created;
    }();
    return *s;
}

// The gateway's first reply: the Kerberos-form header and the acceptor's token.
Bytes serverReply(const gss_buffer_desc& token) {
    // Builds a 16-byte header (four fixed bytes, the token length as 4 big-endian bytes, a 1, then
    // seven zeros) followed by the token. For example, a 419-byte token gets length bytes 00 00 01
    // A3 and a 435-byte reply.
    Bytes reply = {2, 2, 1, 1};
    for (int i = 3; i >= 0; --i) reply.push_back(static_cast<uint8_t>(token.length >> (8 * i)));
    reply.push_back(1);
    reply.insert(reply.end(), 7, 0);
    const auto* bytes = static_cast<const uint8_t*>(token.value);
    reply.insert(reply.end(), bytes, bytes + token.length);
    return reply;
}

// A logon through the mechanism: first step, the acceptor, the second step; then deletion.
bool mechanismLogon(Setup& s) {
    zbgss_ctx_id_t initiator = nullptr;
    gss_ctx_id_t acceptor = nullptr;
    zbgss_buffer_desc first{}, second{};
    OM_uint32 minor = 0;
    bool ok = gssp2gss_init_sec_context(&minor, nullptr, &initiator, s.target, GSSP2GSS_OID, 0, 0, nullptr, nullptr,
                                        nullptr, &first, nullptr, nullptr) == ZBGSS_S_CONTINUE_NEEDED;
    // Skips the mechanism's 16-byte header so the system acceptor sees the bare AP-REQ; if the
    // first step failed, the buffer is left empty and the accept call is skipped by the && below.
    gss_buffer_desc apReq{ok ? first.length - 16 : 0, ok ? static_cast<uint8_t*>(first.value) + 16 : nullptr};
    gss_buffer_desc apRep{0, nullptr};
    ok = ok && gss_accept_sec_context(&minor, &acceptor, s.acceptorCred, &apReq, &apRep) == ZBGSS_S_COMPLETE;
    if (ok) {
        Bytes reply = serverReply(apRep);
        zbgss_buffer_desc in{reply.size(), reply.data()};
        ok = gssp2gss_init_sec_context(&minor, nullptr, &initiator, s.target, GSSP2GSS_OID, 0, 0, nullptr, &in,
                                       nullptr, &second, nullptr, nullptr) == ZBGSS_S_COMPLETE;
    }
    // These releases run on every path, whichever step stopped the logon; each buffer starts
    // empty.
    gss_release_buffer(&minor, &apRep);
    gssp_release_buffer(nullptr, &first);
    gssp_release_buffer(nullptr, &second);
    // Each context is deleted by the library that created it: the mechanism's through gssp2gss,
    // the acceptor's through the system library.
    if (initiator != nullptr) gssp2gss_delete_sec_context(&minor, &initiator, nullptr);
    if (acceptor != nullptr) gss_delete_sec_context(&minor, &acceptor);
    return ok;
}

// The same with the system library alone.
bool bareLogon(Setup& s) {
    gss_ctx_id_t initiator = nullptr;
    gss_ctx_id_t acceptor = nullptr;
    gss_buffer_desc apReq{0, nullptr}, apRep{0, nullptr}, last{0, nullptr};
    OM_uint32 minor = 0;
    gss_buffer_desc none{0, nullptr};
    // The && chain stops at the first step whose status differs from the expected one; later
    // buffers then stay empty and are still released below.
    const bool ok = gss_init_sec_context(&minor, &initiator, s.systemTarget, &none, &apReq) == ZBGSS_S_CONTINUE_NEEDED &&
                    gss_accept_sec_context(&minor, &acceptor, s.acceptorCred, &apReq, &apRep) == ZBGSS_S_COMPLETE &&
                    gss_init_sec_context(&minor, &initiator, s.systemTarget, &apRep, &last) == ZBGSS_S_COMPLETE;
    for (gss_buffer_desc* b : {&apReq, &apRep, &last}) gss_release_buffer(&minor, b);
    if (initiator != nullptr) gss_delete_sec_context(&minor, &initiator);
    if (acceptor != nullptr) gss_delete_sec_context(&minor, &acceptor);
    return ok;
}

// Does nothing if no iteration ran, which also avoids dividing by zero. Each ratio is floor time
// over mechanism time, so 900 ns of floor against 1000 ns of mechanism gives 0.9; the ratios are
// sorted so the median can be read by index.
void report(benchmark::State& state, std::vector<double>& ratios, double mechNs, double floorNs, int64_t count) {
    if (ratios.empty() || count == 0) return;
    std::sort(ratios.begin(), ratios.end());
    state.counters["krb5_ns"] = mechNs / static_cast<double>(count);
    state.counters["floor_ns"] = floorNs / static_cast<double>(count);
    state.counters["ratio_min"] = ratios.front();
    // With an even count this takes the upper middle: for four ratios it reads index 2.
    state.counters["ratio_median"] = ratios[ratios.size() / 2];
}

// Wrap + unwrap of one message on the initiator's side: the unwrap reads a token the acceptor
// made once (no replay or sequence checks were asked for, so it reads again and again).
void wrapUnwrap(benchmark::State& state) {
    Setup& s = setup();
    if (!s.failure.empty()) {
        state.SkipWithError(s.failure.c_str());
        return;
    }
    // The message size for this run, taken from the Arg list below.
    const size_t n = static_cast<size_t>(state.range(0));
    // A mechanism context whose system context also serves the floor.
    zbgss_ctx_id_t initiator = nullptr;
    gss_ctx_id_t acceptor = nullptr;
    {
        zbgss_buffer_desc first{};
        OM_uint32 minor = 0;
        gssp2gss_init_sec_context(&minor, nullptr, &initiator, s.target, GSSP2GSS_OID, 0, 0, nullptr, nullptr, nullptr,
                                  &first, nullptr, nullptr);
        // The same handshake as mechanismLogon, but only the final step's status is checked.
        gss_buffer_desc apReq{first.length - 16, static_cast<uint8_t*>(first.value) + 16};
        gss_buffer_desc apRep{0, nullptr};
        gss_accept_sec_context(&minor, &acceptor, s.acceptorCred, &apReq, &apRep);
        Bytes reply = serverReply(apRep);
        zbgss_buffer_desc in{reply.size(), reply.data()}, out{};
        if (gssp2gss_init_sec_context(&minor, nullptr, &initiator, s.target, GSSP2GSS_OID, 0, 0, nullptr, &in,
                                      nullptr, &out, nullptr, nullptr) != ZBGSS_S_COMPLETE) {
            state.SkipWithError("no context");
        }
        gss_release_buffer(&minor, &apRep);
        gssp_release_buffer(nullptr, &first);
        gssp_release_buffer(nullptr, &out);
    }
    // Takes the system context held inside the mechanism's initiator, so both sides of each ratio
    // wrap and unwrap with the same Kerberos context.
    gss_ctx_id_t system = static_cast<gssp2gss_ctx_id_desc_int_struct*>(initiator)->phGssContext;
    Bytes message(n, 0x5A);
    // The acceptor's token, bare for the floor and behind the header for the mechanism.
    OM_uint32 minor = 0;
    gss_buffer_desc clear{n, message.data()}, fromAcceptor{0, nullptr};
    // The acceptor wraps the message once; the floor unwraps this bare token on every trip.
    gss_wrap(&minor, acceptor, &clear, &fromAcceptor);
    // Same 16-byte layout as serverReply (four fixed bytes, big-endian length, a 1, seven zeros),
    // with different leading bytes; the mechanism unwraps this on every trip.
    Bytes headed = {2, 3, 255, 1};
    for (int i = 3; i >= 0; --i) headed.push_back(static_cast<uint8_t>(fromAcceptor.length >> (8 * i)));
    headed.push_back(1);
    headed.insert(headed.end(), 7, 0);
    headed.insert(headed.end(), static_cast<uint8_t*>(fromAcceptor.value),
                  static_cast<uint8_t*>(fromAcceptor.value) + fromAcceptor.length);

    // Sets how many round trips each timed batch runs: 2 at 1 MiB and above, 16 from 16 KiB, and
    // 128 below that. So 64 KiB runs 16 and 1 KiB runs 128.
    const int batch = n >= (1 << 20) ? 2 : n >= (16 << 10) ? 16 : 128;
    double mechNs = 0, floorNs = 0;
    int64_t trips = 0;
    std::vector<double> ratios;
    auto mechanismBatch = [&] {
        for (int i = 0; i < batch; ++i) {
            zbgss_buffer_desc in{n, message.data()}, token{}, back{};
            zbgss_buffer_desc incoming{headed.size(), headed.data()};
            // The wrapped token is thrown away; only the cost of making it counts. The unwrap
            // reads the prebuilt headed token.
            const bool ok = gssp2gss_wrap(&minor, initiator, 1, 0, &in, nullptr, &token) == ZBGSS_S_COMPLETE &&
                            gssp2gss_unwrap(&minor, initiator, &incoming, &back, nullptr, nullptr) == ZBGSS_S_COMPLETE;
            if (!ok) state.SkipWithError("mechanism round trip failed");
            gssp_release_buffer(nullptr, &token);
            // The unwrapped message is released through the system library's release call, and the
            // wrap token through gssp_release_buffer.
            gss_release_buffer(&minor, &back);
        }
    };
    auto floorBatch = [&] {
        for (int i = 0; i < batch; ++i) {
            gss_buffer_desc in{n, message.data()}, token{0, nullptr}, back{0, nullptr};
            const bool ok = gss_wrap(&minor, system, &in, &token) == ZBGSS_S_COMPLETE &&
                            gss_unwrap(&minor, system, &fromAcceptor, &back) == ZBGSS_S_COMPLETE;
            if (!ok) state.SkipWithError("floor round trip failed");
            gss_release_buffer(&minor, &token);
            gss_release_buffer(&minor, &back);
        }
    };
    bool mechanismFirst = true;
    for (auto _ : state) {
        // The two sides take turns at going first, so that neither always meets cold caches.
        double m = 0, f = 0;
        for (int side = 0; side < 2; ++side) {
            // Side 0 runs the mechanism when mechanismFirst is set, and the floor otherwise.
            // Iteration 1 therefore runs mechanism then floor, and iteration 2 runs floor then
            // mechanism.
            const bool mechanism = (side == 0) == mechanismFirst;
            const auto t0 = Clock::now();
            mechanism ? mechanismBatch() : floorBatch();
            (mechanism ? m : f) = std::chrono::duration<double, std::nano>(Clock::now() - t0).count();
        }
        mechanismFirst = !mechanismFirst;
        mechNs += m;
        floorNs += f;
        // One ratio per iteration, each over a whole batch, feeds the min and median; the summed
        // times give the per-trip means.
        ratios.push_back(f / m);
        trips += batch;
    }
    report(state, ratios, mechNs, floorNs, trips);
    gss_release_buffer(&minor, &fromAcceptor);
    gssp2gss_delete_sec_context(&minor, &initiator, nullptr);
    gss_delete_sec_context(&minor, &acceptor);
}
// Sizes are 64 B, 1 KiB, 16 KiB, 64 KiB and 1 MiB; UseRealTime reports wall-clock time.
BENCHMARK(wrapUnwrap)->Arg(64)->Arg(1 << 10)->Arg(16 << 10)->Arg(64 << 10)->Arg(1 << 20)->UseRealTime();

void logon(benchmark::State& state) {
    Setup& s = setup();
    if (!s.failure.empty()) {
        state.SkipWithError(s.failure.c_str());
        return;
    }
    double mechNs = 0, floorNs = 0;
    int64_t logons = 0;
    std::vector<double> ratios;
    // Unlike wrapUnwrap, the mechanism always goes first here. A failed logon marks the run as
    // skipped, but the rest of that iteration still runs and is timed.
    for (auto _ : state) {
        const auto t0 = Clock::now();
        if (!mechanismLogon(s)) state.SkipWithError("mechanism logon failed");
        const auto t1 = Clock::now();
        if (!bareLogon(s)) state.SkipWithError("bare logon failed");
        const auto t2 = Clock::now();
        const double m = std::chrono::duration<double, std::nano>(t1 - t0).count();
        const double f = std::chrono::duration<double, std::nano>(t2 - t1).count();
        mechNs += m;
        floorNs += f;
        ratios.push_back(f / m);
        ++logons;
    }
    report(state, ratios, mechNs, floorNs, logons);
}
// Reported in wall-clock time, matching the steady_clock timings taken inside the loop.
BENCHMARK(logon)->UseRealTime();

}  // namespace
