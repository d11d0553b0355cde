// Feeds arbitrary acceptor tokens to the LDAP initiator: as token 2 after its real token 1,
// and as token 5 after a real exchange in the two-message form (token 2 from the ZB2
// acceptor of the same library, whose layout LDAP shares). The first byte chooses the step.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "mech/ldap/ldap.h"
#include "mech/zb2/zb2.h"
#include "zbgss/api.h"
#include "zbgss/gssp_helpers.h"
#include "zbgss/init.h"

namespace {

bool configure() {
    static const bool ready = [] {
        zbgss_INT_RegisterLinkedVector("ZB2_vector", &ZB2_vector);
        zbgss_INT_RegisterLinkedVector("ldapv3_vector", &ldapv3_vector);
        OM_uint32 minor = 0;
        std::atexit(zbgss_INT_LibTerminate);
        return !ZBGSS_ERROR(zbgss_configure(&minor, ZBGSS_CONFIGURE_CLIENT, nullptr, nullptr));
    }();
    return ready;
}

zbgss_cred_id_t credential() {
    static zbgss_cred_id_t cred = [] {
        std::string logon = "authcid=alice password=secret";
        zbgss_buffer_desc text{logon.size(), logon.data()};
        zbgss_name_desc* name = nullptr;
        gssp_import_name(nullptr, &text, GSS_C_NT_ZBAT_MECHDATA_UTF8, &name);
        zbgss_cred_id_t c = nullptr;
        ldapv3_acquire_cred(nullptr, name, 0, nullptr, 1, &c, nullptr, nullptr);
        gssp_release_name(nullptr, &name);
        return c;
    }();
    return cred;
}

OM_uint32 initStep(zbgss_ctx_id_t* ctx, zbgss_buffer_desc* in, zbgss_buffer_desc* out) {
    gssp_release_buffer(nullptr, out);
    return ldapv3_init_sec_context(nullptr, credential(), ctx, nullptr, LDAP_OID, 0, 0, nullptr, in, nullptr, out,
                                   nullptr, nullptr);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0 || !configure() || credential() == nullptr) return 0;
    std::vector<uint8_t> token(data + 1, data + size);
    zbgss_buffer_desc fuzzed{token.size(), token.empty() ? nullptr : token.data()};
    zbgss_ctx_id_t initiator = nullptr;
    zbgss_ctx_id_t acceptor = nullptr;
    zbgss_buffer_desc t1{}, t2{}, out{};
    initStep(&initiator, nullptr, &t1);
    if (data[0] % 2 == 0) {
        initStep(&initiator, &fuzzed, &out);
    } else if (!ZBGSS_ERROR(ZB2_accept_sec_context(nullptr, &acceptor, nullptr, &t1, nullptr, nullptr, nullptr, &t2,
                                                   nullptr, nullptr, nullptr)) &&
               initStep(&initiator, &t2, &out) == ZBGSS_S_CONTINUE_NEEDED) {
        // Any acceptor token moves the two-message form on; then the fuzzed token 5.
        uint8_t ack[16] = {3, 2, 2, 1};
        zbgss_buffer_desc next{sizeof ack, ack};
        if (initStep(&initiator, &next, &out) == ZBGSS_S_CONTINUE_NEEDED) initStep(&initiator, &fuzzed, &out);
    }
    for (zbgss_buffer_desc* b : {&t1, &t2, &out}) gssp_release_buffer(nullptr, b);
    if (initiator != nullptr) ldapv3_delete_sec_context(nullptr, &initiator, nullptr);
    if (acceptor != nullptr) ZB2_delete_sec_context(nullptr, &acceptor, nullptr);
    return 0;
}
