// Feeds arbitrary handshake tokens to ZB2: as the acceptor's answer to a real first token
// (the initiator's second step), as a first token to the acceptor, and as the key message
// after a real exchange start. The first byte chooses the step.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "mech/zb2/zb2.h"
#include "zbgss/api.h"
#include "zbgss/gssp_helpers.h"
#include "zbgss/init.h"

namespace {

bool configure() {
    static const bool ready = [] {
        zbgss_INT_RegisterLinkedVector("ZB2_vector", &ZB2_vector);
        OM_uint32 minor = 0;
        // The configuration lives as long as the process; release it at exit.
        std::atexit(zbgss_INT_LibTerminate);
        return !ZBGSS_ERROR(zbgss_configure(&minor, ZBGSS_CONFIGURE_CLIENT, nullptr, nullptr));
    }();
    return ready;
}

OM_uint32 initStep(zbgss_ctx_id_t* ctx, zbgss_buffer_desc* in, zbgss_buffer_desc* out) {
    return ZB2_init_sec_context(nullptr, nullptr, ctx, nullptr, ZB2_OID, 0, 0, nullptr, in, nullptr, out, nullptr,
                                nullptr);
}

OM_uint32 acceptStep(zbgss_ctx_id_t* ctx, zbgss_buffer_desc* in, zbgss_buffer_desc* out) {
    return ZB2_accept_sec_context(nullptr, ctx, nullptr, in, nullptr, nullptr, nullptr, out, nullptr, nullptr,
                                  nullptr);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0 || !configure()) {
        return 0;
    }
    std::vector<uint8_t> token(data + 1, data + size);
    zbgss_buffer_desc fuzzed{token.size(), token.empty() ? nullptr : token.data()};
    zbgss_ctx_id_t initiator = nullptr;
    zbgss_ctx_id_t acceptor = nullptr;
    zbgss_buffer_desc t1{}, t2{}, out{};
    switch (data[0] % 3) {
        case 0:  // an answer to the initiator's offer
            initStep(&initiator, nullptr, &t1);
            initStep(&initiator, &fuzzed, &out);
            break;
        case 1:  // an offer to the acceptor
            acceptStep(&acceptor, &fuzzed, &out);
            break;
        default:  // a key message after a real offer and answer
            initStep(&initiator, nullptr, &t1);
            if (!ZBGSS_ERROR(acceptStep(&acceptor, &t1, &t2))) {
                acceptStep(&acceptor, &fuzzed, &out);
            }
            break;
    }
    for (zbgss_buffer_desc* b : {&t1, &t2, &out}) {
        gssp_release_buffer(nullptr, b);
    }
    if (initiator != nullptr) ZB2_delete_sec_context(nullptr, &initiator, nullptr);
    if (acceptor != nullptr) ZB2_delete_sec_context(nullptr, &acceptor, nullptr);
    return 0;
}
