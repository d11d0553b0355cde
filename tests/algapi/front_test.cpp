// The layer's entry: initialisation (also concurrent), contexts, the front calls' statuses
// for bad contexts, keys and lengths, status texts, random bytes, seeding and the offered
// cipher suites.
#include <functional>
#include <thread>

#include "alg_test_support.h"

using namespace algtest;

namespace {

TEST(AlgInitDeathTest, CallsBeforeInitialisationReport201ThenConcurrentStartIsSafe) {
    // Runs in a fresh process so the layer really starts uninitialised.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The body runs in a child process, and only its exit code is checked. Each check is chained
    // through ok, so any failed check makes the child exit with 1.
    EXPECT_EXIT(
        {
            uint32_t status = 0;
            const AlgQOP qop = cipherQop(ALG_CIPHER_AES, 128, ALG_MODE_OFB, ALG_PAD_COUNT);
            AlgCtx ctx{};
            AlgCipherIV record{};
            unsigned char byte = 0;
            bool ok = AlgINIT_AllocateContext(&qop, &status) == nullptr && status == AlgMinor(201);
            ok = ok && AlgCIPHER_EncryptIV(&ctx, &record, &status) == 0 && status == AlgMinor(201);
            ok = ok && AlgCIPHER_Encrypt(&ctx, nullptr, &status) == 0 && status == AlgMinor(201);
            ok = ok && AlgDIGEST_Generate(&ctx, nullptr, &status) == 0 && status == AlgMinor(201);
            ok = ok && AlgPRNG_Generate(&byte, 1, &status) == 0 && status == AlgMinor(201);
            ok = ok && AlgINIT_FreeContext(&ctx, &status) == 0 && status == AlgMinor(201);
            ok = ok && AlgDH_Allocate(2048, &status) == nullptr && status == AlgMinor(213);
            std::atomic<int> ready{0};
            std::vector<std::thread> threads;
            for (int i = 0; i < 8; ++i) {
                // Eight threads initialise at once. ready reaches 8 only if every one of them sees
                // a return of 1 and a success status.
                threads.emplace_back([&] {
                    uint32_t st = 0;
                    if (AlgINIT_InitializeLibrary(&st) == 1 && st == ALG_S_SUCCESS) ++ready;
                });
            }
            for (std::thread& t : threads) t.join();
            ok = ok && ready == 8 && AlgPRNG_Generate(&byte, 1, &status) == 1;
            std::exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

class AlgFrontTest : public ::testing::Test {
protected:
    void SetUp() override { initLayer(); }
};

TEST_F(AlgFrontTest, InitialisingAgainChangesNothing) {
    const CipherFnPtr* aes = GetCipherPointer("AES");
    uint32_t status = 0;
    EXPECT_EQ(AlgINIT_InitializeLibrary(&status), 1);
    EXPECT_EQ(status, ALG_S_SUCCESS);
    // The pointer itself is compared, not the row contents, so a second initialisation must keep
    // the same registered AES row.
    EXPECT_EQ(GetCipherPointer("AES"), aes);
    EXPECT_EQ(GetCipherPointer("aes"), nullptr);  // tags are matched exactly
    ASSERT_NE(GetCipherPointer("BF"), nullptr);
    EXPECT_NE(GetCipherPointer("BF")->pfnCipherEncryptIV, nullptr);  // the legacy provider is there
    EXPECT_NE(GetDigestPointer("SHA512"), nullptr);
    EXPECT_EQ(GetDigestPointer("SHA384"), nullptr);
}

TEST_F(AlgFrontTest, ContextsPairWhatTheQopNames) {
    uint32_t status = 0;
    EXPECT_EQ(AlgINIT_AllocateContext(nullptr, &status), nullptr);
    // A null QOP yields no context and status 204.
    EXPECT_EQ(status, AlgMinor(204));

    // AES without a digest: cipher calls reach AES (which wants a key first), digest calls 202.
    CtxPtr aesOnly = makeContext(cipherQop(ALG_CIPHER_AES, 128, ALG_MODE_OFB, ALG_PAD_COUNT));
    AlgCipherIV cipherRecord{};
    cipherRecord.QOP = cipherQop(ALG_CIPHER_AES, 128, ALG_MODE_OFB, ALG_PAD_COUNT);
    AlgDigest digestRecord{};
    // aesOnly has a cipher but no key, so AES itself answers with 263. The digest call fails with
    // 202 because the context holds no digest.
    EXPECT_EQ(AlgCIPHER_ReturnEncryptedLengthIV(aesOnly.get(), &cipherRecord, &status), 0);
    EXPECT_EQ(status, AlgMinor(263));
    EXPECT_EQ(AlgDIGEST_ReturnLength(aesOnly.get(), &digestRecord, &status), 0);
    EXPECT_EQ(status, AlgMinor(202));

    // Neither a known cipher nor a known digest: every call fails with 202.
    CtxPtr empty = makeContext(AlgQOP{1, 0, 5, 128, 1, 0, 0, 0});
    EXPECT_EQ(AlgCIPHER_ReturnEncryptedLengthIV(empty.get(), &cipherRecord, &status), 0);
    EXPECT_EQ(status, AlgMinor(202));
    EXPECT_EQ(AlgDIGEST_ReturnLength(empty.get(), &digestRecord, &status), 0);
    EXPECT_EQ(status, AlgMinor(202));
}

TEST_F(AlgFrontTest, StatusesOfBadContextsKeysAndLengths) {
    const std::vector<uint8_t> key(32, 0x5a);
    const AlgQOP qop128 = cipherQop(ALG_CIPHER_AES, 128, ALG_MODE_CFB, ALG_PAD_COUNT);
    CtxPtr keyed = keyedCipher(qop128, key);
    CtxPtr unkeyed = makeContext(qop128);

    // A context whose row has an empty slot, and one whose sub-context is not AES's.
    CipherFnPtr partialRow = *GetCipherPointer("AES");
    partialRow.pfnCipherEncryptIV = nullptr;
    AlgCtx partial{keyed->pstCipherCtx, nullptr, &partialRow, nullptr};
    // 256 zeroed, 16-aligned bytes stand in as a sub-context. AES rejects them as not its own,
    // giving 262.
    alignas(16) unsigned char notAContext[256] = {};
    AlgCtx forged{notAContext, nullptr, GetCipherPointer("AES"), nullptr};

    std::vector<uint8_t> plain(64, 1), cipher(64, 0), iv(16, 0);
    // Builds a record whose ciphertext length equals plainLength, with a 64-byte plain buffer, the
    // given ciphertext capacity and a 16-byte IV.
    auto record = [&](uint32_t plainLength, uint32_t cipherCapacity, AlgQOP qop) {
        return AlgCipherIV{plain.data(), plainLength, static_cast<uint32_t>(plain.size()), cipher.data(),
                           plainLength, cipherCapacity, qop, iv.data(), 16, nullptr, 0};
    };
    auto withQop = [&](uint32_t bits, uint32_t mode, uint32_t padding) {
        return cipherQop(ALG_CIPHER_AES, bits, mode, padding);
    };
    // Makes the plain buffer one byte shorter than the ciphertext, for example 15 for 16 bytes, so
    // decryption has no room.
    auto shortPlain = [](AlgCipherIV r) {
        r.PlainDataBufferLength = r.CipherDataLen - 1;
        return r;
    };
    enum class Call { Initialize, Encrypt, Decrypt };
    struct Case {
        const char* name;
        AlgCtx* ctx;
        Call call;
        AlgCipherIV r;
        AlgQOP keyQop;
        uint32_t keyLength;
        uint32_t status;
    } cases[] = {
        {"no context", nullptr, Call::Encrypt, record(16, 64, qop128), {}, 0, AlgMinor(202)},
        {"empty slot", &partial, Call::Encrypt, record(16, 64, qop128), {}, 0, AlgMinor(203)},
        {"not an AES sub-context", &forged, Call::Encrypt, record(16, 64, qop128), {}, 0, AlgMinor(262)},
        {"no key yet", unkeyed.get(), Call::Encrypt, record(16, 64, qop128), {}, 0, AlgMinor(263)},
        {"key of 15 bytes", unkeyed.get(), Call::Initialize, {}, qop128, 15, AlgMinor(266)},
        {"key size 100", unkeyed.get(), Call::Initialize, {}, withQop(100, 4, 4), 32, AlgMinor(267)},
        {"key shorter than its size", unkeyed.get(), Call::Initialize, {}, withQop(256, 4, 4), 24, AlgMinor(268)},
        {"blowfish qop for AES", unkeyed.get(), Call::Initialize, {},
         cipherQop(ALG_CIPHER_BF, 128, ALG_MODE_CBC, 0), 16, AlgMinor(264)},
        {"data under another key size", keyed.get(), Call::Encrypt, record(16, 64, withQop(256, 2, 4)), {}, 0,
         AlgMinor(275)},
        {"data with key size 0", keyed.get(), Call::Encrypt, record(16, 64, withQop(0, 2, 4)), {}, 0, AlgMinor(267)},
        {"mode 9", keyed.get(), Call::Encrypt, record(16, 64, withQop(128, 9, 0)), {}, 0, AlgMinor(273)},
        {"output shorter than input", keyed.get(), Call::Encrypt, record(16, 15, withQop(128, 7, 0)), {}, 0,
         AlgMinor(265)},
        {"output without room for padding", keyed.get(), Call::Encrypt, record(16, 31, qop128), {}, 0, AlgMinor(274)},
        {"cbc output without room for padding", keyed.get(), Call::Encrypt, record(32, 47, withQop(128, 1, 0)), {},
         0, AlgMinor(274)},
        {"padded ciphertext not whole blocks", keyed.get(), Call::Decrypt, record(17, 64, qop128), {}, 0,
         AlgMinor(276)},
        {"padded ciphertext empty", keyed.get(), Call::Decrypt, record(0, 64, qop128), {}, 0, AlgMinor(274)},
        {"plaintext buffer too small", keyed.get(), Call::Decrypt, shortPlain(record(16, 64, withQop(128, 7, 0))), {},
         0, AlgMinor(274)},
        {"plaintext buffer just right", keyed.get(), Call::Decrypt, record(16, 64, withQop(128, 7, 0)), {}, 0,
         ALG_S_SUCCESS},
    };
    // Rows are taken by non-const reference because the calls receive pointers to c.r and
    // c.keyQop.
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        uint32_t status = 0;
        int result = 0;
        switch (c.call) {
            case Call::Initialize:
                result = AlgCIPHER_InitializeContext(c.ctx, &c.keyQop, key.data(), c.keyLength, &status);
                break;
            case Call::Encrypt: result = AlgCIPHER_EncryptIV(c.ctx, &c.r, &status); break;
            case Call::Decrypt: result = AlgCIPHER_DecryptIV(c.ctx, &c.r, &status); break;
        }
        // Only rows expecting ALG_S_SUCCESS return 1. Among the rows, 24 bytes for a 256-bit size
        // gives 268 and 15 bytes gives 266. Encrypting 16 bytes into 31 gives 274, as does 32 into
        // 47 under CBC, so padding needs a whole extra block.
        EXPECT_EQ(result, c.status == ALG_S_SUCCESS ? 1 : 0);
        EXPECT_EQ(status, c.status) << std::hex << status;
    }

    // Missing pieces of a data call are caught before the cipher is reached.
    struct Missing {
        const char* name;
        std::function<void(AlgCipherIV&)> spoil;
    } missing[] = {
        {"IV length 0", [](AlgCipherIV& r) { r.IVLength = 0; }},
        {"no IV", [](AlgCipherIV& r) { r.IVData = nullptr; }},
        {"no plaintext", [](AlgCipherIV& r) { r.PlainData = nullptr; }},
        {"no ciphertext", [](AlgCipherIV& r) { r.CipherData = nullptr; }},
    };
    // Each spoil changes one field of a fresh record. Both directions must stop with 204 before
    // reaching AES, which would otherwise report its own status.
    for (const Missing& m : missing) {
        SCOPED_TRACE(m.name);
        AlgCipherIV r = record(16, 64, qop128);
        m.spoil(r);
        uint32_t status = 0;
        EXPECT_EQ(AlgCIPHER_EncryptIV(keyed.get(), &r, &status), 0);
        EXPECT_EQ(status, AlgMinor(204));
        EXPECT_EQ(AlgCIPHER_DecryptIV(keyed.get(), &r, &status), 0);
        EXPECT_EQ(status, AlgMinor(204));
    }
    uint32_t status = 0;
    // A null record, a null data record and a null context each give 204 and a return of 0.
    EXPECT_EQ(AlgCIPHER_ReturnEncryptedLengthIV(keyed.get(), nullptr, &status), 0);
    EXPECT_EQ(status, AlgMinor(204));
    EXPECT_EQ(AlgCIPHER_Encrypt(keyed.get(), nullptr, &status), 0);
    EXPECT_EQ(status, AlgMinor(204));
    EXPECT_EQ(AlgINIT_FreeContext(nullptr, &status), 0);
    EXPECT_EQ(status, AlgMinor(204));
}

TEST_F(AlgFrontTest, StatusTextsMatchTheWholeCode) {
    struct Case {
        uint32_t code;
        const char* text;
    } cases[] = {
        {0x240000c8, "This algorithm function call was successful."},
        {0x24000129, "Failed to acquire lock to initialize the ALG Library."},
        {0xe40000c9, "ALG library has not been initialized"},
        {0xe4000165, "Algorithm is not found."},
        {0xe400014f, "A NULL  ALG JWT context was passed as a parameter."},
        {0xe4000136, "Digital signature generation failed. "},
        {0xa40000c8, "?"},  // 200 with the warning severity
        {0x240000c9, "?"},  // 201 with the success severity
        {0xe40000ef, "?"},  // 239 has no text
        {0xe4000118, "?"},  // 280 has no text
        {0xe4000166, "?"},
        {0, "?"},
    };
    // The whole 32-bit code is matched. The same minor value under another severity, or a value
    // with no text, gives "?".
    for (const Case& c : cases) EXPECT_STREQ(algerrtostr(c.code), c.text) << std::hex << c.code;
}

TEST_F(AlgFrontTest, CipherSuitesInOfferOrder) {
    uint32_t count = 0;
    AlgCipherSuites* suites = nullptr;
    uint32_t status = 0;
    // The suites come back as an allocated array, which is released with std::free below.
    ASSERT_EQ(AlgGetCipherSuites(&count, &suites, &status), 1);
    ASSERT_EQ(count, 15u);
    const uint32_t expected[15][4] = {
        {16, 2, 19, 1},   {16, 2, 19, 3},   {16, 2, 19, 4},   {16, 2, 19, 2},
        {16, 2, 19, 5},   {16, 2, 19, 6},   {16, 2, 19, 7},   {16, 2, 20, 4},
        {16, 2, 21, 128}, {16, 2, 21, 192}, {16, 2, 21, 256}, {17, 4, 0xFFFFFFFF, 0xFFFFFFFF},
        {17, 6, 0xFFFFFFFF, 0xFFFFFFFF},    {17, 7, 0xFFFFFFFF, 0xFFFFFFFF},    {18, 5, 22, 2048},
    };
    for (uint32_t i = 0; i < count; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(suites[i].AlgorithmType, expected[i][0]);
        EXPECT_EQ(suites[i].AlgorithmValue, expected[i][1]);
        EXPECT_EQ(suites[i].PropertyType, expected[i][2]);
        EXPECT_EQ(suites[i].PropertyValue, expected[i][3]);
    }
    std::free(suites);
    // A null count pointer is refused with 204.
    EXPECT_EQ(AlgGetCipherSuites(nullptr, &suites, &status), 0);
    EXPECT_EQ(status, AlgMinor(204));
}

TEST_F(AlgFrontTest, RandomBytes) {
    std::vector<uint8_t> a(32, 0), b(32, 0);
    uint32_t status = 0;
    ASSERT_EQ(AlgPRNG_Generate(a.data(), 32, &status), 1);
    ASSERT_EQ(AlgPRNG_Generate(b.data(), 32, &status), 1);
    // Two draws of 32 bytes must differ, and neither may be all zero.
    EXPECT_NE(a, b);
    EXPECT_NE(a, std::vector<uint8_t>(32, 0));
    EXPECT_EQ(AlgPRNG_Generate(nullptr, 4, &status), 0);
    EXPECT_EQ(status, AlgMinor(204));
}

// A probe that always reports the generator as not ready.
bool neverReady() { return false; }

TEST_F(AlgFrontTest, SeedingFallbackNeverClaimsASeededGenerator) {
    // With the failing probe, seeding returns 0, generation fails with 207, and DH allocation with
    // 213. The probe is reset to nullptr before the end, so later tests run with a working
    // generator.
    algSetGeneratorProbeForTest(neverReady);
    EXPECT_EQ(AlgSeedPRNG(), 0);
    uint32_t status = 0;
    unsigned char byte = 0;
    EXPECT_EQ(AlgPRNG_Generate(&byte, 1, &status), 0);
    EXPECT_EQ(status, AlgMinor(207));
    EXPECT_EQ(AlgDH_Allocate(2048, &status), nullptr);
    EXPECT_EQ(status, AlgMinor(213));
    algSetGeneratorProbeForTest(nullptr);
    EXPECT_EQ(AlgSeedPRNG(), 1);
    EXPECT_EQ(AlgPRNG_Generate(&byte, 1, &status), 1);
}

TEST_F(AlgFrontTest, LockRoutineIgnoresLockNumbersOutOfRange) {
    // Lock numbers 41 and -1 must be ignored: locking or unlocking them neither blocks nor fails.
    // 40 is a real lock.
    AlgLockCallback(ALG_CRYPTO_LOCK, 41, __FILE__, __LINE__);
    AlgLockCallback(ALG_CRYPTO_UNLOCK, 41, __FILE__, __LINE__);
    AlgLockCallback(ALG_CRYPTO_LOCK, -1, __FILE__, __LINE__);
    AlgLockCallback(ALG_CRYPTO_LOCK, 40, __FILE__, __LINE__);
    // Held by this thread: another thread must wait for the unlock.
    std::atomic<bool> acquired{false};
    // The other thread tries lock 40 while this thread holds it. acquired stays false until the
    // unlock at the end, then becomes true once the thread is joined.
    std::thread other([&] {
        AlgLockCallback(ALG_CRYPTO_LOCK, 40, __FILE__, __LINE__);
        acquired = true;
        AlgLockCallback(ALG_CRYPTO_UNLOCK, 40, __FILE__, __LINE__);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(acquired);
    AlgLockCallback(ALG_CRYPTO_UNLOCK, 40, __FILE__, __LINE__);
    other.join();
    EXPECT_TRUE(acquired);
    // The thread-id callback must give a nonzero id.
    EXPECT_NE(AlgThreadIdCallback(), 0u);
}

}  // namespace
