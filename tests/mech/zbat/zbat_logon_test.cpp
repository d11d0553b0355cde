// The logon-data parser, the Kerberos logon-data check and the mechanism-information
// records appended to user properties.
#include <gtest/gtest.h>

#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "mech/zb2/zb2.h"
#include "mech/zbat/zbat.h"
#include "zbgss/api.h"
#include "zbgss/gssp_helpers.h"
#include "zbgss/init.h"

namespace {

// The outputs of one parse, as texts ("-" for none).
struct Parsed {
    // Every field starts as "-" so an output the parser left null stays distinguishable from one
    // it set to an empty string.
    std::string upn = "-", authcid = "-", password = "-", realm = "-", authzid = "-", mech = "-", user = "-",
                profile = "-", props = "-", token = "-";
};

// Passes internal codes through unchanged, so the minor status equals the internal code listed in
// the Failures rows.
OM_uint32 identity(OM_uint32 internal) { return internal; }

// Hands the parser ten output slots in the order of the Parsed fields, with the password slot null
// when askAll is false. Returns the minor status on failure and 0 on success.
OM_uint32 parse(const char* input, unsigned flags, Parsed& out, bool askAll = true) {
    char* values[10] = {};
    OM_uint32 minor = 0;
    const OM_uint32 major = zbat_parse_logon_f(
        identity, &minor, input, &values[0], &values[1], askAll ? &values[2] : nullptr, &values[3], &values[4],
        &values[5], &values[6], &values[7], &values[8], &values[9], flags);
    std::string* fields[10] = {&out.upn,  &out.authcid, &out.password, &out.realm, &out.authzid,
                               &out.mech, &out.user,    &out.profile,  &out.props, &out.token};
    for (int i = 0; i < 10; ++i) {
        // A failed parse must leave every output null, so no partly built value is left to the
        // caller.
        if (ZBGSS_ERROR(major)) {
            EXPECT_EQ(values[i], nullptr) << "output " << i << " left behind after a failure";
        }
        if (values[i] != nullptr) {
            *fields[i] = values[i];
            // Each output is released with the secure free and its exact allocated size, the
            // string plus its NUL.
            zbgss_secure_free(values[i], std::strlen(values[i]) + 1);
        }
    }
    return ZBGSS_ERROR(major) ? minor : 0;
}

}  // namespace

TEST(ZbatLogon, ItemsAndValues) {
    struct Row {
        const char* name;
        const char* input;
        unsigned flags;
        Parsed expected;
    };
    // Builds an expected Parsed from any number of setter lambdas through a fold over the comma
    // operator, leaving unset fields at "-".
    auto with = [](auto... setters) {
        Parsed p;
        (setters(p), ...);
        return p;
    };
    // Keys match in any case and a comma ends the list. A quote inside quotes is doubled, and an
    // unmatched quote runs to the end. A leading ",," prefix is skipped up to its next comma. A
    // lone word or a key with nothing after = becomes the principal name. With the unescape flags
    // that name is also split at its last @@ into authcid and password.
    const Row rows[] = {
        {"authcid and password", "authcid=john password=secret", 0,
         with([](Parsed& p) { p.authcid = "john"; }, [](Parsed& p) { p.password = "secret"; })},
        {"keys ignore case", "AUTHCID=john Realm=R", 0,
         with([](Parsed& p) { p.authcid = "john"; }, [](Parsed& p) { p.realm = "R"; })},
        {"a comma ends the list", "authcid=john,password=x", 0, with([](Parsed& p) { p.authcid = "john"; })},
        {"quoted value with a doubled quote", "password='it''s'", 0,
         with([](Parsed& p) { p.password = "it's"; })},
        {"double quotes keep blanks", "user=\"a b\" token=t", 0,
         with([](Parsed& p) { p.user = "a b"; }, [](Parsed& p) { p.token = "t"; })},
        {"missing closing quote runs to the end", "profile='p q", 0, with([](Parsed& p) { p.profile = "p q"; })},
        {"key without a value is a principal name", "token=", 0, with([](Parsed& p) { p.upn = "token="; })},
        {"prefix of two commas skipped", ",,anything,authcid=x", 0, with([](Parsed& p) { p.authcid = "x"; })},
        {"all keys", "mech=m authzid=z userproperties=u", 0,
         with([](Parsed& p) { p.mech = "m"; }, [](Parsed& p) { p.authzid = "z"; }, [](Parsed& p) { p.props = "u"; })},
        {"bare name first", "john@R authcid=a", 0,
         with([](Parsed& p) { p.upn = "john@R"; }, [](Parsed& p) { p.authcid = "a"; })},
        {"user@@password", "john@@pw", ZBAT_FLAG_UNESCAPE_PASSWORD,
         with([](Parsed& p) { p.upn = "john@@pw"; }, [](Parsed& p) { p.authcid = "john"; },
              [](Parsed& p) { p.password = "pw"; })},
        {"split at the last @@", "a@@b@@c", ZBAT_FLAG_UNESCAPE_PASSWORD,
         with([](Parsed& p) { p.upn = "a@@b@@c"; }, [](Parsed& p) { p.authcid = "a@@b"; },
              [](Parsed& p) { p.password = "c"; })},
        {"logon name with realm and password", "john@EXAMPLE@@pw", ZBAT_FLAG_UNESCAPE_ALL,
         with([](Parsed& p) { p.upn = "john@EXAMPLE@@pw"; }, [](Parsed& p) { p.authcid = "john@EXAMPLE"; },
              [](Parsed& p) { p.password = "pw"; })},
        {"blank text", "   ", 0, Parsed{}},
        {"empty text", "", 0, Parsed{}},
    };
    // Blank and empty input must succeed with every field still "-".
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Parsed out;
        ASSERT_EQ(parse(row.input, row.flags, out), 0u);
        EXPECT_EQ(out.upn, row.expected.upn);
        EXPECT_EQ(out.authcid, row.expected.authcid);
        EXPECT_EQ(out.password, row.expected.password);
        EXPECT_EQ(out.realm, row.expected.realm);
        EXPECT_EQ(out.authzid, row.expected.authzid);
        EXPECT_EQ(out.mech, row.expected.mech);
        EXPECT_EQ(out.user, row.expected.user);
        EXPECT_EQ(out.profile, row.expected.profile);
        EXPECT_EQ(out.props, row.expected.props);
        EXPECT_EQ(out.token, row.expected.token);
    }
}

