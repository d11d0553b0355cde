// The LDAP initiator against the independent acceptor of tests/peer: token layouts, the
// single and two-message forms with every QOP and the legacy QOP, the credential kept
// encrypted, the user properties, and the refusal of acceptor tokens that lie about their
// lengths or contents.
#include <cstring>
#include <functional>
#include <mutex>

#include <gtest/gtest.h>

#include "mech/ldap/ldap.h"
#include "mech/zb2/zb2.h"
#include "peer/ldap_acceptor.h"
#include "zbgss/api.h"
#include "zbgss/gssp_helpers.h"
#include "zbgss/init.h"
#include "zbgss/qop_negotiation.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The library stays configured across every test in the process and is terminated once, after the
// last test.
class LibraryEnvironment : public ::testing::Environment {
public:
    void TearDown() override { zbgss_INT_LibTerminate(); }
};
::testing::Environment* const g_environment = ::testing::AddGlobalTestEnvironment(new LibraryEnvironment);

// Registration and configuration happen once per process. A failed ASSERT in the lambda leaves
// only the lambda, so later tests run against whatever state was reached.
void configureLibrary() {
    static std::once_flag once;
    std::call_once(once, [] {
        // ZB2 is the embedded configuration's default mechanism, so it must be there too.
        ASSERT_TRUE(zbgss_INT_RegisterLinkedVector("ZB2_vector", &ZB2_vector));
        ASSERT_TRUE(zbgss_INT_RegisterLinkedVector("ldapv3_vector", &ldapv3_vector));
        OM_uint32 minor = 0;
        ASSERT_EQ(zbgss_configure(&minor, ZBGSS_CONFIGURE_CLIENT, nullptr, nullptr), ZBGSS_S_COMPLETE) << std::hex
                                                                                                       << minor;
    });
}

// Reads four bytes at offset at, big-endian, without a bounds check. For example, bytes 00 00 01
// 2C give 300.
uint32_t be32(const Bytes& t, size_t at) {
    return (uint32_t{t[at]} << 24) | (uint32_t{t[at + 1]} << 16) | (uint32_t{t[at + 2]} << 8) | t[at + 3];
}
// Overwrites four existing bytes at offset at, big-endian. It never grows the vector, so at + 4
// must be within the size.
void put32(Bytes& t, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) t[at + static_cast<size_t>(i)] = static_cast<uint8_t>(v >> (8 * (3 - i)));
}

// A null value gives an empty vector. The bytes are copied before the buffer is released.
Bytes take(zbgss_buffer_desc& buffer) {
    const auto* p = static_cast<const uint8_t*>(buffer.value);
    Bytes out = p == nullptr ? Bytes{} : Bytes(p, p + buffer.length);
    gssp_release_buffer(nullptr, &buffer);
    return out;
}

constexpr const char* kLogonData = "authcid=alice password=s3cret!";

struct Status {
    OM_uint32 major;
    OM_uint32 minor;
};

// An LDAP credential for the logon data and the initiator context, released at the end.
struct Initiator {
    zbgss_cred_id_t cred = nullptr;
    zbgss_ctx_id_t context = nullptr;
    // Receives the ret_flags of each init_sec_context step.
    OM_uint32 flags = 0;

    // EXPECT rather than ASSERT, since a constructor cannot return early. If acquire fails, cred
    // stays null and the destructor skips it.
    explicit Initiator(const std::string& logon = kLogonData) {
        zbgss_buffer_desc text{logon.size(), const_cast<char*>(logon.data())};
        zbgss_name_desc* name = nullptr;
        EXPECT_EQ(gssp_import_name(nullptr, &text, GSS_C_NT_ZBAT_MECHDATA_UTF8, &name), ZBGSS_S_COMPLETE);
        OM_uint32 minor = 0;
        EXPECT_EQ(ldapv3_acquire_cred(&minor, name, 0, nullptr, 1, &cred, nullptr, nullptr), ZBGSS_S_COMPLETE)
            << std::hex << minor;
        gssp_release_name(nullptr, &name);
    }
    ~Initiator() {
        // Delete is called even with a null context, while release_cred is only called for a
        // non-null credential.
        ldapv3_delete_sec_context(nullptr, &context, nullptr);
        if (cred != nullptr) ldapv3_release_cred(nullptr, &cred);
    }
    // Only meaningful after a step has created the context.
    LdapSecCtx_int_t& ctx() { return *static_cast<LdapSecCtx_int_t*>(context); }

