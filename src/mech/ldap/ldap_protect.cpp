// LDAP's message protection: the shared wrap/unwrap/get_mic/verify_mic procedure on the
// context's protection contexts, with LDAP's statuses and its order of argument checks.
#include "mech/ldap/ldap.h"

namespace {

// Builds the status table once, on the first call, as a function-local static. The shared
// protection routines report LDAP minor statuses from this table. They hand their internal numbers
// to ldapv3_INT_mapper_func for translation.
const ZbatProtectionStatuses& statuses() {
    static const ZbatProtectionStatuses s = {
        ldapv3_INT_mapper_func,
        LDAP_minor(LDAP_E_NOT_READY),
        LDAP_minor(LDAP_E_NULL_BUFFER),
        LDAP_minor(LDAP_E_INVALID),
        LDAP_minor(LDAP_E_NULL_BUFFER),
        LDAP_minor(LDAP_E_BAD_HEADER),
        LDAP_minor(LDAP_S_SUCCESS),
    };
    return s;
}

// Copies the context's flags and protection contexts into the view the shared routines take. The
// sequence counters are passed by address, so the shared routines advance the context's own
// counters, not a copy. jwtRules is always false for LDAP. The integer fProtReady becomes a bool.
ZbatProtection protectionOf(LdapSecCtx_int_t* ctx) {
    ZbatProtection p{};
    p.peerCapabilities = ctx->peerCapabilities;
    p.ClientOrServer = ctx->ClientOrServer;
    p.fProtReady = ctx->fProtReady != 0;
    p.jwtRules = false;
    p.fReplay = ctx->fReplay;
    p.fSequence = ctx->fSequence;
    p.mySeqNum = &ctx->mySeqNum;
    p.peerSeqNum = &ctx->peerSeqNum;
    p.pZbatSecCtx = ctx->pZbatSecCtx;
    return p;
}

// Sets the minor status to LDAP_minor(number) and returns the major status unchanged. For example,
// done(minor, ZBGSS_S_FAILURE, LDAP_E_NOT_READY) stores the LDAP form of LDAP_E_NOT_READY.
OM_uint32 done(OM_uint32* minor, OM_uint32 major, OM_uint32 number) {
    zbgss_set_minor(minor, LDAP_minor(number));
    return major;
}

// A null context is reported with two bits combined: an inaccessible read and no context.
OM_uint32 noContext(OM_uint32* minor) {
    return done(minor, ZBGSS_S_CALL_INACCESSIBLE_READ | ZBGSS_S_NO_CONTEXT, LDAP_E_NO_CONTEXT);
}

// A null descriptor, a zero length and a null value all count as empty. A buffer with a length but
// no data is therefore rejected like a missing one.
bool empty(const zbgss_buffer_desc* buffer) {
    return buffer == nullptr || buffer->length == 0 || buffer->value == nullptr;
}

// A peer with the four-QOP capability may use QOPs 0 to 3; any other peer may use only 0. For
// example, qop 1 without the flag gives false, and the caller reports ZBGSS_S_BAD_QOP. This also
// keeps qop_req inside 0..3 before it indexes pZbatSecCtx.
bool qopAllowed(const LdapSecCtx_int_t* ctx, OM_uint32 qop) {
    const bool four = (ctx->peerCapabilities & ZBAT_CAP_FOUR_QOPS) != 0;
    return four ? qop <= 3 : qop == 0;
}

}  // namespace

OM_uint32 ldapv3_wrap(OM_uint32* minor, zbgss_ctx_id_t context, int conf_req, OM_uint32 qop_req,
                      zbgss_buffer_t input, int* conf_state, zbgss_buffer_t output) {
    // The output buffer is checked first and cleared before the remaining checks, so any later
    // failure leaves the caller an empty buffer. The order is output, input, context. QOP and
    // readiness are left to zbat_protect_wrap.
    if (output == nullptr) return done(minor, ZBGSS_S_CALL_INACCESSIBLE_WRITE, LDAP_E_NULL_BUFFER);
    *output = {};
    if (empty(input)) return done(minor, ZBGSS_S_CALL_INACCESSIBLE_READ, LDAP_E_NULL_BUFFER);
    if (context == nullptr) return noContext(minor);
    ZbatProtection p = protectionOf(static_cast<LdapSecCtx_int_t*>(context));
    return zbat_protect_wrap(statuses(), minor, p, conf_req, qop_req, input, conf_state, output);
}

