// Layer entry: the one-time initialisation, the private OpenSSL library context, the routine
// tables, algorithm contexts and the front calls that check the layer state and dispatch.
#include <openssl/provider.h>
#include <openssl/rand.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <thread>

#include "algapi/alg_internal.h"

// Layer state, moving from ALG_LIB_NOT_INITIALIZED to ALG_LIB_INITIALIZING to ALG_LIB_READY under
// alg_mutex. It falls back to ALG_LIB_NOT_INITIALIZED when a step fails. Front calls test only for
// ALG_LIB_READY, through the acquire load in algLibraryReady.
std::atomic<int> iAlgLibInit{ALG_LIB_NOT_INITIALIZED};

// Row 0 holds Blowfish and row 1 holds AES. Row 2 is never filled, so its tag stays empty and
// GetCipherPointer skips it.
CipherFnPtr GlobalCipherArray[3];
// Rows 0 to 3 hold MD5, SHA1, SHA256 and SHA512. Row 4 is never filled and keeps an empty tag, so
// lookups pass over it.
DigestFnPtr GlobalDigestArray[5];

namespace {

// Serialises only initialisation. Front calls never take it and depend instead on the release
// store that marks the layer ready.
std::mutex alg_mutex;
// One mutex for each lock number that AlgLockCallback accepts, from 0 to ALG_CRYPTO_LOCK_COUNT -
// 1.
std::mutex AlgCryptoLocks[ALG_CRYPTO_LOCK_COUNT];

AlgProviderState g_providers;  // written under alg_mutex only, read once the layer is ready

// Runs once, through the function-local static in algLibraryContext. The default provider is
// required, while the legacy provider is optional.
OSSL_LIB_CTX* makeLibraryContext() {
    OSSL_LIB_CTX* libctx = OSSL_LIB_CTX_new();
    if (libctx == nullptr) return nullptr;
    // The providers stay loaded for the life of the process, like the context itself.
    if (OSSL_PROVIDER_load(libctx, "default") == nullptr) {
        // The null result is cached by the static in algLibraryContext, so every later
        // initialisation also fails with 203.
        OSSL_LIB_CTX_free(libctx);
        return nullptr;
    }
    // A missing legacy provider is not an error here: it only leaves the Blowfish slots empty.
    g_providers.legacyLoaded = OSSL_PROVIDER_load(libctx, "legacy") != nullptr;
    g_providers.libctx = libctx;
    return libctx;
}

// The row is the mode number, as in AlgProviderState::evp_aes, and the column is the
// algKeySizeIndex result. For example, the GCM row with column 2 (256 bits) gives "AES-256-GCM".
// Row 0 holds nulls.
const char* aesCipherName(uint32_t mode, int keyIndex) {
    static const char* const names[8][3] = {
        {nullptr, nullptr, nullptr},
        {"AES-128-CBC", "AES-192-CBC", "AES-256-CBC"},
        {"AES-128-CFB", "AES-192-CFB", "AES-256-CFB"},  // 128-bit feedback
        {"AES-128-ECB", "AES-192-ECB", "AES-256-ECB"},
        {"AES-128-OFB", "AES-192-OFB", "AES-256-OFB"},
        {"AES-128-GCM", "AES-192-GCM", "AES-256-GCM"},
        {"AES-128-CCM", "AES-192-CCM", "AES-256-CCM"},
        {"AES-128-CTR", "AES-192-CTR", "AES-256-CTR"},
    };
    return names[mode][keyIndex];
}

// Only the four block-chaining and feedback modes exist for Blowfish. Any other mode gives null,
// so the fetch loop leaves that bf slot empty.
const char* blowfishCipherName(uint32_t mode) {
    switch (mode) {
        case ALG_MODE_CBC: return "BF-CBC";
        case ALG_MODE_CFB: return "BF-CFB";  // 64-bit feedback
        case ALG_MODE_ECB: return "BF-ECB";
        case ALG_MODE_OFB: return "BF-OFB";
        default: return nullptr;
    }
}

// Copies at most 14 characters. It relies on the row having been reset to zero beforehand, so the
// last byte stays the terminator.
void copyTag(char (&destination)[15], const char* tag) {
    std::strncpy(destination, tag, sizeof destination - 1);
}

// The checks every front call makes before reaching a routine: layer ready, context with
// its table row, routine slot filled. Returns the failing status number, or 0.
template <class Row, class Slot>
uint32_t frontCheck(const AlgCtx* pCtx, const Row* AlgCtx::*row, Slot Row::*slot) {
    // Readiness is tested first, so a call before initialisation reports 201 even with a null
    // context. The row and slot member pointers choose, for example, pfnCipher and then
    // pfnCipherEncryptIV.
    if (!algLibraryReady()) return 201;
    // 202 covers a null context and also a context allocated without this family. Examples are a
    // digest-only context, or a Blowfish request made when the legacy provider is absent.
    if (pCtx == nullptr || pCtx->*row == nullptr) return 202;
    // 203 means the family row exists but lacks the routine this front call needs.
    if ((pCtx->*row)->*slot == nullptr) return 203;
    return 0;
}

}  // namespace

