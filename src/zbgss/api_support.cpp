/*
 * Releases a mechanism's name, credential or security context through that mechanism's function
 * table, and wraps a newly made object in a pre-header. releaseStructure picks the release call by
 * kind, treating any kind other than name or credential as a context, then clears the caller's
 * pointer. wrapOrRelease relies on it to undo a wrap that failed, and reports that as a no-memory
 * failure.
 */
#include "zbgss/api_internal.h"

namespace zbgss_api {

void releaseStructure(int mech, int kind, void** object) {
    if (object == nullptr || *object == nullptr || !zbgss_INT_IsUsableMech(mech)) {
        return;
    }
    const zbgss_ftn_table_struct& table = slots(mech);
    OM_uint32 ignored = 0;
    switch (kind) {
        case ZBGSS_STRUCT_NAME:
            if (table.ftn_gssp_release_name != nullptr) {
                table.ftn_gssp_release_name(&ignored, object);
            } else {
                // The fallback takes a pointer to a name pointer, so a typed local copy is passed;
                // the caller's pointer is cleared after the switch.
                auto* name = static_cast<zbgss_name_desc*>(*object);
                gssp_release_name(&ignored, &name);
            }
            break;
        case ZBGSS_STRUCT_CRED:
            if (table.ftn_gssp_release_cred != nullptr) {
                table.ftn_gssp_release_cred(&ignored, object);
            }
            break;
        default:
            if (table.ftn_gssp_delete_sec_context != nullptr) {
                table.ftn_gssp_delete_sec_context(&ignored, object, nullptr);
            }
            break;
    }
    *object = nullptr;
}

OM_uint32 wrapOrRelease(OM_uint32* minor, OM_uint32 major, void** object, int mech, int kind) {
    if (object == nullptr || *object == nullptr) {
        return major;
    }
    void* unwrapped = *object;
    zbgss_INT_AllocPreHeader(object, mech, kind);
    // A wrap that worked replaces *object; an unchanged pointer is taken as the failure case.
    if (*object != unwrapped) {
        return major;
    }
    releaseStructure(mech, kind, object);
    return fail(minor, ZBGSS_S_FAILURE, ZBGSS_MINOR_NO_MEMORY);
}

}  // namespace zbgss_api
