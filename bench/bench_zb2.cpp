// ZB2 message protection against the raw OpenSSL calls it makes, measured in the same run:
// wrap + unwrap round trips of 64 B to 2 MiB under the default QOP (AES-128 GCM with
// HMAC-SHA-256, new form), an AES-128 CBC / HMAC-SHA-1 QOP (new form; the acceptor's QOP 1
// is set to it before its answer leaves, since the embedded configuration negotiates none)
// and the legacy QOP (AES-128 OFB with the keyed SHA-1 digest), with and without
// confidentiality.
// The floor runs the cipher and MAC (or digest) a round trip needs, with keyed contexts it
// keeps and buffers prepared in advance, and checks the MAC (or digest) on the receiving side.
// It also makes the copies every implementation of this token format must make: without
// confidentiality the token carries the message, so the message is copied into it, and the
// caller receives the message in its own buffer, so it is copied out again (with
// confidentiality, encryption writes the token and decryption the delivered message, so no
// copy is needed). "ratio" is floor/ZB2 in wall time, "cpu_ratio" the same in the thread's CPU
// time (which a loaded machine's preemptions do not reach), and "crypto_ratio" compares the
// cipher and MAC work alone, without those two copies. What ZB2 adds beyond the floor: the
// header and the ASN.1 framing, two buffers handed to the caller (the token and the message)
// and the wipe of the buffers that held plaintext when they are released.
// "allocs_per_trip" counts the heap calls of one ZB2 round trip.
#include <benchmark/benchmark.h>
#include <time.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "mech/zb2/reference_peer.h"
#include "mech/zb2/zb2.h"
#include "zbgss/api.h"
#include "zbgss/gssp_helpers.h"
#include "zbgss/init.h"

// Heap calls of the process, counted while a round trip runs.
std::atomic<long> g_allocations{0};
extern "C" void* __libc_malloc(size_t);
extern "C" void* __libc_calloc(size_t, size_t);
extern "C" void* __libc_realloc(void*, size_t);
extern "C" void* malloc(size_t n) {
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    return __libc_malloc(n);
}
extern "C" void* calloc(size_t n, size_t s) {
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    return __libc_calloc(n, s);
}
extern "C" void* realloc(void* p, size_t n) {
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    return __libc_realloc(p, n);
}

namespace {

using Clock = std::chrono::steady_clock;
using Bytes = std::vector<uint8_t>;

bool configured() {
    static const bool ready = [] {
        zbgss_INT_RegisterLinkedVector("ZB2_vector", &ZB2_vector);
        OM_uint32 minor = 0;
        return !ZBGSS_ERROR(zbgss_configure(&minor, ZBGSS_CONFIGURE_CLIENT, nullptr, nullptr));
    }();
    return ready;
}

// CPU time of the calling thread, in nanoseconds.
double threadCpuNs() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) * 1e9 + static_cast<double>(now.tv_nsec);
}

uint32_t be32(const uint8_t* at) {
    return (uint32_t{at[0]} << 24) | (uint32_t{at[1]} << 16) | (uint32_t{at[2]} << 8) | at[3];
}
void put32(uint8_t* at, uint32_t v) {
    for (int i = 0; i < 4; ++i) at[i] = static_cast<uint8_t>(v >> (8 * (3 - i)));
}

// Puts `qop` in place of the acceptor's negotiated QOP `index` and rewrites the QOP parcel of
// its answer (token 2) to match, before the initiator reads it.
void replaceQop(zbgss_ctx_id_t acceptor, zbgss_buffer_desc& t2, int index, const refpeer::Qop& qop) {
    auto* acc = static_cast<Zb2SecCtxDescStruct*>(acceptor);
    AlgQOP& chosen = acc->pAlgQopEx[index].legacyQOP;
    chosen.iMode = static_cast<uint32_t>(qop.mode);
    chosen.iKeySize = static_cast<uint32_t>(qop.keyBits);
    chosen.iDigest = static_cast<uint32_t>(qop.digest);
    std::vector<refpeer::Qop> all;
    for (uint32_t i = 0; i < acc->algQopCount; ++i) {
        const AlgQOP& q = acc->pAlgQopEx[i].legacyQOP;
        all.push_back({static_cast<int>(q.iMode), static_cast<int>(q.iKeySize), static_cast<int>(q.iDigest)});
    }
    const Bytes parcel = refpeer::qopParcel(all);
    const auto* old = static_cast<const uint8_t*>(t2.value);
    const size_t at = 80 + be32(old + 20) + be32(old + 24) + be32(old + 28);
    Bytes token(old, old + at);
    token.insert(token.end(), parcel.begin(), parcel.end());
    put32(token.data() + 4, static_cast<uint32_t>(token.size() - 16));
    put32(token.data() + 36, static_cast<uint32_t>(parcel.size()));
    gssp_release_buffer(nullptr, &t2);
    t2.value = zbgss_alloc(token.size());
    t2.length = token.size();
    std::memcpy(t2.value, token.data(), token.size());
}

