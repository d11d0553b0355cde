// The protection primitives: the legacy wrap forms (message, digest, header behind one
// another, optionally encrypted), the new form (HMAC over the data, carried in the ASN.1
// wrap token), integrity codes and the wrap size limit. Each message is copied once into the
// buffer it leaves in and digests and encryption work in place there, except that the new
// form's encryption reads the message where the caller keeps it and writes the token.
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include <openssl/crypto.h>

#include "mech/zbat/zbat_internal.h"

// IV used by the unkeyed legacy encryption. Its value and length come from the shared definition.
extern zbgss_buffer_desc ZeroIv;

namespace {

// When no mapper is given, the internal code passes through unchanged.
OM_uint32 mapped(zbat_status_mapper_f mapper, OM_uint32 internal) {
    return mapper != nullptr ? mapper(internal) : internal;
}

// A working buffer from the protection context's pool (large ones), the shared slots (small
// ones) or the allocator, that is wiped and given back unless released to the caller, whose
// release call gives it back in turn.
class WorkBuffer {
public:
    // Only the pool is taken from the protection context. No memory is taken until allocate.
    explicit WorkBuffer(const ZbatSecCtxDescStruct* ctx) : m_pool(ctx->pBufferPool) {}
    WorkBuffer(const WorkBuffer&) = delete;
    WorkBuffer& operator=(const WorkBuffer&) = delete;
    // Gives back whatever is still held. After a release, m_data is null.
    ~WorkBuffer() { gssp_pool_discard(m_data, m_size); }
    // Not zero-filled: every byte handed out is written first, and a large message should
    // not be written twice.
    bool allocate(size_t size) {
        m_size = size;
        // Each WorkBuffer here calls this at most once. A null result is reported by the callers
        // as out of memory.
        m_data = static_cast<uint8_t*>(gssp_pool_take(m_pool, size));
        return m_data != nullptr;
    }
    uint8_t* data() const { return m_data; }
    size_t size() const { return m_size; }
    // What the bytes after those handed out hold: a secret (K' in the keyed legacy forms) or
    // only header bytes the token carries in the clear anyway.
    enum class Tail { Secret, Public };
    // Hands the first `length` bytes to `out`; a secret rest is wiped.
    void release(zbgss_buffer_desc* out, size_t length, Tail tail = Tail::Secret) {
        // Only the bytes beyond `length` are wiped, and only for a secret tail. Ownership then
        // passes to `out`, and the null m_data stops the destructor from giving the buffer back.
        if (length < m_size && tail == Tail::Secret) OPENSSL_cleanse(m_data + length, m_size - length);
        out->value = m_data;
        out->length = length;
        m_data = nullptr;
    }
    // The same for a buffer that holds nothing secret by now (ciphertext, or a message that
    // crosses the wire in the clear, and public framing): a lent buffer then goes back without
    // the wipe, which for megabytes costs as much as a copy.
    void releasePublic(zbgss_buffer_desc* out, size_t length, Tail tail = Tail::Secret) {
        // The public mark is set before release, while m_data still names the buffer.
        gssp_pool_mark_public(m_data);
        release(out, length, tail);
    }

private:
    gssp_buffer_pool* m_pool;
    uint8_t* m_data = nullptr;
    size_t m_size = 0;
};

// GCM and CCM produce an authentication tag, and only the new form has room for it.
bool isAead(const AlgQOP& qop) { return qop.iMode == ALG_MODE_GCM || qop.iMode == ALG_MODE_CCM; }

// Tag length for the AEAD modes. encryptRequest asks for exactly this many bytes, and
// zbat_INT_NewWrapToken requires the layer to produce the same.
constexpr uint32_t kTagLength = 16;

unsigned char g_emptyData = 0;

// Null data, as for a zero-length message, is replaced by a pointer to a static byte, so the
// algorithm layer never receives a null data pointer.
unsigned char* dataPointer(const void* data) {
    return data != nullptr ? static_cast<unsigned char*>(const_cast<void*>(data)) : &g_emptyData;
}

// Fills the long-lived digest request, runs a plain hash or an HMAC with the context's algorithm,
// and then clears the data and digest pointers. This keeps the request from pointing into buffers
// that are about to be freed or handed out. `digest` must hold zbat_digest_length bytes.
OM_uint32 hashInto(OM_uint32* minor, ZbatSecCtxDescStruct* ctx, AlgDigest& request, const uint8_t* data,
                   size_t length, uint8_t* digest, bool hmac) {
    request.Data = dataPointer(data);
    request.DataLength = static_cast<uint32_t>(length);
    request.Digest = digest;
    request.DigestBufferLength = zbat_digest_length(ctx);
    const OM_uint32 major = hmac ? ZB2_INT_ComputeHMAC(minor, ctx->pAlgCtx, &request)
                                 : ZB2_INT_ComputeHash(minor, ctx->pAlgCtx, &request);
    request.Data = nullptr;
    request.Digest = nullptr;
    return major;
}

// Works like hashInto but compares against `expected`, which must hold the full digest length. A
// mismatch comes back as the layer's error status.
OM_uint32 verifyAgainst(OM_uint32* minor, ZbatSecCtxDescStruct* ctx, AlgDigest& request, const uint8_t* data,
                        size_t length, const uint8_t* expected, bool hmac) {
    request.Data = dataPointer(data);
    request.DataLength = static_cast<uint32_t>(length);
    request.Digest = const_cast<uint8_t*>(expected);
    request.DigestBufferLength = zbat_digest_length(ctx);
    request.DigestLength = zbat_digest_length(ctx);
    const OM_uint32 major = hmac ? ZB2_INT_VerifyHMAC(minor, ctx->pAlgCtx, &request)
                                 : ZB2_INT_VerifyHash(minor, ctx->pAlgCtx, &request);
    request.Data = nullptr;
    request.Digest = nullptr;
    return major;
}

// Asks the cipher layer how many bytes plainLength bytes encrypt to. It sets fields on the wrap
// request, so it runs before that request is prepared for an encryption.
OM_uint32 encryptedLength(OM_uint32* minor, ZbatSecCtxDescStruct* ctx, size_t plainLength, uint32_t* length) {
    AlgCipherIV& request = ctx->WrapCipherCtx;
    request.PlainDataLen = static_cast<uint32_t>(plainLength);
    const OM_uint32 major = ZB2_INT_ReturnEncryptedLength(minor, ctx->pAlgCtx, &request);
    *length = request.CipherDataLen;
    return major;
}

// Points the wrap cipher request at one encryption's buffers. An AEAD mode writes its tag into
// `tag` (16 bytes; null for the other modes).
AlgCipherIV& encryptRequest(ZbatSecCtxDescStruct* ctx, const uint8_t* plain, size_t length, size_t plainCapacity,
                            uint8_t* cipher, size_t capacity, const uint8_t* iv, size_t ivLength, uint8_t* tag) {
    // Lengths are narrowed to 32 bits. The wrap functions check their totals against UINT32_MAX
    // before allocating.
    AlgCipherIV& request = ctx->WrapCipherCtx;
    request.PlainData = const_cast<uint8_t*>(plain);
    request.PlainDataLen = static_cast<uint32_t>(length);
    request.PlainDataBufferLength = static_cast<uint32_t>(plainCapacity);
    request.CipherData = cipher;
    request.CipherDataBufferLength = static_cast<uint32_t>(capacity);
    request.IVData = const_cast<uint8_t*>(iv);
    request.IVLength = static_cast<uint32_t>(ivLength);
    request.AuthTag = tag;
    request.AuthTagLength = tag != nullptr ? kTagLength : 0;
    return request;
}

// After the encryption: *tagLength gets the length of the tag written into `tag`, a tag the
// layer allocated itself (an AEAD mode where none was expected) is freed unused, and the
// request keeps no pointer to the buffers.
void endEncryptRequest(AlgCipherIV& request, const uint8_t* tag, uint32_t* tagLength) {
    // A tag is counted only when the layer wrote into the caller's buffer. zbat_INT_NewWrapToken
    // then compares that count with the tag length it expects.
    if (tagLength != nullptr) *tagLength = tag != nullptr && request.AuthTag == tag ? request.AuthTagLength : 0;
    if (request.AuthTag != nullptr && request.AuthTag != tag) std::free(request.AuthTag);
    request.PlainData = request.CipherData = request.IVData = request.AuthTag = nullptr;
    request.AuthTagLength = 0;
}

// Encrypts `length` bytes in place in a buffer of `capacity` bytes; the tag as encryptRequest
// says, its length in *tagLength.
OM_uint32 encryptInPlace(OM_uint32* minor, ZbatSecCtxDescStruct* ctx, uint8_t* data, size_t length,
                         size_t capacity, const uint8_t* iv, size_t ivLength, uint8_t* tag, uint32_t* tagLength) {
    // Plain and cipher share one buffer and one capacity, so the buffer must be large enough for
    // the ciphertext.
    AlgCipherIV& request = encryptRequest(ctx, data, length, capacity, data, capacity, iv, ivLength, tag);
    const OM_uint32 major = ZB2_INT_Encrypt(minor, ctx->pAlgCtx, &request);
    endEncryptRequest(request, tag, tagLength);
    return major;
}

// Encrypts `length` bytes at `plain` followed by `trailer` into `cipher` (a buffer of
// `capacity` bytes), with the tag as encryptInPlace: the message is read where the caller
// keeps it instead of being copied next to the trailer first.
OM_uint32 encryptWithTrailer(OM_uint32* minor, ZbatSecCtxDescStruct* ctx, const uint8_t* plain, size_t length,
                             const uint8_t* trailer, size_t trailerLength, uint8_t* cipher, size_t capacity,
                             const uint8_t* iv, size_t ivLength, uint8_t* tag, uint32_t* tagLength) {
    AlgCipherIV& request =
        encryptRequest(ctx, dataPointer(plain), length, length, cipher, capacity, iv, ivLength, tag);
    uint32_t status = 0;
    // The layer returns nonzero on success and reports its status separately. That status becomes
    // the minor status on both outcomes.
    const bool ok = AlgCIPHER_EncryptIVTrailer(ctx->pAlgCtx, &request, trailer, static_cast<uint32_t>(trailerLength),
                                               &status) != 0;
    zbgss_set_minor(minor, status);
    endEncryptRequest(request, tag, tagLength);
    return ok ? ZBGSS_S_COMPLETE : ZBGSS_S_FAILURE;
}

OM_uint32 decryptInto(OM_uint32* minor, ZbatSecCtxDescStruct* ctx, const uint8_t* cipher, size_t length,
                      uint8_t* plain, size_t capacity, const uint8_t* iv, size_t ivLength, const uint8_t* tag,
                      size_t tagLength, size_t* plainLength) {
    // Uses the unwrap request, so a wrap and an unwrap on the same context do not share cipher
    // fields. An AEAD tag, if given, goes to the layer with the data, and *plainLength gets the
    // length the layer reports.
    AlgCipherIV& request = ctx->UnwrapCipherCtx;
    request.CipherData = const_cast<uint8_t*>(cipher);
    request.CipherDataLen = static_cast<uint32_t>(length);
    request.PlainData = plain;
    request.PlainDataBufferLength = static_cast<uint32_t>(capacity);
    request.PlainDataLen = 0;
    request.IVData = const_cast<uint8_t*>(iv);
    request.IVLength = static_cast<uint32_t>(ivLength);
    request.AuthTag = const_cast<uint8_t*>(tag);
    request.AuthTagLength = static_cast<uint32_t>(tagLength);
    const OM_uint32 major = ZB2_INT_Decrypt(minor, ctx->pAlgCtx, &request);
    *plainLength = request.PlainDataLen;
    request.PlainData = request.CipherData = request.IVData = request.AuthTag = nullptr;
    return major;
}

// The V3 headers capability selects the keyed legacy forms: version 3 headers, K' in the digest,
// and the header bytes as the IV.
bool v3(const ZbatSecCtxDescStruct* ctx) { return (ctx->fCapabilities & ZBAT_CAP_V3_HEADERS) != 0; }

const uint8_t* zeroIv() { return static_cast<const uint8_t*>(ZeroIv.value); }

}  // namespace

