// The logon name composed from the user, the password and the logon data: quoting, escapes,
// lengths and the masked text the log may show.
#include "zembsso/logon_name.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace std::string_literals;

struct Case {
    const char* name;
    std::string user;
    std::string password;
    std::string logonData;
    std::string expected;  // the whole buffer, trailing zero bytes included
    std::string shown;
};

TEST(LogonName, DirectSignOn) {
    const Case cases[] = {
        // The driver passes both in double quotes: the quotes that were removed leave two
        // zero bytes after the text.
        {"quoted user and password with escapes", "\"a\"", "\"p@s/s\"", "", "\"a@@p\\@s\\/s\"\0\0"s,
         "\"a@@********\""},
        {"unquoted", "bob", "pw", "", "bob@@pw", "bob@@********"},
        {"every escaped character", "u", "\b\t\n/@\\x", "", "u@@\\b\\t\\n\\/\\@\\\\x", "u@@********"},
        {"logon data after a blank", "\"u\"", "\"p\"", "realm=R", "\"u@@p\" realm=R\0\0"s, "\"u@@********\" ********"},
        {"quoted password of two characters", "u", "\"\"", "", "\"u@@\"", "\"u@@********\""},
        {"quoted password of one character", "u", "\"", "", "\"u@@\"", "\"u@@********\""},
        {"doubled inner quotes stay as given", "\"a\"\"b\"", "\"x\"", "", "\"a\"\"b@@x\"\0\0"s, "\"a\"\"b@@********\""},
        // A closing quote without an opening one would not fit the declared length: the
        // buffer grows to hold it instead of being overrun.
        {"user ending in a quote only", "ab\"", "x", "", "ab\"@@x\"", "ab\"@@********\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const zembsso::LogonName name = zembsso::composeDirectSignOn(c.user, c.password, c.logonData);
        EXPECT_EQ(std::string(name.bytes.text()), c.expected);
        EXPECT_EQ(name.shown, c.shown);
    }
}

std::string utf16(const std::string& ascii) {
    std::string units;
    for (char c : ascii) {
        units.push_back(c);
        units.push_back('\0');
    }
    return units;
}

TEST(LogonName, DirectSignOnInUtf16Units) {
    // "é" (e9 00) is not escaped, "@" (40 00) is, and a unit whose second byte is not 0 is
    // never escaped even when its first byte looks like "@".
    const std::string password = utf16("\"p@") + "\xe9\0"s + "\x40\x01"s + utf16("\"");
    const zembsso::LogonName name = zembsso::composeDirectSignOnUtf16(utf16("\"a\""), password, "LD");
    const std::string expected = utf16("\"a@@p\\@") + "\xe9\0"s + "\x40\x01"s + utf16("\" ") + "LD" + "\0\0\0\0"s;
    EXPECT_EQ(std::string(name.bytes.text()), expected);
    EXPECT_EQ(name.shown.find("70"), std::string::npos) << "the password's bytes are not shown: " << name.shown;
    EXPECT_NE(name.shown.find("********"), std::string::npos);
}

TEST(LogonName, DomainSignOn) {
    const zembsso::LogonName plain = zembsso::composeDomainSignOn("u", "D", "p/w");
    EXPECT_EQ(std::string(plain.bytes.text()), "u@D@@p/w");
    EXPECT_EQ(plain.shown, "u@D@@********");
    const zembsso::LogonName quoted = zembsso::composeDomainSignOn("\"u\"", "D", "\"p\"");
    EXPECT_EQ(std::string(quoted.bytes.text()), "\"u@D@@p\"");
}

}  // namespace
