// The algorithm layer's front calls against the raw OpenSSL EVP calls they wrap, measured in
// the same run at 64 B, 1 KiB, 16 KiB and 1 MiB. Each iteration times a batch of layer calls
// and a batch of raw calls alternately; the counters give the time per call of each, the
// layer's fixed cost per call (layer minus raw) and the throughput ratio layer/raw (1.0 means
// no cost). The raw side keeps its keyed contexts too, so the ratio shows only the layer's
// checks, dispatch and padding.
#include <benchmark/benchmark.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/provider.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "algapi/alg_internal.h"
#include "algapi/algapi.h"

namespace {

using Clock = std::chrono::steady_clock;

bool layerReady() {
    // The function-local static runs library initialization once, on first use by any benchmark.
    // If it fails, every benchmark in the run skips, because the cached result is never retried.
    static const bool ready = AlgINIT_InitializeLibrary(nullptr) == 1;
    return ready;
}

// Runs layer and raw batches alternately and reports both; calls return false on failure.
template <class Layer, class Raw>
void compare(benchmark::State& state, size_t bytes, Layer&& layer, Raw&& raw) {
    // Small buffers get larger batches, so the clock reads around each batch stay small against
    // the timed work. For example, 1 MiB gives 1 call, 16 KiB gives 8 calls, and 1 KiB or 64 B
    // gives 64 calls per side per iteration.
    const int batch = bytes >= (1 << 20) ? 1 : bytes >= (16 << 10) ? 8 : 64;
    double layerNs = 0;
    double rawNs = 0;
    int64_t calls = 0;
    for (auto _ : state) {
        auto t0 = Clock::now();
        for (int i = 0; i < batch; ++i) {
            // A failed call marks the run as errored and the batch still finishes. The benchmark
            // library then ends the state loop after this iteration.
            if (!layer()) state.SkipWithError("layer call failed");
        }
        auto t1 = Clock::now();
        for (int i = 0; i < batch; ++i) {
            if (!raw()) state.SkipWithError("raw call failed");
        }
        auto t2 = Clock::now();
        // Only the sums are kept, so the counters are averages over all iterations, not
        // per-iteration values.
        layerNs += std::chrono::duration<double, std::nano>(t1 - t0).count();
        rawNs += std::chrono::duration<double, std::nano>(t2 - t1).count();
        calls += batch;
    }
    // Without any iteration there is nothing to divide by, so no counters are reported.
    if (calls == 0) return;
    state.counters["layer_ns"] = layerNs / static_cast<double>(calls);
    state.counters["raw_ns"] = rawNs / static_cast<double>(calls);
    // Negative when the raw batches took longer, which can happen at 1 MiB where a single call per
    // batch makes noise dominate.
    state.counters["fixed_cost_ns"] = (layerNs - rawNs) / static_cast<double>(calls);
    // Equal to layer throughput over raw throughput. For example, raw 900 ns and layer 1000 ns per
    // call give 0.9, meaning the layer runs at 90% of the raw speed.
    state.counters["ratio"] = rawNs / layerNs;
    // Counted twice because each call's bytes pass through both the layer and the raw side. For
    // example, 64 B over 3 iterations gives 192 calls and 64·192·2 = 24,576 bytes.
    state.SetBytesProcessed(static_cast<int64_t>(bytes) * calls * 2);
}

// The 32-byte key shared by both sides of every benchmark. The AES-128 and Blowfish contexts on
// both sides are keyed with its first 16 bytes, and the HMAC benchmarks use all 32.
const unsigned char kKey[32] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16,
                                17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};
// One IV passed to both sides, so each layer call and its raw counterpart restart from the same
// state. The AES benchmarks pass 16 bytes and Blowfish passes 8.
unsigned char g_iv[16] = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2, 3, 4, 5, 6};

// A raw EVP context keyed once, restarted with an IV per call, as the layer does.
struct RawCipher {
    EVP_CIPHER* cipher = nullptr;
    EVP_CIPHER_CTX* ctx = nullptr;
    RawCipher(const char* name, int enc) {
        cipher = EVP_CIPHER_fetch(nullptr, name, nullptr);
        ctx = EVP_CIPHER_CTX_new();
        // The key is set here once with no IV. Each timed call then passes only the IV to
        // EVP_CipherInit_ex2, which restarts the context without rekeying.
        EVP_CipherInit_ex2(ctx, cipher, kKey, nullptr, enc, nullptr);
    }
    ~RawCipher() {
        EVP_CIPHER_CTX_free(ctx);
        EVP_CIPHER_free(cipher);
    }
    // Copying is deleted because a copy would free the same context and cipher a second time in
    // its destructor.
    RawCipher(const RawCipher&) = delete;
    RawCipher& operator=(const RawCipher&) = delete;
};