// ---------------------------------------------------------------------------------------
// Legacy forms.

OM_uint32 zbat_generic_wrap_f(zbat_status_mapper_f mapper, OM_uint32* minor, ZbatSecCtxDescStruct* ctx,
                              const zbgss_buffer_desc* message, Zb2TokenHdr* header, zbgss_buffer_desc* token) {
    // A null minor is replaced by a local one, so every later status write has a target.
    OM_uint32 localMinor = 0;
    if (minor == nullptr) minor = &localMinor;
    if (ctx == nullptr || message == nullptr || header == nullptr || token == nullptr ||
        (message->length != 0 && message->value == nullptr)) {
        zbgss_set_minor(minor, mapped(mapper, ZBAT_INT_INVALID_INPUT));
        return ZBGSS_S_FAILURE;
    }
    token->length = 0;
    token->value = nullptr;
    const AlgQOP& qop = ctx->WrapCipherCtx.QOP;
    if (isAead(qop)) {
        // The legacy token has no place for an authentication tag.
        zbgss_set_minor(minor, mapped(mapper, ZBAT_INT_INVALID_INPUT));
        return ZBGSS_S_FAILURE;
    }
    const size_t n = message->length;
    const size_t D = zbat_digest_length(ctx);
    const bool conf = (ZB2_INT_GetFlags(header) & ZBAT_FLAG_CONF) != 0;
    const bool keyed = v3(ctx);
    // The plaintext is message then digest, plus a copy of the header when the form is keyed and
    // confidential. With n=100 and D=20 that is 136 bytes keyed and confidential, and 120
    // otherwise.
    const size_t plainLength = n + D + (conf && keyed ? ZB2_TOKEN_HDR_SIZE : 0);
    size_t bodyLength = plainLength;  // bytes before the trailing header
    // The length field is set before any digest or IV reads the header bytes, so the keyed digest
    // covers it. It holds the ciphertext length with confidentiality and the whole token length (n
    // + D + 16) without, which is what zbat_generic_unwrap_f checks.
    if (conf) {
        uint32_t cipherLength = 0;
        if (ZBGSS_ERROR(encryptedLength(minor, ctx, plainLength, &cipherLength))) {
            zbgss_set_minor(minor, mapped(mapper, *minor));
            return ZBGSS_S_FAILURE;
        }
        bodyLength = cipherLength;
        ZB2_INT_SetMsgLength(cipherLength, header);
    } else {
        ZB2_INT_SetMsgLength(static_cast<uint32_t>(n + D + ZB2_TOKEN_HDR_SIZE), header);
    }
    WorkBuffer out(ctx);
    // Encryption runs in place, so the buffer holds the larger of plaintext and ciphertext plus
    // the trailing header. Without confidentiality this is n + D + 16, exactly the room the keyed
    // digest input needs.
    if (bodyLength + ZB2_TOKEN_HDR_SIZE > UINT32_MAX || !out.allocate(std::max(bodyLength, plainLength) + ZB2_TOKEN_HDR_SIZE)) {
        zbgss_set_minor(minor, mapped(mapper, ZBAT_INT_NO_MEMORY));
        return ZBGSS_S_FAILURE;
    }
    uint8_t* t = out.data();
    if (n != 0) std::memcpy(t, message->value, n);
    OM_uint32 major = ZBGSS_S_COMPLETE;
    if (!keyed) {
        // Unkeyed: H(msg) is written straight after the message.
        major = hashInto(minor, ctx, ctx->WrapDigestCtx, t, n, t + n, false);
    } else {
        // H(msg, K', hdr): K' sits where the digest goes and is then replaced by it.
        std::memcpy(t + n, ctx->HashSecretKeyBuffer.value, D);
        std::memcpy(t + n + D, header->bytes, ZB2_TOKEN_HDR_SIZE);
        major = hashInto(minor, ctx, ctx->WrapDigestCtx, t, n + D + ZB2_TOKEN_HDR_SIZE,
                         static_cast<uint8_t*>(ctx->WrapDigestBuffer.value), false);
        if (!ZBGSS_ERROR(major)) std::memcpy(t + n, ctx->WrapDigestBuffer.value, D);
    }
    if (!ZBGSS_ERROR(major) && conf) {
        const uint8_t* iv = zeroIv();
        size_t ivLength = ZeroIv.length;
        if (keyed) {
            // Keyed: the IV is the 16 header bytes, copied into the context's NonZeroIV buffer.
            std::memcpy(ctx->NonZeroIV.value, header->bytes, ZB2_TOKEN_HDR_SIZE);
            iv = static_cast<const uint8_t*>(ctx->NonZeroIV.value);
            ivLength = ZB2_TOKEN_HDR_SIZE;
        }
        // The capacity passed is the whole buffer, so padding can grow the ciphertext past
        // plainLength up to bodyLength.
        major = encryptInPlace(minor, ctx, t, plainLength, out.size(), iv, ivLength, nullptr, nullptr);
    }
    if (ZBGSS_ERROR(major)) {
        zbgss_set_minor(minor, mapped(mapper, *minor));
        return ZBGSS_S_FAILURE;
    }
    // The clear trailing header goes after the body. In the keyed case without confidentiality it
    // overwrites identical header bytes already written there for the digest.
    std::memcpy(t + bodyLength, header->bytes, ZB2_TOKEN_HDR_SIZE);
    // Ciphertext, or a message that travels in the clear: nothing to wipe at the return.
    out.releasePublic(token, bodyLength + ZB2_TOKEN_HDR_SIZE);
    zbgss_set_minor(minor, mapped(mapper, ZBAT_INT_SUCCESS));
    return ZBGSS_S_COMPLETE;
}

