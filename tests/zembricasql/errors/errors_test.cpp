/*
 * Checks the error values and the texts built for them: a default Error means no error and copies
 * share one text, formatError adds stack lines and a "Caused by" part, chainError joins two
 * errors, enumerateErrors numbers a list, and the shared version number can be read while another
 * thread changes it. stackLines takes apart the " at FUNCTION FILE:LINE" lines that the other
 * tests look at.
 */
#include "zembricasql/errors/errors.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace zembrica {
namespace {

// The lines after the message: each "\n at FUNCTION FILE:LINE".
std::vector<std::string> stackLines(const std::string& text) {
    std::vector<std::string> lines;
    // Only lines that directly follow one another are collected. A line that does not start with "
    // at ", such as "Caused by", ends the search, so a cause's own stack lines are not counted.
    size_t pos = text.find("\n at ");
    while (pos != std::string::npos) {
        size_t next = text.find('\n', pos + 1);
        lines.push_back(text.substr(pos + 1, next == std::string::npos ? std::string::npos : next - pos - 1));
        pos = next != std::string::npos && text.compare(next, 5, "\n at ") == 0 ? next : std::string::npos;
    }
    return lines;
}

TEST(ErrorValue, DefaultIsNoErrorAndCopiesShareText) {
    Error none;
    EXPECT_FALSE(none);
    EXPECT_EQ(none.text(), "");
    EXPECT_EQ(fmt::format("{}", none), "<nil>");

    Error some = Error::fromText("boom");
    Error copy = some;
    EXPECT_TRUE(copy);
    // The two texts have the same address, which shows that copying an Error shares its text and
    // does not copy the string.
    EXPECT_EQ(&copy.text(), &some.text());
    EXPECT_EQ(fmt::format("{}", some), "boom");

    // An empty text is still an error: absence is the only "no error".
    EXPECT_TRUE(Error::fromText(""));
}

TEST(ErrorValue, ResultHoldsValueOrError) {
    Result<int> good = 7;
    ASSERT_TRUE(good.ok());
    EXPECT_EQ(good.value(), 7);
    EXPECT_FALSE(good.error());

    Result<std::string> bad = Error::fromText("no");
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().text(), "no");
}

TEST(FormatError, MessageThenStackLinesWithoutCause) {
    Error error = formatError(Error(), "Invalid {} value {}", "log", 42);
    const std::string& text = error.text();
    ASSERT_TRUE(text.starts_with("Invalid log value 42\n at ")) << text;
    EXPECT_EQ(text.find("Caused by"), std::string::npos);

    std::vector<std::string> lines = stackLines(text);
    ASSERT_FALSE(lines.empty());
    // Each line has to be " at ", a non-blank function name, a space and then FILE:LINE with no
    // slash in the file part, so only base names appear.
    std::regex shape(R"(^ at \S.* [^/ ]+:\d+$)");
    for (const std::string& line : lines) {
        EXPECT_TRUE(std::regex_match(line, shape)) << line;
    }
    // The first line is the function that built the text; this test's own frame follows
    // with this file's name.
    EXPECT_NE(lines.front().find("formatErrorMessage"), std::string::npos) << lines.front();
    bool sawThisFile = false;
    for (const std::string& line : lines) {
        sawThisFile = sawThisFile || line.find(" errors_test.cpp:") != std::string::npos;
    }
    EXPECT_TRUE(sawThisFile) << text;
}

TEST(FormatError, CauseTextFollowsAfterCausedBy) {
    Error cause = Error::fromText("inner\n at x y.cpp:1");
    Error error = formatError(cause, "outer");
    const std::string& text = error.text();
    ASSERT_TRUE(text.starts_with("outer\n at "));
    EXPECT_TRUE(text.ends_with("\nCaused by inner\n at x y.cpp:1")) << text;
    // The counts are equal because the cause's line " at x y.cpp:1" comes after "Caused by" and is
    // not taken as a stack line.
    EXPECT_EQ(stackLines(text).size(), stackLines(formatError(Error(), "outer").text()).size());
}

TEST(FormatError, EmptyCauseTextAddsNoCausedByLine) {
    EXPECT_EQ(formatError(Error::fromText(""), "x").text().find("Caused by"), std::string::npos);
}

// noinline and the empty asm keep a real frame for each level of the recursion, so depth d leaves
// d + 1 errorAtDepth frames on the stack.
[[gnu::noinline]] Error errorAtDepth(int depth) {
    if (depth == 0) {
        return formatError(Error(), "deep");
    }
    Error error = errorAtDepth(depth - 1);
    asm volatile("");  // keeps the call from becoming a jump
    return error;
}

