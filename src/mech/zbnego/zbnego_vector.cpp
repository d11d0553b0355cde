// The ZBNEGO operation table: the 19 slots it fills, by slot number. The security library
// binds it by the name "ZBNEGO_vector" when its configuration enables the mechanism.
#include "mech/zbnego/zbnego.h"

namespace {

// Builds the table at compile time: t{} value-initialises every slot, so each slot not assigned
// below keeps that value, and only the nineteen listed here are set.
constexpr zbgss_ftn_table_struct makeTable() {
    zbgss_ftn_table_struct t{};
    t.ftn_gssp_acquire_cred = ZBNEGO_acquire_cred;                               // 0
    t.ftn_gssp_release_cred = ZBNEGO_release_cred;                               // 1
    t.ftn_gssp_inquire_cred = ZBNEGO_inquire_cred;                               // 2
    t.ftn_gssp_init_sec_context = ZBNEGO_init_sec_context;                       // 11
    t.ftn_gssp_accept_sec_context = ZBNEGO_accept_sec_context;                   // 12
    t.ftn_gssp_delete_sec_context = ZBNEGO_delete_sec_context;                   // 13
    t.ftn_gssp_inquire_context = ZBNEGO_inquire_context;                         // 16
    t.ftn_gssp_wrap_size_limit = ZBNEGO_wrap_size_limit;                         // 19
    t.ftn_gssp_wrap = ZBNEGO_wrap;                                               // 20
    t.ftn_gssp_unwrap = ZBNEGO_unwrap;                                           // 21
    t.ftn_gssp_get_mic = ZBNEGO_get_mic;                                         // 22
    t.ftn_gssp_verify_mic = ZBNEGO_verify_mic;                                   // 23
    t.ftn_gssp_inquire_names_for_mech = ZBNEGO_inquire_names_for_mech;           // 28
    t.ftn_gssp_indicate_mechs = ZBNEGO_indicate_mechs;                           // 34
    t.ftn_gssp_display_status = ZBNEGO_display_status;                           // 35
    t.ftn_gssp_configure = ZBNEGO_configure;                                     // 41
    t.ftn_gssp_inquire_properties_for_user = ZBNEGO_inquire_properties_for_user; // 43
    t.ftn_gssp_qop_string_to_int = ZBNEGO_qop_string_to_int;                     // 57
    t.ftn_gssp_qop_int_to_string = ZBNEGO_qop_int_to_string;                     // 58
    return t;
}

}  // namespace

extern "C" {
// constinit makes the compiler reject any initialiser that is not a constant, so the table is
// already filled before any dynamic initialiser runs and a lookup made during static start-up sees
// every slot set. extern "C" keeps the symbol's name unmangled, so a lookup by the plain name
// "ZBNEGO_vector" finds it.
constinit const zbgss_ftn_table_struct ZBNEGO_vector = makeTable();
}