// An initiator and acceptor that completed the exchange with the given capabilities (and,
// when given, `qop1` as QOP 1).
struct Established {
    zbgss_ctx_id_t initiator = nullptr;
    zbgss_ctx_id_t acceptor = nullptr;
    Established(uint32_t capabilities, const refpeer::Qop* qop1) {
        zbgss_buffer_desc t1{}, t2{}, t3{}, t4{};
        ZB2_init_sec_context(nullptr, nullptr, &initiator, nullptr, ZB2_OID, 0, 0, nullptr, nullptr, nullptr, &t1,
                             nullptr, nullptr);
        auto* b = static_cast<uint8_t*>(t1.value);
        for (int i = 0; i < 4; ++i) b[8 + i] = static_cast<uint8_t>(capabilities >> (8 * (3 - i)));
        ZB2_accept_sec_context(nullptr, &acceptor, nullptr, &t1, nullptr, nullptr, nullptr, &t2, nullptr, nullptr,
                               nullptr);
        if (qop1 != nullptr) replaceQop(acceptor, t2, 1, *qop1);
        ZB2_init_sec_context(nullptr, nullptr, &initiator, nullptr, ZB2_OID, 0, 0, nullptr, &t2, nullptr, &t3,
                             nullptr, nullptr);
        ZB2_accept_sec_context(nullptr, &acceptor, nullptr, &t3, nullptr, nullptr, nullptr, &t4, nullptr, nullptr,
                               nullptr);
        for (zbgss_buffer_desc* t : {&t1, &t2, &t3, &t4}) gssp_release_buffer(nullptr, t);
    }
    ~Established() {
        ZB2_delete_sec_context(nullptr, &initiator, nullptr);
        ZB2_delete_sec_context(nullptr, &acceptor, nullptr);
    }
    bool roundTrip(Bytes& message, bool conf, OM_uint32 qop) {
        zbgss_buffer_desc in{message.size(), message.data()}, token{}, out{};
        bool ok = ZB2_wrap(nullptr, initiator, conf ? 1 : 0, qop, &in, nullptr, &token) == ZBGSS_S_COMPLETE &&
                  ZB2_unwrap(nullptr, acceptor, &token, &out, nullptr, nullptr) == ZBGSS_S_COMPLETE &&
                  out.length == message.size();
        gssp_release_buffer(nullptr, &token);
        gssp_release_buffer(nullptr, &out);
        return ok;
    }
};

