// The negotiating mechanism in memory: its initiator against its own acceptor (ZB2 runs on
// both sides, LDAP has no acceptor here and is rejected by the accepting side), the ordering
// of candidates, forwarding after completion, and hand-built peer tokens that try to steer
// or flood the negotiation. The hand-built tokens come from a few lines of DER below, not
// from the library's coder.
#include <chrono>
#include <cstring>
#include <mutex>

#include <gtest/gtest.h>

#include "mech/ldap/ldap.h"
#include "mech/zb2/zb2.h"
#include "mech/zbnego/zbnego.h"
#include "zbgss/api.h"
#include "zbgss/gssp_helpers.h"
#include "zbgss/init.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Tears the library down once, after every test in this binary has run; it is registered as a
// global environment so the tests themselves never terminate it.
class LibraryEnvironment : public ::testing::Environment {
public:
    void TearDown() override { zbgss_INT_LibTerminate(); }
};
::testing::Environment* const g_environment = ::testing::AddGlobalTestEnvironment(new LibraryEnvironment);

// Registers the three linked vectors and configures the library as a client once per process, so
// every Client and every test that calls this can do so repeatedly without registering twice.
void configureLibrary() {
    static std::once_flag once;
    std::call_once(once, [] {
        // Both candidate mechanisms are registered next to the negotiating one; ZbnegoList expects
        // exactly these two candidates in the negotiating list.
        ASSERT_TRUE(zbgss_INT_RegisterLinkedVector("ZB2_vector", &ZB2_vector));
        ASSERT_TRUE(zbgss_INT_RegisterLinkedVector("ldapv3_vector", &ldapv3_vector));
        ASSERT_TRUE(zbgss_INT_RegisterLinkedVector("ZBNEGO_vector", &ZBNEGO_vector));
        OM_uint32 minor = 0;
        // On failure the minor status is printed in hex, the form the tests use for all minor
        // codes.
        ASSERT_EQ(zbgss_configure(&minor, ZBGSS_CONFIGURE_CLIENT, nullptr, nullptr), ZBGSS_S_COMPLETE) << std::hex
                                                                                                       << minor;
    });
}

// DER of this test: tag, definite length, contents.
Bytes tlv(uint8_t tag, const Bytes& content) {
    Bytes out{tag};
    const size_t n = content.size();
    // Short form for lengths below 0x80; above that the first length byte is 0x80 plus the count
    // of length bytes that follow, big-endian. Example: 200 bytes give 81 C8, 300 bytes give 82 01
    // 2C.
    if (n < 0x80) {
        out.push_back(static_cast<uint8_t>(n));
    } else if (n < 0x100) {
        out.insert(out.end(), {0x81, static_cast<uint8_t>(n)});
    } else if (n < 0x10000) {
        out.insert(out.end(), {0x82, static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)});
    } else {
        out.insert(out.end(), {0x83, static_cast<uint8_t>(n >> 16), static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)});
    }
    out.insert(out.end(), content.begin(), content.end());
    return out;
}
// Empty parts add nothing, which is how negMech and resp leave optional items out of a sequence.
Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}
// Only the low 8 bits of value are kept as the single content byte; small(0xC1, 2) gives C1 01 02.
Bytes small(uint8_t tag, int value) { return tlv(tag, {static_cast<uint8_t>(value)}); }

// Identifier contents only, without a universal tag; tlv puts them under a context tag, and they
// are compared directly with the MechOid of the library's list entries.
const Bytes kZb2Oid = {0x2B, 0x06, 0x01, 0x04, 0x01, 0x81, 0xFD, 0x59, 0x01, 0x01, 0x01, 0x09};
const Bytes kLdapOid = {0x2B, 0x06, 0x01, 0x04, 0x01, 0x81, 0xFD, 0x59, 0x01, 0x01, 0x14};

// A NegMech: constructed 0xE0 holding the identifier under C0, the state under C1 and, only when
// reason is not negative (default -1), the reason under C2.
Bytes negMech(const Bytes& oid, int state, int reason = -1) {
    return tlv(0xE0, cat({tlv(0xC0, oid), small(0xC1, state), reason >= 0 ? small(0xC2, reason) : Bytes{}}));
}
// A peer response: 0xE1 holding the already concatenated NegMechs under E0, the state under C1,
// the selected identifier under C2 when it is not empty, and the policy under C3 when it is not
// zero. resp({}, s) yields the empty list E0 00.
Bytes resp(const Bytes& mechs, int state, const Bytes& selected = {}, int policy = 0) {
    return tlv(0xE1, cat({tlv(0xE0, mechs), small(0xC1, state), selected.empty() ? Bytes{} : tlv(0xC2, selected),
                          policy != 0 ? small(0xC3, policy) : Bytes{}}));
}

