// Feeds arbitrary bytes to the readers of the configuration exchange and the logon replies:
// as the body of a database configuration response, inside a gateway configuration parcel, as
// a single sign-on response parcel and as an Assign reply. Logging is on (to a sink that drops
// the lines) so that the text forms of what was read are exercised too.
#include <cstdint>
#include <vector>

#include "platform/byte_reader.h"
#include "zembricasql/connect/config.h"
#include "zembricasql/wire/connection.h"
#include "zembricasql/errors/log.h"
#include "zembricasql/logon/logon.h"

using namespace zembrica;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static ScopedLogSink* const sink = new ScopedLogSink([](std::string_view) {});
    static zembricaConnection* const con = [] {
        ConParams params;
        params.M_uLog = kLogTrace | kLogDebug;
        return new zembricaConnection(std::move(params));
    }();
    (void)sink;
    const std::span<const uint8_t> input(data, size);

    (void)parseConfigResponse(*con, input);

    // The same bytes as the body of a gateway configuration parcel and of a single sign-on
    // response parcel (short header when they fit, else long).
    for (uint16_t flavor : {uint16_t{165}, uint16_t{134}}) {
        std::vector<uint8_t> parcel;
        ByteWriter out(parcel);
        if (size + 4 <= 65535) {
            out.writeU16(flavor);
            out.writeU16(static_cast<uint16_t>(size + 4));
        } else {
            out.writeU16(flavor | 0x8000);
            out.writeU16(0);
            out.writeU32(static_cast<uint32_t>(size + 8));
        }
        out.writeBytes(input);
        if (flavor == 165) {
            (void)parseGtwConfig(*con, parcel);
        } else {
            (void)ssoResponseToken(*con, parcel);
        }
    }
    // The bytes as a whole reply message.
    parseAssignResponse(*con, input);
    return 0;
}
