// Core helpers of the security-services library, called by the public interface and by the
// mechanisms: buffers, OIDs and OID sets, names, pre-headers and mechanism lookups, mechanism
// properties, QOP numbers and words, the message trailer, in-memory protection of secrets,
// UTF conversion of name texts, and the composition of a two-mechanism status text.
//
// Every gssp_ helper takes the minor-status out-parameter first (null: not wanted) and
// returns a major status; on success the minor is ZBGSS_MINOR_SUCCESS unless noted. Outputs
// are either complete or empty after a call. The zbgss_INT_ helpers return plain values.
#pragma once

#include <cstddef>
#include <cstdint>

#include "zbgss/zbgss_types.h"

// ---------------------------------------------------------------------------------------
// Buffers.

OM_uint32 gssp_duplicate_buffer(OM_uint32* minor, const zbgss_buffer_desc* source, zbgss_buffer_desc* destination);
OM_uint32 gssp_release_buffer(OM_uint32* minor, zbgss_buffer_desc* buffer);
// For every buffer that held a secret: zeroes the bytes before freeing them.
OM_uint32 gssp_release_secure_buffer(OM_uint32* minor, zbgss_buffer_desc* buffer);
// Replaces a buffer a mechanism allocated by a copy from the library's allocator.
OM_uint32 gssp_repackage_buffer(OM_uint32* minor, zbgss_buffer_desc* buffer, int mech_index);
void zbgss_INT_RepackageBuffer(zbgss_buffer_desc* buffer, int mech_index);

// ---------------------------------------------------------------------------------------
// OIDs and OID sets. Sets keep their members in insertion order without duplicates.

OM_uint32 gssp_compare_oids(OM_uint32* minor, const zbgss_OID_desc* oid1, const zbgss_OID_desc* oid2, int* result);
OM_uint32 gssp_create_empty_oid_set(OM_uint32* minor, zbgss_OID_set* set);
OM_uint32 gssp_add_oid_set_member(OM_uint32* minor, const zbgss_OID_desc* member, zbgss_OID_set* set);
OM_uint32 gssp_test_oid_set_member(OM_uint32* minor, const zbgss_OID_desc* member, const zbgss_OID_set_desc* set,
                                   int* present);
OM_uint32 gssp_compare_oid_set(OM_uint32* minor, const zbgss_OID_set_desc* set1, const zbgss_OID_set_desc* set2,
                               int* equal);
OM_uint32 gssp_duplicate_oid_set(OM_uint32* minor, const zbgss_OID_set_desc* source, zbgss_OID_set* destination);
OM_uint32 gssp_release_oid_set(OM_uint32* minor, zbgss_OID_set* set);
OM_uint32 gssp_repackage_oid_set(OM_uint32* minor, zbgss_OID_set* set, int mech_index);
void zbgss_INT_RepackageOidSet(zbgss_OID_set* set, int mech_index);

// DER encoding of a dotted OID text. With with_header the result starts with the identifier
// (class * 64 + 6) and a one-byte length. *bytes is allocated with zbgss_alloc.
OM_uint32 gssp_oidstr_to_oidder(OM_uint32* minor, int with_header, int oid_class, const char* text,
                                size_t* length, unsigned char** bytes);

// ---------------------------------------------------------------------------------------
// Names kept by the framework itself (mechanisms may keep their own in pGssName).

OM_uint32 gssp_import_name(OM_uint32* minor, const zbgss_buffer_desc* text, zbgss_OID name_type,
                           zbgss_name_desc** name);
OM_uint32 gssp_display_name(OM_uint32* minor, const zbgss_name_desc* name, zbgss_buffer_desc* text,
                            zbgss_OID* name_type);
OM_uint32 gssp_duplicate_name(OM_uint32* minor, const zbgss_name_desc* name, zbgss_name_desc** copy);
OM_uint32 gssp_release_name(OM_uint32* minor, zbgss_name_desc** name);
OM_uint32 gssp_compare_name(OM_uint32* minor, zbgss_name_t name1, zbgss_name_t name2, int* equal);
OM_uint32 gssp_export_name(OM_uint32* minor, zbgss_name_t name, zbgss_buffer_t exported);
OM_uint32 gssp_canonicalize_name(OM_uint32* minor, zbgss_name_t name, zbgss_OID mech, zbgss_name_t* output);

