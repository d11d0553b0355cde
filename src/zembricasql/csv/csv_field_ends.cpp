#include "zembricasql/csv/csv_field_ends.h"

#if defined(__x86_64__)
#include <immintrin.h>
#define ZB_CSV_FIELD_END_VECTORS 1
#endif

namespace zembrica {

namespace {

// The bytes of one 64-byte piece that the scan looks at, one bit per byte.
struct pieceMasks {
    uint64_t quote = 0;
    uint64_t separator = 0;
    uint64_t lineFeed = 0;
    uint64_t carriageReturn = 0;
};

constexpr uint64_t kTopBit = uint64_t{1} << 63;

// Bit i of the result is the exclusive or of bits 0 to i: set from an opening quote up to the
// byte before its closing quote.
inline uint64_t prefixXor(uint64_t x) {
    x ^= x << 1;
    x ^= x << 2;
    x ^= x << 4;
    x ^= x << 8;
    x ^= x << 16;
    x ^= x << 32;
    return x;
}

// The ends whose field holds one of the bytes: a carry started at each such byte runs up to
// the next end. carry comes in from the piece before and goes out to the next.
__attribute__((always_inline)) inline uint64_t marksUpToEnds(uint64_t bytes, uint64_t ends, uint64_t& carry) {
    uint64_t sum = 0;
    const bool out = __builtin_add_overflow(~ends, bytes, &sum);
    const bool outIn = __builtin_add_overflow(sum, carry, &sum);
    carry = static_cast<uint64_t>(out || outIn);
    return sum & ends;
}

// Sets flag on the written entries (first on, one per bit of ends) of the ends in marked.
__attribute__((always_inline)) inline void setFlags(uint32_t* first, uint64_t ends, uint64_t marked, uint32_t flag) {
    for (; marked != 0; marked &= marked - 1) {
        const uint64_t below = (marked & (~marked + 1)) - 1;
        first[__builtin_popcountll(ends & below)] |= flag;
    }
}

// One piece: its field ends (those before a misplaced quote) and, among them, the ends of
// fields holding a doubled quote. False at a misplaced quote, with trouble set. inside is the
// running exclusive or of the piece's quotes alone. Every way below inlines it.
__attribute__((always_inline)) inline bool pieceEnds(uint32_t offset, const pieceMasks& m, uint64_t inside,
                                                     csvFieldEndScan& scan, size_t& trouble, uint64_t& endsOut,
                                                     uint64_t& doubledOut) {
    inside ^= scan.inside;
    const uint64_t opening = m.quote & inside;
    const uint64_t closing = m.quote & ~inside;
    uint64_t ends = (m.separator | m.lineFeed) & ~inside;
    const uint64_t afterEnd = (ends << 1) | scan.endBefore;
    const uint64_t afterClose = (closing << 1) | scan.closeBefore;
    // What may follow a closing quote: a separator, a line feed, a quote (it is doubled), or a
    // carriage return before a line feed. A closing quote at the piece's last byte, or one
    // followed by a carriage return there, is checked against the next piece's first byte.
    const uint64_t lineEndCr = m.carriageReturn & ((m.lineFeed >> 1) | kTopBit);
    const uint64_t mayFollowClose = (m.separator | m.lineFeed | m.quote | lineEndCr) >> 1;
    const uint64_t misplaced = (opening & ~(afterEnd | afterClose)) | (closing & ~mayFollowClose & ~kTopBit) |
                               (scan.closeBefore & ~(m.separator | m.lineFeed | m.quote | lineEndCr) & 1) |
                               (scan.closeCrBefore & ~m.lineFeed & 1);
    uint64_t doubled = marksUpToEnds(opening & afterClose, ends, scan.doubledCarry);
    scan.lineFeeds += static_cast<uint64_t>(__builtin_popcountll(m.lineFeed));

    scan.inside = static_cast<uint64_t>(static_cast<int64_t>(inside) >> 63);
    scan.endBefore = ends >> 63;
    scan.closeBefore = closing >> 63;
    scan.closeCrBefore = (closing >> 62) & (m.carriageReturn >> 63);

    bool whole = true;
    if (misplaced != 0) {
        const int at = __builtin_ctzll(misplaced);
        ends &= (uint64_t{1} << at) - 1;
        doubled &= ends;
        trouble = offset + static_cast<size_t>(at);
        whole = false;
    }
    endsOut = ends;
    doubledOut = doubled;
    return whole;
}

// Writes the ends one by one.
__attribute__((always_inline)) inline void writeEnds(uint32_t offset, uint64_t ends, uint32_t*& out) {
    for (; ends != 0; ends &= ends - 1) *out++ = offset + static_cast<uint32_t>(__builtin_ctzll(ends));
}

// Writes the ends in fixed groups of eight, which the processor runs without a mispredicted
// branch per piece when counting bits is one instruction. Entries past the count are written
// too and then overwritten or ignored; the top bit keeps the count of trailing zeros defined
// once every end is taken.
__attribute__((always_inline)) inline void writeEndsBatched(uint32_t offset, uint64_t ends, uint32_t*& out) {
    const int count = __builtin_popcountll(ends);
#pragma GCC unroll 8
    for (int j = 0; j < 8; ++j) {
        out[j] = offset + static_cast<uint32_t>(__builtin_ctzll(ends | kTopBit));
        ends &= ends - 1;
    }
    for (int j = 8; j < count; ++j) {
        out[j] = offset + static_cast<uint32_t>(__builtin_ctzll(ends));
        ends &= ends - 1;
    }
    out += count;
}

void masksPortable(const uint8_t* p, uint8_t separator, uint8_t quote, pieceMasks& m) {
    m = pieceMasks();
    for (unsigned i = 0; i < 64; ++i) {
        const uint64_t bit = uint64_t{1} << i;
        const uint8_t b = p[i];
        if (b == quote) m.quote |= bit;
        if (b == separator) m.separator |= bit;
        if (b == '\n') m.lineFeed |= bit;
        if (b == '\r') m.carriageReturn |= bit;
    }
}

size_t findPortable(const uint8_t* p, size_t chunks, uint8_t separator, uint8_t quote, csvFieldEndScan& scan,
                    uint32_t* ends, size_t& trouble) {
    trouble = SIZE_MAX;
    uint32_t* out = ends;
    for (size_t k = 0; k < chunks; ++k) {
        pieceMasks m;
        masksPortable(p + 64 * k, separator, quote, m);
        uint64_t ends = 0;
        uint64_t doubled = 0;
        const bool whole = pieceEnds(static_cast<uint32_t>(64 * k), m, prefixXor(m.quote), scan, trouble, ends, doubled);
        uint32_t* const first = out;
        writeEnds(static_cast<uint32_t>(64 * k), ends, out);
        setFlags(first, ends, doubled, kFieldEndDoubledQuote);
        if (!whole) break;
    }
    return static_cast<size_t>(out - ends);
}

#if defined(ZB_CSV_FIELD_END_VECTORS)

// The bits of the 64 bytes lo, hi equal to c.
__attribute__((target("avx2"))) inline uint64_t bits(__m256i lo, __m256i hi, __m256i c) {
    return static_cast<uint64_t>(static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(lo, c)))) |
           static_cast<uint64_t>(static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(hi, c)))) << 32;
}

