// Gateway scripts that answer the driver's ZBNEGO logon with their own small DER codec for
// the negotiation tokens (NegTokenInit, NegTokenResp, NegMech: private tags 0xE0+n for
// sequences, 0xC0+n for items), never the security library's coder. Inside the tokens, LDAP
// runs against the independent LDAP acceptor of this folder and ZB2 against the security
// library's own ZB2 acceptor (its operation table, reached by name); the script decides which
// candidate it selects, or plays a man in the middle that steers the choice. Protected
// requests are unwrapped with the selected acceptor and replies protected with it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "peer/session_scripts.h"
#include "peer/test_gateway.h"

namespace zbpeer {

// DER contents of ZBNEGO's identifier, 1.3.6.1.4.1.32473.2.4.302.1.3.
extern const Bytes kZbnegoOid;

// One NegMech as this codec reads and writes it.
struct NegMechItem {
    Bytes oid;
    int32_t state = 0;
    std::optional<int32_t> reason;
    Bytes token;
};

struct NegToken {
    bool init = false;  // NegTokenInit (sequence 0) or NegTokenResp (sequence 1)
    std::vector<NegMechItem> mechs;
    int32_t state = 0;
    std::string authcid;            // init item 2
    std::optional<int32_t> sso;     // init item 3
    Bytes selected;                 // resp item 2
    std::optional<int32_t> policy;  // resp item 3
};

std::optional<NegToken> parseNegToken(const Bytes& der);
Bytes encodeNegToken(const NegToken& token);

enum class ZbnegoPlay {
    SelectLdap,       // reject ZB2 at once, run LDAP to its end and select it
    SelectZb2,        // reject LDAP at once, run ZB2 to its end and select it
    PolicyFlagOnly,   // reject LDAP, set the policy flag, never select: the driver picks ZB2
    SelectRejected,   // reject LDAP, then name LDAP as the selected candidate
    SelectCandidate,  // reject LDAP and ZB2 at once, run the options' candidate and select it
};

// A candidate whose acceptor lives outside this library (KRB5 on the system's Kerberos
// library, tests/peer/krb5_gateway.h); one per connection.
class ZbnegoCandidate {
public:
    virtual ~ZbnegoCandidate() = default;
    // The reply to the client's candidate token, or nullopt when it is refused.
    virtual std::optional<Bytes> step(const Bytes& token) = 0;
    // The acceptor's context is complete, so the candidate can be selected.
    virtual bool established() const = 0;
    virtual std::optional<Bytes> unwrap(const Bytes& token) = 0;
    virtual Bytes wrap(const Bytes& clear) = 0;
};

struct ZbnegoGatewayOptions {
    ZbnegoPlay play = ZbnegoPlay::SelectLdap;
    std::string user = "alice";
    std::string password = "s3cret";
    SessionScriptOptions session;
    // The candidate of SelectCandidate: its identifier (also announced as a mechanism of the
    // gateway) and what makes one for a connection.
    Bytes candidateOid;
    std::function<std::unique_ptr<ZbnegoCandidate>()> candidate;
};

class ZbnegoGateway {
public:
    ZbnegoGateway(TestGateway& gateway, ZbnegoGatewayOptions options);
    ~ZbnegoGateway();
    ZbnegoGateway(const ZbnegoGateway&) = delete;
    ZbnegoGateway& operator=(const ZbnegoGateway&) = delete;

    // The driver's NegTokenInit as received (trailer removed), and how many protected
    // requests were unwrapped.
    Bytes firstToken() const;
    int unwrappedRequests() const;
    std::string logonData() const;

    struct State;

private:
    std::shared_ptr<State> m_state;
};

}  // namespace zbpeer