// The raw calls of one round trip: cipher and MAC kept keyed across calls.
struct Raw {
    EVP_CIPHER_CTX* enc = EVP_CIPHER_CTX_new();
    EVP_CIPHER_CTX* dec = EVP_CIPHER_CTX_new();
    EVP_MAC* macAlg = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    EVP_MAC_CTX* mac = EVP_MAC_CTX_new(macAlg);
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    const EVP_CIPHER* cipher;
    // Fetched once, as the library does: a digest named through EVP_get_digestbyname would
    // be fetched again by every EVP_DigestInit_ex2, work the measured side never does.
    EVP_MD* digest;
    bool hmac;
    bool gcm;
    unsigned char key[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    unsigned char iv[16] = {3, 7, 4, 0};
    Bytes plain, cipherText, back, token, delivered;
    unsigned char tag[16];
    unsigned char out[64];
    unsigned char sent[64];
    size_t macSize = 0;

    Raw(const EVP_CIPHER* c, const char* digestName, bool keyedMac, size_t n)
        : cipher(c), digest(EVP_MD_fetch(nullptr, digestName, nullptr)), hmac(keyedMac), gcm(EVP_CIPHER_get_mode(c) == EVP_CIPH_GCM_MODE) {
        OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, const_cast<char*>(digestName), 0),
                               OSSL_PARAM_construct_end()};
        EVP_MAC_init(mac, key, sizeof key, params);
        EVP_EncryptInit_ex(enc, cipher, nullptr, nullptr, nullptr);
        EVP_DecryptInit_ex(dec, cipher, nullptr, nullptr, nullptr);
        if (gcm) {
            EVP_CIPHER_CTX_ctrl(enc, EVP_CTRL_GCM_SET_IVLEN, 16, nullptr);
            EVP_CIPHER_CTX_ctrl(dec, EVP_CTRL_GCM_SET_IVLEN, 16, nullptr);
        }
        EVP_EncryptInit_ex(enc, nullptr, nullptr, key, iv);
        EVP_DecryptInit_ex(dec, nullptr, nullptr, key, iv);
        plain.assign(n + 16 + 64, 0x5A);
        cipherText.assign(n + 16 + 64 + 32, 0);
        back.assign(n + 16 + 64 + 32, 0);
        token.assign(n + 16 + 64, 0x5A);
        delivered.assign(n + 1, 0);
        macSize = hmac ? EVP_MAC_CTX_get_mac_size(mac) : static_cast<size_t>(EVP_MD_get_size(digest));
    }
    ~Raw() {
        EVP_CIPHER_CTX_free(enc);
        EVP_CIPHER_CTX_free(dec);
        EVP_MAC_CTX_free(mac);
        EVP_MAC_free(macAlg);
        EVP_MD_CTX_free(md);
        EVP_MD_free(digest);
    }
    bool sign(const unsigned char* data, size_t n) {
        size_t produced = 0;
        if (hmac) {
            return EVP_MAC_init(mac, nullptr, 0, nullptr) == 1 && EVP_MAC_update(mac, data, n) == 1 &&
                   EVP_MAC_final(mac, out, &produced, sizeof out) == 1;
        }
        unsigned int length = 0;
        return EVP_DigestInit_ex2(md, digest, nullptr) == 1 && EVP_DigestUpdate(md, data, n) == 1 &&
               EVP_DigestFinal_ex(md, out, &length) == 1;
    }
    bool crypt(EVP_CIPHER_CTX* c, const unsigned char* in, size_t n, unsigned char* to, bool decrypt) {
        int a = 0, b = 0;
        if (EVP_CipherInit_ex(c, nullptr, nullptr, nullptr, iv, -1) != 1) return false;
        if (decrypt && gcm) EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_SET_TAG, 16, tag);
        if (EVP_CipherUpdate(c, to, &a, in, static_cast<int>(n)) != 1) return false;
        if (EVP_CipherFinal_ex(c, to + a, &b) != 1) return false;
        if (!decrypt && gcm) EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_GET_TAG, 16, tag);
        lastLength = static_cast<size_t>(a + b);
        return true;
    }
    size_t lastLength = 0;
    // The sender's MAC is kept; the receiver's is compared with it.
    bool signSent(const unsigned char* data, size_t n) {
        if (!sign(data, n)) return false;
        std::memcpy(sent, out, sizeof sent);
        return true;
    }
    bool signChecked(const unsigned char* data, size_t n) {
        return sign(data, n) && CRYPTO_memcmp(out, sent, macSize) == 0;
    }

    // The new form: MAC over (message, header) or encryption of it then MAC over the
    // ciphertext; the legacy form: digest over (message, K', header), then encryption. With
    // `copies` the clear forms also copy the message into the token and out of it.
    bool roundTrip(const uint8_t* message, size_t n, bool conf, bool newForm, bool copies) {
        const size_t plainLength = n + 16 + (newForm ? 0 : 20);
        if (!conf) {
            if (!copies) return signSent(plain.data(), plainLength) && signChecked(plain.data(), plainLength);
            std::memcpy(token.data(), message, n);
            const bool ok = signSent(token.data(), plainLength) && signChecked(token.data(), plainLength);
            std::memcpy(delivered.data(), token.data(), n);
            return ok;
        }
        if (newForm) {
            return crypt(enc, plain.data(), plainLength, cipherText.data(), false) &&
                   signSent(cipherText.data(), lastLength) && signChecked(cipherText.data(), lastLength) &&
                   crypt(dec, cipherText.data(), lastLength, back.data(), true);
        }
        return signSent(plain.data(), plainLength) &&
               crypt(enc, plain.data(), plainLength, cipherText.data(), false) &&
               crypt(dec, cipherText.data(), lastLength, back.data(), true) && signChecked(back.data(), plainLength);
    }
};

struct Case {
    const char* name;
    uint32_t capabilities;
    OM_uint32 qop;
    const EVP_CIPHER* (*cipher)();
    const char* digest;
    bool newForm;
    const refpeer::Qop* qop1;  // replaces the negotiated QOP 1 when given
};

// QOP 0 of the embedded configuration is AES-128 GCM / SHA-256; the legacy QOP is AES-128
// OFB / SHA-1. The CBC case sets QOP 1 to AES-128 CBC / SHA-1 itself.
const refpeer::Qop kCbcSha1{1, 128, 4};
const Case kCases[] = {
    {"default GCM", 0x15, 0, EVP_aes_128_gcm, "SHA256", true, nullptr},
    {"CBC/SHA-1", 0x15, 1, EVP_aes_128_cbc, "SHA1", true, &kCbcSha1},
    {"legacy", 0x01, 0, EVP_aes_128_ofb, "SHA1", false, nullptr},
};

