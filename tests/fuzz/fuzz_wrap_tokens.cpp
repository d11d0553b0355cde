// Feeds arbitrary protection tokens to the unwrap and verify_mic operations of established
// ZB2 contexts, one for each family of forms (new form, keyed legacy, plain legacy), and to
// the reader of the ASN.1 wrap token. The first byte chooses the context.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "mech/zb2/zb2.h"
#include "zbgss/api.h"
#include "zbgss/gssp_helpers.h"
#include "zbgss/init.h"

namespace {

struct Established {
    zbgss_ctx_id_t initiator = nullptr;
    zbgss_ctx_id_t acceptor = nullptr;
};

// An initiator and acceptor that completed the exchange with the given capabilities.
Established establish(uint32_t capabilities) {
    Established e;
    zbgss_buffer_desc t1{}, t2{}, t3{}, t4{};
    ZB2_init_sec_context(nullptr, nullptr, &e.initiator, nullptr, ZB2_OID, 0, 0, nullptr, nullptr, nullptr, &t1,
                         nullptr, nullptr);
    auto* bytes = static_cast<uint8_t*>(t1.value);
    for (int i = 0; i < 4; ++i) bytes[8 + i] = static_cast<uint8_t>(capabilities >> (8 * (3 - i)));
    ZB2_accept_sec_context(nullptr, &e.acceptor, nullptr, &t1, nullptr, nullptr, nullptr, &t2, nullptr, nullptr,
                           nullptr);
    ZB2_init_sec_context(nullptr, nullptr, &e.initiator, nullptr, ZB2_OID, 0, 0, nullptr, &t2, nullptr, &t3, nullptr,
                         nullptr);
    ZB2_accept_sec_context(nullptr, &e.acceptor, nullptr, &t3, nullptr, nullptr, nullptr, &t4, nullptr, nullptr,
                           nullptr);
    for (zbgss_buffer_desc* b : {&t1, &t2, &t3, &t4}) gssp_release_buffer(nullptr, b);
    return e;
}

Established* contexts() {
    static Established* all = [] {
        zbgss_INT_RegisterLinkedVector("ZB2_vector", &ZB2_vector);
        OM_uint32 minor = 0;
        // The configuration lives as long as the process; release it at exit.
        std::atexit(zbgss_INT_LibTerminate);
        if (ZBGSS_ERROR(zbgss_configure(&minor, ZBGSS_CONFIGURE_CLIENT, nullptr, nullptr))) {
            return static_cast<Established*>(nullptr);
        }
        static Established e[3] = {establish(0x15), establish(0x01), establish(0x00)};
        return e;
    }();
    return all;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Established* all = contexts();
    if (size == 0 || all == nullptr) {
        return 0;
    }
    Established& e = all[data[0] % 3];
    std::vector<uint8_t> token(data + 1, data + size);
    zbgss_buffer_desc in{token.size(), token.empty() ? nullptr : token.data()};
    zbgss_buffer_desc out{};
    int conf = 0;
    OM_uint32 qop = 0;
    ZB2_unwrap(nullptr, e.initiator, &in, &out, &conf, &qop);
    gssp_release_buffer(nullptr, &out);
    std::vector<uint8_t> message = {'m'};
    zbgss_buffer_desc msg{message.size(), message.data()};
    ZB2_verify_mic(nullptr, e.initiator, &msg, &in, &qop);
    ZbatWrapTokenView view{};
    Zbat_ASN1_DecodeWrapTokenView(nullptr, &in, &view);
    return 0;
}
