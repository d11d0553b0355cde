// The logon road end to end against the test gateway: logmech NONE over plain TCP and TLS, a
// mechanism that exchanges two tokens, refusals at each logon step, the DATABASE command, and
// closing with and without Logoff.
#include "zembricasql/logon/logon.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <sys/stat.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "peer/session_scripts.h"
#include "peer/test_gateway.h"
#include "zembricasql/session_doubles.h"
#include "zembricasql/connect/config.h"
#include "zembricasql/wire/connection.h"
#include "zembricasql/driver/driver.h"
#include "zembricasql/errors/log.h"

namespace zembrica {
namespace {

using zbpeer::Bytes;
using namespace zembrica::testing;

// Builds connection parameters for the loopback test gateway by hand rather than through
// ParseConParams, so the sslmode text and its level are set separately and each caller must pass a
// matching pair; logmech NONE is the starting point and the mechanism tests override it.
ConParams gatewayParams(const zbpeer::TestGateway& gateway, std::string_view sslmode, int level) {
    ConParams params;
    params.M_sHostName = "127.0.0.1";
    params.M_uDbsPort = gateway.plainPort();
    params.M_uHTTPSPort = gateway.tlsPort();
    params.M_sSSLMode = sslmode;
    params.m_nSSLModeLevel = level;
    params.M_sLogMech = "NONE";
    params.M_uConnectTimeoutMs = 20000;  // ten times what a loaded machine needs; the deadline tests set their own
    params.M_bCop = false;
    return params;
}

// Filters the gateway's recorded messages down to one kind, keeping their order, so a test can
// count or inspect a single step of the logon.
std::vector<zbpeer::ReceivedMessage> messagesOfKind(const zbpeer::TestGateway& gateway, uint8_t kind) {
    std::vector<zbpeer::ReceivedMessage> found;
    for (auto& message : gateway.messages()) {
        if (message.header.kind == kind) found.push_back(message);
    }
    return found;
}

// Gives an empty list when the body does not split into parcels, so a malformed message fails the
// size assertion that follows instead of dereferencing an empty result.
std::vector<zbpeer::Parcel> parcelsOf(const zbpeer::ReceivedMessage& message) {
    auto parcels = zbpeer::splitParcels(message.body());
    return parcels ? *parcels : std::vector<zbpeer::Parcel>{};
}

// Copies the bytes as they are, embedded NULs included, so parcel texts can be compared as
// strings.
std::string text(std::span<const uint8_t> bytes) { return std::string(bytes.begin(), bytes.end()); }

// Tests that need a clean record for each case make a fresh TestGateway inside their loop; the
// others share this one and count messages relative to what is already recorded.
class LogonTest : public ::testing::Test {
protected:
    zbpeer::TestGateway gateway;
};

// Both cases run on one gateway with the same scripts, once over the plain port and once over the
// TLS port; with logmech NONE the session stops after the configuration exchange, so no session
// number is assigned and it is not logged on.
TEST_F(LogonTest, NoneStopsAfterTheConfigurationExchangeOnPlainAndTls) {
    struct Case {
        const char* name;
        std::string_view sslmode;
        int level;
        bool tls;
    };
    const Case cases[] = {{"DISABLE over plain TCP", "DISABLE", SSLMODE_DISABLE, false},
                          {"REQUIRE over TLS", "REQUIRE", SSLMODE_REQUIRE, true}};
    zbpeer::SessionScriptOptions options;
    // Two mechanism identifiers are announced, which is why the adapter later receives exactly two
    // appended parcels.
    options.authMechOids = {{0x2B, 0x06, 0x01}, {0x2B, 0x06, 0x02}};
    options.tlsPorts = std::make_pair(uint8_t{1}, uint8_t{1});
    zbpeer::installSessionScripts(gateway, options);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto adapter = std::make_shared<FakeSecurityAdapter>();
        ScopedSecurityAdapter installed(adapter);
        // The gateway still holds the messages from the earlier case, so the counts below are
        // taken relative to this one.
        const size_t before = gateway.messages().size();

        Result<std::unique_ptr<zembricaConnection>> con = newZembricaConnection(gatewayParams(gateway, c.sslmode, c.level));
        ASSERT_TRUE(con.ok()) << con.error().text();
        zembricaConnection& session = *con.value();
        ASSERT_TRUE(session.m_socket);
        EXPECT_EQ(session.m_socket->isTLS(), c.tls);
        EXPECT_EQ(session.m_uSessionNumber, 0u);
        EXPECT_FALSE(session.m_bLoggedOn);
        EXPECT_EQ(session.m_config.M_uDatabaseVersionNumber, 172003u);
        EXPECT_TRUE(session.m_gtwConfig.m_bSupportsTLS);
        // One adapter call per announcement, in order, each parcel whole.
        ASSERT_EQ(adapter->appendedParcels.size(), 2u);
        // The second parcel ends with the bytes of the second identifier from authMechOids.
        EXPECT_EQ(adapter->appendedParcels[1], (Bytes{0x00, 0xA7, 0x00, 0x0F, 0, 0, 0, 0, 0, 0, 0, 3, 0x2B, 0x06, 0x02}));
        // NONE never starts a token exchange, so the adapter gets no call input and nothing it
        // handed out is left outstanding.
        EXPECT_TRUE(adapter->callInputs.empty());
        EXPECT_EQ(adapter->outstanding, 0);

        auto messages = gateway.messages();
        // The configuration request is the only message of this session, and it travels over TLS
        // exactly when the case expects a TLS socket.
        ASSERT_EQ(messages.size(), before + 1);
        EXPECT_EQ(messages.back().header.kind, zbpeer::kConfig);
        EXPECT_EQ(messages.back().overTls, c.tls);

        // Close sends nothing and closes the socket.
        EXPECT_FALSE(closeConnection(session));
        // closeConnection returning false is what every successful close in this file expects;
        // after it the socket member is empty.
        EXPECT_FALSE(session.m_socket);
        EXPECT_EQ(gateway.messages().size(), before + 1);
    }
    // The TLS connection upgraded with the address and port as its Host.
    auto upgrades = gateway.upgradeRequests();
    // Only the REQUIRE case upgrades, so one request is recorded; its Host header names the
    // loopback address together with the TLS port.
    ASSERT_EQ(upgrades.size(), 1u);
    EXPECT_NE(upgrades[0].find(fmt::format("Host: 127.0.0.1:{}\r\n", gateway.tlsPort())), std::string::npos);
}

// Each case uses its own gateway, so the replaced configuration script and the adapter's refusal
// status stay within that case.
TEST_F(LogonTest, ConfigurationExchangeFailures) {
    struct Case {
        const char* name;
        bool failureReply;
        uint32_t appendStatus;
        const char* expected;
    };
    const Case cases[] = {
        {"a Failure parcel instead of the configuration response", true, 0,
         "[Zembrica SQL Driver] The Zembrica Database did not provide the expected Config Response parcel"},
        {"the adapter refuses a mechanism announcement", false, 1206,
         "[Zembrica Security] [Error 1206] Gateway does not support logon mechanism"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        zbpeer::TestGateway fresh;
        zbpeer::SessionScriptOptions options;
        options.authMechOids = {{0x2B, 0x06, 0x01}, {0x2B, 0x06, 0x02}};
        zbpeer::installSessionScripts(fresh, options);
        if (c.failureReply) {
            fresh.setScript(zbpeer::kConfig, zbpeer::Script{[](const zbpeer::ReceivedMessage& request) {
                return zbpeer::replyTo(request, zbpeer::failureParcel(3000, "no"));
            }});
        }
        auto adapter = std::make_shared<FakeSecurityAdapter>();
        // A nonzero appendStatus makes the fake adapter refuse an announcement with that error
        // number; 1206 shows up in brackets in the expected error text.
        adapter->appendStatus = c.appendStatus;
        ScopedSecurityAdapter installed(adapter);
        Result<std::unique_ptr<zembricaConnection>> con =
            newZembricaConnection(gatewayParams(fresh, "DISABLE", SSLMODE_DISABLE));
        ASSERT_FALSE(con.ok());
        EXPECT_NE(con.error().text().find(c.expected), std::string::npos) << con.error().text();
        // A refused announcement stops the walk: the second one is never handed over.
        EXPECT_EQ(adapter->appendedParcels.size(), c.appendStatus != 0 ? 1u : 0u);
    }
}

// Logs on with a mechanism whose three steps give T1, T2 and nothing, while the gateway
// answers the Assign with G1 and the first SSO with G2.
struct MechanismLogon {
    std::shared_ptr<FakeSecurityAdapter> adapter = std::make_shared<FakeSecurityAdapter>();

    MechanismLogon() {
        // The step results in order are: continue with T1 {0x71, 0x01}, continue with T2 {0x72,
        // 0x02, 0x02}, then complete with no token; each step after the first receives the
        // gateway's latest token.
        adapter->steps = {{kGssContinueNeeded, {0x71, 0x01}}, {kGssContinueNeeded, {0x72, 0x02, 0x02}}, {kGssComplete, {}}};
    }
};

// The gateway answers first with G1 {0x91} and then with G2 {0x92, 0x92}; negoMech 3 reaches the
// adapter as its negoLevel.
zbpeer::SessionScriptOptions twoTokenGateway() {
    zbpeer::SessionScriptOptions options;
    options.gatewayTokens = {{0x91}, {0x92, 0x92}};
    options.negoMech = 3;
    return options;
}

// REQUIRE puts the logon over TLS. The user and the password each contain a double quote to
// exercise quote doubling, and the password and logon data hold the strings that the log check
// searches for.
ConParams mechanismParams(const zbpeer::TestGateway& gateway) {
    ConParams params = gatewayParams(gateway, "REQUIRE", SSLMODE_REQUIRE);
    params.M_sLogMech = "fake";
    params.M_sUserName = "us\"er";
    params.M_sPassword = "pa\"ss-secret";
    params.M_sLogData = "authcid=someone";
    params.M_sAccount = "acct";
    return params;
}

TEST_F(LogonTest, MechanismExchangesTwoTokensThenConnects) {
    zbpeer::installSessionScripts(gateway, twoTokenGateway());
    MechanismLogon mech;
    ScopedSecurityAdapter installed(mech.adapter);
    std::vector<std::string> lines;
    // Collects every log line written during this logon, for the secrecy check at the end.
    ScopedLogSink sink([&](std::string_view line) { lines.emplace_back(line); });

    ConParams params = mechanismParams(gateway);
    // All four log bits are set, so the secrecy check covers trace, debug, dump and timing output.
    params.M_uLog = kLogTrace | kLogDebug | kLogDump | kLogTiming;
    Result<std::unique_ptr<zembricaConnection>> con = newZembricaConnection(params);
    ASSERT_TRUE(con.ok()) << con.error().text();
    zembricaConnection& session = *con.value();
    EXPECT_TRUE(session.m_bLoggedOn);
    EXPECT_EQ(session.m_uSessionNumber, 4242u);
    EXPECT_EQ(session.m_uHostID, 77);

    // The adapter got the mechanism name padded to 8, the logon data, UTF-8 names, the gateway's
    // level, and the user and password quoted with inner quotes doubled.
    EXPECT_EQ(mech.adapter->mechName, "fake    ");
    EXPECT_EQ(mech.adapter->logonData, "authcid=someone");
    EXPECT_EQ(mech.adapter->charset, 191u);
    EXPECT_EQ(mech.adapter->negoLevel, 3u);
    EXPECT_EQ(mech.adapter->hostName, "127.0.0.1");
    EXPECT_EQ(mech.adapter->quotedUser, "\"us\"\"er\"");
    EXPECT_EQ(mech.adapter->quotedPassword, "\"pa\"\"ss-secret\"");
    // There are three adapter calls: the first with no input, then one with G1, then one with G2,
    // so each gateway reply feeds the next step.
    ASSERT_EQ(mech.adapter->callInputs.size(), 3u);
    EXPECT_TRUE(mech.adapter->callInputs[0].empty());
    EXPECT_EQ(mech.adapter->callInputs[1], (Bytes{0x91}));
    EXPECT_EQ(mech.adapter->callInputs[2], (Bytes{0x92, 0x92}));
    EXPECT_EQ(mech.adapter->outstanding, 0);

    auto assign = messagesOfKind(gateway, zbpeer::kAssign);
    ASSERT_EQ(assign.size(), 1u);
    auto assignParcels = parcelsOf(assign[0]);
    ASSERT_EQ(assignParcels.size(), 2u);
    EXPECT_EQ(assignParcels[0].flavor, 100);
    EXPECT_EQ(assignParcels[0].data.size(), 32u);
    EXPECT_EQ(assignParcels[1].flavor, 132);
    // The Assign carries T1 after four bytes that hold its length, 2.
    EXPECT_EQ(Bytes(assignParcels[1].data.begin(), assignParcels[1].data.end()), (Bytes{0, 0, 0, 2, 0x71, 0x01}));
    // The Assign is the first request of the session and is numbered 0.
    EXPECT_EQ(assign[0].header.requestNumber, 0u);

    auto sso = messagesOfKind(gateway, zbpeer::kSso);
    ASSERT_EQ(sso.size(), 1u);
    auto ssoParcels = parcelsOf(sso[0]);
    ASSERT_EQ(ssoParcels.size(), 1u);
    // The single SSO parcel ends with T2, the three bytes the adapter produced at its second step.
    EXPECT_EQ(Bytes(ssoParcels[0].data.begin(), ssoParcels[0].data.end()), (Bytes{0, 2, 0, 3, 0x72, 0x02, 0x02}));

    auto connect = messagesOfKind(gateway, zbpeer::kConnect);
    ASSERT_EQ(connect.size(), 1u);
    // The Connect goes out under the session number that the logon assigned, the same 4242 stored
    // in m_uSessionNumber.
    EXPECT_EQ(connect[0].header.sessionNumber, 4242u);
    auto connectParcels = parcelsOf(connect[0]);
    std::vector<uint16_t> flavors;
    for (const auto& parcel : connectParcels) flavors.push_back(parcel.flavor);
    // Client-attributes support 2: no client-data text.
    EXPECT_EQ(flavors, (std::vector<uint16_t>{36, 114, 88, 189}));
    // The credential text joins the double-quoted user, the double-quoted password and the account
    // in single quotes, separated by commas; for example us"er becomes "us""er".
    EXPECT_EQ(text(connectParcels[0].data), "\"us\"\"er\",\"pa\"\"ss-secret\",'acct'");
    EXPECT_EQ(text(connectParcels[1].data), std::string("DNNDE\0\0\0\1\0", 10));

    // Neither the password nor the logon data shows in any log line.
    ASSERT_FALSE(lines.empty());
    for (const std::string& line : lines) {
        ASSERT_EQ(line.find("ss-secret"), std::string::npos) << line;
        ASSERT_EQ(line.find("authcid=someone"), std::string::npos) << line;
    }

    // Close: Logoff, then the record is released and the socket closed.
    EXPECT_FALSE(closeConnection(session));
    EXPECT_EQ(messagesOfKind(gateway, zbpeer::kLogoff).size(), 1u);
    // The security record made for the logon is released exactly once.
    EXPECT_EQ(mech.adapter->terms, 1);
    EXPECT_FALSE(session.m_socket);
    EXPECT_FALSE(closeConnection(session));  // a second close finds no socket
}

// Over plain TCP with a mechanism, the Connect message is marked protected while the Assign before
// it is not.
TEST_F(LogonTest, MechanismOverPlainTcpProtectsTheConnectMessage) {
    zbpeer::SessionScriptOptions options = twoTokenGateway();
    // Support level 1 adds the client-data text parcel, which gives five Connect parcels instead
    // of the four seen with level 2.
    options.clientAttributesSupport = 1;
    zbpeer::installSessionScripts(gateway, options);
    MechanismLogon mech;
    ScopedSecurityAdapter installed(mech.adapter);
    ScopedPassThroughProtection protection;

    Result<std::unique_ptr<zembricaConnection>> con =
        newZembricaConnection([&] {
            // These are the same mechanism parameters switched to DISABLE, so the session stays on
            // plain TCP.
            ConParams params = mechanismParams(gateway);
            params.M_sSSLMode = "DISABLE";
            params.m_nSSLModeLevel = SSLMODE_DISABLE;
            return params;
        }());
    ASSERT_TRUE(con.ok()) << con.error().text();
    auto connect = messagesOfKind(gateway, zbpeer::kConnect);
    ASSERT_EQ(connect.size(), 1u);
    EXPECT_TRUE(connect[0].header.isProtected());
    EXPECT_FALSE(messagesOfKind(gateway, zbpeer::kAssign)[0].header.isProtected());
    // Client-attributes support 1: both the client-data text and the attributes.
    auto parcels = parcelsOf(connect[0]);
    ASSERT_EQ(parcels.size(), 5u);
    EXPECT_EQ(parcels[3].flavor, 3);
    EXPECT_TRUE(text(parcels[3].data).starts_with("127.0.0.1 "));
    EXPECT_TRUE(text(parcels[3].data).ends_with(" 01 LSS"));
    EXPECT_EQ(parcels[4].flavor, 189);
}

// Each case refuses one step. An Assign or SSO refusal ends the logon before any Connect is sent,
// a Connect refusal ends it after one, and no case reaches a logged-on session, so none sends
// Logoff.
TEST_F(LogonTest, RefusedStepsFailTheLogonAndCloseTheSocket) {
    struct Case {
        const char* name;
        // This is a plain function pointer; the captureless lambdas in the table convert to it.
        void (*refuse)(zbpeer::SessionScriptOptions&);
        const char* expected;
        size_t connectMessages;
    };
    const Case cases[] = {
        {"Assign", [](zbpeer::SessionScriptOptions& o) { o.refuseAssign = true; }, "[Error 8017] The UserId", 0},
        {"SSO", [](zbpeer::SessionScriptOptions& o) { o.refuseSso = true; }, "[Error 8018] Single sign-on refused.", 0},
        {"Connect", [](zbpeer::SessionScriptOptions& o) { o.refuseConnect = true; }, "[Error 3032] Connect refused.", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        zbpeer::TestGateway fresh;
        zbpeer::SessionScriptOptions options = twoTokenGateway();
        c.refuse(options);
        zbpeer::installSessionScripts(fresh, options);
        MechanismLogon mech;
        ScopedSecurityAdapter installed(mech.adapter);

        Result<std::unique_ptr<zembricaConnection>> con = newZembricaConnection(mechanismParams(fresh));
        ASSERT_FALSE(con.ok());
        EXPECT_NE(con.error().text().find(c.expected), std::string::npos) << con.error().text();
        // connectMessages is 1 only in the case where the Connect itself is refused.
        EXPECT_EQ(messagesOfKind(fresh, zbpeer::kConnect).size(), c.connectMessages);
        EXPECT_TRUE(messagesOfKind(fresh, zbpeer::kLogoff).empty());
        EXPECT_EQ(mech.adapter->terms, 1);  // the record made for the logon is released
    }
}

// A security library whose configuration fails hands back a note that says why: the error
// shows it, the note goes back to the library, and nothing is sent.
TEST_F(LogonTest, FailedLibraryConfigurationShowsItsNoteAndReleasesIt) {
    zbpeer::installSessionScripts(gateway, twoTokenGateway());
    MechanismLogon mech;
    // The status 0x000D0000 shows in the error text as maj_stat=851968, its decimal value.
    mech.adapter->versionStatus = 0x000D0000;
    mech.adapter->versionMinor = 0xA100012B;
    mech.adapter->versionNote = "ConfigureError: zbgss: no usable mechanism\n";
    ScopedSecurityAdapter installed(mech.adapter);

    // Two attempts with the same adapter show that each failure hands its own note back, so
    // releases reaches 2 and nothing stays outstanding.
    for (int attempt = 0; attempt < 2; ++attempt) {
        SCOPED_TRACE(attempt);
        Result<std::unique_ptr<zembricaConnection>> con = newZembricaConnection(mechanismParams(gateway));
        ASSERT_FALSE(con.ok());
        const std::string text = con.error().text();
        EXPECT_NE(text.find("[Zembrica Security] Error from do_gss_inquire_version_v2 maj_stat=851968"),
                  std::string::npos)
            << text;
        EXPECT_NE(text.find("\nCaused by ConfigureError: zbgss: no usable mechanism"), std::string::npos) << text;
        EXPECT_EQ(mech.adapter->outstanding, 0) << "the note is released";
    }
    EXPECT_EQ(mech.adapter->releases, 2);
    // Not even the configuration request reaches the gateway.
    EXPECT_TRUE(gateway.messages().empty());
}

TEST_F(LogonTest, ContinueNeededWithoutATokenIsNotALogon) {
    zbpeer::installSessionScripts(gateway, twoTokenGateway());
    MechanismLogon mech;
    // The second step asks to continue but yields an empty token, and the logon treats this as an
    // error before any Connect.
    mech.adapter->steps[1] = {kGssContinueNeeded, {}};
    ScopedSecurityAdapter installed(mech.adapter);

    Result<std::unique_ptr<zembricaConnection>> con = newZembricaConnection(mechanismParams(gateway));
    ASSERT_FALSE(con.ok());
    EXPECT_NE(con.error().text().find("asked to continue the logon but produced no token"), std::string::npos);
    EXPECT_TRUE(messagesOfKind(gateway, zbpeer::kConnect).empty());
}

TEST_F(LogonTest, MissingCredentialsAreRefusedBeforeAnyToken) {
    struct Case {
        const char* name;
        std::string mech, user, password, logdata;
        const char* expected;  // nullptr: the check passes
    };
    // The mechanism names differ in case from ZB2 and LDAP, so these checks match them ignoring
    // case; ZB2 needs a password even when logdata is present, while LDAP passes with logdata
    // alone.
    const Case cases[] = {
        {"ZB2 without password, with logdata", "zb2", "u", "", "x=y", "[Error 544] ZB2 logon mechanism requires"},
        {"LDAP without anything", "LDAP", "", "", "", "[Error 545] LDAP logon mechanism requires"},
        {"LDAP with logdata alone", "ldap", "", "", "authcid=a", nullptr},
    };
    zbpeer::installSessionScripts(gateway, twoTokenGateway());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MechanismLogon mech;
        ScopedSecurityAdapter installed(mech.adapter);
        ConParams params = mechanismParams(gateway);
        params.M_sLogMech = c.mech;
        params.M_sUserName = c.user;
        params.M_sPassword = c.password;
        params.M_sLogData = c.logdata;
        Result<std::unique_ptr<zembricaConnection>> con = newZembricaConnection(params);
        if (c.expected == nullptr) {
            ASSERT_TRUE(con.ok()) << con.error().text();
            // With an empty user the adapter receives an empty text, not a pair of quotes.
            EXPECT_EQ(mech.adapter->quotedUser, "");
            EXPECT_FALSE(closeConnection(*con.value()));
        } else {
            ASSERT_FALSE(con.ok());
            EXPECT_NE(con.error().text().find(c.expected), std::string::npos) << con.error().text();
            // The refusal comes before the first adapter step, so no call input is recorded.
            EXPECT_TRUE(mech.adapter->callInputs.empty());
        }
    }
}

// KRB5 takes the first reverse name without its trailing dot. ZBNEGO falls back to the host
// parameter when the lookup fails, and other mechanisms use the host parameter even when a reverse
// name exists.
TEST_F(LogonTest, KerberosMechanismsNameThePeerByReverseLookup) {
    struct Case {
        const char* name;
        std::string mech;
        std::vector<std::string> reverse;  // empty: the reverse lookup fails
        std::string expected;
    };
    const Case cases[] = {
        {"KRB5 takes the name without its trailing dot", "krb5", {"gw.example.com.", "other."}, "gw.example.com"},
        {"ZBNEGO falls back to the host parameter", "ZBNEGO", {}, "127.0.0.1"},
        {"other mechanisms use the host parameter", "fake", {"gw.example.com."}, "127.0.0.1"},
    };
    zbpeer::installSessionScripts(gateway, twoTokenGateway());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto fake = std::make_shared<FakeResolver>();
        // An address left out of the fake's table makes the reverse lookup fail.
        if (!c.reverse.empty()) fake->reverse["127.0.0.1"] = c.reverse;
        ScopedResolver resolver(fake);
        MechanismLogon mech;
        ScopedSecurityAdapter installed(mech.adapter);
        ConParams params = mechanismParams(gateway);
        params.M_sLogMech = c.mech;
        Result<std::unique_ptr<zembricaConnection>> con = newZembricaConnection(params);
        ASSERT_TRUE(con.ok()) << con.error().text();
        EXPECT_EQ(mech.adapter->hostName, c.expected);
        EXPECT_FALSE(closeConnection(*con.value()));
    }
}

// The database name is double-quoted with its inner quote doubled. " ; COMMIT" is appended for
// ANSI, and for DEFAULT when the gateway reports transaction semantics 'A'; an explicit ZEMB or
// ANSI ignores the reported semantics.
TEST_F(LogonTest, DatabaseCommandFollowsTheLogon) {
    struct Case {
        const char* name;
        std::string tmode;
        char semantics;
        std::string expected;
    };
    const Case cases[] = {
        {"ZEMB mode", "ZEMB", 'A', "DATABASE \"my\"\"db\""},
        {"ANSI mode", "ANSI", 'Z', "DATABASE \"my\"\"db\" ; COMMIT"},
        {"DEFAULT where the database defaults to ANSI", "DEFAULT", 'A', "DATABASE \"my\"\"db\" ; COMMIT"},
        {"DEFAULT where it does not", "DEFAULT", 'Z', "DATABASE \"my\"\"db\""},
    };
    ScopedRowsFactory rows;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        zbpeer::TestGateway fresh;
        zbpeer::SessionScriptOptions options = twoTokenGateway();
        options.transactionSemantics = c.semantics;
        zbpeer::installSessionScripts(fresh, options);
        MechanismLogon mech;
        ScopedSecurityAdapter installed(mech.adapter);
        ConParams params = mechanismParams(fresh);
        params.M_sDatabase = "my\"db";
        params.M_sTMode = c.tmode;
        Result<std::unique_ptr<zembricaConnection>> con = newZembricaConnection(params);
        ASSERT_TRUE(con.ok()) << con.error().text();
        // The DATABASE command goes out as the single Start message after the logon.
        auto start = messagesOfKind(fresh, zbpeer::kStart);
        ASSERT_EQ(start.size(), 1u);
        // The first parcel of the Start holds the command text.
        EXPECT_EQ(text(parcelsOf(start[0])[0].data), c.expected);
        EXPECT_FALSE(closeConnection(*con.value()));
    }
}

