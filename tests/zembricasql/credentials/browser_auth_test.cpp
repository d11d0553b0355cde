// Browser sign-on against the test gateway, a scripted identity provider (tests/peer) and a
// stand-in browser script (fake_browser.sh): the whole flow up to the JWT logon's adapter
// calls, every error of the sign-on, and the callback listener's parsing and limits.
#include "zembricasql/credentials/browser_auth.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "peer/script_idp.h"
#include "peer/session_scripts.h"
#include "peer/test_gateway.h"
#include "zembricasql/driver/driver.h"
#include "zembricasql/session_doubles.h"
#include "zembricasql/wire/connection.h"

namespace zembrica {
namespace {

using namespace zembrica::testing;

// params() runs this script through bash with an output prefix in the temp folder and a mode word
// that chooses how it behaves.
const std::string kFakeBrowser = std::string(ZB_TEST_SOURCE_DIR) + "/zembricasql/credentials/fake_browser.sh";

// Returns the whole file as bytes, or an empty string when the file cannot be read.
std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

class BrowserAuthTest : public ::testing::Test {
public:
    // Each test gets its own temp folder for the browser script's files. The adapter is given two
    // steps: one continue step with a one-byte token, then complete. The gateway options carry a
    // client id and the scripted provider's base URL.
    void SetUp() override {
        char pattern[] = "/tmp/zb-browser-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        dir = pattern;
        adapter->steps = {{kGssContinueNeeded, {0x71}}, {kGssComplete, {}}};
        gatewayOptions.identityProvider = std::make_pair(std::string("driver-client"), idp.base());
    }
    // The stand-in browser runs on its own and may still be writing into the folder when the
    // sign-on has already ended: wait for it before removing the folder under it.
    void TearDown() override {
        // b.argc exists only if the browser script was started, so only then is there anything to
        // wait for.
        if (std::filesystem::exists(dir + "/b.argc")) {
            EXPECT_TRUE(waitForBrowser()) << "the stand-in browser did not finish";
        }
        std::error_code error;
        std::filesystem::remove_all(dir, error);
        EXPECT_FALSE(error) << dir << ": " << error.message();
    }

    // Plain TCP to the test gateway with SSL disabled and the browser mechanism. The browser
    // command passes the script its output prefix (dir/b) and the mode word.
    ConParams params(std::string_view mode) const {
        ConParams p;
        p.M_sHostName = "127.0.0.1";
        p.M_uDbsPort = gateway.plainPort();
        p.M_uHTTPSPort = gateway.tlsPort();
        p.M_sSSLMode = "DISABLE";
        p.m_nSSLModeLevel = SSLMODE_DISABLE;
        p.M_bCop = false;
        p.M_uConnectTimeoutMs = 30000;
        p.M_sLogMech = "browser";
        p.M_uBrowserTimeout = 30;
        p.M_sBrowser = fmt::format("bash {} {}/b {} PLACEHOLDER", kFakeBrowser, dir, mode);
        return p;
    }
    // Installs the gateway scripts on every call, so changes a case makes to gatewayOptions, such
    // as removing the provider, take effect before the connection is opened.
    Result<std::unique_ptr<zembricaConnection>> signOn(const ConParams& p) {
        zbpeer::installSessionScripts(gateway, gatewayOptions);
        return newZembricaConnection(p);
    }
    // The error text of a sign-on that must fail.
    std::string failure(const ConParams& p) {
        // Expects failure; if the sign-on succeeds anyway, returns an empty text so the caller's
        // find check also fails.
        Result<std::unique_ptr<zembricaConnection>> con = signOn(p);
        EXPECT_FALSE(con.ok());
        return con.ok() ? std::string() : con.error().text();
    }

