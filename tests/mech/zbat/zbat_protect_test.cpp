// The protection primitives on contexts keyed directly: the legacy token and the new-form
// parts checked against digests and MACs computed here with OpenSSL, the ASN.1 wrap token
// against the core's ASN.1 coder, integrity codes, the wrap size limit and what pooled
// buffers keep after their release.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "mech/zbat/zbat.h"
#include "mech/zbat/zbat_internal.h"
#include "zbgss/asn1.h"
#include "zbgss/buffer_pool.h"
#include "zbgss/gssp_helpers.h"

using Bytes = std::vector<uint8_t>;

namespace {

// Passes internal codes through unchanged so minor statuses equal the internal codes.
OM_uint32 identity(OM_uint32 internal) { return internal; }

// A null value gives an empty vector whatever the length says.
Bytes bytesOf(const zbgss_buffer_desc& b) {
    const auto* p = static_cast<const uint8_t*>(b.value);
    return p == nullptr ? Bytes{} : Bytes(p, p + b.length);
}

// Copies the bytes out and releases the library buffer in one step, so each check also frees what
// it read.
Bytes take(zbgss_buffer_desc& b) {
    Bytes out = bytesOf(b);
    gssp_release_buffer(nullptr, &b);
    return out;
}

// Every test uses AES with count padding; only mode, key size in bits and digest vary.
AlgQOP qopOf(uint32_t mode, uint32_t keyBits, uint32_t digest) {
    AlgQOP q{};
    q.iVersion = 1;
    q.iCipher = ALG_CIPHER_AES;
    q.iDigest = digest;
    q.iKeySize = keyBits;
    q.iMode = mode;
    q.iPadding = ALG_PAD_COUNT;
    return q;
}

// An algorithm context keyed with bytes 1, 2, 3, ... and its protection context.
struct Keyed {
    AlgQOP qop;
    Bytes key;
    AlgCtx* alg = nullptr;
    ZbatSecCtxDescStruct* ctx = nullptr;

    // The key has keyBits / 8 bytes valued 1, 2, 3 and so on, so 128 bits gives bytes 1 to 16; the
    // same bytes also serve as the context's secret. With hmac the digest context is keyed with
    // them too, which the HMAC comparisons below rely on.
    Keyed(AlgQOP q, uint32_t caps, bool hmac) : qop(q), key(q.iKeySize / 8) {
        for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(i + 1);
        uint32_t status = 0;
        EXPECT_EQ(AlgINIT_InitializeLibrary(&status), 1);
        alg = AlgINIT_AllocateContext(&qop, &status);
        EXPECT_NE(alg, nullptr);
        EXPECT_EQ(AlgCIPHER_InitializeContext(alg, &qop, key.data(), static_cast<uint32_t>(key.size()), &status), 1);
        if (hmac) {
            EXPECT_EQ(AlgDIGEST_SetKeyInDigestCtx(alg, &qop, key.data(), static_cast<uint32_t>(key.size()), &status), 1);
        }
        zbgss_buffer_desc secret{key.size(), key.data()};
        OM_uint32 minor = 0;
        EXPECT_EQ(ZbatSecCtx_init_f(identity, &minor, alg, &qop, &secret, caps, &ctx), ZBGSS_S_COMPLETE);
    }
    // The protection context is deleted before the algorithm context it was built on is freed.
    ~Keyed() {
        ZbatSecCtx_delete_f(identity, nullptr, &ctx);
        uint32_t status = 0;
        AlgINIT_FreeContext(alg, &status);
    }
};

// Any digest other than SHA-256 maps to SHA-1, enough for the two digests used here.
const EVP_MD* md(uint32_t digest) { return digest == ALG_DIGEST_SHA256 ? EVP_sha256() : EVP_sha1(); }

Bytes sha(uint32_t digest, const Bytes& data) {
    Bytes out(static_cast<size_t>(EVP_MD_get_size(md(digest))));
    unsigned int n = 0;
    EVP_Digest(data.data(), data.size(), out.data(), &n, md(digest), nullptr);
    return out;
}

// HMAC keyed with the same bytes as the cipher, matching how Keyed sets up the digest context.
Bytes hmac(uint32_t digest, const Bytes& key, const Bytes& data) {
    Bytes out(static_cast<size_t>(EVP_MD_get_size(md(digest))));
    unsigned int n = 0;
    HMAC(md(digest), key.data(), static_cast<int>(key.size()), data.data(), data.size(), out.data(), &n);
    return out;
}

Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// All 16 bytes of a header, the form that the digests and MACs below cover.
Bytes headerBytes(const Zb2TokenHdr& h) { return Bytes(h.bytes, h.bytes + 16); }

}  // namespace

