// The algorithm layer: the security library's only door to cryptography.
//
// Callers name algorithms in an AlgQOP record and work through an algorithm context that pairs
// one cipher with one digest; the front calls check the layer state and the context, then
// dispatch through the routine tables. Every call returns 1 on success and 0 on failure and
// writes a minor status of component 4 (0x24..../0xe4....) through its optional last argument.
// Callers own their call records and every buffer they point to; the layer allocates only a
// GCM/CCM tag the caller gives no buffer for and the cipher-suite copy, both released by the
// caller with free(). Calls on one algorithm context are serialised per direction (sending:
// encryption, digests and HMACs generated; receiving: decryption and verification; setting a
// key: both), so a context may be shared between threads, and a sending call never waits
// for a receiving one.
//
// The cryptographic primitives come from OpenSSL 3 through a private library context of the
// layer (default and legacy providers); the host process's default context is never touched.
#pragma once

#include <cstdint>

// ---------------------------------------------------------------------------------------
// Quality of protection.

// iCipher
inline constexpr uint32_t ALG_CIPHER_BF = 1;
inline constexpr uint32_t ALG_CIPHER_AES = 2;
// iDigest (and the key-exchange number of iKeyExchAlg)
inline constexpr uint32_t ALG_DIGEST_MD5 = 3;
inline constexpr uint32_t ALG_DIGEST_SHA1 = 4;
inline constexpr uint32_t ALG_KEYEXCH_DH = 5;
inline constexpr uint32_t ALG_DIGEST_SHA256 = 6;
inline constexpr uint32_t ALG_DIGEST_SHA512 = 7;
// iMode
inline constexpr uint32_t ALG_MODE_CBC = 1;
inline constexpr uint32_t ALG_MODE_CFB = 2;
inline constexpr uint32_t ALG_MODE_ECB = 3;
inline constexpr uint32_t ALG_MODE_OFB = 4;
inline constexpr uint32_t ALG_MODE_GCM = 5;
inline constexpr uint32_t ALG_MODE_CCM = 6;
inline constexpr uint32_t ALG_MODE_CTR = 7;
// iPadding
inline constexpr uint32_t ALG_PAD_NONE = 0;
inline constexpr uint32_t ALG_PAD_COUNT = 4;  // block padding whose bytes hold the pad count

// iMechQOP of a negotiated QOP
inline constexpr uint32_t ALG_MECHQOP_DEFAULT = 0;
inline constexpr uint32_t ALG_MECHQOP_LOW = 1;
inline constexpr uint32_t ALG_MECHQOP_MEDIUM = 2;
inline constexpr uint32_t ALG_MECHQOP_HIGH = 3;
inline constexpr uint32_t ZBGSS_C_QOP_NO_SUPPORT = 999;

struct AlgQOP {
    uint32_t iVersion;  // 1 in the library's own records; not read by the layer
    uint32_t iCipher;
    uint32_t iDigest;
    uint32_t iKeySize;  // bits: 128, 192 or 256 (also the HMAC key length)
    uint32_t iMode;
    uint32_t iPadding;
    uint32_t iReserved;
    uint32_t iCustom;
};

struct AlgQOPEx {
    AlgQOP legacyQOP;
    uint32_t iMechQOP;
    uint32_t iKeyExchAlg;
    uint32_t iPKeySize;  // public-key size in bits
};

// ---------------------------------------------------------------------------------------
// Call records. Lengths that a call computes are written back into the record.

struct AlgCipher {
    unsigned char* PlainData;
    uint32_t PlainDataLen;
    uint32_t PlainDataBufferLength;
    unsigned char* CipherData;
    uint32_t CipherDataLen;
    uint32_t CipherDataBufferLength;
    AlgQOP QOP;
};

