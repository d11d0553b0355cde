// AES through the algorithm layer: known answers for every mode, pad-count padding and IV
// derivation against independently computed ciphertexts, the AEAD modes, and a keyed
// context reused across modes, directions and keys.
#include <openssl/evp.h>

#include <atomic>
#include <thread>

#include "alg_test_support.h"

using namespace algtest;

namespace {

// NIST SP 800-38A, appendix F: the four-block plaintext shared by every mode.
const std::string kNistPlain =
    "6bc1bee22e409f96e93d7e117393172a ae2d8a571e03ac9c9eb76fac45af8e51"
    "30c81c46a35ce411e5fbc1191a0a52ef f69f2445df4f9b17ad2b417be66c3710";
// IV for the CBC, CFB and OFB vectors. ECB is given it too, and its expected values are those that
// depend on no IV.
const std::string kNistIV = "000102030405060708090a0b0c0d0e0f";
// The initial counter block, used only by the CTR vectors.
const std::string kNistCounter = "f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff";
const std::string kKey128 = "2b7e151628aed2a6abf7158809cf4f3c";
const std::string kKey192 = "8e73b0f7da0e6452c810f32b809079e562f8ead2522c6b7b";
const std::string kKey256 = "603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4";

// The expected cipher text goes through fromHex and then toHex before comparison, so it is
// compared in toHex's form rather than as written.
struct NistCase {
    const char* name;
    uint32_t bits;
    uint32_t mode;
    std::string key;
    std::string iv;
    std::string cipher;
};

class AesTest : public ::testing::Test {
protected:
    // The algorithm layer is initialised before every test.
    void SetUp() override { initLayer(); }
};

// The appended zero keeps data() usable for empty input, but the lengths passed exclude it. The
// default output room of input plus 32 bytes covers one added pad block. Failure returns an empty
// vector, so comparisons show it.
std::vector<uint8_t> encrypt(AlgCtx* ctx, const AlgQOP& qop, const std::vector<uint8_t>& plain,
                             const std::vector<uint8_t>& iv, uint32_t* status, size_t capacity = 0) {
    std::vector<uint8_t> in = plain;
    in.push_back(0);  // never a null pointer, even for empty input
    std::vector<uint8_t> out(capacity != 0 ? capacity : plain.size() + 32);
    // In each request the plaintext side comes first and the cipher-text side second. The output
    // length starts at 0 and is filled in by the call.
    AlgCipherIV r{in.data(), static_cast<uint32_t>(plain.size()), static_cast<uint32_t>(plain.size()),
                  out.data(), 0, static_cast<uint32_t>(out.size()), qop,
                  const_cast<uint8_t*>(iv.data()), static_cast<uint32_t>(iv.size()), nullptr, 0};
    if (AlgCIPHER_EncryptIV(ctx, &r, status) != 1) return {};
    out.resize(r.CipherDataLen);
    // Frees a tag the layer may have allocated; for modes without one the field is still null and
    // free does nothing.
    std::free(r.AuthTag);
    return out;
}

// The output vector has one extra byte so its pointer is never null, even at capacity 0, but only
// capacity is passed as room.
std::vector<uint8_t> decrypt(AlgCtx* ctx, const AlgQOP& qop, const std::vector<uint8_t>& cipher,
                             const std::vector<uint8_t>& iv, uint32_t* status, size_t capacity) {
    std::vector<uint8_t> in = cipher;
    in.push_back(0);
    std::vector<uint8_t> out(capacity + 1);
    AlgCipherIV r{out.data(), 0, static_cast<uint32_t>(capacity), in.data(), static_cast<uint32_t>(cipher.size()),
                  static_cast<uint32_t>(cipher.size()), qop, const_cast<uint8_t*>(iv.data()),
                  static_cast<uint32_t>(iv.size()), nullptr, 0};
    // A two-byte marker on failure. It cannot equal an empty plaintext, so a failed decryption of
    // empty input is still caught.
    if (AlgCIPHER_DecryptIV(ctx, &r, status) != 1) return {0xde, 0xad};
    out.resize(r.PlainDataLen);
    return out;
}

TEST_F(AesTest, NistVectorsForEveryModeAndKeySize) {
    // CBC and ECB add the standard padding block after the four NIST blocks; its value was
    // made once with `openssl enc -aes-<bits>-<mode> -K <key> [-iv <iv>]` over the same input.
    const NistCase cases[] = {
        {"ecb128", 128, ALG_MODE_ECB, kKey128, kNistIV,
         "3ad77bb40d7a3660a89ecaf32466ef97f5d3d58503b9699de785895a96fdbaaf"
         "43b1cd7f598ece23881b00e3ed0306887b0c785e27e8ad3f8223207104725dd4 a254be88e037ddd9d79fb6411c3f9df8"},
        {"cbc128", 128, ALG_MODE_CBC, kKey128, kNistIV,
         "7649abac8119b246cee98e9b12e9197d5086cb9b507219ee95db113a917678b2"
         "73bed6b8e3c1743b7116e69e222295163ff1caa1681fac09120eca307586e1a7 8cb82807230e1321d3fae00d18cc2012"},
        {"cfb128", 128, ALG_MODE_CFB, kKey128, kNistIV,
         "3b3fd92eb72dad20333449f8e83cfb4ac8a64537a0b3a93fcde3cdad9f1ce58b"
         "26751f67a3cbb140b1808cf187a4f4dfc04b05357c5d1c0eeac4c66f9ff7f2e6"},
        {"ofb128", 128, ALG_MODE_OFB, kKey128, kNistIV,
         "3b3fd92eb72dad20333449f8e83cfb4a7789508d16918f03f53c52dac54ed825"
         "9740051e9c5fecf64344f7a82260edcc304c6528f659c77866a510d9c1d6ae5e"},
        {"ctr128", 128, ALG_MODE_CTR, kKey128, kNistCounter,
         "874d6191b620e3261bef6864990db6ce9806f66b7970fdff8617187bb9fffdff"
         "5ae4df3edbd5d35e5b4f09020db03eab1e031dda2fbe03d1792170a0f3009cee"},
        {"ecb192", 192, ALG_MODE_ECB, kKey192, kNistIV,
         "bd334f1d6e45f25ff712a214571fa5cc974104846d0ad3ad7734ecb3ecee4eef"
         "ef7afd2270e2e60adce0ba2face6444e9a4b41ba738d6c72fb16691603c18e0e daa0af074bd8083c8a32d4fc563c55cc"},
        {"cbc192", 192, ALG_MODE_CBC, kKey192, kNistIV,
         "4f021db243bc633d7178183a9fa071e8b4d9ada9ad7dedf4e5e738763f69145a"
         "571b242012fb7ae07fa9baac3df102e008b0e27988598881d920a9e64f5615cd 612ccd79224b350935d45dd6a98f8176"},
        {"cfb192", 192, ALG_MODE_CFB, kKey192, kNistIV,
         "cdc80d6fddf18cab34c25909c99a417467ce7f7f81173621961a2b70171d3d7a"
         "2e1e8a1dd59b88b1c8e60fed1efac4c9c05f9f9ca9834fa042ae8fba584b09ff"},
        {"ofb192", 192, ALG_MODE_OFB, kKey192, kNistIV,
         "cdc80d6fddf18cab34c25909c99a4174fcc28b8d4c63837c09e81700c1100401"
         "8d9a9aeac0f6596f559c6d4daf59a5f26d9f200857ca6c3e9cac524bd9acc92a"},
        {"ctr192", 192, ALG_MODE_CTR, kKey192, kNistCounter,
         "1abc932417521ca24f2b0459fe7e6e0b090339ec0aa6faefd5ccc2c6f4ce8e94"
         "1e36b26bd1ebc670d1bd1d665620abf74f78a7f6d29809585a97daec58c6b050"},
        {"ecb256", 256, ALG_MODE_ECB, kKey256, kNistIV,
         "f3eed1bdb5d2a03c064b5a7e3db181f8591ccb10d410ed26dc5ba74a31362870"
         "b6ed21b99ca6f4f9f153e7b1beafed1d23304b7a39f9f3ff067d8d8f9e24ecc7 4c45dfb3b3b484ec35b0512dc8c1c4d6"},
        {"cbc256", 256, ALG_MODE_CBC, kKey256, kNistIV,
         "f58c4c04d6e5f1ba779eabfb5f7bfbd69cfc4e967edb808d679f777bc6702c7d"
         "39f23369a9d9bacfa530e26304231461b2eb05e2c39be9fcda6c19078c6a9d1b 3f461796d6b0d6b2e0c2a72b4d80e644"},
        {"cfb256", 256, ALG_MODE_CFB, kKey256, kNistIV,
         "dc7e84bfda79164b7ecd8486985d386039ffed143b28b1c832113c6331e5407b"
         "df10132415e54b92a13ed0a8267ae2f975a385741ab9cef82031623d55b1e471"},
        {"ofb256", 256, ALG_MODE_OFB, kKey256, kNistIV,
         "dc7e84bfda79164b7ecd8486985d38604febdc6740d20b3ac88f6ad82a4fb08d"
         "71ab47a086e86eedf39d1c5bba97c4080126141d67f37be8538f5a8be740e484"},
        {"ctr256", 256, ALG_MODE_CTR, kKey256, kNistCounter,
         "601ec313775789a5b7a7f504bbf3d228f443e3ca4d62b59aca84e990cacaf5c5"
         "2b0930daa23de94ce87017ba2d84988ddfc9c58db67aada613c2dd08457941a6"},
    };
    const std::vector<uint8_t> plain = fromHex(kNistPlain);
    for (const NistCase& c : cases) {
        SCOPED_TRACE(c.name);
        // No padding is asked for, yet the ECB and CBC results carry the extra block described
        // above, so those modes pad regardless.
        const AlgQOP qop = cipherQop(ALG_CIPHER_AES, c.bits, c.mode, ALG_PAD_NONE);
        CtxPtr ctx = keyedCipher(qop, fromHex(c.key));
        uint32_t status = 0;
        const std::vector<uint8_t> cipher = encrypt(ctx.get(), qop, plain, fromHex(c.iv), &status);
        EXPECT_EQ(toHex(cipher), toHex(fromHex(c.cipher))) << std::hex << status;
        EXPECT_EQ(status, ALG_S_SUCCESS);
        // Decrypts with exactly the cipher text's size as room.
        EXPECT_EQ(toHex(decrypt(ctx.get(), qop, cipher, fromHex(c.iv), &status, cipher.size())), toHex(plain))
            << std::hex << status;
    }
}

// Pad count adds count bytes each holding the count, at least 1 and at most 16. For example, 40
// bytes get 8 bytes of 0x08 to make 48, and 16 bytes get a whole block of 0x10 to make 32.
TEST_F(AesTest, PadCountPaddingMatchesIndependentEncryption) {
    // Expected values made once with `openssl enc -aes-128-<mode> -nopad -K 000102..0f
    // -iv f0e0d0c0b0a090807060504030201000` over the input followed by its pad-count block.
    struct Case {
        const char* name;
        uint32_t mode;
        size_t n;
        const char* cipher;
    } cases[] = {
        {"ofb empty: one block of 16s", ALG_MODE_OFB, 0, "6712ec8b61d62d36b2e08de5d455003a"},
        {"ofb 15 bytes", ALG_MODE_OFB, 15, "3743bed835837b61eab9d7be88085e2b"},
        {"ofb one full block", ALG_MODE_OFB, 16, "3743bed835837b61eab9d7be88085e65bc3938e6b1a0fb783230959ff3b8a518"},
        {"ofb 17 bytes", ALG_MODE_OFB, 17, "3743bed835837b61eab9d7be88085e65fc2627f9aebfe4672d2f8a80eca7ba07"},
        {"ofb 40 bytes", ALG_MODE_OFB, 40,
         "3743bed835837b61eab9d7be88085e65fc787aa5f5e5bd3f7a79dfd4bff5eb57cae9bf996c322f3809176a0ec22423e9"},
        {"cfb empty", ALG_MODE_CFB, 0, "6712ec8b61d62d36b2e08de5d455003a"},
        {"cfb 17 bytes", ALG_MODE_CFB, 17, "3743bed835837b61eab9d7be88085e659a658b1a41828a5c66283c5935de3d3e"},
    };
    const std::vector<uint8_t> key = fromHex("000102030405060708090a0b0c0d0e0f");
    const std::vector<uint8_t> iv = fromHex("f0e0d0c0b0a090807060504030201000");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const AlgQOP qop = cipherQop(ALG_CIPHER_AES, 128, c.mode, ALG_PAD_COUNT);
        CtxPtr ctx = keyedCipher(qop, key);
        uint32_t status = 0;
        const std::vector<uint8_t> cipher = encrypt(ctx.get(), qop, message(c.n), iv, &status);
        EXPECT_EQ(toHex(cipher), c.cipher);
        // The room is exactly the unpadded length, so the pad must be stripped before the output
        // is checked against it.
        EXPECT_EQ(toHex(decrypt(ctx.get(), qop, cipher, iv, &status, c.n)), toHex(message(c.n))) << std::hex << status;
    }
}

