// Gateway scripts that log the driver on with LDAP or JWT against the independent acceptors
// of this folder (their own token code on OpenSSL, not the security library's): the
// configuration response announces the mechanism, the Assign and SSO replies carry the
// acceptor's tokens, the logon data or bearer token is judged as a gateway would (user and
// password; RS256 signature, expiry, issuer and audience), protected requests are unwrapped
// (and refused when that fails) and replies to protected requests are protected.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "peer/jwt_tokens.h"
#include "peer/ldap_acceptor.h"
#include "peer/session_scripts.h"
#include "peer/test_gateway.h"

namespace zbpeer {

// DER contents of the two mechanisms' identifiers.
extern const Bytes kLdapOid;  // 1.3.6.1.4.1.32473.1.1.20
extern const Bytes kJwtOid;   // 1.3.6.1.4.1.32473.2.4.302.1.4

enum class LogonMech { Ldap, Jwt };

struct LdapJwtGatewayOptions {
    LogonMech mech = LogonMech::Ldap;
    // LDAP: the acceptor's capabilities and the directory's one user.
    uint32_t ldapCapabilities = 0x1D;
    std::string user = "alice";
    std::string password = "correct horse";
    // JWT: what the gateway requires of a bearer token.
    JwtCheck jwtCheck;
    std::optional<std::pair<uint8_t, uint8_t>> securityPolicy;
    SessionScriptOptions session;
};

struct LogonSeen {
    uint8_t kind = 0;
    bool wasProtected = false;
    bool unwrapped = false;
};

class LdapJwtGateway {
public:
    LdapJwtGateway(TestGateway& gateway, LdapJwtGatewayOptions options);
    ~LdapJwtGateway();
    LdapJwtGateway(const LdapJwtGateway&) = delete;
    LdapJwtGateway& operator=(const LdapJwtGateway&) = delete;

    std::vector<LogonSeen> seen() const;
    // What the acceptor received: the logon data (LDAP) or the bearer token (JWT).
    std::string received() const;
    // Wraps a clear reply with the acceptor of the newest connection, as a reply would be.
    Bytes protectReply(const Bytes& clearMessage);

    struct State;

private:
    std::shared_ptr<State> m_state;
};

}  // namespace zbpeer
