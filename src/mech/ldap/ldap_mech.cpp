// LDAP's configuration, mechanism facts, credentials (the logon data held encrypted in
// memory) and the context operations other than the token exchange and message protection.
#include <cstring>
#include <initializer_list>

#include "mech/ldap/ldap.h"
#include "zbgss/gssp_helpers.h"

// These stay 0 until ldapv3_configure succeeds. ldap_exchange.cpp reads them when it creates a
// context.
int32_t ldapv3_fMechanismIgnoresQop = 0;
int32_t ldapv3_fDelegateCredentials = 0;
int32_t ldapv3_fReplayDetection = 0;
int32_t ldapv3_fOutOfSequenceDetection = 0;

// Used when the peer lacks FOUR_QOPS. The 128-bit key size means it is keyed from the secret's
// first 16 bytes.
const AlgQOP ldapv3_algqop = {1, ALG_CIPHER_AES, ALG_DIGEST_SHA1, 128, ALG_MODE_OFB, 4, 0, 0};

namespace {

// The property numbers passed to the library to read these three settings.
constexpr uint16_t kPropDelegateCredentials = 18;
constexpr uint16_t kPropReplayDetection = 20;
constexpr uint16_t kPropOutOfSequenceDetection = 33;

// Sets the minor status to the LDAP-mapped number and returns the major status unchanged.
OM_uint32 done(OM_uint32* minor, OM_uint32 major, OM_uint32 number) {
    zbgss_set_minor(minor, LDAP_minor(number));
    return major;
}

// If the version query fails, the zero-initialised descriptor is returned.
zbgss_version_desc libraryVersion() {
    zbgss_version_desc version{};
    if (ZBGSS_ERROR(gssp_inquire_version(nullptr, &version))) version = {};
    return version;
}

// A big-endian 16-bit read. For example, bytes 0x01 0x02 give 0x0102, which is 258.
uint16_t be16(const uint8_t* at) { return static_cast<uint16_t>((at[0] << 8) | at[1]); }

// Writes in host byte order, which is the opposite of be16 on little-endian hosts.
void putHost16(uint8_t* at, uint16_t value) { std::memcpy(at, &value, sizeof value); }

// The name's first element: the logon data, encrypted in place once acquired.
zbgss_buffer_desc* logonText(zbgss_name_desc* name) {
    // Returns null for a missing name or a name with no elements. Callers use this to tell a
    // defective credential apart.
    if (name == nullptr || name->Count == 0 || name->pElements == nullptr) return nullptr;
    return &name->pElements[0].Name;
}

}  // namespace

OM_uint32 ldapv3_configure(OM_uint32* minor, int /*mode*/, zbgss_buffer_t /*path*/,
                           zbgss_buffer_t /*configuration_info*/) {
    // All four settings are read before any global is assigned, so a failed query leaves the
    // earlier configuration in place.
    int32_t values[4] = {};
    const uint16_t numbers[4] = {ZBGSS_PROP_MECHANISM_IGNORES_QOP, kPropDelegateCredentials, kPropReplayDetection,
                                 kPropOutOfSequenceDetection};
    for (int i = 0; i < 4; ++i) {
        const OM_uint32 major = gssp_inquire_one_mech_property_boolean(minor, LDAP_OID, numbers[i], &values[i]);
        if (ZBGSS_ERROR(major)) return ZBGSS_S_FAILURE;
    }
    ldapv3_fMechanismIgnoresQop = values[0];
    ldapv3_fDelegateCredentials = values[1];
    ldapv3_fReplayDetection = values[2];
    ldapv3_fOutOfSequenceDetection = values[3];
    return done(minor, ZBGSS_S_COMPLETE, LDAP_S_SUCCESS);
}

