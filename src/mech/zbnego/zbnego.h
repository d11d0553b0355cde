// The negotiating mechanism: runs every candidate mechanism at once through the candidates'
// own operation tables, packs their tokens into one negotiation token and lets the peer pick
// one; afterwards every protection and inquiry call goes to the picked candidate's context.
// A negotiation log (one record per event) is handed out as text in the user properties.
// Contexts and credentials are C++ objects behind the plain handles of the operation table;
// failures answer a major status with a ZBNEGO minor and leave the context to be deleted.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "zbgss/zbgss_types.h"

// Bytes that may hold a candidate's secret token or the logon name: zeroed when released.
class WipedBytes {
public:
    WipedBytes() = default;
    WipedBytes(const uint8_t* data, size_t length) : m_bytes(data, data + length) {}
    WipedBytes(const WipedBytes& other) = default;
    WipedBytes(WipedBytes&& other) noexcept : m_bytes(std::move(other.m_bytes)) { other.m_bytes.clear(); }
    WipedBytes& operator=(const WipedBytes& other) {
        if (this != &other) {
            wipe();
            m_bytes = other.m_bytes;
        }
        return *this;
    }
    WipedBytes& operator=(WipedBytes&& other) noexcept {
        if (this != &other) {
            wipe();
            m_bytes = std::move(other.m_bytes);
            other.m_bytes.clear();
        }
        return *this;
    }
    ~WipedBytes() { wipe(); }

    void assign(const void* data, size_t length) {
        wipe();
        const auto* p = static_cast<const uint8_t*>(data);
        if (p != nullptr) m_bytes.assign(p, p + length);
    }
    void wipe() {
        if (!m_bytes.empty()) zbgss_secure_zero(m_bytes.data(), m_bytes.size());
        m_bytes.clear();
    }
    bool empty() const { return m_bytes.empty(); }
    size_t size() const { return m_bytes.size(); }
    const uint8_t* data() const { return m_bytes.data(); }
    // A view for the coder; the bytes stay owned here.
    zbgss_buffer_desc view() const {
        return {m_bytes.size(), const_cast<uint8_t*>(m_bytes.data())};
    }

private:
    std::vector<uint8_t> m_bytes;
};

enum NegState_et : int32_t {
    NEG_STATE_INVALID = 0,
    NEG_STATE_COMPLETED = 1,
    NEG_STATE_INCOMPLETE = 2,
    NEG_STATE_REJECT = 3,
    NEG_STATE_REQUEST_MIC = 4,
    NEG_STATE_INVALID_LAST = 5,
};

enum NegMechState_et : int32_t {
    NEG_MECH_STATE_INVALID = 0,
    NEG_MECH_STATE_AVAILABLE = 1,
    NEG_MECH_STATE_SELECTED = 2,
    NEG_MECH_STATE_REJECTED = 3,
    NEG_MECH_STATE_INVALID_LAST = 4,
};

enum NegMechReason_et : int32_t {
    NEG_MECH_REASON_INVALID = 0,
    NEG_MECH_REASON_AVAILABLE = 1,
    NEG_MECH_REASON_GSSAPI_ERROR = 2,
    NEG_MECH_REASON_NOT_AVAIL_AT_CLIENT = 3,
    NEG_MECH_REASON_NOT_AVAIL_AT_SERVER = 4,
    NEG_MECH_REASON_DUE_TO_POLICY = 5,
    NEG_MECH_REASON_DUE_TO_RANK = 6,
    NEG_MECH_REASON_SSO_REQUIRED = 7,
    NEG_MECH_REASON_AUTH_ID_NOT_AVAIL = 8,
    NEG_MECH_REASON_AUTHORIZATION_REQUIRED = 9,
    NEG_MECH_REASON_INVALID_LAST = 10,
};

enum NegMechTokenType_et : int32_t {
    NEG_MECH_TOKENTYPE_INVALID = 0,
    NEG_MECH_TOKENTYPE_INIT = 1,
    NEG_MECH_TOKENTYPE_RESP = 2,
};

