// MD5, SHA-1, SHA-256 and SHA-512 digests and HMACs. The four families share one routine
// body, told apart by a description of the family (marker, size, statuses). Each side of a
// sub-context (generating, verifying) keeps its EVP digest context and its keyed HMAC
// context, so a call neither fetches nor allocates, an HMAC starts from the precomputed key
// state, and a generating and a verifying call never share a state or a lock.
#include <openssl/core_names.h>
#include <openssl/crypto.h>

#include <cstring>
#include <new>

#include "algapi/alg_internal.h"

namespace {

// One description per digest family, so a single routine body serves all four: marker must equal a
// context's version, size is the digest length in bytes, iDigest must match the record's QOP,
// hmacName is passed as the HMAC's digest parameter, and md selects the prefetched EVP_MD.
struct DigestFamily {
    uint32_t marker;
    uint32_t size;
    uint32_t iDigest;
    const char* hmacName;
    // Pointer to member: algProviders().*f.md picks this family's digest out of the shared
    // provider state, so a call never fetches one.
    EVP_MD* AlgProviderState::*md;
    // statuses
    uint32_t allocate, nullContext, badContext, qop, parameter, buffer, length, mismatch;
};

// MD5 has its own status numbers; its mismatch status is 256.
constexpr DigestFamily kMD5{MD5_CTX_MARKER, 16, ALG_DIGEST_MD5, "MD5", &AlgProviderState::md5,
                            281, 282, 283, 284, 285, 286, 287, 256};
// SHA-1, SHA-256 and SHA-512 share statuses 290 to 296 and 299, so a status alone does not tell
// which of these three families failed.
constexpr DigestFamily kSHA1{SHA1_CTX_MARKER, 20, ALG_DIGEST_SHA1, "SHA1", &AlgProviderState::sha1,
                             290, 291, 292, 293, 294, 295, 296, 299};
constexpr DigestFamily kSHA256{SHA256_CTX_MARKER, 32, ALG_DIGEST_SHA256, "SHA256", &AlgProviderState::sha256,
                               290, 291, 292, 293, 294, 295, 296, 299};
constexpr DigestFamily kSHA512{SHA512_CTX_MARKER, 64, ALG_DIGEST_SHA512, "SHA512", &AlgProviderState::sha512,
                               290, 291, 292, 293, 294, 295, 296, 299};

// HMAC statuses shared by every family.
constexpr uint32_t kHmacNoKey = 328;
constexpr uint32_t kHmacGenerateFailed = 329;
constexpr uint32_t kHmacVerifyFailed = 330;
// Set when iKeyLength is under 16 bytes, checked before the key size is looked at.
constexpr uint32_t kHmacKeyTooSmall = 331;
constexpr uint32_t kHmacKeySizeInvalid = 332;
// Set when the key given is shorter than the QOP's iKeySize in bytes, for example 24 bytes for an
// iKeySize of 256, which needs 32.
constexpr uint32_t kHmacKeyShorterThanSize = 333;

// Returns null with the family's status for a null pointer or for a context whose version is not
// this family's marker.
AlgDigestCtx* digestContext(const DigestFamily& f, void* pCtx, uint32_t* piStatus) {
    auto* c = static_cast<AlgDigestCtx*>(pCtx);
    if (c == nullptr) {
        algFail(piStatus, f.nullContext);
        return nullptr;
    }
    if (c->version != f.marker) {
        algFail(piStatus, f.badContext);
        return nullptr;
    }
    return c;
}

// Value-initialised, so both sides' macctx stay null until the first setKey and every mdctx not
// yet made is null.
void* allocateContext(const DigestFamily& f, uint32_t* piStatus) {
    auto* c = new (std::nothrow) AlgDigestCtx{};
    if (c == nullptr) {
        algFail(piStatus, f.allocate);
        return nullptr;
    }
    c->version = f.marker;
    for (AlgDigestSide& side : c->side) {
        side.mdctx = EVP_MD_CTX_new();
        if (side.mdctx == nullptr) {
            // Frees every side, including those not yet made: EVP_MD_CTX_free accepts null.
            for (AlgDigestSide& made : c->side) EVP_MD_CTX_free(made.mdctx);
            delete c;
            algFail(piStatus, f.allocate);
            return nullptr;
        }
    }
    algSucceed(piStatus);
    return c;
}

// Frees both sides' contexts, wipes any stored digest and key, and zeroes the version before
// deleting.
int freeContext(const DigestFamily& f, void* pCtx, uint32_t* piStatus) {
    AlgDigestCtx* c = digestContext(f, pCtx, piStatus);
    if (c == nullptr) return 0;
    for (AlgDigestSide& side : c->side) {
        EVP_MD_CTX_free(side.mdctx);
        EVP_MAC_CTX_free(side.macctx);  // clears the key state
        OPENSSL_cleanse(side.md, sizeof side.md);
    }
    OPENSSL_cleanse(c->key, sizeof c->key);
    c->keylen = 0;
    c->version = 0;
    delete c;
    return algSucceed(piStatus);
}

// Fills only DigestLength with the family size; the record's other fields are not read.
int returnLength(const DigestFamily& f, void* pCtx, AlgDigest* r, uint32_t* piStatus) {
    if (digestContext(f, pCtx, piStatus) == nullptr) return 0;
    if (r == nullptr) return algFail(piStatus, f.parameter);
    r->DigestLength = f.size;
    return algSucceed(piStatus);
}

// The checks of Generate (and, with the exact length, of Verify); 0 when they pass.
uint32_t checkRecord(const DigestFamily& f, const AlgDigest* r, bool verifying) {
    // The order fixes which status is reported. For example, a SHA-256 record with a 20-byte
    // buffer gets the buffer status. Only Verify checks the incoming DigestLength; Generate
    // overwrites it.
    if (r == nullptr || r->Data == nullptr || r->Digest == nullptr) return f.parameter;
    if (r->QOP.iDigest != f.iDigest) return f.qop;
    if (r->DigestBufferLength < f.size) return f.buffer;
    if (verifying && r->DigestLength != f.size) return f.length;
    return 0;
}

// Init_ex2 resets the side's context on each call, so one EVP_MD_CTX serves every call. A digest
// whose length differs from the family size counts as failure.
bool computeDigest(const DigestFamily& f, AlgDigestSide& s, const AlgDigest& r) {
    unsigned int produced = 0;
    return EVP_DigestInit_ex2(s.mdctx, algProviders().*f.md, nullptr) == 1 &&
           EVP_DigestUpdate(s.mdctx, r.Data, r.DataLength) == 1 &&
           EVP_DigestFinal_ex(s.mdctx, s.md, &produced) == 1 && produced == f.size;
}

// Writes into the side's md buffer, which the caller's side lock guards; a length other than the
// family size fails.
bool computeHmac(const DigestFamily& f, AlgDigestSide& s, const AlgDigest& r) {
    size_t produced = 0;
    // Re-initialising without a key restarts from the key state set by SetKeyInDigestCtx.
    return EVP_MAC_init(s.macctx, nullptr, 0, nullptr) == 1 &&
           EVP_MAC_update(s.macctx, r.Data, r.DataLength) == 1 &&
           EVP_MAC_final(s.macctx, s.md, &produced, sizeof s.md) == 1 && produced == f.size;
}

// Zeroes the caller's digest before computing, so a failed call leaves zeros rather than an
// earlier digest. The result is copied out only on success.
int generate(const DigestFamily& f, void* pCtx, AlgDigest* r, uint32_t* piStatus) {
    AlgDigestCtx* c = digestContext(f, pCtx, piStatus);
    if (c == nullptr) return 0;
    if (uint32_t failure = checkRecord(f, r, false); failure != 0) return algFail(piStatus, failure);
    AlgDigestSide& s = c->side[ALG_DIGEST_GENERATE_SIDE];
    std::lock_guard<std::mutex> guard(s.lock);
    std::memset(r->Digest, 0, f.size);
    if (!computeDigest(f, s, *r)) return algFail(piStatus, f.parameter);
    std::memcpy(r->Digest, s.md, f.size);
    r->DigestLength = f.size;
    return algSucceed(piStatus);
}

// Compares with CRYPTO_memcmp, whose time does not depend on where bytes differ. The caller's
// record is not written.
int verify(const DigestFamily& f, void* pCtx, AlgDigest* r, uint32_t* piStatus) {
    AlgDigestCtx* c = digestContext(f, pCtx, piStatus);
    if (c == nullptr) return 0;
    if (uint32_t failure = checkRecord(f, r, true); failure != 0) return algFail(piStatus, failure);
    AlgDigestSide& s = c->side[ALG_DIGEST_VERIFY_SIDE];
    std::lock_guard<std::mutex> guard(s.lock);
    if (!computeDigest(f, s, *r)) return algFail(piStatus, f.parameter);
    if (CRYPTO_memcmp(s.md, r->Digest, f.size) != 0) return algFail(piStatus, f.mismatch);
    return algSucceed(piStatus);
}

// Only iKeySize/8 bytes of the key are used; for example iKeySize 256 with iKeyLength 40 keys the
// HMAC with the first 32 bytes. The key must also be at least 16 bytes long.
int setKey(const DigestFamily& f, void* pCtx, const AlgQOP* pQOP, const unsigned char* pKey,
           uint32_t iKeyLength, uint32_t* piStatus) {
    AlgDigestCtx* c = digestContext(f, pCtx, piStatus);
    if (c == nullptr) return 0;
    if (pQOP == nullptr || pKey == nullptr) return algFail(piStatus, f.parameter);
    if (iKeyLength < 16) return algFail(piStatus, kHmacKeyTooSmall);
    if (algKeySizeIndex(pQOP->iKeySize) < 0) return algFail(piStatus, kHmacKeySizeInvalid);
    const uint32_t keyBytes = pQOP->iKeySize / 8;
    if (iKeyLength < keyBytes) return algFail(piStatus, kHmacKeyShorterThanSize);

    // Takes both side locks together (scoped_lock avoids deadlock), so no generate or verify runs
    // while the key changes.
    std::scoped_lock guard(c->side[0].lock, c->side[1].lock);
    OPENSSL_cleanse(c->key, sizeof c->key);
    // keylen stays 0 until both sides are keyed, so if the second side's init fails, both HMAC
    // routines refuse even though the first side may hold the new key.
    c->keylen = 0;
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, const_cast<char*>(f.hmacName), 0),
        OSSL_PARAM_construct_end(),
    };
    // Each side's MAC context is created once and reused. Each is keyed separately, so each keeps
    // its own precomputed key state.
    for (AlgDigestSide& s : c->side) {
        if (s.macctx == nullptr) s.macctx = EVP_MAC_CTX_new(algProviders().hmac);
        if (s.macctx == nullptr || EVP_MAC_init(s.macctx, pKey, keyBytes, params) != 1)
            return algFail(piStatus, kHmacNoKey);
    }
    // The stored copy is wiped when the context is freed; a non-zero keylen is what marks the HMAC
    // as keyed.
    std::memcpy(c->key, pKey, keyBytes);
    c->keylen = keyBytes;
    return algSucceed(piStatus);
}

