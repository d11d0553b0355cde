// Building an OID set from a list: the members in the order given, an empty list, and the
// refusal of a missing output without touching memory.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "mech/zbat/zbat.h"
#include "zbgss/gssp_helpers.h"

namespace {

// Equal when lengths match and the bytes compare equal; where the bytes live does not matter.
bool sameOid(const zbgss_OID_desc& a, const zbgss_OID_desc& b) {
    return a.length == b.length && std::memcmp(a.elements, b.elements, a.length) == 0;
}

// Checks what one call returned and releases the set.
void expectSet(const char* name, OM_uint32 major, zbgss_OID_set set, const std::vector<zbgss_OID>& members) {
    SCOPED_TRACE(name);
    ASSERT_EQ(major, ZBGSS_S_COMPLETE);
    ASSERT_NE(set, nullptr);
    ASSERT_EQ(set->count, members.size());
    for (size_t i = 0; i < members.size(); ++i) {
        EXPECT_TRUE(sameOid(set->elements[i], *members[i])) << "member " << i;
        // Different element pointers show each member was copied into the set rather than
        // referenced.
        EXPECT_NE(set->elements[i].elements, members[i]->elements) << "member " << i << " is not a copy";
    }
    gssp_release_oid_set(nullptr, &set);
}

}  // namespace

TEST(ZbatOidSet, HoldsTheMembersInOrder) {
    zbgss_OID_set set = nullptr;
    OM_uint32 minor = 0;
    // Even an empty list must give a non-null set with count 0.
    OM_uint32 major = zbat_make_oid_set(&minor, {}, &set);
    expectSet("empty", major, set, {});

    set = nullptr;
    major = zbat_make_oid_set(&minor, {GSS_C_NT_ZBAT_MECHDATA_UTF8}, &set);
    expectSet("one", major, set, {GSS_C_NT_ZBAT_MECHDATA_UTF8});

    set = nullptr;
    // Members must come back in the order passed, not the order in which the OIDs are declared.
    major = zbat_make_oid_set(&minor,
                              {GSS_ZBAT_NT_USER_PASSWORD_ACCOUNT_DATA, GSS_C_NT_ZBAT_MECHDATA,
                               GSS_C_NT_ZBAT_MECHDATA_UTF16, GSS_C_NT_ZBAT_MECHDATA_UTF8},
                              &set);
    expectSet("several, not in declaration order", major, set,
              {GSS_ZBAT_NT_USER_PASSWORD_ACCOUNT_DATA, GSS_C_NT_ZBAT_MECHDATA, GSS_C_NT_ZBAT_MECHDATA_UTF16,
               GSS_C_NT_ZBAT_MECHDATA_UTF8});
}

TEST(ZbatOidSet, MissingOutputIsACallingError) {
    OM_uint32 minor = 0;
    const OM_uint32 major = zbat_make_oid_set(&minor, {GSS_C_NT_ZBAT_MECHDATA}, nullptr);
    EXPECT_TRUE(ZBGSS_ERROR(major));
    // Only the inaccessible-write bit is checked, by masking, since the major status may carry
    // other bits too.
    EXPECT_EQ(major & ZBGSS_S_CALL_INACCESSIBLE_WRITE, ZBGSS_S_CALL_INACCESSIBLE_WRITE);
}
