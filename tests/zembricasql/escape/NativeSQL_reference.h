// A byte-at-a-time escape translator for differential tests: one character per step through
// the six scanner states, with no bulk copy and no byte-set search, handing blocks to the same
// clause and block functions as toNativeSQL. It stops before the answer functions (logon sequence
// number, errors, warnings), so compare only translations that set none of them.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "zembricasql/errors/package_tables.h"
#include "zembricasql/escape/NativeSQL.h"
#include "zembricasql/rows/ZembricaRows.h"
#include "zembricasql/wire/connection.h"

namespace zembrica {

// Walks rows.m_stmt.m_sRequestText one step at a time and writes the translation into result.
// result is assigned only after the whole text scans without error, so on any driver error it
// keeps its previous value. The scan handles single characters, the two-byte comment tokens and
// the pass-through markers; all other work goes to processEscapeClause and processEscapeBlock, the
// same helpers toNativeSQL uses.
inline Error referenceNativeSQL(ZembricaRows& rows, std::string& result) {
    // Only the plain state recognises braces, quotes, comment openers and the begin marker.
    // Parentheses and commas count toward a block only in plain, so a brace or comma inside a
    // string, identifier, comment or pass-through region is copied as text.
    enum { plain, lineComment, blockComment, string, identifier, passThru };
    static constexpr std::string_view kBegin = "@BEGIN_PASS_THRU";
    static constexpr std::string_view kEnd = "@END_PASS_THRU";
    // The text written in place of each clause keyword, matched by index to
    // tables.escapeClausePatterns. Below, index 3 marks a block as a function (bFunc) and index 5
    // marks it as a call (bCall).
    static constexpr std::string_view kReplacements[] = {"date ", "time ", "timestamp ", "", "", "call ", "escape "};

    zembricaConnection& con = rows.con();
    const PackageTables& tables = packageTables();
    // Each byte is upper-cased, so a partition set as "export" still selects the export-session
    // behaviour.
    std::string partition = con.m_params.M_sPartition;
    for (char& ch : partition) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    const bool exportSession = partition == "EXPORT";
    const std::string_view text =
        exportSession ? std::string_view(rows.m_stmt.m_sRequestText) : trimUnicodeSpace(rows.m_stmt.m_sRequestText);
    // A negative length never equals the remaining size, so the byte-for-byte tail below is then
    // never taken.
    const int64_t keyLength = con.m_nBurstExportReqMsgLen;

    std::string output;
    std::vector<blockElement> blocks;
    int state = plain;
    for (size_t pos = 0; pos < text.size();) {
        const std::string_view rest = text.substr(pos);
        if (exportSession && rows.m_bSendOnly && keyLength >= 0 && rest.size() == static_cast<uint64_t>(keyLength)) {
            output += rest;
            break;
        }
        const char c = rest[0];
        const bool lineBreak = c == '\r' || c == '\n';
        size_t token = 0;
        // In plain text each CR or LF becomes one CR, so CR LF becomes two CRs. Line breaks inside
        // strings, identifiers and block comments are copied unchanged.
        if (state == plain && lineBreak) {
            output += '\r';
            token = 1;
        } else if (state == plain && (c == '\'' || c == '"')) {
            output += c;
            token = 1;
            state = c == '\'' ? string : identifier;
        } else if ((state == string && c == '\'') || (state == identifier && c == '"')) {
            output += c;
            token = 1;
            state = plain;
        } else if (state == plain && rest.starts_with("--")) {
            output += "--";
            token = 2;
            state = lineComment;
        } else if (state == lineComment && lineBreak) {
            output += '\r';
            token = 1;
            state = plain;
        } else if (state == plain && rest.starts_with("/*")) {
            output += "/*";
            token = 2;
            state = blockComment;
        } else if (state == blockComment && rest.starts_with("*/")) {
            output += "*/";
            token = 2;
            state = plain;
        } else if (state == plain && rest.starts_with(kBegin)) {
            output += kBegin;
            token = kBegin.size();
            state = passThru;
        } else if (state == passThru && rest.starts_with(kEnd)) {
            output += kEnd;
            token = kEnd.size();
            state = plain;
        } else if (state == plain && c == '{') {
            blockElement block;
            // iBlockStart is the output offset before the clause replacement is written, so
            // processEscapeBlock later sees the block's output from its start.
            block.iBlockStart = static_cast<int64_t>(output.size());
            bool matched = false;
            // The first pattern that matches wins. processEscapeClause writes the replacement and
            // sets token to the number of bytes it consumed.
            for (size_t i = 0; i < tables.escapeClausePatterns.size() && !matched; ++i) {
                if (processEscapeClause(*tables.escapeClausePatterns[i].pattern, kReplacements[i], rest, output, token)) {
                    matched = true;
                    block.bFunc = i == 3;
                    block.bCall = i == 5;
                }
            }
            if (!matched) return con.makeDriverError(Error(), "Unrecognized escape syntax {}", rest);
            // The depth is checked before the push, so exactly kMaxEscapeBlockDepth nested blocks
            // succeed and one more fails.
            if (blocks.size() == kMaxEscapeBlockDepth) {
                return con.makeDriverError(Error(), "Escape syntax is nested more than {} levels deep",
                                           kMaxEscapeBlockDepth);
            }
            blocks.push_back(block);
        } else if (state == plain && c == '}') {
            token = 1;
            if (blocks.empty()) return con.makeDriverError(Error(), "Unexpected escape syntax character }}");
            // The innermost open block closes first, so nested functions are rewritten from the
            // inside out, as in UPPER(LOWER(x)).
            const blockElement block = blocks.back();
            blocks.pop_back();
            if (block.nParenDepth > 0) {
                return con.makeDriverError(Error(), "Too many open parentheses inside escape syntax");
            }
            // A call with no parenthesis pair loses its trailing semicolons and gains an empty
            // list: "{call p;;}" becomes "call p()".
            if (block.bCall && block.nParenPairCount == 0) {
                while (!output.empty() && output.back() == ';') output.pop_back();
                output += "()";
            }
            // Only function blocks are rewritten. Other clause kinds keep the text copied so far.
            if (block.bFunc) {
                if (Error failed = processEscapeBlock(rows, block, output)) return failed;
            }
        } else {
            // Separator offsets are recorded before the character is appended. They mark the first
            // top-level "(", each comma at depth 1, and the ")" that closes the pair.
            if (state == plain && !blocks.empty()) {
                blockElement& block = blocks.back();
                const auto here = static_cast<int64_t>(output.size());
                if (c == '(') {
                    if (block.nParenDepth == 0) {
                        // A second top-level pair in the same block is rejected. Nested pairs only
                        // change the depth.
                        if (block.nParenPairCount > 0) {
                            return con.makeDriverError(Error(), "Too many pairs of parentheses inside escape syntax");
                        }
                        block.aiSeparators.push_back(here);
                    }
                    ++block.nParenDepth;
                } else if (c == ',' && block.nParenDepth == 1) {
                    block.aiSeparators.push_back(here);
                } else if (c == ')') {
                    if (--block.nParenDepth == 0) {
                        ++block.nParenPairCount;
                        block.aiSeparators.push_back(here);
                    } else if (block.nParenDepth < 0) {
                        return con.makeDriverError(Error(), "Too many close parentheses inside escape syntax");
                    }
                }
            }
            // Every other character is copied as one step of utf8CharLength bytes, so a multibyte
            // character is never split.
            token = utf8CharLength(rest);
            output += rest.substr(0, token);
        }
        pos += token;
    }
    // This check runs after the whole text, so a block left open anywhere reports a missing
    // closing brace.
    if (!blocks.empty()) return con.makeDriverError(Error(), "Missing escape syntax character }}");
    result = std::move(output);
    return Error();
}

}  // namespace zembrica