AlgCtx* layerCipher(uint32_t mode, uint32_t padding) {
    const AlgQOP qop{1, ALG_CIPHER_AES, 0, 128, mode, padding, 0, 0};
    AlgCtx* ctx = AlgINIT_AllocateContext(&qop, nullptr);
    // The layer context is keyed once here with 16 bytes of kKey, so timed calls, like the raw
    // ones, carry no key setup.
    AlgCIPHER_InitializeContext(ctx, &qop, kKey, 16, nullptr);
    return ctx;
}

// AES-128 OFB with pad-count padding: the protection of secrets and of most messages.
void BM_AesOfbEncrypt(benchmark::State& state) {
    if (!layerReady()) return state.SkipWithError("layer not ready");
    const auto n = static_cast<size_t>(state.range(0));
    // The output has 16 spare bytes, room for one more AES block beyond the input.
    std::vector<unsigned char> in(n, 0x41), out(n + 16);
    AlgCtx* ctx = layerCipher(ALG_MODE_OFB, ALG_PAD_COUNT);
    RawCipher raw("AES-128-OFB", 1);
    AlgCipherIV r{in.data(), static_cast<uint32_t>(n), static_cast<uint32_t>(n), out.data(), 0,
                  static_cast<uint32_t>(out.size()), {1, ALG_CIPHER_AES, 0, 128, ALG_MODE_OFB, ALG_PAD_COUNT, 0, 0},
                  g_iv, 16, nullptr, 0};
    // The raw side only updates and never finalizes; in OFB mode the update already produces all n
    // bytes.
    compare(
        state, n, [&] { return AlgCIPHER_EncryptIV(ctx, &r, nullptr) == 1; },
        [&] {
            int len = 0;
            return EVP_CipherInit_ex2(raw.ctx, nullptr, nullptr, g_iv, 1, nullptr) == 1 &&
                   EVP_CipherUpdate(raw.ctx, out.data(), &len, in.data(), static_cast<int>(n)) == 1;
        });
    AlgINIT_FreeContext(ctx, nullptr);
}

// The same through the form without an IV, as the protection of secrets calls it.
void BM_AesOfbEncryptZeroIV(benchmark::State& state) {
    if (!layerReady()) return state.SkipWithError("layer not ready");
    const auto n = static_cast<size_t>(state.range(0));
    std::vector<unsigned char> in(n, 0x41), out(n + 16);
    // The raw side restarts with this all-zero IV on each call.
    unsigned char zeroIV[16] = {};
    AlgCtx* ctx = layerCipher(ALG_MODE_OFB, ALG_PAD_COUNT);
    RawCipher raw("AES-128-OFB", 1);
    // This request form has no IV fields, unlike AlgCipherIV.
    AlgCipher r{in.data(), static_cast<uint32_t>(n), static_cast<uint32_t>(n), out.data(), 0,
                static_cast<uint32_t>(out.size()), {1, ALG_CIPHER_AES, 0, 128, ALG_MODE_OFB, ALG_PAD_COUNT, 0, 0}};
    compare(
        state, n, [&] { return AlgCIPHER_Encrypt(ctx, &r, nullptr) == 1; },
        [&] {
            int len = 0;
            return EVP_CipherInit_ex2(raw.ctx, nullptr, nullptr, zeroIV, 1, nullptr) == 1 &&
                   EVP_CipherUpdate(raw.ctx, out.data(), &len, in.data(), static_cast<int>(n)) == 1;
        });
    AlgINIT_FreeContext(ctx, nullptr);
}

