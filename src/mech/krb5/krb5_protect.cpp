// KRB5's message protection: the system library's wrap and MIC tokens behind the
// Kerberos-form header (with 8 trailing zero bytes for a server that asked for them), and
// the operations that only hand a context to the system library. A server that marks the
// session-key form gets FAILURE once the context is complete: a client never holds the
// session key that form needs.
#include <cstring>

#include "mech/krb5/krb5.h"
#include "zbgss/gssp_helpers.h"

using namespace gssp2gss;

namespace {

// Stores GSSP2GSS_minor(number) through minor and returns major unchanged, so each exit can be
// written as a single return statement.
OM_uint32 done(OM_uint32* minor, OM_uint32 major, OM_uint32 number) {
    zbgss_set_minor(minor, GSSP2GSS_minor(number));
    return major;
}

// Used when the system library has no entry point for the operation; nothing else is checked or
// written in that case.
OM_uint32 unavailable(OM_uint32* minor) {
    zbgss_set_minor(minor, ZBGSS_MINOR_NOT_AVAILABLE_FOR_MECH);
    return ZBGSS_S_UNAVAILABLE;
}

// Unchecked cast: the handle must be one this mechanism created, because nothing here verifies its
// type.
gssp2gss_ctx_id_desc_int_struct* contextOf(zbgss_ctx_id_t context) {
    return static_cast<gssp2gss_ctx_id_desc_int_struct*>(context);
}

// A null outer handle yields a null system handle, so the forwarding operations pass it on to the
// system library instead of failing here.
sys_ctx_id_t systemContext(zbgss_ctx_id_t context) {
    return context != nullptr ? contextOf(context)->phGssContext : nullptr;
}

// True only after setup is complete and the server asked for the session-key form. A context still
// being set up returns false, so wrap and unwrap go on to the system library.
bool sessionKeyForm(const gssp2gss_ctx_id_desc_int_struct* ctx) {
    return ctx->ContextAddOn.CompletionStatusFlag == CTX_SETUP_COMPLETE &&
           ctx->ContextAddOn.ServerEncStyle == ZB2STYLE;
}

// The session-key form is refused with FAILURE, because the key it needs is never available on
// this side.
OM_uint32 noSessionKey(OM_uint32* minor) {
    zbgss_set_minor(minor, GSSP2GSS_ALG_NO_CONTEXT);
    return ZBGSS_S_FAILURE;
}

// Releases a buffer the system library allocated, using the system library's own release, and
// ignores that call's minor status. The buffer is emptied even when no release entry point exists,
// so a second call does nothing.
void releaseSystemBuffer(zbgss_buffer_desc* buffer) {
    if (buffer->value == nullptr) return;
    OM_uint32 ignored = 0;
    if (const auto release = gssp2gss_sys<sys_release_buffer_fn>(SYS_RELEASE_BUFFER)) release(&ignored, buffer);
    *buffer = {};
}

// The body of a received Kerberos-form token, after the checks its header allows: a version
// of at least 2 and a length that covers exactly the rest of the token.
struct Body {
    // ZBGSS_S_COMPLETE when the checks pass; otherwise the major status the caller should return.
    OM_uint32 major;
    // This mechanism's minor number for a failure, passed to done; it is 0 on success.
    OM_uint32 number;
    // Points into the received token just past the header, without a copy, so it is valid only
    // while the token is.
    zbgss_buffer_desc bytes;
};

// The caller must first ensure token.length is at least GSSP2GSS_HDR_SIZE, or the subtraction
// below wraps around. lengthMajor lets unwrap report a length mismatch as FAILURE and verify_mic
// report it as DEFECTIVE_TOKEN; an old version is always FAILURE with GSSP2GSS_E_OLD_PEER.
Body bodyOf(const zbgss_buffer_desc& token, OM_uint32 lengthMajor) {
    const auto* bytes = static_cast<const uint8_t*>(token.value);
    tokenHdr_s header{};
    GSSP2GSS_INT_ExtractHeader(bytes, &header);
    if (header.Version < GSSP2GSS_HDR_VERSION) return {ZBGSS_S_FAILURE, GSSP2GSS_E_OLD_PEER, {}};
    // The header's length must equal the bytes after the header exactly. For example, a token of
    // GSSP2GSS_HDR_SIZE + 40 bytes passes only with a header length of 40; a header saying 39 or
    // 41 fails.
    if (token.length - GSSP2GSS_HDR_SIZE != GSSP2GSS_INT_GetMsgLength(&header)) {
        return {lengthMajor, GSSP2GSS_E_BAD_TOKEN, {}};
    }
    // const_cast is needed because the zbgss buffer type holds a non-const pointer, even though
    // the body is only read.
    return {ZBGSS_S_COMPLETE, 0, {token.length - GSSP2GSS_HDR_SIZE, const_cast<uint8_t*>(bytes) + GSSP2GSS_HDR_SIZE}};
}

}  // namespace

