// The LDAP initiator's token exchange: token 1 (cipher-suite offer) -> token 2 (group,
// public key, QOP parcel) -> token 3 (public key, with the wrapped logon data in the
// single-message form) -> [any acceptor token -> token 4 (wrapped logon data)] -> token 5
// (user properties). Every length the acceptor declares is checked against its token
// before it is used; the logon data is decrypted from the credential only for the moment it
// is wrapped.
#include <cstring>
#include <vector>

#include "mech/ldap/ldap.h"
#include "zbgss/gssp_helpers.h"
#include "zbgss/qop_negotiation.h"

namespace {

// The message type of token 3 in its public-key-only form (and in the V1 single form).
constexpr uint8_t kMsgPublicKey = 2;

// The capabilities token 1 offers. The acceptor's answer comes back in token 2's header and is
// read into peerCapabilities in sendKeys. That answer then decides the header version, whether
// there are four QOPs, whether the single-message form is used and which wrap form applies.
constexpr uint32_t kOfferedCapabilities =
    ZBAT_CAP_V3_HEADERS | ZBAT_CAP_FOUR_QOPS | ZBAT_CAP_LDAP_ONE_MESSAGE | ZBAT_CAP_NEW_WRAP;

// Sets the minor status to the LDAP-mapped number and returns the major status unchanged, so each
// failure path can be a single return expression.
OM_uint32 done(OM_uint32* minor, OM_uint32 major, OM_uint32 number) {
    zbgss_set_minor(minor, LDAP_minor(number));
    return major;
}

// Passes a status from another layer (algorithm or library) through as the minor status as is,
// without the LDAP_minor mapping that done applies.
OM_uint32 passOn(OM_uint32* minor, OM_uint32 major, OM_uint32 status) {
    zbgss_set_minor(minor, status);
    return major;
}

// If the library cannot report its version, the result is the zero-initialised descriptor rather
// than whatever the failed call left in it.
zbgss_version_desc libraryVersion() {
    zbgss_version_desc version{};
    if (ZBGSS_ERROR(gssp_inquire_version(nullptr, &version))) version = {};
    return version;
}

// A byte buffer from the shared allocator, wiped when it goes unless handed to the caller.
struct TokenBuffer {
    // Owned until handTo; the destructor frees it with the wiping free.
    uint8_t* data = nullptr;
    size_t size = 0;
    TokenBuffer() = default;
    // Copying is deleted because two copies would free the same block twice.
    TokenBuffer(const TokenBuffer&) = delete;
    TokenBuffer& operator=(const TokenBuffer&) = delete;
    ~TokenBuffer() {
        if (data != nullptr) zbgss_secure_free(data, size);
    }
    bool allocate(size_t n) {
        // At least one byte is requested, so a zero-length token still gets a pointer from the
        // allocator. size keeps the requested n, so it stays 0 in that case.
        data = static_cast<uint8_t*>(zbgss_alloc(n == 0 ? 1 : n));
        size = data != nullptr ? n : 0;
        return data != nullptr;
    }
    // After this the caller owns the bytes. Clearing data stops the destructor from freeing them.
    void handTo(zbgss_buffer_desc* out) {
        out->value = data;
        out->length = size;
        data = nullptr;
    }
};

// A library buffer released with the clearing release when it goes.
struct SecretBuffer {
    zbgss_buffer_desc buffer{};
    SecretBuffer() = default;
    SecretBuffer(const SecretBuffer&) = delete;
    SecretBuffer& operator=(const SecretBuffer&) = delete;
    // Runs on every return path of the owning function, so decrypted logon data does not outlive
    // the step that uses it.
    ~SecretBuffer() { gssp_release_secure_buffer(nullptr, &buffer); }
};

uint8_t flagOf(const LdapSecCtx_int_t* ctx) { return ctx->fDeleg ? ZBAT_FLAG_DELEGATE : 0; }
// V3 headers decide two things: whether tokens carry header version 3 rather than 1, and whether
// sequence numbers start at 1 after the key step.
bool keyed(const LdapSecCtx_int_t* ctx) { return (ctx->peerCapabilities & ZBAT_CAP_V3_HEADERS) != 0; }

LdapSecCtx_int_t* newContext(OM_uint32 req_flags) {
    auto* ctx = static_cast<LdapSecCtx_int_t*>(zbgss_alloc(sizeof(LdapSecCtx_int_t)));
    if (ctx == nullptr) return nullptr;
    ctx->fCompletionStatus = ldap::CTX_NEW;
    ctx->HostMethodVersion = libraryVersion();
    ctx->pMechOid = LDAP_OID;
    ctx->fConf = 1;
    ctx->fInteg = 1;
    // Delegation is requested only when configuration allows it and the caller's req_flags has bit
    // 0 set, with 255 treated as asking for everything. For example, req_flags 2 gives no
    // delegation, while 255 or 3 gives delegation if it is configured.
    ctx->fDeleg = ldapv3_fDelegateCredentials != 0 && (req_flags == 255 || (req_flags & 1) != 0) ? 1 : 0;
    ctx->fReplay = ldapv3_fReplayDetection != 0 ? 1 : 0;
    ctx->fSequence = ldapv3_fOutOfSequenceDetection != 0 ? 1 : 0;
    return ctx;
}

// Forgets what a failed earlier attempt at the key step left behind.
void forgetPartialStep(LdapSecCtx_int_t* ctx) {
    // Each of the QOP_COUNT slots may hold a protection context and an algorithm context from
    // ldapv3_INT_setalgctx. Both are dropped so the retried step can fill the slots again.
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
        ctx->pAlgDHCtx = nullptr;
    }
    // The names are released so the duplicates sendKeys makes do not overwrite, and leak, the ones
    // from a failed attempt.
    gssp_release_name(nullptr, &ctx->pSrcName);
    gssp_release_name(nullptr, &ctx->pTargetName);
    zbgss_free(ctx->pAlgQopEx);
    ctx->pAlgQopEx = nullptr;
    ctx->algQopCount = 0;
    ctx->pLegacyAlgQop = nullptr;
    // Resetting these keeps the returned flags and the sequence numbers from describing keys that
    // no longer exist.
    ctx->fProtReady = 0;
    ctx->mySeqNum = 0;
    ctx->peerSeqNum = 0;
}

