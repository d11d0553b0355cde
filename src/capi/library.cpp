// Load-time set-up of libzembricasql.so: the driver registers itself under "zembrica" with the
// SQL-driver framework before any exported function can be called. The request code's rows
// factory is the default behind newZembricaRows, so nothing else needs installing.
#include "zembricasql/driver/driver.h"

namespace {

struct LoadTimeRegistration {
    LoadTimeRegistration() { zembrica::registerZembricaDriver(); }
};

const LoadTimeRegistration g_loadTimeRegistration;

}  // namespace
