// Public calls on credentials.
#include "zbgss/api.h"
#include "zbgss/api_internal.h"

using namespace zbgss_api;

// Acquires a credential through exactly one mechanism. After the readiness and name checks it
// picks the mechanism from the requested set and retags the name's pre-header to that mechanism.
// It then hands the mechanism the unwrapped name and wraps the credential that comes back in a
// pre-header of kind CRED.
OM_uint32 zbgss_acquire_cred(OM_uint32* minor, zbgss_name_t desired_name, OM_uint32 time_req,
                             zbgss_OID_set desired_mechs, int cred_usage, zbgss_cred_id_t* cred,
                             zbgss_OID_set* actual_mechs, OM_uint32* time_rec) {
    if (!ready()) {
        return notReady(minor);
    }
    if (!validHandle(desired_name, ZBGSS_STRUCT_NAME)) {
        return badHandle(minor, ZBGSS_STRUCT_NAME);
    }
    // More than one requested mechanism is refused outright. An absent set, or one with zero or
    // one entries, goes on to the lookup below.
    if (desired_mechs != nullptr && desired_mechs->count > 1) {
        return fail(minor, ZBGSS_S_BAD_MECH, ZBGSS_MINOR_ACQUIRE_ONE_MECH);
    }
    // Maps entry 0 of the requested set to an index into the mechanism table. A negative result
    // ends the call with BAD_MECH before any mechanism is touched.
    const int mech = zbgss_INT_OidSetIndexToMechIndex(desired_mechs, 0, 1);
    if (mech < 0) {
        return fail(minor, ZBGSS_S_BAD_MECH, ZBGSS_MINOR_ACQUIRE_CRED);
    }
    const auto slot = slots(mech).ftn_gssp_acquire_cred;
    if (slot == nullptr) {
        return emptySlot(minor);
    }
    // The name now belongs to the mechanism that serves the credential.
    zbgss_INT_RefreshPreHeader(static_cast<PreHeader_t*>(desired_name), mech, ZBGSS_STRUCT_NAME);
    // structureOf strips the name's wrapper, so the mechanism sees only its own structure, and an
    // absent name stays absent.
    const OM_uint32 major =
        slot(minor, structureOf(desired_name), time_req, desired_mechs, cred_usage, cred, actual_mechs, time_rec);
    // With no output pointer there is nothing to wrap. Otherwise wrapOrRelease tags the new
    // credential with this mechanism, so later calls such as release and inquire route back to it.
    return cred == nullptr ? major : wrapOrRelease(minor, major, cred, mech, ZBGSS_STRUCT_CRED);
}

// Releasing an absent pointer or an already absent handle succeeds at once. Because a successful
// release clears the handle, a second release through the same variable does nothing.
OM_uint32 zbgss_release_cred(OM_uint32* minor, zbgss_cred_id_t* cred) {
    if (!ready()) {
        return notReady(minor);
    }
    if (cred == nullptr || *cred == nullptr) {
        return succeed(minor);
    }
    if (!validHandle(*cred, ZBGSS_STRUCT_CRED)) {
        return badHandle(minor, ZBGSS_STRUCT_CRED);
    }
    // The mechanism must be read here, while the wrapper still exists, because the wrapper is
    // freed before the mechanism is called.
    const int mech = mechOf(*cred);
    const auto slot = slots(mech).ftn_gssp_release_cred;
    if (slot == nullptr) {
        return emptySlot(minor);
    }
    // Frees the wrapper first, leaving *cred pointing at the mechanism's own structure, which is
    // what the slot below is given to release.
    zbgss_INT_FreePreHeader(cred);
    const OM_uint32 major = slot(minor, cred);
    // If the mechanism failed and still left an object behind, it is wrapped again so the caller
    // keeps a valid handle. Otherwise the handle is cleared.
    if (ZBGSS_ERROR(major) && *cred != nullptr) {
        return wrapOrRelease(minor, major, cred, mech, ZBGSS_STRUCT_CRED);
    }
    *cred = nullptr;
    return major;
}

// Forwards the unwrapped credential to its own mechanism. Any name it returns is wrapped under
// that same mechanism so it can be passed to the name calls.
OM_uint32 zbgss_inquire_cred(OM_uint32* minor, zbgss_cred_id_t cred, zbgss_name_t* name, OM_uint32* lifetime,
                             int* cred_usage, zbgss_OID_set* mechanisms) {
    if (!ready()) {
        return notReady(minor);
    }
    if (!validHandle(cred, ZBGSS_STRUCT_CRED)) {
        return badHandle(minor, ZBGSS_STRUCT_CRED);
    }
    const int mech = mechOf(cred);
    const auto slot = slots(mech).ftn_gssp_inquire_cred;
    if (slot == nullptr) {
        return emptySlot(minor);
    }
    const OM_uint32 major = slot(minor, structureOf(cred), name, lifetime, cred_usage, mechanisms);
    return name == nullptr ? major : wrapOrRelease(minor, major, name, mech, ZBGSS_STRUCT_NAME);
}

