// The adapter against the real library core with the fake mechanism behind every configured
// mechanism: the gateway's announcements, the mechanism choice, the logon name and the
// credential, the token steps, message protection and the release of everything.
#include <gtest/gtest.h>

#include <cstring>
#include <regex>
#include <string>
#include <vector>

#include "fake_mechanism.h"
#include "zbgss/api.h"
#include "zembricasql/errors/log.h"
#include "zembricasql/security/security_adapter.h"
#include "zembricasql/security/security_hooks.h"
#include "zembsso/install.h"
#include "zembsso/zembsso.h"

namespace {

using namespace zembsso_test;
using namespace std::string_literals;

// Log flags of 0 keep the adapter silent; tests that inspect log lines pass 3 instead.
constexpr uint32_t kNoLog = 0;

std::string name8(const char* text) {
    // Pads with blanks, or truncates, to exactly 8 characters, the fixed width of mechanism names
    // in the record and in the available-mechanism records.
    std::string padded(text);
    padded.resize(8, ' ');
    return padded;
}

class AdapterTest : public ::testing::Test {
protected:
    void SetUp() override {
        // configureOnce and resetFake run before every test, so the fake's recorded counts checked
        // in TearDown come from the current test.
        configureOnce();
        resetFake();
    }
    void TearDown() override {
        // gss_term must clear the record pointer and leave no live credential or context; it must
        // also return 0 on a null record, since tests call TearDown mid-test to start over and the
        // next offer then creates a fresh record.
        OM_uint32 reason = 0;
        EXPECT_EQ(zembsso::gss_term(&m_record, kNoLog, &reason), 0u);
        EXPECT_EQ(m_record, nullptr);
        EXPECT_EQ(recorded().liveCredentials, 0) << "gss_term releases the credential";
        EXPECT_EQ(recorded().liveContexts, 0) << "gss_term deletes the context";
    }

    // The gateway's announcements: one parcel per mechanism name, "*" marks its default and
    // "+" its default negotiating mechanism.
    void offer(std::initializer_list<const char*> mechs, uint32_t log = kNoLog) {
        // Markers are stripped from the end in any order, so "ZBNEGO+" becomes ZBNEGO announced as
        // the default negotiating mechanism, and each list entry becomes one announcement parcel.
        for (const char* entry : mechs) {
            std::string name(entry);
            bool isDefault = false;
            bool isDefaultNego = false;
            while (!name.empty() && (name.back() == '*' || name.back() == '+')) {
                (name.back() == '*' ? isDefault : isDefaultNego) = true;
                name.pop_back();
            }
            OM_uint32 reason = 0;
            // ASSERT inside a void helper returns only from offer, so the calling test goes on
            // after a refused announcement with the failure recorded.
            const std::vector<uint8_t> bytes = authMechParcel(mechOidBytes(name.c_str()), isDefault, isDefaultNego);
            ASSERT_EQ(zembsso::gss_append_common_mechs_list(&m_record, log, &reason, bytes), 0u) << name;
        }
    }

    OM_uint32 logon(const char* logmech, const char* user, const char* password, const std::string& logonData = "",
                    uint32_t level = 0, uint32_t log = kNoLog) {
        // Sets things up as the driver would: mechanism name and logon data, the UTF-8 name
        // charset, the gateway's negotiating level, then gss_init for host db.example. An empty
        // logmech passes no name at all rather than 8 blanks; empty logon data is passed with
        // length 0.
        OM_uint32 reason = 0;
        const std::string mech = name8(logmech);
        EXPECT_EQ(zembsso::gss_set_user_mech_info(&m_record, log, &reason, logmech[0] != 0 ? mech.data() : nullptr,
                                                  logonData.data(), logonData.size()),
                  0u);
        EXPECT_EQ(zembsso::gss_set_mech_char_set(&m_record, &reason, zembsso::ZEMBSSO_CHARSET_UTF8), 0u);
        EXPECT_EQ(zembsso::gss_set_gtw_negomech_level(&m_record, level), 0u);
        // Only gss_init's status is returned; each setter before it is expected to return 0.
        return zembsso::gss_init(&m_record, log, &reason, nullptr, nullptr, "db.example", user, password, {});
    }