void BM_AesOfbDecrypt(benchmark::State& state) {
    if (!layerReady()) return state.SkipWithError("layer not ready");
    const auto n = static_cast<size_t>(state.range(0));
    std::vector<unsigned char> plain(n, 0x41), cipher(n + 16), back(n + 16);
    AlgCtx* ctx = layerCipher(ALG_MODE_OFB, ALG_PAD_COUNT);
    const AlgQOP qop{1, ALG_CIPHER_AES, 0, 128, ALG_MODE_OFB, ALG_PAD_COUNT, 0, 0};
    AlgCipherIV e{plain.data(), static_cast<uint32_t>(n), static_cast<uint32_t>(n), cipher.data(), 0,
                  static_cast<uint32_t>(cipher.size()), qop, g_iv, 16, nullptr, 0};
    // Encrypts once before timing so both decrypt sides have ciphertext. The call sets
    // e.CipherDataLen, which then serves as the decrypt input length.
    AlgCIPHER_EncryptIV(ctx, &e, nullptr);
    RawCipher raw("AES-128-OFB", 0);
    // The plaintext length starts at 0 with a capacity of back.size(), and the input is the
    // ciphertext from the call above.
    AlgCipherIV d{back.data(), 0, static_cast<uint32_t>(back.size()), cipher.data(), e.CipherDataLen,
                  e.CipherDataLen, qop, g_iv, 16, nullptr, 0};
    compare(
        state, n, [&] { return AlgCIPHER_DecryptIV(ctx, &d, nullptr) == 1; },
        [&] {
            int len = 0;
            // The raw context is built with enc 0, and the 0 here keeps it decrypting on each
            // restart.
            return EVP_CipherInit_ex2(raw.ctx, nullptr, nullptr, g_iv, 0, nullptr) == 1 &&
                   EVP_CipherUpdate(raw.ctx, back.data(), &len, cipher.data(), static_cast<int>(e.CipherDataLen)) == 1;
        });
    AlgINIT_FreeContext(ctx, nullptr);
}

void BM_AesCbcEncrypt(benchmark::State& state) {
    if (!layerReady()) return state.SkipWithError("layer not ready");
    const auto n = static_cast<size_t>(state.range(0));
    std::vector<unsigned char> in(n, 0x41), out(n + 16);
    AlgCtx* ctx = layerCipher(ALG_MODE_CBC, ALG_PAD_NONE);
    RawCipher raw("AES-128-CBC", 1);
    AlgCipherIV r{in.data(), static_cast<uint32_t>(n), static_cast<uint32_t>(n), out.data(), 0,
                  static_cast<uint32_t>(out.size()), {1, ALG_CIPHER_AES, 0, 128, ALG_MODE_CBC, ALG_PAD_NONE, 0, 0},
                  g_iv, 16, nullptr, 0};
    compare(
        state, n, [&] { return AlgCIPHER_EncryptIV(ctx, &r, nullptr) == 1; },
        [&] {
            int len = 0;
            // EVP_CipherFinal_ex writes any last block after the len bytes from the update. That
            // is why out has 16 bytes more than n.
            int fin = 0;
            return EVP_CipherInit_ex2(raw.ctx, nullptr, nullptr, g_iv, 1, nullptr) == 1 &&
                   EVP_CipherUpdate(raw.ctx, out.data(), &len, in.data(), static_cast<int>(n)) == 1 &&
                   EVP_CipherFinal_ex(raw.ctx, out.data() + len, &fin) == 1;
        });
    AlgINIT_FreeContext(ctx, nullptr);
}

void BM_AesGcmEncrypt(benchmark::State& state) {
    if (!layerReady()) return state.SkipWithError("layer not ready");
    const auto n = static_cast<size_t>(state.range(0));
    std::vector<unsigned char> in(n, 0x41), out(n + 16);
    AlgCtx* ctx = layerCipher(ALG_MODE_GCM, ALG_PAD_NONE);
    RawCipher raw("AES-128-GCM", 1);
    // Sets the GCM IV length to 16 bytes to match the 16-byte g_iv the layer receives. It must
    // happen before any IV is given, which here is on each timed call.
    EVP_CIPHER_CTX_ctrl(raw.ctx, EVP_CTRL_AEAD_SET_IVLEN, 16, nullptr);
    unsigned char tag[16];
    AlgCipherIV r{in.data(), static_cast<uint32_t>(n), static_cast<uint32_t>(n), out.data(), 0,
                  static_cast<uint32_t>(out.size()), {1, ALG_CIPHER_AES, 0, 128, ALG_MODE_GCM, ALG_PAD_NONE, 0, 0},
                  g_iv, 16, nullptr, 0};
    compare(
        state, n,
        [&] {
            const bool ok = AlgCIPHER_EncryptIV(ctx, &r, nullptr) == 1;
            // Freeing inside the timed lambda counts the release in the layer's time. Resetting
            // the pointer keeps the next call from seeing the previous tag.
            std::free(r.AuthTag);  // the caller's share of the work
            r.AuthTag = nullptr;
            return ok;
        },
        [&] {
            int len = 0;
            int fin = 0;
            return EVP_CipherInit_ex2(raw.ctx, nullptr, nullptr, g_iv, 1, nullptr) == 1 &&
                   EVP_CipherUpdate(raw.ctx, out.data(), &len, in.data(), static_cast<int>(n)) == 1 &&
                   EVP_CipherFinal_ex(raw.ctx, out.data() + len, &fin) == 1 &&
                   EVP_CIPHER_CTX_ctrl(raw.ctx, EVP_CTRL_AEAD_GET_TAG, 16, tag) == 1;
        });
    AlgINIT_FreeContext(ctx, nullptr);
}