// The Diffie-Hellman context for the acceptor's group and this side's key pair.
OM_uint32 setDhContext(OM_uint32* minor, LdapSecCtx_int_t* ctx, const uint8_t* p, size_t pLength, const uint8_t* g,
                       size_t gLength) {
    uint32_t status = 0;
    // The group size in bits comes from p's byte length. For example, a 256-byte p gives a
    // 2048-bit group.
    ctx->pAlgDHCtx = AlgDH_Allocate(static_cast<uint32_t>(pLength * 8), &status);
    if (ctx->pAlgDHCtx == nullptr) return passOn(minor, ZBGSS_S_FAILURE, status);
    // The generator is left-padded with zeros to p's length, so a 1-byte g with a 256-byte p
    // becomes 255 zero bytes followed by g. sendKeys has already checked that gLength is at most
    // pLength, so the offset cannot go negative.
    std::vector<uint8_t> generator(pLength, 0);
    std::memcpy(generator.data() + (pLength - gLength), g, gLength);
    if (AlgDH_SetDHKey(ctx->pAlgDHCtx, ALG_DH_P, p, static_cast<uint32_t>(pLength), &status) == 0 ||
        AlgDH_SetDHKey(ctx->pAlgDHCtx, ALG_DH_G, generator.data(), static_cast<uint32_t>(pLength), &status) == 0 ||
        AlgDH_GenerateKey(ctx->pAlgDHCtx, &status) == 0) {
        return passOn(minor, ZBGSS_S_FAILURE, status);
    }
    // publicKey, ldapv3_INT_setalgctx and the size of token 3 all rely on this being p's byte
    // length.
    ctx->cbPKeySize = static_cast<uint32_t>(pLength);
    return ZBGSS_S_COMPLETE;
}

bool isAead(const AlgQOP& qop) { return qop.iMode == ALG_MODE_GCM || qop.iMode == ALG_MODE_CCM; }