// Copies the bytes and then releases the library buffer, so callers never own library memory; a
// null value becomes an empty Bytes, so a missing output token compares equal to an empty one.
Bytes take(zbgss_buffer_desc& buffer) {
    const auto* p = static_cast<const uint8_t*>(buffer.value);
    Bytes out = p == nullptr ? Bytes{} : Bytes(p, p + buffer.length);
    gssp_release_buffer(nullptr, &buffer);
    return out;
}

// Major, minor and output token of one context call, kept together so each assertion can print the
// minor code.
struct Step {
    OM_uint32 major;
    OM_uint32 minor;
    Bytes token;
};

// Initiator side: owns a negotiating credential and the context that init_sec_context creates on
// the first step.
struct Client {
    zbgss_cred_id_t cred = nullptr;
    zbgss_ctx_id_t context = nullptr;

    // The logon text is imported as a mechanism-data name; the default carries an authcid and a
    // password, while Client("user=bob") carries no authcid.
    explicit Client(const std::string& logon = "authcid=alice password=s3cret!") {
        configureLibrary();
        zbgss_buffer_desc text{logon.size(), const_cast<char*>(logon.data())};
        zbgss_name_desc* name = nullptr;
        EXPECT_EQ(gssp_import_name(nullptr, &text, GSS_C_NT_ZBAT_MECHDATA_UTF8, &name), ZBGSS_S_COMPLETE);
        OM_uint32 minor = 0;
        EXPECT_EQ(ZBNEGO_acquire_cred(&minor, name, 0, nullptr, 1, &cred, nullptr, nullptr), ZBGSS_S_COMPLETE);
        // The name is released once the credential is acquired;
        // CredentialKeepsTheLogonNameEncrypted later reads the name held by the credential itself.
        gssp_release_name(nullptr, &name);
    }
    ~Client() {
        // The context is deleted before the credential it was built from.
        if (context != nullptr) ZBNEGO_delete_sec_context(nullptr, &context, nullptr);
        if (cred != nullptr) ZBNEGO_release_cred(nullptr, &cred);
    }
    // An empty input is passed as a null buffer, which is what the first call and the closing call
    // with an empty answer both rely on.
    Step step(const Bytes& in = {}) {
        zbgss_buffer_desc input{in.size(), const_cast<uint8_t*>(in.data())};
        zbgss_buffer_desc output{};
        Step s{};
        // The context is passed by address: the first call creates it and every later call
        // continues the same one.
        s.major = ZBNEGO_init_sec_context(&s.minor, cred, &context, nullptr, nullptr, 0x30, 0, nullptr,
                                          in.empty() ? nullptr : &input, nullptr, &output, nullptr, nullptr);
        s.token = take(output);
        return s;
    }
    // Reaches into the internal context to read negotiation state; valid only after step has
    // created the context.
    NegContext_desc& neg() { return static_cast<ZbnegoSecCtxDescStruct*>(context)->NegCtx; }
};

// Acceptor side: it has no credential of its own, and its context is created by the first accept
// call.
struct Server {
    zbgss_ctx_id_t context = nullptr;
    ~Server() {
        if (context != nullptr) ZBNEGO_delete_sec_context(nullptr, &context, nullptr);
    }
    Step step(const Bytes& in) {
        zbgss_buffer_desc input{in.size(), const_cast<uint8_t*>(in.data())};
        zbgss_buffer_desc output{};
        Step s{};
        // The input buffer is always passed, even when empty, unlike the client's first step.
        s.major = ZBNEGO_accept_sec_context(&s.minor, &context, nullptr, &input, nullptr, nullptr, nullptr, &output,
                                            nullptr, nullptr, nullptr);
        s.token = take(output);
        return s;
    }
};

// Maps the test's numbers to the mechanism's minor codes; the numbers are compared as they stand.
OM_uint32 M(OM_uint32 n) { return ZBNEGO_minor(n); }