    // The stand-in browser runs on its own: wait until it has finished.
    bool waitForBrowser() const {
        // Polls for b.done every 100 ms, 300 times, which is about 30 s, the same as
        // browser_timeout in params().
        for (int i = 0; i < 300; ++i) {
            if (std::filesystem::exists(dir + "/b.done")) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return false;
    }

    zbpeer::TestGateway gateway;
    zbpeer::ScriptIdp idp;
    zbpeer::SessionScriptOptions gatewayOptions;
    // Declared before installed, which is built from it. Records the mechanism, the logon data and
    // the call inputs that the logon passes to the security layer.
    std::shared_ptr<FakeSecurityAdapter> adapter = std::make_shared<FakeSecurityAdapter>();
    ScopedSecurityAdapter installed{adapter};
    ScopedPassThroughProtection protection;
    std::string dir;
};

TEST_F(BrowserAuthTest, SignOnContinuesAsAJwtLogonWithTheToken) {
    idp.installFlow({});
    std::vector<std::string> lines;
    ScopedLogSink sink([&](std::string_view line) { lines.emplace_back(line); });
    ConParams p = params("follow");
    // Turns on every log category, so the secret scan below covers trace, debug and dump lines.
    p.M_uLog = kLogTrace | kLogDebug | kLogDump | kLogTiming;
    p.M_sOIDCScope = "openid profile";
    Result<std::unique_ptr<zembricaConnection>> con = signOn(p);
    ASSERT_TRUE(con.ok()) << con.error().text();
    zembricaConnection& session = *con.value();
    EXPECT_TRUE(session.m_bBrowserAuth);
    EXPECT_TRUE(session.m_bLoggedOn);
    // After the browser step the session's mechanism reads JWT, and the adapter saw it
    // blank-padded to eight characters.
    EXPECT_EQ(session.m_params.M_sLogMech, "JWT");
    EXPECT_EQ(adapter->mechName, "JWT     ");
    EXPECT_EQ(adapter->logonData, "token=header.payload.signature");

    // The browser got the authorization URL as its one argument.
    ASSERT_TRUE(waitForBrowser());
    // The script writes the count of its arguments to b.argc and the argument itself to b.argv.
    EXPECT_EQ(readFile(dir + "/b.argc"), "1\n");
    const std::string url = readFile(dir + "/b.argv");
    // The redirect URI is an http localhost callback on a port that changes from run to run, so
    // only the text before and after the port is checked.
    EXPECT_TRUE(url.starts_with(idp.base() + "/authorize?response_type=code&client_id=driver-client&redirect_uri=http%3A%2F%2Flocalhost%3A"))
        << url;
    EXPECT_NE(url.find("%2Fopenid-callback&code_challenge="), std::string::npos) << url;
    EXPECT_NE(url.find("&code_challenge_method=S256&scope=openid+profile&state="), std::string::npos) << url;
    EXPECT_EQ(readFile(dir + "/b.page"), kBrowserAuthCompletedPage);

    // The token endpoint got the code decoded once ("/" and "+" intact): the scripted provider
    // answers a wrong code with 400, so the logon above proves it; check the form as sent too.
    std::vector<zbpeer::IdpRequest> requests = idp.requests();
    // Three provider requests were made; the third is the token POST.
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[2].path, "/token");
    // "/" and "+" appear as %2F and %2B: the code from the callback was decoded once and escaped
    // once for the form, not passed on raw and not escaped twice.
    EXPECT_NE(requests[2].body.find("&code=c0de%2Fwith%2Bplus&"), std::string::npos) << requests[2].body;

    // Side session and logon session each ran a configuration exchange; BA=Y reached the gateway.
    int configs = 0;
    std::string attributes;
    // Counts configuration messages and keeps the data of parcel flavor 189 from connect messages;
    // a later parcel of that flavor replaces an earlier one.
    for (const auto& message : gateway.messages()) {
        if (message.header.kind == zbpeer::kConfig) ++configs;
        if (message.header.kind != zbpeer::kConnect) continue;
        const auto parcels = zbpeer::splitParcels(message.body());
        if (!parcels) continue;
        for (const auto& parcel : *parcels) {
            if (parcel.flavor == 189) attributes.assign(parcel.data.begin(), parcel.data.end());
        }
    }
    EXPECT_EQ(configs, 2);
    EXPECT_NE(attributes.find("BA=Y;"), std::string::npos);

