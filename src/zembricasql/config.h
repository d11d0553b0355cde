// The database's and the gateway's capabilities and limits, filled field by field by the
// configuration exchange. Empty until that exchange is built; a new connection starts with
// a default (empty) record of each.
#pragma once

namespace zembrica {

struct config {};

struct gtwConfig {};

}  // namespace zembrica