OM_uint32 zbat_generic_unwrap_f(zbat_status_mapper_f mapper, OM_uint32* minor, ZbatSecCtxDescStruct* ctx,
                                const zbgss_buffer_desc* token, const Zb2TokenHdr* header,
                                zbgss_buffer_desc* message) {
    OM_uint32 localMinor = 0;
    if (minor == nullptr) minor = &localMinor;
    if (ctx == nullptr || token == nullptr || token->value == nullptr || header == nullptr || message == nullptr) {
        zbgss_set_minor(minor, mapped(mapper, ZBAT_INT_INVALID_INPUT));
        return ZBGSS_S_FAILURE;
    }
    message->length = 0;
    message->value = nullptr;
    const bool keyed = v3(ctx);
    const uint8_t expectedType = keyed ? ZB2_MSG_WRAP : ZB2_MSG_LEGACY_WRAP;
    const uint8_t expectedVersion = keyed ? 3 : 1;
    const size_t D = zbat_digest_length(ctx);
    const size_t length = token->length;
    // Version and type must be what a keyed or unkeyed sender writes. AEAD modes are refused, as
    // in zbat_generic_wrap_f.
    if (ZB2_INT_GetVersion(header) != expectedVersion || ZB2_INT_GetMsgType(header) != expectedType ||
        length < ZB2_TOKEN_HDR_SIZE || isAead(ctx->UnwrapCipherCtx.QOP)) {
        zbgss_set_minor(minor, mapped(mapper, ZBAT_INT_BAD_HEADER));
        return ZBGSS_S_FAILURE;
    }
    const auto* t = static_cast<const uint8_t*>(token->value);
    const bool conf = (ZB2_INT_GetFlags(header) & ZBAT_FLAG_CONF) != 0;
    const size_t body = length - ZB2_TOKEN_HDR_SIZE;
    // The length field covers what the sender says it does; the digest covers it too, so a
    // disagreement is a damaged token.
    if (ZB2_INT_GetMsgLength(header) != (conf ? body : length)) {
        zbgss_set_minor(minor, mapped(mapper, ZBAT_INT_BAD_HEADER));
        return ZBGSS_S_FAILURE;
    }
    WorkBuffer out(ctx);
    size_t plainLength = 0;
    OM_uint32 major = ZBGSS_S_COMPLETE;
    if (!conf) {
        // Without confidentiality the body must at least hold the digest.
        if (body < D) {
            zbgss_set_minor(minor, mapped(mapper, ZBAT_INT_BAD_HEADER));
            return ZBGSS_S_FAILURE;
        }
        if (!out.allocate(length)) {
            zbgss_set_minor(minor, mapped(mapper, ZBAT_INT_NO_MEMORY));
            return ZBGSS_S_FAILURE;
        }
        std::memcpy(out.data(), t, length);
        // Keyed: the trailing header stays in the digest input, because H(msg, K', hdr) ends with
        // it. Unkeyed: the digest covers only the message. Either way n = body − D, so a 136-byte
        // keyed token with D=20 gives n = 136 − 20 − 16 = 100.
        plainLength = keyed ? length : body;
    } else {
        if (!out.allocate(body)) {
            zbgss_set_minor(minor, mapped(mapper, ZBAT_INT_NO_MEMORY));
            return ZBGSS_S_FAILURE;
        }
        const uint8_t* iv = zeroIv();
        size_t ivLength = ZeroIv.length;
        if (keyed) {
            iv = header->bytes;
            ivLength = ZB2_TOKEN_HDR_SIZE;
        }
        // The IV is chosen as the sender chose it: ZeroIv when unkeyed, the header bytes when
        // keyed.
        major = decryptInto(minor, ctx, t, body, out.data(), out.size(), iv, ivLength, nullptr, 0, &plainLength);
        if (ZBGSS_ERROR(major)) {
            zbgss_set_minor(minor, mapped(mapper, *minor));
            return ZBGSS_S_FAILURE;
        }
        const size_t trailer = keyed ? ZB2_TOKEN_HDR_SIZE : 0;
        // The plaintext must hold the digest and, when keyed, the header copy before n is derived
        // from it.
        if (plainLength < D + trailer) {
            zbgss_set_minor(minor, mapped(mapper, ZBAT_INT_BAD_HEADER));
            return ZBGSS_S_FAILURE;
        }
        // Constant-time comparison of the encrypted header copy with the clear header. A
        // difference means the clear header does not match what was encrypted.
        if (keyed && CRYPTO_memcmp(out.data() + plainLength - ZB2_TOKEN_HDR_SIZE, header->bytes, ZB2_TOKEN_HDR_SIZE) != 0) {
            zbgss_set_minor(minor, mapped(mapper, ZBAT_INT_INTEGRITY));
            return ZBGSS_S_FAILURE;
        }
    }
    // plainLength now covers msg, digest and (keyed) the header.
    const size_t n = plainLength - D - (keyed ? ZB2_TOKEN_HDR_SIZE : 0);
    uint8_t* p = out.data();
    // The received digest is moved out to UnwrapDigestBuffer, because its place in the plaintext
    // is taken by K' in the keyed case.
    uint8_t* received = static_cast<uint8_t*>(ctx->UnwrapDigestBuffer.value);
    std::memcpy(received, p + n, D);
    if (!keyed) {
        major = verifyAgainst(minor, ctx, ctx->UnwrapDigestCtx, p, n, received, false);
    } else {
        std::memcpy(p + n, ctx->HashSecretKeyBuffer.value, D);
        major = verifyAgainst(minor, ctx, ctx->UnwrapDigestCtx, p, n + D + ZB2_TOKEN_HDR_SIZE, received, false);
    }
    // The copy of the received digest is wiped whether verification passed or failed.
    OPENSSL_cleanse(received, D);
    if (ZBGSS_ERROR(major)) {
        zbgss_set_minor(minor, mapped(mapper, *minor));
        return major;
    }
    // Without confidentiality the message came in the clear and only the bytes after it (the
    // digest, or K') are wiped; with it, the message is wiped at its return as well.
    if (conf) {
        out.release(message, n);
    } else {
        out.releasePublic(message, n);
    }
    zbgss_set_minor(minor, mapped(mapper, ZBAT_INT_SUCCESS));
    return ZBGSS_S_COMPLETE;
}