struct AlgCipherIV {
    unsigned char* PlainData;
    uint32_t PlainDataLen;
    uint32_t PlainDataBufferLength;
    unsigned char* CipherData;
    uint32_t CipherDataLen;
    uint32_t CipherDataBufferLength;
    AlgQOP QOP;
    unsigned char* IVData;
    uint32_t IVLength;
    // GCM and CCM: encryption writes the 16-byte tag into the caller's buffer when AuthTag
    // points to one of AuthTagLength >= 16 bytes, and otherwise stores a new one here
    // (release it with free()); decryption reads the expected tag, which must be 16 bytes long.
    unsigned char* AuthTag;
    uint32_t AuthTagLength;
};

struct AlgDigest {
    unsigned char* Data;
    uint32_t DataLength;
    unsigned char* Digest;
    uint32_t DigestBufferLength;
    uint32_t DigestLength;
    AlgQOP QOP;
};

// ---------------------------------------------------------------------------------------
// Routine tables. Every routine takes the family's sub-context first and the status last.

struct CipherFnPtr {
    char szLibraryName[50];  // empty: the routines are bound at build time
    char szTag[15];
    void* hLibrary;          // empty
    void* (*pfnCipherAllocate)(uint32_t* piStatus);
    int (*pfnCipherInitialze)(void* pCtx, const AlgQOP* pQOP, const unsigned char* pKey,
                              uint32_t iKeyLength, uint32_t* piStatus);
    int (*pfnCipherFree)(void* pCtx, uint32_t* piStatus);
    int (*pfnCipherError)(void* pCtx, uint32_t* piStatus);  // empty
    int (*pfnCipherGetMaxInputLengthIV)(void* pCtx, AlgCipherIV* pRecord, uint32_t* piStatus);
    int (*pfnCipherReturnLengthIV)(void* pCtx, AlgCipherIV* pRecord, uint32_t* piStatus);
    int (*pfnCipherEncryptIV)(void* pCtx, AlgCipherIV* pRecord, uint32_t* piStatus);
    int (*pfnCipherDecryptIV)(void* pCtx, AlgCipherIV* pRecord, uint32_t* piStatus);
    // Encryption of PlainData followed by a trailer, without joining them first; empty for a
    // family that has none (the front call then joins them in a scratch buffer).
    int (*pfnCipherEncryptIVTrailer)(void* pCtx, AlgCipherIV* pRecord, const unsigned char* pTrailer,
                                     uint32_t iTrailerLength, uint32_t* piStatus);
};

struct DigestFnPtr {
    char szLibraryName[50];  // empty
    char szTag[15];
    void* hLibrary;          // empty
    void* (*pfnDigestAllocate)(uint32_t* piStatus);
    int (*pfnDigestFree)(void* pCtx, uint32_t* piStatus);
    int (*pfnDigestReturnLength)(void* pCtx, AlgDigest* pRecord, uint32_t* piStatus);
    int (*pfnDigestGenerate)(void* pCtx, AlgDigest* pRecord, uint32_t* piStatus);
    int (*pfnDigestVerify)(void* pCtx, AlgDigest* pRecord, uint32_t* piStatus);
    int (*pfnDigestError)(void* pCtx, uint32_t* piStatus);  // empty
    int (*pfnDigestGenerateHMAC)(void* pCtx, AlgDigest* pRecord, uint32_t* piStatus);
    int (*pfnDigestVerifyHMAC)(void* pCtx, AlgDigest* pRecord, uint32_t* piStatus);
    int (*pfnDigestSetKeyInDigestCtx)(void* pCtx, const AlgQOP* pQOP, const unsigned char* pKey,
                                      uint32_t iKeyLength, uint32_t* piStatus);
};

// An algorithm context: one cipher and one digest sub-context with their table rows.
// Owned by whoever allocated it; released with AlgINIT_FreeContext.
struct AlgCtx {
    void* pstCipherCtx;
    void* pstDigestCtx;
    const CipherFnPtr* pfnCipher;
    const DigestFnPtr* pfnDigest;
};

