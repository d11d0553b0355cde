// The escape translator's scan outside escape blocks; see NativeSQLScan.h.
#include "zembricasql/escape/NativeSQLScan.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "platform/byte_set.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define ZB_STOP_MASKS_X86 1
#endif

namespace zembrica {

namespace {

// Every token of the escape syntax is ASCII, and an ASCII byte is never part of a longer UTF-8
// character, so a stop found byte-wise is a character of its own and what lies between two stops
// is copied as it is. "(", "," and ")" matter only inside blocks, which this scan never enters.
constexpr ByteSet kStops{'\r', '\n', '\'', '"', '-', '/', '*', '@', '{', '}'};

void findStopsPortable(const uint8_t* data, size_t chunks, uint64_t* masks) {
    for (size_t k = 0; k < chunks; ++k) {
        uint64_t mask = 0;
        for (size_t i = 0; i < 64; ++i) {
            mask |= static_cast<uint64_t>(kStops.contains(data[64 * k + i])) << i;
        }
        masks[k] = mask;
    }
}

#if defined(ZB_STOP_MASKS_X86)

// Bit i set where byte i of the 32 at data is not a stop. A byte b is a stop when
// low[b & 15] & high[b >> 4] is not zero; bytes from 0x80 up index the low table with the
// shuffle's zeroing bit set, and the high table past every member.
__attribute__((target("avx2"))) inline uint32_t outsideStopsAvx2(__m256i low, __m256i high, const uint8_t* data) {
    const __m256i nibble = _mm256_set1_epi8(0x0f);
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(data));
    const __m256i l = _mm256_shuffle_epi8(low, v);
    const __m256i h = _mm256_shuffle_epi8(high, _mm256_and_si256(_mm256_srli_epi16(v, 4), nibble));
    return static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(_mm256_and_si256(l, h), _mm256_setzero_si256())));
}

__attribute__((target("avx2"))) void findStopsAvx2(const uint8_t* data, size_t chunks, uint64_t* masks) {
    const __m256i low = _mm256_broadcastsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i*>(kStops.low().data())));
    const __m256i high =
        _mm256_broadcastsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i*>(kStops.high().data())));
    for (size_t k = 0; k < chunks; ++k) {
        const uint8_t* p = data + 64 * k;
        masks[k] = ~(static_cast<uint64_t>(outsideStopsAvx2(low, high, p)) |
                     static_cast<uint64_t>(outsideStopsAvx2(low, high, p + 32)) << 32);
    }
}

// The stop tables once for each 16-byte lane of a 64-byte register.
struct alignas(64) LaneTables {
    std::array<uint8_t, 64> bytes;
};

LaneTables inEveryLane(const std::array<uint8_t, 16>& table) {
    LaneTables lanes{};
    for (size_t i = 0; i < lanes.bytes.size(); ++i) lanes.bytes[i] = table[i % table.size()];
    return lanes;
}

const LaneTables kStopsLow64 = inEveryLane(kStops.low());
const LaneTables kStopsHigh64 = inEveryLane(kStops.high());

// The same test on a whole chunk at once, straight into a mask register.
__attribute__((target("avx512f,avx512bw"))) void findStopsAvx512(const uint8_t* data, size_t chunks,
                                                                 uint64_t* masks) {
    const __m512i low = _mm512_load_si512(kStopsLow64.bytes.data());
    const __m512i high = _mm512_load_si512(kStopsHigh64.bytes.data());
    const __m512i nibble = _mm512_set1_epi8(0x0f);
    for (size_t k = 0; k < chunks; ++k) {
        const __m512i v = _mm512_loadu_si512(data + 64 * k);
        const __m512i l = _mm512_shuffle_epi8(low, v);
        const __m512i h = _mm512_shuffle_epi8(high, _mm512_and_si512(_mm512_srli_epi16(v, 4), nibble));
        masks[k] = _mm512_test_epi8_mask(l, h);
    }
}

bool supports(StopMaskMethod method) {
    __builtin_cpu_init();
    switch (method) {
    case StopMaskMethod::Portable: return true;
    case StopMaskMethod::Avx2: return __builtin_cpu_supports("avx2");
    case StopMaskMethod::Avx512: return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw");
    }
    return false;
}

using FindStops = void (*)(const uint8_t*, size_t, uint64_t*);

FindStops chooseFindStops() {
    if (supports(StopMaskMethod::Avx512)) return &findStopsAvx512;
    return supports(StopMaskMethod::Avx2) ? &findStopsAvx2 : &findStopsPortable;
}

#endif

// Text is appended and searched in windows that start small, since a stretch often ends at a
// brace soon, and grow to a size that stays in the first-level cache between the copy and the
// search.
constexpr size_t kFirstWindow = 256;
constexpr size_t kLastWindow = 4096;
// A stretch this long and its output come from memory rather than from a cache.
constexpr size_t kFetchAheadFrom = size_t{4} << 20;

}  // namespace

void findStops(const uint8_t* data, size_t chunks, uint64_t* masks) {
#if defined(ZB_STOP_MASKS_X86)
    static const FindStops chosen = chooseFindStops();
    chosen(data, chunks, masks);
#else
    findStopsPortable(data, chunks, masks);
#endif
}