OM_uint32 ldapv3_indicate_mechs(OM_uint32* minor, zbgss_OID_set* mechs) {
    // A null output pointer counts as success with no set built.
    if (mechs == nullptr) return done(minor, ZBGSS_S_COMPLETE, LDAP_S_SUCCESS);
    const OM_uint32 major = zbat_make_oid_set(minor, {LDAP_OID}, mechs);
    if (ZBGSS_ERROR(major)) return major;
    return done(minor, ZBGSS_S_COMPLETE, LDAP_S_SUCCESS);
}

OM_uint32 ldapv3_inquire_names_for_mech(OM_uint32* minor, zbgss_OID /*mech*/, zbgss_OID_set* name_types) {
    if (name_types == nullptr) return done(minor, ZBGSS_S_CALL_INACCESSIBLE_WRITE, LDAP_E_MEMORY_ACCESS);
    const OM_uint32 major =
        zbat_make_oid_set(minor,
                          {GSS_C_NT_ZBAT_MECHDATA, GSS_C_NT_ZBAT_MECHDATA_UTF8, GSS_C_NT_ZBAT_MECHDATA_UTF16,
                           GSS_C_NT_ZBAT_MECHDATA_UTF32, GSS_ZBAT_NT_USER_PASSWORD_ACCOUNT_DATA},
                          name_types);
    if (ZBGSS_ERROR(major)) return major;
    return done(minor, ZBGSS_S_COMPLETE, LDAP_S_SUCCESS);
}

// ---------------------------------------------------------------------------------------
// Credentials. The name's text is the user's logon data (it holds the password): it is
// converted to UTF-8 and then kept only encrypted under the library's in-memory key.

OM_uint32 ldapv3_acquire_cred(OM_uint32* minor, zbgss_name_t desired_name, OM_uint32 /*time_req*/,
                              zbgss_OID_set /*desired_mechs*/, int cred_usage, zbgss_cred_id_t* cred,
                              zbgss_OID_set* actual_mechs, OM_uint32* time_rec) {
    if (cred == nullptr) return done(minor, ZBGSS_S_CALL_INACCESSIBLE_WRITE, LDAP_E_MEMORY_ACCESS);
    *cred = nullptr;
    // A name is required for every usage except 2. The usage range is checked only after this.
    if (desired_name == nullptr && cred_usage != 2) return done(minor, ZBGSS_S_CALL_INACCESSIBLE_READ, LDAP_E_NO_NAME);
    if (cred_usage < 0 || cred_usage >= 3) return done(minor, ZBGSS_S_FAILURE, LDAP_E_INVALID);
    auto* c = static_cast<zbgss_cred_id_int_desc*>(zbgss_alloc(sizeof(zbgss_cred_id_int_desc)));
    if (c == nullptr) return done(minor, ZBGSS_S_FAILURE, LDAP_E_NO_MEMORY);
    c->version = libraryVersion();
    // The all-ones value means the credential never expires.
    c->LifeTime = static_cast<OM_uint32>(-1);
    c->pCredUsage = cred_usage;
    OM_uint32 major = ZBGSS_S_COMPLETE;
    if (desired_name != nullptr) {
        major = gssp_duplicate_name(minor, static_cast<const zbgss_name_desc*>(desired_name), &c->PrincipalName);
        // Points into the credential's own copy of the name, so the replacements below change only
        // that copy.
        zbgss_buffer_desc* text = logonText(c->PrincipalName);
        if (!ZBGSS_ERROR(major) && text != nullptr) {
            const gssp_utf_convert_flags_t flags = {0, GSSP_UTF8, GSSP_UTF_STRICT_CONVERSION};
            zbgss_buffer_desc utf8{};
            major = gssp_convertname_utf(minor, c->PrincipalName, &utf8, &flags);
            if (!ZBGSS_ERROR(major) && utf8.value != nullptr) {
                // The original text is released with the clearing release before the UTF-8 copy
                // replaces it.
                gssp_release_secure_buffer(nullptr, text);
                *text = utf8;
                c->PrincipalName->pElements[0].pNameType = GSS_C_NT_ZBAT_MECHDATA_UTF8;
            }
        }
        // Empty text is kept unencrypted. ldapv3_INT_getthename returns an empty buffer for it.
        if (!ZBGSS_ERROR(major) && text != nullptr && text->length != 0) {
            zbgss_buffer_desc sealed{};
            major = gssp_encrypt_buffer(minor, text, &sealed);
            if (!ZBGSS_ERROR(major)) {
                gssp_release_secure_buffer(nullptr, text);
                *text = sealed;
            }
        }
    }
    if (!ZBGSS_ERROR(major)) major = ldapv3_indicate_mechs(minor, &c->oidMechs);
    if (!ZBGSS_ERROR(major) && actual_mechs != nullptr) major = ldapv3_indicate_mechs(minor, actual_mechs);
    // A partly built credential is torn down through ldapv3_release_cred. The caller's *cred stays
    // null.
    if (ZBGSS_ERROR(major)) {
        zbgss_cred_id_t partial = c;
        ldapv3_release_cred(nullptr, &partial);
        return ZBGSS_S_FAILURE;
    }
    if (time_rec != nullptr) *time_rec = static_cast<OM_uint32>(-1);
    *cred = c;
    return done(minor, ZBGSS_S_COMPLETE, LDAP_S_SUCCESS);
}