    Status step(const Bytes* input, Bytes& output) {
        // A copy gives the buffer writable memory. An empty input gets a null value, while a null
        // input pointer marks the first call.
        Bytes copy = input != nullptr ? *input : Bytes{};
        zbgss_buffer_desc in{copy.size(), copy.empty() ? nullptr : copy.data()};
        zbgss_buffer_desc out{};
        Status s{};
        // No target name is given, and the returned flags land in flags.
        s.major = ldapv3_init_sec_context(&s.minor, cred, &context, nullptr, LDAP_OID, 0, 0, nullptr,
                                          input != nullptr ? &in : nullptr, nullptr, &out, &flags, nullptr);
        // The output is replaced after every call, including failed ones.
        output = take(out);
        return s;
    }

    Bytes wrap(const Bytes& message, bool conf, OM_uint32 qop) {
        Bytes copy = message;
        zbgss_buffer_desc in{copy.size(), copy.data()};
        zbgss_buffer_desc out{};
        OM_uint32 minor = 0;
        // A wrap failure is only reported. Whatever out holds is still returned.
        EXPECT_EQ(ldapv3_wrap(&minor, context, conf ? 1 : 0, qop, &in, nullptr, &out), ZBGSS_S_COMPLETE)
            << std::hex << minor;
        return take(out);
    }
    Status unwrap(const Bytes& token, Bytes& message) {
        Bytes copy = token;
        zbgss_buffer_desc in{copy.size(), copy.data()};
        zbgss_buffer_desc out{};
        Status s{};
        // The status is returned rather than asserted, so tests can check refusals.
        s.major = ldapv3_unwrap(&s.minor, context, &in, &out, nullptr, nullptr);
        message = take(out);
        return s;
    }
};

// A user-property record: DataId, Length (whole record) and value length, big-endian.
Bytes record(uint16_t id, const Bytes& value) {
    // Length counts the 6-byte header plus the value. For example, record(9, "alice") gives 00 09
    // 00 0B 00 05 followed by the five letters.
    const uint16_t length = static_cast<uint16_t>(6 + value.size());
    Bytes r = {static_cast<uint8_t>(id >> 8), static_cast<uint8_t>(id), static_cast<uint8_t>(length >> 8),
               static_cast<uint8_t>(length), static_cast<uint8_t>(value.size() >> 8),
               static_cast<uint8_t>(value.size())};
    r.reserve(r.size() + value.size());
    r.insert(r.end(), value.begin(), value.end());
    return r;
}

class LdapExchange : public ::testing::Test {
protected:
    // Each test's fixture calls this first; only the first call in the process does any work.
    void SetUp() override { configureLibrary(); }

    // Runs the initiator against the acceptor up to completion.
    static void establish(Initiator& init, zbpeer::LdapAcceptor& peer, bool single) {
        // The tokens are named in exchange order, and none receives the output of the last step.
        Bytes t1, t2, t3, reply, t4, t5, none;
        ASSERT_EQ(init.step(nullptr, t1).major, ZBGSS_S_CONTINUE_NEEDED);
        ASSERT_TRUE(peer.answer(t1, t2));
        const Status s = init.step(&t2, t3);
        ASSERT_EQ(s.major, ZBGSS_S_CONTINUE_NEEDED) << std::hex << s.minor;
        // In the single form, the acceptor's answer to token 3 already leads the context to
        // CTX_USER_PROPERTIES and is fed to the final step as it is.
        ASSERT_TRUE(peer.takeKeys(t3, reply));
        // In the two-message form, the context waits in CTX_BINDABLE, sends the logon data as
        // token 4, and the acceptor's answer t5 becomes the reply for the final step.
        if (!single) {
            EXPECT_EQ(init.ctx().fCompletionStatus, ldap::CTX_BINDABLE);
            ASSERT_EQ(init.step(&reply, t4).major, ZBGSS_S_CONTINUE_NEEDED);
            ASSERT_TRUE(peer.takeLogonData(t4, t5));
            reply = t5;
        }
        EXPECT_EQ(init.ctx().fCompletionStatus, ldap::CTX_USER_PROPERTIES);
        const Status last = init.step(&reply, none);
        ASSERT_EQ(last.major, ZBGSS_S_COMPLETE) << std::hex << last.minor;
        // On completion the minor status carries this fixed value rather than 0.
        EXPECT_EQ(last.minor, 0x230001f4u);
        EXPECT_TRUE(none.empty());
    }
};

}  // namespace