TEST_F(AesTest, WorkingIvFromShortAndLongIvs) {
    // The working IVs were worked out by hand from the derivation rule; the ciphertexts were
    // made once with `openssl enc -aes-128-<mode> -K 000102..0f -iv <working IV>`.
    struct Case {
        const char* name;
        uint32_t mode;
        std::vector<uint8_t> iv;
        const char* cipher;
    } cases[] = {
        // 20 bytes 10..23: bytes 16-19 are added onto bytes 0-3 (0x10+0x20 = 0x30, ...).
        {"20-byte iv", ALG_MODE_OFB, message(0), "76791e7c96b1988f058a65c84965ba4f29"},
        // 35 bytes a0, a7, ae, ...: two more whole blocks, then three bytes onto bytes 0-2.
        {"35-byte iv", ALG_MODE_CFB, message(0), "ab76a88cfe4acb7a9de259d8147724a3ba"},
    };
    // Fill the two IVs: 0x10 to 0x23 for the first, and (0xa0 + 7i) mod 256 for i from 0 to 34 for
    // the second.
    cases[0].iv.clear();
    for (int i = 0x10; i < 0x24; ++i) cases[0].iv.push_back(static_cast<uint8_t>(i));
    cases[1].iv.clear();
    for (int i = 0; i < 35; ++i) cases[1].iv.push_back(static_cast<uint8_t>((0xa0 + i * 7) % 256));

    uint8_t working[16];
    // Bytes 16 to 19 (0x20 to 0x23) are added to bytes 0 to 3. For example, 0x10 + 0x20 = 0x30 and
    // 0x13 + 0x23 = 0x36, and bytes 4 to 15 keep 0x14 to 0x1f.
    alg_INT_ComputeIV(cases[0].iv.data(), 20, working, 16);
    EXPECT_EQ(toHex(working, 16), "303234361415161718191a1b1c1d1e1f");
    // Byte 0 is 0xa0 + 0x10 + 0x80 = 0x130, kept modulo 256 as 0x30. Byte 3 gets only two terms,
    // 0xb5 + 0x25 = 0xda, because the 35-byte IV ends before index 35.
    alg_INT_ComputeIV(cases[1].iv.data(), 35, working, 16);
    EXPECT_EQ(toHex(working, 16), "30455adae8f60412202e3c4a58667482");

    const std::vector<uint8_t> key = fromHex("000102030405060708090a0b0c0d0e0f");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const AlgQOP qop = cipherQop(ALG_CIPHER_AES, 128, c.mode, ALG_PAD_NONE);
        CtxPtr ctx = keyedCipher(qop, key);
        uint32_t status = 0;
        // Seventeen bytes without padding give seventeen bytes of cipher text, which is 34 hex
        // digits.
        EXPECT_EQ(toHex(encrypt(ctx.get(), qop, message(17), c.iv, &status)), c.cipher);
    }
}

