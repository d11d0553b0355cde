// The driver's adapter to the security-services library: plain functions over one record per
// connection (security_struct). It learns the mechanisms the gateway offers from its AuthMech
// parcels, chooses the logon mechanism, composes the logon name, acquires the credential and
// the target name, steps the initiator's token exchange, protects and unprotects messages,
// and releases everything at close. It configures the library once per process.
//
// Every call answers 0, a major status of the library, or one of the ZEMBSSO_* codes; minor
// statuses travel through the reason (or minor) out-argument. The adapter takes no lock: the
// driver serialises the calls that touch process-wide state, and one connection makes the
// calls on its own record. Texts that held a password are zeroed before they are freed, and
// the adapter's log lines never show a password or the logon data.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "zbgss/zbgss_types.h"

// The properties of one mechanism that steer the logon (from its property records).
struct mech_properties_desc {
    uint32_t DefaultMechanism;
    uint32_t DefaultNegotiatingMechanism;
    uint32_t desired_services;  // request flags: 1 delegation ... 64 anonymity
    uint32_t desired_cred_time;
    uint32_t desired_ctx_time;
    uint32_t generate_cred_from_logon;
    uint32_t negotiation_supported;
};

inline constexpr size_t ZEMBSSO_MECH_NAME_LENGTH = 8;

// One record per connection; zero-filled at creation, freed by gss_term. The OID pointers of
// the default mechanisms point into local_mechs or common_mechs (or at the library's own
// OIDs for actual_mech) and are never freed by themselves.
struct security_struct {
    char eye_catcher[8];  // "ZEMBSSO"
    zbgss_ctx_id_t context_hdl;
    zbgss_cred_id_t cred_hdl;
    zbgss_name_t target_name;
    zbgss_channel_bindings_t input_bindings;  // always none
    zbgss_OID_set local_mechs;
    zbgss_OID_set common_mechs;
    zbgss_OID server_default_mech;
    zbgss_OID server_default_negomech;
    zbgss_OID client_default_mech;
    zbgss_OID client_default_negomech;
    zbgss_OID userlgn_mech;
    zbgss_OID desired_mech;
    zbgss_OID actual_mech;
    zbgss_OID desired_char_set;
    uint32_t desired_services_mask;
    uint32_t actual_services;
    uint32_t actual_ctx_time;
    uint32_t actual_cred_time;
    uint32_t min_stat;
    uint32_t io_buffers_local;
    uint32_t using_cache;
    uint32_t gtw_negomech_level;
    uint32_t max_token_size;
    mech_properties_desc mech_properties;
    char userlgn_mech_name[ZEMBSSO_MECH_NAME_LENGTH];  // blank-padded, no terminator
    char server_default_mech_name[ZEMBSSO_MECH_NAME_LENGTH];
    char server_default_negomech_name[ZEMBSSO_MECH_NAME_LENGTH];
    zbgss_buffer_desc userlgn_data;  // private copy of the logon data
    zbgss_buffer_desc zembsso_status;
    zbgss_buffer_desc wallet_username;
    zbgss_buffer_desc wallet_password;
    zbgss_buffer_desc wallet_userlgn_data;
    zbgss_buffer_desc wallet_error_desc;
    zbgss_buffer_desc wallet_zbpid;
};

