// The objects the security-services library shares between its core and its mechanisms:
// buffers, object identifiers and their sets, names, the pre-header that marks every handle
// given out, mechanism property records, the 61-slot operation table through which every
// mechanism is plugged in, the mechanism table built at configuration, and the message
// trailer. These are plain structures (their layout matches the GSS-API C bindings where
// the two overlap) so that mechanisms can be written against them like a C interface.
// Objects are allocated with zbgss_alloc() by the helper that creates them and released by
// the matching release helper; a released pointer becomes null.
#pragma once

#include <cstddef>
#include <cstdint>

#include "algapi/algapi.h"
#include "zbgss/zbgss_status.h"

// ---------------------------------------------------------------------------------------
// Memory. The core and the mechanisms share one allocator.

void* zbgss_alloc(size_t size);               // zero-filled; null when memory runs out
void zbgss_free(void* pointer);               // null is accepted
void zbgss_secure_free(void* pointer, size_t size);  // zeroes size bytes, then frees
void zbgss_secure_zero(void* pointer, size_t size);  // zeroing the compiler keeps

// ---------------------------------------------------------------------------------------
// Buffers, OIDs, OID sets.

struct zbgss_buffer_desc_struct {
    size_t length;
    void* value;  // no terminating NUL unless a helper says so
};
using zbgss_buffer_desc = zbgss_buffer_desc_struct;
using zbgss_buffer_t = zbgss_buffer_desc*;

struct zbgss_OID_desc_struct {
    OM_uint32 length;
    void* elements;  // DER contents octets, without tag and length
};
using zbgss_OID_desc = zbgss_OID_desc_struct;
using zbgss_OID = zbgss_OID_desc*;

struct zbgss_OID_set_desc_struct {
    size_t count;
    zbgss_OID elements;  // array of OID records, each owning its contents
};
using zbgss_OID_set_desc = zbgss_OID_set_desc_struct;
using zbgss_OID_set = zbgss_OID_set_desc*;

// OID sets grow their arrays in steps of this many records.
inline constexpr size_t ZBGSS_OID_SET_GROWTH = 8;

// ---------------------------------------------------------------------------------------
// Names.

struct zbgss_name_elem_desc_struct {
    zbgss_OID pNameType;    // not owned by the name
    zbgss_buffer_desc Name; // owned; zeroed before it is freed
};
using zbgss_name_elem_desc = zbgss_name_elem_desc_struct;

struct zbgss_name_desc_struct {
    size_t Count;
    zbgss_name_elem_desc* pElements;
    void* pGssName;  // a mechanism's own name object, managed by that mechanism
};
using zbgss_name_desc = zbgss_name_desc_struct;

// Name types. The logon-text types say how the text is encoded (MECHDATA is 8-bit text in
// the session character set); the two standard ones carry their registered identifiers.
extern const zbgss_OID GSS_C_NT_ZBAT_MECHDATA;
extern const zbgss_OID GSS_C_NT_ZBAT_MECHDATA_UTF8;
extern const zbgss_OID GSS_C_NT_ZBAT_MECHDATA_UTF16;
extern const zbgss_OID GSS_C_NT_ZBAT_MECHDATA_UTF32;
extern const zbgss_OID GSS_ZBAT_NT_USER_PASSWORD_ACCOUNT_DATA;
extern const zbgss_OID GSS_C_NT_HOSTBASED_SERVICE;  // 1.2.840.113554.1.2.1.4
extern const zbgss_OID GSS_C_NT_ANONYMOUS;          // 1.3.6.1.5.6.3

// ---------------------------------------------------------------------------------------
// Handles given to callers. Names, credentials and contexts cross the public interface
// wrapped in a pre-header; inside a mechanism they are the mechanism's own objects.

using zbgss_name_t = void*;
using zbgss_cred_id_t = void*;
using zbgss_ctx_id_t = void*;

struct zbgss_channel_bindings_struct {
    OM_uint32 initiator_addrtype;
    zbgss_buffer_desc initiator_address;
    OM_uint32 acceptor_addrtype;
    zbgss_buffer_desc acceptor_address;
    zbgss_buffer_desc application_data;
};
using zbgss_channel_bindings_t = zbgss_channel_bindings_struct*;

inline constexpr int32_t ZBGSS_PREHEADER_ID = 0x1234abcd;

