// Browser sign-on with real components: Debian's Chromium is the browser and oidc-provider
// (tests/idp, over https with a certificate of the test authority that the driver trusts
// through sslca) is the identity provider; the test gateway announces the provider and its
// client identifier. The provider checks PKCE, the redirect URI, the client and single use of
// the code, and signs its access tokens (JWTs) with the gateway's RSA test key, so the gateway
// checks the token it receives as it checks any bearer token (signature, expiry, issuer,
// audience).
//
// The full test logs on with the JWT mechanism through the security library against the
// gateway's JWT acceptor; the token test runs the sign-on with a security-adapter double that
// sends the token as its first logon token, so the token is checked at the gateway's logon
// step whatever the mechanism does.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "peer/cert_factory.h"
#include "peer/jwt_tokens.h"
#include "peer/ldap_jwt_gateway.h"
#include "peer/session_scripts.h"
#include "peer/test_gateway.h"
#include "support/components.h"
#include "zbgss/init.h"
#include "zembricasql/driver/driver.h"
#include "zembricasql/security/security_adapter.h"
#include "zembricasql/session_doubles.h"
#include "zembricasql/wire/connection.h"
#include "zembsso/install.h"

extern char** environ;

namespace zembrica {
namespace {

constexpr const char* kClientId = "zembrica-driver";
const std::string kIdpScript = std::string(ZB_TEST_SOURCE_DIR) + "/idp/idp.mjs";
const std::string kIdpModules = std::string(ZB_TEST_SOURCE_DIR) + "/idp/node_modules/oidc-provider";
const std::string kBrowserScript = std::string(ZB_TEST_SOURCE_DIR) + "/zembsso/e2e/chromium_browser.sh";

bool onPath(const std::string& program) {
    const char* path = std::getenv("PATH");
    std::string_view rest = path != nullptr ? path : "";
    while (!rest.empty()) {
        const size_t colon = rest.find(':');
        const std::string dir(rest.substr(0, colon));
        if (::access((dir + "/" + program).c_str(), X_OK) == 0) return true;
        rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
    }
    return false;
}

// Why the real components cannot run here, or empty when they can.
std::string missingComponent() {
    if (!onPath("node")) return "node is not installed";
    if (!onPath("chromium")) return "chromium is not installed (scripts/install-deps.sh installs it)";
    if (::access(kIdpModules.c_str(), R_OK) != 0) return "tests/idp has no node_modules (run npm ci there)";
    return {};
}

std::string keyPem(EVP_PKEY* key) {
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
    char* data = nullptr;
    const long length = BIO_get_mem_data(bio, &data);
    std::string text(data, static_cast<size_t>(length));
    BIO_free(bio);
    return text;
}

// oidc-provider in a child process: node idp.mjs, which prints "READY <port>" once it listens
// and ends when its standard input closes.
class IdentityProvider {
public:
    IdentityProvider(const zbpeer::TempDir& dir, EVP_PKEY* signingKey) {
        const zbpeer::TestPki& pki = zbpeer::TestPki::instance();
        const std::string chain = dir.write("idp-chain.pem", pki.leaf.pem() + pki.intermediate.pem());
        const std::string tlsKey = dir.write("idp-tls-key.pem", keyPem(pki.leaf.key.get()));
        const std::string signing = dir.write("idp-signing-key.pem", keyPem(signingKey));
        m_log = (dir.path() / "idp.log").string();
        int input[2];
        int output[2];
        if (::pipe2(input, O_CLOEXEC) != 0 || ::pipe2(output, O_CLOEXEC) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, input[0], STDIN_FILENO);
        posix_spawn_file_actions_adddup2(&actions, output[1], STDOUT_FILENO);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, m_log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        std::vector<std::string> args = {"node", kIdpScript, chain, tlsKey, signing, kClientId};
        std::vector<char*> argv;
        for (std::string& arg : args) argv.push_back(arg.data());
        argv.push_back(nullptr);
        const int rc = ::posix_spawnp(&m_pid, "node", &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(input[0]);
        ::close(output[1]);
        m_input = input[1];
        if (rc != 0) {
            m_pid = -1;
            ::close(output[0]);
            return;
        }
        // "READY <port>\n" within 30 seconds.
        std::string line;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
            pollfd wait{output[0], POLLIN, 0};
            if (::poll(&wait, 1, 200) <= 0) continue;
            char chunk[64];
            const ssize_t got = ::read(output[0], chunk, sizeof chunk);
            if (got <= 0) break;
            line.append(chunk, static_cast<size_t>(got));
        }
        ::close(output[0]);
        if (line.starts_with("READY ")) m_port = std::atoi(line.c_str() + 6);
    }
    ~IdentityProvider() {
        if (m_input >= 0) ::close(m_input);
        if (m_pid <= 0) return;
        for (int i = 0; i < 50; ++i) {
            if (::waitpid(m_pid, nullptr, WNOHANG) == m_pid) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        ::kill(m_pid, SIGKILL);
        ::waitpid(m_pid, nullptr, 0);
    }
    int port() const { return m_port; }
    std::string url() const { return "https://127.0.0.1:" + std::to_string(m_port); }
    std::string log() const {
        std::FILE* file = std::fopen(m_log.c_str(), "r");
        std::string text;
        char chunk[512];
        while (file != nullptr && std::fgets(chunk, sizeof chunk, file) != nullptr) text += chunk;
        if (file != nullptr) std::fclose(file);
        return text;
    }

private:
    pid_t m_pid = -1;
    int m_input = -1;
    int m_port = 0;
    std::string m_log;
};

// --- The gateway's check of the token ------------------------------------------------------

std::string base64urlDecode(std::string_view text) {
    std::string padded(text);
    for (char& c : padded) c = c == '-' ? '+' : c == '_' ? '/' : c;
    while (padded.size() % 4 != 0) padded += '=';
    std::string out(padded.size(), '\0');
    const int length = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                       reinterpret_cast<const unsigned char*>(padded.data()), static_cast<int>(padded.size()));
    if (length < 0) return {};
    // Every "=" added above decodes to one zero byte that is not part of the data.
    out.resize(static_cast<size_t>(length) - (padded.size() - text.size()));
    return out;
}

// The claims of a compact JWS (not checked: zbpeer::checkJwt does that).
nlohmann::json claimsOf(const std::string& token) {
    const size_t first = token.find('.');
    const size_t second = token.find('.', first + 1);
    if (first == std::string::npos || second == std::string::npos) return {};
    return nlohmann::json::parse(base64urlDecode(std::string_view(token).substr(first + 1, second - first - 1)), nullptr, false);
}

// A security adapter that plays a mechanism whose first token is the logon data's token: the
// Assign message carries the token the sign-on obtained to the gateway.
class TokenRelayAdapter final : public SecurityAdapter {
public:
    std::string mechName, logonData;