TEST(ZbnegoList, CandidatesAreAuthenticationCapableFirstThenByRank) {
    configureLibrary();
    // After configuration the candidate list holds LDAP first and ZB2 second, the order the
    // exchange test relies on when it reads entry 0 as LDAP.
    ASSERT_EQ(ZbnegoMechList.entries.size(), 2u);
    EXPECT_EQ(ZbnegoMechList.entries[0].MechOid, kLdapOid);
    EXPECT_EQ(ZbnegoMechList.entries[1].MechOid, kZb2Oid);

    struct Row {
        const char* name;
        std::vector<std::pair<int, int>> in;  // (authentication, rank)
        std::vector<int> order;               // input positions, in sorted order
    };
    // Capable entries come first and, within each group, lower ranks come first. Example: inputs
    // (0,20), (1,70), (1,40) sort to positions 2 (capable, 40), 1 (capable, 70), 0 (incapable).
    const Row rows[] = {
        {"embedded", {{1, 40}, {1, 70}, {0, 20}}, {0, 1, 2}},
        {"capable ones move ahead", {{0, 20}, {1, 70}, {1, 40}}, {2, 1, 0}},
        {"rank within the incapable", {{0, 30}, {0, 10}, {1, 99}}, {2, 1, 0}},
        {"equal ranks keep a stable result", {{1, 5}, {1, 5}}, {0, 1}},
    };
    // MechIndex records each input position, so the sorted order can be read back as a list of
    // positions.
    for (const Row& row : rows) {
        std::vector<NegMechEntry_t> entries;
        for (size_t i = 0; i < row.in.size(); ++i) {
            NegMechEntry_t e;
            e.AuthenticationSupported = row.in[i].first;
            e.MechanismRank = row.in[i].second;
            e.MechIndex = static_cast<int32_t>(i);
            entries.push_back(e);
        }
        ZBNEGO_INT_SortNegMechList(entries);
        std::vector<int> got;
        for (const auto& e : entries) got.push_back(e.MechIndex);
        EXPECT_EQ(got, row.order) << row.name;
    }
}

// A NegTokenInit from a fixed context, byte for byte against the DER of this test: LDAP
// failed its credential (items 2 to 5), ZB2 carries a token, the authcid and a user follow.
TEST(ZbnegoTokens, NegTokenInitMatchesIndependentDer) {
    // A context built by hand, with no exchange behind it, so the token depends only on the fields
    // set here.
    NegContext_desc ctx;
    ctx.IsInitiator = 1;
    ctx.AuthenticationIdBuf = "alice";
    ctx.UserNameBuf = "bob";
    ZBNEGO_INT_InitNegLog(&ctx.NegLog);
    NegMechEntry_t ldap;
    ldap.MechOid = kLdapOid;
    ldap.MechState = NEG_MECH_STATE_REJECTED;
    ldap.MechReason = NEG_MECH_REASON_GSSAPI_ERROR;
    // The major status is expected as the minimal INTEGER 0D 00 00, its leading zero byte dropped;
    // the minor keeps all four bytes because its top bit is set.
    ldap.GssMajorStatus = 0x000D0000;
    ldap.GssMinorStatus = 0xe30001f5;  // negative as a 32-bit INTEGER
    ldap.GssMinorStatusText = "no";
    ldap.IsMechStateChanged = 1;
    NegMechEntry_t zb2;
    zb2.MechOid = kZb2Oid;
    zb2.MechState = NEG_MECH_STATE_AVAILABLE;
    zb2.MechReason = NEG_MECH_REASON_AVAILABLE;
    zb2.OutputToken.assign("\x01\x02\x03", 3);
    NegMechEntry_t gone;  // rejected earlier and already reported: left out
    gone.MechOid = {0x2B, 0x06, 0x01, 0x04, 0x01, 0x99};
    gone.MechState = NEG_MECH_STATE_REJECTED;
    // List order sets the order of NegMechs in the token; the third entry is expected to be left
    // out of the output.
    ctx.NegMechList.entries = {ldap, zb2, gone};

    zbgss_buffer_desc out{};
    OM_uint32 minor = 0;
    ASSERT_EQ(ZBNEGO_INT_ConstructOutputToken(&minor, NEG_MECH_TOKENTYPE_INIT, &ctx, &out), ZBGSS_S_COMPLETE)
        << std::hex << minor;
    // The expected LDAP NegMech fixes REJECTED at 3 and GSSAPI_ERROR at 2, followed by major,
    // minor and text under C3, C4 and C5.
    const Bytes ldapMech = tlv(0xE0, cat({tlv(0xC0, kLdapOid), small(0xC1, 3), small(0xC2, 2), tlv(0xC3, {0x0D, 0x00, 0x00}),
                                          tlv(0xC4, {0xE3, 0x00, 0x01, 0xF5}), tlv(0xC5, {'n', 'o'})}));
    // ZB2 is written with state 1 and its token under C6, and without a C2 reason item.
    const Bytes zb2Mech = tlv(0xE0, cat({tlv(0xC0, kZb2Oid), small(0xC1, 1), tlv(0xC6, {1, 2, 3})}));
    // Outer sequence: the NegMech list, item 1 equal to 2, the authcid under C2 and the user under
    // C4.
    const Bytes expected = tlv(0xE0, cat({tlv(0xE0, cat({ldapMech, zb2Mech})), small(0xC1, 2),
                                          tlv(0xC2, {'a', 'l', 'i', 'c', 'e'}), tlv(0xC4, {'b', 'o', 'b'})}));
    EXPECT_EQ(take(out), expected);
    // Writing cleared the change marks: a second token would carry only ZB2.
    EXPECT_EQ(ctx.NegMechList.entries[0].IsMechStateChanged, 0u);
}

