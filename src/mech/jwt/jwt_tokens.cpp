// The JWT token coder on the core's ASN.1 coder (private-class tags, implicit tagging):
//   header              [0] { [0] version, [1] msgType, [2] clientOrServer,
//                             [3] capabilities (bytes reversed), [4] requestFlags }
//   key exchange        [1] { [0] type, [1] { [0] P, [1] G, [2] public key } }
//   ClientInfoToken     [0] { header, [1] cipher-suite offer }
//   ServerInfoToken     [1] { header, key exchange, [2] QOP parcel }
//   EncryptedJwt        [2] { header, key exchange (public key only), [2] encrypted payload }
//   payload             [0] { [0] token, [1] extra logon data (only when there is some) }
// Buffers that are absent or empty are left out. The decoder takes every length from the
// coder, which refuses any that runs past its token.
#include <cstring>

#include "mech/jwt/jwt.h"
#include "zbgss/asn1.h"
#include "zbgss/gssp_helpers.h"

namespace {

// Swaps the byte order, so 0x01020304 becomes 0x04030201. Because it is applied before writing and
// again after reading, the capabilities come back with their original value.
uint32_t reversed(uint32_t value) {
    return (value >> 24) | ((value >> 8) & 0xFF00u) | ((value << 8) & 0xFF0000u) | (value << 24);
}

// The minor is stored as given, not run through JWT_minor, so coder statuses reach the caller raw.
// Success maps to COMPLETE and anything else to FAILURE.
OM_uint32 result(OM_uint32* minor, OM_uint32 status) {
    zbgss_set_minor(minor, status);
    return status == ZBGSS_MINOR_SUCCESS ? ZBGSS_S_COMPLETE : ZBGSS_S_FAILURE;
}

// Used for argument checks that fail before the coder runs. The number is wrapped with JWT_minor.
OM_uint32 failWith(OM_uint32* minor, OM_uint32 number) {
    zbgss_set_minor(minor, JWT_minor(number));
    return ZBGSS_S_FAILURE;
}

// Writes through one encode handle; the first failing call's status is kept.
class Writer {
public:
    // A failed open is recorded in m_status, so run skips every later call and finish reports that
    // status.
    Writer() { m_status = gsspasn_open_encode_handle(&m_handle); }
    ~Writer() {
        // The handle is closed here with no token when finish was not reached or was skipped after
        // a failure.
        if (m_handle != nullptr) gsspasn_close_encode_handle(&m_handle, nullptr);
    }
    // Copying is forbidden so that two Writers never close the same handle.
    Writer(const Writer&) = delete;
    Writer& operator=(const Writer&) = delete;