// One candidate. The identifier bytes are held by the entry itself (a copy of the configured
// identifier, or the bytes the peer sent for a mechanism unknown here).
struct NegMechEntry_t {
    uint32_t IsMechStateChanged = 0;
    std::vector<uint8_t> MechOid;
    int32_t MechState = NEG_MECH_STATE_INVALID;
    int32_t MechReason = NEG_MECH_REASON_INVALID;
    OM_uint32 GssMajorStatus = 0;
    OM_uint32 GssMinorStatus = 0;
    std::string GssMinorStatusText;
    WipedBytes InputToken;
    WipedBytes OutputToken;
    std::string SsoAuthenticationIdBuf;
    uint32_t IsMechInPeer = 0;
    uint32_t IsMechLocal = 0;
    int32_t MechIndex = -1;
    zbgss_cred_id_t pMechCredential = nullptr;
    zbgss_ctx_id_t pMechContext = nullptr;
    zbgss_OID pMechType = nullptr;
    OM_uint32 RetFlags = 0;
    OM_uint32 TimeRec = 0;
    zbgss_name_t pSrcName = nullptr;
    zbgss_cred_id_t pDelegatedCredHandle = nullptr;
    // The candidate's own copy of the target name: a mechanism may attach its own name object
    // to the name it is given, which only its own release can free.
    zbgss_name_t pTargetName = nullptr;
    uint32_t IsCtxEstablished = 0;
    int32_t AuthenticationSupported = 0;
    int32_t AuthorizationSupported = 0;
    int32_t MechanismRank = 0;
    int32_t SingleSignOn = 0;
};

struct NegMechList_desc {
    std::vector<NegMechEntry_t> entries;
};

struct NegLogRecord_t {
    std::vector<uint8_t> MechOid;  // empty: the record names no candidate
    int32_t MechState = 0;
    int32_t MechReason = 0;
    OM_uint32 GssMajorStatus = 0;
    OM_uint32 GssMinorStatus = 0;
    std::string GssMinorStatusText;
    int32_t MechIndex = -1;
    uint32_t IsCtxEstablished = 0;
    uint32_t IsInitiator = 0;
    uint32_t TokenNum = 0;
    uint32_t IsPolicyApplied = 0;
    int32_t NegState = 0;
    int32_t NegStateFromPeer = 0;
    std::string pszLogString;
    uint64_t ElapsedTime = 0;
};

struct NegLog_desc {
    uint32_t MaxCount = 0;  // room reserved, grown 16 records at a time
    std::vector<NegLogRecord_t> pRecords;
    uint64_t BaseTime = 0;
    uint64_t Dropped = 0;  // events past the cap, counted but not kept
};

struct NegContext_desc {
    uint32_t IsInitiator = 0;
    uint32_t TokenNum = 0;
    std::string AuthenticationIdBuf;
    uint32_t IsSso = 0;
    std::string UserNameBuf;
    std::string ProfileNameBuf;
    uint32_t IsPolicyApplied = 0;
    NegMechList_desc NegMechList;
    NegLog_desc NegLog;
    int32_t NegState = NEG_STATE_INCOMPLETE;
    int32_t NegStateFromPeer = NEG_STATE_INCOMPLETE;
    int32_t SelectedMechInfoIndex = -1;
    int32_t SelectedMechListIndex = -1;
    uint32_t UnknownPeerMechs = 0;  // entries the peer added, bounded
};

struct ZbnegoSecCtxDescStruct {
    zbgss_buffer_desc UserProperties{};
    NegContext_desc NegCtx;
};

struct ZbnegoCredDescStruct {
    zbgss_name_desc* pDesiredName = nullptr;  // its text is kept encrypted
    OM_uint32 TimeReq = 0;
    zbgss_OID_set pDesiredMechs = nullptr;
    int CredUsage = 0;
};

// ---------------------------------------------------------------------------------------
// Minor statuses: 0x23000000 + n for 1000 and 1001, 0xa3000000 + n for the warning 1027,
// 0xe3000000 + n for the errors.
OM_uint32 ZBNEGO_minor(OM_uint32 number);
const char* zbnegoerrtostr(OM_uint32 minor);
OM_uint32 ZBNEGO_INT_mapper_func(OM_uint32 internal);

