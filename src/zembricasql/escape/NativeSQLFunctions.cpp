// Function blocks: splitting a closed {fn} block into its name and arguments, matching the
// function table, and the translations of the portable scalar functions.
#include <fmt/format.h>

#include "zembricasql/errors/log.h"
#include "zembricasql/errors/package_tables.h"
#include "zembricasql/escape/NativeSQL.h"
#include "zembricasql/rows/ZembricaRows.h"
#include "zembricasql/wire/connection.h"

namespace zembrica {

namespace {

// RIGHT is translated only for databases before this version number (15.10.00).
constexpr uint32_t kNativeRightVersion = 151000;
// The position of RIGHT in kScalarEntries (ATAN2 is 0). Adding or removing an entry before RIGHT
// changes this number.
constexpr size_t kRightEntry = 26;

std::string concat(std::initializer_list<std::string_view> pieces) {
    size_t size = 0;
    for (std::string_view piece : pieces) size += piece.size();
    std::string out;
    // The total size is reserved once, so appending the pieces does not reallocate.
    out.reserve(size);
    for (std::string_view piece : pieces) out += piece;
    return out;
}

// ASCII letters in upper case; other bytes as they are.
std::string upperASCII(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return out;
}

std::string_view withoutPrefix(std::string_view text, std::string_view prefix) {
    if (text.starts_with(prefix)) text.remove_prefix(prefix.size());
    return text;
}

std::string convertType(std::string_view written) {
    const std::string upper = upperASCII(written);
    // Only one leading "SQL_" is removed, and the comparisons below run on the upper-cased text.
    const std::string_view type = withoutPrefix(upper, "SQL_");
    if (type == "DOUBLE") return "DOUBLE PRECISION";
    if (type == "LONGVARBINARY") return "VARBYTE(64000)";
    if (type == "LONGVARCHAR") return "LONG VARCHAR";
    if (type == "NUMERIC") return "NUMBER";
    if (type == "TINYINT") return "BYTEINT";
    // The rest of the type, such as a length, is kept after the new name. "sql_varbinary(100)"
    // becomes "VARBYTE(100)". Other types pass through upper-cased and without the prefix, so
    // "SQL_INTEGER" becomes "INTEGER".
    if (type.starts_with("BINARY")) return concat({"BYTE", type.substr(6)});
    if (type.starts_with("VARBINARY")) return concat({"VARBYTE", type.substr(9)});
    return std::string(type);
}

std::string intervalName(std::string_view written) {
    const std::string upper = upperASCII(written);
    // For example, both "SQL_TSI_DAY" and "day" give "DAY".
    return std::string(withoutPrefix(upper, "SQL_TSI_"));
}

using A = escCall;

// clang-format off
constexpr escEntry kScalarEntries[] = {
    {"ATAN2", {2}, 1, [](A& c) { return concat({"ATAN2(", c.a[1], ",", c.a[0], ")"}); }},
    {"CHAR", {1}, 1, [](A& c) { return concat({"CHR(", c.a[0], ")"}); }},
    {"CONCAT", {2}, 1, [](A& c) { return concat({"(", c.a[0], " || ", c.a[1], ")"}); }},
    {"COT", {1}, 1, [](A& c) { return concat({"(1 / TAN(", c.a[0], "))"}); }},
    {"CURDATE", {0}, 1, [](A&) { return std::string("CURRENT_DATE"); }},
    {"CURTIME", {0}, 1, [](A&) { return std::string("CURRENT_TIME(0)"); }},
    {"DAYOFMONTH", {1}, 1, [](A& c) { return concat({"EXTRACT(DAY FROM ", c.a[0], ")"}); }},
    {"DIFFERENCE", {2}, 1, [](A& c) { return concat({"(4 - EDITDISTANCE(SOUNDEX(", c.a[0], "),SOUNDEX(", c.a[1], ")))"}); }},
    {"HOUR", {1}, 1, [](A& c) { return concat({"EXTRACT(HOUR FROM ", c.a[0], ")"}); }},
    {"IFNULL", {2}, 1, [](A& c) { return concat({"COALESCE(", c.a[0], ",", c.a[1], ")"}); }},
    {"INSERT", {4}, 1, [](A& c) { return concat({"ZOROZOV.ESCINSERT(", c.a[0], ",", c.a[1], ",", c.a[2], ",", c.a[3], ")"}); }},
    {"LCASE", {1}, 1, [](A& c) { return concat({"LOWER(", c.a[0], ")"}); }},
    {"LEFT", {2}, 1, [](A& c) { return concat({"SUBSTRING(", c.a[0], " FROM 1 FOR ", c.a[1], ")"}); }},
    {"LENGTH", {1}, 1, [](A& c) { return concat({"CHARACTER_LENGTH(", c.a[0], ")"}); }},
    {"LOCATE", {2}, 1, [](A& c) { return concat({"INDEX(", c.a[1], ",", c.a[0], ")"}); }},
    {"LOG10", {1}, 1, [](A& c) { return concat({"LOG(", c.a[0], ")"}); }},
    {"LOG", {1}, 1, [](A& c) { return concat({"LN(", c.a[0], ")"}); }},
    {"LTRIM", {1}, 1, [](A& c) { return concat({"TRIM(LEADING FROM ", c.a[0], ")"}); }},
    {"MINUTE", {1}, 1, [](A& c) { return concat({"EXTRACT(MINUTE FROM ", c.a[0], ")"}); }},
    {"MOD", {2}, 1, [](A& c) { return concat({"(", c.a[0], " MOD ", c.a[1], ")"}); }},
    {"MONTH", {1}, 1, [](A& c) { return concat({"EXTRACT(MONTH FROM ", c.a[0], ")"}); }},
    {"NOW", {0}, 1, [](A&) { return std::string("CURRENT_TIMESTAMP(0)"); }},
    {"PI", {0}, 1, [](A&) { return std::string("3.14159265358979323"); }},
    {"RAND", {1, 0}, 2, [](A&) { return std::string("(CAST(RANDOM(0, 999999999) AS FLOAT) / 1000000000.0)"); }},
    {"REPEAT", {2}, 1, [](A& c) { return concat({"ZOROZOV.ESCREPEAT(", c.a[0], ",", c.a[1], ")"}); }},
    {"REPLACE", {3}, 1, [](A& c) { return concat({"OREPLACE(", c.a[0], ",", c.a[1], ",", c.a[2], ")"}); }},
    {"RIGHT", {2}, 1, [](A& c) { return concat({"ZOROZOV.ESCRIGHT(", c.a[0], ",", c.a[1], ")"}); }},
    {"RTRIM", {1}, 1, [](A& c) { return concat({"TRIM(TRAILING FROM ", c.a[0], ")"}); }},
    {"SECOND", {1}, 1, [](A& c) { return concat({"EXTRACT(SECOND FROM ", c.a[0], ")"}); }},
    {"SPACE", {1}, 1, [](A& c) { return concat({"RPAD('', ", c.a[0], ")"}); }},
    {"SUBSTRING", {3}, 1, [](A& c) { return concat({"SUBSTRING(", c.a[0], " FROM ", c.a[1], " FOR ", c.a[2], ")"}); }},
    {"TRUNCATE", {2}, 1, [](A& c) { return concat({"TRUNC(", c.a[0], ",", c.a[1], ")"}); }},
    {"UCASE", {1}, 1, [](A& c) { return concat({"UPPER(", c.a[0], ")"}); }},
    {"WEEK", {1}, 1, [](A& c) { return concat({"EXTRACT(WEEK FROM ", c.a[0], ")"}); }},
    {"YEAR", {1}, 1, [](A& c) { return concat({"EXTRACT(YEAR FROM ", c.a[0], ")"}); }},
    {"CONVERT", {2}, 1, [](A& c) { return concat({"CAST(", c.a[0], " AS ", convertType(c.a[1]), ")"}); }},
    {"TIMESTAMPADD", {3}, 1, [](A& c) {
        // The arguments are the interval, the count, then the timestamp. {fn
        // TIMESTAMPADD(SQL_TSI_DAY, 3, ts)} gives "((ts) + (3) * INTERVAL '1' DAY)", while months
        // go through ADD_MONTHS.
        const std::string interval = intervalName(c.a[0]);
        if (interval == "MONTH") return concat({"ADD_MONTHS(", c.a[2], ",", c.a[1], ")"});
        return concat({"((", c.a[2], ") + (", c.a[1], ") * INTERVAL '1' ", interval, ")"});
    }},
    {"TIMESTAMPDIFF", {3}, 1, [](A& c) {
        // {fn TIMESTAMPDIFF(SQL_TSI_DAY, a, b)} gives "CAST((((b) - (a)) DAY) AS INTEGER)", which
        // subtracts the first timestamp from the second.
        return concat({"CAST((((", c.a[2], ") - (", c.a[1], ")) ", intervalName(c.a[0]), ") AS INTEGER)"});
    }},
};
// clang-format on

static_assert(std::size(kScalarEntries) == 38);

// Only a name whose first byte can match the entry's first letter goes to the pattern; a
// non-ASCII byte may case-fold to a letter (the Kelvin sign to K), so the pattern decides those.
bool mayMatch(std::string_view nameText, char first) {
    if (nameText.empty()) return false;
    const auto c = static_cast<unsigned char>(nameText[0]);
    // An ASCII byte is compared case-blind with the entry's first letter, which the tables write
    // in upper case.
    return c >= 0x80 || std::toupper(c) == static_cast<unsigned char>(first);
}

}  // namespace

// processEscapeBlock pairs entry i with tables.scalarFunctionPatterns[i], so this order must match
// the order of those patterns.
std::span<const escEntry> scalarEscapeEntries() { return kScalarEntries; }

bool escFunc(const RE2& pattern, const escEntry& entry, escCall& call, size_t blockStart, std::string& output,
             std::string_view nameText) {
    // The pattern is anchored at the start of the name text. A false return lets the caller try
    // the next entry.
    if (!pattern.Match(re2::StringPiece(nameText.data(), nameText.size()), 0, nameText.size(), RE2::ANCHOR_START,
                       nullptr, 0)) {
        return false;
    }
    bool allowed = false;
    // An entry may accept several counts: RAND, with {1, 0}, accepts one argument or none. The
    // error message only cites the first count.
    for (uint8_t i = 0; i < entry.nCounts; ++i) allowed = allowed || entry.counts[i] == call.nActualArgCount;
    if (!allowed) {
        call.error = call.rows.con().makeDriverError(
            Error(), "Escape clause expected {} argument(s) but {} argument(s) were provided", entry.counts[0],
            call.nActualArgCount);
        // A matched name with the wrong argument count still ends the search. The block stays in
        // the output and the error is left in call.error.
        return true;
    }
    std::string replacement = entry.produce(call);
    // Output still holds the block's text here. Cutting it back to blockStart drops the name and
    // arguments, leaving the text before the block followed by the replacement.
    output.resize(blockStart);
    output += replacement;
    return true;
}

Error processEscapeBlock(ZembricaRows& rows, const blockElement& block, std::string& output) {
    zembricaConnection& con = rows.con();
    const PackageTables& tables = packageTables();
    const std::vector<int64_t>& separators = block.aiSeparators;
    const size_t blockStart = static_cast<size_t>(block.iBlockStart);
    const std::string_view out(output);
    // Separators are positions in output: the first ends the function name, and each later one
    // ends an argument. So n separators give n-1 arguments; for example, separators at 10, 12 and
    // 14 give the arguments between 11–12 and 13–14.
    const size_t nameEnd = separators.empty() ? out.size() : static_cast<size_t>(separators.front());
    const std::string_view nameText = out.substr(blockStart, nameEnd - blockStart);

    Error error;
    const size_t count = separators.empty() ? 0 : separators.size() - 1;
    escCall call{rows, {}, static_cast<int>(count), error};
    // Arguments beyond the size of call.a are not stored but are still counted, so a matching
    // entry sees the true count and refuses it.
    for (size_t i = 1; i <= count && i <= call.a.size(); ++i) {
        const size_t from = static_cast<size_t>(separators[i - 1]) + 1;
        const size_t to = static_cast<size_t>(separators[i]);
        call.a[i - 1] = trimUnicodeSpace(out.substr(from, to - from));
    }
    // A single empty argument counts as none, so a call written as NOW() still matches an entry
    // that takes zero arguments.
    if (call.nActualArgCount == 1 && call.a[0].empty()) call.nActualArgCount = 0;
    if (con.hasDebugLog()) {
        debugLog("processEscapeBlock: abyFuncName={} nActualArgCount={} a1={} a2={} a3={} a4={}", nameText,
                 call.nActualArgCount, call.a[0], call.a[1], call.a[2], call.a[3]);
    }

    const std::span<const escEntry> scalars = scalarEscapeEntries();
    for (size_t i = 0; i < scalars.size(); ++i) {
        // On databases at or above the version number, RIGHT is left alone here, so the block is
        // not translated by the scalar table.
        if (i == kRightEntry && con.m_config.M_uDatabaseVersionNumber >= kNativeRightVersion) continue;
        if (!mayMatch(nameText, scalars[i].name[0])) continue;
        // The first entry whose pattern matches ends the search, whether it translated the block
        // or set an error.
        if (escFunc(*tables.scalarFunctionPatterns[i].pattern, scalars[i], call, blockStart, output, nameText)) {
            return error;
        }
    }
    // Every driver function begins with "ZEMBRICA_", whose letters have no non-ASCII case
    // equivalents: the byte after it must begin the function's own name.
    if (!mayMatch(nameText, 'Z')) return error;
    // These are the bytes after the 9-byte "ZEMBRICA_" prefix. A shorter name gives an empty view,
    // which mayMatch refuses for every entry, while the patterns themselves still see the whole
    // name.
    const std::string_view afterPrefix = nameText.size() > 9 ? nameText.substr(9) : std::string_view();
    const std::span<const escEntry> drivers = driverEscapeEntries();
    for (size_t i = 0; i < drivers.size(); ++i) {
        if (!mayMatch(afterPrefix, drivers[i].name[0])) continue;
        if (escFunc(*tables.driverEscapeFunctionPatterns[i].pattern, drivers[i], call, blockStart, output, nameText)) {
            return error;
        }
    }
    // A name that no entry matches leaves the block in the output unchanged, with no error.
    return error;
}

}  // namespace zembrica
