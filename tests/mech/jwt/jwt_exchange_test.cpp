// The JWT initiator against the independent acceptor of tests/peer (its own DER code, the
// reference acceptor's keys and wrap tokens): the ClientInfoToken bytes, the exchange with
// each QOP list, the token taken from the logon data and kept encrypted, bad acceptor
// tokens, and the protection rules after the exchange (any QOP 0-3, the receive counter,
// replays refused).
#include <cstring>
#include <functional>
#include <mutex>

#include <gtest/gtest.h>

#include "mech/jwt/jwt.h"
#include "mech/zb2/zb2.h"
#include "peer/jwt_acceptor.h"
#include "zbgss/api.h"
#include "zbgss/gssp_helpers.h"
#include "zbgss/init.h"
#include "zbgss/qop_negotiation.h"

namespace {

using Bytes = std::vector<uint8_t>;
using zbpeer::jwtder::tlv;

class LibraryEnvironment : public ::testing::Environment {
public:
    void TearDown() override { zbgss_INT_LibTerminate(); }
};
::testing::Environment* const g_environment = ::testing::AddGlobalTestEnvironment(new LibraryEnvironment);

void configureLibrary() {
    static std::once_flag once;
    std::call_once(once, [] {
        // ZB2 is the embedded configuration's default mechanism, so it must be there too.
        ASSERT_TRUE(zbgss_INT_RegisterLinkedVector("ZB2_vector", &ZB2_vector));
        ASSERT_TRUE(zbgss_INT_RegisterLinkedVector("JWT_vector", &JWT_vector));
        OM_uint32 minor = 0;
        ASSERT_EQ(zbgss_configure(&minor, ZBGSS_CONFIGURE_CLIENT, nullptr, nullptr), ZBGSS_S_COMPLETE) << std::hex
                                                                                                       << minor;
    });
}

Bytes take(zbgss_buffer_desc& buffer) {
    const auto* p = static_cast<const uint8_t*>(buffer.value);
    Bytes out = p == nullptr ? Bytes{} : Bytes(p, p + buffer.length);
    gssp_release_buffer(nullptr, &buffer);
    return out;
}

constexpr const char* kToken = "eyJhbGciOiJSUzI1NiJ9.eyJzdWIiOiJhbGljZSJ9.c2lnbmF0dXJl";

struct Status {
    OM_uint32 major;
    OM_uint32 minor;
};

Status acquire(const std::string& logon, zbgss_cred_id_t* cred) {
    zbgss_buffer_desc text{logon.size(), const_cast<char*>(logon.data())};
    zbgss_name_desc* name = nullptr;
    EXPECT_EQ(gssp_import_name(nullptr, &text, GSS_C_NT_ZBAT_MECHDATA_UTF8, &name), ZBGSS_S_COMPLETE);
    Status s{};
    s.major = JWT_acquire_cred(&s.minor, name, 0, nullptr, 1, cred, nullptr, nullptr);
    gssp_release_name(nullptr, &name);
    return s;
}

struct Initiator {
    zbgss_cred_id_t cred = nullptr;
    zbgss_ctx_id_t context = nullptr;
    OM_uint32 flags = 0;
    OM_uint32 reqFlags = 0x32;

    explicit Initiator(const std::string& logon = std::string("token=") + kToken) {
        const Status s = acquire(logon, &cred);
        EXPECT_EQ(s.major, ZBGSS_S_COMPLETE) << std::hex << s.minor;
    }
    ~Initiator() {
        if (context != nullptr) JWT_delete_sec_context(nullptr, &context, nullptr);
        if (cred != nullptr) JWT_release_cred(nullptr, &cred);
    }
    JwtSecCtxDescStruct& ctx() { return *static_cast<JwtSecCtxDescStruct*>(context); }

    Status step(const Bytes* input, Bytes& output) {
        Bytes copy = input != nullptr ? *input : Bytes{};
        zbgss_buffer_desc in{copy.size(), copy.empty() ? nullptr : copy.data()};
        zbgss_buffer_desc out{};
        Status s{};
        s.major = JWT_init_sec_context(&s.minor, cred, &context, nullptr, jwt_oid, reqFlags, 0, nullptr,
                                       input != nullptr ? &in : nullptr, nullptr, &out, &flags, nullptr);
        output = take(out);
        return s;
    }
    Status wrap(const Bytes& message, bool conf, OM_uint32 qop, Bytes& token) {
        Bytes copy = message;
        zbgss_buffer_desc in{copy.size(), copy.data()};
        zbgss_buffer_desc out{};
        Status s{};
        s.major = JWT_wrap(&s.minor, context, conf ? 1 : 0, qop, &in, nullptr, &out);
        token = take(out);
        return s;
    }
    Status unwrap(const Bytes& token, Bytes& message) {
        Bytes copy = token;
        zbgss_buffer_desc in{copy.size(), copy.data()};
        zbgss_buffer_desc out{};
        Status s{};
        s.major = JWT_unwrap(&s.minor, context, &in, &out, nullptr, nullptr);
        message = take(out);
        return s;
    }
};

class JwtExchange : public ::testing::Test {
protected:
    void SetUp() override { configureLibrary(); }

