// ZB2's configuration, mechanism facts, credentials and the context operations other than
// the token exchange and message protection.
#include <cstring>
#include <initializer_list>

#include "mech/zb2/zb2.h"
#include "zbgss/gssp_helpers.h"

// ZB2_configure writes these flags only after all three property lookups succeed, so a failed
// configure leaves the previous values in place; until a successful configure they hold zero.
int32_t fMechanismIgnoresQop = 0;
int32_t fReplayDetection = 0;
int32_t fOutOfSequenceDetection = 0;

namespace {

constexpr uint16_t kPropReplayDetection = 20;
constexpr uint16_t kPropOutOfSequenceDetection = 33;

// Stores the ZB2 minor code for `number` and returns `major` unchanged, so each exit path sets
// both codes in one return statement.
OM_uint32 done(OM_uint32* minor, OM_uint32 major, OM_uint32 number) {
    zbgss_set_minor(minor, ZB2_minor(number));
    return major;
}

// If the version inquiry fails, the descriptor is reset to all zeros, so a credential never
// carries a partly filled version.
zbgss_version_desc libraryVersion() {
    zbgss_version_desc version{};
    if (ZBGSS_ERROR(gssp_inquire_version(nullptr, &version))) version = {};
    return version;
}

}  // namespace

// Reads the three properties in order into a local array. The first lookup error returns at once,
// with its major status and whatever minor code that lookup set. The mode, path and configuration
// arguments are not used.
OM_uint32 ZB2_configure(OM_uint32* minor, int /*mode*/, zbgss_buffer_t /*path*/,
                        zbgss_buffer_t /*configuration_info*/) {
    int32_t values[3] = {};
    const uint16_t numbers[3] = {ZBGSS_PROP_MECHANISM_IGNORES_QOP, kPropReplayDetection, kPropOutOfSequenceDetection};
    for (int i = 0; i < 3; ++i) {
        const OM_uint32 major = gssp_inquire_one_mech_property_boolean(minor, ZB2_OID, numbers[i], &values[i]);
        if (ZBGSS_ERROR(major)) return major;
    }
    fMechanismIgnoresQop = values[0];
    fReplayDetection = values[1];
    fOutOfSequenceDetection = values[2];
    return done(minor, ZBGSS_S_COMPLETE, ZB2_S_SUCCESS);
}

// Builds a one-element OID set holding ZB2_OID. A null output pointer is reported as an
// inaccessible write before anything is allocated.
OM_uint32 ZB2_indicate_mechs(OM_uint32* minor, zbgss_OID_set* mechs) {
    if (mechs == nullptr) return done(minor, ZBGSS_S_CALL_INACCESSIBLE_WRITE, ZB2_E_MEMORY_ACCESS);
    const OM_uint32 major = zbat_make_oid_set(minor, {ZB2_OID}, mechs);
    if (ZBGSS_ERROR(major)) return major;
    return done(minor, ZBGSS_S_COMPLETE, ZB2_S_SUCCESS);
}

// The mechanism argument is ignored, so the same five name types come back for any OID asked
// about.
OM_uint32 ZB2_inquire_names_for_mech(OM_uint32* minor, zbgss_OID /*mech*/, zbgss_OID_set* name_types) {
    if (name_types == nullptr) return done(minor, ZBGSS_S_CALL_INACCESSIBLE_WRITE, ZB2_E_MEMORY_ACCESS);
    const OM_uint32 major =
        zbat_make_oid_set(minor,
                          {GSS_C_NT_ZBAT_MECHDATA, GSS_C_NT_ZBAT_MECHDATA_UTF8, GSS_C_NT_ZBAT_MECHDATA_UTF16,
                           GSS_C_NT_ZBAT_MECHDATA_UTF32, GSS_ZBAT_NT_USER_PASSWORD_ACCOUNT_DATA},
                          name_types);
    if (ZBGSS_ERROR(major)) return major;
    return done(minor, ZBGSS_S_COMPLETE, ZB2_S_SUCCESS);
}

