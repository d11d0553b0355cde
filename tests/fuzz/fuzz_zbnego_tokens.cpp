// Feeds arbitrary bytes to the negotiating mechanism, the first byte choosing the reader:
// 0 a NegTokenResp given to the initiator's second step (after its real NegTokenInit),
// 1 a NegTokenInit given to the acceptor's first step, 2 the user-property build over
// arbitrary candidate property records.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "mech/ldap/ldap.h"
#include "mech/zb2/zb2.h"
#include "mech/zbnego/zbnego.h"
#include "zbgss/api.h"
#include "zbgss/gssp_helpers.h"
#include "zbgss/init.h"

namespace {

// Registers the three linked mechanism vectors and configures the library in a lambda that runs
// only on the first call. Every later call returns the cached outcome, so a failed configuration
// makes every input return at once.
bool configure() {
    static const bool ready = [] {
        zbgss_INT_RegisterLinkedVector("ZB2_vector", &ZB2_vector);
        zbgss_INT_RegisterLinkedVector("ldapv3_vector", &ldapv3_vector);
        zbgss_INT_RegisterLinkedVector("ZBNEGO_vector", &ZBNEGO_vector);
        OM_uint32 minor = 0;
        // The exit handler is registered before configuration is attempted, so library termination
        // runs at exit whether or not configuration succeeds.
        std::atexit(zbgss_INT_LibTerminate);
        return !ZBGSS_ERROR(zbgss_configure(&minor, ZBGSS_CONFIGURE_CLIENT, nullptr, nullptr));
    }();
    return ready;
}

// Imports a fixed logon text as a name and acquires one credential from it on the first call. The
// name is released at once, while the credential handle is kept and shared by every later input
// for the whole process.
zbgss_cred_id_t credential() {
    static zbgss_cred_id_t cred = [] {
        std::string logon = "authcid=alice password=secret";
        zbgss_buffer_desc text{logon.size(), logon.data()};
        zbgss_name_desc* name = nullptr;
        gssp_import_name(nullptr, &text, GSS_C_NT_ZBAT_MECHDATA_UTF8, &name);
        zbgss_cred_id_t c = nullptr;
        ZBNEGO_acquire_cred(nullptr, name, 0, nullptr, 1, &c, nullptr, nullptr);
        gssp_release_name(nullptr, &name);
        return c;
    }();
    return cred;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || !configure()) return 0;
    const uint8_t choice = data[0] % 3;
    // The descriptor points straight into the fuzzer's bytes without a copy. The const_cast exists
    // only because the descriptor's field is not const.
    zbgss_buffer_desc input{size - 1, const_cast<uint8_t*>(data + 1)};
    zbgss_buffer_desc output{};
    OM_uint32 minor = 0;
    // Choice 0 makes the first call with no input so the context produces its own opening token,
    // which is released unread. The second call then feeds the fuzzed bytes to that same context
    // as the reply.
    if (choice == 0) {
        zbgss_ctx_id_t context = nullptr;
        ZBNEGO_init_sec_context(&minor, credential(), &context, nullptr, nullptr, 0x30, 0, nullptr, nullptr, nullptr,
                                &output, nullptr, nullptr);
        gssp_release_buffer(nullptr, &output);
        ZBNEGO_init_sec_context(&minor, credential(), &context, nullptr, nullptr, 0x30, 0, nullptr, &input, nullptr,
                                &output, nullptr, nullptr);
        gssp_release_buffer(nullptr, &output);
        zbgss_buffer_desc props{};
        // Properties are read only when a context still exists after the fuzzed reply.
        if (context != nullptr) ZBNEGO_inquire_properties_for_user(&minor, context, &props);
        gssp_release_buffer(nullptr, &props);
        ZBNEGO_delete_sec_context(&minor, &context, nullptr);
    } else if (choice == 1) {
        zbgss_ctx_id_t context = nullptr;
        ZBNEGO_accept_sec_context(&minor, &context, nullptr, &input, nullptr, nullptr, nullptr, &output, nullptr,
                                  nullptr, nullptr);
        gssp_release_buffer(nullptr, &output);
        if (context != nullptr) ZBNEGO_delete_sec_context(&minor, &context, nullptr);
    } else {
        // Choice 2 needs no context: the fuzzed bytes go straight to the property builder as its
        // candidate records.
        ZBNEGO_INT_BuildUserProperties(&minor, &input, 1, "log", &output);
        gssp_release_buffer(nullptr, &output);
    }
    return 0;
}
