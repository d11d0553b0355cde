// Escape translation of a request text: toNativeSQL walks the text once, copies it to the
// native SQL that is sent, rewrites the escape clauses ({d}, {t}, {ts}, {fn}, {oj}, {call},
// {escape}) and hands every closed {fn} block to processEscapeBlock, which replaces scalar
// functions by the database's SQL and applies the driver's own escape functions to the rows
// object or its connection. Every failure is a driver error of the connection, returned before
// anything is sent; options that escape functions applied earlier in the text stay applied.
//
// The work is linear in the text length: runs of ordinary bytes are found and copied in bulk,
// patterns are matched on views of the text, and blocks nest at most kMaxEscapeBlockDepth
// levels deep (each closed function block rewrites the output from its start onwards, so
// unbounded nesting would cost length times depth).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <re2/re2.h>

#include "zembricasql/errors/errors.h"

namespace zembrica {

class ZembricaRows;

// Escape blocks open at once, at most. Deeper nesting fails with a driver error.
inline constexpr size_t kMaxEscapeBlockDepth = 32;

// One open escape block.
struct blockElement {
    int64_t iBlockStart = 0;       // output length when its opening brace was read
    bool bFunc = false;            // opened with {fn
    bool bCall = false;            // opened with {call
    int64_t nParenDepth = 0;       // current parenthesis depth inside the block
    int64_t nParenPairCount = 0;   // top-level parenthesis pairs closed
    // Output positions of the top-level "(", of every "," at depth 1 and of the closing ")".
    std::vector<int64_t> aiSeparators;
};

// Translates m_stmt.m_sRequestText of the rows object into m_sNativeSQL and applies the
// escape functions. On a scan error m_sNativeSQL keeps its value.
Error toNativeSQL(ZembricaRows& rows);

// When the keyword pattern matches at the start of the input: appends the replacement to the
// output, sets tokenLength to the end of the match and returns true. Otherwise changes nothing.
bool processEscapeClause(const RE2& pattern, std::string_view replacement, std::string_view input,
                         std::string& output, size_t& tokenLength);

// Translates the closed function block at the end of the output: the first entry of the
// function table whose name begins the block replaces the block; no match leaves it as it is.
Error processEscapeBlock(ZembricaRows& rows, const blockElement& block, std::string& output);

// --- The function table -------------------------------------------------------------------

// One call of an escape function: the rows object, the trimmed argument texts (empty when
// absent) and their count, and the error slot the function may fill.
struct escCall {
    ZembricaRows& rows;
    std::array<std::string_view, 4> a;
    int nActualArgCount = 0;
    Error& error;
};

// Computes the text that replaces the block; may apply an option or store an error.
using escProducer = std::string (*)(escCall& call);

struct escEntry {
    std::string_view name;         // as in the package tables' pattern lists
    std::array<int8_t, 2> counts;  // allowed argument counts; the first is named in the error
    uint8_t nCounts;
    escProducer produce;
};

// The 38 translated scalar functions and the 44 driver escape functions, in table order.
std::span<const escEntry> scalarEscapeEntries();
std::span<const escEntry> driverEscapeEntries();

// Applies one entry to the block: false when its pattern does not match the name text;
// otherwise true, with the error slot set on a wrong argument count, else the output cut back
// to blockStart and the producer's text appended.
bool escFunc(const RE2& pattern, const escEntry& entry, escCall& call, size_t blockStart, std::string& output,
             std::string_view nameText);

// --- Helpers of the escape functions ------------------------------------------------------------

// The SQL type text of zembrica_parameter: the type name without its parenthesised numbers,
// and the numbers the type keeps (low-order bits of each, as the field holds them).
struct escapeParameterMetadata {
    uint8_t uPrecision = 0;
    uint8_t uScale = 0;
    uint16_t uIntervalDigits = 0;
    uint64_t uByteCount = 0;
    std::string sTypeName;
};
escapeParameterMetadata parseEscapeParameterMetadata(std::string_view typeText);

// A quoted CSV delimiter argument: "','" gives ",", "''''" gives "'" (and four double quotes
// a double quote). ok is false for anything else, and then text is the argument (or the middle
// character of a rejected three-character form).
struct fieldDelimiter {
    bool ok = false;
    std::string text;
};
fieldDelimiter validateFieldDelimiter(std::string_view argument);

// Byte length of the UTF-8 character at the start of the text: 1 for an invalid byte (and 0
// for an empty text).
size_t utf8CharLength(std::string_view text);

// The text without Unicode white space at either end (invalid bytes are not white space).
std::string_view trimUnicodeSpace(std::string_view text);

}  // namespace zembrica