OM_uint32 ldapv3_release_cred(OM_uint32* minor, zbgss_cred_id_t* cred) {
    if (cred == nullptr || *cred == nullptr) return done(minor, ZBGSS_S_CALL_INACCESSIBLE_READ, LDAP_E_NO_CRED);
    auto* c = static_cast<zbgss_cred_id_int_desc*>(*cred);
    OM_uint32 status = 0;
    // Both the name and the OID set are always released. The name's error wins if both fail.
    OM_uint32 major = gssp_release_name(&status, &c->PrincipalName);
    OM_uint32 setStatus = 0;
    const OM_uint32 setMajor = gssp_release_oid_set(&setStatus, &c->oidMechs);
    if (!ZBGSS_ERROR(major) && ZBGSS_ERROR(setMajor)) {
        major = setMajor;
        status = setStatus;
    }
    // The structure is wiped as it is freed.
    zbgss_secure_free(c, sizeof *c);
    *cred = nullptr;
    if (ZBGSS_ERROR(major)) {
        zbgss_set_minor(minor, status);
        return ZBGSS_S_FAILURE;
    }
    return done(minor, ZBGSS_S_COMPLETE, LDAP_S_SUCCESS);
}

OM_uint32 ldapv3_INT_getthename(OM_uint32* minor, const zbgss_cred_id_int_desc* cred, zbgss_buffer_desc* text) {
    *text = {};
    const zbgss_buffer_desc* sealed = cred != nullptr ? logonText(cred->PrincipalName) : nullptr;
    if (sealed == nullptr) return done(minor, ZBGSS_S_DEFECTIVE_CREDENTIAL, LDAP_E_DEFECTIVE_CRED);
    if (sealed->length == 0) return done(minor, ZBGSS_S_COMPLETE, LDAP_S_SUCCESS);
    // The caller gets the logon data in the clear and must release it with the clearing release,
    // as SecretBuffer does in ldap_exchange.cpp.
    return gssp_decrypt_buffer(minor, sealed, text);
}