__attribute__((target("avx2,popcnt,bmi,pclmul"))) size_t findVector(const uint8_t* p, size_t chunks, uint8_t separator,
                                                                     uint8_t quote, csvFieldEndScan& scan,
                                                                     uint32_t* ends, size_t& trouble) {
    trouble = SIZE_MAX;
    const __m256i q = _mm256_set1_epi8(static_cast<char>(quote));
    const __m256i s = _mm256_set1_epi8(static_cast<char>(separator));
    const __m256i lf = _mm256_set1_epi8('\n');
    const __m256i cr = _mm256_set1_epi8('\r');
    const __m128i ones = _mm_set1_epi8(-1);
    // The state is kept in registers while the pieces are scanned.
    csvFieldEndScan state = scan;
    size_t stop = SIZE_MAX;
    uint32_t* out = ends;
    for (size_t k = 0; k < chunks; ++k) {
        const uint8_t* piece = p + 64 * k;
        const __m256i lo = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(piece));
        const __m256i hi = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(piece + 32));
        pieceMasks m;
        m.quote = bits(lo, hi, q);
        m.separator = bits(lo, hi, s);
        m.lineFeed = bits(lo, hi, lf);
        m.carriageReturn = bits(lo, hi, cr);
        const uint64_t inside = static_cast<uint64_t>(
            _mm_cvtsi128_si64(_mm_clmulepi64_si128(_mm_cvtsi64_si128(static_cast<int64_t>(m.quote)), ones, 0)));
        uint64_t pieceEnds64 = 0;
        uint64_t doubled = 0;
        const bool whole = pieceEnds(static_cast<uint32_t>(64 * k), m, inside, state, stop, pieceEnds64, doubled);
        uint32_t* const first = out;
        writeEndsBatched(static_cast<uint32_t>(64 * k), pieceEnds64, out);
        setFlags(first, pieceEnds64, doubled, kFieldEndDoubledQuote);
        if (!whole) break;
    }
    scan = state;
    trouble = stop;
    return static_cast<size_t>(out - ends);
}

// Sixteen packed positions (bytes, from the quarter of packed) as ends from base. (The
// zero-masked forms, as the plain ones start from an undefined value that GCC takes for an
// uninitialised one.)
__attribute__((target("avx512f,avx512bw"))) inline __m512i widenEnds(__m512i packed, int quarter, __m512i base) {
    __m128i bytes;
    switch (quarter) {
        case 0: bytes = _mm512_maskz_extracti32x4_epi32(0xf, packed, 0); break;
        case 1: bytes = _mm512_maskz_extracti32x4_epi32(0xf, packed, 1); break;
        case 2: bytes = _mm512_maskz_extracti32x4_epi32(0xf, packed, 2); break;
        default: bytes = _mm512_maskz_extracti32x4_epi32(0xf, packed, 3); break;
    }
    return _mm512_add_epi32(_mm512_maskz_cvtepu8_epi32(0xffff, bytes), base);
}

