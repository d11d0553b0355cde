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
constexpr ByteSet kOtherStops{'-', '/', '*', '@', '{', '}'};

uint64_t prefixXorPortable(uint64_t x) {
    x ^= x << 1;
    x ^= x << 2;
    x ^= x << 4;
    x ^= x << 8;
    x ^= x << 16;
    x ^= x << 32;
    return x;
}

void findStopsPortable(const uint8_t* data, size_t chunks, StopMasks* masks) {
    for (size_t k = 0; k < chunks; ++k) {
        uint64_t quotes = 0;
        uint64_t doubleQuotes = 0;
        uint64_t lineBreaks = 0;
        uint64_t others = 0;
        for (size_t i = 0; i < 64; ++i) {
            const uint8_t c = data[64 * k + i];
            quotes |= static_cast<uint64_t>(c == '\'') << i;
            doubleQuotes |= static_cast<uint64_t>(c == '"') << i;
            lineBreaks |= static_cast<uint64_t>(c == '\r' || c == '\n') << i;
            others |= static_cast<uint64_t>(kOtherStops.contains(c)) << i;
        }
        masks[k] = {prefixXorPortable(quotes), prefixXorPortable(doubleQuotes), lineBreaks, others};
    }
}

#if defined(ZB_STOP_MASKS_X86)

// The prefix XOR as a carry-less product with a word of ones: bit i of the product is the XOR
// of bits 0 to i.
__attribute__((target("pclmul"))) inline uint64_t prefixXorClmul(uint64_t x) {
    const __m128i product = _mm_clmulepi64_si128(_mm_cvtsi64_si128(static_cast<long long>(x)), _mm_set1_epi8(-1), 0);
    return static_cast<uint64_t>(_mm_cvtsi128_si64(product));
}

// Stop masks of the 32 bytes at data, in the low half of each field.
struct HalfMasks {
    uint32_t quotes;
    uint32_t doubleQuotes;
    uint32_t lineBreaks;
    uint32_t others;
};

__attribute__((target("avx2"))) inline uint32_t bytesEqualAvx2(__m256i v, char c) {
    return static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(v, _mm256_set1_epi8(c))));
}

// A byte b is one of the other stops when low[b & 15] & high[b >> 4] is not zero; bytes from
// 0x80 up index the low table with the shuffle's zeroing bit set, and the high table past every
// member.
__attribute__((target("avx2"))) inline HalfMasks halfMasksAvx2(__m256i low, __m256i high, const uint8_t* data) {
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(data));
    const __m256i l = _mm256_shuffle_epi8(low, v);
    const __m256i h = _mm256_shuffle_epi8(high, _mm256_and_si256(_mm256_srli_epi16(v, 4), _mm256_set1_epi8(0x0f)));
    const uint32_t notOthers =
        static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(_mm256_and_si256(l, h), _mm256_setzero_si256())));
    const __m256i breaks =
        _mm256_or_si256(_mm256_cmpeq_epi8(v, _mm256_set1_epi8('\r')), _mm256_cmpeq_epi8(v, _mm256_set1_epi8('\n')));
    return {bytesEqualAvx2(v, '\''), bytesEqualAvx2(v, '"'), static_cast<uint32_t>(_mm256_movemask_epi8(breaks)),
            ~notOthers};
}

__attribute__((target("avx2,pclmul"))) void findStopsAvx2(const uint8_t* data, size_t chunks, StopMasks* masks) {
    const __m256i low =
        _mm256_broadcastsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i*>(kOtherStops.low().data())));
    const __m256i high =
        _mm256_broadcastsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i*>(kOtherStops.high().data())));
    auto join = [](uint32_t lo, uint32_t hi) { return static_cast<uint64_t>(lo) | static_cast<uint64_t>(hi) << 32; };
    for (size_t k = 0; k < chunks; ++k) {
        const HalfMasks a = halfMasksAvx2(low, high, data + 64 * k);
        const HalfMasks b = halfMasksAvx2(low, high, data + 64 * k + 32);
        masks[k] = {prefixXorClmul(join(a.quotes, b.quotes)), prefixXorClmul(join(a.doubleQuotes, b.doubleQuotes)),
                    join(a.lineBreaks, b.lineBreaks), join(a.others, b.others)};
    }
}

// The byte set's tables once for each 16-byte lane of a 64-byte register.
struct alignas(64) LaneTables {
    std::array<uint8_t, 64> bytes;
    const uint8_t* data() const { return bytes.data(); }
};
constexpr LaneTables inEveryLane(const std::array<uint8_t, 16>& table) {
    LaneTables lanes{};
    for (size_t i = 0; i < 64; ++i) lanes.bytes[i] = table[i % 16];
    return lanes;
}
const LaneTables kOtherStopsLow64 = inEveryLane(kOtherStops.low());
const LaneTables kOtherStopsHigh64 = inEveryLane(kOtherStops.high());

