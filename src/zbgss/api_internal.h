// Steps shared by the public calls: the state check, handle checks, the choice of the
// serving mechanism, and wrapping what a mechanism hands back in a pre-header.
#pragma once

#include "zbgss/gssp_helpers.h"
#include "zbgss/init.h"

namespace zbgss_api {

// Framework minors the public calls answer that the shared status list does not name.
inline constexpr OM_uint32 MINOR_BAD_STATUS_MINOR = 0xe1000086;
inline constexpr OM_uint32 MINOR_IP_POLICY_FILE = 0xe10000cc;

using zbgss_minor::fail;
using zbgss_minor::succeed;

inline bool ready() { return LibraryStatus.load(std::memory_order_acquire) == ZBGSS_LIBRARY_READY; }

inline OM_uint32 notReady(OM_uint32* minor) { return fail(minor, ZBGSS_S_FAILURE, ZBGSS_MINOR_NOT_READY); }

// The minor a failed check of a handle of that kind answers.
inline OM_uint32 badHandleMinor(int kind) {
    switch (kind) {
        case ZBGSS_STRUCT_NAME:
            return ZBGSS_MINOR_BAD_NAME_PREHEADER;
        case ZBGSS_STRUCT_CRED:
            return ZBGSS_MINOR_BAD_CRED_PREHEADER;
        default:
            return ZBGSS_MINOR_BAD_CONTEXT_PREHEADER;
    }
}

// An absent handle passes; a present one needs the magic, the kind and a usable mechanism.
inline bool validHandle(const void* handle, int kind) {
    return gssp_verify_preheader(nullptr, handle, kind) == ZBGSS_S_COMPLETE;
}

inline OM_uint32 badHandle(OM_uint32* minor, int kind) { return fail(minor, ZBGSS_S_FAILURE, badHandleMinor(kind)); }

// The mechanism of a checked handle: its own when present and usable, else the default.
inline int mechOf(const void* handle) { return zbgss_INT_GetMech(static_cast<const PreHeader_t*>(handle)); }

// The mechanism's own structure inside a checked handle (absent stays absent).
inline void* structureOf(const void* handle) { return zbgss_INT_GetRealStruct(static_cast<const PreHeader_t*>(handle)); }

inline const zbgss_ftn_table_struct& slots(int mech) { return pMechInfo[mech].MechFtnTable; }

inline OM_uint32 emptySlot(OM_uint32* minor) {
    return fail(minor, ZBGSS_S_UNAVAILABLE, ZBGSS_MINOR_NOT_AVAILABLE_FOR_MECH);
}

inline OM_uint32 notOffered(OM_uint32* minor) { return fail(minor, ZBGSS_S_UNAVAILABLE, ZBGSS_MINOR_NOT_AVAILABLE); }

// Wraps an object a mechanism handed back. When the wrapper cannot be allocated the object
// is released through its mechanism, the handle becomes absent and the call answers
// FAILURE with the no-memory minor instead of handing out an unmarked pointer.
OM_uint32 wrapOrRelease(OM_uint32* minor, OM_uint32 major, void** object, int mech, int kind);

// Releases a mechanism's own object of that kind (no wrapper).
void releaseStructure(int mech, int kind, void** object);

}  // namespace zbgss_api
