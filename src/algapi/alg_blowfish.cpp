// Blowfish with a 16-byte key in the modes CBC, CFB (64-bit feedback), OFB and single-block
// ECB, with the layer's IV derivation and pad-count padding, through OpenSSL's legacy provider.
// As for AES, each direction keeps one EVP context keyed for the mode last used.
#include <openssl/crypto.h>

#include <cstring>
#include <new>

#include "algapi/alg_internal.h"

namespace {

// Blowfish works on 8-byte blocks, so every length check and padded size below rounds to 8, and
// the derived IV is 8 bytes long.
constexpr uint32_t kBlock = 8;
// The only key length BF_InitializeCipher accepts; it is also the key length set on each EVP
// context before the key goes in.
constexpr uint32_t kKeyBytes = 16;
// Index into the context's keyed pair, so encryption and decryption each keep their own EVP
// context, mode and lock.
constexpr int kDecrypt = 0;
constexpr int kEncrypt = 1;

// ECB is not here: it is handled apart as a single block with no padding, and any other mode fails
// with status 249.
bool isPaddableMode(uint32_t mode) {
    return mode == ALG_MODE_CBC || mode == ALG_MODE_CFB || mode == ALG_MODE_OFB;
}

// Out of memory, no sub-context, wrong marker, no key.
constexpr AlgCipherContextStatuses kStatuses{240, 241, 242, 243};

// Checks the sub-context and its marker and, when needKey is set, that a key was installed; null
// means the status is already written.
BF_Ctx* bfContext(void* pCtx, uint32_t* piStatus, bool needKey) {
    return algCipherContext<BF_Ctx>(pCtx, BF_CTX_MARKER, kStatuses, needKey, piStatus);
}

// Returns the direction's EVP context ready for one message at iv, or null; the caller must hold
// that direction's lock.
EVP_CIPHER_CTX* startMessage(BF_Ctx* c, int enc, uint32_t mode, const unsigned char* iv) {
    AlgKeyedCipher& keyed = c->keyed[enc];
    // Re-keying happens only on a mode change; messages in the same mode pay only for the IV reset
    // further down.
    if (keyed.mode != mode) {
        // Cleared before any step that can fail, so a half-keyed context is never taken for keyed
        // and the next call keys it again.
        keyed.mode = 0;
        const EVP_CIPHER* cipher = algProviders().bf[mode];
        // The cipher is chosen first, the key length is set next and the key goes in last, since
        // Blowfish takes keys of several lengths.
        if (cipher == nullptr || EVP_CipherInit_ex2(keyed.evp, cipher, nullptr, nullptr, enc, nullptr) != 1 ||
            EVP_CIPHER_CTX_set_key_length(keyed.evp, static_cast<int>(kKeyBytes)) != 1 ||
            EVP_CipherInit_ex2(keyed.evp, nullptr, c->key, nullptr, enc, nullptr) != 1)
            return nullptr;
        // Padding is the layer's own pad-count padding, never EVP's.
        EVP_CIPHER_CTX_set_padding(keyed.evp, 0);
        keyed.mode = mode;
    }
    // A new IV restarts the chaining state for each message; ECB passes a null IV and keeps the
    // one already set.
    if (EVP_CipherInit_ex2(keyed.evp, nullptr, nullptr, iv, enc, nullptr) != 1) {
        // A failed IV setup forces a full re-key on the next call.
        keyed.mode = 0;
        return nullptr;
    }
    return keyed.evp;
}

// Always adds 1 to 8 bytes, so pad-count output is at least one byte longer than its input: 13
// gives 16 and 16 gives 24. The 64-bit result lets the callers see that UINT32_MAX would pass 32
// bits.
uint64_t paddedLength(uint64_t n) { return n + kBlock - n % kBlock; }

}  // namespace

void* BF_AllocateCipherContext(uint32_t* piStatus) {
    return algAllocateCipherContext<BF_Ctx>(BF_CTX_MARKER, kStatuses, piStatus);
}

