// The public calls of the security-services library. Each returns a major status and stores
// a minor status through its first argument (which may be null). Each checks the library
// state and the handles it is given, chooses the mechanism that serves it (by OID, by handle
// or the default), and either answers itself or calls that mechanism's slot in its operation
// table with the mechanism's own structures. Names, credentials and contexts handed out are
// wrapped in a pre-header naming the serving mechanism. A slot a mechanism leaves empty is
// never called: UNAVAILABLE with minor 0xe1000067. Nothing here logs.
#pragma once

#include "zbgss/zbgss_types.h"

// Status types of zbgss_display_status.
inline constexpr int ZBGSS_C_GSS_CODE = 1;
inline constexpr int ZBGSS_C_MECH_CODE = 2;

// Configuration and library facts.
OM_uint32 zbgss_configure(OM_uint32* minor, int mode, zbgss_buffer_t path, zbgss_buffer_t configuration_info);
// Answers only once the library is ready; the version is then filled in by gssp_inquire_version.
OM_uint32 zbgss_inquire_version(OM_uint32* minor, zbgss_version_desc* version);
// Past the readiness check it always reports the call as not offered and touches no library state,
// so a configured library stays configured for the rest of the process.
OM_uint32 zbgss_terminate(OM_uint32* minor);
// The caller receives a copy made by gssp_duplicate_oid_set; *mechs is set to null before the copy
// is attempted, and a null mechs itself fails with INACCESSIBLE_WRITE.
OM_uint32 zbgss_indicate_mechs(OM_uint32* minor, zbgss_OID_set* mechs);
// Either output buffer may be null and is then skipped; if the OID text cannot be copied, the name
// already copied is released, so the caller gets both texts or neither.
OM_uint32 zbgss_inquire_mech_strings(OM_uint32* minor, zbgss_OID mech, zbgss_buffer_t name, zbgss_buffer_t oid_text);
// The minor status is set to success only when the framework call succeeds; on failure the minor
// it stored stands.
OM_uint32 zbgss_inquire_mech_oid(OM_uint32* minor, zbgss_buffer_t name, zbgss_OID* oid, zbgss_buffer_t oid_text);
OM_uint32 zbgss_inquire_properties_for_mech(OM_uint32* minor, zbgss_OID mech, zbgss_buffer_t properties);
// Readiness is checked only when a callback is given, and then a library that is not ready answers
// BAD_MECH rather than the usual not-ready status.
OM_uint32 zbgss_inquire_elements_for_mech(OM_uint32* minor, zbgss_OID mech, void* context,
                                          zbgss_element_callback callback);
// An unknown mechanism OID gives BAD_MECH with the bad-argument minor; otherwise the mechanism's
// own slot turns the word into a number.
OM_uint32 zbgss_qop_string_to_int(OM_uint32* minor, zbgss_OID mech, zbgss_buffer_t text, OM_uint32* qop);
// Same routing as zbgss_qop_string_to_int, in the other direction.
OM_uint32 zbgss_qop_int_to_string(OM_uint32* minor, zbgss_OID mech, OM_uint32 qop, zbgss_buffer_t text);

// Buffers and OID sets.
OM_uint32 zbgss_release_buffer(OM_uint32* minor, zbgss_buffer_t buffer);
// This and the other buffer and OID-set calls here only check readiness and then hand over to the
// framework's gssp_ function of the same role.
OM_uint32 zbgss_create_empty_oid_set(OM_uint32* minor, zbgss_OID_set* set);
OM_uint32 zbgss_add_oid_set_member(OM_uint32* minor, zbgss_OID member, zbgss_OID_set* set);
OM_uint32 zbgss_test_oid_set_member(OM_uint32* minor, zbgss_OID member, zbgss_OID_set set, int* present);
OM_uint32 zbgss_release_oid_set(OM_uint32* minor, zbgss_OID_set* set);

// Status texts.
OM_uint32 zbgss_display_status(OM_uint32* minor, OM_uint32 status_value, int status_type, zbgss_OID mech,
                               OM_uint32* message_context, zbgss_buffer_t status_string);
// The framework's own text of a major (type 1) or minor (type 2) status.
OM_uint32 gssp_display_status(OM_uint32* minor, OM_uint32 status_value, int status_type,
                              OM_uint32* message_context, zbgss_buffer_t status_string);

// Credentials.
OM_uint32 zbgss_acquire_cred(OM_uint32* minor, zbgss_name_t desired_name, OM_uint32 time_req,
                             zbgss_OID_set desired_mechs, int cred_usage, zbgss_cred_id_t* cred,
                             zbgss_OID_set* actual_mechs, OM_uint32* time_rec);
