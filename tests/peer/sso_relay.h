// The Assign and SSO replies of a mechanism's test gateway. Each reads the initiator's token
// from the request's SSO parcel, hands it to the mechanism's acceptor step and relays the
// acceptor's answer in an SSO response parcel; an Assign reply carries the Assign response
// (host id, session number) before it. A step that refuses is answered with a Failure parcel
// of the code given for its request kind and the step's text.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "peer/session_scripts.h"
#include "peer/test_gateway.h"

namespace zbpeer {

// An acceptor step's outcome: the token to relay, or a refusal text (empty when accepted).
struct SsoStepAnswer {
    Bytes token;
    std::string refusal;
};
// One acceptor step for the token of the request on the connection.
using SsoStep = std::function<SsoStepAnswer(int connection, const Bytes& token)>;

struct SsoRelay {
    SsoStep assignStep;
    SsoStep ssoStep;
    uint16_t assignRefusalCode = 8018;
    uint16_t ssoRefusalCode = 8017;
    uint32_t sessionNumber = 0;  // of the Assign response message
    uint16_t hostId = 0;
};

// A relay with the session's Assign response fields and the default refusal codes; the caller
// sets the steps.
SsoRelay sessionRelay(const SessionScriptOptions& session);

// Installs the Assign and SSO scripts of the relay.
void installSsoRelay(TestGateway& gateway, SsoRelay relay);

// The initiator's token of an Assign or SSO request; empty when the request carries none or
// its SSO parcel is malformed.
Bytes initiatorToken(const ReceivedMessage& request);
// An SSO response parcel carrying the token.
Bytes ssoResponse(const Bytes& token);

}  // namespace zbpeer