TEST_F(LdapExchange, FirstTokenLayout) {
    Initiator init;
    Bytes t1;
    const Status s = init.step(nullptr, t1);
    ASSERT_EQ(s.major, ZBGSS_S_CONTINUE_NEEDED);
    // Bytes 80 onwards hold the cipher suites, so n is their count in bytes.
    ASSERT_GT(t1.size(), 80u);
    const size_t n = t1.size() - 80;
    // Version 1, msgType 1, ByteVar 1, initiator; length 64 + n; capabilities 00 00 00 1D;
    // Flag 0 (delegation is off in the embedded configuration).
    const Bytes header = {1, 1, 1, 0, 0, 0, static_cast<uint8_t>((64 + n) >> 8), static_cast<uint8_t>(64 + n),
                          0, 0, 0, 0x1D, 0, 0, 0, 0};
    EXPECT_EQ(Bytes(t1.begin(), t1.begin() + 16), header);
    EXPECT_EQ(be32(t1, 36), n);
    gssp_cipher_suites suites{};
    // The library's own cipher-suite list must appear byte for byte after offset 80, and it is
    // freed with zbgss_free.
    ASSERT_EQ(gssp_get_cipher_suites(nullptr, &suites), ZBGSS_S_COMPLETE);
    EXPECT_EQ(Bytes(t1.begin() + 80, t1.end()), Bytes(suites.ciphersuites, suites.ciphersuites + suites.length));
    zbgss_free(suites.ciphersuites);
    // 0x30 | 4 | 8 = 0x3C after the first step.
    EXPECT_EQ(init.flags, 0x30u | 4u | 8u);  // confidentiality, integrity, replay and sequence detection
}

TEST_F(LdapExchange, BothFormsWithEveryQopAgainstTheReferenceAcceptor) {
    // The QOP list given to the acceptor for the keyed legacy-wrap row in place of the standard
    // one.
    const std::vector<refpeer::Qop> cbcOnly = {{1, 128, 4}, {1, 192, 6}, {1, 256, 4}, {1, 128, 6}};
    struct Row {
        const char* name;
        uint32_t capabilities;
        std::vector<refpeer::Qop> qops;
        int qopCount;  // QOP numbers usable afterwards
    };
    // Capability bit 0x08 selects the single-message form (see the establish call): 0x1D, 0x0D and
    // 0x08 are single, while 0x15, 0x01 and 0x00 use two messages.
    const Row rows[] = {
        {"single message, four QOPs, new wrap", 0x1D, refpeer::standardQops(), 4},
        {"two messages, four QOPs, new wrap", 0x15, refpeer::standardQops(), 4},
        {"single message, four QOPs, keyed legacy wrap", 0x0D, cbcOnly, 4},
        {"two messages, legacy QOP, keyed headers", 0x01, {}, 1},
        {"single message, legacy QOP, V1 headers", 0x08, {}, 1},
        {"two messages, legacy QOP, V1 headers", 0x00, {}, 1},
    };
    // Two records, id 9 with a 5-byte value (11 bytes) and id 8 with none (6 bytes), 17 bytes in
    // all.
    const Bytes properties = [] {
        Bytes p = record(9, {'a', 'l', 'i', 'c', 'e'});
        const Bytes more = record(8, {});
        p.insert(p.end(), more.begin(), more.end());
        return p;
    }();
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        zbpeer::LdapAcceptorOptions options;
        options.capabilities = row.capabilities;
        // An empty list leaves the acceptor's default QOPs in place.
        if (!row.qops.empty()) options.qops = row.qops;
        options.userProperties = properties;
        zbpeer::LdapAcceptor peer(options);
        Initiator init;
        establish(init, peer, (row.capabilities & 0x08) != 0);
        // A fatal failure inside the static establish helper returns only from that helper, so the
        // test stops here itself.
        if (HasFatalFailure()) return;
        EXPECT_EQ(peer.logonData(), kLogonData);
        // Completion adds 0x80 and 0x100 to the 0x3C of the first step, giving 0x1BC.
        EXPECT_EQ(init.flags, 0x10u | 0x20u | 0x80u | 0x100u | 4u | 8u);

        // The user properties, their record headers in host order.
        zbgss_buffer_desc props{};
        ASSERT_EQ(ldapv3_inquire_properties_for_user(nullptr, init.context, &props), ZBGSS_S_COMPLETE);
        const Bytes stored = take(props);
        ASSERT_EQ(stored.size(), properties.size());
        uint16_t id = 0, length = 0;
        // The records were sent big-endian by record(), but the stored headers read as raw uint16
        // values give 9 and 11, so the context holds them in host order.
        std::memcpy(&id, stored.data(), 2);
        std::memcpy(&length, stored.data() + 2, 2);
        EXPECT_EQ(id, 9);
        EXPECT_EQ(length, 11);
        EXPECT_EQ(Bytes(stored.begin() + 6, stored.begin() + 11), Bytes({'a', 'l', 'i', 'c', 'e'}));

        // QOP numbers run from 0 to qopCount - 1; the legacy rows use QOP 0 only.
        for (int qop = 0; qop < row.qopCount; ++qop) {
            SCOPED_TRACE(qop);
            for (bool conf : {true, false}) {
                // Both the length (300 + qop) and the fill byte (0x41 + qop) change per QOP, so a
                // token opened with the wrong QOP cannot match.
                const Bytes message(300 + static_cast<size_t>(qop), static_cast<uint8_t>(0x41 + qop));
                // Each message is wrapped by the initiator and opened by the acceptor, then
                // wrapped by the acceptor and opened by the initiator.
                const std::optional<Bytes> opened = peer.unwrap(init.wrap(message, conf, static_cast<OM_uint32>(qop)));
                ASSERT_TRUE(opened.has_value());
                EXPECT_EQ(*opened, message);
                Bytes back;
                const Status s = init.unwrap(peer.wrap(message, conf, qop), back);
                EXPECT_EQ(s.major, ZBGSS_S_COMPLETE) << std::hex << s.minor;
                EXPECT_EQ(back, message);
            }
        }
        // A call after completion answers complete again with nothing to send.
        Bytes again;
        // The same vector serves as input and output. step copies the input before overwriting the
        // output, so an empty input token is passed.
        EXPECT_EQ(init.step(&again, again).major, ZBGSS_S_COMPLETE);
        EXPECT_TRUE(again.empty());
    }
}