// ---------------------------------------------------------------------------------------
// Layer entry.

int AlgINIT_InitializeLibrary(uint32_t* piStatus);
AlgCtx* AlgINIT_AllocateContext(const AlgQOP* pQOP, uint32_t* piStatus);
int AlgINIT_FreeContext(AlgCtx* pCtx, uint32_t* piStatus);

int AlgCIPHER_InitializeContext(AlgCtx* pCtx, const AlgQOP* pQOP, const unsigned char* pKey,
                                uint32_t iKeyLength, uint32_t* piStatus);
int AlgCIPHER_ReturnEncryptedLengthIV(AlgCtx* pCtx, AlgCipherIV* pRecord, uint32_t* piStatus);
int AlgCIPHER_GetMaxInputLengthIV(AlgCtx* pCtx, AlgCipherIV* pRecord, uint32_t* piStatus);
int AlgCIPHER_EncryptIV(AlgCtx* pCtx, AlgCipherIV* pRecord, uint32_t* piStatus);
int AlgCIPHER_DecryptIV(AlgCtx* pCtx, AlgCipherIV* pRecord, uint32_t* piStatus);
// AlgCIPHER_EncryptIV of the PlainDataLen bytes at PlainData followed by the iTrailerLength
// bytes at pTrailer, as one plaintext: the ciphertext (and tag) are those of the two parts
// joined, but a long message need not be copied next to the few bytes that must follow it.
// CipherData receives the ciphertext of both; PlainDataLen keeps the first part's length.
int AlgCIPHER_EncryptIVTrailer(AlgCtx* pCtx, AlgCipherIV* pRecord, const unsigned char* pTrailer,
                               uint32_t iTrailerLength, uint32_t* piStatus);

// Forms with an all-zero IV, for the modes without a tag (CBC, CFB, ECB, OFB, CTR).
int AlgCIPHER_ReturnEncryptedLength(AlgCtx* pCtx, AlgCipher* pRecord, uint32_t* piStatus);
int AlgCIPHER_GetMaxInputLength(AlgCtx* pCtx, AlgCipher* pRecord, uint32_t* piStatus);
int AlgCIPHER_Encrypt(AlgCtx* pCtx, AlgCipher* pRecord, uint32_t* piStatus);
int AlgCIPHER_Decrypt(AlgCtx* pCtx, AlgCipher* pRecord, uint32_t* piStatus);

int AlgDIGEST_ReturnLength(AlgCtx* pCtx, AlgDigest* pRecord, uint32_t* piStatus);
int AlgDIGEST_Generate(AlgCtx* pCtx, AlgDigest* pRecord, uint32_t* piStatus);
int AlgDIGEST_Verify(AlgCtx* pCtx, AlgDigest* pRecord, uint32_t* piStatus);
int AlgDIGEST_GenerateHMAC(AlgCtx* pCtx, AlgDigest* pRecord, uint32_t* piStatus);
int AlgDIGEST_VerifyHMAC(AlgCtx* pCtx, AlgDigest* pRecord, uint32_t* piStatus);
int AlgDIGEST_SetKeyInDigestCtx(AlgCtx* pCtx, const AlgQOP* pQOP, const unsigned char* pKey,
                                uint32_t iKeyLength, uint32_t* piStatus);

// Random bytes from the layer's generator (needs the layer ready and the generator seeded).
int AlgPRNG_Generate(unsigned char* pDestination, uint32_t iCount, uint32_t* piStatus);

// The static text of a component-4 minor status, matched on the whole value; "?" for none.
const char* algerrtostr(uint32_t iStatus);

// ---------------------------------------------------------------------------------------
// Diffie-Hellman. The context holds P, G, this side's key pair and the shared secret.

struct stAlgDHCtx;

inline constexpr uint32_t ALG_DH_P = 1;
inline constexpr uint32_t ALG_DH_G = 2;
inline constexpr uint32_t ALG_DH_PUBLIC = 3;
inline constexpr uint32_t ALG_DH_SECRET = 4;

