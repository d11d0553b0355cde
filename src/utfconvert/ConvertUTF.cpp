// UTF-8, UTF-16 and UTF-32 conversion by the Unicode Standard's well-formedness rules:
// UTF-8 sequences of one to four bytes without overlong forms (lead bytes 0xC2-0xF4 and the
// second-byte limits after 0xE0, 0xED, 0xF0 and 0xF4), surrogate pairs joined and split.
// Each converter decodes one code point from the source, encodes it into the target, and
// only then commits both positions, so a stop leaves them at the character concerned.
#include "utfconvert/ConvertUTF.h"

#include <cstddef>

namespace {

constexpr UTF32 kReplacementChar = 0xFFFD;
constexpr UTF32 kMaxBmp = 0xFFFF;
constexpr UTF32 kMaxLegalUtf32 = 0x10FFFF;
constexpr UTF32 kSurrogateHighStart = 0xD800;
constexpr UTF32 kSurrogateHighEnd = 0xDBFF;
constexpr UTF32 kSurrogateLowStart = 0xDC00;
constexpr UTF32 kSurrogateLowEnd = 0xDFFF;

bool isSurrogate(UTF32 ch) { return ch >= kSurrogateHighStart && ch <= kSurrogateLowEnd; }

// What a decoder answers: the code point and how many source units to advance, or on failure a
// result other than conversionOK with ch and units 0, at which convert stops without advancing.
struct Decoded {
    ConversionResult result;
    UTF32 ch;
    size_t units;  // source units the character takes
};

// Number of bytes of the sequence that a lead byte starts; 0 for a byte that cannot lead.
size_t utf8SequenceLength(UTF8 lead) {
    // 0xC0 and 0xC1 are excluded because they could only start overlong two-byte forms of ASCII
    // values, 0xF5 and above because their values would pass U+10FFFF; continuation bytes
    // 0x80-0xBF cannot lead.
    if (lead < 0x80) {
        return 1;
    }
    if (lead >= 0xC2 && lead <= 0xDF) {
        return 2;
    }
    if (lead >= 0xE0 && lead <= 0xEF) {
        return 3;
    }
    if (lead >= 0xF0 && lead <= 0xF4) {
        return 4;
    }
    return 0;
}

// Checks a sequence of the length its lead byte announces, which must all be present.
bool isLegalUtf8(const UTF8* source, size_t length) {
    if (length == 0) {
        return false;
    }
    // Bytes after the second must be plain continuation bytes 0x80-0xBF; the second byte gets its
    // own range below.
    for (size_t i = 2; i < length; ++i) {
        if (source[i] < 0x80 || source[i] > 0xBF) {
            return false;
        }
    }
    if (length >= 2) {
        const UTF8 second = source[1];
        UTF8 low = 0x80;
        UTF8 high = 0xBF;
        // After 0xE0 the range from 0xA0 rules out three-byte forms of values below U+0800, after
        // 0xED the cap 0x9F rules out the surrogates U+D800-U+DFFF, after 0xF0 the range from 0x90
        // rules out four-byte forms below U+10000, and after 0xF4 the cap 0x8F keeps values at
        // most U+10FFFF.
        switch (source[0]) {
            case 0xE0: low = 0xA0; break;
            case 0xED: high = 0x9F; break;
            case 0xF0: low = 0x90; break;
            case 0xF4: high = 0x8F; break;
            default: break;
        }
        if (second < low || second > high) {
            return false;
        }
    }
    return true;
}

Decoded decodeUtf8(const UTF8* source, const UTF8* sourceEnd) {
    const size_t length = utf8SequenceLength(source[0]);
    if (length == 0) {
        return {sourceIllegal, 0, 0};
    }
    // A sequence cut off by the end of the source is reported as exhausted rather than illegal,
    // and the source position stays at its lead byte.
    if (static_cast<size_t>(sourceEnd - source) < length) {
        return {sourceExhausted, 0, 0};
    }
    if (!isLegalUtf8(source, length)) {
        return {sourceIllegal, 0, 0};
    }
    UTF32 ch = 0;
    // The lead keeps 7, 5, 4 or 3 value bits and each continuation byte adds 6; for E2 82 AC: 0x2,
    // then (0x2 << 6) | 0x02 = 0x82, then (0x82 << 6) | 0x2C = 0x20AC.
    switch (length) {
        case 1: ch = source[0]; break;
        case 2: ch = source[0] & 0x1Fu; break;
        case 3: ch = source[0] & 0x0Fu; break;
        default: ch = source[0] & 0x07u; break;
    }
    for (size_t i = 1; i < length; ++i) {
        ch = (ch << 6) | (source[i] & 0x3Fu);
    }
    return {conversionOK, ch, length};
}

// A lone surrogate in UTF-16 is carried over unchanged in lenient mode.
Decoded decodeUtf16(const UTF16* source, const UTF16* sourceEnd, ConversionFlags flags) {
    const UTF32 ch = source[0];
    if (ch >= kSurrogateHighStart && ch <= kSurrogateHighEnd) {
        // A high surrogate as the last unit is exhausted in either mode, since its partner may
        // come with more input.
        if (sourceEnd - source < 2) {
            return {sourceExhausted, 0, 0};
        }
        const UTF32 low = source[1];
        if (low >= kSurrogateLowStart && low <= kSurrogateLowEnd) {
            // For D83D DE00: (0x3D << 10) + 0x200 + 0x10000 = 0xF400 + 0x200 + 0x10000 = 0x1F600.
            return {conversionOK, ((ch - kSurrogateHighStart) << 10) + (low - kSurrogateLowStart) + 0x10000, 2};
        }
        if (flags == strictConversion) {
            return {sourceIllegal, 0, 0};
        }
        // In lenient mode the unpaired high surrogate is passed on alone, taking one unit; the
        // unit after it is decoded on its own next.
        return {conversionOK, ch, 1};
    }
    // A low surrogate with no high one before it is refused only in strict mode.
    if (ch >= kSurrogateLowStart && ch <= kSurrogateLowEnd && flags == strictConversion) {
        return {sourceIllegal, 0, 0};
    }
    return {conversionOK, ch, 1};
}

// A surrogate or a value beyond U+10FFFF in UTF-32 becomes U+FFFD in lenient mode.
Decoded decodeUtf32(const UTF32* source, ConversionFlags flags) {
    const UTF32 ch = source[0];
    if (isSurrogate(ch) || ch > kMaxLegalUtf32) {
        if (flags == strictConversion) {
            return {sourceIllegal, 0, 0};
        }
        return {conversionOK, kReplacementChar, 1};
    }
    return {conversionOK, ch, 1};
}

// Encoders answer the number of units written, or 0 when the target has no room.
size_t encodeUtf8(UTF32 ch, UTF8* target, const UTF8* targetEnd) {
    // Length stays 4 for values from U+10000; the decoders hand over nothing above U+10FFFF, so
    // four bytes always suffice.
    size_t length = 4;
    if (ch < 0x80) {
        length = 1;
    } else if (ch < 0x800) {
        length = 2;
    } else if (ch < 0x10000) {
        length = 3;
    }
    // Room is checked before any byte is written, so a target that is too short is left untouched
    // for this character.
    if (static_cast<size_t>(targetEnd - target) < length) {
        return 0;
    }
    static constexpr UTF8 kFirstByteMark[5] = {0x00, 0x00, 0xC0, 0xE0, 0xF0};
    // Bytes are filled from the last: each takes the low 6 bits with 0x80 set, and what is left
    // goes into the lead with its length mark; for U+20AC this writes AC, then 82, then 0x2 | 0xE0
    // = E2.
    for (size_t i = length - 1; i > 0; --i) {
        target[i] = static_cast<UTF8>((ch & 0x3F) | 0x80);
        ch >>= 6;
    }
    target[0] = static_cast<UTF8>(ch | kFirstByteMark[length]);
    return length;
}

size_t encodeUtf16(UTF32 ch, UTF16* target, const UTF16* targetEnd) {
    // Values up to U+FFFF, including a lone surrogate let through in lenient mode, take one unit.
    if (ch <= kMaxBmp) {
        if (targetEnd - target < 1) {
            return 0;
        }
        target[0] = static_cast<UTF16>(ch);
        return 1;
    }
    if (targetEnd - target < 2) {
        return 0;
    }
    // For U+1F600: 0xF600 >> 10 = 0x3D gives D83D, and 0xF600 & 0x3FF = 0x200 gives DE00.
    ch -= 0x10000;
    target[0] = static_cast<UTF16>((ch >> 10) + kSurrogateHighStart);
    target[1] = static_cast<UTF16>((ch & 0x3FF) + kSurrogateLowStart);
    return 2;
}

size_t encodeUtf32(UTF32 ch, UTF32* target, const UTF32* targetEnd) {
    if (targetEnd - target < 1) {
        return 0;
    }
    target[0] = ch;
    return 1;
}

// Positions are committed only after both decode and encode succeed, so on a stop *sourceStart and
// *targetStart point at the failing character and just past the units already written; an empty
// source answers conversionOK with nothing moved.
template <class Source, class Target, class Decode, class Encode>
ConversionResult convert(const Source** sourceStart, const Source* sourceEnd, Target** targetStart,
                         Target* targetEnd, Decode decode, Encode encode) {
    const Source* source = *sourceStart;
    Target* target = *targetStart;
    ConversionResult result = conversionOK;
    while (source < sourceEnd) {
        const Decoded decoded = decode(source, sourceEnd);
        if (decoded.result != conversionOK) {
            result = decoded.result;
            break;
        }
        const size_t written = encode(decoded.ch, target, targetEnd);
        if (written == 0) {
            result = targetExhausted;
            break;
        }
        source += decoded.units;
        target += written;
    }
    *sourceStart = source;
    *targetStart = target;
    return result;
}

}  // namespace

