// LDAP's keys from the Diffie-Hellman secret, sliced as ZB2 slices them: with four QOPs, QOP
// i takes the key-size bytes after those of the QOPs before it as cipher and HMAC key; the
// legacy QOP takes the secret's first bytes. With capability 0x01 each protection context
// also gets its slice (the whole secret for the legacy QOP) for the keyed header digests.
#include <vector>

#include "mech/ldap/ldap.h"
#include "zbgss/gssp_helpers.h"

namespace {

OM_uint32 fail(OM_uint32* minor, OM_uint32 status) {
    zbgss_set_minor(minor, status);
    return ZBGSS_S_FAILURE;
}

struct SecretBuffer {
    std::vector<uint8_t> bytes;
    ~SecretBuffer() { zbgss_secure_zero(bytes.data(), bytes.size()); }
};

void undo(LdapSecCtx_int_t* ctx) {
    for (int i = 0; i < ldap::QOP_COUNT; ++i) {
        ZbatSecCtx_delete_f(ldapv3_INT_mapper_func, nullptr, &ctx->pZbatSecCtx[i]);
        if (ctx->pAlgCtx[i] != nullptr) {
            uint32_t ignored = 0;
            AlgINIT_FreeContext(ctx->pAlgCtx[i], &ignored);
            ctx->pAlgCtx[i] = nullptr;
        }
    }
}

OM_uint32 keyOne(OM_uint32* minor, LdapSecCtx_int_t* ctx, int index, const AlgQOP& qop, const uint8_t* key,
                 uint32_t keyLength, bool hmacKey, const zbgss_buffer_desc& secret) {
    uint32_t status = 0;
    AlgCtx* alg = AlgINIT_AllocateContext(&qop, &status);
    if (alg == nullptr) return fail(minor, status);
    ctx->pAlgCtx[index] = alg;
    if (AlgCIPHER_InitializeContext(alg, &qop, key, keyLength, &status) == 0) return fail(minor, status);
    if (hmacKey && AlgDIGEST_SetKeyInDigestCtx(alg, &qop, key, keyLength, &status) == 0) return fail(minor, status);
    OM_uint32 protectionMinor = 0;
    const OM_uint32 major = ZbatSecCtx_init_f(ldapv3_INT_mapper_func, &protectionMinor, alg, &qop, &secret,
                                              ctx->peerCapabilities, &ctx->pZbatSecCtx[index]);
    if (ZBGSS_ERROR(major)) return fail(minor, protectionMinor);
    return ZBGSS_S_COMPLETE;
}

}  // namespace

OM_uint32 ldapv3_INT_setalgctx(OM_uint32* minor, LdapSecCtx_int_t* ctx) {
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
        for (int i = 0; i < ldap::QOP_COUNT && !ZBGSS_ERROR(major); ++i) {
            const AlgQOP& qop = ctx->pAlgQopEx[i].legacyQOP;
            const uint32_t k = qop.iKeySize / 8;
            if (k == 0 || offset + k > length) {
                major = fail(minor, LDAP_minor(LDAP_E_KEY_INVALID));
                break;
            }
            const zbgss_buffer_desc slice{keyed ? k : 0, S.bytes.data() + offset};
            major = keyOne(minor, ctx, i, qop, S.bytes.data() + offset, length - offset, true, slice);
            offset += k;
        }
    } else {
        const zbgss_buffer_desc whole{keyed ? length : 0, S.bytes.data()};
        major = keyOne(minor, ctx, 0, *ctx->pLegacyAlgQop, S.bytes.data(), length, false, whole);
    }
    if (ZBGSS_ERROR(major)) {
        undo(ctx);
        return major;
    }
    zbgss_set_minor(minor, LDAP_minor(LDAP_S_SUCCESS));
    return ZBGSS_S_COMPLETE;
}
