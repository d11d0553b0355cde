/*
 * Tests zbat_parse, which splits logon text into components separated by '/'. Each component is a
 * user, an optional realm after '@' and an optional password after '@@'. Backslash escapes are
 * undone only in the parts the flags select. Accessors take a component index and return null for
 * an absent part or for an index past the count, and zbat_free releases the result.
 */
#include "zbgss/zbat_parse.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

// Builds the string from the stored length, so escaped zero bytes survive. A null part maps to
// nullopt, which keeps absent and empty parts distinct.
std::optional<std::string> part(const zbat_buffer_t* buffer) {
    if (buffer == nullptr) {
        return std::nullopt;
    }
    return std::string(buffer->kb_value, buffer->kb_length);
}

struct Component {
    std::optional<std::string> user;
    std::optional<std::string> realm;
    std::optional<std::string> password;
};

// Empty text yields a result with no components rather than null. A trailing '/' adds no empty
// component, and double quotes get no special meaning.
TEST(ZbatParse, LogonNames) {
    using std::nullopt;
    const struct {
        const char* name;
        const char* text;
        std::vector<Component> components;
    } cases[] = {
        {"user_password", "user@@password", {{"user", nullopt, "password"}}},
        {"user_realm_password", "user@realm@@password", {{"user", "realm", "password"}}},
        {"user_realm", "user@realm", {{"user", "realm", nullopt}}},
        {"user_alone", "user", {{"user", nullopt, nullopt}}},
        {"empty_user", "@@password", {{nullopt, nullopt, "password"}}},
        {"two_components", "alice@@a/bob@r@@b", {{"alice", nullopt, "a"}, {"bob", "r", "b"}}},
        {"escaped_slash_stays_in_one", "a\\/b@@p", {{"a/b", nullopt, "p"}}},
        {"trailing_slash", "user@@pw/", {{"user", nullopt, "pw"}}},
        {"escaped_at_in_password", "u@@pa\\@ss", {{"u", nullopt, "pa@ss"}}},
        {"escaped_newline", "u@@a\\nb", {{"u", nullopt, "a\nb"}}},
        {"escaped_controls", "u@@\\t\\b\\\\\\/", {{"u", nullopt, "\t\b\\/"}}},
        {"escaped_zero_byte", "u@@a\\0b", {{"u", nullopt, std::string("a\0b", 3)}}},
        {"escaped_at_in_user", "first\\@last@@pw", {{"first@last", nullopt, "pw"}}},
        {"double_quotes_are_ordinary", "\"us er\"@@\"p w\"", {{"\"us er\"", nullopt, "\"p w\""}}},
        {"empty_text", "", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        zbat_logon_t* logon = zbat_parse(c.text, ZBAT_FLAG_UNESCAPE_ALL);
        ASSERT_NE(logon, nullptr);
        ASSERT_EQ(zbat_get_count(logon), c.components.size());
        for (uint32_t i = 0; i < c.components.size(); ++i) {
            EXPECT_EQ(part(zbat_get_user(logon, i)), c.components[i].user);
            EXPECT_EQ(part(zbat_get_realm(logon, i)), c.components[i].realm);
            EXPECT_EQ(part(zbat_get_password(logon, i)), c.components[i].password);
        }
        // An index equal to the count is already out of range.
        EXPECT_EQ(zbat_get_user(logon, static_cast<uint32_t>(c.components.size())), nullptr);
        zbat_free(logon);
    }
}

// Each text is refused with a null result. The causes are an empty realm or password, a bare '@'
// in a password or after a realm, a lone trailing backslash, or any escape inside a realm. A bad
// later component fails the whole text.
TEST(ZbatParse, RefusedNames) {
    const struct {
        const char* name;
        const char* text;
    } cases[] = {
        {"empty_realm", "user@"},
        {"empty_password", "user@@"},
        {"at_in_password", "user@@pa@ss"},
        {"single_at_after_realm", "user@realm@x"},
        {"lone_trailing_backslash", "user@@pass\\"},
        {"escaped_slash_in_realm", "u@re\\/alm@@p"},
        {"escaped_colon_in_realm", "u@re\\:alm"},
        {"escaped_zero_in_realm", "u@re\\0alm"},
        {"bad_second_component", "a@@b/c@"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(zbat_parse(c.text, ZBAT_FLAG_UNESCAPE_ALL), nullptr);
    }
}

TEST(ZbatParse, FlagsChooseWhichPartsAreUnescaped) {
    // Only the password is unescaped under this flag; user and realm keep their backslashes.
    zbat_logon_t* logon = zbat_parse("a\\tb@r\\tx@@p\\tq", ZBAT_FLAG_UNESCAPE_PASSWORD);
    ASSERT_NE(logon, nullptr);
    EXPECT_EQ(part(zbat_get_user(logon, 0)), "a\\tb");
    EXPECT_EQ(part(zbat_get_realm(logon, 0)), "r\\tx");
    EXPECT_EQ(part(zbat_get_password(logon, 0)), "p\tq");
    zbat_free(logon);
}

// Eleven components overflow the first ten slots, so capacity grows to 20. The trailing '/' adds
// no twelfth component.
TEST(ZbatParse, ComponentSlotsGrowByTen) {
    std::string text;
    for (int i = 0; i < 11; ++i) {
        text += 'u';
        text += std::to_string(i);
        text += "@@p/";
    }
    zbat_logon_t* logon = zbat_parse(text.c_str(), ZBAT_FLAG_UNESCAPE_ALL);
    ASSERT_NE(logon, nullptr);
    EXPECT_EQ(zbat_get_count(logon), 11u);
    EXPECT_EQ(logon->kl_max, 20u);
    EXPECT_EQ(part(zbat_get_user(logon, 10)), "u10");
    zbat_free(logon);
}

}  // namespace