TEST(ZbnegoExchange, InitiatorAgainstAcceptorSelectsZb2AndForwardsProtection) {
    Client client;
    Server server;
    Step c = client.step();
    ASSERT_EQ(c.major, ZBGSS_S_CONTINUE_NEEDED) << std::hex << c.minor;
    // NegTokenInit: sequence 0 whose item 2 is the authcid, and no item 3.
    ASSERT_GE(c.token.size(), 2u);
    // 0xE0 starts the NegTokenInit; responses built by resp start with 0xE1.
    EXPECT_EQ(c.token[0], 0xE0);
    EXPECT_FALSE(client.neg().AuthenticationIdBuf.empty());
    // With an authcid in the logon, single sign-on is not used.
    EXPECT_EQ(client.neg().IsSso, 0u);
    Step s{};
    // At most six rounds; the loop stops when the client has nothing to send, the server has
    // nothing to answer, or the client has already completed, so the server's last token is not
    // fed back.
    for (int round = 0; round < 6 && (c.major == ZBGSS_S_CONTINUE_NEEDED || !c.token.empty()); ++round) {
        if (c.token.empty()) break;
        s = server.step(c.token);
        ASSERT_FALSE(ZBGSS_ERROR(s.major)) << std::hex << s.minor;
        if (s.token.empty()) break;
        if (c.major == ZBGSS_S_COMPLETE) break;
        c = client.step(s.token);
        ASSERT_FALSE(ZBGSS_ERROR(c.major)) << std::hex << c.minor;
    }
    ASSERT_EQ(c.major, ZBGSS_S_COMPLETE);
    ASSERT_EQ(client.neg().NegState, NEG_STATE_COMPLETED);
    const auto& sel = client.neg().NegMechList.entries[static_cast<size_t>(client.neg().SelectedMechListIndex)];
    EXPECT_EQ(sel.MechOid, kZb2Oid);
    // Entry 0 is LDAP, which the acceptor rejects because it has no acceptor here.
    EXPECT_EQ(client.neg().NegMechList.entries[0].MechState, NEG_MECH_STATE_REJECTED);  // LDAP, by the acceptor

    // The logon sequence calls once more with the (empty) answer to its last token.
    const Step again = client.step();
    EXPECT_EQ(again.major, ZBGSS_S_COMPLETE) << std::hex << again.minor;
    EXPECT_TRUE(again.token.empty());

    // Protection goes to ZB2's contexts on both sides.
    ASSERT_EQ(s.major, ZBGSS_S_COMPLETE) << std::hex << s.minor;
    {
        const std::string message = "select 1";
        zbgss_buffer_desc in{message.size(), const_cast<char*>(message.data())};
        zbgss_buffer_desc wrapped{};
        OM_uint32 minor = 0;
        ASSERT_EQ(ZBNEGO_wrap(&minor, client.context, 1, 0, &in, nullptr, &wrapped), ZBGSS_S_COMPLETE) << std::hex
                                                                                                     << minor;
        zbgss_buffer_desc plain{};
        // A message wrapped by the client's context and unwrapped by the server's must come back
        // unchanged.
        ASSERT_EQ(ZBNEGO_unwrap(&minor, server.context, &wrapped, &plain, nullptr, nullptr), ZBGSS_S_COMPLETE)
            << std::hex << minor;
        EXPECT_EQ(std::string(static_cast<char*>(plain.value), plain.length), message);
        gssp_release_buffer(nullptr, &wrapped);
        gssp_release_buffer(nullptr, &plain);
    }

    // The user properties end with the ZBNEGOLOG record holding the log text.
    zbgss_buffer_desc props{};
    OM_uint32 minor = 0;
    ASSERT_EQ(ZBNEGO_inquire_properties_for_user(&minor, client.context, &props), ZBGSS_S_COMPLETE);
    const Bytes p = take(props);
    const std::string text(p.begin(), p.end());
    EXPECT_NE(text.find("ZBNEGO Negotiation Log"), std::string::npos);
    EXPECT_NE(text.find("ZBNEGO_INT_SelectMechanism: A mechanism has been selected"), std::string::npos);
    // The password from the logon text must not appear anywhere in the properties, including the
    // log.
    EXPECT_EQ(text.find("s3cret"), std::string::npos);
}