__attribute__((target("avx512f,avx512bw,pclmul"))) void findStopsAvx512(const uint8_t* data, size_t chunks,
                                                                        StopMasks* masks) {
    const __m512i low = _mm512_load_si512(kOtherStopsLow64.data());
    const __m512i high = _mm512_load_si512(kOtherStopsHigh64.data());
    const __m512i nibble = _mm512_set1_epi8(0x0f);
    for (size_t k = 0; k < chunks; ++k) {
        const __m512i v = _mm512_loadu_si512(data + 64 * k);
        const __m512i l = _mm512_shuffle_epi8(low, v);
        const __m512i h = _mm512_shuffle_epi8(high, _mm512_and_si512(_mm512_srli_epi16(v, 4), nibble));
        masks[k] = {prefixXorClmul(_mm512_cmpeq_epi8_mask(v, _mm512_set1_epi8('\''))),
                    prefixXorClmul(_mm512_cmpeq_epi8_mask(v, _mm512_set1_epi8('"'))),
                    _mm512_cmpeq_epi8_mask(v, _mm512_set1_epi8('\r')) | _mm512_cmpeq_epi8_mask(v, _mm512_set1_epi8('\n')),
                    _mm512_test_epi8_mask(l, h)};
    }
}

using FindStops = void (*)(const uint8_t*, size_t, StopMasks*);

bool supports(StopMaskMethod method) {
    __builtin_cpu_init();
    switch (method) {
    case StopMaskMethod::Portable: return true;
    case StopMaskMethod::Avx2: return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("pclmul");
    case StopMaskMethod::Avx512:
        return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
               __builtin_cpu_supports("pclmul");
    }
    return false;
}

FindStops chooseFindStops() {
    if (supports(StopMaskMethod::Avx512)) return &findStopsAvx512;
    if (supports(StopMaskMethod::Avx2)) return &findStopsAvx2;
    return &findStopsPortable;
}

#endif

// Text is searched and appended in windows that start small, since a stretch often ends at a
// brace soon, and grow to a size whose masks and bytes stay in the first-level cache between the
// search and the copy.
constexpr size_t kFirstWindow = 256;
constexpr size_t kLastWindow = 4096;
constexpr size_t kNoBrace = std::string_view::npos;

// The walk of a stretch through its chunks: the state, and the position before which every stop
// belongs to a token already taken (a comment opener or closer, a pass-through marker).
struct Walk {
    std::string_view text;
    int state;
    size_t resumeAt;

    uint8_t at(size_t p) const { return p < text.size() ? static_cast<uint8_t>(text[p]) : 0; }
};

unsigned lowestBit(uint64_t bits) { return static_cast<unsigned>(__builtin_ctzll(bits)); }

// One stop at a time from bit `from` to the chunk's end, in whatever state: for the chunks where
// a quote of one kind lies in a region of the other, which the parity masks do not tell apart.
// Returns the chunk's line breaks that become CR; braceAt is set at a brace that ends the stretch.
uint64_t walkStopByStop(Walk& w, size_t base, const StopMasks& m, unsigned from, size_t& braceAt) {
    uint64_t toCR = 0;
    const uint64_t stops = (m.quoteParity ^ (m.quoteParity << 1)) | (m.doubleQuoteParity ^ (m.doubleQuoteParity << 1)) |
                           m.lineBreaks | m.others;
    for (uint64_t bits = stops & (~uint64_t{0} << from); bits != 0; bits &= bits - 1) {
        const unsigned bit = lowestBit(bits);
        const size_t p = base + bit;
        if (p < w.resumeAt) continue;
        const uint8_t c = w.at(p);
        const uint8_t next = w.at(p + 1);
        switch (w.state) {
        case kPlain:
            switch (c) {
            case '\r':
            case '\n': toCR |= uint64_t{1} << bit; break;
            case '\'': w.state = kString; break;
            case '"': w.state = kIdentifier; break;
            case '-':
                if (next == '-') {
                    w.state = kLineComment;
                    w.resumeAt = p + 2;
                }
                break;
            case '/':
                if (next == '*') {
                    w.state = kBlockComment;
                    w.resumeAt = p + 2;
                }
                break;
            case '@':
                if (w.text.substr(p).starts_with(kBeginPassThru)) {
                    w.state = kPassThru;
                    w.resumeAt = p + kBeginPassThru.size();
                }
                break;
            case '{':
            case '}': braceAt = p; return toCR;
            default: break;
            }
            break;
        case kLineComment:
            if (c == '\r' || c == '\n') {
                toCR |= uint64_t{1} << bit;
                w.state = kPlain;
            }
            break;
        case kBlockComment:
            if (c == '*' && next == '/') {
                w.state = kPlain;
                w.resumeAt = p + 2;
            }
            break;
        case kString:
            if (c == '\'') w.state = kPlain;
            break;
        case kIdentifier:
            if (c == '"') w.state = kPlain;
            break;
        default:
            if (c == '@' && w.text.substr(p).starts_with(kEndPassThru)) {
                w.state = kPlain;
                w.resumeAt = p + kEndPassThru.size();
            }
            break;
        }
    }
    return toCR;
}

