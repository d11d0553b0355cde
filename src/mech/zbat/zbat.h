// Pieces the key-exchange mechanisms share: the 16-byte token header (V1 for handshake
// messages and the older protection tokens, V3 for protection tokens with a 64-bit
// sequence number), the 64-byte initial-message block, the logon-data parser, the
// mechanism-information records, and the message protection (one protection context per
// QOP, the legacy and new wrap forms, the ASN.1 wrap token, integrity codes, the size limit
// and the wrap/unwrap procedure the mechanisms run around them).
//
// Nothing here keeps state; everything lives in the caller's context. Functions ending in
// _f take the calling mechanism's status mapper first and write the mapped internal number
// (ZBAT_INT_...) to their minor status. Buffers handed back are allocated with zbgss_alloc
// and released by the caller with gssp_release_buffer / gssp_release_secure_buffer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>

#include "algapi/algapi.h"
#include "zbgss/buffer_pool.h"
#include "zbgss/zbat_parse.h"
#include "zbgss/zbgss_types.h"

// Turns an internal status number of these functions into the mechanism's minor status.
using zbat_status_mapper_f = OM_uint32 (*)(OM_uint32 internal);

// Internal status numbers.
inline constexpr OM_uint32 ZBAT_INT_SUCCESS = 0;
inline constexpr OM_uint32 ZBAT_INT_NO_MEMORY = 1;
inline constexpr OM_uint32 ZBAT_INT_UNEXPECTED_TOKEN = 2;
inline constexpr OM_uint32 ZBAT_INT_BAD_HEADER = 3;
inline constexpr OM_uint32 ZBAT_INT_NULL_BUFFER = 4;
inline constexpr OM_uint32 ZBAT_INT_INTEGRITY = 5;
inline constexpr OM_uint32 ZBAT_INT_MEMORY_ACCESS = 6;
inline constexpr OM_uint32 ZBAT_INT_INVALID_INPUT = 7;
inline constexpr OM_uint32 ZBAT_INT_LOGON_SYNTAX = 8;
inline constexpr OM_uint32 ZBAT_INT_DUP_AUTHCID = 9;
inline constexpr OM_uint32 ZBAT_INT_DUP_PASSWORD = 10;
inline constexpr OM_uint32 ZBAT_INT_DUP_REALM = 11;
inline constexpr OM_uint32 ZBAT_INT_DUP_AUTHZID = 12;
inline constexpr OM_uint32 ZBAT_INT_DUP_MECH = 13;
inline constexpr OM_uint32 ZBAT_INT_DUP_USER = 14;
inline constexpr OM_uint32 ZBAT_INT_DUP_PROFILE = 15;
inline constexpr OM_uint32 ZBAT_INT_UNKNOWN_PROPERTY = 16;
inline constexpr OM_uint32 ZBAT_INT_DUP_USERPROPERTIES = 25;
inline constexpr OM_uint32 ZBAT_INT_DUP_TOKEN = 26;

using zbat_flags_t = unsigned;  // ZBAT_FLAG_... of zbgss/zbat_parse.h

// ---------------------------------------------------------------------------------------
// Token header.

inline constexpr size_t ZB2_TOKEN_HDR_SIZE = 16;

// The opaque 16 bytes that both layouts overlay.
struct Zb2TokenHdr {
    uint8_t bytes[ZB2_TOKEN_HDR_SIZE];
};

// V1: handshake messages and the legacy protection tokens. Multi-byte fields big-endian.
struct Zb2V1TokenHdr_struct {
    uint8_t version;
    uint8_t msgType;
    uint8_t ByteVar;         // 1 first message of a side, 2 a later one
    uint8_t ClientOrServer;  // 0 initiator, 1 acceptor
    uint8_t ulMsgLength[4];
    uint8_t fQOP[4];         // capabilities in the first message of each side
    uint8_t Flag;
    uint8_t ResForExp[3];
};
// V3: protection tokens (msgType 7 and 8) once capability 0x01 is agreed.
struct Zb2V3TokenHdr_struct {
    uint8_t version;
    uint8_t msgType;
    uint8_t flags;  // ZBAT_FLAG_CONF, plus ZBAT_FLAG_FROM_ACCEPTOR from the acceptor
    uint8_t fQOP;   // QOP number 0-3
    uint8_t ulMsgLength[4];
    uint8_t seqNum[8];
};
static_assert(sizeof(Zb2V1TokenHdr_struct) == ZB2_TOKEN_HDR_SIZE);
static_assert(sizeof(Zb2V3TokenHdr_struct) == ZB2_TOKEN_HDR_SIZE);

