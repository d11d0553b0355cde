// JWT's configuration, mechanism facts, credentials (the token held encrypted in memory) and
// the context operations other than the token exchange and message protection.
#include <cstring>
#include <initializer_list>

#include "mech/jwt/jwt.h"
#include "zbgss/gssp_helpers.h"

// Provides the JWT mechanism's configuration, its mechanism and name-type lists, credential
// handling, and the context calls outside the exchange and message protection. JWT_acquire_cred
// pulls the token= item out of the desired name and stores it encrypted in CredToken, then
// encrypts the name's own text as well. JWT_init_sec_context later decrypts CredToken only while
// sending it. JWT_configure fills the flag declared here from the mechanism's ignores-QOP
// property, and the initiator refuses to create contexts while it is nonzero. Both
// JWT_delete_sec_context and the exchange's failed first step free contexts through
// JWT_INT_DeleteSecCtx.
int32_t jwt_fMechanismIgnoresQop = 0;

namespace {

// Sets a JWT-numbered minor status and returns the given major.
OM_uint32 done(OM_uint32* minor, OM_uint32 major, OM_uint32 number) {
    zbgss_set_minor(minor, JWT_minor(number));
    return major;
}

// Returns the library's version, or an all-zero version when the library cannot be asked.
zbgss_version_desc libraryVersion() {
    zbgss_version_desc version{};
    if (ZBGSS_ERROR(gssp_inquire_version(nullptr, &version))) version = {};
    return version;
}

// Frees a NUL-terminated string with the clearing free, counting its terminator, and nulls the
// pointer so a second call does nothing.
void releaseText(char** text) {
    if (*text != nullptr) {
        zbgss_secure_free(*text, std::strlen(*text) + 1);
        *text = nullptr;
    }
}

// The token of the logon data: the credential's name is converted to UTF-8 (in place) and a
// NUL-terminated working copy parsed for its one token= item; every other item is dropped.
OM_uint32 tokenOfName(OM_uint32* minor, zbgss_name_desc* name, char** token) {
    zbgss_buffer_desc& text = name->pElements[0].Name;
    const gssp_utf_convert_flags_t flags = {0, GSSP_UTF8, GSSP_UTF_STRICT_CONVERSION};
    zbgss_buffer_desc utf8{};
    OM_uint32 major = gssp_convertname_utf(minor, name, &utf8, &flags);
    if (ZBGSS_ERROR(major)) return major;
    // The converted text replaces the first element's text, and its type becomes the UTF-8 name
    // type, only when conversion produced a value; otherwise the original text is parsed.
    if (utf8.value != nullptr) {
        gssp_release_secure_buffer(nullptr, &text);
        text = utf8;
        name->pElements[0].pNameType = GSS_C_NT_ZBAT_MECHDATA_UTF8;
    }
    // One byte more than the text, for the terminator. The copy is freed with clearing once
    // parsing is done, whatever the result.
    auto* working = static_cast<char*>(zbgss_alloc(text.length + 1));
    if (working == nullptr) return done(minor, ZBGSS_S_FAILURE, JWT_E_NO_MEMORY);
    if (text.length != 0) std::memcpy(working, text.value, text.length);
    // Every output except the token is passed as null, so only the token item reaches the caller,
    // which releases it.
    major = zbat_parse_logon_f(JWT_INT_mapper_func, minor, working, nullptr, nullptr, nullptr, nullptr, nullptr,
                               nullptr, nullptr, nullptr, nullptr, token, ZBAT_FLAG_UNESCAPE_ALL);
    zbgss_secure_free(working, text.length + 1);
    return major;
}

}  // namespace

