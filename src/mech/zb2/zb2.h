// The ZB2 mechanism: an unauthenticated Diffie-Hellman key agreement between the driver
// (initiator) and the gateway (acceptor) that yields protection keys for one legacy QOP or
// four negotiated QOPs. Tokens: 1 the initiator's cipher-suite offer, 2 the acceptor's
// group, public key and QOP parcel, 3 the initiator's public key (with proof of the secret
// when asked), 4 the acceptor's verdict on that proof. The operation table ZB2_vector is what
// the security library binds; everything here is reached through it.
#pragma once

#include <cstdint>

#include "mech/zbat/zbat.h"
#include "mech/zbat/zbat_cred.h"
#include "zbgss/zbgss_types.h"

enum Ctx_Status : uint32_t {
    CTX_NEW = 0,
    CTX_SEND_KEYS = 1,
    CTX_COMPUTE_KEY = 2,
    CTX_VERIFY_KEY = 3,
    CTX_SETUP_COMPLETE = 4,
};

inline constexpr int ZB2_QOP_COUNT = 4;

struct Zb2SecCtxDescStruct {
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
    AlgCtx* pAlgCtx[ZB2_QOP_COUNT];
    AlgQOP pLegacyAlgQop;
    AlgQOPEx* pAlgQopEx;  // zbgss_alloc'd array of algQopCount
    uint32_t algQopCount;
    uint32_t cbPKeySize;
    uint16_t cbKeyLength;
    uint32_t fVerifyDHKey;
    uint32_t fProtReady;
    Ctx_Status fCompletionStatus;
    uint32_t peerCapabilities;
    uint64_t mySeqNum;
    uint64_t peerSeqNum;
    uint32_t fReplay;
    uint32_t fSequence;
    ZbatSecCtxDescStruct* pZbatSecCtx[ZB2_QOP_COUNT];
    zbgss_buffer_desc UserProperties;
};

// Minor statuses by number (400-437): 0x23000000 + n for success and continue,
// 0xa3000000 + n for the warnings 410 and 411, 0xe3000000 + n otherwise.
OM_uint32 ZB2_minor(OM_uint32 number);
inline constexpr OM_uint32 ZB2_S_SUCCESS = 400;
inline constexpr OM_uint32 ZB2_E_BUFFER_LENGTHS = 401;
inline constexpr OM_uint32 ZB2_E_NOT_SUPPORTED = 408;
inline constexpr OM_uint32 ZB2_E_BAD_HEADER = 409;
inline constexpr OM_uint32 ZB2_W_NOT_ZB2_STATUS = 410;
inline constexpr OM_uint32 ZB2_W_NOT_ZB2_OID = 411;
inline constexpr OM_uint32 ZB2_E_NULL_BUFFER = 412;
inline constexpr OM_uint32 ZB2_E_UNEXPECTED_TOKEN = 413;
inline constexpr OM_uint32 ZB2_E_NO_MEMORY = 414;
inline constexpr OM_uint32 ZB2_E_SECRET_MISMATCH = 415;
inline constexpr OM_uint32 ZB2_E_INTERNAL = 416;
inline constexpr OM_uint32 ZB2_E_MEMORY_ACCESS = 417;
inline constexpr OM_uint32 ZB2_E_BAD_CONTEXT = 418;
inline constexpr OM_uint32 ZB2_S_CONTINUE = 420;
inline constexpr OM_uint32 ZB2_E_NO_CRED = 421;
inline constexpr OM_uint32 ZB2_E_NOT_READY = 429;
inline constexpr OM_uint32 ZB2_E_INVALID = 430;
inline constexpr OM_uint32 ZB2_E_QOP_COUNT = 431;
inline constexpr OM_uint32 ZB2_E_LEGACY_DISABLED = 432;

// The status text of a ZB2 minor status, or null when it has none.
const char* zb2errtostr(OM_uint32 minor);

// Maps the shared helpers' internal numbers to ZB2 minor statuses; others pass unchanged.
OM_uint32 ZB2_INT_mapper_func(OM_uint32 internal);
extern zbat_status_mapper_f ZB2_INT_mapper;

// ZB2's object identifier, 1.3.6.1.4.1.32473.1.1.1.9.
extern const zbgss_OID ZB2_OID;

// Process-wide settings read by ZB2_configure.
extern int32_t fMechanismIgnoresQop;
extern int32_t fReplayDetection;
extern int32_t fOutOfSequenceDetection;

// Key derivation shared by both sides: algorithm and protection contexts from the shared
// secret (the group-size value the algorithm layer returns).
OM_uint32 zb2_INT_DeriveKeys(OM_uint32* minor, Zb2SecCtxDescStruct* ctx);
// Checks that the QOPs in force can serve the forms the capabilities choose.
OM_uint32 zb2_INT_CheckQops(OM_uint32* minor, const Zb2SecCtxDescStruct* ctx);
// Releases everything the context owns, then the context.
OM_uint32 zb2_INT_DeleteContext(OM_uint32* minor, Zb2SecCtxDescStruct** ctx);
// The ret_flags of a context in its present state.
OM_uint32 zb2_INT_RetFlags(const Zb2SecCtxDescStruct* ctx);