    uint32_t do_gss_inquire_version_v2(uint32_t, uint32_t& minor, SecurityLibraryVersion& version,
                                       SecurityBuffer& message) override {
        minor = 0;
        version = {1, 0, 0, 0};
        message = {};
        return 0;
    }
    uint32_t do_gss_release_buffer(uint32_t& minor, SecurityBuffer& buffer) override {
        minor = 0;
        std::free(buffer.value);
        buffer = {};
        return 0;
    }
    uint32_t gss_append_common_mechs_list(security_struct** record, uint32_t, uint32_t& reason,
                                          std::span<const uint8_t>) override {
        reason = 0;
        if (*record == nullptr) *record = reinterpret_cast<security_struct*>(&m_record);
        return 0;
    }
    uint32_t gss_get_available_mechs(security_struct**, uint32_t, uint32_t& reason, std::vector<uint8_t>& mechs,
                                     uint32_t width) override {
        reason = 0;
        mechs.assign(width, ' ');
        return 0;
    }
    uint32_t gss_set_user_mech_info(security_struct**, uint32_t, uint32_t& reason, std::string_view name,
                                    std::string_view data) override {
        reason = 0;
        mechName = name;
        logonData = data;
        return 0;
    }
    uint32_t gss_set_mech_char_set(security_struct**, uint32_t& reason, uint32_t) override { return reason = 0; }
    uint32_t gss_set_gtw_negomech_level(security_struct**, uint32_t) override { return 0; }
    uint32_t gss_init(security_struct** record, uint32_t, uint32_t& reason, std::string_view, std::string_view,
                      std::string_view) override {
        reason = 0;
        if (*record == nullptr) *record = reinterpret_cast<security_struct*>(&m_record);
        return 0;
    }
    int32_t gss_gen_cred_from_logon(security_struct**) override { return 0; }
    uint32_t gss_call(security_struct**, uint32_t, uint32_t& reason, std::span<const uint8_t>,
                      SecurityBuffer& output) override {
        reason = 0;
        output = {};
        if (m_calls++ > 0) return kGssComplete;
        const std::string token = logonData.starts_with("token=") ? logonData.substr(6) : std::string();
        output.length = token.size();
        output.value = std::malloc(token.size());
        std::memcpy(output.value, token.data(), token.size());
        return kGssContinueNeeded;
    }
    uint32_t gss_get_actual_mech_name(security_struct**, uint32_t, uint32_t& reason, SecurityBuffer& name) override {
        reason = 0;
        name = {};
        return 0;
    }
    uint32_t gss_term(security_struct** record, uint32_t, uint32_t& reason) override {
        reason = 0;
        *record = nullptr;
        return 0;
    }

private:
    int m_record = 0;
    int m_calls = 0;
};

bool jwtMechanismLinked() {
    for (const zbgss_vector_entry_t* entry = zbgss_INT_VectorTable(); std::strcmp(entry->pszName, "NULL") != 0; ++entry) {
        if (std::strcmp(entry->pszName, "JWT_vector") == 0) return entry->pTable != nullptr;
    }
    return false;
}

class BrowserLogonTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (std::string missing = missingComponent(); !missing.empty()) ZB_SKIP_FOR_MISSING_COMPONENT(missing);
        idp = std::make_unique<IdentityProvider>(dir, static_cast<EVP_PKEY*>(zbpeer::jwtTestKey().key.get()));
        ASSERT_GT(idp->port(), 0) << "oidc-provider did not start:\n" << idp->log();
        session.identityProvider = std::make_pair(std::string(kClientId), idp->url() + "/");
        check.issuer = idp->url();
        check.audience = "urn:zembrica:gateway";
    }