    static void establish(Initiator& init, zbpeer::JwtAcceptor& peer) {
        Bytes t1, t2, t3;
        const Status first = init.step(nullptr, t1);
        ASSERT_EQ(first.major, ZBGSS_S_CONTINUE_NEEDED);
        EXPECT_EQ(first.minor, 0x23000463u);  // 1123
        EXPECT_EQ(init.flags, 48u);
        ASSERT_TRUE(peer.answer(t1, t2));
        const Status second = init.step(&t2, t3);
        ASSERT_EQ(second.major, ZBGSS_S_COMPLETE) << std::hex << second.minor;
        EXPECT_EQ(second.minor, 0x2300044cu);  // 1100
        EXPECT_EQ(init.flags, 176u);
        ASSERT_TRUE(peer.takeEncryptedJwt(t3));
    }
};

}  // namespace

TEST_F(JwtExchange, ClientInfoTokenBytes) {
    Initiator init;
    Bytes t1;
    ASSERT_EQ(init.step(nullptr, t1).major, ZBGSS_S_CONTINUE_NEEDED);
    gssp_cipher_suites suites{};
    ASSERT_EQ(gssp_get_cipher_suites(nullptr, &suites), ZBGSS_S_COMPLETE);
    const Bytes offer(suites.ciphersuites, suites.ciphersuites + suites.length);
    zbgss_free(suites.ciphersuites);
    // Header items 1, 1, 0, the capabilities 0x15 as the INTEGER 0x15000000, requestFlags 0x32;
    // then the core's offer. Written by hand from the token's layout.
    const Bytes header = {0xC0, 1, 1, 0xC1, 1, 1, 0xC2, 1, 0, 0xC3, 4, 0x15, 0, 0, 0, 0xC4, 1, 0x32};
    Bytes body = tlv(0xE0, header);
    const Bytes offerItem = tlv(0xC1, offer);
    body.insert(body.end(), offerItem.begin(), offerItem.end());
    EXPECT_EQ(t1, tlv(0xE0, body));
}

TEST_F(JwtExchange, EveryQopAgainstTheReferenceAcceptor) {
    const std::vector<std::vector<refpeer::Qop>> lists = {
        refpeer::standardQops(),
        {{5, 128, 6}, {5, 192, 6}, {5, 256, 6}, {1, 128, 4}},
        {{1, 128, 4}, {1, 192, 4}, {1, 256, 4}, {1, 256, 6}},
    };
    for (const auto& qops : lists) {
        zbpeer::JwtAcceptorOptions options;
        options.qops = qops;
        zbpeer::JwtAcceptor peer(options);
        Initiator init;
        establish(init, peer);
        if (HasFatalFailure()) return;
        EXPECT_EQ(peer.bearerToken(), kToken);
        EXPECT_FALSE(peer.extraLogonData().has_value()) << "the payload holds only the token";
        EXPECT_EQ(peer.requestFlags(), 0x32);
        for (OM_uint32 qop = 0; qop < 4; ++qop) {
            SCOPED_TRACE(qop);
            for (bool conf : {true, false}) {
                const Bytes message(1000 + qop, static_cast<uint8_t>(0x30 + qop));
                Bytes token, back;
                ASSERT_EQ(init.wrap(message, conf, qop, token).major, ZBGSS_S_COMPLETE);
                const std::optional<Bytes> opened = peer.unwrap(token);
                ASSERT_TRUE(opened.has_value());
                EXPECT_EQ(*opened, message);
                const Status s = init.unwrap(peer.wrap(message, conf, static_cast<int>(qop)), back);
                EXPECT_EQ(s.major, ZBGSS_S_COMPLETE) << std::hex << s.minor;
                EXPECT_EQ(back, message);
            }
        }
    }
}

