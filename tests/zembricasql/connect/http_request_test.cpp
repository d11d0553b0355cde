/*
 * Drives doHttpRequest and its header callback over real loopback sockets. A one-shot server
 * thread accepts a single connection, records the request head, then either sends canned bytes or
 * stays silent. Each test starts the server, calls doHttpRequest with the server's URL, and only
 * then reads what the server saw through request(); that call joins the thread, so the recorded
 * head is complete before it is compared. The cases cover accepted-status lists and the Error 558
 * text, limits on body, header lines and time, other schemes, redirect rules, and certificate
 * checks against a temporary root with system roots turned off.
 */
#include "zembricasql/connect/http_request.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string_view>
#include <thread>
#include <type_traits>

#include "peer/cert_factory.h"
#include "peer/test_gateway.h"
#include "zembricasql/wire/connection.h"

namespace zembrica {
namespace {

// Answers one connection on loopback with the canned bytes after reading the request head
// (or, with silent set, reads and says nothing until the client leaves).
class OneShotHttpServer {
public:
    // Binds port 0 on loopback so the kernel picks a free port, which getsockname reads back. The
    // single accept runs on a background thread, so the test thread can send its request without
    // blocking.
    explicit OneShotHttpServer(std::string response, bool silent = false) {
        m_fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
        socklen_t length = sizeof address;
        ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&address), &length);
        m_port = ntohs(address.sin_port);
        ::listen(m_fd, 1);
        // The lambda captures this, so the object must outlive the thread; the destructor joins
        // before any member is destroyed.
        m_thread = std::thread([this, response = std::move(response), silent] {
            const int client = ::accept(m_fd, nullptr, nullptr);
            if (client < 0) return;
            std::string request;
            char buffer[4096];
            // Reads until the blank line that ends the head. A read that fails or sees the peer
            // close ends the loop early and keeps whatever arrived. Body bytes that come in the
            // same read are kept too.
            while (request.find("\r\n\r\n") == std::string::npos) {
                const ssize_t n = ::read(client, buffer, sizeof buffer);
                if (n <= 0) break;
                request.append(buffer, static_cast<size_t>(n));
            }
            // Written on the server thread and read by request() only after join, so no lock is
            // needed.
            m_request = request;
            // Silent mode drains input until the client gives up, so the client gets no reply and
            // only its own time limit can end the call.
            if (silent) {
                while (::read(client, buffer, sizeof buffer) > 0) {
                }
            } else {
                std::string_view rest = response;
                while (!rest.empty()) {
                    // write may send only part of the buffer; the loop drops what was sent and
                    // retries the rest.
                    const ssize_t n = ::write(client, rest.data(), rest.size());
                    if (n < 0) {
                        ADD_FAILURE() << "the test server could not send its response: " << std::strerror(errno);
                        break;
                    }
                    rest.remove_prefix(static_cast<size_t>(n));
                }
            }
            ::close(client);
        });
    }
    // Shutting down the listening socket is meant to end an accept that never got a client, so the
    // join does not wait forever when a test sent no request.
    ~OneShotHttpServer() {
        ::shutdown(m_fd, SHUT_RDWR);
        m_thread.join();
        ::close(m_fd);
    }
    std::string url(std::string_view path = "/") const { return fmt::format("http://127.0.0.1:{}{}", m_port, path); }
    // Joins the server thread, then puts a finished empty thread in its place so later joins,
    // including the destructor's, still have a joinable thread. A second call returns the same
    // recorded text.
    std::string request() {
        m_thread.join();
        m_thread = std::thread([] {});
        return m_request;
    }
    // Stops listening: the request received, or empty when no client came.
    std::string requestAfterClose() {
        ::shutdown(m_fd, SHUT_RDWR);
        return request();
    }

private:
    int m_fd = -1;
    uint16_t m_port = 0;
    std::thread m_thread;
    std::string m_request;
};

// The default-parameter connection is the context doHttpRequest takes; it has no CA file of its
// own.
class HttpRequestTest : public ::testing::Test {
protected:
    zembricaConnection con{ConParams()};
};