enum zbgss_struct_type : int32_t {
    ZBGSS_STRUCT_NAME = 0,
    ZBGSS_STRUCT_CRED = 1,
    ZBGSS_STRUCT_CONTEXT = 2,
};

struct PreHeader_t {
    int32_t PreHeaderId;  // ZBGSS_PREHEADER_ID
    int32_t Mech;         // index of the mechanism in pMechInfo
    int32_t StructType;   // zbgss_struct_type
    void* pStructure;     // the mechanism's own object
};

struct zbgss_version_desc_struct {
    uint8_t MajorRelease;
    uint8_t MinorRelease;
    uint8_t MaintenanceRelease;
    uint8_t EmergencyRelease;
};
using zbgss_version_desc = zbgss_version_desc_struct;

// ---------------------------------------------------------------------------------------
// Mechanism property records (native byte order), one after another in a mechanism's
// MechPropBuffer. A record's zbgss_Length is the step to the next record.

enum zbgss_prop_type : uint32_t {
    ZBGSS_PROP_INTEGER = 1,
    ZBGSS_PROP_STRING = 2,
    ZBGSS_PROP_BOOLEAN = 3,
};

struct zbgss_data_mech_prop_t {
    uint16_t zbgss_DataId;
    uint16_t zbgss_Length;
    uint32_t zbgss_Type;
    union {
        int32_t zbgss_Value;  // integer or boolean (1 yes, 0 no)
        struct {
            uint16_t zbgss_TextLength;
            uint8_t zbgss_Text[2];  // zbgss_TextLength bytes, no NUL
        } zbgss_String;
    };
};
inline constexpr size_t ZBGSS_PROP_HEADER_SIZE = 8;
inline constexpr size_t ZBGSS_PROP_VALUE_RECORD_SIZE = 12;
inline constexpr size_t ZBGSS_PROP_TEXT_OFFSET = 10;

// Length of a text record holding n bytes: 10 + n rounded up to a multiple of 4.
inline constexpr size_t zbgss_prop_text_record_length(size_t n) { return (ZBGSS_PROP_TEXT_OFFSET + n + 3) & ~size_t{3}; }

// Property numbers the core itself reads.
inline constexpr uint16_t ZBGSS_PROP_MECHANISM_IGNORES_QOP = 111;

// ---------------------------------------------------------------------------------------
// QOP words and UTF conversion flags.

struct zbgss_qop_map_t {
    OM_uint32 QopInteger;
    const char* pszQopString;
    char QopShortcut;
};
extern const zbgss_qop_map_t QopMap[4];  // Default/D 0, Low/L 1, Medium/M 2, High/H 3

enum gssp_utf_format : int {
    GSSP_UTF8 = 1,
    GSSP_UTF16 = 2,
    GSSP_UTF32 = 3,
};
enum gssp_utf_conversion : int {
    GSSP_UTF_STRICT_CONVERSION = 0,
    GSSP_UTF_LENIENT_CONVERSION = 1,
};
struct gssp_utf_convert_flags_t {
    int InputFormat;
    int OutputFormat;
    int ConversionType;
};

// ---------------------------------------------------------------------------------------
// The operation table of a mechanism: 61 slots, each a mechanism function or null. A slot
// takes the arguments of the public call of the same name, with the mechanism's own
// structures in place of the wrapped handles.

using zbgss_policy_set_t = void*;

struct zbgss_attribute_t {
    const char* AttributeName;
    const char* AttributeValue;
};
// Called for every element of a mechanism's configuration subtree; a non-zero answer is
// reported back by the walk that called it.
using zbgss_element_callback = int (*)(void* context, const char* element_name, int attribute_count,
                                       const zbgss_attribute_t* attributes);