// ---------------------------------------------------------------------------------------
// New form.

OM_uint32 zbat_INT_NewWrapToken(zbat_status_mapper_f mapper, OM_uint32* minor, ZbatSecCtxDescStruct* ctx,
                                const zbgss_buffer_desc* message, Zb2TokenHdr* header, zbgss_buffer_desc* token) {
    // Callers must pass a non-null context, message, header and token; none of them is checked
    // here.
    OM_uint32 localMinor = 0;
    if (minor == nullptr) minor = &localMinor;
    token->length = 0;
    token->value = nullptr;
    const size_t n = message->length;
    const size_t D = zbat_digest_length(ctx);
    const bool conf = (ZB2_INT_GetFlags(header) & ZBAT_FLAG_CONF) != 0;
    size_t dataLength = n;
    size_t tagLength = 0;
    if (conf) {
        uint32_t cipherLength = 0;
        // The ciphertext covers the message plus a header copy (n + 16). In both branches the
        // length field becomes dataLength + D + 16, and it is set before the items, MAC and IV
        // read the header.
        if (ZBGSS_ERROR(encryptedLength(minor, ctx, n + ZB2_TOKEN_HDR_SIZE, &cipherLength))) {
            zbgss_set_minor(minor, mapped(mapper, *minor));
            return ZBGSS_S_FAILURE;
        }
        dataLength = cipherLength;
        tagLength = isAead(ctx->WrapCipherCtx.QOP) ? kTagLength : 0;
        ZB2_INT_SetMsgLength(static_cast<uint32_t>(dataLength + D + ZB2_TOKEN_HDR_SIZE), header);
    } else {
        ZB2_INT_SetMsgLength(static_cast<uint32_t>(n + ZB2_TOKEN_HDR_SIZE + D), header);
    }
    uint8_t items[kZbatHeaderItemsMax];
    // The header items are encoded only after the length field is final.
    const size_t itemsLength = zbat_INT_WrapHeaderItems(header, items);
    const ZbatWrapTokenLayout layout = zbat_INT_WrapTokenLayout(dataLength, itemsLength, D, tagLength);
    WorkBuffer out(ctx);
    // The room after the data holds the 16 raw header bytes while the MAC or the cipher
    // works, before the header sequence is written there.
    if (layout.total > UINT32_MAX || !out.allocate(std::max(layout.total, layout.dataOffset + dataLength + ZB2_TOKEN_HDR_SIZE))) {
        zbgss_set_minor(minor, mapped(mapper, ZBAT_INT_NO_MEMORY));
        return ZBGSS_S_FAILURE;
    }
    uint8_t* data = out.data() + layout.dataOffset;
    uint8_t tag[kTagLength];
    uint32_t producedTag = 0;
    OM_uint32 major = ZBGSS_S_COMPLETE;
    uint8_t* mac = static_cast<uint8_t*>(ctx->WrapDigestBuffer.value);
    if (!conf) {
        // The token carries the message: copied once, with the header behind it for the MAC.
        if (n != 0) std::memcpy(data, message->value, n);
        std::memcpy(data + n, header->bytes, ZB2_TOKEN_HDR_SIZE);
        // Without confidentiality the MAC is HMAC(msg | hdr), computed over the copy in the token
        // buffer.
        major = hashInto(minor, ctx, ctx->WrapDigestCtx, data, n + ZB2_TOKEN_HDR_SIZE, mac, true);
    } else {
        // The cipher reads the message where the caller keeps it and the header after it.
        std::memcpy(ctx->NonZeroIV.value, header->bytes, ZB2_TOKEN_HDR_SIZE);
        // The cipher may use all room after dataOffset. The IV is the header bytes, copied into
        // NonZeroIV just before.
        major = encryptWithTrailer(minor, ctx, static_cast<const uint8_t*>(message->value), n, header->bytes,
                                   ZB2_TOKEN_HDR_SIZE, data, out.size() - layout.dataOffset,
                                   static_cast<const uint8_t*>(ctx->NonZeroIV.value), ZB2_TOKEN_HDR_SIZE,
                                   tagLength != 0 ? tag : nullptr, &producedTag);
        // An AEAD mode must write exactly 16 tag bytes and any other mode none. Any other count
        // fails with ALG_E_BAD_PARAMETER.
        if (!ZBGSS_ERROR(major) && producedTag != tagLength) {
            zbgss_set_minor(minor, ALG_E_BAD_PARAMETER);
            major = ZBGSS_S_FAILURE;
        }
        if (!ZBGSS_ERROR(major)) {
            // Encrypt-then-MAC: the HMAC covers the ciphertext only.
            major = hashInto(minor, ctx, ctx->WrapDigestCtx, data, dataLength, mac, true);
        }
    }
    if (ZBGSS_ERROR(major)) {
        zbgss_set_minor(minor, mapped(mapper, *minor));
        return ZBGSS_S_FAILURE;
    }
    // The frame is written before the data, and the tail after it: header items, MAC slot and tag.
    // The tail overwrites the raw header copy. The tail writer returns where the MAC belongs.
    zbat_INT_WriteWrapTokenFrame(out.data(), layout, dataLength);
    uint8_t* macSlot = nullptr;
    zbat_INT_WriteWrapTokenTail(out.data() + layout.afterData, items, itemsLength, D, &macSlot, tag, tagLength);
    std::memcpy(macSlot, mac, D);
    // Ciphertext, or a message that travels in the clear: nothing to wipe at the return. After
    // the token there is at most room that held the raw header.
    out.releasePublic(token, layout.total, WorkBuffer::Tail::Public);
    zbgss_set_minor(minor, mapped(mapper, ZBAT_INT_SUCCESS));
    return ZBGSS_S_COMPLETE;
}