// ---------------------------------------------------------------------------------------
// Credentials. A ZB2 credential holds a name and no secret.

OM_uint32 ZB2_acquire_cred(OM_uint32* minor, zbgss_name_t desired_name, OM_uint32 /*time_req*/,
                           zbgss_OID_set /*desired_mechs*/, int cred_usage, zbgss_cred_id_t* cred,
                           zbgss_OID_set* actual_mechs, OM_uint32* time_rec) {
    // A null output slot fails before anything else. After this check *cred is cleared, so every
    // later failure leaves the caller holding a null credential.
    if (cred == nullptr) return done(minor, ZBGSS_S_CALL_INACCESSIBLE_WRITE | ZBGSS_S_FAILURE, ZB2_E_INVALID);
    *cred = nullptr;
    // Usage must lie in 0..2; any other value fails before allocation.
    if (cred_usage < 0 || cred_usage >= 3) return done(minor, ZBGSS_S_FAILURE, ZB2_E_INVALID);
    auto* c = static_cast<zbgss_cred_id_int_desc*>(zbgss_alloc(sizeof(zbgss_cred_id_int_desc)));
    if (c == nullptr) return done(minor, ZBGSS_S_FAILURE, ZB2_E_NO_MEMORY);
    c->version = libraryVersion();
    c->LifeTime = static_cast<OM_uint32>(-1);
    c->pCredUsage = cred_usage;
    // Each step runs only if the ones before it succeeded. The mechanism set is built twice: once
    // owned by the credential and once for the caller.
    OM_uint32 major = ZBGSS_S_COMPLETE;
    if (desired_name != nullptr) {
        major = gssp_duplicate_name(minor, static_cast<const zbgss_name_desc*>(desired_name), &c->PrincipalName);
    }
    if (!ZBGSS_ERROR(major)) major = ZB2_indicate_mechs(minor, &c->oidMechs);
    if (!ZBGSS_ERROR(major) && actual_mechs != nullptr) major = ZB2_indicate_mechs(minor, actual_mechs);
    // On failure, the half-built credential is passed to ZB2_release_cred. That call frees
    // whatever name and mechanism set were already attached.
    if (ZBGSS_ERROR(major)) {
        zbgss_cred_id_t partial = c;
        ZB2_release_cred(nullptr, &partial);
        return major;
    }
    if (time_rec != nullptr) *time_rec = static_cast<OM_uint32>(-1);
    *cred = c;
    return done(minor, ZBGSS_S_COMPLETE, ZB2_S_SUCCESS);
}

// Releases the name and the mechanism set before the descriptor itself, then clears the caller's
// handle. A second release on the same handle therefore returns NO_CRED instead of freeing again.
OM_uint32 ZB2_release_cred(OM_uint32* minor, zbgss_cred_id_t* cred) {
    if (cred == nullptr) return done(minor, ZBGSS_S_CALL_INACCESSIBLE_WRITE | ZBGSS_S_FAILURE, ZB2_E_INVALID);
    if (*cred == nullptr) return done(minor, ZBGSS_S_NO_CRED, ZB2_E_NO_CRED);
    auto* c = static_cast<zbgss_cred_id_int_desc*>(*cred);
    gssp_release_name(nullptr, &c->PrincipalName);
    gssp_release_oid_set(nullptr, &c->oidMechs);
    zbgss_free(c);
    *cred = nullptr;
    return done(minor, ZBGSS_S_COMPLETE, ZB2_S_SUCCESS);
}