// A chunk that begins in plain text, a string or an identifier and opens no comment,
// pass-through region or block: its regions follow from the quote parities alone, turned over
// where the chunk begins inside a region. False when that does not hold (a quote of one kind
// inside a region of the other, or one of the other stops outside every region); the chunk
// then takes the general walk.
inline bool quickChunk(const StopMasks& m, uint64_t& inString, uint64_t& inIdentifier, uint64_t& toCR) {
    const uint64_t strings = m.quoteParity ^ inString;
    const uint64_t identifiers = m.doubleQuoteParity ^ inIdentifier;
    const uint64_t quotes = m.quoteParity ^ (m.quoteParity << 1);
    const uint64_t doubleQuotes = m.doubleQuoteParity ^ (m.doubleQuoteParity << 1);
    const uint64_t regions = strings | identifiers;
    if (((doubleQuotes & strings) | (quotes & identifiers) | (m.others & ~regions)) != 0) return false;
    toCR = m.lineBreaks & ~regions;
    inString = static_cast<uint64_t>(static_cast<int64_t>(strings) >> 63);
    inIdentifier = static_cast<uint64_t>(static_cast<int64_t>(identifiers) >> 63);
    return true;
}

// The chunk of the 64 bytes at base. Returns its line breaks that become CR; braceAt is set at a
// brace that ends the stretch (the bits stop before it).
uint64_t walkChunk(Walk& w, size_t base, const StopMasks& m, size_t& braceAt) {
    uint64_t toCR = 0;
    unsigned from = w.resumeAt > base ? static_cast<unsigned>(w.resumeAt - base) : 0;
    while (from < 64) {
        const uint64_t valid = ~uint64_t{0} << from;
        switch (w.state) {
        case kLineComment: {
            const uint64_t breaks = m.lineBreaks & valid;
            if (breaks == 0) return toCR;
            const unsigned bit = lowestBit(breaks);
            toCR |= uint64_t{1} << bit;
            w.state = kPlain;
            from = bit + 1;
            break;
        }
        case kBlockComment:
        case kPassThru: {
            // The closer starts with one of the other stops ("*" or "@").
            const bool block = w.state == kBlockComment;
            uint64_t candidates = m.others & valid;
            for (; candidates != 0; candidates &= candidates - 1) {
                const size_t p = base + lowestBit(candidates);
                if (block ? w.at(p) == '*' && w.at(p + 1) == '/' : w.text.substr(p).starts_with(kEndPassThru)) {
                    w.state = kPlain;
                    w.resumeAt = p + (block ? 2 : kEndPassThru.size());
                    break;
                }
            }
            if (candidates == 0) return toCR;
            from = static_cast<unsigned>(w.resumeAt - base);
            break;
        }
        default: {
            // Plain text, a string or an identifier at `from`. Each region runs from its opening
            // quote up to its closing quote: the parity of the quotes from `from` on, turned
            // over when the state at `from` is inside a region. That holds as long as no quote
            // of one kind lies inside a region of the other (a quote in a string, say), and no
            // comment or pass-through region has opened.
            const uint64_t quoteTurn =
                0 - ((((m.quoteParity << 1) >> from) & 1) ^ static_cast<uint64_t>(w.state == kString));
            const uint64_t doubleQuoteTurn =
                0 - ((((m.doubleQuoteParity << 1) >> from) & 1) ^ static_cast<uint64_t>(w.state == kIdentifier));
            const uint64_t strings = (m.quoteParity ^ quoteTurn) & valid;
            const uint64_t identifiers = (m.doubleQuoteParity ^ doubleQuoteTurn) & valid;
            const uint64_t quotes = m.quoteParity ^ (m.quoteParity << 1);
            const uint64_t doubleQuotes = m.doubleQuoteParity ^ (m.doubleQuoteParity << 1);
            const uint64_t mixed = (doubleQuotes & strings) | (quotes & identifiers);
            const uint64_t regions = strings | identifiers;
            const uint64_t beforeMixed = (mixed & (0 - mixed)) - 1;

            // The first opener in plain text before any mixed quote: a comment, the
            // pass-through region or a brace; a lone "-", "/", "*" or "@" is ordinary.
            unsigned opener = 64;
            size_t openerLength = 0;
            int opened = kPlain;
            for (uint64_t candidates = m.others & valid & ~regions & beforeMixed; candidates != 0;
                 candidates &= candidates - 1) {
                const unsigned bit = lowestBit(candidates);
                const size_t p = base + bit;
                const uint8_t c = w.at(p);
                const uint8_t next = w.at(p + 1);
                if (c == '{' || c == '}') {
                    opener = bit;
                    break;
                }
                if ((c == '-' && next == '-') || (c == '/' && next == '*')) {
                    opener = bit;
                    openerLength = 2;
                    opened = c == '-' ? kLineComment : kBlockComment;
                    break;
                }
                if (c == '@' && w.text.substr(p).starts_with(kBeginPassThru)) {
                    opener = bit;
                    openerLength = kBeginPassThru.size();
                    opened = kPassThru;
                    break;
                }
            }
            if (opener == 64 && mixed != 0) return toCR | walkStopByStop(w, base, m, from, braceAt);
            const uint64_t beforeOpener = opener == 64 ? ~uint64_t{0} : (uint64_t{1} << opener) - 1;
            toCR |= m.lineBreaks & valid & ~regions & beforeOpener;
            if (opener == 64) {
                w.state = (strings >> 63) != 0 ? kString : (identifiers >> 63) != 0 ? kIdentifier : kPlain;
                return toCR;
            }
            if (opened == kPlain) {
                braceAt = base + opener;
                w.state = kPlain;
                return toCR;
            }
            w.state = opened;
            w.resumeAt = base + opener + openerLength;
            from = opener + static_cast<unsigned>(openerLength);
            break;
        }
        }
    }
    return toCR;
}

}  // namespace

