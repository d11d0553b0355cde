// Feeds arbitrary bytes to the readers of the ELICITFILE and ELICITDATA parcels, once as the
// whole parcel and once as its body, and then to the two upload handlers of a rows object. The
// rows object has sent no request text, so no file is ever named and opened, and its session
// has no socket, so every chunk's exchange fails cleanly. The input also serves as a request
// text whose first bytes are the file name asked for. The first byte picks the database's
// size limits (around the 100 bytes the headers need) and the name's length, the rest is the
// input.
#include <algorithm>
#include <cstdint>
#include <string_view>
#include <vector>

#include "zembricasql/errors/log.h"
#include "zembricasql/errors/names.h"
#include "zembricasql/rows/ZembricaRows.h"
#include "zembricasql/rows/ZembricaRowsElicit.h"
#include "zembricasql/wire/connection.h"

using namespace zembrica;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static ScopedLogSink* const sink = new ScopedLogSink([](std::string_view) {});
    (void)sink;
    if (size == 0) return 0;
    ConParams params;
    params.M_uLog = kLogTrace | kLogDebug;
    zembricaConnection con(std::move(params));
    con.m_config.M_uMaxRequestSizeInBytes = 64u + data[0];
    con.m_config.M_uMaxUsingDataSizeInBytes = 64u + data[0];
    const ByteView input(data + 1, size - 1);

    (void)readElicitFileParcel(con, input);
    (void)readElicitDataParcel(con, input);
    const std::vector<uint8_t> fileParcel = makeParcel(flavor::PCLELICITFILE, {input});
    const std::vector<uint8_t> dataParcel = makeParcel(flavor::PCLELICITDATA, {input});
    Result<elicitFileRequest> file = readElicitFileParcel(con, fileParcel);
    if (file.ok()) (void)fileNamedByRequest("", file.value().sFileName);
    const std::string_view text(reinterpret_cast<const char*>(input.data()), input.size());
    const size_t nameLength = std::min<size_t>(data[0] % 16, text.size());
    (void)fileNamedByRequest(text.substr(nameLength), text.substr(0, nameLength));

    ZembricaRows rows(zembricaStatementRecord{&con, "", nullptr}, true);
    (void)rows.processElicitFileParcel(fileParcel);
    // The object the parcel names when its token is 1.
    (void)con.registerDeferredLob(std::vector<uint8_t>(input.begin(), input.end()));
    (void)rows.processElicitDataParcel(dataParcel);
    (void)rows.processElicitDataParcel(input);
    return 0;
}
