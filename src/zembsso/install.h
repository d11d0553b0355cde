// Puts the adapter behind the driver's security interfaces (the logon calls of
// security_adapter.h and the message protection of security_hooks.h). Whatever links this
// component gets a static registration that installs it at load time (the component's link
// options keep that object file in every link); tests may also call installZembssoAdapter(),
// which is harmless when repeated.
#pragma once

namespace zembrica {

void installZembssoAdapter();

}  // namespace zembrica