OM_uint32 zbat_INT_NewUnwrapView(zbat_status_mapper_f mapper, OM_uint32* minor, ZbatSecCtxDescStruct* ctx,
                                 const ZbatWrapTokenView& view, zbgss_buffer_desc* message) {
    OM_uint32 localMinor = 0;
    if (minor == nullptr) minor = &localMinor;
    message->length = 0;
    message->value = nullptr;
    const Zb2TokenHdr* header = &view.header;
    const size_t D = zbat_digest_length(ctx);
    // The MAC must be exactly this context's digest length.
    if (ZB2_INT_GetVersion(header) != 3 || ZB2_INT_GetMsgType(header) != ZB2_MSG_WRAP || view.macLength != D) {
        zbgss_set_minor(minor, mapped(mapper, ZBAT_INT_BAD_HEADER));
        return ZBGSS_S_FAILURE;
    }
    const bool conf = (ZB2_INT_GetFlags(header) & ZBAT_FLAG_CONF) != 0;
    // The length field is widened to 64 bits, so dataLength + D + 16 cannot wrap before the
    // comparison.
    if (uint64_t{ZB2_INT_GetMsgLength(header)} != view.dataLength + D + ZB2_TOKEN_HDR_SIZE) {
        zbgss_set_minor(minor, mapped(mapper, ZBAT_INT_BAD_HEADER));
        return ZBGSS_S_FAILURE;
    }
    WorkBuffer out(ctx);
    OM_uint32 major = ZBGSS_S_COMPLETE;
    if (!conf) {
        if (!out.allocate(view.dataLength + ZB2_TOKEN_HDR_SIZE)) {
            zbgss_set_minor(minor, mapped(mapper, ZBAT_INT_NO_MEMORY));
            return ZBGSS_S_FAILURE;
        }
        if (view.dataLength != 0) std::memcpy(out.data(), view.data, view.dataLength);
        std::memcpy(out.data() + view.dataLength, header->bytes, ZB2_TOKEN_HDR_SIZE);
        // Verifies HMAC(data | hdr), the same input the sender's unconfidential MAC used.
        major = verifyAgainst(minor, ctx, ctx->UnwrapDigestCtx, out.data(), view.dataLength + ZB2_TOKEN_HDR_SIZE,
                              view.mac, true);
        if (ZBGSS_ERROR(major)) {
            zbgss_set_minor(minor, mapped(mapper, *minor));
            return major;
        }
        // The message came in the clear: nothing to wipe at the return.
        out.releasePublic(message, view.dataLength, WorkBuffer::Tail::Public);
        zbgss_set_minor(minor, mapped(mapper, ZBAT_INT_SUCCESS));
        return ZBGSS_S_COMPLETE;
    }
    // The MAC over the ciphertext is checked before anything is decrypted.
    major = verifyAgainst(minor, ctx, ctx->UnwrapDigestCtx, view.data, view.dataLength, view.mac, true);
    if (ZBGSS_ERROR(major)) {
        zbgss_set_minor(minor, mapped(mapper, *minor));
        return major;
    }
    if (!out.allocate(view.dataLength)) {
        zbgss_set_minor(minor, mapped(mapper, ZBAT_INT_NO_MEMORY));
        return ZBGSS_S_FAILURE;
    }
    size_t plainLength = 0;
    // The IV is the clear header bytes. The AEAD tag is passed only when the token carries one.
    major = decryptInto(minor, ctx, view.data, view.dataLength, out.data(), out.size(), header->bytes,
                        ZB2_TOKEN_HDR_SIZE, view.authTagLength != 0 ? view.authTag : nullptr, view.authTagLength,
                        &plainLength);
    if (ZBGSS_ERROR(major)) {
        zbgss_set_minor(minor, mapped(mapper, *minor));
        return ZBGSS_S_FAILURE;
    }
    // The encrypted copy of the header must be the header the token carries in the clear.
    if (plainLength < ZB2_TOKEN_HDR_SIZE ||
        CRYPTO_memcmp(out.data() + plainLength - ZB2_TOKEN_HDR_SIZE, header->bytes, ZB2_TOKEN_HDR_SIZE) != 0) {
        zbgss_set_minor(minor, mapped(mapper, ZBAT_INT_INTEGRITY));
        return ZBGSS_S_FAILURE;
    }
    // Tail::Public fits because the only bytes after the message are the header copy.
    out.release(message, plainLength - ZB2_TOKEN_HDR_SIZE, WorkBuffer::Tail::Public);
    zbgss_set_minor(minor, mapped(mapper, ZBAT_INT_SUCCESS));
    return ZBGSS_S_COMPLETE;
}

