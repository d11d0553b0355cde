// Fixed texts of the minor statuses of the security library's core and loader. The texts
// are constant and shared; callers never change or free them.
#pragma once

#include "zbgss/zbgss_status.h"

// The text of a core minor status (component 1), or "?" for a value without one.
const char* zbgsserrtostr(OM_uint32 minor_status);

// The text of a loader minor status (component 0), or "?" for a value without one.
const char* loadzbgsserrtostr(OM_uint32 minor_status);
