// Inside the algorithm layer: the OpenSSL objects the layer fetches once, the family
// sub-contexts, the routines behind the routine tables and the helpers they share.
// Nothing outside src/algapi/ (and its tests) includes this header.
#pragma once

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <new>

#include "algapi/algapi.h"

// ---------------------------------------------------------------------------------------
// Status helpers: write the minor status when it is wanted and return the result.

inline int algFail(uint32_t* piStatus, uint32_t iNumber) {
    if (piStatus != nullptr) *piStatus = AlgMinor(iNumber);
    return 0;
}
inline int algSucceed(uint32_t* piStatus) {
    if (piStatus != nullptr) *piStatus = ALG_S_SUCCESS;
    return 1;
}

// ---------------------------------------------------------------------------------------
// The layer's private OpenSSL library context and everything fetched from it. Created once
// during initialisation and kept for the life of the process.

struct AlgProviderState {
    OSSL_LIB_CTX* libctx = nullptr;
    bool legacyLoaded = false;             // Blowfish lives in the legacy provider
    EVP_CIPHER* evp_aes[8][3] = {};        // [mode 1-7][128, 192, 256 bits]
    EVP_CIPHER* bf[8] = {};                // [mode 1-4]; null when legacy is missing
    EVP_MD* md5 = nullptr;
    EVP_MD* sha1 = nullptr;
    EVP_MD* sha256 = nullptr;
    EVP_MD* sha512 = nullptr;
    EVP_MAC* hmac = nullptr;
};

// The library context with the default and legacy providers loaded (created on first use),
// or null when it cannot be made.
OSSL_LIB_CTX* algLibraryContext();
// Fetches every cipher, digest and the HMAC into the provider state; false when an AES
// cipher, a digest or the HMAC is missing. Idempotent.
bool algFetchAlgorithms();
const AlgProviderState& algProviders();

// Index of a key size in bits into AlgProviderState::evp_aes, or -1.
inline int algKeySizeIndex(uint32_t iKeySize) {
    switch (iKeySize) {
        case 128: return 0;
        case 192: return 1;
        case 256: return 2;
        default: return -1;
    }
}

// ---------------------------------------------------------------------------------------
// Process-wide state of the layer.

inline constexpr int ALG_LIB_NOT_INITIALIZED = 1;
inline constexpr int ALG_LIB_INITIALIZING = 2;
inline constexpr int ALG_LIB_READY = 3;

extern std::atomic<int> iAlgLibInit;
extern std::atomic<int> AlgPRNGSeeded;
inline bool algLibraryReady() { return iAlgLibInit.load(std::memory_order_acquire) == ALG_LIB_READY; }
inline bool algGeneratorSeeded() { return AlgPRNGSeeded.load(std::memory_order_acquire) == 1; }

extern CipherFnPtr GlobalCipherArray[3];
extern DigestFnPtr GlobalDigestArray[5];

int alg_INT_LoadAllCipherRoutines();
int alg_INT_LoadAllDigestRoutines();
int alg_INT_UnloadAllCipherRoutines();
int alg_INT_UnloadAllDigestRoutines();
const CipherFnPtr* GetCipherPointer(const char* szTag);
const DigestFnPtr* GetDigestPointer(const char* szTag);

// The locking and thread-identity routines that older OpenSSL releases took as callbacks.
// OpenSSL 3 locks for itself, so they are kept as plain functions and installed nowhere.
inline constexpr int ALG_CRYPTO_LOCK_COUNT = 41;
void AlgLockCallback(int iMode, int iLockNumber, const char* szFile, int iLine);
unsigned long AlgThreadIdCallback();
inline constexpr int ALG_CRYPTO_LOCK = 1;
inline constexpr int ALG_CRYPTO_UNLOCK = 2;