TEST_F(LdapExchange, InnerTokenOfTheTwoMessageForm) {
    zbpeer::LdapAcceptorOptions options;
    // 0x15 lacks bit 0x08, so this is the two-message form.
    options.capabilities = 0x15;
    zbpeer::LdapAcceptor peer(options);
    // A doubled at-sign and a space pass through verbatim into the inner token.
    const std::string logon = "user@@pass word";
    Initiator init(logon);
    Bytes t1, t2, t3, ack, t4;
    ASSERT_EQ(init.step(nullptr, t1).major, ZBGSS_S_CONTINUE_NEEDED);
    ASSERT_TRUE(peer.answer(t1, t2));
    ASSERT_EQ(init.step(&t2, t3).major, ZBGSS_S_CONTINUE_NEEDED);
    ASSERT_TRUE(peer.takeKeys(t3, ack));
    ASSERT_EQ(init.step(&ack, t4).major, ZBGSS_S_CONTINUE_NEEDED);
    // The inner token, written by hand: version 3 (capability 0x01), msgType 5, ByteVar 2,
    // initiator, length L + 1, bytes 8-15 zero; the L bytes of the logon data; one zero byte.
    const std::optional<Bytes> inner = peer.unwrap(t4);
    ASSERT_TRUE(inner.has_value());
    // With this 15-byte logon, L + 1 = 16 fits the single length byte written, and the inner token
    // is 16 + 15 + 1 = 32 bytes.
    const uint8_t L = static_cast<uint8_t>(logon.size());
    Bytes expected = {3, 5, 2, 0, 0, 0, 0, static_cast<uint8_t>(L + 1), 0, 0, 0, 0, 0, 0, 0, 0};
    expected.insert(expected.end(), logon.begin(), logon.end());
    expected.push_back(0);
    EXPECT_EQ(*inner, expected);
    EXPECT_EQ(inner->size(), 16u + L + 1u);
}

