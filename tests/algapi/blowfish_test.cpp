// Blowfish through the algorithm layer, against ciphertexts made independently with the
// OpenSSL command line, plus its key-length and length rules.
#include "alg_test_support.h"

using namespace algtest;

namespace {

// Every test runs after initLayer. The 16-byte key is the length KeyMustBeSixteenBytes shows is
// needed, and the IV is one 8-byte block.
class BlowfishTest : public ::testing::Test {
protected:
    void SetUp() override { initLayer(); }
    const std::vector<uint8_t> key = fromHex("0123456789abcdeffedcba9876543210");
    const std::vector<uint8_t> iv = fromHex("0102030405060708");
};

TEST_F(BlowfishTest, MatchesIndependentEncryption) {
    // Made once with `openssl enc -<mode> -provider legacy -provider default -nopad
    // -K 0123456789abcdeffedcba9876543210 -iv 0102030405060708` over bytes 40 41 42 ...;
    // the padded cases over the input followed by its pad-count block (8 - n mod 8 bytes).
    struct Case {
        const char* name;
        uint32_t mode;
        uint32_t padding;
        size_t n;
        const char* cipher;
    } cases[] = {
        {"cbc padded 20", ALG_MODE_CBC, ALG_PAD_COUNT, 20, "98508bffabdef9cf986ff2ddea11f716e2720a2794259421"},
        {"cfb padded 20", ALG_MODE_CFB, ALG_PAD_COUNT, 20, "5e72379b01111a7beecb63bcbaaaed53a45923f9220240d7"},
        {"ofb padded 20", ALG_MODE_OFB, ALG_PAD_COUNT, 20, "5e72379b01111a7b8ad188523dead4f6880b36d5c36186e2"},
        {"cbc unpadded 16", ALG_MODE_CBC, ALG_PAD_NONE, 16, "98508bffabdef9cf986ff2ddea11f716"},
        {"ofb unpadded 13", ALG_MODE_OFB, ALG_PAD_NONE, 13, "5e72379b01111a7b8ad188523d"},
    };
    // Each case gets a new keyed context and makes a round trip: encrypt n bytes into a 40-byte
    // buffer, compare with the recorded hex, then decrypt with the same IV and compare with the
    // input. With padding, 20 bytes grow to 24, since 20 mod 8 = 4 and 4 pad bytes follow.
    // Unpadded OFB keeps 13 bytes as 13.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const AlgQOP qop = cipherQop(ALG_CIPHER_BF, 128, c.mode, c.padding);
        CtxPtr ctx = keyedCipher(qop, key);
        std::vector<uint8_t> plain = message(c.n);
        std::vector<uint8_t> cipher(40);
        AlgCipherIV r{plain.data(), static_cast<uint32_t>(c.n), static_cast<uint32_t>(c.n), cipher.data(), 0, 40, qop,
                      const_cast<uint8_t*>(iv.data()), 8, nullptr, 0};
        uint32_t status = 0;
        ASSERT_EQ(AlgCIPHER_EncryptIV(ctx.get(), &r, &status), 1) << std::hex << status;
        // Trimming to the reported length also makes the decrypt call below see exactly the
        // ciphertext.
        cipher.resize(r.CipherDataLen);
        EXPECT_EQ(toHex(cipher), c.cipher);

        std::vector<uint8_t> back(40);
        AlgCipherIV d{back.data(), 0, 40, cipher.data(), static_cast<uint32_t>(cipher.size()),
                      static_cast<uint32_t>(cipher.size()), qop, const_cast<uint8_t*>(iv.data()), 8, nullptr, 0};
        ASSERT_EQ(AlgCIPHER_DecryptIV(ctx.get(), &d, &status), 1) << std::hex << status;
        back.resize(d.PlainDataLen);
        EXPECT_EQ(toHex(back), toHex(plain));
    }
}

TEST_F(BlowfishTest, EcbTurnsExactlyOneBlock) {
    // `openssl enc -bf-ecb -provider legacy -provider default -nopad -K 0123...3210` of 40..47.
    const AlgQOP qop = cipherQop(ALG_CIPHER_BF, 128, ALG_MODE_ECB, ALG_PAD_NONE);
    CtxPtr ctx = keyedCipher(qop, key);
    std::vector<uint8_t> plain = message(12);
    // The 0xee fill shows how far the call writes. Only the first 8 of the 12 input bytes are
    // turned, so bytes 8 to 15 stay 0xee and the last four input bytes are ignored.
    std::vector<uint8_t> cipher(16, 0xee);
    AlgCipherIV r{plain.data(), 12, 12, cipher.data(), 77, 16, qop, const_cast<uint8_t*>(iv.data()), 8, nullptr, 0};
    uint32_t status = 0;
    ASSERT_EQ(AlgCIPHER_EncryptIV(ctx.get(), &r, &status), 1);
    EXPECT_EQ(toHex(cipher), "b9d6e6882c7da99feeeeeeeeeeeeeeee");
    EXPECT_EQ(r.CipherDataLen, 77u);  // left as the caller set it

    std::vector<uint8_t> back(8);
    // PlainDataLen is preset to 5 to show that decryption writes all 8 bytes but leaves the length
    // field as the caller set it.
    AlgCipherIV d{back.data(), 5, 8, cipher.data(), 8, 8, qop, const_cast<uint8_t*>(iv.data()), 8, nullptr, 0};
    ASSERT_EQ(AlgCIPHER_DecryptIV(ctx.get(), &d, &status), 1);
    EXPECT_EQ(toHex(back), toHex(message(8)));
    EXPECT_EQ(d.PlainDataLen, 5u);

    // Fewer than 8 bytes is not a block.
    r.PlainDataLen = 7;
    // This is the same record with only PlainDataLen lowered, so the refusal comes from the length
    // alone. It gets the status LengthRules expects for "ecb 7".
    EXPECT_EQ(AlgCIPHER_EncryptIV(ctx.get(), &r, &status), 0);
    EXPECT_EQ(status, AlgMinor(247));
}