// The forms without an IV must give the same result as the IV forms given sixteen zero bytes.
TEST_F(AesTest, FormsWithoutIvUseAnAllZeroIv) {
    const std::vector<uint8_t> key = fromHex(kKey256);
    for (uint32_t mode : {ALG_MODE_CBC, ALG_MODE_CFB, ALG_MODE_ECB, ALG_MODE_OFB, ALG_MODE_CTR}) {
        SCOPED_TRACE(mode);
        // With pad count, 37 bytes grow to at most 48, so the 64-byte buffers are large enough.
        const AlgQOP qop = cipherQop(ALG_CIPHER_AES, 256, mode, ALG_PAD_COUNT);
        CtxPtr ctx = keyedCipher(qop, key);
        std::vector<uint8_t> plain = message(37);
        uint32_t status = 0;
        const std::vector<uint8_t> expected = encrypt(ctx.get(), qop, plain, std::vector<uint8_t>(16, 0), &status);

        std::vector<uint8_t> out(64);
        AlgCipher r{plain.data(), 37, 37, out.data(), 0, 64, qop};
        ASSERT_EQ(AlgCIPHER_Encrypt(ctx.get(), &r, &status), 1) << std::hex << status;
        out.resize(r.CipherDataLen);
        EXPECT_EQ(toHex(out), toHex(expected));

        std::vector<uint8_t> back(64);
        AlgCipher d{back.data(), 0, 64, out.data(), static_cast<uint32_t>(out.size()), 64, qop};
        ASSERT_EQ(AlgCIPHER_Decrypt(ctx.get(), &d, &status), 1) << std::hex << status;
        back.resize(d.PlainDataLen);
        EXPECT_EQ(toHex(back), toHex(plain));
    }
}

