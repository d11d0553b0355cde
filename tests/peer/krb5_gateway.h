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
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "peer/session_scripts.h"
#include "peer/test_gateway.h"
#include "peer/zbnego_gateway.h"

// The system library's handle types (gss_cred_id_t and gss_ctx_id_t point to these), so that
// this header need not include its headers.
struct gss_cred_id_struct;
struct gss_ctx_id_struct;

namespace zbpeer {

// The DER contents of the Kerberos V5 mechanism identifier, 1.2.840.113554.1.2.2.
extern const Bytes kKrb5Oid;

// A gateway that answers without the service key, so it cannot read the AP-REQ or make an
// AP-REP: in place of the gateway's first reply it sends the confirmation, a made-up AP-REP,
// or the header with capability 2 and no AP-REP at all; a logon-data message that follows is
// confirmed unread.
enum class Krb5Impostor { None, ConfirmationForApRep, MadeUpApRep, CapabilityWithoutApRep };

struct Krb5GatewayOptions {
    std::string keytab;  // the service key table
    Krb5Impostor impostor = Krb5Impostor::None;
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

// One acceptor context in the Kerberos form the driver's KRB5 mechanism speaks: the first
// token (16-byte header and AP-REQ) answered with the AP-REP behind the gateway's header, the
// logon-data message unwrapped and answered with the confirmation, and message protection.
// Used per connection by Krb5Gateway, and as a candidate inside a negotiation.
class Krb5Acceptor {
public:
    explicit Krb5Acceptor(const Krb5GatewayOptions& options);
    ~Krb5Acceptor();
    Krb5Acceptor(const Krb5Acceptor&) = delete;
    Krb5Acceptor& operator=(const Krb5Acceptor&) = delete;

    // The reply to the client's first token, or nothing when refused (the reason in entry).
    Bytes accept(std::span<const uint8_t> token, Krb5Seen& entry);
    // The confirmation for the client's logon-data message, or nothing when it is not right.
    Bytes logonData(std::span<const uint8_t> token, Krb5Seen& entry);
    // The clear bytes of a client wrap token (header, system token, padding when asked for).
    std::optional<Bytes> unwrap(std::span<const uint8_t> token, int* conf, bool* zeroPadding);
    // A wrap token of the gateway in the same form; empty on failure.
    Bytes wrap(const Bytes& clear);

private:
    bool padded() const;

    Krb5GatewayOptions m_options;
    ::gss_cred_id_struct* m_cred = nullptr;
    ::gss_ctx_id_struct* m_context = nullptr;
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

// KRB5 as a candidate of the negotiation gateway (ZbnegoPlay::SelectCandidate with kKrb5Oid):
// the first token is accepted, then the logon-data message confirmed when the options'
// capabilities take one; the candidate is established after the last of them. What it saw
// goes into seen (its requests without their kind).
std::unique_ptr<ZbnegoCandidate> makeKrb5Candidate(const Krb5GatewayOptions& options,
                                                   std::shared_ptr<Krb5Seen> seen);

// The system library's own text for a minor status of its Kerberos mechanism.
std::string krb5SystemStatusText(uint32_t minor);

}  // namespace zbpeer