OM_uint32 ldapv3_inquire_cred(OM_uint32* minor, zbgss_cred_id_t cred, zbgss_name_t* name, OM_uint32* lifetime,
                              int* cred_usage, zbgss_OID_set* mechanisms) {
    if (name != nullptr) *name = nullptr;
    if (mechanisms != nullptr) *mechanisms = nullptr;
    if (cred == nullptr) return done(minor, ZBGSS_S_NO_CRED, LDAP_E_NO_CRED);
    const auto* c = static_cast<const zbgss_cred_id_int_desc*>(cred);
    zbgss_name_desc* copy = nullptr;
    if (name != nullptr && c->PrincipalName != nullptr) {
        OM_uint32 major = gssp_duplicate_name(minor, c->PrincipalName, &copy);
        zbgss_buffer_desc clear{};
        // The copy still holds the encrypted text at this point. It is swapped for the clear text
        // only after both steps succeed.
        if (!ZBGSS_ERROR(major)) major = ldapv3_INT_getthename(minor, c, &clear);
        if (ZBGSS_ERROR(major)) {
            gssp_release_name(nullptr, &copy);
            return ZBGSS_S_FAILURE;
        }
        // The copy receives the text in the clear; the caller releases it with the name,
        // whose release clears every text.
        gssp_release_secure_buffer(nullptr, logonText(copy));
        *logonText(copy) = clear;
    }
    // If copying the mechanisms fails, the name copy is released, so the caller receives neither.
    if (mechanisms != nullptr && ZBGSS_ERROR(gssp_duplicate_oid_set(minor, c->oidMechs, mechanisms))) {
        gssp_release_name(nullptr, &copy);
        return ZBGSS_S_FAILURE;
    }
    if (name != nullptr) *name = copy;
    if (lifetime != nullptr) *lifetime = c->LifeTime;
    if (cred_usage != nullptr) *cred_usage = c->pCredUsage;
    return done(minor, ZBGSS_S_COMPLETE, LDAP_S_SUCCESS);
}

// ---------------------------------------------------------------------------------------
// Contexts.

OM_uint32 ldapv3_INT_retflags(const LdapSecCtx_int_t* ctx) {
    // The bits are the GSS-API return flags: delegation 1, mutual 2, replay 4, sequence 8,
    // confidentiality 0x10, integrity 0x20, protection ready 0x80, transferable 0x100.
    OM_uint32 flags = 0;
    if (ctx->fDeleg) flags |= 1;
    if (ctx->fMutual) flags |= 2;
    if (ctx->fReplay) flags |= 4;
    if (ctx->fSequence) flags |= 8;
    if (ctx->fConf) flags |= 0x10;
    if (ctx->fInteg) flags |= 0x20;
    if (ctx->fProtReady) flags |= 0x80;
    if (ctx->fTrans) flags |= 0x100;
    return flags;
}

void ldapv3_INT_normalize_props(uint8_t* properties, size_t length) {
    size_t at = 0;
    // Each record is three 16-bit big-endian fields (a value, the record's length including these
    // 6 bytes, and another value), followed by data that is left as it is. For example, 20 bytes
    // holding records of length 8 and 12 are both converted, and at ends at 20. A record shorter
    // than 6 bytes, or one that runs past the end, stops the walk and leaves the rest unconverted.
    while (length - at >= 6) {
        uint8_t* record = properties + at;
        const uint16_t recordLength = be16(record + 2);
        if (recordLength < 6 || recordLength > length - at) break;
        putHost16(record, be16(record));
        putHost16(record + 2, recordLength);
        putHost16(record + 4, be16(record + 4));
        at += recordLength;
    }
}

void ldapv3_INT_deletesecctx(LdapSecCtx_int_t** context) {
    LdapSecCtx_int_t* ctx = *context;
    if (ctx == nullptr) return;
    gssp_release_name(nullptr, &ctx->pSrcName);
    gssp_release_name(nullptr, &ctx->pTargetName);
    for (int i = 0; i < ldap::QOP_COUNT; ++i) {
        ZbatSecCtx_delete_f(ldapv3_INT_mapper_func, nullptr, &ctx->pZbatSecCtx[i]);
        if (ctx->pAlgCtx[i] != nullptr) {
            uint32_t ignored = 0;
            AlgINIT_FreeContext(ctx->pAlgCtx[i], &ignored);
            ctx->pAlgCtx[i] = nullptr;
        }
    }
    if (ctx->pAlgDHCtx != nullptr) {
        uint32_t ignored = 0;
        AlgDH_Free(ctx->pAlgDHCtx, &ignored);
    }
    zbgss_free(ctx->pAlgQopEx);
    gssp_release_secure_buffer(nullptr, &ctx->UserProperties);
    // The whole context, including its copied flags and counters, is wiped as it is freed.
    zbgss_secure_free(ctx, sizeof *ctx);
    *context = nullptr;
}

