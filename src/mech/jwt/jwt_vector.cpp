// The JWT operation table: the 20 slots it fills (no export), by slot number. The security library binds
// it by the name "JWT_vector" when its configuration enables the mechanism.
#include "mech/jwt/jwt.h"

namespace {

// t{} zero-initializes the table, so every slot not assigned below stays null. The trailing
// numbers give each operation's slot. Because it is constexpr, the table can be built at compile
// time.
constexpr zbgss_ftn_table_struct makeTable() {
    zbgss_ftn_table_struct t{};
    t.ftn_gssp_acquire_cred = JWT_acquire_cred;                               // 0
    t.ftn_gssp_release_cred = JWT_release_cred;                               // 1
    t.ftn_gssp_inquire_cred = JWT_inquire_cred;                               // 2
    t.ftn_gssp_init_sec_context = JWT_init_sec_context;                       // 11
    t.ftn_gssp_accept_sec_context = JWT_accept_sec_context;                   // 12
    t.ftn_gssp_delete_sec_context = JWT_delete_sec_context;                   // 13
    t.ftn_gssp_inquire_context = JWT_inquire_context;                         // 16
    t.ftn_gssp_context_time = JWT_context_time;                               // 18
    t.ftn_gssp_wrap_size_limit = JWT_wrap_size_limit;                         // 19
    t.ftn_gssp_wrap = JWT_wrap;                                               // 20
    t.ftn_gssp_unwrap = JWT_unwrap;                                           // 21
    t.ftn_gssp_get_mic = JWT_get_mic;                                         // 22
    t.ftn_gssp_verify_mic = JWT_verify_mic;                                   // 23
    t.ftn_gssp_inquire_names_for_mech = JWT_inquire_names_for_mech;           // 28
    t.ftn_gssp_indicate_mechs = JWT_indicate_mechs;                           // 34
    t.ftn_gssp_display_status = JWT_display_status;                           // 35
    t.ftn_gssp_configure = JWT_configure;                                     // 41
    t.ftn_gssp_inquire_properties_for_user = JWT_inquire_properties_for_user; // 43
    t.ftn_gssp_qop_string_to_int = JWT_qop_string_to_int;                     // 57
    t.ftn_gssp_qop_int_to_string = JWT_qop_int_to_string;                     // 58
    return t;
}

}  // namespace

extern "C" {
// constinit requires the table to be filled at compile time, so it is ready before any dynamic
// initialization runs. C linkage keeps the name "JWT_vector" unmangled, which lookup by that name
// depends on.
constinit const zbgss_ftn_table_struct JWT_vector = makeTable();
}
