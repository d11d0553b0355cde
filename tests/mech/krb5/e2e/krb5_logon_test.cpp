// The KRB5 logon end to end: the driver's logon sequence through the adapter and the KRB5
// mechanism, the system's Kerberos library underneath, a real KDC of a throwaway realm, and
// the test gateway running a Kerberos acceptor from its own key table. Tickets come from
// kinit: with the password on standard input once, from the user's key table otherwise.
#include <gtest/gtest.h>

#include <cstdlib>
#include <regex>
#include <string>
#include <vector>

#include "kdc_realm.h"
#include "mech/krb5/krb5.h"
#include "peer/krb5_gateway.h"
#include "zbgss/api.h"
#include "zembricasql/connect/config.h"
#include "zembricasql/wire/connection.h"
#include "zembricasql/driver/driver.h"
#include "zembricasql/errors/log.h"
#include "zembricasql/logon/logon.h"
#include "zembricasql/wire/message.h"
#include "zembricasql/errors/names.h"
#include "zembricasql/wire/parcel.h"
#include "zembricasql/wire/responses.h"
#include "zembricasql/transport/transport.h"
#include "zembsso/install.h"

namespace zembrica {
namespace {

using krb5e2e::realm;
using zbpeer::Bytes;

Error sendRequest(zembricaConnection& con) {
    const std::string text = "SELECT 1";
    const std::vector<uint8_t> parcel =
        makeParcel(flavor::PCLREQUEST, {ByteView(reinterpret_cast<const uint8_t*>(text.data()), text.size())});
    const std::vector<uint8_t> request =
        makeMessage(con, message_class::Request, message_kind::Start, kNextRequestNumber, {ByteView(parcel)});
    Result<std::vector<uint8_t>> reply = sendAndReceive(con, request);
    if (!reply.ok()) return reply.error();
    return processMessageSuccessOrError(con, reply.value(), true);
}

// The minor status a security error text reports.
uint32_t minorOf(const std::string& text) {
    std::smatch match;
    const std::regex pattern("min_stat=([0-9]+)");
    return std::regex_search(text, match, pattern) ? static_cast<uint32_t>(std::stoul(match[1])) : 0;
}

// The realm lives as long as the program; without it every case fails with its reason.
class RealmEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        const std::string failure = realm().start();
        ASSERT_TRUE(failure.empty()) << failure;
    }
    void TearDown() override { realm().stop(); }
};
::testing::Environment* const g_environment = ::testing::AddGlobalTestEnvironment(new RealmEnvironment);

class Krb5Logon : public ::testing::Test {
protected:
    void SetUp() override {
        installZembssoAdapter();
        ASSERT_TRUE(realm().kinitFromKeytab());
    }

    zbpeer::Krb5GatewayOptions options() const {
        zbpeer::Krb5GatewayOptions o;
        o.keytab = realm().gatewayKeytab();
        return o;
    }

    ConParams params(const std::string& logonData = {}) const {
        ConParams p;
        p.M_sHostName = "127.0.0.1";
        p.M_uDbsPort = gateway.plainPort();
        p.M_uHTTPSPort = gateway.tlsPort();
        p.M_sSSLMode = "DISABLE";
        p.m_nSSLModeLevel = SSLMODE_DISABLE;
        p.M_sLogMech = "KRB5";
        p.M_sLogData = logonData;
        p.M_uConnectTimeoutMs = 30000;
        p.M_bCop = false;
        return p;
    }

    zbpeer::TestGateway gateway;
};

TEST_F(Krb5Logon, ATicketAloneLogsOnWithoutUserOrPassword) {
    ASSERT_TRUE(realm().kdestroy());
    ASSERT_TRUE(realm().kinitWithPassword()) << "kinit with the password on standard input";
    zbpeer::Krb5Gateway krb5(gateway, options());
    Result<std::unique_ptr<zembricaConnection>> con = newZembricaConnection(params());
    ASSERT_TRUE(con.ok()) << con.error().text();
    EXPECT_TRUE(con.value()->m_bLoggedOn);
    EXPECT_FALSE(closeConnection(*con.value()));
    const auto seen = krb5.seen();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_TRUE(seen[0].accepted);
    EXPECT_TRUE(seen[0].mutual);
    EXPECT_EQ(seen[0].initiator, realm().userPrincipal());
    ASSERT_TRUE(seen[0].logonData.has_value()) << "the gateway takes logon data, so an empty one comes";
    EXPECT_TRUE(seen[0].logonData->empty());
}

