// The KRB5 mechanism: Kerberos V5 logon through the system's Kerberos GSS-API library, which
// configure finds with the dynamic loader and binds by name (the shipped library never links
// it). Around the system tokens the mechanism adds the 16-byte Kerberos-form header, the extra
// logon data (database user and profile) sent once the system context is complete, the
// transforms from the security library's names to principal names, its status texts and the
// user properties. A client only: the operation table gssp2gss_vector is what the security
// library binds, and everything here is reached through it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "mech/zbat/zbat.h"
#include "zbgss/zbgss_types.h"

// ---------------------------------------------------------------------------------------
// The system library's calls. Its buffers, identifiers, identifier sets and channel bindings
// have the layouts of the security library's own records, so those are passed unchanged;
// names, credentials and contexts are the system library's opaque handles.

using sys_name_t = void*;
using sys_cred_id_t = void*;
using sys_ctx_id_t = void*;

using sys_acquire_cred_fn = OM_uint32 (*)(OM_uint32* minor, sys_name_t desired_name, OM_uint32 time_req,
                                          zbgss_OID_set desired_mechs, int cred_usage, sys_cred_id_t* cred,
                                          zbgss_OID_set* actual_mechs, OM_uint32* time_rec);
using sys_release_cred_fn = OM_uint32 (*)(OM_uint32* minor, sys_cred_id_t* cred);
using sys_inquire_cred_fn = OM_uint32 (*)(OM_uint32* minor, sys_cred_id_t cred, sys_name_t* name,
                                          OM_uint32* lifetime, int* cred_usage, zbgss_OID_set* mechanisms);
using sys_export_cred_fn = OM_uint32 (*)(OM_uint32* minor, sys_cred_id_t cred, zbgss_buffer_t token);
using sys_import_cred_fn = OM_uint32 (*)(OM_uint32* minor, zbgss_buffer_t token, sys_cred_id_t* cred);
using sys_store_cred_fn = OM_uint32 (*)(OM_uint32* minor, sys_cred_id_t cred, int cred_usage, zbgss_OID desired_mech,
                                        OM_uint32 overwrite_cred, OM_uint32 default_cred,
                                        zbgss_OID_set* elements_stored, int* cred_usage_stored);
using sys_store_cred_into_fn = OM_uint32 (*)(OM_uint32* minor, sys_cred_id_t cred, int cred_usage,
                                             zbgss_OID desired_mech, OM_uint32 overwrite_cred,
                                             OM_uint32 default_cred, const void* cred_store,
                                             zbgss_OID_set* elements_stored, int* cred_usage_stored);
using sys_krb5_ccache_name_fn = OM_uint32 (*)(OM_uint32* minor, const char* name, const char** out_name);
using sys_init_sec_context_fn = OM_uint32 (*)(OM_uint32* minor, sys_cred_id_t cred, sys_ctx_id_t* context,
                                              sys_name_t target_name, zbgss_OID mech, OM_uint32 req_flags,
                                              OM_uint32 time_req, zbgss_channel_bindings_t bindings,
                                              zbgss_buffer_t input_token, zbgss_OID* actual_mech,
                                              zbgss_buffer_t output_token, OM_uint32* ret_flags,
                                              OM_uint32* time_rec);
using sys_delete_sec_context_fn = OM_uint32 (*)(OM_uint32* minor, sys_ctx_id_t* context,
                                                zbgss_buffer_t output_token);
using sys_process_context_token_fn = OM_uint32 (*)(OM_uint32* minor, sys_ctx_id_t context, zbgss_buffer_t token);
using sys_inquire_context_fn = OM_uint32 (*)(OM_uint32* minor, sys_ctx_id_t context, sys_name_t* src_name,
                                             sys_name_t* targ_name, OM_uint32* lifetime, zbgss_OID* mech,
                                             OM_uint32* ctx_flags, int* locally_initiated, int* open);