TEST_F(AesTest, PadBlockChecksOnDecryption) {
    // Pad blocks are made by encrypting a chosen last block without padding (OFB is a plain
    // XOR stream) and then decrypting with pad-count padding.
    const std::vector<uint8_t> key = fromHex(kKey128);
    const std::vector<uint8_t> iv = fromHex(kNistIV);
    const AlgQOP plainQop = cipherQop(ALG_CIPHER_AES, 128, ALG_MODE_OFB, ALG_PAD_NONE);
    const AlgQOP padQop = cipherQop(ALG_CIPHER_AES, 128, ALG_MODE_OFB, ALG_PAD_COUNT);
    // One context keyed for pad count also serves the unpadded encryptions, so the qop passed with
    // each call decides the padding.
    CtxPtr ctx = keyedCipher(padQop, key);
    struct Case {
        const char* name;
        std::string lastBlock;
        size_t capacity;
        uint32_t status;
        size_t plainLength;
    } cases[] = {
        {"count 0 keeps the whole block", "000102030405060708090a0b0c0d0e00", 32, ALG_S_SUCCESS, 32},
        {"count 16 is a block of padding", "10101010101010101010101010101010", 32, ALG_S_SUCCESS, 16},
        {"count 3", "000102030405060708090a0b0c030303", 32, ALG_S_SUCCESS, 29},
        {"count 17 is too large", "11111111111111111111111111111111", 32, AlgMinor(278), 0},
        {"pad bytes differ", "000102030405060708090a0b0c030203", 32, AlgMinor(279), 0},
        {"output one byte short of the data", "000102030405060708090a0b0c030303", 28, AlgMinor(274), 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> plain = message(16);
        const std::vector<uint8_t> last = fromHex(c.lastBlock);
        plain.insert(plain.end(), last.begin(), last.end());
        uint32_t status = 0;
        // Encrypting without padding gives exactly 32 bytes, so decryption sees the chosen last
        // block as its final plaintext block.
        const std::vector<uint8_t> cipher = encrypt(ctx.get(), plainQop, plain, iv, &status);
        ASSERT_EQ(cipher.size(), 32u);
        const std::vector<uint8_t> result = decrypt(ctx.get(), padQop, cipher, iv, &status, c.capacity);
        EXPECT_EQ(status, c.status) << std::hex << status;
        // On failure decrypt returns its marker, so the plaintext is checked only for the
        // successful cases.
        if (c.status == ALG_S_SUCCESS) {
            EXPECT_EQ(toHex(result), toHex(std::vector<uint8_t>(plain.begin(), plain.begin() + c.plainLength)));
        }
    }
}

TEST_F(AesTest, LengthCalculations) {
    struct Case {
        const char* name;
        uint32_t mode;
        uint32_t padding;
        bool maxInput;  // GetMaxInputLength instead of ReturnLength
        uint32_t in;
        uint32_t status;
        uint32_t out;
    } cases[] = {
        {"ofb pad 0 bytes", ALG_MODE_OFB, ALG_PAD_COUNT, false, 0, ALG_S_SUCCESS, 16},
        {"ofb pad 15 bytes", ALG_MODE_OFB, ALG_PAD_COUNT, false, 15, ALG_S_SUCCESS, 16},
        {"ofb pad 16 bytes", ALG_MODE_OFB, ALG_PAD_COUNT, false, 16, ALG_S_SUCCESS, 32},
        {"cfb no padding", ALG_MODE_CFB, ALG_PAD_NONE, false, 21, ALG_S_SUCCESS, 21},
        {"cfb unknown padding", ALG_MODE_CFB, 2, false, 21, AlgMinor(272), 0},
        {"cbc pads whatever the qop", ALG_MODE_CBC, ALG_PAD_NONE, false, 32, ALG_S_SUCCESS, 48},
        {"ecb", ALG_MODE_ECB, ALG_PAD_NONE, false, 1, ALG_S_SUCCESS, 16},
        {"gcm", ALG_MODE_GCM, ALG_PAD_NONE, false, 33, ALG_S_SUCCESS, 33},
        {"mode 8", 8, ALG_PAD_NONE, false, 1, AlgMinor(273), 0},
        {"mode 0", 0, ALG_PAD_NONE, false, 1, AlgMinor(273), 0},
        {"max ofb pad 32", ALG_MODE_OFB, ALG_PAD_COUNT, true, 32, ALG_S_SUCCESS, 31},
        {"max ofb pad 15", ALG_MODE_OFB, ALG_PAD_COUNT, true, 15, AlgMinor(271), 0},
        {"max cbc 40", ALG_MODE_CBC, ALG_PAD_NONE, true, 40, ALG_S_SUCCESS, 31},
        {"max cfb no padding", ALG_MODE_CFB, ALG_PAD_NONE, true, 7, ALG_S_SUCCESS, 7},
        {"max ctr", ALG_MODE_CTR, ALG_PAD_COUNT, true, 7, ALG_S_SUCCESS, 7},
        {"max ofb unknown padding", ALG_MODE_OFB, 1, true, 32, AlgMinor(272), 0},
    };
    const std::vector<uint8_t> key = fromHex(kKey128);
    // The context is keyed for OFB, but each query carries its own qop, so mode and padding come
    // from the request.
    CtxPtr ctx = keyedCipher(cipherQop(ALG_CIPHER_AES, 128, ALG_MODE_OFB, ALG_PAD_COUNT), key);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Worked cases for the table above. ReturnLength: OFB pad count rounds 15 up to 16 and 16
        // up to 32; CBC adds a block to 32 (48) even with no padding. MaxInput: 31 is the largest
        // input whose padded length fits in 32, and 40 also gives 31 because 32 bytes would pad to
        // 48. A room of 15 cannot hold even the 16-byte pad of empty input.
        AlgCipherIV r{};
        r.QOP = cipherQop(ALG_CIPHER_AES, 128, c.mode, c.padding);
        uint32_t status = 0;
        if (c.maxInput) {
            r.CipherDataLen = c.in;
            // Preset to 999 so the test can see that a failure resets it to 0.
            r.PlainDataLen = 999;
            AlgCIPHER_GetMaxInputLengthIV(ctx.get(), &r, &status);
            EXPECT_EQ(status, c.status) << std::hex << status;
            EXPECT_EQ(r.PlainDataLen, c.out);  // 0 after a failure
        } else {
            r.PlainDataLen = c.in;
            AlgCIPHER_ReturnEncryptedLengthIV(ctx.get(), &r, &status);
            EXPECT_EQ(status, c.status) << std::hex << status;
            if (c.status == ALG_S_SUCCESS) {
                EXPECT_EQ(r.CipherDataLen, c.out);
            }
        }
    }
}

