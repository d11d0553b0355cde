/*
 * Answers Assign and SSO requests through acceptor steps the caller supplies. The token pulled
 * from the request goes, with the request's connection number, to the step for that request kind,
 * and the step's token comes back inside an SSO response parcel. Installing the relay replaces
 * whatever Assign and SSO scripts the gateway held.
 */
#include "peer/sso_relay.h"

#include <memory>

namespace zbpeer {

namespace {

constexpr uint16_t kFlavorSsoReq = 132;

}  // namespace

Bytes initiatorToken(const ReceivedMessage& request) {
    auto parcels = splitParcels(request.body());
    if (!parcels) return {};
    for (const Parcel& parcel : *parcels) {
        if (parcel.flavor != kFlavorSsoReq || parcel.data.size() < 4) continue;
        // Bytes 2 and 3 hold the token's length, high byte first: 00 00 00 03 aa bb cc gives aa bb
        // cc. Only the first SSO request parcel of at least four bytes counts, and a length that
        // runs past it gives an empty token without searching later parcels.
        const size_t length = static_cast<size_t>(parcel.data[2]) << 8 | parcel.data[3];
        if (4 + length > parcel.data.size()) return {};
        return Bytes(parcel.data.begin() + 4, parcel.data.begin() + 4 + static_cast<std::ptrdiff_t>(length));
    }
    return {};
}

Bytes ssoResponse(const Bytes& token) {
    // Four zero bytes, the token's length in 16 bits, then the token.
    Bytes body(4, 0);
    body.push_back(static_cast<uint8_t>(token.size() >> 8));
    body.push_back(static_cast<uint8_t>(token.size()));
    body.insert(body.end(), token.begin(), token.end());
    return buildParcel(kFlavorSsoResp, body);
}

SsoRelay sessionRelay(const SessionScriptOptions& session) {
    SsoRelay relay;
    relay.sessionNumber = session.sessionNumber;
    relay.hostId = session.hostId;
    return relay;
}

void installSsoRelay(TestGateway& gateway, SsoRelay relay) {
    auto shared = std::make_shared<const SsoRelay>(std::move(relay));

    gateway.setScript(kAssign, Script{[shared](const ReceivedMessage& request) {
        // The connection index lets a step keep one exchange per connection. A non-empty refusal
        // is answered with a Failure parcel, and any token the step also returned is not sent.
        const SsoStepAnswer answer = shared->assignStep(request.connectionIndex, initiatorToken(request));
        if (!answer.refusal.empty()) return replyTo(request, failureParcel(shared->assignRefusalCode, answer.refusal));
        Bytes assign(94, 0);
        assign[92] = static_cast<uint8_t>(shared->hostId >> 8);
        assign[93] = static_cast<uint8_t>(shared->hostId);
        Bytes parcels = buildParcel(kFlavorAssignRsp, assign);
        const Bytes sso = ssoResponse(answer.token);
        parcels.insert(parcels.end(), sso.begin(), sso.end());
        return replyTo(request, parcels, shared->sessionNumber);
    }});

    gateway.setScript(kSso, Script{[shared](const ReceivedMessage& request) {
        const SsoStepAnswer answer = shared->ssoStep(request.connectionIndex, initiatorToken(request));
        if (!answer.refusal.empty()) return replyTo(request, failureParcel(shared->ssoRefusalCode, answer.refusal));
        return replyTo(request, ssoResponse(answer.token));
    }});
}

}  // namespace zbpeer