// Each repeated key has its own internal code, and repeats are found regardless of letter case, as
// the password row shows. Code 16 covers a misplaced bare name, a name that cannot be split at @@,
// and a logon name with two components; 8 covers an unclosed prefix.
TEST(ZbatLogon, Failures) {
    struct Row {
        const char* name;
        const char* input;
        unsigned flags;
        OM_uint32 internal;
    };
    const Row rows[] = {
        {"authcid twice", "authcid=a authcid=b", 0, 9},
        {"password twice", "password=a PASSWORD=b", 0, 10},
        {"realm twice", "realm=a realm=b", 0, 11},
        {"authzid twice", "authzid=a authzid=b", 0, 12},
        {"mech twice", "mech=a mech=b", 0, 13},
        {"user twice", "user=a user=b", 0, 14},
        {"profile twice", "profile=a profile=b", 0, 15},
        {"userproperties twice", "userproperties=a userproperties=b", 0, 25},
        {"token twice", "token=a token=b", 0, 26},
        {"bare name after an item", "user=x token=", 0, 16},
        {"prefix without its closing comma", ",,anything", 0, 8},
        {"ends in @@", "john@@", ZBAT_FLAG_UNESCAPE_PASSWORD, 16},
        {"starts with @@", "@@pw", ZBAT_FLAG_UNESCAPE_PASSWORD, 16},
        {"no @@", "john", ZBAT_FLAG_UNESCAPE_PASSWORD, 16},
        {"authcid given twice through the name", "john@@pw authcid=x", ZBAT_FLAG_UNESCAPE_PASSWORD, 9},
        {"two logon-name components", "a/b", ZBAT_FLAG_UNESCAPE_ALL, 16},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Parsed out;
        EXPECT_EQ(parse(row.input, row.flags, out), row.internal);
    }
    // The split needs both outputs.
    Parsed out;
    EXPECT_EQ(parse("john@@pw", ZBAT_FLAG_UNESCAPE_PASSWORD, out, false), 16u);
    // An output not asked for is accepted and dropped.
    EXPECT_EQ(parse("password=a password=b", 0, out, false), 0u);
}

// Kerberos logon data passes as a bare name and fails with code 16 when it holds the lower-case
// password= or authcid= keys.
TEST(ZbatLogon, KerberosLogonData) {
    OM_uint32 minor = 0;
    EXPECT_EQ(zbat_validate_kerberos_logdata_f(identity, &minor, "user@REALM"), ZBGSS_S_COMPLETE);
    EXPECT_EQ(minor, ZBGSS_MINOR_SUCCESS);
    EXPECT_EQ(zbat_validate_kerberos_logdata_f(identity, &minor, "x password=y"), ZBGSS_S_FAILURE);
    EXPECT_EQ(minor, 16u);
    EXPECT_EQ(zbat_validate_kerberos_logdata_f(identity, &minor, "authcid=y"), ZBGSS_S_FAILURE);
    // The search is exact: another letter case passes.
    EXPECT_EQ(zbat_validate_kerberos_logdata_f(identity, &minor, "AUTHCID=y"), ZBGSS_S_COMPLETE);
}

