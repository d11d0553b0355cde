/*
 * Translates between LDAP's token layouts and the ZB2 layouts of the reference acceptor, which
 * does the key agreement and the wrapping. answer checks token 1 and hands a copy on with its
 * capabilities changed, takeKeys checks token 3 in its single or two-message form and passes the
 * public key on as a ZB2 token 3, and takeLogonData unwraps token 4. Both forms end with the logon
 * data stored and token 5 built from the options' user properties. takeLogonData follows only the
 * two-message form, since the single form carries the logon data inside token 3.
 * parseLdapLogonData reads the logon data text on its own.
 */
#include "peer/ldap_acceptor.h"

#include <algorithm>
#include <sstream>

namespace zbpeer {

namespace {

using Bytes = std::vector<uint8_t>;

uint32_t be32(const uint8_t* at) {
    return (uint32_t{at[0]} << 24) | (uint32_t{at[1]} << 16) | (uint32_t{at[2]} << 8) | at[3];
}
void put32(Bytes& out, uint32_t v) {
    for (int i = 3; i >= 0; --i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// A 16-byte token header: version, message type, a variable byte, a fixed 1, the big-endian length
// of what follows, then zero bytes; e.g. header(3, 5, 2, 4) gives 03 05 02 01 00 00 00 04 and
// eight zeros.
Bytes header(uint8_t version, uint8_t msgType, uint8_t byteVar, uint32_t length) {
    Bytes h = {version, msgType, byteVar, 1};
    put32(h, length);
    h.resize(16, 0);
    return h;
}

// A backslash escapes the next character of a direct sign-on password.
std::string unescaped(const std::string& text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\\' && i + 1 < text.size()) {
            const char c = text[++i];
            // \n, \t and \b become control characters; any other escaped character, a backslash or
            // quote included, stands for itself, and a backslash at the very end is kept as it is.
            out += c == 'n' ? '\n' : c == 't' ? '\t' : c == 'b' ? '\b' : c;
        } else {
            out += text[i];
        }
    }
    return out;
}

std::string unquoted(std::string text) {
    // Only a pair of quotes around the whole value is removed; a lone quote or a quote at one end
    // stays.
    if (text.size() >= 2 && text.front() == '"' && text.back() == '"') return text.substr(1, text.size() - 2);
    return text;
}

}  // namespace

refpeer::Options referenceOptions(const LdapAcceptorOptions& options);

std::optional<LdapLogon> parseLdapLogonData(const std::string& text) {
    LdapLogon logon;
    bool user = false;
    bool password = false;
    std::string rest = text;
    // The direct sign-on comes first: "user@@password", in double quotes when the driver
    // quoted it (then the password may hold blanks).
    if (!rest.empty() && rest.front() == '"') {
        size_t close = 1;
        while (close < rest.size() && (rest[close] != '"' || rest[close - 1] == '\\')) ++close;
        const std::string whole = rest.substr(1, close - 1);
        const size_t at = whole.find("@@");
        if (at != std::string::npos) {
            logon.user = whole.substr(0, at);
            logon.password = unescaped(whole.substr(at + 2));
            user = password = true;
        }
        rest = close < rest.size() ? rest.substr(close + 1) : std::string();
    } else if (const size_t at = rest.find("@@"); at != std::string::npos && rest.find(' ') > at) {
        const size_t end = rest.find(' ');
        logon.user = rest.substr(0, at);
        logon.password = unescaped(rest.substr(at + 2, end == std::string::npos ? end : end - at - 2));
        user = password = true;
        rest = end == std::string::npos ? std::string() : rest.substr(end);
    }
    // Later items win: an authcid= or password= item, matched without regard to case, replaces
    // what the sign-on gave, and both a user and a password are needed from either source; e.g.
    // "bob@@pw authcid=ann" gives user ann and password pw.
    std::istringstream items(rest);
    std::string item;
    while (items >> item) {
        std::string lower = item;
        std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
        if (lower.rfind("authcid=", 0) == 0) {
            logon.user = unquoted(item.substr(8));
            user = true;
        } else if (lower.rfind("password=", 0) == 0) {
            logon.password = unquoted(item.substr(9));
            password = true;
        }
    }
    if (!user || !password) return std::nullopt;
    return logon;
}

refpeer::Options referenceOptions(const LdapAcceptorOptions& options) {
    refpeer::Options o;
    o.capabilities = options.capabilities;
    o.qops = options.qops;
    o.groupBytes = options.groupBytes;
    // Version 3 when capability bit 0 is set, version 1 otherwise, the same rule keyed() applies
    // to every token's version.
    o.version = (options.capabilities & 0x01) != 0 ? 3 : 1;
    return o;
}

LdapAcceptor::LdapAcceptor(LdapAcceptorOptions options)
    : m_options(std::move(options)), m_peer(referenceOptions(m_options)) {}

bool LdapAcceptor::answer(const Bytes& t1, Bytes& t2) {
    // Token 1: 01 01 01 00, length 64 + n, capabilities 0x1D, flag 0 (no delegation).
    if (t1.size() < 80 || be32(&t1[8]) != 0x1D || t1[12] != 0) return false;
    // In the copy, the capabilities word at bytes 8 to 11 goes from 0x1D to 0x15, with bit 0x08
    // cleared; the caller's token stays as it was.
    Bytes asZb2 = t1;
    asZb2[11] = 0x15;  // the reference acceptor reads the ZB2 offer
    return m_peer.answer(asZb2, t2);
}

bool LdapAcceptor::takeKeys(const Bytes& t3, Bytes& reply) {
    const size_t p = m_options.groupBytes;
    const bool single = (m_options.capabilities & 0x08) != 0;
    // Single form (capability bit 0x08): the header and 64 fixed bytes come before the public key,
    // with the logon data's wrap token after it; two-message form: the key follows the header
    // directly.
    const size_t prefix = single ? 80 : 16;
    // Common to both forms: byte 2 is 2, byte 3 is 0, bytes 4 to 7 give the length past the
    // header, and bytes 8 to 11 are zero.
    if (t3.size() < prefix + p || t3[2] != 2 || t3[3] != 0 || be32(&t3[4]) != t3.size() - 16 || be32(&t3[8]) != 0) {
        return false;
    }
    const uint8_t version = keyed() ? 3 : 1;
    // Message type 5 only when the single form is keyed, 2 otherwise.
    const uint8_t msgType = single && keyed() ? 5 : 2;
    if (t3[0] != version || t3[1] != msgType) return false;
    size_t w = 0;
    if (single) {
        // Bytes 40 to 43 give the wrap token's length w, and bytes 28 to 31 the key length, which
        // must equal the group size; e.g. with 256-byte keys and a 60-byte wrap token, token 3 is
        // 80 + 256 + 60 = 396 bytes.
        w = be32(&t3[16 + 24]);
        if (be32(&t3[16 + 12]) != p || t3.size() != 80 + p + w) return false;
    } else if (t3.size() != 16 + p) {
        return false;
    }
    // The public key as the reference acceptor's ZB2 token 3.
    Bytes zb2 = {version, 1, 2, 0};
    put32(zb2, static_cast<uint32_t>(p));
    zb2.resize(16, 0);
    zb2.insert(zb2.end(), t3.begin() + static_cast<long>(prefix), t3.begin() + static_cast<long>(prefix + p));
    if (!m_peer.takeKeys(zb2)) return false;
    if (!single) {
        // Two-message form: a header-only acknowledgement with length 0, and the logon data left
        // empty, which the gateway's step reads as the sign to wait for token 4.
        reply = header(version, 2, 2, 0);
        return true;
    }
    // The wrap token is the last w bytes; its clear content is stored whole as the logon data,
    // unlike token 4, where a trailing zero byte is dropped.
    const std::optional<Bytes> logon = m_peer.unwrap(Bytes(t3.end() - static_cast<long>(w), t3.end()));
    if (!logon) return false;
    m_logonData.assign(logon->begin(), logon->end());
    reply = userPropertiesToken();
    return true;
}

bool LdapAcceptor::takeLogonData(const Bytes& t4, Bytes& t5) {
    const std::optional<Bytes> inner = m_peer.unwrap(t4);
    // 17 bytes at least: the 16-byte inner header and the terminating zero byte.
    if (!inner || inner->size() < 17) return false;
    const Bytes& i = *inner;
    if (i[0] != (keyed() ? 3 : 1) || i[1] != 5 || i[2] != 2 || i[3] != 0 || be32(&i[4]) != i.size() - 16 ||
        i.back() != 0) {
        return false;
    }
    // The logon data lies between the inner header and the zero; e.g. a 19-byte inner token with
    // length 3 gives two characters.
    m_logonData.assign(i.begin() + 16, i.end() - 1);
    t5 = userPropertiesToken();
    return true;
}

LdapAcceptor::Bytes LdapAcceptor::userPropertiesToken() const {
    Bytes t5 = header(keyed() ? 3 : 1, 5, 2, static_cast<uint32_t>(m_options.userProperties.size()));
    t5.insert(t5.end(), m_options.userProperties.begin(), m_options.userProperties.end());
    return t5;
}

}  // namespace zbpeer