// Whether the QOPs in force can serve the protection forms the capabilities choose: the new
// form needs V3 headers and the HMAC keys of the four QOPs, the older forms have no place
// for an authentication tag.
bool workable(const LdapSecCtx_int_t* ctx) {
    // The checks go in order: a new-wrap peer needs only the two capabilities, a four-QOP peer
    // needs every negotiated QOP to be non-AEAD, and otherwise the legacy QOP alone is checked.
    const uint32_t caps = ctx->peerCapabilities;
    if ((caps & ZBAT_CAP_NEW_WRAP) != 0) {
        return (caps & ZBAT_CAP_V3_HEADERS) != 0 && (caps & ZBAT_CAP_FOUR_QOPS) != 0;
    }
    if ((caps & ZBAT_CAP_FOUR_QOPS) != 0) {
        for (uint32_t i = 0; i < ctx->algQopCount; ++i) {
            if (isAead(ctx->pAlgQopEx[i].legacyQOP)) return false;
        }
        return true;
    }
    // pLegacyAlgQop is set by sendKeys whenever FOUR_QOPS is absent, which is the only way this
    // line is reached.
    return !isAead(*ctx->pLegacyAlgQop);
}

OM_uint32 publicKey(OM_uint32* minor, LdapSecCtx_int_t* ctx, uint8_t* out) {
    uint32_t length = ctx->cbPKeySize;
    uint32_t status = 0;
    // The key must fill exactly cbPKeySize bytes. A shorter key is treated as a failure rather
    // than padded, because token 3 sets aside exactly p bytes for it.
    if (AlgDH_GetDHKey(ctx->pAlgDHCtx, ALG_DH_PUBLIC, out, &length, &status) == 0 || length != ctx->cbPKeySize) {
        return passOn(minor, ZBGSS_S_FAILURE, status);
    }
    return ZBGSS_S_COMPLETE;
}

// The credential's logon data wrapped with confidentiality under QOP 0.
OM_uint32 wrapLogonData(OM_uint32* minor, LdapSecCtx_int_t* ctx, const zbgss_cred_id_int_desc* cred,
                        bool innerToken, zbgss_buffer_desc* wrapped) {
    // The decrypted logon data lives in this holder, so it is cleared on every return, including
    // the early ones.
    SecretBuffer logon;
    OM_uint32 major = ldapv3_INT_getthename(minor, cred, &logon.buffer);
    if (ZBGSS_ERROR(major)) return major;
    // In the single-message form, the logon data itself is wrapped and goes into token 3.
    if (!innerToken) return ldapv3_wrap(minor, ctx, 1, 0, &logon.buffer, nullptr, wrapped);
    // The inner token of the two-message form: a header, the logon data and one zero byte.
    const size_t L = logon.buffer.length;
    TokenBuffer inner;
    // Allocates header size plus L plus one byte. For example, 20 bytes of logon data need the
    // header plus 21.
    if (!inner.allocate(ZB2_TOKEN_HDR_SIZE + L + 1)) return done(minor, ZBGSS_S_FAILURE, LDAP_E_NO_MEMORY);
    Zb2TokenHdr header{};
    // The header's message length, L + 1, counts the logon data and the trailing byte but not the
    // header itself.
    ZB2_INT_BuildTokenHdr(keyed(ctx) ? 3 : 1, ZB2_MSG_LOGON_DATA, 2, 0, 0, flagOf(ctx), 0,
                          static_cast<uint32_t>(L + 1), 0, &header);
    std::memcpy(inner.data, header.bytes, ZB2_TOKEN_HDR_SIZE);
    if (L != 0) std::memcpy(inner.data + ZB2_TOKEN_HDR_SIZE, logon.buffer.value, L);
    zbgss_buffer_desc message{inner.size, inner.data};
    // The wrapped result belongs to the caller. The inner buffer is wiped and freed when this
    // returns.
    return ldapv3_wrap(minor, ctx, 1, 0, &message, nullptr, wrapped);
}