OM_uint32 ZB2_inquire_cred(OM_uint32* minor, zbgss_cred_id_t cred, zbgss_name_t* name, OM_uint32* lifetime,
                           int* cred_usage, zbgss_OID_set* mechanisms) {
    // All outputs are reset first, so every failure path, including a null credential, leaves them
    // null or zero.
    if (name != nullptr) *name = nullptr;
    if (mechanisms != nullptr) *mechanisms = nullptr;
    if (lifetime != nullptr) *lifetime = 0;
    if (cred_usage != nullptr) *cred_usage = 0;
    if (cred == nullptr) return done(minor, ZBGSS_S_NO_CRED, ZB2_E_NO_CRED);
    const auto* c = static_cast<const zbgss_cred_id_int_desc*>(cred);
    // Name and mechanisms are returned as copies owned by the caller. If copying the mechanisms
    // fails, the name copied just before is released again, so a failed call hands back nothing to
    // free.
    if (name != nullptr && c->PrincipalName != nullptr) {
        zbgss_name_desc* copy = nullptr;
        if (ZBGSS_ERROR(gssp_duplicate_name(minor, c->PrincipalName, &copy))) return ZBGSS_S_DEFECTIVE_CREDENTIAL;
        *name = copy;
    }
    if (mechanisms != nullptr && ZBGSS_ERROR(gssp_duplicate_oid_set(minor, c->oidMechs, mechanisms))) {
        if (name != nullptr && *name != nullptr) {
            auto* copy = static_cast<zbgss_name_desc*>(*name);
            gssp_release_name(nullptr, &copy);
            *name = nullptr;
        }
        return ZBGSS_S_DEFECTIVE_CREDENTIAL;
    }
    if (lifetime != nullptr) *lifetime = c->LifeTime;
    if (cred_usage != nullptr) *cred_usage = c->pCredUsage;
    return done(minor, ZBGSS_S_COMPLETE, ZB2_S_SUCCESS);
}

// ---------------------------------------------------------------------------------------
// Contexts.

OM_uint32 zb2_INT_RetFlags(const Zb2SecCtxDescStruct* ctx) {
    // A complete context starts from 432 and any other from 48. Bits 4 and 8 are added only when
    // the peer agreed V3 headers and the matching replay or sequence setting is on. Example: a
    // complete V3 context with both settings on yields 432|4|8 = 444.
    OM_uint32 flags = ctx->fCompletionStatus == CTX_SETUP_COMPLETE ? 432 : 48;
    if ((ctx->peerCapabilities & ZBAT_CAP_V3_HEADERS) != 0) {
        if (ctx->fReplay != 0) flags |= 4;
        if (ctx->fSequence != 0) flags |= 8;
    }
    return flags;
}

// Tears down every part of the context even after a failure, and records only the first failing
// release, so later errors never overwrite it. The result is then ZBGSS_S_FAILURE, with that
// release's status as the minor code. In each slot, the protection context is deleted before its
// algorithm context. Errors from deleting protection contexts are not recorded.
OM_uint32 zb2_INT_DeleteContext(OM_uint32* minor, Zb2SecCtxDescStruct** context) {
    Zb2SecCtxDescStruct* ctx = *context;
    OM_uint32 firstMajor = ZBGSS_S_COMPLETE;
    OM_uint32 firstMinor = ZB2_minor(ZB2_S_SUCCESS);
    const auto note = [&](bool failed, OM_uint32 status) {
        if (failed && firstMajor == ZBGSS_S_COMPLETE) {
            firstMajor = ZBGSS_S_FAILURE;
            firstMinor = status;
        }
    };
    OM_uint32 status = 0;
    note(ZBGSS_ERROR(gssp_release_name(&status, &ctx->pSrcName)), status);
    note(ZBGSS_ERROR(gssp_release_name(&status, &ctx->pTargetName)), status);
    for (int i = 0; i < ZB2_QOP_COUNT; ++i) {
        ZbatSecCtx_delete_f(ZB2_INT_mapper, nullptr, &ctx->pZbatSecCtx[i]);
        if (ctx->pAlgCtx[i] != nullptr) {
            uint32_t algStatus = 0;
            note(AlgINIT_FreeContext(ctx->pAlgCtx[i], &algStatus) == 0, algStatus);
            ctx->pAlgCtx[i] = nullptr;
        }
    }
    if (ctx->pAlgDHCtx != nullptr) {
        uint32_t algStatus = 0;
        note(AlgDH_Free(ctx->pAlgDHCtx, &algStatus) == 0, algStatus);
        ctx->pAlgDHCtx = nullptr;
    }
    zbgss_free(ctx->pAlgQopEx);
    gssp_release_secure_buffer(nullptr, &ctx->UserProperties);
    // The descriptor is freed through the secure free with its size, then the caller's pointer is
    // nulled.
    zbgss_secure_free(ctx, sizeof *ctx);
    *context = nullptr;
    zbgss_set_minor(minor, firstMinor);
    return firstMajor;
}

