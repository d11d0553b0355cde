// Feeds arbitrary bytes to every response-parcel reader, once as a parcel and once as the
// body of a reply message, under a connection that logs everything (so the log formatting
// of what was read is exercised too; the lines go to a sink that drops them).
#include <cstdint>
#include <vector>

#include "zembricasql/wire/connection.h"
#include "zembricasql/errors/log.h"
#include "zembricasql/wire/message.h"
#include "zembricasql/errors/names.h"
#include "zembricasql/wire/responses.h"

using namespace zembrica;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static ScopedLogSink* const sink = new ScopedLogSink([](std::string_view) {});
    static zembricaConnection* const con = [] {
        ConParams params;
        params.M_uLog = kLogTrace | kLogDebug;
        return new zembricaConnection(std::move(params));
    }();
    (void)sink;

    const ByteView parcel(data, size);
    (void)retrieveErrorParcelDetails(*con, parcel);
    (void)processErrorParcel(*con, Error(), parcel);
    (void)processSuccessParcel(*con, parcel);
    (void)processStatementStatusParcel(*con, parcel);
    (void)processLSNParcel(*con, parcel);
    (void)processSecurityPolicyParcel(*con, parcel);

    const ByteView body[] = {parcel};
    const std::vector<uint8_t> message = makeMessage(message_class::Response, message_kind::Logoff, 1, 0, 0, 0, body);
    (void)processMessageSuccessOrError(*con, message, true);
    (void)processMessageSuccessOrError(*con, message, false);
    return 0;
}
