/*
 * Tests name import, display, duplication and release, UTF conversion among UTF-8, UTF-16 and
 * UTF-32, and conversion of a name's text chosen by the UTF type it was imported under. importText
 * wraps gssp_import_name for a std::string. utf16 and utf32 build the expected code-unit bytes in
 * host byte order. Names are released with gssp_release_name and converted text with
 * gssp_release_secure_buffer.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core_fixture.h"

namespace {

using Bytes = std::vector<uint8_t>;
using zbgss_test::bytesOf;
using zbgss_test::textOf;

// Imports the text under the given name type and records a gtest failure if the major is nonzero.
// In that case the returned pointer may be null. The caller owns the name and releases it with
// gssp_release_name.
zbgss_name_desc* importText(const std::string& text, zbgss_OID type) {
    const zbgss_buffer_desc buffer = {text.size(), const_cast<char*>(text.data())};
    zbgss_name_desc* name = nullptr;
    EXPECT_EQ(gssp_import_name(nullptr, &buffer, type, &name), 0u);
    return name;
}

// An imported name holds one element and no pGssName. Its duplicate stays displayable after the
// original is released.
TEST(Names, ImportDisplayDuplicateRelease) {
    zbgss_name_desc* name = importText("user@@secret", GSS_C_NT_ZBAT_MECHDATA_UTF8);
    ASSERT_NE(name, nullptr);
    EXPECT_EQ(name->Count, 1u);
    EXPECT_EQ(name->pGssName, nullptr);

    zbgss_name_desc* copy = nullptr;
    ASSERT_EQ(gssp_duplicate_name(nullptr, name, &copy), 0u);
    // Release clears the caller's pointer, so a second release of the same variable sees null.
    ASSERT_EQ(gssp_release_name(nullptr, &name), 0u);
    EXPECT_EQ(name, nullptr);

    zbgss_buffer_desc text{};
    zbgss_OID type = nullptr;
    // Display gives back the imported text and the very OID pointer passed at import, which the
    // test compares by address.
    ASSERT_EQ(gssp_display_name(nullptr, copy, &text, &type), 0u);
    EXPECT_EQ(textOf(text), "user@@secret");
    EXPECT_EQ(type, GSS_C_NT_ZBAT_MECHDATA_UTF8);  // the type is referenced, not copied
    gssp_release_secure_buffer(nullptr, &text);
    gssp_release_name(nullptr, &copy);

    OM_uint32 minor = 0;
    const zbgss_buffer_desc empty{};
    zbgss_name_desc* out = nullptr;
    // Each missing argument gives its own major: a null input buffer, then a null name type, then
    // a null output pointer. The minor is checked after the last one.
    EXPECT_EQ(gssp_import_name(&minor, nullptr, GSS_C_NT_ZBAT_MECHDATA, &out), ZBGSS_S_CALL_INACCESSIBLE_READ);
    EXPECT_EQ(gssp_import_name(&minor, &empty, nullptr, &out), 0x01030000u);
    EXPECT_EQ(gssp_import_name(&minor, &empty, GSS_C_NT_ZBAT_MECHDATA, nullptr), 0x02020000u);
    EXPECT_EQ(minor, ZBGSS_MINOR_IMPORT_NAME);
    // A name with Count 0 has no element to display.
    const zbgss_name_desc nameless = {0, nullptr, nullptr};
    EXPECT_EQ(gssp_display_name(&minor, &nameless, &text, &type), 0x01020000u);
    EXPECT_EQ(minor, ZBGSS_MINOR_DISPLAY_NAME);
    // A block claiming two elements makes release refuse with ZBGSS_S_BAD_NAME, so the test frees
    // the block itself.
    zbgss_name_desc* broken = static_cast<zbgss_name_desc*>(zbgss_alloc(sizeof(zbgss_name_desc)));
    broken->Count = 2;
    EXPECT_EQ(gssp_release_name(&minor, &broken), ZBGSS_S_BAD_NAME);
    EXPECT_EQ(minor, ZBGSS_MINOR_RELEASE_NAME);
    zbgss_free(broken);
    // Name comparison is not offered at all, even with every argument null.
    EXPECT_EQ(gssp_compare_name(&minor, nullptr, nullptr, nullptr), ZBGSS_S_UNAVAILABLE);
    EXPECT_EQ(minor, ZBGSS_MINOR_NOT_AVAILABLE);
}

// Each unit takes two bytes in host order with no byte-order mark, which is the form the converter
// is expected to produce.
Bytes utf16(std::initializer_list<uint16_t> units) {
    Bytes bytes(units.size() * 2);
    std::memcpy(bytes.data(), std::data(units), bytes.size());
    return bytes;
}

// Each unit takes sizeof(unsigned long) bytes, so the width of the UTF-32 data follows the
// platform's unsigned long.
Bytes utf32(std::initializer_list<unsigned long> units) {
    Bytes bytes(units.size() * sizeof(unsigned long));
    std::memcpy(bytes.data(), std::data(units), bytes.size());
    return bytes;
}

TEST(ConvertUtf, BetweenForms) {
    // U+1F600 lies above U+FFFF, so it needs four bytes in UTF-8 and the surrogate pair 0xD83D
    // 0xDE00 in UTF-16.
    const std::string euro = "a\xE2\x82\xAC\xF0\x9F\x98\x80";  // a, U+20AC, U+1F600
    const Bytes as8(euro.begin(), euro.end());
    const Bytes as16 = utf16({0x61, 0x20AC, 0xD83D, 0xDE00});
    const Bytes as32 = utf32({0x61, 0x20AC, 0x1F600});
    const struct {
        const char* name;
        int from;
        int to;
        Bytes input;
        Bytes expected;
    } cases[] = {
        {"abc_to_utf16_no_bom", GSSP_UTF8, GSSP_UTF16, {'a', 'b', 'c'}, utf16({'a', 'b', 'c'})},
        {"8_to_16", GSSP_UTF8, GSSP_UTF16, as8, as16},
        {"8_to_32", GSSP_UTF8, GSSP_UTF32, as8, as32},
        {"16_to_8", GSSP_UTF16, GSSP_UTF8, as16, as8},
        {"16_to_32", GSSP_UTF16, GSSP_UTF32, as16, as32},
        {"32_to_8", GSSP_UTF32, GSSP_UTF8, as32, as8},
        {"32_to_16", GSSP_UTF32, GSSP_UTF16, as32, as16},
        {"same_form_copies", GSSP_UTF8, GSSP_UTF8, as8, as8},
        // Grows the output past the first estimate several times.
        {"many_four_byte_chars_from_32", GSSP_UTF32, GSSP_UTF8, utf32({0x1F600, 0x1F600, 0x1F600, 0x1F600}),
         Bytes{0xF0, 0x9F, 0x98, 0x80, 0xF0, 0x9F, 0x98, 0x80, 0xF0, 0x9F, 0x98, 0x80, 0xF0, 0x9F, 0x98, 0x80}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const zbgss_buffer_desc input = {c.input.size(), const_cast<uint8_t*>(c.input.data())};
        // Every case uses strict conversion; the last one needs 16 output bytes from 16 input
        // bytes of UTF-32.
        const gssp_utf_convert_flags_t flags = {c.from, c.to, GSSP_UTF_STRICT_CONVERSION};
        zbgss_buffer_desc output{};
        ASSERT_EQ(gssp_convert_utf(nullptr, &input, &output, &flags), 0u);
        EXPECT_EQ(bytesOf(output), c.expected);
        gssp_release_secure_buffer(nullptr, &output);
    }
}

// On every failure the output value stays null. 0xC0 0xAF is an illegal sequence. A three-byte
// lead followed by only two bytes, or a UTF-16 input of odd length, runs out of input. A lone low
// surrogate is illegal. An empty input, or a target form outside the three known ones, is a
// parameter error.
TEST(ConvertUtf, Failures) {
    const struct {
        const char* name;
        int from;
        int to;
        Bytes input;
        OM_uint32 major;
        OM_uint32 minor;
    } cases[] = {
        {"illegal_utf8", GSSP_UTF8, GSSP_UTF16, {0xC0, 0xAF}, ZBGSS_S_FAILURE, ZBGSS_MINOR_UTF_ILLEGAL},
        {"truncated_utf8", GSSP_UTF8, GSSP_UTF16, {'a', 0xE2, 0x82}, ZBGSS_S_FAILURE, ZBGSS_MINOR_UTF_EXHAUSTED},
        {"odd_utf16_length", GSSP_UTF16, GSSP_UTF8, {'a', 0, 'b'}, ZBGSS_S_FAILURE, ZBGSS_MINOR_UTF_EXHAUSTED},
        {"lone_surrogate", GSSP_UTF16, GSSP_UTF8, utf16({0xDC00, 'a'}), ZBGSS_S_FAILURE, ZBGSS_MINOR_UTF_ILLEGAL},
        {"empty", GSSP_UTF8, GSSP_UTF16, {}, ZBGSS_S_CALL_INACCESSIBLE_READ, ZBGSS_MINOR_UTF_PARAMETER},
        {"format_4", GSSP_UTF8, 4, {'a'}, ZBGSS_S_FAILURE, ZBGSS_MINOR_UTF_PARAMETER},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The empty case passes a null value pointer together with zero length.
        const zbgss_buffer_desc input = {c.input.size(), c.input.empty() ? nullptr : const_cast<uint8_t*>(c.input.data())};
        const gssp_utf_convert_flags_t flags = {c.from, c.to, GSSP_UTF_STRICT_CONVERSION};
        zbgss_buffer_desc output{};
        OM_uint32 minor = 0;
        EXPECT_EQ(gssp_convert_utf(&minor, &input, &output, &flags), c.major);
        EXPECT_EQ(minor, c.minor);
        EXPECT_EQ(output.value, nullptr);
    }
}

// The source form comes from the name's type, and the flags' source form is left at 0. U+00E9
// becomes UTF-8 0xC3 0xA9 (binary 11000011 10101001).
TEST(ConvertUtf, NameTextByItsType) {
    const Bytes text16 = utf16({'u', 0xE9});
    zbgss_name_desc* name = nullptr;
    const zbgss_buffer_desc text = {text16.size(), const_cast<uint8_t*>(text16.data())};
    ASSERT_EQ(gssp_import_name(nullptr, &text, GSS_C_NT_ZBAT_MECHDATA_UTF16, &name), 0u);
    const gssp_utf_convert_flags_t to8 = {0, GSSP_UTF8, GSSP_UTF_LENIENT_CONVERSION};
    zbgss_buffer_desc out{};
    ASSERT_EQ(gssp_convertname_utf(nullptr, name, &out, &to8), 0u);
    EXPECT_EQ(textOf(out), "u\xC3\xA9");
    gssp_release_secure_buffer(nullptr, &out);
    gssp_release_name(nullptr, &name);

    // A name without a UTF-typed element leaves the output untouched.
    name = importText("plain", GSS_C_NT_ZBAT_MECHDATA);
    // The output buffer was released above, so it is zero again, and a value that stays null shows
    // that nothing was written.
    ASSERT_EQ(gssp_convertname_utf(nullptr, name, &out, &to8), 0u);
    EXPECT_EQ(out.value, nullptr);
    gssp_release_name(nullptr, &name);

    // Strict whatever the flags say: an ill-formed UTF-8 name fails with the conversion's minor.
    name = importText("\xFF", GSS_C_NT_ZBAT_MECHDATA_UTF8);
    const gssp_utf_convert_flags_t to16 = {0, GSSP_UTF16, GSSP_UTF_LENIENT_CONVERSION};
    OM_uint32 minor = 0;
    EXPECT_EQ(gssp_convertname_utf(&minor, name, &out, &to16), ZBGSS_S_FAILURE);
    EXPECT_EQ(minor, ZBGSS_MINOR_UTF_ILLEGAL);
    gssp_release_name(nullptr, &name);
}

}  // namespace