using sys_context_time_fn = OM_uint32 (*)(OM_uint32* minor, sys_ctx_id_t context, OM_uint32* time_rec);
using sys_wrap_size_limit_fn = OM_uint32 (*)(OM_uint32* minor, sys_ctx_id_t context, int conf_req,
                                             OM_uint32 qop_req, OM_uint32 req_output_size,
                                             OM_uint32* max_input_size);
using sys_wrap_fn = OM_uint32 (*)(OM_uint32* minor, sys_ctx_id_t context, int conf_req, OM_uint32 qop_req,
                                  zbgss_buffer_t input, int* conf_state, zbgss_buffer_t output);
using sys_unwrap_fn = OM_uint32 (*)(OM_uint32* minor, sys_ctx_id_t context, zbgss_buffer_t input,
                                    zbgss_buffer_t output, int* conf_state, OM_uint32* qop_state);
using sys_get_mic_fn = OM_uint32 (*)(OM_uint32* minor, sys_ctx_id_t context, OM_uint32 qop_req,
                                     zbgss_buffer_t message, zbgss_buffer_t token);
using sys_verify_mic_fn = OM_uint32 (*)(OM_uint32* minor, sys_ctx_id_t context, zbgss_buffer_t message,
                                        zbgss_buffer_t token, OM_uint32* qop_state);
using sys_compare_name_fn = OM_uint32 (*)(OM_uint32* minor, sys_name_t name1, sys_name_t name2, int* equal);
using sys_release_name_fn = OM_uint32 (*)(OM_uint32* minor, sys_name_t* name);
using sys_export_name_fn = OM_uint32 (*)(OM_uint32* minor, sys_name_t name, zbgss_buffer_t exported);
using sys_import_name_fn = OM_uint32 (*)(OM_uint32* minor, zbgss_buffer_t text, zbgss_OID name_type,
                                         sys_name_t* name);
using sys_inquire_mechs_for_name_fn = OM_uint32 (*)(OM_uint32* minor, sys_name_t name, zbgss_OID_set* mech_types);
using sys_display_name_fn = OM_uint32 (*)(OM_uint32* minor, sys_name_t name, zbgss_buffer_t text,
                                          zbgss_OID* name_type);
using sys_canonicalize_name_fn = OM_uint32 (*)(OM_uint32* minor, sys_name_t name, zbgss_OID mech,
                                               sys_name_t* output_name);
using sys_duplicate_name_fn = OM_uint32 (*)(OM_uint32* minor, sys_name_t name, sys_name_t* copy);
using sys_release_buffer_fn = OM_uint32 (*)(OM_uint32* minor, zbgss_buffer_t buffer);
using sys_indicate_mechs_fn = OM_uint32 (*)(OM_uint32* minor, zbgss_OID_set* mechs);
using sys_display_status_fn = OM_uint32 (*)(OM_uint32* minor, OM_uint32 status_value, int status_type,
                                            zbgss_OID mech, OM_uint32* message_context,
                                            zbgss_buffer_t status_string);
using sys_add_oid_set_member_fn = OM_uint32 (*)(OM_uint32* minor, zbgss_OID member, zbgss_OID_set* set);
using sys_release_oid_set_fn = OM_uint32 (*)(OM_uint32* minor, zbgss_OID_set* set);
using sys_create_empty_oid_set_fn = OM_uint32 (*)(OM_uint32* minor, zbgss_OID_set* set);
using sys_test_oid_set_member_fn = OM_uint32 (*)(OM_uint32* minor, zbgss_OID member, zbgss_OID_set set,
                                                 int* present);