namespace {

// Registers ZB2's vector and configures the library for client use once per process. An ASSERT
// inside the lambda only returns from the lambda, so a failed step is reported but the flag still
// counts as done and nothing is retried.
void configureOnce() {
    static std::once_flag once;
    std::call_once(once, [] {
        ASSERT_TRUE(zbgss_INT_RegisterLinkedVector("ZB2_vector", &ZB2_vector));
        OM_uint32 minor = 0;
        ASSERT_EQ(zbgss_configure(&minor, ZBGSS_CONFIGURE_CLIENT, nullptr, nullptr), ZBGSS_S_COMPLETE);
    });
}

// Terminates the library after all tests of the program. The pointer on the next line registers it
// during static initialisation, and gtest takes ownership of it.
class LibraryEnvironment : public ::testing::Environment {
public:
    void TearDown() override { zbgss_INT_LibTerminate(); }
};
::testing::Environment* const g_environment = ::testing::AddGlobalTestEnvironment(new LibraryEnvironment);

// Reads a 16-bit field in host byte order through memcpy, so a field at any offset can be read
// without an aligned access.
uint16_t u16(const uint8_t* at) {
    uint16_t v = 0;
    std::memcpy(&v, at, 2);
    return v;
}

}  // namespace

// Each record is id, total length and value length, 16 bits each in host order, followed by the
// value at offset 6; every total is a multiple of 4.
TEST(ZbatLogon, MechanismInformationRecords) {
    configureOnce();
    const uint8_t authenticated = 1;
    // An existing buffer with an attributes record (Authenticated 0) and a record of another
    // kind; host byte order.
    std::vector<uint8_t> existing(16 + 8, 0);
    const uint16_t head[] = {8, 16, 2};
    std::memcpy(existing.data(), head, sizeof head);
    const uint16_t other[] = {99, 8, 1};
    std::memcpy(existing.data() + 16, other, sizeof other);
    // The one value byte of record 99 sits at 16 + 6.
    existing[22] = 'x';
    // Without properties the output holds only the new records. With them, the id 8 record stays
    // first but carries Authenticated 1, record 99 follows, and records 15, 16 and 17 are
    // appended.
    for (bool withExisting : {false, true}) {
        SCOPED_TRACE(withExisting);
        zbgss_buffer_desc props{existing.size(), existing.data()};
        zbgss_buffer_desc out{};
        OM_uint32 minor = 0;
        ASSERT_EQ(zbat_fill_mechinfo_f(identity, &minor, withExisting ? &props : nullptr, &out, &authenticated,
                                       ZB2_OID),
                  ZBGSS_S_COMPLETE);
        const auto* b = static_cast<const uint8_t*>(out.value);
        size_t at = 0;
        std::vector<uint16_t> ids;
        std::vector<std::string> texts;
        // Walks the records until fewer than 6 bytes remain. Each record must stay inside the
        // buffer, and the walk must end exactly at its length.
        while (at + 6 <= out.length) {
            const uint16_t id = u16(b + at), length = u16(b + at + 2), valueLength = u16(b + at + 4);
            ASSERT_EQ(length % 4, 0u);
            ASSERT_LE(at + length, out.length);
            ids.push_back(id);
            if (id == 8) {
                EXPECT_EQ(length, 16);
                EXPECT_EQ(valueLength, 2);
                EXPECT_EQ(b[at + 6], 0);  // Authorized
                EXPECT_EQ(b[at + 7], 1);  // Authenticated
            }
            if (id == 15 || id == 16) {
                texts.emplace_back(reinterpret_cast<const char*>(b + at + 6), valueLength);
                EXPECT_EQ(b[at + 6 + valueLength], 0);
                // A text record holds the string and a NUL after the 6-byte prefix, rounded up to
                // 4. For example, "ZB2" gives (3 + 7 + 3) & ~3 = 12, that is 6 + 3 + 1 = 10 padded
                // to 12.
                EXPECT_EQ(length, (valueLength + 7 + 3) & ~3);
            }
            // Record 17 must hold exactly the bytes of the mechanism OID passed in.
            if (id == 17) {
                EXPECT_EQ(valueLength, ZB2_OID->length);
                EXPECT_EQ(std::memcmp(b + at + 6, ZB2_OID->elements, valueLength), 0);
            }
            at += length;
        }
        EXPECT_EQ(at, out.length);
        const std::vector<uint16_t> expected =
            withExisting ? std::vector<uint16_t>{8, 99, 15, 16, 17} : std::vector<uint16_t>{8, 15, 16, 17};
        EXPECT_EQ(ids, expected);
        EXPECT_EQ(texts, (std::vector<std::string>{"ZB2", "1.3.6.1.4.1.32473.1.1.1.9"}));
        gssp_release_buffer(nullptr, &out);
    }
    // A record whose length is 0 ends the walk instead of repeating it.
    std::vector<uint8_t> looping(8, 0);
    const uint16_t zero[] = {8, 0, 2};
    std::memcpy(looping.data(), zero, sizeof zero);
    zbgss_buffer_desc props{looping.size(), looping.data()};
    zbgss_buffer_desc out{};
    OM_uint32 minor = 0;
    EXPECT_EQ(zbat_fill_mechinfo_f(identity, &minor, &props, &out, &authenticated, ZB2_OID), ZBGSS_S_COMPLETE);
    gssp_release_buffer(nullptr, &out);
    // A null output buffer is refused with internal code 7.
    EXPECT_EQ(zbat_fill_mechinfo_f(identity, &minor, nullptr, nullptr, &authenticated, ZB2_OID), ZBGSS_S_FAILURE);
    EXPECT_EQ(minor, 7u);
}
