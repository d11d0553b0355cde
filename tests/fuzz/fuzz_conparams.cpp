// Feeds arbitrary bytes to the connection-parameter parser. Whatever it accepts must hand on
// settings that parse back, and must print without failing.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <nlohmann/json.hpp>

#include "zembricasql/params/params.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    zembrica::Result<zembrica::ConParams> result = zembrica::ParseConParams(text);
    if (!result.ok()) {
        if (result.error().text().empty()) {
            std::abort();  // a refusal always says why
        }
        return 0;
    }
    const zembrica::ConParams& params = result.value();
    (void)params.String();
    if (params.m_nSSLModeLevel < 1 || params.m_nSSLModeLevel > 6 || params.m_auTLSCiphers.size() > 1) {
        std::abort();
    }
    nlohmann::json delegated(params.getDelegatedConParams());
    if (!zembrica::ParseConParams(delegated.dump()).ok()) {
        std::abort();
    }
    return 0;
}