OSSL_LIB_CTX* algLibraryContext() {
    // A function-local static is initialised once, even under concurrent first calls. A null
    // result is kept just like a valid one.
    static OSSL_LIB_CTX* const libctx = makeLibraryContext();
    return libctx;
}

// The fields are written under alg_mutex during initialisation. Readers should use them only after
// algLibraryReady is true.
const AlgProviderState& algProviders() { return g_providers; }

// Fetches only slots that are still null. A retry after a partial failure therefore keeps the
// objects it already has and fetches only the rest. Blowfish never affects the result; the AES
// ciphers, the four digests and HMAC do.
bool algFetchAlgorithms() {
    OSSL_LIB_CTX* libctx = algLibraryContext();
    if (libctx == nullptr) return false;
    bool complete = true;
    // Covers every mode from ALG_MODE_CBC to ALG_MODE_CTR, with each of the three key sizes.
    for (uint32_t mode = ALG_MODE_CBC; mode <= ALG_MODE_CTR; ++mode) {
        for (int k = 0; k < 3; ++k) {
            if (g_providers.evp_aes[mode][k] == nullptr)
                g_providers.evp_aes[mode][k] = EVP_CIPHER_fetch(libctx, aesCipherName(mode, k), nullptr);
            // Once complete is false it stays false. The fetching still goes on, so everything
            // available is fetched in a single pass.
            complete = complete && g_providers.evp_aes[mode][k] != nullptr;
        }
        const char* bfName = blowfishCipherName(mode);
        // Blowfish is fetched only when the legacy provider loaded, and only for the four modes
        // that blowfishCipherName names.
        if (bfName != nullptr && g_providers.legacyLoaded && g_providers.bf[mode] == nullptr)
            g_providers.bf[mode] = EVP_CIPHER_fetch(libctx, bfName, nullptr);
    }
    // The slot is taken by reference so that the fetched object lands in g_providers. complete is
    // captured by reference so that every digest counts toward the result.
    auto fetchDigest = [&](EVP_MD*& md, const char* name) {
        if (md == nullptr) md = EVP_MD_fetch(libctx, name, nullptr);
        complete = complete && md != nullptr;
    };
    fetchDigest(g_providers.md5, "MD5");
    fetchDigest(g_providers.sha1, "SHA1");
    fetchDigest(g_providers.sha256, "SHA256");
    fetchDigest(g_providers.sha512, "SHA512");
    if (g_providers.hmac == nullptr) g_providers.hmac = EVP_MAC_fetch(libctx, "HMAC", nullptr);
    // A missing HMAC fails the whole fetch, even when every cipher and digest is present.
    return complete && g_providers.hmac != nullptr;
}

// ---------------------------------------------------------------------------------------
// Routine tables.

int alg_INT_UnloadAllCipherRoutines() {
    // Value-initialising each row empties its tag and every routine slot. Always returns 1.
    for (CipherFnPtr& row : GlobalCipherArray) row = CipherFnPtr{};
    return 1;
}