TEST_F(Krb5Logon, LogonDataArrivesByteExact) {
    struct Case {
        const char* logdata;
        const char* arriving;
    };
    const Case cases[] = {
        {"user=dbu profile=p1", "user=dbu profile=p1 "},
        {"profile=p1 user=dbu", "user=dbu profile=p1 "},
        {"user='two words'", "user=\"two words\" "},
        {"user=\"o'brien\"", "user=\"o'brien\" "},
        {"user='say \"hi\"'", "user='say \"hi\"' "},
        {"alice@ZEMBRICA.TEST profile=p2", "profile=p2 "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.logdata);
        zbpeer::Krb5Gateway krb5(gateway, options());
        Result<std::unique_ptr<zembricaConnection>> con = newZembricaConnection(params(c.logdata));
        ASSERT_TRUE(con.ok()) << con.error().text();
        closeConnection(*con.value());
        const auto seen = krb5.seen();
        ASSERT_EQ(seen.size(), 1u);
        ASSERT_TRUE(seen[0].logonData.has_value());
        EXPECT_EQ(std::string(seen[0].logonData->begin(), seen[0].logonData->end()), c.arriving);
    }
}

TEST_F(Krb5Logon, ProtectedRequestsBothWaysWithAndWithoutPadding) {
    for (const uint8_t flag : {uint8_t{0x01}, uint8_t{0x00}}) {
        SCOPED_TRACE(flag == 0 ? "server asks for 8 zero bytes" : "no padding");
        zbpeer::Krb5GatewayOptions o = options();
        o.serverFlag = flag;
        zbpeer::Krb5Gateway krb5(gateway, o);
        ConParams p = params("user=dbu");
        p.M_bEncryptData = true;
        Result<std::unique_ptr<zembricaConnection>> con = newZembricaConnection(p);
        ASSERT_TRUE(con.ok()) << con.error().text();
        EXPECT_FALSE(sendRequest(*con.value())) << "the protected reply is read";
        EXPECT_FALSE(closeConnection(*con.value()));
        const auto seen = krb5.seen();
        ASSERT_EQ(seen.size(), 1u);
        ASSERT_EQ(seen[0].requests.size(), 3u);  // Connect, Start, Logoff
        for (const auto& request : seen[0].requests) {
            SCOPED_TRACE(static_cast<int>(request.kind));
            EXPECT_TRUE(request.wasProtected);
            EXPECT_TRUE(request.unwrapped);
            EXPECT_EQ(request.confidentiality, 1);
            EXPECT_EQ(request.zeroPadding, flag == 0);
        }
    }
}

TEST_F(Krb5Logon, LogonDataWithoutTheServersCapabilityFails) {
    zbpeer::Krb5GatewayOptions o = options();
    o.capabilities = 0;
    {
        zbpeer::Krb5Gateway krb5(gateway, o);
        Result<std::unique_ptr<zembricaConnection>> con = newZembricaConnection(params("user=dbu"));
        ASSERT_FALSE(con.ok());
        EXPECT_EQ(minorOf(con.error().text()), GSSP2GSS_minor(761)) << con.error().text();
    }
    // Without logon data the same gateway is fine: the context completes with no message.
    zbpeer::Krb5Gateway krb5(gateway, o);
    Result<std::unique_ptr<zembricaConnection>> con = newZembricaConnection(params());
    ASSERT_TRUE(con.ok()) << con.error().text();
    closeConnection(*con.value());
    EXPECT_FALSE(krb5.seen().at(0).logonData.has_value());
}

