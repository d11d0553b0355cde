// The protection context of one QOP and the adapters that call the algorithm layer with
// GSS-style statuses.
#include <cstring>

#include <openssl/crypto.h>

#include "mech/zbat/zbat_internal.h"

// A one-byte zero IV, given as a buffer descriptor whose value points at aZeroIv.
unsigned char aZeroIv[1] = {0};
zbgss_buffer_desc ZeroIv = {1, aZeroIv};

namespace {

// Passes an internal status through the caller's mapper when one is supplied; without one the
// internal code is reported as is.
OM_uint32 mapped(zbat_status_mapper_f mapper, OM_uint32 internal) {
    return mapper != nullptr ? mapper(internal) : internal;
}

// Allocates at least one byte, so a zero-length request still gets a non-null value. The recorded
// length is the requested one, or 0 when allocation fails.
bool allocate(zbgss_buffer_desc& buffer, size_t length) {
    buffer.value = zbgss_alloc(length == 0 ? 1 : length);
    buffer.length = buffer.value != nullptr ? length : 0;
    return buffer.value != nullptr;
}

// Reports the algorithm layer's status unmapped as minor and returns failure.
OM_uint32 layerFailure(OM_uint32* minor, uint32_t status) {
    zbgss_set_minor(minor, status);
    return ZBGSS_S_FAILURE;
}

// The success counterpart of layerFailure; the status is again unmapped.
OM_uint32 layerSuccess(OM_uint32* minor, uint32_t status) {
    zbgss_set_minor(minor, status);
    return ZBGSS_S_COMPLETE;
}

}  // namespace

// Allocates a context for one QOP, sizes its digest buffers from that QOP and, when V3 headers are
// enabled, stores a digest of the secret. The context is published through *context only after
// every step succeeds.
OM_uint32 ZbatSecCtx_init_f(zbat_status_mapper_f mapper, OM_uint32* minor, AlgCtx* algCtx, const AlgQOP* qop,
                            const zbgss_buffer_desc* secret, uint32_t fCapabilities, ZbatSecCtxDescStruct** context) {
    // With nowhere to write the result, this is reported as an inaccessible write.
    if (context == nullptr) {
        zbgss_set_minor(minor, mapped(mapper, ZBAT_INT_MEMORY_ACCESS));
        return ZBGSS_S_CALL_INACCESSIBLE_WRITE;
    }
    *context = nullptr;
    if (algCtx == nullptr || qop == nullptr || secret == nullptr) {
        zbgss_set_minor(minor, mapped(mapper, ZBAT_INT_INVALID_INPUT));
        return ZBGSS_S_FAILURE;
    }
    auto* ctx = static_cast<ZbatSecCtxDescStruct*>(zbgss_alloc(sizeof(ZbatSecCtxDescStruct)));
    if (ctx == nullptr) {
        zbgss_set_minor(minor, mapped(mapper, ZBAT_INT_NO_MEMORY));
        return ZBGSS_S_FAILURE;
    }
    // Every failure after allocation goes through here. It deletes the partly built context and
    // reports the given status; layer statuses are passed on unmapped.
    const auto failWith = [&](OM_uint32 major, OM_uint32 status) {
        ZbatSecCtx_delete_f(mapper, nullptr, &ctx);
        zbgss_set_minor(minor, status);
        return major;
    };
    AlgDigest lengthRequest{};
    lengthRequest.QOP = *qop;
    uint32_t status = 0;
    // Asks the layer how long a digest of this QOP is, because the buffers below are sized from
    // that answer.
    if (AlgDIGEST_ReturnLength(algCtx, &lengthRequest, &status) == 0) {
        return failWith(ZBGSS_S_FAILURE, status);
    }
    const uint32_t digestLength = lengthRequest.DigestLength;
    // Each of the wrap and unwrap digest buffers holds one digest, and the IV buffer holds one
    // 16-byte token header.
    if (!allocate(ctx->WrapDigestBuffer, digestLength) || !allocate(ctx->UnwrapDigestBuffer, digestLength) ||
        !allocate(ctx->NonZeroIV, ZB2_TOKEN_HDR_SIZE)) {
        return failWith(ZBGSS_S_FAILURE, mapped(mapper, ZBAT_INT_NO_MEMORY));
    }
    if ((fCapabilities & ZBAT_CAP_V3_HEADERS) != 0) {
        if (!allocate(ctx->HashSecretKeyBuffer, digestLength)) {
            return failWith(ZBGSS_S_FAILURE, mapped(mapper, ZBAT_INT_NO_MEMORY));
        }
        // A static byte gives a zero-length secret a non-null data pointer to hash.
        static unsigned char empty = 0;
        AlgDigest hash{};
        // The secret itself is hashed; only its digest is stored in the context.
        hash.Data = secret->length != 0 ? static_cast<unsigned char*>(secret->value) : &empty;
        hash.DataLength = static_cast<uint32_t>(secret->length);
        hash.Digest = static_cast<unsigned char*>(ctx->HashSecretKeyBuffer.value);
        hash.DigestBufferLength = digestLength;
        hash.QOP = *qop;
        if (AlgDIGEST_Generate(algCtx, &hash, &status) == 0) {
            return failWith(ZBGSS_S_FAILURE, status);
        }
    }
    // Without a pool the protection still works, with fresh buffers.
    ctx->pBufferPool = gssp_pool_create();
    // Stored as a plain pointer; delete does not release it, so the algorithm context must outlive
    // this one.
    ctx->pAlgCtx = algCtx;
    ctx->fCapabilities = fCapabilities;
    ctx->WrapDigestCtx.QOP = *qop;
    ctx->UnwrapDigestCtx.QOP = *qop;
    ctx->WrapCipherCtx.QOP = *qop;
    ctx->UnwrapCipherCtx.QOP = *qop;
    *context = ctx;
    zbgss_set_minor(minor, mapped(mapper, ZBAT_INT_SUCCESS));
    return ZBGSS_S_COMPLETE;
}

