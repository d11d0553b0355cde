// The database's configuration record as the JSON text that zembrica_provide(config_response)
// answers: one member per field under the field's name ("M_uAMPCount"), in field order; lists
// as arrays, an empty list as null; the characters <, > and & inside texts as \u003c, \u003e
// and \u0026. Invalid UTF-8 in a text is replaced, not refused.
#pragma once

#include <string>

#include "zembricasql/wire/capabilities.h"

namespace zembrica {

std::string configResponseJSON(const config& cfg);

}  // namespace zembrica
