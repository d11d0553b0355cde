// The escape-syntax scanner; see NativeSQL.h.
#include "zembricasql/escape/NativeSQL.h"

#include <cstring>

#include <fmt/format.h>

#include "platform/byte_set.h"
#include "zembricasql/errors/package_tables.h"
#include "zembricasql/escape/NativeSQLScan.h"
#include "zembricasql/rows/ZembricaRows.h"
#include "zembricasql/wire/connection.h"

namespace zembrica {

namespace {

// The keyword replacements, in the order of the package tables' clause patterns.
constexpr std::array<std::string_view, 7> kClauseReplacements = {"date ", "time ", "timestamp ", "", "", "call ",
                                                                 "escape "};
// Indexes into kClauseReplacements and the package tables' clause patterns. The pattern at index 3
// opens a function block and the one at index 5 a call block; the brace step uses these indexes to
// set bFunc and bCall. The replacements at indexes 3 and 4 are empty, so the text those two
// clauses match is dropped from the output.
constexpr size_t kClauseFn = 3;
constexpr size_t kClauseCall = 5;

// Compares byte by byte with std::tolower on unsigned char, so only single-byte letters fold,
// under the current C locale. Texts of different byte length are never equal.
bool equalsNoCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) {
            return false;
        }
    }
    return true;
}

// The bytes at which each state stops inside escape blocks (outside them scanStretch does the
// work); every token of the escape syntax is ASCII, and an ASCII byte is never part of a longer
// UTF-8 character, so the bytes in between are copied as they are.
constexpr ByteSet kPlainStops{'\r', '\n', '\'', '"', '-', '/', '@', '{', '}'};
// Inside a block the plain state also stops at parentheses and commas, so the
// character-by-character branch can record them as argument separators.
constexpr ByteSet kPlainStopsInBlock{'\r', '\n', '\'', '"', '-', '/', '@', '{', '}', '(', ',', ')'};
constexpr ByteSet kLineCommentStops{'\r', '\n'};

// Returns text.size() when the byte is absent, the same end-of-text value that ordinaryRunEnd and
// the scan loop test for. The from position must not exceed text.size().
size_t findByte(std::string_view text, size_t from, char c) {
    const void* hit = std::memchr(text.data() + from, c, text.size() - from);
    return hit == nullptr ? text.size() : static_cast<size_t>(static_cast<const char*>(hit) - text.data());
}

// The end of the run of bytes that the state copies without a second look.
size_t ordinaryRunEnd(std::string_view text, size_t from, int state, bool blockOpen) {
    // Each state stops where a token the loop handles one at a time could begin or end: the
    // block-comment state at every '*', the string state at every single quote, the identifier
    // state at every double quote, and any other state, which among the shown states is the
    // pass-through state, at every '@'. A result equal to from means the byte at from needs the
    // token step.
    switch (state) {
    case kPlain:
        return (blockOpen ? kPlainStopsInBlock : kPlainStops).find(text.data(), from, text.size());
    case kLineComment:
        return kLineCommentStops.find(text.data(), from, text.size());
    case kBlockComment:
        return findByte(text, from, '*');
    case kString:
        return findByte(text, from, '\'');
    case kIdentifier:
        return findByte(text, from, '"');
    default:
        return findByte(text, from, '@');
    }
}

// Joins with one '\n' between entries and none at the end; an empty list gives an empty string.
// Example: {"a","b"} gives "a\nb".
std::string joinTexts(const std::vector<std::string>& texts) {
    std::string out;
    for (size_t i = 0; i < texts.size(); ++i) {
        if (i > 0) out += '\n';
        out += texts[i];
    }
    return out;
}

// Same joining as joinTexts, applied to the text of each error.
std::string joinErrors(const std::vector<Error>& errors) {
    std::string out;
    for (size_t i = 0; i < errors.size(); ++i) {
        if (i > 0) out += '\n';
        out += errors[i].text();
    }
    return out;
}

// The key is copied into a std::string for the map lookup. A missing entry gives nullptr, which
// both callers test before using the manager.
bulkManager* managerFor(zembricaConnection& con, std::string_view key) {
    const auto found = con.m_mapRequestToManager.find(std::string(key));
    return found == con.m_mapRequestToManager.end() ? nullptr : found->second.get();
}

