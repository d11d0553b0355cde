/*
 * Carries out browser sign-on with an OpenID identity provider, using the authorization-code flow
 * with PKCE. browserAuth drives it. A side session with logmech NONE yields the provider URL and
 * client ID from the gateway configuration, and doHttpRequest fetches the provider's metadata. An
 * httpServer on a loopback port is started before the browser command runs, so that its port can
 * go into the redirect URI, and the callback's code is then exchanged at the token endpoint. The
 * run thread and the caller share m_err and m_mapRequestParams, and the caller reads them only
 * after waitForRequestParams or stop has joined that thread. Codes, verifiers, tokens and request
 * heads are overwritten with OPENSSL_cleanse once they are no longer needed.
 */
#include "zembricasql/credentials/browser_auth.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <curl/curl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>

#include "zembricasql/connect/connect.h"
#include "zembricasql/connect/http_request.h"
#include "zembricasql/errors/helpers.h"
#include "zembricasql/errors/log.h"
#include "zembricasql/errors/wiping.h"
#include "zembricasql/wire/connection.h"

namespace zembrica {

// The page a browser gets when its callback carried the expected state; a rejected callback gets a
// 404 with no body instead.
const std::string_view kBrowserAuthCompletedPage =
    "<!DOCTYPE HTML>\r\n"
    "<html>\r\n"
    "<head>\r\n"
    "<title>Zembrica Browser Authentication</title>\r\n"
    "</head>\r\n"
    "<body style=\"background-color: DimGray;\">\r\n"
    "<p style=\"border-radius: 10pt;padding: 22pt;background: DarkOrange;color: white;text-align: center;"
    "font-family: sans-serif;font-weight: bolder;font-size: 24pt;\">ZEMBRICA BROWSER AUTHENTICATION COMPLETED</p>\r\n"
    "</body>\r\n"
    "</html>\r\n";

namespace {

// Appended to the gateway's provider URL, unless the URL already ends this way, to reach the
// provider's discovery document.
constexpr std::string_view kMetadataSuffix = "/.well-known/openid-configuration";
// Path of the redirect URI; the listener accepts only GET requests whose target starts with this
// path followed by '?'.
constexpr std::string_view kCallbackPath = "/openid-callback";
// Stands in the debug log and the request dump wherever a code, verifier, form or query value
// would appear.
constexpr std::string_view kMasked = "********";

#if defined(__APPLE__)
// Named in error 555, which says that a browser command must be set for this platform.
constexpr std::string_view kPlatformName = "darwin";
#else
constexpr std::string_view kPlatformName = "linux";
#endif

// The token response holds secrets (access, refresh and id tokens): it is parsed into a
// document whose texts and nodes live in wiping buffers, as does the parser's text of the
// value it is reading.
using WipedJsonText = std::basic_string<char, std::char_traits<char>, WipingAllocator<char>>;
using WipedJson = nlohmann::basic_json<std::map, std::vector, WipedJsonText, bool, std::int64_t, std::uint64_t, double,
                                       WipingAllocator>;

// A text that holds a secret (code, verifier, token), overwritten when it goes.
class WipedText {
public:
    WipedText() = default;
    explicit WipedText(std::string text) : m_text(std::move(text)) {}
    // Overwrites the text's characters before the string releases them; copies are deleted so that
    // each secret lives in one object that wipes it.
    ~WipedText() { OPENSSL_cleanse(m_text.data(), m_text.size()); }
    WipedText(const WipedText&) = delete;
    WipedText& operator=(const WipedText&) = delete;
    std::string& text() { return m_text; }
    const std::string& text() const { return m_text; }

private:
    std::string m_text;
};

// Leaves -1 behind so that a second call does nothing; stop and the destructor both close the same
// descriptors.
void closeFd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

std::string systemReason(int code) { return std::strerror(code); }

std::string base64url(std::span<const uint8_t> bytes) {
    // EVP_EncodeBlock writes padded standard Base64 plus a terminating NUL, hence the extra byte,
    // and its return value excludes the NUL. Padding is then dropped, and '+' and '/' become '-'
    // and '_'. For 32 bytes the buffer is 4*((32+2)/3)+1 = 45, 44 characters are written, and one
    // '=' is stripped, leaving 43.
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes.data(), static_cast<int>(bytes.size()));
    out.resize(static_cast<size_t>(written));
    while (!out.empty() && out.back() == '=') out.pop_back();
    for (char& c : out) {
        if (c == '+') c = '-';
        if (c == '/') c = '_';
    }
    return out;
}

// 32 random bytes as Base64url text without padding (43 characters).
Result<std::string> randomText() {
    uint8_t random[32];
    if (RAND_bytes(random, sizeof random) != 1) return Error::fromText("RAND_bytes failed");
    std::string text = base64url(random);
    // The raw random bytes are wiped once they are encoded.
    OPENSSL_cleanse(random, sizeof random);
    return text;
}

// The S256 challenge: Base64url of the SHA-256 digest of the verifier's text; the 32-byte digest
// gives 43 characters, as in randomText.
std::string codeChallenge(std::string_view verifier) {
    uint8_t digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const uint8_t*>(verifier.data()), verifier.size(), digest);
    return base64url(digest);
}

