// The exported interface's bind-value decoder over any bytes (an exact-size copy, so that a read
// past the end shows), and the arguments it makes for the driver.
#include <cstdint>
#include <memory>
#include <vector>

#include "capi/capi_formats.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto buffer = std::make_shared<const std::vector<uint8_t>>(data, data + size);
    zembrica::Result<std::vector<zembrica::capi::BindRow>> rows = zembrica::capi::deserializeBindValues(buffer, 0);
    if (rows.ok()) {
        for (const auto& row : rows.value()) {
            for (const auto& value : row) (void)zembrica::capi::bindValueText(value);
        }
        (void)zembrica::capi::frameworkArguments(std::move(rows.value()));
    }
    return 0;
}