// Without an authcid single sign-on decides; neither LDAP nor ZB2 offers it, so both are
// rejected before any context step and the first step fails without a token.
TEST(ZbnegoExchange, WithoutAuthcidCandidatesWithoutSingleSignOnAreRejected) {
    Client client("user=bob");
    // The first step fails at once: all candidates are rejected before any of them runs.
    const Step s = client.step();
    EXPECT_EQ(s.major, ZBGSS_S_FAILURE);
    // The same minor code as the row in which the peer rejects every candidate.
    EXPECT_EQ(s.minor, M(1030));
    EXPECT_TRUE(s.token.empty());
    EXPECT_EQ(client.neg().NegState, NEG_STATE_REJECT);
    // The user name is recorded even though the negotiation was rejected.
    EXPECT_EQ(client.neg().UserNameBuf, "bob");
    for (const auto& e : client.neg().NegMechList.entries) {
        EXPECT_EQ(e.MechState, NEG_MECH_STATE_REJECTED);
        EXPECT_EQ(e.MechReason, NEG_MECH_REASON_SSO_REQUIRED);
    }
}

TEST(ZbnegoExchange, ProtectionBeforeCompletionIsRefused) {
    Client client;
    ASSERT_EQ(client.step().major, ZBGSS_S_CONTINUE_NEEDED);
    const std::string message = "x";
    zbgss_buffer_desc in{message.size(), const_cast<char*>(message.data())};
    zbgss_buffer_desc out{};
    OM_uint32 minor = 0;
    // Wrapping on an incomplete context fails with its own minor code, while wrap_size_limit
    // reports no context with another one.
    EXPECT_EQ(ZBNEGO_wrap(&minor, client.context, 1, 0, &in, nullptr, &out), ZBGSS_S_FAILURE);
    EXPECT_EQ(minor, M(1044));
    OM_uint32 max = 0;
    EXPECT_EQ(ZBNEGO_wrap_size_limit(&minor, client.context, 1, 0, 1000, &max), ZBGSS_S_NO_CONTEXT);
    EXPECT_EQ(minor, M(1025));
}

TEST(ZbnegoExchange, CredentialKeepsTheLogonNameEncrypted) {
    Client client;
    const auto* c = static_cast<const ZbnegoCredDescStruct*>(client.cred);
    const auto& held = c->pDesiredName->pElements[0].Name;
    const std::string bytes(static_cast<const char*>(held.value), held.length);
    // Neither the password nor the authcid may appear as plain bytes in the held name.
    EXPECT_EQ(bytes.find("s3cret"), std::string::npos);
    EXPECT_EQ(bytes.find("alice"), std::string::npos);
}