// Slots of the system functions, in the order of the operation table's first 40 slots.
enum Gssp2gssSlot : int {
    SYS_ACQUIRE_CRED = 0, SYS_RELEASE_CRED, SYS_INQUIRE_CRED, SYS_ADD_CRED, SYS_INQUIRE_CRED_BY_MECH,
    SYS_EXPORT_CRED, SYS_IMPORT_CRED_BY_MECH, SYS_IMPORT_CRED, SYS_STORE_CRED, SYS_STORE_CRED_INTO,
    SYS_CCACHE_NAME_BY_MECH, SYS_INIT_SEC_CONTEXT, SYS_ACCEPT_SEC_CONTEXT, SYS_DELETE_SEC_CONTEXT,
    SYS_EXPORT_SEC_CONTEXT, SYS_PROCESS_CONTEXT_TOKEN, SYS_INQUIRE_CONTEXT, SYS_IMPORT_SEC_CONTEXT,
    SYS_CONTEXT_TIME, SYS_WRAP_SIZE_LIMIT, SYS_WRAP, SYS_UNWRAP, SYS_GET_MIC, SYS_VERIFY_MIC,
    SYS_COMPARE_NAME, SYS_RELEASE_NAME, SYS_EXPORT_NAME, SYS_IMPORT_NAME, SYS_INQUIRE_NAMES_FOR_MECH,
    SYS_INQUIRE_MECHS_FOR_NAME, SYS_DISPLAY_NAME, SYS_CANONICALIZE_NAME, SYS_DUPLICATE_NAME,
    SYS_RELEASE_BUFFER, SYS_INDICATE_MECHS, SYS_DISPLAY_STATUS, SYS_ADD_OID_SET_MEMBER, SYS_RELEASE_OID_SET,
    SYS_CREATE_EMPTY_OID_SET, SYS_TEST_OID_SET_MEMBER,
    SYS_BOUND_COUNT  // 40
};

// The system functions by slot (slots 40-60 stay empty), "gss_krb5_ccache_name", and the
// names looked up. Written by configure only.
extern void* Gssp2gssFtnTable[ZBGSS_FTN_SLOT_COUNT];
extern void* ftn_gss_krb5_ccache_name;
extern const char* const pszGssp2gssFtnNames[SYS_BOUND_COUNT];

// The bound function of a slot, typed; null when the name was not found.
template <typename Fn>
Fn gssp2gss_sys(Gssp2gssSlot slot) {
    return reinterpret_cast<Fn>(Gssp2gssFtnTable[slot]);
}

// ---------------------------------------------------------------------------------------
// Records.

namespace gssp2gss {

enum Msg_type_e : uint8_t { INITCTXMSG = 1, ACCEPTCTXMSG = 2, ENCRYPTMSG = 3, SIGNATUREMSG = 4 };
enum Msg_seq_type_e : uint8_t {
    INITMSG = 1, CONTMSG = 2, KEYMSG = 3, CONFMSG = 4, LOGDATAMSG = 5, NOTAPPLICABLE = 255
};
enum Server_enc_type_e : uint32_t { KERBEROSSTYLE = 1, ZB2STYLE = 2, UNKNOWNENCSTYLE = 3 };
enum Ctx_Status : uint32_t {
    CTX_NEW = 0,
    CTX_SETUP_PARTIAL = 1,
    CTX_SETUP_COMPLETE_AND_CONTINUE_FOR_SERVER_RESPONSE = 2,
    CTX_SETUP_COMPLETE_AND_CONTINUE_FOR_CLIENT_LOGDATA = 3,
    CTX_SETUP_COMPLETE = 4,
};

}  // namespace gssp2gss

// The Kerberos-form token header: 16 bytes at the start of every token written in that form.
struct tokenHdr_s {
    uint8_t Version;
    uint8_t MsgType;
    uint8_t ByteVar;
    uint8_t ClientOrServer;
    uint8_t ulMsgLength[4];  // bytes after the header, big-endian
    uint8_t Flag;
    uint8_t Capabilities[4];  // big-endian
    uint8_t ResForExp[3];
};
inline constexpr size_t GSSP2GSS_HDR_SIZE = 16;
static_assert(sizeof(tokenHdr_s) == GSSP2GSS_HDR_SIZE);