    std::string desiredName() const {
        zbgss_buffer_desc name{0, nullptr};
        OM_uint32 minor = 0;
        if (m_record->desired_mech == nullptr) return "<none>";
        zbgss_inquire_mech_strings(&minor, m_record->desired_mech, &name, nullptr);
        std::string text(static_cast<const char*>(name.value), name.length);
        zbgss_release_buffer(&minor, &name);
        return text;
    }

    security_struct* m_record = nullptr;
};

TEST_F(AdapterTest, AnnouncementsBuildTheCommonSet) {
    OM_uint32 reason = 0;
    // A mechanism this side lacks creates the record and changes nothing else.
    const std::vector<uint8_t> unknown = authMechParcel({0x2b, 0x06, 0x01, 0x04, 0x01, 0x7f}, true);
    EXPECT_EQ(zembsso::gss_append_common_mechs_list(&m_record, kNoLog, &reason, unknown), 0u);
    ASSERT_NE(m_record, nullptr);
    EXPECT_EQ(std::string(m_record->eye_catcher), "ZEMBSSO");
    EXPECT_EQ(m_record->common_mechs->count, 0u);
    EXPECT_EQ(m_record->server_default_mech, nullptr);

    offer({"ldap", "ZB2*", "ZB2*"});  // the repeated announcement adds nothing
    // ldap and ZB2 give two common mechanisms; the default is kept both as an 8-byte blank-padded
    // name and as a pointer into the common set itself, which the identity comparison checks.
    EXPECT_EQ(m_record->common_mechs->count, 2u);
    EXPECT_EQ(std::string(m_record->server_default_mech_name, 8), name8("ZB2"));
    ASSERT_NE(m_record->server_default_mech, nullptr);
    EXPECT_TRUE(zembsso::get_oid_from_set_by_mechoid(m_record->common_mechs, mechOid("ZB2")) ==
                m_record->server_default_mech);

    // Another flavor is ignored; a malformed parcel is refused and changes nothing.
    std::vector<uint8_t> other = authMechParcel(mechOidBytes("JWT"));
    // Rewriting byte 1 to 168 gives the parcel another flavor; status 0 comes back and the set is
    // untouched.
    other[1] = 168;
    EXPECT_EQ(zembsso::gss_append_common_mechs_list(&m_record, kNoLog, &reason, other), 0u);
    std::vector<uint8_t> cut = authMechParcel(mechOidBytes("JWT"));
    // A parcel missing its last byte is refused with ZBGSS_S_DEFECTIVE_TOKEN and the count stays
    // at 2.
    cut.resize(cut.size() - 1);
    EXPECT_EQ(zembsso::gss_append_common_mechs_list(&m_record, kNoLog, &reason, cut), ZBGSS_S_DEFECTIVE_TOKEN);
    EXPECT_EQ(m_record->common_mechs->count, 2u);
    // A null record pointer and an empty parcel are both bad parameters.
    EXPECT_EQ(zembsso::gss_append_common_mechs_list(nullptr, kNoLog, &reason, other), zembsso::ZEMBSSO_BADPARM_FAIL);
    EXPECT_EQ(zembsso::gss_append_common_mechs_list(&m_record, kNoLog, &reason, {}), zembsso::ZEMBSSO_BADPARM_FAIL);
}

TEST_F(AdapterTest, AvailableMechanismRecords) {
    offer({"ZB2", "ldap", "JWT"});
    uint8_t* array = nullptr;
    uint32_t length = 0;
    OM_uint32 reason = 0;
    // The last argument is the width of each record in the returned array.
    ASSERT_EQ(zembsso::gss_get_available_mechs(&m_record, kNoLog, &reason, &array, &length, 16), 0u);
    // Three 16-byte records: name padded to 8, no default mark, whether credentials come
    // from the logon (ldap and JWT in the embedded configuration), six zero bytes.
    const std::string expected = "ZB2      N"s + std::string(6, '\0') + "ldap     Y" + std::string(6, '\0') +
                                 "JWT      Y" + std::string(6, '\0');
    // 48 is three 16-byte records, one per common mechanism, in the order offered.
    ASSERT_EQ(length, 48u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(array), length), expected);
    // The array belongs to the library and goes back through gss_free.
    zembsso::gss_free(array);

