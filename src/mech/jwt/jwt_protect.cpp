// JWT's message protection: the shared procedure under the JWT rules (QOPs 0-3 whatever the
// capabilities, V3 headers and the ASN.1 wrap token always, the receive counter following
// the sender's numbers, a number already passed refused), with JWT's statuses.
#include "mech/jwt/jwt.h"

namespace {

// Adapts the JWT context to the shared protection procedure. Each entry point checks the context
// and buffers and empties the output. It then builds a ZbatProtection view of the context with
// protectionOf and passes it, with the status table here, to the matching zbat_protect call. The
// view points at the context's two sequence counters and its per-QOP protection contexts, so the
// shared code advances the numbers stored in the context itself. All five calls refuse to run
// until fProtReady is set, which the exchange does once keys exist. The table's entries are
// positional JWT minor codes, built once on first use, with JWT_E_UNEXPECTED_TOKEN filling two
// slots.
const ZbatProtectionStatuses& statuses() {
    static const ZbatProtectionStatuses s = {
        JWT_INT_mapper_func,
        JWT_minor(JWT_E_NOT_READY),
        JWT_minor(JWT_E_UNEXPECTED_TOKEN),
        JWT_minor(JWT_E_INVALID),
        JWT_minor(JWT_E_UNEXPECTED_TOKEN),
        JWT_minor(JWT_E_BAD_HEADER),
        JWT_minor(JWT_S_SUCCESS),
    };
    return s;
}

// A fresh view is built on each call: flags are copied, while the counters and protection contexts
// are shared by pointer.
ZbatProtection protectionOf(JwtSecCtxDescStruct* ctx) {
    ZbatProtection p{};
    p.peerCapabilities = ctx->peerCapabilities;
    p.ClientOrServer = ctx->ClientOrServer;
    p.fProtReady = ctx->fProtReady != 0;
    p.jwtRules = true;
    p.mySeqNum = &ctx->mySeqNum;
    p.peerSeqNum = &ctx->peerSeqNum;
    p.pZbatSecCtx = ctx->pZbatSecCtx;
    return p;
}

OM_uint32 done(OM_uint32* minor, OM_uint32 major, OM_uint32 number) {
    zbgss_set_minor(minor, JWT_minor(number));
    return major;
}

// Defaults to an inaccessible-read, no-context major; get_mic and the size limit pass an
// inaccessible-read failure instead.
OM_uint32 noContext(OM_uint32* minor, OM_uint32 major = ZBGSS_S_CALL_INACCESSIBLE_READ | ZBGSS_S_NO_CONTEXT) {
    return done(minor, major, JWT_E_BAD_CONTEXT);
}

}  // namespace

// Checks run in the order context, readiness, output, input, so an unready context fails before
// the output buffer is touched.
OM_uint32 JWT_wrap(OM_uint32* minor, zbgss_ctx_id_t context, int conf_req, OM_uint32 qop_req,
                   zbgss_buffer_t input, int* conf_state, zbgss_buffer_t output) {
    if (context == nullptr) return noContext(minor);
    auto* ctx = static_cast<JwtSecCtxDescStruct*>(context);
    if (ctx->fProtReady == 0) return done(minor, ZBGSS_S_FAILURE, JWT_E_NOT_READY);
    if (output == nullptr) return done(minor, ZBGSS_S_CALL_INACCESSIBLE_WRITE, JWT_E_UNEXPECTED_TOKEN);
    *output = {};
    if (input == nullptr) return done(minor, ZBGSS_S_CALL_INACCESSIBLE_READ, JWT_E_UNEXPECTED_TOKEN);
    ZbatProtection p = protectionOf(ctx);
    return zbat_protect_wrap(statuses(), minor, p, conf_req, qop_req, input, conf_state, output);
}

