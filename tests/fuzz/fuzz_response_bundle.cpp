// Feeds arbitrary bytes as the body of a request's reply to the rows object: the first bundle is
// processed with its metadata parsers, then every row and result set is read until the end or
// the first error, and the fake row's JSON texts are made. Nothing is sent (the session has no
// socket, so a Continue fails cleanly).
#include <cstdint>
#include <vector>

#include "zembricasql/errors/log.h"
#include "zembricasql/errors/names.h"
#include "zembricasql/rows/ZembricaRows.h"
#include "zembricasql/wire/connection.h"
#include "zembricasql/wire/message.h"

using namespace zembrica;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static ScopedLogSink* const sink = new ScopedLogSink([](std::string_view) {});
    (void)sink;
    ConParams params;
    params.M_uLog = kLogDebug;
    params.M_bZembricaValues = size > 0 && (data[0] & 1) != 0;
    params.M_bFakeResultSets = size > 0 && (data[0] & 2) != 0;
    zembricaConnection con(std::move(params));
    con.m_config.M_uMaxResponseSizeInBytes = 1u << 20;

    ZembricaRows rows(zembricaStatementRecord{&con, "select", nullptr}, true);
    const ByteView body[] = {ByteView(data, size)};
    rows.takeReply(makeMessage(message_class::Response, message_kind::Start, 1, 0, 0, 0, body));
    Result<ParcelList> parcels = getParcelHeadersFromMessage(con, *rows.heldReply());
    if (!parcels.ok()) return 0;
    if (rows.processResponseBundle(Error(), std::move(parcels.value()))) return 0;
    (void)rows.fetchMessagesFromResultSet();
    std::vector<sqldriver::Value> dest;
    for (int sets = 0; sets < 64; ++sets) {
        for (;;) {
            Result<bool> more = rows.Next(dest);
            if (!more.ok() || !more.value()) break;
            for (const sqldriver::Value& value : dest) (void)hostValueText(value);
        }
        (void)rows.ColumnTypes();
        if (!rows.HasNextResultSet() || rows.NextResultSet()) break;
    }
    (void)rows.safeMarshal(rows.m_aColumnMetadata);
    return 0;
}