// Compares the last suffix.size() characters of text byte by byte after tolower; a text shorter
// than the suffix never matches.
bool endsWithIgnoreCase(std::string_view text, std::string_view suffix) {
    if (text.size() < suffix.size()) return false;
    return std::equal(suffix.begin(), suffix.end(), text.end() - static_cast<std::ptrdiff_t>(suffix.size()),
                      [](char a, char b) {
                          return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
                      });
}

// Answers -1 for anything but a hex digit, which makes queryUnescape keep a '%' sequence as it
// stands.
int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The query with the code's value masked, for log lines.
std::string maskedParams(const httpServer::Params& params) {
    // Builds "map[name:value name:value]" in the params' key order; only the value of code is
    // replaced by the mask, and other values appear as received.
    std::string text = "map[";
    bool first = true;
    for (const auto& [name, value] : params) {
        text += fmt::format("{}{}:{}", first ? "" : " ", name, name == "code" ? kMasked : std::string_view(value));
        first = false;
    }
    return text + "]";
}

// The request head with every query value masked, for the dump.
std::string maskedHead(std::string_view head) {
    // Only the request line's query is rewritten. That query runs from the first '?' on the first
    // line to the next blank or the line's end; a head without a '?' on that line comes back
    // unchanged.
    std::string out(head);
    const size_t lineEnd = std::min(out.find("\r\n"), out.size());
    size_t at = out.find('?');
    if (at == std::string::npos || at > lineEnd) return out;
    size_t end = std::min(out.find(' ', at), lineEnd);
    std::string query = out.substr(at + 1, end - at - 1);
    std::string masked;
    size_t start = 0;
    // Each '&'-separated piece keeps its name and '=' and gets the mask as its value, while a
    // piece without '=' is kept whole. Example: "code=abc&state=xyz" becomes
    // "code=********&state=********".
    while (start <= query.size()) {
        size_t amp = query.find('&', start);
        if (amp == std::string::npos) amp = query.size();
        const std::string_view piece(query.data() + start, amp - start);
        const size_t equals = piece.find('=');
        // A separator goes before every piece but the first, empty pieces included, so the number
        // of '&' stays the same.
        if (!masked.empty() || start > 0) masked += '&';
        masked += equals == std::string_view::npos ? std::string(piece) : std::string(piece.substr(0, equals + 1)) + std::string(kMasked);
        start = amp + 1;
    }
    // The unmasked query and the copy of the head are wiped before the masked text is returned.
    OPENSSL_cleanse(query.data(), query.size());
    std::string result = out.substr(0, at + 1) + masked + out.substr(end);
    OPENSSL_cleanse(out.data(), out.size());
    return result;
}

// For log and error text only: words are joined by single blanks without quoting, so the result
// may not split back into the same words.
std::string joinWords(const CommandLine& command) {
    std::string text = command.program;
    for (const std::string& arg : command.args) text += " " + arg;
    return text;
}

}  // namespace

// --- Small pieces ---------------------------------------------------------------------------

std::string queryEscape(std::string_view text) {
    // Keeps letters, digits and -_.~; a blank becomes '+', and every other byte becomes %XX with
    // upper-case hex. Example: "a b/c" gives "a+b%2Fc". The reserve covers the worst case of three
    // characters per byte.
    static const char* const kHex = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size() * 3);
    for (char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (std::isalnum(byte) != 0 || c == '-' || c == '_' || c == '.' || c == '~') {
            out += c;
        } else if (c == ' ') {
            out += '+';
        } else {
            out += '%';
            out += kHex[byte >> 4];
            out += kHex[byte & 0x0F];
        }
    }
    return out;
}

