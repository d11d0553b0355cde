// The wrap, unwrap, get_mic and verify_mic procedure that the ZB2, LDAP and JWT mechanisms
// run on their contexts: readiness and QOP checks, the header for this side, the choice of
// form by the capabilities in force, the sender and sequence checks on receipt, and the two
// message counters.
#include <cstring>

#include "mech/zbat/zbat_internal.h"

namespace {

OM_uint32 done(OM_uint32* minor, OM_uint32 major, OM_uint32 status) {
    zbgss_set_minor(minor, status);
    return major;
}

bool v3Headers(const ZbatProtection& ctx) {
    return ctx.jwtRules || (ctx.peerCapabilities & ZBAT_CAP_V3_HEADERS) != 0;
}
bool newForm(const ZbatProtection& ctx) { return ctx.jwtRules || (ctx.peerCapabilities & ZBAT_CAP_NEW_WRAP) != 0; }

bool qopAllowed(const ZbatProtection& ctx, OM_uint32 qop) {
    const bool four = ctx.jwtRules || (ctx.peerCapabilities & ZBAT_CAP_FOUR_QOPS) != 0;
    return (four ? qop <= 3 : qop == 0) && ctx.pZbatSecCtx[qop] != nullptr;
}

// The header of a token this side sends; capabilities as the primitives are to read them.
Zb2TokenHdr sendHeader(const ZbatProtection& ctx, bool wrap, bool conf, OM_uint32 qop) {
    Zb2TokenHdr header{};
    const uint8_t flags = conf ? ZBAT_FLAG_CONF : 0;
    if (v3Headers(ctx)) {
        ZB2_INT_BuildTokenHdr(3, wrap ? ZB2_MSG_WRAP : ZB2_MSG_MIC, 0, ctx.ClientOrServer, ZBAT_CAP_V3_HEADERS, flags,
                              qop, 0, *ctx.mySeqNum, &header);
    } else {
        ZB2_INT_BuildTokenHdr(1, wrap ? ZB2_MSG_LEGACY_WRAP : ZB2_MSG_LEGACY_MIC, 2, ctx.ClientOrServer, 0, flags, 0,
                              0, 0, &header);
    }
    return header;
}

// A token whose sender mark names this side is one of ours sent back.
bool reflected(const ZbatProtection& ctx, const Zb2TokenHdr& header) {
    return ZB2_INT_FromAcceptor(&header) == (ctx.ClientOrServer != 0);
}

// The sequence check and the receive counter after a token verified.
OM_uint32 afterVerified(ZbatProtection& ctx, const Zb2TokenHdr& header) {
    if (ctx.jwtRules) {
        *ctx.peerSeqNum = ZB2_INT_GetSequenceNumber(&header) + 1;
        return 0;
    }
    OM_uint32 bits = 0;
    if ((ctx.peerCapabilities & ZBAT_CAP_V3_HEADERS) != 0) {
        bits = ZB2_INT_CheckTokenSequence(*ctx.peerSeqNum, ZB2_INT_GetSequenceNumber(&header), ctx.fReplay,
                                          ctx.fSequence);
    }
    ++*ctx.peerSeqNum;
    return bits;
}

// Under the JWT rules the receive counter follows the sender's numbers instead of checking
// them against its own; a number below it is one already accepted (or older), so a replayed
// token is refused before it is opened.
bool replayed(const ZbatProtection& ctx, const Zb2TokenHdr& header) {
    return ctx.jwtRules && ZB2_INT_GetSequenceNumber(&header) < *ctx.peerSeqNum;
}

// Takes the trailing header of a legacy or integrity token and checks it.
bool trailingHeader(const zbgss_buffer_desc* token, Zb2TokenHdr* header) {
    if (token->length < ZB2_TOKEN_HDR_SIZE) return false;
    const auto* bytes = static_cast<const uint8_t*>(token->value);
    if (ZB2_INT_ExtractHeader_f(bytes + token->length - ZB2_TOKEN_HDR_SIZE, ZB2_TOKEN_HDR_SIZE, header) !=
        ZBAT_INT_SUCCESS) {
        return false;
    }
    // The V1 forms without capability 0x01 leave the header outside the digest, so its
    // bytes that carry nothing must be exactly what a sender writes: a flag byte of 0 or
    // 0x04 and three reserved zeros.
    const uint8_t* h = header->bytes;
    return h[0] != 1 || ((h[12] & ~ZBAT_FLAG_CONF) == 0 && h[13] == 0 && h[14] == 0 && h[15] == 0);
}

}  // namespace

OM_uint32 zbat_protect_wrap(const ZbatProtectionStatuses& s, OM_uint32* minor, ZbatProtection& ctx, int conf_req,
                            OM_uint32 qop_req, const zbgss_buffer_desc* input, int* conf_state,
                            zbgss_buffer_desc* output) {
    if (!ctx.fProtReady) return done(minor, ZBGSS_S_FAILURE, s.notReady);
    if (output == nullptr) return done(minor, ZBGSS_S_CALL_INACCESSIBLE_WRITE, s.noOutput);
    *output = {};
    if (input == nullptr) return done(minor, ZBGSS_S_CALL_INACCESSIBLE_READ, s.invalid);
    if (input->length == 0 || input->value == nullptr) return done(minor, ZBGSS_S_FAILURE, s.emptyInput);
    if (!qopAllowed(ctx, qop_req)) return done(minor, ZBGSS_S_BAD_QOP, s.invalid);
    const bool conf = conf_req != 0;
    Zb2TokenHdr header = sendHeader(ctx, true, conf, qop_req);
    ZbatSecCtxDescStruct* protection = ctx.pZbatSecCtx[qop_req];
    const OM_uint32 major = newForm(ctx)
                                ? zbat_INT_NewWrapToken(s.mapper, minor, protection, input, &header, output)
                                : zbat_generic_wrap_f(s.mapper, minor, protection, input, &header, output);
    if (ZBGSS_ERROR(major)) return ZBGSS_S_FAILURE;
    ++*ctx.mySeqNum;
    if (conf_state != nullptr) *conf_state = conf ? 1 : 0;
    return done(minor, ZBGSS_S_COMPLETE, s.success);
}

