// JWT message protection and LDAP/JWT logon time, each measured beside its floor in one run.
//
// Protection: one JWT wrap (the initiator's ASN.1 wrap token, confidentiality, QOP 0: AES-128
// GCM with HMAC-SHA-256) plus one JWT unwrap of an acceptor token of the same size, at 4 KiB,
// 64 KiB and 2 MiB; beside it the same round trip through ZB2's contexts (same form and QOP)
// and the raw OpenSSL calls the round trip makes (encrypt, MAC, MAC, decrypt) on buffers
// prepared in advance. Counters: jwt_ns, zb2_ns, raw_ns per round trip, "raw_over_jwt" and
// "zb2_over_jwt". At 2 MiB the token and the delivered message are fresh buffers each time
// and their page faults dominate both mechanisms alike (bench_zb2's ratio_with_buffers).
//
// Logon: time to a logged-on session and its close on loopback (plain TCP) with ZB2, LDAP and
// JWT, interleaved: ZB2 against the library's acceptor, LDAP and JWT against the independent
// acceptors of the test gateway. Counters: *_ms per logon, "ldap_over_zb2" and "jwt_over_zb2"
// (the goal is 1.2 or less).
#include <benchmark/benchmark.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "mech/jwt/jwt.h"
#include "mech/ldap/ldap.h"
#include "mech/zb2/zb2.h"
#include "peer/ldap_jwt_gateway.h"
#include "peer/zb2_gateway.h"
#include "zbgss/api.h"
#include "zbgss/gssp_helpers.h"
#include "zbgss/init.h"
#include "zembricasql/connect/config.h"
#include "zembricasql/driver/driver.h"
#include "zembricasql/logon/logon.h"
#include "zembricasql/wire/connection.h"
#include "zembsso/install.h"
#include "zembsso/zembsso.h"

namespace zembrica {
namespace {

using Clock = std::chrono::steady_clock;
using Bytes = std::vector<uint8_t>;

double nanosecondsSince(Clock::time_point start) {
    return std::chrono::duration<double, std::nano>(Clock::now() - start).count();
}

// The library configured once with the three mechanisms linked in.
bool configured() {
    static const bool ready = [] {
        OM_uint32 minor = 0;
        return !ZBGSS_ERROR(zbgss_configure(&minor, ZBGSS_CONFIGURE_CLIENT, nullptr, nullptr));
    }();
    return ready;
}

uint32_t be32(const uint8_t* at) {
    return (uint32_t{at[0]} << 24) | (uint32_t{at[1]} << 16) | (uint32_t{at[2]} << 8) | at[3];
}

Bytes tlv(uint8_t tag, const Bytes& value) {
    Bytes out{tag};
    if (value.size() < 0x80) {
        out.push_back(static_cast<uint8_t>(value.size()));
    } else {
        out.push_back(0x82);
        out.push_back(static_cast<uint8_t>(value.size() >> 8));
        out.push_back(static_cast<uint8_t>(value.size()));
    }
    out.insert(out.end(), value.begin(), value.end());
    return out;
}

Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// A JWT initiator and a ZB2 acceptor that share one secret: the JWT exchange runs on a
// ServerInfoToken put together from the ZB2 acceptor's answer, and the acceptor takes the
// JWT side's public key as ZB2's key message. Both then speak the ASN.1 wrap token with the
// same four keys. A ZB2 initiator/acceptor pair runs beside it for comparison.
struct Contexts {
    zbgss_cred_id_t cred = nullptr;
    zbgss_ctx_id_t jwt = nullptr;
    zbgss_ctx_id_t zb2Initiator = nullptr;
    zbgss_ctx_id_t acceptor = nullptr;
    zbgss_ctx_id_t zb2Acceptor = nullptr;
    bool ready = false;