struct zbgss_ftn_table_struct {
    /*  0 */ OM_uint32 (*ftn_gssp_acquire_cred)(OM_uint32* minor, zbgss_name_t desired_name, OM_uint32 time_req,
                                               zbgss_OID_set desired_mechs, int cred_usage, zbgss_cred_id_t* cred,
                                               zbgss_OID_set* actual_mechs, OM_uint32* time_rec);
    /*  1 */ OM_uint32 (*ftn_gssp_release_cred)(OM_uint32* minor, zbgss_cred_id_t* cred);
    /*  2 */ OM_uint32 (*ftn_gssp_inquire_cred)(OM_uint32* minor, zbgss_cred_id_t cred, zbgss_name_t* name,
                                               OM_uint32* lifetime, int* cred_usage, zbgss_OID_set* mechanisms);
    /*  3 */ OM_uint32 (*ftn_gssp_add_cred)(OM_uint32* minor, zbgss_cred_id_t input_cred, zbgss_name_t desired_name,
                                           zbgss_OID desired_mech, int cred_usage, OM_uint32 initiator_time_req,
                                           OM_uint32 acceptor_time_req, zbgss_cred_id_t* output_cred,
                                           zbgss_OID_set* actual_mechs, OM_uint32* initiator_time_rec,
                                           OM_uint32* acceptor_time_rec);
    /*  4 */ OM_uint32 (*ftn_gssp_inquire_cred_by_mech)(OM_uint32* minor, zbgss_cred_id_t cred, zbgss_OID mech,
                                                       zbgss_name_t* name, OM_uint32* initiator_lifetime,
                                                       OM_uint32* acceptor_lifetime, int* cred_usage);
    /*  5 */ OM_uint32 (*ftn_gssp_export_cred)(OM_uint32* minor, zbgss_cred_id_t cred, zbgss_buffer_t token);
    /*  6 */ OM_uint32 (*ftn_gssp_import_cred_by_mech)(OM_uint32* minor, zbgss_OID mech, zbgss_buffer_t token,
                                                      zbgss_cred_id_t* cred);
    /*  7 */ OM_uint32 (*ftn_gssp_import_cred)(OM_uint32* minor, zbgss_buffer_t token, zbgss_cred_id_t* cred);
    /*  8 */ OM_uint32 (*ftn_gssp_store_cred)(OM_uint32* minor, zbgss_cred_id_t cred, int cred_usage,
                                             zbgss_OID desired_mech, OM_uint32 overwrite_cred, OM_uint32 default_cred,
                                             zbgss_OID_set* elements_stored, int* cred_usage_stored);
    /*  9 */ OM_uint32 (*ftn_gssp_store_cred_into)(OM_uint32* minor, zbgss_cred_id_t cred, int cred_usage,
                                                  zbgss_OID desired_mech, OM_uint32 overwrite_cred,
                                                  OM_uint32 default_cred, const void* cred_store,
                                                  zbgss_OID_set* elements_stored, int* cred_usage_stored);
    /* 10 */ OM_uint32 (*ftn_gssp_ccache_name_by_mech)(OM_uint32* minor, zbgss_OID mech, const char* name,
                                                       const char** out_name);
    /* 11 */ OM_uint32 (*ftn_gssp_init_sec_context)(OM_uint32* minor, zbgss_cred_id_t cred, zbgss_ctx_id_t* context,
                                                    zbgss_name_t target_name, zbgss_OID mech, OM_uint32 req_flags,
                                                    OM_uint32 time_req, zbgss_channel_bindings_t bindings,
                                                    zbgss_buffer_t input_token, zbgss_OID* actual_mech,
                                                    zbgss_buffer_t output_token, OM_uint32* ret_flags,
                                                    OM_uint32* time_rec);
    /* 12 */ OM_uint32 (*ftn_gssp_accept_sec_context)(OM_uint32* minor, zbgss_ctx_id_t* context,
                                                      zbgss_cred_id_t acceptor_cred, zbgss_buffer_t input_token,
                                                      zbgss_channel_bindings_t bindings, zbgss_name_t* src_name,
                                                      zbgss_OID* mech, zbgss_buffer_t output_token,
                                                      OM_uint32* ret_flags, OM_uint32* time_rec,
                                                      zbgss_cred_id_t* delegated_cred);
    /* 13 */ OM_uint32 (*ftn_gssp_delete_sec_context)(OM_uint32* minor, zbgss_ctx_id_t* context,
                                                      zbgss_buffer_t output_token);
    /* 14 */ OM_uint32 (*ftn_gssp_export_sec_context)(OM_uint32* minor, zbgss_ctx_id_t* context,
                                                      zbgss_buffer_t token);
    /* 15 */ OM_uint32 (*ftn_gssp_process_context_token)(OM_uint32* minor, zbgss_ctx_id_t context,
                                                         zbgss_buffer_t token);
    /* 16 */ OM_uint32 (*ftn_gssp_inquire_context)(OM_uint32* minor, zbgss_ctx_id_t context, zbgss_name_t* src_name,
                                                   zbgss_name_t* targ_name, OM_uint32* lifetime, zbgss_OID* mech,
                                                   OM_uint32* ctx_flags, int* locally_initiated, int* open);
    /* 17 */ OM_uint32 (*ftn_gssp_import_sec_context)(OM_uint32* minor, zbgss_buffer_t token,
                                                      zbgss_ctx_id_t* context);
    /* 18 */ OM_uint32 (*ftn_gssp_context_time)(OM_uint32* minor, zbgss_ctx_id_t context, OM_uint32* time_rec);
    /* 19 */ OM_uint32 (*ftn_gssp_wrap_size_limit)(OM_uint32* minor, zbgss_ctx_id_t context, int conf_req,
                                                   OM_uint32 qop_req, OM_uint32 req_output_size,
                                                   OM_uint32* max_input_size);
    /* 20 */ OM_uint32 (*ftn_gssp_wrap)(OM_uint32* minor, zbgss_ctx_id_t context, int conf_req, OM_uint32 qop_req,
                                       zbgss_buffer_t input, int* conf_state, zbgss_buffer_t output);
    /* 21 */ OM_uint32 (*ftn_gssp_unwrap)(OM_uint32* minor, zbgss_ctx_id_t context, zbgss_buffer_t input,
                                         zbgss_buffer_t output, int* conf_state, OM_uint32* qop_state);
    /* 22 */ OM_uint32 (*ftn_gssp_get_mic)(OM_uint32* minor, zbgss_ctx_id_t context, OM_uint32 qop_req,
                                          zbgss_buffer_t message, zbgss_buffer_t token);
    /* 23 */ OM_uint32 (*ftn_gssp_verify_mic)(OM_uint32* minor, zbgss_ctx_id_t context, zbgss_buffer_t message,
                                             zbgss_buffer_t token, OM_uint32* qop_state);
    /* 24 */ OM_uint32 (*ftn_gssp_compare_name)(OM_uint32* minor, zbgss_name_t name1, zbgss_name_t name2,
                                               int* name_equal);
    /* 25 */ OM_uint32 (*ftn_gssp_release_name)(OM_uint32* minor, zbgss_name_t* name);
    /* 26 */ OM_uint32 (*ftn_gssp_export_name)(OM_uint32* minor, zbgss_name_t name, zbgss_buffer_t exported);
    /* 27 */ OM_uint32 (*ftn_gssp_import_name)(OM_uint32* minor, zbgss_buffer_t text, zbgss_OID name_type,
                                              zbgss_name_t* name);
    /* 28 */ OM_uint32 (*ftn_gssp_inquire_names_for_mech)(OM_uint32* minor, zbgss_OID mech,
                                                          zbgss_OID_set* name_types);
    /* 29 */ OM_uint32 (*ftn_gssp_inquire_mechs_for_name)(OM_uint32* minor, zbgss_name_t name,
                                                          zbgss_OID_set* mech_types);
    /* 30 */ OM_uint32 (*ftn_gssp_display_name)(OM_uint32* minor, zbgss_name_t name, zbgss_buffer_t text,
                                               zbgss_OID* name_type);
    /* 31 */ OM_uint32 (*ftn_gssp_canonicalize_name)(OM_uint32* minor, zbgss_name_t name, zbgss_OID mech,
                                                    zbgss_name_t* output_name);
    /* 32 */ OM_uint32 (*ftn_gssp_duplicate_name)(OM_uint32* minor, zbgss_name_t name, zbgss_name_t* copy);
    /* 33 */ OM_uint32 (*ftn_gssp_release_buffer)(OM_uint32* minor, zbgss_buffer_t buffer);
    /* 34 */ OM_uint32 (*ftn_gssp_indicate_mechs)(OM_uint32* minor, zbgss_OID_set* mechs);
    /* 35 */ OM_uint32 (*ftn_gssp_display_status)(OM_uint32* minor, OM_uint32 status_value, int status_type,
                                                 zbgss_OID mech, OM_uint32* message_context,
                                                 zbgss_buffer_t status_string);
    /* 36 */ OM_uint32 (*ftn_gssp_add_oid_set_member)(OM_uint32* minor, zbgss_OID member, zbgss_OID_set* set);
    /* 37 */ OM_uint32 (*ftn_gssp_release_oid_set)(OM_uint32* minor, zbgss_OID_set* set);
    /* 38 */ OM_uint32 (*ftn_gssp_create_empty_oid_set)(OM_uint32* minor, zbgss_OID_set* set);
    /* 39 */ OM_uint32 (*ftn_gssp_test_oid_set_member)(OM_uint32* minor, zbgss_OID member, zbgss_OID_set set,
                                                      int* present);
    /* 40 */ OM_uint32 (*ftn_gssp_inquire_version)(OM_uint32* minor, zbgss_version_desc* version);
    /* 41 */ OM_uint32 (*ftn_gssp_configure)(OM_uint32* minor, int mode, zbgss_buffer_t path,
                                            zbgss_buffer_t configuration_info);
    /* 42 */ OM_uint32 (*ftn_gssp_inquire_properties_for_mech)(OM_uint32* minor, zbgss_OID mech,
                                                               zbgss_buffer_t properties);
    /* 43 */ OM_uint32 (*ftn_gssp_inquire_properties_for_user)(OM_uint32* minor, zbgss_ctx_id_t context,
                                                               zbgss_buffer_t properties);
    /* 44 */ OM_uint32 (*ftn_gssp_inquire_mechstrings)(OM_uint32* minor, zbgss_OID mech, zbgss_buffer_t name,
                                                      zbgss_buffer_t oid_text);
    /* 45 */ OM_uint32 (*ftn_gssp_terminate)(OM_uint32* minor);
    /* 46 */ OM_uint32 (*ftn_gssp_inquire_ip_policy_for_user)(OM_uint32* minor, zbgss_buffer_t peer_address,
                                                              zbgss_name_t user, zbgss_buffer_t user_properties,
                                                              zbgss_policy_set_t* policy);
    /* 47 */ OM_uint32 (*ftn_gssp_use_ip_policy_file)(OM_uint32* minor, zbgss_buffer_t path);
    /* 48 */ OM_uint32 (*ftn_gssp_inquire_elements_for_mech)(OM_uint32* minor, zbgss_OID mech, void* context,
                                                             zbgss_element_callback callback);
    /* 49 */ OM_uint32 (*ftn_gssp_inquire_properties_for_user_with_encoding)(OM_uint32* minor,
                                                                             zbgss_ctx_id_t context,
                                                                             zbgss_buffer_t properties,
                                                                             zbgss_buffer_t encoded_properties);
    /* 50 */ OM_uint32 (*ftn_gssp_create_empty_policy_set)(OM_uint32* minor, zbgss_policy_set_t* policy);
    /* 51 */ OM_uint32 (*ftn_gssp_add_address_to_policy_set)(OM_uint32* minor, zbgss_buffer_t address,
                                                             zbgss_policy_set_t* policy);
    /* 52 */ OM_uint32 (*ftn_gssp_release_policy_set)(OM_uint32* minor, zbgss_policy_set_t* policy);
    /* 53 */ OM_uint32 (*ftn_gssp_inquire_policy_for_user)(OM_uint32* minor, zbgss_name_t user,
                                                           zbgss_buffer_t user_properties,
                                                           zbgss_policy_set_t* policy);
    /* 54 */ OM_uint32 (*ftn_gssp_inquire_qop_for_policy)(OM_uint32* minor, zbgss_policy_set_t policy,
                                                          OM_uint32* qop);
    /* 55 */ OM_uint32 (*ftn_gssp_inquire_conf_req_flag_for_policy)(OM_uint32* minor, zbgss_policy_set_t policy,
                                                                    int* conf_req);
    /* 56 */ OM_uint32 (*ftn_gssp_inquire_option_for_policy)(OM_uint32* minor, zbgss_policy_set_t policy,
                                                             const char* option, int* value);
    /* 57 */ OM_uint32 (*ftn_gssp_qop_string_to_int)(OM_uint32* minor, zbgss_OID mech, zbgss_buffer_t text,
                                                     OM_uint32* qop);
    /* 58 */ OM_uint32 (*ftn_gssp_qop_int_to_string)(OM_uint32* minor, zbgss_OID mech, OM_uint32 qop,
                                                     zbgss_buffer_t text);
    /* 59 */ OM_uint32 (*ftn_gssp_inquire_status_for_policy)(OM_uint32* minor, zbgss_policy_set_t policy,
                                                             OM_uint32* status);
    /* 60 */ OM_uint32 (*ftn_gssp_inquire_mech_oid)(OM_uint32* minor, zbgss_buffer_t name, zbgss_OID* oid,
                                                    zbgss_buffer_t oid_text);
};
using zbgss_ftn_table = zbgss_ftn_table_struct;
inline constexpr size_t ZBGSS_FTN_SLOT_COUNT = 61;
static_assert(sizeof(zbgss_ftn_table_struct) == ZBGSS_FTN_SLOT_COUNT * sizeof(void (*)()));