// Message types.
inline constexpr uint8_t ZB2_MSG_INITIATOR = 1;
inline constexpr uint8_t ZB2_MSG_ACCEPTOR = 2;
inline constexpr uint8_t ZB2_MSG_LEGACY_WRAP = 3;
inline constexpr uint8_t ZB2_MSG_LEGACY_MIC = 4;
inline constexpr uint8_t ZB2_MSG_LOGON_DATA = 5;
inline constexpr uint8_t ZB2_MSG_WRAP = 7;
inline constexpr uint8_t ZB2_MSG_MIC = 8;

// Header request flags.
inline constexpr uint8_t ZBAT_FLAG_CONF = 0x04;
inline constexpr uint8_t ZBAT_FLAG_DELEGATE = 0x10;
inline constexpr uint8_t ZBAT_FLAG_FROM_ACCEPTOR = 0x80;

// Capability bits.
inline constexpr uint32_t ZBAT_CAP_V3_HEADERS = 0x01;
inline constexpr uint32_t ZBAT_CAP_KRB5 = 0x02;
inline constexpr uint32_t ZBAT_CAP_FOUR_QOPS = 0x04;
inline constexpr uint32_t ZBAT_CAP_LDAP_ONE_MESSAGE = 0x08;
inline constexpr uint32_t ZBAT_CAP_NEW_WRAP = 0x10;

void ZB2_INT_BuildTokenHdr(uint8_t Version, uint8_t bMsgType, uint8_t bByteVar, uint8_t ClientOrServer,
                           uint32_t fCapabilities, uint8_t req_flags, uint32_t fQop, uint32_t ulTokenLength,
                           uint64_t seqNum, Zb2TokenHdr* header);
// Checks the first 16 bytes of `token` (which must hold at least 16) and copies them:
// ZBAT_INT_SUCCESS or ZBAT_INT_BAD_HEADER.
OM_uint32 ZB2_INT_ExtractHeader_f(const uint8_t* token, size_t length, Zb2TokenHdr* header);

uint8_t ZB2_INT_GetVersion(const Zb2TokenHdr* header);
uint8_t ZB2_INT_GetMsgType(const Zb2TokenHdr* header);
uint8_t ZB2_INT_GetByteVar(const Zb2TokenHdr* header);
uint8_t ZB2_INT_GetClientOrServer(const Zb2TokenHdr* header);
uint8_t ZB2_INT_GetFlags(const Zb2TokenHdr* header);
// V3: byte 3. V1: bytes 8-11, decoded from big-endian.
uint32_t ZB2_INT_GetQOP(const Zb2TokenHdr* header);
// Bytes 8-11 decoded from big-endian.
uint32_t ZB2_INT_GetCapabilities(const Zb2TokenHdr* header);
uint32_t ZB2_INT_GetMsgLength(const Zb2TokenHdr* header);
void ZB2_INT_SetMsgLength(uint32_t length, Zb2TokenHdr* header);
uint64_t ZB2_INT_GetSequenceNumber(const Zb2TokenHdr* header);
// Whether the header says its token came from the acceptor (V3 flag 0x80, V1 byte 3).
bool ZB2_INT_FromAcceptor(const Zb2TokenHdr* header);

// GSS supplementary bits for a received sequence number R against the expected one E.
OM_uint32 ZB2_INT_CheckTokenSequence(uint64_t localSeqNum, uint64_t remoteSeqNum, uint32_t fReplayDetection,
                                     uint32_t fOutOfSequenceDetection);

