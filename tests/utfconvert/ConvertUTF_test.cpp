/*
 * Checks the converters between UTF-8, UTF-16 and UTF-32 against well-formed and ill-formed input,
 * in strict and lenient modes. Each converter takes its source and target by pointer-to-pointer
 * and advances both as it goes, so the tests read back how far each pointer moved as well as the
 * status it returned. utf8To16 wraps the UTF-8 to UTF-16 call for the table-driven cases. A
 * sampled round trip through all three forms checks that the converters agree with one another.
 */
#include "utfconvert/ConvertUTF.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct Utf8Result {
    ConversionResult result;
    std::vector<UTF16> utf16;
    size_t consumed;
};

// The target holds room units, 64 by default, which is far more than any table case needs, so only
// an explicitly small room can give targetExhausted. The vector is trimmed to the units actually
// written, and consumed counts the source bytes the converter moved past.
Utf8Result utf8To16(const std::string& text, size_t room = 64) {
    std::vector<UTF16> out(room);
    const UTF8* source = reinterpret_cast<const UTF8*>(text.data());
    const UTF8* start = source;
    UTF16* target = out.data();
    const ConversionResult result =
        ConvertUTF8toUTF16(&source, source + text.size(), &target, out.data() + out.size(), strictConversion);
    // Units written before a failure stay in the result, which is why stray_continuation expects
    // the 'a' in front of the bad byte.
    out.resize(static_cast<size_t>(target - out.data()));
    return {result, out, static_cast<size_t>(source - start)};
}

struct Utf8Case {
    const char* name;
    std::string input;
    ConversionResult result;
    std::vector<UTF16> expected;
};

TEST(ConvertUTF8, WellFormedAndIllFormedSequences) {
    // expected holds whatever was written before the converter stopped. A sequence cut off at the
    // end gives sourceExhausted rather than sourceIllegal, because more input could still complete
    // it. A byte that can never start or continue a legal sequence gives sourceIllegal.
    const Utf8Case cases[] = {
        {"ascii", "abc", conversionOK, {0x61, 0x62, 0x63}},
        {"two_bytes", "\xC3\xA9", conversionOK, {0xE9}},
        {"three_bytes", "\xE2\x82\xAC", conversionOK, {0x20AC}},
        {"four_bytes_pair", "\xF0\x9F\x98\x80", conversionOK, {0xD83D, 0xDE00}},
        {"largest_code_point", "\xF4\x8F\xBF\xBF", conversionOK, {0xDBFF, 0xDFFF}},
        {"overlong_c0", "\xC0\xAF", sourceIllegal, {}},
        {"overlong_e0", "\xE0\x80\xAF", sourceIllegal, {}},
        {"overlong_f0", "\xF0\x80\x80\xAF", sourceIllegal, {}},
        {"encoded_surrogate", "\xED\xA0\x80", sourceIllegal, {}},
        {"beyond_10ffff", "\xF4\x90\x80\x80", sourceIllegal, {}},
        {"lead_f5", "\xF5\x80\x80\x80", sourceIllegal, {}},
        {"stray_continuation", "a\x80", sourceIllegal, {0x61}},
        {"bad_third_byte", "\xE2\x82\x41", sourceIllegal, {}},
        {"truncated_three", "a\xE2\x82", sourceExhausted, {0x61}},
        {"truncated_four", "\xF0\x9F", sourceExhausted, {}},
    };
    for (const Utf8Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Utf8Result r = utf8To16(c.input);
        EXPECT_EQ(r.result, c.result);
        EXPECT_EQ(r.utf16, c.expected);
    }
}

TEST(ConvertUTF8, TargetExhaustedStopsBeforeTheCharacterThatDoesNotFit) {
    // "a" then a character that needs a surrogate pair, with room for two units only.
    const Utf8Result r = utf8To16("a\xF0\x9F\x98\x80", 2);
    EXPECT_EQ(r.result, targetExhausted);
    EXPECT_EQ(r.utf16, std::vector<UTF16>{0x61});
    // consumed stays at 1 because the converter does not move past the four bytes it could not
    // store, so a caller can retry them with a larger target.
    EXPECT_EQ(r.consumed, 1u);
}

TEST(ConvertUTF16, LoneSurrogateIsIllegalStrictlyAndCarriedLeniently) {
    const UTF16 input[] = {0xD800, 0x0041};
    UTF32 out[4] = {};

    const UTF16* source = input;
    UTF32* target = out;
    EXPECT_EQ(ConvertUTF16toUTF32(&source, input + 2, &target, out + 4, strictConversion), sourceIllegal);
    // The strict refusal leaves source at the lone surrogate: nothing is consumed.
    EXPECT_EQ(source, input);

    source = input;
    target = out;
    // Lenient mode copies the unpaired surrogate into UTF-32 unchanged, as a value of its own.
    EXPECT_EQ(ConvertUTF16toUTF32(&source, input + 2, &target, out + 4, lenientConversion), conversionOK);
    ASSERT_EQ(target - out, 2);
    EXPECT_EQ(out[0], 0xD800u);
    EXPECT_EQ(out[1], 0x41u);

    // Back to UTF-16 the carried surrogate becomes the replacement character.
    const UTF32* source32 = out;
    UTF16 back[4] = {};
    UTF16* target16 = back;
    EXPECT_EQ(ConvertUTF32toUTF16(&source32, out + 2, &target16, back + 4, lenientConversion), conversionOK);
    EXPECT_EQ(back[0], 0xFFFD);
    EXPECT_EQ(back[1], 0x41);

    source32 = out;
    target16 = back;
    EXPECT_EQ(ConvertUTF32toUTF16(&source32, out + 2, &target16, back + 4, strictConversion), sourceIllegal);
}