    // Each record needs 10 bytes, 8 for the name plus the default mark and the logon-credential
    // flag, so width 9 is refused.
    EXPECT_EQ(zembsso::gss_get_available_mechs(&m_record, kNoLog, &reason, &array, &length, 9),
              zembsso::ZEMBSSO_BADPARM_FAIL)
        << "a record too narrow for the flag bytes";
    // Without a record: the library's own mechanisms.
    security_struct* none = nullptr;
    ASSERT_EQ(zembsso::gss_get_available_mechs(&none, kNoLog, &reason, &array, &length, 16), 0u);
    EXPECT_EQ(length, 5u * 16u) << "ZB2, ldap, KRB5, ZBNEGO and JWT are enabled";
    zembsso::gss_free(array);
}

// One logon scenario: the gateway's announcements in offer's notation, the logon inputs, the
// negotiating level, the expected gss_init status and the mechanism desiredName should then
// report.
struct ChoiceCase {
    const char* name;
    std::vector<const char*> offered;
    const char* logmech;
    const char* user;
    const char* password;
    std::string logonData;
    uint32_t level;
    OM_uint32 expected;
    const char* desired;
};

TEST_F(AdapterTest, MechanismChoice) {
    using namespace zembsso;
    // The cases show the choice: a mechanism the user names wins, matched regardless of case, but
    // must be offered; a negotiating one also needs level 1; without a named one the gateway's
    // negotiating default counts only at level 1 and its plain default otherwise; empty user and
    // password mean legacy single sign-on, which takes KRB5 here; with no default anywhere the
    // choice fails.
    const ChoiceCase cases[] = {
        {"gateway default when nobody names one", {"ZB2*", "ldap"}, "", "\"u\"", "\"p\"", "", 0, 0, "ZB2"},
        {"the user's mechanism", {"ZB2*", "ldap"}, "LDAP", "\"u\"", "\"p\"", "", 0, 0, "ldap"},
        {"the user's mechanism ignoring case", {"ZB2", "JWT"}, "jwt", "", "", "token=x", 0, 0, "JWT"},
        {"a mechanism the gateway does not offer", {"ZB2*"}, "KRB5", "\"u\"", "\"p\"", "", 0, ZEMBSSO_MECHUNAVAILABLE,
         "<none>"},
        {"negotiating mechanism without gateway support", {"ZB2*", "ZBNEGO"}, "ZBNEGO", "\"u\"", "\"p\"", "", 0,
         ZEMBSSO_SECPKGMATCH_FAIL, "<none>"},
        {"negotiating mechanism with gateway support", {"ZB2*", "ZBNEGO"}, "ZBNEGO", "\"u\"", "\"p\"", "", 1, 0,
         "ZBNEGO"},
        {"gateway's negotiating default at level 1", {"ZB2*", "ZBNEGO+"}, "", "\"u\"", "\"p\"", "", 1, 0, "ZBNEGO"},
        {"gateway's negotiating default ignored at level 0", {"ZB2*", "ZBNEGO+"}, "", "\"u\"", "\"p\"", "", 0, 0,
         "ZB2"},
        {"no default anywhere", {"ZB2", "ldap"}, "", "\"u\"", "\"p\"", "", 0, ZEMBSSO_SECPKGMATCH_FAIL, "<none>"},
        {"legacy single sign-on picks KRB5", {"ZB2*", "KRB5"}, "", "", "", "", 0, 0, "KRB5"},
        {"legacy single sign-on without KRB5 or NTLM", {"ZB2*"}, "", "", "", "", 0, ZEMBSSO_SECPKGMATCH_FAIL, "<none>"},
        {"nothing offered", {}, "", "\"u\"", "\"p\"", "", 0, ZEMBSSO_SECPKGMATCH_FAIL, "<none>"},
    };
    for (const ChoiceCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts over with the previous record terminated and the fake reset; with
        // nothing to offer, security_struct_init creates the empty record offer would otherwise
        // have made.
        TearDown();
        resetFake();
        if (c.offered.empty()) {
            OM_uint32 reason = 0;
            ASSERT_EQ(security_struct_init(kNoLog, &reason, &m_record, 1), 0u);
        }
        for (const char* mech : c.offered) offer({mech});
        EXPECT_EQ(logon(c.logmech, c.user, c.password, c.logonData, c.level), c.expected);
        EXPECT_EQ(desiredName(), c.desired);
        // A refusal must leave neither a credential in the fake nor a handle in the record.
        if (c.expected != 0) {
            EXPECT_EQ(recorded().liveCredentials, 0) << "a refusal leaves no library objects behind";
            EXPECT_EQ(m_record->cred_hdl, nullptr);
        }
    }
}

