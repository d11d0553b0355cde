// Seeding of the layer's random generator, and the cipher suites this side offers.
//
// The generator is the primary DRBG of the layer's library context, which seeds itself from
// the operating system. Should it report itself unseeded, a fallback mixes time-based
// values into it as additional input: that input claims no entropy, so the generator is
// taken as seeded only when it says so itself.
#include <openssl/rand.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <random>

#include "algapi/alg_internal.h"

std::atomic<int> AlgPRNGSeeded{0};

namespace {

constexpr uint32_t kFallbackSeed = 0x5eed2bad;

// The fallback's fixed 4 x 256 table of 32-bit values (a splitmix sequence).
constexpr std::array<std::array<uint32_t, 256>, 4> makeMixTable() {
    std::array<std::array<uint32_t, 256>, 4> table{};
    uint64_t state = 0x9e3779b97f4a7c15ull;
    for (auto& row : table) {
        for (uint32_t& value : row) {
            state += 0x9e3779b97f4a7c15ull;
            uint64_t z = state;
            z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
            z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
            value = static_cast<uint32_t>(z ^ (z >> 31));
        }
    }
    return table;
}
constexpr auto kMixTable = makeMixTable();

// The fallback's own pseudo-random sequence; the host's rand() state is left alone.
std::minstd_rand g_fallbackSequence;

int32_t nextFallbackNumber() { return static_cast<int32_t>(g_fallbackSequence()); }

bool primaryGeneratorReady() {
    OSSL_LIB_CTX* libctx = algLibraryContext();
    if (libctx == nullptr) return false;
    EVP_RAND_CTX* primary = RAND_get0_primary(libctx);
    return primary != nullptr && EVP_RAND_get_state(primary) == EVP_RAND_STATE_READY;
}

AlgGeneratorProbe g_probe = primaryGeneratorReady;

}  // namespace

void algSetGeneratorProbeForTest(AlgGeneratorProbe probe) {
    g_probe = probe != nullptr ? probe : primaryGeneratorReady;
    AlgPRNGSeeded.store(0, std::memory_order_release);
}

int32_t GetRand(int32_t a, int32_t b) {
    const auto t = static_cast<uint32_t>(std::time(nullptr));
    const auto d1 = static_cast<uint32_t>(nextFallbackNumber());
    const auto d2 = static_cast<uint32_t>(nextFallbackNumber());
    const uint32_t row = (static_cast<uint32_t>(a) + t + d1) % 4;
    const uint32_t column = (static_cast<uint32_t>(a) + t + d2) % 256;
    g_fallbackSequence.seed(t + kMixTable[row][column]);
    const auto r = static_cast<uint32_t>(nextFallbackNumber());
    // The product in 32-bit two's complement, without signed overflow.
    const auto product = static_cast<int32_t>(r * (static_cast<uint32_t>(b) - 1u));
    if (product == 0x7FFFFFFF) return 1;
    if (product > 0x7FFF) return product / 0x7FFF;
    return product;
}

int AlgSeedPRNG() {
    if (algGeneratorSeeded()) return 1;
    if (g_probe()) {
        AlgPRNGSeeded.store(1, std::memory_order_release);
        return 1;
    }
    g_fallbackSequence.seed(kFallbackSeed);
    std::array<uint32_t, 30> slots{};
    for (uint32_t& slot : slots) {
        const int32_t first = nextFallbackNumber();
        const int32_t second = nextFallbackNumber();
        GetRand(first, second);
        slot = static_cast<uint32_t>(GetRand(nextFallbackNumber(), nextFallbackNumber())) & 0xFFFF;
    }
    // Mixed in as additional input of a reseed: it may help, but it is never counted as
    // entropy, and a generator without a real source stays unseeded.
    if (OSSL_LIB_CTX* libctx = algLibraryContext(); libctx != nullptr) {
        if (EVP_RAND_CTX* primary = RAND_get0_primary(libctx); primary != nullptr) {
            EVP_RAND_reseed(primary, 0, nullptr, 0, reinterpret_cast<const unsigned char*>(slots.data()),
                            sizeof slots);
        }
    }
    if (g_probe()) {
        AlgPRNGSeeded.store(1, std::memory_order_release);
        return 1;
    }
    return 0;
}

// ---------------------------------------------------------------------------------------
// Offered cipher suites.

namespace {

constexpr AlgCipherSuites AlgCipherSuiteArray[] = {
    {ALG_SUITE_TYPE_CIPHER, ALG_CIPHER_AES, ALG_SUITE_PROP_MODE, ALG_MODE_CBC},
    {ALG_SUITE_TYPE_CIPHER, ALG_CIPHER_AES, ALG_SUITE_PROP_MODE, ALG_MODE_ECB},
    {ALG_SUITE_TYPE_CIPHER, ALG_CIPHER_AES, ALG_SUITE_PROP_MODE, ALG_MODE_OFB},
    {ALG_SUITE_TYPE_CIPHER, ALG_CIPHER_AES, ALG_SUITE_PROP_MODE, ALG_MODE_CFB},
    {ALG_SUITE_TYPE_CIPHER, ALG_CIPHER_AES, ALG_SUITE_PROP_MODE, ALG_MODE_GCM},
    {ALG_SUITE_TYPE_CIPHER, ALG_CIPHER_AES, ALG_SUITE_PROP_MODE, ALG_MODE_CCM},
    {ALG_SUITE_TYPE_CIPHER, ALG_CIPHER_AES, ALG_SUITE_PROP_MODE, ALG_MODE_CTR},
    {ALG_SUITE_TYPE_CIPHER, ALG_CIPHER_AES, ALG_SUITE_PROP_PADDING, ALG_PAD_COUNT},
    {ALG_SUITE_TYPE_CIPHER, ALG_CIPHER_AES, ALG_SUITE_PROP_KEYSIZE, 128},
    {ALG_SUITE_TYPE_CIPHER, ALG_CIPHER_AES, ALG_SUITE_PROP_KEYSIZE, 192},
    {ALG_SUITE_TYPE_CIPHER, ALG_CIPHER_AES, ALG_SUITE_PROP_KEYSIZE, 256},
    {ALG_SUITE_TYPE_DIGEST, ALG_DIGEST_SHA1, ALG_SUITE_NONE, ALG_SUITE_NONE},
    {ALG_SUITE_TYPE_DIGEST, ALG_DIGEST_SHA256, ALG_SUITE_NONE, ALG_SUITE_NONE},
    {ALG_SUITE_TYPE_DIGEST, ALG_DIGEST_SHA512, ALG_SUITE_NONE, ALG_SUITE_NONE},
    {ALG_SUITE_TYPE_KEYEXCH, ALG_KEYEXCH_DH, ALG_SUITE_PROP_PKEYSIZE, 2048},
};

}  // namespace

int AlgGetCipherSuites(uint32_t* piCount, AlgCipherSuites** ppSuites, uint32_t* piStatus) {
    if (piCount == nullptr || ppSuites == nullptr) return algFail(piStatus, 204);
    auto* copy = static_cast<AlgCipherSuites*>(std::malloc(sizeof AlgCipherSuiteArray));
    if (copy == nullptr) return algFail(piStatus, 205);
    std::memcpy(copy, AlgCipherSuiteArray, sizeof AlgCipherSuiteArray);
    *ppSuites = copy;
    *piCount = static_cast<uint32_t>(std::size(AlgCipherSuiteArray));
    return algSucceed(piStatus);
}