// The answers of the logon-sequence-number, error and warning escape functions, which replace
// the whole translated text.
Error applyAnswerFunctions(ZembricaRows& rows) {
    zembricaConnection& con = rows.con();
    // Only one answer function runs. The logon sequence number is checked first, then errors, then
    // warnings. Each of them fails unless m_bNoExecute is set, and conflicting flags fail before
    // the text is replaced.
    if (rows.m_bLSN) {
        if (!rows.m_bNoExecute) {
            return con.makeDriverError(Error(), "Escape function zembrica_nativesql is required with escape function "
                                                "zembrica_logon_sequence_number");
        }
        if (rows.m_bGetErrors) {
            return con.makeDriverError(Error(), "Escape functions zembrica_logon_sequence_number and "
                                                "zembrica_get_errors cannot be used together");
        }
        if (rows.m_bGetWarnings) {
            return con.makeDriverError(Error(), "Escape functions zembrica_logon_sequence_number and "
                                                "zembrica_get_warnings cannot be used together");
        }
        // When translation left no text, the answer is this connection's own number; for example
        // 42 becomes "42".
        if (rows.m_sNativeSQL.empty()) {
            rows.m_sNativeSQL = fmt::format("{}", con.m_uLogonSequenceNumber);
            return Error();
        }
        // Otherwise the trimmed text names a request. The answer stays empty unless that request's
        // manager is a connected burst load or export with a control session, whose number is then
        // returned.
        std::string answer;
        bulkManager* manager = managerFor(con, trimUnicodeSpace(rows.m_sNativeSQL));
        if (manager != nullptr && (manager->ValueAsBurstLoad() != nullptr || manager->ValueAsBurstExport() != nullptr) &&
            manager->isConnected()) {
            if (const zembricaConnection* control = manager->getControlSession()) {
                answer = fmt::format("{}", control->m_uLogonSequenceNumber);
            }
        }
        rows.m_sNativeSQL = std::move(answer);
        return Error();
    }
    if (rows.m_bGetErrors) {
        if (!rows.m_bNoExecute) {
            return con.makeDriverError(Error(), "Escape function zembrica_nativesql is required with escape function "
                                                "zembrica_get_errors");
        }
        if (rows.m_bGetWarnings) {
            return con.makeDriverError(Error(), "Escape functions zembrica_get_errors and zembrica_get_warnings "
                                                "cannot be used together");
        }
        // The lookup key is the translated text as it stands, without trimming. An unknown key
        // yields an empty answer; a known key yields the stored texts joined by newlines.
        const auto found = con.m_mapRequestToErrors.find(rows.m_sNativeSQL);
        rows.m_sNativeSQL = found == con.m_mapRequestToErrors.end() ? std::string() : joinTexts(found->second);
        return Error();
    }
    if (rows.m_bGetWarnings) {
        if (!rows.m_bNoExecute) {
            return con.makeDriverError(Error(), "Escape function zembrica_nativesql is required with escape function "
                                                "zembrica_get_warnings");
        }
        std::string answer;
        bulkManager* manager = managerFor(con, trimUnicodeSpace(rows.m_sNativeSQL));
        // Unlike the logon-sequence-number case, warnings need only a burst load or export
        // manager: no connection check and no control session.
        if (manager != nullptr && (manager->ValueAsBurstLoad() != nullptr || manager->ValueAsBurstExport() != nullptr)) {
            answer = joinErrors(manager->getWarnings());
        }
        rows.m_sNativeSQL = std::move(answer);
    }
    return Error();
}

}  // namespace

// Checks the lead byte and the continuation bytes against the UTF-8 rules. Anything that is not a
// complete, well-formed character gives 1, so the scanner always advances. Examples: "é" (C3 A9)
// gives 2, while C0, C1, F5 to FF, a lone continuation byte or a truncated sequence each give 1.
size_t utf8CharLength(std::string_view text) {
    if (text.empty()) return 0;
    const auto* s = reinterpret_cast<const uint8_t*>(text.data());
    const uint8_t b0 = s[0];
    if (b0 < 0x80) return 1;
    auto cont = [&](size_t i) { return i < text.size() && (s[i] & 0xC0) == 0x80; };
    if (b0 >= 0xC2 && b0 <= 0xDF) return cont(1) ? 2 : 1;
    if (b0 >= 0xE0 && b0 <= 0xEF) {
        // Guards the read of s[1] below; cont checks its own bounds for the later bytes.
        if (text.size() < 2) return 1;
        const uint8_t b1 = s[1];
        // The narrowed range for the second byte rejects E0 80 80, an overlong form, and ED A0 80,
        // a surrogate; each of them gives 1.
        const uint8_t lo = b0 == 0xE0 ? 0xA0 : 0x80;  // no overlong form
        const uint8_t hi = b0 == 0xED ? 0x9F : 0xBF;  // no surrogate
        return (b1 >= lo && b1 <= hi && cont(2)) ? 3 : 1;
    }
    if (b0 >= 0xF0 && b0 <= 0xF4) {
        if (text.size() < 2) return 1;
        const uint8_t b1 = s[1];
        const uint8_t lo = b0 == 0xF0 ? 0x90 : 0x80;  // no overlong form
        const uint8_t hi = b0 == 0xF4 ? 0x8F : 0xBF;  // nothing past U+10FFFF
        return (b1 >= lo && b1 <= hi && cont(2) && cont(3)) ? 4 : 1;
    }
    return 1;
}

