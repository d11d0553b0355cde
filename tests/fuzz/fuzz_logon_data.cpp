// Feeds arbitrary logon data to the logon-data parser under each set of unescaping flags and
// reads every output it hands out; on failure none may be left.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "mech/zbat/zbat.h"

namespace {

OM_uint32 identity(OM_uint32 internal) { return internal; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) {
        return 0;
    }
    const unsigned flags[] = {ZBAT_FLAG_NONE, ZBAT_FLAG_UNESCAPE_PASSWORD, ZBAT_FLAG_UNESCAPE_ALL};
    const unsigned chosen = flags[data[0] % 3];
    const bool askAll = (data[0] & 0x80) == 0;
    const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);  // stops at the first NUL
    char* outputs[10] = {};
    OM_uint32 minor = 0;
    const OM_uint32 major = zbat_parse_logon_f(identity, &minor, text.c_str(), &outputs[0], &outputs[1],
                                               askAll ? &outputs[2] : nullptr, &outputs[3], &outputs[4], &outputs[5],
                                               &outputs[6], &outputs[7], &outputs[8], &outputs[9], chosen);
    volatile size_t total = 0;
    for (char* output : outputs) {
        if (output == nullptr) {
            continue;
        }
        if (ZBGSS_ERROR(major)) {
            std::abort();  // a failed parse leaves nothing behind
        }
        total = total + std::strlen(output);
        zbgss_secure_free(output, std::strlen(output) + 1);
    }
    return 0;
}
