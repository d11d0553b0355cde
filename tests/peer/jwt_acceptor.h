// A JWT acceptor for tests, independent of the library's coder and token code: its own small
// DER reader and writer for the ClientInfoToken, ServerInfoToken, EncryptedJwt and payload,
// and the Diffie-Hellman agreement and ASN.1 wrap tokens of the reference acceptor on OpenSSL.
// It checks the initiator's tokens field by field and hands over the bearer token it received;
// judging that token is the gateway's business (see jwt_tokens.h).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "mech/zb2/reference_peer.h"

namespace zbpeer {

struct JwtAcceptorOptions {
    std::vector<refpeer::Qop> qops = refpeer::standardQops();
    uint32_t capabilities = 0x15;  // the header's capabilities in token 2
    // Changes token 2's DER items before they are put together (tests of bad tokens).
    std::function<void(std::vector<uint8_t>& header, std::vector<uint8_t>& keyExchange,
                       std::vector<uint8_t>& qopParcel)> alter;
};

class JwtAcceptor {
public:
    using Bytes = std::vector<uint8_t>;
    explicit JwtAcceptor(JwtAcceptorOptions options);

    // ClientInfoToken -> ServerInfoToken; false when the client token is not as laid out.
    bool answer(const Bytes& clientInfo, Bytes& serverInfo);
    // EncryptedJwt: keys agreed, payload unwrapped; false when anything is out of place.
    bool takeEncryptedJwt(const Bytes& encryptedJwt);

    const std::string& bearerToken() const { return m_token; }
    const std::optional<std::string>& extraLogonData() const { return m_extra; }
    uint8_t requestFlags() const { return m_requestFlags; }

    Bytes wrap(const Bytes& message, bool conf, int qop) { return m_peer.wrap(message, conf, qop); }
    std::optional<Bytes> unwrap(const Bytes& token) { return m_peer.unwrap(token); }

private:
    JwtAcceptorOptions m_options;
    refpeer::Acceptor m_peer;
    std::string m_token;
    std::optional<std::string> m_extra;
    uint8_t m_requestFlags = 0;
};

// DER helpers of the test side (private class, implicit tags): exposed for golden-byte tests.
namespace jwtder {
using Bytes = std::vector<uint8_t>;
Bytes tlv(uint8_t tag, const Bytes& value);
Bytes integer(int64_t value);  // minimal two's complement
// The items of a constructed value, in order: (tag, contents). nullopt when malformed.
std::optional<std::vector<std::pair<uint8_t, Bytes>>> items(const Bytes& contents);
}  // namespace jwtder

}  // namespace zbpeer