// The caller's handle is cleared before teardown, so it is null even when the deletion reports a
// failure. The output token always comes back empty.
OM_uint32 ZB2_delete_sec_context(OM_uint32* minor, zbgss_ctx_id_t* context, zbgss_buffer_t output_token) {
    if (context == nullptr) return done(minor, ZBGSS_S_CALL_INACCESSIBLE_WRITE | ZBGSS_S_FAILURE, ZB2_E_INVALID);
    if (output_token != nullptr) *output_token = {};
    if (*context == nullptr) return done(minor, ZBGSS_S_NO_CONTEXT, ZB2_E_BAD_CONTEXT);
    auto* ctx = static_cast<Zb2SecCtxDescStruct*>(*context);
    *context = nullptr;
    return zb2_INT_DeleteContext(minor, &ctx);
}

// Export requires protection to be ready and a live DH context. The token is the DH secret behind
// a four-byte header: byte 0 is 2, and bytes 2-3 hold the secret length as a host-order 16-bit
// value. Example: a 128-byte secret gives a 132-byte token.
OM_uint32 ZB2_export_sec_context(OM_uint32* minor, zbgss_ctx_id_t* context, zbgss_buffer_t token) {
    if (context == nullptr || token == nullptr) return done(minor, ZBGSS_S_CALL_INACCESSIBLE_WRITE, ZB2_E_INVALID);
    *token = {};
    if (*context == nullptr) return done(minor, ZBGSS_S_NO_CONTEXT, ZB2_E_BAD_CONTEXT);
    auto* ctx = static_cast<Zb2SecCtxDescStruct*>(*context);
    if (ctx->fProtReady == 0 || ctx->pAlgDHCtx == nullptr) return done(minor, ZBGSS_S_FAILURE, ZB2_E_NOT_READY);
    uint8_t secret[256];
    // `length` goes in as the buffer capacity and comes back as the number of secret bytes
    // written.
    uint32_t length = sizeof secret;
    uint32_t status = 0;
    if (AlgDH_GetDHKey(ctx->pAlgDHCtx, ALG_DH_SECRET, secret, &length, &status) == 0) {
        zbgss_set_minor(minor, status);
        return ZBGSS_S_FAILURE;
    }
    auto* out = static_cast<uint8_t*>(zbgss_alloc(4 + length));
    if (out == nullptr) {
        zbgss_secure_zero(secret, sizeof secret);
        return done(minor, ZBGSS_S_FAILURE, ZB2_E_NO_MEMORY);
    }
    out[0] = 2;
    const uint16_t hostLength = static_cast<uint16_t>(length);
    std::memcpy(out + 2, &hostLength, sizeof hostLength);
    std::memcpy(out + 4, secret, length);
    // The stack copy of the secret is wiped on both the allocation-failure path and the success
    // path. The caller owns the copy inside the token.
    zbgss_secure_zero(secret, sizeof secret);
    token->value = out;
    token->length = 4 + length;
    *context = nullptr;
    zb2_INT_DeleteContext(nullptr, &ctx);
    return done(minor, ZBGSS_S_COMPLETE, ZB2_S_SUCCESS);
}