// A gateway without the service key cannot answer the AP-REQ with the AP-REP that proves it;
// whatever it sends instead, the logon stops before the Connect, with logon data to send or
// without.
TEST_F(Krb5Logon, AnImpostorWithoutTheServiceKeyIsRefusedBeforeTheConnect) {
    struct Case {
        const char* name;
        zbpeer::Krb5Impostor impostor;
        const char* logdata;
    };
    const Case cases[] = {
        {"confirmation for the AP-REP, logon data", zbpeer::Krb5Impostor::ConfirmationForApRep, "user=dbu"},
        {"confirmation for the AP-REP, no logon data", zbpeer::Krb5Impostor::ConfirmationForApRep, ""},
        {"made-up AP-REP, logon data", zbpeer::Krb5Impostor::MadeUpApRep, "user=dbu"},
        {"made-up AP-REP, no logon data", zbpeer::Krb5Impostor::MadeUpApRep, ""},
        {"capability 2 without an AP-REP, logon data", zbpeer::Krb5Impostor::CapabilityWithoutApRep, "user=dbu"},
        {"capability 2 without an AP-REP, no logon data", zbpeer::Krb5Impostor::CapabilityWithoutApRep, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        zbpeer::Krb5GatewayOptions o = options();
        o.impostor = c.impostor;
        zbpeer::Krb5Gateway krb5(gateway, o);
        const size_t before = gateway.messages().size();
        Result<std::unique_ptr<zembricaConnection>> con = newZembricaConnection(params(c.logdata));
        ASSERT_FALSE(con.ok()) << "logged on to an impostor";
        EXPECT_NE(con.error().text().find("[Zembrica Security]"), std::string::npos) << con.error().text();
        const auto messages = gateway.messages();
        for (size_t i = before; i < messages.size(); ++i) {
            EXPECT_NE(messages[i].header.kind, zbpeer::kConnect) << "a Connect reached the impostor";
        }
        EXPECT_FALSE(krb5.seen().at(0).logonData.has_value()) << "the logon data went to the impostor";
    }
}

TEST_F(Krb5Logon, NoTicketReportsTheSystemLibrarysStatus) {
    ASSERT_TRUE(realm().kdestroy());
    zbpeer::Krb5Gateway krb5(gateway, options());
    Result<std::unique_ptr<zembricaConnection>> con = newZembricaConnection(params());
    ASSERT_FALSE(con.ok());
    const uint32_t minor = minorOf(con.error().text());
    ASSERT_NE(minor, 0u) << con.error().text();
    const std::string system = zbpeer::krb5SystemStatusText(minor);
    ASSERT_FALSE(system.empty());
    // The mechanism's status text for a code of the system library is the system's text alone.
    OM_uint32 displayMinor = 0;
    OM_uint32 context = 0;
    zbgss_buffer_desc text{};
    ASSERT_EQ(zbgss_display_status(&displayMinor, minor, 2, GSSP2GSS_OID, &context, &text), ZBGSS_S_COMPLETE);
    const std::string shown(static_cast<const char*>(text.value));
    zbgss_release_buffer(&displayMinor, &text);
    EXPECT_EQ(shown, system);
    EXPECT_EQ(shown.find("krb5:"), std::string::npos);
}

TEST_F(Krb5Logon, AStaleServiceKeyFails) {
    ASSERT_TRUE(realm().kadmin("cpw -randkey " + realm().servicePrincipal()));
    ASSERT_TRUE(realm().kinitFromKeytab());  // a fresh cache: the next service ticket has the new key
    {
        zbpeer::Krb5Gateway krb5(gateway, options());
        Result<std::unique_ptr<zembricaConnection>> con = newZembricaConnection(params());
        EXPECT_FALSE(con.ok());
        const auto seen = krb5.seen();
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_FALSE(seen[0].accepted);
        EXPECT_FALSE(seen[0].acceptError.empty());
    }
    // The gateway's key table catches up (ktadd draws another key and writes it).
    ASSERT_TRUE(realm().kadmin("ktadd -k " + realm().gatewayKeytab() + " " + realm().servicePrincipal()));
    ASSERT_TRUE(realm().kinitFromKeytab());
    zbpeer::Krb5Gateway krb5(gateway, options());
    Result<std::unique_ptr<zembricaConnection>> con = newZembricaConnection(params());
    ASSERT_TRUE(con.ok()) << con.error().text();
    closeConnection(*con.value());
}

TEST_F(Krb5Logon, CredentialsAreDelegatedOnlyToServicesTheRealmTrusts) {
    for (const bool trusted : {false, true}) {
        SCOPED_TRACE(trusted ? "ok_as_delegate" : "not ok_as_delegate");
        ASSERT_TRUE(realm().kadmin(std::string("modprinc ") + (trusted ? "+" : "-") + "ok_as_delegate " +
                                   realm().servicePrincipal()));
        ASSERT_TRUE(realm().kinitFromKeytab());  // forwardable (krb5.conf), and no cached service ticket
        zbpeer::Krb5Gateway krb5(gateway, options());
        Result<std::unique_ptr<zembricaConnection>> con = newZembricaConnection(params());
        ASSERT_TRUE(con.ok()) << con.error().text();
        closeConnection(*con.value());
        const auto seen = krb5.seen();
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_EQ(seen[0].delegated, trusted);
    }
    ASSERT_TRUE(realm().kadmin("modprinc -ok_as_delegate " + realm().servicePrincipal()));
}

}  // namespace
}  // namespace zembrica
