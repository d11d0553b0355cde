/*
 * Checks the small helpers around text, numbers and the running process: cutting UTF-8 text
 * without splitting a character, padding, parsing decimal numbers with range checks, pulling
 * numbers out of version texts, counting the digits of GMP integers, formatting OIDs and times,
 * reading process facts, and splitting and running command lines without a shell.
 */
#include "zembricasql/errors/helpers.h"

#include <gtest/gtest.h>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <thread>

namespace zembrica {
namespace {

std::vector<uint8_t> bytesOf(std::string_view text) { return std::vector<uint8_t>(text.begin(), text.end()); }

TEST(LimitWidthUTF8, NeverCutsACharacter) {
    struct Case {
        const char* name;
        std::string text;
        size_t max;
        std::string kept;
    };
    // The limit is a byte count. A multi-byte character that does not fit is dropped whole, while
    // a stray continuation byte or a cut-off lead byte counts as one byte on its own.
    const Case cases[] = {
        {"ascii shorter than limit", "abc", 5, "abc"},
        {"ascii cut at limit", "abcdef", 4, "abcd"},
        {"zero width", "abc", 0, ""},
        {"two-byte char fits exactly", "a\xC3\xA9", 3, "a\xC3\xA9"},
        {"two-byte char dropped whole", "a\xC3\xA9", 2, "a"},
        {"three-byte char dropped whole", "ab\xE2\x82\xAC", 4, "ab"},
        {"four-byte char dropped whole", "\xF0\x9F\x98\x80x", 3, ""},
        {"four-byte char fits", "\xF0\x9F\x98\x80x", 4, "\xF0\x9F\x98\x80"},
        {"stray continuation byte counts alone", "\x80\x80z", 2, "\x80\x80"},
        {"truncated sequence counts byte by byte", "\xE2\x82", 1, "\xE2"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(limitWidthUTF8(c.text, c.max), c.kept) << c.name;
    }
}

TEST(FixedWidthBytes, PadsAfterDroppingAPartialCharacter) {
    // The euro sign needs three bytes but only two are left, so it is dropped and the two free
    // bytes are filled with the pad byte.
    EXPECT_EQ(fixedWidthBytes("ab\xE2\x82\xAC", 4, ' '), bytesOf("ab  "));
    EXPECT_EQ(fixedWidthBytes("abcdef", 3, ' '), bytesOf("abc"));
    EXPECT_EQ(fixedWidthBytes("", 2, 0), (std::vector<uint8_t>{0, 0}));
}

TEST(PadByteSlice, PadsShortInputOnly) {
    std::vector<uint8_t> three{1, 2, 3};
    EXPECT_EQ(padByteSlice(three, 5, 0xff), (std::vector<uint8_t>{1, 2, 3, 0xff, 0xff}));
    EXPECT_EQ(padByteSlice(three, 3, 0xff), three);
    // The length works as a minimum: input that is already long enough comes back unchanged.
    EXPECT_EQ(padByteSlice(three, 2, 0xff), three);  // longer input is not cut
}

TEST(Coalesce, FirstUnlessEmpty) {
    EXPECT_EQ(coalesce("a", "b"), "a");
    EXPECT_EQ(coalesce("", "b"), "b");
    EXPECT_EQ(coalesce("", ""), "");
}

TEST(Parse10, SyntaxAndRange) {
    struct Case {
        const char* name;
        const char* text;
        int64_t value;  // -1: syntax error, -2: range error
    };
    // Only plain digits are accepted, and leading zeros are allowed. A sign, a blank or a trailing
    // letter is a syntax error, while a number that is too large is a range error, even one too
    // large for 64 bits.
    const Case cases[] = {
        {"zero", "0", 0},
        {"leading zeros", "007", 7},
        {"u8 max", "255", 255},
        {"u8 over", "256", -2},
        {"empty", "", -1},
        {"plus sign", "+1", -1},
        {"minus sign", "-1", -1},
        {"blank", " 1", -1},
        {"trailing letter", "1a", -1},
        {"huge", "99999999999999999999999", -2},
    };
    for (const Case& c : cases) {
        Result<uint8_t> r = parse10Uint8(c.text);
        if (c.value >= 0) {
            ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().text();
            EXPECT_EQ(r.value(), c.value) << c.name;
        } else {
            ASSERT_FALSE(r.ok()) << c.name;
            const char* reason = c.value == -1 ? "invalid syntax" : "value out of range";
            EXPECT_EQ(r.error().text(), fmt::format("parsing \"{}\": {}", c.text, reason)) << c.name;
        }
    }
    EXPECT_EQ(parse10Uint16("65535").value(), 65535);
    EXPECT_FALSE(parse10Uint16("65536").ok());
    EXPECT_EQ(parse10Uint32("4294967295").value(), 4294967295u);
    EXPECT_FALSE(parse10Uint32("4294967296").ok());
}

TEST(ParseAllUint32, EveryRunOfDigits) {
    EXPECT_EQ(parseAllUint32("v17.10.14 (build 3)"), (std::vector<uint32_t>{17, 10, 14, 3}));
    EXPECT_EQ(parseAllUint32("no digits"), std::vector<uint32_t>{});
    EXPECT_EQ(parseAllUint32(""), std::vector<uint32_t>{});
    // A run of digits past the 32-bit range stops at the maximum, and the dash is only a
    // separator, so -7 is read as 7.
    EXPECT_EQ(parseAllUint32("99999999999-7"), (std::vector<uint32_t>{4294967295u, 7}));
}

TEST(ComposeParseAllUint32, Table) {
    struct Case {
        const char* name;
        const char* text;
        unsigned digits;
        unsigned groups;
        uint32_t value;
    };
    const Case cases[] = {
        {"three groups of one digit", "1.2.3", 1, 3, 123},
        {"missing group counts as zero", "1.2", 1, 3, 120},
        {"database version", "17.10.14.05", 2, 3, 171014},
        {"extra numbers ignored", "1.2.3.4.5", 1, 2, 12},
        {"no digits", "none", 2, 3, 0},
        {"wraps like 32-bit arithmetic", "4294967295.1", 2, 2, 4294967197u},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(composeParseAllUint32(c.text, c.digits, c.groups), c.value) << c.name;
    }
}

TEST(BigIntDigitCount, ExactAtPowersOfTen) {
    struct Case {
        const char* name;
        const char* number;
        size_t digits;
    };
    // The sign is not counted. The cases on both sides of 10^50 check that the count is exact
    // where the number of digits changes.
    const Case cases[] = {
        {"zero", "0", 1},
        {"nine", "9", 1},
        {"ten", "10", 2},
        {"negative", "-999", 3},
        {"ten to the fifty", "100000000000000000000000000000000000000000000000000", 51},
        {"just below", "99999999999999999999999999999999999999999999999999", 50},
    };
    for (const Case& c : cases) {
        mpz_t value;
        mpz_init_set_str(value, c.number, 10);
        EXPECT_EQ(bigIntDigitCount(value), c.digits) << c.name;
        mpz_clear(value);
    }
}

TEST(FormatOID, NameFollowsWhenKnown) {
    // A known OID has its name added after a space. An unknown one comes back alone.
    EXPECT_EQ(formatOID("2.5.4.3"), "2.5.4.3 X500-CommonName");
    EXPECT_EQ(formatOID("1.2.3.4"), "1.2.3.4");
}

TEST(FormatTime, LocalTimeWithMilliseconds) {
    std::tm local{};
    local.tm_year = 2026 - 1900;
    // tm_mon counts from zero, so 2 is printed as month 03. With tm_isdst = -1, mktime works out
    // daylight saving itself, so the text shows local wall-clock time.
    local.tm_mon = 2;
    local.tm_mday = 4;
    local.tm_hour = 5;
    local.tm_min = 6;
    local.tm_sec = 7;
    local.tm_isdst = -1;
    auto time = std::chrono::system_clock::from_time_t(std::mktime(&local)) + std::chrono::milliseconds(89);
    EXPECT_EQ(formatTime(time), "2026-03-04.05:06:07.089");
}

TEST(RunningProcess, NamesAndIds) {
    std::string program = getOSProgramName();
    EXPECT_TRUE(program.starts_with("/")) << program;
    EXPECT_EQ(getOSProgramBaseName(), std::filesystem::path(program).filename().string());
    EXPECT_EQ(getOSProcessID(), static_cast<int64_t>(getpid()));
    struct passwd* entry = getpwuid(getuid());
    EXPECT_EQ(getOSUserName(), entry != nullptr ? entry->pw_name : "");
}

TEST(SplitCommandLine, Table) {
    struct Case {
        const char* name;
        const char* line;
        std::vector<std::string> tokens;
    };
    // Blanks split tokens only outside quotes. Quotes stay in the token, a quote inside a token
    // switches quoting on or off, an unclosed quote keeps the rest of the line, and a backslash
    // has no special meaning.
    const Case cases[] = {
        {"quoted middle words stay together with their quotes", "  open \"two words\" end  ",
         {"open", "\"two words\"", "end"}},
        {"runs of blanks", "a   b", {"a", "b"}},
        {"unclosed quote keeps the rest", "cmd \"rest of  the line", {"cmd", "\"rest of  the line"}},
        {"quote inside a token toggles", "--arg=\"x y\" z", {"--arg=\"x y\"", "z"}},
        {"tab is not a separator inside", "a\tb c", {"a\tb", "c"}},
        {"empty", "", {}},
        {"only white space", " \t\n ", {}},
        {"no escape character", "a\\ b", {"a\\", "b"}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(splitCommandLine(c.line), c.tokens) << c.name;
    }
}

TEST(ParseCommandLine, ProgramLosesQuotesArgumentsKeepThem) {
    // Only the program name loses its quotes. The arguments keep them, as splitCommandLine gives
    // them.
    Result<CommandLine> parsed = parseCommandLine("\"/opt/my browser/run\" --new \"a b\"");
    ASSERT_TRUE(parsed.ok());
    EXPECT_EQ(parsed.value().program, "/opt/my browser/run");
    EXPECT_EQ(parsed.value().args, (std::vector<std::string>{"--new", "\"a b\""}));

    Result<CommandLine> empty = parseCommandLine("   ");
    ASSERT_FALSE(empty.ok());
    EXPECT_EQ(empty.error().text(), "Program name is missing from command line");
}

TEST(ExecCommandLine, StartsWithoutShellAndReportsFailures) {
    EXPECT_EQ(execCommandLine("").text(), "Program name is missing from command line");
    // A program that does not exist gives an error.
    EXPECT_TRUE(execCommandLine("/nonexistent/program --flag"));

    // A shell would run the second command; started directly, touch gets one odd file name.
    std::filesystem::path dir = std::filesystem::temp_directory_path() / fmt::format("exec-test-{}", getpid());
    std::filesystem::create_directories(dir);
    std::string odd = (dir / "a;touch").string();
    // Passed as one argument, "a;touch" becomes a file name and not a second command.
    Error error = execCommandLine(fmt::format("touch {} {}", odd, (dir / "b").string()));
    ASSERT_FALSE(error) << error.text();
    // Polls for up to 2 seconds (200 times 10 ms) for b to appear, because touch may not have
    // finished when the call returns.
    for (int i = 0; i < 200 && !std::filesystem::exists(dir / "b"); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(std::filesystem::exists(odd));
    EXPECT_TRUE(std::filesystem::exists(dir / "b"));
    std::filesystem::remove_all(dir);
}

TEST(RandSeed, OncePerProcessAndNumbersInRange) {
    randSeed();
    EXPECT_TRUE(g_bRandSeeded);
    // A second call has to be harmless after the first one has set g_bRandSeeded.
    randSeed();
    std::set<uint64_t> seen;
    for (int i = 0; i < 200; ++i) {
        uint64_t n = randIntn(10);
        EXPECT_LT(n, 10u);
        seen.insert(n);
    }
    // More than 5 of the 10 values must show up in 200 draws. A bound of 0 gives 0.
    EXPECT_GT(seen.size(), 5u);
    EXPECT_EQ(randIntn(0), 0u);
}

}  // namespace
}  // namespace zembrica