// Hostile or steering answers from the peer to the client's NegTokenInit.
TEST(ZbnegoPeerInput, SteeringAndFloodingAnswersAreRefused) {
    Bytes unknownOid = {0x2B, 0x06, 0x01, 0x04, 0x01, 0x99};
    // Appends the index to the base identifier, giving n distinct identifiers that do not trip the
    // duplicate check; five are expected to exceed the allowed count.
    auto unknown = [&](int n) {
        Bytes mechs;
        for (int i = 0; i < n; ++i) {
            Bytes oid = unknownOid;
            oid.push_back(static_cast<uint8_t>(i));
            mechs = cat({mechs, negMech(oid, NEG_MECH_STATE_AVAILABLE)});
        }
        return mechs;
    };
    struct Row {
        const char* name;
        Bytes token;
        OM_uint32 major;
        OM_uint32 minor;
    };
    // Each answer follows the client's NegTokenInit and must fail with the listed minor code and
    // no output token.
    const Row rows[] = {
        {"completed naming a mechanism not in the list",
         resp(negMech(kZb2Oid, NEG_MECH_STATE_SELECTED), NEG_STATE_COMPLETED, unknownOid), ZBGSS_S_FAILURE, M(1043)},
        {"completed naming an unestablished candidate",
         resp(negMech(kZb2Oid, NEG_MECH_STATE_SELECTED, NEG_MECH_REASON_DUE_TO_RANK), NEG_STATE_COMPLETED, kZb2Oid),
         ZBGSS_S_FAILURE, M(1011)},
        {"completed without an identifier", resp(negMech(kZb2Oid, NEG_MECH_STATE_SELECTED), NEG_STATE_COMPLETED),
         ZBGSS_S_FAILURE, M(1042)},
        {"request mic", resp(negMech(kZb2Oid, NEG_MECH_STATE_AVAILABLE), NEG_STATE_REQUEST_MIC), ZBGSS_S_FAILURE,
         M(1040)},
        {"state out of range", resp(negMech(kZb2Oid, NEG_MECH_STATE_AVAILABLE), 9), ZBGSS_S_FAILURE, M(1039)},
        {"every candidate rejected",
         resp(cat({negMech(kLdapOid, NEG_MECH_STATE_REJECTED, NEG_MECH_REASON_DUE_TO_POLICY),
                   negMech(kZb2Oid, NEG_MECH_STATE_REJECTED, NEG_MECH_REASON_DUE_TO_POLICY)}),
              NEG_STATE_INCOMPLETE),
         ZBGSS_S_FAILURE, M(1030)},
        {"the same identifier twice",
         resp(cat({negMech(kZb2Oid, NEG_MECH_STATE_AVAILABLE), negMech(kZb2Oid, NEG_MECH_STATE_AVAILABLE)}),
              NEG_STATE_INCOMPLETE),
         ZBGSS_S_FAILURE, M(1051)},
        {"more unknown mechanisms than allowed", resp(unknown(5), NEG_STATE_INCOMPLETE), ZBGSS_S_FAILURE, M(1051)},
        {"an empty identifier", resp(negMech({}, NEG_MECH_STATE_AVAILABLE), NEG_STATE_INCOMPLETE), ZBGSS_S_FAILURE,
         M(1051)},
        {"empty list", resp({}, NEG_STATE_INCOMPLETE), ZBGSS_S_FAILURE, M(1032)},
    };
    // A fresh client for each row, so the state left by one answer cannot affect the next.
    for (const Row& row : rows) {
        Client client;
        ASSERT_EQ(client.step().major, ZBGSS_S_CONTINUE_NEEDED) << row.name;
        const Step s = client.step(row.token);
        EXPECT_EQ(s.major, row.major) << row.name;
        EXPECT_EQ(s.minor, row.minor) << row.name << std::hex << " got " << s.minor;
        EXPECT_TRUE(s.token.empty()) << row.name;
    }
}