inline constexpr uint8_t GSSP2GSS_HDR_VERSION = 2;
inline constexpr uint8_t GSSP2GSS_FLAG_WRITTEN = 0x01;     // set by every writer; from a server: PeerType 2
inline constexpr uint8_t GSSP2GSS_FLAG_BIG_ENDIAN = 0x02;  // the writer's host is big-endian
inline constexpr uint8_t GSSP2GSS_FLAG_CONF = 0x04;
inline constexpr uint8_t GSSP2GSS_FLAG_SESSION_KEY = 0x10;  // the server protects with a session key
inline constexpr uint32_t GSSP2GSS_CAP_LOGDATA = 2;
inline constexpr size_t GSSP2GSS_PEER_PADDING = 8;  // zero bytes after a wrap token when PeerType is 1

// The confirmation texts a server sends (with their terminating zero byte).
inline constexpr char GSSP2GSS_CONFIRM_SUCCESS[] = "Authentication succeeds!";
inline constexpr char GSSP2GSS_CONFIRM_FAILURE[] = "Authentication failed!";

struct gssp2gss_cred_id_add_on_desc_struct {
    zbgss_OID_set mechanism;  // not filled
    uint8_t PeerLibraryType;  // not filled
    uint8_t CredType;         // not filled
    zbgss_buffer_desc ExtLogdata;  // extra logon data, encrypted with the library's in-memory key
};

struct gssp2gss_cred_id_int_desc_struct {
    gssp2gss_cred_id_add_on_desc_struct CredAddOn;
    sys_cred_id_t phGssCredential;
};

struct gssp2gss_ctx_id_add_on_desc_struct {
    uint8_t Version;
    uint8_t HostType;
    uint8_t HostMachineType;  // 2 big-endian host, 1 little-endian
    uint8_t PeerType;         // 255 until the server's first reply
    uint8_t PeerMachineType;  // 255 until the server's first reply
    uint8_t ClientOrServer;   // 0
    gssp2gss::Server_enc_type_e ServerEncStyle;
    zbgss_buffer_desc WrappedSecretKey;  // empty on a client
    AlgCtx* pAlgCtx;                     // empty on a client
    gssp2gss::Ctx_Status CompletionStatusFlag;
    zbgss_buffer_desc UserProperties;  // empty on a client
    uint32_t PeerCapabilities;
    uint8_t fHaveLogdata;
    // The system library answered COMPLETE for this context; only then is a server's
    // confirmation taken.
    uint8_t fSystemComplete;
};

struct gssp2gss_ctx_id_desc_int_struct {
    gssp2gss_ctx_id_add_on_desc_struct ContextAddOn;
    sys_ctx_id_t phGssContext;
};

// ---------------------------------------------------------------------------------------
// Statuses. A KRB5 minor carries its number (700-766) in the low 16 bits, with the top byte
// 0x23 for the successes 700 and 702 and 0xE3 for the rest.

OM_uint32 GSSP2GSS_minor(OM_uint32 number);
inline constexpr OM_uint32 GSSP2GSS_S_SUCCESS = 700;
inline constexpr OM_uint32 GSSP2GSS_E_FAILURE = 701;
inline constexpr OM_uint32 GSSP2GSS_E_BAD_HANDLE = 703;
inline constexpr OM_uint32 GSSP2GSS_E_BAD_TOKEN = 704;
inline constexpr OM_uint32 GSSP2GSS_E_BAD_BUFFER = 705;
inline constexpr OM_uint32 GSSP2GSS_E_BAD_PARAMETER = 706;
inline constexpr OM_uint32 GSSP2GSS_E_BUFFER_POINTER = 707;
inline constexpr OM_uint32 GSSP2GSS_E_NULL_CONTEXT = 708;
inline constexpr OM_uint32 GSSP2GSS_E_MEMORY_ACCESS = 709;
inline constexpr OM_uint32 GSSP2GSS_E_ALLOCATE = 711;
inline constexpr OM_uint32 GSSP2GSS_E_NO_MEMORY = 712;
inline constexpr OM_uint32 GSSP2GSS_E_DELETE_CONTEXT = 716;
inline constexpr OM_uint32 GSSP2GSS_E_DECRYPT_KEY = 729;
inline constexpr OM_uint32 GSSP2GSS_E_BAD_HEADER = 730;
inline constexpr OM_uint32 GSSP2GSS_E_OLD_PEER = 732;
inline constexpr OM_uint32 GSSP2GSS_E_USER_PROPERTIES = 733;
inline constexpr OM_uint32 GSSP2GSS_E_PROPERTY_BUFFER = 734;
inline constexpr OM_uint32 GSSP2GSS_E_UNKNOWN_PROPERTY = 745;
inline constexpr OM_uint32 GSSP2GSS_E_CRED_NAME_TYPE = 754;
inline constexpr OM_uint32 GSSP2GSS_E_SPN_NAME_TYPE = 755;
inline constexpr OM_uint32 GSSP2GSS_E_NON_ASCII = 756;
inline constexpr OM_uint32 GSSP2GSS_E_NO_FQDN = 757;
inline constexpr OM_uint32 GSSP2GSS_E_NO_CANON = 758;
inline constexpr OM_uint32 GSSP2GSS_E_ENCRYPT_LOGDATA = 759;
inline constexpr OM_uint32 GSSP2GSS_E_THIRD_PARTY = 760;
inline constexpr OM_uint32 GSSP2GSS_E_NO_LOGDATA_CAPABILITY = 761;

