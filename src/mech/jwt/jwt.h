// The JWT mechanism (initiator only): a Diffie-Hellman agreement with the gateway on exactly
// four QOPs, after which the user's JSON Web Token travels wrapped under the agreed keys; the
// token itself is not inspected here (the acceptor validates it). Its three tokens are DER
// structures written and read with the core's ASN.1 coder: 1 ClientInfoToken (header and
// cipher-suite offer), 2 ServerInfoToken (header, group and public key, QOP parcel),
// 3 EncryptedJwt (header, this side's public key, the wrapped payload). Protection always
// uses V3 headers and the ASN.1 wrap token. The operation table JWT_vector is what the
// security library binds; the acceptor slot is a stub.
#pragma once

#include <cstdint>

#include "mech/zbat/zbat.h"
#include "mech/zbat/zbat_cred.h"
#include "zbgss/zbgss_types.h"

namespace jwt {

enum Ctx_Status : uint32_t {
    CTX_NEW = 0,
    CTX_SEND_KEYS = 1,
    CTX_COMPUTE_KEY = 2,
    CTX_SETUP_COMPLETE = 3,
};

enum KeyExchangeType : uint8_t {
    DIFFIE_HELLMAN = 0,
    ELLIPTICAL_CURVE_DH = 1,
};

inline constexpr int QOP_COUNT = 4;

}  // namespace jwt

struct JwtSecCtxDescStruct {
    zbgss_version_desc HostMethodVersion;
    zbgss_version_desc PeerMethodVersion;
    zbgss_name_desc* pSrcName;
    zbgss_name_desc* pTargetName;
    uint8_t HostMachineType;
    uint8_t PeerMachineType;
    uint8_t PeerLibraryType;
    uint8_t ClientOrServer;
    zbgss_OID pMechOid;
    stAlgDHCtx* pAlgDHCtx;
    AlgCtx* pAlgCtx[jwt::QOP_COUNT];
    AlgQOPEx* pAlgQopEx;  // zbgss_alloc'd array of algQopCount
    uint32_t algQopCount;
    uint32_t cbSharedKeySize;
    uint16_t cbKeyLength;
    uint32_t fProtReady;
    jwt::Ctx_Status fCompletionStatus;
    uint32_t peerCapabilities;
    uint64_t mySeqNum;
    uint64_t peerSeqNum;
    ZbatSecCtxDescStruct* pZbatSecCtx[jwt::QOP_COUNT];
    zbgss_buffer_desc UserProperties;
    zbgss_buffer_desc pPeerDHPubKey;
    zbgss_buffer_desc CredToken;
    zbgss_buffer_desc ExtLogdata;
    jwt::KeyExchangeType keyExchnageType;
};

// A JWT credential: the common part, the token (held encrypted under the library's in-memory
// key, like every other secret) and extra logon data (never set by acquire_cred).
struct Jwt_cred_id_int_desc_struct {
    zbgss_cred_id_int_desc common;
    zbgss_buffer_desc CredToken;
    zbgss_buffer_desc ExtLogData;
};

