// Policy calls. The logon and address policies serve a database server's side of the
// library; a client library offers none of them. The address-policy document can still be
// opened, so that a caller learns whether the file is readable.
#include <mutex>
#include <string>

#include "zbgss/api.h"
#include "zbgss/api_internal.h"
#include "zbgss/config_document.h"

using namespace zbgss_api;

namespace {

std::mutex g_ipFilterMutex;
tcfg_context_desc* g_ipFilterDocument = nullptr;  // guarded by g_ipFilterMutex

}  // namespace

OM_uint32 zbgss_use_ip_policy_file(OM_uint32* minor, zbgss_buffer_t path) {
    if (path == nullptr || path->value == nullptr || path->length == 0) {
        return fail(minor, ZBGSS_S_FAILURE, MINOR_IP_POLICY_FILE);
    }
    std::lock_guard lock(g_ipFilterMutex);
    TcfgCloseFile(g_ipFilterDocument);
    g_ipFilterDocument = nullptr;
    try {
        const std::string file(static_cast<const char*>(path->value), path->length);
        g_ipFilterDocument = TcfgOpenFile(file.c_str(), TCFG_OPEN_NONE);
    } catch (const std::exception&) {
        // Treated as an unreadable file.
    }
    if (g_ipFilterDocument == nullptr) {
        return fail(minor, ZBGSS_S_FAILURE, MINOR_IP_POLICY_FILE);
    }
    return succeed(minor);
}

OM_uint32 zbgss_inquire_ip_policy_for_user(OM_uint32* minor, zbgss_buffer_t peer_address, zbgss_name_t user,
                                           zbgss_buffer_t user_properties, zbgss_policy_set_t* policy) {
    if (peer_address == nullptr || policy == nullptr || (user == nullptr && user_properties == nullptr)) {
        return fail(minor, ZBGSS_S_FAILURE, ZBGSS_MINOR_BAD_ARGUMENT);
    }
    return notOffered(minor);
}

OM_uint32 zbgss_create_empty_policy_set(OM_uint32* minor, zbgss_policy_set_t*) { return notOffered(minor); }

OM_uint32 zbgss_add_address_to_policy_set(OM_uint32* minor, zbgss_buffer_t, zbgss_policy_set_t*) {
    return notOffered(minor);
}

OM_uint32 zbgss_release_policy_set(OM_uint32* minor, zbgss_policy_set_t*) { return notOffered(minor); }

OM_uint32 zbgss_inquire_policy_for_user(OM_uint32* minor, zbgss_name_t, zbgss_buffer_t, zbgss_policy_set_t*) {
    return notOffered(minor);
}

OM_uint32 zbgss_inquire_qop_for_policy(OM_uint32* minor, zbgss_policy_set_t, OM_uint32*) { return notOffered(minor); }

OM_uint32 zbgss_inquire_conf_req_flag_for_policy(OM_uint32* minor, zbgss_policy_set_t, int*) {
    return notOffered(minor);
}

OM_uint32 zbgss_inquire_option_for_policy(OM_uint32* minor, zbgss_policy_set_t, const char*, int*) {
    return notOffered(minor);
}

OM_uint32 zbgss_inquire_status_for_policy(OM_uint32* minor, zbgss_policy_set_t, OM_uint32*) {
    return notOffered(minor);
}
