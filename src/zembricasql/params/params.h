// Connection parameters: the JSON object a host passes to open a session, decoded into
// ConParams over built-in defaults, with unknown keys and badly typed values refused.
// ParseConParams returns the record or an error whose text is the message alone (no source
// tag); the record is not changed after parsing.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "zembricasql/errors/errors.h"

namespace zembrica {

// Levels of the sslmode parameter, in rising order of what TLS use demands.
inline constexpr int SSLMODE_DISABLE = 1;
inline constexpr int SSLMODE_ALLOW = 2;
inline constexpr int SSLMODE_PREFER = 3;
inline constexpr int SSLMODE_REQUIRE = 4;
inline constexpr int SSLMODE_VERIFY_CA = 5;
inline constexpr int SSLMODE_VERIFY_FULL = 6;

struct ConParams {
    // One member per JSON key; the comment names the key. Numbers and booleans arrive as
    // JSON strings ("1025", "true").
    std::string M_sAccount;                      // account
    std::string M_sBrowser;                      // browser
    uint32_t M_uBrowserTimeout = 180;            // browser_timeout, seconds
    std::string M_sClientExtra;                  // client_extra
    std::string M_sClientKind;                   // client_kind
    std::string M_sClientOsName;                 // client_osname
    std::string M_sClientStack;                  // client_stack
    std::string M_sClientVmName;                 // client_vmname
    bool M_bColumnName = false;                  // column_name
    uint32_t M_uLCCIntervalMs = 1000;            // concurrent_interval, milliseconds
    uint32_t M_uLCCLimit = 3;                    // concurrent_limit
    uint32_t M_uConnectFailureTTL = 0;           // connect_failure_ttl, seconds
    uint16_t M_uConnectFunction = 0;             // connect_function
    uint32_t M_uConnectTimeoutMs = 10000;        // connect_timeout, milliseconds
    bool M_bCop = true;                          // cop
    bool M_bCopLast = false;                     // coplast
    std::string M_sDatabase;                     // database
    uint32_t M_uDbsPort = 1025;                  // dbs_port
    bool M_bEncryptData = false;                 // encryptdata
    bool M_bFakeResultSets = false;              // fake_result_sets
    std::string M_sFieldQuote = "\"";            // field_quote
    std::string M_sFieldSeparator = ",";         // field_sep
    std::string M_sHostName;                     // host
    uint32_t M_uHTTPSPort = 443;                 // https_port
    bool M_bImmediate = true;                    // immediate
    bool M_bLOBSupport = true;                   // lob_support
    uint64_t M_uLog = 0;                         // log (bit mask: 1 TRACE, 2 DEBUG, 4 DUMP, 8 TIMING)
    std::string M_sLogData;                      // logdata (secret)
    std::string M_sLogMech = "ZB2";              // logmech
    uint32_t M_uLogonSequenceNumber = 0;         // logon_sequence_number
    uint32_t M_uMaxMessageBodySize = 2097000;    // max_message_body, bytes
    std::string M_sOIDCScope = "openid";         // oidc_scope
    std::string M_sOIDCToken = "access_token";   // oidc_token
    std::string M_sPartition = "KRV/SQL";        // partition
    std::string M_sPassword;                     // password (secret)
    bool M_bPOSIXlt = false;                     // posixlt
    bool M_bSIPSupport = true;                   // sip_support
    std::string M_sSSLCAFile;                    // sslca
    std::string M_sSSLCAPath;                    // sslcapath
    std::string M_sSSLCipher;                    // sslcipher
    std::string M_sSSLMode = "PREFER";           // sslmode
    std::string M_sSSLProtocol = "TLSv1.2";      // sslprotocol
    std::string M_sTMode = "DEFAULT";            // tmode
    std::string M_sUserName;                     // user
    bool M_bZembricaValues = false;              // zembrica_values

    // Derived by ParseConParams from sslmode, sslcipher and sslprotocol. The initial values
    // match the defaults above so that a default-constructed record is consistent.
    int m_nSSLModeLevel = SSLMODE_PREFER;        // SSLMODE_DISABLE .. SSLMODE_VERIFY_FULL
    std::vector<uint16_t> m_auTLSCiphers;        // empty (the TLS client's default list) or one suite
    uint16_t m_uTLSVersion = 0x0303;             // lowest TLS version offered (0x0301 .. 0x0304)

    ConParams() = default;
    ConParams(const ConParams&) = default;
    ConParams(ConParams&&) noexcept = default;
    ConParams& operator=(const ConParams&) = default;
    ConParams& operator=(ConParams&&) noexcept = default;
    // Overwrites the password and the logon data before their memory is released.
    ~ConParams();

    bool hasTraceLog() const { return (M_uLog & 1) != 0; }
    bool hasDebugLog() const { return (M_uLog & 2) != 0; }
    bool hasDumpLog() const { return (M_uLog & 4) != 0; }
    bool hasTimingLog() const { return (M_uLog & 8) != 0; }

    // The parameters that a further session of the same user (browser sign-on's side
    // session, the bulk managers' extra sessions) inherits, as key -> text in the form that
    // ParseConParams accepts back. Holds the password and logon data: never log the map.
    std::map<std::string, std::string> getDelegatedConParams() const;

    // Every member with its name, for log lines; the password and the logon data (which may
    // carry a token) show as "********" when set.
    std::string String() const;
};

// Decodes the connection-parameter JSON object. On error the text is one of the fixed
// messages (with the JSON reader's complaint as cause for a malformed object).
Result<ConParams> ParseConParams(std::string_view sJSON);

// True when a log line must never show the value of the JSON key: the password, the logon
// data, and any key that names no parameter (a misspelt "passwrd" still holds a secret), keys
// matched as ParseConParams matches them (exactly, else regardless of case).
bool isSecretParamKey(std::string_view key);

// True when the text may serve as CSV quote or field separator: exactly one valid
// character other than a lone carriage return or line feed.
bool validFieldDelimiter(std::string_view sText);

}  // namespace zembrica

template <>
struct fmt::formatter<zembrica::ConParams> : fmt::formatter<std::string_view> {
    template <class FormatContext>
    auto format(const zembrica::ConParams& params, FormatContext& ctx) const {
        return fmt::formatter<std::string_view>::format(params.String(), ctx);
    }
};