TEST_F(LdapExchange, CredentialKeepsTheLogonDataEncrypted) {
    Initiator init;
    const auto* cred = static_cast<const zbgss_cred_id_int_desc*>(init.cred);
    // The first element of the credential's principal name is what the credential holds; neither
    // the password nor the user name appears in it.
    const zbgss_buffer_desc& held = cred->PrincipalName->pElements[0].Name;
    const std::string plain = kLogonData;
    const std::string heldText(static_cast<const char*>(held.value), held.length);
    EXPECT_EQ(heldText.find("s3cret"), std::string::npos);
    EXPECT_EQ(heldText.find("alice"), std::string::npos);

    zbgss_name_t name = nullptr;
    // inquire_cred still hands back a name whose first element is the plain logon text.
    ASSERT_EQ(ldapv3_inquire_cred(nullptr, init.cred, &name, nullptr, nullptr, nullptr), ZBGSS_S_COMPLETE);
    auto* copy = static_cast<zbgss_name_desc*>(name);
    EXPECT_EQ(std::string(static_cast<const char*>(copy->pElements[0].Name.value), copy->pElements[0].Name.length),
              plain);
    // copy is the same pointer as name, so this one release frees the returned name.
    gssp_release_name(nullptr, &copy);
}

TEST_F(LdapExchange, BadAcceptorTokensAreRefused) {
    struct Row {
        const char* name;
        uint32_t capabilities;
        // Each row damages token 2, or, when damage2 is null, the acceptor's answer to token 3 in
        // the single form, and expects a failure with the given minor status.
        std::function<void(Bytes&)> damage2;  // token 2
        std::function<void(Bytes&)> damage5;  // token 5 (single form only)
        OM_uint32 minor;
    };
    // The rows cut or rewrite the four-byte fields at body offsets 8, 12 and 20, which follow the
    // 16-byte header. 80 + 100 is shorter than the 80 + p bytes the row name refers to.
    constexpr size_t p = 256;  // the group's length in bytes
    const Row rows[] = {
        {"token shorter than P", 0x1D, [](Bytes& t) { t.resize(80 + 100); }, nullptr, 0xe30001f7},
        {"public key shorter than P", 0x1D, [](Bytes& t) { put32(t, 16 + 12, 255); }, nullptr, 0xe30001f7},
        {"no G", 0x1D, [](Bytes& t) { put32(t, 16 + 8, 0); }, nullptr, 0xe30001f7},
        {"QOP parcel past the end", 0x1D, [](Bytes& t) { put32(t, 16 + 20, 0x10000); }, nullptr, 0xe30001f7},
        {"three QOPs", 0x1D, [](Bytes& t) {
             const Bytes three = refpeer::qopParcel({{5, 128, 6}, {1, 128, 4}, {5, 192, 6}});
             // Truncated to 80 + 3 * 256 = 848 bytes, with the three-entry parcel appended. Its
             // length field and the header length (size minus 16) are both rewritten, so only the
             // count is wrong.
             t.resize(80 + 3 * p);
             t.insert(t.end(), three.begin(), three.end());
             put32(t, 16 + 20, static_cast<uint32_t>(three.size()));
             put32(t, 4, static_cast<uint32_t>(t.size() - 16));
         }, nullptr, 0xe300022b},
        {"header not proper", 0x1D, [](Bytes& t) { t[0] = 2; }, nullptr, 0xe3000201},
        // The new wrap form needs the HMAC keys that only four QOPs bring.
        {"new wrap form without four QOPs", 0x18, [](Bytes&) {}, nullptr, 0xe30001fe},
        {"token 5 length past its end", 0x1D, nullptr, [](Bytes& t) { put32(t, 4, static_cast<uint32_t>(t.size())); },
         0xe30001f7},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        zbpeer::LdapAcceptorOptions options;
        options.capabilities = row.capabilities;
        options.userProperties = record(9, {'x'});
        zbpeer::LdapAcceptor peer(options);
        Initiator init;
        Bytes t1, t2, t3, t5, out;
        ASSERT_EQ(init.step(nullptr, t1).major, ZBGSS_S_CONTINUE_NEEDED);
        ASSERT_TRUE(peer.answer(t1, t2));
        // A damaged token 2 must fail the step, produce no output, and end the row.
        if (row.damage2) {
            row.damage2(t2);
            const Status s = init.step(&t2, t3);
            EXPECT_EQ(s.major, ZBGSS_S_FAILURE);
            EXPECT_EQ(s.minor, row.minor) << std::hex << s.minor;
            EXPECT_TRUE(t3.empty());
            continue;
        }
        ASSERT_EQ(init.step(&t2, t3).major, ZBGSS_S_CONTINUE_NEEDED);
        ASSERT_TRUE(peer.takeKeys(t3, t5));
        // Rows without damage2 must carry damage5. Setting length 4 to the full size claims 16
        // bytes more than follow the header.
        row.damage5(t5);
        const Status s = init.step(&t5, out);
        EXPECT_EQ(s.major, ZBGSS_S_FAILURE);
        EXPECT_EQ(s.minor, row.minor) << std::hex << s.minor;
    }
}

