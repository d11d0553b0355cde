/*
 * Builds the logon names in two steps. Each compose function first computes how many bytes it
 * needs, creates SecretBytes of that size once, and then fills it through Writer. Writer has no
 * bounds check, so the size arithmetic must cover every byte written. The `shown` text is built
 * separately from the parts, with kMaskedSecret in place of the password and the logon data.
 * SecretBytes zeroes its bytes with OPENSSL_cleanse on destruction and before a move-assignment
 * replaces them.
 */
#include "zembsso/logon_name.h"

#include <openssl/crypto.h>

#include <fmt/format.h>

#include "zembsso/zembsso_log.h"

namespace zembsso {

SecretBytes& SecretBytes::operator=(SecretBytes&& other) noexcept {
    if (this != &other) {
        // The old secret is wiped before it is replaced, so it is not left in released memory. The
        // source is emptied so its destructor has nothing left to wipe.
        wipe();
        m_bytes = std::move(other.m_bytes);
        other.m_bytes.clear();
    }
    return *this;
}

void SecretBytes::wipe() {
    // OPENSSL_cleanse is used because it zeroes memory in a way the compiler may not remove.
    if (!m_bytes.empty()) OPENSSL_cleanse(m_bytes.data(), m_bytes.size());
}

namespace {

bool beginsWithQuote(std::string_view text) { return !text.empty() && text.front() == '"'; }
bool endsWithQuote(std::string_view text) { return !text.empty() && text.back() == '"'; }

// A part that begins with a quote without its first and last character (nothing when it is
// one or two characters long).
std::string_view unquoted(std::string_view text) {
    if (!beginsWithQuote(text)) return text;
    // The last character goes even when it is not a quote: "\"ab\"" gives "ab", "\"abc" gives
    // "ab", and "\"" or "\"\"" gives nothing.
    return text.size() <= 2 ? std::string_view() : text.substr(1, text.size() - 2);
}

// The letter written after the backslash for a character that is escaped, or 0.
char escapeLetter(char c) {
    switch (c) {
        case '\b': return 'b';
        case '\t': return 't';
        case '\n': return 'n';
        case '/':
        case '@':
        // These three are written as themselves after the backslash; for example "@" becomes
        // "\\@".
        case '\\': return c;
        default: return 0;
    }
}

// Appends to a fixed-size buffer; the buffer is sized for everything written.
class Writer {
public:
    explicit Writer(SecretBytes& out) : m_out(out) {}
    // Writes at the next position without checking the size, so the callers must allocate enough
    // first.
    void byte(uint8_t b) { m_out.data()[m_at++] = b; }
    void text(std::string_view t) {
        for (char c : t) byte(static_cast<uint8_t>(c));
    }
    // One UTF-16 unit: the character as the low byte, then a zero high byte.
    void unit(char c) {
        byte(static_cast<uint8_t>(c));
        byte(0);
    }

private:
    SecretBytes& m_out;
    size_t m_at = 0;
};

}  // namespace

LogonName composeDirectSignOn(std::string_view user, std::string_view password, std::string_view logonData) {
    const std::string_view userPart = unquoted(user);
    const std::string_view passwordPart = unquoted(password);
    size_t escapes = 0;
    for (char c : passwordPart) escapes += escapeLetter(c) != 0 ? 1 : 0;
    // An opening or closing quote on either part puts a single quote around the whole name.
    const bool open = beginsWithQuote(user) || beginsWithQuote(password);
    const bool close = endsWithQuote(user) || endsWithQuote(password);
    const size_t tail = logonData.empty() ? 0 : 1 + logonData.size();

    // `declared` counts the parts as given, removed quotes included, while `written` counts what
    // is actually written; the larger is allocated. User "\"bob" and password "pw": declared 8,
    // written 7, so one zero byte is left at the end. User "bob" and password "pw\"": declared 8,
    // written 9, so the buffer grows.
    const size_t declared = user.size() + password.size() + escapes + 2 + tail;
    const size_t written = (open ? 1 : 0) + userPart.size() + 2 + passwordPart.size() + escapes + (close ? 1 : 0) + tail;
    LogonName name{SecretBytes(std::max(declared, written)), std::string()};
    Writer out(name.bytes);
    if (open) out.byte('"');
    out.text(userPart);
    out.text("@@");
    for (char c : passwordPart) {
        if (const char letter = escapeLetter(c)) {
            out.byte('\\');
            out.byte(static_cast<uint8_t>(letter));
        } else {
            out.byte(static_cast<uint8_t>(c));
        }
    }
    if (close) out.byte('"');
    if (!logonData.empty()) {
        out.byte(' ');
        out.text(logonData);
    }
    // The password is masked whatever its length, so the log never shows how long it is.
    name.shown = fmt::format("{}{}@@{}{}{}", open ? "\"" : "", userPart, kMaskedSecret, close ? "\"" : "",
                             logonData.empty() ? "" : fmt::format(" {}", kMaskedSecret));
    return name;
}

LogonName composeDirectSignOnUtf16(std::string_view user, std::string_view password, std::string_view logonData) {
    // Whole 16-bit units only; a trailing odd byte is not part of the text.
    auto units = [](std::string_view bytes) { return bytes.substr(0, bytes.size() & ~size_t{1}); };
    user = units(user);
    password = units(password);
    auto isQuote = [](std::string_view text, size_t at) { return text[at] == '"' && text[at + 1] == 0; };
    auto begins = [&](std::string_view text) { return !text.empty() && isQuote(text, 0); };
    auto ends = [&](std::string_view text) { return !text.empty() && isQuote(text, text.size() - 2); };
    auto strip = [&](std::string_view text) {
        if (!begins(text)) return text;
        // Removes the first and last unit. Four bytes or fewer leave nothing.
        return text.size() <= 4 ? std::string_view() : text.substr(2, text.size() - 4);
    };
    const std::string_view userPart = strip(user);
    const std::string_view passwordPart = strip(password);
    size_t escapes = 0;
    for (size_t i = 0; i < passwordPart.size(); i += 2) {
        // Only units whose high byte is 0 can be escaped.
        escapes += passwordPart[i + 1] == 0 && escapeLetter(passwordPart[i]) != 0 ? 1 : 0;
    }
    const bool open = begins(user) || begins(password);
    const bool close = ends(user) || ends(password);
    const size_t tail = logonData.empty() ? 0 : 2 + logonData.size();

    // Each escape and each "@" costs a 2-byte unit. The blank before the logon data adds 2 to the
    // tail.
    const size_t declared = user.size() + password.size() + 2 * (escapes + 2) + tail;
    const size_t written = (open ? 2 : 0) + userPart.size() + 4 + passwordPart.size() + 2 * escapes +
                           (close ? 2 : 0) + tail;
    LogonName name{SecretBytes(std::max(declared, written)), std::string()};
    Writer out(name.bytes);
    if (open) out.unit('"');
    out.text(userPart);
    out.unit('@');
    out.unit('@');
    // Marks the end of the "@@" separator. Bytes up to it are logged in hex, and the password
    // after it is masked.
    const size_t shownEnd = (open ? 2 : 0) + userPart.size() + 4;
    for (size_t i = 0; i < passwordPart.size(); i += 2) {
        const char letter = passwordPart[i + 1] == 0 ? escapeLetter(passwordPart[i]) : 0;
        if (letter != 0) {
            out.unit('\\');
            out.unit(letter);
        } else {
            out.text(passwordPart.substr(i, 2));
        }
    }
    if (close) out.unit('"');
    if (!logonData.empty()) {
        out.unit(' ');
        out.text(logonData);
    }
    // Example: user "a" as one unit gives shownEnd 6 and the text " 61 00 40 00 40 00", followed
    // by the mask.
    for (size_t i = 0; i < shownEnd; ++i) fmt::format_to(std::back_inserter(name.shown), " {:02x}", name.bytes.data()[i]);
    // The closing quote and the blank are logged as their unit bytes, 22 00 and 20 00, and the
    // logon data is masked.
    name.shown += fmt::format(" {}{}{}", kMaskedSecret, close ? " 22 00" : "",
                              logonData.empty() ? "" : fmt::format(" 20 00 {}", kMaskedSecret));
    return name;
}

LogonName composeDomainSignOn(std::string_view user, std::string_view domain, std::string_view password) {
    // Any of the three parts can supply the opening or the closing quote.
    const bool open = beginsWithQuote(user) || beginsWithQuote(domain) || beginsWithQuote(password);
    const bool close = endsWithQuote(user) || endsWithQuote(domain) || endsWithQuote(password);
    // Unlike unquoted, a leading quote and a trailing quote are removed separately, so "\"u" gives
    // "u".
    auto part = [](std::string_view text) {
        if (beginsWithQuote(text)) text.remove_prefix(1);
        if (endsWithQuote(text)) text.remove_suffix(1);
        return text;
    };
    const std::string_view u = part(user);
    const std::string_view d = part(domain);
    const std::string_view p = part(password);
    // The size counts exactly the bytes written, so no zero bytes are left over. Example: user
    // "\"u", domain "d" and password "p\"" give 8 bytes, "\"u@d@@p\"".
    LogonName name{SecretBytes((open ? 1 : 0) + u.size() + 1 + d.size() + 2 + p.size() + (close ? 1 : 0)),
                   std::string()};
    Writer out(name.bytes);
    if (open) out.byte('"');
    out.text(u);
    out.byte('@');
    out.text(d);
    out.text("@@");
    out.text(p);
    if (close) out.byte('"');
    name.shown = fmt::format("{}{}@{}@@{}{}", open ? "\"" : "", u, d, kMaskedSecret, close ? "\"" : "");
    return name;
}

}  // namespace zembsso
