// The set of mechanisms the library indicates, built once at configuration, and the status
// text of a mechanism that runs another one underneath.
#include <cstring>
#include <string_view>

#include "zbgss/gssp_helpers.h"

// Set once by zbgss_INT_indicate_mechs_init and kept afterwards. It stays null until a complete
// build succeeds, so a failed build can be retried.
zbgss_OID_set pIndicateMechsOidSet = nullptr;

namespace {

using zbgss_minor::fail;

void releaseMechSet(int mech_index, zbgss_OID_set* set) {
    // A mechanism's own release function, when its table has one, frees the set that mechanism
    // handed out; otherwise the generic release is used. Either status is discarded.
    const auto release = pMechInfo[mech_index].MechFtnTable.ftn_gssp_release_oid_set;
    OM_uint32 ignored = 0;
    if (release != nullptr) {
        release(&ignored, set);
    } else {
        gssp_release_oid_set(&ignored, set);
    }
}

// A buffer's text without a terminating NUL, if it has one.
std::string_view bufferText(const zbgss_buffer_desc& buffer) {
    // A null value yields an empty view whatever the length. Only one trailing NUL is dropped, so
    // a 4-byte "abc" plus NUL reads as "abc".
    std::string_view text(static_cast<const char*>(buffer.value), buffer.value == nullptr ? 0 : buffer.length);
    if (!text.empty() && text.back() == '\0') {
        text.remove_suffix(1);
    }
    return text;
}

}  // namespace

OM_uint32 zbgss_INT_indicate_mechs_init(OM_uint32* minor) {
    // Later calls return at once with the set already built.
    if (pIndicateMechsOidSet != nullptr) {
        zbgss_set_minor(minor, ZBGSS_MINOR_SUCCESS);
        return ZBGSS_S_COMPLETE;
    }
    zbgss_OID_set indicated = nullptr;
    OM_uint32 major = gssp_create_empty_oid_set(minor, &indicated);
    if (ZBGSS_ERROR(major)) {
        return major;
    }
    for (int i = 0; i < MechCount; ++i) {
        const auto indicate = zbgss_INT_IsUsableMech(i) ? pMechInfo[i].MechFtnTable.ftn_gssp_indicate_mechs : nullptr;
        if (indicate == nullptr) {
            continue;
        }
        // Mechanisms that share one bound table answer alike; ask each table once.
        bool asked = false;
        for (int earlier = 0; earlier < i && !asked; ++earlier) {
            asked = zbgss_INT_IsUsableMech(earlier) && pMechInfo[earlier].MechFtnTable.ftn_gssp_indicate_mechs == indicate;
        }
        if (asked) {
            continue;
        }
        zbgss_OID_set returned = nullptr;
        OM_uint32 mech_minor = 0;
        // A mechanism whose query fails or returns no set is skipped rather than failing the whole
        // build.
        if (ZBGSS_ERROR(indicate(&mech_minor, &returned)) || returned == nullptr) {
            continue;
        }
        for (size_t j = 0; j < returned->count; ++j) {
            // Only OIDs that map to a usable configured mechanism are added; an empty member or an
            // unknown OID is dropped.
            if (zbgss_INT_OidSetIndexToMechIndex(returned, j, 0) < 0) {
                continue;
            }
            major = gssp_add_oid_set_member(minor, &returned->elements[j], &indicated);
            if (ZBGSS_ERROR(major)) {
                // On failure both sets are released and the global stays null.
                releaseMechSet(i, &returned);
                gssp_release_oid_set(nullptr, &indicated);
                return major;
            }
        }
        releaseMechSet(i, &returned);
    }
    pIndicateMechsOidSet = indicated;
    zbgss_set_minor(minor, ZBGSS_MINOR_SUCCESS);
    return ZBGSS_S_COMPLETE;
}

OM_uint32 gssp_dual_mech_display_status(OM_uint32* minor, OM_uint32 status_value, int status_type, zbgss_OID mech,
                                        OM_uint32* message_context, zbgss_buffer_t message,
                                        zbgss_display_status_fn chosen_display_status, const char* separator,
                                        const char* this_text) {
    if (message == nullptr || this_text == nullptr || separator == nullptr) {
        return fail(minor, ZBGSS_S_CALL_INACCESSIBLE_WRITE, ZBGSS_MINOR_BAD_ARGUMENT);
    }
    // The output is cleared first, so the allocation failure below leaves an empty buffer.
    message->length = 0;
    message->value = nullptr;

    zbgss_buffer_desc chosen{};
    if (chosen_display_status != nullptr) {
        OM_uint32 chosen_minor = 0;
        const OM_uint32 major =
            chosen_display_status(&chosen_minor, status_value, status_type, mech, message_context, &chosen);
        const std::string_view text = bufferText(chosen);
        // Placeholder answers from the underlying mechanism are discarded, so only meaningful text
        // gets appended.
        if (ZBGSS_ERROR(major) || text.empty() || text == "Unknown Code" || text == "Unknown code" || text == "?") {
            gssp_release_buffer(nullptr, &chosen);
        }
    }
    const std::string_view chosen_text = bufferText(chosen);

    // With a real text of its own, the message is this_text, then the separator and underlying
    // text if there is one. For "abc", ": " and "xyz" the allocation is 3 + 2 + 3 + 1 = 9 bytes,
    // and the length counts the closing NUL. With "?" the underlying buffer is handed over as it
    // is.
    if (std::strcmp(this_text, "?") != 0) {
        const size_t this_length = std::strlen(this_text);
        const size_t separator_length = chosen_text.empty() ? 0 : std::strlen(separator);
        const size_t total = this_length + separator_length + chosen_text.size() + 1;
        auto* out = static_cast<char*>(zbgss_alloc(total));
        if (out == nullptr) {
            gssp_release_buffer(nullptr, &chosen);
            return fail(minor, ZBGSS_S_FAILURE, ZBGSS_MINOR_NO_MEMORY);
        }
        std::memcpy(out, this_text, this_length);
        if (!chosen_text.empty()) {
            std::memcpy(out + this_length, separator, separator_length);
            std::memcpy(out + this_length + separator_length, chosen_text.data(), chosen_text.size());
        }
        out[total - 1] = '\0';
        gssp_release_buffer(nullptr, &chosen);
        message->value = out;
        message->length = total;
    } else {
        *message = chosen;
    }

    // An empty message from either branch is reported as a bad status.
    if (message->length == 0) {
        return fail(minor, ZBGSS_S_BAD_STATUS, ZBGSS_S_BAD_STATUS);
    }
    zbgss_set_minor(minor, 0);
    return ZBGSS_S_COMPLETE;
}