// Turns '+' into a blank and a valid %XX into its byte; a '%' without two hex digits after it is
// copied literally. Example: "a+b%2Fc" gives "a b/c", while "50%" stays "50%".
std::string queryUnescape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '+') {
            out += ' ';
        } else if (text[i] == '%' && i + 2 < text.size() && hexValue(text[i + 1]) >= 0 && hexValue(text[i + 2]) >= 0) {
            out += static_cast<char>(hexValue(text[i + 1]) << 4 | hexValue(text[i + 2]));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

namespace {

// A host, as the URL parser gives it (IPv4 addresses in dotted form, IPv6 addresses in
// brackets), that names this machine's loopback interface: an IPv4 address in 127.0.0.0/8,
// the IPv6 address ::1, or the name localhost. Host names compare without regard to case; a
// name that merely begins like a loopback address ("127.evil.example") is someone else's.
bool isLoopbackHost(std::string_view host) {
    // inet_pton needs NUL-terminated text, hence the copy.
    const std::string text(host);
    in_addr v4{};
    if (::inet_pton(AF_INET, text.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
    // IPv6 hosts come in brackets. Only the parsed address matters, so another spelling of ::1,
    // such as [0:0:0:0:0:0:0:1], is accepted too.
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
        in6_addr v6{};
        const std::string inner(host.substr(1, host.size() - 2));
        return ::inet_pton(AF_INET6, inner.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
    }
    constexpr std::string_view kLocalhost = "localhost";
    // The size check first makes this an exact match, not a prefix match; only the host's
    // characters are lower-cased, since the constant is already lower case.
    return host.size() == kLocalhost.size() &&
           std::equal(host.begin(), host.end(), kLocalhost.begin(), [](char a, char b) {
               return std::tolower(static_cast<unsigned char>(a)) == b;
           });
}

}  // namespace

bool isUsableProviderURL(std::string_view url) {
    // Blanks, control characters, DEL and quotes are rejected before parsing, so the URL cannot
    // split into several words or end a quoted argument.
    for (char c : url) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte <= 0x20 || byte == 0x7F || c == '"' || c == '\'') return false;
    }
    CURLU* handle = curl_url();
    if (handle == nullptr) return false;
    const std::string text(url);
    bool usable = false;
    char* scheme = nullptr;
    char* host = nullptr;
    // The URL must parse as absolute, with a scheme and a non-empty host; a failure at any step
    // leaves usable false.
    if (curl_url_set(handle, CURLUPART_URL, text.c_str(), 0) == CURLUE_OK &&
        curl_url_get(handle, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
        curl_url_get(handle, CURLUPART_HOST, &host, 0) == CURLUE_OK && host[0] != '\0') {
        // https is accepted for any host, plain http only for a host that isLoopbackHost accepts.
        usable = std::string_view(scheme) == "https" || (std::string_view(scheme) == "http" && isLoopbackHost(host));
    }
    // curl_free accepts a null pointer, so these run whether or not the gets above were reached.
    curl_free(scheme);
    curl_free(host);
    curl_url_cleanup(handle);
    return usable;
}

CallbackRequest parseCallbackRequest(std::string_view head, std::string_view expectedPrefix,
                                     std::string_view expectedState) {
    CallbackRequest request;
    // Only the request line is examined: the text up to the first CRLF, or all of head when there
    // is none.
    const std::string_view line = head.substr(0, std::min(head.find("\r\n"), head.size()));
    std::vector<std::string_view> parts;
    // Splits at every single blank, so doubled blanks yield empty words and shift the fields.
    for (size_t start = 0;;) {
        const size_t blank = line.find(' ', start);
        parts.push_back(line.substr(start, blank == std::string_view::npos ? std::string_view::npos : blank - start));
        if (blank == std::string_view::npos) break;
        start = blank + 1;
    }
    // Requires at least method, target and version, the method exactly GET, and a target that
    // begins with the expected prefix; otherwise the request comes back not accepted and without
    // params.
    if (parts.size() < 3 || parts[0] != "GET" || !parts[1].starts_with(expectedPrefix) || !parts[2].starts_with("HTTP/")) {
        return request;
    }
    // Everything after the prefix is the query. Pieces without '=' are ignored, and names and
    // values are unescaped with queryUnescape.
    const std::string_view query = parts[1].substr(expectedPrefix.size());
    for (size_t start = 0; start <= query.size();) {
        size_t amp = query.find('&', start);
        if (amp == std::string_view::npos) amp = query.size();
        const std::string_view piece = query.substr(start, amp - start);
        const size_t equals = piece.find('=');
        if (equals != std::string_view::npos) {
            // A repeated name keeps its last value; the earlier value is wiped before it is
            // overwritten.
            std::string& value = request.params[queryUnescape(piece.substr(0, equals))];
            OPENSSL_cleanse(value.data(), value.size());
            value = queryUnescape(piece.substr(equals + 1));
        }
        start = amp + 1;
    }
    // Only the browser this sign-on sent holds the state: a request without it, from whoever
    // reached the port first, plants nothing.
    const auto state = request.params.find("state");
    // The size check comes first because CRYPTO_memcmp compares a fixed length. Its running time
    // does not depend on how many leading characters match.
    request.accepted = state != request.params.end() && state->second.size() == expectedState.size() &&
                       CRYPTO_memcmp(state->second.data(), expectedState.data(), expectedState.size()) == 0;
    if (!request.accepted) {
        // A rejected request keeps no values, so serveOne stores an empty map and browserAuth ends
        // with error 565 for lack of a code.
        for (auto& [name, value] : request.params) OPENSSL_cleanse(value.data(), value.size());
        request.params.clear();
    }
    return request;
}

// --- The callback listener ------------------------------------------------------------------

httpServer::httpServer(const zembricaConnection& con, std::string expectedPrefix, int64_t timeoutMs,
                       std::string expectedState)
    : m_con(con),
      m_sExpectedPrefix(std::move(expectedPrefix)),
      m_sExpectedState(std::move(expectedState)),
      m_nBrowserTimeoutInMs(timeoutMs) {}

// stop joins the thread before the params are wiped, so run can no longer write them.
httpServer::~httpServer() {
    stop();
    for (auto& [name, value] : m_mapRequestParams) OPENSSL_cleanse(value.data(), value.size());
}

Result<std::unique_ptr<httpServer>> httpServer::newHttpServer(const zembricaConnection& con, std::string expectedPrefix,
                                                              int64_t timeoutMs, std::string expectedState) {
    TraceScope trace(con.m_params.M_uLog, "newHttpServer {}", con);
    std::unique_ptr<httpServer> server(
        new httpServer(con, std::move(expectedPrefix), timeoutMs, std::move(expectedState)));
    // Error 563 carries the system reason of the call that failed. Returning destroys server,
    // whose destructor closes whatever was opened.
    auto fail = [&con](int code) {
        return con.makeDriverErrorCode(Error::fromText(systemReason(code)), 563,
                                       "Failed to create HTTP listener for Browser Authentication");
    };
    // Loopback only, on both address families with one port, as "localhost" may name either.
    int lastError = 0;
    // The IPv4 socket binds to port 0 so that the system picks a free port, and the IPv6 socket
    // then tries the same number. When that port is taken on ::1 (EADDRINUSE), both sockets are
    // closed and a new port is tried, up to 8 times; the eighth collision fails with 563.
    for (int attempt = 0; attempt < 8; ++attempt) {
        closeFd(server->m_listeners[0]);
        closeFd(server->m_listeners[1]);
        int v4 = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (v4 < 0) return fail(errno);
        server->m_listeners[0] = v4;
        // sin_port stays 0 from the value-initialisation, which asks for any free port.
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        // getsockname reads back the port the system chose.
        if (::bind(v4, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(v4, 8) != 0 ||
            ::getsockname(v4, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            return fail(errno);
        }
        server->m_port = ntohs(address.sin_port);

        int v6 = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (v6 < 0) break;  // no IPv6 on this host: IPv4 alone
        server->m_listeners[1] = v6;
        const int on = 1;
        ::setsockopt(v6, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
        sockaddr_in6 address6{};
        address6.sin6_family = AF_INET6;
        address6.sin6_addr = in6addr_loopback;
        address6.sin6_port = htons(server->m_port);
        if (::bind(v6, reinterpret_cast<sockaddr*>(&address6), sizeof address6) == 0 && ::listen(v6, 8) == 0) break;
        lastError = errno;
        closeFd(server->m_listeners[1]);
        if (lastError != EADDRINUSE) break;  // ::1 not configured: IPv4 alone
        if (attempt == 7) return fail(lastError);
    }
    // The pipe lets stop wake run's poll; its read end is the third descriptor run waits on.
    if (::pipe2(server->m_wake, O_CLOEXEC) != 0) return fail(errno);
    httpServer* running = server.get();
    // The thread gets a raw pointer, so the server object must outlive it; stop, called from the
    // destructor, joins the thread first.
    server->m_task = std::thread([running] { running->run(); });
    return server;
}

std::string httpServer::getLocalPort() const { return std::to_string(m_port); }

// Can run more than once and after run has ended: the wake byte is written only while the pipe is
// open, joining is skipped once the thread is joined, and closeFd leaves -1.
void httpServer::stop() {
    if (m_wake[1] >= 0) {
        // While run is still waiting, one byte on the pipe makes its poll return with the wake
        // descriptor readable, which run records as error 559 before it leaves.
        const char byte = 1;
        (void)!::write(m_wake[1], &byte, 1);
    }
    if (m_task.joinable()) m_task.join();
    closeFd(m_listeners[0]);
    closeFd(m_listeners[1]);
    closeFd(m_wake[0]);
    closeFd(m_wake[1]);
}

// Blocks until run ends by success, timeout or stop. The error or params it left are read only
// after the join, which orders run's writes before these reads.
Result<httpServer::Params> httpServer::waitForRequestParams() {
    TraceScope trace(m_con.m_params.M_uLog, "waitForRequestParams {}", m_con);
    if (m_task.joinable()) m_task.join();
    if (m_err) {
        if (m_con.hasDebugLog()) debugLog("httpServer returned error: {}", m_err);
        return m_err;
    }
    if (m_con.hasDebugLog()) debugLog("httpServer returned: {}", maskedParams(m_mapRequestParams));
    // The params move out and the member is cleared, so a second call returns an empty map rather
    // than the same code again.
    Params params = std::move(m_mapRequestParams);
    m_mapRequestParams.clear();
    return params;
}

void httpServer::run() {
    TraceScope trace(m_con.m_params.M_uLog, "httpServer.run {}", m_con);
    if (m_con.hasDebugLog()) debugLog("httpServer listening on port {}", m_port);
    const auto start = std::chrono::steady_clock::now();
    // The deadline is the whole browser timeout, which browserAuth passes as M_uBrowserTimeout
    // seconds times 1000.
    const auto deadline = start + std::chrono::milliseconds(m_nBrowserTimeoutInMs);
    auto timedOut = [this] {
        return m_con.makeDriverErrorCode(Error::fromText(fmt::format("accept tcp 127.0.0.1:{}: i/o timeout", m_port)), 559,
                                         "Failed to accept HTTP request from browser");
    };
    int client = -1;
    // Loops until a client is accepted or an error is recorded; each round rebuilds the poll set
    // from the current descriptors.
    while (client < 0 && !m_err) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) {
            m_err = timedOut();
            break;
        }
        pollfd waits[3] = {{m_listeners[0], POLLIN, 0}, {m_listeners[1], POLLIN, 0}, {m_wake[0], POLLIN, 0}};
        const auto remaining = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
        // Each poll waits at most 60000 ms, so with 180000 ms left it takes three rounds, and the
        // deadline is checked again each time. A listener descriptor of -1 (no IPv6) is ignored by
        // poll and never reports events.
        const int ready = ::poll(waits, 3, static_cast<int>(std::min<int64_t>(remaining, 60000)));
        // EINTR just starts another round.
        if (ready < 0 && errno != EINTR) {
            m_err = m_con.makeDriverErrorCode(Error::fromText(systemReason(errno)), 559,
                                              "Failed to accept HTTP request from browser");
        } else if (ready > 0 && waits[2].revents != 0) {
            m_err = m_con.makeDriverErrorCode(Error::fromText("use of closed network connection"), 559,
                                              "Failed to accept HTTP request from browser");
        }
        for (int i = 0; i < 2 && ready > 0 && client < 0 && !m_err; ++i) {
            if (waits[i].revents == 0) continue;
            client = ::accept4(m_listeners[i], nullptr, nullptr, SOCK_CLOEXEC);
            // EAGAIN, EINTR and ECONNABORTED (a client that left before accept) keep the loop
            // waiting; any other accept error ends it with 559.
            if (client < 0 && errno != EAGAIN && errno != EINTR && errno != ECONNABORTED) {
                m_err = m_con.makeDriverErrorCode(Error::fromText(systemReason(errno)), 559,
                                                  "Failed to accept HTTP request from browser");
            }
        }
    }
    if (client >= 0) {
        // The timing covers the wait from the start of run until the accept.
        if (m_con.hasTimingLog()) timingLog("Waiting for httpServer.m_listener.Accept took {}", formatElapsed(start));
        if (m_con.hasDebugLog()) {
            sockaddr_storage peer{};
            socklen_t length = sizeof peer;
            char text[INET6_ADDRSTRLEN] = "?";
            if (::getpeername(client, reinterpret_cast<sockaddr*>(&peer), &length) == 0) {
                const void* address = peer.ss_family == AF_INET6
                                          ? static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(&peer)->sin6_addr)
                                          : static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(&peer)->sin_addr);
                ::inet_ntop(peer.ss_family, address, text, sizeof text);
            }
            debugLog("httpServer.m_listener.Accept returned: {}", text);
        }
        // serveOne's result replaces m_err, which is unset here because the loop ends with either
        // an error or a client.
        m_err = serveOne(client);
        closeFd(client);
    }
    // The listener serves one connection only.
    closeFd(m_listeners[0]);
    closeFd(m_listeners[1]);
    m_done = true;
}

Error httpServer::serveOne(int client) {
    // Read the head: at most kCallbackHeadLimit bytes within kCallbackReadTime.
    const auto start = std::chrono::steady_clock::now();
    const auto deadline = start + kCallbackReadTime;
    std::string head;
    head.reserve(kCallbackHeadLimit);
    auto readFailure = [this](std::string reason) {
        return m_con.makeDriverErrorCode(Error::fromText(std::move(reason)), 560, "Failed to read HTTP headers from browser");
    };
    Error failed;
    while (head.find("\r\n\r\n") == std::string::npos) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) {
            failed = readFailure(fmt::format("no complete request head within {} ms", kCallbackReadTime.count()));
            break;
        }
        pollfd wait{client, POLLIN, 0};
        const int ready =
            ::poll(&wait, 1, static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count()));
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0) {
            failed = readFailure(systemReason(errno));
            break;
        }
        // A poll that timed out loops back to the deadline check, which produces the error.
        if (ready == 0) continue;
        char chunk[2048];
        // Asking for one byte more than the room left lets an overflowing head show itself:
        // receiving more than room bytes means the head exceeds kCallbackHeadLimit.
        const size_t room = kCallbackHeadLimit - head.size();
        const ssize_t got = ::recv(client, chunk, std::min(sizeof chunk, room + 1), 0);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            failed = readFailure(systemReason(errno));
            break;
        }
        if (got == 0) {
            failed = readFailure("EOF");
            break;
        }
        if (static_cast<size_t>(got) > room) {
            failed = readFailure(fmt::format("request head exceeds {} bytes", kCallbackHeadLimit));
            break;
        }
        head.append(chunk, static_cast<size_t>(got));
        // The stack chunk is wiped after each copy into head, since it may hold the code.
        OPENSSL_cleanse(chunk, sizeof chunk);
    }
    if (m_con.hasTimingLog()) timingLog("Waiting to read HTTP headers took {}", formatElapsed(start));
    // The dump shows the head with its query values masked, also when the read failed.
    if (m_con.hasDumpLog()) {
        const std::string masked = maskedHead(head);
        dumpLogHexDump("Received HTTP response", {reinterpret_cast<const uint8_t*>(masked.data()), masked.size()});
    }
    if (failed) {
        OPENSSL_cleanse(head.data(), head.size());
        return failed;
    }
    CallbackRequest request = parseCallbackRequest(head, m_sExpectedPrefix, m_sExpectedState);
    OPENSSL_cleanse(head.data(), head.size());

    // A rejected callback is answered rather than reported as an error; it leads to an empty
    // params map and so to 565 in browserAuth.
    std::string answer = request.accepted ? "HTTP/1.1 200 OK\r\n" : "HTTP/1.1 404 Not Found\r\n";
    answer +=
        "Content-Type: text/html; charset=utf-8\r\nCache-Control: no-cache\r\nPragma: no-cache\r\nConnection: close\r\n\r\n";
    if (request.accepted) answer += kBrowserAuthCompletedPage;
    for (size_t sent = 0; sent < answer.size();) {
        // MSG_NOSIGNAL makes a browser that has already closed show up here as EPIPE instead of a
        // SIGPIPE for the process; a return of 0 is treated as a failure too.
        const ssize_t wrote = ::send(client, answer.data() + sent, answer.size() - sent, MSG_NOSIGNAL);
        if (wrote < 0 && errno == EINTR) continue;
        if (wrote <= 0) {
            // On failure the received values are wiped and dropped, nothing is stored, and
            // waitForRequestParams returns error 562.
            for (auto& [name, value] : request.params) OPENSSL_cleanse(value.data(), value.size());
            return m_con.makeDriverErrorCode(Error::fromText(systemReason(errno)), 562,
                                             "Failed to transmit HTTP response to browser");
        }
        sent += static_cast<size_t>(wrote);
    }
    // Stored only after the whole answer was sent.
    m_mapRequestParams = std::move(request.params);
    return Error();
}

