// The LDAP mechanism (initiator only): the same unauthenticated Diffie-Hellman agreement as
// ZB2, after which the user's logon data travels to the gateway wrapped under the agreed
// keys and the gateway answers with the user's properties from its directory. Tokens: 1 the
// cipher-suite offer, 2 the acceptor's group, public key and QOP parcel, 3 this side's public
// key (with the wrapped logon data when the acceptor offers the single-message form), 4 the
// wrapped logon data (two-message form), 5 the user properties. The operation table
// ldapv3_vector is what the security library binds; the acceptor slot is a stub.
#pragma once

#include <cstdint>

#include "mech/zbat/zbat.h"
#include "mech/zbat/zbat_cred.h"
#include "zbgss/zbgss_types.h"

namespace ldap {

enum Ctx_Status : uint32_t {
    CTX_NEW = 0,
    CTX_SEND_KEYS = 1,
    CTX_COMPUTE_KEY = 2,
    CTX_BINDABLE = 3,
    CTX_USER_PROPERTIES = 4,
    CTX_SETUP_COMPLETE = 5,
};

inline constexpr int QOP_COUNT = 4;

}  // namespace ldap

struct LdapSecCtx_int_t {
    zbgss_version_desc HostMethodVersion;
    zbgss_version_desc PeerMethodVersion;
    zbgss_name_desc* pSrcName;
    zbgss_name_desc* pTargetName;
    uint8_t HostMachineType;
    uint8_t PeerMachineType;
    uint8_t ClientOrServer;
    uint8_t PeerLibraryType;
    zbgss_OID pMechOid;
    stAlgDHCtx* pAlgDHCtx;
    AlgCtx* pAlgCtx[ldap::QOP_COUNT];
    const AlgQOP* pLegacyAlgQop;  // the process-wide legacy QOP; not owned
    AlgQOPEx* pAlgQopEx;          // zbgss_alloc'd array of algQopCount
    uint32_t algQopCount;
    uint32_t cbPKeySize;
    ldap::Ctx_Status fCompletionStatus;
    unsigned fDeleg : 1;
    unsigned fConf : 1;
    unsigned fInteg : 1;
    unsigned fMutual : 1;
    unsigned fProtReady : 1;
    unsigned fTrans : 1;
    unsigned fPeerConf : 1;
    unsigned fReplay : 1;
    unsigned fSequence : 1;
    uint32_t peerCapabilities;
    uint64_t mySeqNum;
    uint64_t peerSeqNum;
    ZbatSecCtxDescStruct* pZbatSecCtx[ldap::QOP_COUNT];
    zbgss_buffer_desc UserProperties;
};

// Minor statuses by number (500-560): 0x23000000 + n for success, 0xa3000000 + n for the
// warnings 553 and 554, 0xe3000000 + n otherwise.
OM_uint32 LDAP_minor(OM_uint32 number);
inline constexpr OM_uint32 LDAP_S_SUCCESS = 500;
inline constexpr OM_uint32 LDAP_E_NO_MEMORY = 501;
inline constexpr OM_uint32 LDAP_E_NULL_BUFFER = 502;
inline constexpr OM_uint32 LDAP_E_BUFFER_LENGTHS = 503;
inline constexpr OM_uint32 LDAP_E_KEY_INVALID = 505;
inline constexpr OM_uint32 LDAP_E_NOT_SUPPORTED = 510;
inline constexpr OM_uint32 LDAP_E_BAD_HEADER = 513;
inline constexpr OM_uint32 LDAP_E_NO_NAME = 517;
inline constexpr OM_uint32 LDAP_E_NO_CRED = 518;
inline constexpr OM_uint32 LDAP_E_DEFECTIVE_CRED = 519;
inline constexpr OM_uint32 LDAP_E_NULL_TOKEN = 520;
inline constexpr OM_uint32 LDAP_E_BAD_STATE = 521;
inline constexpr OM_uint32 LDAP_E_NO_CONTEXT = 542;
inline constexpr OM_uint32 LDAP_E_NOT_READY = 549;
inline constexpr OM_uint32 LDAP_E_UNEXPECTED_TOKEN = 550;
inline constexpr OM_uint32 LDAP_E_INVALID = 551;
inline constexpr OM_uint32 LDAP_E_MEMORY_ACCESS = 552;
inline constexpr OM_uint32 LDAP_W_NOT_LDAP_STATUS = 553;
inline constexpr OM_uint32 LDAP_E_QOP_COUNT = 555;
inline constexpr OM_uint32 LDAP_E_BAD_ARGUMENT = 558;

// The status text of an LDAP minor status, or null when it has none.
const char* ldaperrtostr(OM_uint32 minor);

// Maps the shared helpers' internal numbers to LDAP minor statuses; others pass unchanged.
OM_uint32 ldapv3_INT_mapper_func(OM_uint32 internal);

// The LDAP object identifier, 1.3.6.1.4.1.32473.1.1.20.
extern const zbgss_OID LDAP_OID;

// Process-wide settings read by ldapv3_configure.
extern int32_t ldapv3_fMechanismIgnoresQop;
extern int32_t ldapv3_fDelegateCredentials;
extern int32_t ldapv3_fReplayDetection;
extern int32_t ldapv3_fOutOfSequenceDetection;
// AES-128 OFB with pad-count padding and SHA-1: the QOP of an acceptor without four QOPs.
extern const AlgQOP ldapv3_algqop;

