// AES in the modes CBC, CFB (128-bit feedback), ECB, OFB, GCM, CCM and CTR, with the layer's
// IV derivation and, for CFB and OFB, pad-count padding. CBC and ECB use the standard block
// padding. Each direction keeps one EVP context keyed for the mode last used, so a call
// only resets the IV: no fetch, allocation or key schedule per call.
#include <openssl/crypto.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <new>

#include "algapi/alg_internal.h"

namespace {

constexpr uint32_t kBlock = 16;
constexpr uint32_t kTagLength = 16;
constexpr int kCcmIVLength = 12;
constexpr int kDecrypt = 0;
constexpr int kEncrypt = 1;

bool isStreamMode(uint32_t mode) { return mode == ALG_MODE_CFB || mode == ALG_MODE_OFB; }
bool isBlockMode(uint32_t mode) { return mode == ALG_MODE_CBC || mode == ALG_MODE_ECB; }
bool isValidMode(uint32_t mode) { return mode >= ALG_MODE_CBC && mode <= ALG_MODE_CTR; }

// Input length rounded down to a block, plus a block: the output of padded encryption.
uint64_t paddedLength(uint64_t n) { return n - n % kBlock + kBlock; }

// Out of memory, no sub-context, wrong marker, no key.
constexpr AlgCipherContextStatuses kStatuses{260, 261, 262, 263};

// The common checks: sub-context given, marker right and, where needed, a key set.
AES_Ctx* aesContext(void* pCtx, uint32_t* piStatus, bool needKey) {
    return algCipherContext<AES_Ctx>(pCtx, AES_CTX_MARKER, kStatuses, needKey, piStatus);
}

// Keys one direction's EVP context for a mode (no IV yet).
bool keyFor(AES_Ctx* c, int enc, uint32_t mode) {
    AlgKeyedCipher& keyed = c->keyed[enc];
    keyed.mode = 0;
    const EVP_CIPHER* cipher = algProviders().evp_aes[mode][algKeySizeIndex(c->keylen)];
    if (cipher == nullptr || EVP_CipherInit_ex2(keyed.evp, cipher, nullptr, nullptr, enc, nullptr) != 1)
        return false;
    if (mode == ALG_MODE_GCM &&
        EVP_CIPHER_CTX_ctrl(keyed.evp, EVP_CTRL_AEAD_SET_IVLEN, static_cast<int>(kBlock), nullptr) != 1)
        return false;
    if (mode == ALG_MODE_CCM &&
        (EVP_CIPHER_CTX_ctrl(keyed.evp, EVP_CTRL_AEAD_SET_IVLEN, kCcmIVLength, nullptr) != 1 ||
         EVP_CIPHER_CTX_ctrl(keyed.evp, EVP_CTRL_AEAD_SET_TAG, static_cast<int>(kTagLength), nullptr) != 1))
        return false;
    if (EVP_CipherInit_ex2(keyed.evp, nullptr, c->key, nullptr, enc, nullptr) != 1) return false;
    // Block modes pad; the others have a block size of one and never pad, whatever the flag
    // says. The flag survives re-initialisation with another cipher, so it is set every time,
    // and always on: while it is off the library hands it to the cipher again at every
    // initialisation, that is at every message's IV.
    EVP_CIPHER_CTX_set_padding(keyed.evp, 1);
    keyed.mode = mode;
    return true;
}

// The direction's context, keyed for the mode and started at the derived IV; null on failure.
// CCM uses bytes 4-15 of the IV, takes the message length up front (which also clears what
// a refused message left behind) and, when decrypting, the expected tag.
EVP_CIPHER_CTX* startMessage(AES_Ctx* c, int enc, uint32_t mode, const unsigned char* iv,
                             const unsigned char* expectedTag, uint32_t messageLength) {
    AlgKeyedCipher& keyed = c->keyed[enc];
    if (keyed.mode != mode && !keyFor(c, enc, mode)) return nullptr;
    const unsigned char* ivUsed = mode == ALG_MODE_CCM ? iv + (kBlock - kCcmIVLength) : iv;
    if (EVP_CipherInit_ex2(keyed.evp, nullptr, nullptr, ivUsed, enc, nullptr) != 1) {
        keyed.mode = 0;
        return nullptr;
    }
    if (mode == ALG_MODE_CCM && enc == kDecrypt &&
        EVP_CIPHER_CTX_ctrl(keyed.evp, EVP_CTRL_AEAD_SET_TAG, static_cast<int>(kTagLength),
                            const_cast<unsigned char*>(expectedTag)) != 1) {
        keyed.mode = 0;
        return nullptr;
    }
    int ignored = 0;
    if (mode == ALG_MODE_CCM &&
        (messageLength > INT_MAX ||
         EVP_CipherUpdate(keyed.evp, nullptr, &ignored, nullptr, static_cast<int>(messageLength)) != 1)) {
        keyed.mode = 0;
        return nullptr;
    }
    return keyed.evp;
}

// Key size and mode of a data call, checked in the order the statuses are reported.
uint32_t checkKeyAndMode(const AES_Ctx* c, const AlgQOP& qop) {
    if (algKeySizeIndex(qop.iKeySize) < 0) return 267;
    if (qop.iKeySize != c->keylen) return 275;
    if (!isValidMode(qop.iMode)) return 273;
    return 0;
}

bool fullTag(const AlgCipherIV* r) { return r->AuthTag != nullptr && r->AuthTagLength == kTagLength; }

}  // namespace