namespace zembsso {

// The adapter's own result codes, beside the library's major statuses.
inline constexpr OM_uint32 ZEMBSSO_MEM_FAIL = 1200;
inline constexpr OM_uint32 ZEMBSSO_BADPARM_FAIL = 1201;
inline constexpr OM_uint32 ZEMBSSO_SECPKGMATCH_FAIL = 1206;
inline constexpr OM_uint32 ZEMBSSO_MECHUNAVAILABLE = 1215;
inline constexpr OM_uint32 ZEMBSSO_CHARSETNOTSUPP = 1216;

// Character-set codes of gss_set_mech_char_set.
inline constexpr uint32_t ZEMBSSO_CHARSET_8BIT = 0;
inline constexpr uint32_t ZEMBSSO_CHARSET_UTF16 = 190;
inline constexpr uint32_t ZEMBSSO_CHARSET_UTF8 = 191;

// Logon data this long or longer is refused.
inline constexpr size_t ZEMBSSO_MAX_LOGON_DATA = 65536;

// 1 once the library has been configured by this process; never goes back to 0.
extern std::atomic<int> g_isZBGSSInitialized;

// Configures the library as a client on the first successful call of the process, then
// inquires its version. A configuration note goes to message (release it with
// do_gss_release_buffer) or is dropped when message is null.
OM_uint32 do_gss_inquire_version_v2(uint32_t logMask, OM_uint32* minor, zbgss_version_desc* version,
                                    zbgss_buffer_t message);
OM_uint32 do_gss_release_buffer(OM_uint32* minor, zbgss_buffer_t buffer);

// One AuthMech parcel of the configuration response (header included). Creates the record
// when *record is empty. A parcel of another flavor, or for a mechanism this side lacks,
// changes nothing and answers 0; a parcel whose lengths disagree with its size answers
// ZBGSS_S_DEFECTIVE_TOKEN and changes nothing.
OM_uint32 gss_append_common_mechs_list(security_struct** record, uint32_t logMask, OM_uint32* reason,
                                       std::span<const uint8_t> parcel);

// One record of `width` bytes per usable mechanism: the name blank-padded to 8, 'D' or blank
// for the default mechanism, 'Y' or 'N' for credentials generated from the logon, zeros.
// *mechs is allocated with malloc (free it with gss_free).
OM_uint32 gss_get_available_mechs(security_struct** record, uint32_t logMask, OM_uint32* reason, uint8_t** mechs,
                                  uint32_t* length, uint32_t width);

// The mechanism the user named (8 blank-padded characters, or null) and the logon data.
OM_uint32 gss_set_user_mech_info(security_struct** record, uint32_t logMask, OM_uint32* reason, const char* mechName,
                                 const char* logonData, size_t logonDataLength);
OM_uint32 gss_set_mech_char_set(security_struct** record, OM_uint32* reason, uint32_t charsetCode);
OM_uint32 gss_set_gtw_negomech_level(security_struct** record, uint32_t level);
OM_uint32 gss_set_desired_services(security_struct** record, uint32_t logMask, OM_uint32* reason, uint32_t mask);

// Chooses the mechanism, composes the logon name, acquires the credential and imports the
// target name for hostName. maxTokenSize and packageList are not written.
OM_uint32 gss_init(security_struct** record, uint32_t logMask, OM_uint32* reason, uint32_t* maxTokenSize,
                   char** packageList, std::string_view hostName, std::string_view user, std::string_view password,
                   std::string_view domain);
int32_t gss_gen_cred_from_logon(security_struct** record);

// One initiator step: 0 complete, 1 continue needed (send output and call again with the
// gateway's answer), anything else a failure. Release output with do_gss_release_buffer.
OM_uint32 gss_call(security_struct** record, uint32_t logMask, OM_uint32* reason, zbgss_buffer_t input,
                   zbgss_buffer_t output);
OM_uint32 gss_get_actual_mech_name(security_struct** record, uint32_t logMask, OM_uint32* reason,
                                   zbgss_buffer_t name);
OM_uint32 gss_get_negomech_support(security_struct** record, uint32_t logMask, OM_uint32* minor, int* supported);

OM_uint32 zembsso_gss_wrap(security_struct** record, OM_uint32* minor, int confReq, OM_uint32 qop,
                           zbgss_buffer_t input, int* confState, zbgss_buffer_t output);
OM_uint32 zembsso_gss_unwrap(security_struct** record, OM_uint32* minor, zbgss_buffer_t input, zbgss_buffer_t output,
                             int* confState, OM_uint32* qopState);

// Releases everything the record holds and the record itself, and empties *record.
OM_uint32 gss_term(security_struct** record, uint32_t logMask, OM_uint32* reason);
void gss_free(void* memory);

// ---------------------------------------------------------------------------------------
// Helpers.

// Creates the record when *record is empty; with withSets 1 also fills local_mechs and an
// empty common_mechs.
OM_uint32 security_struct_init(uint32_t logMask, OM_uint32* minor, security_struct** record, int withSets);
// Releases the per-logon state (credential, target name, context); without the reconnect
// flag also the user's mechanism, logon data and character set.
OM_uint32 security_struct_clean(security_struct** record, int reconnect);
// The member of set whose configured name equals the name's characters before the first
// blank (at most 8), ignoring case; none for a name that starts with a blank.
OM_uint32 get_oid_from_set_by_mechname(OM_uint32* minor, zbgss_OID_set set, const char* name, zbgss_OID* oid);
zbgss_OID get_oid_from_set_by_mechoid(zbgss_OID_set set, const zbgss_OID_desc* oid);
// Whether the mechanism accepts names of that type.
OM_uint32 test_name_for_mech(OM_uint32* minor, zbgss_OID mech, zbgss_OID nameType, int* present);
// Fills props from the mechanism's property records (zeros for what is absent).
OM_uint32 get_mech_properties(OM_uint32* minor, zbgss_OID mech, mech_properties_desc* props);

}  // namespace zembsso