int alg_INT_UnloadAllDigestRoutines() {
    for (DigestFnPtr& row : GlobalDigestArray) row = DigestFnPtr{};
    return 1;
}

// Clearing first gives every row a zeroed tag before copyTag runs, and removes routines left over
// from an earlier load.
int alg_INT_LoadAllCipherRoutines() {
    alg_INT_UnloadAllCipherRoutines();
    CipherFnPtr& bf = GlobalCipherArray[0];
    copyTag(bf.szTag, "BF");
    // Without the legacy provider there is no Blowfish: the row keeps its tag but no
    // routines, so a context asking for it gets no cipher and its calls fail with 202.
    if (algProviders().bf[ALG_MODE_CBC] != nullptr) {
        // The CBC handle alone stands for the whole legacy fetch; the routines are installed only
        // when it is present.
        bf.pfnCipherAllocate = BF_AllocateCipherContext;
        bf.pfnCipherInitialze = BF_InitializeCipher;
        bf.pfnCipherFree = BF_FreeCipherContext;
        bf.pfnCipherGetMaxInputLengthIV = BF_GetMaxInputLength;
        bf.pfnCipherReturnLengthIV = BF_ReturnLength;
        bf.pfnCipherEncryptIV = BF_EncryptData;
        bf.pfnCipherDecryptIV = BF_DecryptData;
    }
    CipherFnPtr& aes = GlobalCipherArray[1];
    copyTag(aes.szTag, "AES");
    // AES is the only row with the trailer routine. For Blowfish, AlgCIPHER_EncryptIVTrailer joins
    // the data and trailer itself.
    aes.pfnCipherAllocate = AES_AllocateCipherContext;
    aes.pfnCipherInitialze = AES_InitializeCipher;
    aes.pfnCipherFree = AES_FreeCipherContext;
    aes.pfnCipherGetMaxInputLengthIV = AES_GetMaxInputLength;
    aes.pfnCipherReturnLengthIV = AES_ReturnLength;
    aes.pfnCipherEncryptIV = AES_EncryptData;
    aes.pfnCipherDecryptIV = AES_DecryptData;
    aes.pfnCipherEncryptIVTrailer = AES_EncryptDataTrailer;
    return 1;
}

int alg_INT_LoadAllDigestRoutines() {
    alg_INT_UnloadAllDigestRoutines();
// Pastes the prefix onto the routine names that ALG_DECLARE_DIGEST_FAMILY declares. The
// do-while(false) makes each use a single statement.
#define ALG_FILL_DIGEST_ROW(index, tag, prefix)                              \
    do {                                                                     \
        DigestFnPtr& row = GlobalDigestArray[index];                         \
        copyTag(row.szTag, tag);                                             \
        row.pfnDigestAllocate = prefix##_AllocateDigestContext;              \
        row.pfnDigestFree = prefix##_FreeDigestContext;                      \
        row.pfnDigestReturnLength = prefix##_ReturnDigestLength;             \
        row.pfnDigestGenerate = prefix##_GenerateDigest;                     \
        row.pfnDigestVerify = prefix##_VerifyDigest;                         \
        row.pfnDigestGenerateHMAC = prefix##_GenerateHMAC;                   \
        row.pfnDigestVerifyHMAC = prefix##_VerifyHMAC;                       \
        row.pfnDigestSetKeyInDigestCtx = prefix##_SetKeyInDigestCtx;         \
    } while (false)
    ALG_FILL_DIGEST_ROW(0, "MD5", MD5);
    ALG_FILL_DIGEST_ROW(1, "SHA1", SHA1);
    ALG_FILL_DIGEST_ROW(2, "SHA256", SHA256);
    ALG_FILL_DIGEST_ROW(3, "SHA512", SHA512);
#undef ALG_FILL_DIGEST_ROW
    return 1;
}

// Searches linearly for an exact, case-sensitive tag. The returned pointer is the table row
// itself, so a reload of the tables changes what it points to.
const CipherFnPtr* GetCipherPointer(const char* szTag) {
    if (szTag == nullptr) return nullptr;
    for (const CipherFnPtr& row : GlobalCipherArray) {
        if (row.szTag[0] != '\0' && std::strcmp(row.szTag, szTag) == 0) return &row;
    }
    return nullptr;
}

