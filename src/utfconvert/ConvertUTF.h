// Conversion between UTF-8, UTF-16 and UTF-32 text held in caller-sized buffers.
// Each converter advances *sourceStart and *targetStart past what it converted and reports
// why it stopped; nothing here allocates. On targetExhausted both positions are left at the
// character that did not fit, so the caller can grow its buffer and retry.
// UTF-16 units are native-order 16-bit values; UTF-32 units are held in unsigned long.
#pragma once

#include <cstdint>

using UTF32 = unsigned long;
using UTF16 = uint16_t;
using UTF8 = uint8_t;

enum ConversionResult {
    conversionOK = 0,     // every source character converted
    sourceExhausted = 1,  // the source ends inside a character
    targetExhausted = 2,  // no room in the target for the next character
    sourceIllegal = 3,    // an ill-formed sequence, or a surrogate where none may stand
};

enum ConversionFlags {
    strictConversion = 0,
    lenientConversion = 1,  // ill-formed characters become U+FFFD instead of failing
};

ConversionResult ConvertUTF8toUTF16(const UTF8** sourceStart, const UTF8* sourceEnd, UTF16** targetStart,
                                    UTF16* targetEnd, ConversionFlags flags);
ConversionResult ConvertUTF8toUTF32(const UTF8** sourceStart, const UTF8* sourceEnd, UTF32** targetStart,
                                    UTF32* targetEnd, ConversionFlags flags);
ConversionResult ConvertUTF16toUTF8(const UTF16** sourceStart, const UTF16* sourceEnd, UTF8** targetStart,
                                    UTF8* targetEnd, ConversionFlags flags);
ConversionResult ConvertUTF16toUTF32(const UTF16** sourceStart, const UTF16* sourceEnd, UTF32** targetStart,
                                     UTF32* targetEnd, ConversionFlags flags);
ConversionResult ConvertUTF32toUTF8(const UTF32** sourceStart, const UTF32* sourceEnd, UTF8** targetStart,
                                    UTF8* targetEnd, ConversionFlags flags);
ConversionResult ConvertUTF32toUTF16(const UTF32** sourceStart, const UTF32* sourceEnd, UTF16** targetStart,
                                     UTF16* targetEnd, ConversionFlags flags);

// Whether a well-formed UTF-8 sequence starts at source (and ends before sourceEnd).
bool isLegalUTF8Sequence(const UTF8* source, const UTF8* sourceEnd);
