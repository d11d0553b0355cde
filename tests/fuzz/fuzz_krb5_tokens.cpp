// Feeds arbitrary tokens to KRB5 over the stand-in system library of the tests: as the
// server's reply to a first step (and, when that completes, as the next token, which may be a
// confirmation), and as a wrap or MIC token on a completed context whose server asked for the
// 8 zero bytes or not. The first byte chooses the step and the server's header flag.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "mech/krb5/krb5.h"
#include "mech/zb2/zb2.h"
#include "zbgss/api.h"
#include "zbgss/gssp_helpers.h"
#include "zbgss/init.h"

namespace {

bool configure() {
    static const bool ready = [] {
        setenv("ZBGSS_KRB5_KRB5LIB", KRB5_FAKE_LIBRARY, 1);
        zbgss_INT_RegisterLinkedVector("ZB2_vector", &ZB2_vector);
        zbgss_INT_RegisterLinkedVector("gssp2gss_vector", &gssp2gss_vector);
        OM_uint32 minor = 0;
        std::atexit(zbgss_INT_LibTerminate);
        return !ZBGSS_ERROR(zbgss_configure(&minor, ZBGSS_CONFIGURE_CLIENT, nullptr, nullptr));
    }();
    return ready;
}

OM_uint32 step(zbgss_cred_id_t cred, zbgss_ctx_id_t* ctx, zbgss_buffer_desc* in, zbgss_buffer_desc* out) {
    return gssp2gss_init_sec_context(nullptr, cred, ctx, nullptr, GSSP2GSS_OID, 0, 0, nullptr, in, nullptr, out,
                                     nullptr, nullptr);
}

// A server's first reply with "AP-REP" (which the stand-in completes on).
std::string reply(uint8_t flag, uint32_t capabilities) {
    std::string token = {2, 2, 1, 1, 0, 0, 0, 6, static_cast<char>(flag)};
    for (int i = 3; i >= 0; --i) token += static_cast<char>(capabilities >> (8 * i));
    token.append(3, '\0');
    return token + "AP-REP";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0 || !configure()) return 0;
    const uint8_t choice = data[0];
    std::string token(reinterpret_cast<const char*>(data) + 1, size - 1);
    zbgss_buffer_desc in{token.size(), token.data()};
    zbgss_buffer_desc out{};
    zbgss_ctx_id_t ctx = nullptr;
    zbgss_cred_id_t cred = nullptr;

    // With logon data when bit 3 is set, so that a capability-2 reply sends it.
    if ((choice & 0x08) != 0) {
        const std::string logon = "user=fuzz profile=p";
        zbgss_buffer_desc text{logon.size(), const_cast<char*>(logon.data())};
        zbgss_name_desc* name = nullptr;
        gssp_import_name(nullptr, &text, GSS_C_NT_ZBAT_MECHDATA, &name);
        gssp2gss_acquire_cred(nullptr, name, 0, nullptr, 1, &cred, nullptr, nullptr);
        zbgss_name_t release = name;
        gssp2gss_release_name(nullptr, &release);
    }
    if (ZBGSS_ERROR(step(cred, &ctx, nullptr, &out))) return 0;
    gssp_release_buffer(nullptr, &out);

    switch (choice & 0x03) {
        case 0: {  // the server's reply, then (if that completed) the token again
            if (!ZBGSS_ERROR(step(cred, &ctx, &in, &out))) {
                gssp_release_buffer(nullptr, &out);
                step(cred, &ctx, &in, &out);
            }
            gssp_release_buffer(nullptr, &out);
            break;
        }
        default: {  // a completed context, then unwrap or verify_mic
            std::string first = reply(static_cast<uint8_t>(choice >> 4), (choice & 0x04) != 0 ? 2 : 0);
            zbgss_buffer_desc replyBuffer{first.size(), first.data()};
            if (ZBGSS_ERROR(step(cred, &ctx, &replyBuffer, &out))) break;
            gssp_release_buffer(nullptr, &out);
            if ((choice & 0x03) == 1) {
                zbgss_buffer_desc opened{};
                gssp2gss_unwrap(nullptr, ctx, &in, &opened, nullptr, nullptr);
                gssp_release_buffer(nullptr, &opened);
            } else {
                std::string message = "message";
                zbgss_buffer_desc messageBuffer{message.size(), message.data()};
                gssp2gss_verify_mic(nullptr, ctx, &messageBuffer, &in, nullptr);
            }
            break;
        }
    }
    if (ctx != nullptr) gssp2gss_delete_sec_context(nullptr, &ctx, nullptr);
    if (cred != nullptr) gssp2gss_release_cred(nullptr, &cred);
    return 0;
}