TEST_F(HttpRequestTest, StatusesBodiesAndHeaders) {
    // accepted lists the status codes the caller takes as success. error558 marks a status outside
    // a non-empty list; status and body are still returned in that case.
    struct Case {
        const char* name;
        std::string response;
        std::vector<long> accepted;
        long status;
        std::string statusText;
        std::string body;
        bool error558;
    };
    const Case cases[] = {
        {"accepted", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", {200}, 200, "200 OK", "hello", false},
        {"not accepted keeps status and body", "HTTP/1.1 404 Not Found\r\nContent-Length: 2\r\n\r\nno", {200, 302}, 404,
         "404 Not Found", "no", true},
        {"no list accepts everything", "HTTP/1.1 500 Oops\r\nContent-Length: 0\r\n\r\n", {}, 500, "500 Oops", "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        OneShotHttpServer server(c.response);
        HttpResponse response = doHttpRequest(con, "POST", server.url("/token"), {{"Content-Type", "text/plain"}},
                                              "a=b", c.accepted);
        EXPECT_EQ(response.statusCode, c.status);
        EXPECT_EQ(response.statusText, c.statusText);
        EXPECT_EQ(std::string(response.body.begin(), response.body.end()), c.body);
        EXPECT_EQ(static_cast<bool>(response.err), c.error558);
        if (c.error558) {
            EXPECT_NE(response.err.text().find(
                          fmt::format("[Error 558] Received error response code 404 from URL {}", server.url("/token"))),
                      std::string::npos);
        }
        // Joined only after the response has arrived, so the server has already recorded the whole
        // head.
        const std::string request = server.request();
        EXPECT_TRUE(request.starts_with("POST /token HTTP/1.1\r\n")) << request;
        EXPECT_NE(request.find("Accept: */*\r\n"), std::string::npos);
        EXPECT_NE(request.find("Content-Type: text/plain\r\n"), std::string::npos);
    }
}

TEST_F(HttpRequestTest, LimitsAndSchemes) {
    // Each canned reply below crosses one limit: a 5-byte body against 3, four header lines (A, B,
    // C, Content-Length) against 3, and a silent server against 300 ms.
    HttpLimits small;
    small.maxBodyBytes = 3;
    small.maxHeaderLines = 3;
    small.totalTime = std::chrono::milliseconds(300);
    {
        OneShotHttpServer server("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello");
        EXPECT_TRUE(doHttpRequest(con, "GET", server.url(), {}, "", {}, small).err);
    }
    {
        OneShotHttpServer server("HTTP/1.1 200 OK\r\nA: 1\r\nB: 2\r\nC: 3\r\nContent-Length: 0\r\n\r\n");
        EXPECT_TRUE(doHttpRequest(con, "GET", server.url(), {}, "", {}, small).err);
    }
    {
        // The silent server never answers, so only the 300 ms total-time limit can end the call;
        // the 10 s bound is loose on purpose.
        OneShotHttpServer server("", true);
        const auto start = std::chrono::steady_clock::now();
        HttpResponse response = doHttpRequest(con, "GET", server.url(), {}, "", {}, small);
        EXPECT_TRUE(response.err);
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    }
    // Schemes other than http and https fail, and no status is recorded.
    for (const char* url : {"ftp://127.0.0.1/x", "file:///etc/passwd"}) {
        SCOPED_TRACE(url);
        HttpResponse response = doHttpRequest(con, "GET", url, {}, "", {});
        EXPECT_TRUE(response.err);
        EXPECT_EQ(response.statusCode, 0);
    }
}

TEST_F(HttpRequestTest, ContentLengthSizesTheBodyWithinItsLimit) {
    HttpLimits limits;
    limits.maxBodyBytes = 1000;
    // Each pair is one header line and the body capacity the callback is expected to reserve for
    // it.
    const std::pair<const char*, size_t> cases[] = {
        {"Content-Length: 600\r\n", 600},
        {"content-LENGTH:\t 7 \r\n", 7},
        {"Content-Length: 99999999999999999\r\n", 1000},  // a hostile length gets the limit
        {"Content-Length: 184467440737095516160\r\n", 0},  // beyond 64 bits: ignored
        {"Content-Length: -5\r\n", 0},
        {"Content-Length: 5x\r\n", 0},
        {"Content-Type: text/plain\r\n", 0},
    };
    for (const auto& [line, reserved] : cases) {
        SCOPED_TRACE(line);
        // A fresh transfer for each case, so the capacity reflects only this one header line.
        HttpTransfer transfer{&limits, {}, {}, 0, 0, {}};
        std::string text(line);
        // The callback has the (data, size, count, user) shape; it must report every byte of the
        // line as handled.
        ASSERT_EQ(onHttpHeader(text.data(), 1, text.size(), &transfer), text.size());
        // A valid length up to maxBodyBytes is reserved exactly, and a larger one is cut to the
        // limit (99999999999999999 gives 1000). Negative, malformed, over-64-bit or missing
        // lengths reserve nothing. The header name is matched in any case, and blanks around the
        // value are trimmed.
        EXPECT_EQ(transfer.body.capacity(), reserved);
    }
    // The body, which may be a token, lives in a buffer that is wiped before release.
    static_assert(std::is_same_v<decltype(HttpResponse::body), SecretBytes>);
    static_assert(std::is_same_v<decltype(HttpTransfer::body), SecretBytes>);
}

// Where a redirect may lead: to https only, and never for a request with a body, so that a
// form (a code and a verifier) is sent once, to the URL the caller chose, and never in clear.
TEST_F(HttpRequestTest, RedirectsLeadOnlyToHttpsAndNeverResendABody) {
    // https targets need trust: the test root goes in the CA parameter, and system roots are
    // emptied so that root is the only one that counts.
    zbpeer::TempDir dir;
    ConParams params;
    params.M_sSSLCAFile = dir.write("root.pem", zbpeer::TestPki::instance().root.pem());
    zembricaConnection trusting(params);
    zbpeer::SystemRootsOverride noSystemRoots("", "");
    struct Case {
        const char* name;
        bool httpsSource;
        bool httpsTarget;
        int code;
        std::string_view body;
        long status;  // 0: the request fails
        bool targetReached;
    };
    const Case cases[] = {
        {"https to http is refused", true, false, 302, "", 0, false},
        {"http to http is refused", false, false, 307, "", 0, false},
        {"https to https is followed", true, true, 302, "", 200, true},
        {"http to https is followed", false, true, 301, "", 200, true},
        {"a form is not sent again in clear", false, false, 307, "code=c0de&code_verifier=v3r", 307, false},
        {"a form is not sent again at all", true, true, 308, "code=c0de&code_verifier=v3r", 308, false},
        {"a form is not turned into a GET elsewhere", true, true, 302, "code=c0de&code_verifier=v3r", 302, false},
    };
    const std::string ok = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Both kinds of target and source are built in every case. Only the one named in the URL
        // is used, and the unused one simply records no request.
        OneShotHttpServer plainTarget(ok);
        zbpeer::TestGateway httpsTarget;
        httpsTarget.setUpgradeResponse(ok);
        const std::string target =
            c.httpsTarget ? fmt::format("https://127.0.0.1:{}/next", httpsTarget.tlsPort()) : plainTarget.url("/next");
        const std::string redirect = fmt::format(
            "HTTP/1.1 {} Moved\r\nLocation: {}\r\nContent-Length: 0\r\nConnection: close\r\n\r\n", c.code, target);
        OneShotHttpServer plainSource(redirect);
        zbpeer::TestGateway httpsSource;
        httpsSource.setUpgradeResponse(redirect);
        const std::string source =
            c.httpsSource ? fmt::format("https://127.0.0.1:{}/first", httpsSource.tlsPort()) : plainSource.url("/first");

        // A non-empty body makes the request a POST. Only 200 is accepted, so a redirect that is
        // not followed shows up as an error that carries its 3xx status.
        HttpResponse response = doHttpRequest(trusting, c.body.empty() ? "GET" : "POST", source, {}, c.body, {200});
        EXPECT_EQ(response.statusCode, c.status);
        EXPECT_EQ(static_cast<bool>(response.err), c.status != 200) << response.err.text();
        if (c.status == 200) {
            EXPECT_EQ(std::string(response.body.begin(), response.body.end()), "ok");
        }
        // requestAfterClose stops the plain target, so its thread can be joined even when no
        // client ever came.
        const std::string plainSeen = plainTarget.requestAfterClose();
        const std::vector<std::string> httpsSeen = httpsTarget.upgradeRequests();
        EXPECT_EQ(!plainSeen.empty() || !httpsSeen.empty(), c.targetReached) << plainSeen;
    }
}

// The same gateway is tried twice. With con's default parameters and no system roots, verification
// fails before any status arrives; with the test root as CA file, the request succeeds.
TEST_F(HttpRequestTest, HttpsVerifiesTheServerCertificate) {
    zbpeer::TestGateway gateway;
    gateway.setUpgradeResponse("HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok");
    zbpeer::TempDir dir;
    const std::string root = dir.write("root.pem", zbpeer::TestPki::instance().root.pem());
    zbpeer::SystemRootsOverride noSystemRoots("", "");
    const std::string url = fmt::format("https://127.0.0.1:{}/gateway", gateway.tlsPort());

    HttpResponse untrusted = doHttpRequest(con, "GET", url, {}, "", {200});
    EXPECT_TRUE(untrusted.err);
    EXPECT_EQ(untrusted.statusCode, 0);

    ConParams params;
    params.M_sSSLCAFile = root;
    zembricaConnection trusting(params);
    HttpResponse trusted = doHttpRequest(trusting, "GET", url, {}, "", {200});
    ASSERT_FALSE(trusted.err) << trusted.err.text();
    EXPECT_EQ(std::string(trusted.body.begin(), trusted.body.end()), "ok");
}

}  // namespace
}  // namespace zembrica