    Contexts() {
        std::string logon = "token=a.b.c";
        zbgss_buffer_desc text{logon.size(), logon.data()};
        zbgss_name_desc* name = nullptr;
        gssp_import_name(nullptr, &text, GSS_C_NT_ZBAT_MECHDATA_UTF8, &name);
        JWT_acquire_cred(nullptr, name, 0, nullptr, 1, &cred, nullptr, nullptr);
        gssp_release_name(nullptr, &name);
        zbgss_buffer_desc t1{}, offer{}, answer{}, t3{}, none{};
        JWT_init_sec_context(nullptr, cred, &jwt, nullptr, jwt_oid, 0, 0, nullptr, nullptr, nullptr, &t1, nullptr,
                             nullptr);
        ZB2_init_sec_context(nullptr, nullptr, &zb2Initiator, nullptr, ZB2_OID, 0, 0, nullptr, nullptr, nullptr,
                             &offer, nullptr, nullptr);
        ZB2_accept_sec_context(nullptr, &acceptor, nullptr, &offer, nullptr, nullptr, nullptr, &answer, nullptr,
                               nullptr, nullptr);
        const auto* a = static_cast<const uint8_t*>(answer.value);
        const size_t p = be32(a + 20), g = be32(a + 24), q = be32(a + 36);
        const Bytes P(a + 80, a + 80 + p), G(a + 80 + p, a + 80 + p + g), Y(a + 80 + p + g, a + 80 + 2 * p + g),
            parcel(a + 80 + 2 * p + g, a + 80 + 2 * p + g + q);
        const Bytes header =
            cat({tlv(0xC0, {1}), tlv(0xC1, {2}), tlv(0xC2, {1}), tlv(0xC3, {0x15, 0, 0, 0}), tlv(0xC4, {0})});
        const Bytes exchange = cat({tlv(0xC0, {0}), tlv(0xE1, cat({tlv(0xC0, P), tlv(0xC1, G), tlv(0xC2, Y)}))});
        Bytes server = tlv(0xE1, cat({tlv(0xE0, header), tlv(0xE1, exchange), tlv(0xC2, parcel)}));
        zbgss_buffer_desc t2{server.size(), server.data()};
        const bool jwtDone = JWT_init_sec_context(nullptr, cred, &jwt, nullptr, jwt_oid, 0, 0, nullptr, &t2, nullptr,
                                                  &t3, nullptr, nullptr) == ZBGSS_S_COMPLETE;
        // The JWT side's public key, as the ZB2 key message: V3 header, msgType 1, step 2.
        const auto* mine = static_cast<const JwtSecCtxDescStruct*>(jwt);
        Bytes key(p);
        uint32_t length = static_cast<uint32_t>(p), status = 0;
        AlgDH_GetDHKey(mine->pAlgDHCtx, ALG_DH_PUBLIC, key.data(), &length, &status);
        Bytes keys = {3, 1, 2, 0, static_cast<uint8_t>(p >> 24), static_cast<uint8_t>(p >> 16),
                      static_cast<uint8_t>(p >> 8), static_cast<uint8_t>(p)};
        keys.resize(16, 0);
        keys.insert(keys.end(), key.begin(), key.end());
        zbgss_buffer_desc keyMessage{keys.size(), keys.data()};
        const bool acceptorDone = ZB2_accept_sec_context(nullptr, &acceptor, nullptr, &keyMessage, nullptr, nullptr,
                                                         nullptr, &none, nullptr, nullptr, nullptr) == ZBGSS_S_COMPLETE;
        // The ZB2 pair for comparison.
        zbgss_buffer_desc z2{}, z3{}, z4{};
        ZB2_accept_sec_context(nullptr, &zb2Acceptor, nullptr, &offer, nullptr, nullptr, nullptr, &z2, nullptr,
                               nullptr, nullptr);
        ZB2_init_sec_context(nullptr, nullptr, &zb2Initiator, nullptr, ZB2_OID, 0, 0, nullptr, &z2, nullptr, &z3,
                             nullptr, nullptr);
        const bool zb2Done = ZB2_accept_sec_context(nullptr, &zb2Acceptor, nullptr, &z3, nullptr, nullptr, nullptr,
                                                    &z4, nullptr, nullptr, nullptr) == ZBGSS_S_COMPLETE;
        for (zbgss_buffer_desc* b : {&t1, &offer, &answer, &t3, &none, &z2, &z3, &z4}) gssp_release_buffer(nullptr, b);
        ready = jwtDone && acceptorDone && zb2Done;
    }
    ~Contexts() {
        JWT_delete_sec_context(nullptr, &jwt, nullptr);
        ZB2_delete_sec_context(nullptr, &acceptor, nullptr);
        ZB2_delete_sec_context(nullptr, &zb2Initiator, nullptr);
        ZB2_delete_sec_context(nullptr, &zb2Acceptor, nullptr);
        if (cred != nullptr) JWT_release_cred(nullptr, &cred);
    }
};

// One wrap of the message and one unwrap of a reply token of the same size made in advance;
// the receive counter is put back so that the same reply can be taken again.
template <typename Wrap, typename Unwrap>
bool roundTrip(Bytes& message, const Bytes& reply, uint64_t* peerSeqNum, Wrap wrap, Unwrap unwrap) {
    zbgss_buffer_desc in{message.size(), message.data()}, token{}, out{};
    // Unwrap only reads its input.
    zbgss_buffer_desc replyToken{reply.size(), const_cast<uint8_t*>(reply.data())};
    *peerSeqNum = 1;
    const bool ok = wrap(&in, &token) == ZBGSS_S_COMPLETE && !ZBGSS_ERROR(unwrap(&replyToken, &out)) &&
                    out.length == message.size();
    gssp_release_buffer(nullptr, &token);
    gssp_release_buffer(nullptr, &out);
    return ok;
}

// The raw calls of the round trip: AES-128 GCM and HMAC-SHA-256 kept keyed across calls.
struct Raw {
    EVP_CIPHER_CTX* enc = EVP_CIPHER_CTX_new();
    EVP_CIPHER_CTX* dec = EVP_CIPHER_CTX_new();
    EVP_MAC* macAlg = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    EVP_MAC_CTX* mac = EVP_MAC_CTX_new(macAlg);
    unsigned char key[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    unsigned char iv[16] = {3, 7, 4, 0};
    unsigned char tag[16] = {};
    unsigned char out[64] = {};
    Bytes plain, cipherText, back;

    explicit Raw(size_t n) {
        OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, const_cast<char*>("SHA256"), 0),
                               OSSL_PARAM_construct_end()};
        EVP_MAC_init(mac, key, sizeof key, params);
        for (EVP_CIPHER_CTX* c : {enc, dec}) {
            EVP_CipherInit_ex(c, EVP_aes_128_gcm(), nullptr, nullptr, nullptr, c == enc ? 1 : 0);
            EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_SET_IVLEN, 16, nullptr);
            EVP_CipherInit_ex(c, nullptr, nullptr, key, iv, -1);
        }
        plain.assign(n + 16, 0x5A);
        cipherText.assign(n + 64, 0);
        back.assign(n + 64, 0);
    }
    ~Raw() {
        EVP_CIPHER_CTX_free(enc);
        EVP_CIPHER_CTX_free(dec);
        EVP_MAC_CTX_free(mac);
        EVP_MAC_free(macAlg);
    }
    bool sign(const unsigned char* data, size_t n) {
        size_t produced = 0;
        return EVP_MAC_init(mac, nullptr, 0, nullptr) == 1 && EVP_MAC_update(mac, data, n) == 1 &&
               EVP_MAC_final(mac, out, &produced, sizeof out) == 1;
    }
    bool crypt(EVP_CIPHER_CTX* c, const unsigned char* in, size_t n, unsigned char* to, bool decrypt) {
        int a = 0, b = 0;
        if (EVP_CipherInit_ex(c, nullptr, nullptr, nullptr, iv, -1) != 1) return false;
        if (decrypt) EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_SET_TAG, 16, tag);
        if (EVP_CipherUpdate(c, to, &a, in, static_cast<int>(n)) != 1) return false;
        const bool final = EVP_CipherFinal_ex(c, to + a, &b) == 1;
        if (!decrypt) EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_GET_TAG, 16, tag);
        return final;
    }
    bool roundTrip() {
        return crypt(enc, plain.data(), plain.size(), cipherText.data(), false) &&
               sign(cipherText.data(), plain.size()) && sign(cipherText.data(), plain.size()) &&
               crypt(dec, cipherText.data(), plain.size(), back.data(), true);
    }
};