// The same with 64-byte compares straight into bit masks, and the ends written by packing the
// positions of the set bits (a byte each) and widening them sixteen at a time.
__attribute__((target("avx512f,avx512bw,avx512vbmi2,popcnt,bmi,pclmul"))) size_t findWide(
    const uint8_t* p, size_t chunks, uint8_t separator, uint8_t quote, csvFieldEndScan& scan, uint32_t* ends,
    size_t& trouble) {
    const __m512i q = _mm512_set1_epi8(static_cast<char>(quote));
    const __m512i s = _mm512_set1_epi8(static_cast<char>(separator));
    const __m512i lf = _mm512_set1_epi8('\n');
    const __m512i cr = _mm512_set1_epi8('\r');
    const __m128i ones = _mm_set1_epi8(-1);
    alignas(64) uint8_t positions[64];
    for (int i = 0; i < 64; ++i) positions[i] = static_cast<uint8_t>(i);
    const __m512i iota = _mm512_load_si512(positions);
    csvFieldEndScan state = scan;
    size_t stop = SIZE_MAX;
    uint32_t* out = ends;
    for (size_t k = 0; k < chunks; ++k) {
        const __m512i v = _mm512_loadu_si512(p + 64 * k);
        pieceMasks m;
        m.quote = _mm512_cmpeq_epi8_mask(v, q);
        m.separator = _mm512_cmpeq_epi8_mask(v, s);
        m.lineFeed = _mm512_cmpeq_epi8_mask(v, lf);
        m.carriageReturn = _mm512_cmpeq_epi8_mask(v, cr);
        const uint64_t inside = static_cast<uint64_t>(
            _mm_cvtsi128_si64(_mm_clmulepi64_si128(_mm_cvtsi64_si128(static_cast<int64_t>(m.quote)), ones, 0)));
        uint64_t pieceEnds64 = 0;
        uint64_t doubled = 0;
        const auto offset = static_cast<uint32_t>(64 * k);
        const bool whole = pieceEnds(offset, m, inside, state, stop, pieceEnds64, doubled);
        const __m512i packed = _mm512_maskz_compress_epi8(pieceEnds64, iota);
        const __m512i base = _mm512_set1_epi32(static_cast<int>(offset));
        const int count = __builtin_popcountll(pieceEnds64);
        // (The zero-masked forms, as the plain ones start from an undefined value that GCC
        // takes for an uninitialised one.)
        _mm512_storeu_si512(out, widenEnds(packed, 0, base));
        if (count > 16) {
            _mm512_storeu_si512(out + 16, widenEnds(packed, 1, base));
            _mm512_storeu_si512(out + 32, widenEnds(packed, 2, base));
            _mm512_storeu_si512(out + 48, widenEnds(packed, 3, base));
        }
        setFlags(out, pieceEnds64, doubled, kFieldEndDoubledQuote);
        out += count;
        if (!whole) break;
    }
    scan = state;
    trouble = stop;
    return static_cast<size_t>(out - ends);
}

using findFunction = size_t (*)(const uint8_t*, size_t, uint8_t, uint8_t, csvFieldEndScan&, uint32_t*, size_t&);

bool hasVector() {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("popcnt") && __builtin_cpu_supports("bmi") &&
           __builtin_cpu_supports("pclmul");
}

bool hasWide() {
    return hasVector() && __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
           __builtin_cpu_supports("avx512vbmi2");
}

findFunction chooseFind() {
    if (hasWide()) return &findWide;
    return hasVector() ? &findVector : &findPortable;
}

#endif

}  // namespace

size_t csvFindFieldEnds(const uint8_t* p, size_t chunks, uint8_t separator, uint8_t quote, csvFieldEndScan& scan,
                        uint32_t* ends, size_t& trouble) {
#if defined(ZB_CSV_FIELD_END_VECTORS)
    static const findFunction chosen = chooseFind();
    return chosen(p, chunks, separator, quote, scan, ends, trouble);
#else
    return findPortable(p, chunks, separator, quote, scan, ends, trouble);
#endif
}

bool csvFindFieldEndsUsing(csvFieldEndMethod method, const uint8_t* p, size_t chunks, uint8_t separator,
                           uint8_t quote, csvFieldEndScan& scan, uint32_t* ends, size_t& trouble, size_t& count) {
    switch (method) {
        case csvFieldEndMethod::Portable: count = findPortable(p, chunks, separator, quote, scan, ends, trouble); return true;
#if defined(ZB_CSV_FIELD_END_VECTORS)
        case csvFieldEndMethod::Vector:
            if (!hasVector()) return false;
            count = findVector(p, chunks, separator, quote, scan, ends, trouble);
            return true;
        case csvFieldEndMethod::Wide:
            if (!hasWide()) return false;
            count = findWide(p, chunks, separator, quote, scan, ends, trouble);
            return true;
#endif
        default: return false;
    }
}

}  // namespace zembrica
