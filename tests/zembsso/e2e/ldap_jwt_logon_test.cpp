// Whole LDAP and JWT sessions through the adapter: the driver's logon sequence against the
// test gateway, which runs the independent LDAP and JWT acceptors of tests/peer and judges
// the logon data or bearer token as a gateway would. Covers both LDAP forms with user and
// password or with logon data, JWT with a normal and a 12 KiB token, the database's refusals,
// protected requests and replies both ways, tampered and replayed replies, and that neither
// the messages of a whole session nor its full log show the password or the token.
#include <gtest/gtest.h>

#include <ctime>
#include <string>
#include <vector>

#include "peer/ldap_jwt_gateway.h"
#include "zembricasql/connect/config.h"
#include "zembricasql/driver/driver.h"
#include "zembricasql/errors/log.h"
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

using zbpeer::Bytes;
using zbpeer::LogonMech;

// Used by the LDAP user-and-password cases; the secrets test searches for its piece "horse" rather
// than the whole phrase.
constexpr const char* kPassword = "correct horse";

// Sends one Start message carrying a request parcel with the text SELECT 1. A transport failure
// comes back unchanged; otherwise the reply is judged by processMessageSuccessOrError. The
// returned Error tests false on success, which is why callers use EXPECT_FALSE for a good exchange
// and ASSERT_TRUE for a refusal.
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

// The claims are valid at the time of the call: nbf is 5 s in the past and exp 600 s ahead. A
// nonzero padding adds a groups claim of that many 'g' characters, so 12 * 1024 adds 12288
// characters to the payload before makeJwt signs it.
std::string goodToken(size_t padding = 0) {
    const std::time_t now = std::time(nullptr);
    nlohmann::json claims = {{"sub", "alice"},
                             {"iss", "https://idp.example.test"},
                             {"aud", "zembrica"},
                             {"iat", now},
                             {"nbf", now - 5},
                             {"exp", now + 600}};
    if (padding != 0) claims["groups"] = std::string(padding, 'g');
    return zbpeer::makeJwt(claims);
}

class LdapJwtLogonTest : public ::testing::Test {
protected:
    void SetUp() override { installZembssoAdapter(); }

    // Plain TCP with SSL disabled and encryptdata on, so messages after logon travel wrapped. The
    // ports come from the fixture's gateway; the secrets test overrides them with its own
    // gateway's ports.
    ConParams params(const std::string& mech) const {
        ConParams p;
        p.M_sHostName = "127.0.0.1";
        p.M_uDbsPort = gateway.plainPort();
        p.M_uHTTPSPort = gateway.tlsPort();
        p.M_sSSLMode = "DISABLE";
        p.m_nSSLModeLevel = SSLMODE_DISABLE;
        p.M_sLogMech = mech;
        p.M_uConnectTimeoutMs = 30000;
        p.M_bCop = false;
        p.M_bEncryptData = true;
        return p;
    }

    // Logs on, sends one protected request, closes; checks what the gateway saw.
    void runSession(const ConParams& p, zbpeer::LdapJwtGateway& gw) {
        // newZembricaConnection runs the whole logon. An ASSERT failure here returns only from
        // runSession, so the calling test still goes on to its own checks on the gateway.
        Result<std::unique_ptr<zembricaConnection>> con = newZembricaConnection(p);
        ASSERT_TRUE(con.ok()) << con.error().text();
        zembricaConnection& session = *con.value();
        EXPECT_TRUE(session.m_bLoggedOn);
        EXPECT_FALSE(sendRequest(session)) << "the protected request and its protected reply";
        EXPECT_FALSE(closeConnection(session));
        // Closing must release the connection's security record as well as end the session.
        EXPECT_EQ(session.m_pSecurity, nullptr);
        // Every message the gateway recorded must have arrived wrapped and have been unwrapped,
        // and there must be exactly three of them.
        size_t unwrapped = 0;
        for (const zbpeer::LogonSeen& s : gw.seen()) {
            EXPECT_TRUE(s.wasProtected && s.unwrapped) << "message kind " << int{s.kind};
            unwrapped += s.unwrapped ? 1 : 0;
        }
        EXPECT_EQ(unwrapped, 3u) << "Connect, Start and Logoff";
    }

