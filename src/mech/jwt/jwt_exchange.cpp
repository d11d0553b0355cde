// The JWT initiator's exchange: ClientInfoToken out; ServerInfoToken in (group, acceptor key,
// four QOPs), keys agreed, EncryptedJwt out with the token wrapped under QOP 0; complete.
// The acceptor's header is checked (it must come from the acceptor as its answer), and every
// length comes from the coder, which refuses any that runs past the token.
#include <cstring>
#include <vector>

#include "mech/jwt/jwt.h"
#include "zbgss/gssp_helpers.h"
#include "zbgss/qop_negotiation.h"

namespace {

// Drives the initiator side of a JWT context in two calls. With no input, it encodes a
// ClientInfoToken and leaves the context in CTX_SEND_KEYS. With the acceptor's ServerInfoToken, it
// agrees a Diffie-Hellman secret and splits it into one key set per QOP. It then marks protection
// ready and sends the decrypted credential token, wrapped under QOP 0, inside an EncryptedJwt.
// JWT_init_sec_context picks the step from fCompletionStatus, and the helpers all write into the
// shared JwtSecCtxDescStruct, so peerCapabilities and the QOP list must be in place before setKeys
// runs, and fProtReady must be set before JWT_wrap. The capability set here is what the
// ClientInfoToken offers.
constexpr uint32_t kOfferedCapabilities = ZBAT_CAP_V3_HEADERS | ZBAT_CAP_FOUR_QOPS | ZBAT_CAP_NEW_WRAP;

// Sets the minor status to a JWT-numbered code and returns the given major, so each failure path
// is a single return.
OM_uint32 done(OM_uint32* minor, OM_uint32 major, OM_uint32 number) {
    zbgss_set_minor(minor, JWT_minor(number));
    return major;
}

// Like done, but passes a lower layer's minor status through unchanged instead of a JWT number.
OM_uint32 passOn(OM_uint32* minor, OM_uint32 major, OM_uint32 status) {
    zbgss_set_minor(minor, status);
    return major;
}

// Holds the shared secret; the destructor zeroes its bytes on every exit from setKeys, early
// failures included.
struct SecretBytes {
    std::vector<uint8_t> bytes;
    ~SecretBytes() { zbgss_secure_zero(bytes.data(), bytes.size()); }
};

// A library buffer released with the clearing release when it goes.
struct LibraryBuffer {
    zbgss_buffer_desc buffer{};
    LibraryBuffer() = default;
    LibraryBuffer(const LibraryBuffer&) = delete;
    LibraryBuffer& operator=(const LibraryBuffer&) = delete;
    ~LibraryBuffer() { gssp_release_secure_buffer(nullptr, &buffer); }
};

// Drops the per-QOP protection and algorithm contexts. The algorithm pointers are nulled so that a
// second call, or JWT_INT_DeleteSecCtx later, finds nothing left to free.
void forgetKeys(JwtSecCtxDescStruct* ctx) {
    for (int i = 0; i < jwt::QOP_COUNT; ++i) {
        ZbatSecCtx_delete_f(JWT_INT_mapper_func, nullptr, &ctx->pZbatSecCtx[i]);
        if (ctx->pAlgCtx[i] != nullptr) {
            uint32_t ignored = 0;
            AlgINIT_FreeContext(ctx->pAlgCtx[i], &ignored);
            ctx->pAlgCtx[i] = nullptr;
        }
    }
}

// Forgets what a failed earlier attempt at the key step left behind.
void forgetPartialStep(JwtSecCtxDescStruct* ctx) {
    forgetKeys(ctx);
    if (ctx->pAlgDHCtx != nullptr) {
        uint32_t ignored = 0;
        AlgDH_Free(ctx->pAlgDHCtx, &ignored);
        ctx->pAlgDHCtx = nullptr;
    }
    gssp_release_name(nullptr, &ctx->pSrcName);
    zbgss_free(ctx->pAlgQopEx);
    ctx->pAlgQopEx = nullptr;
    // Counters and readiness return to zero so nothing from a failed attempt can protect messages;
    // setKeys sets mySeqNum to 1 again.
    ctx->algQopCount = 0;
    ctx->fProtReady = 0;
    ctx->mySeqNum = 0;
    ctx->peerSeqNum = 0;
}

// Builds one QOP's keys from its k bytes of the secret: the same bytes key the cipher, the HMAC
// and the protection context. The algorithm context is stored in its slot before initialisation,
// so when a later step fails, the caller's forgetKeys frees it.
OM_uint32 keyOne(OM_uint32* minor, JwtSecCtxDescStruct* ctx, int index, const AlgQOP& qop, const uint8_t* key,
                 uint32_t keyLength) {
    uint32_t status = 0;
    AlgCtx* alg = AlgINIT_AllocateContext(&qop, &status);
    if (alg == nullptr) return passOn(minor, ZBGSS_S_NO_CONTEXT, status);
    ctx->pAlgCtx[index] = alg;
    if (AlgCIPHER_InitializeContext(alg, &qop, key, keyLength, &status) == 0 ||
        AlgDIGEST_SetKeyInDigestCtx(alg, &qop, key, keyLength, &status) == 0) {
        return passOn(minor, ZBGSS_S_FAILURE, status);
    }
    const zbgss_buffer_desc slice{keyLength, const_cast<uint8_t*>(key)};
    OM_uint32 protectionMinor = 0;
    // The protection context is built for the capabilities the acceptor announced, so
    // peerCapabilities must already be set.
    const OM_uint32 major = ZbatSecCtx_init_f(JWT_INT_mapper_func, &protectionMinor, alg, &qop, &slice,
                                              ctx->peerCapabilities, &ctx->pZbatSecCtx[index]);
    if (ZBGSS_ERROR(major)) return passOn(minor, ZBGSS_S_FAILURE, protectionMinor);
    return ZBGSS_S_COMPLETE;
}

// Offers the library's cipher suites. The suite list is freed whether or not encoding succeeds,
// and the state advances only when it does.
OM_uint32 sendClientInfo(OM_uint32* minor, JwtSecCtxDescStruct* ctx, OM_uint32 req_flags,
                         zbgss_buffer_desc* output) {
    gssp_cipher_suites suites{};
    OM_uint32 major = gssp_get_cipher_suites(minor, &suites);
    if (ZBGSS_ERROR(major)) return major;
    const TokenHeader_desc header{1, 1, 0, kOfferedCapabilities, static_cast<uint8_t>(req_flags)};
    const zbgss_buffer_desc offer{suites.length, suites.ciphersuites};
    major = Jwt_EncodeClientInfoToken(minor, header, offer, output);
    zbgss_free(suites.ciphersuites);
    if (ZBGSS_ERROR(major)) return major;
    ctx->fCompletionStatus = jwt::CTX_SEND_KEYS;
    return done(minor, ZBGSS_S_CONTINUE_NEEDED, JWT_S_CONTINUE);
}

// The secret in group-size bytes and the keys: QOP i takes the key-size bytes after those of
// the QOPs before it, as cipher key, HMAC key and protection slice.
OM_uint32 setKeys(OM_uint32* minor, JwtSecCtxDescStruct* ctx) {
    SecretBytes S;
    // Sized to the prime's byte length (cbSharedKeySize). GetDHKey may report a shorter length,
    // and that length bounds the slicing below.
    S.bytes.resize(ctx->cbSharedKeySize);
    uint32_t length = static_cast<uint32_t>(S.bytes.size());
    uint32_t status = 0;
    if (AlgDH_GetDHKey(ctx->pAlgDHCtx, ALG_DH_SECRET, S.bytes.data(), &length, &status) == 0) {
        return passOn(minor, ZBGSS_S_FAILURE, status);
    }
    // Outgoing messages are numbered from 1 once keys exist.
    ctx->mySeqNum = 1;
    uint32_t offset = 0;
    for (int i = 0; i < jwt::QOP_COUNT; ++i) {
        const AlgQOP& qop = ctx->pAlgQopEx[i].legacyQOP;
        const uint32_t k = qop.iKeySize / 8;
        OM_uint32 major = ZBGSS_S_COMPLETE;
        // Example: key sizes of 128, 128, 256 and 256 bits give 16, 16, 32 and 32 bytes at offsets
        // 0, 16, 32 and 64, so the secret needs at least 96 bytes. A zero key size or a shortfall
        // is refused, and everything keyed so far is forgotten.
        if (k == 0 || offset + k > length) {
            major = done(minor, ZBGSS_S_FAILURE, JWT_E_INTERNAL);
        } else {
            major = keyOne(minor, ctx, i, qop, S.bytes.data() + offset, k);
        }
        if (ZBGSS_ERROR(major)) {
            forgetKeys(ctx);
            return major;
        }
        offset += k;
    }
    return ZBGSS_S_COMPLETE;
}

OM_uint32 sendEncryptedJwt(OM_uint32* minor, JwtSecCtxDescStruct* ctx, const Jwt_cred_id_int_desc_struct* cred,
                           OM_uint32 req_flags, const zbgss_buffer_desc* input, zbgss_buffer_desc* output) {
    // Clears what a failed earlier call left behind, so a repeated ServerInfoToken on the same
    // context starts from nothing.
    forgetPartialStep(ctx);
    ServerInfoToken_desc server{};
    OM_uint32 major = Jwt_DecodeServerInfoToken(minor, input, &server);
    // The decoder's own minor status is kept.
    if (ZBGSS_ERROR(major)) return ZBGSS_S_FAILURE;
    // Releases the decoded token on every return below.
    struct Release {
        ServerInfoToken_desc& token;
        ~Release() { Jwt_ReleaseServerInfoToken(&token); }
    } release{server};

    // The answer of an acceptor: a reflected or out-of-place token is not one.
    const TokenHeader_desc& h = server.TokenHeader;
    if (h.clientOrServer != 1 || h.msgType != 2 || (h.version != 1 && h.version != 3)) {
        return done(minor, ZBGSS_S_FAILURE, JWT_E_UNEXPECTED_TOKEN);
    }
    // A principal name on the credential becomes the context's source name; without one, pSrcName
    // stays empty.
    if (cred->common.PrincipalName != nullptr) {
        major = gssp_duplicate_name(minor, cred->common.PrincipalName, &ctx->pSrcName);
        if (ZBGSS_ERROR(major)) return major;
    }
    // 0 marks this side as the initiator for the protection procedure.
    ctx->ClientOrServer = 0;
    ctx->peerCapabilities = h.capabilities;
    if (server.KeyExchangeType != jwt::DIFFIE_HELLMAN) return done(minor, ZBGSS_S_FAILURE, JWT_E_KEY_EXCHANGE);
    const size_t p = server.P.length;
    // The generator and the acceptor's public key may be shorter than the prime but never longer,
    // and none of the three may be empty.
    if (p == 0 || server.G.length == 0 || server.G.length > p || server.PeerPublicKey.length == 0 ||
        server.PeerPublicKey.length > p) {
        return done(minor, ZBGSS_S_FAILURE, JWT_E_UNEXPECTED_TOKEN);
    }
    uint32_t status = 0;
    // The group size is the prime's length in bits; for example, a 256-byte prime gives a 2048-bit
    // group.
    ctx->pAlgDHCtx = AlgDH_Allocate(static_cast<uint32_t>(p * 8), &status);
    if (ctx->pAlgDHCtx == nullptr) return passOn(minor, ZBGSS_S_FAILURE, status);
    // Left-padded with zeros to the prime's length: with a 256-byte prime and a one-byte
    // generator, 255 zero bytes precede it. The peer key is padded the same way.
    std::vector<uint8_t> generator(p, 0);
    std::memcpy(generator.data() + (p - server.G.length), server.G.value, server.G.length);
    std::vector<uint8_t> peerKey(p, 0);
    std::memcpy(peerKey.data() + (p - server.PeerPublicKey.length), server.PeerPublicKey.value,
                server.PeerPublicKey.length);
    if (AlgDH_SetDHKey(ctx->pAlgDHCtx, ALG_DH_P, static_cast<const uint8_t*>(server.P.value),
                       static_cast<uint32_t>(p), &status) == 0 ||
        AlgDH_SetDHKey(ctx->pAlgDHCtx, ALG_DH_G, generator.data(), static_cast<uint32_t>(p), &status) == 0 ||
        AlgDH_GenerateKey(ctx->pAlgDHCtx, &status) == 0) {
        return passOn(minor, ZBGSS_S_FAILURE, status);
    }
    // Recorded before the secret is computed, because setKeys reads it to size the secret.
    ctx->cbSharedKeySize = static_cast<uint32_t>(p);
    if (AlgDH_ComputeKey(ctx->pAlgDHCtx, peerKey.data(), static_cast<uint32_t>(p), &status) == 0) {
        uint32_t ignored = 0;
        // The Diffie-Hellman state is dropped here rather than left for the next attempt's
        // forgetPartialStep.
        AlgDH_Free(ctx->pAlgDHCtx, &ignored);
        ctx->pAlgDHCtx = nullptr;
        return passOn(minor, ZBGSS_S_FAILURE, status);
    }
    gssp_qop_parcel parcel{static_cast<uint32_t>(server.QOPParcel.length), static_cast<uint8_t*>(server.QOPParcel.value)};
    uint32_t count = 0;
    // An empty parcel counts as failure without calling the parser. Anything other than exactly
    // QOP_COUNT QOPs is refused, since setKeys keys one slot per QOP.
    major = server.QOPParcel.length == 0 ? ZBGSS_S_FAILURE : gssp_inquire_qops(minor, &parcel, &count, &ctx->pAlgQopEx);
    if (ZBGSS_ERROR(major) || ctx->pAlgQopEx == nullptr || count != jwt::QOP_COUNT) {
        return done(minor, ZBGSS_S_FAILURE, JWT_E_QOP_COUNT);
    }
    ctx->algQopCount = count;
    major = setKeys(minor, ctx);
    if (ZBGSS_ERROR(major)) return major;

    // Our own public key; its reported length may be below the prime's length.
    std::vector<uint8_t> mine(p, 0);
    uint32_t mineLength = static_cast<uint32_t>(p);
    if (AlgDH_GetDHKey(ctx->pAlgDHCtx, ALG_DH_PUBLIC, mine.data(), &mineLength, &status) == 0) {
        return passOn(minor, ZBGSS_S_FAILURE, status);
    }
    // Set only after the keys and the public key exist, because JWT_wrap below refuses to run
    // without it.
    ctx->fProtReady = 1;

    // The payload: the token (decrypted for the moment it is coded and wrapped).
    LibraryBuffer token, payload, wrapped;
    // The token is decrypted into a buffer that is released with clearing when the step returns.
    // It is then coded with the extended logon data and wrapped with confidentiality under QOP 0.
    major = gssp_decrypt_buffer(minor, &cred->CredToken, &token.buffer);
    if (!ZBGSS_ERROR(major)) major = JWT_EncodeEncryptedPayload(minor, token.buffer, cred->ExtLogData, &payload.buffer);
    if (!ZBGSS_ERROR(major)) major = JWT_wrap(minor, ctx, 1, 0, &payload.buffer, nullptr, &wrapped.buffer);
    if (ZBGSS_ERROR(major)) return major;
    // Unlike the ClientInfoToken's header, this one claims only V3 headers.
    const TokenHeader_desc header{3, 1, 0, ZBAT_CAP_V3_HEADERS, static_cast<uint8_t>(req_flags)};
    const zbgss_buffer_desc publicKey{mineLength, mine.data()};
    major = Jwt_EncodeEncryptedJwt(minor, header, publicKey, wrapped.buffer, output);
    if (ZBGSS_ERROR(major)) return major;
    ctx->fCompletionStatus = jwt::CTX_SETUP_COMPLETE;
    return done(minor, ZBGSS_S_COMPLETE, JWT_S_SUCCESS);
}

}  // namespace

