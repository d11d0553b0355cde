// The configuration exchange: the first message exchange on a database socket. The driver
// announces its fixed client configuration and learns the database's capabilities (`config`),
// the gateway's (`gtwConfig`) and the logon mechanisms the gateway offers, each of which goes
// to the security adapter. Runs on a candidate socket during connecting (sslmode ALLOW and
// PREFER) and again on the chosen socket during logon.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "zembricasql/errors/errors.h"

namespace zembrica {

class zembricaConnection;
class Socket;

// The client-configuration parcel, header included (54 bytes).
std::vector<uint8_t> makeClientConfigParcel();

// One exchange on the socket. On success the connection's `config` is the new one, its
// `gtwConfig` too when the gateway sent one, and the adapter has seen every mechanism
// announcement. A transport error comes back unchanged; a response that does not start with
// the configuration response parcel gives "The Zembrica Database did not provide the expected
// Config Response parcel"; the adapter refusing an announcement gives its security error.
Error configMessageHandshake(zembricaConnection& con, const std::shared_ptr<Socket>& socket);

// The reading half of the exchange: takes the whole response message and records what it
// tells, as configMessageHandshake describes.
Error processConfigResponse(zembricaConnection& con, std::span<const uint8_t> message);

}  // namespace zembrica