TEST_F(AdapterTest, LogonNameCredentialAndTarget) {
    offer({"ZB2*", "KRB5"});
    // The name text joins user and password with "@@", escapes '@' and '/' in the password with a
    // backslash, keeps the quotes and ends with two NUL bytes; its type is the UTF-8
    // mechanism-data type set through logon().
    ASSERT_EQ(logon("", "\"a\"", "\"p@s/s\""), 0u);
    EXPECT_EQ(recorded().lastNameText, "\"a@@p\\@s\\/s\"\0\0"s);
    EXPECT_TRUE(recorded().lastNameType == GSS_C_NT_ZBAT_MECHDATA_UTF8);
    EXPECT_EQ(recorded().liveCredentials, 1);
    EXPECT_EQ(m_record->target_name, nullptr) << "ZB2 takes no host-based name here";

    // KRB5 takes host-based names: the target is ZEMBRICA/host.
    TearDown();
    offer({"ZB2*", "KRB5"});
    ASSERT_EQ(logon("KRB5", "", ""), 0u);
    EXPECT_FALSE(recorded().lastNameGiven) << "single sign-on imports no name";
    ASSERT_NE(m_record->target_name, nullptr);
    zbgss_buffer_desc in{0, nullptr};
    zbgss_buffer_desc out{0, nullptr};
    OM_uint32 reason = 0;
    // The first step with empty input returns CONTINUE_NEEDED; after it the recorded target text
    // is the service name ZEMBRICA followed by the host passed to gss_init.
    EXPECT_EQ(zembsso::gss_call(&m_record, kNoLog, &reason, &in, &out), ZBGSS_S_CONTINUE_NEEDED);
    EXPECT_EQ(recorded().lastTargetText, "ZEMBRICA/db.example");
    // Output tokens go back through do_gss_release_buffer after each step.
    zembsso::do_gss_release_buffer(&reason, &out);

    // Only the logon data: it is the name itself.
    TearDown();
    offer({"ldap*"});
    ASSERT_EQ(logon("", "", "", "authcid=u password=secret"), 0u);
    EXPECT_EQ(recorded().lastNameText, "authcid=u password=secret");
}

TEST_F(AdapterTest, NameTypeTheMechanismRefuses) {
    // With the fake refusing the UTF-8 name type, gss_init fails with ZEMBSSO_CHARSETNOTSUPP and
    // no credential remains.
    script().acceptUtf8 = false;
    offer({"ZB2*"});
    EXPECT_EQ(logon("", "\"u\"", "\"p\""), zembsso::ZEMBSSO_CHARSETNOTSUPP);
    EXPECT_EQ(recorded().liveCredentials, 0);
    OM_uint32 reason = 0;
    // Charset 7 is refused, while 0x100 | 190 is accepted because only its low byte, 190, is used;
    // that value selects the UTF-16 name type.
    EXPECT_EQ(zembsso::gss_set_mech_char_set(&m_record, &reason, 7), zembsso::ZEMBSSO_CHARSETNOTSUPP);
    EXPECT_EQ(zembsso::gss_set_mech_char_set(&m_record, &reason, 0x100 | 190), 0u) << "only the low 8 bits count";
    EXPECT_TRUE(m_record->desired_char_set == GSS_C_NT_ZBAT_MECHDATA_UTF16);
}

