// The security adapter's calls that the configuration exchange, the logon sequence and the
// close of a connection make: handing over the gateway's mechanism announcements, choosing the
// mechanism and acquiring the credential, stepping the initiator's token exchange, and
// releasing everything at close. Message protection is the separate MessageProtection
// interface of security_hooks.h.
//
// The driver reaches the adapter only through this interface, so the adapter installs its
// implementation once (installSecurityAdapter) and tests install doubles. Until something is
// installed, the default behaves like a security library without any mechanism: the version
// inquiry succeeds, mechanism announcements are accepted and change nothing, terminating an
// absent record succeeds, and every logon call answers the "Invalid parameter value" status.
//
// Every call returns 0 on success, a status of the security library, or one of the adapter's
// own codes (1200, 1201, 1206, 1215, 1216); minor statuses come back through `reason`. Calls
// take the address of the connection's security-record field, as the adapter creates and
// frees the record itself.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "zembricasql/security/security_hooks.h"

struct security_struct;

namespace zembrica {

// The security library's release numbers.
struct SecurityLibraryVersion {
    uint8_t MajorRelease = 0;
    uint8_t MinorRelease = 0;
    uint8_t MaintenanceRelease = 0;
    uint8_t EmergencyRelease = 0;
};

// An output buffer allocated by the adapter and handed back through do_gss_release_buffer.
using SecurityBuffer = ProtectionBuffer;

// Character-set code of logon names in UTF-8.
inline constexpr uint32_t kLogonNameCharsetUTF8 = 191;
// Width of one record of gss_get_available_mechs as the driver asks for it.
inline constexpr uint32_t kAvailableMechRecordWidth = 16;

// Major statuses of a token step.
inline constexpr uint32_t kGssComplete = 0;
inline constexpr uint32_t kGssContinueNeeded = 1;

class SecurityAdapter {
public:
    virtual ~SecurityAdapter() = default;

    // Configures the security library on the first call of the process, then reports its
    // version; a configuration note may come back in message (release it).
    virtual uint32_t do_gss_inquire_version_v2(uint32_t logMask, uint32_t& minor, SecurityLibraryVersion& version,
                                               SecurityBuffer& message) = 0;
    virtual uint32_t do_gss_release_buffer(uint32_t& minor, SecurityBuffer& buffer) = 0;

    // One mechanism announcement of the gateway (the whole parcel, header included); creates
    // the record when the field is empty.
    virtual uint32_t gss_append_common_mechs_list(security_struct** record, uint32_t logMask, uint32_t& reason,
                                                  std::span<const uint8_t> parcel) = 0;
    // One record of recordWidth bytes per mechanism this side and the gateway share.
    virtual uint32_t gss_get_available_mechs(security_struct** record, uint32_t logMask, uint32_t& reason,
                                             std::vector<uint8_t>& mechs, uint32_t recordWidth) = 0;
    // The mechanism the user named (8 blank-padded characters) and the logon data.
    virtual uint32_t gss_set_user_mech_info(security_struct** record, uint32_t logMask, uint32_t& reason,
                                            std::string_view mechName, std::string_view logonData) = 0;
    virtual uint32_t gss_set_mech_char_set(security_struct** record, uint32_t& reason, uint32_t charsetCode) = 0;
    virtual uint32_t gss_set_gtw_negomech_level(security_struct** record, uint32_t level) = 0;
    // Chooses the mechanism, builds the logon name from the quoted user and password and
    // acquires the credential and the target name for the host.
    virtual uint32_t gss_init(security_struct** record, uint32_t logMask, uint32_t& reason, std::string_view hostName,
                              std::string_view quotedUser, std::string_view quotedPassword) = 0;
    // Above 0 when the mechanism derives the database credential from the logon itself.
    virtual int32_t gss_gen_cred_from_logon(security_struct** record) = 0;
    // One initiator step: the gateway's token in (empty on the first step), the next token out.
    // kGssComplete, kGssContinueNeeded or a failure.
    virtual uint32_t gss_call(security_struct** record, uint32_t logMask, uint32_t& reason,
                              std::span<const uint8_t> input, SecurityBuffer& output) = 0;
    virtual uint32_t gss_get_actual_mech_name(security_struct** record, uint32_t logMask, uint32_t& reason,
                                              SecurityBuffer& name) = 0;
    // Releases the record and everything it holds, and empties the field.
    virtual uint32_t gss_term(security_struct** record, uint32_t logMask, uint32_t& reason) = 0;
};

// The implementation used from now on (nullptr restores the default). Thread-safe; a call
// already running keeps the implementation it began with.
void installSecurityAdapter(std::shared_ptr<SecurityAdapter> adapter);
std::shared_ptr<SecurityAdapter> securityAdapter();

}  // namespace zembrica
