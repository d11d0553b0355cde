#include "zembricasql/csv/csv_stop_mask.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

namespace zembrica {
namespace {

// Every way of computing the masks gives the byte-by-byte masks, for delimiters of either
// half of the byte range (a compare must not treat bytes as signed or as sets of bits).
TEST(CsvStopMask, WaysAgree) {
    std::mt19937 random(5);
    const std::pair<uint8_t, uint8_t> delimiters[] = {{',', '"'}, {'\t', '\''}, {0xA7, 0xA4}, {0x00, 0xFF}};
    for (const auto& [separator, quote] : delimiters) {
        for (int round = 0; round < 200; ++round) {
            std::vector<uint8_t> bytes(64);
            const uint8_t pool[] = {separator, quote, '\n',         '\r',
                                    'a',       0x80,  0x0A ^ 0x80, static_cast<uint8_t>(random())};
            for (uint8_t& b : bytes) b = pool[random() % std::size(pool)];
            uint64_t expected = 0;
            for (size_t i = 0; i < 64; ++i) {
                if (bytes[i] == separator || bytes[i] == quote || bytes[i] == '\n') expected |= uint64_t{1} << i;
            }
            for (csvStopMaskMethod method :
                 {csvStopMaskMethod::ByteByByte, csvStopMaskMethod::Sse2, csvStopMaskMethod::Avx2}) {
                uint64_t mask = 0;
                if (!csvStopMask64Using(method, bytes.data(), separator, quote, mask)) continue;
                EXPECT_EQ(mask, expected) << "method " << static_cast<int>(method);
            }
            EXPECT_EQ(csvStopMask64(bytes.data(), separator, quote), expected);
            const size_t count = random() % 65;
            const uint64_t low = count == 64 ? expected : expected & ((uint64_t{1} << count) - 1);
            EXPECT_EQ(csvStopMaskBytes(bytes.data(), count, separator, quote), low);
        }
    }
}

}  // namespace
}  // namespace zembrica