int BF_FreeCipherContext(void* pCtx, uint32_t* piStatus) {
    BF_Ctx* c = bfContext(pCtx, piStatus, false);
    if (c == nullptr) return 0;
    algReleaseCipherContext(c);
    return algSucceed(piStatus);
}

int BF_InitializeCipher(void* pCtx, const AlgQOP* pQOP, const unsigned char* pKey,
                        uint32_t iKeyLength, uint32_t* piStatus) {
    // Checked before the context, so a wrong key length reports 252 whatever state the context is
    // in.
    if (iKeyLength != kKeyBytes) return algFail(piStatus, 252);
    BF_Ctx* c = bfContext(pCtx, piStatus, false);
    if (c == nullptr) return 0;
    if (pQOP == nullptr || pKey == nullptr) return algFail(piStatus, 245);
    if (pQOP->iCipher != ALG_CIPHER_BF) return algFail(piStatus, 244);
    // Both locks together, so no message in either direction runs while the key changes.
    std::scoped_lock guard(c->keyed[kDecrypt].lock, c->keyed[kEncrypt].lock);
    OPENSSL_cleanse(c->key, sizeof c->key);
    std::memcpy(c->key, pKey, kKeyBytes);
    c->keylen = kKeyBytes;
    // Marks both directions unkeyed; the new key reaches EVP only on the next data call, in
    // startMessage.
    c->keyed[kEncrypt].mode = 0;
    c->keyed[kDecrypt].mode = 0;
    return algSucceed(piStatus);
}

int BF_ReturnLength(void* pCtx, AlgCipherIV* pRecord, uint32_t* piStatus) {
    if (bfContext(pCtx, piStatus, true) == nullptr) return 0;
    if (pRecord == nullptr) return algFail(piStatus, 245);
    const AlgQOP& qop = pRecord->QOP;
    if (qop.iCipher != ALG_CIPHER_BF) return algFail(piStatus, 244);
    const uint32_t n = pRecord->PlainDataLen;
    // Pad-count sizes follow paddedLength; with no padding the size is unchanged, but CBC also
    // needs whole blocks (20 bytes fails, 24 stays 24).
    if (isPaddableMode(qop.iMode)) {
        if (qop.iPadding == ALG_PAD_COUNT) {
            if (paddedLength(n) > UINT32_MAX) return algFail(piStatus, 247);
            pRecord->CipherDataLen = static_cast<uint32_t>(paddedLength(n));
        } else if (qop.iPadding == ALG_PAD_NONE) {
            if (qop.iMode == ALG_MODE_CBC && n % kBlock != 0) return algFail(piStatus, 247);
            pRecord->CipherDataLen = n;
        } else {
            return algFail(piStatus, 248);
        }
    } else if (qop.iMode == ALG_MODE_ECB) {
        // ECB turns the first block only into ciphertext, so at least 8 input bytes are needed and
        // the output is 8 bytes whatever the input length.
        if (n < kBlock) return algFail(piStatus, 247);
        pRecord->CipherDataLen = kBlock;
    } else {
        return algFail(piStatus, 249);
    }
    return algSucceed(piStatus);
}