// GCM or CCM in one go through EVP with fresh objects: the reference for the layer's
// reuse of its keyed contexts.
std::pair<std::vector<uint8_t>, std::vector<uint8_t>> referenceAead(uint32_t mode, uint32_t bits,
                                                                    const std::vector<uint8_t>& key,
                                                                    const std::vector<uint8_t>& iv16,
                                                                    const std::vector<uint8_t>& plain) {
    // Builds an independent result with fresh OpenSSL objects for each call. GCM uses all 16 IV
    // bytes; CCM uses the last 12.
    const std::string name = "AES-" + std::to_string(bits) + (mode == ALG_MODE_GCM ? "-GCM" : "-CCM");
    EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, name.c_str(), nullptr);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    const int ivLength = mode == ALG_MODE_GCM ? 16 : 12;
    // The cipher is chosen first without a key, so the IV length (and, for CCM, the 16-byte tag)
    // can be set before the key and IV are supplied.
    EVP_EncryptInit_ex2(ctx, cipher, nullptr, nullptr, nullptr);
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_IVLEN, ivLength, nullptr);
    if (mode == ALG_MODE_CCM) EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, 16, nullptr);
    EVP_EncryptInit_ex2(ctx, nullptr, key.data(), iv16.data() + (16 - ivLength), nullptr);
    std::vector<uint8_t> out(plain.size() + 16);
    int n = 0, f = 0;
    // The whole message goes in one update call, with no additional authenticated data.
    EVP_EncryptUpdate(ctx, out.data(), &n, plain.data(), static_cast<int>(plain.size()));
    EVP_EncryptFinal_ex(ctx, out.data() + n, &f);
    out.resize(static_cast<size_t>(n + f));
    std::vector<uint8_t> tag(16);
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, 16, tag.data());
    EVP_CIPHER_CTX_free(ctx);
    EVP_CIPHER_free(cipher);
    return {out, tag};
}