TEST_F(BlowfishTest, FormWithoutIvUsesEightZeroBytes) {
    const AlgQOP qop = cipherQop(ALG_CIPHER_BF, 128, ALG_MODE_CBC, ALG_PAD_COUNT);
    CtxPtr ctx = keyedCipher(qop, key);
    std::vector<uint8_t> plain = message(21);
    std::vector<uint8_t> withIv(24), withoutIv(24);
    std::vector<uint8_t> zeros(8, 0);
    // An explicit all-zero IV and AlgCipher, which has no IV field, must give the same 24 bytes,
    // which is 21 padded to the next multiple of 8. Null status pointers are passed, and both
    // calls still return 1.
    AlgCipherIV r{plain.data(), 21, 21, withIv.data(), 0, 24, qop, zeros.data(), 8, nullptr, 0};
    ASSERT_EQ(AlgCIPHER_EncryptIV(ctx.get(), &r, nullptr), 1);
    AlgCipher z{plain.data(), 21, 21, withoutIv.data(), 0, 24, qop};
    ASSERT_EQ(AlgCIPHER_Encrypt(ctx.get(), &z, nullptr), 1);
    EXPECT_EQ(z.CipherDataLen, 24u);
    EXPECT_EQ(toHex(withoutIv), toHex(withIv));
}

TEST_F(BlowfishTest, KeyMustBeSixteenBytes) {
    const AlgQOP qop = cipherQop(ALG_CIPHER_BF, 128, ALG_MODE_CBC, ALG_PAD_COUNT);
    CtxPtr ctx = makeContext(qop);
    const std::vector<uint8_t> longKey(17, 1);
    // The same 17-byte buffer serves every length, so only the length passed decides. Lengths 15,
    // 17 and 0 all fail with AlgMinor(252).
    for (uint32_t length : {15u, 17u, 0u}) {
        uint32_t status = 0;
        EXPECT_EQ(AlgCIPHER_InitializeContext(ctx.get(), &qop, longKey.data(), length, &status), 0);
        EXPECT_EQ(status, AlgMinor(252)) << length;
    }
    // Without a key, data calls report an uninitialised context.
    AlgCipherIV r{};
    r.QOP = qop;
    uint32_t status = 0;
    // r is otherwise zeroed. The failed initialisations above leave ctx without a key, so this
    // call reports AlgMinor(243) instead of a length.
    EXPECT_EQ(AlgCIPHER_ReturnEncryptedLengthIV(ctx.get(), &r, &status), 0);
    EXPECT_EQ(status, AlgMinor(243));
}