void BM_Sha256Digest(benchmark::State& state) {
    if (!layerReady()) return state.SkipWithError("layer not ready");
    const auto n = static_cast<size_t>(state.range(0));
    std::vector<unsigned char> in(n, 0x41), out(64);
    const AlgQOP qop{1, 0, ALG_DIGEST_SHA256, 128, 0, 0, 0, 0};
    AlgCtx* ctx = AlgINIT_AllocateContext(&qop, nullptr);
    // The 64-byte output buffer is larger than SHA-256's 32-byte digest.
    AlgDigest r{in.data(), static_cast<uint32_t>(n), out.data(), 64, 0, qop};
    EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    EVP_MD_CTX* mdctx = EVP_MD_CTX_new();
    compare(
        state, n, [&] { return AlgDIGEST_Generate(ctx, &r, nullptr) == 1; },
        [&] {
            unsigned int len = 0;
            // EVP_DigestInit_ex2 resets the reused context on every call, so no context is
            // allocated inside the timed loop.
            return EVP_DigestInit_ex2(mdctx, md, nullptr) == 1 && EVP_DigestUpdate(mdctx, in.data(), n) == 1 &&
                   EVP_DigestFinal_ex(mdctx, out.data(), &len) == 1;
        });
    EVP_MD_CTX_free(mdctx);
    EVP_MD_free(md);
    AlgINIT_FreeContext(ctx, nullptr);
}

void BM_Sha256Hmac(benchmark::State& state) {
    if (!layerReady()) return state.SkipWithError("layer not ready");
    const auto n = static_cast<size_t>(state.range(0));
    std::vector<unsigned char> in(n, 0x41), out(64);
    const AlgQOP qop{1, 0, ALG_DIGEST_SHA256, 256, 0, 0, 0, 0};
    AlgCtx* ctx = AlgINIT_AllocateContext(&qop, nullptr);
    // The HMAC key is set once outside the timing loop, mirroring EVP_MAC_init with the key below.
    AlgDIGEST_SetKeyInDigestCtx(ctx, &qop, kKey, 32, nullptr);
    AlgDigest r{in.data(), static_cast<uint32_t>(n), out.data(), 64, 0, qop};
    EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    EVP_MAC_CTX* macctx = EVP_MAC_CTX_new(mac);
    char digest[] = "SHA256";
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                           OSSL_PARAM_construct_end()};
    // Key and digest are set once here. The timed EVP_MAC_init with a null key and no params
    // restarts the computation with the same key.
    EVP_MAC_init(macctx, kKey, 32, params);
    compare(
        state, n, [&] { return AlgDIGEST_GenerateHMAC(ctx, &r, nullptr) == 1; },
        [&] {
            size_t len = 0;
            return EVP_MAC_init(macctx, nullptr, 0, nullptr) == 1 && EVP_MAC_update(macctx, in.data(), n) == 1 &&
                   EVP_MAC_final(macctx, out.data(), &len, out.size()) == 1;
        });
    EVP_MAC_CTX_free(macctx);
    EVP_MAC_free(mac);
    AlgINIT_FreeContext(ctx, nullptr);
}

void BM_Sha256VerifyHmac(benchmark::State& state) {
    if (!layerReady()) return state.SkipWithError("layer not ready");
    const auto n = static_cast<size_t>(state.range(0));
    std::vector<unsigned char> in(n, 0x41), expected(64), out(64);
    const AlgQOP qop{1, 0, ALG_DIGEST_SHA256, 256, 0, 0, 0, 0};
    AlgCtx* ctx = AlgINIT_AllocateContext(&qop, nullptr);
    AlgDIGEST_SetKeyInDigestCtx(ctx, &qop, kKey, 32, nullptr);
    AlgDigest g{in.data(), static_cast<uint32_t>(n), expected.data(), 64, 0, qop};
    // Produces the expected MAC once, untimed, into expected.
    AlgDIGEST_GenerateHMAC(ctx, &g, nullptr);
    // Unlike g, this request carries 32 in the field after the output size, and expected serves as
    // the value to check against. Each raw call likewise compares 32 bytes.
    AlgDigest r{in.data(), static_cast<uint32_t>(n), expected.data(), 64, 32, qop};
    EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    EVP_MAC_CTX* macctx = EVP_MAC_CTX_new(mac);
    char digest[] = "SHA256";
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                           OSSL_PARAM_construct_end()};
    EVP_MAC_init(macctx, kKey, 32, params);
    compare(
        state, n, [&] { return AlgDIGEST_VerifyHMAC(ctx, &r, nullptr) == 1; },
        [&] {
            size_t len = 0;
            return EVP_MAC_init(macctx, nullptr, 0, nullptr) == 1 && EVP_MAC_update(macctx, in.data(), n) == 1 &&
                   EVP_MAC_final(macctx, out.data(), &len, out.size()) == 1 &&
                   CRYPTO_memcmp(out.data(), expected.data(), 32) == 0;
        });
    EVP_MAC_CTX_free(macctx);
    EVP_MAC_free(mac);
    AlgINIT_FreeContext(ctx, nullptr);
}

