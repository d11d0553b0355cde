// Puts the adapter behind the driver's security interfaces (the logon calls of
// security_adapter.h and the message protection of security_hooks.h). The shipped library
// links this component whole, so a static registration installs it at load time; tests may
// call installZembssoAdapter() themselves, which is harmless when repeated.
#pragma once

namespace zembrica {

void installZembssoAdapter();

}  // namespace zembrica
