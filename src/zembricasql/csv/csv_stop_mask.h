// The bytes where the CSV reader has to stop and look, found 64 at a time: for 64 bytes of a
// text, a mask with bit i set where byte i is the separator, the quote or a line feed. The
// reader walks the set bits in order (count trailing zeros) instead of testing every byte.
// Vector compares are used where the processor has them (chosen once, at first use); the
// byte-by-byte form gives the same masks everywhere else and for the short tail of a text.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zembrica {

// The mask of the 64 bytes at p.
uint64_t csvStopMask64(const uint8_t* p, uint8_t separator, uint8_t quote);

// The mask of the first count bytes at p (count at most 64); higher bits are clear.
uint64_t csvStopMaskBytes(const uint8_t* p, size_t count, uint8_t separator, uint8_t quote);

// The same masks through one named way of computing them, for the tests of each way: false
// when the processor lacks its instructions.
enum class csvStopMaskMethod { ByteByByte, Sse2, Avx2 };
bool csvStopMask64Using(csvStopMaskMethod method, const uint8_t* p, uint8_t separator, uint8_t quote,
                        uint64_t& mask);

}  // namespace zembrica