OM_uint32 ZB2_inquire_context(OM_uint32* minor, zbgss_ctx_id_t context, zbgss_name_t* src_name,
                              zbgss_name_t* targ_name, OM_uint32* lifetime, zbgss_OID* mech, OM_uint32* ctx_flags,
                              int* locally_initiated, int* open) {
    if (context == nullptr) return done(minor, ZBGSS_S_NO_CONTEXT, ZB2_E_BAD_CONTEXT);
    const auto* ctx = static_cast<const Zb2SecCtxDescStruct*>(context);
    // Each requested name is a freshly imported anonymous name built from fixed text, whatever the
    // context holds. The caller owns each returned name.
    static const char kAnonymous[] = "<anonymous>";
    for (zbgss_name_t* out : {src_name, targ_name}) {
        if (out == nullptr) continue;
        zbgss_buffer_desc text{sizeof kAnonymous - 1, const_cast<char*>(kAnonymous)};
        zbgss_name_desc* name = nullptr;
        const OM_uint32 major = gssp_import_name(minor, &text, GSS_C_NT_ANONYMOUS, &name);
        if (ZBGSS_ERROR(major)) return major;
        *out = name;
    }
    if (lifetime != nullptr) *lifetime = static_cast<OM_uint32>(-1);
    if (mech != nullptr) *mech = ZB2_OID;
    if (ctx_flags != nullptr) *ctx_flags = zb2_INT_RetFlags(ctx);
    // A ClientOrServer value of zero counts as the locally initiated side.
    if (locally_initiated != nullptr) *locally_initiated = ctx->ClientOrServer == 0 ? 1 : 0;
    if (open != nullptr) *open = ctx->fCompletionStatus == CTX_SETUP_COMPLETE ? 1 : 0;
    return done(minor, ZBGSS_S_COMPLETE, ZB2_S_SUCCESS);
}

OM_uint32 ZB2_context_time(OM_uint32* minor, zbgss_ctx_id_t context, OM_uint32* time_rec) {
    if (context == nullptr) return done(minor, ZBGSS_S_NO_CONTEXT, ZB2_E_BAD_CONTEXT);
    if (time_rec == nullptr) return done(minor, ZBGSS_S_CALL_INACCESSIBLE_WRITE, ZB2_E_INVALID);
    *time_rec = static_cast<OM_uint32>(-1);
    return done(minor, ZBGSS_S_COMPLETE, ZB2_S_SUCCESS);
}

OM_uint32 ZB2_inquire_properties_for_user(OM_uint32* minor, zbgss_ctx_id_t context, zbgss_buffer_t properties) {
    if (context == nullptr) return done(minor, ZBGSS_S_NO_CONTEXT, ZB2_E_BAD_CONTEXT);
    if (properties == nullptr) return done(minor, ZBGSS_S_CALL_INACCESSIBLE_WRITE, ZB2_E_MEMORY_ACCESS);
    *properties = {};
    const auto* ctx = static_cast<const Zb2SecCtxDescStruct*>(context);
    // With no stored properties the output stays empty and the call still succeeds; otherwise the
    // caller receives its own copy.
    if (ctx->UserProperties.length != 0) {
        const OM_uint32 major = gssp_duplicate_buffer(minor, &ctx->UserProperties, properties);
        if (ZBGSS_ERROR(major)) return major;
    }
    return done(minor, ZBGSS_S_COMPLETE, ZB2_S_SUCCESS);
}

// Both QOP conversions forward unchanged to the shared helpers.
OM_uint32 ZB2_qop_string_to_int(OM_uint32* minor, zbgss_OID mech, zbgss_buffer_t text, OM_uint32* qop) {
    return gssp_qop_string_to_int_DLMH(minor, mech, text, qop);
}

OM_uint32 ZB2_qop_int_to_string(OM_uint32* minor, zbgss_OID mech, OM_uint32 qop, zbgss_buffer_t text) {
    return gssp_qop_int_to_string_DLMH(minor, mech, qop, text);
}
