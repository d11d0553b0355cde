// Pre-headers around the handles given to callers, and the lookups from OIDs, OID texts and
// mechanism names to the mechanism table.
#include <cstring>

#include "zbgss/gssp_helpers.h"

namespace {

using zbgss_minor::fail;
using zbgss_minor::succeed;

// A null on either side never matches. The lengths are compared first, so a match needs the whole
// of both names, whatever zbgss_INT_zb_strcmp itself compares.
bool sameName(const char* a, const char* b) {
    return a != nullptr && b != nullptr && std::strlen(a) == std::strlen(b) && zbgss_INT_zb_strcmp(a, b) == 0;
}

// Index of the first usable mechanism with that configured name, or -1.
int usableMechByName(const char* name) {
    // Table order settles duplicates: a name configured twice resolves to the lower usable index,
    // and an unusable entry with that name is passed over.
    for (int i = 0; i < MechCount; ++i) {
        if (zbgss_INT_IsUsableMech(i) && sameName(pMechInfo[i].pszMechName, name)) {
            return i;
        }
    }
    return -1;
}

// Index of the mechanism (usable or not) whose OID equals, or -1.
int anyMechByOid(const zbgss_OID_desc& oid) {
    for (int i = 0; i < MechCount; ++i) {
        const zbgss_OID_desc& mech = pMechInfo[i].MechOid;
        // A zero-length OID never matches, not even an entry whose own OID is empty. Usability is
        // not checked, so callers that need it test the returned index themselves.
        if (mech.length == oid.length && oid.length != 0 && std::memcmp(mech.elements, oid.elements, oid.length) == 0) {
            return i;
        }
    }
    return -1;
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Pre-headers.

void zbgss_INT_AllocPreHeader(void** object, int mech_index, int struct_type) {
    // On success *object points at the new pre-header and the caller's structure is reached
    // through pStructure. A null pointer, a null structure or a failed allocation leaves *object
    // as it was.
    if (object == nullptr || *object == nullptr) {
        return;
    }
    auto* pre_header = static_cast<PreHeader_t*>(zbgss_alloc(sizeof(PreHeader_t)));
    if (pre_header == nullptr) {
        return;
    }
    pre_header->PreHeaderId = ZBGSS_PREHEADER_ID;
    pre_header->Mech = mech_index;
    pre_header->StructType = struct_type;
    pre_header->pStructure = *object;
    *object = pre_header;
}

// Rewrites the marker, mechanism and type in place but keeps pStructure, so a handle can be
// re-tagged without being wrapped again.
void zbgss_INT_RefreshPreHeader(PreHeader_t* pre_header, int mech_index, int struct_type) {
    if (pre_header == nullptr) {
        return;
    }
    pre_header->PreHeaderId = ZBGSS_PREHEADER_ID;
    pre_header->Mech = mech_index;
    pre_header->StructType = struct_type;
}

void* zbgss_INT_GetRealStruct(const PreHeader_t* pre_header) {
    return pre_header == nullptr ? nullptr : pre_header->pStructure;
}

// Falls back to DefaultMech for a null pre-header or an unusable index; DefaultMech itself is
// returned without a usability check.
int zbgss_INT_GetMech(const PreHeader_t* pre_header) {
    if (pre_header != nullptr && zbgss_INT_IsUsableMech(pre_header->Mech)) {
        return pre_header->Mech;
    }
    return DefaultMech;
}

// Undoes zbgss_INT_AllocPreHeader. The wrapped pointer is read before the wrapper is securely
// freed, then stored in *pre_header, so the caller ends up holding the original structure.
void zbgss_INT_FreePreHeader(void** pre_header) {
    if (pre_header == nullptr || *pre_header == nullptr) {
        return;
    }
    auto* wrapper = static_cast<PreHeader_t*>(*pre_header);
    void* wrapped = wrapper->pStructure;
    zbgss_secure_free(wrapper, sizeof(PreHeader_t));
    *pre_header = wrapped;
}

// A null handle passes. Otherwise the marker, the structure type and a usable mechanism must all
// hold, and any mismatch is reported as a bad pre-header.
OM_uint32 gssp_verify_preheader(OM_uint32* minor, const void* handle, int struct_type) {
    if (handle == nullptr) {
        return succeed(minor);
    }
    const auto* pre_header = static_cast<const PreHeader_t*>(handle);
    if (pre_header->PreHeaderId != ZBGSS_PREHEADER_ID || pre_header->StructType != struct_type ||
        !zbgss_INT_IsUsableMech(pre_header->Mech)) {
        return fail(minor, ZBGSS_S_FAILURE, ZBGSS_MINOR_BAD_PREHEADER);
    }
    return succeed(minor);
}

// ---------------------------------------------------------------------------------------
// Mechanism lookups.

int zbgss_INT_OidToMechIndex(const zbgss_OID_desc* oid) {
    // No OID means the configured default, and only while that default is usable. A -1 from the
    // search stays -1 after the usability test.
    if (oid == nullptr || oid->length == 0) {
        return zbgss_INT_IsUsableMech(DefaultMech) ? DefaultMech : -1;
    }
    const int index = anyMechByOid(*oid);
    return zbgss_INT_IsUsableMech(index) ? index : -1;
}

int zbgss_INT_OidSetIndexToMechIndex(const zbgss_OID_set_desc* set, size_t position, int default_on_absent) {
    // An absent or empty set yields the default only when default_on_absent is non-zero.
    if (set == nullptr || set->count == 0) {
        return (default_on_absent && zbgss_INT_IsUsableMech(DefaultMech)) ? DefaultMech : -1;
    }
    if (position >= set->count) {
        return -1;
    }
    const zbgss_OID_desc& member = set->elements[position];
    // An empty member is rejected here because zbgss_INT_OidToMechIndex would read it as a request
    // for the default mechanism.
    if (member.length == 0) {
        return -1;
    }
    return zbgss_INT_OidToMechIndex(&member);
}

OM_uint32 gssp_oid_to_mechindex(OM_uint32* minor, const zbgss_OID_desc* oid, int* mech_index) {
    // This succeeds whenever the output can be written. A -1 in *mech_index, not the status, is
    // what reports that no usable mechanism has the OID.
    if (mech_index == nullptr) {
        return fail(minor, ZBGSS_S_CALL_INACCESSIBLE_WRITE, ZBGSS_MINOR_MECH_OID);
    }
    *mech_index = zbgss_INT_OidToMechIndex(oid);
    return succeed(minor);
}

OM_uint32 gssp_mechstr_to_oid(OM_uint32* minor, const char* name, zbgss_OID* oid) {
    if (oid == nullptr) {
        return fail(minor, ZBGSS_S_CALL_INACCESSIBLE_WRITE, ZBGSS_MINOR_MECH_OID);
    }
    // A null name is treated like an unknown one. On success *oid points at the OID inside the
    // mechanism table entry, not at a copy.
    const int index = name == nullptr ? -1 : usableMechByName(name);
    if (index < 0) {
        return fail(minor, ZBGSS_S_BAD_MECH, ZBGSS_MINOR_MECH_OID);
    }
    *oid = &pMechInfo[index].MechOid;
    return succeed(minor);
}

OM_uint32 gssp_mechstr_to_oidstr(OM_uint32* minor, const char* name, const char** oid_text) {
    if (oid_text == nullptr) {
        return fail(minor, ZBGSS_S_CALL_INACCESSIBLE_WRITE, ZBGSS_MINOR_OID_STRING);
    }
    if (name == nullptr) {
        return fail(minor, ZBGSS_S_BAD_MECH, ZBGSS_MINOR_MECH_OID);
    }
    // Only usable mechanisms are found by name, and the text handed back is the table's own
    // pszMechOidString.
    const int index = usableMechByName(name);
    if (index < 0) {
        return fail(minor, ZBGSS_S_BAD_MECH, ZBGSS_MINOR_OID_STRING);
    }
    *oid_text = pMechInfo[index].pszMechOidString;
    return succeed(minor);
}

OM_uint32 gssp_oid_to_mechstr(OM_uint32* minor, const zbgss_OID_desc* oid, const char** name) {
    if (name == nullptr) {
        return fail(minor, ZBGSS_S_CALL_INACCESSIBLE_WRITE, ZBGSS_MINOR_MECH_STRING);
    }
    int index = -1;
    if (oid == nullptr) {
        // Unlike the lookups above, a null OID maps to DefaultMech whenever it is a valid table
        // index, and a matching OID is accepted even for an unusable mechanism.
        index = (DefaultMech >= 0 && DefaultMech < MechCount) ? DefaultMech : -1;
    } else {
        index = anyMechByOid(*oid);
    }
    if (index < 0) {
        return fail(minor, ZBGSS_S_BAD_MECH, ZBGSS_MINOR_MECH_STRING);
    }
    *name = pMechInfo[index].pszMechName;
    return succeed(minor);
}

OM_uint32 gssp_mechoidstr_to_oid(OM_uint32* minor, const char* oid_text, zbgss_OID* oid) {
    if (oid == nullptr) {
        return fail(minor, ZBGSS_S_CALL_INACCESSIBLE_WRITE, ZBGSS_MINOR_MECH_OID);
    }
    // The OID text must match byte for byte. Entries are searched whether usable or not, and the
    // first match in table order wins.
    if (oid_text != nullptr) {
        for (int i = 0; i < MechCount; ++i) {
            if (pMechInfo[i].pszMechOidString != nullptr && std::strcmp(pMechInfo[i].pszMechOidString, oid_text) == 0) {
                *oid = &pMechInfo[i].MechOid;
                return succeed(minor);
            }
        }
    }
    return fail(minor, ZBGSS_S_BAD_MECH, ZBGSS_MINOR_MECH_OID);
}

OM_uint32 gssp_inquire_mech_oid(OM_uint32* minor, zbgss_buffer_t name, zbgss_OID* oid, zbgss_buffer_t oid_text) {
    if (name == nullptr || name->length == 0 || name->value == nullptr) {
        return fail(minor, ZBGSS_S_BAD_MECH, ZBGSS_MINOR_MECH_OID);
    }
    // The counted name is copied into its own allocation so the name lookups below, which take a
    // char pointer, can be called with it.
    auto* text = static_cast<char*>(zbgss_alloc(name->length + 1));
    if (text == nullptr) {
        return fail(minor, ZBGSS_S_FAILURE, ZBGSS_MINOR_NO_MEMORY);
    }
    std::memcpy(text, name->value, name->length);
    OM_uint32 lookup_minor = ZBGSS_MINOR_SUCCESS;
    OM_uint32 major = ZBGSS_S_COMPLETE;
    if (oid != nullptr) {
        major = gssp_mechstr_to_oid(&lookup_minor, text, oid);
        // The OID text is only produced after the OID lookup succeeded, and only when the caller
        // asked for both.
        if (!ZBGSS_ERROR(major) && oid_text != nullptr) {
            const char* dotted = nullptr;
            major = gssp_mechstr_to_oidstr(&lookup_minor, text, &dotted);
            if (!ZBGSS_ERROR(major)) {
                zbgss_buffer_desc source = {std::strlen(dotted), const_cast<char*>(dotted)};
                major = gssp_duplicate_buffer(&lookup_minor, &source, oid_text);
                // A failed copy returns its own status and minor, whereas a failed lookup is
                // reported below as a bad mechanism with the lookup's minor.
                if (ZBGSS_ERROR(major)) {
                    zbgss_free(text);
                    return fail(minor, major, lookup_minor);
                }
            }
        }
    }
    zbgss_free(text);
    if (ZBGSS_ERROR(major)) {
        return fail(minor, ZBGSS_S_BAD_MECH, lookup_minor);
    }
    return succeed(minor);
}

OM_uint32 gssp_inquire_version(OM_uint32* minor, zbgss_version_desc* version) {
    if (version == nullptr) {
        return fail(minor, ZBGSS_S_CALL_INACCESSIBLE_WRITE, ZBGSS_MINOR_NULL_VERSION);
    }
    *version = ZBGSS_LIBRARY_VERSION;
    return succeed(minor);
}

OM_uint32 gssp_inquire_mech_policy_for_user(OM_uint32* minor, zbgss_name_t user, zbgss_OID_set* set) {
    // The output set is checked before the user, so a missing output reports an inaccessible write
    // even when the user is missing too.
    if (set == nullptr) {
        return fail(minor, ZBGSS_S_CALL_INACCESSIBLE_WRITE, ZBGSS_MINOR_BAD_ARGUMENT);
    }
    if (user == nullptr) {
        return fail(minor, ZBGSS_S_FAILURE, ZBGSS_MINOR_BAD_ARGUMENT);
    }
    // There is no per-user mechanism policy: every user may use every mechanism.
    return gssp_create_empty_oid_set(minor, set);
}
