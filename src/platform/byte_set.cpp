/*
 * Finds the first member of a ByteSet in a byte range using one of three routines: an AVX2 one, an
 * SSSE3 one or a plain loop. find() picks the widest routine the processor supports once, on its
 * first call, and calls it through a function pointer after that. findUsing() lets a caller name a
 * routine and reports false when the processor or the build lacks it. Each vector routine passes
 * the tail shorter than its block width to the plain loop, so all three return the same position,
 * or size when no member is found. On builds that are not x86 only the plain loop is compiled.
 */
#include "platform/byte_set.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define ZB_BYTE_SET_SHUFFLES 1
#endif

namespace zembrica {

namespace {

// When from is already at or past size, the loop does not run and size comes back at once.
size_t findByteByByte(const ByteSet& set, const uint8_t* data, size_t from, size_t size) {
    for (size_t i = from; i < size; ++i) {
        if (set.contains(data[i])) return i;
    }
    return size;
}

#if defined(ZB_BYTE_SET_SHUFFLES)

// Bit i set where byte i of the 32 at p is not a member.
__attribute__((target("avx2"))) inline uint32_t outsideAvx2(__m256i low, __m256i high, const uint8_t* p) {
    const __m256i nibble = _mm256_set1_epi8(0x0f);
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
    // Each index is masked to 0 to 15, so the shuffle never sees a set top bit and always looks
    // the nibble up in the table. Bits that the 16-bit shift carries over from the neighbouring
    // byte are removed by the same mask.
    const __m256i l = _mm256_shuffle_epi8(low, _mm256_and_si256(v, nibble));
    const __m256i h = _mm256_shuffle_epi8(high, _mm256_and_si256(_mm256_srli_epi16(v, 4), nibble));
    // High nibbles 8 to 15 have zero entries, because add() never sets them, so a byte of 0x80 or
    // above always counts as outside.
    return static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(_mm256_and_si256(l, h), _mm256_setzero_si256())));
}

// The first 32 bytes alone (a scanner's stops are often close together), then 64 bytes per round
// (two 32-byte halves tested together), then 32, then byte by byte.
__attribute__((target("avx2"))) size_t findAvx2(const ByteSet& set, const uint8_t* data, size_t from,
                                                 size_t size) {
    // The aligned load relies on the alignas(16) of the tables. The broadcast copies the table
    // into both 128-bit lanes because the byte shuffle looks up only within its own lane.
    const __m256i low = _mm256_broadcastsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i*>(set.low().data())));
    const __m256i high =
        _mm256_broadcastsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i*>(set.high().data())));
    size_t i = from;
    if (i + 32 <= size) {
        // Inverting the outside mask gives a mask of members. If only bits 5 and 9 are set, ctz
        // gives 5 and the result is i + 5.
        const uint32_t members = ~outsideAvx2(low, high, data + i);
        if (members != 0) return i + static_cast<size_t>(__builtin_ctz(members));
        i += 32;
    }
    for (; i + 64 <= size; i += 64) {
        // The first half fills bits 0 to 31 and the second half bits 32 to 63, so the lowest set
        // bit is still the first member. A member at byte 3 of the second half sets bit 35, and
        // the result is i + 35.
        const uint64_t members =
            ~(static_cast<uint64_t>(outsideAvx2(low, high, data + i)) |
              static_cast<uint64_t>(outsideAvx2(low, high, data + i + 32)) << 32);
        if (members != 0) return i + static_cast<size_t>(__builtin_ctzll(members));
    }
    if (i + 32 <= size) {
        const uint32_t members = ~outsideAvx2(low, high, data + i);
        if (members != 0) return i + static_cast<size_t>(__builtin_ctz(members));
        i += 32;
    }
    return findByteByByte(set, data, i, size);
}

__attribute__((target("ssse3"))) size_t findSsse3(const ByteSet& set, const uint8_t* data, size_t from,
                                                  size_t size) {
    const __m128i low = _mm_load_si128(reinterpret_cast<const __m128i*>(set.low().data()));
    const __m128i high = _mm_load_si128(reinterpret_cast<const __m128i*>(set.high().data()));
    const __m128i nibble = _mm_set1_epi8(0x0f);
    const __m128i zero = _mm_setzero_si128();
    size_t i = from;
    for (; i + 16 <= size; i += 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + i));
        const __m128i l = _mm_shuffle_epi8(low, _mm_and_si128(v, nibble));
        const __m128i h = _mm_shuffle_epi8(high, _mm_and_si128(_mm_srli_epi16(v, 4), nibble));
        const uint32_t members =
            ~static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_and_si128(l, h), zero))) & 0xffffu;
        if (members != 0) return i + static_cast<size_t>(__builtin_ctz(members));
    }
    return findByteByByte(set, data, i, size);
}

using FindFunction = size_t (*)(const ByteSet&, const uint8_t*, size_t, size_t);

FindFunction chooseFind() {
    // Fills in the processor feature data that __builtin_cpu_supports reads, before the checks
    // below use it.
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx2")) return &findAvx2;
    if (__builtin_cpu_supports("ssse3")) return &findSsse3;
    return &findByteByByte;
}

#endif

}  // namespace

bool ByteSet::findUsing(Method method, const uint8_t* data, size_t from, size_t size, size_t& found) const {
    switch (method) {
        case Method::ByteByByte: found = findByteByByte(*this, data, from, size); return true;
#if defined(ZB_BYTE_SET_SHUFFLES)
        case Method::Shuffle16:
            if (!__builtin_cpu_supports("ssse3")) return false;
            found = findSsse3(*this, data, from, size);
            return true;
        case Method::Shuffle32:
            if (!__builtin_cpu_supports("avx2")) return false;
            found = findAvx2(*this, data, from, size);
            return true;
#endif
        // Reached by the shuffle methods on builds without the vector code, which then report that
        // they cannot run.
        default: return false;
    }
}

size_t ByteSet::find(const uint8_t* data, size_t from, size_t size) const {
#if defined(ZB_BYTE_SET_SHUFFLES)
    // A function-local static is initialised once, even when several threads call find() at the
    // same time, so the processor is probed only on the first call.
    static const FindFunction chosen = chooseFind();
    return chosen(*this, data, from, size);
#else
    return findByteByByte(*this, data, from, size);
#endif
}

}  // namespace zembrica