extern "C" {
extern const zbgss_ftn_table_struct ZB2_vector;
}

// The operations.
OM_uint32 ZB2_acquire_cred(OM_uint32* minor, zbgss_name_t desired_name, OM_uint32 time_req,
                           zbgss_OID_set desired_mechs, int cred_usage, zbgss_cred_id_t* cred,
                           zbgss_OID_set* actual_mechs, OM_uint32* time_rec);
OM_uint32 ZB2_release_cred(OM_uint32* minor, zbgss_cred_id_t* cred);
OM_uint32 ZB2_inquire_cred(OM_uint32* minor, zbgss_cred_id_t cred, zbgss_name_t* name, OM_uint32* lifetime,
                           int* cred_usage, zbgss_OID_set* mechanisms);
OM_uint32 ZB2_init_sec_context(OM_uint32* minor, zbgss_cred_id_t cred, zbgss_ctx_id_t* context,
                               zbgss_name_t target_name, zbgss_OID mech, OM_uint32 req_flags, OM_uint32 time_req,
                               zbgss_channel_bindings_t bindings, zbgss_buffer_t input_token,
                               zbgss_OID* actual_mech, zbgss_buffer_t output_token, OM_uint32* ret_flags,
                               OM_uint32* time_rec);
OM_uint32 ZB2_accept_sec_context(OM_uint32* minor, zbgss_ctx_id_t* context, zbgss_cred_id_t acceptor_cred,
                                 zbgss_buffer_t input_token, zbgss_channel_bindings_t bindings,
                                 zbgss_name_t* src_name, zbgss_OID* mech, zbgss_buffer_t output_token,
                                 OM_uint32* ret_flags, OM_uint32* time_rec, zbgss_cred_id_t* delegated_cred);
OM_uint32 ZB2_delete_sec_context(OM_uint32* minor, zbgss_ctx_id_t* context, zbgss_buffer_t output_token);
OM_uint32 ZB2_export_sec_context(OM_uint32* minor, zbgss_ctx_id_t* context, zbgss_buffer_t token);
OM_uint32 ZB2_inquire_context(OM_uint32* minor, zbgss_ctx_id_t context, zbgss_name_t* src_name,
                              zbgss_name_t* targ_name, OM_uint32* lifetime, zbgss_OID* mech, OM_uint32* ctx_flags,
                              int* locally_initiated, int* open);
OM_uint32 ZB2_context_time(OM_uint32* minor, zbgss_ctx_id_t context, OM_uint32* time_rec);
OM_uint32 ZB2_wrap_size_limit(OM_uint32* minor, zbgss_ctx_id_t context, int conf_req, OM_uint32 qop_req,
                              OM_uint32 req_output_size, OM_uint32* max_input_size);
OM_uint32 ZB2_wrap(OM_uint32* minor, zbgss_ctx_id_t context, int conf_req, OM_uint32 qop_req,
                   zbgss_buffer_t input, int* conf_state, zbgss_buffer_t output);
OM_uint32 ZB2_unwrap(OM_uint32* minor, zbgss_ctx_id_t context, zbgss_buffer_t input, zbgss_buffer_t output,
                     int* conf_state, OM_uint32* qop_state);
OM_uint32 ZB2_get_mic(OM_uint32* minor, zbgss_ctx_id_t context, OM_uint32 qop_req, zbgss_buffer_t message,
                      zbgss_buffer_t token);
OM_uint32 ZB2_verify_mic(OM_uint32* minor, zbgss_ctx_id_t context, zbgss_buffer_t message, zbgss_buffer_t token,
                         OM_uint32* qop_state);
OM_uint32 ZB2_inquire_names_for_mech(OM_uint32* minor, zbgss_OID mech, zbgss_OID_set* name_types);
OM_uint32 ZB2_indicate_mechs(OM_uint32* minor, zbgss_OID_set* mechs);
OM_uint32 ZB2_display_status(OM_uint32* minor, OM_uint32 status_value, int status_type, zbgss_OID mech,
                             OM_uint32* message_context, zbgss_buffer_t status_string);
OM_uint32 ZB2_configure(OM_uint32* minor, int mode, zbgss_buffer_t path, zbgss_buffer_t configuration_info);
OM_uint32 ZB2_inquire_properties_for_user(OM_uint32* minor, zbgss_ctx_id_t context, zbgss_buffer_t properties);
OM_uint32 ZB2_qop_string_to_int(OM_uint32* minor, zbgss_OID mech, zbgss_buffer_t text, OM_uint32* qop);
OM_uint32 ZB2_qop_int_to_string(OM_uint32* minor, zbgss_OID mech, OM_uint32 qop, zbgss_buffer_t text);