TEST_F(JwtExchange, ReceiveCounterFollowsTheSenderAndRefusesReplays) {
    zbpeer::JwtAcceptor peer({});
    Initiator init;
    establish(init, peer);
    if (HasFatalFailure()) return;
    const Bytes message = {'r', 'e', 'p', 'l', 'y'};
    for (int i = 1; i < 7; ++i) peer.wrap(message, true, 0);  // numbers 1-6 never arrive
    const Bytes seventh = peer.wrap(message, true, 0);
    Bytes back;
    ASSERT_EQ(init.unwrap(seventh, back).major, ZBGSS_S_COMPLETE);
    EXPECT_EQ(init.ctx().peerSeqNum, 8u);
    // The same reply again, or an older one, is refused and changes nothing.
    const Status replay = init.unwrap(seventh, back);
    EXPECT_TRUE(ZBGSS_ERROR(replay.major));
    EXPECT_NE(replay.major & ZBGSS_S_DUPLICATE_TOKEN, 0u);
    EXPECT_TRUE(back.empty());
    EXPECT_EQ(init.ctx().peerSeqNum, 8u);
    ASSERT_EQ(init.unwrap(peer.wrap(message, true, 0), back).major, ZBGSS_S_COMPLETE);
    EXPECT_EQ(back, message);
}

TEST_F(JwtExchange, AnyQopIsServedWhateverTheCapabilities) {
    zbpeer::JwtAcceptorOptions options;
    options.capabilities = 0x11;  // no 0x04
    zbpeer::JwtAcceptor peer(options);
    Initiator init;
    establish(init, peer);
    if (HasFatalFailure()) return;
    Bytes token;
    EXPECT_EQ(init.wrap({1, 2, 3}, true, 3, token).major, ZBGSS_S_COMPLETE);
    EXPECT_EQ(init.wrap({1, 2, 3}, true, 4, token).major, ZBGSS_S_BAD_QOP);
}