OM_uint32 ldapv3_delete_sec_context(OM_uint32* minor, zbgss_ctx_id_t* context, zbgss_buffer_t output_token) {
    // Always succeeds. A null handle or an already empty context is accepted.
    if (output_token != nullptr) *output_token = {};
    if (context != nullptr) {
        auto* ctx = static_cast<LdapSecCtx_int_t*>(*context);
        ldapv3_INT_deletesecctx(&ctx);
        *context = nullptr;
    }
    return done(minor, ZBGSS_S_COMPLETE, LDAP_S_SUCCESS);
}

OM_uint32 ldapv3_export_sec_context(OM_uint32* minor, zbgss_ctx_id_t* context, zbgss_buffer_t token) {
    if (context == nullptr || token == nullptr) return done(minor, ZBGSS_S_CALL_INACCESSIBLE_WRITE, LDAP_E_NULL_BUFFER);
    *token = {};
    if (*context == nullptr) return done(minor, ZBGSS_S_NO_CONTEXT, LDAP_E_NO_CONTEXT);
    auto* ctx = static_cast<LdapSecCtx_int_t*>(*context);
    // Only a context whose keys are set up can be exported.
    if (!ctx->fProtReady || ctx->pAlgDHCtx == nullptr) return done(minor, ZBGSS_S_FAILURE, LDAP_E_NOT_READY);
    uint8_t secret[512];
    uint32_t length = sizeof secret;
    uint32_t status = 0;
    if (AlgDH_GetDHKey(ctx->pAlgDHCtx, ALG_DH_SECRET, secret, &length, &status) == 0) {
        zbgss_set_minor(minor, status);
        return ZBGSS_S_FAILURE;
    }
    auto* out = static_cast<uint8_t*>(zbgss_alloc(4 + length));
    if (out == nullptr) {
        zbgss_secure_zero(secret, sizeof secret);
        return done(minor, ZBGSS_S_FAILURE, LDAP_E_NO_MEMORY);
    }
    // Byte 0 holds 2, bytes 2 and 3 hold the secret's length in host byte order, and the secret
    // follows. For example, a 256-byte secret gives a 260-byte token.
    out[0] = 2;
    const uint16_t hostLength = static_cast<uint16_t>(length);
    std::memcpy(out + 2, &hostLength, sizeof hostLength);
    std::memcpy(out + 4, secret, length);
    // The stack copy is wiped once it has been copied into the token.
    zbgss_secure_zero(secret, sizeof secret);
    token->value = out;
    token->length = 4 + length;
    *context = nullptr;
    ldapv3_INT_deletesecctx(&ctx);
    return done(minor, ZBGSS_S_COMPLETE, LDAP_S_SUCCESS);
}