// A null pointer or a null context only reports success. Otherwise it releases each buffer and the
// pool and frees the record, then nulls *context so a second call does nothing.
OM_uint32 ZbatSecCtx_delete_f(zbat_status_mapper_f mapper, OM_uint32* minor, ZbatSecCtxDescStruct** context) {
    if (context != nullptr && *context != nullptr) {
        ZbatSecCtxDescStruct* ctx = *context;
        gssp_release_secure_buffer(nullptr, &ctx->HashSecretKeyBuffer);
        gssp_release_secure_buffer(nullptr, &ctx->WrapDigestBuffer);
        gssp_release_secure_buffer(nullptr, &ctx->UnwrapDigestBuffer);
        gssp_release_secure_buffer(nullptr, &ctx->NonZeroIV);
        gssp_pool_delete(ctx->pBufferPool);
        zbgss_secure_free(ctx, sizeof *ctx);
        *context = nullptr;
    }
    zbgss_set_minor(minor, mapped(mapper, ZBAT_INT_SUCCESS));
    return ZBGSS_S_COMPLETE;
}

// ---------------------------------------------------------------------------------------
// Algorithm-layer adapters.

OM_uint32 ZB2_INT_ReturnEncryptedLength(OM_uint32* minor, AlgCtx* algCtx, AlgCipherIV* request) {
    // The adapters return the layer's int result as a major status and its status code as minor,
    // without mapping.
    if (request == nullptr) return layerFailure(minor, ZBAT_INT_INVALID_INPUT);
    uint32_t status = 0;
    if (AlgCIPHER_ReturnEncryptedLengthIV(algCtx, request, &status) == 0) return layerFailure(minor, status);
    return layerSuccess(minor, status);
}