int generateHmac(const DigestFamily& f, void* pCtx, AlgDigest* r, uint32_t* piStatus) {
    AlgDigestCtx* c = digestContext(f, pCtx, piStatus);
    if (c == nullptr) return 0;
    if (uint32_t failure = checkRecord(f, r, false); failure != 0) return algFail(piStatus, failure);
    AlgDigestSide& s = c->side[ALG_DIGEST_GENERATE_SIDE];
    std::lock_guard<std::mutex> guard(s.lock);
    // Read under the side lock, which setKey also holds, so the key cannot change between this
    // check and the computation.
    if (c->keylen == 0) return algFail(piStatus, kHmacNoKey);
    std::memset(r->Digest, 0, f.size);
    if (!computeHmac(f, s, *r)) return algFail(piStatus, kHmacGenerateFailed);
    std::memcpy(r->Digest, s.md, f.size);
    r->DigestLength = f.size;
    return algSucceed(piStatus);
}

int verifyHmac(const DigestFamily& f, void* pCtx, AlgDigest* r, uint32_t* piStatus) {
    AlgDigestCtx* c = digestContext(f, pCtx, piStatus);
    if (c == nullptr) return 0;
    if (uint32_t failure = checkRecord(f, r, true); failure != 0) return algFail(piStatus, failure);
    AlgDigestSide& s = c->side[ALG_DIGEST_VERIFY_SIDE];
    std::lock_guard<std::mutex> guard(s.lock);
    // Same key check as generateHmac. A failed computation reports the verify status, not the
    // family's mismatch.
    if (c->keylen == 0) return algFail(piStatus, kHmacNoKey);
    if (!computeHmac(f, s, *r)) return algFail(piStatus, kHmacVerifyFailed);
    if (CRYPTO_memcmp(s.md, r->Digest, f.size) != 0) return algFail(piStatus, f.mismatch);
    return algSucceed(piStatus);
}

}  // namespace

