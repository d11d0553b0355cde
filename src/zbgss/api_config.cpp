// Public calls about the library itself: configuration (once per process), version,
// the mechanisms it offers and their facts, and QOP numbers and words.
#include <cstring>
#include <system_error>

#include "zbgss/api.h"
#include "zbgss/api_internal.h"

using namespace zbgss_api;

namespace {

// A copy of a configured text, without NUL, into a caller's buffer.
OM_uint32 copyText(OM_uint32* minor, const char* text, zbgss_buffer_t out) {
    // A null output buffer means the caller did not ask for this text, which counts as success and
    // leaves minor untouched.
    if (out == nullptr) {
        return ZBGSS_S_COMPLETE;
    }
    // A null text is copied as an empty buffer of length 0 rather than failing; the const_cast
    // only fits the descriptor's field type.
    const zbgss_buffer_desc source{text != nullptr ? std::strlen(text) : 0, const_cast<char*>(text)};
    return gssp_duplicate_buffer(minor, &source, out);
}

}  // namespace

// The state moves from 1 to 2 under zbgss_mutex and the sequence then runs outside the lock,
// so a second caller during configuration answers at once instead of waiting.
OM_uint32 zbgss_configure(OM_uint32* minor, int mode, zbgss_buffer_t path, zbgss_buffer_t configuration_info) {
    // Clearing the output first means every early return below leaves the caller's buffer empty
    // rather than holding whatever it held before.
    if (configuration_info != nullptr) {
        *configuration_info = {0, nullptr};
    }
    // The mode must lie in 1..ZBGSS_CONFIGURE_PATH; 0 or a negative mode fails with the
    // configure-mode minor.
    if (mode <= 0 || mode > ZBGSS_CONFIGURE_PATH) {
        return fail(minor, ZBGSS_S_FAILURE, ZBGSS_MINOR_CONFIGURE_MODE);
    }
    // Path mode needs a path with both a length and a value; either missing is reported as an
    // unreadable argument.
    if (mode == ZBGSS_CONFIGURE_PATH && (path == nullptr || path->length == 0 || path->value == nullptr)) {
        return fail(minor, ZBGSS_S_CALL_INACCESSIBLE_READ, ZBGSS_MINOR_CONFIGURE_PATH);
    }
    try {
        // Locking the mutex can throw std::system_error, which is caught below and reported as a
        // lock failure rather than escaping the C-style interface.
        std::unique_lock lock(zbgss_mutex);
        switch (LibraryStatus.load()) {
            // A repeat call on a configured library is not an error: the major status is COMPLETE
            // and only the minor tells the caller nothing was done.
            case ZBGSS_LIBRARY_READY:
                return fail(minor, ZBGSS_S_COMPLETE, ZBGSS_MINOR_ALREADY_INITIALIZED);
            // A caller arriving while another configures gets an immediate failure instead of
            // blocking for the whole sequence.
            case ZBGSS_LIBRARY_CONFIGURING:
                return fail(minor, ZBGSS_S_FAILURE, ZBGSS_MINOR_INIT_IN_PROGRESS);
            // Any other state claims configuration for this caller; the lock is released when the
            // try block ends, before the sequence runs.
            default:
                LibraryStatus.store(ZBGSS_LIBRARY_CONFIGURING);
                break;
        }
    } catch (const std::system_error&) {
        return fail(minor, ZBGSS_S_FAILURE, ZBGSS_MINOR_LOCK_FAILED);
    }
    // Only the caller that moved the state to configuring reaches this line, so the sequence runs
    // at most once at a time.
    return zbgss_INT_ConfigureLibrary(minor, mode, path, configuration_info);
}

OM_uint32 zbgss_inquire_version(OM_uint32* minor, zbgss_version_desc* version) {
    if (!ready()) {
        return notReady(minor);
    }
    return gssp_inquire_version(minor, version);
}

OM_uint32 zbgss_terminate(OM_uint32* minor) {
    if (!ready()) {
        return notReady(minor);
    }
    return notOffered(minor);
}

OM_uint32 zbgss_indicate_mechs(OM_uint32* minor, zbgss_OID_set* mechs) {
    if (!ready()) {
        return notReady(minor);
    }
    // A null output pointer cannot receive the set, so this is reported as INACCESSIBLE_WRITE.
    if (mechs == nullptr) {
        return fail(minor, ZBGSS_S_CALL_INACCESSIBLE_WRITE, ZBGSS_MINOR_INDICATE_MECHS);
    }
    *mechs = nullptr;
    return gssp_duplicate_oid_set(minor, pIndicateMechsOidSet, mechs);
}