// A port on loopback that nothing listens on.
uint16_t closedPort() {
    // sin_port stays zero, so bind lets the kernel pick a free port; getsockname reads which port
    // was picked, and the socket is closed without ever listening.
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

TEST(OpeningDeadlineTest, DrippingGatewayCannotHoldTheConnectPastItsTimeout) {
    // The gateway answers one byte every 100 ms: each read is quick, the whole never ends.
    struct Case {
        const char* name;
        std::string_view sslmode;
        int level;
        bool dripUpgrade;  // else the configuration response drips
        const char* expected;
    };
    const Case cases[] = {
        {"configuration exchange on the chosen socket", "DISABLE", SSLMODE_DISABLE, false,
         "Timed out waiting for the reply to the Config Request message"},
        {"PREFER probe", "PREFER", SSLMODE_PREFER, false,
         "Timed out waiting for the reply to the Config Request message"},
        {"WebSocket upgrade", "REQUIRE", SSLMODE_REQUIRE, true, "Failed to read HTTP response from 127.0.0.1:"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        zbpeer::TestGateway gateway;
        zbpeer::installSessionScripts(gateway);
        if (c.dripUpgrade) {
            gateway.setUpgradeDrip(std::chrono::milliseconds(100));
        } else {
            zbpeer::Script dripping{[](const zbpeer::ReceivedMessage& request) {
                                        // A 300-byte body at one byte per 100 ms takes 30 s to
                                        // arrive, far beyond the 500 ms time-out set below.
                                        return zbpeer::replyTo(request, zbpeer::Bytes(300, 0));
                                    },
                                    zbpeer::Fault::Drip};
            gateway.setScript(zbpeer::kConfig, dripping);
        }
        auto adapter = std::make_shared<FakeSecurityAdapter>();
        ScopedSecurityAdapter installed(adapter);
        ConParams params = gatewayParams(gateway, c.sslmode, c.level);
        params.M_uConnectTimeoutMs = 500;
        // PREFER tries the HTTPS port first: nothing listens there, so the probe on the
        // plain port is the last attempt.
        if (c.level == SSLMODE_PREFER) params.M_uHTTPSPort = closedPort();

        const auto start = std::chrono::steady_clock::now();
        Result<std::unique_ptr<zembricaConnection>> con = newZembricaConnection(params);

        // Dripping the whole reply takes over 30 s; the bound is far below that and far above
        // the time-out.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(15));
        ASSERT_FALSE(con.ok());
        EXPECT_NE(con.error().text().find(c.expected), std::string::npos) << con.error().text();
        // The error names the stage that ran out of time and also carries the i/o timeout text.
        EXPECT_NE(con.error().text().find("i/o timeout"), std::string::npos) << con.error().text();
    }
}

TEST(OpeningSecurityRecordTest, ReleasedWhenConnectingFailsAfterTheProbe) {
    // The ALLOW probe on the HTTPS port runs the configuration exchange, whose mechanism
    // announcement makes the security record; the port rule then rejects the attempt.
    zbpeer::TestGateway gateway;
    zbpeer::SessionScriptOptions options;
    options.authMechOids = {{0x2B, 0x06, 0x01}};
    options.tlsPorts = std::make_pair(uint8_t{1}, uint8_t{1});
    zbpeer::installSessionScripts(gateway, options);
    auto adapter = std::make_shared<FakeSecurityAdapter>();
    ScopedSecurityAdapter installed(adapter);
    ConParams params = gatewayParams(gateway, "ALLOW", SSLMODE_ALLOW);
    // The plain port is closed, so only the HTTPS probe reaches the gateway.
    params.M_uDbsPort = closedPort();

    Result<std::unique_ptr<zembricaConnection>> con = newZembricaConnection(params);

    ASSERT_FALSE(con.ok());
    EXPECT_NE(con.error().text().find("sslmode=ALLOW cannot use HTTPS port"), std::string::npos) << con.error().text();
    // One identifier is announced, so there is one parcel; terms 1 shows that the record made
    // during the probe is released even though connecting fails.
    EXPECT_EQ(adapter->appendedParcels.size(), 1u);
    EXPECT_EQ(adapter->terms, 1);
}

// Key and value files of one encrypted password ("Pa55 w0rd! and more", AES-128 in CBC mode;
// the AES128_CBC row of tests/zembricasql/credentials/make_password_fixtures.sh).
struct EncryptedPasswordFiles {
    EncryptedPasswordFiles() {
        // mkdtemp replaces the six X's in place and creates the directory; dir keeps a copy of the
        // resulting path.
        char pattern[] = "/tmp/zb-logon-password-XXXXXX";
        dir = ::mkdtemp(pattern);
        // Each file is written by a temporary stream that closes at the end of its statement; the
        // key file then gets mode 0600, readable and writable by its owner only.
        std::ofstream(dir + "/k") << "version=1\nalgorithm=AES\nmatch=m\nkey=000102030405060708090a0b0c0d0e0f\n"
                                     "mackey=6d61632d6b65792d666f722d7465737473\nmac=HmacSHA256\n"
                                     "transformation=AES/CBC/NoPadding\n";
        ::chmod((dir + "/k").c_str(), 0600);
        std::ofstream(dir + "/v") << "version=1\nmatch=m\n"
                                     "password=12c0eff6acc6eb04bc86dea921ccc8e3174ec1b3cf1329e359a8dbc50a2a2fcf\n"
                                     "params=0410f0e0d0c0b0a090807060504030201000\n"
                                     "hash=15b24ac007697b4dad8ad1865ca6622108b5f3b1985b8e5906d7dae08b3cd84d\n";
    }
    // Removes both files together with the directory when the fixture goes out of scope.
    ~EncryptedPasswordFiles() { std::filesystem::remove_all(dir); }
    // The reference names the key file first and the value file second.
    std::string reference() const { return "ENCRYPTED_PASSWORD(file:" + dir + "/k,file:" + dir + "/v)"; }
    std::string dir;
};

TEST_F(LogonTest, EncryptedPasswordReferencesReachTheAdapterDecrypted) {
    zbpeer::installSessionScripts(gateway, twoTokenGateway());
    // The files outlive both logons below; the first logon sits in a block so that its adapter is
    // uninstalled before the second installs its own.
    EncryptedPasswordFiles files;
    {
        MechanismLogon mech;
        ScopedSecurityAdapter installed(mech.adapter);
        ConParams params = mechanismParams(gateway);
        params.M_sPassword = files.reference();
        // The reference inside logdata is replaced in place, and the surrounding words stay as
        // they are.
        params.M_sLogData = "authcid=a password=" + files.reference() + " realm=r";
        Result<std::unique_ptr<zembricaConnection>> con = newZembricaConnection(params);
        ASSERT_TRUE(con.ok()) << con.error().text();
        EXPECT_EQ(mech.adapter->logonData, "authcid=a password=Pa55 w0rd! and more realm=r");
        EXPECT_EQ(mech.adapter->quotedPassword, "\"Pa55 w0rd! and more\"");
        // The credential text carries the clear password as well.
        auto connect = messagesOfKind(gateway, zbpeer::kConnect);
        ASSERT_EQ(connect.size(), 1u);
        EXPECT_EQ(text(parcelsOf(connect[0])[0].data), "\"us\"\"er\",\"Pa55 w0rd! and more\",'acct'");
        EXPECT_FALSE(closeConnection(*con.value()));
    }
    // A password with text around the reference fails the logon before any token.
    MechanismLogon mech;
    ScopedSecurityAdapter installed(mech.adapter);
    ConParams params = mechanismParams(gateway);
    // One blank before the reference means the text is no longer a bare reference, which is
    // reported as 1 leading character and 0 trailing.
    params.M_sPassword = " " + files.reference();
    Result<std::unique_ptr<zembricaConnection>> con = newZembricaConnection(params);
    ASSERT_FALSE(con.ok());
    EXPECT_NE(con.error().text().find("1 leading character(s) and 0 trailing"), std::string::npos) << con.error().text();
    EXPECT_TRUE(mech.adapter->callInputs.empty());
}

}  // namespace
}  // namespace zembrica
