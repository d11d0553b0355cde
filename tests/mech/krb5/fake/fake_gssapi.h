// A stand-in for the system's Kerberos GSS-API library, built as a shared library and loaded
// by the KRB5 mechanism through ZBGSS_KRB5_KRB5LIB. It speaks a toy protocol that shows what
// the mechanism hands it: the first context token is "AP-REQ:" and the target principal, the
// reply "AP-REP" completes the context, wrap tokens are 'W', the confidentiality byte and the
// message with every byte XOR 0x5A, MIC tokens 'M' and a 4-byte sum. The test steers it and
// reads what it saw through fake_gss_state().
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "mech/krb5/krb5.h"

struct FakeGssState {
    // Steering.
    bool noCredential = false;        // acquire_cred answers NO_CRED with kFakeNoCredMinor
    OM_uint32 completeFlags = 2 | 16 | 32;  // ret_flags when the context completes
    std::string initiator = "alice@EXAMPLE.TEST";
    // What it saw.
    std::vector<std::string> importedNames;
    std::string credentialName;  // the desired name of the last acquire_cred ("" for none)
    OM_uint32 lastRequestFlags = 0;
    std::string lastTarget;
    int liveContexts = 0;
    int liveNames = 0;
    int liveCredentials = 0;
};

inline constexpr OM_uint32 kFakeNoCredMinor = 0x96c73a9cu;
inline constexpr OM_uint32 kFakeBadTokenMinor = 0x96c73a01u;
inline constexpr char kFakeNoCredText[] = "No Kerberos credentials available (fake cache)";

extern "C" __attribute__((visibility("default"))) FakeGssState* fake_gss_state();
