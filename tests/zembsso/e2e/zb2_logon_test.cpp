// A whole ZB2 session through the adapter: the driver's logon sequence against the test
// gateway, which runs the ZB2 acceptor of the same security library and checks the
// credential of the protected Connect. Covers plain TCP (Connect protected with
// confidentiality, later messages as the security policy and encryptdata ask) and TLS
// (nothing wrapped), refusals, damaged protected replies, and the release of the security
// context at close; and that a fully logged session shows neither the password nor the
// logon data.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "peer/zb2_gateway.h"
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
#include "zembsso/zembsso.h"

namespace zembrica {
namespace {

using zbpeer::Bytes;

// Password for every session of the fixture; the log test also looks for its piece "horse" and
// that piece's hex bytes.
constexpr const char* kPassword = "correct horse";

// One request of the session (a Start message with a request parcel), sent and answered
// through the connection's transport as request execution would.
Error sendRequest(zembricaConnection& con) {
    const std::string text = "SELECT 1";
    const std::vector<uint8_t> parcel =
        makeParcel(flavor::PCLREQUEST, {ByteView(reinterpret_cast<const uint8_t*>(text.data()), text.size())});
    const std::vector<uint8_t> request =
        makeMessage(con, message_class::Request, message_kind::Start, kNextRequestNumber, {ByteView(parcel)});
    // A transport failure is returned unchanged; otherwise the reply is processed as a successful
    // or error reply.
    Result<std::vector<uint8_t>> reply = sendAndReceive(con, request);
    if (!reply.ok()) return reply.error();
    return processMessageSuccessOrError(con, reply.value(), true);
}

class Zb2LogonTest : public ::testing::Test {
protected:
    void SetUp() override { installZembssoAdapter(); }

    // tls selects SSL mode REQUIRE instead of DISABLE. Every session logs on as alice with ZB2 and
    // kPassword unless a case overrides them.
    ConParams params(bool tls = false) const {
        ConParams p;
        p.M_sHostName = "127.0.0.1";
        p.M_uDbsPort = gateway.plainPort();
        p.M_uHTTPSPort = gateway.tlsPort();
        p.M_sSSLMode = tls ? "REQUIRE" : "DISABLE";
        p.m_nSSLModeLevel = tls ? SSLMODE_REQUIRE : SSLMODE_DISABLE;
        p.M_sLogMech = "ZB2";
        p.M_sUserName = "alice";
        p.M_sPassword = kPassword;
        p.M_uConnectTimeoutMs = 30000;
        p.M_bCop = false;
        return p;
    }

    // Keeps only the gateway observations of one message kind, in the order they were seen.
    static std::vector<zbpeer::Zb2Seen> ofKind(const std::vector<zbpeer::Zb2Seen>& seen, uint8_t kind) {
        std::vector<zbpeer::Zb2Seen> found;
        for (const auto& s : seen) {
            if (s.kind == kind) found.push_back(s);
        }
        return found;
    }

