// Feeds arbitrary bytes as a whole Assign or SSO reply message to the walk that looks for
// Failure and Error parcels and takes the token of the last single sign-on response, the way
// the logon reads the gateway's answers, and to the Assign reply reader.
// Seeds (written from the message and parcel layouts): an Assign reply with an assign response
// and a single sign-on response, an SSO reply with two responses, and one with a Failure parcel.
#include <cstdint>
#include <span>

#include "zembricasql/errors/log.h"
#include "zembricasql/logon/logon.h"
#include "zembricasql/wire/connection.h"

using namespace zembrica;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static ScopedLogSink* const sink = new ScopedLogSink([](std::string_view) {});
    (void)sink;
    ConParams params;
    params.M_uLog = kLogTrace | kLogDebug;
    zembricaConnection con(std::move(params));
    const std::span<const uint8_t> reply(data, size);
    for (bool failOnError : {true, false}) {
        Result<std::vector<uint8_t>> token = ssoReplyToken(con, reply, failOnError);
        // A token is the body of a parcel inside the reply, so it is never longer.
        if (token.ok() && token.value().size() > size) __builtin_trap();
    }
    parseAssignResponse(con, reply);
    return 0;
}