TEST_F(AesTest, AeadModesMatchOneShotEncryptionAndCheckTheirTags) {
    for (uint32_t mode : {ALG_MODE_GCM, ALG_MODE_CCM}) {
        for (uint32_t bits : {128u, 256u}) {
            const std::vector<uint8_t> key = fromHex(bits == 128 ? kKey128 : kKey256);
            const AlgQOP qop = cipherQop(ALG_CIPHER_AES, bits, mode, ALG_PAD_NONE);
            CtxPtr ctx = keyedCipher(qop, key);
            // The status for a refused tag differs between the two modes.
            const uint32_t tagFailure = mode == ALG_MODE_GCM ? AlgMinor(326) : AlgMinor(265);
            // Several messages on one context, so every call must restart cleanly.
            for (size_t n : {size_t{0}, size_t{1}, size_t{33}, size_t{64}}) {
                SCOPED_TRACE(testing::Message() << "mode " << mode << " bits " << bits << " n " << n);
                std::vector<uint8_t> iv = message(16);
                // Putting the length in the last IV byte gives each message its own IV; for CCM
                // that byte is inside the 12 bytes used.
                iv[15] = static_cast<uint8_t>(n);
                std::vector<uint8_t> plain = message(n);
                plain.push_back(0);
                // The output is one byte larger than the room reported (n), so its pointer is
                // valid when n is 0.
                std::vector<uint8_t> cipher(n + 1);
                AlgCipherIV r{plain.data(), static_cast<uint32_t>(n), static_cast<uint32_t>(n), cipher.data(), 0,
                              static_cast<uint32_t>(n), qop, iv.data(), 16, nullptr, 0};
                uint32_t status = 0;
                ASSERT_EQ(AlgCIPHER_EncryptIV(ctx.get(), &r, &status), 1) << std::hex << status;
                // A null tag pointer in the request makes the layer allocate the tag, which the
                // test then frees with std::free.
                ASSERT_NE(r.AuthTag, nullptr);
                ASSERT_EQ(r.AuthTagLength, 16u);
                std::vector<uint8_t> tag(r.AuthTag, r.AuthTag + 16);
                std::free(r.AuthTag);
                cipher.resize(r.CipherDataLen);
                plain.pop_back();
                const auto [refCipher, refTag] = referenceAead(mode, bits, key, iv, plain);
                EXPECT_EQ(toHex(cipher), toHex(refCipher));
                EXPECT_EQ(toHex(tag), toHex(refTag));
                // A tag buffer of the caller's receives the same tag, and nothing is allocated.
                std::vector<uint8_t> own(16), again(n + 1);
                AlgCipherIV intoOwn{plain.data(), static_cast<uint32_t>(n), static_cast<uint32_t>(n), again.data(), 0,
                                    static_cast<uint32_t>(n), qop, iv.data(), 16, own.data(), 16};
                ASSERT_EQ(AlgCIPHER_EncryptIV(ctx.get(), &intoOwn, &status), 1) << std::hex << status;
                EXPECT_EQ(intoOwn.AuthTag, own.data());
                EXPECT_EQ(toHex(own), toHex(refTag));

                std::vector<uint8_t> lastOutput;
                auto open = [&](std::vector<uint8_t> body, std::vector<uint8_t> expectedTag, uint32_t tagLength) {
                    body.push_back(0);
                    // The tag is always padded to 16 readable bytes, so the 12-byte case offers
                    // the right leading bytes but a shorter length.
                    expectedTag.resize(16);
                    std::vector<uint8_t> out(n + 1);
                    AlgCipherIV d{out.data(), 0, static_cast<uint32_t>(n), body.data(), static_cast<uint32_t>(n),
                                  static_cast<uint32_t>(n), qop, iv.data(), 16, expectedTag.data(), tagLength};
                    uint32_t st = 0;
                    const int ok = AlgCIPHER_DecryptIV(ctx.get(), &d, &st);
                    // The output starts zeroed, so keeping it after the call shows whether any
                    // plaintext was written for a refused message.
                    lastOutput.assign(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(n));
                    return std::make_pair(ok == 1 ? toHex(out.data(), d.PlainDataLen) : std::string("failed"), st);
                };
                EXPECT_EQ(open(cipher, tag, 16), std::make_pair(toHex(plain), ALG_S_SUCCESS));
                std::vector<uint8_t> badTag = tag;
                badTag[5] ^= 1;
                EXPECT_EQ(open(cipher, badTag, 16), std::make_pair(std::string("failed"), tagFailure));
                // A truncated tag is refused even when its bytes are right.
                EXPECT_EQ(open(cipher, tag, 12), std::make_pair(std::string("failed"), tagFailure));
                if (n > 0) {
                    std::vector<uint8_t> badBody = cipher;
                    // Flipping the top bit of the first cipher-text byte must make the tag check
                    // fail.
                    badBody[0] ^= 0x80;
                    EXPECT_EQ(open(badBody, tag, 16), std::make_pair(std::string("failed"), tagFailure));
                    EXPECT_EQ(lastOutput, std::vector<uint8_t>(n, 0)) << "plaintext of a refused message";
                }
                // The context recovers after a refused message.
                EXPECT_EQ(open(cipher, tag, 16), std::make_pair(toHex(plain), ALG_S_SUCCESS));
            }
        }
    }
}