void* AES_AllocateCipherContext(uint32_t* piStatus) {
    return algAllocateCipherContext<AES_Ctx>(AES_CTX_MARKER, kStatuses, piStatus);
}

int AES_FreeCipherContext(void* pCtx, uint32_t* piStatus) {
    AES_Ctx* c = aesContext(pCtx, piStatus, false);
    if (c == nullptr) return 0;
    algReleaseCipherContext(c);
    return algSucceed(piStatus);
}

int AES_InitializeCipher(void* pCtx, const AlgQOP* pQOP, const unsigned char* pKey,
                         uint32_t iKeyLength, uint32_t* piStatus) {
    AES_Ctx* c = aesContext(pCtx, piStatus, false);
    if (c == nullptr) return 0;
    if (pQOP == nullptr || pKey == nullptr) return algFail(piStatus, 265);
    if (pQOP->iCipher != ALG_CIPHER_AES) return algFail(piStatus, 264);
    if (iKeyLength < 16) return algFail(piStatus, 266);
    if (algKeySizeIndex(pQOP->iKeySize) < 0) return algFail(piStatus, 267);
    if (iKeyLength < pQOP->iKeySize / 8) return algFail(piStatus, 268);

    std::scoped_lock guard(c->keyed[kDecrypt].lock, c->keyed[kEncrypt].lock);
    OPENSSL_cleanse(c->key, sizeof c->key);
    std::memcpy(c->key, pKey, pQOP->iKeySize / 8);
    c->keylen = pQOP->iKeySize;
    c->keyed[kEncrypt].mode = 0;
    c->keyed[kDecrypt].mode = 0;
    // Prepare both key schedules now for the mode the caller names, so data calls start at
    // once; another mode is keyed on its first use.
    if (isValidMode(pQOP->iMode)) {
        if (!keyFor(c, kEncrypt, pQOP->iMode)) return algFail(piStatus, 269);
        if (!keyFor(c, kDecrypt, pQOP->iMode)) return algFail(piStatus, 270);
    }
    return algSucceed(piStatus);
}

int AES_ReturnLength(void* pCtx, AlgCipherIV* pRecord, uint32_t* piStatus) {
    if (aesContext(pCtx, piStatus, true) == nullptr) return 0;
    if (pRecord == nullptr) return algFail(piStatus, 265);
    const AlgQOP& qop = pRecord->QOP;
    if (qop.iCipher != ALG_CIPHER_AES) return algFail(piStatus, 264);
    if (!isValidMode(qop.iMode)) return algFail(piStatus, 273);
    const uint64_t n = pRecord->PlainDataLen;
    uint64_t length = n;
    if (isStreamMode(qop.iMode)) {
        if (qop.iPadding == ALG_PAD_COUNT) {
            length = paddedLength(n);
        } else if (qop.iPadding != ALG_PAD_NONE) {
            return algFail(piStatus, 272);
        }
    } else if (isBlockMode(qop.iMode)) {
        length = paddedLength(n);
    }
    if (length > UINT32_MAX) return algFail(piStatus, 265);
    pRecord->CipherDataLen = static_cast<uint32_t>(length);
    return algSucceed(piStatus);
}

int AES_GetMaxInputLength(void* pCtx, AlgCipherIV* pRecord, uint32_t* piStatus) {
    if (aesContext(pCtx, piStatus, true) == nullptr) return 0;
    if (pRecord == nullptr) return algFail(piStatus, 265);
    pRecord->PlainDataLen = 0;
    const AlgQOP& qop = pRecord->QOP;
    if (qop.iCipher != ALG_CIPHER_AES) return algFail(piStatus, 264);
    if (!isValidMode(qop.iMode)) return algFail(piStatus, 273);
    const uint32_t L = pRecord->CipherDataLen;
    bool padded = isBlockMode(qop.iMode);
    if (isStreamMode(qop.iMode)) {
        if (qop.iPadding == ALG_PAD_COUNT) {
            padded = true;
        } else if (qop.iPadding != ALG_PAD_NONE) {
            return algFail(piStatus, 272);
        }
    }
    if (padded) {
        if (L < kBlock) return algFail(piStatus, 271);
        pRecord->PlainDataLen = L - L % kBlock - 1;
    } else {
        pRecord->PlainDataLen = L;
    }
    return algSucceed(piStatus);
}