// Seeds the layer's generator once; 1 when it is seeded.
int AlgSeedPRNG();
// The seeding fallback's mixer (exposed for tests).
int32_t GetRand(int32_t a, int32_t b);
// Whether the layer's generator reports itself seeded; tests may replace the probe.
using AlgGeneratorProbe = bool (*)();
void algSetGeneratorProbeForTest(AlgGeneratorProbe probe);

// ---------------------------------------------------------------------------------------
// Shared by the cipher families.

// The b-byte working IV from a caller's IV of any length (shorter: zero-extended; longer:
// further bytes added on, block by block, modulo 256).
void alg_INT_ComputeIV(const unsigned char* pIV, uint32_t iIVLength, unsigned char* pOut,
                       uint32_t iBlockSize);

// EVP update over a length that may exceed an int; false on failure. *pWritten gets the
// bytes produced.
bool algEvpUpdate(EVP_CIPHER_CTX* pCtx, unsigned char* pOut, size_t* pWritten,
                  const unsigned char* pIn, size_t iLength);

// Pad-count padding over a keyed stream or block context (padding switched off in EVP):
// encrypts the whole blocks of the input, then the pad block (the tail bytes followed by the
// pad count repeated); the output is the input length rounded down to a block plus a block.
bool alg_INT_EncryptPadByte(EVP_CIPHER_CTX* pCtx, const unsigned char* pIn, size_t iLength,
                        unsigned char* pOut, size_t iBlockSize, size_t* pWritten);
// The same over the input followed by a trailer, as if they were joined.
bool alg_INT_EncryptPadByteParts(EVP_CIPHER_CTX* pCtx, const unsigned char* pIn, size_t iLength,
                                 const unsigned char* pTrailer, size_t iTrailerLength, unsigned char* pOut,
                                 size_t iBlockSize, size_t* pWritten);

enum class AlgPadResult { Ok, CipherFailed, BadCount, OutputTooSmall, Mismatch };

// Decrypts all but the last block into the output, the last block into a scratch block, and
// appends the scratch block's data bytes after checking its pad count.
AlgPadResult alg_INT_DecryptPadByte(EVP_CIPHER_CTX* pCtx, const unsigned char* pIn, size_t iLength,
                                unsigned char* pOut, size_t iOutCapacity, size_t iBlockSize,
                                size_t* pWritten);

// One keyed EVP context per direction, re-keyed only when the mode changes or a new key is
// set; every call after that only resets the IV. Each direction has its own lock, so that
// sending and receiving on one context never wait for each other.
struct AlgKeyedCipher {
    EVP_CIPHER_CTX* evp = nullptr;
    uint32_t mode = 0;  // the mode the context is keyed for; 0: not keyed
    std::mutex lock;
};

// ---------------------------------------------------------------------------------------
// Cipher sub-contexts.

inline constexpr uint32_t AES_CTX_MARKER = 0x7890abcd;
inline constexpr uint32_t BF_CTX_MARKER = 0x12345678;

// The keyed EVP contexts change with every message, so a sub-context that several threads
// share (the process-wide protection of secrets in memory) takes the lock of the direction it
// runs for each data call; setting a key takes both, encryption and decryption one each.
struct AES_Ctx {
    uint32_t version;        // marker
    uint32_t iTrueLen;       // not used
    unsigned char key[32];   // the raw key
    uint32_t keylen;         // key size in bits; 0 until initialised
    AlgKeyedCipher keyed[2]; // [0] decrypt, [1] encrypt
};

struct BF_Ctx {
    uint32_t version;        // marker
    unsigned char key[64];   // the first 16 bytes hold the key
    uint32_t keylen;         // bytes; 0 until initialised, then 16
    AlgKeyedCipher keyed[2];
};

// What AES and Blowfish share about their sub-contexts: the checks every routine starts
// with, allocation with both EVP contexts, and release with the key wiped.
struct AlgCipherContextStatuses {
    uint32_t allocate;     // out of memory
    uint32_t nullContext;  // no sub-context given
    uint32_t badContext;   // marker wrong
    uint32_t noKey;        // no key set yet
};