// Reads token 2, agrees the keys and answers with token 3.
OM_uint32 sendKeys(OM_uint32* minor, LdapSecCtx_int_t* ctx, const zbgss_cred_id_int_desc* cred,
                   const zbgss_name_desc* target, const zbgss_buffer_desc* input, const Zb2TokenHdr& header,
                   zbgss_buffer_desc* output) {
    // Clearing first means that calling again after a failed token 2 starts from an empty key
    // step.
    forgetPartialStep(ctx);
    const auto* t = static_cast<const uint8_t*>(input->value);
    const size_t length = input->length;
    ctx->peerCapabilities = ZB2_INT_GetCapabilities(&header);
    // The token must at least hold the header and the init block before the block is read.
    if (length < ZBAT_HANDSHAKE_PREFIX) return done(minor, ZBGSS_S_FAILURE, LDAP_E_BUFFER_LENGTHS);
    ZbatInitMsg block{};
    zbat_read_initmsg(t + ZB2_TOKEN_HDR_SIZE, &block);
    const bool fourQops = (ctx->peerCapabilities & ZBAT_CAP_FOUR_QOPS) != 0;
    // The 64-bit widening lets the sum below not wrap, even when each declared 32-bit length is
    // near its maximum.
    const uint64_t p = block.cbPKeyLength;
    const uint64_t g = block.cbGKeyLength;
    const uint64_t k = block.cbPublicKey;
    const uint64_t q = fourQops ? block.cbParcelLength : 0;
    // The public key is a whole group element, and every declared part lies in the token.
    if (p == 0 || g == 0 || g > p || k != p || ZBAT_HANDSHAKE_PREFIX + p + g + k + q > length) {
        return done(minor, ZBGSS_S_FAILURE, LDAP_E_BUFFER_LENGTHS);
    }
    // The layout after the prefix is p's bytes, then g's, then the acceptor's public key, then the
    // QOP parcel (present only with four QOPs).
    const uint8_t* P = t + ZBAT_HANDSHAKE_PREFIX;
    const uint8_t* G = P + p;
    const uint8_t* K = G + g;
    const uint8_t* parcel = K + k;

    OM_uint32 major = ZBGSS_S_COMPLETE;
    // Copies of the credential's and the target's names are kept for ldapv3_inquire_context.
    if (cred->PrincipalName != nullptr) major = gssp_duplicate_name(minor, cred->PrincipalName, &ctx->pSrcName);
    if (!ZBGSS_ERROR(major) && target != nullptr) major = gssp_duplicate_name(minor, target, &ctx->pTargetName);
    if (ZBGSS_ERROR(major)) return major;
    ctx->PeerMethodVersion = block.MethodVersion;
    major = setDhContext(minor, ctx, P, p, G, g);
    if (ZBGSS_ERROR(major)) return major;
    if (fourQops) {
        gssp_qop_parcel qopParcel{static_cast<uint32_t>(q), const_cast<uint8_t*>(parcel)};
        uint32_t count = 0;
        // The parcel must yield exactly QOP_COUNT QOPs. On failure, ldapv3_init_sec_context frees
        // whatever list this left.
        major = gssp_inquire_qops(minor, &qopParcel, &count, &ctx->pAlgQopEx);
        if (ZBGSS_ERROR(major) || ctx->pAlgQopEx == nullptr || count != ldap::QOP_COUNT) {
            return done(minor, ZBGSS_S_FAILURE, LDAP_E_QOP_COUNT);
        }
        ctx->algQopCount = count;
    } else {
        // This points at the static legacy QOP, which the context does not own, so it is only ever
        // reset and never freed.
        ctx->pLegacyAlgQop = &ldapv3_algqop;
    }
    // The check runs before the shared secret is computed, so an unusable QOP set costs no key
    // agreement.
    if (!workable(ctx)) return done(minor, ZBGSS_S_FAILURE, LDAP_E_NOT_SUPPORTED);
    uint32_t status = 0;
    if (AlgDH_ComputeKey(ctx->pAlgDHCtx, K, static_cast<uint32_t>(k), &status) == 0) {
        return passOn(minor, ZBGSS_S_FAILURE, status);
    }
    // Without V3 headers, both counters stay at the 0 that forgetPartialStep left.
    if (keyed(ctx)) {
        ctx->mySeqNum = 1;
        ctx->peerSeqNum = 1;
    }
    // Slices the shared secret into each QOP's cipher, HMAC and header-digest keys.
    major = ldapv3_INT_setalgctx(minor, ctx);
    if (ZBGSS_ERROR(major)) return major;
    // This is set only once the protection contexts exist, so the wrap below and the returned
    // flags see ready keys.
    ctx->fProtReady = 1;

    const bool single = (ctx->peerCapabilities & ZBAT_CAP_LDAP_ONE_MESSAGE) != 0;
    zbgss_buffer_desc wrapped{};
    if (single) {
        major = wrapLogonData(minor, ctx, cred, false, &wrapped);
        if (ZBGSS_ERROR(major)) return major;
    }
    // The single-message form repeats an init block after the header to declare the key and
    // wrapped sizes. The two-message form sends only the header and the key.
    const size_t prefix = single ? ZBAT_HANDSHAKE_PREFIX : ZB2_TOKEN_HDR_SIZE;
    TokenBuffer token;
    // For example, in the two-message form with p = 256 the token is the header plus 256 bytes.
    if (!token.allocate(prefix + p + wrapped.length)) {
        gssp_release_buffer(nullptr, &wrapped);
        return done(minor, ZBGSS_S_FAILURE, LDAP_E_NO_MEMORY);
    }
    Zb2TokenHdr out{};
    const uint8_t version = keyed(ctx) ? 3 : 1;
    // Only a single-message token with V3 headers uses the logon-data message type. All other
    // cases send the public-key type.
    const uint8_t msgType = single && keyed(ctx) ? ZB2_MSG_LOGON_DATA : kMsgPublicKey;
    ZB2_INT_BuildTokenHdr(version, msgType, 2, 0, 0, flagOf(ctx), 0,
                          static_cast<uint32_t>(token.size - ZB2_TOKEN_HDR_SIZE), 0, &out);
    std::memcpy(token.data, out.bytes, ZB2_TOKEN_HDR_SIZE);
    if (single) {
        ZbatInitMsg mine{};
        mine.MethodVersion = ctx->HostMethodVersion;
        mine.cbPublicKey = static_cast<uint32_t>(p);
        mine.cbEncryptedLogdata = static_cast<uint32_t>(wrapped.length);
        zbat_write_initmsg(mine, token.data + ZB2_TOKEN_HDR_SIZE);
    }
    major = publicKey(minor, ctx, token.data + prefix);
    // The wrapped logon data follows the key directly. Its length is non-zero only in the
    // single-message form.
    if (!ZBGSS_ERROR(major) && wrapped.length != 0) std::memcpy(token.data + prefix + p, wrapped.value, wrapped.length);
    gssp_release_buffer(nullptr, &wrapped);
    if (ZBGSS_ERROR(major)) return major;
    token.handTo(output);
    // In the single-message form the logon data has already been sent, so token 5 comes next.
    // Otherwise the next call sends token 4.
    ctx->fCompletionStatus = single ? ldap::CTX_USER_PROPERTIES : ldap::CTX_BINDABLE;
    return done(minor, ZBGSS_S_CONTINUE_NEEDED, LDAP_S_SUCCESS);
}