TEST(LdapProperties, RecordHeadersTurnToHostOrderUntilABadLength) {
    Bytes props = record(9, {1, 2, 3, 4});  // 10 bytes
    const Bytes headerOnly = record(8, {});  // 6 bytes
    props.insert(props.end(), headerOnly.begin(), headerOnly.end());
    Bytes converted = props;
    // Header fields are converted to host order in place, record by record, following each Length.
    // For example, the second record starts at offset 10 because the first has Length 10.
    ldapv3_INT_normalize_props(converted.data(), converted.size());
    uint16_t v[3];
    std::memcpy(v, converted.data(), 6);
    EXPECT_EQ(v[0], 9);
    EXPECT_EQ(v[1], 10);
    EXPECT_EQ(v[2], 4);
    std::memcpy(v, converted.data() + 10, 6);
    EXPECT_EQ(v[0], 8);
    EXPECT_EQ(v[1], 6);
    EXPECT_EQ(v[2], 0);

    // A record of Length 4 stops the walk there; what follows stays as received.
    Bytes stopped = record(9, {1, 2, 3, 4});
    // A Length of 4 is smaller than the 6-byte header, so the walk stops at offset 10, leaving
    // this record and the valid one after it as received.
    const Bytes bad = {0, 7, 0, 4, 0, 0};
    stopped.insert(stopped.end(), bad.begin(), bad.end());
    stopped.insert(stopped.end(), headerOnly.begin(), headerOnly.end());
    Bytes after = stopped;
    ldapv3_INT_normalize_props(after.data(), after.size());
    EXPECT_EQ(Bytes(after.begin() + 10, after.end()), Bytes(stopped.begin() + 10, stopped.end()));
}

TEST_F(LdapExchange, StubAndStates) {
    OM_uint32 minor = 0;
    // The acceptor side is a stub: every call answers unavailable with a fixed minor status.
    EXPECT_EQ(ldapv3_accept_sec_context(&minor, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                        nullptr, nullptr),
              ZBGSS_S_UNAVAILABLE);
    EXPECT_EQ(minor, 0xe30001feu);  // 510

    Initiator init;
    Bytes t1, out;
    ASSERT_EQ(init.step(nullptr, t1).major, ZBGSS_S_CONTINUE_NEEDED);
    // Writing the state directly puts the context where it cannot take the next token, so the step
    // must fail.
    init.ctx().fCompletionStatus = ldap::CTX_COMPUTE_KEY;
    const Status s = init.step(&t1, out);
    EXPECT_EQ(s.major, ZBGSS_S_FAILURE);
    EXPECT_EQ(s.minor, 0xe3000209u);  // 521
}

TEST_F(LdapExchange, DelegationFlagFollowsThePropertyAndTheRequest) {
    struct Row {
        int32_t property;
        OM_uint32 reqFlags;
        uint8_t flag;
    };
    // Flag byte 12 becomes 0x10 only when the property is nonzero and bit 1 of reqFlags is set; 1
    // and 255 both have it, and property 0 always gives 0.
    const Row rows[] = {{0, 255, 0}, {1, 0, 0}, {1, 1, 0x10}, {1, 255, 0x10}};
    // The global property is saved and restored after the loop, since each row changes it.
    const int32_t saved = ldapv3_fDelegateCredentials;
    for (const Row& row : rows) {
        ldapv3_fDelegateCredentials = row.property;
        Initiator init;
        zbgss_buffer_desc out{};
        ASSERT_EQ(ldapv3_init_sec_context(nullptr, init.cred, &init.context, nullptr, LDAP_OID, row.reqFlags, 0, nullptr,
                                          nullptr, nullptr, &out, nullptr, nullptr),
                  ZBGSS_S_CONTINUE_NEEDED);
        const Bytes t1 = take(out);
        // Byte 12 is the Flag byte of the first token's header, 0 in FirstTokenLayout.
        EXPECT_EQ(t1[12], row.flag) << row.property << " " << row.reqFlags;
    }
    ldapv3_fDelegateCredentials = saved;
}