// Defines the eight exported functions for one family; each forwards to the shared routine with
// that family's description.
#define ALG_DEFINE_DIGEST_FAMILY(prefix, family)                                                   \
    void* prefix##_AllocateDigestContext(uint32_t* piStatus) { return allocateContext(family, piStatus); } \
    int prefix##_FreeDigestContext(void* pCtx, uint32_t* piStatus) {                               \
        return freeContext(family, pCtx, piStatus);                                                \
    }                                                                                              \
    int prefix##_ReturnDigestLength(void* pCtx, AlgDigest* pRecord, uint32_t* piStatus) {          \
        return returnLength(family, pCtx, pRecord, piStatus);                                      \
    }                                                                                              \
    int prefix##_GenerateDigest(void* pCtx, AlgDigest* pRecord, uint32_t* piStatus) {              \
        return generate(family, pCtx, pRecord, piStatus);                                          \
    }                                                                                              \
    int prefix##_VerifyDigest(void* pCtx, AlgDigest* pRecord, uint32_t* piStatus) {                \
        return verify(family, pCtx, pRecord, piStatus);                                            \
    }                                                                                              \
    int prefix##_GenerateHMAC(void* pCtx, AlgDigest* pRecord, uint32_t* piStatus) {                \
        return generateHmac(family, pCtx, pRecord, piStatus);                                      \
    }                                                                                              \
    int prefix##_VerifyHMAC(void* pCtx, AlgDigest* pRecord, uint32_t* piStatus) {                  \
        return verifyHmac(family, pCtx, pRecord, piStatus);                                        \
    }                                                                                              \
    int prefix##_SetKeyInDigestCtx(void* pCtx, const AlgQOP* pQOP, const unsigned char* pKey,      \
                                   uint32_t iKeyLength, uint32_t* piStatus) {                      \
        return setKey(family, pCtx, pQOP, pKey, iKeyLength, piStatus);                             \
    }

ALG_DEFINE_DIGEST_FAMILY(MD5, kMD5)
ALG_DEFINE_DIGEST_FAMILY(SHA1, kSHA1)
ALG_DEFINE_DIGEST_FAMILY(SHA256, kSHA256)
ALG_DEFINE_DIGEST_FAMILY(SHA512, kSHA512)
