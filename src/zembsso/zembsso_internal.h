// Helpers shared by the adapter's source files.
#pragma once

#include <string>

#include "zembsso/zembsso.h"
#include "zembsso/zembsso_log.h"

namespace zembsso {

// The configured name of a mechanism; empty when the library does not know it.
std::string configuredMechName(const zbgss_OID_desc* mech);

// Whether mech is a member of set (false for none).
bool isMember(const zbgss_OID_desc* mech, zbgss_OID_set set);

// Writes "> enter NAME" now and "< leave NAME maj_stat=N (0xN)" when it goes, with the status
// it was pointed at; both only with the TRACE bit.
class CallTrace {
public:
    CallTrace(uint32_t mask, const char* name, const OM_uint32& status,
              zembrica::CallerLocation where = zembrica::CallerLocation::here());
    ~CallTrace();
    CallTrace(const CallTrace&) = delete;
    CallTrace& operator=(const CallTrace&) = delete;

private:
    uint32_t m_mask;
    const char* m_name;
    const OM_uint32& m_status;
    zembrica::CallerLocation m_where;
};

// Zeroes and frees a buffer the adapter allocated, and empties it.
void wipeBuffer(zbgss_buffer_desc& buffer);

}  // namespace zembsso
