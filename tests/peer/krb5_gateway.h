// Gateway scripts that run a Kerberos acceptor of the system's GSS-API library against the
// driver's KRB5 logon: the configuration response announces KRB5, the Assign reply carries
// the acceptor's reply (AP-REP) behind a 16-byte Kerberos-form header written by this file's
// own code, the SSO with the client's logon-data message is unwrapped and answered with the
// confirmation, and protected requests are unwrapped and their replies protected in the
// Kerberos form. The acceptor credential comes from the keytab named in the options
// (gss_acquire_cred_from), never from the process environment.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "peer/session_scripts.h"
#include "peer/test_gateway.h"

namespace zbpeer {

// The DER contents of the Kerberos V5 mechanism identifier, 1.2.840.113554.1.2.2.
extern const Bytes kKrb5Oid;

struct Krb5GatewayOptions {
    std::string keytab;  // the service key table
    // The header flag of the gateway's first reply: bit 0 set means no 8 zero bytes after
    // wrap tokens (in both directions).
    uint8_t serverFlag = 0x01;
    uint32_t capabilities = 2;  // 2: the gateway takes the logon-data message
    std::optional<std::pair<uint8_t, uint8_t>> securityPolicy;
    SessionScriptOptions session;
};

// What the gateway saw of one connection's logon and requests.
struct Krb5Seen {
    bool accepted = false;          // the AP-REQ was accepted
    std::string acceptError;        // the acceptor's status text otherwise
    std::string initiator;          // the client principal
    bool delegated = false;         // a delegated credential arrived
    bool mutual = false;            // the context has mutual authentication
    std::optional<Bytes> logonData; // the clear logon data of the logon-data message
    struct Request {
        uint8_t kind = 0;
        bool wasProtected = false;
        bool unwrapped = false;
        int confidentiality = 0;
        bool zeroPadding = false;  // the token ended with 8 zero bytes outside the wrap token
    };
    std::vector<Request> requests;
};

class Krb5Gateway {
public:
    Krb5Gateway(TestGateway& gateway, Krb5GatewayOptions options);
    ~Krb5Gateway();
    Krb5Gateway(const Krb5Gateway&) = delete;
    Krb5Gateway& operator=(const Krb5Gateway&) = delete;

    // One entry per connection that sent an Assign, in order.
    std::vector<Krb5Seen> seen() const;

    struct State;

private:
    std::shared_ptr<State> m_state;
};

// The system library's own text for a minor status of its Kerberos mechanism.
std::string krb5SystemStatusText(uint32_t minor);

}  // namespace zbpeer