// ---------------------------------------------------------------------------------------
// The mechanism table, one record per mechanism of the configuration document in document
// order; a mechanism's index in pMechInfo is its number everywhere in the library. Built
// once by the library's configuration and only read afterwards.

struct NameValueList_t {
    const char* pszName;
    const char* pszValue;
};

struct NameValueData_t {
    int32_t ElementId;
    int32_t Count;
    NameValueList_t* pPtr;
};

struct NegMechInfo_t {
    bool fEnabled;
    const char* pNegotiatedMech;  // dotted OID text
};

struct NewQopData_t {
    int32_t MechQopElementId;
    const char* pszMechQopValue;  // Default, Low, Medium or High
    const char* pszGlobalQop;     // name of a global QOP
    NameValueData_t GlobalQopNVL;
};

struct QopInfo_t {
    int32_t MechQop;
    AlgQOP AlgQop;
};

struct MechInfo_t {
    int32_t MechElementId;

    const char* pszMechName;
    int32_t MechId;  // not filled
    const char* pszLibraryName;
    const char* pszMechPrefix;
    const char* pszInterfaceType;
    const char* pszMechOidString;
    const char* pszDirectoryName;

    uint32_t RequiredLibCount;
    const char** ppRequiredLib;

    NameValueData_t MechPropNVL;

