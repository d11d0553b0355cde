// The ZB2 token exchange. Initiator: token 1 (cipher-suite offer) -> token 2 (group, public
// key, QOP parcel) -> token 3 (public key, optional proof of the secret) -> token 4 (verdict).
// Acceptor: token 1 -> token 2, token 3 -> token 4 (or nothing). Every length a peer declares
// is checked against the token before it is used.
#include <cstring>
#include <vector>

#include <openssl/crypto.h>

#include "mech/zb2/zb2.h"
#include "zbgss/gssp_helpers.h"
#include "zbgss/mechprops.h"
#include "zbgss/qop_negotiation.h"

namespace {

// The capabilities the initiator offers in token 1. sendKeys rejects any acceptor reply whose
// capabilities include a bit outside this set.
constexpr uint32_t kOfferedCapabilities = ZBAT_CAP_V3_HEADERS | ZBAT_CAP_FOUR_QOPS | ZBAT_CAP_NEW_WRAP;

// Sets the minor status to the ZB2 form of number and returns major unchanged.
OM_uint32 done(OM_uint32* minor, OM_uint32 major, OM_uint32 number) {
    zbgss_set_minor(minor, ZB2_minor(number));
    return major;
}

// Stores status as the minor status exactly as given. It is used for statuses that come from the
// algorithm layer or the shared helpers, which are already complete.
OM_uint32 passOn(OM_uint32* minor, OM_uint32 major, OM_uint32 status) {
    zbgss_set_minor(minor, status);
    return major;
}

// Reads the header of a received handshake token and checks that it is the expected step
// (message type and step number) from the expected side (0 initiator, 1 acceptor). Answers
// ZBGSS_S_COMPLETE with the header filled in, or the failure status with its minor status.
OM_uint32 readHandshakeHeader(OM_uint32* minor, const zbgss_buffer_desc* input, uint8_t msgType, uint8_t step,
                              uint8_t sender, Zb2TokenHdr& header) {
    // A missing or empty token is an unexpected token. This is decided before any attempt to parse
    // a header from it.
    if (input == nullptr || input->length == 0 || input->value == nullptr) {
        return done(minor, ZBGSS_S_FAILURE, ZB2_E_UNEXPECTED_TOKEN);
    }
    if (ZB2_INT_ExtractHeader_f(static_cast<const uint8_t*>(input->value), input->length, &header) !=
        ZBAT_INT_SUCCESS) {
        return done(minor, ZBGSS_S_FAILURE, ZB2_E_BAD_HEADER);
    }
    // All three fields must match. A token of the right type but the wrong step, or from the wrong
    // side, is rejected as unexpected.
    if (ZB2_INT_GetMsgType(&header) != msgType || ZB2_INT_GetByteVar(&header) != step ||
        ZB2_INT_GetClientOrServer(&header) != sender) {
        return done(minor, ZBGSS_S_FAILURE, ZB2_E_UNEXPECTED_TOKEN);
    }
    return ZBGSS_S_COMPLETE;
}

zbgss_version_desc libraryVersion() {
    zbgss_version_desc version{};
    // If the version inquiry fails, a zeroed version is recorded instead, so creating a context
    // does not fail on it.
    if (ZBGSS_ERROR(gssp_inquire_version(nullptr, &version))) version = {};
    return version;
}

// A byte buffer from the shared allocator, wiped when it goes unless handed to the caller.
struct TokenBuffer {
    // Owns data until handTo passes it on. size is the length the caller asked for.
    uint8_t* data = nullptr;
    size_t size = 0;
    TokenBuffer() = default;
    TokenBuffer(const TokenBuffer&) = delete;
    TokenBuffer& operator=(const TokenBuffer&) = delete;
    ~TokenBuffer() {
        // Frees through zbgss_secure_free with the recorded size. A buffer that was never
        // allocated, or has been handed on, is skipped.
        if (data != nullptr) zbgss_secure_free(data, size);
    }
    bool allocate(size_t n) {
        // A request for zero bytes still allocates one byte, so success always means a non-null
        // pointer. size records 0 in that case.
        data = static_cast<uint8_t*>(zbgss_alloc(n == 0 ? 1 : n));
        size = data != nullptr ? n : 0;
        return data != nullptr;
    }
    void handTo(zbgss_buffer_desc* out) {
        out->value = data;
        out->length = size;
        // Clearing data stops the destructor from freeing memory the caller now owns.
        data = nullptr;
    }
};

// A value of `length` bytes, left-padded with zeros to the group size.
std::vector<uint8_t> padded(const uint8_t* value, size_t length, size_t groupSize) {
    // length must not exceed groupSize, or the offset underflows; makeKeyPair checks this before
    // calling. For example, a 1-byte generator in a 256-byte group gives 255 zero bytes, then the
    // generator.
    std::vector<uint8_t> out(groupSize, 0);
    std::memcpy(out.data() + (groupSize - length), value, length);
    return out;
}

// Creates the Diffie-Hellman context for a group and this side's key pair.
OM_uint32 makeKeyPair(OM_uint32* minor, Zb2SecCtxDescStruct* ctx, const uint8_t* p, size_t pLength,
                      const uint8_t* g, size_t gLength) {
    uint32_t status = 0;
    // A generator longer than the prime would make padded() underflow, so it is refused first.
    if (gLength > pLength) return done(minor, ZBGSS_S_FAILURE, ZB2_E_BUFFER_LENGTHS);
    // The DH context is sized in bits, for example 256 bytes gives 2048 bits.
    ctx->pAlgDHCtx = AlgDH_Allocate(static_cast<uint32_t>(pLength * 8), &status);
    if (ctx->pAlgDHCtx == nullptr) return passOn(minor, ZBGSS_S_FAILURE, status);
    const std::vector<uint8_t> generator = padded(g, gLength, pLength);
    // The steps run in order: set the prime, set the padded generator, generate the key pair. The
    // first failure stops the chain and its algorithm status is passed on. The generator is set
    // with the full group length because it has been padded to that size.
    if (AlgDH_SetDHKey(ctx->pAlgDHCtx, ALG_DH_P, p, static_cast<uint32_t>(pLength), &status) == 0 ||
        AlgDH_SetDHKey(ctx->pAlgDHCtx, ALG_DH_G, generator.data(), static_cast<uint32_t>(pLength), &status) == 0 ||
        AlgDH_GenerateKey(ctx->pAlgDHCtx, &status) == 0) {
        return passOn(minor, ZBGSS_S_FAILURE, status);
    }
    // cbPKeySize later sets the size of the public key that publicKey writes, the secret buffer
    // and the key field that computeKey reads.
    ctx->cbPKeySize = static_cast<uint32_t>(pLength);
    ctx->cbKeyLength = static_cast<uint16_t>(pLength);
    return ZBGSS_S_COMPLETE;
}

OM_uint32 publicKey(OM_uint32* minor, Zb2SecCtxDescStruct* ctx, uint8_t* out) {
    uint32_t length = ctx->cbPKeySize;
    uint32_t status = 0;
    // Exactly cbPKeySize bytes are expected at out. A key the algorithm returns with any other
    // length is refused as well as a failed call.
    if (AlgDH_GetDHKey(ctx->pAlgDHCtx, ALG_DH_PUBLIC, out, &length, &status) == 0 || length != ctx->cbPKeySize) {
        return passOn(minor, ZBGSS_S_FAILURE, status);
    }
    return ZBGSS_S_COMPLETE;
}

Zb2SecCtxDescStruct* newContext(uint8_t side) {
    // The side is 0 for the initiator and 1 for the acceptor. The replay and sequence settings are
    // copied from the process-wide values now, so later configuration changes do not touch an
    // existing context.
    auto* ctx = static_cast<Zb2SecCtxDescStruct*>(zbgss_alloc(sizeof(Zb2SecCtxDescStruct)));
    if (ctx != nullptr) {
        ctx->fCompletionStatus = CTX_NEW;
        ctx->fReplay = static_cast<uint32_t>(fReplayDetection);
        ctx->fSequence = static_cast<uint32_t>(fOutOfSequenceDetection);
        ctx->ClientOrServer = side;
        ctx->pMechOid = ZB2_OID;
        ctx->HostMethodVersion = libraryVersion();
    }
    return ctx;
}

// The shared secret from the peer's public key, the keys, and protection made ready.
OM_uint32 agreeKeys(OM_uint32* minor, Zb2SecCtxDescStruct* ctx, const uint8_t* peerKey, size_t length) {
    uint32_t status = 0;
    // Derives the shared secret from the peer's public key into the DH context. sharedSecret can
    // read it afterwards.
    if (AlgDH_ComputeKey(ctx->pAlgDHCtx, peerKey, static_cast<uint32_t>(length), &status) == 0) {
        return passOn(minor, ZBGSS_S_FAILURE, status);
    }
    // Sequence numbers start at 1 only when V3 headers were agreed. Otherwise they keep the zero
    // that forgetPartialStep left.
    if ((ctx->peerCapabilities & ZBAT_CAP_V3_HEADERS) != 0) {
        ctx->mySeqNum = 1;
        ctx->peerSeqNum = 1;
    }
    const OM_uint32 major = zb2_INT_DeriveKeys(minor, ctx);
    if (ZBGSS_ERROR(major)) return major;
    // fProtReady is set only after key derivation succeeds. The ZB2_wrap and ZB2_unwrap of the
    // proof, which run after this call, depend on it.
    ctx->fProtReady = 1;
    return ZBGSS_S_COMPLETE;
}

OM_uint32 sharedSecret(OM_uint32* minor, Zb2SecCtxDescStruct* ctx, std::vector<uint8_t>& secret) {
    // The buffer is sized to the group, then shrunk to the length the algorithm reports for the
    // secret.
    secret.assign(ctx->cbPKeySize, 0);
    uint32_t length = ctx->cbPKeySize;
    uint32_t status = 0;
    if (AlgDH_GetDHKey(ctx->pAlgDHCtx, ALG_DH_SECRET, secret.data(), &length, &status) == 0) {
        return passOn(minor, ZBGSS_S_FAILURE, status);
    }
    secret.resize(length);
    return ZBGSS_S_COMPLETE;
}

// Forgets what a failed earlier attempt at the same step left behind, so that a repeated
// call starts from the state the step expects instead of leaking or mixing the old parts.
void forgetPartialStep(Zb2SecCtxDescStruct* ctx) {
    // Deletes every per-QOP protection context and algorithm context, nulling each pointer. A
    // second call on the same context is therefore harmless.
    for (int i = 0; i < ZB2_QOP_COUNT; ++i) {
        ZbatSecCtx_delete_f(ZB2_INT_mapper, nullptr, &ctx->pZbatSecCtx[i]);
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
    gssp_release_name(nullptr, &ctx->pSrcName);
    gssp_release_name(nullptr, &ctx->pTargetName);
    // The QOP array and its count are reset together, so no later step sees a count for an array
    // that has been freed.
    zbgss_free(ctx->pAlgQopEx);
    ctx->pAlgQopEx = nullptr;
    ctx->algQopCount = 0;
    ctx->fProtReady = 0;
    ctx->mySeqNum = 0;
    ctx->peerSeqNum = 0;
}

// Zeroes the vector's bytes when it goes out of scope, on every return path. It holds the shared
// secret while the proof is built or checked.
struct WipedBytes {
    std::vector<uint8_t> bytes;
    ~WipedBytes() { zbgss_secure_zero(bytes.data(), bytes.size()); }
};

// ---------------------------------------------------------------------------------------
// Initiator steps.

OM_uint32 sendOffer(OM_uint32* minor, Zb2SecCtxDescStruct* ctx, zbgss_buffer_desc* output) {
    gssp_cipher_suites suites{};
    // The cipher suites offered in token 1 come from the shared helper. Their buffer is freed on
    // both the success and the allocation-failure paths.
    OM_uint32 major = gssp_get_cipher_suites(minor, &suites);
    if (ZBGSS_ERROR(major)) return major;
    const size_t n = suites.length;
    TokenBuffer token;
    // Token 1 is the handshake prefix followed by the n bytes of cipher suites.
    if (!token.allocate(ZBAT_HANDSHAKE_PREFIX + n)) {
        zbgss_free(suites.ciphersuites);
        return done(minor, ZBGSS_S_FAILURE, ZB2_E_NO_MEMORY);
    }
    Zb2TokenHdr header{};
    // The header declares version 1, initiator message, step 1, sender 0 and the offered
    // capabilities. The declared length counts the init block and the suites, not the header
    // itself.
    ZB2_INT_BuildTokenHdr(1, ZB2_MSG_INITIATOR, 1, 0, kOfferedCapabilities, 0, 0,
                          static_cast<uint32_t>(ZBAT_INITMSG_SIZE + n), 0, &header);
    std::memcpy(token.data, header.bytes, ZB2_TOKEN_HDR_SIZE);
    ZbatInitMsg block{};
    block.MethodVersion = ctx->HostMethodVersion;
    block.cbParcelLength = static_cast<uint32_t>(n);
    zbat_write_initmsg(block, token.data + ZB2_TOKEN_HDR_SIZE);
    if (n != 0) std::memcpy(token.data + ZBAT_HANDSHAKE_PREFIX, suites.ciphersuites, n);
    zbgss_free(suites.ciphersuites);
    token.handTo(output);
    // Moving the state to CTX_SEND_KEYS routes the next initiator call to sendKeys.
    ctx->fCompletionStatus = CTX_SEND_KEYS;
    return done(minor, ZBGSS_S_CONTINUE_NEEDED, ZB2_S_CONTINUE);
}

// Reads token 2 and answers with token 3.
OM_uint32 sendKeys(OM_uint32* minor, Zb2SecCtxDescStruct* ctx, const zbgss_cred_id_int_desc* cred,
                   const zbgss_name_desc* target, const zbgss_buffer_desc* input, zbgss_buffer_desc* output) {
    // An empty input is refused before forgetPartialStep, so the parts left by an earlier attempt
    // survive a call with no token.
    if (input == nullptr || input->length == 0 || input->value == nullptr) {
        return done(minor, ZBGSS_S_FAILURE, ZB2_E_UNEXPECTED_TOKEN);
    }
    forgetPartialStep(ctx);
    Zb2TokenHdr header{};
    // Token 2 must be an acceptor message at step 1 from side 1.
    const OM_uint32 read = readHandshakeHeader(minor, input, ZB2_MSG_ACCEPTOR, 1, 1, header);
    if (read != ZBGSS_S_COMPLETE) return read;
    const auto* t = static_cast<const uint8_t*>(input->value);
    const size_t length = input->length;
    ctx->peerCapabilities = ZB2_INT_GetCapabilities(&header);
    // An acceptor claiming any capability that was not offered is refused as unsupported.
    if ((ctx->peerCapabilities & ~kOfferedCapabilities) != 0) {
        return done(minor, ZBGSS_S_FAILURE, ZB2_E_NOT_SUPPORTED);
    }
    // The token must hold at least the prefix, and the length in its header must equal the bytes
    // after the header.
    if (length < ZBAT_HANDSHAKE_PREFIX || ZB2_INT_GetMsgLength(&header) != length - ZB2_TOKEN_HDR_SIZE) {
        return done(minor, ZBGSS_S_FAILURE, ZB2_E_BUFFER_LENGTHS);
    }
    ZbatInitMsg block{};
    zbat_read_initmsg(t + ZB2_TOKEN_HDR_SIZE, &block);
    const bool fourQops = (ctx->peerCapabilities & ZBAT_CAP_FOUR_QOPS) != 0;
    // The lengths are widened to 64 bits, so the sum checked below cannot wrap. A parcel length
    // only counts when four QOPs were agreed; otherwise any trailing bytes are ignored.
    const uint64_t p = block.cbPKeyLength;
    const uint64_t g = block.cbGKeyLength;
    const uint64_t k = block.cbPublicKey;
    const uint64_t q = fourQops ? block.cbParcelLength : 0;
    // The public key must be a whole group element, and every part must lie in the token.
    if (p == 0 || k != p || g == 0 || g > p || ZBAT_HANDSHAKE_PREFIX + p + g + k + q > length) {
        return done(minor, ZBGSS_S_FAILURE, ZB2_E_BUFFER_LENGTHS);
    }
    // After the prefix, token 2 lays out the prime, the generator, the acceptor's public key and
    // the QOP parcel back to back.
    const uint8_t* P = t + ZBAT_HANDSHAKE_PREFIX;
    const uint8_t* G = P + p;
    const uint8_t* K = G + g;
    const uint8_t* parcel = K + k;

    OM_uint32 major = ZBGSS_S_COMPLETE;
    // Names are duplicated into the context. forgetPartialStep releases them if this step runs
    // again.
    if (cred != nullptr && cred->PrincipalName != nullptr) {
        major = gssp_duplicate_name(minor, cred->PrincipalName, &ctx->pSrcName);
        if (ZBGSS_ERROR(major)) return major;
    }
    if (target != nullptr) {
        major = gssp_duplicate_name(minor, target, &ctx->pTargetName);
        if (ZBGSS_ERROR(major)) return major;
    }
    ctx->PeerMethodVersion = block.MethodVersion;
    // The acceptor's flag decides two things: whether token 3 carries a proof, and whether a
    // verdict token follows.
    ctx->fVerifyDHKey = block.fVerifyDHKey != 0 ? 1 : 0;
    major = makeKeyPair(minor, ctx, P, p, G, g);
    if (ZBGSS_ERROR(major)) return major;

    // The parcel must decode to exactly four QOPs. Without the four-QOP capability, QOP 0 is
    // mapped to the legacy algorithm QOP instead.
    if (fourQops) {
        gssp_qop_parcel qopParcel{static_cast<uint32_t>(q), const_cast<uint8_t*>(parcel)};
        uint32_t count = 0;
        major = gssp_inquire_qops(minor, &qopParcel, &count, &ctx->pAlgQopEx);
        if (ZBGSS_ERROR(major) || ctx->pAlgQopEx == nullptr || count != ZB2_QOP_COUNT) {
            return done(minor, ZBGSS_S_FAILURE, ZB2_E_QOP_COUNT);
        }
        ctx->algQopCount = count;
    } else {
        major = gssp_mechqop_to_algqop(minor, ZB2_OID, 0, &ctx->pLegacyAlgQop);
        if (ZBGSS_ERROR(major)) return major;
    }
    major = zb2_INT_CheckQops(minor, ctx);
    if (ZBGSS_ERROR(major)) return major;
    // After this call fProtReady is set and sequence numbers are in place. ZB2_wrap below can then
    // protect the proof.
    major = agreeKeys(minor, ctx, K, k);
    if (ZBGSS_ERROR(major)) return major;

    // Token 3: this side's public key and, when asked, the secret wrapped under QOP 0.
    zbgss_buffer_desc proof{};
    // The proof is the shared secret wrapped with confidentiality under QOP 0. computeKey on the
    // acceptor unwraps it and compares it with its own secret.
    if (ctx->fVerifyDHKey != 0) {
        WipedBytes secret;
        major = sharedSecret(minor, ctx, secret.bytes);
        if (ZBGSS_ERROR(major)) return major;
        zbgss_buffer_desc message{secret.bytes.size(), secret.bytes.data()};
        major = ZB2_wrap(minor, ctx, 1, 0, &message, nullptr, &proof);
        if (ZBGSS_ERROR(major)) return major;
    }
    TokenBuffer token;
    // Token 3 is a header, the p-byte public key and the proof, if any. It carries no init block.
    if (!token.allocate(ZB2_TOKEN_HDR_SIZE + p + proof.length)) {
        gssp_release_buffer(nullptr, &proof);
        return done(minor, ZBGSS_S_FAILURE, ZB2_E_NO_MEMORY);
    }
    const bool keyed = (ctx->peerCapabilities & ZBAT_CAP_V3_HEADERS) != 0;
    // The version is 3 when V3 headers were agreed and 1 otherwise. computeKey checks the same
    // rule.
    ZB2_INT_BuildTokenHdr(keyed ? 3 : 1, ZB2_MSG_INITIATOR, 2, 0, ctx->peerCapabilities, 0, 0,
                          static_cast<uint32_t>(token.size - ZB2_TOKEN_HDR_SIZE), 0, &header);
    std::memcpy(token.data, header.bytes, ZB2_TOKEN_HDR_SIZE);
    // p equals cbPKeySize here, because makeKeyPair was given p as the group length. The key
    // therefore fills exactly its reserved bytes.
    major = publicKey(minor, ctx, token.data + ZB2_TOKEN_HDR_SIZE);
    if (!ZBGSS_ERROR(major) && proof.length != 0) {
        std::memcpy(token.data + ZB2_TOKEN_HDR_SIZE + p, proof.value, proof.length);
    }
    // The proof buffer is released on both paths, after its bytes have been copied or the key
    // write has failed.
    gssp_release_buffer(nullptr, &proof);
    if (ZBGSS_ERROR(major)) return major;
    token.handTo(output);
    // When a proof was sent, the initiator waits in CTX_VERIFY_KEY for the one-byte verdict.
    // Otherwise the exchange is complete now.
    if (ctx->fVerifyDHKey != 0) {
        ctx->fCompletionStatus = CTX_VERIFY_KEY;
        return done(minor, ZBGSS_S_CONTINUE_NEEDED, ZB2_S_CONTINUE);
    }
    ctx->fCompletionStatus = CTX_SETUP_COMPLETE;
    return done(minor, ZBGSS_S_COMPLETE, ZB2_S_SUCCESS);
}

// ---------------------------------------------------------------------------------------
// Acceptor steps.

OM_uint32 answerOffer(OM_uint32* minor, Zb2SecCtxDescStruct* ctx, const zbgss_cred_id_int_desc* cred,
                      const zbgss_buffer_desc* input, zbgss_buffer_desc* output) {
    // An empty input is refused before forgetPartialStep, as in sendKeys.
    if (input == nullptr || input->length == 0 || input->value == nullptr) {
        return done(minor, ZBGSS_S_FAILURE, ZB2_E_UNEXPECTED_TOKEN);
    }
    forgetPartialStep(ctx);
    Zb2TokenHdr header{};
    // Token 1 must be an initiator message at step 1 from side 0.
    const OM_uint32 read = readHandshakeHeader(minor, input, ZB2_MSG_INITIATOR, 1, 0, header);
    if (read != ZBGSS_S_COMPLETE) return read;
    const auto* t = static_cast<const uint8_t*>(input->value);
    const size_t length = input->length;
    // The token must hold the whole prefix before the init block is read from it.
    if (length < ZBAT_HANDSHAKE_PREFIX) return done(minor, ZBGSS_S_FAILURE, ZB2_E_BUFFER_LENGTHS);
    ZbatInitMsg offer{};
    zbat_read_initmsg(t + ZB2_TOKEN_HDR_SIZE, &offer);
    const uint64_t n = offer.cbParcelLength;
    // The declared suite length must fit in the token. The sum is 64-bit, so a large
    // cbParcelLength cannot wrap.
    if (ZBAT_HANDSHAKE_PREFIX + n > length) return done(minor, ZBGSS_S_FAILURE, ZB2_E_BUFFER_LENGTHS);
    ctx->PeerMethodVersion = offer.MethodVersion;
    const uint32_t offered = ZB2_INT_GetCapabilities(&header);
    // An offer without V3 headers gets capabilities 0, the legacy form. With V3 headers, the
    // acceptor keeps V3 plus whichever of FOUR_QOPS and NEW_WRAP were offered. For example, an
    // offer of V3|FOUR_QOPS gives V3|FOUR_QOPS, and an offer of FOUR_QOPS alone gives 0.
    ctx->peerCapabilities = (offered & ZBAT_CAP_V3_HEADERS) != 0
                                ? ZBAT_CAP_V3_HEADERS | (offered & (ZBAT_CAP_FOUR_QOPS | ZBAT_CAP_NEW_WRAP))
                                : 0;
    const bool fourQops = (ctx->peerCapabilities & ZBAT_CAP_FOUR_QOPS) != 0;
    OM_uint32 major = ZBGSS_S_COMPLETE;
    gssp_qop_parcel parcel{};
    if (fourQops) {
        gssp_cipher_suites suites{static_cast<uint32_t>(n), const_cast<uint8_t*>(t + ZBAT_HANDSHAKE_PREFIX)};
        uint32_t count = 0;
        // Chooses the QOPs from the initiator's suites and builds the parcel sent back in token 2.
        // Exactly four are required.
        major = gssp_calculate_qops(minor, ZB2_OID, &suites, &parcel, &count, &ctx->pAlgQopEx);
        if (ZBGSS_ERROR(major) || count != ZB2_QOP_COUNT) {
            zbgss_free(parcel.qopparcel);
            return done(minor, ZBGSS_S_FAILURE, ZB2_E_QOP_COUNT);
        }
        ctx->algQopCount = count;
    } else {
        major = gssp_mechqop_to_algqop(minor, ZB2_OID, 0, &ctx->pLegacyAlgQop);
        if (ZBGSS_ERROR(major)) {
            // The helper's specific minor status for a disabled legacy QOP is reported as
            // ZB2_E_LEGACY_DISABLED. Any other failure keeps the helper's status.
            return minor != nullptr && *minor == ZBGSS_MINOR_NO_LEGACY_QOP
                       ? done(minor, ZBGSS_S_FAILURE, ZB2_E_LEGACY_DISABLED)
                       : major;
        }
    }
    const auto releaseParcel = [&] { zbgss_free(parcel.qopparcel); };
    major = zb2_INT_CheckQops(minor, ctx);
    if (ZBGSS_ERROR(major)) {
        releaseParcel();
        return major;
    }
    // The group: the 2048-bit one whenever four QOPs need room for four keys.
    const char* name = nullptr;
    gssp_mechprops_t* props = nullptr;
    // The group and the verify flag come from the mechanism properties, looked up by the
    // mechanism's name.
    major = gssp_oid_to_mechstr(minor, ZB2_OID, &name);
    if (!ZBGSS_ERROR(major)) major = gssp_get_mechprops(minor, name, &props);
    if (ZBGSS_ERROR(major)) {
        releaseParcel();
        return major;
    }
    // Four QOPs use the 2048-bit group from the properties; the legacy form uses the other group.
    const gssp_keystring_desc& P = fourQops ? props->DHKeyP2048 : props->DHKeyP;
    const gssp_keystring_desc& G = fourQops ? props->DHKeyG2048 : props->DHKeyG;
    ctx->fVerifyDHKey = props->VerifyDHKey != 0 ? 1 : 0;
    // A failure here is not returned at once. It falls through so the properties and the parcel
    // are still released below.
    major = makeKeyPair(minor, ctx, P.Data, P.Length, G.Data, G.Length);
    const size_t p = P.Length;
    const size_t g = G.Length;
    const size_t q = fourQops ? parcel.length : 0;
    TokenBuffer token;
    // Token 2 size: the prefix, the prime, the generator, a public key of group length and the
    // parcel.
    if (!ZBGSS_ERROR(major) && !token.allocate(ZBAT_HANDSHAKE_PREFIX + p + g + p + q)) {
        major = done(minor, ZBGSS_S_FAILURE, ZB2_E_NO_MEMORY);
    }
    if (!ZBGSS_ERROR(major)) {
        uint8_t* at = token.data + ZBAT_HANDSHAKE_PREFIX;
        std::memcpy(at, P.Data, p);
        std::memcpy(at + p, G.Data, g);
        major = publicKey(minor, ctx, at + p + g);
        if (q != 0) std::memcpy(at + p + g + p, parcel.qopparcel, q);
    }
    // The properties and the parcel are released on every path, before major is checked.
    gssp_release_mechprops(nullptr, &props);
    releaseParcel();
    if (ZBGSS_ERROR(major)) return major;
    if (cred != nullptr && cred->PrincipalName != nullptr) {
        // The acceptor credential's name becomes the context's target name.
        major = gssp_duplicate_name(minor, cred->PrincipalName, &ctx->pTargetName);
        if (ZBGSS_ERROR(major)) return major;
    }
    // The version follows what the initiator offered: 3 with V3 headers, otherwise 1. It matches
    // the version computeKey later expects in token 3.
    ZB2_INT_BuildTokenHdr((offered & ZBAT_CAP_V3_HEADERS) != 0 ? 3 : 1, ZB2_MSG_ACCEPTOR, 1, 1,
                          ctx->peerCapabilities, 0, 0, static_cast<uint32_t>(token.size - ZB2_TOKEN_HDR_SIZE), 0,
                          &header);
    std::memcpy(token.data, header.bytes, ZB2_TOKEN_HDR_SIZE);
    ZbatInitMsg block{};
    block.MethodVersion = ctx->HostMethodVersion;
    block.cbPKeyLength = static_cast<uint32_t>(p);
    block.cbGKeyLength = static_cast<uint32_t>(g);
    block.cbPublicKey = static_cast<uint32_t>(p);
    block.fVerifyDHKey = ctx->fVerifyDHKey;
    block.cbParcelLength = static_cast<uint32_t>(q);
    zbat_write_initmsg(block, token.data + ZB2_TOKEN_HDR_SIZE);
    token.handTo(output);
    // Moving the state to CTX_COMPUTE_KEY routes the next acceptor call to computeKey.
    ctx->fCompletionStatus = CTX_COMPUTE_KEY;
    return done(minor, ZBGSS_S_CONTINUE_NEEDED, ZB2_S_CONTINUE);
}

OM_uint32 computeKey(OM_uint32* minor, Zb2SecCtxDescStruct* ctx, const zbgss_buffer_desc* input,
                     zbgss_buffer_desc* output) {
    Zb2TokenHdr header{};
    // Token 3 must be an initiator message at step 2 from side 0.
    const OM_uint32 read = readHandshakeHeader(minor, input, ZB2_MSG_INITIATOR, 2, 0, header);
    if (read != ZBGSS_S_COMPLETE) return read;
    const auto* t = static_cast<const uint8_t*>(input->value);
    const size_t length = input->length;
    const bool keyed = (ctx->peerCapabilities & ZBAT_CAP_V3_HEADERS) != 0;
    // The header version must match the agreed capabilities: 3 with V3 headers, otherwise 1.
    if (ZB2_INT_GetVersion(&header) != (keyed ? 3 : 1)) {
        return done(minor, ZBGSS_S_FAILURE, ZB2_E_UNEXPECTED_TOKEN);
    }
    const size_t p = ctx->cbPKeySize;
    // The token must hold the header and a full group-length public key, and its declared length
    // must match the bytes after the header.
    if (length < ZB2_TOKEN_HDR_SIZE + p || ZB2_INT_GetMsgLength(&header) != length - ZB2_TOKEN_HDR_SIZE) {
        return done(minor, ZBGSS_S_FAILURE, ZB2_E_BUFFER_LENGTHS);
    }
    OM_uint32 major = agreeKeys(minor, ctx, t + ZB2_TOKEN_HDR_SIZE, p);
    if (ZBGSS_ERROR(major)) return major;
    bool matched = true;
    if (ctx->fVerifyDHKey != 0) {
        // Every byte after the public key is taken as the proof.
        zbgss_buffer_desc proof{length - ZB2_TOKEN_HDR_SIZE - p, const_cast<uint8_t*>(t + ZB2_TOKEN_HDR_SIZE + p)};
        zbgss_buffer_desc theirs{};
        WipedBytes ours;
        major = sharedSecret(minor, ctx, ours.bytes);
        if (ZBGSS_ERROR(major)) return major;
        // A null minor status keeps a failed unwrap from overwriting the caller's minor status.
        // Any failure simply counts as a mismatch. CRYPTO_memcmp compares in constant time.
        const OM_uint32 unwrapped = ZB2_unwrap(nullptr, ctx, &proof, &theirs, nullptr, nullptr);
        matched = unwrapped == ZBGSS_S_COMPLETE &&
                  theirs.length == ours.bytes.size() &&
                  CRYPTO_memcmp(theirs.value, ours.bytes.data(), ours.bytes.size()) == 0;
        gssp_release_secure_buffer(nullptr, &theirs);
        TokenBuffer verdict;
        if (!verdict.allocate(1)) return done(minor, ZBGSS_S_FAILURE, ZB2_E_NO_MEMORY);
        // The verdict is one byte: 0 when the secrets matched and 1 when they did not. The
        // initiator reads it in its CTX_VERIFY_KEY step.
        verdict.data[0] = matched ? 0 : 1;
        verdict.handTo(output);
    } else if (length != ZB2_TOKEN_HDR_SIZE + p) {
        return done(minor, ZBGSS_S_FAILURE, ZB2_E_BUFFER_LENGTHS);
    }
    // The context is marked complete and its mechanism info filled even on a mismatch. The
    // mismatch is reported only after the verdict has been handed to the caller for sending. The
    // identity is recorded as unauthenticated, with an empty name.
    ctx->fCompletionStatus = CTX_SETUP_COMPLETE;
    const uint8_t authenticated = 0;
    zbgss_buffer_desc empty{};
    major = zbat_fill_mechinfo_f(ZB2_INT_mapper, minor, &empty, &ctx->UserProperties, &authenticated, ZB2_OID);
    if (ZBGSS_ERROR(major)) return major;
    if (!matched) return done(minor, ZBGSS_S_FAILURE, ZB2_E_SECRET_MISMATCH);
    return done(minor, ZBGSS_S_COMPLETE, ZB2_S_SUCCESS);
}

}  // namespace

OM_uint32 ZB2_init_sec_context(OM_uint32* minor, zbgss_cred_id_t cred, zbgss_ctx_id_t* context,
                               zbgss_name_t target_name, zbgss_OID /*mech*/, OM_uint32 /*req_flags*/,
                               OM_uint32 /*time_req*/, zbgss_channel_bindings_t /*bindings*/,
                               zbgss_buffer_t input_token, zbgss_OID* actual_mech, zbgss_buffer_t output_token,
                               OM_uint32* ret_flags, OM_uint32* time_rec) {
    // Without somewhere to store the context handle nothing can proceed. The error combines an
    // inaccessible write with a failure.
    if (context == nullptr) return done(minor, ZBGSS_S_CALL_INACCESSIBLE_WRITE | ZBGSS_S_FAILURE, ZB2_E_INVALID);
    if (actual_mech != nullptr) *actual_mech = ZB2_OID;
    // A time_rec of all ones is the GSS-API value for an indefinite lifetime.
    if (time_rec != nullptr) *time_rec = static_cast<OM_uint32>(-1);
    if (*context == nullptr) {
        // The ignores-QOP setting blocks only the start of a new context. A context already
        // underway continues.
        if (fMechanismIgnoresQop != 0) return passOn(minor, ZBGSS_S_FAILURE, ZBGSS_MINOR_IGNORES_QOP_PROPERTY);
        *context = newContext(0);
        if (*context == nullptr) return done(minor, ZBGSS_S_FAILURE, ZB2_E_NO_MEMORY);
    }
    auto* ctx = static_cast<Zb2SecCtxDescStruct*>(*context);
    // The output token is cleared before dispatch, so every failure path leaves it empty.
    if (output_token != nullptr) *output_token = {};
    OM_uint32 major = ZBGSS_S_FAILURE;
    switch (ctx->fCompletionStatus) {
        case CTX_NEW:
            // The first initiator call must carry no input token and must provide an output buffer
            // for token 1.
            if (input_token != nullptr && input_token->length != 0) {
                major = done(minor, ZBGSS_S_DEFECTIVE_TOKEN, ZB2_E_UNEXPECTED_TOKEN);
            } else if (output_token == nullptr) {
                major = done(minor, ZBGSS_S_FAILURE, ZB2_E_MEMORY_ACCESS);
            } else {
                major = sendOffer(minor, ctx, output_token);
            }
            // If the first step fails, the new context is deleted and the caller's handle nulled.
            // Failures in later steps keep the context so the step can be retried.
            if (ZBGSS_ERROR(major)) {
                *context = nullptr;
                zb2_INT_DeleteContext(nullptr, &ctx);
                return major;
            }
            break;
        case CTX_SEND_KEYS:
            if (output_token == nullptr) return done(minor, ZBGSS_S_FAILURE, ZB2_E_UNEXPECTED_TOKEN);
            major = sendKeys(minor, ctx, static_cast<const zbgss_cred_id_int_desc*>(cred),
                             static_cast<const zbgss_name_desc*>(target_name), input_token, output_token);
            break;
        case CTX_VERIFY_KEY:
            // The verdict must be exactly one byte. A nonzero byte is a secret mismatch, and the
            // state stays at CTX_VERIFY_KEY.
            if (input_token == nullptr || input_token->length != 1 || input_token->value == nullptr ||
                output_token == nullptr) {
                return done(minor, ZBGSS_S_FAILURE, ZB2_E_UNEXPECTED_TOKEN);
            }
            if (static_cast<const uint8_t*>(input_token->value)[0] != 0) {
                return done(minor, ZBGSS_S_FAILURE, ZB2_E_SECRET_MISMATCH);
            }
            ctx->fCompletionStatus = CTX_SETUP_COMPLETE;
            major = done(minor, ZBGSS_S_COMPLETE, ZB2_S_SUCCESS);
            break;
        // Calling again after completion just reports completion again.
        case CTX_SETUP_COMPLETE:
            major = done(minor, ZBGSS_S_COMPLETE, ZB2_S_SUCCESS);
            break;
        default:
            return done(minor, ZBGSS_S_FAILURE, ZB2_E_INTERNAL);
    }
    // ret_flags is written only when the call has not failed.
    if (ret_flags != nullptr && !ZBGSS_ERROR(major)) *ret_flags = zb2_INT_RetFlags(ctx);
    return major;
}

OM_uint32 ZB2_accept_sec_context(OM_uint32* minor, zbgss_ctx_id_t* context, zbgss_cred_id_t acceptor_cred,
                                 zbgss_buffer_t input_token, zbgss_channel_bindings_t /*bindings*/,
                                 zbgss_name_t* src_name, zbgss_OID* mech, zbgss_buffer_t output_token,
                                 OM_uint32* ret_flags, OM_uint32* time_rec, zbgss_cred_id_t* delegated_cred) {
    if (context == nullptr) return done(minor, ZBGSS_S_CALL_INACCESSIBLE_WRITE | ZBGSS_S_FAILURE, ZB2_E_INVALID);
    if (mech != nullptr) *mech = ZB2_OID;
    if (src_name != nullptr) *src_name = nullptr;
    if (delegated_cred != nullptr) *delegated_cred = nullptr;
    if (time_rec != nullptr) *time_rec = static_cast<OM_uint32>(-1);
    // The acceptor always needs an output buffer. The buffer is cleared before any step runs.
    if (output_token == nullptr) return done(minor, ZBGSS_S_CALL_INACCESSIBLE_WRITE, ZB2_E_MEMORY_ACCESS);
    *output_token = {};
    if (*context == nullptr) {
        *context = newContext(1);
        if (*context == nullptr) return done(minor, ZBGSS_S_FAILURE, ZB2_E_NO_MEMORY);
    }
    auto* ctx = static_cast<Zb2SecCtxDescStruct*>(*context);
    const auto* cred = static_cast<const zbgss_cred_id_int_desc*>(acceptor_cred);
    OM_uint32 major = ZBGSS_S_FAILURE;
    // Only the two acceptor steps are valid. Once computeKey has marked the context complete, a
    // further call reports an internal error.
    switch (ctx->fCompletionStatus) {
        case CTX_NEW:
            major = answerOffer(minor, ctx, cred, input_token, output_token);
            break;
        case CTX_COMPUTE_KEY:
            major = computeKey(minor, ctx, input_token, output_token);
            break;
        default:
            return done(minor, ZBGSS_S_FAILURE, ZB2_E_INTERNAL);
    }
    // Unlike the initiator, the acceptor writes ret_flags even when the step failed.
    if (ret_flags != nullptr) *ret_flags = zb2_INT_RetFlags(ctx);
    return major;
}