// Algorithm-layer status of a session-key operation on a context that has no session key.
inline constexpr OM_uint32 GSSP2GSS_ALG_NO_CONTEXT = 0xe40000ca;

// The status text of a KRB5 minor, "?" when it has none.
const char* gssperrtostr(OM_uint32 minor);

// Maps the zbat helpers' internal numbers 0-24 to KRB5 minors; others pass unchanged.
OM_uint32 GSSP2GSS_INT_mapper_func(OM_uint32 internal);
extern zbat_status_mapper_f GSSP2GSS_INT_mapper;

// The mechanism's identifier, 1.2.840.113554.1.2.2, and the principal name type,
// 1.2.840.113554.1.2.2.1.
extern const zbgss_OID GSSP2GSS_OID;
extern const zbgss_OID GSS_KRB5_NT_PRINCIPAL_NAME;

// Process-wide settings read by configure.
extern int32_t fKrb5MechanismIgnoresQop;
extern zbgss_OID pGssSupportedCredNameTypes[4];
extern zbgss_OID pGssSupportedSpnNameTypes[1];
extern zbgss_OID_set pGssSupportedNameOids;

// ---------------------------------------------------------------------------------------
// Internal routines shared between the files of the mechanism.

void GSSP2GSS_INT_BuildTokenHdr(uint8_t msgType, uint8_t byteVar, uint32_t capabilities, uint32_t length,
                                tokenHdr_s* header);
// Copies the first 16 bytes of a token (which must hold them).
void GSSP2GSS_INT_ExtractHeader(const uint8_t* token, tokenHdr_s* header);
uint32_t GSSP2GSS_INT_GetMsgLength(const tokenHdr_s* header);
uint32_t GSSP2GSS_INT_GetCapabilities(const tokenHdr_s* header);
// 1 on a big-endian host, else 0.
int GSSP2GSS_INT_GetMyEndien();
// A new zbgss_alloc'd token: the header followed by the body (and `padding` zero bytes).
OM_uint32 GSSP2GSS_INT_SetupOutputToken(OM_uint32* minor, const tokenHdr_s& header, const zbgss_buffer_desc& body,
                                        size_t padding, zbgss_buffer_desc* token);

// Lower-cases the host part of a target text in ASCII ('/' and '@' pick the part).
void gssp2gss_INT_LowerHostPart(char* text, size_t length);
// The index of the first supported type the name carries, or -1.
int gssp2gss_INT_CheckNameType(const zbgss_name_desc* name, const zbgss_OID* types, int count);
OM_uint32 gssp2gss_INT_ServicePrincipalNameTransform(OM_uint32* minor, zbgss_name_desc* target);
// Gives a framework name its system name (gss_import_name of the first element).
OM_uint32 gssp2gss_INT_ImportGssName(OM_uint32* minor, zbgss_name_desc* name);
// A framework name for a system name (which the new name keeps).
OM_uint32 gssp2gss_INT_MakeZbgssName(OM_uint32* minor, sys_name_t system_name, zbgss_name_t* name);
// The extra logon data of a logon text: "user=<v> profile=<v> " with the quoting rules.
OM_uint32 gssp2gss_INT_ComposeExtraLogdata(OM_uint32* minor, const char* user, const char* profile,
                                           zbgss_buffer_desc* logdata);