// Reads the mechanism's ignores-QOP property into jwt_fMechanismIgnoresQop; mode, path and
// configuration text are not used. A failed read keeps the helper's minor status and leaves the
// flag unchanged.
OM_uint32 JWT_configure(OM_uint32* minor, int /*mode*/, zbgss_buffer_t /*path*/,
                        zbgss_buffer_t /*configuration_info*/) {
    int32_t ignoresQop = 0;
    const OM_uint32 major =
        gssp_inquire_one_mech_property_boolean(minor, jwt_oid, ZBGSS_PROP_MECHANISM_IGNORES_QOP, &ignoresQop);
    if (ZBGSS_ERROR(major)) return ZBGSS_S_FAILURE;
    jwt_fMechanismIgnoresQop = ignoresQop;
    return done(minor, ZBGSS_S_COMPLETE, JWT_S_SUCCESS);
}

// Returns a set holding only jwt_oid.
OM_uint32 JWT_indicate_mechs(OM_uint32* minor, zbgss_OID_set* mechs) {
    if (mechs == nullptr) return done(minor, ZBGSS_S_CALL_INACCESSIBLE_WRITE, JWT_E_MEMORY_ACCESS);
    const OM_uint32 major = zbat_make_oid_set(minor, {jwt_oid}, mechs);
    if (ZBGSS_ERROR(major)) return major;
    return done(minor, ZBGSS_S_COMPLETE, JWT_S_SUCCESS);
}

// Returns the four mechanism-data name types (plain, UTF-8, UTF-16 and UTF-32), whatever mechanism
// is asked about.
OM_uint32 JWT_inquire_names_for_mech(OM_uint32* minor, zbgss_OID /*mech*/, zbgss_OID_set* name_types) {
    if (name_types == nullptr) return done(minor, ZBGSS_S_CALL_INACCESSIBLE_WRITE, JWT_E_MEMORY_ACCESS);
    const OM_uint32 major = zbat_make_oid_set(minor,
                                              {GSS_C_NT_ZBAT_MECHDATA, GSS_C_NT_ZBAT_MECHDATA_UTF8,
                                               GSS_C_NT_ZBAT_MECHDATA_UTF16, GSS_C_NT_ZBAT_MECHDATA_UTF32},
                                              name_types);
    if (ZBGSS_ERROR(major)) return major;
    return done(minor, ZBGSS_S_COMPLETE, JWT_S_SUCCESS);
}

// ---------------------------------------------------------------------------------------
// Credentials.