namespace zbnego {
inline constexpr OM_uint32 S_SUCCESS = 1000;
inline constexpr OM_uint32 S_CONTINUE = 1001;
inline constexpr OM_uint32 E_NOT_IMPLEMENTED = 1010;
inline constexpr OM_uint32 E_INTERNAL = 1011;
inline constexpr OM_uint32 E_BAD_MECH = 1012;
inline constexpr OM_uint32 E_BAD_NAMETYPE = 1013;
inline constexpr OM_uint32 E_INVALID_INPUT = 1014;
inline constexpr OM_uint32 E_MEMORY_ACCESS = 1015;
inline constexpr OM_uint32 E_MALLOC = 1016;
inline constexpr OM_uint32 E_CALLOC = 1017;
inline constexpr OM_uint32 E_NULL_BUFFER = 1018;
inline constexpr OM_uint32 E_NO_CRED = 1020;
inline constexpr OM_uint32 E_BAD_USAGE = 1021;
inline constexpr OM_uint32 E_NO_NAME = 1022;
inline constexpr OM_uint32 E_BAD_CONTEXT = 1023;
inline constexpr OM_uint32 E_BAD_NEG_CONTEXT = 1024;
inline constexpr OM_uint32 E_NOT_READY = 1025;
inline constexpr OM_uint32 E_NULL_TOKEN = 1026;
inline constexpr OM_uint32 W_NOT_ZBNEGO_STATUS = 1027;
inline constexpr OM_uint32 E_NO_MECHS = 1030;
inline constexpr OM_uint32 E_LIST_INIT = 1031;
inline constexpr OM_uint32 E_LIST_EMPTY = 1032;
inline constexpr OM_uint32 E_NO_LOG = 1034;
inline constexpr OM_uint32 E_TOKEN_TYPE = 1035;
inline constexpr OM_uint32 E_INIT_NOT_FIRST = 1036;
inline constexpr OM_uint32 E_BAD_STATE = 1037;
inline constexpr OM_uint32 E_BAD_REASON = 1038;
inline constexpr OM_uint32 E_BAD_NEGSTATE = 1039;
inline constexpr OM_uint32 E_NEGSTATE_UNSUPPORTED = 1040;
inline constexpr OM_uint32 E_NONE_SELECTED = 1041;
inline constexpr OM_uint32 E_SELECTED_OID = 1042;
inline constexpr OM_uint32 E_SELECTED_NOT_FOUND = 1043;
inline constexpr OM_uint32 E_UNAVAILABLE_MECH = 1044;
inline constexpr OM_uint32 E_NOTHING_TO_ENCODE = 1050;
inline constexpr OM_uint32 E_NEGMECH_DECODE = 1051;
inline constexpr OM_uint32 E_NO_AUTHID = 1052;
inline constexpr OM_uint32 E_INIT_DECODE = 1053;
inline constexpr OM_uint32 E_RESP_DECODE = 1054;
inline constexpr OM_uint32 E_UNKNOWN_PROPERTY = 1066;

// Records the log keeps; later events are counted only.
inline constexpr size_t LOG_RECORD_CAP = 1024;
// Mechanisms unknown here that one token, and one context in all, may add to the list.
inline constexpr uint32_t UNKNOWN_MECHS_PER_TOKEN = 4;
inline constexpr uint32_t UNKNOWN_MECHS_PER_CONTEXT = 16;
// The longest log text whose record length (text + 7, rounded up to 4) fits 16 bits.
inline constexpr size_t LOG_TEXT_LIMIT = 65525;
inline constexpr const char* LOG_CUT_MARKER = "\n[ZBNEGOLOG cut]\n";
}  // namespace zbnego

// ---------------------------------------------------------------------------------------
// Process-wide state written once by ZBNEGO_configure.
extern zbgss_OID pZbnegoMechOid;
extern int ZbnegoMechIndex;
extern zbgss_OID_set pZbnegoMechOidSet;
extern NegMechList_desc ZbnegoMechList;

// Builds the negotiable list from the configuration (ordered by capability and rank).
OM_uint32 ZBNEGO_INT_InitNegMechList(OM_uint32* minor, NegMechList_desc* list);
// The three passes that order the candidates.
void ZBNEGO_INT_SortNegMechList(std::vector<NegMechEntry_t>& entries);

// The credential's name with its text in the clear (a new name; the caller releases it).
OM_uint32 ZBNEGO_INT_ClearName(OM_uint32* minor, const ZbnegoCredDescStruct* cred, zbgss_name_desc** name);

// Log.
void ZBNEGO_INT_InitNegLog(NegLog_desc* log);
void ZBNEGO_INT_NegLogEntry(NegContext_desc* ctx, const NegMechEntry_t* entry, const char* text);
// The whole log text: the banner and one block per record, cut to LOG_TEXT_LIMIT bytes.
std::string ZBNEGO_INT_GetNegLog(const NegContext_desc& ctx);
std::string ZBNEGO_INT_oid_to_string(const std::vector<uint8_t>& oid);
uint64_t ZBNEGO_INT_NowMs();

// State change of a candidate (refuses states and reasons out of range).
OM_uint32 ZBNEGO_INT_NegMechStateChange(OM_uint32* minor, NegMechEntry_t* entry, int32_t state, int32_t reason,
                                        OM_uint32 major_status, OM_uint32 minor_status, const std::string* text);

// Tokens.
OM_uint32 ZBNEGO_INT_ConstructOutputToken(OM_uint32* minor, int32_t type, NegContext_desc* ctx,
                                          zbgss_buffer_t output);
OM_uint32 ZBNEGO_INT_ProcessInputToken(OM_uint32* minor, int32_t type, NegContext_desc* ctx,
                                       const zbgss_buffer_desc* input);

