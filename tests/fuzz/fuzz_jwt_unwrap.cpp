// Feeds arbitrary protected messages to JWT's unwrap on a context that finished a real
// exchange (its ServerInfoToken put together from the ZB2 acceptor's group, key and QOP
// parcel). The receive counter is reset before every input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "mech/jwt/jwt.h"
#include "mech/zb2/zb2.h"
#include "zbgss/api.h"
#include "zbgss/gssp_helpers.h"
#include "zbgss/init.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Tag byte, then a one-byte length below 0x80, else 0x82 and two big-endian length bytes: a
// 200-byte value gets tag, 0x82, 0x00, 0xC8.
Bytes tlv(uint8_t tag, const Bytes& value) {
    Bytes out{tag};
    if (value.size() < 0x80) {
        out.push_back(static_cast<uint8_t>(value.size()));
    } else {
        out.push_back(0x82);
        out.push_back(static_cast<uint8_t>(value.size() >> 8));
        out.push_back(static_cast<uint8_t>(value.size()));
    }
    out.insert(out.end(), value.begin(), value.end());
    return out;
}

// Joins the parts in the order given.
Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Big-endian read: bytes 00 00 01 00 give 256.
uint32_t be32(const uint8_t* at) {
    return (uint32_t{at[0]} << 24) | (uint32_t{at[1]} << 16) | (uint32_t{at[2]} << 8) | at[3];
}

// Builds a JWT context through its second step, using a ZB2 initiator and acceptor pair to produce
// a real group, key and QOP parcel; it returns nullptr only when configuring fails.
zbgss_ctx_id_t establish() {
    zbgss_INT_RegisterLinkedVector("ZB2_vector", &ZB2_vector);
    zbgss_INT_RegisterLinkedVector("JWT_vector", &JWT_vector);
    OM_uint32 minor = 0;
    std::atexit(zbgss_INT_LibTerminate);
    if (ZBGSS_ERROR(zbgss_configure(&minor, ZBGSS_CONFIGURE_CLIENT, nullptr, nullptr))) return nullptr;
    std::string logon = "token=a.b.c";
    zbgss_buffer_desc text{logon.size(), logon.data()};
    zbgss_name_desc* name = nullptr;
    gssp_import_name(nullptr, &text, GSS_C_NT_ZBAT_MECHDATA_UTF8, &name);
    zbgss_cred_id_t cred = nullptr;
    JWT_acquire_cred(nullptr, name, 0, nullptr, 1, &cred, nullptr, nullptr);
    gssp_release_name(nullptr, &name);
    zbgss_ctx_id_t jwt = nullptr, zb2 = nullptr;
    zbgss_buffer_desc t1{}, zb2Offer{}, zb2Answer{}, t3{};
    JWT_init_sec_context(nullptr, cred, &jwt, nullptr, jwt_oid, 0, 0, nullptr, nullptr, nullptr, &t1, nullptr, nullptr);
    ZB2_init_sec_context(nullptr, nullptr, &zb2, nullptr, ZB2_OID, 0, 0, nullptr, nullptr, nullptr, &zb2Offer, nullptr,
                         nullptr);
    zbgss_ctx_id_t acceptor = nullptr;
    ZB2_accept_sec_context(nullptr, &acceptor, nullptr, &zb2Offer, nullptr, nullptr, nullptr, &zb2Answer, nullptr,
                           nullptr, nullptr);
    const auto* a = static_cast<const uint8_t*>(zb2Answer.value);
    // Lengths sit at fixed offsets 20, 24 and 36 of the ZB2 answer.
    const size_t p = be32(a + 20), g = be32(a + 24), q = be32(a + 36);
    // From byte 80: P, G, then Y with P's length, then the parcel; with p = 256, g = 1, q = 4, P
    // is 80-335, G is 336, Y is 337-592 and the parcel is 593-596.
    const Bytes P(a + 80, a + 80 + p), G(a + 80 + p, a + 80 + p + g), Y(a + 80 + p + g, a + 80 + 2 * p + g),
        parcel(a + 80 + 2 * p + g, a + 80 + 2 * p + g + q);
    const Bytes header = cat({tlv(0xC0, {1}), tlv(0xC1, {2}), tlv(0xC2, {1}), tlv(0xC3, {0x15, 0, 0, 0}), tlv(0xC4, {0})});
    // The exchange puts P, G and Y under tags C0, C1 and C2 inside a nested E1.
    const Bytes exchange = cat({tlv(0xC0, {0}), tlv(0xE1, cat({tlv(0xC0, P), tlv(0xC1, G), tlv(0xC2, Y)}))});
    // The outer E1 holds the header (E0), the exchange (E1) and the QOP parcel (C2).
    Bytes server = tlv(0xE1, cat({tlv(0xE0, header), tlv(0xE1, exchange), tlv(0xC2, parcel)}));
    zbgss_buffer_desc t2{server.size(), server.data()};
    // The assembled answer is the JWT context's second input.
    JWT_init_sec_context(nullptr, cred, &jwt, nullptr, jwt_oid, 0, 0, nullptr, &t2, nullptr, &t3, nullptr, nullptr);
    for (zbgss_buffer_desc* b : {&t1, &zb2Offer, &zb2Answer, &t3}) gssp_release_buffer(nullptr, b);
    // The ZB2 contexts and the credential are dropped; only the JWT context is kept.
    ZB2_delete_sec_context(nullptr, &zb2, nullptr);
    ZB2_delete_sec_context(nullptr, &acceptor, nullptr);
    JWT_release_cred(nullptr, &cred);
    return jwt;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Static, so the exchange runs once for the whole run.
    static zbgss_ctx_id_t context = establish();
    if (context == nullptr) return 0;
    // The cast assumes the handle is a JwtSecCtxDescStruct; clearing the counter keeps an earlier
    // successful unwrap from changing how the next input is checked.
    static_cast<JwtSecCtxDescStruct*>(context)->peerSeqNum = 0;
    std::vector<uint8_t> token(data, data + size);
    zbgss_buffer_desc in{token.size(), token.empty() ? nullptr : token.data()};
    zbgss_buffer_desc out{};
    JWT_unwrap(nullptr, context, &in, &out, nullptr, nullptr);
    // The output is released with the secure release whether or not the unwrap succeeded.
    gssp_release_secure_buffer(nullptr, &out);
    return 0;
}