OM_uint32 ldapv3_unwrap(OM_uint32* minor, zbgss_ctx_id_t context, zbgss_buffer_t input, zbgss_buffer_t output,
                        int* conf_state, OM_uint32* qop_state) {
    // conf_state is zeroed before any check, so every early failure reports 0.
    if (conf_state != nullptr) *conf_state = 0;
    if (context == nullptr) return noContext(minor);
    auto* ctx = static_cast<LdapSecCtx_int_t*>(context);
    // Readiness is checked before the buffers here. An empty input is a plain failure, not the
    // inaccessible-read status that wrap uses.
    if (!ctx->fProtReady) return done(minor, ZBGSS_S_FAILURE, LDAP_E_NOT_READY);
    if (output == nullptr) return done(minor, ZBGSS_S_CALL_INACCESSIBLE_WRITE, LDAP_E_NULL_BUFFER);
    *output = {};
    if (empty(input)) return done(minor, ZBGSS_S_FAILURE, LDAP_E_NULL_BUFFER);
    ZbatProtection p = protectionOf(ctx);
    return zbat_protect_unwrap(statuses(), minor, p, input, output, conf_state, qop_state);
}

OM_uint32 ldapv3_get_mic(OM_uint32* minor, zbgss_ctx_id_t context, OM_uint32 qop_req, zbgss_buffer_t message,
                         zbgss_buffer_t token) {
    if (context == nullptr) return noContext(minor);
    auto* ctx = static_cast<LdapSecCtx_int_t*>(context);
    // The QOP is checked before readiness, so a bad QOP on an unready context reports BAD_QOP. A
    // null token pointer is reported as a memory-access error, not a null buffer.
    if (!qopAllowed(ctx, qop_req)) return done(minor, ZBGSS_S_BAD_QOP, LDAP_E_INVALID);
    if (!ctx->fProtReady) return done(minor, ZBGSS_S_FAILURE, LDAP_E_NOT_READY);
    if (token == nullptr) return done(minor, ZBGSS_S_CALL_INACCESSIBLE_WRITE, LDAP_E_MEMORY_ACCESS);
    *token = {};
    if (empty(message)) return done(minor, ZBGSS_S_CALL_INACCESSIBLE_READ, LDAP_E_NULL_BUFFER);
    ZbatProtection p = protectionOf(ctx);
    return zbat_protect_get_mic(statuses(), minor, p, qop_req, message, token);
}

OM_uint32 ldapv3_verify_mic(OM_uint32* minor, zbgss_ctx_id_t context, zbgss_buffer_t message,
                            zbgss_buffer_t token, OM_uint32* qop_state) {
    if (context == nullptr) return noContext(minor);
    auto* ctx = static_cast<LdapSecCtx_int_t*>(context);
    if (!ctx->fProtReady) return done(minor, ZBGSS_S_FAILURE, LDAP_E_NOT_READY);
    // An empty token is a defective token with a bad header. It is checked before the message, so
    // when both are empty, the token error wins.
    if (empty(token)) return done(minor, ZBGSS_S_DEFECTIVE_TOKEN, LDAP_E_BAD_HEADER);
    if (empty(message)) return done(minor, ZBGSS_S_CALL_INACCESSIBLE_READ, LDAP_E_NULL_BUFFER);
    ZbatProtection p = protectionOf(ctx);
    return zbat_protect_verify_mic(statuses(), minor, p, message, token, qop_state);
}

OM_uint32 ldapv3_wrap_size_limit(OM_uint32* minor, zbgss_ctx_id_t context, int conf_req, OM_uint32 qop_req,
                                 OM_uint32 req_output_size, OM_uint32* max_input_size) {
    if (context == nullptr) return noContext(minor);
    auto* ctx = static_cast<LdapSecCtx_int_t*>(context);
    if (!qopAllowed(ctx, qop_req)) return done(minor, ZBGSS_S_BAD_QOP, LDAP_E_INVALID);
    // *max_input_size is zeroed before the readiness check, so a context that is not yet ready
    // reports 0.
    if (max_input_size == nullptr) return done(minor, ZBGSS_S_CALL_INACCESSIBLE_WRITE, LDAP_E_MEMORY_ACCESS);
    *max_input_size = 0;
    if (!ctx->fProtReady) return done(minor, ZBGSS_S_FAILURE, LDAP_E_NOT_READY);
    // qopAllowed has already kept qop_req within 0..3. A QOP with no protection context is still
    // refused as BAD_QOP.
    if (ctx->pZbatSecCtx[qop_req] == nullptr) return done(minor, ZBGSS_S_BAD_QOP, LDAP_E_INVALID);
    // A requested output smaller than a token header cannot hold any payload. The call therefore
    // succeeds with *max_input_size left at 0.
    if (req_output_size < ZB2_TOKEN_HDR_SIZE) return done(minor, ZBGSS_S_COMPLETE, LDAP_S_SUCCESS);
    const OM_uint32 major = zbat_generic_wrap_size_limit_f(ldapv3_INT_mapper_func, minor, ctx->pZbatSecCtx[qop_req],
                                                           conf_req, req_output_size, max_input_size);
    // Any error from the helper becomes ZBGSS_S_FAILURE. The minor status the helper set is kept.
    return ZBGSS_ERROR(major) ? ZBGSS_S_FAILURE : ZBGSS_S_COMPLETE;
}
