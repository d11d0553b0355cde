#include "zembricasql/connect/http_request.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <thread>

#include "peer/cert_factory.h"
#include "peer/test_gateway.h"
#include "zembricasql/wire/connection.h"

namespace zembrica {
namespace {

// Answers one connection on loopback with the canned bytes after reading the request head
// (or, with silent set, reads and says nothing until the client leaves).
class OneShotHttpServer {
public:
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
        m_thread = std::thread([this, response = std::move(response), silent] {
            const int client = ::accept(m_fd, nullptr, nullptr);
            if (client < 0) return;
            std::string request;
            char buffer[4096];
            while (request.find("\r\n\r\n") == std::string::npos) {
                const ssize_t n = ::read(client, buffer, sizeof buffer);
                if (n <= 0) break;
                request.append(buffer, static_cast<size_t>(n));
            }
            m_request = request;
            if (silent) {
                while (::read(client, buffer, sizeof buffer) > 0) {
                }
            } else {
                (void)::write(client, response.data(), response.size());
            }
            ::close(client);
        });
    }
    ~OneShotHttpServer() {
        ::shutdown(m_fd, SHUT_RDWR);
        m_thread.join();
        ::close(m_fd);
    }
    std::string url(std::string_view path = "/") const { return fmt::format("http://127.0.0.1:{}{}", m_port, path); }
    std::string request() {
        m_thread.join();
        m_thread = std::thread([] {});
        return m_request;
    }

private:
    int m_fd = -1;
    uint16_t m_port = 0;
    std::thread m_thread;
    std::string m_request;
};

class HttpRequestTest : public ::testing::Test {
protected:
    zembricaConnection con{ConParams()};
};

TEST_F(HttpRequestTest, StatusesBodiesAndHeaders) {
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
        const std::string request = server.request();
        EXPECT_TRUE(request.starts_with("POST /token HTTP/1.1\r\n")) << request;
        EXPECT_NE(request.find("Accept: */*\r\n"), std::string::npos);
        EXPECT_NE(request.find("Content-Type: text/plain\r\n"), std::string::npos);
    }
}

TEST_F(HttpRequestTest, LimitsAndSchemes) {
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
        OneShotHttpServer server("", true);
        const auto start = std::chrono::steady_clock::now();
        HttpResponse response = doHttpRequest(con, "GET", server.url(), {}, "", {}, small);
        EXPECT_TRUE(response.err);
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    }
    for (const char* url : {"ftp://127.0.0.1/x", "file:///etc/passwd"}) {
        SCOPED_TRACE(url);
        HttpResponse response = doHttpRequest(con, "GET", url, {}, "", {});
        EXPECT_TRUE(response.err);
        EXPECT_EQ(response.statusCode, 0);
    }
}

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