// The flags go unused for UTF-8 sources: an illegal sequence stops the conversion in either mode.
ConversionResult ConvertUTF8toUTF16(const UTF8** sourceStart, const UTF8* sourceEnd, UTF16** targetStart,
                                    UTF16* targetEnd, ConversionFlags) {
    return convert(sourceStart, sourceEnd, targetStart, targetEnd, decodeUtf8, encodeUtf16);
}

ConversionResult ConvertUTF8toUTF32(const UTF8** sourceStart, const UTF8* sourceEnd, UTF32** targetStart,
                                    UTF32* targetEnd, ConversionFlags) {
    return convert(sourceStart, sourceEnd, targetStart, targetEnd, decodeUtf8, encodeUtf32);
}

ConversionResult ConvertUTF16toUTF8(const UTF16** sourceStart, const UTF16* sourceEnd, UTF8** targetStart,
                                    UTF8* targetEnd, ConversionFlags flags) {
    auto decode = [flags](const UTF16* source, const UTF16* end) { return decodeUtf16(source, end, flags); };
    return convert(sourceStart, sourceEnd, targetStart, targetEnd, decode, encodeUtf8);
}

ConversionResult ConvertUTF16toUTF32(const UTF16** sourceStart, const UTF16* sourceEnd, UTF32** targetStart,
                                     UTF32* targetEnd, ConversionFlags flags) {
    auto decode = [flags](const UTF16* source, const UTF16* end) { return decodeUtf16(source, end, flags); };
    return convert(sourceStart, sourceEnd, targetStart, targetEnd, decode, encodeUtf32);
}