// Token 1: the V1 header with capabilities 0x1D, the block and the cipher-suite offer.
OM_uint32 sendOffer(OM_uint32* minor, LdapSecCtx_int_t* ctx, zbgss_buffer_desc* output) {
    gssp_cipher_suites suites{};
    const OM_uint32 major = gssp_get_cipher_suites(minor, &suites);
    if (ZBGSS_ERROR(major)) return major;
    const size_t n = suites.length;
    TokenBuffer token;
    // The token is the header, the init block and n bytes of cipher suites.
    if (!token.allocate(ZBAT_HANDSHAKE_PREFIX + n)) {
        // The suite list is freed on this early return as well as after it is copied.
        zbgss_free(suites.ciphersuites);
        return done(minor, ZBGSS_S_FAILURE, LDAP_E_NO_MEMORY);
    }
    Zb2TokenHdr header{};
    // The message length counts the init block and the suites, not the header.
    ZB2_INT_BuildTokenHdr(1, ZB2_MSG_INITIATOR, 1, 0, kOfferedCapabilities, flagOf(ctx), 0,
                          static_cast<uint32_t>(ZBAT_INITMSG_SIZE + n), 0, &header);
    std::memcpy(token.data, header.bytes, ZB2_TOKEN_HDR_SIZE);
    ZbatInitMsg block{};
    block.MethodVersion = ctx->HostMethodVersion;
    // In token 1 the parcel length field carries the size of the suite offer.
    block.cbParcelLength = static_cast<uint32_t>(n);
    zbat_write_initmsg(block, token.data + ZB2_TOKEN_HDR_SIZE);
    if (n != 0) std::memcpy(token.data + ZBAT_HANDSHAKE_PREFIX, suites.ciphersuites, n);
    zbgss_free(suites.ciphersuites);
    token.handTo(output);
    ctx->fCompletionStatus = ldap::CTX_SEND_KEYS;
    return done(minor, ZBGSS_S_CONTINUE_NEEDED, LDAP_S_SUCCESS);
}

