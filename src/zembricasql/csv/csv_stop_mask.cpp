/*
 * Builds, for 64 bytes, a mask with bit i set where byte i is the separator, the quote or a line
 * feed. On x86-64, csvStopMask64 uses AVX2 compares when the processor has them and SSE2 compares
 * otherwise; the choice is made once, at the first call, and kept in a function-local static.
 * Elsewhere it falls back to a byte-by-byte loop. csvStopMaskBytes always goes byte by byte, so it
 * reads only count bytes. csvStopMask64Using runs one named way and returns false where that way
 * cannot run.
 */
#include "zembricasql/csv/csv_stop_mask.h"

#if defined(__x86_64__)
#include <immintrin.h>
#define ZB_CSV_STOP_MASK_VECTORS 1
#endif

namespace zembrica {

namespace {

// count must be at most 64, since shifting by 64 or more is undefined; bits at and above count
// stay clear. With count 3 over "a,b" and separator ',', only bit 1 is set.
uint64_t maskByteByByte(const uint8_t* p, size_t count, uint8_t separator, uint8_t quote) {
    uint64_t mask = 0;
    for (size_t i = 0; i < count; ++i) {
        const uint8_t b = p[i];
        if (b == separator || b == quote || b == '\n') mask |= uint64_t{1} << i;
    }
    return mask;
}

uint64_t mask64ByteByByte(const uint8_t* p, uint8_t separator, uint8_t quote) {
    return maskByteByByte(p, 64, separator, quote);
}

#if defined(ZB_CSV_STOP_MASK_VECTORS)

// SSE2 is part of every x86-64 processor: four 16-byte compares per 64 bytes.
uint64_t mask64Sse2(const uint8_t* p, uint8_t separator, uint8_t quote) {
    const __m128i s = _mm_set1_epi8(static_cast<char>(separator));
    const __m128i q = _mm_set1_epi8(static_cast<char>(quote));
    const __m128i lf = _mm_set1_epi8('\n');
    uint64_t mask = 0;
    for (int i = 0; i < 4; ++i) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * i));
        const __m128i hit =
            _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, s), _mm_cmpeq_epi8(v, q)), _mm_cmpeq_epi8(v, lf));
        // Each compare yields 16 bits, and lane i moves to bits 16i to 16i+15, so byte 20 lands on
        // bit 20.
        mask |= static_cast<uint64_t>(static_cast<uint32_t>(_mm_movemask_epi8(hit)) & 0xffffu) << (16 * i);
    }
    return mask;
}

__attribute__((target("avx2"))) uint64_t mask64Avx2(const uint8_t* p, uint8_t separator, uint8_t quote) {
    const __m256i s = _mm256_set1_epi8(static_cast<char>(separator));
    const __m256i q = _mm256_set1_epi8(static_cast<char>(quote));
    const __m256i lf = _mm256_set1_epi8('\n');
    const __m256i lo = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
    const __m256i hi = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32));
    const __m256i hitLo =
        _mm256_or_si256(_mm256_or_si256(_mm256_cmpeq_epi8(lo, s), _mm256_cmpeq_epi8(lo, q)), _mm256_cmpeq_epi8(lo, lf));
    const __m256i hitHi =
        _mm256_or_si256(_mm256_or_si256(_mm256_cmpeq_epi8(hi, s), _mm256_cmpeq_epi8(hi, q)), _mm256_cmpeq_epi8(hi, lf));
    // movemask returns an int that is negative when byte 31 of a half matches, so each half goes
    // through uint32_t first; without that, sign extension would set bits 32 to 63 from the low
    // half.
    return static_cast<uint64_t>(static_cast<uint32_t>(_mm256_movemask_epi8(hitLo))) |
           static_cast<uint64_t>(static_cast<uint32_t>(_mm256_movemask_epi8(hitHi))) << 32;
}

using maskFunction = uint64_t (*)(const uint8_t*, uint8_t, uint8_t);

maskFunction chooseMask() {
    // __builtin_cpu_supports needs the feature data that this call fills in.
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") ? &mask64Avx2 : &mask64Sse2;
}

#endif

}  // namespace

uint64_t csvStopMask64(const uint8_t* p, uint8_t separator, uint8_t quote) {
#if defined(ZB_CSV_STOP_MASK_VECTORS)
    // A function-local static is initialised once, and thread-safely, so later calls go straight
    // through the pointer.
    static const maskFunction chosen = chooseMask();
    return chosen(p, separator, quote);
#else
    return mask64ByteByByte(p, separator, quote);
#endif
}

// No vector load is made here, so no byte at or past count is read.
uint64_t csvStopMaskBytes(const uint8_t* p, size_t count, uint8_t separator, uint8_t quote) {
    return maskByteByByte(p, count, separator, quote);
}

bool csvStopMask64Using(csvStopMaskMethod method, const uint8_t* p, uint8_t separator, uint8_t quote,
                        uint64_t& mask) {
    switch (method) {
        case csvStopMaskMethod::ByteByByte: mask = mask64ByteByByte(p, separator, quote); return true;
#if defined(ZB_CSV_STOP_MASK_VECTORS)
        case csvStopMaskMethod::Sse2: mask = mask64Sse2(p, separator, quote); return true;
        case csvStopMaskMethod::Avx2:
            if (!__builtin_cpu_supports("avx2")) return false;
            mask = mask64Avx2(p, separator, quote);
            return true;
#endif
        default: return false;
    }
}

}  // namespace zembrica
