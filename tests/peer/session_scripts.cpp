/*
 * Builds the gateway's byte-level replies for a session's logon. Big-endian writers fill parcel
 * bodies, configResponseBody lays out the database configuration and its optional features, and
 * failureParcel, successParcel and replyTo wrap bodies into parcels and response messages.
 * installSessionScripts copies its options once and registers one script per message kind, and
 * each script reads those options on every request. appendIdentityProviderFeature is used by the
 * Config script. A later setScript call for the same kind, such as installSsoRelay's, replaces the
 * script set here.
 */
#include "peer/session_scripts.h"

#include <memory>

#include "peer/sso_relay.h"

namespace zbpeer {

namespace {

// Writes two bytes, high byte first: 0x1234 gives 0x12 then 0x34.
void put16(Bytes& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v));
}

// Writes four bytes, most significant first: 1 gives 00 00 00 01.
void put32(Bytes& out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(v >> shift));
}

// Writes text at a fixed width: shorter text is padded with blanks and longer text is cut at the
// width, so "UTF8" at width 30 gives four letters and 26 blanks.
void putText(Bytes& out, const std::string& text, size_t width) {
  for (size_t i = 0; i < width; ++i) out.push_back(i < text.size() ? static_cast<uint8_t>(text[i]) : ' ');
}

void append(Bytes& out, const Bytes& more) { out.insert(out.end(), more.begin(), more.end()); }

}  // namespace

// Each feature after the fixed part is a 16-bit id, a 16-bit length that does not count those four
// bytes, then its data; features 7 and 12 appear only when their options are non-zero.
Bytes configResponseBody(const SessionScriptOptions& options) {
  Bytes body;
  put32(body, 1);  // first session number
  put32(body, 1);  // first request number
  put16(body, 120);
  put16(body, 1);  // one virtual processor
  put16(body, 16383);
  body.push_back(1);
  body.push_back(0);
  // Writes the AMP count, then one 16-bit number per AMP counting up from 0: three AMPs give 00 03
  // 00 00 00 01 00 02.
  put16(body, options.ampCount);
  for (uint16_t i = 0; i < options.ampCount; ++i) put16(body, i);
  body.push_back(127);  // default character set
  body.push_back(0);
  put16(body, 1);       // one character set
  body.push_back(127);
  body.push_back(0);
  putText(body, "UTF8", 30);
  body.push_back('N');  // no in-doubt sessions
  body.push_back(1);    // extension area follows
  // Feature 1: default transaction semantics.
  put16(body, 1);
  // Feature 1's length: the single semantics byte that follows.
  put16(body, 1);
  body.push_back(static_cast<uint8_t>(options.transactionSemantics));
  // Feature 11: the three flags every such feature has, then up to the client-attributes flag.
  Bytes f11 = {1, 1, 1, 0, 0, 0, 1, 1};  // ..., reserved, APH response, SIP response
  // Grows the eight bytes to 18 with zeros, so indexes 11 and 15 fall in the zero-filled tail; the
  // length written below is 18.
  f11.resize(3 + 15, 0);
  f11[3 + 8] = options.sipRequestSupport ? 1 : 0;
  f11[3 + 12] = options.clientAttributesSupport;  // after 12 optional bytes (reserved counted)
  put16(body, 11);
  put16(body, static_cast<uint16_t>(f11.size()));
  append(body, f11);
  // Feature 7: row size, segment limits, row and large-object maxima, then the thirty limits of
  // which the first two are the request and response sizes, the 11th the using-data size and the
  // 27th the bytes of a row.
  if (options.maxRequestSize != 0 || options.maxResponseSize != 0 || options.maxAvailableBytesInResponseRow != 0 ||
      options.maxUsingDataSize != 0) {
    // The fixed fields take 2 + 2 + 16 bytes, and the 30 four-byte limits add 120, so the
    // feature's length is 140.
    Bytes f7 = {'M', 0};
    put16(f7, 0);
    put32(f7, 0);
    put32(f7, 0);
    put32(f7, 0);
    put32(f7, 0);
    for (int i = 0; i < 30; ++i) {
      const uint32_t value = i == 0 ? options.maxRequestSize
                             : i == 1 ? options.maxResponseSize
                             : i == 10 ? options.maxUsingDataSize
                             : i == 26 ? options.maxAvailableBytesInResponseRow
                                       : 0;
      put32(f7, value);
    }
    put16(body, 7);
    put16(body, static_cast<uint16_t>(f7.size()));
    append(body, f7);
  }
  // Feature 12: the load-identity flag, then the no-spool export level.
  if (options.burstExportNoSpoolSupport != 0) {
    put16(body, 12);
    put16(body, 2);
    body.push_back(0);
    body.push_back(options.burstExportNoSpoolSupport);
  }
  // Feature 13: the two version texts.
  put16(body, 13);
  // 62 is the 30-byte and 32-byte texts together; the database version is cut or blank-padded to
  // 32.
  put16(body, 62);
  putText(body, "17.20.03.09", 30);
  putText(body, options.databaseVersion, 32);
  return body;
}

// The body is two 16-bit fields (1 and 0), the code, the text's length in 16 bits, then the text
// with no terminator.
Bytes failureParcel(uint16_t code, const std::string& text, uint16_t flavor) {
  Bytes body;
  put16(body, 1);
  put16(body, 0);
  put16(body, code);
  put16(body, static_cast<uint16_t>(text.size()));
  body.insert(body.end(), text.begin(), text.end());
  return buildParcel(flavor, body);
}