OM_uint32 ZB2_INT_GetMaxInputLength(OM_uint32* minor, AlgCtx* algCtx, AlgCipherIV* request) {
    if (request == nullptr) return layerFailure(minor, ZBAT_INT_INVALID_INPUT);
    uint32_t status = 0;
    if (AlgCIPHER_GetMaxInputLengthIV(algCtx, request, &status) == 0) return layerFailure(minor, status);
    return layerSuccess(minor, status);
}

// Encrypts into the caller's buffer or, when CipherData is null, into one allocated here from the
// length the layer reports. That buffer then belongs to the caller.
OM_uint32 ZB2_INT_Encrypt(OM_uint32* minor, AlgCtx* algCtx, AlgCipherIV* request) {
    if (request == nullptr) return layerFailure(minor, ZBAT_INT_INVALID_INPUT);
    uint32_t status = 0;
    bool allocated = false;
    if (request->CipherData == nullptr) {
        if (AlgCIPHER_ReturnEncryptedLengthIV(algCtx, request, &status) == 0) return layerFailure(minor, status);
        // One byte more than needed is allocated, so a zero length still gets memory; the recorded
        // buffer length stays the exact length.
        request->CipherData = static_cast<unsigned char*>(zbgss_alloc(request->CipherDataLen + 1));
        if (request->CipherData == nullptr) return layerFailure(minor, ZBAT_INT_NO_MEMORY);
        request->CipherDataBufferLength = request->CipherDataLen;
        allocated = true;
    }
    if (AlgCIPHER_EncryptIV(algCtx, request, &status) == 0) {
        // Only a buffer allocated by this call is freed on failure; a buffer the caller supplied
        // is left to the caller.
        if (allocated) {
            zbgss_secure_free(request->CipherData, request->CipherDataBufferLength);
            request->CipherData = nullptr;
            request->CipherDataBufferLength = 0;
        }
        return layerFailure(minor, status);
    }
    return layerSuccess(minor, status);
}

OM_uint32 ZB2_INT_Decrypt(OM_uint32* minor, AlgCtx* algCtx, AlgCipherIV* request) {
    if (request == nullptr) return layerFailure(minor, ZBAT_INT_INVALID_INPUT);
    uint32_t status = 0;
    bool allocated = false;
    if (request->PlainData == nullptr) {
        // The plaintext buffer is sized from the ciphertext length plus one byte; the padding
        // check below rejects any plaintext that is not shorter than the ciphertext in a padded
        // mode.
        request->PlainData = static_cast<unsigned char*>(zbgss_alloc(request->CipherDataLen + 1));
        if (request->PlainData == nullptr) return layerFailure(minor, ZBAT_INT_NO_MEMORY);
        request->PlainDataBufferLength = request->CipherDataLen;
        allocated = true;
    }
    // The padded forms: CBC and ECB always (block padding), CFB and OFB with the pad count.
    // CTR, GCM and CCM carry no padding whatever the QOP's padding field says.
    const uint32_t mode = request->QOP.iMode;
    const bool padded = mode == ALG_MODE_CBC || mode == ALG_MODE_ECB ||
                        ((mode == ALG_MODE_CFB || mode == ALG_MODE_OFB) && request->QOP.iPadding == ALG_PAD_COUNT);
    int ok = AlgCIPHER_DecryptIV(algCtx, request, &status);
    // A padded form always adds 1 to 16 bytes; a ciphertext that decrypts to its own length
    // carried a pad count of 0, which no sender writes.
    if (ok != 0 && padded && request->PlainDataLen >= request->CipherDataLen) {
        // The plaintext is wiped before the result is turned into a failure. With CBC, for
        // example, 32 bytes decrypting to 32 are rejected, while decrypting to 20 is accepted.
        OPENSSL_cleanse(request->PlainData, request->PlainDataLen);
        status = ALG_E_BAD_PARAMETER;
        ok = 0;
    }
    if (ok == 0) {
        if (allocated) {
            zbgss_secure_free(request->PlainData, request->PlainDataBufferLength);
            request->PlainData = nullptr;
            request->PlainDataBufferLength = 0;
        }
        return layerFailure(minor, status);
    }
    return layerSuccess(minor, status);
}