// qop_req is ignored and the system library always gets QOP 0. The checks run in a set order:
// entry point, context, output pointer, then the session-key form. The output is cleared before
// that last check, so it is empty on every later failure.
OM_uint32 gssp2gss_wrap(OM_uint32* minor, zbgss_ctx_id_t context, int conf_req, OM_uint32 /*qop_req*/,
                        zbgss_buffer_t input, int* conf_state, zbgss_buffer_t output) {
    const auto wrap = gssp2gss_sys<sys_wrap_fn>(SYS_WRAP);
    if (wrap == nullptr) return unavailable(minor);
    if (context == nullptr || systemContext(context) == nullptr) {
        return done(minor, ZBGSS_S_NO_CONTEXT | ZBGSS_S_CALL_INACCESSIBLE_READ, GSSP2GSS_E_BAD_HANDLE);
    }
    if (output == nullptr) return done(minor, ZBGSS_S_CALL_INACCESSIBLE_WRITE, GSSP2GSS_E_BUFFER_POINTER);
    *output = {};
    const gssp2gss_ctx_id_desc_int_struct* ctx = contextOf(context);
    if (sessionKeyForm(ctx)) return noSessionKey(minor);
    zbgss_buffer_desc systemToken{};
    // On failure the system library's major and minor are returned as they are.
    const OM_uint32 major = wrap(minor, ctx->phGssContext, conf_req, 0, input, conf_state, &systemToken);
    if (ZBGSS_ERROR(major)) {
        // Released even on error, in case the system library filled the buffer before failing.
        releaseSystemBuffer(&systemToken);
        return major;
    }
    // An empty system token cannot be framed, so it is reported as a defective token.
    if (systemToken.length == 0 || systemToken.value == nullptr) {
        releaseSystemBuffer(&systemToken);
        return done(minor, ZBGSS_S_DEFECTIVE_TOKEN, GSSP2GSS_E_BAD_TOKEN);
    }
    // A peer of type 1 gets GSSP2GSS_PEER_PADDING extra bytes. They are counted into the header
    // length, so the receiver's exact-length check in bodyOf covers them. For example, a 60-byte
    // system token becomes a header length of 60 + GSSP2GSS_PEER_PADDING.
    const size_t padding = ctx->ContextAddOn.PeerType == 1 ? GSSP2GSS_PEER_PADDING : 0;
    tokenHdr_s header{};
    GSSP2GSS_INT_BuildTokenHdr(ENCRYPTMSG, NOTAPPLICABLE, 0, static_cast<uint32_t>(systemToken.length + padding),
                               &header);
    // Writes the header, the system token and the padding into output. The system token can be
    // released once this copy is made.
    const OM_uint32 built = GSSP2GSS_INT_SetupOutputToken(minor, header, systemToken, padding, output);
    releaseSystemBuffer(&systemToken);
    // Any framing failure is reported as an allocation failure, whatever the helper set in minor.
    if (ZBGSS_ERROR(built)) return done(minor, ZBGSS_S_FAILURE, GSSP2GSS_E_ALLOCATE);
    return done(minor, ZBGSS_S_COMPLETE, GSSP2GSS_S_SUCCESS);
}