Bytes successParcel(uint32_t activityCount) {
  Bytes body;
  put16(body, 1);
  put32(body, activityCount);
  put16(body, 0);
  put16(body, 0);
  put16(body, 0);
  put16(body, 0);
  return buildParcel(kFlavorSuccess, body);
}

Bytes replyTo(const ReceivedMessage& request, const Bytes& parcels, uint32_t sessionNumber) {
  MessageHeader header;
  header.messageClass = kClassResponse;
  header.kind = request.header.kind;
  // A zero session number keeps the request's own. The kind and request number are always copied
  // from the request.
  header.sessionNumber = sessionNumber != 0 ? sessionNumber : request.header.sessionNumber;
  header.requestNumber = request.header.requestNumber;
  return buildMessage(header, parcels);
}

void installSessionScripts(TestGateway& gateway, SessionScriptOptions options) {
  // The options are moved into one const object that every script holds through a shared pointer,
  // so the scripts outlive this call and all read the same values.
  auto shared = std::make_shared<const SessionScriptOptions>(std::move(options));

  gateway.setScript(kConfig, Script{[shared](const ReceivedMessage& request) {
    Bytes parcels = buildParcel(kFlavorConfigResp, configResponseBody(*shared));
    // The gateway configuration parcel is a 32-bit 1, then features whose length counts their own
    // four-byte id and length: feature 12 with one byte says 5, and feature 16 with two bytes says
    // 6.
    if (shared->sendGatewayConfig) {
      Bytes gtw;
      put32(gtw, 1);
      put16(gtw, 12);  // negotiating-mechanism level
      put16(gtw, 5);
      gtw.push_back(shared->negoMech);
      appendIdentityProviderFeature(gtw, *shared);
      if (shared->tlsPorts) {
        put16(gtw, 16);
        put16(gtw, 6);
        gtw.push_back(shared->tlsPorts->first);
        gtw.push_back(shared->tlsPorts->second);
      }
      append(parcels, buildParcel(kFlavorGtwConfig, gtw));
    }
    // Sends one announcement parcel per OID: four zero bytes, the OID's length in 32 bits, then
    // the OID. An empty list sends none.
    for (const Bytes& oid : shared->authMechOids) {
      Bytes mech;
      put32(mech, 0);
      put32(mech, static_cast<uint32_t>(oid.size()));
      append(mech, oid);
      append(parcels, buildParcel(kFlavorAuthMech, mech));
    }
    return replyTo(request, parcels);
  }});

  gateway.setScript(kAssign, Script{[shared](const ReceivedMessage& request) {
    if (shared->refuseAssign) return replyTo(request, failureParcel(8017, "The UserId, Password or Account is invalid."));
    // A zeroed 94-byte Assign response with the host id big-endian in its last two bytes. The SSO
    // parcel after it carries the first gateway token, or an empty token when the list is empty.
    Bytes assign(94, 0);
    assign[92] = static_cast<uint8_t>(shared->hostId >> 8);
    assign[93] = static_cast<uint8_t>(shared->hostId);
    Bytes parcels = buildParcel(kFlavorAssignRsp, assign);
    append(parcels, ssoResponse(shared->gatewayTokens.empty() ? Bytes{} : shared->gatewayTokens.front()));
    return replyTo(request, parcels, shared->sessionNumber);
  }});

  // The SSO messages of one connection answer with the later tokens in turn (the trip number
  // in the request picks the token: trip 2 the second, trip 4 the third, ...).
  gateway.setScript(kSso, Script{[shared](const ReceivedMessage& request) {
    if (shared->refuseSso) return replyTo(request, failureParcel(8018, "Single sign-on refused."));
    auto parcels = splitParcels(request.body());
    size_t index = 1;
    // A trip byte of 0 or 1 gives index 0, the Assign's token again. A request with no readable
    // first parcel of at least two bytes keeps index 1, and an index past the list answers with an
    // empty token.
    if (parcels && !parcels->empty() && parcels->front().data.size() >= 2) index = parcels->front().data[1] / 2;
    const Bytes token = index < shared->gatewayTokens.size() ? shared->gatewayTokens[index] : Bytes{};
    return replyTo(request, ssoResponse(token));
  }});

  gateway.setScript(kConnect, Script{[shared](const ReceivedMessage& request) {
    if (shared->refuseConnect) return replyTo(request, failureParcel(3032, "Connect refused."));
    return replyTo(request, successParcel());
  }});

  gateway.setScript(kLogoff, Script{[shared](const ReceivedMessage& request) {
    if (shared->refuseLogoff) return replyTo(request, failureParcel(2631, "Logoff refused."));
    return replyTo(request, successParcel());
  }});

  // Start has no option: each request of that kind gets a success with activity count 0.
  gateway.setScript(kStart, Script{[](const ReceivedMessage& request) { return replyTo(request, successParcel()); }});
}

void appendIdentityProviderFeature(Bytes& gtw, const SessionScriptOptions& options) {
  // With no provider named, nothing is appended.
  if (!options.identityProvider) return;
  const auto& [clientId, url] = *options.identityProvider;
  put16(gtw, 15);
  // The length counts the four-byte id and length too: clientId "abc" and a 10-byte URL give 4 + 2
  // + 3 + 2 + 10 = 21.
  put16(gtw, static_cast<uint16_t>(4 + 2 + clientId.size() + 2 + url.size()));
  put16(gtw, static_cast<uint16_t>(clientId.size()));
  gtw.insert(gtw.end(), clientId.begin(), clientId.end());
  put16(gtw, static_cast<uint16_t>(url.size()));
  gtw.insert(gtw.end(), url.begin(), url.end());
}

}  // namespace zbpeer