TEST(ZbnegoPeerInput, ARejectedCandidateCannotBeRevivedOrSelected) {
    struct Row {
        const char* name;
        Bytes token;
        // Index 0 is LDAP in the candidate list; index 2 is the unknown mechanism, appended after
        // the two candidates.
        size_t rejectedEntry;
    };
    const Bytes other = {0x2B, 0x06, 0x01, 0x04, 0x01, 0x99, 0x01};
    const Row rows[] = {
        {"peer rejects LDAP, then names it",
         resp(cat({negMech(kLdapOid, NEG_MECH_STATE_REJECTED, NEG_MECH_REASON_DUE_TO_POLICY),
                   negMech(kZb2Oid, NEG_MECH_STATE_AVAILABLE)}),
              NEG_STATE_COMPLETED, kLdapOid),
         0},
        {"peer names a mechanism unknown here that it listed",
         resp(negMech(other, NEG_MECH_STATE_SELECTED, NEG_MECH_REASON_DUE_TO_RANK), NEG_STATE_COMPLETED, other), 2},
    };
    for (const Row& row : rows) {
        Client client;
        ASSERT_EQ(client.step().major, ZBGSS_S_CONTINUE_NEEDED);
        const Step s = client.step(row.token);
        EXPECT_EQ(s.major, ZBGSS_S_FAILURE) << row.name;
        // Both cases end with the same code as naming a mechanism missing from the list.
        EXPECT_EQ(s.minor, M(1043)) << row.name;
        ASSERT_GT(client.neg().NegMechList.entries.size(), row.rejectedEntry);
        EXPECT_EQ(client.neg().NegMechList.entries[row.rejectedEntry].MechState, NEG_MECH_STATE_REJECTED) << row.name;
    }
}

TEST(ZbnegoPeerInput, AnUnknownMechanismIsRejectedAndReportedBackOnce) {
    Client client;
    ASSERT_EQ(client.step().major, ZBGSS_S_CONTINUE_NEEDED);
    const Bytes other = {0x2B, 0x06, 0x01, 0x04, 0x01, 0x99, 0x01};
    // The hand-made answer feeds no candidate, so the candidates fail their next step; the
    // unknown mechanism is recorded all the same.
    const Step s = client.step(resp(negMech(other, NEG_MECH_STATE_AVAILABLE), NEG_STATE_INCOMPLETE));
    EXPECT_EQ(s.minor, M(1030));
    // Unknown mechanisms are appended after the candidates, so the last entry is the one just
    // reported.
    const auto& added = client.neg().NegMechList.entries.back();
    EXPECT_EQ(added.MechOid, other);
    EXPECT_EQ(added.MechState, NEG_MECH_STATE_REJECTED);
    EXPECT_EQ(added.MechReason, NEG_MECH_REASON_NOT_AVAIL_AT_CLIENT);
    const std::string log = ZBNEGO_INT_GetNegLog(client.neg());
    // The log writes identifier bytes as dot-separated lowercase hex.
    EXPECT_NE(log.find("2b.06.01.04.01.99.01"), std::string::npos);
}

TEST(ZbnegoPeerInput, ALargestTokenOfTinyMechanismsEndsQuicklyWithAnError) {
    Client client;
    ASSERT_EQ(client.step().major, ZBGSS_S_CONTINUE_NEEDED);
    // The largest token a single sign-on response can carry (its length field has 16 bits),
    // filled with NegMechs of distinct identifiers unknown here.
    Bytes mechs;
    // Each NegMech takes 11 bytes (E0 09, C0 04 plus a 4-byte identifier, C1 01 01), so the loop
    // adds 5910 of them for 65010 bytes. The last two bytes carry i, so i = 130 gives 2B 80 81 02,
    // and no two identifiers are equal.
    for (uint32_t i = 0; mechs.size() < 65000; ++i) {
        const Bytes one = negMech({0x2B, static_cast<uint8_t>(i >> 14 | 0x80), static_cast<uint8_t>((i >> 7) | 0x80),
                                   static_cast<uint8_t>(i & 0x7F)},
                                  NEG_MECH_STATE_AVAILABLE);
        mechs.insert(mechs.end(), one.begin(), one.end());
    }
    const auto start = std::chrono::steady_clock::now();
    const Step s = client.step(resp(mechs, NEG_STATE_INCOMPLETE));
    // The bound allows for slow machines; the point is that the walk stops early.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    EXPECT_EQ(s.minor, M(1051));
    // The list may grow only by the per-token allowance of unknown mechanisms beyond the two
    // candidates, however many NegMechs the token holds.
    EXPECT_LE(client.neg().NegMechList.entries.size(), 2u + zbnego::UNKNOWN_MECHS_PER_TOKEN);
}