// Minor statuses by number (1100-1136): 0x23000000 + n for success and continue,
// 0xa3000000 + n for the warnings 1120 and 1121, 0xe3000000 + n otherwise.
OM_uint32 JWT_minor(OM_uint32 number);
inline constexpr OM_uint32 JWT_S_SUCCESS = 1100;
inline constexpr OM_uint32 JWT_E_NOT_IMPLEMENTED = 1101;
inline constexpr OM_uint32 JWT_E_BAD_ARGUMENT = 1102;
inline constexpr OM_uint32 JWT_E_NO_MEMORY = 1105;
inline constexpr OM_uint32 JWT_E_EMPTY_HEADER = 1107;
inline constexpr OM_uint32 JWT_E_EMPTY_SERVER_INFO = 1108;
inline constexpr OM_uint32 JWT_E_EMPTY_KEY_EXCHANGE = 1109;
inline constexpr OM_uint32 JWT_E_EMPTY_DH_PARAMS = 1110;
inline constexpr OM_uint32 JWT_E_MEMORY_ACCESS = 1112;
inline constexpr OM_uint32 JWT_E_BAD_CONTEXT = 1113;
inline constexpr OM_uint32 JWT_E_NOT_READY = 1114;
inline constexpr OM_uint32 JWT_E_INVALID = 1115;
inline constexpr OM_uint32 JWT_E_UNEXPECTED_TOKEN = 1116;
inline constexpr OM_uint32 JWT_E_BAD_HEADER = 1117;
inline constexpr OM_uint32 JWT_E_NO_CRED = 1118;
inline constexpr OM_uint32 JWT_E_NO_TOKEN = 1119;
inline constexpr OM_uint32 JWT_W_NOT_JWT_OID = 1120;
inline constexpr OM_uint32 JWT_W_NOT_JWT_STATUS = 1121;
inline constexpr OM_uint32 JWT_E_NULL_BUFFER = 1122;
inline constexpr OM_uint32 JWT_S_CONTINUE = 1123;
inline constexpr OM_uint32 JWT_E_QOP_COUNT = 1124;
inline constexpr OM_uint32 JWT_E_INTERNAL = 1125;
inline constexpr OM_uint32 JWT_E_KEY_EXCHANGE = 1127;

const char* jwterrtostr(OM_uint32 minor);
OM_uint32 JWT_INT_mapper_func(OM_uint32 internal);

// The JWT object identifier, 1.3.6.1.4.1.32473.2.4.302.1.4.
extern const zbgss_OID jwt_oid;
extern int32_t jwt_fMechanismIgnoresQop;

// ---------------------------------------------------------------------------------------
// Token records and their coder.

struct TokenHeader_desc {
    uint8_t version;
    uint8_t msgType;
    uint8_t clientOrServer;
    uint32_t capabilities;
    uint8_t requestFlags;
};

// Views into a decoded ServerInfoToken's buffers: the decoder owns nothing after it returns,
// the caller owns the copies it made (released by Jwt_ReleaseServerInfoToken).
struct ServerInfoToken_desc {
    TokenHeader_desc TokenHeader;
    uint8_t KeyExchangeType;
    zbgss_buffer_desc P;
    zbgss_buffer_desc G;
    zbgss_buffer_desc PeerPublicKey;
    zbgss_buffer_desc QOPParcel;
};

OM_uint32 Jwt_EncodeClientInfoToken(OM_uint32* minor, const TokenHeader_desc& header,
                                    const zbgss_buffer_desc& cipherSuites, zbgss_buffer_desc* token);
OM_uint32 Jwt_DecodeServerInfoToken(OM_uint32* minor, const zbgss_buffer_desc* token, ServerInfoToken_desc* out);
void Jwt_ReleaseServerInfoToken(ServerInfoToken_desc* token);
OM_uint32 JWT_EncodeEncryptedPayload(OM_uint32* minor, const zbgss_buffer_desc& credToken,
                                     const zbgss_buffer_desc& extLogdata, zbgss_buffer_desc* payload);
OM_uint32 Jwt_EncodeEncryptedJwt(OM_uint32* minor, const TokenHeader_desc& header,
                                 const zbgss_buffer_desc& publicKey, const zbgss_buffer_desc& encryptedPayload,
                                 zbgss_buffer_desc* token);

// Releases everything the context owns, then the context.
void JWT_INT_DeleteSecCtx(JwtSecCtxDescStruct** ctx);

extern "C" {
extern const zbgss_ftn_table_struct JWT_vector;
}

OM_uint32 JWT_acquire_cred(OM_uint32* minor, zbgss_name_t desired_name, OM_uint32 time_req,
                           zbgss_OID_set desired_mechs, int cred_usage, zbgss_cred_id_t* cred,
                           zbgss_OID_set* actual_mechs, OM_uint32* time_rec);