TEST_F(AdapterTest, TokenStepsProtectionAndRelease) {
    offer({"ZB2", "ldap*"});
    ASSERT_EQ(logon("", "\"u\"", "\"p\""), 0u);
    OM_uint32 reason = 0;
    zbgss_buffer_desc in{0, nullptr};
    zbgss_buffer_desc out{0, nullptr};
    // The first step with empty input yields the fake's token, which must be at least 5 bytes
    // before its start is compared with "step1".
    ASSERT_EQ(zembsso::gss_call(&m_record, kNoLog, &reason, &in, &out), ZBGSS_S_CONTINUE_NEEDED);
    EXPECT_GE(out.length, 5u);
    EXPECT_EQ(std::string(static_cast<char*>(out.value), 5), "step1");
    zembsso::do_gss_release_buffer(&reason, &out);
    std::string answer = "answer";
    in = {answer.size(), answer.data()};
    // The gateway's answer goes in as the next input and completes the context; the fake records
    // the input it received.
    ASSERT_EQ(zembsso::gss_call(&m_record, kNoLog, &reason, &in, &out), ZBGSS_S_COMPLETE);
    EXPECT_EQ(recorded().initInputs.back(), "answer");
    EXPECT_EQ(zembsso::gss_gen_cred_from_logon(&m_record), 1) << "ldap generates credentials from the logon";

    zbgss_buffer_desc name{0, nullptr};
    // The actual mechanism comes back as a buffer holding "ldap", released afterwards.
    ASSERT_EQ(zembsso::gss_get_actual_mech_name(&m_record, kNoLog, &reason, &name), 0u);
    EXPECT_EQ(std::string(static_cast<char*>(name.value), name.length), "ldap");
    zembsso::do_gss_release_buffer(&reason, &name);

    std::string message = "request";
    zbgss_buffer_desc clear{message.size(), message.data()};
    zbgss_buffer_desc wrapped{0, nullptr};
    int conf = 0;
    // Wrapping with confidentiality requested and qop 0 reports confidentiality applied.
    ASSERT_EQ(zembsso::zembsso_gss_wrap(&m_record, &reason, 1, 0, &clear, &conf, &wrapped), 0u);
    EXPECT_EQ(conf, 1);
    zbgss_buffer_desc back{0, nullptr};
    OM_uint32 qop = 9;
    // Unwrapping the wrapped token returns the original text.
    ASSERT_EQ(zembsso::zembsso_gss_unwrap(&m_record, &reason, &wrapped, &back, &conf, &qop), 0u);
    EXPECT_EQ(std::string(static_cast<char*>(back.value), back.length), "request");
    zembsso::do_gss_release_buffer(&reason, &back);
    zembsso::do_gss_release_buffer(&reason, &wrapped);
    // Passing the clear text in as a token fails the integrity check, and the mechanism's minor
    // status arrives unchanged in reason.
    ASSERT_EQ(zembsso::zembsso_gss_unwrap(&m_record, &reason, &clear, &back, &conf, &qop), ZBGSS_S_BAD_MIC);
    EXPECT_EQ(reason, 0x23000011u) << "the mechanism's minor status comes back";

    // A second logon on the same record starts afresh with the same settings.
    EXPECT_EQ(recorded().liveContexts, 1);
    // gss_init on a live record deletes the old context and releases the old credential, so one
    // credential remains and the desired mechanism is still ldap.
    ASSERT_EQ(zembsso::gss_init(&m_record, kNoLog, &reason, nullptr, nullptr, "h", "\"u\"", "\"p\"", {}), 0u);
    EXPECT_EQ(recorded().liveContexts, 0) << "the old context was deleted";
    EXPECT_EQ(recorded().liveCredentials, 1) << "one credential: the old one was released";
    EXPECT_EQ(desiredName(), "ldap");

    TearDown();
    // After TearDown the record is null, so wrap and unwrap are refused; unlike TearDown's own
    // call, which expects 0 on an empty record, the gss_term here passes no status pointer and
    // expects ZEMBSSO_BADPARM_FAIL.
    EXPECT_EQ(zembsso::zembsso_gss_wrap(&m_record, &reason, 1, 0, &clear, &conf, &wrapped),
              zembsso::ZEMBSSO_BADPARM_FAIL);
    EXPECT_EQ(zembsso::zembsso_gss_unwrap(&m_record, &reason, &clear, &back, &conf, &qop),
              zembsso::ZEMBSSO_BADPARM_FAIL);
    EXPECT_EQ(zembsso::gss_term(&m_record, kNoLog, nullptr), zembsso::ZEMBSSO_BADPARM_FAIL);
}