// Converts the text of the name's first UTF-typed element into flags->OutputFormat.
OM_uint32 gssp_convertname_utf(OM_uint32* minor, const zbgss_name_desc* name, zbgss_buffer_desc* output,
                               const gssp_utf_convert_flags_t* flags);
// Converts a text between UTF-8, UTF-16 and UTF-32 (strictly; no byte-order mark, no NUL).
OM_uint32 gssp_convert_utf(OM_uint32* minor, const zbgss_buffer_desc* input, zbgss_buffer_desc* output,
                           const gssp_utf_convert_flags_t* flags);

// ---------------------------------------------------------------------------------------
// Pre-headers and mechanism lookups.

// Wraps *object in a new pre-header (in its place); out of memory leaves it unwrapped.
void zbgss_INT_AllocPreHeader(void** object, int mech_index, int struct_type);
void zbgss_INT_RefreshPreHeader(PreHeader_t* pre_header, int mech_index, int struct_type);
void* zbgss_INT_GetRealStruct(const PreHeader_t* pre_header);
int zbgss_INT_GetMech(const PreHeader_t* pre_header);
// Frees the pre-header and puts the wrapped object in its place.
void zbgss_INT_FreePreHeader(void** pre_header);
OM_uint32 gssp_verify_preheader(OM_uint32* minor, const void* handle, int struct_type);

int zbgss_INT_OidToMechIndex(const zbgss_OID_desc* oid);
int zbgss_INT_OidSetIndexToMechIndex(const zbgss_OID_set_desc* set, size_t position, int default_on_absent);
OM_uint32 gssp_oid_to_mechindex(OM_uint32* minor, const zbgss_OID_desc* oid, int* mech_index);
OM_uint32 gssp_mechstr_to_oid(OM_uint32* minor, const char* name, zbgss_OID* oid);
OM_uint32 gssp_mechstr_to_oidstr(OM_uint32* minor, const char* name, const char** oid_text);
OM_uint32 gssp_oid_to_mechstr(OM_uint32* minor, const zbgss_OID_desc* oid, const char** name);
OM_uint32 gssp_mechoidstr_to_oid(OM_uint32* minor, const char* oid_text, zbgss_OID* oid);
OM_uint32 gssp_inquire_mech_oid(OM_uint32* minor, zbgss_buffer_t name, zbgss_OID* oid, zbgss_buffer_t oid_text);
OM_uint32 gssp_inquire_version(OM_uint32* minor, zbgss_version_desc* version);
OM_uint32 gssp_inquire_mech_policy_for_user(OM_uint32* minor, zbgss_name_t user, zbgss_OID_set* set);

// ---------------------------------------------------------------------------------------
// Mechanism properties (the records of a mechanism's MechPropBuffer).

// Finds the record with the property number; *record points into the mechanism's buffer.
OM_uint32 gssp_inquire_one_mech_property_frame(OM_uint32* minor, const zbgss_OID_desc* mech, uint16_t number,
                                               const zbgss_data_mech_prop_t** record);
// A new copy of the record (release with zbgss_free, or zbgss_secure_free for texts).
OM_uint32 gssp_inquire_one_mech_property(OM_uint32* minor, const zbgss_OID_desc* mech, uint16_t number,
                                         zbgss_data_mech_prop_t** record);
OM_uint32 gssp_inquire_one_mech_property_int(OM_uint32* minor, const zbgss_OID_desc* mech, uint16_t number,
                                             int32_t* value);
OM_uint32 gssp_inquire_one_mech_property_boolean(OM_uint32* minor, const zbgss_OID_desc* mech, uint16_t number,
                                                 int32_t* value);
OM_uint32 gssp_inquire_properties_for_mech(OM_uint32* minor, zbgss_OID mech, zbgss_buffer_t properties);
// Calls `callback` for every configuration element below the mechanism (depth first, its
// properties and QOP elements left out) with the element's name and attributes.
OM_uint32 gssp_inquire_elements_for_mech(OM_uint32* minor, zbgss_OID mech, void* context,
                                         zbgss_element_callback callback);

// The text of a text record, bounded by the record's own length; false when it does not fit.
bool zbgss_INT_PropertyText(const zbgss_data_mech_prop_t* record, const char** text, size_t* length);

