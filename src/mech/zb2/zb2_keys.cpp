// Key derivation from the Diffie-Hellman secret, shared by the initiator and the acceptor,
// and the check that the QOPs in force can serve the forms the capabilities choose.
#include <vector>

#include "mech/zb2/zb2.h"
#include "zbgss/gssp_helpers.h"

namespace {

OM_uint32 fail(OM_uint32* minor, OM_uint32 status) {
    zbgss_set_minor(minor, status);
    return ZBGSS_S_NO_CONTEXT;
}

bool isAead(const AlgQOP& qop) { return qop.iMode == ALG_MODE_GCM || qop.iMode == ALG_MODE_CCM; }

// Holds the shared secret for the length of the derivation and wipes it afterwards.
struct SecretBuffer {
    std::vector<uint8_t> bytes;
    ~SecretBuffer() { zbgss_secure_zero(bytes.data(), bytes.size()); }
};

void undo(Zb2SecCtxDescStruct* ctx) {
    for (int i = 0; i < ZB2_QOP_COUNT; ++i) {
        ZbatSecCtx_delete_f(ZB2_INT_mapper, nullptr, &ctx->pZbatSecCtx[i]);
        if (ctx->pAlgCtx[i] != nullptr) {
            uint32_t ignored = 0;
            AlgINIT_FreeContext(ctx->pAlgCtx[i], &ignored);
            ctx->pAlgCtx[i] = nullptr;
        }
    }
}

// One algorithm context keyed from `key` (the layer takes the first key-size bytes), with
// the same bytes as HMAC key when asked, and its protection context.
OM_uint32 keyOne(OM_uint32* minor, Zb2SecCtxDescStruct* ctx, int index, const AlgQOP& qop, const uint8_t* key,
                 uint32_t keyLength, bool hmacKey, const zbgss_buffer_desc& secret) {
    uint32_t status = 0;
    AlgCtx* alg = AlgINIT_AllocateContext(&qop, &status);
    if (alg == nullptr) return fail(minor, status);
    ctx->pAlgCtx[index] = alg;
    if (AlgCIPHER_InitializeContext(alg, &qop, key, keyLength, &status) == 0) return fail(minor, status);
    if (hmacKey && AlgDIGEST_SetKeyInDigestCtx(alg, &qop, key, keyLength, &status) == 0) return fail(minor, status);
    OM_uint32 protectionMinor = 0;
    const OM_uint32 major = ZbatSecCtx_init_f(ZB2_INT_mapper, &protectionMinor, alg, &qop, &secret,
                                              ctx->peerCapabilities, &ctx->pZbatSecCtx[index]);
    if (ZBGSS_ERROR(major)) return fail(minor, protectionMinor);
    return ZBGSS_S_COMPLETE;
}

}  // namespace

OM_uint32 zb2_INT_CheckQops(OM_uint32* minor, const Zb2SecCtxDescStruct* ctx) {
    const uint32_t caps = ctx->peerCapabilities;
    bool workable = true;
    if ((caps & ZBAT_CAP_NEW_WRAP) != 0) {
        // The new form needs V3 headers and the HMAC keys that only the four QOPs carry.
        workable = (caps & ZBAT_CAP_V3_HEADERS) != 0 && (caps & ZBAT_CAP_FOUR_QOPS) != 0;
    } else if ((caps & ZBAT_CAP_FOUR_QOPS) != 0) {
        // The legacy forms have no place for an authentication tag.
        for (uint32_t i = 0; i < ctx->algQopCount && workable; ++i) {
            workable = !isAead(ctx->pAlgQopEx[i].legacyQOP);
        }
    } else {
        workable = !isAead(ctx->pLegacyAlgQop);
    }
    if (!workable) {
        zbgss_set_minor(minor, ZB2_minor(ZB2_E_NOT_SUPPORTED));
        return ZBGSS_S_FAILURE;
    }
    zbgss_set_minor(minor, ZB2_minor(ZB2_S_SUCCESS));
    return ZBGSS_S_COMPLETE;
}

OM_uint32 zb2_INT_DeriveKeys(OM_uint32* minor, Zb2SecCtxDescStruct* ctx) {
    if (ctx->pAlgCtx[0] != nullptr) {
        zbgss_set_minor(minor, ZB2_minor(ZB2_S_SUCCESS));
        return ZBGSS_S_COMPLETE;
    }
    SecretBuffer S;
    S.bytes.resize(ctx->cbPKeySize);
    uint32_t length = static_cast<uint32_t>(S.bytes.size());
    uint32_t status = 0;
    if (AlgDH_GetDHKey(ctx->pAlgDHCtx, ALG_DH_SECRET, S.bytes.data(), &length, &status) == 0) {
        return fail(minor, status);
    }
    const bool keyed = (ctx->peerCapabilities & ZBAT_CAP_V3_HEADERS) != 0;
    OM_uint32 major = ZBGSS_S_COMPLETE;
    if ((ctx->peerCapabilities & ZBAT_CAP_FOUR_QOPS) != 0) {
        uint32_t offset = 0;
        for (int i = 0; i < ZB2_QOP_COUNT && !ZBGSS_ERROR(major); ++i) {
            const AlgQOP& qop = ctx->pAlgQopEx[i].legacyQOP;
            const uint32_t k = qop.iKeySize / 8;
            if (k == 0 || offset + k > length) {
                major = fail(minor, ZB2_minor(403));
                break;
            }
            const zbgss_buffer_desc slice{keyed ? k : 0, S.bytes.data() + offset};
            major = keyOne(minor, ctx, i, qop, S.bytes.data() + offset, length - offset, true, slice);
            offset += k;
        }
    } else {
        const zbgss_buffer_desc whole{keyed ? length : 0, S.bytes.data()};
        major = keyOne(minor, ctx, 0, ctx->pLegacyAlgQop, S.bytes.data(), length, false, whole);
    }
    if (ZBGSS_ERROR(major)) {
        undo(ctx);
        return major;
    }
    zbgss_set_minor(minor, ZB2_minor(ZB2_S_SUCCESS));
    return ZBGSS_S_COMPLETE;
}
