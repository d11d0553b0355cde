// Copies of byte runs whose length is known only at run time. The values of a row and the
// inline bytes of a typed value are mostly short, so runs of up to 32 bytes take a few
// fixed-size (possibly overlapping) moves instead of a call to memcpy.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace zembrica {

[[gnu::always_inline]] inline void copyBytes(uint8_t* to, const uint8_t* from, size_t n) {
    if (n > 32) {
        std::memcpy(to, from, n);
    } else if (n >= 16) {
        std::memcpy(to, from, 16);
        std::memcpy(to + n - 16, from + n - 16, 16);
    } else if (n >= 8) {
        std::memcpy(to, from, 8);
        std::memcpy(to + n - 8, from + n - 8, 8);
    } else if (n >= 4) {
        std::memcpy(to, from, 4);
        std::memcpy(to + n - 4, from + n - 4, 4);
    } else if (n > 0) {
        to[0] = from[0];
        to[n / 2] = from[n / 2];
        to[n - 1] = from[n - 1];
    }
}

}  // namespace zembrica