OM_uint32 zbat_protect_unwrap(const ZbatProtectionStatuses& s, OM_uint32* minor, ZbatProtection& ctx,
                              const zbgss_buffer_desc* input, zbgss_buffer_desc* output, int* conf_state,
                              OM_uint32* qop_state) {
    if (conf_state != nullptr) *conf_state = 0;
    if (!ctx.fProtReady) return done(minor, ZBGSS_S_FAILURE, s.notReady);
    if (output == nullptr) return done(minor, ZBGSS_S_CALL_INACCESSIBLE_WRITE, s.noOutput);
    *output = {};
    if (input == nullptr || input->length == 0 || input->value == nullptr) {
        return done(minor, ZBGSS_S_FAILURE, s.invalid);
    }
    Zb2TokenHdr header{};
    ZbatWrapTokenView view{};
    if (newForm(ctx)) {
        OM_uint32 coder = 0;
        if (ZBGSS_ERROR(Zbat_ASN1_DecodeWrapTokenView(&coder, input, &view))) {
            return done(minor, ZBGSS_S_FAILURE, s.badHeader);
        }
        header = view.header;
    } else if (!trailingHeader(input, &header)) {
        return done(minor, ZBGSS_S_FAILURE, s.badHeader);
    }
    if (reflected(ctx, header)) return done(minor, ZBGSS_S_FAILURE, s.badHeader);
    if (replayed(ctx, header)) return done(minor, ZBGSS_S_FAILURE | ZBGSS_S_DUPLICATE_TOKEN, s.badHeader);
    const OM_uint32 qop = ZB2_INT_GetQOP(&header);
    if (qop_state != nullptr) *qop_state = qop;
    if (!qopAllowed(ctx, qop)) return done(minor, ZBGSS_S_BAD_QOP, s.invalid);
    ZbatSecCtxDescStruct* protection = ctx.pZbatSecCtx[qop];
    const OM_uint32 major = newForm(ctx) ? zbat_INT_NewUnwrapView(s.mapper, minor, protection, view, output)
                                         : zbat_generic_unwrap_f(s.mapper, minor, protection, input, &header, output);
    if (ZBGSS_ERROR(major)) return ZBGSS_S_FAILURE;
    const OM_uint32 bits = afterVerified(ctx, header);
    if (conf_state != nullptr) *conf_state = (ZB2_INT_GetFlags(&header) & ZBAT_FLAG_CONF) != 0 ? 1 : 0;
    return done(minor, bits, s.success);
}

OM_uint32 zbat_protect_get_mic(const ZbatProtectionStatuses& s, OM_uint32* minor, ZbatProtection& ctx,
                               OM_uint32 qop_req, const zbgss_buffer_desc* message, zbgss_buffer_desc* token) {
    if (!ctx.fProtReady) return done(minor, ZBGSS_S_FAILURE, s.notReady);
    if (token == nullptr) return done(minor, ZBGSS_S_CALL_INACCESSIBLE_WRITE, s.noOutput);
    *token = {};
    if (message == nullptr) return done(minor, ZBGSS_S_FAILURE, s.invalid);
    if (message->length == 0 || message->value == nullptr) return done(minor, ZBGSS_S_FAILURE, s.emptyInput);
    if (!qopAllowed(ctx, qop_req)) return done(minor, ZBGSS_S_BAD_QOP, s.invalid);
    Zb2TokenHdr header = sendHeader(ctx, false, false, qop_req);
    if (ZBGSS_ERROR(zbat_generic_getmic_f(s.mapper, minor, ctx.pZbatSecCtx[qop_req], message, &header, token))) {
        return ZBGSS_S_FAILURE;
    }
    ++*ctx.mySeqNum;
    return done(minor, ZBGSS_S_COMPLETE, s.success);
}

OM_uint32 zbat_protect_verify_mic(const ZbatProtectionStatuses& s, OM_uint32* minor, ZbatProtection& ctx,
                                  const zbgss_buffer_desc* message, const zbgss_buffer_desc* token,
                                  OM_uint32* qop_state) {
    if (!ctx.fProtReady) return done(minor, ZBGSS_S_FAILURE, s.notReady);
    if (message == nullptr) return done(minor, ZBGSS_S_FAILURE, s.invalid);
    Zb2TokenHdr header{};
    if (token == nullptr || token->value == nullptr || !trailingHeader(token, &header) || reflected(ctx, header)) {
        return done(minor, ZBGSS_S_DEFECTIVE_TOKEN, s.badHeader);
    }
    if (replayed(ctx, header)) return done(minor, ZBGSS_S_DEFECTIVE_TOKEN | ZBGSS_S_DUPLICATE_TOKEN, s.badHeader);
    const OM_uint32 qop = ZB2_INT_GetQOP(&header);
    if (qop_state != nullptr) *qop_state = qop;
    if (!qopAllowed(ctx, qop)) return done(minor, ZBGSS_S_BAD_QOP, s.invalid);
    const OM_uint32 major = zbat_generic_verifymic_f(s.mapper, minor, ctx.pZbatSecCtx[qop], message, token, &header);
    if (ZBGSS_ERROR(major)) return major;
    return done(minor, afterVerified(ctx, header), s.success);
}
