// KRB5's operation table: the 38 slots it fills, by slot number. The security library binds
// it by the name "gssp2gss_vector" when its configuration enables the mechanism.
#include "mech/krb5/krb5.h"

namespace {

// Built at compile time. The value-initialised table leaves every slot that is not assigned below
// null. The trailing numbers are slot numbers: slots 3, 4, 7, 12, 17, 27, 40, 42 and 44-56 are not
// filled.
constexpr zbgss_ftn_table_struct makeTable() {
    zbgss_ftn_table_struct t{};
    t.ftn_gssp_acquire_cred = gssp2gss_acquire_cred;                                // 0
    t.ftn_gssp_release_cred = gssp2gss_release_cred;                                // 1
    t.ftn_gssp_inquire_cred = gssp2gss_inquire_cred;                                // 2
    t.ftn_gssp_export_cred = gssp2gss_export_cred;                                  // 5
    t.ftn_gssp_import_cred_by_mech = gssp2gss_import_cred_by_mech;                  // 6
    t.ftn_gssp_store_cred = gssp2gss_store_cred;                                    // 8
    t.ftn_gssp_store_cred_into = gssp2gss_store_cred_into;                          // 9
    t.ftn_gssp_ccache_name_by_mech = gssp2gss_ccache_name_by_mech;                  // 10
    t.ftn_gssp_init_sec_context = gssp2gss_init_sec_context;                        // 11
    t.ftn_gssp_delete_sec_context = gssp2gss_delete_sec_context;                    // 13
    t.ftn_gssp_export_sec_context = gssp2gss_export_sec_context;                    // 14
    // Process_context_token, inquire_context, context_time and wrap_size_limit are the forwards
    // defined with the protection operations, which pass the system handle on to the system
    // library.
    t.ftn_gssp_process_context_token = gssp2gss_process_context_token;              // 15
    t.ftn_gssp_inquire_context = gssp2gss_inquire_context;                          // 16
    t.ftn_gssp_context_time = gssp2gss_context_time;                                // 18
    t.ftn_gssp_wrap_size_limit = gssp2gss_wrap_size_limit;                          // 19
    // Wrap and unwrap frame the system library's tokens in the Kerberos-form header and refuse the
    // session-key form once setup is complete.
    t.ftn_gssp_wrap = gssp2gss_wrap;                                                // 20
    t.ftn_gssp_unwrap = gssp2gss_unwrap;                                            // 21
    t.ftn_gssp_get_mic = gssp2gss_get_mic;                                          // 22
    t.ftn_gssp_verify_mic = gssp2gss_verify_mic;                                    // 23
    t.ftn_gssp_compare_name = gssp2gss_compare_name;                                // 24
    t.ftn_gssp_release_name = gssp2gss_release_name;                                // 25
    t.ftn_gssp_export_name = gssp2gss_export_name;                                  // 26
    t.ftn_gssp_inquire_names_for_mech = gssp2gss_inquire_names_for_mech;            // 28
    t.ftn_gssp_inquire_mechs_for_name = gssp2gss_inquire_mechs_for_name;            // 29
    t.ftn_gssp_display_name = gssp2gss_display_name;                                // 30
    t.ftn_gssp_canonicalize_name = gssp2gss_canonicalize_name;                      // 31
    t.ftn_gssp_duplicate_name = gssp2gss_duplicate_name;                            // 32
    t.ftn_gssp_release_buffer = gssp2gss_release_buffer;                            // 33
    t.ftn_gssp_indicate_mechs = gssp2gss_indicate_mechs;                            // 34
    // Combines this mechanism's status text with the system library's text for the same status.
    t.ftn_gssp_display_status = gssp2gss_display_status;                            // 35
    t.ftn_gssp_add_oid_set_member = gssp2gss_add_oid_set_member;                    // 36
    t.ftn_gssp_release_oid_set = gssp2gss_release_oid_set;                          // 37
    t.ftn_gssp_create_empty_oid_set = gssp2gss_create_empty_oid_set;                // 38
    t.ftn_gssp_test_oid_set_member = gssp2gss_test_oid_set_member;                  // 39
    t.ftn_gssp_configure = gssp2gss_configure;                                      // 41
    t.ftn_gssp_inquire_properties_for_user = gssp2gss_inquire_properties_for_user;  // 43
    t.ftn_gssp_qop_string_to_int = gssp2gss_qop_string_to_int;                      // 57
    t.ftn_gssp_qop_int_to_string = gssp2gss_qop_int_to_string;                      // 58
    return t;
}

}  // namespace

extern "C" {
// constinit makes the table constant-initialised, so it is complete before any dynamic
// initialisation runs. The extern "C" block gives it the unmangled name "gssp2gss_vector" that the
// security library binds by.
constinit const zbgss_ftn_table_struct gssp2gss_vector = makeTable();
}