OM_uint32 zbgss_release_cred(OM_uint32* minor, zbgss_cred_id_t* cred);
OM_uint32 zbgss_inquire_cred(OM_uint32* minor, zbgss_cred_id_t cred, zbgss_name_t* name, OM_uint32* lifetime,
                             int* cred_usage, zbgss_OID_set* mechanisms);
OM_uint32 zbgss_add_cred(OM_uint32* minor, zbgss_cred_id_t input_cred, zbgss_name_t desired_name,
                         zbgss_OID desired_mech, int cred_usage, OM_uint32 initiator_time_req,
                         OM_uint32 acceptor_time_req, zbgss_cred_id_t* output_cred, zbgss_OID_set* actual_mechs,
                         OM_uint32* initiator_time_rec, OM_uint32* acceptor_time_rec);
OM_uint32 zbgss_inquire_cred_by_mech(OM_uint32* minor, zbgss_cred_id_t cred, zbgss_OID mech, zbgss_name_t* name,
                                     OM_uint32* initiator_lifetime, OM_uint32* acceptor_lifetime, int* cred_usage);
OM_uint32 zbgss_export_cred(OM_uint32* minor, zbgss_cred_id_t cred, zbgss_buffer_t token);
OM_uint32 zbgss_import_cred_by_mech(OM_uint32* minor, zbgss_OID mech, zbgss_buffer_t token, zbgss_cred_id_t* cred);
OM_uint32 zbgss_store_cred(OM_uint32* minor, zbgss_cred_id_t cred, int cred_usage, zbgss_OID desired_mech,
                           OM_uint32 overwrite_cred, OM_uint32 default_cred, zbgss_OID_set* elements_stored,
                           int* cred_usage_stored);
OM_uint32 zbgss_store_cred_into(OM_uint32* minor, zbgss_cred_id_t cred, int cred_usage, zbgss_OID desired_mech,
                                OM_uint32 overwrite_cred, OM_uint32 default_cred, const void* cred_store,
                                zbgss_OID_set* elements_stored, int* cred_usage_stored);
OM_uint32 zbgss_ccache_name_by_mech(OM_uint32* minor, zbgss_OID mech, const char* name, const char** out_name);

// Security contexts.
OM_uint32 zbgss_init_sec_context(OM_uint32* minor, zbgss_cred_id_t cred, zbgss_ctx_id_t* context,
                                 zbgss_name_t target_name, zbgss_OID mech, OM_uint32 req_flags, OM_uint32 time_req,
                                 zbgss_channel_bindings_t bindings, zbgss_buffer_t input_token,
                                 zbgss_OID* actual_mech, zbgss_buffer_t output_token, OM_uint32* ret_flags,
                                 OM_uint32* time_rec);
// For a new context (*context null) the mechanism is not chosen by the caller but read from the
// trailer on the peer's first token, and that trailer is removed before the mechanism sees the
// token.
OM_uint32 zbgss_accept_sec_context(OM_uint32* minor, zbgss_ctx_id_t* context, zbgss_cred_id_t acceptor_cred,
                                   zbgss_buffer_t input_token, zbgss_channel_bindings_t bindings,
                                   zbgss_name_t* src_name, zbgss_OID* mech, zbgss_buffer_t output_token,
                                   OM_uint32* ret_flags, OM_uint32* time_rec, zbgss_cred_id_t* delegated_cred);
// A null pointer or a null handle is not an error: it succeeds and sets the output token length to
// 0; after a successful delete *context is null.
OM_uint32 zbgss_delete_sec_context(OM_uint32* minor, zbgss_ctx_id_t* context, zbgss_buffer_t output_token);
// A missing context fails with NO_CONTEXT and sets the token length to 0.
OM_uint32 zbgss_export_sec_context(OM_uint32* minor, zbgss_ctx_id_t* context, zbgss_buffer_t token);
// Performs no readiness check and ignores its arguments: every call reports the operation as not
// offered.
OM_uint32 zbgss_import_sec_context(OM_uint32* minor, zbgss_buffer_t token, zbgss_ctx_id_t* context);
// The token goes to the slot of the mechanism named in the context's pre-header.
OM_uint32 zbgss_process_context_token(OM_uint32* minor, zbgss_ctx_id_t context, zbgss_buffer_t token);
// A null context fails before readiness is checked; names handed back are wrapped for the
// context's mechanism, while the mechanism OID is passed straight through.
OM_uint32 zbgss_inquire_context(OM_uint32* minor, zbgss_ctx_id_t context, zbgss_name_t* src_name,
                                zbgss_name_t* targ_name, OM_uint32* lifetime, zbgss_OID* mech, OM_uint32* ctx_flags,
                                int* locally_initiated, int* open);