OM_uint32 JWT_release_cred(OM_uint32* minor, zbgss_cred_id_t* cred);
OM_uint32 JWT_inquire_cred(OM_uint32* minor, zbgss_cred_id_t cred, zbgss_name_t* name, OM_uint32* lifetime,
                           int* cred_usage, zbgss_OID_set* mechanisms);
OM_uint32 JWT_init_sec_context(OM_uint32* minor, zbgss_cred_id_t cred, zbgss_ctx_id_t* context,
                               zbgss_name_t target_name, zbgss_OID mech, OM_uint32 req_flags, OM_uint32 time_req,
                               zbgss_channel_bindings_t bindings, zbgss_buffer_t input_token,
                               zbgss_OID* actual_mech, zbgss_buffer_t output_token, OM_uint32* ret_flags,
                               OM_uint32* time_rec);
OM_uint32 JWT_accept_sec_context(OM_uint32* minor, zbgss_ctx_id_t* context, zbgss_cred_id_t acceptor_cred,
                                 zbgss_buffer_t input_token, zbgss_channel_bindings_t bindings,
                                 zbgss_name_t* src_name, zbgss_OID* mech, zbgss_buffer_t output_token,
                                 OM_uint32* ret_flags, OM_uint32* time_rec, zbgss_cred_id_t* delegated_cred);
OM_uint32 JWT_delete_sec_context(OM_uint32* minor, zbgss_ctx_id_t* context, zbgss_buffer_t output_token);
OM_uint32 JWT_inquire_context(OM_uint32* minor, zbgss_ctx_id_t context, zbgss_name_t* src_name,
                              zbgss_name_t* targ_name, OM_uint32* lifetime, zbgss_OID* mech, OM_uint32* ctx_flags,
                              int* locally_initiated, int* open);
OM_uint32 JWT_context_time(OM_uint32* minor, zbgss_ctx_id_t context, OM_uint32* time_rec);
OM_uint32 JWT_wrap_size_limit(OM_uint32* minor, zbgss_ctx_id_t context, int conf_req, OM_uint32 qop_req,
                              OM_uint32 req_output_size, OM_uint32* max_input_size);
OM_uint32 JWT_wrap(OM_uint32* minor, zbgss_ctx_id_t context, int conf_req, OM_uint32 qop_req,
                   zbgss_buffer_t input, int* conf_state, zbgss_buffer_t output);
OM_uint32 JWT_unwrap(OM_uint32* minor, zbgss_ctx_id_t context, zbgss_buffer_t input, zbgss_buffer_t output,
                     int* conf_state, OM_uint32* qop_state);
OM_uint32 JWT_get_mic(OM_uint32* minor, zbgss_ctx_id_t context, OM_uint32 qop_req, zbgss_buffer_t message,
                      zbgss_buffer_t token);
OM_uint32 JWT_verify_mic(OM_uint32* minor, zbgss_ctx_id_t context, zbgss_buffer_t message, zbgss_buffer_t token,
                         OM_uint32* qop_state);
OM_uint32 JWT_inquire_names_for_mech(OM_uint32* minor, zbgss_OID mech, zbgss_OID_set* name_types);
OM_uint32 JWT_indicate_mechs(OM_uint32* minor, zbgss_OID_set* mechs);
OM_uint32 JWT_display_status(OM_uint32* minor, OM_uint32 status_value, int status_type, zbgss_OID mech,
                             OM_uint32* message_context, zbgss_buffer_t status_string);
OM_uint32 JWT_configure(OM_uint32* minor, int mode, zbgss_buffer_t path, zbgss_buffer_t configuration_info);
OM_uint32 JWT_inquire_properties_for_user(OM_uint32* minor, zbgss_ctx_id_t context, zbgss_buffer_t properties);
OM_uint32 JWT_qop_string_to_int(OM_uint32* minor, zbgss_OID mech, zbgss_buffer_t text, OM_uint32* qop);
OM_uint32 JWT_qop_int_to_string(OM_uint32* minor, zbgss_OID mech, OM_uint32 qop, zbgss_buffer_t text);
