// Reads a fuzzed reply under fuzzed column metadata (the layout of fuzz_row_decoding: the first
// byte's low four bits give the number of columns, bit 0x20 the jsgo form; each column a u16
// raw type, a u16 byte count and a u8 scale; the rest is the reply body) twice: once with the
// row buffers written straight from the records' fields, once from the rows of typed values.
// Both must give the same buffers, the same end and the same error; anything else aborts.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "capi/capi_formats.h"
#include "fuzz/fuzz_row_columns.h"
#include "platform/byte_reader.h"
#include "zembricasql/errors/names.h"
#include "zembricasql/rows/ZembricaRows.h"
#include "zembricasql/wire/connection.h"
#include "zembricasql/wire/message.h"

using namespace zembrica;

namespace {

struct Reader {
    std::unique_ptr<zembricaConnection> con;
    std::unique_ptr<ZembricaRows> rows;
};

Reader positioned(const std::vector<columnMetadata>& columns, ByteView body) {
    ConParams params;
    params.M_bZembricaValues = true;
    Reader r;
    r.con = std::make_unique<zembricaConnection>(std::move(params));
    r.rows = std::make_unique<ZembricaRows>(zembricaStatementRecord{r.con.get(), "select", nullptr}, true);
    r.rows->m_aColumnMetadata = columns;
    const ByteView parts[] = {body};
    r.rows->takeReply(makeMessage(message_class::Response, message_kind::Start, 1, 0, 0, 0, parts));
    return r;
}

// An error's first line; the stack lines after it differ between the two ways.
std::string firstLine(const Error& e) { return e.text().substr(0, e.text().find('\n')); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    ByteReader in(ByteView(data, size));
    const uint8_t header = in.readU8();
    const capi::Form form = (header & 0x20) != 0 ? capi::Form::Js : capi::Form::Go;
    const std::vector<columnMetadata> columns = readFuzzColumns(in, header & 0x0F);
    if (!in.ok()) return 0;
    Reader direct = positioned(columns, in.rest());
    Reader typed = positioned(columns, in.rest());
    Result<ParcelList> parcels = getParcelHeadersFromMessage(*direct.con, *direct.rows->heldReply());
    if (!parcels.ok()) return 0;
    direct.rows->positionAt(parcels.value().front());
    typed.rows->positionAt(getParcelHeadersFromMessage(*typed.con, *typed.rows->heldReply()).value().front());
    if (!direct.rows->fieldsReadable()) std::abort();
    std::vector<sqldriver::Value> row;
    for (;;) {
        std::span<const uint8_t> written;
        Result<bool> fromFields = capi::readRowOfThread(*direct.rows, form, written);
        const std::vector<uint8_t> first(written.begin(), written.end());
        Result<bool> fromValues = typed.rows->Next(row);
        if (fromFields.ok() != fromValues.ok()) std::abort();
        if (!fromFields.ok()) {
            if (firstLine(fromFields.error()) != firstLine(fromValues.error())) std::abort();
            break;
        }
        if (fromFields.value() != fromValues.value()) std::abort();
        if (!fromFields.value()) break;
        const std::span<const uint8_t> second = capi::serializeRowOfThread(row, form, 0);
        if (!std::equal(first.begin(), first.end(), second.begin(), second.end())) std::abort();
    }
    return 0;
}