OM_uint32 JWT_acquire_cred(OM_uint32* minor, zbgss_name_t desired_name, OM_uint32 /*time_req*/,
                           zbgss_OID_set /*desired_mechs*/, int cred_usage, zbgss_cred_id_t* cred,
                           zbgss_OID_set* actual_mechs, OM_uint32* time_rec) {
    // The handle is nulled right after it is checked, so it is null on every failure.
    if (cred == nullptr) return done(minor, ZBGSS_S_CALL_INACCESSIBLE_WRITE | ZBGSS_S_FAILURE, JWT_E_INVALID);
    *cred = nullptr;
    // Usages 0 to 2 are accepted. Usage 2, like a missing name, skips the name and token and
    // leaves CredToken empty, so JWT_init_sec_context refuses the credential with NO_CRED.
    if (cred_usage < 0 || cred_usage >= 3) return done(minor, ZBGSS_S_FAILURE, JWT_E_INVALID);
    auto* c = static_cast<Jwt_cred_id_int_desc_struct*>(zbgss_alloc(sizeof(Jwt_cred_id_int_desc_struct)));
    if (c == nullptr) return done(minor, ZBGSS_S_FAILURE, JWT_E_NO_MEMORY);
    c->common.version = libraryVersion();
    // Lifetime is the all-ones value, and time_rec reports the same.
    c->common.LifeTime = static_cast<OM_uint32>(-1);
    c->common.pCredUsage = cred_usage;
    // The credential keeps its own mechanism set; actual_mechs, when requested, gets a separate
    // copy.
    OM_uint32 major = JWT_indicate_mechs(minor, &c->common.oidMechs);
    if (!ZBGSS_ERROR(major) && actual_mechs != nullptr) major = JWT_indicate_mechs(minor, actual_mechs);
    if (!ZBGSS_ERROR(major) && cred_usage != 2 && desired_name != nullptr) {
        major = gssp_duplicate_name(minor, static_cast<const zbgss_name_desc*>(desired_name), &c->common.PrincipalName);
        char* token = nullptr;
        // A name with no elements yields no token and so fails with JWT_E_NO_TOKEN.
        if (!ZBGSS_ERROR(major) && c->common.PrincipalName->Count != 0) {
            major = tokenOfName(minor, c->common.PrincipalName, &token);
        }
        if (!ZBGSS_ERROR(major) && token == nullptr) major = done(minor, ZBGSS_S_FAILURE, JWT_E_NO_TOKEN);
        if (!ZBGSS_ERROR(major)) {
            // Only the token's characters are encrypted, without the terminator.
            const zbgss_buffer_desc clear{std::strlen(token), token};
            major = gssp_encrypt_buffer(minor, &clear, &c->CredToken);
        }
        // The name's text holds the token too: it is kept encrypted as well.
        if (!ZBGSS_ERROR(major) && c->common.PrincipalName->pElements[0].Name.length != 0) {
            zbgss_buffer_desc& text = c->common.PrincipalName->pElements[0].Name;
            zbgss_buffer_desc sealed{};
            major = gssp_encrypt_buffer(minor, &text, &sealed);
            if (!ZBGSS_ERROR(major)) {
                gssp_release_secure_buffer(nullptr, &text);
                text = sealed;
            }
        }
        if (token != nullptr) releaseText(&token);
    }
    // The failing minor is saved, the partial credential and any returned mechanism set are
    // released with null minors, and the saved minor is restored, so the caller sees the first
    // failure's code.
    if (ZBGSS_ERROR(major)) {
        const OM_uint32 failedMinor = minor != nullptr ? *minor : 0;
        zbgss_cred_id_t partial = c;
        JWT_release_cred(nullptr, &partial);
        if (actual_mechs != nullptr) gssp_release_oid_set(nullptr, actual_mechs);
        zbgss_set_minor(minor, failedMinor);
        return ZBGSS_S_FAILURE;
    }
    if (time_rec != nullptr) *time_rec = static_cast<OM_uint32>(-1);
    *cred = c;
    return done(minor, ZBGSS_S_COMPLETE, JWT_S_SUCCESS);
}

// Frees the name, the mechanism set and both secure buffers, then frees the credential with the
// secure free. A null handle reports NO_CRED.
OM_uint32 JWT_release_cred(OM_uint32* minor, zbgss_cred_id_t* cred) {
    if (cred == nullptr) return done(minor, ZBGSS_S_CALL_INACCESSIBLE_WRITE | ZBGSS_S_FAILURE, JWT_E_INVALID);
    if (*cred == nullptr) return done(minor, ZBGSS_S_NO_CRED, JWT_E_NO_CRED);
    auto* c = static_cast<Jwt_cred_id_int_desc_struct*>(*cred);
    gssp_release_name(nullptr, &c->common.PrincipalName);
    gssp_release_oid_set(nullptr, &c->common.oidMechs);
    gssp_release_secure_buffer(nullptr, &c->CredToken);
    gssp_release_secure_buffer(nullptr, &c->ExtLogData);
    zbgss_secure_free(c, sizeof *c);
    *cred = nullptr;
    return done(minor, ZBGSS_S_COMPLETE, JWT_S_SUCCESS);
}