// The user-property build over the selected candidate's records (also fed by the fuzzer).
OM_uint32 ZBNEGO_INT_BuildUserProperties(OM_uint32* minor, const zbgss_buffer_desc* candidate, uint8_t policy,
                                         const std::string& log_text, zbgss_buffer_desc* output);

extern "C" {
extern const zbgss_ftn_table_struct ZBNEGO_vector;
}

OM_uint32 ZBNEGO_acquire_cred(OM_uint32* minor, zbgss_name_t desired_name, OM_uint32 time_req,
                              zbgss_OID_set desired_mechs, int cred_usage, zbgss_cred_id_t* cred,
                              zbgss_OID_set* actual_mechs, OM_uint32* time_rec);
OM_uint32 ZBNEGO_release_cred(OM_uint32* minor, zbgss_cred_id_t* cred);
OM_uint32 ZBNEGO_inquire_cred(OM_uint32* minor, zbgss_cred_id_t cred, zbgss_name_t* name, OM_uint32* lifetime,
                              int* cred_usage, zbgss_OID_set* mechanisms);
OM_uint32 ZBNEGO_init_sec_context(OM_uint32* minor, zbgss_cred_id_t cred, zbgss_ctx_id_t* context,
                                  zbgss_name_t target_name, zbgss_OID mech, OM_uint32 req_flags, OM_uint32 time_req,
                                  zbgss_channel_bindings_t bindings, zbgss_buffer_t input_token,
                                  zbgss_OID* actual_mech, zbgss_buffer_t output_token, OM_uint32* ret_flags,
                                  OM_uint32* time_rec);
OM_uint32 ZBNEGO_accept_sec_context(OM_uint32* minor, zbgss_ctx_id_t* context, zbgss_cred_id_t acceptor_cred,
                                    zbgss_buffer_t input_token, zbgss_channel_bindings_t bindings,
                                    zbgss_name_t* src_name, zbgss_OID* mech, zbgss_buffer_t output_token,
                                    OM_uint32* ret_flags, OM_uint32* time_rec, zbgss_cred_id_t* delegated_cred);
OM_uint32 ZBNEGO_delete_sec_context(OM_uint32* minor, zbgss_ctx_id_t* context, zbgss_buffer_t output_token);
OM_uint32 ZBNEGO_inquire_context(OM_uint32* minor, zbgss_ctx_id_t context, zbgss_name_t* src_name,
                                 zbgss_name_t* targ_name, OM_uint32* lifetime, zbgss_OID* mech,
                                 OM_uint32* ctx_flags, int* locally_initiated, int* open);
OM_uint32 ZBNEGO_wrap_size_limit(OM_uint32* minor, zbgss_ctx_id_t context, int conf_req, OM_uint32 qop_req,
                                 OM_uint32 req_output_size, OM_uint32* max_input_size);
OM_uint32 ZBNEGO_wrap(OM_uint32* minor, zbgss_ctx_id_t context, int conf_req, OM_uint32 qop_req,
                      zbgss_buffer_t input, int* conf_state, zbgss_buffer_t output);
OM_uint32 ZBNEGO_unwrap(OM_uint32* minor, zbgss_ctx_id_t context, zbgss_buffer_t input, zbgss_buffer_t output,
                        int* conf_state, OM_uint32* qop_state);
OM_uint32 ZBNEGO_get_mic(OM_uint32* minor, zbgss_ctx_id_t context, OM_uint32 qop_req, zbgss_buffer_t message,
                         zbgss_buffer_t token);
OM_uint32 ZBNEGO_verify_mic(OM_uint32* minor, zbgss_ctx_id_t context, zbgss_buffer_t message,
                            zbgss_buffer_t token, OM_uint32* qop_state);
OM_uint32 ZBNEGO_inquire_names_for_mech(OM_uint32* minor, zbgss_OID mech, zbgss_OID_set* name_types);
OM_uint32 ZBNEGO_indicate_mechs(OM_uint32* minor, zbgss_OID_set* mechs);
OM_uint32 ZBNEGO_display_status(OM_uint32* minor, OM_uint32 status_value, int status_type, zbgss_OID mech,
                                OM_uint32* message_context, zbgss_buffer_t status_string);
OM_uint32 ZBNEGO_configure(OM_uint32* minor, int mode, zbgss_buffer_t path, zbgss_buffer_t configuration_info);
OM_uint32 ZBNEGO_inquire_properties_for_user(OM_uint32* minor, zbgss_ctx_id_t context,
                                             zbgss_buffer_t properties);
OM_uint32 ZBNEGO_qop_string_to_int(OM_uint32* minor, zbgss_OID mech, zbgss_buffer_t text, OM_uint32* qop);
OM_uint32 ZBNEGO_qop_int_to_string(OM_uint32* minor, zbgss_OID mech, OM_uint32 qop, zbgss_buffer_t text);