// Runs for each initiator call: checks the arguments, creates the context on the first call, then
// runs the step that fCompletionStatus names.
OM_uint32 JWT_init_sec_context(OM_uint32* minor, zbgss_cred_id_t cred, zbgss_ctx_id_t* context,
                               zbgss_name_t /*target_name*/, zbgss_OID mech, OM_uint32 req_flags,
                               OM_uint32 /*time_req*/, zbgss_channel_bindings_t /*bindings*/,
                               zbgss_buffer_t input_token, zbgss_OID* actual_mech, zbgss_buffer_t output_token,
                               OM_uint32* ret_flags, OM_uint32* time_rec) {
    // Outputs get defaults first so they are set on every return; time_rec gets the all-ones
    // value.
    if (ret_flags != nullptr) *ret_flags = 0;
    if (time_rec != nullptr) *time_rec = static_cast<OM_uint32>(-1);
    if (context == nullptr || output_token == nullptr) {
        return done(minor, ZBGSS_S_CALL_INACCESSIBLE_WRITE | ZBGSS_S_FAILURE, JWT_E_BAD_ARGUMENT);
    }
    *output_token = {};
    const auto* credential = static_cast<const Jwt_cred_id_int_desc_struct*>(cred);
    // A credential whose encrypted token is empty, such as one acquired without a name, cannot
    // start a context.
    if (credential == nullptr || credential->CredToken.length == 0) return done(minor, ZBGSS_S_NO_CRED, JWT_E_NO_CRED);
    if (actual_mech != nullptr) *actual_mech = jwt_oid;
    if (*context == nullptr) {
        // When configuration has found that the mechanism ignores QOP, no new context is created.
        if (jwt_fMechanismIgnoresQop != 0) return passOn(minor, ZBGSS_S_FAILURE, ZBGSS_MINOR_IGNORES_QOP_PROPERTY);
        auto* fresh = static_cast<JwtSecCtxDescStruct*>(zbgss_alloc(sizeof(JwtSecCtxDescStruct)));
        if (fresh == nullptr) return done(minor, ZBGSS_S_FAILURE, JWT_E_NO_MEMORY);
        fresh->fCompletionStatus = jwt::CTX_NEW;
        fresh->pMechOid = mech != nullptr ? mech : jwt_oid;
        *context = fresh;
    }
    auto* ctx = static_cast<JwtSecCtxDescStruct*>(*context);
    const bool hasInput = input_token != nullptr && input_token->length != 0 && input_token->value != nullptr;
    OM_uint32 major = ZBGSS_S_FAILURE;
    switch (ctx->fCompletionStatus) {
        case jwt::CTX_NEW:
            // The first call must carry no input. On any failure the new context is deleted and
            // the caller's handle is nulled.
            major = hasInput ? done(minor, ZBGSS_S_DEFECTIVE_TOKEN, JWT_E_UNEXPECTED_TOKEN)
                             : sendClientInfo(minor, ctx, req_flags, output_token);
            if (ZBGSS_ERROR(major)) {
                *context = nullptr;
                JWT_INT_DeleteSecCtx(&ctx);
                return major;
            }
            break;
        case jwt::CTX_SEND_KEYS:
            // On failure the context stays in CTX_SEND_KEYS with its QOP list freed, so the caller
            // may retry with another ServerInfoToken.
            if (!hasInput) return done(minor, ZBGSS_S_DEFECTIVE_TOKEN, JWT_E_UNEXPECTED_TOKEN);
            major = sendEncryptedJwt(minor, ctx, credential, req_flags, input_token, output_token);
            if (ZBGSS_ERROR(major)) {
                zbgss_free(ctx->pAlgQopEx);
                ctx->pAlgQopEx = nullptr;
                ctx->algQopCount = 0;
                return major;
            }
            break;
        // A further call after completion reports completion again and produces no token.
        case jwt::CTX_SETUP_COMPLETE:
            major = done(minor, ZBGSS_S_COMPLETE, JWT_S_SUCCESS);
            break;
        default:
            return done(minor, ZBGSS_S_FAILURE, JWT_E_INTERNAL);
    }
    // A continuing context and a complete one report two different fixed flag sets;
    // JWT_inquire_context reports the same pair.
    if (ret_flags != nullptr) *ret_flags = major == ZBGSS_S_CONTINUE_NEEDED ? 48 : 176;
    return major;
}