void BM_BlowfishCbcEncrypt(benchmark::State& state) {
    if (!layerReady()) return state.SkipWithError("layer not ready");
    const auto n = static_cast<size_t>(state.range(0));
    std::vector<unsigned char> in(n, 0x41), out(n + 8);
    const AlgQOP qop{1, ALG_CIPHER_BF, 0, 128, ALG_MODE_CBC, ALG_PAD_NONE, 0, 0};
    AlgCtx* ctx = AlgINIT_AllocateContext(&qop, nullptr);
    AlgCIPHER_InitializeContext(ctx, &qop, kKey, 16, nullptr);
    // Blowfish lives in the legacy provider, which the default context does not load.
    OSSL_LIB_CTX* libctx = OSSL_LIB_CTX_new();
    OSSL_PROVIDER* legacy = OSSL_PROVIDER_load(libctx, "legacy");
    EVP_CIPHER* cipher = EVP_CIPHER_fetch(libctx, "BF-CBC", nullptr);
    EVP_CIPHER_CTX* raw = EVP_CIPHER_CTX_new();
    EVP_CipherInit_ex2(raw, cipher, kKey, nullptr, 1, nullptr);
    // With padding off, an update over whole 8-byte blocks is the complete encryption. Every size
    // in sizes is a multiple of 8.
    EVP_CIPHER_CTX_set_padding(raw, 0);
    // The IV length is 8, Blowfish's block size. The output buffer likewise has only 8 spare
    // bytes.
    AlgCipherIV r{in.data(), static_cast<uint32_t>(n), static_cast<uint32_t>(n), out.data(), 0,
                  static_cast<uint32_t>(out.size()), qop, g_iv, 8, nullptr, 0};
    compare(
        state, n, [&] { return AlgCIPHER_EncryptIV(ctx, &r, nullptr) == 1; },
        [&] {
            int len = 0;
            return EVP_CipherInit_ex2(raw, nullptr, nullptr, g_iv, 1, nullptr) == 1 &&
                   EVP_CipherUpdate(raw, out.data(), &len, in.data(), static_cast<int>(n)) == 1;
        });
    EVP_CIPHER_CTX_free(raw);
    // The cipher is released before its provider is unloaded and before the library context that
    // holds them is freed.
    EVP_CIPHER_free(cipher);
    OSSL_PROVIDER_unload(legacy);
    OSSL_LIB_CTX_free(libctx);
    AlgINIT_FreeContext(ctx, nullptr);
}

void sizes(benchmark::internal::Benchmark* b) {
    // The sizes are 64, 1024, 16,384 and 1,048,576 bytes. These values select the batch sizes in
    // compare.
    for (int64_t n : {64, 1 << 10, 16 << 10, 1 << 20}) b->Arg(n);
}

}  // namespace

// Each benchmark runs once per size, giving 36 runs in all.
BENCHMARK(BM_AesOfbEncrypt)->Apply(sizes);
BENCHMARK(BM_AesOfbEncryptZeroIV)->Apply(sizes);
BENCHMARK(BM_AesOfbDecrypt)->Apply(sizes);
BENCHMARK(BM_AesCbcEncrypt)->Apply(sizes);
BENCHMARK(BM_AesGcmEncrypt)->Apply(sizes);
BENCHMARK(BM_Sha256Digest)->Apply(sizes);
BENCHMARK(BM_Sha256Hmac)->Apply(sizes);
BENCHMARK(BM_Sha256VerifyHmac)->Apply(sizes);
BENCHMARK(BM_BlowfishCbcEncrypt)->Apply(sizes);
