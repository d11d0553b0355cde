// LDAP's mechanism facts: the mechanism and name-type sets it answers with, and its
// indicate-mechs, which answers a missing output with success where the other mechanisms
// give a calling error.
#include <gtest/gtest.h>

#include <cstring>
#include <iterator>

#include "mech/ldap/ldap.h"
#include "zbgss/gssp_helpers.h"

namespace {

// Compares length before bytes, so memcmp never reads past the shorter OID, and equal content
// passes even when the set holds its own copy rather than the constant's storage.
bool sameOid(const zbgss_OID_desc& a, const zbgss_OID_desc& b) {
    return a.length == b.length && std::memcmp(a.elements, b.elements, a.length) == 0;
}

}  // namespace

// A null output pointer is not an error for this call: it reports complete with a success minor,
// while inquire-names below answers the same null with an inaccessible-write error and a
// memory-access minor.
TEST(LdapMech, IndicateMechsAnswersAMissingOutputWithSuccess) {
    OM_uint32 minor = 0;
    EXPECT_EQ(ldapv3_indicate_mechs(&minor, nullptr), ZBGSS_S_COMPLETE);
    EXPECT_EQ(minor, LDAP_minor(LDAP_S_SUCCESS));
}

TEST(LdapMech, IndicateMechsNamesLdapOnly) {
    OM_uint32 minor = 0;
    zbgss_OID_set mechs = nullptr;
    ASSERT_EQ(ldapv3_indicate_mechs(&minor, &mechs), ZBGSS_S_COMPLETE);
    EXPECT_EQ(minor, LDAP_minor(LDAP_S_SUCCESS));
    ASSERT_NE(mechs, nullptr);
    ASSERT_EQ(mechs->count, 1u);
    EXPECT_TRUE(sameOid(mechs->elements[0], *LDAP_OID));
    gssp_release_oid_set(nullptr, &mechs);
}

TEST(LdapMech, NameTypes) {
    OM_uint32 minor = 0;
    // Checked before the real query, so the same minor variable shows that the failing call does
    // set it.
    EXPECT_EQ(ldapv3_inquire_names_for_mech(&minor, LDAP_OID, nullptr), ZBGSS_S_CALL_INACCESSIBLE_WRITE);
    EXPECT_EQ(minor, LDAP_minor(LDAP_E_MEMORY_ACCESS));

    zbgss_OID_set types = nullptr;
    ASSERT_EQ(ldapv3_inquire_names_for_mech(&minor, LDAP_OID, &types), ZBGSS_S_COMPLETE);
    EXPECT_EQ(minor, LDAP_minor(LDAP_S_SUCCESS));
    ASSERT_NE(types, nullptr);
    // Order matters: the loop compares element i with expected[i], so a set with the same members
    // in another order fails.
    const zbgss_OID expected[] = {GSS_C_NT_ZBAT_MECHDATA, GSS_C_NT_ZBAT_MECHDATA_UTF8, GSS_C_NT_ZBAT_MECHDATA_UTF16,
                                  GSS_C_NT_ZBAT_MECHDATA_UTF32, GSS_ZBAT_NT_USER_PASSWORD_ACCOUNT_DATA};
    ASSERT_EQ(types->count, std::size(expected));
    for (size_t i = 0; i < std::size(expected); ++i) EXPECT_TRUE(sameOid(types->elements[i], *expected[i])) << i;
    gssp_release_oid_set(nullptr, &types);
}
