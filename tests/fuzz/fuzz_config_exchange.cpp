// Feeds arbitrary bytes as the whole reply to the configuration request: the parcel walk, the
// database configuration response, the gateway configuration and every mechanism announcement
// handed to the security adapter (the library configured, no mechanism linked in), as the
// configuration exchange reads them. The record the adapter makes is released after each run.
// Seeds (written from the message and parcel layouts, with the bodies of the
// fuzz_config_response seeds): a full reply, one without gateway configuration, and one whose
// first parcel is a Failure.
#include <cstdint>
#include <span>

#include "zembricasql/connect/handshake.h"
#include "zembricasql/errors/log.h"
#include "zembricasql/security/security_adapter.h"
#include "zembricasql/wire/connection.h"
#include "zembsso/zembsso.h"

using namespace zembrica;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static ScopedLogSink* const sink = new ScopedLogSink([](std::string_view) {});
    static const bool configured = [] {
        OM_uint32 minor = 0;
        zbgss_version_desc version{};
        return zembsso::do_gss_inquire_version_v2(0, &minor, &version, nullptr) == 0;
    }();
    (void)sink;
    (void)configured;
    ConParams params;
    params.M_uLog = kLogTrace | kLogDebug;
    zembricaConnection con(std::move(params));
    (void)processConfigResponse(con, std::span<const uint8_t>(data, size));
    uint32_t reason = 0;
    securityAdapter()->gss_term(&con.m_pSecurity, 0, reason);
    return 0;
}