// The sub-context when it is given, has the marker and, where needed, a key; else null with
// the failure's status.
template <class Ctx>
Ctx* algCipherContext(void* pCtx, uint32_t marker, const AlgCipherContextStatuses& statuses, bool needKey,
                      uint32_t* piStatus) {
    auto* c = static_cast<Ctx*>(pCtx);
    if (c == nullptr) {
        algFail(piStatus, statuses.nullContext);
        return nullptr;
    }
    if (c->version != marker) {
        algFail(piStatus, statuses.badContext);
        return nullptr;
    }
    if (needKey && c->keylen == 0) {
        algFail(piStatus, statuses.noKey);
        return nullptr;
    }
    return c;
}

// Frees both EVP contexts (which clears their key schedules), wipes the raw key and frees
// the sub-context.
template <class Ctx>
void algReleaseCipherContext(Ctx* c) {
    EVP_CIPHER_CTX_free(c->keyed[0].evp);
    EVP_CIPHER_CTX_free(c->keyed[1].evp);
    OPENSSL_cleanse(c->key, sizeof c->key);
    c->keylen = 0;
    c->version = 0;
    delete c;
}

template <class Ctx>
void* algAllocateCipherContext(uint32_t marker, const AlgCipherContextStatuses& statuses, uint32_t* piStatus) {
    auto* c = new (std::nothrow) Ctx{};
    if (c == nullptr) {
        algFail(piStatus, statuses.allocate);
        return nullptr;
    }
    c->version = marker;
    c->keyed[0].evp = EVP_CIPHER_CTX_new();
    c->keyed[1].evp = EVP_CIPHER_CTX_new();
    if (c->keyed[0].evp == nullptr || c->keyed[1].evp == nullptr) {
        algReleaseCipherContext(c);
        algFail(piStatus, statuses.allocate);
        return nullptr;
    }
    algSucceed(piStatus);
    return c;
}

void* AES_AllocateCipherContext(uint32_t* piStatus);
int AES_InitializeCipher(void* pCtx, const AlgQOP* pQOP, const unsigned char* pKey,
                         uint32_t iKeyLength, uint32_t* piStatus);
int AES_FreeCipherContext(void* pCtx, uint32_t* piStatus);
int AES_GetMaxInputLength(void* pCtx, AlgCipherIV* pRecord, uint32_t* piStatus);
int AES_ReturnLength(void* pCtx, AlgCipherIV* pRecord, uint32_t* piStatus);
int AES_EncryptData(void* pCtx, AlgCipherIV* pRecord, uint32_t* piStatus);
int AES_DecryptData(void* pCtx, AlgCipherIV* pRecord, uint32_t* piStatus);
int AES_EncryptDataTrailer(void* pCtx, AlgCipherIV* pRecord, const unsigned char* pTrailer,
                           uint32_t iTrailerLength, uint32_t* piStatus);

void* BF_AllocateCipherContext(uint32_t* piStatus);
int BF_InitializeCipher(void* pCtx, const AlgQOP* pQOP, const unsigned char* pKey,
                        uint32_t iKeyLength, uint32_t* piStatus);
int BF_FreeCipherContext(void* pCtx, uint32_t* piStatus);
int BF_GetMaxInputLength(void* pCtx, AlgCipherIV* pRecord, uint32_t* piStatus);
int BF_ReturnLength(void* pCtx, AlgCipherIV* pRecord, uint32_t* piStatus);
int BF_EncryptData(void* pCtx, AlgCipherIV* pRecord, uint32_t* piStatus);
int BF_DecryptData(void* pCtx, AlgCipherIV* pRecord, uint32_t* piStatus);

// ---------------------------------------------------------------------------------------
// Digest sub-contexts. The four families share one layout; each routine knows its family.