void BM_JwtProtection(benchmark::State& state) {
    if (!configured()) {
        state.SkipWithError("library not configured");
        return;
    }
    const size_t n = static_cast<size_t>(state.range(0));
    Contexts c;
    if (!c.ready) {
        state.SkipWithError("contexts not established");
        return;
    }
    Bytes message(n, 0x5A);
    // Replies of the same size, made once by each acceptor with sequence number 1.
    auto replyOf = [&](zbgss_ctx_id_t from) {
        zbgss_buffer_desc in{message.size(), message.data()}, token{};
        ZB2_wrap(nullptr, from, 1, 0, &in, nullptr, &token);
        Bytes out(static_cast<uint8_t*>(token.value), static_cast<uint8_t*>(token.value) + token.length);
        gssp_release_buffer(nullptr, &token);
        return out;
    };
    const Bytes jwtReply = replyOf(c.acceptor);
    const Bytes zb2Reply = replyOf(c.zb2Acceptor);
    auto* jwt = static_cast<JwtSecCtxDescStruct*>(c.jwt);
    auto* zb2 = static_cast<Zb2SecCtxDescStruct*>(c.zb2Initiator);
    Raw raw(n);
    const int batch = n >= (1 << 20) ? 1 : n >= (16 << 10) ? 8 : 64;
    double jwtNs = 0, zb2Ns = 0, rawNs = 0;
    int64_t trips = 0;
    for (auto _ : state) {
        Clock::time_point start = Clock::now();
        for (int i = 0; i < batch; ++i) {
            const bool ok = roundTrip(
                message, jwtReply, &jwt->peerSeqNum,
                [&](zbgss_buffer_desc* in, zbgss_buffer_desc* out) { return JWT_wrap(nullptr, c.jwt, 1, 0, in, nullptr, out); },
                [&](zbgss_buffer_desc* in, zbgss_buffer_desc* out) { return JWT_unwrap(nullptr, c.jwt, in, out, nullptr, nullptr); });
            if (!ok) state.SkipWithError("JWT round trip failed");
        }
        jwtNs += nanosecondsSince(start);
        start = Clock::now();
        for (int i = 0; i < batch; ++i) {
            const bool ok = roundTrip(
                message, zb2Reply, &zb2->peerSeqNum,
                [&](zbgss_buffer_desc* in, zbgss_buffer_desc* out) {
                    return ZB2_wrap(nullptr, c.zb2Initiator, 1, 0, in, nullptr, out);
                },
                [&](zbgss_buffer_desc* in, zbgss_buffer_desc* out) {
                    return ZB2_unwrap(nullptr, c.zb2Initiator, in, out, nullptr, nullptr);
                });
            if (!ok) state.SkipWithError("ZB2 round trip failed");
        }
        zb2Ns += nanosecondsSince(start);
        start = Clock::now();
        for (int i = 0; i < batch; ++i) {
            if (!raw.roundTrip()) state.SkipWithError("raw round trip failed");
        }
        rawNs += nanosecondsSince(start);
        trips += batch;
    }
    if (trips == 0) return;
    state.counters["jwt_ns"] = jwtNs / static_cast<double>(trips);
    state.counters["zb2_ns"] = zb2Ns / static_cast<double>(trips);
    state.counters["raw_ns"] = rawNs / static_cast<double>(trips);
    state.counters["raw_over_jwt"] = rawNs / jwtNs;
    state.counters["zb2_over_jwt"] = zb2Ns / jwtNs;
    state.SetBytesProcessed(static_cast<int64_t>(n) * trips);
}