bool findStopsUsing(StopMaskMethod method, const uint8_t* data, size_t chunks, uint64_t* masks) {
    switch (method) {
    case StopMaskMethod::Portable:
        findStopsPortable(data, chunks, masks);
        return true;
#if defined(ZB_STOP_MASKS_X86)
    case StopMaskMethod::Avx2:
        if (!supports(method)) return false;
        findStopsAvx2(data, chunks, masks);
        return true;
    case StopMaskMethod::Avx512:
        if (!supports(method)) return false;
        findStopsAvx512(data, chunks, masks);
        return true;
#endif
    default:
        return false;
    }
}

namespace {

template <bool fetchAhead>
size_t scanStretchWith(std::string_view text, size_t pos, int& state, std::string& output) {
    const auto* s = reinterpret_cast<const uint8_t*>(text.data());
    const size_t n = text.size();
    const size_t start = pos;
    const size_t outStart = output.size();
    uint64_t masks[kLastWindow / 64];
    size_t window = kFirstWindow;
    int st = state;

    // Text before `appended` is in the output, at outStart + (position - start). Stops before
    // `pos` were consumed by a token of several bytes.
    for (size_t appended = pos; appended < n;) {
        const size_t windowStart = appended;
        const size_t windowEnd = std::min(n, windowStart + window);
        window = std::min(window * 2, kLastWindow);
        output.append(text.data() + windowStart, windowEnd - windowStart);
        appended = windowEnd;
        char* const out = output.data() + outStart;

        const size_t fullChunks = (windowEnd - windowStart) / 64;
        findStops(s + windowStart, fullChunks, masks);
        size_t chunks = fullChunks;
        if (const size_t rest = (windowEnd - windowStart) % 64; rest != 0) {
            // The last bytes of the text, padded with NULs, which are no stop.
            uint8_t padded[64] = {};
            std::memcpy(padded, s + windowStart + 64 * fullChunks, rest);
            findStops(padded, 1, masks + chunks);
            ++chunks;
        }

        for (size_t k = 0; k < chunks; ++k) {
            const size_t chunkStart = windowStart + 64 * k;
            if constexpr (fetchAhead) {
                // A line of the next window's text and of its place in the output per chunk, so
                // that they are on their way from memory while this window is searched (the
                // processor's own prefetching stops at the end of a page).
                __builtin_prefetch(s + std::min(n - 1, chunkStart + kLastWindow), 0);
                __builtin_prefetch(out + std::min(output.capacity() - outStart, chunkStart - start + kLastWindow) - 1, 1);
            }
            // Stops before pos belong to a token that began in the previous chunk.
            uint64_t bits = masks[k];
            if (pos > chunkStart) bits &= pos - chunkStart >= 64 ? 0 : ~uint64_t{0} << (pos - chunkStart);
            // The byte after a stop, for the tokens of two bytes.
            auto next = [&](size_t p) { return p + 1 < n ? s[p + 1] : 0; };
            // Goes past a two-byte token at p. Its second byte is a stop too: the next bit, which
            // is dropped here, or the next chunk's first, which the test on pos drops there.
            auto skipPair = [&](size_t p) {
                pos = p + 2;
                bits &= bits - 1;
            };
            for (; bits != 0; bits &= bits - 1) {
                const size_t p = chunkStart + static_cast<size_t>(__builtin_ctzll(bits));
                const uint8_t c = s[p];
                switch (st) {
                case kPlain:
                    switch (c) {
                    case '\r':
                    case '\n': out[p - start] = '\r'; break;
                    case '\'': st = kString; break;
                    case '"': st = kIdentifier; break;
                    case '-':
                        if (next(p) == '-') {
                            st = kLineComment;
                            skipPair(p);
                        }
                        break;
                    case '/':
                        if (next(p) == '*') {
                            st = kBlockComment;
                            skipPair(p);
                        }
                        break;
                    case '@':
                        if (text.substr(p).starts_with(kBeginPassThru)) {
                            st = kPassThru;
                            pos = p + kBeginPassThru.size();
                        }
                        break;
                    case '{':
                    case '}':
                        output.resize(outStart + (p - start));
                        state = kPlain;
                        return p;
                    default: break;
                    }
                    break;
                case kLineComment:
                    if (c == '\r' || c == '\n') {
                        out[p - start] = '\r';
                        st = kPlain;
                    }
                    break;
                case kBlockComment:
                    if (c == '*' && next(p) == '/') {
                        st = kPlain;
                        skipPair(p);
                    }
                    break;
                case kString:
                    if (c == '\'') st = kPlain;
                    break;
                case kIdentifier:
                    if (c == '"') st = kPlain;
                    break;
                default:
                    if (c == '@' && text.substr(p).starts_with(kEndPassThru)) {
                        st = kPlain;
                        pos = p + kEndPassThru.size();
                    }
                    break;
                }
            }
        }
    }
    state = st;
    return n;
}

}  // namespace

size_t scanStretch(std::string_view text, size_t pos, int& state, std::string& output) {
    return text.size() - pos >= kFetchAheadFrom ? scanStretchWith<true>(text, pos, state, output)
                                                : scanStretchWith<false>(text, pos, state, output);
}

}  // namespace zembrica