TEST(FormatError, StackHasAtMost64Frames) {
    // Depth 150 gives 151 recursive frames. The stack keeps at most 64 frames, and some of those
    // are the formatting functions', so the test checks for more than 50 and at most 64.
    Error error = errorAtDepth(150);
    size_t recursive = 0;
    for (const std::string& line : stackLines(error.text())) {
        recursive += line.find("errorAtDepth") != std::string::npos ? 1 : 0;
    }
    EXPECT_GT(recursive, 50u);
    EXPECT_LE(recursive, 64u);
}

TEST(FormatError, ManyThreadsBuildStackTextsAtOnce) {
    std::vector<std::thread> threads;
    std::vector<std::string> texts(8);
    for (size_t t = 0; t < texts.size(); ++t) {
        // Each thread writes only its own element of texts, and thread t recurses to depth t, so
        // its text has to show exactly t + 1 errorAtDepth frames.
        threads.emplace_back([&texts, t] {
            for (int i = 0; i < 20; ++i) {
                texts[t] = errorAtDepth(static_cast<int>(t)).text();
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    for (size_t t = 0; t < texts.size(); ++t) {
        size_t frames = 0;
        for (const std::string& line : stackLines(texts[t])) {
            frames += line.find("errorAtDepth") != std::string::npos ? 1 : 0;
        }
        EXPECT_EQ(frames, t + 1) << texts[t];
    }
}

TEST(FormatWarning, CarriesTheTagItIsGivenAndStackLines) {
    std::string warning = formatWarning("", "{}Request exceeded {} rows", driverWarningTag(9, 522), 10);
    EXPECT_TRUE(
        warning.starts_with("[Version 17.10.14] [Session 9] [Zembrica SQL Driver] [Warning 522] Request exceeded 10 rows\n at "))
        << warning;
}

TEST(ChainError, Table) {
    Error a = Error::fromText("A");
    Error b = Error::fromText("B");
    struct Case {
        const char* name;
        Error first;
        Error second;
        bool present;
        std::string text;
    };
    const Case cases[] = {
        {"none and none", Error(), Error(), false, ""},
        {"first only", a, Error(), true, "A"},
        {"second only", Error(), b, true, "B"},
        {"both", a, b, true, "A\nFollowed by B"},
    };
    for (const Case& c : cases) {
        Error chained = chainError(c.first, c.second);
        EXPECT_EQ(static_cast<bool>(chained), c.present) << c.name;
        EXPECT_EQ(chained.text(), c.text) << c.name;
    }
    // A lone error comes back unchanged, not as a copy with a new text.
    EXPECT_EQ(&chainError(a, Error()).text(), &a.text());
}

TEST(EnumerateErrors, NumbersEachErrorOnItsOwnLine) {
    Error two = enumerateErrors({Error::fromText("first"), Error::fromText("second\nline")});
    EXPECT_EQ(two.text(), "Error 1 of 2: first\nError 2 of 2: second\nline");

    EXPECT_EQ(enumerateErrors({Error::fromText("only")}).text(), "Error 1 of 1: only");

    // An empty list still gives an error, and its text is empty.
    Error empty = enumerateErrors({});
    EXPECT_TRUE(empty);
    EXPECT_EQ(empty.text(), "");
}

TEST(VersionNumber, ChangesAreSeenByLaterErrorsAndReadersRaceSafely) {
    auto original = G_sVersionNumber.get();
    EXPECT_EQ(*original, "17.10.14");

    // The writer switches between two whole values, and every read has to see one of them and
    // never a mix of the two.
    std::thread writer([] {
        for (int i = 0; i < 1000; ++i) {
            G_sVersionNumber.set(i % 2 ? "20.0.1" : "17.10.14");
        }
    });
    for (int i = 0; i < 1000; ++i) {
        std::string v = *G_sVersionNumber.get();
        ASSERT_TRUE(v == "20.0.1" || v == "17.10.14") << v;
    }
    writer.join();

    G_sVersionNumber.set("20.0.1");
    EXPECT_TRUE(driverWarningTag(0, 511).starts_with("[Version 20.0.1] "));
    EXPECT_EQ(fmt::format("{}", G_sVersionNumber), "20.0.1");
    // The version is set back to its first value so that later tests see the text they expect.
    G_sVersionNumber.set(*original);
}

}  // namespace
}  // namespace zembrica