ConParams logonParams(const zbpeer::TestGateway& gateway, const std::string& mech) {
    ConParams p;
    p.M_sHostName = "127.0.0.1";
    p.M_uDbsPort = gateway.plainPort();
    p.M_uHTTPSPort = gateway.tlsPort();
    p.M_sSSLMode = "DISABLE";
    p.m_nSSLModeLevel = SSLMODE_DISABLE;
    p.M_sLogMech = mech;
    p.M_uConnectTimeoutMs = 10000;
    p.M_bCop = false;
    return p;
}

void BM_LogonTime(benchmark::State& state) {
    installZembssoAdapter();
    zbpeer::GatewayOptions gatewayOptions;
    gatewayOptions.record = false;
    zbpeer::TestGateway zb2Gateway(gatewayOptions), ldapGateway(gatewayOptions), jwtGateway(gatewayOptions);
    zbpeer::Zb2Gateway zb2(zb2Gateway, {});
    zbpeer::LdapJwtGateway ldap(ldapGateway, {});
    zbpeer::LdapJwtGatewayOptions jwtOptions;
    jwtOptions.mech = zbpeer::LogonMech::Jwt;
    zbpeer::LdapJwtGateway jwt(jwtGateway, jwtOptions);

    ConParams zb2Params = logonParams(zb2Gateway, "ZB2");
    zb2Params.M_sUserName = "alice";
    zb2Params.M_sPassword = zbpeer::Zb2GatewayOptions{}.password;
    ConParams ldapParams = logonParams(ldapGateway, "LDAP");
    ldapParams.M_sUserName = "alice";
    ldapParams.M_sPassword = zbpeer::LdapJwtGatewayOptions{}.password;
    ConParams jwtParams = logonParams(jwtGateway, "JWT");
    const std::time_t now = std::time(nullptr);
    jwtParams.M_sLogData = "token=" + zbpeer::makeJwt({{"sub", "alice"},
                                                       {"iss", "https://idp.example.test"},
                                                       {"aud", "zembrica"},
                                                       {"exp", now + 86400}});
    const ConParams* all[3] = {&zb2Params, &ldapParams, &jwtParams};
    double totals[3] = {};
    // The first logon of each configures what it needs; it is not counted.
    for (const ConParams* p : all) {
        Result<std::unique_ptr<zembricaConnection>> con = newZembricaConnection(*p);
        if (!con.ok()) {
            state.SkipWithError(con.error().text().c_str());
            return;
        }
        closeConnection(*con.value());
    }
    for (auto _ : state) {
        for (int i = 0; i < 3; ++i) {
            const Clock::time_point start = Clock::now();
            Result<std::unique_ptr<zembricaConnection>> con = newZembricaConnection(*all[i]);
            if (!con.ok()) {
                state.SkipWithError(con.error().text().c_str());
                return;
            }
            closeConnection(*con.value());
            totals[i] += nanosecondsSince(start) / 1e6;
        }
    }
    const double iterations = static_cast<double>(state.iterations());
    state.counters["zb2_ms"] = totals[0] / iterations;
    state.counters["ldap_ms"] = totals[1] / iterations;
    state.counters["jwt_ms"] = totals[2] / iterations;
    state.counters["ldap_over_zb2"] = totals[1] / totals[0];
    state.counters["jwt_over_zb2"] = totals[2] / totals[0];
}

}  // namespace

BENCHMARK(BM_JwtProtection)->ArgName("bytes")->Arg(4 << 10)->Arg(64 << 10)->Arg(2 << 20)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_LogonTime)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

}  // namespace zembrica
