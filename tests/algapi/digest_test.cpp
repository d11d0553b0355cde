// Digests and HMACs through the algorithm layer: FIPS 180 and RFC known answers, the key
// rules of the HMAC, verification, and the length checks.
#include "alg_test_support.h"

using namespace algtest;

namespace {

class DigestTest : public ::testing::Test {
protected:
    void SetUp() override { initLayer(); }
};

// Copies the characters of text one byte each, with no terminating zero, so an empty string gives
// an empty vector.
std::vector<uint8_t> bytesOf(const std::string& text) { return {text.begin(), text.end()}; }

// Outcome of one digest run: the call's return value, the status it wrote, and the hex of the
// produced digest, which is empty when the call failed.
struct DigestResult {
    int ok;
    uint32_t status;
    std::string hex;
};

// Runs a plain digest or an HMAC over data in ctx. The 64-byte output buffer fits the largest
// digest tested, SHA-512. data is taken by value, so the byte appended below never reaches the
// caller's vector.
DigestResult runDigest(AlgCtx* ctx, uint32_t digest, std::vector<uint8_t> data, bool hmac) {
    // The extra zero gives data.data() a real buffer even for "". The length passed is size - 1,
    // so the "md5 empty" row hashes zero bytes.
    data.push_back(0);  // a valid pointer for empty input
    std::vector<uint8_t> out(64);
    // Fields follow the order named in RecordChecks: data, data length, output, buffer length 64,
    // digest length, and QOP. The digest length starts at 0 and is read back as DigestLength after
    // a successful call.
    AlgDigest r{data.data(), static_cast<uint32_t>(data.size() - 1), out.data(), 64, 0, digestQop(digest)};
    uint32_t status = 0;
    const int ok = hmac ? AlgDIGEST_GenerateHMAC(ctx, &r, &status) : AlgDIGEST_Generate(ctx, &r, &status);
    // On failure the hex is taken over zero bytes and stays empty, so a failed row can never match
    // a known answer.
    return {ok, status, toHex(out.data(), ok == 1 ? r.DigestLength : 0)};
}

TEST_F(DigestTest, Fips180KnownAnswers) {
    // FIPS 180-2 appendix examples ("abc" and the two-block message) and RFC 1321 for MD5.
    struct Case {
        const char* name;
        uint32_t digest;
        std::string data;
        const char* expected;
    } cases[] = {
        {"md5 abc", ALG_DIGEST_MD5, "abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"md5 empty", ALG_DIGEST_MD5, "", "d41d8cd98f00b204e9800998ecf8427e"},
        {"sha1 abc", ALG_DIGEST_SHA1, "abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
        {"sha1 two blocks", ALG_DIGEST_SHA1, "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
        {"sha256 abc", ALG_DIGEST_SHA256, "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"sha256 two blocks", ALG_DIGEST_SHA256, "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {"sha512 abc", ALG_DIGEST_SHA512, "abc",
         "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a"
         "2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f"},
    };
    // Each row gets a fresh context built from its digest's QOP, so no state carries over between
    // algorithms.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CtxPtr ctx = makeContext(digestQop(c.digest));
        const DigestResult result = runDigest(ctx.get(), c.digest, bytesOf(c.data), false);
        EXPECT_EQ(result.ok, 1) << std::hex << result.status;
        EXPECT_EQ(result.hex, c.expected);
        // The same context serves again with the same result.
        EXPECT_EQ(runDigest(ctx.get(), c.digest, bytesOf(c.data), false).hex, c.expected);
    }
}

TEST_F(DigestTest, HmacKnownAnswers) {
    // The HMAC key is the first iKeySize/8 bytes of the key given. MD5 rows are RFC 2202
    // test cases 1, 3 and 5 (16-byte keys). The other rows were made once with Python's
    // hmac module and `openssl dgst -<sha> -mac HMAC -macopt hexkey:<the used bytes>`:
    // the key of RFC 4231 case 1 (twenty 0x0b) cut to 16 bytes, case 4's key (01..19) cut to
    // 24, and case 6's key (131 x 0xaa) cut to 32.
    struct Case {
        const char* name;
        uint32_t digest;
        uint32_t keyBits;
        std::vector<uint8_t> key;
        std::vector<uint8_t> data;
        const char* expected;
    } cases[] = {
        {"rfc2202 md5 1", ALG_DIGEST_MD5, 128, std::vector<uint8_t>(16, 0x0b), bytesOf("Hi There"),
         "9294727a3638bb1c13f48ef8158bfc9d"},
        {"rfc2202 md5 3", ALG_DIGEST_MD5, 128, std::vector<uint8_t>(16, 0xaa), std::vector<uint8_t>(50, 0xdd),
         "56be34521d144c88dbb8c733f0e8b3f6"},
        {"rfc2202 md5 5 (full tag)", ALG_DIGEST_MD5, 128, std::vector<uint8_t>(16, 0x0c),
         bytesOf("Test With Truncation"), "56461ef2342edc00f9bab995690efd4c"},
        {"sha1, key cut to 16", ALG_DIGEST_SHA1, 128, std::vector<uint8_t>(20, 0x0b), bytesOf("Hi There"),
         "675b0b3a1b4ddf4e124872da6c2f632bfed957e9"},
        {"sha256, key 16", ALG_DIGEST_SHA256, 128, std::vector<uint8_t>(16, 0x0b), bytesOf("Hi There"),
         "492ce020fe2534a5789dc3848806c78f4f6711397f08e7e7a12ca5a4483c8aa6"},
        {"sha256, key cut to 24", ALG_DIGEST_SHA256, 192, fromHex("0102030405060708090a0b0c0d0e0f10111213141516171819"),
         std::vector<uint8_t>(50, 0xcd), "9bbcacfeead16c6fd490d89aa2554e8f50839cf81e7b9fe396f191513107f422"},
        {"sha512, key cut to 32", ALG_DIGEST_SHA512, 256, std::vector<uint8_t>(131, 0xaa),
         bytesOf("Test Using Larger Than Block-Size Key - Hash Key First"),
         "9dd47de044e8326c8a725690d20315e4ea9aaadca815346e10276e727e307a6d"
         "e2e249927def422244e104ef3550503e37e60e91346afbe48669f2467233ad8a"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // keyBits goes into the QOP, and only keyBits/8 bytes of the given key are used. For
        // example, the SHA-1 row passes twenty bytes of 0x0b with 128 bits, so sixteen are hashed
        // in.
        const AlgQOP qop = digestQop(c.digest, c.keyBits);
        CtxPtr ctx = makeContext(qop);
        uint32_t status = 0;
        // ASSERT stops the whole test on a refused key. Otherwise every following comparison would
        // fail for a reason unrelated to the HMAC values.
        ASSERT_EQ(AlgDIGEST_SetKeyInDigestCtx(ctx.get(), &qop, c.key.data(), static_cast<uint32_t>(c.key.size()), &status), 1)
            << std::hex << status;
        EXPECT_EQ(runDigest(ctx.get(), c.digest, c.data, true).hex, c.expected);
        // The keyed state is reused: a second and third HMAC give the same answers.
        EXPECT_EQ(runDigest(ctx.get(), c.digest, bytesOf("other"), true).ok, 1);
        EXPECT_EQ(runDigest(ctx.get(), c.digest, c.data, true).hex, c.expected);

        // Verification accepts the right value and refuses one changed in its last byte.
        std::vector<uint8_t> data = c.data;
        // Verification uses its own copies of data and expected, because v points into them and
        // the tag is then changed in place.
        std::vector<uint8_t> expected = fromHex(c.expected);
        // Unlike runDigest, the full data size is passed here. Buffer and digest length both equal
        // the tag size, for example 16 for MD5 and 64 for SHA-512.
        AlgDigest v{data.data(), static_cast<uint32_t>(data.size()), expected.data(),
                    static_cast<uint32_t>(expected.size()), static_cast<uint32_t>(expected.size()), qop};
        EXPECT_EQ(AlgDIGEST_VerifyHMAC(ctx.get(), &v, &status), 1) << std::hex << status;
        // This changes the byte v points at, so the second verify sees a tag that differs from the
        // correct one in a single bit.
        expected.back() ^= 1;
        EXPECT_EQ(AlgDIGEST_VerifyHMAC(ctx.get(), &v, &status), 0);
        // The mismatch status depends on the family: MD5 contexts report 256, the SHA rows 299,
        // the same value as the SHA-256 verify-mismatch row in RecordChecks.
        EXPECT_EQ(status, AlgMinor(c.digest == ALG_DIGEST_MD5 ? 256 : 299));
    }
}

// Every row uses SHA-256 and the same 40-byte key; only the declared key size and the number of
// bytes passed change. A key longer than keyBits/8 is accepted, as the 40-bytes-for-128 row shows.
TEST_F(DigestTest, HmacKeyRules) {
    const std::vector<uint8_t> key(40, 0x33);
    struct Case {
        const char* name;
        uint32_t keyBits;
        uint32_t keyLength;
        uint32_t status;
    } cases[] = {
        {"15 bytes", 128, 15, AlgMinor(331)},
        {"key size 64 bits", 64, 16, AlgMinor(332)},
        {"key size 257 bits", 257, 40, AlgMinor(332)},
        {"20 bytes for 192 bits", 192, 20, AlgMinor(333)},
        {"32 bytes for 256 bits", 256, 32, ALG_S_SUCCESS},
        {"40 bytes for 128 bits", 128, 40, ALG_S_SUCCESS},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const AlgQOP qop = digestQop(ALG_DIGEST_SHA256, c.keyBits);
        CtxPtr ctx = makeContext(qop);
        uint32_t status = 0;
        // The return value is ignored and only the status is compared.
        AlgDIGEST_SetKeyInDigestCtx(ctx.get(), &qop, key.data(), c.keyLength, &status);
        EXPECT_EQ(status, c.status) << std::hex << status;
    }
    // Without a key an HMAC is refused.
    CtxPtr ctx = makeContext(digestQop(ALG_DIGEST_SHA1));
    // This SHA-1 context never received a key, so the HMAC is refused with 328 rather than
    // producing output.
    EXPECT_EQ(runDigest(ctx.get(), ALG_DIGEST_SHA1, bytesOf("x"), true).status, AlgMinor(328));
}

TEST_F(DigestTest, RecordChecks) {
    // One row per failing check of Generate and Verify, for an MD5 and a SHA-256 context.
    struct Case {
        const char* name;
        uint32_t family;
        bool verify;
        bool hmac;
        uint32_t qopDigest;
        uint32_t bufferLength;
        uint32_t digestLength;
        bool nullData;
        uint32_t status;
    } cases[] = {
        {"md5 null data", ALG_DIGEST_MD5, false, false, 3, 64, 0, true, AlgMinor(285)},
        {"md5 wrong qop", ALG_DIGEST_MD5, false, false, 4, 64, 0, false, AlgMinor(284)},
        {"md5 small buffer", ALG_DIGEST_MD5, false, false, 3, 15, 0, false, AlgMinor(286)},
        {"md5 verify length 15", ALG_DIGEST_MD5, true, false, 3, 64, 15, false, AlgMinor(287)},
        {"sha256 null data", ALG_DIGEST_SHA256, false, false, 6, 64, 0, true, AlgMinor(294)},
        {"sha256 wrong qop", ALG_DIGEST_SHA256, false, true, 7, 64, 0, false, AlgMinor(293)},
        {"sha256 small buffer", ALG_DIGEST_SHA256, false, false, 6, 31, 0, false, AlgMinor(295)},
        {"sha256 hmac verify length 20", ALG_DIGEST_SHA256, true, true, 6, 64, 20, false, AlgMinor(296)},
        {"sha256 verify mismatch", ALG_DIGEST_SHA256, true, false, 6, 64, 32, false, AlgMinor(299)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The context is built from family, while the record carries qopDigest. Rows named "wrong
        // qop" therefore pass a qopDigest that differs from the rest of their family.
        const AlgQOP keyQop = digestQop(c.family);
        CtxPtr ctx = makeContext(keyQop);
        const std::vector<uint8_t> key(16, 7);
        // Every context is keyed, even for plain-digest rows, so the HMAC rows fail on the record
        // check and not for a missing key. Status is passed as a null pointer here.
        ASSERT_EQ(AlgDIGEST_SetKeyInDigestCtx(ctx.get(), &keyQop, key.data(), 16, nullptr), 1);
        std::vector<uint8_t> data = bytesOf("payload");
        std::vector<uint8_t> out(64, 0);
        // 7 is the length of "payload". Buffer lengths 15 and 31 are one short of the 16- and
        // 32-byte digests that ReturnLength reports for MD5 and SHA-256. In the mismatch row, the
        // expected value is the 32 zero bytes of out.
        AlgDigest r{c.nullData ? nullptr : data.data(), 7, out.data(), c.bufferLength, c.digestLength,
                    digestQop(c.qopDigest)};
        uint32_t status = 0;
        int ok = 0;
        if (c.verify) {
            ok = c.hmac ? AlgDIGEST_VerifyHMAC(ctx.get(), &r, &status) : AlgDIGEST_Verify(ctx.get(), &r, &status);
        } else {
            ok = c.hmac ? AlgDIGEST_GenerateHMAC(ctx.get(), &r, &status) : AlgDIGEST_Generate(ctx.get(), &r, &status);
        }
        // Every row is a failing case, so each call must return 0.
        EXPECT_EQ(ok, 0);
        EXPECT_EQ(status, c.status) << std::hex << status;
    }
}

TEST_F(DigestTest, ReturnLengthGivesTheDigestSize) {
    const std::pair<uint32_t, uint32_t> sizes[] = {
        {ALG_DIGEST_MD5, 16}, {ALG_DIGEST_SHA1, 20}, {ALG_DIGEST_SHA256, 32}, {ALG_DIGEST_SHA512, 64}};
    for (const auto& [digest, size] : sizes) {
        CtxPtr ctx = makeContext(digestQop(digest));
        // A zeroed record is enough: only DigestLength is read back, and the status pointer is
        // null.
        AlgDigest r{};
        ASSERT_EQ(AlgDIGEST_ReturnLength(ctx.get(), &r, nullptr), 1);
        EXPECT_EQ(r.DigestLength, size) << digest;
    }
}

}  // namespace