namespace {

// Encrypts PlainData followed by the trailer (none when iTrailerLength is 0) as one plaintext.
int encryptParts(void* pCtx, AlgCipherIV* pRecord, const unsigned char* pTrailer, uint32_t iTrailerLength,
                 uint32_t* piStatus) {
    AES_Ctx* c = aesContext(pCtx, piStatus, true);
    if (c == nullptr) return 0;
    if (pRecord == nullptr) return algFail(piStatus, 265);
    AlgCipherIV& r = *pRecord;
    unsigned char iv[kBlock];
    alg_INT_ComputeIV(r.IVData, r.IVLength, iv, kBlock);
    const uint64_t total = uint64_t{r.PlainDataLen} + iTrailerLength;
    if (r.PlainData == nullptr || r.CipherData == nullptr || (iTrailerLength != 0 && pTrailer == nullptr) ||
        total > UINT32_MAX || r.CipherDataBufferLength < total)
        return algFail(piStatus, 265);
    const uint32_t mode = r.QOP.iMode;
    const bool padCount = isStreamMode(mode) && r.QOP.iPadding == ALG_PAD_COUNT;
    if ((padCount || isBlockMode(mode)) && r.CipherDataBufferLength < paddedLength(total))
        return algFail(piStatus, 274);
    if (uint32_t failure = checkKeyAndMode(c, r.QOP); failure != 0) return algFail(piStatus, failure);
    if (mode == ALG_MODE_CCM && iTrailerLength != 0) {
        // CCM takes its whole message in one update: the parts are joined in a scratch buffer.
        auto* joined = static_cast<unsigned char*>(std::malloc(static_cast<size_t>(total)));
        if (joined == nullptr) return algFail(piStatus, 205);
        std::memcpy(joined, r.PlainData, r.PlainDataLen);
        std::memcpy(joined + r.PlainDataLen, pTrailer, iTrailerLength);
        AlgCipherIV whole = r;
        whole.PlainData = joined;
        whole.PlainDataLen = static_cast<uint32_t>(total);
        whole.PlainDataBufferLength = static_cast<uint32_t>(total);
        const int result = encryptParts(pCtx, &whole, nullptr, 0, piStatus);
        OPENSSL_cleanse(joined, static_cast<size_t>(total));
        std::free(joined);
        r.CipherDataLen = whole.CipherDataLen;
        r.AuthTag = whole.AuthTag;
        r.AuthTagLength = whole.AuthTagLength;
        return result;
    }

    std::lock_guard<std::mutex> guard(c->keyed[kEncrypt].lock);
    EVP_CIPHER_CTX* evp = startMessage(c, kEncrypt, mode, iv, nullptr, static_cast<uint32_t>(total));
    if (evp == nullptr) return algFail(piStatus, 263);
    size_t written = 0;
    if (padCount) {
        if (!alg_INT_EncryptPadByteParts(evp, r.PlainData, r.PlainDataLen, pTrailer, iTrailerLength, r.CipherData,
                                         kBlock, &written))
            return algFail(piStatus, 265);
        r.CipherDataLen = static_cast<uint32_t>(written);
        return algSucceed(piStatus);
    }
    if (!algEvpUpdate(evp, r.CipherData, &written, r.PlainData, r.PlainDataLen)) return algFail(piStatus, 265);
    if (iTrailerLength != 0) {
        // A block mode may hold a partial block back; the trailer's output follows what came.
        size_t more = 0;
        if (!algEvpUpdate(evp, r.CipherData + written, &more, pTrailer, iTrailerLength))
            return algFail(piStatus, 265);
        written += more;
    }
    if (isStreamMode(mode)) {
        r.CipherDataLen = static_cast<uint32_t>(written);
        return algSucceed(piStatus);
    }
    int finalBytes = 0;
    if (EVP_CipherFinal_ex(evp, r.CipherData + written, &finalBytes) != 1) return algFail(piStatus, 271);
    r.CipherDataLen = static_cast<uint32_t>(written + static_cast<size_t>(finalBytes));
    if (mode == ALG_MODE_GCM || mode == ALG_MODE_CCM) {
        // Into the caller's buffer when it gives one large enough, else into a new one.
        const bool callerBuffer = r.AuthTag != nullptr && r.AuthTagLength >= kTagLength;
        auto* tag = callerBuffer ? r.AuthTag : static_cast<unsigned char*>(std::malloc(kTagLength));
        if (tag == nullptr) return algFail(piStatus, 205);
        if (EVP_CIPHER_CTX_ctrl(evp, EVP_CTRL_AEAD_GET_TAG, static_cast<int>(kTagLength), tag) != 1) {
            if (!callerBuffer) {
                std::free(tag);
                r.AuthTag = nullptr;
            }
            return algFail(piStatus, 327);
        }
        r.AuthTag = tag;
        r.AuthTagLength = kTagLength;
    }
    return algSucceed(piStatus);
}

}  // namespace