// Not offered: answers UNAVAILABLE with the not-available minor, without even checking readiness.
OM_uint32 zbgss_add_cred(OM_uint32* minor, zbgss_cred_id_t, zbgss_name_t, zbgss_OID, int, OM_uint32, OM_uint32,
                         zbgss_cred_id_t*, zbgss_OID_set*, OM_uint32*, OM_uint32*) {
    return notOffered(minor);
}

OM_uint32 zbgss_inquire_cred_by_mech(OM_uint32* minor, zbgss_cred_id_t, zbgss_OID, zbgss_name_t*, OM_uint32*,
                                     OM_uint32*, int*) {
    return notOffered(minor);
}

// An absent credential passes validHandle, so it reaches the slot of the mechanism mechOf picks
// for it, with an absent structure.
OM_uint32 zbgss_export_cred(OM_uint32* minor, zbgss_cred_id_t cred, zbgss_buffer_t token) {
    if (!ready()) {
        return notReady(minor);
    }
    if (!validHandle(cred, ZBGSS_STRUCT_CRED)) {
        return badHandle(minor, ZBGSS_STRUCT_CRED);
    }
    const auto slot = slots(mechOf(cred)).ftn_gssp_export_cred;
    return slot == nullptr ? emptySlot(minor) : slot(minor, structureOf(cred), token);
}

OM_uint32 zbgss_import_cred_by_mech(OM_uint32* minor, zbgss_OID mech, zbgss_buffer_t token, zbgss_cred_id_t* cred) {
    if (!ready()) {
        return notReady(minor);
    }
    const int index = zbgss_INT_OidToMechIndex(mech);
    if (index < 0) {
        return fail(minor, ZBGSS_S_BAD_MECH, ZBGSS_MINOR_BAD_MECH_INDEX);
    }
    const auto slot = slots(index).ftn_gssp_import_cred_by_mech;
    if (slot == nullptr) {
        return emptySlot(minor);
    }
    // The mechanism receives the table's own OID for that index rather than the caller's pointer.
    const OM_uint32 major = slot(minor, &pMechInfo[index].MechOid, token, cred);
    // The imported credential is tagged with the table index found above, so later calls on it
    // reach the same mechanism.
    return cred == nullptr ? major : wrapOrRelease(minor, major, cred, index, ZBGSS_STRUCT_CRED);
}

OM_uint32 zbgss_store_cred(OM_uint32* minor, zbgss_cred_id_t cred, int cred_usage, zbgss_OID desired_mech,
                           OM_uint32 overwrite_cred, OM_uint32 default_cred, zbgss_OID_set* elements_stored,
                           int* cred_usage_stored) {
    if (!ready()) {
        return notReady(minor);
    }
    // Unlike export, an absent credential is refused here. validHandle alone would let it through
    // to the mechanism.
    if (cred == nullptr) {
        return fail(minor, ZBGSS_S_CALL_INACCESSIBLE_READ | ZBGSS_S_NO_CRED, ZBGSS_MINOR_STORE_CRED);
    }
    if (!validHandle(cred, ZBGSS_STRUCT_CRED)) {
        return badHandle(minor, ZBGSS_STRUCT_CRED);
    }
    const auto slot = slots(mechOf(cred)).ftn_gssp_store_cred;
    return slot == nullptr ? emptySlot(minor)
                           : slot(minor, structureOf(cred), cred_usage, desired_mech, overwrite_cred, default_cred,
                                  elements_stored, cred_usage_stored);
}

OM_uint32 zbgss_store_cred_into(OM_uint32* minor, zbgss_cred_id_t cred, int cred_usage, zbgss_OID desired_mech,
                                OM_uint32 overwrite_cred, OM_uint32 default_cred, const void* cred_store,
                                zbgss_OID_set* elements_stored, int* cred_usage_stored) {
    if (!ready()) {
        return notReady(minor);
    }
    // Same absent-credential rule as zbgss_store_cred, but with its own minor.
    if (cred == nullptr) {
        return fail(minor, ZBGSS_S_CALL_INACCESSIBLE_READ | ZBGSS_S_NO_CRED, ZBGSS_MINOR_STORE_CRED_INTO);
    }
    if (!validHandle(cred, ZBGSS_STRUCT_CRED)) {
        return badHandle(minor, ZBGSS_STRUCT_CRED);
    }
    const auto slot = slots(mechOf(cred)).ftn_gssp_store_cred_into;
    return slot == nullptr ? emptySlot(minor)
                           : slot(minor, structureOf(cred), cred_usage, desired_mech, overwrite_cred, default_cred,
                                  cred_store, elements_stored, cred_usage_stored);
}

OM_uint32 zbgss_ccache_name_by_mech(OM_uint32* minor, zbgss_OID mech, const char* name, const char** out_name) {
    if (!ready()) {
        return notReady(minor);
    }
    const int index = zbgss_INT_OidToMechIndex(mech);
    if (index < 0) {
        return fail(minor, ZBGSS_S_BAD_MECH, ZBGSS_MINOR_BAD_MECH_INDEX);
    }
    const auto slot = slots(index).ftn_gssp_ccache_name_by_mech;
    // Here the caller's OID is forwarded as given, unlike the import call, which passes the
    // table's copy.
    return slot == nullptr ? emptySlot(minor) : slot(minor, mech, name, out_name);
}