// ---------------------------------------------------------------------------------------
// Initial-message block: 64 bytes directly after the header of the ZB2 and LDAP handshake
// tokens; the variable part starts at token offset 80.

inline constexpr size_t ZBAT_INITMSG_SIZE = 64;
inline constexpr size_t ZBAT_HANDSHAKE_PREFIX = ZB2_TOKEN_HDR_SIZE + ZBAT_INITMSG_SIZE;

struct InitMsg_struct {
    uint8_t MethodVersion[4];
    uint8_t cbPKeyLength[4];
    uint8_t cbGKeyLength[4];
    uint8_t cbPublicKey[4];
    uint8_t fVerifyDHKey[4];
    uint8_t cbParcelLength[4];
    uint8_t cbEncryptedLogdata[4];
    uint8_t ResForExp[36];
};
static_assert(sizeof(InitMsg_struct) == ZBAT_INITMSG_SIZE);

// The block's fields in host order.
struct ZbatInitMsg {
    zbgss_version_desc MethodVersion;
    uint32_t cbPKeyLength;
    uint32_t cbGKeyLength;
    uint32_t cbPublicKey;
    uint32_t fVerifyDHKey;
    uint32_t cbParcelLength;
    uint32_t cbEncryptedLogdata;
};

void zbat_write_initmsg(const ZbatInitMsg& fields, uint8_t* block);  // 64 bytes
void zbat_read_initmsg(const uint8_t* block, ZbatInitMsg* fields);   // 64 bytes

// ---------------------------------------------------------------------------------------
// OID sets.

// Creates `*set` holding `members` in the order given (the answer of indicate-mechs and
// inquire-names-for-mech, and the name-type sets built at configuration). Writes the core's
// minor status; on failure releases the partial set and returns the core's major status.
OM_uint32 zbat_make_oid_set(OM_uint32* minor, std::initializer_list<zbgss_OID> members, zbgss_OID_set* set);

// ---------------------------------------------------------------------------------------
// Logon data and user properties.

OM_uint32 zbat_parse_logon_f(zbat_status_mapper_f mapper, OM_uint32* minor, const char* input, char** upn,
                             char** authcid, char** password, char** realm, char** authzid, char** mech,
                             char** user, char** profile, char** encuserprops, char** token, zbat_flags_t flags);
OM_uint32 zbat_validate_kerberos_logdata_f(zbat_status_mapper_f mapper, OM_uint32* minor, const char* logdata);
OM_uint32 zbat_fill_mechinfo_f(zbat_status_mapper_f mapper, OM_uint32* minor, const zbgss_buffer_desc* props,
                               zbgss_buffer_desc* newprops, const uint8_t* authenticated, const zbgss_OID_desc* mech);
int zbat_stricmp(const char* text1, const char* text2);
int zbat_strnicmp(const char* text1, const char* text2, size_t n);

// User-property record numbers written by zbat_fill_mechinfo_f.
inline constexpr uint16_t ZBAT_PROP_ATTRIBUTES = 8;
inline constexpr uint16_t ZBAT_PROP_MECH_NAME = 15;
inline constexpr uint16_t ZBAT_PROP_MECH_OID_TEXT = 16;
inline constexpr uint16_t ZBAT_PROP_MECH_OID_DER = 17;

// ---------------------------------------------------------------------------------------
// Protection context: one per QOP.

struct ZbatSecCtxDescStruct {
    AlgCtx* pAlgCtx;  // keyed by the mechanism; not owned
    AlgDigest WrapDigestCtx;
    AlgCipherIV WrapCipherCtx;
    AlgDigest UnwrapDigestCtx;
    AlgCipherIV UnwrapCipherCtx;
    zbgss_buffer_desc HashSecretKeyBuffer;  // K': digest of the secret slice (capability 0x01)
    zbgss_buffer_desc WrapDigestBuffer;
    zbgss_buffer_desc UnwrapDigestBuffer;
    zbgss_buffer_desc NonZeroIV;
    uint32_t fCapabilities;
    gssp_buffer_pool* pBufferPool;  // large tokens and messages, reused from call to call
};