OM_uint32 gssp2gss_unwrap(OM_uint32* minor, zbgss_ctx_id_t context, zbgss_buffer_t input, zbgss_buffer_t output,
                          int* conf_state, OM_uint32* qop_state) {
    const auto unwrap = gssp2gss_sys<sys_unwrap_fn>(SYS_UNWRAP);
    if (unwrap == nullptr) return unavailable(minor);
    if (context == nullptr || systemContext(context) == nullptr) {
        return done(minor, ZBGSS_S_NO_CONTEXT | ZBGSS_S_CALL_INACCESSIBLE_READ, GSSP2GSS_E_BAD_HANDLE);
    }
    if (input == nullptr || input->value == nullptr) return done(minor, ZBGSS_S_FAILURE, GSSP2GSS_E_BAD_BUFFER);
    const gssp2gss_ctx_id_desc_int_struct* ctx = contextOf(context);
    if (sessionKeyForm(ctx)) return noSessionKey(minor);
    // This must come before bodyOf, which reads a full header and subtracts its size from the
    // length.
    if (input->length < GSSP2GSS_HDR_SIZE) return done(minor, ZBGSS_S_FAILURE, GSSP2GSS_E_BAD_TOKEN);
    Body body = bodyOf(*input, ZBGSS_S_FAILURE);
    if (ZBGSS_ERROR(body.major)) return done(minor, body.major, body.number);
    // Undoes the padding that wrap adds for a peer of type 1. The body is shortened from the end,
    // so a body of GSSP2GSS_PEER_PADDING + 60 bytes reaches the system library as 60 bytes.
    if (ctx->ContextAddOn.PeerType == 1) {
        if (body.bytes.length < GSSP2GSS_PEER_PADDING) return done(minor, ZBGSS_S_FAILURE, GSSP2GSS_E_BAD_TOKEN);
        body.bytes.length -= GSSP2GSS_PEER_PADDING;
    }
    const OM_uint32 major = unwrap(minor, ctx->phGssContext, &body.bytes, output, conf_state, qop_state);
    if (ZBGSS_ERROR(major)) return major;
    // A non-error major from the system library, which may carry supplementary bits, is kept,
    // while the minor is replaced with success.
    return done(minor, major, GSSP2GSS_S_SUCCESS);
}

// Unlike wrap, this has no session-key-form check, no empty-token check and no padding. qop_req is
// ignored and QOP 0 is used.
OM_uint32 gssp2gss_get_mic(OM_uint32* minor, zbgss_ctx_id_t context, OM_uint32 /*qop_req*/, zbgss_buffer_t message,
                           zbgss_buffer_t token) {
    const auto getMic = gssp2gss_sys<sys_get_mic_fn>(SYS_GET_MIC);
    if (getMic == nullptr) return unavailable(minor);
    if (context == nullptr || systemContext(context) == nullptr) {
        return done(minor, ZBGSS_S_NO_CONTEXT | ZBGSS_S_CALL_INACCESSIBLE_READ, GSSP2GSS_E_BAD_HANDLE);
    }
    if (token == nullptr) return done(minor, ZBGSS_S_CALL_INACCESSIBLE_WRITE, GSSP2GSS_E_BUFFER_POINTER);
    *token = {};
    zbgss_buffer_desc systemToken{};
    const OM_uint32 major = getMic(minor, systemContext(context), 0, message, &systemToken);
    if (ZBGSS_ERROR(major)) {
        releaseSystemBuffer(&systemToken);
        return major;
    }
    tokenHdr_s header{};
    GSSP2GSS_INT_BuildTokenHdr(SIGNATUREMSG, NOTAPPLICABLE, 0, static_cast<uint32_t>(systemToken.length), &header);
    const OM_uint32 built = GSSP2GSS_INT_SetupOutputToken(minor, header, systemToken, 0, token);
    releaseSystemBuffer(&systemToken);
    // A framing failure is returned with the minor that GSSP2GSS_INT_SetupOutputToken set, not
    // remapped as wrap does.
    if (ZBGSS_ERROR(built)) return built;
    return done(minor, major, GSSP2GSS_S_SUCCESS);
}

OM_uint32 gssp2gss_verify_mic(OM_uint32* minor, zbgss_ctx_id_t context, zbgss_buffer_t message,
                              zbgss_buffer_t token, OM_uint32* qop_state) {
    const auto verify = gssp2gss_sys<sys_verify_mic_fn>(SYS_VERIFY_MIC);
    if (verify == nullptr) return unavailable(minor);
    if (context == nullptr || systemContext(context) == nullptr) {
        return done(minor, ZBGSS_S_NO_CONTEXT | ZBGSS_S_CALL_INACCESSIBLE_READ, GSSP2GSS_E_BAD_HANDLE);
    }
    // An empty or absent message, or a token shorter than a header, is reported as a defective
    // token before any header is read.
    if (message == nullptr || message->value == nullptr || message->length == 0 || token == nullptr ||
        token->value == nullptr || token->length < GSSP2GSS_HDR_SIZE) {
        return done(minor, ZBGSS_S_DEFECTIVE_TOKEN, GSSP2GSS_E_BAD_TOKEN);
    }
    Body body = bodyOf(*token, ZBGSS_S_DEFECTIVE_TOKEN);
    if (ZBGSS_ERROR(body.major)) return done(minor, body.major, body.number);
    // No padding is stripped here. The system library's result, including its minor, is returned
    // directly.
    return verify(minor, systemContext(context), message, &body.bytes, qop_state);
}