int AES_EncryptData(void* pCtx, AlgCipherIV* pRecord, uint32_t* piStatus) {
    return encryptParts(pCtx, pRecord, nullptr, 0, piStatus);
}

int AES_EncryptDataTrailer(void* pCtx, AlgCipherIV* pRecord, const unsigned char* pTrailer,
                           uint32_t iTrailerLength, uint32_t* piStatus) {
    return encryptParts(pCtx, pRecord, pTrailer, iTrailerLength, piStatus);
}

int AES_DecryptData(void* pCtx, AlgCipherIV* pRecord, uint32_t* piStatus) {
    AES_Ctx* c = aesContext(pCtx, piStatus, true);
    if (c == nullptr) return 0;
    if (pRecord == nullptr) return algFail(piStatus, 265);
    AlgCipherIV& r = *pRecord;
    if (r.QOP.iCipher != ALG_CIPHER_AES) return algFail(piStatus, 264);
    unsigned char iv[kBlock];
    alg_INT_ComputeIV(r.IVData, r.IVLength, iv, kBlock);
    if (r.CipherData == nullptr || r.PlainData == nullptr) return algFail(piStatus, 265);
    const uint32_t mode = r.QOP.iMode;
    const uint32_t L = r.CipherDataLen;
    const bool padCount = isStreamMode(mode) && r.QOP.iPadding == ALG_PAD_COUNT;
    if (padCount) {
        if (L % kBlock != 0) return algFail(piStatus, 276);
        if (L < kBlock || r.PlainDataBufferLength < L - kBlock) return algFail(piStatus, 274);
    } else if (r.PlainDataBufferLength < L) {
        return algFail(piStatus, 274);
    }
    if (uint32_t failure = checkKeyAndMode(c, r.QOP); failure != 0) return algFail(piStatus, failure);
    // Only a full-length tag is accepted: a shorter one would be easier to forge.
    if (mode == ALG_MODE_GCM && !fullTag(&r)) return algFail(piStatus, 326);
    if (mode == ALG_MODE_CCM && !fullTag(&r)) return algFail(piStatus, 265);

    std::lock_guard<std::mutex> guard(c->keyed[kDecrypt].lock);
    EVP_CIPHER_CTX* evp = startMessage(c, kDecrypt, mode, iv, r.AuthTag, L);
    if (evp == nullptr) return algFail(piStatus, 263);
    size_t written = 0;
    if (padCount) {
        switch (alg_INT_DecryptPadByte(evp, r.CipherData, L, r.PlainData, r.PlainDataBufferLength, kBlock, &written)) {
            case AlgPadResult::Ok: break;
            case AlgPadResult::CipherFailed: return algFail(piStatus, 265);
            case AlgPadResult::BadCount: return algFail(piStatus, 278);
            case AlgPadResult::OutputTooSmall: return algFail(piStatus, 274);
            case AlgPadResult::Mismatch: return algFail(piStatus, 279);
        }
        r.PlainDataLen = static_cast<uint32_t>(written);
        return algSucceed(piStatus);
    }
    if (!algEvpUpdate(evp, r.PlainData, &written, r.CipherData, L)) return algFail(piStatus, 265);
    if (isStreamMode(mode) || mode == ALG_MODE_CCM) {
        // CCM checks its tag in the update step and has no final step.
        r.PlainDataLen = static_cast<uint32_t>(written);
        return algSucceed(piStatus);
    }
    if (mode == ALG_MODE_GCM &&
        EVP_CIPHER_CTX_ctrl(evp, EVP_CTRL_AEAD_SET_TAG, static_cast<int>(kTagLength), r.AuthTag) != 1)
        return algFail(piStatus, 326);
    int finalBytes = 0;
    if (EVP_CipherFinal_ex(evp, r.PlainData + written, &finalBytes) != 1) {
        // GCM has already written the plaintext; a message whose tag fails is not handed out.
        if (mode == ALG_MODE_GCM) OPENSSL_cleanse(r.PlainData, written);
        return algFail(piStatus, mode == ALG_MODE_GCM ? 326 : 279);
    }
    r.PlainDataLen = static_cast<uint32_t>(written + static_cast<size_t>(finalBytes));
    return algSucceed(piStatus);
}