OM_uint32 ZbatSecCtx_init_f(zbat_status_mapper_f mapper, OM_uint32* minor, AlgCtx* algCtx, const AlgQOP* qop,
                            const zbgss_buffer_desc* secret, uint32_t fCapabilities, ZbatSecCtxDescStruct** context);
OM_uint32 ZbatSecCtx_delete_f(zbat_status_mapper_f mapper, OM_uint32* minor, ZbatSecCtxDescStruct** context);

// Digest length of a protection context's QOP.
inline uint32_t zbat_digest_length(const ZbatSecCtxDescStruct* context) {
    return static_cast<uint32_t>(context->WrapDigestBuffer.length);
}

// ---------------------------------------------------------------------------------------
// Protection primitives. The caller builds the header; its length field is set here.

// Legacy forms: the token is the whole output.
OM_uint32 zbat_generic_wrap_f(zbat_status_mapper_f mapper, OM_uint32* minor, ZbatSecCtxDescStruct* context,
                              const zbgss_buffer_desc* message, Zb2TokenHdr* header, zbgss_buffer_desc* token);
// `header` is the token's trailing 16 bytes, already checked by the caller.
OM_uint32 zbat_generic_unwrap_f(zbat_status_mapper_f mapper, OM_uint32* minor, ZbatSecCtxDescStruct* context,
                                const zbgss_buffer_desc* token, const Zb2TokenHdr* header,
                                zbgss_buffer_desc* message);

// New form, in its separate parts (the ASN.1 token is built from them by the coder below).
OM_uint32 zbat_generic_new_wrap_f(zbat_status_mapper_f mapper, OM_uint32* minor, ZbatSecCtxDescStruct* context,
                                  const zbgss_buffer_desc* message, Zb2TokenHdr* header,
                                  zbgss_buffer_desc* authTag, zbgss_buffer_desc* mac, zbgss_buffer_desc* data);
OM_uint32 zbat_generic_new_unwrap_f(zbat_status_mapper_f mapper, OM_uint32* minor, ZbatSecCtxDescStruct* context,
                                    const zbgss_buffer_desc* data, const Zb2TokenHdr* header,
                                    const zbgss_buffer_desc* authTag, const zbgss_buffer_desc* mac,
                                    zbgss_buffer_desc* message);

// The ASN.1 wrap token: [0] { [0] data, [1] { version, msgType, flags, fQOP, length,
// seqNum }, [2] MAC, [3] tag (only when not empty) }, private class, implicit tags.
OM_uint32 Zbat_ASN1_EncodeWrapToken(OM_uint32* minor, const zbgss_buffer_desc* data, const Zb2TokenHdr* header,
                                    const zbgss_buffer_desc* mac, const zbgss_buffer_desc* authTag,
                                    zbgss_buffer_desc* token);
// The views point into `token`; nothing is allocated.
struct ZbatWrapTokenView {
    const uint8_t* data;
    size_t dataLength;
    Zb2TokenHdr header;
    const uint8_t* mac;
    size_t macLength;
    const uint8_t* authTag;  // null when absent
    size_t authTagLength;
};
OM_uint32 Zbat_ASN1_DecodeWrapTokenView(OM_uint32* minor, const zbgss_buffer_desc* token, ZbatWrapTokenView* view);
// Copying form: data, MAC and tag receive new buffers.
OM_uint32 Zbat_ASN1_DecodeWrapToken(OM_uint32* minor, zbgss_buffer_desc* data, Zb2TokenHdr* header,
                                    zbgss_buffer_desc* mac, zbgss_buffer_desc* authTag,
                                    const zbgss_buffer_desc* token);

// Integrity codes: the token is the digest followed by the header.
OM_uint32 zbat_generic_getmic_f(zbat_status_mapper_f mapper, OM_uint32* minor, ZbatSecCtxDescStruct* context,
                                const zbgss_buffer_desc* message, Zb2TokenHdr* header, zbgss_buffer_desc* token);
