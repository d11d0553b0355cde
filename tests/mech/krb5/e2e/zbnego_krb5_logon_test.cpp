// ZBNEGO with a Kerberos ticket end to end: the driver negotiates with no user or password
// (single sign-on, so only KRB5 can run), the gateway reads and writes the negotiation tokens
// with its own codec, runs the KRB5 candidate against the system's Kerberos library with the
// realm's service key and selects it; protected requests follow in KRB5's form.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "kdc_realm.h"
#include "peer/krb5_gateway.h"
#include "peer/zbnego_gateway.h"
#include "zembricasql/connect/config.h"
#include "zembricasql/driver/driver.h"
#include "zembricasql/errors/names.h"
#include "zembricasql/logon/logon.h"
#include "zembricasql/wire/connection.h"
#include "zembricasql/wire/message.h"
#include "zembricasql/wire/parcel.h"
#include "zembricasql/wire/responses.h"
#include "zembricasql/transport/transport.h"
#include "zembsso/install.h"

namespace zembrica {
namespace {

using krb5e2e::realm;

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

class ZbnegoKrb5Logon : public ::testing::Test {
protected:
    void SetUp() override {
        installZembssoAdapter();
        ASSERT_TRUE(realm().kinitFromKeytab());
    }

    ConParams params() const {
        ConParams p;
        p.M_sHostName = "127.0.0.1";
        p.M_uDbsPort = gateway.plainPort();
        p.M_uHTTPSPort = gateway.tlsPort();
        p.M_sSSLMode = "DISABLE";
        p.m_nSSLModeLevel = SSLMODE_DISABLE;
        p.M_sLogMech = "ZBNEGO";
        p.M_uConnectTimeoutMs = 30000;
        p.M_bCop = false;
        p.M_bEncryptData = true;
        return p;
    }

    zbpeer::TestGateway gateway;
};

TEST_F(ZbnegoKrb5Logon, TheGatewaySelectsKrb5AndProtectedRequestsFollow) {
    struct Case {
        const char* name;
        uint32_t capabilities;
    };
    const Case cases[] = {
        {"the gateway takes logon data: KRB5 completes on the confirmation", 2},
        {"no logon data: KRB5 completes on the AP-REP", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto seen = std::make_shared<zbpeer::Krb5Seen>();
        zbpeer::Krb5GatewayOptions krb5;
        krb5.keytab = realm().gatewayKeytab();
        krb5.capabilities = c.capabilities;
        zbpeer::ZbnegoGatewayOptions options;
        options.play = zbpeer::ZbnegoPlay::SelectCandidate;
        options.candidateOid = zbpeer::kKrb5Oid;
        options.candidate = [krb5, seen] { return zbpeer::makeKrb5Candidate(krb5, seen); };
        zbpeer::ZbnegoGateway gw(gateway, options);

        Result<std::unique_ptr<zembricaConnection>> con = newZembricaConnection(params());
        ASSERT_TRUE(con.ok()) << con.error().text();
        zembricaConnection& session = *con.value();
        EXPECT_TRUE(session.m_bLoggedOn);
        EXPECT_FALSE(sendRequest(session));
        EXPECT_FALSE(closeConnection(session));
        EXPECT_EQ(gw.unwrappedRequests(), 3) << "Connect, Start and Logoff";

        EXPECT_TRUE(seen->accepted) << seen->acceptError;
        EXPECT_TRUE(seen->mutual);
        EXPECT_EQ(seen->initiator, realm().userPrincipal());
        ASSERT_EQ(seen->requests.size(), 3u);
        for (const auto& request : seen->requests) {
            EXPECT_TRUE(request.unwrapped);
            EXPECT_EQ(request.confidentiality, 1);
        }
        // Inside the negotiation the logon-data message carries no user or profile (they would
        // travel in the first token's items 4 and 5): it arrives empty when the gateway takes one.
        EXPECT_EQ(seen->logonData.has_value(), c.capabilities == 2);
        if (seen->logonData) {
            EXPECT_TRUE(seen->logonData->empty());
        }

        // The first token, read by the gateway's own codec: single sign-on (item 3), no
        // authentication identity, and KRB5 with its first token among the candidates.
        const auto init = zbpeer::parseNegToken(gw.firstToken());
        ASSERT_TRUE(init.has_value());
        EXPECT_TRUE(init->init);
        EXPECT_TRUE(init->sso.has_value());
        EXPECT_TRUE(init->authcid.empty());
        const auto krb5Entry = std::find_if(init->mechs.begin(), init->mechs.end(),
                                            [](const zbpeer::NegMechItem& m) { return m.oid == zbpeer::kKrb5Oid; });
        ASSERT_NE(krb5Entry, init->mechs.end());
        EXPECT_FALSE(krb5Entry->token.empty());
    }
}

}  // namespace
}  // namespace zembrica