OM_uint32 gssp2gss_INT_DeleteContext(OM_uint32* minor, gssp2gss_ctx_id_desc_int_struct** context,
                                     zbgss_buffer_t output_token);

extern "C" {
extern const zbgss_ftn_table_struct gssp2gss_vector;
}

// ---------------------------------------------------------------------------------------
// The operations.

OM_uint32 gssp2gss_configure(OM_uint32* minor, int mode, zbgss_buffer_t path, zbgss_buffer_t configuration_info);
OM_uint32 gssp2gss_acquire_cred(OM_uint32* minor, zbgss_name_t desired_name, OM_uint32 time_req,
                                zbgss_OID_set desired_mechs, int cred_usage, zbgss_cred_id_t* cred,
                                zbgss_OID_set* actual_mechs, OM_uint32* time_rec);
OM_uint32 gssp2gss_release_cred(OM_uint32* minor, zbgss_cred_id_t* cred);
OM_uint32 gssp2gss_inquire_cred(OM_uint32* minor, zbgss_cred_id_t cred, zbgss_name_t* name, OM_uint32* lifetime,
                                int* cred_usage, zbgss_OID_set* mechanisms);
OM_uint32 gssp2gss_export_cred(OM_uint32* minor, zbgss_cred_id_t cred, zbgss_buffer_t token);
OM_uint32 gssp2gss_import_cred_by_mech(OM_uint32* minor, zbgss_OID mech, zbgss_buffer_t token,
                                       zbgss_cred_id_t* cred);
OM_uint32 gssp2gss_store_cred(OM_uint32* minor, zbgss_cred_id_t cred, int cred_usage, zbgss_OID desired_mech,
                              OM_uint32 overwrite_cred, OM_uint32 default_cred, zbgss_OID_set* elements_stored,
                              int* cred_usage_stored);
OM_uint32 gssp2gss_store_cred_into(OM_uint32* minor, zbgss_cred_id_t cred, int cred_usage, zbgss_OID desired_mech,
                                   OM_uint32 overwrite_cred, OM_uint32 default_cred, const void* cred_store,
                                   zbgss_OID_set* elements_stored, int* cred_usage_stored);
OM_uint32 gssp2gss_ccache_name_by_mech(OM_uint32* minor, zbgss_OID mech, const char* name, const char** out_name);
OM_uint32 gssp2gss_init_sec_context(OM_uint32* minor, zbgss_cred_id_t cred, zbgss_ctx_id_t* context,
                                    zbgss_name_t target_name, zbgss_OID mech, OM_uint32 req_flags,
                                    OM_uint32 time_req, zbgss_channel_bindings_t bindings,
                                    zbgss_buffer_t input_token, zbgss_OID* actual_mech, zbgss_buffer_t output_token,
                                    OM_uint32* ret_flags, OM_uint32* time_rec);
OM_uint32 gssp2gss_delete_sec_context(OM_uint32* minor, zbgss_ctx_id_t* context, zbgss_buffer_t output_token);
OM_uint32 gssp2gss_export_sec_context(OM_uint32* minor, zbgss_ctx_id_t* context, zbgss_buffer_t token);
OM_uint32 gssp2gss_process_context_token(OM_uint32* minor, zbgss_ctx_id_t context, zbgss_buffer_t token);
OM_uint32 gssp2gss_inquire_context(OM_uint32* minor, zbgss_ctx_id_t context, zbgss_name_t* src_name,
                                   zbgss_name_t* targ_name, OM_uint32* lifetime, zbgss_OID* mech,
                                   OM_uint32* ctx_flags, int* locally_initiated, int* open);