    // One gateway for the whole fixture; each case puts a fresh LdapJwtGateway in front of it.
    zbpeer::TestGateway gateway;
};

TEST_F(LdapJwtLogonTest, LdapLogsOnInBothFormsWithUserPasswordOrLogonData) {
    struct Case {
        const char* name;
        uint32_t capabilities;
        std::string user, password, logdata;
        std::string receivedHas;  // what the gateway's directory check read
    };
    // The two capability values differ only in bit 0x08; the case names tie 0x1D to the
    // single-message form and 0x15 to the two-message form. receivedHas is the text the gateway's
    // directory check must have read: user and password joined by "@@", or just the authcid from
    // the logon data.
    const Case cases[] = {
        {"single message, user and password", 0x1D, "alice", kPassword, "", "alice@@correct horse"},
        {"two messages, user and password", 0x15, "alice", kPassword, "", "alice@@correct horse"},
        {"single message, logon data", 0x1D, "", "", "authcid=alice password=s3cret", "authcid=alice"},
        {"two messages, logon data", 0x15, "", "", "authcid=alice password=s3cret", "authcid=alice"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        zbpeer::LdapJwtGatewayOptions options;
        options.ldapCapabilities = c.capabilities;
        // In the logon-data cases the password travels inside the logon data, so the gateway is
        // told to expect s3cret to match it.
        if (c.user.empty()) options.password = "s3cret";
        zbpeer::LdapJwtGateway gw(gateway, options);
        ConParams p = params("LDAP");
        p.M_sUserName = c.user;
        p.M_sPassword = c.password;
        p.M_sLogData = c.logdata;
        runSession(p, gw);
        EXPECT_NE(gw.received().find(c.receivedHas), std::string::npos) << gw.received();
    }
}

TEST_F(LdapJwtLogonTest, JwtLogsOnWithTheBearerToken) {
    // A normal token and one padded by 12 KiB, so a large bearer token also goes through the
    // logon.
    for (const size_t padding : {size_t{0}, size_t{12 * 1024}}) {
        SCOPED_TRACE(padding);
        zbpeer::LdapJwtGatewayOptions options;
        options.mech = LogonMech::Jwt;
        zbpeer::LdapJwtGateway gw(gateway, options);
        const std::string token = goodToken(padding);
        ConParams p = params("JWT");
        // The token goes in the logon data after a "token=" prefix; the check below requires the
        // gateway to receive the bare token with the prefix removed.
        p.M_sLogData = "token=" + token;
        runSession(p, gw);
        EXPECT_EQ(gw.received(), token);
    }
}

TEST_F(LdapJwtLogonTest, RefusalsShowTheDatabaseText) {
    const std::time_t now = std::time(nullptr);
    // Expired an hour ago, while sound stays valid for 600 s; otherAudience is a copy of sound
    // that differs only in aud.
    const nlohmann::json expired = {{"sub", "alice"}, {"iss", "https://idp.example.test"}, {"aud", "zembrica"},
                                    {"exp", now - 3600}};
    const nlohmann::json sound = {{"sub", "alice"}, {"iss", "https://idp.example.test"}, {"aud", "zembrica"},
                                  {"exp", now + 600}};
    nlohmann::json otherAudience = sound;
    otherAudience["aud"] = "someone-else";
    struct Case {
        const char* name;
        LogonMech mech;
        std::string password;
        std::string token;
        std::string expected;
    };
    // Each case must fail logon with the given text. The two signing variants, alg none and HS256
    // keyed with the public key, are both refused for their algorithm.
    const Case cases[] = {
        {"LDAP, wrong password", LogonMech::Ldap, "wrong", "", "The UserId, Password or Account is invalid."},
        {"JWT, alg none", LogonMech::Jwt, "", zbpeer::makeJwt(sound, zbpeer::JwtSigning::None),
         "The token's signing algorithm is not accepted."},
        {"JWT, HS256 keyed with the public key", LogonMech::Jwt, "",
         zbpeer::makeJwt(sound, zbpeer::JwtSigning::HS256WithPublicKey), "The token's signing algorithm is not accepted."},
        {"JWT, expired", LogonMech::Jwt, "", zbpeer::makeJwt(expired), "The token has expired."},
        {"JWT, another audience", LogonMech::Jwt, "", zbpeer::makeJwt(otherAudience),
         "The token is meant for another audience."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        zbpeer::LdapJwtGatewayOptions options;
        options.mech = c.mech;
        zbpeer::LdapJwtGateway gw(gateway, options);
        ConParams p = params(c.mech == LogonMech::Ldap ? "LDAP" : "JWT");
        if (c.mech == LogonMech::Ldap) {
            p.M_sUserName = "alice";
            p.M_sPassword = c.password;
        } else {
            p.M_sLogData = "token=" + c.token;
        }
        // Logon must fail, and its error must carry the gateway's refusal text.
        Result<std::unique_ptr<zembricaConnection>> con = newZembricaConnection(p);
        ASSERT_FALSE(con.ok());
        EXPECT_NE(con.error().text().find(c.expected), std::string::npos) << con.error().text();
    }
}

TEST_F(LdapJwtLogonTest, TamperedOrReplayedRepliesAreRefused) {
    for (const LogonMech mech : {LogonMech::Ldap, LogonMech::Jwt}) {
        for (const bool replay : {false, true}) {
            SCOPED_TRACE(std::string(mech == LogonMech::Ldap ? "LDAP" : "JWT") + (replay ? " replayed" : " tampered"));
            zbpeer::LdapJwtGatewayOptions options;
            options.mech = mech;
            zbpeer::LdapJwtGateway gw(gateway, options);
            ConParams p = params(mech == LogonMech::Ldap ? "LDAP" : "JWT");
            if (mech == LogonMech::Ldap) {
                p.M_sUserName = "alice";
                p.M_sPassword = kPassword;
            } else {
                p.M_sLogData = "token=" + goodToken();
            }
            // The logon uses the gateway's normal replies; the script set just after it replaces
            // only the handling of later Start messages.
            Result<std::unique_ptr<zembricaConnection>> con = newZembricaConnection(p);
            ASSERT_TRUE(con.ok()) << con.error().text();
            zembricaConnection& session = *con.value();
            // Shared so that the copy of the lambda held by the gateway keeps the first reply
            // across calls.
            auto kept = std::make_shared<Bytes>();
            gateway.setScript(zbpeer::kStart, zbpeer::Script{[&gw, kept, replay](const zbpeer::ReceivedMessage& request) {
                // The reply is built for an unwrapped copy of the request, with its class set to a
                // plain request, and is then protected by the LDAP/JWT gateway.
                zbpeer::ReceivedMessage clear = request;
                clear.header.messageClass = zbpeer::kClassRequest;
                Bytes reply = gw.protectReply(zbpeer::replyTo(clear, zbpeer::successParcel()));
                if (!replay) {
                    // Flips the low bit of the byte 20 places from the end of the protected reply,
                    // inside the wrapped data.
                    reply[reply.size() - 20] ^= 0x01;
                    return reply;
                }
                // The first call stores its reply and each later call returns those same bytes, so
                // the second request receives the first request's reply.
                if (kept->empty()) *kept = reply;
                return *kept;
            }});
            if (replay) {
                EXPECT_FALSE(sendRequest(session)) << "the first reply is sound";
            }
            // The second request's reply, tampered or replayed, must be refused, with the error
            // naming zembsso_gss_unwrap.
            const Error refused = sendRequest(session);
            ASSERT_TRUE(refused);
            EXPECT_NE(refused.text().find("zembsso_gss_unwrap"), std::string::npos) << refused.text();
            closeConnection(session);
        }
    }
}

// Neither the messages the driver sent in a whole session nor its log with every bit set
// hold the password (as UTF-8, UTF-16 or hex) or the bearer token.
TEST_F(LdapJwtLogonTest, SecretsStayOutOfMessagesAndLog) {
    // One token for all cases, so the JWT case's secret piece is known before the loop.
    const std::string token = goodToken();
    struct Case {
        const char* name;
        LogonMech mech;
        std::string user, password, logdata;
        std::string secret;  // a piece of the secret that nothing may show
    };
    // For JWT the secret piece is the signature, everything after the token's last '.'.
    const Case cases[] = {
        {"LDAP, user and password", LogonMech::Ldap, "alice", kPassword, "", "horse"},
        {"LDAP, logon data", LogonMech::Ldap, "", "", "authcid=alice password=Qz7xw9", "Qz7xw9"},
        {"JWT", LogonMech::Jwt, "", "", "token=" + token, token.substr(token.rfind('.') + 1)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A gateway of its own per case, so messages() holds only this session's traffic.
        zbpeer::TestGateway own;
        zbpeer::LdapJwtGatewayOptions options;
        options.mech = c.mech;
        // In the LDAP logon-data case the password sits in the logon data, so the gateway must
        // expect Qz7xw9.
        if (!c.logdata.empty() && c.mech == LogonMech::Ldap) options.password = "Qz7xw9";
        zbpeer::LdapJwtGateway gw(own, options);
        std::vector<std::string> lines;
        {
            // The sink lives only inside this block, so lines stops growing before it is read, and
            // the connection is destroyed within the block too.
            ScopedLogSink sink([&](std::string_view line) { lines.emplace_back(line); });
            ConParams p = params(c.mech == LogonMech::Ldap ? "LDAP" : "JWT");
            p.M_uDbsPort = own.plainPort();
            p.M_uHTTPSPort = own.tlsPort();
            // Sets every log bit, so every kind of trace and dump is written.
            p.M_uLog = 0xffff;
            p.M_sUserName = c.user;
            p.M_sPassword = c.password;
            p.M_sLogData = c.logdata;
            Result<std::unique_ptr<zembricaConnection>> con = newZembricaConnection(p);
            ASSERT_TRUE(con.ok()) << con.error().text();
            EXPECT_FALSE(sendRequest(*con.value()));
            EXPECT_FALSE(closeConnection(*con.value()));
        }
        std::string log;
        for (const std::string& line : lines) log += line;
        // The trace marker shows the log caught the session, so the absence checks below are not
        // passing on an empty log.
        EXPECT_NE(log.find("ZEMBSSO-TRACE"), std::string::npos) << "the log was written";
        std::string wire;
        // Joins every message the driver sent into one byte string to search.
        for (const zbpeer::ReceivedMessage& m : own.messages()) wire.append(m.message.begin(), m.message.end());
        // Each character followed by a zero byte, as UTF-16LE stores ASCII: "horse" becomes h, 0,
        // o, 0, r, 0, s, 0, e, 0.
        std::string utf16;
        for (char ch : c.secret) {
            utf16 += ch;
            utf16 += '\0';
        }
        // Two-digit hex pairs with single spaces, as a hex dump shows them: "horse" becomes "68 6f
        // 72 73 65" once pop_back drops the trailing space.
        std::string hex;
        for (char ch : c.secret) hex += fmt::format("{:02x} ", static_cast<uint8_t>(ch));
        hex.pop_back();
        // Each of the three forms must be absent from both the wire bytes and the log.
        for (const std::string& form : {c.secret, utf16, hex}) {
            EXPECT_EQ(wire.find(form), std::string::npos) << "on the wire";
            EXPECT_EQ(log.find(form), std::string::npos) << "in the log";
        }
    }
}

}  // namespace
}  // namespace zembrica