OM_uint32 zbat_generic_verifymic_f(zbat_status_mapper_f mapper, OM_uint32* minor, ZbatSecCtxDescStruct* context,
                                   const zbgss_buffer_desc* message, const zbgss_buffer_desc* token,
                                   const Zb2TokenHdr* header);

OM_uint32 zbat_generic_wrap_size_limit_f(zbat_status_mapper_f mapper, OM_uint32* minor,
                                         ZbatSecCtxDescStruct* context, int conf_req_flag,
                                         OM_uint32 req_output_size, OM_uint32* max_input_size);

// Algorithm-layer adapters: FAILURE with the layer's status when a call fails, BAD_SIG when a
// comparison fails.
OM_uint32 ZB2_INT_Encrypt(OM_uint32* minor, AlgCtx* algCtx, AlgCipherIV* request);
OM_uint32 ZB2_INT_Decrypt(OM_uint32* minor, AlgCtx* algCtx, AlgCipherIV* request);
OM_uint32 ZB2_INT_ReturnEncryptedLength(OM_uint32* minor, AlgCtx* algCtx, AlgCipherIV* request);
OM_uint32 ZB2_INT_GetMaxInputLength(OM_uint32* minor, AlgCtx* algCtx, AlgCipherIV* request);
OM_uint32 ZB2_INT_ComputeHash(OM_uint32* minor, AlgCtx* algCtx, AlgDigest* request);
OM_uint32 ZB2_INT_ComputeHMAC(OM_uint32* minor, AlgCtx* algCtx, AlgDigest* request);
OM_uint32 ZB2_INT_VerifyHash(OM_uint32* minor, AlgCtx* algCtx, AlgDigest* request);
OM_uint32 ZB2_INT_VerifyHMAC(OM_uint32* minor, AlgCtx* algCtx, AlgDigest* request);

// ---------------------------------------------------------------------------------------
// The protection procedure of the ZB2, LDAP and JWT mechanisms' wrap, unwrap, get_mic and
// verify_mic operations, run on the mechanism's context fields.

struct ZbatProtection {
    uint32_t peerCapabilities;
    uint8_t ClientOrServer;  // this side
    bool fProtReady;
    bool jwtRules;  // QOPs 0-3 always, V3 headers and the new wrap always, no sequence check
    uint32_t fReplay;
    uint32_t fSequence;
    uint64_t* mySeqNum;
    uint64_t* peerSeqNum;
    ZbatSecCtxDescStruct* const* pZbatSecCtx;  // four slots by QOP number
};

// The mechanism's minor numbers (already mapped) for the procedure's own failures.
struct ZbatProtectionStatuses {
    zbat_status_mapper_f mapper;
    OM_uint32 notReady;     // FAILURE
    OM_uint32 noOutput;     // calling error 0x2000000
    OM_uint32 invalid;      // no input, bad QOP
    OM_uint32 emptyInput;   // wrap / get_mic of a message without bytes
    OM_uint32 badHeader;    // header or trailer not proper
    OM_uint32 success;
};

OM_uint32 zbat_protect_wrap(const ZbatProtectionStatuses& statuses, OM_uint32* minor, ZbatProtection& ctx,
                            int conf_req, OM_uint32 qop_req, const zbgss_buffer_desc* input, int* conf_state,
                            zbgss_buffer_desc* output);
OM_uint32 zbat_protect_unwrap(const ZbatProtectionStatuses& statuses, OM_uint32* minor, ZbatProtection& ctx,
                              const zbgss_buffer_desc* input, zbgss_buffer_desc* output, int* conf_state,
                              OM_uint32* qop_state);
OM_uint32 zbat_protect_get_mic(const ZbatProtectionStatuses& statuses, OM_uint32* minor, ZbatProtection& ctx,
                               OM_uint32 qop_req, const zbgss_buffer_desc* message, zbgss_buffer_desc* token);
OM_uint32 zbat_protect_verify_mic(const ZbatProtectionStatuses& statuses, OM_uint32* minor, ZbatProtection& ctx,
                                  const zbgss_buffer_desc* message, const zbgss_buffer_desc* token,
                                  OM_uint32* qop_state);