namespace {

// The code point of a valid character of the given length.
uint32_t decodeChar(std::string_view text, size_t length) {
    const auto* s = reinterpret_cast<const uint8_t*>(text.data());
    switch (length) {
    case 1: return s[0];
    // Example: C3 A9 gives (0x03 << 6) | 0x29 = 0xE9.
    case 2: return (uint32_t{s[0]} & 0x1F) << 6 | (s[1] & 0x3F);
    case 3: return (uint32_t{s[0]} & 0x0F) << 12 | (uint32_t{s[1]} & 0x3F) << 6 | (s[2] & 0x3F);
    default:
        return (uint32_t{s[0]} & 0x07) << 18 | (uint32_t{s[1]} & 0x3F) << 12 | (uint32_t{s[2]} & 0x3F) << 6 |
               (s[3] & 0x3F);
    }
}

// The set is the Unicode White_Space property: tab through carriage return, space, U+0085, U+00A0,
// U+1680, U+2000 to U+200A, U+2028, U+2029, U+202F, U+205F and U+3000.
bool isUnicodeSpace(uint32_t c) {
    switch (c) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ': case 0x85: case 0xA0: case 0x1680:
    case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
        return true;
    default:
        return c >= 0x2000 && c <= 0x200A;
    }
}

// Length of the white-space character at the start of the text, 0 when there is none.
size_t leadingSpaceLength(std::string_view text) {
    const size_t length = utf8CharLength(text);
    if (length == 0) return 0;
    // Without this check a lone byte such as 0xA0 or 0x85 would decode as itself in decodeChar and
    // count as white space.
    if (length == 1 && static_cast<uint8_t>(text[0]) >= 0x80) return 0;  // invalid byte
    return isUnicodeSpace(decodeChar(text, length)) ? length : 0;
}

// Length of the white-space character at the end of the text, 0 when there is none (also when
// the text ends in an invalid byte).
size_t trailingSpaceLength(std::string_view text) {
    if (text.empty()) return 0;
    // Backs up over continuation bytes to find where the last character starts. It goes back at
    // most four bytes from the end, or down to index 0 for a shorter text.
    size_t start = text.size() - 1;
    const size_t limit = text.size() >= 4 ? text.size() - 4 : 0;
    while (start > limit && (static_cast<uint8_t>(text[start]) & 0xC0) == 0x80) --start;
    const std::string_view last = text.substr(start);
    // The final character must be one complete valid sequence that reaches the end. Example: "a"
    // followed by E3 80 80 backs up to index 1, the length 3 matches, and U+3000 is white space,
    // so 3 is returned.
    if (utf8CharLength(last) != last.size()) return 0;
    return leadingSpaceLength(last) == last.size() ? last.size() : 0;
}

}  // namespace

// Removes one character per iteration from each end until neither end is white space. The result
// views the caller's buffer, so that buffer must outlive it; an all-space text gives an empty
// view.
std::string_view trimUnicodeSpace(std::string_view text) {
    for (size_t n; (n = leadingSpaceLength(text)) > 0;) text.remove_prefix(n);
    for (size_t n; (n = trailingSpaceLength(text)) > 0;) text.remove_suffix(n);
    return text;
}