TEST_F(JwtExchange, TokenFromTheLogonData) {
    struct Row {
        const char* name;
        std::string logon;
        OM_uint32 major;
        OM_uint32 minor;
        std::string token;
    };
    const Row rows[] = {
        {"one token item", "token=abc.def.ghi", ZBGSS_S_COMPLETE, 0x2300044c, "abc.def.ghi"},
        {"two token items", "token=a token=b", ZBGSS_S_FAILURE, 0xe300046f, ""},
        {"user item alone", "user=alice", ZBGSS_S_FAILURE, 0xe300045f, ""},
        {"user item, then the token", "user=alice token=xyz", ZBGSS_S_COMPLETE, 0x2300044c, "xyz"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        zbgss_cred_id_t cred = nullptr;
        const Status s = acquire(row.logon, &cred);
        EXPECT_EQ(s.major, row.major);
        EXPECT_EQ(s.minor, row.minor) << std::hex << s.minor;
        if (cred == nullptr) continue;
        const auto* c = static_cast<const Jwt_cred_id_int_desc_struct*>(cred);
        // Held encrypted: neither the token field nor the name shows the token.
        const std::string held(static_cast<const char*>(c->CredToken.value), c->CredToken.length);
        const zbgss_buffer_desc& nameText = c->common.PrincipalName->pElements[0].Name;
        const std::string name(static_cast<const char*>(nameText.value), nameText.length);
        EXPECT_EQ(held.find(row.token), std::string::npos);
        EXPECT_EQ(name.find(row.token), std::string::npos);
        zbgss_buffer_desc clear{};
        ASSERT_EQ(gssp_decrypt_buffer(nullptr, &c->CredToken, &clear), ZBGSS_S_COMPLETE);
        EXPECT_EQ(std::string(static_cast<const char*>(clear.value), clear.length), row.token);
        gssp_release_secure_buffer(nullptr, &clear);
        JWT_release_cred(nullptr, &cred);
    }
}

TEST_F(JwtExchange, BadServerInfoTokensAreRefused) {
    using Alter = std::function<void(Bytes&, Bytes&, Bytes&)>;
    struct Row {
        const char* name;
        Alter alter;
        OM_uint32 minor;
    };
    const Row rows[] = {
        {"no G",
         [](Bytes&, Bytes& exchange, Bytes&) {
             auto items = zbpeer::jwtder::items(exchange);
             auto dh = zbpeer::jwtder::items((*items)[1].second);
             Bytes kept = tlv(0xC0, (*dh)[0].second);
             const Bytes y = tlv(0xC2, (*dh)[2].second);
             kept.insert(kept.end(), y.begin(), y.end());
             exchange = tlv(0xC0, {0});
             const Bytes seq = tlv(0xE1, kept);
             exchange.insert(exchange.end(), seq.begin(), seq.end());
         },
         ZBGSS_MINOR_ASN_TAG_NOT_FOUND},
        {"three QOPs",
         [](Bytes&, Bytes&, Bytes& parcel) {
             parcel = refpeer::qopParcel({{5, 128, 6}, {1, 128, 4}, {5, 192, 6}});
         },
         0xe3000464},
        {"no QOP parcel", [](Bytes&, Bytes&, Bytes& parcel) { parcel.clear(); }, 0xe3000464},
        {"key exchange type 1", [](Bytes&, Bytes& exchange, Bytes&) { exchange[2] = 1; }, 0xe3000467},
        {"reflected: from the initiator side", [](Bytes& header, Bytes&, Bytes&) { header[8] = 0; }, 0xe300045c},
        {"empty header", [](Bytes& header, Bytes&, Bytes&) { header.clear(); }, 0xe3000453},
        {"public key longer than P",
         [](Bytes&, Bytes& exchange, Bytes&) {
             auto items = zbpeer::jwtder::items(exchange);
             auto dh = zbpeer::jwtder::items((*items)[1].second);
             Bytes longer = (*dh)[2].second;
             longer.insert(longer.begin(), 1);
             Bytes kept = tlv(0xC0, (*dh)[0].second);
             for (const Bytes& item : {tlv(0xC1, (*dh)[1].second), tlv(0xC2, longer)}) {
                 kept.insert(kept.end(), item.begin(), item.end());
             }
             exchange = tlv(0xC0, {0});
             const Bytes seq = tlv(0xE1, kept);
             exchange.insert(exchange.end(), seq.begin(), seq.end());
         },
         0xe300045c},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        zbpeer::JwtAcceptorOptions options;
        options.alter = row.alter;
        zbpeer::JwtAcceptor peer(options);
        Initiator init;
        Bytes t1, t2, t3;
        ASSERT_EQ(init.step(nullptr, t1).major, ZBGSS_S_CONTINUE_NEEDED);
        ASSERT_TRUE(peer.answer(t1, t2));
        const Status s = init.step(&t2, t3);
        EXPECT_EQ(s.major, ZBGSS_S_FAILURE);
        EXPECT_EQ(s.minor, row.minor) << std::hex << s.minor;
        EXPECT_TRUE(t3.empty());
        EXPECT_EQ(init.ctx().fCompletionStatus, jwt::CTX_SEND_KEYS);
    }
}

TEST_F(JwtExchange, StubAndStates) {
    OM_uint32 minor = 0;
    EXPECT_EQ(JWT_accept_sec_context(&minor, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                     nullptr, nullptr),
              ZBGSS_S_UNAVAILABLE);
    EXPECT_EQ(minor, 0xe300044du);  // 1101

    // A first call with an input token is refused and leaves no context.
    Initiator init;
    Bytes junk = {1, 2, 3}, out;
    const Status s = init.step(&junk, out);
    EXPECT_EQ(s.major, ZBGSS_S_DEFECTIVE_TOKEN);
    EXPECT_EQ(init.context, nullptr);
}

// A capability value whose reversed bytes have the top bit set is written by some senders as a
// four-byte negative INTEGER and by others as a five-byte positive one: both read back the same.
TEST(JwtTokens, ReversedCapabilitiesReadTheSameSignedOrUnsigned) {
    const Bytes forms[] = {{0x95, 0, 0, 0}, {0, 0x95, 0, 0, 0}};
    for (const Bytes& capabilities : forms) {
        Bytes header = tlv(0xC0, {1});
        for (const Bytes& item : {tlv(0xC1, {2}), tlv(0xC2, {1}), tlv(0xC3, capabilities), tlv(0xC4, {0})}) {
            header.insert(header.end(), item.begin(), item.end());
        }
        Bytes dh = tlv(0xC0, {0xFB});
        for (const Bytes& item : {tlv(0xC1, {2}), tlv(0xC2, {3})}) dh.insert(dh.end(), item.begin(), item.end());
        Bytes exchange = tlv(0xC0, {0});
        const Bytes dhSeq = tlv(0xE1, dh);
        exchange.insert(exchange.end(), dhSeq.begin(), dhSeq.end());
        Bytes body = tlv(0xE0, header);
        const Bytes ex = tlv(0xE1, exchange);
        body.insert(body.end(), ex.begin(), ex.end());
        Bytes token = tlv(0xE1, body);
        zbgss_buffer_desc in{token.size(), token.data()};
        ServerInfoToken_desc decoded{};
        OM_uint32 minor = 0;
        ASSERT_EQ(Jwt_DecodeServerInfoToken(&minor, &in, &decoded), ZBGSS_S_COMPLETE) << std::hex << minor;
        EXPECT_EQ(decoded.TokenHeader.capabilities, 0x95u);
        EXPECT_EQ(decoded.QOPParcel.length, 0u);
        Jwt_ReleaseServerInfoToken(&decoded);
    }
}