    ConParams params() const {
        ConParams p;
        p.M_sHostName = "127.0.0.1";
        p.M_uDbsPort = gateway.plainPort();
        p.M_uHTTPSPort = gateway.tlsPort();
        p.M_sSSLMode = "DISABLE";
        p.m_nSSLModeLevel = SSLMODE_DISABLE;
        p.M_bCop = false;
        p.M_uConnectTimeoutMs = 10000;
        p.M_sLogMech = "BROWSER";
        p.M_uBrowserTimeout = 90;
        p.M_sSSLCAFile = dir.write("root.pem", zbpeer::TestPki::instance().root.pem());
        p.M_sBrowser = "bash " + kBrowserScript + " " + dir.path().string() + " PLACEHOLDER";
        return p;
    }

    // Chromium goes on writing its profile after the sign-on has ended: the folder is removed
    // once it has finished (the script ends it within 60 seconds).
    void TearDown() override {
        if (!std::filesystem::exists(dir.path() / "browser.started")) return;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
        while (!std::filesystem::exists(dir.path() / "browser.done") && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        EXPECT_TRUE(std::filesystem::exists(dir.path() / "browser.done")) << "Chromium did not finish";
        std::error_code error;
        std::filesystem::remove_all(dir.path() / "chromium", error);
        EXPECT_FALSE(error) << "Chromium's profile: " << error.message();
    }

    // The attribute text of the Connect message's client-attributes parcel.
    std::string clientAttributes() const {
        std::string attributes;
        for (const auto& message : gateway.messages()) {
            if (message.header.kind != zbpeer::kConnect) continue;
            const auto parcels = zbpeer::splitParcels(message.body());
            if (!parcels) continue;
            for (const auto& parcel : *parcels) {
                if (parcel.flavor == 189) attributes.assign(parcel.data.begin(), parcel.data.end());
            }
        }
        return attributes;
    }

    zbpeer::TempDir dir;
    zbpeer::TestGateway gateway;
    zbpeer::SessionScriptOptions session;  // announces the provider
    zbpeer::JwtCheck check;                // what the gateway requires of the token
    std::unique_ptr<IdentityProvider> idp;
};

TEST_F(BrowserLogonTest, TheProvidersTokenReachesTheGatewaysLogonStep) {
    zbpeer::installSessionScripts(gateway, session);
    auto adapter = std::make_shared<TokenRelayAdapter>();
    // The double's "mechanism" protects nothing: the Connect message goes through unchanged.
    testing::ScopedPassThroughProtection protection;
    testing::ScopedSecurityAdapter installed(adapter);
    Result<std::unique_ptr<zembricaConnection>> con = newZembricaConnection(params());
    ASSERT_TRUE(con.ok()) << con.error().text() << "\nprovider log:\n" << idp->log();
    EXPECT_TRUE(con.value()->m_bBrowserAuth);
    EXPECT_EQ(adapter->mechName, "JWT     ");
    EXPECT_NE(clientAttributes().find("BA=Y;"), std::string::npos);

    // The gateway's check: the Assign message's single sign-on parcel holds the provider's
    // token, which passes the gateway's bearer-token check, for the driver's client.
    std::string token;
    for (const auto& message : gateway.messages()) {
        if (message.header.kind != zbpeer::kAssign) continue;
        const auto parcels = zbpeer::splitParcels(message.body());
        ASSERT_TRUE(parcels && parcels->size() == 2);
        const auto& sso = (*parcels)[1].data;
        ASSERT_GE(sso.size(), 4u);
        const size_t length = static_cast<size_t>(sso[2]) << 8 | sso[3];
        ASSERT_EQ(sso.size(), 4 + length);
        token.assign(sso.begin() + 4, sso.end());
    }
    ASSERT_FALSE(token.empty());
    const zbpeer::JwtVerdict verdict = zbpeer::checkJwt(token, check);
    EXPECT_EQ(verdict.subject.value_or(verdict.refusal), "browser-user");
    EXPECT_EQ(claimsOf(token).value("client_id", ""), kClientId);
    EXPECT_EQ(adapter->logonData, "token=" + token);
    EXPECT_FALSE(closeConnection(*con.value()));
}

TEST_F(BrowserLogonTest, LogsOnWithJwtThroughTheSecurityLibrary) {
    if (!jwtMechanismLinked()) GTEST_SKIP() << "The JWT logon mechanism is not linked into this test program";
    installZembssoAdapter();
    zbpeer::LdapJwtGatewayOptions options;
    options.mech = zbpeer::LogonMech::Jwt;
    options.jwtCheck = check;
    options.session = session;
    zbpeer::LdapJwtGateway jwtGateway(gateway, options);
    // Over TLS nothing is wrapped, so the gateway reads the Connect message's attributes.
    ConParams p = params();
    p.M_sSSLMode = "REQUIRE";
    p.m_nSSLModeLevel = SSLMODE_REQUIRE;
    Result<std::unique_ptr<zembricaConnection>> con = newZembricaConnection(p);
    ASSERT_TRUE(con.ok()) << con.error().text() << "\nprovider log:\n" << idp->log();
    zembricaConnection& session = *con.value();
    EXPECT_TRUE(session.m_bLoggedOn);
    EXPECT_TRUE(session.m_bBrowserAuth);
    EXPECT_EQ(session.m_params.M_sLogMech, "JWT");
    EXPECT_NE(clientAttributes().find("BA=Y;"), std::string::npos);
    // The acceptor received the provider's token and the gateway's check accepted it.
    const std::string token = jwtGateway.received();
    EXPECT_EQ(zbpeer::checkJwt(token, check).subject.value_or("refused"), "browser-user");
    EXPECT_EQ(claimsOf(token).value("client_id", ""), kClientId);
    EXPECT_FALSE(closeConnection(session));
}

}  // namespace
}  // namespace zembrica