// Builds one complete new-form token and splits it with the ASN.1 decoder into data, MAC and tag
// buffers, then releases the token. A decode failure is reported as out of memory.
OM_uint32 zbat_generic_new_wrap_f(zbat_status_mapper_f mapper, OM_uint32* minor, ZbatSecCtxDescStruct* ctx,
                                  const zbgss_buffer_desc* message, Zb2TokenHdr* header,
                                  zbgss_buffer_desc* authTag, zbgss_buffer_desc* mac, zbgss_buffer_desc* data) {
    OM_uint32 localMinor = 0;
    if (minor == nullptr) minor = &localMinor;
    if (ctx == nullptr || message == nullptr || header == nullptr || authTag == nullptr || mac == nullptr ||
        data == nullptr || (message->length != 0 && message->value == nullptr)) {
        zbgss_set_minor(minor, mapped(mapper, ZBAT_INT_INVALID_INPUT));
        return ZBGSS_S_FAILURE;
    }
    *authTag = {};
    *mac = {};
    *data = {};
    zbgss_buffer_desc token{};
    OM_uint32 major = zbat_INT_NewWrapToken(mapper, minor, ctx, message, header, &token);
    if (ZBGSS_ERROR(major)) return major;
    major = Zbat_ASN1_DecodeWrapToken(minor, data, header, mac, authTag, &token);
    gssp_release_secure_buffer(nullptr, &token);
    if (ZBGSS_ERROR(major)) {
        zbgss_set_minor(minor, mapped(mapper, ZBAT_INT_NO_MEMORY));
        return ZBGSS_S_FAILURE;
    }
    zbgss_set_minor(minor, mapped(mapper, ZBAT_INT_SUCCESS));
    return ZBGSS_S_COMPLETE;
}

// Puts the caller's separate buffers into a view without copying them. A tag is used only when it
// has a value and a nonzero length.
OM_uint32 zbat_generic_new_unwrap_f(zbat_status_mapper_f mapper, OM_uint32* minor, ZbatSecCtxDescStruct* ctx,
                                    const zbgss_buffer_desc* data, const Zb2TokenHdr* header,
                                    const zbgss_buffer_desc* authTag, const zbgss_buffer_desc* mac,
                                    zbgss_buffer_desc* message) {
    if (ctx == nullptr || data == nullptr || header == nullptr || mac == nullptr || message == nullptr ||
        (data->length != 0 && data->value == nullptr) || mac->value == nullptr) {
        zbgss_set_minor(minor, mapped(mapper, ZBAT_INT_INVALID_INPUT));
        return ZBGSS_S_FAILURE;
    }
    ZbatWrapTokenView view{};
    view.data = static_cast<const uint8_t*>(data->value);
    view.dataLength = data->length;
    view.header = *header;
    view.mac = static_cast<const uint8_t*>(mac->value);
    view.macLength = mac->length;
    if (authTag != nullptr && authTag->value != nullptr && authTag->length != 0) {
        view.authTag = static_cast<const uint8_t*>(authTag->value);
        view.authTagLength = authTag->length;
    }
    return zbat_INT_NewUnwrapView(mapper, minor, ctx, view, message);
}