void roundTrips(benchmark::State& state) {
    if (!configured()) {
        state.SkipWithError("library not configured");
        return;
    }
    const Case& c = kCases[state.range(0)];
    const bool conf = state.range(1) != 0;
    const size_t n = static_cast<size_t>(state.range(2));
    Established zb2(c.capabilities, c.qop1);
    // The case runs the cipher and digest it names, on both sides.
    for (zbgss_ctx_id_t side : {zb2.initiator, zb2.acceptor}) {
        const auto* ctx = static_cast<const Zb2SecCtxDescStruct*>(side);
        const AlgQOP& q = c.newForm ? ctx->pAlgQopEx[c.qop].legacyQOP : ctx->pLegacyAlgQop;
        const int mode = EVP_CIPHER_get_mode(c.cipher());
        const uint32_t expectedMode = mode == EVP_CIPH_GCM_MODE ? ALG_MODE_GCM
                                      : mode == EVP_CIPH_CBC_MODE ? ALG_MODE_CBC
                                                                  : ALG_MODE_OFB;
        const uint32_t expectedDigest = std::strcmp(c.digest, "SHA256") == 0 ? ALG_DIGEST_SHA256 : ALG_DIGEST_SHA1;
        if (q.iMode != expectedMode || q.iDigest != expectedDigest || q.iKeySize != 128) {
            state.SkipWithError("the negotiated QOP is not the one the case names");
            return;
        }
    }
    Raw raw(c.cipher(), c.digest, c.newForm, n);
    Bytes message(n, 0x5A);
    const int batch = n >= (1 << 20) ? 1 : n >= (128 << 10) ? 2 : n >= (16 << 10) ? 8 : 64;
    double zb2Ns = 0, rawNs = 0, cryptoNs = 0, zb2Cpu = 0, rawCpu = 0;
    int64_t trips = 0;
    long allocations = 0;
    for (auto _ : state) {
        const long before = g_allocations.load(std::memory_order_relaxed);
        const double c0 = threadCpuNs();
        auto t0 = Clock::now();
        for (int i = 0; i < batch; ++i) {
            if (!zb2.roundTrip(message, conf, c.qop)) state.SkipWithError("zb2 round trip failed");
        }
        auto t1 = Clock::now();
        const double c1 = threadCpuNs();
        allocations += g_allocations.load(std::memory_order_relaxed) - before;
        for (int i = 0; i < batch; ++i) {
            if (!raw.roundTrip(message.data(), n, conf, c.newForm, true)) state.SkipWithError("raw round trip failed");
        }
        auto t2 = Clock::now();
        const double c2 = threadCpuNs();
        // The cipher and MAC work alone: the same as the floor with confidentiality.
        if (!conf) {
            for (int i = 0; i < batch; ++i) {
                if (!raw.roundTrip(message.data(), n, conf, c.newForm, false)) state.SkipWithError("raw round trip failed");
            }
        }
        auto t3 = Clock::now();
        zb2Ns += std::chrono::duration<double, std::nano>(t1 - t0).count();
        rawNs += std::chrono::duration<double, std::nano>(t2 - t1).count();
        cryptoNs += std::chrono::duration<double, std::nano>(conf ? t2 - t1 : t3 - t2).count();
        zb2Cpu += c1 - c0;
        rawCpu += c2 - c1;
        trips += batch;
    }
    if (trips == 0) return;
    state.counters["zb2_ns"] = zb2Ns / static_cast<double>(trips);
    state.counters["raw_ns"] = rawNs / static_cast<double>(trips);
    state.counters["ratio"] = rawNs / zb2Ns;
    state.counters["cpu_ratio"] = zb2Cpu > 0 ? rawCpu / zb2Cpu : 0;
    state.counters["crypto_ratio"] = cryptoNs / zb2Ns;
    state.counters["allocs_per_trip"] = static_cast<double>(allocations) / static_cast<double>(trips);
    state.SetBytesProcessed(static_cast<int64_t>(n) * trips);
    state.SetLabel(std::string(c.name) + (conf ? " conf" : " integrity"));
}

}  // namespace

BENCHMARK(roundTrips)
    ->ArgNames({"qop", "conf", "bytes"})
    ->ArgsProduct({{0, 1, 2}, {0, 1}, {64, 1 << 10, 4 << 10, 16 << 10, 64 << 10, 256 << 10, 2 << 20}})
    ->Unit(benchmark::kMicrosecond);