// Keys from the shared secret, as ZB2 derives them: algorithm and protection contexts.
OM_uint32 ldapv3_INT_setalgctx(OM_uint32* minor, LdapSecCtx_int_t* ctx);
// Releases everything the context owns, then the context.
void ldapv3_INT_deletesecctx(LdapSecCtx_int_t** ctx);
// ret_flags of the context in its present state.
OM_uint32 ldapv3_INT_retflags(const LdapSecCtx_int_t* ctx);
// The credential's logon data in the clear (a new buffer; release with the clearing release).
OM_uint32 ldapv3_INT_getthename(OM_uint32* minor, const zbgss_cred_id_int_desc* cred, zbgss_buffer_desc* text);
// Rewrites the record headers of user properties from big-endian into host order.
void ldapv3_INT_normalize_props(uint8_t* properties, size_t length);

extern "C" {
extern const zbgss_ftn_table_struct ldapv3_vector;
}

// The operations.
OM_uint32 ldapv3_acquire_cred(OM_uint32* minor, zbgss_name_t desired_name, OM_uint32 time_req,
                              zbgss_OID_set desired_mechs, int cred_usage, zbgss_cred_id_t* cred,
                              zbgss_OID_set* actual_mechs, OM_uint32* time_rec);
OM_uint32 ldapv3_release_cred(OM_uint32* minor, zbgss_cred_id_t* cred);
OM_uint32 ldapv3_inquire_cred(OM_uint32* minor, zbgss_cred_id_t cred, zbgss_name_t* name, OM_uint32* lifetime,
                              int* cred_usage, zbgss_OID_set* mechanisms);
OM_uint32 ldapv3_init_sec_context(OM_uint32* minor, zbgss_cred_id_t cred, zbgss_ctx_id_t* context,
                                  zbgss_name_t target_name, zbgss_OID mech, OM_uint32 req_flags,
                                  OM_uint32 time_req, zbgss_channel_bindings_t bindings, zbgss_buffer_t input_token,
                                  zbgss_OID* actual_mech, zbgss_buffer_t output_token, OM_uint32* ret_flags,
                                  OM_uint32* time_rec);
OM_uint32 ldapv3_accept_sec_context(OM_uint32* minor, zbgss_ctx_id_t* context, zbgss_cred_id_t acceptor_cred,
                                    zbgss_buffer_t input_token, zbgss_channel_bindings_t bindings,
                                    zbgss_name_t* src_name, zbgss_OID* mech, zbgss_buffer_t output_token,
                                    OM_uint32* ret_flags, OM_uint32* time_rec, zbgss_cred_id_t* delegated_cred);
OM_uint32 ldapv3_delete_sec_context(OM_uint32* minor, zbgss_ctx_id_t* context, zbgss_buffer_t output_token);
OM_uint32 ldapv3_export_sec_context(OM_uint32* minor, zbgss_ctx_id_t* context, zbgss_buffer_t token);
OM_uint32 ldapv3_inquire_context(OM_uint32* minor, zbgss_ctx_id_t context, zbgss_name_t* src_name,
                                 zbgss_name_t* targ_name, OM_uint32* lifetime, zbgss_OID* mech,
                                 OM_uint32* ctx_flags, int* locally_initiated, int* open);
OM_uint32 ldapv3_context_time(OM_uint32* minor, zbgss_ctx_id_t context, OM_uint32* time_rec);
OM_uint32 ldapv3_wrap_size_limit(OM_uint32* minor, zbgss_ctx_id_t context, int conf_req, OM_uint32 qop_req,
                                 OM_uint32 req_output_size, OM_uint32* max_input_size);
OM_uint32 ldapv3_wrap(OM_uint32* minor, zbgss_ctx_id_t context, int conf_req, OM_uint32 qop_req,
                      zbgss_buffer_t input, int* conf_state, zbgss_buffer_t output);
OM_uint32 ldapv3_unwrap(OM_uint32* minor, zbgss_ctx_id_t context, zbgss_buffer_t input, zbgss_buffer_t output,
                        int* conf_state, OM_uint32* qop_state);
OM_uint32 ldapv3_get_mic(OM_uint32* minor, zbgss_ctx_id_t context, OM_uint32 qop_req, zbgss_buffer_t message,
                         zbgss_buffer_t token);
OM_uint32 ldapv3_verify_mic(OM_uint32* minor, zbgss_ctx_id_t context, zbgss_buffer_t message,
                            zbgss_buffer_t token, OM_uint32* qop_state);
OM_uint32 ldapv3_inquire_names_for_mech(OM_uint32* minor, zbgss_OID mech, zbgss_OID_set* name_types);
OM_uint32 ldapv3_indicate_mechs(OM_uint32* minor, zbgss_OID_set* mechs);
OM_uint32 ldapv3_display_status(OM_uint32* minor, OM_uint32 status_value, int status_type, zbgss_OID mech,
                                OM_uint32* message_context, zbgss_buffer_t status_string);
OM_uint32 ldapv3_configure(OM_uint32* minor, int mode, zbgss_buffer_t path, zbgss_buffer_t configuration_info);
OM_uint32 ldapv3_inquire_properties_for_user(OM_uint32* minor, zbgss_ctx_id_t context,
                                             zbgss_buffer_t properties);
OM_uint32 ldapv3_qop_string_to_int(OM_uint32* minor, zbgss_OID mech, zbgss_buffer_t text, OM_uint32* qop);
OM_uint32 ldapv3_qop_int_to_string(OM_uint32* minor, zbgss_OID mech, OM_uint32 qop, zbgss_buffer_t text);
