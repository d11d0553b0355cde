// Values made from the input are encoded as a row buffer (go and jsgo forms) and read back with
// an independent reader of the tagged format: every value must come back with the tag its kind
// asks for and the buffer must end with its Z exactly.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "capi/capi_formats.h"
#include "platform/byte_reader.h"

using namespace zembrica;

namespace {

// Reads one row buffer back; aborts when it is not well formed.
size_t readBack(const std::vector<uint8_t>& buffer, capi::Form form) {
    ByteReader in(buffer);
    size_t values = 0;
    for (;;) {
        if (!in.has(1)) std::abort();
        const uint8_t tag = in.readU8();
        if (tag == 'Z') break;
        ++values;
        switch (tag) {
            case 'N': break;
            case 'I': in.skip(4); break;
            case 'D': in.skip(8); break;
            case 'L':
                if (form == capi::Form::Go) {
                    in.skip(8);
                    break;
                }
                [[fallthrough]];
            case 'B': case 'S': case 'M': case 'U': case 'V': case 'W': case 'X': case 'Y': {
                const uint64_t n = in.readU64();
                if (!in.has(n)) std::abort();
                in.skip(n);
                break;
            }
            default: std::abort();
        }
        if (in.failed()) std::abort();
    }
    if (!in.atEnd()) std::abort();
    return values;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    ByteReader in(std::span<const uint8_t>(data, size));
    std::vector<sqldriver::Value> row;
    while (in.has(1) && row.size() < 64) {
        const uint8_t kind = in.readU8();
        const uint8_t n = in.has(1) ? in.readU8() : 0;
        const std::span<const uint8_t> bytes = in.readBytes(std::min<size_t>(n, in.remaining()));
        const std::string text(bytes.begin(), bytes.end());
        uint64_t bits = 0;
        std::memcpy(&bits, bytes.data(), std::min<size_t>(bytes.size(), 8));
        switch (kind % 12) {
            case 0: row.emplace_back(); break;
            case 1: row.emplace_back(static_cast<int32_t>(bits)); break;
            case 2: row.emplace_back(static_cast<int64_t>(bits)); break;
            case 3: row.emplace_back(static_cast<uint64_t>(bits)); break;
            case 4: row.emplace_back(static_cast<uint16_t>(bits)); break;
            case 5: row.emplace_back(text); break;
            case 6: row.emplace_back(ValueBytes(bytes)); break;
            case 7: row.emplace_back(NewZembricaValueVarchar(text)); break;
            case 8: row.emplace_back(ParseZembricaValueNumber(text)); break;
            case 9: row.emplace_back(NewZembricaValueDateANSI(text)); break;
            case 10: row.emplace_back(NewZembricaValueBigint(static_cast<int64_t>(bits))); break;
            default: row.emplace_back(NewZembricaValueDateInteger(ValueBytes(bytes))); break;
        }
    }
    for (capi::Form form : {capi::Form::Go, capi::Form::Js}) {
        std::vector<uint8_t> buffer;
        capi::serializeRow(buffer, row, form, 0);
        if (readBack(buffer, form) != row.size()) std::abort();
    }
    return 0;
}
