// Public calls on names. A name handle wraps the framework's name record; a mechanism that
// offers its own name operations gets that record, otherwise the framework answers.
#include "zbgss/api.h"
#include "zbgss/api_internal.h"

using namespace zbgss_api;

namespace {

// Casts the unwrapped structure to the framework's name record. It is used on the framework
// fallback paths, which treat the structure as that record.
zbgss_name_desc* nameRecord(zbgss_name_t handle) { return static_cast<zbgss_name_desc*>(structureOf(handle)); }

}  // namespace

// In this call names are parsed by the framework itself, never by a mechanism, and the new record
// is wrapped under the default mechanism.
OM_uint32 zbgss_import_name(OM_uint32* minor, zbgss_buffer_t text, zbgss_OID name_type, zbgss_name_t* name) {
    if (!ready()) {
        return notReady(minor);
    }
    // An absent output pointer gets the inaccessible-write bit combined with BAD_NAME.
    if (name == nullptr) {
        return fail(minor, ZBGSS_S_CALL_INACCESSIBLE_WRITE | ZBGSS_S_BAD_NAME, ZBGSS_MINOR_IMPORT_NAME);
    }
    *name = nullptr;
    zbgss_name_desc* imported = nullptr;
    const OM_uint32 major = gssp_import_name(minor, text, name_type, &imported);
    // On failure *name has already been cleared, so the caller never sees a stale handle.
    if (ZBGSS_ERROR(major)) {
        return major;
    }
    *name = imported;
    return wrapOrRelease(minor, major, name, DefaultMech, ZBGSS_STRUCT_NAME);
}

OM_uint32 zbgss_release_name(OM_uint32* minor, zbgss_name_t* name) {
    if (!ready()) {
        return notReady(minor);
    }
    if (name == nullptr || *name == nullptr) {
        return succeed(minor);
    }
    // Whatever mechanism the name belongs to now, it must at least be one of our wrappers:
    // freeing anything else as a wrapper would corrupt memory.
    const auto* wrapper = static_cast<const PreHeader_t*>(*name);
    // Checks only the magic and the kind, not the mechanism as validHandle would. A name whose
    // mechanism is no longer usable can therefore still be freed.
    if (wrapper->PreHeaderId != ZBGSS_PREHEADER_ID || wrapper->StructType != ZBGSS_STRUCT_NAME) {
        return badHandle(minor, ZBGSS_STRUCT_NAME);
    }
    // Read before the wrapper is freed on the next line.
    const int mech = mechOf(*name);
    zbgss_INT_FreePreHeader(name);
    // The usability test guards the table lookup. When the mechanism is unusable or has no release
    // slot, the framework releases its own record instead.
    const auto slot = zbgss_INT_IsUsableMech(mech) ? slots(mech).ftn_gssp_release_name : nullptr;
    if (slot != nullptr) {
        return slot(minor, name);
    }
    auto* record = static_cast<zbgss_name_desc*>(*name);
    // gssp_release_name takes a typed pointer, so the record goes through a local, and whatever it
    // leaves there is copied back into the caller's handle.
    const OM_uint32 major = gssp_release_name(minor, &record);
    *name = record;
    return major;
}

OM_uint32 zbgss_compare_name(OM_uint32* minor, zbgss_name_t name1, zbgss_name_t name2, int* name_equal) {
    if (!ready()) {
        return notReady(minor);
    }
    if (!validHandle(name1, ZBGSS_STRUCT_NAME) || !validHandle(name2, ZBGSS_STRUCT_NAME)) {
        return badHandle(minor, ZBGSS_STRUCT_NAME);
    }
    // The mechanism's compare serves only when both names are present and tagged with the same
    // mechanism. Names under mechanisms 2 and 0, for example, use DefaultMech, and if that is
    // unusable or has no slot the framework compares.
    int mech = DefaultMech;
    if (name1 != nullptr && name2 != nullptr && mechOf(name1) == mechOf(name2)) {
        mech = mechOf(name1);
    }
    const auto slot = zbgss_INT_IsUsableMech(mech) ? slots(mech).ftn_gssp_compare_name : nullptr;
    if (slot != nullptr) {
        return slot(minor, structureOf(name1), structureOf(name2), name_equal);
    }
    // Absent names reach here with absent structures, since validHandle lets them pass.
    return gssp_compare_name(minor, structureOf(name1), structureOf(name2), name_equal);
}

OM_uint32 zbgss_export_name(OM_uint32* minor, zbgss_name_t name, zbgss_buffer_t exported) {
    if (!ready()) {
        return notReady(minor);
    }
    if (!validHandle(name, ZBGSS_STRUCT_NAME)) {
        return badHandle(minor, ZBGSS_STRUCT_NAME);
    }
    // No usability test here; mechOf already falls back to the default mechanism for a handle
    // whose own mechanism is not usable.
    const auto slot = slots(mechOf(name)).ftn_gssp_export_name;
    if (slot != nullptr) {
        return slot(minor, structureOf(name), exported);
    }
    return gssp_export_name(minor, structureOf(name), exported);
}

