// A fake mechanism plugged into the security library in place of every mechanism of the
// embedded configuration (ZB2, ldap, KRB5, ZBNEGO, JWT), so that the adapter runs against the
// real library core. It records the logon name and name type it was given, counts the
// credentials and contexts alive, and answers the token steps and message protection from a
// small script. The library is configured once for the whole test program, through the
// adapter's own version inquiry.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "zbgss/zbgss_types.h"

namespace zembsso_test {

struct FakeScript {
    // Name types the mechanisms accept; KRB5 also takes host-based service names.
    bool acceptUtf8 = true;
    // Init steps: the first answers CONTINUE_NEEDED with the token "step1"; the next answers
    // finalMajor (COMPLETE by default) with an empty token.
    OM_uint32 finalMajor = 0;
    OM_uint32 finalMinor = 0;
};

struct FakeRecord {
    std::string lastNameText;  // the logon name as the credential received it
    const zbgss_OID_desc* lastNameType = nullptr;
    bool lastNameGiven = false;
    std::string lastTargetText;
    std::string lastInitMech;  // configured name of the mechanism of the last init step
    std::vector<std::string> initInputs;
    int liveCredentials = 0;
    int liveContexts = 0;
};

FakeScript& script();
FakeRecord& recorded();
void resetFake();

// Registers the fake tables and configures the library (once per process).
void configureOnce();

// The library's OID of a configured mechanism name, and the DER contents of it.
zbgss_OID mechOid(const char* name);
std::vector<uint8_t> mechOidBytes(const char* name);

// An AuthMech parcel for a mechanism, with the gateway-default property records asked for.
std::vector<uint8_t> authMechParcel(const std::vector<uint8_t>& oid, bool gatewayDefault = false,
                                    bool gatewayDefaultNego = false);

}  // namespace zembsso_test