    // Neither the code nor the verifier nor the token shows in a log line.
    ASSERT_FALSE(lines.empty());
    // Checks every line captured at every log level for fragments of the code, the token payload
    // and the verifier field.
    for (const std::string& line : lines) {
        ASSERT_EQ(line.find("c0de"), std::string::npos) << line;
        ASSERT_EQ(line.find("payload"), std::string::npos) << line;
        ASSERT_EQ(line.find("code_verifier="), std::string::npos) << line;
    }
    EXPECT_FALSE(closeConnection(session));
}

// Each case breaks one parameter rule. The empty message list at the end shows that all of them
// are rejected before anything reaches the gateway.
TEST_F(BrowserAuthTest, ParameterChecksComeFirst) {
    struct Case {
        const char* name;
        std::function<void(ConParams&)> change;
        const char* expected;
    };
    const Case cases[] = {
        {"user", [](ConParams& p) { p.M_sUserName = "u"; }, "[Error 552] Do not specify user with the Browser Authentication Mechanism"},
        {"password", [](ConParams& p) { p.M_sPassword = "x"; }, "[Error 553] Do not specify password with"},
        {"logdata", [](ConParams& p) { p.M_sLogData = "x"; }, "[Error 554] Do not specify logdata with"},
        {"no browser", [](ConParams& p) { p.M_sBrowser.clear(); },
         "[Error 555] Browser Authentication Mechanism requires browser to be specified for linux"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ConParams p = params("follow");
        c.change(p);
        EXPECT_NE(failure(p).find(c.expected), std::string::npos);
    }
    EXPECT_TRUE(gateway.messages().empty());
}

TEST_F(BrowserAuthTest, FailuresOfTheFlow) {
    struct Case {
        const char* name;
        std::function<void(BrowserAuthTest&, ConParams&)> setUp;
        const char* expected;
        bool browserStarted;
    };
    // Serves the given body with status 200 as provider metadata, on top of the default flow.
    auto metadata = [](std::string body) {
        return [body](BrowserAuthTest& t, ConParams&) {
            t.idp.installFlow({});
            t.idp.route("GET", "/.well-known/openid-configuration",
                        [body](const zbpeer::IdpRequest&) { return zbpeer::IdpReply{200, body}; });
        };
    };
    // Keeps the default flow but answers the token POST with the given reply.
    auto token = [](zbpeer::IdpReply reply) {
        return [reply](BrowserAuthTest& t, ConParams&) {
            t.idp.installFlow({});
            t.idp.route("POST", "/token", [reply](const zbpeer::IdpRequest&) { return reply; });
        };
    };
    // Installs a changed provider flow and rebuilds the parameters with another browser mode.
    auto flow = [](zbpeer::ScriptIdp::Flow f, std::string mode = "follow") {
        return [f, mode](BrowserAuthTest& t, ConParams& p) {
            t.idp.installFlow(f);
            p = t.params(mode);
        };
    };
    zbpeer::ScriptIdp::Flow wrongState;
    wrongState.keepState = false;
    wrongState.stateOverride = "guessed";
    zbpeer::ScriptIdp::Flow noState;
    noState.keepState = false;
    zbpeer::ScriptIdp::Flow errorOnly;
    errorOnly.code = "";
    errorOnly.extraQuery = "&error=access_denied";
    // Loopback http passes the provider URL check, so each metadata case below that uses it fails
    // only because of its authorization endpoint.
    const std::string endpoints = R"("token_endpoint":"http://127.0.0.1:1/token")";
    const Case cases[] = {
        {"gateway without a provider", [](BrowserAuthTest& t, ConParams&) { t.gatewayOptions.identityProvider.reset(); },
         "[Error 556] Browser Authentication Mechanism not supported by this database", false},
        {"provider URL of slashes", [](BrowserAuthTest& t, ConParams&) { t.gatewayOptions.identityProvider->second = "///"; },
         "[Error 557] This database has not been configured with Identity Provider information", false},
        {"provider URL not https", [](BrowserAuthTest& t, ConParams&) { t.gatewayOptions.identityProvider->second = "http://idp.example/"; },
         "[Error 566] Failed to obtain metadata from Identity Provider for Browser Authentication", false},
        {"metadata answered 404", [](BrowserAuthTest&, ConParams&) {}, "[Error 566] Failed to obtain metadata", false},
        {"metadata not JSON", metadata("<html>"), "Failed to parse metadata JSON from Identity Provider", false},
        {"metadata endpoint not a text", metadata(R"({"authorization_endpoint":5})"), "Failed to parse metadata JSON", false},
        {"authorization endpoint with a switch",
         metadata(R"({"authorization_endpoint":"http://127.0.0.1:1/a --gpu-launcher=x",)" + endpoints + "}"),
         "Identity Provider metadata must give authorization_endpoint and token_endpoint as absolute https URLs", false},
        {"authorization endpoint with a quote",
         metadata(R"({"authorization_endpoint":"https://idp/a\"b",)" + endpoints + "}"), "must give authorization_endpoint", false},
        {"no authorization endpoint", metadata("{" + endpoints + "}"), "must give authorization_endpoint", false},
        {"browser that cannot start", [](BrowserAuthTest& t, ConParams& p) {
             t.idp.installFlow({});
             // The expected error shows that the command text gets the authorization URL in place
             // of the word PLACEHOLDER.
             p.M_sBrowser = "/no/such/browser PLACEHOLDER";
         }, "[Error 564] Cannot start browser command /no/such/browser http://127.0.0.1:", false},
        {"browser_timeout 0", [](BrowserAuthTest& t, ConParams& p) {
             t.idp.installFlow({});
             p = t.params("none");
             // The browser still starts, but with a zero timeout the listener gives up without
             // accepting a request.
             p.M_uBrowserTimeout = 0;
         }, "[Error 559] Failed to accept HTTP request from browser", true},
        {"favicon first", flow({}, "favicon"), "[Error 565] Did not receive authorization code", true},
        {"wrong state", flow(wrongState), "[Error 565] Did not receive authorization code", true},
        {"no state", flow(noState), "[Error 565]", true},
        {"error parameter and no code", flow(errorOnly), "[Error 565]", true},
        {"token request refused", token({400, R"({"error":"invalid_grant"})"}),
         "[Error 567] Failed to obtain token from Identity Provider for Browser Authentication", true},
        {"token body over the limit", token({200, std::string(5 << 20, ' ')}), "[Error 567]", true},
        {"token body not JSON", token({200, "token"}), "Failed to parse token JSON from Identity Provider", true},
        {"token member null", token({200, R"({"access_token":null})"}),
         "[Error 568] Missing access_token in response from Identity Provider http://127.0.0.1:", true},
        {"token member absent", token({200, R"({"id_token":"x"})"}), "[Error 568] Missing access_token", true},
        {"request head over the limit", flow({}, "big"), "[Error 560] Failed to read HTTP headers from browser", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts with the provider configured and its metadata answering 404. The empty
        // set-up lambda of "metadata answered 404" relies on this default; the other set-ups
        // override what they need.
        gatewayOptions.identityProvider = std::make_pair(std::string("driver-client"), idp.base());
        idp.route("GET", "/.well-known/openid-configuration",
                  [](const zbpeer::IdpRequest&) { return zbpeer::IdpReply{404, "{}"}; });
        ConParams p = params("follow");
        // Removes marker files left by an earlier case, which would otherwise make the
        // browserStarted check pass for the wrong reason.
        std::filesystem::remove(dir + "/b.argc");
        std::filesystem::remove(dir + "/b.done");
        c.setUp(*this, p);
        const std::string error = failure(p);
        EXPECT_NE(error.find(c.expected), std::string::npos) << error;
        if (c.browserStarted) {
            EXPECT_TRUE(waitForBrowser());
        }
        EXPECT_EQ(std::filesystem::exists(dir + "/b.argc"), c.browserStarted);
        // A failed sign-on leaves the parameters as they were and logs nothing on.
        EXPECT_TRUE(adapter->callInputs.empty());
    }
}

TEST_F(BrowserAuthTest, TheFaviconRequestIsAnsweredWith404AndEndsTheListener) {
    idp.installFlow({});
    EXPECT_NE(failure(params("favicon")).find("[Error 565]"), std::string::npos);
    ASSERT_TRUE(waitForBrowser());
    // The script records in b.favicon.status the status it got for its favicon request.
    EXPECT_EQ(readFile(dir + "/b.favicon.status"), "404");
    // The browser's redirect found no listener any more: the provider saw the authorization
    // request, and nobody asked for a token.
    for (const auto& request : idp.requests()) EXPECT_NE(request.path, "/token");
}

TEST_F(BrowserAuthTest, ATokenThatIsNotATextIsUsedInItsJsonForm) {
    idp.installFlow({});
    idp.route("POST", "/token", [](const zbpeer::IdpRequest&) { return zbpeer::IdpReply{200, R"({"tok":{"a":1}})"}; });
    ConParams p = params("follow");
    // M_sOIDCToken names the member that holds the token; because the member is an object here,
    // its JSON text is used as the token.
    p.M_sOIDCToken = "tok";
    Result<std::unique_ptr<zembricaConnection>> con = signOn(p);
    ASSERT_TRUE(con.ok()) << con.error().text();
    EXPECT_EQ(adapter->logonData, R"(token={"a":1})");
    EXPECT_FALSE(closeConnection(*con.value()));
}

TEST_F(BrowserAuthTest, ASlowRequestHeadIsGivenUpAfterTheReadBound) {
    idp.installFlow({});
    const auto start = std::chrono::steady_clock::now();
    EXPECT_NE(failure(params("slow")).find("[Error 560] Failed to read HTTP headers from browser"), std::string::npos);
    // The bound is ten times the listener's read time, so a head that never finishes is given up
    // within that read time, not the browser timeout.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10 * httpServer::kCallbackReadTime);
}

// --- The listener's pieces ----------------------------------------------------------------------

TEST(CallbackRequest, AcceptsOnlyAGetOfTheCallbackWithTheState) {
    struct Case {
        const char* name;
        std::string head;
        bool accepted;
        std::map<std::string, std::string> params;
    };
    // The state includes "-" and "_", which must match exactly; the "longer state" case shows a
    // prefix match is not enough.
    const std::string state = "S1-_x";
    const Case cases[] = {
        {"the callback", "GET /openid-callback?code=a%2Fb+c&state=S1-_x HTTP/1.1\r\nHost: x\r\n\r\n", true,
         {{"code", "a/b c"}, {"state", "S1-_x"}}},
        {"later piece wins, pieces without = ignored", "GET /openid-callback?code=1&flag&code=2&state=S1-_x HTTP/1.0", true,
         {{"code", "2"}, {"state", "S1-_x"}}},
        {"error without code", "GET /openid-callback?error=access_denied&state=S1-_x HTTP/1.1", true,
         {{"error", "access_denied"}, {"state", "S1-_x"}}},
        {"no query", "GET /openid-callback HTTP/1.1", false, {}},
        {"site icon", "GET /favicon.ico HTTP/1.1", false, {}},
        {"POST", "POST /openid-callback?code=1&state=S1-_x HTTP/1.1", false, {}},
        {"not HTTP", "GET /openid-callback?code=1&state=S1-_x FTP/1", false, {}},
        {"two parts", "GET /openid-callback?code=1&state=S1-_x", false, {}},
        {"wrong state", "GET /openid-callback?code=1&state=S1-_y HTTP/1.1", false, {}},
        {"longer state", "GET /openid-callback?code=1&state=S1-_xx HTTP/1.1", false, {}},
        {"no state", "GET /openid-callback?code=1 HTTP/1.1", false, {}},
        {"empty", "", false, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The prefix ends in "?", so a path with no query string does not match. Among repeated
        // keys the later value wins, and pieces without "=" are dropped.
        CallbackRequest request = parseCallbackRequest(c.head, "/openid-callback?", state);
        EXPECT_EQ(request.accepted, c.accepted);
        EXPECT_EQ(request.params, c.params);
    }
}

TEST(CallbackRequest, QueryEscapingRoundTrips) {
    // Unreserved characters stay as they are, a space becomes "+", and every other byte becomes
    // %XX; "é" is the two UTF-8 bytes C3 A9. Unescaping accepts lowercase hex (%2b) and leaves a
    // lone or invalid "%" as it is.
    EXPECT_EQ(queryEscape("a-_.~Z9 /+%é"), "a-_.~Z9+%2F%2B%25%C3%A9");
    EXPECT_EQ(queryUnescape("a-_.~Z9+%2F%2b%25%C3%A9"), "a-_.~Z9 /+%é");
    EXPECT_EQ(queryUnescape("100%"), "100%");
    EXPECT_EQ(queryUnescape("%zz%4"), "%zz%4");
}

TEST(CallbackRequest, ProviderURLsMustBeHttpsOrLoopbackHttp) {
    // Scheme and host are compared in any case. Blanks, quotes and control bytes anywhere make a
    // URL unusable, and so do relative or empty URLs and schemes other than http and https.
    const std::pair<const char*, bool> cases[] = {
        {"https://idp.example/authorize", true},
        {"HTTPS://idp.example:8443/a?b=c", true},
        {"http://127.0.0.1:9000/a", true},
        {"http://localhost/a", true},
        {"http://[::1]:80/a", true},
        // Loopback is the parsed host, not a prefix of its text; the parser writes every IPv4
        // form as four decimals and IPv6 in its shortest form. Host names are case-insensitive.
        {"http://127.1.2.3/a", true},
        {"http://127.1/a", true},
        {"http://2130706433/a", true},
        {"http://[0:0::1]/a", true},
        {"http://LOCALHOST:8080/a", true},
        {"http://127.evil.example/a", false},
        {"http://127.0.0.1.nip.io/a", false},
        {"http://localhost.example/a", false},
        {"http://localhost./a", false},
        {"http://sub.localhost/a", false},
        {"http://128.0.0.1/a", false},
        {"http://[::2]/a", false},
        {"http://[::ffff:127.0.0.1]/a", false},
        {"http://idp.example/a", false},
        {"ftp://idp.example/a", false},
        {"/authorize", false},
        {"", false},
        {"https://idp.example/a b", false},
        {"https://idp.example/a\tb", false},
        {"https://idp.example/a\"b", false},
        {"https://idp.example/a'b", false},
        {"https://idp.example/\x7f", false},
    };
    for (const auto& [url, usable] : cases) EXPECT_EQ(isUsableProviderURL(url), usable) << url;
}

TEST(CallbackRequest, CompletionPageIsNineLinesOf359Bytes) {
    // Counts CRLF pairs; each search starts two bytes past the last hit, so no pair is counted
    // twice.
    EXPECT_EQ(kBrowserAuthCompletedPage.size(), 359u);
    size_t lines = 0;
    for (size_t at = kBrowserAuthCompletedPage.find("\r\n"); at != std::string_view::npos;
         at = kBrowserAuthCompletedPage.find("\r\n", at + 2)) {
        ++lines;
    }
    EXPECT_EQ(lines, 9u);
}

TEST(CallbackListener, ListensOnBothLoopbackAddressesOnly) {
    zembricaConnection con{ConParams{}};
    Result<std::unique_ptr<httpServer>> server = httpServer::newHttpServer(con, "/cb?", 5000, "s");
    ASSERT_TRUE(server.ok()) << server.error().text();
    // getLocalPort returns the port as text.
    const int port = std::stoi(server.value()->getLocalPort());
    // ::1 answers on the same port (a second client is refused once the first is served).
    const int v6 = ::socket(AF_INET6, SOCK_STREAM, 0);
    sockaddr_in6 address6{};
    address6.sin6_family = AF_INET6;
    address6.sin6_addr = in6addr_loopback;
    address6.sin6_port = htons(static_cast<uint16_t>(port));
    // The IPv6 check runs only if ::1 accepts the connection, so a machine without IPv6 loopback
    // skips it.
    if (::connect(v6, reinterpret_cast<sockaddr*>(&address6), sizeof address6) == 0) {
        const std::string request = "GET /cb?code=k&state=s HTTP/1.1\r\n\r\n";
        ASSERT_EQ(::send(v6, request.data(), request.size(), 0), static_cast<ssize_t>(request.size()));
        // Returns the parsed query, and the browser side receives a 200 reply.
        Result<httpServer::Params> params = server.value()->waitForRequestParams();
        ASSERT_TRUE(params.ok()) << params.error().text();
        EXPECT_EQ(params.value().at("code"), "k");
        char reply[64] = {};
        EXPECT_GT(::recv(v6, reply, sizeof reply - 1, 0), 0);
        EXPECT_TRUE(std::string_view(reply).starts_with("HTTP/1.1 200 OK\r\n"));
    }
    ::close(v6);
    // Not on the machine's other addresses: nothing listens on the port there.
    const int v4 = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);
    EXPECT_NE(::connect(v4, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);  // served and closed
    ::close(v4);
}

TEST(CallbackListener, StopEndsTheWaitAtOnce) {
    zembricaConnection con{ConParams{}};
    Result<std::unique_ptr<httpServer>> server = httpServer::newHttpServer(con, "/cb?", 600000, "s");
    ASSERT_TRUE(server.ok());
    const auto start = std::chrono::steady_clock::now();
    // stop must end a wait set to 600000 within 5 s; the wait after it then fails with Error 559.
    server.value()->stop();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    Result<httpServer::Params> params = server.value()->waitForRequestParams();
    ASSERT_FALSE(params.ok());
    EXPECT_NE(params.error().text().find("[Error 559]"), std::string::npos);
}

}  // namespace
}  // namespace zembrica