// Like zbgss_inquire_context, a null context fails with NO_CONTEXT even before the library is
// configured.
OM_uint32 zbgss_context_time(OM_uint32* minor, zbgss_ctx_id_t context, OM_uint32* time_rec);
// The properties buffer is required; a null one fails with INACCESSIBLE_WRITE before any mechanism
// is called.
OM_uint32 zbgss_inquire_properties_for_user(OM_uint32* minor, zbgss_ctx_id_t context, zbgss_buffer_t properties);
// At least one of the two buffers must be given; any failure of the mechanism, including an empty
// slot, comes back as plain ZBGSS_S_FAILURE.
OM_uint32 zbgss_inquire_properties_for_user_with_encoding(OM_uint32* minor, zbgss_ctx_id_t context,
                                                          zbgss_buffer_t properties,
                                                          zbgss_buffer_t encoded_properties);

// Message protection.
OM_uint32 zbgss_wrap_size_limit(OM_uint32* minor, zbgss_ctx_id_t context, int conf_req, OM_uint32 qop_req,
                                OM_uint32 req_output_size, OM_uint32* max_input_size);
OM_uint32 zbgss_wrap(OM_uint32* minor, zbgss_ctx_id_t context, int conf_req, OM_uint32 qop_req,
                     zbgss_buffer_t input, int* conf_state, zbgss_buffer_t output);
OM_uint32 zbgss_unwrap(OM_uint32* minor, zbgss_ctx_id_t context, zbgss_buffer_t input, zbgss_buffer_t output,
                       int* conf_state, OM_uint32* qop_state);
OM_uint32 zbgss_get_mic(OM_uint32* minor, zbgss_ctx_id_t context, OM_uint32 qop_req, zbgss_buffer_t message,
                        zbgss_buffer_t token);
OM_uint32 zbgss_verify_mic(OM_uint32* minor, zbgss_ctx_id_t context, zbgss_buffer_t message, zbgss_buffer_t token,
                           OM_uint32* qop_state);

// Names.
OM_uint32 zbgss_import_name(OM_uint32* minor, zbgss_buffer_t text, zbgss_OID name_type, zbgss_name_t* name);
OM_uint32 zbgss_release_name(OM_uint32* minor, zbgss_name_t* name);
OM_uint32 zbgss_compare_name(OM_uint32* minor, zbgss_name_t name1, zbgss_name_t name2, int* name_equal);
OM_uint32 zbgss_export_name(OM_uint32* minor, zbgss_name_t name, zbgss_buffer_t exported);
OM_uint32 zbgss_display_name(OM_uint32* minor, zbgss_name_t name, zbgss_buffer_t text, zbgss_OID* name_type);
OM_uint32 zbgss_duplicate_name(OM_uint32* minor, zbgss_name_t name, zbgss_name_t* copy);
OM_uint32 zbgss_canonicalize_name(OM_uint32* minor, zbgss_name_t name, zbgss_OID mech, zbgss_name_t* output_name);
OM_uint32 zbgss_inquire_names_for_mech(OM_uint32* minor, zbgss_OID mech, zbgss_OID_set* name_types);
OM_uint32 zbgss_inquire_mechs_for_name(OM_uint32* minor, zbgss_name_t name, zbgss_OID_set* mech_types);

// Logon and address policies (server side; not offered by this library).
OM_uint32 zbgss_use_ip_policy_file(OM_uint32* minor, zbgss_buffer_t path);
OM_uint32 zbgss_inquire_ip_policy_for_user(OM_uint32* minor, zbgss_buffer_t peer_address, zbgss_name_t user,
                                           zbgss_buffer_t user_properties, zbgss_policy_set_t* policy);
OM_uint32 zbgss_create_empty_policy_set(OM_uint32* minor, zbgss_policy_set_t* policy);
OM_uint32 zbgss_add_address_to_policy_set(OM_uint32* minor, zbgss_buffer_t address, zbgss_policy_set_t* policy);
OM_uint32 zbgss_release_policy_set(OM_uint32* minor, zbgss_policy_set_t* policy);
OM_uint32 zbgss_inquire_policy_for_user(OM_uint32* minor, zbgss_name_t user, zbgss_buffer_t user_properties,
                                        zbgss_policy_set_t* policy);
OM_uint32 zbgss_inquire_qop_for_policy(OM_uint32* minor, zbgss_policy_set_t policy, OM_uint32* qop);
OM_uint32 zbgss_inquire_conf_req_flag_for_policy(OM_uint32* minor, zbgss_policy_set_t policy, int* conf_req);
OM_uint32 zbgss_inquire_option_for_policy(OM_uint32* minor, zbgss_policy_set_t policy, const char* option,
                                          int* value);
OM_uint32 zbgss_inquire_status_for_policy(OM_uint32* minor, zbgss_policy_set_t policy, OM_uint32* status);
