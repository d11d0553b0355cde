// The logon sequence: from parsed connection parameters to a logged-on session. It finds and
// connects a socket, runs the configuration exchange, and then, unless logmech is NONE, drives
// the security adapter's token exchange through the Assign and SSO messages and sends the
// Connect message with the credential, session options and client description. With logmech
// NONE the connection comes back connected and configured, not logged on. The start-up
// DATABASE command is the driver's (driver/driver.h), as it runs a request.
//
// On failure no connection is handed out: the socket is closed (nothing more is sent) and the
// security record, when one was made, is released. Log lines never show the password, the
// logon data or the credential text.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "zembricasql/errors/errors.h"
#include "zembricasql/params/params.h"

namespace zembrica {

class zembricaConnection;

// Runs the logon road on a fresh connection: the security library's version inquiry, host
// discovery, connecting, the configuration exchange and, unless logmech is NONE, the logon.
// On failure the socket is closed and the security record released before the error returns.
Error openSession(zembricaConnection& con);

// Gives up a session after a failure: closes the socket, marks it not logged on and releases
// the security record; a release failure is kept only when error is not yet set.
void abandonSession(zembricaConnection& con, Error& error);

// Releases the security record; a failure is kept in error only when error is not yet set.
void freeGssMemory(zembricaConnection& con, Error& error);

// One step of the adapter's token exchange: the gateway's token in (none on the first step),
// this side's next token out (possibly empty). A status other than complete or continue
// needed is the security error for "gss_call".
Result<std::vector<uint8_t>> doGssCall(zembricaConnection& con, std::optional<std::span<const uint8_t>> input);

// Reads the session number from the reply's header and the host id from its first parcel when
// that is the assign response (left at 0 when the parcel is too short to hold it).
void parseAssignResponse(zembricaConnection& con, std::span<const uint8_t> message);

// Walks the parcels of an Assign or SSO reply: a Failure parcel (and an Error parcel, when
// failOnError) is the database error; otherwise the token of the last single sign-on response
// parcel, or an error when there is none.
Result<std::vector<uint8_t>> ssoReplyToken(zembricaConnection& con, std::span<const uint8_t> reply, bool failOnError);

// The token of a single sign-on response parcel (from its header on); an error when the body
// is too short for its declared token.
Result<std::vector<uint8_t>> ssoResponseToken(const zembricaConnection& con, std::span<const uint8_t> parcel);

// The session runs in ANSI mode: tmode ANSI, or DEFAULT where the database defaults to ANSI.
bool isAnsiMode(const zembricaConnection& con);

// The parcels of the Connect message.
std::vector<uint8_t> composeSessionOptionsParcel(const zembricaConnection& con);
std::vector<uint8_t> composeConnectParcel(const zembricaConnection& con);
std::vector<uint8_t> composeClientDataParcel(const zembricaConnection& con);
std::vector<uint8_t> composeClientAttributesParcel(const zembricaConnection& con);

// The one-letter summary of how the session's traffic is protected.
char securityLetter(const zembricaConnection& con);

// The user or password as the adapter takes it: empty stays empty, anything else in double
// quotes with inner double quotes doubled.
std::string quoteForAdapter(std::string_view text);

}  // namespace zembrica