TEST(ZbnegoProperties, TheRecordWalkStopsAtABadLength) {
    struct Row {
        const char* name;
        Bytes props;
        OM_uint32 major;
    };
    // Writes id and length in host byte order at the start of a buffer of at least six zeroed
    // bytes; the length field may disagree with the real size, which the bad rows use.
    auto record = [](uint16_t id, uint16_t length) {
        Bytes r(length < 6 ? 6 : length, 0);
        std::memcpy(r.data(), &id, 2);
        std::memcpy(r.data() + 2, &length, 2);
        return r;
    };
    // A zero length must fail, because a walk advancing by the stated length would never move; the
    // third row claims 12 bytes but supplies only 8.
    const Row rows[] = {
        {"well formed", cat({record(15, 12), record(8, 16)}), ZBGSS_S_COMPLETE},
        {"zero length", cat({record(15, 12), record(15, 0)}), ZBGSS_S_FAILURE},
        {"running past the buffer", [&] { Bytes b = record(15, 12); b.resize(8); return b; }(), ZBGSS_S_FAILURE},
    };
    for (const Row& row : rows) {
        zbgss_buffer_desc in{row.props.size(), const_cast<uint8_t*>(row.props.data())};
        zbgss_buffer_desc out{};
        OM_uint32 minor = 0;
        EXPECT_EQ(ZBNEGO_INT_BuildUserProperties(&minor, &in, 1, "log", &out), row.major) << row.name;
        gssp_release_buffer(nullptr, &out);
    }
}

TEST(ZbnegoLog, GrowsBeyondSixtyFourAndCutsTheTextToFitOneRecord) {
    NegContext_desc ctx;
    ctx.IsInitiator = 1;
    ZBNEGO_INT_InitNegLog(&ctx.NegLog);
    // The 65th entry grows the capacity from 64 to 80.
    for (int i = 0; i < 65; ++i) ZBNEGO_INT_NegLogEntry(&ctx, nullptr, "event");
    EXPECT_EQ(ctx.NegLog.MaxCount, 80u);
    for (int i = 0; i < 2000; ++i) ZBNEGO_INT_NegLogEntry(&ctx, nullptr, "event");
    // Records stop at LOG_RECORD_CAP, and the text is cut to LOG_TEXT_LIMIT, ending with the cut
    // marker.
    EXPECT_EQ(ctx.NegLog.pRecords.size(), zbnego::LOG_RECORD_CAP);
    const std::string text = ZBNEGO_INT_GetNegLog(ctx);
    EXPECT_EQ(text.size(), zbnego::LOG_TEXT_LIMIT);
    EXPECT_EQ(text.substr(text.size() - std::strlen(zbnego::LOG_CUT_MARKER)), zbnego::LOG_CUT_MARKER);
    zbgss_buffer_desc out{};
    // No minor pointer and no input properties: the output holds the log record built from the
    // text alone.
    ASSERT_EQ(ZBNEGO_INT_BuildUserProperties(nullptr, nullptr, 0, text, &out), ZBGSS_S_COMPLETE);
    uint16_t length = 0;
    // The log record is read at byte 16 of the output; its length field follows its 2-byte id, and
    // the full text must still fit this 16-bit field.
    std::memcpy(&length, static_cast<uint8_t*>(out.value) + 16 + 2, 2);
    EXPECT_EQ(length, 65532);
    gssp_release_buffer(nullptr, &out);
}

TEST(ZbnegoLog, PeerTextsAreEscaped) {
    NegContext_desc ctx;
    ZBNEGO_INT_InitNegLog(&ctx.NegLog);
    NegMechEntry_t e;
    e.MechOid = kZb2Oid;
    e.MechState = NEG_MECH_STATE_REJECTED;
    e.MechReason = NEG_MECH_REASON_GSSAPI_ERROR;
    e.GssMinorStatusText = std::string("bad\n\x1b[2Jtext", 13);
    ZBNEGO_INT_NegLogEntry(&ctx, &e, "x");
    const std::string text = ZBNEGO_INT_GetNegLog(ctx);
    // A line feed becomes the literal text \x0a and the escape byte becomes \x1b, while printable
    // bytes stay as they are.
    EXPECT_NE(text.find("bad\\x0a\\x1b[2Jtext"), std::string::npos);
    // No raw escape byte from the peer's text may reach the log.
    EXPECT_EQ(text.find('\x1b'), std::string::npos);
}

}  // namespace
