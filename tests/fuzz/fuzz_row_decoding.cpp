// Decodes a fuzzed reply under fuzzed column metadata: the input's first byte gives the number
// of columns (up to 15), each column takes a u16 raw type and a u16 byte count, a u8 scale, and
// the rest is the reply body whose record parcels are read row by row.
#include <cstdint>
#include <vector>

#include "fuzz/fuzz_row_columns.h"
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
    params.M_bZembricaValues = (header & 0x10) != 0;
    zembricaConnection con(std::move(params));
    ZembricaRows rows(zembricaStatementRecord{&con, "select", nullptr}, true);
    rows.m_aColumnMetadata = readFuzzColumns(in, header & 0x0F);
    if (!in.ok()) return 0;
    const ByteView body[] = {in.rest()};
    rows.takeReply(makeMessage(message_class::Response, message_kind::Start, 1, 0, 0, 0, body));
    Result<ParcelList> parcels = getParcelHeadersFromMessage(con, *rows.heldReply());
    if (!parcels.ok()) return 0;
    rows.positionAt(parcels.value().front());
    std::vector<sqldriver::Value> dest;
    for (;;) {
        Result<bool> more = rows.Next(dest);
        if (!more.ok() || !more.value()) break;
        for (const sqldriver::Value& value : dest) (void)hostValueText(value);
    }
    return 0;
}