    void start(uint32_t tag) { run([&] { return gsspasn_start_encode_sequence(m_handle, tag); }); }
    void stop(uint32_t tag) { run([&] { return gsspasn_stop_encode_sequence(m_handle, tag); }); }
    void byte(uint32_t tag, uint8_t value) {
        // The byte travels as int8_t, so 200 is written as -56. getByte's cast back to uint8_t
        // restores 200.
        const auto v = static_cast<int8_t>(value);
        run([&] { return gsspasn_put_encode_item(m_handle, tag, GSSPASN_ZBGSS_TYPE_BYTE, &v); });
    }
    void int32(uint32_t tag, uint32_t value) {
        // A value such as 0xFFFFFFFF is written as the signed number -1. getWord reads it back as
        // 0xFFFFFFFF.
        const auto v = static_cast<int32_t>(value);
        run([&] { return gsspasn_put_encode_item(m_handle, tag, GSSPASN_ZBGSS_TYPE_INT32, &v); });
    }
    void buffer(uint32_t tag, const zbgss_buffer_desc& value) {
        // Absent or empty buffers are not written at all, so a decoder must expect that tag to be
        // missing.
        if (value.length == 0 || value.value == nullptr) return;
        run([&] { return gsspasn_put_encode_item(m_handle, tag, GSSPASN_ZBGSS_TYPE_BUFFER, &value); });
    }
    // The header is a [0] sequence whose tags 0 to 4 are written in field order, with the
    // capabilities byte-reversed.
    void header(const TokenHeader_desc& h) {
        start(0);
        byte(0, h.version);
        byte(1, h.msgType);
        byte(2, h.clientOrServer);
        int32(3, reversed(h.capabilities));
        byte(4, h.requestFlags);
        stop(0);
    }
    OM_uint32 finish(OM_uint32* minor, zbgss_buffer_desc* token) {
        *token = {};
        // The close that yields the token runs only if every earlier call succeeded.
        run([&] { return gsspasn_close_encode_handle(&m_handle, token); });
        return result(minor, m_status);
    }

private:
    template <typename F>
    void run(F call) {
        // Once a call fails, its status sticks and the rest of the calls are not made.
        if (m_status == ZBGSS_MINOR_SUCCESS) m_status = call();
    }
    gsspasn_encoding_t m_handle = nullptr;
    OM_uint32 m_status = ZBGSS_MINOR_SUCCESS;
};

// A decoded INTEGER item as the low byte or the 32 bits a sender wrote, whether it coded them
// as a signed or an unsigned number.
OM_uint32 getByte(gsspasn_decoding_t node, uint32_t tag, uint8_t* value) {
    // v starts at 0 and *value is set even when the decode fails.
    int8_t v = 0;
    const OM_uint32 status = gsspasn_get_decode_item(node, tag, GSSPASN_ZBGSS_TYPE_BYTE, &v);
    *value = static_cast<uint8_t>(v);
    return status;
}

OM_uint32 getWord(gsspasn_decoding_t node, uint32_t tag, uint32_t* value) {
    int64_t v = 0;
    // Reading as a 64-bit value accepts both the signed and the unsigned form. For example, -1 and
    // 4294967295 both give 0xFFFFFFFF, while 4294967296 is refused.
    const OM_uint32 status = gsspasn_get_decode_item(node, tag, GSSPASN_ZBGSS_TYPE_INT64, &v);
    if (status != ZBGSS_MINOR_SUCCESS) return status;
    if (v < INT32_MIN || v > static_cast<int64_t>(UINT32_MAX)) return ZBGSS_MINOR_ASN_ENCODE;
    *value = static_cast<uint32_t>(v);
    return ZBGSS_MINOR_SUCCESS;
}

OM_uint32 decodeHeader(gsspasn_decoding_t parent, TokenHeader_desc* h) {
    gsspasn_decoding_t node = nullptr;
    size_t count = 0;
    // The header is read from tag 0 of the parent.
    OM_uint32 status = gsspasn_get_decode_sequence(parent, 0, &node, &count);
    if (status != ZBGSS_MINOR_SUCCESS) return status;
    // An empty sequence is reported as the JWT empty-header minor, not as a coder status.
    if (count == 0) return JWT_minor(JWT_E_EMPTY_HEADER);
    uint32_t capabilities = 0;
    // Fields are read in tag order and the first failure is returned. Fields read before it stay
    // written in *h.
    if ((status = getByte(node, 0, &h->version)) != ZBGSS_MINOR_SUCCESS ||
        (status = getByte(node, 1, &h->msgType)) != ZBGSS_MINOR_SUCCESS ||
        (status = getByte(node, 2, &h->clientOrServer)) != ZBGSS_MINOR_SUCCESS ||
        (status = getWord(node, 3, &capabilities)) != ZBGSS_MINOR_SUCCESS ||
        (status = getByte(node, 4, &h->requestFlags)) != ZBGSS_MINOR_SUCCESS) {
        return status;
    }
    h->capabilities = reversed(capabilities);
    return ZBGSS_MINOR_SUCCESS;
}

OM_uint32 decodeServerInfo(gsspasn_decoding_t root, ServerInfoToken_desc* out) {
    gsspasn_decoding_t top = nullptr;
    size_t count = 0;
    // Only a top-level sequence tagged 1 is accepted.
    OM_uint32 status = gsspasn_get_top_decode_sequence(root, 1, &top, &count);
    if (status != ZBGSS_MINOR_SUCCESS) return status;
    if (count == 0) return JWT_minor(JWT_E_EMPTY_SERVER_INFO);
    if ((status = decodeHeader(top, &out->TokenHeader)) != ZBGSS_MINOR_SUCCESS) return status;
    gsspasn_decoding_t exchange = nullptr;
    // count is reused for the key-exchange sequence.
    if ((status = gsspasn_get_decode_sequence(top, 1, &exchange, &count)) != ZBGSS_MINOR_SUCCESS) return status;
    if (count == 0) return JWT_minor(JWT_E_EMPTY_KEY_EXCHANGE);
    if ((status = getByte(exchange, 0, &out->KeyExchangeType)) != ZBGSS_MINOR_SUCCESS) return status;
    // P, G and the peer key are read only for Diffie-Hellman. Any other exchange type leaves them
    // as they were.
    if (out->KeyExchangeType == jwt::DIFFIE_HELLMAN) {
        gsspasn_decoding_t dh = nullptr;
        if ((status = gsspasn_get_decode_sequence(exchange, 1, &dh, &count)) != ZBGSS_MINOR_SUCCESS) return status;
        if (count == 0) return JWT_minor(JWT_E_EMPTY_DH_PARAMS);
        if ((status = gsspasn_get_decode_item(dh, 0, GSSPASN_ZBGSS_TYPE_BUFFER, &out->P)) != ZBGSS_MINOR_SUCCESS ||
            (status = gsspasn_get_decode_item(dh, 1, GSSPASN_ZBGSS_TYPE_BUFFER, &out->G)) != ZBGSS_MINOR_SUCCESS ||
            (status = gsspasn_get_decode_item(dh, 2, GSSPASN_ZBGSS_TYPE_BUFFER, &out->PeerPublicKey)) !=
                ZBGSS_MINOR_SUCCESS) {
            return status;
        }
    }
    // The QOP parcel: its absence shows as a list that is not four QOPs long.
    status = gsspasn_get_decode_item(top, 2, GSSPASN_ZBGSS_TYPE_BUFFER, &out->QOPParcel);
    // A missing tag 2 counts as success. Any other error from the parcel read is returned.
    return status == ZBGSS_MINOR_ASN_TAG_NOT_FOUND ? ZBGSS_MINOR_SUCCESS : status;
}

}  // namespace