OM_uint32 zbgss_inquire_mech_strings(OM_uint32* minor, zbgss_OID mech, zbgss_buffer_t name, zbgss_buffer_t oid_text) {
    if (!ready()) {
        return notReady(minor);
    }
    // A null or unknown OID yields a negative index, which is rejected before pMechInfo is
    // indexed.
    const int index = zbgss_INT_OidToMechIndex(mech);
    if (index < 0) {
        return fail(minor, ZBGSS_S_BAD_MECH, ZBGSS_MINOR_MECH_STRING);
    }
    OM_uint32 major = copyText(minor, pMechInfo[index].pszMechName, name);
    if (ZBGSS_ERROR(major)) {
        return major;
    }
    major = copyText(minor, pMechInfo[index].pszMechOidString, oid_text);
    if (ZBGSS_ERROR(major)) {
        // A null minor keeps the minor status of the failed second copy for the caller instead of
        // the release's.
        gssp_release_buffer(nullptr, name);
        return major;
    }
    return succeed(minor);
}

OM_uint32 zbgss_inquire_mech_oid(OM_uint32* minor, zbgss_buffer_t name, zbgss_OID* oid, zbgss_buffer_t oid_text) {
    if (!ready()) {
        return notReady(minor);
    }
    const OM_uint32 major = gssp_inquire_mech_oid(minor, name, oid, oid_text);
    if (!ZBGSS_ERROR(major)) {
        zbgss_set_minor(minor, ZBGSS_MINOR_SUCCESS);
    }
    return major;
}

OM_uint32 zbgss_inquire_properties_for_mech(OM_uint32* minor, zbgss_OID mech, zbgss_buffer_t properties) {
    if (!ready()) {
        return notReady(minor);
    }
    return gssp_inquire_properties_for_mech(minor, mech, properties);
}

// The mechanism table may be read only once configuration has finished; before that no
// mechanism is known.
OM_uint32 zbgss_inquire_elements_for_mech(OM_uint32* minor, zbgss_OID mech, void* context,
                                          zbgss_element_callback callback) {
    // Without a callback the call reaches the framework in any library state; only a callback
    // needs the mechanism table to be ready.
    if (callback != nullptr && !ready()) {
        return fail(minor, ZBGSS_S_BAD_MECH, ZBGSS_MINOR_ONE_MECH_PROPERTY);
    }
    return gssp_inquire_elements_for_mech(minor, mech, context, callback);
}

OM_uint32 zbgss_qop_string_to_int(OM_uint32* minor, zbgss_OID mech, zbgss_buffer_t text, OM_uint32* qop) {
    if (!ready()) {
        return notReady(minor);
    }
    const int index = zbgss_INT_OidToMechIndex(mech);
    if (index < 0) {
        return fail(minor, ZBGSS_S_BAD_MECH, ZBGSS_MINOR_BAD_ARGUMENT);
    }
    // The mechanism's operation table may leave this slot empty, which is reported through
    // emptySlot rather than called.
    const auto slot = slots(index).ftn_gssp_qop_string_to_int;
    return slot == nullptr ? emptySlot(minor) : slot(minor, mech, text, qop);
}

OM_uint32 zbgss_qop_int_to_string(OM_uint32* minor, zbgss_OID mech, OM_uint32 qop, zbgss_buffer_t text) {
    if (!ready()) {
        return notReady(minor);
    }
    const int index = zbgss_INT_OidToMechIndex(mech);
    if (index < 0) {
        return fail(minor, ZBGSS_S_BAD_MECH, ZBGSS_MINOR_BAD_ARGUMENT);
    }
    const auto slot = slots(index).ftn_gssp_qop_int_to_string;
    return slot == nullptr ? emptySlot(minor) : slot(minor, mech, qop, text);
}

// ---------------------------------------------------------------------------------------
// Buffers and OID sets: the framework's own operations, once the library is ready.

OM_uint32 zbgss_release_buffer(OM_uint32* minor, zbgss_buffer_t buffer) {
    if (!ready()) {
        return notReady(minor);
    }
    return gssp_release_buffer(minor, buffer);
}

OM_uint32 zbgss_create_empty_oid_set(OM_uint32* minor, zbgss_OID_set* set) {
    if (!ready()) {
        return notReady(minor);
    }
    return gssp_create_empty_oid_set(minor, set);
}

OM_uint32 zbgss_add_oid_set_member(OM_uint32* minor, zbgss_OID member, zbgss_OID_set* set) {
    if (!ready()) {
        return notReady(minor);
    }
    return gssp_add_oid_set_member(minor, member, set);
}

OM_uint32 zbgss_test_oid_set_member(OM_uint32* minor, zbgss_OID member, zbgss_OID_set set, int* present) {
    if (!ready()) {
        return notReady(minor);
    }
    return gssp_test_oid_set_member(minor, member, set, present);
}

OM_uint32 zbgss_release_oid_set(OM_uint32* minor, zbgss_OID_set* set) {
    if (!ready()) {
        return notReady(minor);
    }
    return gssp_release_oid_set(minor, set);
}