// --- Sign-on --------------------------------------------------------------------------------

Result<std::unique_ptr<zembricaConnection>> makeLogMechNoneConnection(const zembricaConnection& con,
                                                                      const SideSessions& sessions) {
    TraceScope trace(con.m_params.M_uLog, "makeLogMechNoneConnection {}", con);
    // The side session reuses the delegated connection parameters with logmech forced to NONE, so
    // it opens without this sign-on.
    std::map<std::string, std::string> delegated = con.m_params.getDelegatedConParams();
    delegated["logmech"] = "NONE";
    // The map goes through JSON text and ParseConParams. The text is held in a WipedText, and the
    // map's values are wiped once serialized.
    WipedText json(nlohmann::json(delegated).dump());
    for (auto& [key, value] : delegated) OPENSSL_cleanse(value.data(), value.size());
    Result<ConParams> params = ParseConParams(json.text());
    if (!params.ok()) return params.error();
    return sessions.open(std::move(params.value()));
}

Error browserAuth(zembricaConnection& con, const SideSessions& sessions) {
    TraceScope trace(con.m_params.M_uLog, "browserAuth {}", con);
    const ConParams& p = con.m_params;
    // Browser sign-on obtains the identity itself, so user (552), password (553) and logdata (554)
    // must all be empty, checked in that order; a browser command is required (555).
    if (!p.M_sUserName.empty()) {
        return con.makeDriverErrorCode(Error(), 552, "Do not specify user with the Browser Authentication Mechanism");
    }
    if (!p.M_sPassword.empty()) {
        return con.makeDriverErrorCode(Error(), 553, "Do not specify password with the Browser Authentication Mechanism");
    }
    if (!p.M_sLogData.empty()) {
        return con.makeDriverErrorCode(Error(), 554, "Do not specify logdata with the Browser Authentication Mechanism");
    }
    if (p.M_sBrowser.empty()) {
        return con.makeDriverErrorCode(Error(), 555, "Browser Authentication Mechanism requires browser to be specified for {}",
                                       kPlatformName);
    }

    std::string providerURL;
    std::string clientID;
    {
        // The side connection lives only in this block: the gateway configuration it received is
        // read, and then it is closed; a close failure is only logged.
        Result<std::unique_ptr<zembricaConnection>> side = makeLogMechNoneConnection(con, sessions);
        if (!side.ok()) return side.error();
        providerURL = side.value()->m_gtwConfig.m_sIdentityProviderURL;
        clientID = side.value()->m_gtwConfig.m_sIdentityProviderClientID;
        if (Error closing = sessions.close(*side.value()); closing && con.hasDebugLog()) {
            debugLog("Closing the side session failed: {}", closing);
        }
    }
    if (con.hasDebugLog()) {
        debugLog("sIdProURL={}", providerURL);
        debugLog("sClientID={}", clientID);
    }
    // An empty URL or client ID from the gateway means the database offers no browser sign-on
    // (556).
    if (providerURL.empty() || clientID.empty()) {
        return con.makeDriverErrorCode(Error(), 556, "Browser Authentication Mechanism not supported by this database");
    }
    while (!providerURL.empty() && providerURL.back() == '/') providerURL.pop_back();
    // Reached only when the URL was nothing but slashes, such as "///", since an empty one has
    // already given 556.
    if (providerURL.empty()) {
        return con.makeDriverErrorCode(Error(), 557,
                                       "This database has not been configured with Identity Provider information for the "
                                       "Browser Authentication Mechanism");
    }
    // With the trailing slashes gone, the suffix joins with a single '/': a URL ending in "/x/"
    // becomes one ending in "/x/.well-known/openid-configuration".
    if (!endsWithIgnoreCase(providerURL, kMetadataSuffix)) {
        providerURL += kMetadataSuffix;
        if (con.hasDebugLog()) debugLog("Modified sIdProURL={}", providerURL);
    }
    auto metadataFailure = [&con] {
        return con.makeDriverErrorCode(Error(), 566,
                                       "Failed to obtain metadata from Identity Provider for Browser Authentication");
    };
    if (!isUsableProviderURL(providerURL)) {
        if (con.hasDebugLog()) debugLog("The Identity Provider URL is not an absolute https URL");
        return metadataFailure();
    }

    // Metadata: the authorization and token endpoints.
    std::string authURL;
    std::string tokenURL;
    {
        // Only status 200 counts; any transport or status error collapses into 566, with the
        // detail only in the debug log.
        HttpResponse metadata = doHttpRequest(con, "GET", providerURL, {}, "", {200});
        if (metadata.err) {
            if (con.hasDebugLog()) debugLog("Metadata request failed: {}", metadata.err);
            return metadataFailure();
        }
        const std::string_view body(reinterpret_cast<const char*>(metadata.body.data()), metadata.body.size());
        if (con.hasDebugLog()) debugLog("abyJSON={}", body);
        // Parsed without exceptions: invalid text gives a discarded value, which is not an object
        // and so fails below.
        const nlohmann::json document = nlohmann::json::parse(body, nullptr, false);
        // An absent member leaves the field empty and passes, while a member of another type fails
        // the parse. An empty endpoint is then rejected by isUsableProviderURL below.
        auto member = [&document](const char* name, std::string& field) {
            const auto found = document.find(name);
            if (found == document.end()) return true;
            if (!found->is_string()) return false;
            field = found->get<std::string>();
            return true;
        };
        if (!document.is_object() || !member("authorization_endpoint", authURL) || !member("token_endpoint", tokenURL)) {
            return con.makeDriverError(Error(), "Failed to parse metadata JSON from Identity Provider");
        }
    }
    if (con.hasDebugLog()) {
        debugLog("idp.M_sAuthURL={}", authURL);
        debugLog("idp.M_sTokenURL={}", tokenURL);
    }
    // The authorization endpoint becomes an argument of the browser command: it must be one
    // plain URL, not a way to add switches to that command.
    if (!isUsableProviderURL(authURL) || !isUsableProviderURL(tokenURL)) {
        return con.makeDriverError(Error(),
                                   "Identity Provider metadata must give authorization_endpoint and token_endpoint as "
                                   "absolute https URLs without blanks, quotes or control characters");
    }

    // PKCE with S256, and a state that ties the callback to this sign-on.
    Result<std::string> verifierMade = randomText();
    // Both texts are 43 Base64url characters from 32 random bytes. The verifier stays secret and
    // is wiped; the state travels in the URL.
    Result<std::string> stateMade = randomText();
    if (!verifierMade.ok() || !stateMade.ok()) {
        return con.makeDriverError(Error(), "Failed to obtain random bytes for Code Verifier");
    }
    const WipedText verifier(std::move(verifierMade.value()));
    const std::string state = std::move(stateMade.value());
    const std::string challenge = codeChallenge(verifier.text());
    if (con.hasDebugLog()) {
        debugLog("sCodeVerifier={}", kMasked);
        debugLog("sCodeChallenge={}", challenge);
    }

    // M_uBrowserTimeout is in seconds: 120 becomes a limit of 120000 ms for the browser's
    // callback.
    if (con.hasTimingLog()) timingLog("Starting HttpServer with Browser Authentication timeout {} ms", p.M_uBrowserTimeout * 1000ull);
    // Started before the browser so that its port is known for the redirect URI. The expected
    // prefix is the callback path plus '?', so a callback without a query is rejected.
    Result<std::unique_ptr<httpServer>> started = httpServer::newHttpServer(
        con, std::string(kCallbackPath) + "?", static_cast<int64_t>(p.M_uBrowserTimeout) * 1000, state);
    if (!started.ok()) return started.error();
    httpServer& server = *started.value();
    const std::string redirectURL = "http://localhost:" + server.getLocalPort() + std::string(kCallbackPath);
    if (con.hasDebugLog()) {
        debugLog("sRedirectURL={}", redirectURL);
        debugLog("m_params.M_sOIDCScope={}", p.M_sOIDCScope);
    }
    // Each variable value goes through queryEscape. The token request later sends the same
    // redirectURL, so both requests carry identical redirect URIs.
    const std::string authorizationURL = authURL + "?response_type=code&client_id=" + queryEscape(clientID) +
                                         "&redirect_uri=" + queryEscape(redirectURL) +
                                         "&code_challenge=" + queryEscape(challenge) + "&code_challenge_method=S256" +
                                         "&scope=" + queryEscape(p.M_sOIDCScope) + "&state=" + queryEscape(state);

    // The command is split into words first; the URL then replaces PLACEHOLDER inside a word,
    // so it is always exactly one argument.
    if (con.hasDebugLog()) debugLog("(before PLACEHOLDER swap) sBrowser={}", p.M_sBrowser);
    Result<CommandLine> command = parseCommandLine(p.M_sBrowser);
    // A command that does not parse becomes the launch error, reported with 564 and the raw
    // command text.
    Error launch = command.ok() ? Error() : command.error();
    std::string commandText = p.M_sBrowser;
    if (command.ok()) {
        // Replaces every PLACEHOLDER (11 characters) in a word. The search resumes after the
        // inserted URL, so text inside the URL is never replaced again; a command without
        // PLACEHOLDER runs unchanged.
        auto swap = [&authorizationURL](std::string& word) {
            for (size_t at = word.find("PLACEHOLDER"); at != std::string::npos;
                 at = word.find("PLACEHOLDER", at + authorizationURL.size())) {
                word.replace(at, 11, authorizationURL);
            }
        };
        swap(command.value().program);
        for (std::string& arg : command.value().args) swap(arg);
        commandText = joinWords(command.value());
        if (con.hasTimingLog()) timingLog("Launching browser {}", commandText);
        launch = execCommand(command.value());
    }
    if (launch) {
        // The listener is stopped before returning, so its thread does not wait out the whole
        // timeout.
        server.stop();
        return con.makeDriverErrorCode(launch, 564, "Cannot start browser command {}", commandText);
    }

    const auto waitStart = std::chrono::steady_clock::now();
    Result<httpServer::Params> received = server.waitForRequestParams();
    if (con.hasTimingLog()) timingLog("Waiting for httpServer took {}", formatElapsed(waitStart));
    if (!received.ok()) return received.error();
    httpServer::Params& params = received.value();
    WipedText code;
    // The code is swapped, not copied, into a WipedText; every other received value, state
    // included, is wiped at once.
    if (auto found = params.find("code"); found != params.end()) code.text().swap(found->second);
    for (auto& [name, value] : params) OPENSSL_cleanse(value.data(), value.size());
    // A missing code also covers a rejected callback, whose params are empty.
    if (code.text().empty()) {
        return con.makeDriverErrorCode(Error(), 565, "Did not receive authorization code for Browser Authentication Mechanism");
    }

    WipedText form;
    // Reserved up front at three times each part, the most queryEscape can produce, plus room for
    // the fixed text. The form then never reallocates and leaves no unwiped copies of the code
    // behind.
    form.text().reserve(256 + 3 * (clientID.size() + code.text().size() + redirectURL.size() + verifier.text().size()));
    form.text() += "grant_type=authorization_code&client_id=";
    form.text() += queryEscape(clientID);
    form.text() += "&code=";
    {
        // The escaped code is a temporary secret of its own, wiped when this block ends.
        WipedText escaped(queryEscape(code.text()));
        form.text() += escaped.text();
    }
    form.text() += "&redirect_uri=";
    form.text() += queryEscape(redirectURL);
    form.text() += "&code_verifier=";
    form.text() += verifier.text();  // Base64url: nothing to escape
    if (con.hasDebugLog()) {
        debugLog("sClientID={}", clientID);
        debugLog("sCode={}", kMasked);
        debugLog("sRedirectURL={}", redirectURL);
        debugLog("sCodeVerifier={}", kMasked);
        debugLog("sFormData={}", kMasked);
    }

    // Because there is a body, doHttpRequest follows no redirect, so the form reaches the token
    // endpoint only; any status but 200 becomes 567.
    HttpResponse tokenResponse = doHttpRequest(con, "POST", tokenURL,
                                               {{"Content-Type", "application/x-www-form-urlencoded"}}, form.text(), {200});
    if (tokenResponse.err) {
        if (con.hasDebugLog()) debugLog("Token request failed: {}", tokenResponse.err);
        return con.makeDriverErrorCode(Error(), 567, "Failed to obtain token from Identity Provider for Browser Authentication");
    }
    if (con.hasDebugLog()) {
        debugLog("m_params.M_sOIDCToken={}", p.M_sOIDCToken);
        debugLog("abyJSON={}", kMasked);
    }
    WipedText token;
    {
        // Parsed without exceptions, straight from the response's wiping buffer into a document
        // with wiping allocations; text that is not a JSON object gives the parse error.
        const WipedJson document = WipedJson::parse(tokenResponse.body.begin(), tokenResponse.body.end(), nullptr, false);
        if (!document.is_object()) {
            return con.makeDriverError(Error(), "Failed to parse token JSON from Identity Provider");
        }
        // Looks up the member named by M_sOIDCToken; a missing member or a JSON null gives 568.
        const auto found = document.find(WipedJsonText(p.M_sOIDCToken.begin(), p.M_sOIDCToken.end()));
        if (found == document.end() || found->is_null()) {
            return con.makeDriverErrorCode(Error(), 568, "Missing {} in response from Identity Provider {}", p.M_sOIDCToken,
                                           tokenURL);
        }
        // A string member is taken as it is; any other JSON value, such as a number or an object,
        // becomes its serialized JSON text.
        const WipedJsonText value = found->is_string() ? found->get_ref<const WipedJsonText&>() : found->dump();
        token.text().assign(value.data(), value.size());
    }
    if (con.hasDebugLog()) debugLog("sJWT={}", kMasked);

    // From here the connection logs on with mechanism JWT and logdata "token=" followed by the
    // token. The old logdata is wiped first, and the reserve of 6, the length of "token=", plus
    // the token size is sized to hold both parts.
    con.m_params.M_sLogMech = "JWT";
    OPENSSL_cleanse(con.m_params.M_sLogData.data(), con.m_params.M_sLogData.size());
    con.m_params.M_sLogData.reserve(6 + token.text().size());
    con.m_params.M_sLogData = "token=";
    con.m_params.M_sLogData += token.text();
    con.m_bBrowserAuth = true;
    return Error();
}

}  // namespace zembrica