// ---------------------------------------------------------------------------------------
// Forwards.

OM_uint32 gssp2gss_process_context_token(OM_uint32* minor, zbgss_ctx_id_t context, zbgss_buffer_t token) {
    // No handle check: a null context reaches the system library as a null handle.
    const auto process = gssp2gss_sys<sys_process_context_token_fn>(SYS_PROCESS_CONTEXT_TOKEN);
    return process == nullptr ? unavailable(minor) : process(minor, systemContext(context), token);
}

// The name outputs are cleared first, and a name the caller did not request is passed as null to
// the system library. Each system name is wrapped into a zbgss name. On success the system name is
// not released here; on a wrap failure it is released.
OM_uint32 gssp2gss_inquire_context(OM_uint32* minor, zbgss_ctx_id_t context, zbgss_name_t* src_name,
                                   zbgss_name_t* targ_name, OM_uint32* lifetime, zbgss_OID* mech,
                                   OM_uint32* ctx_flags, int* locally_initiated, int* open) {
    const auto inquire = gssp2gss_sys<sys_inquire_context_fn>(SYS_INQUIRE_CONTEXT);
    if (inquire == nullptr) return unavailable(minor);
    if (src_name != nullptr) *src_name = nullptr;
    if (targ_name != nullptr) *targ_name = nullptr;
    sys_name_t source = nullptr;
    sys_name_t target = nullptr;
    OM_uint32 major = inquire(minor, systemContext(context), src_name != nullptr ? &source : nullptr,
                              targ_name != nullptr ? &target : nullptr, lifetime, mech, ctx_flags,
                              locally_initiated, open);
    const auto releaseName = gssp2gss_sys<sys_release_name_fn>(SYS_RELEASE_NAME);
    OM_uint32 ignored = 0;
    // The source name is wrapped only when the inquiry succeeded.
    if (!ZBGSS_ERROR(major) && source != nullptr) {
        const OM_uint32 wrapped = gssp2gss_INT_MakeZbgssName(minor, source, src_name);
        if (ZBGSS_ERROR(wrapped)) {
            major = wrapped;
            if (releaseName != nullptr) releaseName(&ignored, &source);
        }
    }
    if (!ZBGSS_ERROR(major) && target != nullptr) {
        const OM_uint32 wrapped = gssp2gss_INT_MakeZbgssName(minor, target, targ_name);
        if (ZBGSS_ERROR(wrapped)) {
            major = wrapped;
            if (releaseName != nullptr) releaseName(&ignored, &target);
            // The source name that was already wrapped is released too, so on failure the caller
            // gets neither name.
            if (src_name != nullptr && *src_name != nullptr) gssp2gss_release_name(&ignored, src_name);
        }
    } else if (ZBGSS_ERROR(major) && target != nullptr && releaseName != nullptr) {
        releaseName(&ignored, &target);
    }
    return major;
}

// A plain forward with the system handle; the time comes from the system library.
OM_uint32 gssp2gss_context_time(OM_uint32* minor, zbgss_ctx_id_t context, OM_uint32* time_rec) {
    const auto contextTime = gssp2gss_sys<sys_context_time_fn>(SYS_CONTEXT_TIME);
    return contextTime == nullptr ? unavailable(minor) : contextTime(minor, systemContext(context), time_rec);
}

// qop_req is ignored and QOP 0 goes to the system library, whose limit is returned as it is.
OM_uint32 gssp2gss_wrap_size_limit(OM_uint32* minor, zbgss_ctx_id_t context, int conf_req, OM_uint32 /*qop_req*/,
                                   OM_uint32 req_output_size, OM_uint32* max_input_size) {
    const auto limit = gssp2gss_sys<sys_wrap_size_limit_fn>(SYS_WRAP_SIZE_LIMIT);
    return limit == nullptr ? unavailable(minor)
                            : limit(minor, systemContext(context), conf_req, 0, req_output_size, max_input_size);
}
