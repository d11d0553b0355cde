// The LDAP operation table: the 21 slots it fills, by slot number. The security library binds
// it by the name "ldapv3_vector" when its configuration enables the mechanism.
#include "mech/ldap/ldap.h"

namespace {

// The table starts value-initialised, so every slot not assigned here stays null. The trailing
// numbers are the slot numbers of the assigned entries.
constexpr zbgss_ftn_table_struct makeTable() {
    zbgss_ftn_table_struct t{};
    t.ftn_gssp_acquire_cred = ldapv3_acquire_cred;                               // 0
    t.ftn_gssp_release_cred = ldapv3_release_cred;                               // 1
    t.ftn_gssp_inquire_cred = ldapv3_inquire_cred;                               // 2
    t.ftn_gssp_init_sec_context = ldapv3_init_sec_context;                       // 11
    t.ftn_gssp_accept_sec_context = ldapv3_accept_sec_context;                   // 12
    t.ftn_gssp_delete_sec_context = ldapv3_delete_sec_context;                   // 13
    t.ftn_gssp_export_sec_context = ldapv3_export_sec_context;                   // 14
    t.ftn_gssp_inquire_context = ldapv3_inquire_context;                         // 16
    t.ftn_gssp_context_time = ldapv3_context_time;                               // 18
    t.ftn_gssp_wrap_size_limit = ldapv3_wrap_size_limit;                         // 19
    t.ftn_gssp_wrap = ldapv3_wrap;                                               // 20
    t.ftn_gssp_unwrap = ldapv3_unwrap;                                           // 21
    t.ftn_gssp_get_mic = ldapv3_get_mic;                                         // 22
    t.ftn_gssp_verify_mic = ldapv3_verify_mic;                                   // 23
    t.ftn_gssp_inquire_names_for_mech = ldapv3_inquire_names_for_mech;           // 28
    t.ftn_gssp_indicate_mechs = ldapv3_indicate_mechs;                           // 34
    t.ftn_gssp_display_status = ldapv3_display_status;                           // 35
    t.ftn_gssp_configure = ldapv3_configure;                                     // 41
    t.ftn_gssp_inquire_properties_for_user = ldapv3_inquire_properties_for_user; // 43
    t.ftn_gssp_qop_string_to_int = ldapv3_qop_string_to_int;                     // 57
    t.ftn_gssp_qop_int_to_string = ldapv3_qop_int_to_string;                     // 58
    return t;
}

}  // namespace

extern "C" {
// constinit forces the table to be built at compile time, so it is complete before any code that
// looks it up runs. extern "C" gives it an unmangled name, so the library can find it by that
// name.
constinit const zbgss_ftn_table_struct ldapv3_vector = makeTable();
}