// Produces [0] { header, [1] cipher suites }, leaving out tag 1 when the offer is empty.
OM_uint32 Jwt_EncodeClientInfoToken(OM_uint32* minor, const TokenHeader_desc& header,
                                    const zbgss_buffer_desc& cipherSuites, zbgss_buffer_desc* token) {
    Writer w;
    w.start(0);
    w.header(header);
    w.buffer(1, cipherSuites);
    w.stop(0);
    return w.finish(minor, token);
}

OM_uint32 Jwt_DecodeServerInfoToken(OM_uint32* minor, const zbgss_buffer_desc* token, ServerInfoToken_desc* out) {
    *out = {};
    if (token == nullptr || out == nullptr) return failWith(minor, JWT_E_BAD_ARGUMENT);
    if (token->length == 0 || token->value == nullptr) return failWith(minor, JWT_E_EMPTY_SERVER_INFO);
    gsspasn_decoding_t root = nullptr;
    OM_uint32 status = gsspasn_open_decode_handle(&root, token);
    if (status == ZBGSS_MINOR_SUCCESS) status = decodeServerInfo(root, out);
    // The decode handle is closed on every path once root has been set.
    if (root != nullptr) gsspasn_close_decode_handle(&root);
    // On failure the partly decoded buffers are freed, so the caller owns nothing.
    if (status != ZBGSS_MINOR_SUCCESS) Jwt_ReleaseServerInfoToken(out);
    return result(minor, status);
}

void Jwt_ReleaseServerInfoToken(ServerInfoToken_desc* token) {
    gssp_release_buffer(nullptr, &token->P);
    gssp_release_buffer(nullptr, &token->G);
    gssp_release_buffer(nullptr, &token->PeerPublicKey);
    gssp_release_buffer(nullptr, &token->QOPParcel);
}

// Either tag is left out when its buffer is empty, so an empty extra logon data gives only [0]
// token.
OM_uint32 JWT_EncodeEncryptedPayload(OM_uint32* minor, const zbgss_buffer_desc& credToken,
                                     const zbgss_buffer_desc& extLogdata, zbgss_buffer_desc* payload) {
    Writer w;
    w.start(0);
    w.buffer(0, credToken);
    w.buffer(1, extLogdata);
    w.stop(0);
    return w.finish(minor, payload);
}

OM_uint32 Jwt_EncodeEncryptedJwt(OM_uint32* minor, const TokenHeader_desc& header,
                                 const zbgss_buffer_desc& publicKey, const zbgss_buffer_desc& encryptedPayload,
                                 zbgss_buffer_desc* token) {
    Writer w;
    // Sequences must be stopped in the reverse order they were started: 2, then 1, then the inner
    // 1.
    w.start(2);
    w.header(header);
    w.start(1);
    // The exchange type is always Diffie-Hellman here. Its inner sequence carries only tag 2 (the
    // public key), with no P or G.
    w.byte(0, jwt::DIFFIE_HELLMAN);
    w.start(1);
    w.buffer(2, publicKey);
    w.stop(1);
    w.stop(1);
    // This tag 2 sits in the top [2] sequence, beside the header and the key exchange.
    w.buffer(2, encryptedPayload);
    w.stop(2);
    return w.finish(minor, token);
}
