// An LDAP acceptor for tests, independent of the library's token code: the Diffie-Hellman
// agreement and the message protection come from the reference acceptor on OpenSSL (the
// LDAP tokens 1 to 3 carry the same group, keys and wrap tokens as ZB2's), and this file
// reads and writes LDAP's own token layouts: token 2 with the LDAP capabilities, token 3 in
// its single and two-message forms, token 4's inner token and token 5's user properties.
// It reads the logon data the way a gateway would, in both forms a driver sends: the items
// "authcid=... password=..." and the direct sign-on "user@@password [logdata]".
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "mech/zb2/reference_peer.h"

namespace zbpeer {

struct LdapAcceptorOptions {
    uint32_t capabilities = 0x1D;  // token 2's capabilities
    std::vector<refpeer::Qop> qops = refpeer::standardQops();
    size_t groupBytes = 256;
    // The user properties token 5 carries (records already in big-endian form).
    std::vector<uint8_t> userProperties;
};

struct LdapLogon {
    std::string user;
    std::string password;
};

// The user and password of a logon data text, or nullopt when it names neither form.
std::optional<LdapLogon> parseLdapLogonData(const std::string& text);

class LdapAcceptor {
public:
    using Bytes = std::vector<uint8_t>;
    explicit LdapAcceptor(LdapAcceptorOptions options);

    // Token 1 -> token 2; false when token 1 is not the LDAP offer.
    bool answer(const Bytes& token1, Bytes& token2);
    // Token 3 -> token 5 (single form, logon data taken) or an empty acknowledgement token
    // (two-message form). False when the layout or a key is wrong.
    bool takeKeys(const Bytes& token3, Bytes& reply);
    // Token 4 -> token 5. False when the inner token is not as laid out.
    bool takeLogonData(const Bytes& token4, Bytes& token5);

    // The logon data as received (empty before it arrives).
    const std::string& logonData() const { return m_logonData; }
    // Token 5: a header and the user properties.
    Bytes userPropertiesToken() const;

    Bytes wrap(const Bytes& message, bool conf, int qop) { return m_peer.wrap(message, conf, qop); }
    std::optional<Bytes> unwrap(const Bytes& token) { return m_peer.unwrap(token); }

private:
    bool keyed() const { return (m_options.capabilities & 0x01) != 0; }
    LdapAcceptorOptions m_options;
    refpeer::Acceptor m_peer;
    std::string m_logonData;
};

}  // namespace zbpeer
