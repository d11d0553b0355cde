// ZB2's message protection: the shared wrap/unwrap/get_mic/verify_mic procedure run on the
// context's protection contexts, with ZB2's statuses.
#include "mech/zb2/zb2.h"

namespace {

// Built once on first call, as a function-local static. Its values fill the ZbatProtectionStatuses
// fields in declaration order: mapper, notReady, noOutput, invalid, emptyInput, badHeader,
// success. Each minor number is already passed through ZB2_minor, so the shared procedure reports
// them without mapping them again.
const ZbatProtectionStatuses& statuses() {
    static const ZbatProtectionStatuses s = {
        ZB2_INT_mapper_func,
        ZB2_minor(ZB2_E_NOT_READY),
        ZB2_minor(ZB2_E_MEMORY_ACCESS),
        ZB2_minor(ZB2_E_INVALID),
        ZB2_minor(ZB2_E_UNEXPECTED_TOKEN),
        ZB2_minor(ZB2_E_BAD_HEADER),
        ZB2_minor(ZB2_S_SUCCESS),
    };
    return s;
}

// Copies the context's flags by value on each call. The sequence numbers are passed by pointer, so
// counters the shared procedure advances are written back into the ZB2 context and carry over to
// the next call.
ZbatProtection protectionOf(Zb2SecCtxDescStruct* ctx) {
    ZbatProtection p{};
    p.peerCapabilities = ctx->peerCapabilities;
    p.ClientOrServer = ctx->ClientOrServer;
    p.fProtReady = ctx->fProtReady != 0;
    // False keeps the non-JWT behaviour described on the field. The QOP range and the header and
    // wrap forms are not forced, and the sequence check is not skipped.
    p.jwtRules = false;
    p.fReplay = ctx->fReplay;
    p.fSequence = ctx->fSequence;
    p.mySeqNum = &ctx->mySeqNum;
    p.peerSeqNum = &ctx->peerSeqNum;
    p.pZbatSecCtx = ctx->pZbatSecCtx;
    return p;
}

// Sets the minor to bad-context and returns a calling error (inaccessible read) combined with the
// no-context routine error.
OM_uint32 noContext(OM_uint32* minor) {
    zbgss_set_minor(minor, ZB2_minor(ZB2_E_BAD_CONTEXT));
    return ZBGSS_S_CALL_INACCESSIBLE_READ | ZBGSS_S_NO_CONTEXT;
}

}  // namespace

OM_uint32 ZB2_wrap(OM_uint32* minor, zbgss_ctx_id_t context, int conf_req, OM_uint32 qop_req,
                   zbgss_buffer_t input, int* conf_state, zbgss_buffer_t output) {
    // A null context is rejected before the cast, because every field read in protectionOf would
    // dereference it.
    if (context == nullptr) return noContext(minor);
    ZbatProtection p = protectionOf(static_cast<Zb2SecCtxDescStruct*>(context));
    return zbat_protect_wrap(statuses(), minor, p, conf_req, qop_req, input, conf_state, output);
}

OM_uint32 ZB2_unwrap(OM_uint32* minor, zbgss_ctx_id_t context, zbgss_buffer_t input, zbgss_buffer_t output,
                     int* conf_state, OM_uint32* qop_state) {
    // Cleared before the context check, so even a null-context failure leaves the caller's
    // conf_state at 0.
    if (conf_state != nullptr) *conf_state = 0;
    if (context == nullptr) return noContext(minor);
    ZbatProtection p = protectionOf(static_cast<Zb2SecCtxDescStruct*>(context));
    return zbat_protect_unwrap(statuses(), minor, p, input, output, conf_state, qop_state);
}

OM_uint32 ZB2_get_mic(OM_uint32* minor, zbgss_ctx_id_t context, OM_uint32 qop_req, zbgss_buffer_t message,
                      zbgss_buffer_t token) {
    if (context == nullptr) return noContext(minor);
    ZbatProtection p = protectionOf(static_cast<Zb2SecCtxDescStruct*>(context));
    return zbat_protect_get_mic(statuses(), minor, p, qop_req, message, token);
}

OM_uint32 ZB2_verify_mic(OM_uint32* minor, zbgss_ctx_id_t context, zbgss_buffer_t message, zbgss_buffer_t token,
                         OM_uint32* qop_state) {
    if (context == nullptr) return noContext(minor);
    ZbatProtection p = protectionOf(static_cast<Zb2SecCtxDescStruct*>(context));
    return zbat_protect_verify_mic(statuses(), minor, p, message, token, qop_state);
}

OM_uint32 ZB2_wrap_size_limit(OM_uint32* minor, zbgss_ctx_id_t context, int conf_req, OM_uint32 qop_req,
                              OM_uint32 req_output_size, OM_uint32* max_input_size) {
    if (context == nullptr) return noContext(minor);
    auto* ctx = static_cast<Zb2SecCtxDescStruct*>(context);
    if (ctx->fProtReady == 0) {
        zbgss_set_minor(minor, ZB2_minor(ZB2_E_NOT_READY));
        return ZBGSS_S_FAILURE;
    }
    if (max_input_size == nullptr) {
        zbgss_set_minor(minor, ZB2_minor(ZB2_E_MEMORY_ACCESS));
        return ZBGSS_S_CALL_INACCESSIBLE_WRITE;
    }
    *max_input_size = 0;
    // Peer capability 0x04 allows QOPs 0-3; without it only QOP 0 is valid. The range test runs
    // first, and `||` short-circuits, so the slot array is never indexed past slot 3. For example,
    // with the capability and qop_req 2, the call still fails when slot 2 holds no context.
    const bool four = (ctx->peerCapabilities & ZBAT_CAP_FOUR_QOPS) != 0;
    if ((four ? qop_req > 3 : qop_req != 0) || ctx->pZbatSecCtx[qop_req] == nullptr) {
        zbgss_set_minor(minor, ZB2_minor(ZB2_E_INVALID));
        return ZBGSS_S_BAD_QOP;
    }
    // An output smaller than the 16-byte header cannot hold any message. For example,
    // req_output_size 10 completes with max_input_size left at 0.
    if (req_output_size < ZB2_TOKEN_HDR_SIZE) {
        zbgss_set_minor(minor, ZB2_minor(ZB2_S_SUCCESS));
        return ZBGSS_S_COMPLETE;
    }
    // Any error major from the helper becomes FAILURE, and anything else becomes COMPLETE. The
    // minor comes from ZB2_INT_mapper.
    const OM_uint32 major = zbat_generic_wrap_size_limit_f(ZB2_INT_mapper, minor, ctx->pZbatSecCtx[qop_req],
                                                           conf_req, req_output_size, max_input_size);
    return ZBGSS_ERROR(major) ? ZBGSS_S_FAILURE : ZBGSS_S_COMPLETE;
}