OM_uint32 gssp2gss_context_time(OM_uint32* minor, zbgss_ctx_id_t context, OM_uint32* time_rec);
OM_uint32 gssp2gss_wrap_size_limit(OM_uint32* minor, zbgss_ctx_id_t context, int conf_req, OM_uint32 qop_req,
                                   OM_uint32 req_output_size, OM_uint32* max_input_size);
OM_uint32 gssp2gss_wrap(OM_uint32* minor, zbgss_ctx_id_t context, int conf_req, OM_uint32 qop_req,
                        zbgss_buffer_t input, int* conf_state, zbgss_buffer_t output);
OM_uint32 gssp2gss_unwrap(OM_uint32* minor, zbgss_ctx_id_t context, zbgss_buffer_t input, zbgss_buffer_t output,
                          int* conf_state, OM_uint32* qop_state);
OM_uint32 gssp2gss_get_mic(OM_uint32* minor, zbgss_ctx_id_t context, OM_uint32 qop_req, zbgss_buffer_t message,
                           zbgss_buffer_t token);
OM_uint32 gssp2gss_verify_mic(OM_uint32* minor, zbgss_ctx_id_t context, zbgss_buffer_t message,
                              zbgss_buffer_t token, OM_uint32* qop_state);
OM_uint32 gssp2gss_compare_name(OM_uint32* minor, zbgss_name_t name1, zbgss_name_t name2, int* equal);
OM_uint32 gssp2gss_release_name(OM_uint32* minor, zbgss_name_t* name);
OM_uint32 gssp2gss_export_name(OM_uint32* minor, zbgss_name_t name, zbgss_buffer_t exported);
OM_uint32 gssp2gss_inquire_names_for_mech(OM_uint32* minor, zbgss_OID mech, zbgss_OID_set* name_types);
OM_uint32 gssp2gss_inquire_mechs_for_name(OM_uint32* minor, zbgss_name_t name, zbgss_OID_set* mech_types);
OM_uint32 gssp2gss_display_name(OM_uint32* minor, zbgss_name_t name, zbgss_buffer_t text, zbgss_OID* name_type);
OM_uint32 gssp2gss_canonicalize_name(OM_uint32* minor, zbgss_name_t name, zbgss_OID mech, zbgss_name_t* output);
OM_uint32 gssp2gss_duplicate_name(OM_uint32* minor, zbgss_name_t name, zbgss_name_t* copy);
OM_uint32 gssp2gss_release_buffer(OM_uint32* minor, zbgss_buffer_t buffer);
OM_uint32 gssp2gss_indicate_mechs(OM_uint32* minor, zbgss_OID_set* mechs);
OM_uint32 gssp2gss_display_status(OM_uint32* minor, OM_uint32 status_value, int status_type, zbgss_OID mech,
                                  OM_uint32* message_context, zbgss_buffer_t status_string);
OM_uint32 gssp2gss_add_oid_set_member(OM_uint32* minor, zbgss_OID member, zbgss_OID_set* set);
OM_uint32 gssp2gss_release_oid_set(OM_uint32* minor, zbgss_OID_set* set);
OM_uint32 gssp2gss_create_empty_oid_set(OM_uint32* minor, zbgss_OID_set* set);
OM_uint32 gssp2gss_test_oid_set_member(OM_uint32* minor, zbgss_OID member, zbgss_OID_set set, int* present);
OM_uint32 gssp2gss_inquire_properties_for_user(OM_uint32* minor, zbgss_ctx_id_t context, zbgss_buffer_t properties);
OM_uint32 gssp2gss_qop_string_to_int(OM_uint32* minor, zbgss_OID mech, zbgss_buffer_t text, OM_uint32* qop);
OM_uint32 gssp2gss_qop_int_to_string(OM_uint32* minor, zbgss_OID mech, OM_uint32 qop, zbgss_buffer_t text);