ConversionResult ConvertUTF32toUTF8(const UTF32** sourceStart, const UTF32* sourceEnd, UTF8** targetStart,
                                    UTF8* targetEnd, ConversionFlags flags) {
    // A UTF-32 unit stands alone, so the decoder needs no end pointer.
    auto decode = [flags](const UTF32* source, const UTF32*) { return decodeUtf32(source, flags); };
    return convert(sourceStart, sourceEnd, targetStart, targetEnd, decode, encodeUtf8);
}

ConversionResult ConvertUTF32toUTF16(const UTF32** sourceStart, const UTF32* sourceEnd, UTF16** targetStart,
                                     UTF16* targetEnd, ConversionFlags flags) {
    auto decode = [flags](const UTF32* source, const UTF32*) { return decodeUtf32(source, flags); };
    return convert(sourceStart, sourceEnd, targetStart, targetEnd, decode, encodeUtf16);
}

// Checks only the one sequence starting at source, whose whole length must lie before sourceEnd;
// an empty range is not legal.
bool isLegalUTF8Sequence(const UTF8* source, const UTF8* sourceEnd) {
    if (source >= sourceEnd) {
        return false;
    }
    const size_t length = utf8SequenceLength(source[0]);
    if (length == 0 || static_cast<size_t>(sourceEnd - source) < length) {
        return false;
    }
    return isLegalUtf8(source, length);
}