TEST_F(AdapterTest, FailedStepReportsTheMechanismsStatus) {
    // The fake's final step is scripted to fail with a defective credential and a chosen minor
    // status.
    script().finalMajor = ZBGSS_S_DEFECTIVE_CREDENTIAL;
    script().finalMinor = 0x23000042;
    offer({"ZB2*"});
    ASSERT_EQ(logon("", "\"u\"", "\"p\""), 0u);
    std::vector<std::string> lines;
    zembrica::ScopedLogSink sink([&](std::string_view line) { lines.emplace_back(line); });
    OM_uint32 reason = 0;
    zbgss_buffer_desc in{0, nullptr};
    zbgss_buffer_desc out{0, nullptr};
    // Log flags 3 turn on the lines the sink collects.
    ASSERT_EQ(zembsso::gss_call(&m_record, 3, &reason, &in, &out), ZBGSS_S_CONTINUE_NEEDED);
    zembsso::do_gss_release_buffer(&reason, &out);
    std::string answer = "x";
    in = {answer.size(), answer.data()};
    // The second step reports the scripted major status and passes the scripted minor status back
    // through reason.
    EXPECT_EQ(zembsso::gss_call(&m_record, 3, &reason, &in, &out), ZBGSS_S_DEFECTIVE_CREDENTIAL);
    EXPECT_EQ(reason, 0x23000042u);
    zembsso::do_gss_release_buffer(&reason, &out);
    // At least one collected line must carry the negotiation summary after the ZBNEGOLOG tag.
    bool sawNegotiationLog = false;
    for (const std::string& line : lines) {
        sawNegotiationLog |= line.find("gss_call() ZBNEGOLOG: [tried KRB5; chose ZB2]") != std::string::npos;
    }
    EXPECT_TRUE(sawNegotiationLog);
}

