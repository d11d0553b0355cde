/*
 * Tests conversion of dotted OID text to DER, OID set membership and comparison, buffer
 * duplication with secure release, mechanism lookup by OID, name and dotted text, pre-headers
 * wrapped around handles, and small text and name-value helpers. The MechLookup fixture builds
 * three mechanisms with the second one marked unusable. This separates lookups that require a
 * usable mechanism from those that do not.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "core_fixture.h"

namespace {

using Bytes = std::vector<uint8_t>;
using zbgss_test::FakeMechTable;

// With header 1 the bytes are preceded by a tag and a length byte: tag 0x06 with class 0, or 0xC6
// with class 3, which sets the top two tag bits. On failure the output pointer is null and the
// length is 0.
TEST(OidText, DerEncoding) {
    const struct {
        const char* name;
        const char* text;
        int header;
        int oid_class;
        OM_uint32 major;
        OM_uint32 minor;
        Bytes expected;
    } cases[] = {
        {"krb5_with_header", "1.2.840.113554.1.2.2", 1, 0, 0, ZBGSS_MINOR_SUCCESS,
         {0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x12, 0x01, 0x02, 0x02}},
        {"private_class_header", "1.2.3", 1, 3, 0, ZBGSS_MINOR_SUCCESS, {0xC6, 0x02, 0x2A, 0x03}},
        {"largest_first_byte", "2.175.1", 0, 0, 0, ZBGSS_MINOR_SUCCESS, {0xFF, 0x01}},
        {"zero_arc", "1.3.0.128", 0, 0, 0, ZBGSS_MINOR_SUCCESS, {0x2B, 0x00, 0x81, 0x00}},
        {"trailing_dot", "0.0.", 0, 0, 0, ZBGSS_MINOR_SUCCESS, {0x00}},
        {"legacy_qop", "0.0.2.128.4.4.4.0", 0, 0, 0, ZBGSS_MINOR_SUCCESS, {0x00, 0x02, 0x81, 0x00, 0x04, 0x04, 0x04, 0x00}},
        {"largest_arc", "1.2.4294967295", 0, 0, 0, ZBGSS_MINOR_SUCCESS, {0x2A, 0x8F, 0xFF, 0xFF, 0xFF, 0x7F}},
        {"second_arc_176", "2.176", 0, 0, ZBGSS_S_FAILURE, ZBGSS_MINOR_OID_ARCS, {}},
        {"second_arc_40", "1.40", 0, 0, ZBGSS_S_FAILURE, ZBGSS_MINOR_OID_ARCS, {}},
        {"first_arc_3", "3.1.2", 0, 0, ZBGSS_S_FAILURE, ZBGSS_MINOR_OID_ARCS, {}},
        {"single_arc", "123", 0, 0, ZBGSS_S_FAILURE, ZBGSS_MINOR_OID_ARCS, {}},
        {"too_short", "1.", 0, 0, ZBGSS_S_FAILURE, ZBGSS_MINOR_OID_STRING_SHORT, {}},
        {"double_dot", "1..2", 0, 0, ZBGSS_S_FAILURE, ZBGSS_MINOR_OID_DER, {}},
        {"letter", "1.2.a", 0, 0, ZBGSS_S_FAILURE, ZBGSS_MINOR_OID_DER, {}},
        {"arc_beyond_32_bits", "1.2.4294967296", 0, 0, ZBGSS_S_FAILURE, ZBGSS_MINOR_OID_DER, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The length starts at 99, so the failure branch proves the call resets it.
        size_t length = 99;
        unsigned char* bytes = nullptr;
        OM_uint32 minor = 0;
        // First byte = 40 × first arc + second arc, so 2.175 gives 255 (0xFF). Arc 176 would need
        // 256 and fails, as does a second arc of 40 under first arc 1. Other arcs use base-128
        // groups: 128 becomes 0x81 0x00, and 4294967295 becomes 0x8F 0xFF 0xFF 0xFF 0x7F. One more
        // than that no longer fits 32 bits and fails as DER.
        EXPECT_EQ(gssp_oidstr_to_oidder(&minor, c.header, c.oid_class, c.text, &length, &bytes), c.major);
        EXPECT_EQ(minor, c.minor);
        if (c.major == 0) {
            EXPECT_EQ(Bytes(bytes, bytes + length), c.expected);
        } else {
            EXPECT_EQ(bytes, nullptr);
            EXPECT_EQ(length, 0u);
        }
        zbgss_free(bytes);
    }
}

TEST(OidSet, MembersStayUniqueAndInOrder) {
    zbgss_OID_set set = nullptr;
    ASSERT_EQ(gssp_create_empty_oid_set(nullptr, &set), 0u);
    std::vector<std::vector<uint8_t>> members;
    // Each member is the two bytes 0x2A and i, so all twenty are distinct.
    for (uint8_t i = 0; i < 20; ++i) {
        members.push_back({0x2A, i});
    }
    // Twenty distinct members, each added twice: the set grows past two steps of 8.
    for (int round = 0; round < 2; ++round) {
        for (auto& member : members) {
            const zbgss_OID_desc oid = {static_cast<OM_uint32>(member.size()), member.data()};
            ASSERT_EQ(gssp_add_oid_set_member(nullptr, &oid, &set), 0u);
        }
    }
    // Duplicate adds are ignored, and members keep the order in which they were first added.
    ASSERT_EQ(set->count, members.size());
    for (size_t i = 0; i < members.size(); ++i) {
        EXPECT_EQ(std::memcmp(set->elements[i].elements, members[i].data(), 2), 0);
    }
    EXPECT_EQ(gssp_add_oid_set_member(nullptr, nullptr, &set), 0u);  // absent member: nothing added
    EXPECT_EQ(set->count, members.size());

    zbgss_OID_set copy = nullptr;
    // A duplicate compares equal. After one extra member is added to it, the comparison reports
    // the sets as unequal.
    ASSERT_EQ(gssp_duplicate_oid_set(nullptr, set, &copy), 0u);
    int equal = 0;
    ASSERT_EQ(gssp_compare_oid_set(nullptr, set, copy, &equal), 0u);
    EXPECT_EQ(equal, 1);

    uint8_t other_bytes[] = {0x2B, 0x01};
    const zbgss_OID_desc other = {2, other_bytes};
    int present = -1;
    ASSERT_EQ(gssp_test_oid_set_member(nullptr, &other, copy, &present), 0u);
    EXPECT_EQ(present, 0);
    ASSERT_EQ(gssp_add_oid_set_member(nullptr, &other, &copy), 0u);
    ASSERT_EQ(gssp_test_oid_set_member(nullptr, &other, copy, &present), 0u);
    EXPECT_EQ(present, 1);
    ASSERT_EQ(gssp_compare_oid_set(nullptr, set, copy, &equal), 0u);
    EXPECT_EQ(equal, 0);

    gssp_release_oid_set(nullptr, &set);
    gssp_release_oid_set(nullptr, &copy);
    EXPECT_EQ(set, nullptr);

    zbgss_OID_set empty1 = nullptr;
    zbgss_OID_set empty2 = nullptr;
    gssp_create_empty_oid_set(nullptr, &empty1);
    gssp_create_empty_oid_set(nullptr, &empty2);
    // Two empty sets compare equal.
    ASSERT_EQ(gssp_compare_oid_set(nullptr, empty1, empty2, &equal), 0u);
    EXPECT_EQ(equal, 1);
    OM_uint32 minor = 0;
    // A null result pointer and a null set pointer are both inaccessible writes, each with its own
    // minor.
    EXPECT_EQ(gssp_test_oid_set_member(&minor, &other, empty1, nullptr), ZBGSS_S_CALL_INACCESSIBLE_WRITE);
    EXPECT_EQ(minor, ZBGSS_MINOR_BAD_OID_SET_FLAG);
    EXPECT_EQ(gssp_add_oid_set_member(&minor, &other, nullptr), ZBGSS_S_CALL_INACCESSIBLE_WRITE);
    EXPECT_EQ(minor, ZBGSS_MINOR_BAD_OID_SET);
    gssp_release_oid_set(nullptr, &empty1);
    gssp_release_oid_set(nullptr, &empty2);
}

// The copy gets storage of its own. Secure release nulls the value and zeroes the length.
TEST(Buffers, DuplicateAndSecureRelease) {
    char secret[] = "pass";
    const zbgss_buffer_desc source = {4, secret};
    zbgss_buffer_desc copy{};
    ASSERT_EQ(gssp_duplicate_buffer(nullptr, &source, &copy), 0u);
    EXPECT_EQ(zbgss_test::textOf(copy), "pass");
    EXPECT_NE(copy.value, source.value);
    gssp_release_secure_buffer(nullptr, &copy);
    EXPECT_EQ(copy.value, nullptr);
    EXPECT_EQ(copy.length, 0u);

    // A zero-length source makes the copy null and zero, even though the copy held {7, secret}
    // before the call.
    const zbgss_buffer_desc empty = {0, secret};
    copy = {7, secret};
    ASSERT_EQ(gssp_duplicate_buffer(nullptr, &empty, &copy), 0u);
    EXPECT_EQ(copy.value, nullptr);
    EXPECT_EQ(copy.length, 0u);

    OM_uint32 minor = 0;
    // A null source with a real destination is a read error, but a null source with a null
    // destination succeeds.
    EXPECT_EQ(gssp_duplicate_buffer(&minor, nullptr, &copy), ZBGSS_S_CALL_INACCESSIBLE_READ);
    EXPECT_EQ(minor, ZBGSS_MINOR_DUPLICATE_BUFFER);
    EXPECT_EQ(gssp_duplicate_buffer(&minor, nullptr, nullptr), 0u);
}

// Index 0 is the default mechanism ZB2, index 1 is ZB1 and not usable, and index 2 is ldap.
class MechLookup : public ::testing::Test {
protected:
    MechLookup()
        : m_table({FakeMechTable::mech("ZB2", "1.3.6.1.4.1.32473.1.1.1.9"),
                   FakeMechTable::mech("ZB1", "1.3.6.1.4.1.32473.1.1.1.8", false),
                   FakeMechTable::mech("ldap", "1.3.6.1.4.1.32473.1.1.20")}) {}
    FakeMechTable m_table;
};

TEST_F(MechLookup, ByOidNameAndText) {
    // Lookup by OID gives -1 for an unusable mechanism and gives index 0 for a null OID.
    EXPECT_EQ(zbgss_INT_OidToMechIndex(m_table.oid(2)), 2);
    EXPECT_EQ(zbgss_INT_OidToMechIndex(m_table.oid(1)), -1);  // configured but not usable
    EXPECT_EQ(zbgss_INT_OidToMechIndex(nullptr), 0);         // the default mechanism

    zbgss_OID oid = nullptr;
    // Name lookup ignores case ("LDAP" finds "ldap") but needs the whole name ("lda" fails). It
    // also rejects the unusable ZB1.
    EXPECT_EQ(gssp_mechstr_to_oid(nullptr, "LDAP", &oid), 0u);
    EXPECT_EQ(oid, m_table.oid(2));
    OM_uint32 minor = 0;
    EXPECT_EQ(gssp_mechstr_to_oid(&minor, "ZB1", &oid), ZBGSS_S_BAD_MECH);
    EXPECT_EQ(minor, ZBGSS_MINOR_MECH_OID);
    EXPECT_EQ(gssp_mechstr_to_oid(&minor, "lda", &oid), ZBGSS_S_BAD_MECH);

    const char* name = nullptr;
    // OID-to-name works for the unusable mechanism too, and a null OID gives the default
    // mechanism's name.
    EXPECT_EQ(gssp_oid_to_mechstr(nullptr, m_table.oid(1), &name), 0u);  // usable or not
    EXPECT_STREQ(name, "ZB1");
    EXPECT_EQ(gssp_oid_to_mechstr(nullptr, nullptr, &name), 0u);
    EXPECT_STREQ(name, "ZB2");

    // Lookup by dotted text finds the unusable mechanism's OID.
    EXPECT_EQ(gssp_mechoidstr_to_oid(nullptr, "1.3.6.1.4.1.32473.1.1.1.8", &oid), 0u);
    EXPECT_EQ(oid, m_table.oid(1));
    const char* text = nullptr;
    EXPECT_EQ(gssp_mechstr_to_oidstr(&minor, "zb1", &text), ZBGSS_S_BAD_MECH);
    EXPECT_EQ(minor, ZBGSS_MINOR_OID_STRING);

    // The query has no terminating NUL, so the lookup must go by the buffer's length.
    char query[] = {'l', 'd', 'a', 'p'};
    zbgss_buffer_desc query_buffer = {sizeof(query), query};
    zbgss_buffer_desc dotted{};
    EXPECT_EQ(gssp_inquire_mech_oid(nullptr, &query_buffer, &oid, &dotted), 0u);
    EXPECT_EQ(zbgss_test::textOf(dotted), "1.3.6.1.4.1.32473.1.1.20");
    gssp_release_buffer(nullptr, &dotted);

    zbgss_OID_set desired = nullptr;
    gssp_create_empty_oid_set(nullptr, &desired);
    // With last argument 1, an empty set answers the default index 0; with 0 it answers -1. Once
    // ldap is added, set index 0 maps to mechanism 2, and index 1, past the end, maps to -1.
    EXPECT_EQ(zbgss_INT_OidSetIndexToMechIndex(desired, 0, 1), 0);
    EXPECT_EQ(zbgss_INT_OidSetIndexToMechIndex(desired, 0, 0), -1);
    gssp_add_oid_set_member(nullptr, m_table.oid(2), &desired);
    EXPECT_EQ(zbgss_INT_OidSetIndexToMechIndex(desired, 0, 0), 2);
    EXPECT_EQ(zbgss_INT_OidSetIndexToMechIndex(desired, 1, 0), -1);
    gssp_release_oid_set(nullptr, &desired);
}

// AllocPreHeader swaps the handle for a pre-header that records the real struct and the mechanism
// number. Verification checks the struct type and lets a null handle pass.
TEST_F(MechLookup, PreHeaders) {
    int object = 42;
    void* handle = &object;
    zbgss_INT_AllocPreHeader(&handle, 2, ZBGSS_STRUCT_CRED);
    ASSERT_NE(handle, &object);
    auto* pre_header = static_cast<PreHeader_t*>(handle);
    EXPECT_EQ(zbgss_INT_GetRealStruct(pre_header), &object);
    EXPECT_EQ(zbgss_INT_GetMech(pre_header), 2);

    OM_uint32 minor = 0;
    EXPECT_EQ(gssp_verify_preheader(&minor, handle, ZBGSS_STRUCT_CRED), 0u);
    EXPECT_EQ(gssp_verify_preheader(&minor, handle, ZBGSS_STRUCT_CONTEXT), ZBGSS_S_FAILURE);
    EXPECT_EQ(minor, ZBGSS_MINOR_BAD_PREHEADER);
    EXPECT_EQ(gssp_verify_preheader(&minor, nullptr, ZBGSS_STRUCT_NAME), 0u);

    // An unusable mechanism number fails the check and falls back to the default.
    zbgss_INT_RefreshPreHeader(pre_header, 1, ZBGSS_STRUCT_CRED);
    EXPECT_EQ(gssp_verify_preheader(&minor, handle, ZBGSS_STRUCT_CRED), ZBGSS_S_FAILURE);
    EXPECT_EQ(zbgss_INT_GetMech(pre_header), 0);
    // With PreHeaderId cleared, a refresh to the usable mechanism 2 makes the check pass again.
    pre_header->PreHeaderId = 0;
    zbgss_INT_RefreshPreHeader(pre_header, 2, ZBGSS_STRUCT_CRED);
    EXPECT_EQ(gssp_verify_preheader(&minor, handle, ZBGSS_STRUCT_CRED), 0u);

    // Freeing the pre-header puts the original handle back.
    zbgss_INT_FreePreHeader(&handle);
    EXPECT_EQ(handle, &object);
}

// zb_strcmp ignores case and answers -1, 0 or 1, with a proper prefix sorting first.
// gssp_strncasecmp compares only the first n characters.
TEST(TextHelpers, ComparisonsAndNumbers) {
    EXPECT_EQ(zbgss_INT_zb_strcmp("Default", "DEFAULT"), 0);
    EXPECT_EQ(zbgss_INT_zb_strcmp("Low", "Lowe"), -1);
    EXPECT_EQ(zbgss_INT_zb_strcmp("b", "A"), 1);
    EXPECT_EQ(gssp_strncasecmp("HighX", "highY", 4), 0);
    EXPECT_NE(gssp_strncasecmp("HighX", "highY", 5), 0);

    const struct {
        const char* text;
        int numeric;
    } numbers[] = {{"0", 1}, {"+5", 1}, {"-389", 1}, {"1234567890", 1}, {"12345678901", 0},
                   {"", 0}, {"+", 0}, {"1a", 0}, {" 1", 0}};
    for (const auto& n : numbers) {
        EXPECT_EQ(zbgss_INT_TestNumeric(n.text), n.numeric) << n.text;
    }

    NameValueList_t first_entries[] = {{"Mode", "OFB"}, {"Padding", "PKCS5Padding"}};
    NameValueList_t second_entries[] = {{"ofb", "4"}, {"CBC", "1"}};
    // Each list is {0, entry count 2, entries}. Name lookup ignores case, and a name that is not
    // present gives null.
    const NameValueData_t first = {0, 2, first_entries};
    const NameValueData_t second = {0, 2, second_entries};
    const char* value = nullptr;
    EXPECT_STREQ(zbgss_INT_GetValueString(&first, "MODE"), "OFB");
    EXPECT_EQ(zbgss_INT_GetValueString(&first, "KeyLength"), nullptr);
    // The indirect lookup maps "mode" to "OFB" in the first list, then finds "ofb" in the second
    // list and returns 0 with value "4". "padding" maps to "PKCS5Padding", which the second list
    // lacks, so the call returns 1.
    EXPECT_EQ(zbgss_INT_IndirectLookupNVL("mode", &value, &first, &second), 0);
    EXPECT_STREQ(value, "4");
    EXPECT_EQ(zbgss_INT_IndirectLookupNVL("padding", &value, &first, &second), 1);
}

}  // namespace