// ---------------------------------------------------------------------------------------
// Integrity codes.

namespace {

// The digest of a message for an integrity token: H(msg), HMAC(msg, hdr) or H(msg, K', hdr).
OM_uint32 micDigest(zbat_status_mapper_f mapper, OM_uint32* minor, ZbatSecCtxDescStruct* ctx,
                    const zbgss_buffer_desc* message, const Zb2TokenHdr* header, uint8_t* digest,
                    const uint8_t* expected) {
    const size_t D = zbat_digest_length(ctx);
    const size_t n = message->length;
    const auto* msg = static_cast<const uint8_t*>(message->value);
    // Unkeyed: H(msg) is computed directly over the caller's message, with no copy.
    if (!v3(ctx)) {
        return expected != nullptr ? verifyAgainst(minor, ctx, ctx->UnwrapDigestCtx, msg, n, expected, false)
                                   : hashInto(minor, ctx, ctx->WrapDigestCtx, msg, n, digest, false);
    }
    // Keyed: the NEW_WRAP capability selects HMAC(msg | hdr). Otherwise the digest is H(msg | K' |
    // hdr), which needs K'.
    const bool hmac = (ctx->fCapabilities & ZBAT_CAP_NEW_WRAP) != 0;
    if (!hmac && ctx->HashSecretKeyBuffer.value == nullptr) {
        zbgss_set_minor(minor, mapped(mapper, ZBAT_INT_NULL_BUFFER));
        return ZBGSS_S_FAILURE;
    }
    WorkBuffer joined(ctx);
    // With n=100 and D=20 the joined input is 136 bytes without HMAC and 116 with it.
    const size_t total = n + (hmac ? 0 : D) + ZB2_TOKEN_HDR_SIZE;
    if (!joined.allocate(total)) {
        zbgss_set_minor(minor, mapped(mapper, ZBAT_INT_NO_MEMORY));
        return ZBGSS_S_FAILURE;
    }
    uint8_t* at = joined.data();
    if (n != 0) std::memcpy(at, msg, n);
    at += n;
    if (!hmac) {
        std::memcpy(at, ctx->HashSecretKeyBuffer.value, D);
        at += D;
    }
    std::memcpy(at, header->bytes, ZB2_TOKEN_HDR_SIZE);
    // Verification uses the unwrap request and computation the wrap request, matching the legacy
    // forms.
    AlgDigest& request = expected != nullptr ? ctx->UnwrapDigestCtx : ctx->WrapDigestCtx;
    return expected != nullptr ? verifyAgainst(minor, ctx, request, joined.data(), total, expected, hmac)
                               : hashInto(minor, ctx, request, joined.data(), total, digest, hmac);
}

}  // namespace

OM_uint32 zbat_generic_getmic_f(zbat_status_mapper_f mapper, OM_uint32* minor, ZbatSecCtxDescStruct* ctx,
                                const zbgss_buffer_desc* message, Zb2TokenHdr* header, zbgss_buffer_desc* token) {
    OM_uint32 localMinor = 0;
    if (minor == nullptr) minor = &localMinor;
    if (ctx == nullptr || message == nullptr || header == nullptr || token == nullptr ||
        (message->length != 0 && message->value == nullptr)) {
        zbgss_set_minor(minor, mapped(mapper, ZBAT_INT_INVALID_INPUT));
        return ZBGSS_S_FAILURE;
    }
    *token = {};
    const size_t D = zbat_digest_length(ctx);
    // The length field is set to D before micDigest reads the header. The token is then digest
    // followed by header, D + 16 bytes.
    ZB2_INT_SetMsgLength(static_cast<uint32_t>(D), header);
    WorkBuffer out(ctx);
    if (!out.allocate(D + ZB2_TOKEN_HDR_SIZE)) {
        zbgss_set_minor(minor, mapped(mapper, ZBAT_INT_NO_MEMORY));
        return ZBGSS_S_FAILURE;
    }
    const OM_uint32 major = micDigest(mapper, minor, ctx, message, header, out.data(), nullptr);
    if (ZBGSS_ERROR(major)) {
        zbgss_set_minor(minor, mapped(mapper, *minor));
        return ZBGSS_S_FAILURE;
    }
    std::memcpy(out.data() + D, header->bytes, ZB2_TOKEN_HDR_SIZE);
    // The buffer is exactly D + 16 bytes, so no tail is left to wipe.
    out.release(token, D + ZB2_TOKEN_HDR_SIZE);
    zbgss_set_minor(minor, mapped(mapper, ZBAT_INT_SUCCESS));
    return ZBGSS_S_COMPLETE;
}

OM_uint32 zbat_generic_verifymic_f(zbat_status_mapper_f mapper, OM_uint32* minor, ZbatSecCtxDescStruct* ctx,
                                   const zbgss_buffer_desc* message, const zbgss_buffer_desc* token,
                                   const Zb2TokenHdr* header) {
    OM_uint32 localMinor = 0;
    if (minor == nullptr) minor = &localMinor;
    if (ctx == nullptr || message == nullptr || token == nullptr || token->value == nullptr || header == nullptr ||
        (message->length != 0 && message->value == nullptr)) {
        zbgss_set_minor(minor, mapped(mapper, ZBAT_INT_INVALID_INPUT));
        return ZBGSS_S_FAILURE;
    }
    const size_t D = zbat_digest_length(ctx);
    const bool keyed = v3(ctx);
    // The token must be exactly D + 16 bytes and claim a length of D. Its version and type must
    // match the keyed or unkeyed form.
    if (ZB2_INT_GetVersion(header) != (keyed ? 3 : 1) ||
        ZB2_INT_GetMsgType(header) != (keyed ? ZB2_MSG_MIC : ZB2_MSG_LEGACY_MIC) ||
        token->length != D + ZB2_TOKEN_HDR_SIZE || ZB2_INT_GetMsgLength(header) != D) {
        zbgss_set_minor(minor, mapped(mapper, ZBAT_INT_BAD_HEADER));
        return ZBGSS_S_FAILURE;
    }
    // The expected digest is the first D bytes of the token.
    const OM_uint32 major = micDigest(mapper, minor, ctx, message, header, nullptr,
                                      static_cast<const uint8_t*>(token->value));
    if (ZBGSS_ERROR(major)) {
        zbgss_set_minor(minor, mapped(mapper, *minor));
        return major;
    }
    zbgss_set_minor(minor, mapped(mapper, ZBAT_INT_SUCCESS));
    return ZBGSS_S_COMPLETE;
}

