// Host discovery through a fake resolver, the concurrent connect against loopback listeners
// (refused, silent and good hosts, fail-fast memory, each sslmode's ports and probe), and the
// WebSocket upgrade's response checks.
#include "zembricasql/connect/connect.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "peer/session_scripts.h"
#include "peer/test_gateway.h"
#include "support/components.h"
#include "zembricasql/session_doubles.h"
#include "zembricasql/connect/config.h"
#include "zembricasql/errors/log.h"
#include "zembricasql/wire/connection.h"

namespace zembrica {
namespace {

using namespace zembrica::testing;

// Renders each entry as name=address so that a whole discovery result compares as one vector of
// strings.
std::vector<std::string> addressesOf(const std::vector<nameAddress>& list) {
    std::vector<std::string> out;
    for (const nameAddress& entry : list) out.push_back(entry.m_sHostName + "=" + entry.m_sAddress);
    return out;
}

// Fixes the next rotation for a host at 0.
void startRotationAtZero(const std::string& host, size_t count) {
    std::lock_guard<std::mutex> lock(g_mutexHostNameRotations);
    // Stores count - 1, the last index, so that discovery's one-step advance for the next
    // connection wraps round to 0. The lock guards the map that every connection shares.
    g_mapHostNameRotations[host] = count - 1;
}

TEST(DiscoverCopsTest, NamesTriedAndAddressesFound) {
    struct Case {
        const char* name;
        std::string host;
        bool cop, coplast;
        std::map<std::string, std::vector<std::string>> hosts;
        std::vector<std::string> expected;  // name=address in order (rotation starts at 0)
        std::vector<std::string> lookups;
    };
    const Case cases[] = {
        {"cop names before the first dot",
         "db.example.com", true, false,
         {{"dbcop1.example.com", {"10.0.0.1"}}, {"dbcop2.example.com", {"10.0.0.2", "10.0.0.1"}}},
         {"dbcop1.example.com=10.0.0.1", "dbcop2.example.com=10.0.0.2"},
         {"dbcop1.example.com", "dbcop2.example.com", "dbcop3.example.com"}},
        {"no dot appends the number",
         "db", true, false,
         {{"dbcop1", {"10.0.0.1"}}},
         {"dbcop1=10.0.0.1"},
         {"dbcop1", "dbcop2"}},
        {"no cop name resolves: the host itself",
         "db.example.com", true, false,
         {{"db.example.com", {"10.0.0.9"}}},
         {"db.example.com=10.0.0.9"},
         {"dbcop1.example.com", "db.example.com"}},
        {"cop false looks up the host alone",
         "db.example.com", false, false,
         {{"db.example.com", {"10.0.0.9"}}, {"dbcop1.example.com", {"10.0.0.1"}}},
         {"db.example.com=10.0.0.9"},
         {"db.example.com"}},
        {"coplast stops at the last cop's address",
         "db.example.com", true, true,
         {{"dbcoplast.example.com", {"10.0.0.2"}},
          {"dbcop1.example.com", {"10.0.0.1"}},
          {"dbcop2.example.com", {"10.0.0.2"}},
          {"dbcop3.example.com", {"10.0.0.3"}}},
         {"dbcop1.example.com=10.0.0.1", "dbcop2.example.com=10.0.0.2"},
         {"dbcoplast.example.com", "dbcop1.example.com", "dbcop2.example.com"}},
        {"an address host skips discovery", "10.1.2.3", true, false, {}, {"10.1.2.3=10.1.2.3"}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto fake = std::make_shared<FakeResolver>();
        fake->hosts = c.hosts;
        ScopedResolver installed(fake);
        ConParams params;
        params.M_sHostName = c.host;
        params.M_bCop = c.cop;
        params.M_bCopLast = c.coplast;
        zembricaConnection con(params);
        // The rotation is reset on every pass because several cases share db.example.com and each
        // discovery moves its rotation on. At 0, the found order matches the cop numbers.
        startRotationAtZero(c.host, 2);
        Result<std::vector<nameAddress>> found = discoverCops(con);
        ASSERT_TRUE(found.ok()) << found.error().text();
        EXPECT_EQ(addressesOf(found.value()), c.expected);
        EXPECT_EQ(fake->lookups, c.lookups);
    }
}

// With coplast, the failed dbcoplast lookup ends discovery at once. For other.example.com the
// error names the host itself. In both cases the resolver's own error follows "Caused by".
TEST(DiscoverCopsTest, LookupFailures) {
    auto fake = std::make_shared<FakeResolver>();
    fake->hosts = {{"dbcop1.example.com", {"10.0.0.1"}}};
    ScopedResolver installed(fake);
    struct Case {
        const char* name;
        std::string host;
        bool coplast;
        std::string failedName;
    };
    const Case cases[] = {
        {"coplast name missing", "db.example.com", true, "dbcoplast.example.com"},
        {"nothing resolves", "other.example.com", false, "other.example.com"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ConParams params;
        params.M_sHostName = c.host;
        params.M_bCopLast = c.coplast;
        zembricaConnection con(params);
        Result<std::vector<nameAddress>> found = discoverCops(con);
        ASSERT_FALSE(found.ok());
        EXPECT_NE(found.error().text().find("Hostname lookup failed for " + c.failedName), std::string::npos);
        EXPECT_NE(found.error().text().find("Caused by lookup " + c.failedName + ": no such host"), std::string::npos);
    }
}

TEST(DiscoverCopsTest, WildcardNameServiceEndsAtTheHighestCopNumber) {
    auto fake = std::make_shared<FakeResolver>();
    fake->wildcard = std::vector<std::string>{"10.0.0.7"};
    ScopedResolver installed(fake);
    std::vector<std::string> lines;
    ScopedLogSink sink([&](std::string_view line) { lines.emplace_back(line); });
    ConParams params;
    params.M_sHostName = "db.example.com";
    // The test relies on log setting 8 to emit the stop message it searches for in the sink's
    // lines.
    params.M_uLog = 8;
    zembricaConnection con(params);

    Result<std::vector<nameAddress>> found = discoverCops(con);

    ASSERT_TRUE(found.ok()) << found.error().text();
    // Every cop name gave the same address: one target remains, under a rotated name.
    ASSERT_EQ(found.value().size(), 1u);
    EXPECT_EQ(found.value()[0].m_sAddress, "10.0.0.7");
    ASSERT_EQ(fake->lookups.size(), kMaxCopNumber);
    EXPECT_EQ(fake->lookups.back(), fmt::format("dbcop{}.example.com", kMaxCopNumber));
    const bool logged = std::any_of(lines.begin(), lines.end(), [](const std::string& line) {
        return line.find("discoverCops: Stopped after cop 1024, the highest cop number looked up") != std::string::npos;
    });
    EXPECT_TRUE(logged);
}

TEST(DiscoverCopsTest, SuccessiveConnectionsRotateOneFurther) {
    auto fake = std::make_shared<FakeResolver>();
    fake->hosts = {{"rot1cop1", {"10.0.0.1"}}, {"rot1cop2", {"10.0.0.2"}}, {"rot1cop3", {"10.0.0.3"}}};
    ScopedResolver installed(fake);
    ConParams params;
    // rot1 is never fixed with startRotationAtZero and no other test here uses it, so its rotation
    // carries over between the four calls.
    params.M_sHostName = "rot1";
    zembricaConnection con(params);
    std::vector<std::string> firsts;
    for (int i = 0; i < 4; ++i) {
        Result<std::vector<nameAddress>> found = discoverCops(con);
        ASSERT_TRUE(found.ok());
        ASSERT_EQ(found.value().size(), 3u);
        firsts.push_back(found.value().front().m_sAddress);
    }
    // Whatever the random start, each connection starts one entry further along.
    for (size_t i = 1; i < firsts.size(); ++i) {
        const int previous = firsts[i - 1].back() - '1';
        EXPECT_EQ(firsts[i].back() - '1', (previous + 1) % 3);
    }
}

TEST(SocketAddressTest, TextFormsAndTls) {
    ConParams params;
    params.M_uHTTPSPort = 443;
    zembricaConnection con(params);
    // The text form is name/address:port, but a name equal to its address appears once, and an
    // IPv6 address is bracketed. Here only port 443, the one matching M_uHTTPSPort, is marked TLS.
    EXPECT_EQ(newSocketAddress(con, "db", "10.0.0.1", 1025).String(), "db/10.0.0.1:1025");
    EXPECT_FALSE(newSocketAddress(con, "db", "10.0.0.1", 1025).m_configTLS);
    EXPECT_EQ(newSocketAddress(con, "::1", "::1", 443).String(), "[::1]:443");
    EXPECT_TRUE(newSocketAddress(con, "::1", "::1", 443).m_configTLS);
    EXPECT_EQ(hostFromAddr("[::1]:443"), "::1");
    EXPECT_EQ(portFromAddr("[::1]:443"), "443");
}

TEST(WebSocketUpgradeTest, RequestBytesAndAcceptedHeads) {
    EXPECT_EQ(makeWebSocketUpgradeRequest("10.0.0.1:443", "a2V5"),
              "GET /gateway HTTP/1.1\r\nHost: 10.0.0.1:443\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
              "Sec-WebSocket-Key: a2V5\r\nSec-WebSocket-Version: 13\r\n\r\n");
    struct Case {
        const char* name;
        std::vector<std::string> lines;
        bool accepted;
    };
    // Only the first head is accepted. The 101 status line must come first, followed by an Upgrade
    // line whose value matches "websocket" including letter case.
    const Case cases[] = {
        {"the expected head", {"HTTP/1.1 101 Switching Protocols", "Upgrade: websocket", "Connection: Upgrade"}, true},
        {"upgrade line in other letter case", {"HTTP/1.1 101 Switching Protocols", "Upgrade: WebSocket"}, false},
        {"lines swapped", {"Upgrade: websocket", "HTTP/1.1 101 Switching Protocols"}, false},
        {"status line alone", {"HTTP/1.1 101 Switching Protocols"}, false},
        {"another status", {"HTTP/1.1 200 OK", "Upgrade: websocket"}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(isWebSocketUpgradeAccepted(c.lines), c.accepted);
    }
}

// A stream socket pair whose one end the test writes to.
struct SocketPair {
    // The test's own end. It is set to -1 once closed so that end() and the destructor never close
    // it twice.
    int writer = -1;
    std::shared_ptr<Socket> reader;
    SocketPair() {
        int fds[2];
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        writer = fds[1];
        // The other end goes to Socket::adopt, and that Socket is what the code under test reads
        // from.
        reader = Socket::adopt(fds[0]);
    }
    ~SocketPair() {
        if (writer >= 0) ::close(writer);
    }
    void send(const std::string& bytes) { ASSERT_EQ(::write(writer, bytes.data(), bytes.size()), ssize_t(bytes.size())); }
    // Closing the writing end makes the reader see end of stream after the bytes already sent.
    void end() {
        ::close(writer);
        writer = -1;
    }
};

TEST(HttpHeadersTest, ReadsLinesAndKeepsWhatFollows) {
    SocketPair pair;
    // The second line ends in a bare LF and still counts as a line. raw is 24 bytes: 17 for the
    // status line with CRLF, 5 for "A: b" with its LF, and 2 for the blank line.
    pair.send("HTTP/1.1 200 OK\r\nA: b\n\r\nbody");
    pair.end();
    HttpHeaders head = readHttpHeaders(pair.reader);
    ASSERT_FALSE(head.err) << head.err.text();
    EXPECT_EQ(head.lines, (std::vector<std::string>{"HTTP/1.1 200 OK", "A: b"}));
    EXPECT_EQ(head.raw.size(), 24u);
    uint8_t rest[8] = {};
    // With the default buffer, bytes read past the head are kept, so the rest is read through
    // head.reader, which gives back "body".
    IoResult got = head.reader->read(rest);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(rest), got.count), "body");
}

// With a buffer of one byte the head is taken exactly: what follows it stays in the socket,
// however the head's bytes arrive.
TEST(HttpHeadersTest, ExactReadLeavesWhatFollowsInTheSocket) {
    struct Case {
        const char* name;
        std::vector<std::string> pieces;
    };
    const Case cases[] = {
        {"all at once", {"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n\r\n\x82\x05frame"}},
        {"split inside a line", {"HTTP/1.1 101 Swi", "tching Protocols\r\nUpgrade: websocket\r\n\r\n\x82\x05frame"}},
        {"split after each line end", {"HTTP/1.1 101 Switching Protocols\r\n", "Upgrade: websocket\r\n", "\r\n",
                                       "\x82\x05frame"}},
        {"split between CR and LF", {"HTTP/1.1 101 Switching Protocols\r", "\nUpgrade: websocket\r\n\r",
                                     "\n\x82\x05frame"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case needs a fresh pair because the writer thread closes its end.
        SocketPair pair;
        // The writer sleeps between pieces so that they arrive in separate reads while
        // readHttpHeaders waits.
        std::thread writer([&] {
            for (const std::string& piece : c.pieces) {
                pair.send(piece);
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
            pair.end();
        });
        HttpHeaders head = readHttpHeaders(pair.reader, 1);
        ASSERT_FALSE(head.err) << head.err.text();
        EXPECT_EQ(head.lines, (std::vector<std::string>{"HTTP/1.1 101 Switching Protocols", "Upgrade: websocket"}));
        // 56 = 34 bytes of status line with CRLF + 20 of the Upgrade line with CRLF + 2 of the
        // blank line.
        EXPECT_EQ(head.raw.size(), 56u);
        writer.join();
        std::string rest;
        uint8_t buffer[16];
        // Reading straight from pair.reader rather than head.reader shows the head read took no
        // byte past the blank line. The writer was joined first, so the loop stops when read
        // reports end of stream.
        for (IoResult got = pair.reader->read(buffer); got.ok(); got = pair.reader->read(buffer)) {
            rest.append(reinterpret_cast<char*>(buffer), got.count);
        }
        EXPECT_EQ(rest, "\x82\x05frame");
    }
}

TEST(HttpHeadersTest, HostileHeadsEnd) {
    struct Case {
        const char* name;
        std::string bytes;
    };
    std::string manyLines = "HTTP/1.1 200 OK\r\n";
    // With the status line and the closing blank line, this head has over 200 lines, enough to
    // exceed the line-count limit.
    for (int i = 0; i < 200; ++i) manyLines += "X: y\r\n";
    const Case cases[] = {
        {"a line longer than the limit", "HTTP/1.1 200 OK\r\n" + std::string(kMaxHttpHeaderLineLength + 10, 'x')},
        {"too many lines", manyLines + "\r\n"},
        {"the stream ends inside the head", "HTTP/1.1 101 Switching Protocols\r\nUpg"},
    };
    for (const Case& c : cases) {
        // Each hostile head must end in an error both with the exact one-byte read and with a
        // buffered read.
        for (size_t bufferSize : {size_t{1}, size_t{4096}}) {
            SCOPED_TRACE(fmt::format("{}, buffer of {} bytes", c.name, bufferSize));
            SocketPair pair;
            // Writing from another thread keeps a head larger than the socket buffer from blocking
            // the test before readHttpHeaders starts reading.
            std::thread writer([&] {
                pair.send(c.bytes);
                pair.end();
            });
            HttpHeaders head = readHttpHeaders(pair.reader, bufferSize);
            writer.join();
            EXPECT_TRUE(head.err);
        }
    }
}

// Whether the program runs with the address or the thread sanitizer's runtime (gcc defines
// the macros, clang answers __has_feature).
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitizerRuntime = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kSanitizerRuntime = true;
#else
constexpr bool kSanitizerRuntime = false;
#endif
#else
constexpr bool kSanitizerRuntime = false;
#endif

// A port on 127.0.0.1 with nothing listening.
uint16_t closedPort() {
    // Binding with a zeroed sin_port lets the kernel choose a free loopback port. getsockname
    // reads that port back, and closing the socket leaves nothing listening there.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    return ntohs(address.sin_port);
}

// A listener that accepts TCP (through the kernel's backlog) and never says anything.
struct SilentListener {
    int fd = -1;
    // With a backlog of 8, the kernel completes TCP handshakes that are never accepted, so a
    // connect succeeds but no byte ever comes back.
    SilentListener(const char* address, uint16_t port) {
        fd = ::socket(AF_INET, SOCK_STREAM, 0);
        int one = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in where{};
        where.sin_family = AF_INET;
        ::inet_pton(AF_INET, address, &where.sin_addr);
        where.sin_port = htons(port);
        EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&where), sizeof where), 0);
        ::listen(fd, 8);
    }
    ~SilentListener() { ::close(fd); }
};

class ConnectTest : public ::testing::Test {
protected:
    // g_mapConnectFailures outlives every connection. Clearing it before and after each test keeps
    // one test's remembered failures from affecting another.
    void SetUp() override { g_mapConnectFailures.clear(); }
    void TearDown() override { g_mapConnectFailures.clear(); }

    ConParams params(std::string_view sslmode, int level, uint32_t dbsPort, uint32_t httpsPort) {
        ConParams p;
        p.M_sHostName = "127.0.0.1";
        p.M_bCop = false;
        p.M_sSSLMode = sslmode;
        p.m_nSSLModeLevel = level;
        p.M_uDbsPort = dbsPort;
        p.M_uHTTPSPort = httpsPort;
        p.M_uConnectTimeoutMs = 1000;
        p.M_uLCCIntervalMs = 50;
        return p;
    }
};

TEST_F(ConnectTest, RefusedSilentAndGoodHosts) {
    zbpeer::GatewayOptions options;
    options.addresses = {"127.0.0.3"};
    options.plain = false;
    zbpeer::TestGateway gateway(options);
    SilentListener silent("127.0.0.2", gateway.tlsPort());
    auto fake = std::make_shared<FakeResolver>();
    // The refused host is an address no test listens on: on 127.0.0.1 a gateway of another
    // test running at the same time could hold the port.
    fake->hosts = {{"dbcop1", {"127.0.0.4"}}, {"dbcop2", {"127.0.0.2"}}, {"dbcop3", {"127.0.0.3"}}};
    ScopedResolver installed(fake);

    // REQUIRE goes to the HTTPS port, so database port 1 is never used. The 30-second time-out
    // means any wait on the silent host would break the 10-second bound below.
    ConParams p = params("REQUIRE", SSLMODE_REQUIRE, 1, gateway.tlsPort());
    p.M_sHostName = "db";
    p.M_bCop = true;
    p.M_uConnectTimeoutMs = 30000;
    zembricaConnection con(p);
    startRotationAtZero("db", 3);
    Result<std::vector<nameAddress>> found = discoverCops(con);
    ASSERT_TRUE(found.ok());
    const auto start = std::chrono::steady_clock::now();
    ASSERT_FALSE(connectToHost(con, found.value()));
    // The good host wins without waiting for the silent one's time-out: that attempt is
    // discarded, not counted as a failure. The bound is generous, and far below the time-out.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    ASSERT_TRUE(con.m_socket);
    EXPECT_EQ(con.m_socket->remoteHost(), "127.0.0.3");
    EXPECT_TRUE(con.m_socket->isTLS());
    EXPECT_EQ(con.m_sConnectedHostName, "dbcop3");
    EXPECT_FALSE(con.m_sCertStatus.empty());
    // All three hosts were attempted, but only the refused one counts as a failure, and it is
    // remembered under address:port.
    EXPECT_EQ(con.m_nConnectAttempts, 3);
    EXPECT_EQ(con.m_nConnectFailures, 1);
    EXPECT_TRUE(g_mapConnectFailures.load(fmt::format("127.0.0.4:{}", gateway.tlsPort())));
    EXPECT_FALSE(g_mapConnectFailures.load(fmt::format("127.0.0.2:{}", gateway.tlsPort())));
}

TEST_F(ConnectTest, FailFastSkipsRecentFailures) {
    const uint16_t port = closedPort();
    ConParams p = params("DISABLE", SSLMODE_DISABLE, port, 1);
    zembricaConnection first(p);
    const std::vector<nameAddress> target = {{"127.0.0.1", "127.0.0.1"}};
    // DISABLE goes to the database port, a closed one here, so the single attempt is refused.
    Error failed = connectToHost(first, target);
    ASSERT_TRUE(failed);
    EXPECT_NE(failed.text().find("Failed to connect to 127.0.0.1"), std::string::npos);
    EXPECT_NE(failed.text().find("Caused by dial tcp 127.0.0.1:"), std::string::npos);

    // Without a time-to-live the failure is remembered but never skipped.
    zembricaConnection again(p);
    EXPECT_TRUE(connectToHost(again, target));
    EXPECT_EQ(again.m_nConnectAttempts, 1);

    p.M_uConnectFailureTTL = 60;
    // The order of the three connections matters. skipped finds its only address failed by the
    // earlier connections within 60 seconds, so it makes no attempt, and its error cites the
    // time-to-live instead of a dial error.
    zembricaConnection skipped(p);
    Error all = connectToHost(skipped, target);
    ASSERT_TRUE(all);
    EXPECT_EQ(skipped.m_nConnectAttempts, 0);
    EXPECT_NE(all.text().find("because all IP addresses for this database have had recent connection failures within "
                              "the Connect Failure Time-to-Live of 60 seconds"),
              std::string::npos);
}

TEST_F(ConnectTest, ConcurrentLimitZeroIsRefused) {
    ConParams p = params("DISABLE", SSLMODE_DISABLE, closedPort(), 1);
    // With this limit at 0, connectToHost fails with an error that names concurrent_limit.
    p.M_uLCCLimit = 0;
    zembricaConnection con(p);
    Error failed = connectToHost(con, {{"127.0.0.1", "127.0.0.1"}});
    ASSERT_TRUE(failed);
    EXPECT_NE(failed.text().find("concurrent_limit is 0"), std::string::npos);
}

TEST_F(ConnectTest, SslModePortsAndProbe) {
    struct Case {
        const char* name;
        std::string sslmode;
        int level;
        bool dbsOpen, httpsOpen;
        std::optional<std::pair<uint8_t, uint8_t>> tlsPorts;  // the gateway's port facts
        bool expectTls;                                       // when connected
        const char* expectedError;                            // nullptr: connects
        size_t probes;                                        // configuration exchanges seen
    };
    const std::pair<uint8_t, uint8_t> bothOpen{1, 1};
    // tlsPorts is the gateway's answer for the database port and then the HTTPS port, 1 meaning
    // allowed. probes counts the configuration exchanges the gateway saw: ALLOW and PREFER make
    // one, DISABLE and REQUIRE none. With its preferred port closed, ALLOW or PREFER reaches the
    // other port, but it refuses that port while the probe still reports the preferred one
    // allowed, and keeps it once the gateway reports the preferred port off.
    const Case cases[] = {
        {"DISABLE uses the database port, no probe", "DISABLE", SSLMODE_DISABLE, true, true, bothOpen, false, nullptr, 0},
        {"ALLOW tries the database port first", "ALLOW", SSLMODE_ALLOW, true, true, bothOpen, false, nullptr, 1},
        {"ALLOW refuses HTTPS while the database port is allowed", "ALLOW", SSLMODE_ALLOW, false, true, bothOpen, true,
         "sslmode=ALLOW cannot use HTTPS port", 1},
        {"ALLOW takes HTTPS when the gateway turns the database port off", "ALLOW", SSLMODE_ALLOW, false, true,
         std::make_pair(uint8_t{0}, uint8_t{1}), true, nullptr, 1},
        {"PREFER tries HTTPS first", "PREFER", SSLMODE_PREFER, true, true, bothOpen, true, nullptr, 1},
        {"PREFER refuses the database port while HTTPS is allowed", "PREFER", SSLMODE_PREFER, true, false, bothOpen,
         false, "sslmode=PREFER cannot use Zembrica port", 1},
        {"PREFER takes the database port when HTTPS is off", "PREFER", SSLMODE_PREFER, true, false,
         std::make_pair(uint8_t{1}, uint8_t{0}), false, nullptr, 1},
        {"REQUIRE uses HTTPS only", "REQUIRE", SSLMODE_REQUIRE, true, false, bothOpen, true,
         "Failed to connect to 127.0.0.1", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        g_mapConnectFailures.clear();
        zbpeer::TestGateway gateway;
        zbpeer::SessionScriptOptions options;
        options.tlsPorts = c.tlsPorts;
        zbpeer::installSessionScripts(gateway, options);
        // A closed port makes that side refuse connections, and the case flags choose which side.
        const uint32_t dbs = c.dbsOpen ? gateway.plainPort() : closedPort();
        const uint32_t https = c.httpsOpen ? gateway.tlsPort() : closedPort();
        ConParams p = params(c.sslmode, c.level, dbs, https);
        p.M_uLCCIntervalMs = 2000;  // the second port only after the first has failed
        zembricaConnection con(p);
        Error failed = connectToHost(con, {{"127.0.0.1", "127.0.0.1"}});
        if (c.expectedError == nullptr) {
            ASSERT_FALSE(failed) << failed.text();
            EXPECT_EQ(con.m_socket->isTLS(), c.expectTls);
        } else {
            ASSERT_TRUE(failed);
            EXPECT_NE(failed.text().find(c.expectedError), std::string::npos) << failed.text();
            // After a failure, no socket is left on the connection.
            EXPECT_FALSE(con.m_socket);
        }
        EXPECT_EQ(gateway.messages().size(), c.probes);
        // Every socket but the connection's own is closed.
        con.m_socket.reset();
    }
}

TEST_F(ConnectTest, SilentGatewayEndsTheProbeWithinTheConnectTimeout) {
    zbpeer::TestGateway gateway;
    // The gateway accepts the connection but never answers the configuration exchange, and the
    // HTTPS port is closed. Only the 300 ms connect time-out can end the probe.
    gateway.setScript(zbpeer::kConfig, zbpeer::Script{{}, zbpeer::Fault::NeverAnswer});
    ConParams p = params("ALLOW", SSLMODE_ALLOW, gateway.plainPort(), closedPort());
    p.M_uConnectTimeoutMs = 300;
    zembricaConnection con(p);
    const auto start = std::chrono::steady_clock::now();
    Error failed = connectToHost(con, {{"127.0.0.1", "127.0.0.1"}});
    ASSERT_TRUE(failed);
    // It ends: the bound leaves room for a loaded machine, not a measure of speed.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

TEST_F(ConnectTest, UnexpectedUpgradeResponseIsRefused) {
    zbpeer::TestGateway gateway;
    // The Upgrade line uses different letter case, which isWebSocketUpgradeAccepted rejects. The
    // error quotes the head's 56 bytes (34 + 20 + 2), with its lines joined by LF.
    gateway.setUpgradeResponse("HTTP/1.1 101 Switching Protocols\r\nUpgrade: WebSocket\r\n\r\n");
    zembricaConnection con(params("REQUIRE", SSLMODE_REQUIRE, 1, gateway.tlsPort()));
    Error failed = connectToHost(con, {{"127.0.0.1", "127.0.0.1"}});
    ASSERT_TRUE(failed);
    EXPECT_NE(failed.text().find("The database returned an unexpected 56-byte length HTTP response HTTP/1.1 101 "
                                 "Switching Protocols\nUpgrade: WebSocket"),
              std::string::npos)
        << failed.text();
}

// Runs the system resolver against a hosts file through the NSS wrapper library, in a child
// process of this test executable so that the wrapper is loaded from the start.
TEST(SystemResolverTest, CopNamesFromAHostsFile) {
    // In the child process started below, NSS_WRAPPER_HOSTS is set, so this branch runs the real
    // check against the hosts file. The parent takes it only if its own environment already sets
    // the variable.
    if (const char* hosts = std::getenv("NSS_WRAPPER_HOSTS"); hosts != nullptr) {
        ConParams params;
        params.M_sHostName = "zbtest.example.test";
        zembricaConnection con(params);
        // Only cop1 and cop2 are in the hosts file, so discovery ends at cop3 and finds two
        // addresses, kept in cop order by the rotation fixed at 0.
        startRotationAtZero(params.M_sHostName, 2);
        Result<std::vector<nameAddress>> found = discoverCops(con);
        ASSERT_TRUE(found.ok()) << found.error().text();
        EXPECT_EQ(addressesOf(found.value()), (std::vector<std::string>{"zbtestcop1.example.test=127.0.0.11",
                                                                        "zbtestcop2.example.test=127.0.0.12"}));
        Result<std::vector<std::string>> names = systemResolver()->lookupAddr("127.0.0.12");
        ASSERT_TRUE(names.ok());
        // The reverse lookup gives the name with a trailing dot.
        EXPECT_EQ(names.value().front(), "zbtestcop2.example.test.");
        return;
    }
    if (kSanitizerRuntime) GTEST_SKIP() << "the NSS wrapper cannot be loaded next to a sanitizer's runtime";
    const char* library = "/usr/lib/x86_64-linux-gnu/libnss_wrapper.so";
    // The wrapper is looked for at this fixed path, and the test is skipped as a missing component
    // when it is not readable.
    if (::access(library, R_OK) != 0) ZB_SKIP_FOR_MISSING_COMPONENT("libnss_wrapper is not installed");
    // mkstemp replaces the six X characters with a unique suffix and creates and opens the file.
    char hostsFile[] = "/tmp/zbhostsXXXXXX";
    const int fd = ::mkstemp(hostsFile);
    ASSERT_GE(fd, 0);
    const std::string hosts = "127.0.0.11 zbtestcop1.example.test\n127.0.0.12 zbtestcop2.example.test\n";
    ASSERT_EQ(::write(fd, hosts.data(), hosts.size()), ssize_t(hosts.size()));
    ::close(fd);
    // The child re-runs this same executable through /proc/<pid>/exe, with the wrapper preloaded
    // and the hosts file named. It is filtered to this one test, and its output is discarded.
    const std::string command = fmt::format(
        "ASAN_OPTIONS=verify_asan_link_order=0 LD_PRELOAD={} NSS_WRAPPER_HOSTS={} /proc/{}/exe --gtest_filter=SystemResolverTest.CopNamesFromAHostsFile "
        ">/dev/null 2>&1",
        library, hostsFile, ::getpid());
    // std::system returns 0 only when the child exits with 0, so the child's test result decides
    // this one. The temporary file is removed before that check.
    const int status = std::system(command.c_str());
    ::unlink(hostsFile);
    EXPECT_EQ(status, 0);
}

}  // namespace
}  // namespace zembrica
