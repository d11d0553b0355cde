// Builds an OID set from a list of members through the security library core.
#include "mech/zbat/zbat.h"
#include "zbgss/gssp_helpers.h"

OM_uint32 zbat_make_oid_set(OM_uint32* minor, std::initializer_list<zbgss_OID> members, zbgss_OID_set* set) {
    OM_uint32 major = gssp_create_empty_oid_set(minor, set);
    for (zbgss_OID member : members) {
        if (ZBGSS_ERROR(major)) break;
        major = gssp_add_oid_set_member(minor, member, set);
    }
    if (ZBGSS_ERROR(major)) gssp_release_oid_set(nullptr, set);
    return major;
}