// iBits: 512, 640, 1024 or 2048. Every value is exchanged as exactly iBits/8 big-endian bytes.
stAlgDHCtx* AlgDH_Allocate(uint32_t iBits, uint32_t* piStatus);
int AlgDH_SetDHKey(stAlgDHCtx* pCtx, uint32_t iWhich, const unsigned char* pKey,
                   uint32_t iLength, uint32_t* piStatus);
int AlgDH_GenerateParameters(stAlgDHCtx* pCtx, uint32_t* piStatus);
int AlgDH_GenerateKey(stAlgDHCtx* pCtx, uint32_t* piStatus);
// *piLength is the buffer's length on entry and the group size in bytes on success. The
// secret is the unpadded shared value, left-aligned and followed by zero bytes.
int AlgDH_GetDHKey(stAlgDHCtx* pCtx, uint32_t iWhich, unsigned char* pBuffer,
                   uint32_t* piLength, uint32_t* piStatus);
// The peer's public value is the first group-size bytes of pPeerKey; iLength must cover them.
int AlgDH_ComputeKey(stAlgDHCtx* pCtx, const unsigned char* pPeerKey, uint32_t iLength,
                     uint32_t* piStatus);
int AlgDH_Free(stAlgDHCtx* pCtx, uint32_t* piStatus);

// ---------------------------------------------------------------------------------------
// The cipher suites this side offers.

inline constexpr uint32_t ALG_SUITE_TYPE_CIPHER = 16;
inline constexpr uint32_t ALG_SUITE_TYPE_DIGEST = 17;
inline constexpr uint32_t ALG_SUITE_TYPE_KEYEXCH = 18;
inline constexpr uint32_t ALG_SUITE_PROP_MODE = 19;
inline constexpr uint32_t ALG_SUITE_PROP_PADDING = 20;
inline constexpr uint32_t ALG_SUITE_PROP_KEYSIZE = 21;
inline constexpr uint32_t ALG_SUITE_PROP_PKEYSIZE = 22;
inline constexpr uint32_t ALG_SUITE_NONE = 0xFFFFFFFF;

struct AlgCipherSuites {
    uint32_t AlgorithmType;
    uint32_t AlgorithmValue;
    uint32_t PropertyType;
    uint32_t PropertyValue;
};

// A new copy of the offered suites (release it with free()) and its row count.
int AlgGetCipherSuites(uint32_t* piCount, AlgCipherSuites** ppSuites, uint32_t* piStatus);

// ---------------------------------------------------------------------------------------
// Minor statuses of the layer. The number is the low 16 bits; 200, 297 and 298 carry the
// success severity, every other number the error severity.

inline constexpr uint32_t AlgMinor(uint32_t iNumber) {
    const bool success = iNumber == 200 || iNumber == 297 || iNumber == 298;
    return (success ? 0x24000000u : 0xe4000000u) | iNumber;
}

inline constexpr uint32_t ALG_S_SUCCESS = AlgMinor(200);           // 0x240000c8
inline constexpr uint32_t ALG_E_NOT_INITIALIZED = AlgMinor(201);   // layer not ready
inline constexpr uint32_t ALG_E_BAD_CONTEXT = AlgMinor(202);       // no context or table row
inline constexpr uint32_t ALG_E_NOT_LOADED = AlgMinor(203);        // routine slot empty
inline constexpr uint32_t ALG_E_BAD_PARAMETER = AlgMinor(204);
inline constexpr uint32_t ALG_E_NO_MEMORY = AlgMinor(205);
inline constexpr uint32_t ALG_E_NOT_SEEDED = AlgMinor(207);
inline constexpr uint32_t ALG_E_SEED_FAILED = AlgMinor(208);
inline constexpr uint32_t ALG_E_RANDOM_FAILED = AlgMinor(209);
