// Feeds arbitrary argument texts of the escape functions to the parser of typed-parameter
// types and to the check of CSV delimiters. The first byte picks the target. A delimiter that
// is accepted is one character other than CR and LF; a parsed type name is never longer than
// its text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "zembricasql/escape/NativeSQL.h"

using namespace zembrica;

namespace {

void check(bool condition) {
    if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
    if (data[0] & 1) {
        const fieldDelimiter d = validateFieldDelimiter(text);
        if (d.ok) {
            check(!d.text.empty() && d.text.size() <= 4 && utf8CharLength(d.text) == d.text.size());
            check(d.text != "\r" && d.text != "\n");
        }
    } else {
        const escapeParameterMetadata m = parseEscapeParameterMetadata(text);
        check(m.sTypeName.size() <= text.size());
    }
    return 0;
}
