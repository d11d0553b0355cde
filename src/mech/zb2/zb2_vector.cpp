// ZB2's operation table: the 21 slots it fills, by slot number. The security library binds
// it by the name "ZB2_vector" when its configuration enables the mechanism.
#include "mech/zb2/zb2.h"

namespace {

// Value-initialized, so every slot not assigned below stays null. Being constexpr lets the table
// be built at compile time. The trailing numbers are the slot numbers.
constexpr zbgss_ftn_table_struct makeTable() {
    zbgss_ftn_table_struct t{};
    t.ftn_gssp_acquire_cred = ZB2_acquire_cred;                               // 0
    t.ftn_gssp_release_cred = ZB2_release_cred;                               // 1
    t.ftn_gssp_inquire_cred = ZB2_inquire_cred;                               // 2
    t.ftn_gssp_init_sec_context = ZB2_init_sec_context;                       // 11
    t.ftn_gssp_accept_sec_context = ZB2_accept_sec_context;                   // 12
    t.ftn_gssp_delete_sec_context = ZB2_delete_sec_context;                   // 13
    t.ftn_gssp_export_sec_context = ZB2_export_sec_context;                   // 14
    t.ftn_gssp_inquire_context = ZB2_inquire_context;                         // 16
    t.ftn_gssp_context_time = ZB2_context_time;                               // 18
    t.ftn_gssp_wrap_size_limit = ZB2_wrap_size_limit;                         // 19
    t.ftn_gssp_wrap = ZB2_wrap;                                               // 20
    t.ftn_gssp_unwrap = ZB2_unwrap;                                           // 21
    t.ftn_gssp_get_mic = ZB2_get_mic;                                         // 22
    t.ftn_gssp_verify_mic = ZB2_verify_mic;                                   // 23
    t.ftn_gssp_inquire_names_for_mech = ZB2_inquire_names_for_mech;           // 28
    t.ftn_gssp_indicate_mechs = ZB2_indicate_mechs;                           // 34
    t.ftn_gssp_display_status = ZB2_display_status;                           // 35
    t.ftn_gssp_configure = ZB2_configure;                                     // 41
    t.ftn_gssp_inquire_properties_for_user = ZB2_inquire_properties_for_user; // 43
    t.ftn_gssp_qop_string_to_int = ZB2_qop_string_to_int;                     // 57
    t.ftn_gssp_qop_int_to_string = ZB2_qop_int_to_string;                     // 58
    return t;
}

}  // namespace

extern "C" {
// `extern "C"` keeps the symbol unmangled, so it can be found by the plain name "ZB2_vector".
// `constinit` makes the build fail unless makeTable is evaluated at compile time, so the table is
// filled before any dynamic initialization can read it.
constinit const zbgss_ftn_table_struct ZB2_vector = makeTable();
}