TEST(ConvertUTF16, HighSurrogateAtTheEndIsSourceExhausted) {
    const UTF16 input[] = {0x41, 0xD83D};
    UTF8 out[8] = {};
    const UTF16* source = input;
    UTF8* target = out;
    EXPECT_EQ(ConvertUTF16toUTF8(&source, input + 2, &target, out + 8, strictConversion), sourceExhausted);
    // The converter stops in front of the high surrogate with only 'A' written, so a caller
    // holding more input can resume from there.
    EXPECT_EQ(source, input + 1);
    EXPECT_EQ(target, out + 1);
}

TEST(ConvertUTF32, BeyondLastCodePoint) {
    const UTF32 input[] = {0x110000};
    UTF8 out[8] = {};
    const UTF32* source = input;
    UTF8* target = out;
    EXPECT_EQ(ConvertUTF32toUTF8(&source, input + 1, &target, out + 8, strictConversion), sourceIllegal);
    source = input;
    target = out;
    EXPECT_EQ(ConvertUTF32toUTF8(&source, input + 1, &target, out + 8, lenientConversion), conversionOK);
    // Lenient mode writes the replacement character in its place, which takes three bytes in
    // UTF-8.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(out), static_cast<size_t>(target - out)), "\xEF\xBF\xBD");
}

// Every code point outside the surrogates survives UTF-8 -> UTF-32 -> UTF-16 -> UTF-8.
TEST(ConvertUTF, RoundTripThroughAllThreeForms) {
    std::vector<UTF32> points;
    // Every code point below 0x1000 is taken, then every 97th one, which keeps the vector small
    // while still covering each UTF-8 length. Surrogates are skipped because strict conversion
    // rejects them. The stride never lands on 0x10FFFF, so that point is appended.
    for (UTF32 ch = 0; ch <= 0x10FFFF; ch += (ch < 0x1000 ? 1 : 97)) {
        if (ch < 0xD800 || ch > 0xDFFF) {
            points.push_back(ch);
        }
    }
    points.push_back(0x10FFFF);

    // No code point needs more than four UTF-8 bytes; the resize then trims the vector to what was
    // written.
    std::vector<UTF8> utf8(points.size() * 4);
    const UTF32* s32 = points.data();
    UTF8* t8 = utf8.data();
    ASSERT_EQ(ConvertUTF32toUTF8(&s32, points.data() + points.size(), &t8, utf8.data() + utf8.size(),
                                 strictConversion),
              conversionOK);
    utf8.resize(static_cast<size_t>(t8 - utf8.data()));

    std::vector<UTF32> decoded(points.size());
    const UTF8* s8 = utf8.data();
    UTF32* t32 = decoded.data();
    ASSERT_EQ(ConvertUTF8toUTF32(&s8, utf8.data() + utf8.size(), &t32, decoded.data() + decoded.size(),
                                 strictConversion),
              conversionOK);
    EXPECT_EQ(decoded, points);

    std::vector<UTF16> utf16(points.size() * 2);
    s32 = decoded.data();
    UTF16* t16 = utf16.data();
    ASSERT_EQ(ConvertUTF32toUTF16(&s32, decoded.data() + decoded.size(), &t16, utf16.data() + utf16.size(),
                                  strictConversion),
              conversionOK);
    utf16.resize(static_cast<size_t>(t16 - utf16.data()));

    // The size is exactly that of the first UTF-8 output, so any extra byte on the way back would
    // end in targetExhausted instead of conversionOK.
    std::vector<UTF8> again(utf8.size());
    const UTF16* s16 = utf16.data();
    t8 = again.data();
    ASSERT_EQ(ConvertUTF16toUTF8(&s16, utf16.data() + utf16.size(), &t8, again.data() + again.size(),
                                 strictConversion),
              conversionOK);
    EXPECT_EQ(again, utf8);
}

TEST(ConvertUTF, LegalSequenceCheck) {
    const UTF8 good[] = {0xE2, 0x82, 0xAC};
    const UTF8 overlong[] = {0xC1, 0xBF};
    // The range must hold one whole sequence. Two of its three bytes, an overlong two-byte form
    // and an empty range are all illegal.
    EXPECT_TRUE(isLegalUTF8Sequence(good, good + 3));
    EXPECT_FALSE(isLegalUTF8Sequence(good, good + 2));
    EXPECT_FALSE(isLegalUTF8Sequence(overlong, overlong + 2));
    EXPECT_FALSE(isLegalUTF8Sequence(good, good));
}

}  // namespace