// Token 5: the header's length gives the size of the user properties that follow it.
OM_uint32 takeUserProperties(OM_uint32* minor, LdapSecCtx_int_t* ctx, const zbgss_buffer_desc* input,
                             const Zb2TokenHdr& header) {
    // Widened to 64 bits so that adding the header size cannot wrap before it is compared with the
    // input length.
    const uint64_t L = ZB2_INT_GetMsgLength(&header);
    if (ZB2_TOKEN_HDR_SIZE + L > input->length) return done(minor, ZBGSS_S_FAILURE, LDAP_E_BUFFER_LENGTHS);
    // Any earlier properties are released first, so a repeated token 5 replaces them. A zero L
    // leaves the properties empty.
    gssp_release_secure_buffer(nullptr, &ctx->UserProperties);
    if (L != 0) {
        auto* copy = static_cast<uint8_t*>(zbgss_alloc(L));
        if (copy == nullptr) return done(minor, ZBGSS_S_FAILURE, LDAP_E_NO_MEMORY);
        std::memcpy(copy, static_cast<const uint8_t*>(input->value) + ZB2_TOKEN_HDR_SIZE, L);
        // Rewrites each record's 16-bit fields in host byte order; see ldapv3_INT_normalize_props.
        ldapv3_INT_normalize_props(copy, L);
        ctx->UserProperties = {static_cast<size_t>(L), copy};
    }
    // fTrans is reported as flag 0x100 by ldapv3_INT_retflags.
    ctx->fTrans = 1;
    ctx->fCompletionStatus = ldap::CTX_SETUP_COMPLETE;
    return done(minor, ZBGSS_S_COMPLETE, LDAP_S_SUCCESS);
}

}  // namespace