// ---------------------------------------------------------------------------------------
// Size limit.

namespace {

// Bytes of the new-form token of an n-byte message.
bool newTokenSize(OM_uint32* minor, ZbatSecCtxDescStruct* ctx, bool conf, uint64_t n, uint64_t* size) {
    const size_t D = zbat_digest_length(ctx);
    uint64_t dataLength = n;
    size_t tagLength = 0;
    if (conf) {
        uint32_t cipherLength = 0;
        // A message for which n + 16 exceeds UINT32_MAX counts as not fitting.
        if (n + ZB2_TOKEN_HDR_SIZE > UINT32_MAX ||
            ZBGSS_ERROR(encryptedLength(minor, ctx, static_cast<size_t>(n + ZB2_TOKEN_HDR_SIZE), &cipherLength))) {
            return false;
        }
        dataLength = cipherLength;
        tagLength = isAead(ctx->WrapCipherCtx.QOP) ? 16 : 0;
    }
    Zb2TokenHdr header{};
    // The items length is measured on a header with the confidentiality flag, QOP 3 and sequence
    // number UINT64_MAX. The length field is dataLength + D + 16, as in zbat_INT_NewWrapToken.
    ZB2_INT_BuildTokenHdr(3, ZB2_MSG_WRAP, 0, 1, ZBAT_CAP_V3_HEADERS, ZBAT_FLAG_CONF, 3,
                          static_cast<uint32_t>(dataLength + D + ZB2_TOKEN_HDR_SIZE), UINT64_MAX, &header);
    uint8_t items[kZbatHeaderItemsMax];
    const size_t itemsLength = zbat_INT_WrapHeaderItems(&header, items);
    *size = zbat_INT_WrapTokenLayout(static_cast<size_t>(dataLength), itemsLength, D, tagLength).total;
    return true;
}

}  // namespace

OM_uint32 zbat_generic_wrap_size_limit_f(zbat_status_mapper_f mapper, OM_uint32* minor,
                                         ZbatSecCtxDescStruct* ctx, int conf_req_flag,
                                         OM_uint32 req_output_size, OM_uint32* max_input_size) {
    OM_uint32 localMinor = 0;
    if (minor == nullptr) minor = &localMinor;
    if (ctx == nullptr || max_input_size == nullptr) {
        zbgss_set_minor(minor, mapped(mapper, ZBAT_INT_INVALID_INPUT));
        return ZBGSS_S_FAILURE;
    }
    *max_input_size = 0;
    const size_t D = zbat_digest_length(ctx);
    if ((ctx->fCapabilities & ZBAT_CAP_NEW_WRAP) != 0) {
        // The largest message whose ASN.1 wrap token fits, found by bisection.
        uint64_t low = 0;
        uint64_t high = req_output_size;
        uint64_t size = 0;
        // Even an empty message gets a full token. If that token already exceeds the requested
        // size, the maximum stays 0.
        if (!newTokenSize(minor, ctx, conf_req_flag != 0, 0, &size)) {
            zbgss_set_minor(minor, mapped(mapper, *minor));
            return ZBGSS_S_FAILURE;
        }
        if (size > req_output_size) {
            zbgss_set_minor(minor, mapped(mapper, ZBAT_INT_SUCCESS));
            return ZBGSS_S_COMPLETE;
        }
        // Invariant: a message of `low` bytes fits. mid rounds up, so setting low = mid always
        // moves forward. For req_output_size 100 the first mid is 50. A failing size computation
        // counts as not fitting.
        while (low < high) {
            const uint64_t mid = low + (high - low + 1) / 2;
            if (newTokenSize(minor, ctx, conf_req_flag != 0, mid, &size) && size <= req_output_size) {
                low = mid;
            } else {
                high = mid - 1;
            }
        }
        *max_input_size = static_cast<OM_uint32>(low);
        zbgss_set_minor(minor, mapped(mapper, ZBAT_INT_SUCCESS));
        return ZBGSS_S_COMPLETE;
    }
    // A legacy token needs at least its 16-byte trailing header. A smaller request leaves the
    // maximum at 0.
    if (req_output_size < ZB2_TOKEN_HDR_SIZE) {
        zbgss_set_minor(minor, mapped(mapper, ZBAT_INT_SUCCESS));
        return ZBGSS_S_COMPLETE;
    }
    const size_t r = req_output_size - ZB2_TOKEN_HDR_SIZE;
    // Without confidentiality the room is r minus the digest: for req_output_size 1000 and D=20
    // that is 1000 − 16 − 20 = 964.
    if (conf_req_flag == 0) {
        *max_input_size = D < r ? static_cast<OM_uint32>(r - D) : 0;
    } else {
        AlgCipherIV& request = ctx->WrapCipherCtx;
        request.CipherDataLen = static_cast<uint32_t>(r);
        // Asks the cipher layer for the largest plaintext that encrypts to at most r bytes.
        if (ZBGSS_ERROR(ZB2_INT_GetMaxInputLength(minor, ctx->pAlgCtx, &request))) {
            zbgss_set_minor(minor, mapped(mapper, *minor));
            return ZBGSS_S_FAILURE;
        }
        // The header copy and the digest are taken off that plaintext. A result that would go
        // below zero gives 0.
        const size_t P = request.PlainDataLen;
        *max_input_size = (P > ZB2_TOKEN_HDR_SIZE && D < P - ZB2_TOKEN_HDR_SIZE)
                              ? static_cast<OM_uint32>(P - ZB2_TOKEN_HDR_SIZE - D)
                              : 0;
    }
    zbgss_set_minor(minor, mapped(mapper, ZBAT_INT_SUCCESS));
    return ZBGSS_S_COMPLETE;
}