const DigestFnPtr* GetDigestPointer(const char* szTag) {
    if (szTag == nullptr) return nullptr;
    for (const DigestFnPtr& row : GlobalDigestArray) {
        if (row.szTag[0] != '\0' && std::strcmp(row.szTag, szTag) == 0) return &row;
    }
    return nullptr;
}

// ---------------------------------------------------------------------------------------
// Locking routines kept from the older dependency interface.

void AlgLockCallback(int iMode, int iLockNumber, const char*, int) {
    // Out-of-range lock numbers are ignored. The lock bit is tested first, so a mode with both
    // bits set locks. Unlocking must happen on the thread that locked, as std::mutex requires.
    if (iLockNumber < 0 || iLockNumber >= ALG_CRYPTO_LOCK_COUNT) return;
    if ((iMode & ALG_CRYPTO_LOCK) != 0) {
        AlgCryptoLocks[iLockNumber].lock();
    } else if ((iMode & ALG_CRYPTO_UNLOCK) != 0) {
        AlgCryptoLocks[iLockNumber].unlock();
    }
}

unsigned long AlgThreadIdCallback() {
    // The value is derived from the standard hash of the thread's id.
    return static_cast<unsigned long>(std::hash<std::thread::id>{}(std::this_thread::get_id()));
}

// ---------------------------------------------------------------------------------------
// Initialisation.

int AlgINIT_InitializeLibrary(uint32_t* piStatus) {
    // A fast path with no lock: the acquire load sees the tables that the release store at the end
    // published.
    if (algLibraryReady()) return algSucceed(piStatus);
    // Locking is deferred so that a std::system_error from lock() becomes status 297 instead of
    // escaping.
    std::unique_lock<std::mutex> lock(alg_mutex, std::defer_lock);
    try {
        lock.lock();
    } catch (const std::system_error&) {
        return algFail(piStatus, 297);
    }
    // Checked again, because another thread may have finished initialisation while this one waited
    // for the mutex.
    if (algLibraryReady()) return algSucceed(piStatus);

    // A relaxed store is enough because no reader acts on ALG_LIB_INITIALIZING. Front calls made
    // during initialisation still see a layer that is not ready and report 201.
    iAlgLibInit.store(ALG_LIB_INITIALIZING, std::memory_order_relaxed);
    // The library context and the fetched algorithms take the place of the older global
    // algorithm registration; without them nothing of the layer can work.
    if (!algFetchAlgorithms()) {
        // Resetting the state lets a later call retry. The objects already fetched stay in
        // g_providers and are reused.
        iAlgLibInit.store(ALG_LIB_NOT_INITIALIZED, std::memory_order_relaxed);
        return algFail(piStatus, 203);
    }
    if (AlgSeedPRNG() != 1) {
        iAlgLibInit.store(ALG_LIB_NOT_INITIALIZED, std::memory_order_relaxed);
        return algFail(piStatus, 208);
    }
    // The tables must be loaded after the fetch, because the Blowfish row is filled only when bf
    // for CBC was fetched.
    alg_INT_LoadAllCipherRoutines();
    alg_INT_LoadAllDigestRoutines();
    // The release store publishes the tables and the provider state to every thread that later
    // sees the layer as ready.
    iAlgLibInit.store(ALG_LIB_READY, std::memory_order_release);
    return algSucceed(piStatus);
}

// ---------------------------------------------------------------------------------------
// Algorithm contexts.