// ---------------------------------------------------------------------------------------
// QOP numbers and words. The _DLMH and _None forms have the shape of the operation-table
// slots so that mechanisms can put them into their tables directly.

OM_uint32 gssp_qop_int_to_string(OM_uint32* minor, zbgss_OID mech, OM_uint32 qop, zbgss_buffer_t text);
OM_uint32 gssp_qop_string_to_int(OM_uint32* minor, zbgss_OID mech, zbgss_buffer_t text, OM_uint32* qop);
OM_uint32 gssp_qop_int_to_string_DLMH(OM_uint32* minor, zbgss_OID mech, OM_uint32 qop, zbgss_buffer_t text);
OM_uint32 gssp_qop_string_to_int_DLMH(OM_uint32* minor, zbgss_OID mech, zbgss_buffer_t text, OM_uint32* qop);
OM_uint32 gssp_qop_int_to_string_None(OM_uint32* minor, zbgss_OID mech, OM_uint32 qop, zbgss_buffer_t text);
OM_uint32 gssp_qop_string_to_int_None(OM_uint32* minor, zbgss_OID mech, zbgss_buffer_t text, OM_uint32* qop);
OM_uint32 gssp_mechqop_to_algqop(OM_uint32* minor, const zbgss_OID_desc* mech, OM_uint32 qop, AlgQOP* alg_qop);

// ---------------------------------------------------------------------------------------
// Message trailer of a mechanism's first token.

OM_uint32 gssp_add_trailer(OM_uint32* minor, zbgss_buffer_desc* token, int mech_index);
OM_uint32 gssp_validate_trailer(OM_uint32* minor, const zbgss_buffer_desc* token);
// On a validated token: finds the mechanism, checks the QOP OID and cuts the trailer off.
OM_uint32 gssp_remove_trailer(OM_uint32* minor, zbgss_buffer_desc* token, int* mech_index,
                              zbgss_OID_set* qop_oid_set, int* trailer_version);

// ---------------------------------------------------------------------------------------
// Secrets held in memory are encrypted under a key drawn once per process (AES-128 OFB).

OM_uint32 gssp_crypt_init(OM_uint32* minor);
// Frees the in-memory protection's algorithm context (its key goes with it); a later
// gssp_crypt_init draws a new key.
void gssp_crypt_term();
OM_uint32 gssp_encrypt_buffer(OM_uint32* minor, const zbgss_buffer_desc* source, zbgss_buffer_desc* destination);
OM_uint32 gssp_decrypt_buffer(OM_uint32* minor, const zbgss_buffer_desc* source, zbgss_buffer_desc* destination);

// ---------------------------------------------------------------------------------------
// Mechanisms the library indicates, built once at configuration.

extern zbgss_OID_set pIndicateMechsOidSet;
OM_uint32 zbgss_INT_indicate_mechs_init(OM_uint32* minor);

// ---------------------------------------------------------------------------------------
// Status text of a mechanism that runs another mechanism underneath: this mechanism's text,
// the separator and the chosen mechanism's text. The message ends with a NUL that its
// length counts.

using zbgss_display_status_fn = OM_uint32 (*)(OM_uint32* minor, OM_uint32 status_value, int status_type,
                                              zbgss_OID mech, OM_uint32* message_context,
                                              zbgss_buffer_t status_string);
OM_uint32 gssp_dual_mech_display_status(OM_uint32* minor, OM_uint32 status_value, int status_type, zbgss_OID mech,
                                        OM_uint32* message_context, zbgss_buffer_t message,
                                        zbgss_display_status_fn chosen_display_status, const char* separator,
                                        const char* this_text);

// ---------------------------------------------------------------------------------------
// Texts, for reading the configuration document.

int gssp_strncasecmp(const char* text1, const char* text2, size_t n);
int zbgss_INT_zb_strcmp(const char* text1, const char* text2);  // 0 equal ignoring case, else 1 or -1
const char* zbgss_INT_GetValueString(const NameValueData_t* list, const char* name);
int zbgss_INT_IndirectLookupNVL(const char* name, const char** value, const NameValueData_t* list1,
                                const NameValueData_t* list2);  // 0 found, 1 not found
int zbgss_INT_TestNumeric(const char* text);  // 1 for [+-]?[0-9]{1,10}