    uint32_t NegotiatedMechCount;
    NegMechInfo_t* pNegMechInfo;

    int32_t NewQopDataCount;
    NewQopData_t* pNewQopData;

    // The legacy QOP.
    int32_t MechQopElementId;
    const char* pszMechQopValue;
    const char* pszGlobalQop;
    NameValueData_t GlobalQopNVL;

    int32_t DefaultQopCount;
    AlgQOPEx* pDefaultQOPs;
    int32_t LowQopCount;
    AlgQOPEx* pLowQOPs;
    int32_t MediumQopCount;
    AlgQOPEx* pMediumQOPs;
    int32_t HighQopCount;
    AlgQOPEx* pHighQOPs;

    uint32_t LegacyQopCount;  // 1 when a legacy QOP exists
    int32_t MechQopValue;
    QopInfo_t QopInfo;

    const char* pszQopOid;     // the legacy QOP as dotted OID text
    zbgss_OID_set pQopOidSet;  // that OID in DER form

    zbgss_OID_desc MechOid;

    void* LibHandle;

    zbgss_buffer_desc MechPropBuffer;

    int32_t fEnabled;
    int32_t fUseMech;  // bound and usable
    int32_t fDefaultMech;
    int32_t fRepackageBuffer;
    int32_t fRepackageOidSet;
    int32_t fUseDirectoryName;