AlgCtx* AlgINIT_AllocateContext(const AlgQOP* pQOP, uint32_t* piStatus) {
    // The checks run in this order: 201, then 204, then 205. An unknown cipher or digest number is
    // not an error. It only leaves that family out, so AES with an unknown digest gives a
    // cipher-only context, and two unknown numbers give a context whose every front call fails
    // with 202.
    if (!algLibraryReady()) {
        algFail(piStatus, 201);
        return nullptr;
    }
    if (pQOP == nullptr) {
        algFail(piStatus, 204);
        return nullptr;
    }
    auto* pCtx = new (std::nothrow) AlgCtx{};
    if (pCtx == nullptr) {
        algFail(piStatus, 205);
        return nullptr;
    }
    const CipherFnPtr* cipherRow = nullptr;
    switch (pQOP->iCipher) {
        case ALG_CIPHER_BF: cipherRow = GetCipherPointer("BF"); break;
        case ALG_CIPHER_AES: cipherRow = GetCipherPointer("AES"); break;
        default: break;
    }
    const DigestFnPtr* digestRow = nullptr;
    switch (pQOP->iDigest) {
        case ALG_DIGEST_MD5: digestRow = GetDigestPointer("MD5"); break;
        case ALG_DIGEST_SHA1: digestRow = GetDigestPointer("SHA1"); break;
        case ALG_DIGEST_SHA256: digestRow = GetDigestPointer("SHA256"); break;
        case ALG_DIGEST_SHA512: digestRow = GetDigestPointer("SHA512"); break;
        default: break;
    }

    // A Blowfish row without routines has no allocator, so the context is made without a cipher.
    if (cipherRow != nullptr && cipherRow->pfnCipherAllocate != nullptr) {
        uint32_t status = ALG_S_SUCCESS;
        void* sub = cipherRow->pfnCipherAllocate(&status);
        if (sub == nullptr) {
            delete pCtx;
            // The family allocator's own status is passed through as it is.
            if (piStatus != nullptr) *piStatus = status;
            return nullptr;
        }
        pCtx->pfnCipher = cipherRow;
        pCtx->pstCipherCtx = sub;
    }
    if (digestRow != nullptr && digestRow->pfnDigestAllocate != nullptr) {
        uint32_t status = ALG_S_SUCCESS;
        void* sub = digestRow->pfnDigestAllocate(&status);
        if (sub == nullptr) {
            // The cipher sub-context is released before the context is deleted, so a failed digest
            // allocation leaks nothing.
            if (pCtx->pfnCipher != nullptr) pCtx->pfnCipher->pfnCipherFree(pCtx->pstCipherCtx, nullptr);
            delete pCtx;
            if (piStatus != nullptr) *piStatus = status;
            return nullptr;
        }
        pCtx->pfnDigest = digestRow;
        pCtx->pstDigestCtx = sub;
    }
    return pCtx;
}

int AlgINIT_FreeContext(AlgCtx* pCtx, uint32_t* piStatus) {
    if (!algLibraryReady()) return algFail(piStatus, 201);
    if (pCtx == nullptr) return algFail(piStatus, 204);
    // The sub-contexts are released through their own rows, and their statuses are discarded. On
    // success this call leaves piStatus unwritten.
    if (pCtx->pfnCipher != nullptr && pCtx->pfnCipher->pfnCipherFree != nullptr)
        pCtx->pfnCipher->pfnCipherFree(pCtx->pstCipherCtx, nullptr);
    if (pCtx->pfnDigest != nullptr && pCtx->pfnDigest->pfnDigestFree != nullptr)
        pCtx->pfnDigest->pfnDigestFree(pCtx->pstDigestCtx, nullptr);
    *pCtx = AlgCtx{};
    delete pCtx;
    return 1;
}

// ---------------------------------------------------------------------------------------
// Front calls.

