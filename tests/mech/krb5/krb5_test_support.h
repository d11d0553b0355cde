// Shared set-up of the KRB5 unit tests: the security library configured once per process
// from its embedded document, with the stand-in system library of fake/ loaded through
// ZBGSS_KRB5_KRB5LIB, and a client context driven through the mechanism's own operations.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fake/fake_gssapi.h"
#include "mech/krb5/krb5.h"

namespace krb5test {

using Bytes = std::vector<uint8_t>;

Bytes bytesOf(const zbgss_buffer_desc& buffer);
Bytes bytesOf(const std::string& text);
// Takes a buffer the mechanism handed out: its bytes, and the buffer released.
Bytes take(zbgss_buffer_desc& buffer);

// The KRB5_KTNAME value the process had before the library configured itself.
inline constexpr char kHostKeytab[] = "FILE:/tmp/host-owned.keytab";

// Configures the library (once per process) with the fake loaded; the fake's state is reset.
FakeGssState& configureLibrary();

// A server token: the Kerberos-form header (version 2, from the server) and the body.
Bytes serverToken(uint8_t msgType, uint8_t byteVar, uint8_t flag, uint32_t capabilities, const Bytes& body);

struct Status {
    OM_uint32 major;
    OM_uint32 minor;
};

// A logon text credential (type MECHDATA, or another credential type) and a client context.
struct Client {
    zbgss_cred_id_t cred = nullptr;
    zbgss_ctx_id_t context = nullptr;
    zbgss_name_desc* target = nullptr;
    OM_uint32 retFlags = 0;
    ~Client();

    Status acquire(const std::string& logonText, zbgss_OID type = nullptr);
    // One init_sec_context step; a null input is the first call.
    Status step(const Bytes* input, Bytes& output, OM_uint32 reqFlags = 0);
    // First step, then the server's reply (flag, capabilities) with "AP-REP".
    Status establish(uint8_t serverFlag, uint32_t capabilities, Bytes& output);
    gssp2gss_ctx_id_desc_int_struct& ctx() { return *static_cast<gssp2gss_ctx_id_desc_int_struct*>(context); }
};

}  // namespace krb5test
