// Scripted gateway replies for the session's logon road: the configuration response (database
// and gateway capabilities, mechanism announcements), the Assign and SSO replies of a token
// exchange, and success replies to Connect, Logoff and requests. Built with the gateway's own
// codec, so the driver's framing is checked rather than mirrored.
#pragma once

#include "peer/test_gateway.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace zbpeer {

// Flavors the scripts write.
constexpr uint16_t kFlavorSuccess = 8;
constexpr uint16_t kFlavorFailure = 9;
constexpr uint16_t kFlavorConfigResp = 43;
constexpr uint16_t kFlavorError = 49;
constexpr uint16_t kFlavorAssignRsp = 101;
constexpr uint16_t kFlavorSsoResp = 134;
constexpr uint16_t kFlavorGtwConfig = 165;
constexpr uint16_t kFlavorAuthMech = 167;

struct SessionScriptOptions {
  uint32_t sessionNumber = 4242;
  uint16_t hostId = 77;
  // The database's default transaction semantics ('A' ANSI, 'Z' the database's own mode).
  char transactionSemantics = 'Z';
  // Client-attributes parcel support of the database (0, 1 or 2 and above).
  uint8_t clientAttributesSupport = 2;
  std::string databaseVersion = "17.20.03.09";
  // Gateway configuration: none, or the TLS facts (legacy port allowed, HTTPS port allowed).
  bool sendGatewayConfig = true;
  std::optional<std::pair<uint8_t, uint8_t>> tlsPorts;
  uint8_t negoMech = 0;
  // The identity provider for browser sign-on: the client identifier and the provider's URL.
  std::optional<std::pair<std::string, std::string>> identityProvider;
  // One mechanism announcement per entry (DER contents of the mechanism's identifier).
  std::vector<Bytes> authMechOids;
  // The tokens the gateway answers the Assign and then each SSO message with.
  std::vector<Bytes> gatewayTokens{Bytes{0xA1, 0xA2}};
  // Request and response size limits of the database (feature 7; not sent while all are 0).
  uint32_t maxRequestSize = 0;
  uint32_t maxResponseSize = 0;
  uint32_t maxAvailableBytesInResponseRow = 0;
  // The largest USING data a request may carry (sent with the limits above).
  uint32_t maxUsingDataSize = 0;
  // The database's AMP count and whether it takes StatementInfo parcels in requests.
  uint16_t ampCount = 1;
  bool sipRequestSupport = false;
  // Whether the database accepts bulk exports without spool (feature 12).
  uint8_t burstExportNoSpoolSupport = 0;
  // Failure parcels instead of the normal replies.
  bool refuseAssign = false;
  bool refuseSso = false;
  bool refuseConnect = false;
  bool refuseLogoff = false;
};

// The body of a configuration response parcel (flavor 43) with the given features after the
// fixed part: one virtual processor, one AMP, one character set.
Bytes configResponseBody(const SessionScriptOptions& options);
// A Failure parcel with the code and text.
Bytes failureParcel(uint16_t code, const std::string& text, uint16_t flavor = kFlavorFailure);
// A Success parcel of one statement with the activity count.
Bytes successParcel(uint32_t activityCount = 0);
// A response message to the request carrying the parcels.
Bytes replyTo(const ReceivedMessage& request, const Bytes& parcels, uint32_t sessionNumber = 0);

// Installs replies for Config, Assign, SSO, Connect, Logoff and Start.
void installSessionScripts(TestGateway& gateway, SessionScriptOptions options = {});

// Appends the identity-provider feature of the gateway configuration parcel when the options
// name a provider.
void appendIdentityProviderFeature(Bytes& gatewayConfig, const SessionScriptOptions& options);

}  // namespace zbpeer