void findStops(const uint8_t* data, size_t chunks, StopMasks* masks) {
#if defined(ZB_STOP_MASKS_X86)
    static const FindStops chosen = chooseFindStops();
    chosen(data, chunks, masks);
#else
    findStopsPortable(data, chunks, masks);
#endif
}

bool findStopsUsing(StopMaskMethod method, const uint8_t* data, size_t chunks, StopMasks* masks) {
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

size_t scanStretch(std::string_view text, size_t pos, int& state, std::string& output) {
    const auto* s = reinterpret_cast<const uint8_t*>(text.data());
    const size_t n = text.size();
    StopMasks masks[kLastWindow / 64];
    uint64_t toCR[kLastWindow / 64];
    size_t window = kFirstWindow;
    Walk w{text, state, pos};
    // The state between chunks as the quick chunks keep it: whether it is plain text, a string or
    // an identifier, and each of the last two as a word of ones when it holds.
    bool quoteStates = state == kPlain || state == kString || state == kIdentifier;
    uint64_t inString = 0 - static_cast<uint64_t>(state == kString);
    uint64_t inIdentifier = 0 - static_cast<uint64_t>(state == kIdentifier);

    for (size_t windowStart = pos; windowStart < n;) {
        const size_t windowEnd = std::min(n, windowStart + window);
        window = std::min(window * 2, kLastWindow);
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

        size_t end = windowEnd;
        size_t walked = 0;
        while (walked < chunks) {
            const size_t base = windowStart + 64 * walked;
            if (quoteStates && w.resumeAt <= base && quickChunk(masks[walked], inString, inIdentifier, toCR[walked])) {
                ++walked;
                continue;
            }
            w.state = inString != 0 ? kString : inIdentifier != 0 ? kIdentifier : quoteStates ? kPlain : w.state;
            size_t braceAt = kNoBrace;
            toCR[walked] = walkChunk(w, base, masks[walked], braceAt);
            ++walked;
            quoteStates = w.state == kPlain || w.state == kString || w.state == kIdentifier;
            inString = 0 - static_cast<uint64_t>(w.state == kString);
            inIdentifier = 0 - static_cast<uint64_t>(w.state == kIdentifier);
            if (braceAt != kNoBrace) {
                end = braceAt;
                break;
            }
        }

        const size_t outAt = output.size();
        output.append(text.data() + windowStart, end - windowStart);
        char* const out = output.data() + outAt;
        for (size_t k = 0; k < walked; ++k) {
            for (uint64_t bits = toCR[k]; bits != 0; bits &= bits - 1) out[64 * k + lowestBit(bits)] = '\r';
        }
        if (end < windowEnd) {
            state = kPlain;
            return end;
        }
        windowStart = windowEnd;
    }
    state = inString != 0 ? kString : inIdentifier != 0 ? kIdentifier : quoteStates ? kPlain : w.state;
    return n;
}

}  // namespace zembrica
