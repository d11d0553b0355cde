// Decodes a fuzzed block reply as an export session's rows object does: the input's first byte
// gives the number of columns (up to 15); each column takes a u16 raw type, a u64 byte count and
// a u8 scale, which become the three metadata values the manager binds; the rest is the reply
// body, whose bundle is processed and whose records are read row by row. Nothing is sent (the
// session has no socket, so a Continue fails cleanly).
#include <cstdint>
#include <vector>

#include "platform/byte_reader.h"
#include "zembricasql/errors/log.h"
#include "zembricasql/errors/names.h"
#include "zembricasql/rows/ZembricaRows.h"
#include "zembricasql/wire/connection.h"
#include "zembricasql/wire/message.h"

using namespace zembrica;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    ByteReader in(ByteView(data, size));
    const uint8_t header = in.readU8();
    ConParams params;
    params.M_sPartition = "export";
    params.M_bZembricaValues = (header & 0x10) != 0;
    zembricaConnection con(std::move(params));
    con.m_config.M_uMaxResponseSizeInBytes = 1u << 20;
    ZembricaRows rows(zembricaStatementRecord{&con, "", nullptr}, true);

    std::vector<uint16_t> rawTypes;
    std::vector<uint64_t> byteCounts;
    std::vector<uint8_t> scales;
    for (int i = 0; i < (header & 0x0F); ++i) {
        rawTypes.push_back(in.readU16());
        byteCounts.push_back(in.readU64());
        scales.push_back(in.readU8());
    }
    if (!in.ok()) return 0;
    const sqldriver::NamedValue metadata[] = {{1, sqldriver::Value(rawTypes)},
                                              {2, sqldriver::Value(byteCounts)},
                                              {3, sqldriver::Value(scales)}};
    if (rows.applyExportMetadata(metadata)) return 0;

    const ByteView body[] = {in.rest()};
    rows.takeReply(makeMessage(message_class::Response, message_kind::Start, 1, 0, 0, 0, body));
    Result<ParcelList> parcels = getParcelHeadersFromMessage(con, *rows.heldReply());
    if (!parcels.ok()) return 0;
    if (rows.processResponseBundle(Error(), std::move(parcels.value()))) return 0;
    std::vector<sqldriver::Value> dest;
    for (;;) {
        Result<bool> more = rows.Next(dest);
        if (!more.ok() || !more.value()) break;
        for (const sqldriver::Value& value : dest) (void)hostValueText(value);
    }
    return 0;
}