OM_uint32 ldapv3_inquire_context(OM_uint32* minor, zbgss_ctx_id_t context, zbgss_name_t* src_name,
                                 zbgss_name_t* targ_name, OM_uint32* lifetime, zbgss_OID* mech,
                                 OM_uint32* ctx_flags, int* locally_initiated, int* open) {
    if (src_name != nullptr) *src_name = nullptr;
    if (targ_name != nullptr) *targ_name = nullptr;
    if (context == nullptr) return done(minor, ZBGSS_S_NO_CONTEXT, LDAP_E_NO_CONTEXT);
    const auto* ctx = static_cast<const LdapSecCtx_int_t*>(context);
    zbgss_name_desc* names[2] = {};
    const zbgss_name_desc* sources[2] = {src_name != nullptr ? ctx->pSrcName : nullptr,
                                         targ_name != nullptr ? ctx->pTargetName : nullptr};
    // Only the names the caller asked for are duplicated. On failure, the source copy, if already
    // made, is released.
    for (int i = 0; i < 2; ++i) {
        if (sources[i] == nullptr) continue;
        const OM_uint32 major = gssp_duplicate_name(minor, sources[i], &names[i]);
        if (ZBGSS_ERROR(major)) {
            gssp_release_name(nullptr, &names[0]);
            return major;
        }
    }
    if (src_name != nullptr) *src_name = names[0];
    if (targ_name != nullptr) *targ_name = names[1];
    if (lifetime != nullptr) *lifetime = static_cast<OM_uint32>(-1);
    if (mech != nullptr) *mech = LDAP_OID;
    if (ctx_flags != nullptr) *ctx_flags = ldapv3_INT_retflags(ctx);
    // Reports 1 because this context only ever initiates; ldapv3_accept_sec_context is
    // unavailable.
    if (locally_initiated != nullptr) *locally_initiated = 1;
    // The context counts as open only once token 5 has been taken.
    if (open != nullptr) *open = ctx->fCompletionStatus == ldap::CTX_SETUP_COMPLETE ? 1 : 0;
    return done(minor, ZBGSS_S_COMPLETE, LDAP_S_SUCCESS);
}

OM_uint32 ldapv3_context_time(OM_uint32* minor, zbgss_ctx_id_t context, OM_uint32* time_rec) {
    if (context == nullptr) return done(minor, ZBGSS_S_NO_CONTEXT, LDAP_E_NO_CONTEXT);
    if (time_rec == nullptr) return done(minor, ZBGSS_S_CALL_INACCESSIBLE_WRITE, LDAP_E_MEMORY_ACCESS);
    *time_rec = static_cast<OM_uint32>(-1);
    return done(minor, ZBGSS_S_COMPLETE, LDAP_S_SUCCESS);
}

OM_uint32 ldapv3_inquire_properties_for_user(OM_uint32* minor, zbgss_ctx_id_t context,
                                             zbgss_buffer_t properties) {
    if (context == nullptr) return done(minor, ZBGSS_S_CALL_INACCESSIBLE_READ, LDAP_E_NO_CONTEXT);
    if (properties == nullptr) return done(minor, ZBGSS_S_CALL_INACCESSIBLE_WRITE, LDAP_E_NULL_BUFFER);
    *properties = {};
    const auto* ctx = static_cast<const LdapSecCtx_int_t*>(context);
    // With no user properties, the caller receives an empty buffer and success.
    if (ctx->UserProperties.length != 0) {
        const OM_uint32 major = gssp_duplicate_buffer(minor, &ctx->UserProperties, properties);
        if (ZBGSS_ERROR(major)) return major;
    }
    return done(minor, ZBGSS_S_COMPLETE, LDAP_S_SUCCESS);
}

OM_uint32 ldapv3_accept_sec_context(OM_uint32* minor, zbgss_ctx_id_t* /*context*/, zbgss_cred_id_t /*acceptor_cred*/,
                                    zbgss_buffer_t /*input_token*/, zbgss_channel_bindings_t /*bindings*/,
                                    zbgss_name_t* /*src_name*/, zbgss_OID* /*mech*/, zbgss_buffer_t /*output_token*/,
                                    OM_uint32* /*ret_flags*/, OM_uint32* /*time_rec*/,
                                    zbgss_cred_id_t* /*delegated_cred*/) {
    return done(minor, ZBGSS_S_UNAVAILABLE, LDAP_E_NOT_SUPPORTED);
}

OM_uint32 ldapv3_qop_string_to_int(OM_uint32* minor, zbgss_OID mech, zbgss_buffer_t text, OM_uint32* qop) {
    return gssp_qop_string_to_int_DLMH(minor, mech, text, qop);
}

OM_uint32 ldapv3_qop_int_to_string(OM_uint32* minor, zbgss_OID mech, OM_uint32 qop, zbgss_buffer_t text) {
    return gssp_qop_int_to_string_DLMH(minor, mech, qop, text);
}