TEST_F(AesTest, OneContextAcrossModesDirectionsAndKeys) {
    // Every result must equal what a context made for just that call produces.
    const std::vector<uint8_t> key = fromHex(kKey192);
    const std::vector<uint8_t> otherKey = fromHex("00112233445566778899aabbccddeeff0011223344556677");
    const std::vector<uint8_t> iv = fromHex(kNistIV);
    const std::vector<uint8_t> plain = message(45);
    // The shared context starts keyed for OFB. The sequence repeats OFB and CBC, so returning to a
    // mode after others is checked too.
    CtxPtr shared = keyedCipher(cipherQop(ALG_CIPHER_AES, 192, ALG_MODE_OFB, ALG_PAD_COUNT), key);
    const uint32_t sequence[] = {ALG_MODE_OFB, ALG_MODE_CBC, ALG_MODE_OFB, ALG_MODE_CTR,
                                 ALG_MODE_ECB, ALG_MODE_CFB, ALG_MODE_CBC};
    for (int round = 0; round < 2; ++round) {
        const std::vector<uint8_t>& k = round == 0 ? key : otherKey;
        if (round == 1) {
            const AlgQOP qop = cipherQop(ALG_CIPHER_AES, 192, ALG_MODE_CBC, ALG_PAD_COUNT);
            // Round two re-keys the same context with a 24-byte key and a CBC qop, then uses it in
            // every mode.
            ASSERT_EQ(AlgCIPHER_InitializeContext(shared.get(), &qop, k.data(), 24, nullptr), 1);
        }
        for (uint32_t mode : sequence) {
            SCOPED_TRACE(testing::Message() << "round " << round << " mode " << mode);
            const AlgQOP qop = cipherQop(ALG_CIPHER_AES, 192, mode, ALG_PAD_COUNT);
            // A context keyed just for this mode and key gives the expected result.
            CtxPtr fresh = keyedCipher(qop, k);
            uint32_t status = 0;
            const std::vector<uint8_t> expected = encrypt(fresh.get(), qop, plain, iv, &status);
            const std::vector<uint8_t> got = encrypt(shared.get(), qop, plain, iv, &status);
            EXPECT_EQ(toHex(got), toHex(expected));
            EXPECT_EQ(toHex(decrypt(shared.get(), qop, got, iv, &status, got.size())), toHex(plain));
        }
    }
}

TEST_F(AesTest, OneContextSharedByManyThreads) {
    // Like the process-wide protection of secrets in memory: one keyed context, zero IV,
    // used by any thread at any time.
    const AlgQOP qop = cipherQop(ALG_CIPHER_AES, 128, ALG_MODE_OFB, ALG_PAD_COUNT);
    // Eight threads each run 300 round trips on the shared context, with lengths t*7 + i%50 from 0
    // to 98.
    CtxPtr shared = keyedCipher(qop, fromHex(kKey128));
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            // Each thread's own context is the reference the shared one must match.
            CtxPtr own = keyedCipher(qop, fromHex(kKey128));
            for (int i = 0; i < 300; ++i) {
                std::vector<uint8_t> plain = message(static_cast<size_t>(t * 7 + i % 50));
                uint32_t status = 0;
                // Both contexts get the same one-byte IV, so they must agree whatever working IV
                // it gives.
                const std::vector<uint8_t> zero(1, 0);
                const std::vector<uint8_t> cipher = encrypt(shared.get(), qop, plain, zero, &status);
                // The counter is atomic because every thread adds to it.
                if (cipher != encrypt(own.get(), qop, plain, zero, &status)) ++wrong;
                if (decrypt(shared.get(), qop, cipher, zero, &status, plain.size()) != plain) ++wrong;
            }
        });
    }
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(wrong, 0);
}

// Ciphertext and tag of `plain` followed by `trailer`, encrypted joined (one buffer) or in
// the trailer form (two).
struct Sealed {
    std::vector<uint8_t> cipher;
    std::vector<uint8_t> tag;
    // The defaulted comparison checks both the cipher text and the tag.
    bool operator==(const Sealed&) const = default;
};