    zbgss_ftn_table_struct MechFtnTable;
};

// Filled by the configuration; read by the helpers and the dispatch.
extern MechInfo_t* pMechInfo;
extern int MechCount;
extern int DefaultMech;  // -1 until configured

// True for an index inside the table whose mechanism is bound and usable.
bool zbgss_INT_IsUsableMech(int mech_index);

// ---------------------------------------------------------------------------------------
// Message trailer, appended after a mechanism's first token:
//   06 n <mechanism OID> [46 m <QOP OID>] QopOidCount(1) TrailerLength(4, big-endian) TrailerVersion(1)

inline constexpr uint8_t ZBGSS_TRAILER_OID_TAG = 0x06;
inline constexpr uint8_t ZBGSS_TRAILER_QOP_OID_TAG = 0x46;
inline constexpr uint8_t ZBGSS_TRAILER_VERSION = 1;

struct gssp_trailer_fixed_struct {
    uint8_t QopOidCount;
    uint8_t TrailerLength[4];  // big-endian; the first two bytes are 0
    uint8_t TrailerVersion;
};
inline constexpr size_t ZBGSS_TRAILER_FIXED_SIZE = sizeof(gssp_trailer_fixed_struct);
static_assert(ZBGSS_TRAILER_FIXED_SIZE == 6);

// The library's version: 16.20.26.1.
inline constexpr zbgss_version_desc ZBGSS_LIBRARY_VERSION = {16, 20, 26, 1};