OM_uint32 ldapv3_init_sec_context(OM_uint32* minor, zbgss_cred_id_t cred, zbgss_ctx_id_t* context,
                                  zbgss_name_t target_name, zbgss_OID /*mech*/, OM_uint32 req_flags,
                                  OM_uint32 /*time_req*/, zbgss_channel_bindings_t /*bindings*/,
                                  zbgss_buffer_t input_token, zbgss_OID* actual_mech, zbgss_buffer_t output_token,
                                  OM_uint32* ret_flags, OM_uint32* time_rec) {
    // This is set before any argument check, so it is reported even on failure.
    if (actual_mech != nullptr) *actual_mech = LDAP_OID;
    if (context == nullptr) return done(minor, ZBGSS_S_CALL_INACCESSIBLE_WRITE | ZBGSS_S_FAILURE, LDAP_E_BAD_ARGUMENT);
    const auto* credential = static_cast<const zbgss_cred_id_int_desc*>(cred);
    if (credential == nullptr) return done(minor, ZBGSS_S_CALL_INACCESSIBLE_READ, LDAP_E_NO_CRED);
    if (credential->PrincipalName == nullptr) return done(minor, ZBGSS_S_CALL_INACCESSIBLE_READ, LDAP_E_DEFECTIVE_CRED);
    if (output_token == nullptr) return done(minor, ZBGSS_S_CALL_INACCESSIBLE_WRITE, LDAP_E_NULL_TOKEN);
    *output_token = {};
    const bool existing = *context != nullptr;
    if (!existing) {
        // New contexts are refused while the mechanism-ignores-QOP setting is on. Contexts that
        // already exist carry on.
        if (ldapv3_fMechanismIgnoresQop != 0) return passOn(minor, ZBGSS_S_FAILURE, ZBGSS_MINOR_IGNORES_QOP_PROPERTY);
        *context = newContext(req_flags);
        if (*context == nullptr) return done(minor, ZBGSS_S_FAILURE, LDAP_E_NO_MEMORY);
    }
    auto* ctx = static_cast<LdapSecCtx_int_t*>(*context);
    Zb2TokenHdr header{};
    // A context created on this call needs no input token. Later steps, up to completion, need a
    // token whose header parses.
    if (existing && ctx->fCompletionStatus != ldap::CTX_SETUP_COMPLETE) {
        if (input_token == nullptr || input_token->length == 0 || input_token->value == nullptr) {
            return done(minor, ZBGSS_S_FAILURE, LDAP_E_NULL_BUFFER);
        }
        if (ZB2_INT_ExtractHeader_f(static_cast<const uint8_t*>(input_token->value), input_token->length, &header) !=
            ZBAT_INT_SUCCESS) {
            return done(minor, ZBGSS_S_FAILURE, LDAP_E_BAD_HEADER);
        }
        const uint8_t flags = ZB2_INT_GetFlags(&header);
        // Taken from each incoming token, so the last token seen decides it.
        ctx->fPeerConf = (flags & ZBAT_FLAG_CONF) != 0 ? 1 : 0;
        // Delegation can only be dropped, never turned back on. This happens when the caller stops
        // asking for it or when a token arrives without the delegate flag.
        if (ctx->fDeleg && ((req_flags != 255 && (req_flags & 1) == 0) || (flags & ZBAT_FLAG_DELEGATE) == 0)) {
            ctx->fDeleg = 0;
        }
    }
    OM_uint32 major = ZBGSS_S_FAILURE;
    switch (ctx->fCompletionStatus) {
        case ldap::CTX_NEW:
            major = sendOffer(minor, ctx, output_token);
            // A failed first step deletes the context and nulls the caller's handle, so no
            // half-built context is left behind.
            if (ZBGSS_ERROR(major)) {
                *context = nullptr;
                ldapv3_INT_deletesecctx(&ctx);
                return major;
            }
            break;
        case ldap::CTX_SEND_KEYS:
            major = sendKeys(minor, ctx, credential, static_cast<const zbgss_name_desc*>(target_name), input_token,
                             header, output_token);
            // The context stays in CTX_SEND_KEYS. Another call with a token 2 retries the step,
            // and forgetPartialStep clears the rest.
            if (ZBGSS_ERROR(major)) {
                zbgss_free(ctx->pAlgQopEx);
                ctx->pAlgQopEx = nullptr;
                ctx->algQopCount = 0;
            }
            break;
        // The incoming token's header was checked above, but its content is not used. The output
        // is token 4, the wrapped inner logon token.
        case ldap::CTX_BINDABLE:
            major = wrapLogonData(minor, ctx, credential, true, output_token);
            if (!ZBGSS_ERROR(major)) {
                ctx->fCompletionStatus = ldap::CTX_USER_PROPERTIES;
                major = done(minor, ZBGSS_S_CONTINUE_NEEDED, LDAP_S_SUCCESS);
            }
            break;
        case ldap::CTX_USER_PROPERTIES:
            major = takeUserProperties(minor, ctx, input_token, header);
            break;
        // Further calls on a complete context succeed with an empty output token.
        case ldap::CTX_SETUP_COMPLETE:
            major = done(minor, ZBGSS_S_COMPLETE, LDAP_S_SUCCESS);
            break;
        default:
            // An unknown state returns without touching ret_flags or time_rec.
            return done(minor, ZBGSS_S_FAILURE, LDAP_E_BAD_STATE);
    }
    if (!ZBGSS_ERROR(major)) {
        if (ret_flags != nullptr) *ret_flags = ldapv3_INT_retflags(ctx);
        // The all-ones value is the GSS-API indefinite time.
        if (time_rec != nullptr) *time_rec = static_cast<OM_uint32>(-1);
    }
    return major;
}