TEST(ZbatProtect, LegacyTokenWithoutCapabilities) {
    // A 10-byte message, SHA-1, no confidentiality: message, digest, header = 46 bytes.
    Keyed k(qopOf(ALG_MODE_OFB, 128, ALG_DIGEST_SHA1), 0, false);
    Bytes message = {'0', '1', '2', '3', '4', '5', '6', '7', '8', '9'};
    zbgss_buffer_desc in{message.size(), message.data()}, out{};
    Zb2TokenHdr h{};
    ZB2_INT_BuildTokenHdr(1, ZB2_MSG_LEGACY_WRAP, 2, 0, 0, 0, 0, 0, 0, &h);
    OM_uint32 minor = 0;
    ASSERT_EQ(zbat_generic_wrap_f(identity, &minor, k.ctx, &in, &h, &out), ZBGSS_S_COMPLETE);
    const Bytes token = take(out);
    // The length in byte 7 is 10 + 20 + 16 = 46 and every other field is zero; the token puts the
    // header last.
    const Bytes expectedHeader = {1, 3, 2, 0, 0, 0, 0, 46, 0, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(token, concat({message, sha(ALG_DIGEST_SHA1, message), expectedHeader}));
}

TEST(ZbatProtect, KeyedLegacyTokenHashesSecretAndHeader) {
    // With capability 0x01: H(msg, K', hdr) where K' is the digest of the secret.
    Keyed k(qopOf(ALG_MODE_OFB, 128, ALG_DIGEST_SHA1), ZBAT_CAP_V3_HEADERS, false);
    Bytes message = {'a', 'b', 'c'};
    zbgss_buffer_desc in{message.size(), message.data()}, out{};
    Zb2TokenHdr h{};
    ZB2_INT_BuildTokenHdr(3, ZB2_MSG_WRAP, 0, 0, ZBAT_CAP_V3_HEADERS, 0, 0, 0, 1, &h);
    ASSERT_EQ(zbat_generic_wrap_f(identity, nullptr, k.ctx, &in, &h, &out), ZBGSS_S_COMPLETE);
    const Bytes token = take(out);
    // The length is 3 + 20 + 16 = 39 and sequence number 1 sits in the last byte. The digest
    // covers the message, the hashed secret and this finished header.
    const Bytes hdr = {3, 7, 0, 0, 0, 0, 0, 39, 0, 0, 0, 0, 0, 0, 0, 1};
    const Bytes kPrime = sha(ALG_DIGEST_SHA1, k.key);
    EXPECT_EQ(token, concat({message, sha(ALG_DIGEST_SHA1, concat({message, kPrime, hdr})), hdr}));
}

// With nothing to protect, data and tag stay empty and the MAC is the HMAC of the header alone.
// That header's length field already reads 16 + 20, so the header is completed before the MAC is
// taken.
TEST(ZbatProtect, NewFormOfAnEmptyMessage) {
    Keyed k(qopOf(ALG_MODE_CBC, 128, ALG_DIGEST_SHA1), 0x15, true);
    Bytes none;
    zbgss_buffer_desc in{0, nullptr}, tag{}, mac{}, data{};
    Zb2TokenHdr h{};
    ZB2_INT_BuildTokenHdr(3, ZB2_MSG_WRAP, 0, 0, 0x15, 0, 0, 0, 1, &h);
    ASSERT_EQ(zbat_generic_new_wrap_f(identity, nullptr, k.ctx, &in, &h, &tag, &mac, &data), ZBGSS_S_COMPLETE);
    EXPECT_EQ(data.length, 0u);
    EXPECT_EQ(tag.length, 0u);
    EXPECT_EQ(ZB2_INT_GetMsgLength(&h), 16u + 20u);
    EXPECT_EQ(take(mac), hmac(ALG_DIGEST_SHA1, k.key, headerBytes(h)));
    // The empty data part is still released.
    take(data);
}

TEST(ZbatProtect, NewFormPartsAgainstOpenSsl) {
    // Without confidentiality the MAC covers message and header; with it, the ciphertext of
    // (message, header) under IV = header, and the plaintext ends in that header.
    Keyed k(qopOf(ALG_MODE_CBC, 256, ALG_DIGEST_SHA1), 0x15, true);
    // 37 bytes is not a multiple of the 16-byte block, so the confidential case needs padding.
    Bytes message(37, 0x11);
    for (bool conf : {false, true}) {
        SCOPED_TRACE(conf);
        zbgss_buffer_desc in{message.size(), message.data()}, tag{}, mac{}, data{}, back{};
        Zb2TokenHdr h{};
        ZB2_INT_BuildTokenHdr(3, ZB2_MSG_WRAP, 0, 0, 0x15, conf ? ZBAT_FLAG_CONF : 0, 1, 0, 42, &h);
        ASSERT_EQ(zbat_generic_new_wrap_f(identity, nullptr, k.ctx, &in, &h, &tag, &mac, &data), ZBGSS_S_COMPLETE);
        const Bytes d = bytesOf(data);
        if (!conf) {
            EXPECT_EQ(d, message);
            EXPECT_EQ(bytesOf(mac), hmac(ALG_DIGEST_SHA1, k.key, concat({message, headerBytes(h)})));
            // Without confidentiality the data part is the message itself and the length is 37 +
            // 16 + 20 = 73.
            EXPECT_EQ(ZB2_INT_GetMsgLength(&h), message.size() + 16 + 20);
        } else {
            // 37 + 16 = 53 is padded to 64, adding 11 bytes, and the length field counts 64 + 20 +
            // 16 = 100.
            EXPECT_EQ(d.size(), 64u);  // 37 + 16 padded to the block
            EXPECT_EQ(ZB2_INT_GetMsgLength(&h), 64u + 20 + 16);
            // Here the MAC covers only the ciphertext.
            EXPECT_EQ(bytesOf(mac), hmac(ALG_DIGEST_SHA1, k.key, d));
            EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
            Bytes plain(d.size() + 16);
            int n1 = 0, n2 = 0;
            // The key is the 32 bytes 1 to 32 and the IV is the header's 16 bytes. OpenSSL's
            // default padding check in the final step must accept the library's count padding for
            // this to pass.
            ASSERT_EQ(EVP_DecryptInit_ex(c, EVP_aes_256_cbc(), nullptr, k.key.data(), h.bytes), 1);
            ASSERT_EQ(EVP_DecryptUpdate(c, plain.data(), &n1, d.data(), static_cast<int>(d.size())), 1);
            ASSERT_EQ(EVP_DecryptFinal_ex(c, plain.data() + n1, &n2), 1);
            EVP_CIPHER_CTX_free(c);
            plain.resize(static_cast<size_t>(n1 + n2));
            EXPECT_EQ(plain, concat({message, headerBytes(h)}));
        }
        // Unwrapping from the three parts must restore the message in both cases.
        ASSERT_EQ(zbat_generic_new_unwrap_f(identity, nullptr, k.ctx, &data, &h, &tag, &mac, &back), ZBGSS_S_COMPLETE);
        EXPECT_EQ(take(back), message);
        // A wrong MAC is a bad signature.
        static_cast<uint8_t*>(mac.value)[0] ^= 1;
        // Flipping one MAC bit must give a bad signature, not a general failure.
        EXPECT_EQ(zbat_generic_new_unwrap_f(identity, nullptr, k.ctx, &data, &h, &tag, &mac, &back), ZBGSS_S_BAD_MIC);
        // All three parts came from the library and are released here.
        take(tag);
        take(mac);
        take(data);
    }
}

// Compares our encoder's token with the same items built through the core's generic ASN.1 coder.
// Those items are the data, a nested sequence of version, type, flags, QOP, length and sequence
// number, then the MAC, and the tag only when present.
TEST(ZbatProtect, WrapTokenMatchesTheCoder) {
    struct Row {
        const char* name;
        uint8_t flags;
        uint64_t seq;
        size_t dataLength;
        size_t tagLength;
    };
    // 70000 data bytes force a multi-byte length form; the length field is always the data length
    // plus 48.
    const Row rows[] = {
        {"small, no tag", 0x04, 1, 5, 0},
        {"long lengths and a tag", 0x04, 0x0102030405060708ull, 70000, 16},
        {"empty data", 0x00, 0x80, 0, 0},
        {"top bit of the sequence set", 0x00, 0x8000000000000000ull, 200, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Bytes data(row.dataLength, 0xAB), mac(32, 0xCD), tag(row.tagLength, 0xEF);
        Zb2TokenHdr h{};
        ZB2_INT_BuildTokenHdr(3, 7, 0, 0, 1, row.flags, 3, static_cast<uint32_t>(row.dataLength + 48), row.seq, &h);
        zbgss_buffer_desc d{data.size(), data.empty() ? nullptr : data.data()}, m{mac.size(), mac.data()},
            t{tag.size(), tag.empty() ? nullptr : tag.data()}, ours{};
        ASSERT_EQ(Zbat_ASN1_EncodeWrapToken(nullptr, &d, &h, &m, &t, &ours), ZBGSS_S_COMPLETE);
        // The same items through the core's coder.
        gsspasn_encoding_t e = nullptr;
        ASSERT_EQ(gsspasn_open_encode_handle(&e), ZBGSS_MINOR_SUCCESS);
        gsspasn_start_encode_sequence(e, 0);
        zbgss_buffer_desc dataItem{data.size(), data.empty() ? nullptr : data.data()};
        gsspasn_put_encode_item(e, 0, GSSPASN_ZBGSS_TYPE_BUFFER, &dataItem);
        gsspasn_start_encode_sequence(e, 1);
        const int32_t small[4] = {3, 7, row.flags, 3};
        for (uint32_t i = 0; i < 4; ++i) gsspasn_put_encode_item(e, i, GSSPASN_ZBGSS_TYPE_INT32, &small[i]);
        const int64_t length = static_cast<int64_t>(row.dataLength + 48);
        gsspasn_put_encode_item(e, 4, GSSPASN_ZBGSS_TYPE_INT64, &length);
        const int64_t seq = static_cast<int64_t>(row.seq);
        gsspasn_put_encode_item(e, 5, GSSPASN_ZBGSS_TYPE_INT64, &seq);
        gsspasn_stop_encode_sequence(e, 1);
        gsspasn_put_encode_item(e, 2, GSSPASN_ZBGSS_TYPE_BUFFER, &m);
        if (!tag.empty()) gsspasn_put_encode_item(e, 3, GSSPASN_ZBGSS_TYPE_BUFFER, &t);
        gsspasn_stop_encode_sequence(e, 0);
        zbgss_buffer_desc theirs{};
        ASSERT_EQ(gsspasn_close_encode_handle(&e, &theirs), ZBGSS_MINOR_SUCCESS);
        // Bytes are compared only when the top sequence bit is clear, because the coder writes the
        // value as a signed 64-bit integer, which is then negative.
        if (row.seq >> 63 == 0) {
            EXPECT_EQ(bytesOf(ours), bytesOf(theirs));
        }
        // Our reader takes the coder's bytes (including a sequence number written as a
        // negative signed value) back to the same header and parts.
        ZbatWrapTokenView v{};
        ASSERT_EQ(Zbat_ASN1_DecodeWrapTokenView(nullptr, &theirs, &v), ZBGSS_S_COMPLETE);
        EXPECT_EQ(headerBytes(v.header), headerBytes(h));
        EXPECT_EQ(Bytes(v.data, v.data + v.dataLength), data);
        EXPECT_EQ(Bytes(v.mac, v.mac + v.macLength), mac);
        EXPECT_EQ(v.authTagLength, tag.size());
        take(ours);
        take(theirs);
    }
}

// A good token is built once and each row breaks it in one way; every variant must be refused with
// a failure.
TEST(ZbatProtect, WrapTokenReaderRefusesMalformedTokens) {
    Bytes data(3, 1), mac(20, 2);
    Zb2TokenHdr h{};
    ZB2_INT_BuildTokenHdr(3, 7, 0, 0, 1, 4, 0, 39, 1, &h);
    zbgss_buffer_desc d{data.size(), data.data()}, m{mac.size(), mac.data()}, out{};
    ASSERT_EQ(Zbat_ASN1_EncodeWrapToken(nullptr, &d, &h, &m, nullptr, &out), ZBGSS_S_COMPLETE);
    const Bytes good = take(out);
    struct Row {
        const char* name;
        Bytes token;
    };
    auto changed = [&](size_t at, uint8_t value) {
        Bytes t = good;
        t[at] = value;
        return t;
    };
    Bytes trailing = good;
    trailing.push_back(0);
    // Replaces the first two bytes with the tag, 0x81 and the content length, keeping the content,
    // so the same length is written in the long form.
    Bytes longForm = {0xE0, 0x81, static_cast<uint8_t>(good.size() - 2)};
    longForm.reserve(good.size() + 1);
    longForm.insert(longForm.end(), good.begin() + 2, good.end());
    const Row rows[] = {
        {"empty", {}},
        {"cut short", Bytes(good.begin(), good.end() - 1)},
        {"bytes after the token", trailing},
        {"length in a longer form than needed", longForm},
        {"outer tag not a sequence", changed(0, 0xC0)},
        {"data item with another tag", changed(2, 0xC1)},
        {"header length past its sequence", changed(7, 0x7F)},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Bytes token = row.token;
        zbgss_buffer_desc t{token.size(), token.empty() ? nullptr : token.data()};
        ZbatWrapTokenView v{};
        EXPECT_EQ(Zbat_ASN1_DecodeWrapTokenView(nullptr, &t, &v), ZBGSS_S_FAILURE);
    }
}

// For each capability set the code is 32 SHA-256 bytes followed by the 16-byte header, and the
// header's length field counts only the 32. Verification must fail once one message bit changes.
TEST(ZbatProtect, IntegrityCodes) {
    struct Row {
        const char* name;
        uint32_t caps;
        uint8_t version, type;
    };
    const Row rows[] = {
        {"plain digest", 0, 1, ZB2_MSG_LEGACY_MIC},
        {"digest over secret and header", 0x01, 3, ZB2_MSG_MIC},
        {"HMAC over message and header", 0x15, 3, ZB2_MSG_MIC},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Keyed k(qopOf(ALG_MODE_CBC, 128, ALG_DIGEST_SHA256), row.caps, true);
        Bytes message = {'m', 'i', 'c'};
        zbgss_buffer_desc in{message.size(), message.data()}, token{};
        Zb2TokenHdr h{};
        ZB2_INT_BuildTokenHdr(row.version, row.type, 2, 0, row.caps, 0, 0, 0, 9, &h);
        ASSERT_EQ(zbat_generic_getmic_f(identity, nullptr, k.ctx, &in, &h, &token), ZBGSS_S_COMPLETE);
        Bytes t = bytesOf(token);
        ASSERT_EQ(t.size(), 32u + 16u);
        EXPECT_EQ(ZB2_INT_GetMsgLength(&h), 32u);
        const Bytes hdr = headerBytes(h);
        // Capabilities 0 give a plain digest of the message. 0x01 gives a digest over the message,
        // the digest of the secret and the header. 0x15 gives an HMAC over message and header.
        const Bytes expected = row.caps == 0      ? sha(ALG_DIGEST_SHA256, message)
                               : row.caps == 0x01 ? sha(ALG_DIGEST_SHA256, concat({message, sha(ALG_DIGEST_SHA256, k.key), hdr}))
                                                  : hmac(ALG_DIGEST_SHA256, k.key, concat({message, hdr}));
        EXPECT_EQ(Bytes(t.begin(), t.begin() + 32), expected);
        EXPECT_EQ(zbat_generic_verifymic_f(identity, nullptr, k.ctx, &in, &token, &h), ZBGSS_S_COMPLETE);
        message[0] ^= 1;
        EXPECT_EQ(zbat_generic_verifymic_f(identity, nullptr, k.ctx, &in, &token, &h), ZBGSS_S_BAD_MIC);
        take(token);
    }
}

TEST(ZbatProtect, WrapSizeLimit) {
    // Legacy: r = size - 16; without confidentiality r - D; with it the cipher's largest
    // plaintext for r bytes, less 16 and D.
    Keyed legacy(qopOf(ALG_MODE_OFB, 128, ALG_DIGEST_SHA1), 0x01, false);
    OM_uint32 limit = 0;
    ASSERT_EQ(zbat_generic_wrap_size_limit_f(identity, nullptr, legacy.ctx, 0, 100, &limit), ZBGSS_S_COMPLETE);
    // 100 - 16 = 84 bytes remain; without confidentiality 84 - 20 = 64.
    EXPECT_EQ(limit, 64u);
    ASSERT_EQ(zbat_generic_wrap_size_limit_f(identity, nullptr, legacy.ctx, 1, 100, &limit), ZBGSS_S_COMPLETE);
    EXPECT_EQ(limit, 79u - 16 - 20);  // 84 bytes of ciphertext hold at most 79
    ASSERT_EQ(zbat_generic_wrap_size_limit_f(identity, nullptr, legacy.ctx, 0, 30, &limit), ZBGSS_S_COMPLETE);
    // 30 - 16 = 14 is below the 20-byte digest, so the limit is 0 rather than a wrapped value.
    EXPECT_EQ(limit, 0u);
    // New form: the largest message whose whole token fits whatever the sequence number and
    // the sender (the header items are the longest then).
    Keyed modern(qopOf(ALG_MODE_CBC, 128, ALG_DIGEST_SHA1), 0x15, true);
    // For each limit, a message of exactly that size must fit the whole token and one byte more
    // must not.
    for (int conf : {0, 1}) {
        for (OM_uint32 size : {100u, 1000u, 70000u}) {
            ASSERT_EQ(zbat_generic_wrap_size_limit_f(identity, nullptr, modern.ctx, conf, size, &limit),
                      ZBGSS_S_COMPLETE);
            for (OM_uint32 n : {limit, limit + 1}) {
                Bytes message(n, 1);
                zbgss_buffer_desc in{message.size(), message.data()}, tag{}, mac{}, data{}, token{};
                Zb2TokenHdr h{};
                ZB2_INT_BuildTokenHdr(3, 7, 0, 1, 0x15, conf ? 4 : 0, 3, 0, UINT64_MAX, &h);
                ASSERT_EQ(zbat_generic_new_wrap_f(identity, nullptr, modern.ctx, &in, &h, &tag, &mac, &data),
                          ZBGSS_S_COMPLETE);
                ASSERT_EQ(Zbat_ASN1_EncodeWrapToken(nullptr, &data, &h, &mac, &tag, &token), ZBGSS_S_COMPLETE);
                if (n == limit) {
                    EXPECT_LE(token.length, size) << "conf " << conf << " size " << size;
                } else {
                    EXPECT_GT(token.length, size) << "conf " << conf << " size " << size;
                }
                for (zbgss_buffer_desc* b : {&tag, &mac, &data, &token}) take(*b);
            }
        }
    }
}

// A null output is refused with code 6 before anything else is looked at. A null algorithm context
// fails with code 7 and leaves the output null. Deleting a null context succeeds.
TEST(ZbatProtect, ContextArguments) {
    uint32_t status = 0;
    ASSERT_EQ(AlgINIT_InitializeLibrary(&status), 1);
    AlgQOP q = qopOf(ALG_MODE_CBC, 128, ALG_DIGEST_SHA1);
    zbgss_buffer_desc secret{0, nullptr};
    OM_uint32 minor = 0;
    EXPECT_EQ(ZbatSecCtx_init_f(identity, &minor, nullptr, &q, &secret, 0, nullptr), ZBGSS_S_CALL_INACCESSIBLE_WRITE);
    EXPECT_EQ(minor, 6u);
    ZbatSecCtxDescStruct* ctx = nullptr;
    EXPECT_EQ(ZbatSecCtx_init_f(identity, &minor, nullptr, &q, &secret, 0, &ctx), ZBGSS_S_FAILURE);
    EXPECT_EQ(minor, 7u);
    EXPECT_EQ(ctx, nullptr);
    EXPECT_EQ(ZbatSecCtx_delete_f(identity, &minor, &ctx), ZBGSS_S_COMPLETE);
}

TEST(ZbatProtect, PadCountOfZeroIsRefused) {
    // A padded form always adds 1 to 16 bytes; a last byte of 0 would make the whole block
    // data. Ciphertext made here without padding, ending in a zero byte once decrypted.
    Keyed k(qopOf(ALG_MODE_OFB, 128, ALG_DIGEST_SHA1), 0, false);
    // A last byte of 1 strips one pad byte, leaving 31 of 32 bytes. A last byte of 0 is refused as
    // a bad parameter with no plaintext returned.
    for (uint8_t last : {0, 1}) {
        SCOPED_TRACE(static_cast<int>(last));
        Bytes plain(32, 0x33);
        plain.back() = last;
        Bytes cipher(32);
        const Bytes iv(16, 0);
        int n = 0;
        EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
        ASSERT_EQ(EVP_EncryptInit_ex(c, EVP_aes_128_ofb(), nullptr, k.key.data(), iv.data()), 1);
        ASSERT_EQ(EVP_EncryptUpdate(c, cipher.data(), &n, plain.data(), 32), 1);
        EVP_CIPHER_CTX_free(c);
        AlgCipherIV request{};
        request.QOP = k.qop;
        request.CipherData = cipher.data();
        request.CipherDataLen = 32;
        unsigned char zero = 0;
        request.IVData = &zero;
        request.IVLength = 1;
        OM_uint32 minor = 0;
        const OM_uint32 major = ZB2_INT_Decrypt(&minor, k.alg, &request);
        if (last == 0) {
            EXPECT_EQ(major, ZBGSS_S_FAILURE);
            EXPECT_EQ(minor, ALG_E_BAD_PARAMETER);
            EXPECT_EQ(request.PlainData, nullptr);
        } else {
            ASSERT_EQ(major, ZBGSS_S_COMPLETE) << std::hex << minor;
            EXPECT_EQ(request.PlainDataLen, 31u);
            // The returned plaintext is the caller's to free.
            zbgss_free(request.PlainData);
        }
    }
}

TEST(ZbatProtect, LentBuffersKeepNoSecretPlaintextAfterTheirRelease) {
    // Tokens and messages come from the context's pool (large) or the shared slots (small) and
    // go back at their release. With confidentiality no run of the message's bytes may be left
    // in them afterwards (the token holds only ciphertext, the delivered message is wiped);
    // without it the message crossed the wire in the clear and is not wiped.
    struct Row {
        const char* name;
        uint32_t mode;
        uint32_t caps;
        bool newForm;
    };
    const Row rows[] = {
        {"legacy OFB", ALG_MODE_OFB, 0, false},
        {"keyed legacy CBC", ALG_MODE_CBC, ZBAT_CAP_V3_HEADERS, false},
        {"new form GCM", ALG_MODE_GCM, 0x15, true},
        {"new form CTR", ALG_MODE_CTR, 0x15, true},
    };
    // Looks for 64 consecutive 0x5A bytes, the message's fill, anywhere in a buffer.
    const auto holdsPlaintext = [&](const void* value, size_t size) {
        const Bytes run(64, 0x5A);
        const auto* p = static_cast<const uint8_t*>(value);
        return std::search(p, p + size, run.begin(), run.end()) != p + size;
    };
    // Twice the pool minimum is always pooled; whether 1000 bytes is pooled is computed on the
    // next line from that minimum.
    for (const size_t size : {GSSP_POOL_MIN_SIZE * 2, size_t{1000}}) {
        const bool pooled = size >= GSSP_POOL_MIN_SIZE;
        Bytes message(size, 0x5A);
        for (const Row& row : rows) {
            for (bool conf : {false, true}) {
                SCOPED_TRACE(testing::Message() << row.name << (conf ? " conf " : " integrity ") << size);
                Keyed k(qopOf(row.mode, 128, ALG_DIGEST_SHA256), row.caps, row.newForm);
                zbgss_buffer_desc in{message.size(), message.data()}, token{}, back{};
                Zb2TokenHdr h{};
                const uint8_t flags = conf ? ZBAT_FLAG_CONF : 0;
                // The new form goes through the full ASN.1 token and a decoded view. Legacy
                // without capabilities uses the version 1 header, and the keyed legacy row uses a
                // version 3 header with the V3 capability.
                if (row.newForm) {
                    ZB2_INT_BuildTokenHdr(3, ZB2_MSG_WRAP, 0, 0, ZBAT_CAP_V3_HEADERS, flags, 0, 0, 1, &h);
                    ASSERT_EQ(zbat_INT_NewWrapToken(identity, nullptr, k.ctx, &in, &h, &token), ZBGSS_S_COMPLETE);
                    ZbatWrapTokenView view{};
                    ASSERT_EQ(Zbat_ASN1_DecodeWrapTokenView(nullptr, &token, &view), ZBGSS_S_COMPLETE);
                    ASSERT_EQ(zbat_INT_NewUnwrapView(identity, nullptr, k.ctx, view, &back), ZBGSS_S_COMPLETE);
                } else if (row.caps == 0) {
                    ZB2_INT_BuildTokenHdr(1, ZB2_MSG_LEGACY_WRAP, 2, 0, 0, flags, 0, 0, 0, &h);
                    ASSERT_EQ(zbat_generic_wrap_f(identity, nullptr, k.ctx, &in, &h, &token), ZBGSS_S_COMPLETE);
                    ASSERT_EQ(zbat_generic_unwrap_f(identity, nullptr, k.ctx, &token, &h, &back), ZBGSS_S_COMPLETE);
                } else {
                    ZB2_INT_BuildTokenHdr(3, ZB2_MSG_WRAP, 0, 0, ZBAT_CAP_V3_HEADERS, flags, 0, 0, 1, &h);
                    ASSERT_EQ(zbat_generic_wrap_f(identity, nullptr, k.ctx, &in, &h, &token), ZBGSS_S_COMPLETE);
                    ASSERT_EQ(zbat_generic_unwrap_f(identity, nullptr, k.ctx, &token, &h, &back), ZBGSS_S_COMPLETE);
                }
                EXPECT_EQ(back.length, message.size());
                // Before release, the token holds the plaintext exactly when confidentiality is
                // off.
                EXPECT_EQ(holdsPlaintext(token.value, token.length), !conf);
                // The addresses are saved before the release so the lent memory can be inspected
                // afterwards.
                void* const lent[2] = {token.value, back.value};
                gssp_release_buffer(nullptr, &token);
                gssp_release_buffer(nullptr, &back);
                // Without confidentiality nothing is required of released buffers.
                if (!conf) continue;
                if (pooled) {
                    // Both buffers are idle in the pool now; lend them again and look inside.
                    void* first = gssp_pool_take(k.ctx->pBufferPool, size);
                    void* second = gssp_pool_take(k.ctx->pBufferPool, size);
                    EXPECT_FALSE(holdsPlaintext(first, size));
                    EXPECT_FALSE(holdsPlaintext(second, size));
                    gssp_pool_discard(first, size);
                    gssp_pool_discard(second, size);
                } else {
                    // Slots are static memory: what a returned slot keeps can be read in place.
                    for (void* slot : lent) EXPECT_FALSE(holdsPlaintext(slot, GSSP_SLOT_SIZE));
                }
            }
        }
    }
}