int BF_GetMaxInputLength(void* pCtx, AlgCipherIV* pRecord, uint32_t* piStatus) {
    if (bfContext(pCtx, piStatus, true) == nullptr) return 0;
    if (pRecord == nullptr) return algFail(piStatus, 245);
    // Zeroed first, so every failure below leaves a maximum of 0.
    pRecord->PlainDataLen = 0;
    const AlgQOP& qop = pRecord->QOP;
    if (qop.iCipher != ALG_CIPHER_BF) return algFail(piStatus, 244);
    const uint32_t L = pRecord->CipherDataLen;
    if (qop.iMode == ALG_MODE_CBC) {
        if (L < kBlock) return algFail(piStatus, 247);
        const uint32_t whole = L - L % kBlock;
        if (qop.iPadding == ALG_PAD_COUNT) {
            // CBC with pad-count keeps a whole block in reserve: a ciphertext length of 20 gives
            // 16 whole bytes and a maximum of 8.
            pRecord->PlainDataLen = whole - kBlock;
        } else if (qop.iPadding == ALG_PAD_NONE) {
            pRecord->PlainDataLen = whole;
        } else {
            return algFail(piStatus, 248);
        }
    } else if (qop.iMode == ALG_MODE_CFB || qop.iMode == ALG_MODE_OFB) {
        if (qop.iPadding == ALG_PAD_NONE) {
            pRecord->PlainDataLen = L;
        } else if (qop.iPadding == ALG_PAD_COUNT) {
            if (L < kBlock) return algFail(piStatus, 247);
            // CFB and OFB with pad-count allow one byte less than the whole blocks: a ciphertext
            // length of 20 gives 15.
            pRecord->PlainDataLen = L - L % kBlock - 1;
        } else {
            return algFail(piStatus, 248);
        }
    } else {
        return algFail(piStatus, 249);
    }
    return algSucceed(piStatus);
}

int BF_EncryptData(void* pCtx, AlgCipherIV* pRecord, uint32_t* piStatus) {
    BF_Ctx* c = bfContext(pCtx, piStatus, true);
    if (c == nullptr) return 0;
    if (pRecord == nullptr) return algFail(piStatus, 245);
    AlgCipherIV& r = *pRecord;
    if (r.QOP.iCipher != ALG_CIPHER_BF) return algFail(piStatus, 244);
    if (r.PlainData == nullptr || r.CipherData == nullptr) return algFail(piStatus, 245);
    // Only the unpadded size is checked here; the pad-count size is checked two lines down.
    if (r.CipherDataBufferLength < r.PlainDataLen) return algFail(piStatus, 250);
    unsigned char iv[kBlock];
    alg_INT_ComputeIV(r.IVData, r.IVLength, iv, kBlock);
    const uint32_t mode = r.QOP.iMode;
    const bool padCount = r.QOP.iPadding == ALG_PAD_COUNT;
    if (padCount && r.CipherDataBufferLength < paddedLength(r.PlainDataLen)) return algFail(piStatus, 250);

    if (mode == ALG_MODE_ECB) {
        // One block: the first 8 input bytes into the first 8 output bytes.
        if (r.PlainDataLen < kBlock) return algFail(piStatus, 247);
        std::lock_guard<std::mutex> guard(c->keyed[kEncrypt].lock);
        EVP_CIPHER_CTX* evp = startMessage(c, kEncrypt, mode, nullptr);
        size_t written = 0;
        if (evp == nullptr) return algFail(piStatus, 243);
        if (!algEvpUpdate(evp, r.CipherData, &written, r.PlainData, kBlock)) return algFail(piStatus, 245);
        // CipherDataLen is not set on this path.
        return algSucceed(piStatus);
    }
    if (!isPaddableMode(mode)) return algFail(piStatus, 249);
    // Unpadded CBC needs whole blocks; this reports 251 where BF_ReturnLength reports 247.
    if (mode == ALG_MODE_CBC && !padCount && r.PlainDataLen % kBlock != 0) return algFail(piStatus, 251);
    // Only the encrypt direction is locked, so a decryption on the same context can run at the
    // same time.
    std::lock_guard<std::mutex> guard(c->keyed[kEncrypt].lock);
    EVP_CIPHER_CTX* evp = startMessage(c, kEncrypt, mode, iv);
    if (evp == nullptr) return algFail(piStatus, 243);
    size_t written = 0;
    const bool ok = padCount
                        ? alg_INT_EncryptPadByte(evp, r.PlainData, r.PlainDataLen, r.CipherData, kBlock, &written)
                        : algEvpUpdate(evp, r.CipherData, &written, r.PlainData, r.PlainDataLen);
    if (!ok) return algFail(piStatus, 245);
    // The output length comes from what was written, which is the padded length when pad-count is
    // used.
    r.CipherDataLen = static_cast<uint32_t>(written);
    return algSucceed(piStatus);
}