    zbpeer::TestGateway gateway;
};

// policy is the optional pair the gateway sends as its security policy. startProtected and
// startConfidentiality are the expected protection of the Start message; Logoff is checked against
// startProtected as well.
struct ProtectionCase {
    const char* name;
    bool tls;
    bool encryptData;
    std::optional<std::pair<uint8_t, uint8_t>> policy;
    bool startProtected;
    int startConfidentiality;
};

TEST_F(Zb2LogonTest, LogonRequestAndCloseProtectAsAsked) {
    // encryptdata alone wraps Start with confidentiality. A policy of (1, 0) wraps it with
    // integrity only, and (1, 1) with confidentiality. Over TLS nothing is wrapped even with
    // encryptdata on.
    const ProtectionCase cases[] = {
        {"plain, no policy, no encryptdata", false, false, std::nullopt, false, 0},
        {"plain, encryptdata", false, true, std::nullopt, true, 1},
        {"plain, policy asks integrity", false, false, std::make_pair(uint8_t{1}, uint8_t{0}), true, 0},
        {"plain, policy asks confidentiality", false, false, std::make_pair(uint8_t{1}, uint8_t{1}), true, 1},
        {"TLS with encryptdata: nothing wrapped", true, true, std::nullopt, false, 0},
    };
    for (const ProtectionCase& c : cases) {
        SCOPED_TRACE(c.name);
        zbpeer::Zb2GatewayOptions options;
        options.securityPolicy = c.policy;
        // Gives the gateway's session options a tlsPorts pair for every case, plain or TLS.
        options.session.tlsPorts = std::make_pair(uint8_t{1}, uint8_t{1});
        zbpeer::Zb2Gateway zb2(gateway, options);
        ConParams p = params(c.tls);
        p.M_bEncryptData = c.encryptData;

        Result<std::unique_ptr<zembricaConnection>> con = newZembricaConnection(p);
        ASSERT_TRUE(con.ok()) << con.error().text();
        zembricaConnection& session = *con.value();
        EXPECT_TRUE(session.m_bLoggedOn);
        ASSERT_NE(session.m_pSecurity, nullptr);
        // The session number the gateway was configured with must end up in the connection.
        EXPECT_EQ(session.m_uSessionNumber, options.session.sessionNumber);

        EXPECT_FALSE(sendRequest(session)) << "the gateway answered the request";
        EXPECT_FALSE(closeConnection(session));
        EXPECT_EQ(session.m_pSecurity, nullptr) << "close releases the security record";

        const auto seen = zb2.seen();
        const auto connects = ofKind(seen, zbpeer::kConnect);
        const auto starts = ofKind(seen, zbpeer::kStart);
        const auto logoffs = ofKind(seen, zbpeer::kLogoff);
        ASSERT_EQ(connects.size(), 1u);
        ASSERT_EQ(starts.size(), 1u);
        ASSERT_EQ(logoffs.size(), 1u);
        // On plain TCP the Connect is always wrapped with confidentiality and unwrapped by the
        // acceptor; over TLS it is sent clear with confidentiality 0.
        EXPECT_EQ(connects[0].wasProtected, !c.tls);
        EXPECT_EQ(connects[0].unwrapped, !c.tls);
        EXPECT_EQ(connects[0].confidentiality, c.tls ? 0 : 1);
        EXPECT_EQ(starts[0].wasProtected, c.startProtected);
        EXPECT_EQ(starts[0].unwrapped, c.startProtected);
        EXPECT_EQ(starts[0].confidentiality, c.startConfidentiality);
        // Logoff is checked against the same protection flag as Start.
        EXPECT_EQ(logoffs[0].wasProtected, c.startProtected);
    }
}

TEST_F(Zb2LogonTest, RefusalsCarryTheirTexts) {
    struct Case {
        const char* name;
        std::vector<Bytes> offered;
        std::string logmech;
        std::string password;
        std::string expected;
    };
    // Offered alone, this OID leaves the driver no mechanism in common with the gateway.
    const Bytes unknownOid = {0x2b, 0x06, 0x01, 0x04, 0x01, 0x81, 0xfd, 0x59, 0x7f};
    // With an empty logon mechanism the driver must choose from the offer and fails with error
    // 1206. Asking for LDAP when only ZB2 is offered fails with error 1215.
    const Case cases[] = {
        {"wrong password", {zbpeer::kZb2Oid}, "ZB2", "wrong", "The UserId, Password or Account is invalid."},
        {"no mechanism this side knows", {unknownOid}, "", kPassword,
         "[Error 1206] Gateway does not support logon mechanism"},
        {"a logon mechanism the gateway does not offer", {zbpeer::kZb2Oid}, "LDAP", kPassword,
         "[Error 1215] Invalid logon mechanism LDAP"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        zbpeer::Zb2GatewayOptions options;
        // Replaces the list of mechanism OIDs the gateway offers.
        options.mechOids = c.offered;
        zbpeer::Zb2Gateway zb2(gateway, options);
        ConParams p = params();
        p.M_sLogMech = c.logmech;
        p.M_sPassword = c.password;
        Result<std::unique_ptr<zembricaConnection>> con = newZembricaConnection(p);
        ASSERT_FALSE(con.ok());
        EXPECT_NE(con.error().text().find(c.expected), std::string::npos) << con.error().text();
    }
}

TEST_F(Zb2LogonTest, DamagedOrReplayedProtectedRepliesAreRejected) {
    for (const bool replay : {false, true}) {
        SCOPED_TRACE(replay ? "replayed reply" : "tampered reply");
        zbpeer::Zb2Gateway zb2(gateway, {});
        ConParams p = params();
        // With encryptdata on, Start is wrapped, so its reply must pass through the unwrap that
        // the altered replies trip.
        p.M_bEncryptData = true;
        Result<std::unique_ptr<zembricaConnection>> con = newZembricaConnection(p);
        ASSERT_TRUE(con.ok()) << con.error().text();
        zembricaConnection& session = *con.value();

        // Protected replies made by the acceptor; the first one is kept to be sent again.
        auto kept = std::make_shared<Bytes>();
        // Replies are protected by the ZB2 acceptor for an unwrapped copy of the request whose
        // class is set to a plain request.
        gateway.setScript(zbpeer::kStart, zbpeer::Script{[&zb2, kept, replay](const zbpeer::ReceivedMessage& request) {
            zbpeer::ReceivedMessage clear = request;
            clear.header.messageClass = zbpeer::kClassRequest;
            Bytes reply = zb2.protectReply(zbpeer::replyTo(clear, zbpeer::successParcel()));
            if (!replay) {
                // Flips the low bit of the ninth byte after the message header, inside the
                // protected body.
                reply[zbpeer::kMessageHeaderSize + 8] ^= 0x01;
                return reply;
            }
            // The first reply is stored and returned again to the next request, so the second
            // exchange receives an already used reply.
            if (kept->empty()) *kept = reply;
            return *kept;
        }});
        if (replay) {
            EXPECT_FALSE(sendRequest(session)) << "the first reply is sound";
        }
        // The second request's reply must be refused, with the error naming zembsso_gss_unwrap.
        const Error refused = sendRequest(session);
        ASSERT_TRUE(refused);
        EXPECT_NE(refused.text().find("zembsso_gss_unwrap"), std::string::npos) << refused.text();
        closeConnection(session);
        // Even after a refused reply, closing must release the security record.
        EXPECT_EQ(session.m_pSecurity, nullptr);
    }
}

// With every log bit set, a whole session's log holds neither the password nor the logon
// data, in any form the lines could carry them.
TEST_F(Zb2LogonTest, FullLogHidesPasswordAndLogonData) {
    zbpeer::Zb2Gateway zb2(gateway, {});
    const std::string logonData = "profile=Px7q2w";
    std::vector<std::string> lines;
    {
        ScopedLogSink sink([&](std::string_view line) { lines.emplace_back(line); });
        ConParams p = params();
        // Sets every log bit, and the logon data and encryptdata give the log more to trace.
        p.M_uLog = 0xffff;
        p.M_sLogData = logonData;
        p.M_bEncryptData = true;
        Result<std::unique_ptr<zembricaConnection>> con = newZembricaConnection(p);
        ASSERT_TRUE(con.ok()) << con.error().text();
        EXPECT_FALSE(sendRequest(*con.value()));
        EXPECT_FALSE(closeConnection(*con.value()));
    }
    std::string all;
    for (const std::string& line : lines) all += line;
    // The trace marker and the sign-on spn line show the full log was written, so the absence
    // checks are not passing on an empty log.
    EXPECT_NE(all.find("ZEMBSSO-TRACE"), std::string::npos);
    EXPECT_NE(all.find("direct sign-on spn = "), std::string::npos);
    // Both the whole values and their distinctive pieces must be absent.
    for (const std::string& secret : {std::string(kPassword), std::string("horse"), logonData, std::string("Px7q2w")}) {
        EXPECT_EQ(all.find(secret), std::string::npos) << "found " << secret;
    }
    // Hex dumps show bytes as two-digit pairs: the password's bytes must not be there either.
    std::string hex;
    // "horse" becomes "68 6f 72 73 65"; pop_back drops the trailing space after the last pair.
    for (char c : std::string("horse")) hex += fmt::format("{:02x} ", static_cast<uint8_t>(c));
    hex.pop_back();
    EXPECT_EQ(all.find(hex), std::string::npos) << "password bytes in a hex dump";
}

}  // namespace
}  // namespace zembrica