OM_uint32 JWT_unwrap(OM_uint32* minor, zbgss_ctx_id_t context, zbgss_buffer_t input, zbgss_buffer_t output,
                     int* conf_state, OM_uint32* qop_state) {
    // conf_state is cleared before any check, so it reads 0 on every failure.
    if (conf_state != nullptr) *conf_state = 0;
    if (context == nullptr) return noContext(minor);
    auto* ctx = static_cast<JwtSecCtxDescStruct*>(context);
    if (ctx->fProtReady == 0) return done(minor, ZBGSS_S_FAILURE, JWT_E_NOT_READY);
    if (output == nullptr) return done(minor, ZBGSS_S_CALL_INACCESSIBLE_WRITE, JWT_E_UNEXPECTED_TOKEN);
    *output = {};
    // An empty or valueless token is refused here, before the shared code runs.
    if (input == nullptr || input->length == 0 || input->value == nullptr) {
        return done(minor, ZBGSS_S_FAILURE, JWT_E_UNEXPECTED_TOKEN);
    }
    ZbatProtection p = protectionOf(ctx);
    return zbat_protect_unwrap(statuses(), minor, p, input, output, conf_state, qop_state);
}

OM_uint32 JWT_get_mic(OM_uint32* minor, zbgss_ctx_id_t context, OM_uint32 qop_req, zbgss_buffer_t message,
                      zbgss_buffer_t token) {
    if (context == nullptr) return noContext(minor, ZBGSS_S_CALL_INACCESSIBLE_READ | ZBGSS_S_FAILURE);
    auto* ctx = static_cast<JwtSecCtxDescStruct*>(context);
    if (ctx->fProtReady == 0) return done(minor, ZBGSS_S_FAILURE, JWT_E_NOT_READY);
    if (token == nullptr) return done(minor, ZBGSS_S_CALL_INACCESSIBLE_WRITE, JWT_E_MEMORY_ACCESS);
    *token = {};
    // A missing message fails only after the token output has been emptied.
    if (message == nullptr) return done(minor, ZBGSS_S_FAILURE, JWT_E_INVALID);
    ZbatProtection p = protectionOf(ctx);
    return zbat_protect_get_mic(statuses(), minor, p, qop_req, message, token);
}

OM_uint32 JWT_verify_mic(OM_uint32* minor, zbgss_ctx_id_t context, zbgss_buffer_t message, zbgss_buffer_t token,
                         OM_uint32* qop_state) {
    if (context == nullptr) return noContext(minor);
    auto* ctx = static_cast<JwtSecCtxDescStruct*>(context);
    if (ctx->fProtReady == 0) return done(minor, ZBGSS_S_FAILURE, JWT_E_NOT_READY);
    // Unlike wrap, there is no output to empty, but the message must be present.
    if (message == nullptr) return done(minor, ZBGSS_S_FAILURE, JWT_E_INVALID);
    ZbatProtection p = protectionOf(ctx);
    return zbat_protect_verify_mic(statuses(), minor, p, message, token, qop_state);
}

OM_uint32 JWT_wrap_size_limit(OM_uint32* minor, zbgss_ctx_id_t context, int conf_req, OM_uint32 qop_req,
                              OM_uint32 req_output_size, OM_uint32* max_input_size) {
    if (context == nullptr) return noContext(minor, ZBGSS_S_CALL_INACCESSIBLE_READ | ZBGSS_S_FAILURE);
    auto* ctx = static_cast<JwtSecCtxDescStruct*>(context);
    if (ctx->fProtReady == 0) return done(minor, ZBGSS_S_FAILURE, JWT_E_NOT_READY);
    if (max_input_size == nullptr) return done(minor, ZBGSS_S_CALL_INACCESSIBLE_WRITE, JWT_E_MEMORY_ACCESS);
    *max_input_size = 0;
    // An output size below the token header leaves the maximum input at 0 and still succeeds.
    if (req_output_size < ZB2_TOKEN_HDR_SIZE) return done(minor, ZBGSS_S_COMPLETE, JWT_S_SUCCESS);
    // Only QOPs 0 to 3 with a keyed protection context qualify. An error from the shared
    // calculation becomes a plain FAILURE, with its minor kept.
    if (qop_req > 3 || ctx->pZbatSecCtx[qop_req] == nullptr) return done(minor, ZBGSS_S_BAD_QOP, JWT_E_INVALID);
    const OM_uint32 major = zbat_generic_wrap_size_limit_f(JWT_INT_mapper_func, minor, ctx->pZbatSecCtx[qop_req],
                                                           conf_req, req_output_size, max_input_size);
    return ZBGSS_ERROR(major) ? ZBGSS_S_FAILURE : ZBGSS_S_COMPLETE;
}