TEST_F(AdapterTest, SettingsAndTheirLimits) {
    OM_uint32 reason = 0;
    security_struct* none = nullptr;
    // With no record the setters and gss_init are bad parameters, and gss_gen_cred_from_logon
    // answers 0.
    EXPECT_EQ(zembsso::gss_set_user_mech_info(&none, kNoLog, &reason, nullptr, "x", 1), zembsso::ZEMBSSO_BADPARM_FAIL);
    EXPECT_EQ(zembsso::gss_set_gtw_negomech_level(&none, 1), zembsso::ZEMBSSO_BADPARM_FAIL);
    EXPECT_EQ(zembsso::gss_init(&none, kNoLog, &reason, nullptr, nullptr, "h", "u", "p", {}),
              zembsso::ZEMBSSO_BADPARM_FAIL);
    EXPECT_EQ(zembsso::gss_gen_cred_from_logon(&none), 0);

    offer({"ZB2*"});
    // Logon data may be at most ZEMBSSO_MAX_LOGON_DATA - 1 bytes; exactly the maximum is refused.
    const std::string longest(zembsso::ZEMBSSO_MAX_LOGON_DATA - 1, 'd');
    EXPECT_EQ(zembsso::gss_set_user_mech_info(&m_record, kNoLog, &reason, nullptr, longest.data(), longest.size()), 0u);
    EXPECT_EQ(m_record->userlgn_data.length, longest.size());
    const std::string tooLong(zembsso::ZEMBSSO_MAX_LOGON_DATA, 'd');
    EXPECT_EQ(zembsso::gss_set_user_mech_info(&m_record, kNoLog, &reason, nullptr, tooLong.data(), tooLong.size()),
              zembsso::ZEMBSSO_BADPARM_FAIL);
    EXPECT_EQ(m_record->userlgn_data.length, longest.size()) << "a refused call changes nothing";
    // A null pointer with length 0 clears the stored logon data.
    EXPECT_EQ(zembsso::gss_set_user_mech_info(&m_record, kNoLog, &reason, nullptr, nullptr, 0), 0u);
    EXPECT_EQ(m_record->userlgn_data.value, nullptr);

    int negotiating = 0;
    // The support flag is written through the pointer, so a null pointer is refused.
    EXPECT_EQ(zembsso::gss_get_negomech_support(&m_record, kNoLog, &reason, &negotiating), 0u);
    EXPECT_EQ(negotiating, 1) << "ZBNEGO negotiates";
    EXPECT_EQ(zembsso::gss_get_negomech_support(&m_record, kNoLog, &reason, nullptr), zembsso::ZEMBSSO_BADPARM_FAIL);

    // The requested services 16 | 32 = 48 survive the logon; masking the properties' 62 with 48
    // still gives 48.
    EXPECT_EQ(zembsso::gss_set_desired_services(&m_record, kNoLog, &reason, 16 | 32), 0u);
    ASSERT_EQ(logon("", "\"u\"", "\"p\""), 0u);
    EXPECT_EQ(m_record->mech_properties.desired_services, 16u | 32u) << "62 from the properties, masked";
}

// The driver's side of the adapter: names reach the record blank-padded to 8 characters, and
// a refused unprotect hands back no buffer (the transport would not release it).
TEST_F(AdapterTest, DriverInterface) {
    // After installZembssoAdapter the driver-side interfaces are fetched and used on the record
    // the test builds.
    zembrica::installZembssoAdapter();
    std::shared_ptr<zembrica::SecurityAdapter> adapter = zembrica::securityAdapter();
    offer({"ZB2*", "ldap"});
    uint32_t reason = 0;
    // The driver passes names as strings: "ldap" is blank-padded to 8 characters, an empty name
    // becomes 8 blanks, and the data "data" is stored with length 4.
    ASSERT_EQ(adapter->gss_set_user_mech_info(&m_record, kNoLog, reason, "ldap", ""), 0u);
    EXPECT_EQ(std::string(m_record->userlgn_mech_name, 8), "ldap    ");
    ASSERT_EQ(adapter->gss_set_user_mech_info(&m_record, kNoLog, reason, "", "data"), 0u);
    EXPECT_EQ(std::string(m_record->userlgn_mech_name, 8), "        ") << "no name: no user mechanism";
    EXPECT_EQ(m_record->userlgn_data.length, 4u);
    ASSERT_EQ(adapter->gss_set_mech_char_set(&m_record, reason, zembrica::kLogonNameCharsetUTF8), 0u);
    ASSERT_EQ(adapter->gss_init(&m_record, kNoLog, reason, "db", "\"u\"", "\"p\""), 0u);
    zembrica::SecurityBuffer token;
    // An empty SecurityBuffer serves as the first input, and the returned token is released
    // through the adapter.
    ASSERT_EQ(adapter->gss_call(&m_record, kNoLog, reason, {}, token), zembrica::kGssContinueNeeded);
    EXPECT_EQ(recorded().initInputs.back(), "") << "the first step has an empty input token";
    ASSERT_EQ(adapter->do_gss_release_buffer(reason, token), 0u);

    std::shared_ptr<zembrica::MessageProtection> protection = zembrica::messageProtection();
    const std::vector<uint8_t> junk = {'X', 'Y'};
    zembrica::ProtectionBuffer output;
    int conf = 0;
    uint32_t qop = 0;
    // A refused unwrap must leave output.value null.
    EXPECT_EQ(protection->unwrap(&m_record, reason, junk, output, conf, qop), ZBGSS_S_BAD_MIC);
    EXPECT_EQ(output.value, nullptr);
    security_struct* none = nullptr;
    // wrap with a null record is a bad parameter.
    EXPECT_EQ(protection->wrap(&none, reason, 1, 0, junk, conf, output), zembsso::ZEMBSSO_BADPARM_FAIL);
}