bool processEscapeClause(const RE2& pattern, std::string_view replacement, std::string_view input,
                         std::string& output, size_t& tokenLength) {
    re2::StringPiece match;
    // The match is anchored at the start and begins there, so the size of the whole match is the
    // number of input bytes the clause consumes. The matched text itself is replaced, not copied.
    if (!pattern.Match(re2::StringPiece(input.data(), input.size()), 0, input.size(), RE2::ANCHOR_START, &match, 1)) {
        return false;
    }
    output += replacement;
    tokenLength = match.size();
    return true;
}

Error toNativeSQL(ZembricaRows& rows) {
    zembricaConnection& con = rows.con();
    const PackageTables& tables = packageTables();
    // Export sessions keep the request text untrimmed, so leading and trailing white space there
    // is scanned and copied like the rest.
    const bool exportSession = equalsNoCase(con.m_params.M_sPartition, "EXPORT");
    const std::string_view text =
        exportSession ? std::string_view(rows.m_stmt.m_sRequestText) : trimUnicodeSpace(rows.m_stmt.m_sRequestText);
    // A negative block key length never triggers the verbatim copy below.
    const int64_t blockKeyLength = con.m_nBurstExportReqMsgLen;

    std::string output;
    output.reserve(text.size() + 16);
    std::vector<blockElement> blocks;
    int state = kPlain;
    size_t pos = 0;
    const size_t n = text.size();

    while (pos < n) {
        // On an export session the block key after the send-only escape is copied unscanned.
        // Until then every step ends on a character boundary of its own, so no bulk copy.
        const bool keyPending = exportSession && rows.m_bSendOnly;
        // Example: with a block key length of 8 and 8 bytes left, those bytes are appended
        // unscanned and the loop ends.
        if (keyPending && blockKeyLength >= 0 && n - pos == static_cast<uint64_t>(blockKeyLength)) {
            output.append(text.substr(pos));
            break;
        }
        if (!keyPending && blocks.empty()) {
            // Outside blocks the stretch up to the next brace is copied and rewritten in one go;
            // the brace is the step below.
            pos = scanStretch(text, pos, state, output);
            if (pos == n) break;
        }
        if (!keyPending) {
            const size_t runEnd = ordinaryRunEnd(text, pos, state, !blocks.empty());
            if (runEnd > pos) {
                output.append(text.data() + pos, runEnd - pos);
                pos = runEnd;
                continue;
            }
        }

        const std::string_view rest = text.substr(pos);
        const char c = rest[0];
        size_t token = 0;
        size_t closingQuote = n;
        // In the plain state each CR byte and each LF byte is written as a single CR.
        if (state == kPlain && (c == '\r' || c == '\n')) {
            output += '\r';
            token = 1;
        } else if (state == kPlain && (c == '\'' || c == '"') && !keyPending &&
                   (closingQuote = findByte(text, pos + 1, c)) < n) {
            // A string constant or quoted identifier whose closing quote is there is copied in
            // one step, as the string or identifier state would copy it.
            token = closingQuote + 1 - pos;
            // The assignment to closingQuote inside the condition runs only once the earlier tests
            // pass. When there is no closing quote it stays n, and the branches below switch into
            // the string or identifier state instead. Example: 'ab' is copied as one 4-byte token.
            output.append(rest.data(), token);
        } else if (state == kPlain && c == '\'') {
            output += c;
            token = 1;
            state = kString;
        } else if (state == kString && c == '\'') {
            output += c;
            token = 1;
            state = kPlain;
        } else if (state == kPlain && c == '"') {
            output += c;
            token = 1;
            state = kIdentifier;
        } else if (state == kIdentifier && c == '"') {
            output += c;
            token = 1;
            state = kPlain;
        } else if (state == kPlain && rest.starts_with("--")) {
            output += "--";
            token = 2;
            state = kLineComment;
        } else if (state == kLineComment && (c == '\r' || c == '\n')) {
            output += '\r';
            token = 1;
            state = kPlain;
        } else if (state == kPlain && rest.starts_with("/*")) {
            output += "/*";
            token = 2;
            state = kBlockComment;
        } else if (state == kBlockComment && rest.starts_with("*/")) {
            output += "*/";
            token = 2;
            state = kPlain;
        } else if (state == kPlain && rest.starts_with(kBeginPassThru)) {
            output += kBeginPassThru;
            token = kBeginPassThru.size();
            state = kPassThru;
        } else if (state == kPassThru && rest.starts_with(kEndPassThru)) {
            output += kEndPassThru;
            token = kEndPassThru.size();
            state = kPlain;
        } else if (state == kPlain && c == '{') {
            blockElement block;
            // The block start is the output length before the replacement keyword is appended, so
            // a function block is later rewritten from that point.
            block.iBlockStart = static_cast<int64_t>(output.size());
            // The keyword patterns are tried only where the byte after the brace can begin one
            // (a non-ASCII byte may fold to a keyword letter, so the pattern decides those).
            const uint8_t next = rest.size() > 1 ? static_cast<uint8_t>(rest[1]) : 0;
            bool matched = false;
            for (size_t i = 0; i < tables.escapeClausePatterns.size() && !matched; ++i) {
                const NamedPattern& clause = tables.escapeClausePatterns[i];
                // The filter compares the lowercased next byte with the first byte of the clause
                // name. A brace at the very end of the text gives next 0, which skips every
                // pattern and reports unrecognized syntax.
                if (next < 0x80 && std::tolower(next) != clause.name[0]) continue;
                if (processEscapeClause(*clause.pattern, kClauseReplacements[i], rest, output, token)) {
                    matched = true;
                    block.bFunc = i == kClauseFn;
                    block.bCall = i == kClauseCall;
                }
            }
            if (!matched) return con.makeDriverError(Error(), "Unrecognized escape syntax {}", rest);
            // The depth check runs after a successful match, so with 32 blocks open any further
            // opening brace fails.
            if (blocks.size() == kMaxEscapeBlockDepth) {
                return con.makeDriverError(Error(), "Escape syntax is nested more than {} levels deep",
                                           kMaxEscapeBlockDepth);
            }
            blocks.push_back(std::move(block));
        } else if (state == kPlain && c == '}') {
            // The closing brace itself is never copied. In the message, "}}" is fmt's escape for a
            // single brace.
            token = 1;
            if (blocks.empty()) return con.makeDriverError(Error(), "Unexpected escape syntax character }}");
            blockElement block = std::move(blocks.back());
            blocks.pop_back();
            if (block.nParenDepth > 0) {
                return con.makeDriverError(Error(), "Too many open parentheses inside escape syntax");
            }
            // A call block with no parenthesis pair gets an empty argument list, after any
            // trailing semicolons are dropped from the output.
            if (block.bCall && block.nParenPairCount == 0) {
                while (!output.empty() && output.back() == ';') output.pop_back();
                output += "()";
            }
            // Function blocks are translated when they close, innermost first, so an inner block
            // is already rewritten when its outer block is processed.
            if (block.bFunc) {
                if (Error failed = processEscapeBlock(rows, block, output)) return failed;
            }
        } else {
            // Parenthesis tracking runs only in the plain state, so parentheses in strings,
            // identifiers or comments inside a block are not counted.
            if (state == kPlain && !blocks.empty()) {
                blockElement& block = blocks.back();
                // Positions are recorded before the character is appended, so each entry is the
                // output index of that '(', ',' or ')'. Example: for f(a,b) inside a function
                // block, the '(', the ',' and the ')' are recorded.
                const int64_t here = static_cast<int64_t>(output.size());
                if (c == '(') {
                    if (block.nParenDepth == 0) {
                        // Each block allows one top-level pair; a second '(' at depth 0 after a
                        // pair has closed fails.
                        if (block.nParenPairCount > 0) {
                            return con.makeDriverError(Error(), "Too many pairs of parentheses inside escape syntax");
                        }
                        block.aiSeparators.push_back(here);
                    }
                    ++block.nParenDepth;
                } else if (c == ',') {
                    if (block.nParenDepth == 1) block.aiSeparators.push_back(here);
                } else if (c == ')') {
                    if (--block.nParenDepth == 0) {
                        ++block.nParenPairCount;
                        block.aiSeparators.push_back(here);
                    } else if (block.nParenDepth < 0) {
                        return con.makeDriverError(Error(), "Too many close parentheses inside escape syntax");
                    }
                }
            }
            // Any other byte is copied together with its whole UTF-8 character; an invalid byte is
            // copied alone.
            token = utf8CharLength(rest);
            output.append(rest.substr(0, token));
        }
        pos += token;
    }

    // m_sNativeSQL is assigned only after the whole text has been scanned without error. The
    // answer functions then work on the translated text.
    if (!blocks.empty()) return con.makeDriverError(Error(), "Missing escape syntax character }}");
    rows.m_sNativeSQL = std::move(output);
    return applyAnswerFunctions(rows);
}

}  // namespace zembrica
