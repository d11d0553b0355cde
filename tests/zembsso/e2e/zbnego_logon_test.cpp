// Whole ZBNEGO sessions through the adapter: the driver's logon sequence against the test
// gateway, which reads and writes the negotiation tokens with its own DER code and runs LDAP
// against the independent LDAP acceptor and ZB2 against the library's ZB2 acceptor. The
// gateway selects LDAP or ZB2 and protected requests follow with the selected mechanism; a
// steering gateway sets only the policy flag (the driver then picks the first candidate that
// completed) or names a candidate it had rejected (refused).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "peer/ldap_jwt_gateway.h"
#include "peer/zb2_gateway.h"
#include "peer/zbnego_gateway.h"
#include <algorithm>

#include "zembricasql/connect/config.h"
#include "zembricasql/driver/driver.h"
#include "zembricasql/errors/names.h"
#include "zembricasql/logon/logon.h"
#include "zembricasql/transport/transport.h"
#include "zembricasql/wire/connection.h"
#include "zembricasql/wire/message.h"
#include "zembricasql/wire/parcel.h"
#include "zembricasql/wire/responses.h"
#include "zembsso/install.h"
#include "zembsso/zembsso.h"

namespace zembrica {
namespace {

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

class ZbnegoLogonTest : public ::testing::Test {
protected:
    void SetUp() override { installZembssoAdapter(); }

    ConParams params() const {
        ConParams p;
        p.M_sHostName = "127.0.0.1";
        p.M_uDbsPort = gateway.plainPort();
        p.M_uHTTPSPort = gateway.tlsPort();
        p.M_sSSLMode = "DISABLE";
        p.m_nSSLModeLevel = SSLMODE_DISABLE;
        p.M_sLogMech = "ZBNEGO";
        p.M_sLogData = "authcid=alice password=s3cret";
        p.M_uConnectTimeoutMs = 30000;
        p.M_bCop = false;
        p.M_bEncryptData = true;
        return p;
    }

    zbpeer::TestGateway gateway;
};

TEST_F(ZbnegoLogonTest, TheGatewaySelectsLdapOrZb2AndProtectedRequestsFollow) {
    struct Case {
        const char* name;
        zbpeer::ZbnegoPlay play;
        bool ldapSawLogon;
    };
    const Case cases[] = {
        {"LDAP selected", zbpeer::ZbnegoPlay::SelectLdap, true},
        {"ZB2 selected", zbpeer::ZbnegoPlay::SelectZb2, false},
        {"policy flag only: the driver takes ZB2 itself", zbpeer::ZbnegoPlay::PolicyFlagOnly, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        zbpeer::ZbnegoGatewayOptions options;
        options.play = c.play;
        zbpeer::ZbnegoGateway gw(gateway, options);
        Result<std::unique_ptr<zembricaConnection>> con = newZembricaConnection(params());
        ASSERT_TRUE(con.ok()) << con.error().text();
        zembricaConnection& session = *con.value();
        EXPECT_TRUE(session.m_bLoggedOn);
        EXPECT_FALSE(sendRequest(session));
        EXPECT_FALSE(closeConnection(session));
        EXPECT_EQ(gw.unwrappedRequests(), 3) << "Connect, Start and Logoff";
        EXPECT_EQ(!gw.logonData().empty(), c.ldapSawLogon);

        // The driver's first token, read by the gateway's own codec: a NegTokenInit listing
        // LDAP and ZB2 with their first tokens, state INCOMPLETE, the authcid in item 2.
        const auto init = zbpeer::parseNegToken(gw.firstToken());
        ASSERT_TRUE(init.has_value());
        EXPECT_TRUE(init->init);
        EXPECT_EQ(init->state, 2);
        EXPECT_EQ(init->authcid, "alice");
        EXPECT_FALSE(init->sso.has_value());
        ASSERT_GE(init->mechs.size(), 2u);
        std::vector<zbpeer::Bytes> oids;
        for (const auto& m : init->mechs) {
            oids.push_back(m.oid);
            EXPECT_FALSE(m.token.empty());
        }
        EXPECT_NE(std::find(oids.begin(), oids.end(), zbpeer::kLdapOid), oids.end());
        EXPECT_NE(std::find(oids.begin(), oids.end(), zbpeer::kZb2Oid), oids.end());
    }
}

TEST_F(ZbnegoLogonTest, AGatewayNamingACandidateItRejectedIsRefused) {
    zbpeer::ZbnegoGatewayOptions options;
    options.play = zbpeer::ZbnegoPlay::SelectRejected;
    zbpeer::ZbnegoGateway gw(gateway, options);
    Result<std::unique_ptr<zembricaConnection>> con = newZembricaConnection(params());
    ASSERT_FALSE(con.ok());
    EXPECT_EQ(gw.unwrappedRequests(), 0);
}

}  // namespace
}  // namespace zembrica