TEST_F(BlowfishTest, LengthRules) {
    struct Case {
        const char* name;
        uint32_t mode;
        uint32_t padding;
        bool maxInput;
        uint32_t in;
        uint32_t status;
        uint32_t out;
    } cases[] = {
        {"cbc padded 8", ALG_MODE_CBC, ALG_PAD_COUNT, false, 8, ALG_S_SUCCESS, 16},
        {"ofb padded 3", ALG_MODE_OFB, ALG_PAD_COUNT, false, 3, ALG_S_SUCCESS, 8},
        {"cbc unpadded 12", ALG_MODE_CBC, ALG_PAD_NONE, false, 12, AlgMinor(247), 0},
        {"cfb unpadded 12", ALG_MODE_CFB, ALG_PAD_NONE, false, 12, ALG_S_SUCCESS, 12},
        {"cfb padding 1", ALG_MODE_CFB, 1, false, 12, AlgMinor(248), 0},
        {"ecb 9", ALG_MODE_ECB, ALG_PAD_NONE, false, 9, ALG_S_SUCCESS, 8},
        {"ecb 7", ALG_MODE_ECB, ALG_PAD_NONE, false, 7, AlgMinor(247), 0},
        {"gcm", ALG_MODE_GCM, ALG_PAD_NONE, false, 7, AlgMinor(249), 0},
        {"max cbc padded 20", ALG_MODE_CBC, ALG_PAD_COUNT, true, 20, ALG_S_SUCCESS, 8},
        {"max cbc unpadded 20", ALG_MODE_CBC, ALG_PAD_NONE, true, 20, ALG_S_SUCCESS, 16},
        {"max cbc 7", ALG_MODE_CBC, ALG_PAD_NONE, true, 7, AlgMinor(247), 0},
        {"max ofb padded 20", ALG_MODE_OFB, ALG_PAD_COUNT, true, 20, ALG_S_SUCCESS, 15},
        {"max ecb", ALG_MODE_ECB, ALG_PAD_NONE, true, 20, AlgMinor(249), 0},
    };
    // One context keyed for padded CBC serves every case, while the QOP in each record picks the
    // mode and padding, as the differing results show. For example, padded CBC 8 gives 16 (a whole
    // pad block after one block), ECB 9 gives 8 (one block), and unpadded CFB keeps 12 as 12,
    // while unpadded CBC 12 is refused.
    CtxPtr ctx = keyedCipher(cipherQop(ALG_CIPHER_BF, 128, ALG_MODE_CBC, ALG_PAD_COUNT), key);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AlgCipherIV r{};
        r.QOP = cipherQop(ALG_CIPHER_BF, 128, c.mode, c.padding);
        uint32_t status = 0;
        // maxInput cases put a ciphertext length in CipherDataLen and read the largest plaintext
        // from PlainDataLen. The other cases go the opposite way.
        if (c.maxInput) {
            r.CipherDataLen = c.in;
            AlgCIPHER_GetMaxInputLengthIV(ctx.get(), &r, &status);
            EXPECT_EQ(r.PlainDataLen, c.out);
        } else {
            r.PlainDataLen = c.in;
            AlgCIPHER_ReturnEncryptedLengthIV(ctx.get(), &r, &status);
            // On failure only the status is checked, not the output length.
            if (c.status == ALG_S_SUCCESS) {
                EXPECT_EQ(r.CipherDataLen, c.out);
            }
        }
        EXPECT_EQ(status, c.status) << std::hex << status;
    }
}

TEST_F(BlowfishTest, PadChecksOnDecryption) {
    // A padded message whose pad block is replaced by one chosen block (OFB is a XOR stream).
    const AlgQOP plainQop = cipherQop(ALG_CIPHER_BF, 128, ALG_MODE_OFB, ALG_PAD_NONE);
    const AlgQOP padQop = cipherQop(ALG_CIPHER_BF, 128, ALG_MODE_OFB, ALG_PAD_COUNT);
    CtxPtr ctx = keyedCipher(padQop, key);
    struct Case {
        const char* name;
        const char* lastBlock;
        uint32_t capacity;
        uint32_t cipherLength;
        uint32_t status;
        uint32_t plainLength;
    } cases[] = {
        {"count 2", "0001020304050202", 16, 16, ALG_S_SUCCESS, 14},
        {"count 9", "0909090909090909", 16, 16, AlgMinor(254), 0},
        {"bytes differ", "0001020304050102", 16, 16, AlgMinor(255), 0},
        {"output too small", "0001020304050202", 13, 16, AlgMinor(250), 0},
        {"not whole blocks", "0001020304050202", 16, 15, AlgMinor(251), 0},
    };
    // For example, "count 2" ends 02 02, so 2 bytes are dropped and 16 - 2 = 14 plain bytes
    // remain. The failing cases are: a count of 9, which exceeds the 8-byte block; "bytes differ",
    // which ends 01 02 so the byte before the count is not 2; a capacity of 13, below 14; and 15
    // input bytes, which are not whole blocks.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> plain = message(8);
        const std::vector<uint8_t> last = fromHex(c.lastBlock);
        plain.insert(plain.end(), last.begin(), last.end());
        std::vector<uint8_t> cipher(16);
        AlgCipherIV e{plain.data(), 16, 16, cipher.data(), 0, 16, plainQop, const_cast<uint8_t*>(iv.data()), 8,
                      nullptr, 0};
        ASSERT_EQ(AlgCIPHER_EncryptIV(ctx.get(), &e, nullptr), 1);
        std::vector<uint8_t> back(16);
        AlgCipherIV d{back.data(), 0, c.capacity, cipher.data(), c.cipherLength, 16, padQop,
                      const_cast<uint8_t*>(iv.data()), 8, nullptr, 0};
        uint32_t status = 0;
        // The return value is ignored here, and the status alone decides each case.
        AlgCIPHER_DecryptIV(ctx.get(), &d, &status);
        EXPECT_EQ(status, c.status) << std::hex << status;
        if (c.status == ALG_S_SUCCESS) {
            // Only the first c.plainLength bytes of the original input count, since the pad bytes
            // are stripped.
            EXPECT_EQ(toHex(back.data(), d.PlainDataLen), toHex(plain.data(), c.plainLength));
        }
    }
}

}  // namespace
