// Gateway scripts that run the ZB2 acceptor of the security library against the driver: the
// configuration response announces the mechanisms, the Assign and SSO replies carry the
// acceptor's tokens from zbgss_accept_sec_context, protected requests are unwrapped with the
// acceptor's context (and rejected when that fails), the Connect's credential is checked
// against the expected user and password, and replies to protected requests are protected.
// One acceptor context per gateway connection; the test process must have configured the
// security library with the ZB2 mechanism linked in.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "peer/session_scripts.h"
#include "peer/test_gateway.h"

namespace zbpeer {

// The DER contents of ZB2's identifier, 1.3.6.1.4.1.32473.1.1.1.9.
extern const Bytes kZb2Oid;

struct Zb2GatewayOptions {
    std::string user = "alice";
    std::string password = "correct horse";
    // Announcements: the OIDs in order; the first is marked as the gateway's default.
    std::vector<Bytes> mechOids{kZb2Oid};
    bool markFirstAsDefault = true;
    // Sent with the Connect reply: (security required, confidentiality required).
    std::optional<std::pair<uint8_t, uint8_t>> securityPolicy;
    SessionScriptOptions session;  // configuration-response facts
    // Start and Continue requests: the reply message to the clear request (built as for an
    // unprotected session; its parcels are protected like every reply). Unset: a Success
    // parcel for a Start, Continue echoed.
    std::function<Bytes(const ReceivedMessage& clearRequest)> requests;
};

// What the gateway saw of one request.
struct Zb2Seen {
    uint8_t kind = 0;
    bool wasProtected = false;
    bool unwrapped = false;  // the protection token was accepted
    int confidentiality = 0;
};

class Zb2Gateway {
public:
    Zb2Gateway(TestGateway& gateway, Zb2GatewayOptions options);
    ~Zb2Gateway();
    Zb2Gateway(const Zb2Gateway&) = delete;
    Zb2Gateway& operator=(const Zb2Gateway&) = delete;

    std::vector<Zb2Seen> seen() const;
    // The last protected request as it arrived (for replaying or tampering).
    std::optional<ReceivedMessage> lastProtected() const;
    // Wraps bytes with the acceptor context of the newest connection, as a reply would be.
    Bytes protectReply(const Bytes& clearMessage);

    struct State;

private:
    std::shared_ptr<State> m_state;
};

}  // namespace zbpeer