namespace {

// extraCheck is a status number the caller works out in advance, with 0 meaning none. It is
// reported only after the front checks, so 201 to 203 take precedence. The routine's status is
// copied out whether it succeeds or fails.
template <class Slot>
int cipherCall(AlgCtx* pCtx, Slot CipherFnPtr::*slot, uint32_t extraCheck, uint32_t* piStatus,
               auto&& invoke) {
    if (uint32_t failure = frontCheck(pCtx, &AlgCtx::pfnCipher, slot); failure != 0)
        return algFail(piStatus, failure);
    if (extraCheck != 0) return algFail(piStatus, extraCheck);
    uint32_t status = ALG_S_SUCCESS;
    // invoke adapts the argument list: withRecord passes a record, while the initialise lambda
    // passes the QOP and key.
    const int result = invoke(pCtx->pfnCipher->*slot, pCtx->pstCipherCtx, &status);
    if (piStatus != nullptr) *piStatus = status;
    return result;
}

// Works like cipherCall but has no extra check, so a null digest record reaches the family routine
// unchecked.
template <class Slot>
int digestCall(AlgCtx* pCtx, Slot DigestFnPtr::*slot, uint32_t* piStatus, auto&& invoke) {
    if (uint32_t failure = frontCheck(pCtx, &AlgCtx::pfnDigest, slot); failure != 0)
        return algFail(piStatus, failure);
    uint32_t status = ALG_S_SUCCESS;
    const int result = invoke(pCtx->pfnDigest->*slot, pCtx->pstDigestCtx, &status);
    if (piStatus != nullptr) *piStatus = status;
    return result;
}

// Suits every routine that takes the sub-context, a record and a status.
auto withRecord(AlgCipherIV* pRecord) {
    return [pRecord](auto routine, void* sub, uint32_t* status) { return routine(sub, pRecord, status); };
}

// Requires an IV of at least one byte along with the plain and cipher pointers. Buffer lengths are
// left to the family routine; for example, an IVLength of 0 gives 204.
uint32_t dataCallCheck(const AlgCipherIV* pRecord) {
    if (pRecord == nullptr || pRecord->IVData == nullptr || pRecord->IVLength == 0 ||
        pRecord->PlainData == nullptr || pRecord->CipherData == nullptr)
        return 204;
    return 0;
}

// The forms without an IV run the IV form over a copy of the record with a one-byte zero IV
// and copy back only the computed length.

enum class Computed { CipherLength, PlainLength };

// The one-byte zero IV satisfies dataCallCheck. Because alg_INT_ComputeIV zero-extends short IVs,
// it becomes an all-zero block of any block size.
template <class IvForm>
int withZeroIV(AlgCtx* pCtx, AlgCipher* pRecord, uint32_t* piStatus, IvForm ivForm, Computed computed) {
    if (pRecord == nullptr) {
        // The front checks still decide first, so a call before initialisation reports 201.
        return ivForm(pCtx, nullptr, piStatus);
    }
    // Lives only for this call, so no routine may keep the pointer.
    unsigned char zeroIV[1] = {0};
    AlgCipherIV record{pRecord->PlainData,  pRecord->PlainDataLen,  pRecord->PlainDataBufferLength,
                       pRecord->CipherData, pRecord->CipherDataLen, pRecord->CipherDataBufferLength,
                       pRecord->QOP,        zeroIV,                 1,
                       nullptr,             0};
    const int result = ivForm(pCtx, &record, piStatus);
    // After a failure the caller's record keeps its lengths; only a success copies one back.
    if (result == 1) {
        // Encrypt and ReturnEncryptedLength compute a cipher length, while Decrypt and
        // GetMaxInputLength compute a plain length.
        if (computed == Computed::CipherLength) {
            pRecord->CipherDataLen = record.CipherDataLen;
        } else {
            pRecord->PlainDataLen = record.PlainDataLen;
        }
    }
    return result;
}

}  // namespace

int AlgCIPHER_InitializeContext(AlgCtx* pCtx, const AlgQOP* pQOP, const unsigned char* pKey,
                                uint32_t iKeyLength, uint32_t* piStatus) {
    return cipherCall(pCtx, &CipherFnPtr::pfnCipherInitialze, 0, piStatus,
                      [&](auto routine, void* sub, uint32_t* status) {
                          return routine(sub, pQOP, pKey, iKeyLength, status);
                      });
}

int AlgCIPHER_ReturnEncryptedLengthIV(AlgCtx* pCtx, AlgCipherIV* pRecord, uint32_t* piStatus) {
    // Only a null record is rejected; the IV and the data pointers are not checked for a length
    // query.
    return cipherCall(pCtx, &CipherFnPtr::pfnCipherReturnLengthIV, pRecord == nullptr ? 204 : 0,
                      piStatus, withRecord(pRecord));
}

