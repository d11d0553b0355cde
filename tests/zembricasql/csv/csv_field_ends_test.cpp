#include "zembricasql/csv/csv_field_ends.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace zembrica {
namespace {

struct endsSeen {
    std::vector<uint32_t> ends;
    size_t trouble = SIZE_MAX;
};

// The scan's answer for text (a whole number of pieces), taken in calls of `step` pieces.
endsSeen scan(csvFieldEndMethod method, const std::string& text, char separator, char quote, size_t step,
              bool& supported) {
    endsSeen seen;
    csvFieldEndScan state;
    std::vector<uint32_t> out(64 * step + kFieldEndSlack);
    const auto* p = reinterpret_cast<const uint8_t*>(text.data());
    supported = true;
    for (size_t at = 0; at < text.size(); at += 64 * step) {
        const size_t pieces = std::min(step, (text.size() - at) / 64);
        size_t trouble = SIZE_MAX;
        size_t count = 0;
        if (!csvFindFieldEndsUsing(method, p + at, pieces, static_cast<uint8_t>(separator),
                                   static_cast<uint8_t>(quote), state, out.data(), trouble, count)) {
            supported = false;
            return seen;
        }
        for (size_t i = 0; i < count; ++i) {
            const uint32_t offset = out[i] & ~kFieldEndDoubledQuote;
            seen.ends.push_back(static_cast<uint32_t>(at + offset) | (out[i] & kFieldEndDoubledQuote));
        }
        if (trouble != SIZE_MAX) {
            seen.trouble = at + trouble;
            return seen;
        }
    }
    return seen;
}

// Byte by byte: the ends and flags, and the position of the first misplaced quote.
endsSeen reference(const std::string& text, char separator, char quote, size_t& misplacedQuote) {
    endsSeen expected;
    misplacedQuote = SIZE_MAX;
    bool inside = false;
    bool fieldStart = true;
    bool afterClose = false;
    bool doubled = false;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == quote) {
            if (!inside) {
                if (!fieldStart && !afterClose) {
                    misplacedQuote = i;
                    return expected;
                }
                doubled |= afterClose;
                inside = true;
                afterClose = false;
            } else {
                inside = false;
                afterClose = true;
                // What follows a closing quote; past the text it is not known yet.
                const size_t n = i + 1;
                const bool ok = n >= text.size() || text[n] == separator || text[n] == '\n' || text[n] == quote ||
                                (text[n] == '\r' && (n + 1 >= text.size() || text[n + 1] == '\n'));
                if (!ok) {
                    misplacedQuote = i;
                    return expected;
                }
            }
            fieldStart = false;
            continue;
        }
        afterClose = false;
        if (!inside && (c == separator || c == '\n')) {
            expected.ends.push_back(static_cast<uint32_t>(i) | (doubled ? kFieldEndDoubledQuote : 0));
            doubled = false;
            fieldStart = true;
        } else {
            fieldStart = false;
        }
    }
    return expected;
}

// Random texts of separators, quotes, line ends and letters, mostly well formed around the
// quotes, so that scans run long before a misplaced quote: every way, in calls of every size,
// finds the ends and flags the byte-by-byte reading finds, and stops within two bytes after
// the first misplaced quote with exactly the ends before it.
TEST(CsvFieldEnds, AgreesWithByteByByteReading) {
    std::mt19937 random(23);
    const std::pair<char, char> delimiters[] = {{',', '"'}, {'\t', '\''}, {'\xA7', '\xA4'}};
    for (int round = 0; round < 3000; ++round) {
        const auto [separator, quote] = delimiters[round % std::size(delimiters)];
        std::string text;
        const size_t pieces = 1 + random() % 6;
        while (text.size() < 64 * pieces) {
            switch (random() % 12) {
                case 0: text += separator; break;
                case 1: text += '\n'; break;
                case 2: text += "\r\n"; break;
                case 3: text += '\r'; break;
                case 4: text += quote; break;  // often misplaced
                case 5: text += std::string(1, quote) + "a" + separator + "\n" + quote + quote + "b" + quote; break;
                case 6: text += std::string(1, quote) + quote; break;
                default: text += 'x'; break;
            }
            // Mostly a field boundary before the next piece of text.
            if (random() % 3 == 0) text += separator;
        }
        text.resize(64 * pieces);
        size_t misplaced = SIZE_MAX;
        const endsSeen expected = reference(text, separator, quote, misplaced);
        SCOPED_TRACE(::testing::Message() << "round " << round << " text " << ::testing::PrintToString(text));
        for (csvFieldEndMethod method :
             {csvFieldEndMethod::Portable, csvFieldEndMethod::Vector, csvFieldEndMethod::Wide}) {
            for (size_t step : {size_t{1}, size_t{2}, pieces}) {
                bool supported = true;
                const endsSeen seen = scan(method, text, separator, quote, step, supported);
                if (!supported) continue;
                SCOPED_TRACE(::testing::Message() << "method " << static_cast<int>(method) << " step " << step);
                if (misplaced == SIZE_MAX) {
                    EXPECT_EQ(seen.trouble, SIZE_MAX);
                    EXPECT_EQ(seen.ends, expected.ends);
                } else {
                    ASSERT_NE(seen.trouble, SIZE_MAX);
                    EXPECT_GE(seen.trouble, misplaced);
                    EXPECT_LE(seen.trouble, misplaced + 2);
                    std::vector<uint32_t> before;
                    for (uint32_t e : expected.ends) {
                        if ((e & ~kFieldEndDoubledQuote) < seen.trouble) before.push_back(e);
                    }
                    EXPECT_EQ(seen.ends, before);
                }
            }
        }
        if (::testing::Test::HasFailure()) return;
    }
}

}  // namespace
}  // namespace zembrica