// Outputs are nulled first. A name copy is released if the mechanism set cannot be copied, so on
// failure nothing is handed back.
OM_uint32 JWT_inquire_cred(OM_uint32* minor, zbgss_cred_id_t cred, zbgss_name_t* name, OM_uint32* lifetime,
                           int* cred_usage, zbgss_OID_set* mechanisms) {
    if (name != nullptr) *name = nullptr;
    if (mechanisms != nullptr) *mechanisms = nullptr;
    if (cred == nullptr) return done(minor, ZBGSS_S_NO_CRED, JWT_E_NO_CRED);
    const auto* c = static_cast<const Jwt_cred_id_int_desc_struct*>(cred);
    zbgss_name_desc* copy = nullptr;
    if (name != nullptr && c->common.PrincipalName != nullptr &&
        ZBGSS_ERROR(gssp_duplicate_name(minor, c->common.PrincipalName, &copy))) {
        return ZBGSS_S_FAILURE;
    }
    if (mechanisms != nullptr && ZBGSS_ERROR(gssp_duplicate_oid_set(minor, c->common.oidMechs, mechanisms))) {
        gssp_release_name(nullptr, &copy);
        return ZBGSS_S_FAILURE;
    }
    if (name != nullptr) *name = copy;
    if (lifetime != nullptr) *lifetime = c->common.LifeTime;
    if (cred_usage != nullptr) *cred_usage = c->common.pCredUsage;
    return done(minor, ZBGSS_S_COMPLETE, JWT_S_SUCCESS);
}

// ---------------------------------------------------------------------------------------
// Contexts.