TEST_F(AdapterTest, VersionInquiryConfiguresOnce) {
    // SetUp has already run configureOnce, so the library is flagged initialized and the version
    // inquiry returns an empty note.
    EXPECT_EQ(zembsso::g_isZBGSSInitialized.load(), 1);
    OM_uint32 minor = 0;
    zbgss_version_desc version{};
    zbgss_buffer_desc note{0, nullptr};
    ASSERT_EQ(zembsso::do_gss_inquire_version_v2(kNoLog, &minor, &version, &note), 0u);
    EXPECT_EQ(note.length, 0u) << "a later call does not configure again";
    // At least one of the three release fields is non-zero.
    EXPECT_NE(version.MajorRelease | version.MinorRelease | version.MaintenanceRelease, 0);
}

// With both log bits set, the lines of a whole logon have the adapter's prefix and show
// neither the password nor the logon data.
TEST_F(AdapterTest, LogLinesHideTheSecrets) {
    std::vector<std::string> lines;
    {
        // The sink lives only inside this block, so it collects the lines of the announcements,
        // logon, first step and gss_term, and none from TearDown.
        zembrica::ScopedLogSink sink([&](std::string_view line) { lines.emplace_back(line); });
        offer({"ZB2*", "ldap"}, 3);
        ASSERT_EQ(logon("", "\"alice\"", "\"S3cr@t/pw\"", "profile=P7x9q", 0, 3), 0u);
        OM_uint32 reason = 0;
        zbgss_buffer_desc in{0, nullptr};
        zbgss_buffer_desc out{0, nullptr};
        ASSERT_EQ(zembsso::gss_call(&m_record, 3, &reason, &in, &out), ZBGSS_S_CONTINUE_NEEDED);
        zembsso::do_gss_release_buffer(&reason, &out);
        ASSERT_EQ(zembsso::gss_term(&m_record, 3, &reason), 0u);
    }
    // Each line must be a whole line: a millisecond timestamp, a thread tag, ZEMBSSO-TRACE or
    // ZEMBSSO-DEBUG, the source file and line, then the text and a newline.
    const std::regex prefix(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} \[tid 0\] ZEMBSSO-(TRACE|DEBUG) \w+\.cpp:\d+ .*\n$)");
    bool sawSpn = false;
    bool sawLeave = false;
    bool sawOidDump = false;
    for (const std::string& line : lines) {
        EXPECT_TRUE(std::regex_match(line, prefix)) << line;
        // "S3cr" and "P7x9q" are parts of the password and the logon data; neither may appear in
        // any line.
        EXPECT_EQ(line.find("S3cr"), std::string::npos) << line;
        EXPECT_EQ(line.find("P7x9q"), std::string::npos) << line;
        // The direct sign-on name is logged with its secret parts replaced by asterisks.
        sawSpn |= line.find("direct sign-on spn = [\"alice@@********\" ********]") != std::string::npos;
        sawLeave |= line.find("< leave gss_init maj_stat=0 (0x0)") != std::string::npos;
        // During gss_call the desired mechanism's OID is dumped with its length and in dotted
        // form.
        sawOidDump |= line.find("gss_call desired_mech length = ") != std::string::npos &&
                      line.find("oid = 1.3.6.1.4.1.32473.1.1.1.9") != std::string::npos;
    }
    EXPECT_TRUE(sawSpn);
    EXPECT_TRUE(sawLeave);
    EXPECT_TRUE(sawOidDump);
}

}  // namespace