OM_uint32 zbgss_display_name(OM_uint32* minor, zbgss_name_t name, zbgss_buffer_t text, zbgss_OID* name_type) {
    if (!ready()) {
        return notReady(minor);
    }
    if (!validHandle(name, ZBGSS_STRUCT_NAME)) {
        return badHandle(minor, ZBGSS_STRUCT_NAME);
    }
    const auto slot = slots(mechOf(name)).ftn_gssp_display_name;
    if (slot != nullptr) {
        return slot(minor, structureOf(name), text, name_type);
    }
    return gssp_display_name(minor, nameRecord(name), text, name_type);
}

OM_uint32 zbgss_duplicate_name(OM_uint32* minor, zbgss_name_t name, zbgss_name_t* copy) {
    if (!ready()) {
        return notReady(minor);
    }
    if (!validHandle(name, ZBGSS_STRUCT_NAME)) {
        return badHandle(minor, ZBGSS_STRUCT_NAME);
    }
    const int mech = mechOf(name);
    const auto slot = slots(mech).ftn_gssp_duplicate_name;
    // Starts at COMPLETE so that each branch sets it in turn.
    OM_uint32 major = ZBGSS_S_COMPLETE;
    if (slot != nullptr) {
        major = slot(minor, structureOf(name), copy);
    } else {
        zbgss_name_desc* duplicate = nullptr;
        major = gssp_duplicate_name(minor, nameRecord(name), &duplicate);
        if (copy != nullptr) {
            *copy = duplicate;
        } else {
            // With no place to put the copy, the framework's duplicate is released at once so it
            // does not leak.
            gssp_release_name(nullptr, &duplicate);
        }
    }
    // The copy from either path is wrapped under the source name's mechanism.
    return copy == nullptr ? major : wrapOrRelease(minor, major, copy, mech, ZBGSS_STRUCT_NAME);
}

OM_uint32 zbgss_canonicalize_name(OM_uint32* minor, zbgss_name_t name, zbgss_OID mech_type,
                                  zbgss_name_t* output_name) {
    if (!ready()) {
        return notReady(minor);
    }
    if (!validHandle(name, ZBGSS_STRUCT_NAME)) {
        return badHandle(minor, ZBGSS_STRUCT_NAME);
    }
    // There is no fallback to a default here: an absent or zero-length mechanism OID is refused.
    if (mech_type == nullptr || mech_type->length == 0) {
        return fail(minor, ZBGSS_S_BAD_MECH, ZBGSS_MINOR_NO_DEFAULT_MECH);
    }
    const int mech = zbgss_INT_OidToMechIndex(mech_type);
    if (mech < 0) {
        return fail(minor, ZBGSS_S_BAD_MECH, ZBGSS_MINOR_CANONICALIZE_NAME);
    }
    // Retags the input name to the target mechanism before the call, so later calls on this name
    // route to that mechanism.
    zbgss_INT_RefreshPreHeader(static_cast<PreHeader_t*>(name), mech, ZBGSS_STRUCT_NAME);
    const auto slot = slots(mech).ftn_gssp_canonicalize_name;
    const OM_uint32 major = slot != nullptr ? slot(minor, structureOf(name), mech_type, output_name)
                                            : gssp_canonicalize_name(minor, structureOf(name), mech_type, output_name);
    // The canonical name is wrapped under the target mechanism, not the source name's mechanism.
    return output_name == nullptr ? major : wrapOrRelease(minor, major, output_name, mech, ZBGSS_STRUCT_NAME);
}

OM_uint32 zbgss_inquire_names_for_mech(OM_uint32* minor, zbgss_OID mech_type, zbgss_OID_set* name_types) {
    if (!ready()) {
        return notReady(minor);
    }
    const int mech = zbgss_INT_OidToMechIndex(mech_type);
    if (mech < 0) {
        return fail(minor, ZBGSS_S_BAD_MECH, ZBGSS_MINOR_NAMES_FOR_MECH);
    }
    const auto slot = slots(mech).ftn_gssp_inquire_names_for_mech;
    // Like import, the mechanism gets the table's copy of its OID.
    return slot == nullptr ? emptySlot(minor) : slot(minor, &pMechInfo[mech].MechOid, name_types);
}

// Checks readiness first and then answers not offered, whereas zbgss_add_cred skips even the
// readiness check.
OM_uint32 zbgss_inquire_mechs_for_name(OM_uint32* minor, zbgss_name_t, zbgss_OID_set*) {
    if (!ready()) {
        return notReady(minor);
    }
    return notOffered(minor);
}
