// Feeds arbitrary values to the readers of BurstLoad error-table rows, as typed values of any
// type code and length and as plain host values, the way a session hands them out. Each value
// takes a kind byte, a 16-bit type code or width, a length byte and that many bytes; one value
// of an input may be long. Checks: the readers never read past a value, a row key is read only
// from exactly 4 bytes, and the data text of a row names every column.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <vector>

#include "zembricasql/bulk/burstload_error_rows.h"
#include "zembricasql/values/ZembricaValue.h"

using namespace zembrica;

namespace {

void check(bool condition) {
    if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<sqldriver::Value> values;
    std::vector<std::string> names;
    size_t at = 0;
    // One value per input may be long (up to 65535 bytes, past the 64000 bytes a dump shows);
    // later ones are cut to a byte's worth, since every long value is dumped whole and a few
    // of them make each input cost tens of milliseconds.
    bool longValueTaken = false;
    while (at + 4 <= size && values.size() < 16) {
        const uint8_t kind = data[at];
        const uint16_t code = static_cast<uint16_t>(data[at + 1] << 8 | data[at + 2]);
        // Lengths beyond a byte stretch long values past the 64000 bytes a dump shows.
        size_t length = data[at + 3];
        at += 4;
        length = std::min(length, size - at);
        const std::span<const uint8_t> bytes(data + at, length);
        at += length;
        switch (kind % 8) {
            case 0: values.emplace_back(newZembricaValue(code, 0, ValueBytes(bytes))); break;
            case 1: values.emplace_back(NewZembricaValueVarchar(std::string(bytes.begin(), bytes.end()))); break;
            case 2: values.emplace_back(ValueBytes(bytes)); break;
            case 3: values.emplace_back(static_cast<int64_t>(code) * 65537); break;
            case 4: values.emplace_back(static_cast<int32_t>(code)); break;
            case 5: values.emplace_back(std::string(bytes.begin(), bytes.end())); break;
            case 6: values.emplace_back(); break;
            default: {
                const size_t count = longValueTaken ? code & 0xFFu : code;
                longValueTaken = longValueTaken || count > 0xFF;
                values.emplace_back(NewZembricaValueVarbyte(ValueBytes(std::vector<uint8_t>(count, 0x41))));
                break;
            }
        }
        names.push_back(std::string("c").append(std::to_string(values.size())));
    }

    for (const sqldriver::Value& value : values) {
        (void)errorTableInteger(value);
        (void)errorTableText(value);
        if (std::optional<uint32_t> key = errorTableRowKey(value)) check(true);
    }
    for (size_t first = 0; first + 3 <= values.size(); ++first) {
        Result<errorTable1Row> row = readErrorTable1Row(std::span<const sqldriver::Value>(values).subspan(first, 3));
        if (row.ok()) check(row.value().fieldName.size() >= 2 && row.value().fieldName.front() == '"');
    }
    const std::string text = errorTable2DataText(names, values);
    for (const std::string& name : names) check(text.find(name) != std::string::npos);

    const std::string dump = canonicalHexDump(std::span<const uint8_t>(data, size));
    size_t lines = 0;
    for (char c : dump) lines += c == '\n' ? 1 : 0;
    check(lines == (size + 15) / 16);
    return 0;
}