int AlgCIPHER_GetMaxInputLengthIV(AlgCtx* pCtx, AlgCipherIV* pRecord, uint32_t* piStatus) {
    return cipherCall(pCtx, &CipherFnPtr::pfnCipherGetMaxInputLengthIV,
                      pRecord == nullptr ? 204 : 0, piStatus, withRecord(pRecord));
}

int AlgCIPHER_EncryptIV(AlgCtx* pCtx, AlgCipherIV* pRecord, uint32_t* piStatus) {
    return cipherCall(pCtx, &CipherFnPtr::pfnCipherEncryptIV, dataCallCheck(pRecord), piStatus,
                      withRecord(pRecord));
}

int AlgCIPHER_EncryptIVTrailer(AlgCtx* pCtx, AlgCipherIV* pRecord, const unsigned char* pTrailer,
                               uint32_t iTrailerLength, uint32_t* piStatus) {
    // The check uses the plain encrypt slot, because the joined-buffer path below needs only that
    // routine.
    const uint32_t failure = frontCheck(pCtx, &AlgCtx::pfnCipher, &CipherFnPtr::pfnCipherEncryptIV);
    if (failure != 0) return algFail(piStatus, failure);
    if (uint32_t bad = dataCallCheck(pRecord); bad != 0) return algFail(piStatus, bad);
    // A trailer is optional: a length of 0 with a null pointer is accepted.
    if (iTrailerLength != 0 && pTrailer == nullptr) return algFail(piStatus, 204);
    uint32_t status = ALG_S_SUCCESS;
    int result = 0;
    if (pCtx->pfnCipher->pfnCipherEncryptIVTrailer != nullptr) {
        result = pCtx->pfnCipher->pfnCipherEncryptIVTrailer(pCtx->pstCipherCtx, pRecord, pTrailer, iTrailerLength,
                                                            &status);
    } else {
        // A family without the trailer form: the parts joined in a scratch buffer.
        const size_t total = size_t{pRecord->PlainDataLen} + iTrailerLength;
        if (total > UINT32_MAX) return algFail(piStatus, 204);
        // Asking for one byte when the total is 0 means a null result can only mean out of memory.
        auto* joined = static_cast<unsigned char*>(std::malloc(total == 0 ? 1 : total));
        if (joined == nullptr) return algFail(piStatus, 205);
        std::memcpy(joined, pRecord->PlainData, pRecord->PlainDataLen);
        if (iTrailerLength != 0) std::memcpy(joined + pRecord->PlainDataLen, pTrailer, iTrailerLength);
        // A copy keeps the caller's plain pointer and lengths. It still shares CipherData, so the
        // ciphertext lands in the caller's buffer.
        AlgCipherIV whole = *pRecord;
        whole.PlainData = joined;
        whole.PlainDataLen = static_cast<uint32_t>(total);
        whole.PlainDataBufferLength = static_cast<uint32_t>(total);
        result = pCtx->pfnCipher->pfnCipherEncryptIV(pCtx->pstCipherCtx, &whole, &status);
        // The joined plaintext is wiped before it is freed.
        OPENSSL_cleanse(joined, total);
        std::free(joined);
        // Only the outputs are copied back: the cipher length and the authentication tag fields.
        pRecord->CipherDataLen = whole.CipherDataLen;
        pRecord->AuthTag = whole.AuthTag;
        pRecord->AuthTagLength = whole.AuthTagLength;
    }
    // The routine's status is written whether or not it succeeded.
    if (piStatus != nullptr) *piStatus = status;
    return result;
}

int AlgCIPHER_DecryptIV(AlgCtx* pCtx, AlgCipherIV* pRecord, uint32_t* piStatus) {
    return cipherCall(pCtx, &CipherFnPtr::pfnCipherDecryptIV, dataCallCheck(pRecord), piStatus,
                      withRecord(pRecord));
}

