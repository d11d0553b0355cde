// The readers of the configuration exchange's two capability parcels: the database's
// configuration response into `config`, the gateway's configuration parcel into `gtwConfig`
// (both declared in wire/capabilities.h). The parsers read only inside the parcel they are
// given and refuse a response whose declared lengths run past it.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "zembricasql/errors/errors.h"
#include "zembricasql/wire/capabilities.h"

namespace zembrica {

class zembricaConnection;

// The configuration response parcel's body (the bytes after its header). A body too short for
// its fixed part, its counted lists or a feature's fixed fields, or a feature longer than
// what is left, gives the driver error "The Zembrica Database sent a malformed Config Response
// parcel". The connection serves for logging and error texts.
Result<config> parseConfigResponse(const zembricaConnection& con, std::span<const uint8_t> body);

// The gateway configuration parcel from its header on. Lengths are checked as above ("The
// Zembrica Database sent a malformed Gateway Config parcel").
Result<gtwConfig> parseGtwConfig(const zembricaConnection& con, std::span<const uint8_t> parcel);

}  // namespace zembrica