Sealed seal(AlgCtx* ctx, const AlgQOP& qop, const std::vector<uint8_t>& plain, const std::vector<uint8_t>& trailer,
            bool joined) {
    // The joined form puts the trailer after the plaintext in one input. The trailer form passes
    // the plaintext alone and the trailer separately.
    std::vector<uint8_t> first = plain;
    if (joined) first.insert(first.end(), trailer.begin(), trailer.end());
    const size_t firstLength = first.size();
    first.push_back(0);  // never a null pointer
    std::vector<uint8_t> second = trailer;
    second.push_back(0);
    std::vector<uint8_t> out(plain.size() + trailer.size() + 32);
    // The caller's zeroed 16-byte tag buffer is supplied, so no tag is allocated. The tag is then
    // taken at the reported length, so the comparison covers it in every mode.
    uint8_t tag[16] = {};
    const std::vector<uint8_t> iv = fromHex(kNistIV);
    // The same NIST IV is used for both forms.
    AlgCipherIV r{first.data(), static_cast<uint32_t>(firstLength), static_cast<uint32_t>(firstLength), out.data(),
                  0, static_cast<uint32_t>(out.size()), qop, const_cast<uint8_t*>(iv.data()),
                  static_cast<uint32_t>(iv.size()), tag, sizeof tag};
    uint32_t status = 0;
    const int ok = joined ? AlgCIPHER_EncryptIV(ctx, &r, &status)
                          : AlgCIPHER_EncryptIVTrailer(ctx, &r, second.data(), static_cast<uint32_t>(trailer.size()),
                                                       &status);
    EXPECT_EQ(ok, 1) << std::hex << status;
    if (ok != 1) return {};
    out.resize(r.CipherDataLen);
    return {out, std::vector<uint8_t>(tag, tag + r.AuthTagLength)};
}

TEST_F(AesTest, TrailerFormEqualsTheJoinedPlaintext) {
    // Every mode, with and without the pad count, and Blowfish (whose family has no trailer
    // routine, so the front call joins the parts itself); the split falls inside and at the
    // edges of blocks, and the trailer may be longer than the last partial block.
    struct Row {
        const char* name;
        AlgQOP qop;
        std::vector<uint8_t> key;
    };
    const std::vector<uint8_t> aesKey = fromHex(kKey128);
    const std::vector<uint8_t> bfKey = fromHex("0123456789abcdeffedcba9876543210");
    const Row rows[] = {
        {"cbc", cipherQop(ALG_CIPHER_AES, 128, ALG_MODE_CBC, ALG_PAD_NONE), aesKey},
        {"ecb", cipherQop(ALG_CIPHER_AES, 128, ALG_MODE_ECB, ALG_PAD_NONE), aesKey},
        {"cfb", cipherQop(ALG_CIPHER_AES, 128, ALG_MODE_CFB, ALG_PAD_NONE), aesKey},
        {"cfb pad count", cipherQop(ALG_CIPHER_AES, 128, ALG_MODE_CFB, ALG_PAD_COUNT), aesKey},
        {"ofb pad count", cipherQop(ALG_CIPHER_AES, 256, ALG_MODE_OFB, ALG_PAD_COUNT), fromHex(kKey256)},
        {"ctr", cipherQop(ALG_CIPHER_AES, 128, ALG_MODE_CTR, ALG_PAD_NONE), aesKey},
        {"gcm", cipherQop(ALG_CIPHER_AES, 128, ALG_MODE_GCM, ALG_PAD_NONE), aesKey},
        {"ccm", cipherQop(ALG_CIPHER_AES, 128, ALG_MODE_CCM, ALG_PAD_NONE), aesKey},
        {"blowfish ofb pad count", cipherQop(ALG_CIPHER_BF, 128, ALG_MODE_OFB, ALG_PAD_COUNT), bfKey},
    };
    for (const Row& row : rows) {
        CtxPtr ctx = keyedCipher(row.qop, row.key);
        // The splits fall inside, at and past block edges. For example, n=15 with t=5 has the
        // trailer finish the first block and go four bytes into the second; t=40 is longer than
        // any partial block.
        for (size_t n : {size_t{0}, size_t{1}, size_t{15}, size_t{16}, size_t{17}, size_t{1000}}) {
            for (size_t t : {size_t{0}, size_t{5}, size_t{16}, size_t{40}}) {
                SCOPED_TRACE(std::string(row.name) + " n=" + std::to_string(n) + " t=" + std::to_string(t));
                const std::vector<uint8_t> whole = message(n + t);
                const std::vector<uint8_t> plain(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(n));
                const std::vector<uint8_t> trailer(whole.begin() + static_cast<std::ptrdiff_t>(n), whole.end());
                EXPECT_EQ(seal(ctx.get(), row.qop, plain, trailer, false), seal(ctx.get(), row.qop, plain, trailer, true));
            }
        }
    }
}

TEST_F(AesTest, LargeBufferRoundTrip) {
    const std::vector<uint8_t> key = fromHex(kKey128);
    const AlgQOP qop = cipherQop(ALG_CIPHER_AES, 128, ALG_MODE_CFB, ALG_PAD_COUNT);
    CtxPtr ctx = keyedCipher(qop, key);
    // Shift binds before OR, so the size is 1048576 + 5 = 1048581 bytes.
    std::vector<uint8_t> plain(1 << 20 | 5);
    for (size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<uint8_t>(i * 31 + 7);
    uint32_t status = 0;
    const std::vector<uint8_t> cipher = encrypt(ctx.get(), qop, plain, fromHex(kNistIV), &status);
    // 1048581 mod 16 is 5, so pad count adds 11 bytes, giving (65536 + 1) * 16 = 1048592 bytes.
    ASSERT_EQ(cipher.size(), (plain.size() / 16 + 1) * 16);
    EXPECT_EQ(decrypt(ctx.get(), qop, cipher, fromHex(kNistIV), &status, plain.size()), plain);
}

}  // namespace