namespace {

using DigestCall = int (*)(AlgCtx*, AlgDigest*, uint32_t*);

// Shared by both digest adapters. When Digest is null it allocates exactly the reported length,
// and the caller owns that buffer on success.
OM_uint32 compute(OM_uint32* minor, AlgCtx* algCtx, AlgDigest* request, DigestCall call) {
    if (request == nullptr) return layerFailure(minor, ZBAT_INT_INVALID_INPUT);
    uint32_t status = 0;
    bool allocated = false;
    if (request->Digest == nullptr) {
        if (AlgDIGEST_ReturnLength(algCtx, request, &status) == 0) return layerFailure(minor, status);
        request->Digest = static_cast<unsigned char*>(zbgss_alloc(request->DigestLength));
        if (request->Digest == nullptr) return layerFailure(minor, ZBAT_INT_NO_MEMORY);
        request->DigestBufferLength = request->DigestLength;
        allocated = true;
    }
    // On failure only the buffer allocated here is freed, with a plain free.
    if (call(algCtx, request, &status) == 0) {
        if (allocated) {
            zbgss_free(request->Digest);
            request->Digest = nullptr;
            request->DigestBufferLength = 0;
        }
        return layerFailure(minor, status);
    }
    return layerSuccess(minor, status);
}

// The layer answers a mismatch and a failing computation alike; computing the value again
// tells them apart, so that only a mismatch is reported as a bad signature.
OM_uint32 verify(OM_uint32* minor, AlgCtx* algCtx, AlgDigest* request, DigestCall check, DigestCall generate) {
    if (request == nullptr) return layerFailure(minor, ZBAT_INT_INVALID_INPUT);
    uint32_t status = 0;
    // A passing check is success with the layer's status.
    if (check(algCtx, request, &status) != 0) return layerSuccess(minor, status);
    // The recomputed value goes into a 64-byte local buffer, so the caller's expected digest in
    // the request is never overwritten.
    unsigned char scratch[64];
    AlgDigest again = *request;
    again.Digest = scratch;
    again.DigestBufferLength = sizeof scratch;
    // The recomputation's own status is dropped; minor reports the status of the failed check.
    uint32_t ignored = 0;
    const bool computable = generate(algCtx, &again, &ignored) != 0;
    // The recomputed digest is wiped before returning.
    OPENSSL_cleanse(scratch, sizeof scratch);
    zbgss_set_minor(minor, status);
    // A value that can be computed but does not match is a bad MIC; if it cannot even be computed,
    // the result is a general failure.
    return computable ? ZBGSS_S_BAD_MIC : ZBGSS_S_FAILURE;
}

}  // namespace

// Plain digest over request->Data.
OM_uint32 ZB2_INT_ComputeHash(OM_uint32* minor, AlgCtx* algCtx, AlgDigest* request) {
    return compute(minor, algCtx, request, AlgDIGEST_Generate);
}
// Keyed digest, computed through the HMAC call of the same layer.
OM_uint32 ZB2_INT_ComputeHMAC(OM_uint32* minor, AlgCtx* algCtx, AlgDigest* request) {
    return compute(minor, algCtx, request, AlgDIGEST_GenerateHMAC);
}
// Checks a plain digest, recomputing with the plain generator when the check fails.
OM_uint32 ZB2_INT_VerifyHash(OM_uint32* minor, AlgCtx* algCtx, AlgDigest* request) {
    return verify(minor, algCtx, request, AlgDIGEST_Verify, AlgDIGEST_Generate);
}
// Checks an HMAC, recomputing with the HMAC generator when the check fails.
OM_uint32 ZB2_INT_VerifyHMAC(OM_uint32* minor, AlgCtx* algCtx, AlgDigest* request) {
    return verify(minor, algCtx, request, AlgDIGEST_VerifyHMAC, AlgDIGEST_GenerateHMAC);
}
