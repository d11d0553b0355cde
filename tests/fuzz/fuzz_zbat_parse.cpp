// Feeds arbitrary logon names to the logon-name parser and reads every part it hands out.
#include <cstddef>
#include <cstdint>
#include <string>

#include "zbgss/zbat_parse.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);  // stops at the first NUL
    zbat_logon_t* logon = zbat_parse(text.c_str(), ZBAT_FLAG_UNESCAPE_ALL);
    if (logon == nullptr) {
        return 0;
    }
    volatile size_t total = 0;
    for (uint32_t i = 0; i <= zbat_get_count(logon); ++i) {
        for (const zbat_buffer_t* part : {zbat_get_user(logon, i), zbat_get_realm(logon, i), zbat_get_password(logon, i)}) {
            if (part != nullptr) {
                for (size_t j = 0; j < part->kb_length; ++j) {
                    total = total + static_cast<unsigned char>(part->kb_value[j]);
                }
            }
        }
    }
    zbat_free(logon);
    return 0;
}