inline constexpr uint32_t MD5_CTX_MARKER = 0x98765432;
inline constexpr uint32_t SHA1_CTX_MARKER = 0xabcdef90;
inline constexpr uint32_t SHA256_CTX_MARKER = 0xabcdef96;
inline constexpr uint32_t SHA512_CTX_MARKER = 0xabcdef96;

// One side of a digest sub-context: the sending side computes digests and HMACs
// (Generate), the receiving side checks them (Verify). Each side has its own EVP contexts and
// its own lock, as the cipher directions do, so that a message sent and one received on the
// same context never share an HMAC state or wait for each other.
struct AlgDigestSide {
    EVP_MD_CTX* mdctx = nullptr;    // reused by every plain digest
    EVP_MAC_CTX* macctx = nullptr;  // keyed by SetKeyInDigestCtx, reused by every HMAC
    unsigned char md[64] = {};      // last result
    std::mutex lock;
};

inline constexpr int ALG_DIGEST_VERIFY_SIDE = 0;
inline constexpr int ALG_DIGEST_GENERATE_SIDE = 1;

struct AlgDigestCtx {
    uint32_t version;            // marker
    AlgDigestSide side[2];       // [0] verify, [1] generate
    unsigned char key[32];       // HMAC key; written under both sides' locks
    uint32_t keylen;             // HMAC key bytes; 0 = no key
};
using AlgMD5Ctx = AlgDigestCtx;
using AlgSHA1Ctx = AlgDigestCtx;
using AlgSHA256Ctx = AlgDigestCtx;
using AlgSHA512Ctx = AlgDigestCtx;

#define ALG_DECLARE_DIGEST_FAMILY(prefix)                                                    \
    void* prefix##_AllocateDigestContext(uint32_t* piStatus);                                \
    int prefix##_FreeDigestContext(void* pCtx, uint32_t* piStatus);                          \
    int prefix##_ReturnDigestLength(void* pCtx, AlgDigest* pRecord, uint32_t* piStatus);     \
    int prefix##_GenerateDigest(void* pCtx, AlgDigest* pRecord, uint32_t* piStatus);         \
    int prefix##_VerifyDigest(void* pCtx, AlgDigest* pRecord, uint32_t* piStatus);           \
    int prefix##_GenerateHMAC(void* pCtx, AlgDigest* pRecord, uint32_t* piStatus);           \
    int prefix##_VerifyHMAC(void* pCtx, AlgDigest* pRecord, uint32_t* piStatus);             \
    int prefix##_SetKeyInDigestCtx(void* pCtx, const AlgQOP* pQOP, const unsigned char* pKey, \
                                   uint32_t iKeyLength, uint32_t* piStatus);

ALG_DECLARE_DIGEST_FAMILY(MD5)
ALG_DECLARE_DIGEST_FAMILY(SHA1)
ALG_DECLARE_DIGEST_FAMILY(SHA256)
ALG_DECLARE_DIGEST_FAMILY(SHA512)

// ---------------------------------------------------------------------------------------
// Diffie-Hellman.

inline constexpr uint32_t DH_CTX_MARKER = 0x65432100;
inline constexpr uint32_t ALG_DH_STATE_P = 0x1;
inline constexpr uint32_t ALG_DH_STATE_G = 0x10;
inline constexpr uint32_t ALG_DH_STATE_KEYPAIR = 0x100;
inline constexpr uint32_t ALG_DH_STATE_SECRET = 0x1000;
inline constexpr uint32_t ALG_DH_MAX_BYTES = 256;
// Bits of this side's private exponent (fewer for a group too small to hold them).
inline constexpr int ALG_DH_PRIVATE_BITS = 512;
// Tests only: the key pairs that the calling thread generates from now on use this private
// exponent (big-endian bytes) instead of a random one, so that a known-answer test can fix a
// whole key agreement; a null or empty exponent returns to random ones.
void algDH_FixPrivateExponentForTest(const unsigned char* exponent, size_t length);