int AlgCIPHER_ReturnEncryptedLength(AlgCtx* pCtx, AlgCipher* pRecord, uint32_t* piStatus) {
    // The forms without an IV differ only in the IV form they run and in the length they copy
    // back.
    return withZeroIV(pCtx, pRecord, piStatus, AlgCIPHER_ReturnEncryptedLengthIV, Computed::CipherLength);
}

int AlgCIPHER_GetMaxInputLength(AlgCtx* pCtx, AlgCipher* pRecord, uint32_t* piStatus) {
    return withZeroIV(pCtx, pRecord, piStatus, AlgCIPHER_GetMaxInputLengthIV, Computed::PlainLength);
}

int AlgCIPHER_Encrypt(AlgCtx* pCtx, AlgCipher* pRecord, uint32_t* piStatus) {
    return withZeroIV(pCtx, pRecord, piStatus, AlgCIPHER_EncryptIV, Computed::CipherLength);
}

int AlgCIPHER_Decrypt(AlgCtx* pCtx, AlgCipher* pRecord, uint32_t* piStatus) {
    return withZeroIV(pCtx, pRecord, piStatus, AlgCIPHER_DecryptIV, Computed::PlainLength);
}

namespace {
auto withDigest(AlgDigest* pRecord) {
    // Like withRecord, but for digest records.
    return [pRecord](auto routine, void* sub, uint32_t* status) { return routine(sub, pRecord, status); };
}
}  // namespace

int AlgDIGEST_ReturnLength(AlgCtx* pCtx, AlgDigest* pRecord, uint32_t* piStatus) {
    return digestCall(pCtx, &DigestFnPtr::pfnDigestReturnLength, piStatus, withDigest(pRecord));
}

int AlgDIGEST_Generate(AlgCtx* pCtx, AlgDigest* pRecord, uint32_t* piStatus) {
    return digestCall(pCtx, &DigestFnPtr::pfnDigestGenerate, piStatus, withDigest(pRecord));
}

int AlgDIGEST_Verify(AlgCtx* pCtx, AlgDigest* pRecord, uint32_t* piStatus) {
    return digestCall(pCtx, &DigestFnPtr::pfnDigestVerify, piStatus, withDigest(pRecord));
}

int AlgDIGEST_GenerateHMAC(AlgCtx* pCtx, AlgDigest* pRecord, uint32_t* piStatus) {
    return digestCall(pCtx, &DigestFnPtr::pfnDigestGenerateHMAC, piStatus, withDigest(pRecord));
}

int AlgDIGEST_VerifyHMAC(AlgCtx* pCtx, AlgDigest* pRecord, uint32_t* piStatus) {
    return digestCall(pCtx, &DigestFnPtr::pfnDigestVerifyHMAC, piStatus, withDigest(pRecord));
}

int AlgDIGEST_SetKeyInDigestCtx(AlgCtx* pCtx, const AlgQOP* pQOP, const unsigned char* pKey,
                                uint32_t iKeyLength, uint32_t* piStatus) {
    // The QOP and key go to the family routine unchanged; the digest front calls check nothing
    // beyond the front checks.
    return digestCall(pCtx, &DigestFnPtr::pfnDigestSetKeyInDigestCtx, piStatus,
                      [&](auto routine, void* sub, uint32_t* status) {
                          return routine(sub, pQOP, pKey, iKeyLength, status);
                      });
}

// ---------------------------------------------------------------------------------------
// Random bytes.

int AlgPRNG_Generate(unsigned char* pDestination, uint32_t iCount, uint32_t* piStatus) {
    // The checks run in this order: 201, then 207. A count of zero succeeds even with a null
    // destination, and only then is a null destination rejected with 204.
    if (!algLibraryReady()) return algFail(piStatus, 201);
    if (!algGeneratorSeeded()) return algFail(piStatus, 207);
    if (iCount == 0) return algSucceed(piStatus);
    if (pDestination == nullptr) return algFail(piStatus, 204);
    // Draws from the layer's own library context at the default strength. Any failure is reported
    // as 209.
    if (RAND_bytes_ex(algProviders().libctx, pDestination, iCount, 0) != 1) return algFail(piStatus, 209);
    return algSucceed(piStatus);
}