void JWT_INT_DeleteSecCtx(JwtSecCtxDescStruct** context) {
    // Releases every resource a context can hold after either step of the exchange, then frees the
    // context with the secure free and nulls the handle; a null context is ignored.
    JwtSecCtxDescStruct* ctx = *context;
    if (ctx == nullptr) return;
    gssp_release_name(nullptr, &ctx->pSrcName);
    gssp_release_name(nullptr, &ctx->pTargetName);
    for (int i = 0; i < jwt::QOP_COUNT; ++i) {
        ZbatSecCtx_delete_f(JWT_INT_mapper_func, nullptr, &ctx->pZbatSecCtx[i]);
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
    gssp_release_secure_buffer(nullptr, &ctx->pPeerDHPubKey);
    gssp_release_secure_buffer(nullptr, &ctx->CredToken);
    gssp_release_secure_buffer(nullptr, &ctx->ExtLogdata);
    zbgss_secure_free(ctx, sizeof *ctx);
    *context = nullptr;
}

OM_uint32 JWT_delete_sec_context(OM_uint32* minor, zbgss_ctx_id_t* context, zbgss_buffer_t output_token) {
    if (context == nullptr) return done(minor, ZBGSS_S_CALL_INACCESSIBLE_WRITE | ZBGSS_S_FAILURE, JWT_E_INVALID);
    if (output_token != nullptr) *output_token = {};
    if (*context == nullptr) return done(minor, ZBGSS_S_NO_CONTEXT, JWT_E_BAD_CONTEXT);
    auto* ctx = static_cast<JwtSecCtxDescStruct*>(*context);
    *context = nullptr;
    JWT_INT_DeleteSecCtx(&ctx);
    return done(minor, ZBGSS_S_COMPLETE, JWT_S_SUCCESS);
}

OM_uint32 JWT_inquire_context(OM_uint32* minor, zbgss_ctx_id_t context, zbgss_name_t* src_name,
                              zbgss_name_t* targ_name, OM_uint32* lifetime, zbgss_OID* mech, OM_uint32* ctx_flags,
                              int* locally_initiated, int* open) {
    if (context == nullptr) return done(minor, ZBGSS_S_NO_CONTEXT, JWT_E_BAD_CONTEXT);
    const auto* ctx = static_cast<const JwtSecCtxDescStruct*>(context);
    // Both names are reported as anonymous, whatever names the context holds.
    static const char kAnonymous[] = "<anonymous>";
    for (zbgss_name_t* out : {src_name, targ_name}) {
        if (out == nullptr) continue;
        zbgss_buffer_desc text{sizeof kAnonymous - 1, const_cast<char*>(kAnonymous)};
        zbgss_name_desc* name = nullptr;
        const OM_uint32 major = gssp_import_name(minor, &text, GSS_C_NT_ANONYMOUS, &name);
        if (ZBGSS_ERROR(major)) return major;
        *out = name;
    }
    const bool complete = ctx->fCompletionStatus == jwt::CTX_SETUP_COMPLETE;
    if (lifetime != nullptr) *lifetime = static_cast<OM_uint32>(-1);
    if (mech != nullptr) *mech = jwt_oid;
    // These are the same two flag values JWT_init_sec_context reports, and a context counts as
    // open only in CTX_SETUP_COMPLETE. Every context is reported as locally initiated.
    if (ctx_flags != nullptr) *ctx_flags = complete ? 176 : 48;
    if (locally_initiated != nullptr) *locally_initiated = 1;
    if (open != nullptr) *open = complete ? 1 : 0;
    return done(minor, ZBGSS_S_COMPLETE, JWT_S_SUCCESS);
}

// Every context reports the all-ones value as its time.
OM_uint32 JWT_context_time(OM_uint32* minor, zbgss_ctx_id_t context, OM_uint32* time_rec) {
    if (context == nullptr) return done(minor, ZBGSS_S_NO_CONTEXT, JWT_E_BAD_CONTEXT);
    if (time_rec == nullptr) return done(minor, ZBGSS_S_CALL_INACCESSIBLE_WRITE, JWT_E_INVALID);
    *time_rec = static_cast<OM_uint32>(-1);
    return done(minor, ZBGSS_S_COMPLETE, JWT_S_SUCCESS);
}

// Copies the context's user properties; when there are none, the caller gets an empty buffer and
// success.
OM_uint32 JWT_inquire_properties_for_user(OM_uint32* minor, zbgss_ctx_id_t context, zbgss_buffer_t properties) {
    if (context == nullptr) return done(minor, ZBGSS_S_CALL_INACCESSIBLE_READ | ZBGSS_S_NO_CONTEXT, JWT_E_BAD_CONTEXT);
    if (properties == nullptr) return done(minor, ZBGSS_S_CALL_INACCESSIBLE_WRITE, JWT_E_MEMORY_ACCESS);
    *properties = {};
    const auto* ctx = static_cast<const JwtSecCtxDescStruct*>(context);
    if (ctx->UserProperties.length != 0) {
        const OM_uint32 major = gssp_duplicate_buffer(minor, &ctx->UserProperties, properties);
        if (ZBGSS_ERROR(major)) return major;
    }
    return done(minor, ZBGSS_S_COMPLETE, JWT_S_SUCCESS);
}

// Only the initiator side exists; accepting always reports UNAVAILABLE.
OM_uint32 JWT_accept_sec_context(OM_uint32* minor, zbgss_ctx_id_t* /*context*/, zbgss_cred_id_t /*acceptor_cred*/,
                                 zbgss_buffer_t /*input_token*/, zbgss_channel_bindings_t /*bindings*/,
                                 zbgss_name_t* /*src_name*/, zbgss_OID* /*mech*/, zbgss_buffer_t /*output_token*/,
                                 OM_uint32* /*ret_flags*/, OM_uint32* /*time_rec*/,
                                 zbgss_cred_id_t* /*delegated_cred*/) {
    return done(minor, ZBGSS_S_UNAVAILABLE, JWT_E_NOT_IMPLEMENTED);
}

// QOP names and numbers are converted by the shared library helpers.
OM_uint32 JWT_qop_string_to_int(OM_uint32* minor, zbgss_OID mech, zbgss_buffer_t text, OM_uint32* qop) {
    return gssp_qop_string_to_int_DLMH(minor, mech, text, qop);
}

OM_uint32 JWT_qop_int_to_string(OM_uint32* minor, zbgss_OID mech, OM_uint32 qop, zbgss_buffer_t text) {
    return gssp_qop_int_to_string_DLMH(minor, mech, qop, text);
}