int BF_DecryptData(void* pCtx, AlgCipherIV* pRecord, uint32_t* piStatus) {
    BF_Ctx* c = bfContext(pCtx, piStatus, true);
    if (c == nullptr) return 0;
    if (pRecord == nullptr) return algFail(piStatus, 245);
    AlgCipherIV& r = *pRecord;
    unsigned char iv[kBlock];
    alg_INT_ComputeIV(r.IVData, r.IVLength, iv, kBlock);
    if (r.QOP.iCipher != ALG_CIPHER_BF) return algFail(piStatus, 244);
    if (r.CipherData == nullptr || r.PlainData == nullptr) return algFail(piStatus, 245);
    const uint32_t mode = r.QOP.iMode;
    const uint32_t L = r.CipherDataLen;
    const bool padCount = r.QOP.iPadding == ALG_PAD_COUNT;
    if (padCount) {
        // Pad-count ciphertext is whole blocks and at least one block long; the plaintext needs
        // room for at least L minus one block.
        if (L < kBlock || L % kBlock != 0) return algFail(piStatus, 251);
        if (r.PlainDataBufferLength < L - kBlock) return algFail(piStatus, 250);
    } else {
        if (r.PlainDataBufferLength < L) return algFail(piStatus, 250);
        // With no padding the plaintext is as long as the ciphertext; CBC also needs whole blocks.
        if (mode == ALG_MODE_CBC && L % kBlock != 0) return algFail(piStatus, 251);
    }

    if (mode == ALG_MODE_ECB) {
        // One block into the first 8 output bytes; the caller's PlainDataLen is left alone.
        // The input and the output must both hold that block.
        if (L < kBlock) return algFail(piStatus, 247);
        if (r.PlainDataBufferLength < kBlock) return algFail(piStatus, 250);
        std::lock_guard<std::mutex> guard(c->keyed[kDecrypt].lock);
        EVP_CIPHER_CTX* evp = startMessage(c, kDecrypt, mode, nullptr);
        size_t written = 0;
        if (evp == nullptr) return algFail(piStatus, 243);
        if (!algEvpUpdate(evp, r.PlainData, &written, r.CipherData, kBlock)) return algFail(piStatus, 245);
        return algSucceed(piStatus);
    }
    if (!isPaddableMode(mode)) return algFail(piStatus, 249);
    std::lock_guard<std::mutex> guard(c->keyed[kDecrypt].lock);
    EVP_CIPHER_CTX* evp = startMessage(c, kDecrypt, mode, iv);
    if (evp == nullptr) return algFail(piStatus, 243);
    size_t written = 0;
    if (padCount) {
        // The pad-count results are mapped to this cipher's statuses: count byte out of range 254,
        // padding mismatch 255, output too small 250.
        switch (alg_INT_DecryptPadByte(evp, r.CipherData, L, r.PlainData, r.PlainDataBufferLength, kBlock, &written)) {
            case AlgPadResult::Ok: break;
            case AlgPadResult::CipherFailed: return algFail(piStatus, 245);
            case AlgPadResult::BadCount: return algFail(piStatus, 254);
            case AlgPadResult::OutputTooSmall: return algFail(piStatus, 250);
            case AlgPadResult::Mismatch: return algFail(piStatus, 255);
        }
    } else if (!algEvpUpdate(evp, r.PlainData, &written, r.CipherData, L)) {
        return algFail(piStatus, 245);
    }
    // With pad-count this is the length left after the padding is stripped; otherwise it is the
    // whole ciphertext length.
    r.PlainDataLen = static_cast<uint32_t>(written);
    return algSucceed(piStatus);
}
