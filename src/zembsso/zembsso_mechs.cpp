// The mechanisms the gateway offers (its AuthMech parcels), the records of the usable
// mechanisms for the logon sequence, and whether any of them can negotiate.
#include <cstdlib>
#include <cstring>
#include <vector>

#include "zbgss/api.h"
#include "zembsso/authmech.h"
#include "zembsso/zembsso_internal.h"

namespace zembsso {

namespace {

// Copies the first (at most 8) characters of name over the start of a blank-padded field.
void copyNameInto(char* field, const std::string& name) {
    // Only the first min(size, 8) characters are written, so characters past the name keep what
    // the field held before.
    std::memcpy(field, name.data(), std::min(name.size(), ZEMBSSO_MECH_NAME_LENGTH));
}

// Whole-string comparison that ignores case.
bool sameName(const std::string& a, const char* b) { return ::strcasecmp(a.c_str(), b) == 0; }

}  // namespace

OM_uint32 gss_append_common_mechs_list(security_struct** record, uint32_t logMask, OM_uint32* reason,
                                       std::span<const uint8_t> parcel) {
    OM_uint32 major = 0;
    CallTrace trace(logMask, "gss_append_common_mechs_list", major);
    if (reason != nullptr) *reason = 0;
    if (record == nullptr || parcel.empty()) return major = ZEMBSSO_BADPARM_FAIL;
    OM_uint32 minor = 0;
    // The record is set up on every call, before the parcel is even parsed, and a failure there
    // returns init's minor status as the reason.
    major = security_struct_init(logMask, &minor, record, 1);
    if (major != 0) {
        if (reason != nullptr) *reason = minor;
        return major;
    }
    security_struct* rec = *record;

    AuthMechParcel offered;
    const AuthMechParse parsed = parseAuthMechParcel(parcel, offered);
    // The flavor is the first two bytes read big-endian. For example, 0x00 0x04 logs 4.
    if (parcel.size() >= 2) debug(logMask, "gss_append_common_mechs_list() got parcel flavor {}", parcel[0] << 8 | parcel[1]);
    // Parcels of another flavor are skipped with success.
    if (parsed == AuthMechParse::OtherFlavor) return major;
    if (parsed == AuthMechParse::Malformed) {
        debug(logMask, "gss_append_common_mechs_list() malformed parcel of {} bytes", parcel.size());
        return major = ZBGSS_S_DEFECTIVE_TOKEN;
    }

    // A copy of the OID: the set keeps its own, and the parcel is not ours to point into.
    std::vector<uint8_t> oidBytes(offered.oid.begin(), offered.oid.end());
    zbgss_OID_desc oid{static_cast<OM_uint32>(oidBytes.size()), oidBytes.data()};
    zbgss_buffer_desc nameBuffer{0, nullptr};
    // A failed name lookup is only logged. The name then stays empty, and a default flag copies no
    // characters into its field.
    const OM_uint32 nameMajor = zbgss_inquire_mech_strings(&minor, &oid, &nameBuffer, nullptr);
    std::string name;
    if (ZBGSS_ERROR(nameMajor)) {
        debug(logMask, "gss_append_common_mechs_list() could not obtain server_mech_name. maj_stat = 0x{:X}, min_stat = 0x{:X}",
              nameMajor, minor);
    } else {
        name.assign(static_cast<const char*>(nameBuffer.value), nameBuffer.value != nullptr ? nameBuffer.length : 0);
        OM_uint32 ignored = 0;
        zbgss_release_buffer(&ignored, &nameBuffer);
        debug(logMask, "PclAUTHMECH contains server_mech_name = [{}]", name);
    }

    // An offered mechanism joins common_mechs only when it is also local. Otherwise it is skipped
    // with success.
    if (!isMember(&oid, rec->local_mechs)) return major;
    major = zbgss_add_oid_set_member(&minor, &oid, &rec->common_mechs);
    if (ZBGSS_ERROR(major)) {
        rec->min_stat = minor;
        if (reason != nullptr) *reason = minor;
        return major;
    }
    // The defaults are kept as names. The pointers are found again below from those names.
    if (offered.gatewayDefault) {
        copyNameInto(rec->server_default_mech_name, name);
        debug(logMask, "server_default_mech_name = [{}]", mechNameText(rec->server_default_mech_name));
    }
    if (offered.gatewayDefaultNego) {
        copyNameInto(rec->server_default_negomech_name, name);
        debug(logMask, "server_default_negomech_name = [{}]", mechNameText(rec->server_default_negomech_name));
    }
    // Adding a member may have moved the set's array: resolve both defaults again.
    get_oid_from_set_by_mechname(&minor, rec->common_mechs, rec->server_default_mech_name, &rec->server_default_mech);
    get_oid_from_set_by_mechname(&minor, rec->common_mechs, rec->server_default_negomech_name,
                                 &rec->server_default_negomech);
    return major = 0;
}

// Each mechanism becomes a record of width bytes: 8 blank-padded name characters, a 'D' or blank
// for the default, and 'Y' or 'N' for credential-from-logon. The remaining bytes are zero. Without
// a record, the library's list is used and released afterwards.
OM_uint32 gss_get_available_mechs(security_struct** record, uint32_t logMask, OM_uint32* reason, uint8_t** mechs,
                                  uint32_t* length, uint32_t width) {
    OM_uint32 major = 0;
    CallTrace trace(logMask, "gss_get_available_mechs", major);
    if (reason != nullptr) *reason = 0;
    // A record narrower than the name and the two flag bytes could not hold them.
    if (record == nullptr || mechs == nullptr || length == nullptr || width < ZEMBSSO_MECH_NAME_LENGTH + 2) {
        return major = ZEMBSSO_BADPARM_FAIL;
    }
    *mechs = nullptr;
    *length = 0;

    zbgss_OID_set set = nullptr;
    zbgss_OID_set librarySet = nullptr;
    const security_struct* rec = *record;
    if (rec != nullptr) {
        // The common set is used when it has members. Otherwise, as before any parcel arrives, the
        // local set is used.
        set = rec->common_mechs != nullptr && rec->common_mechs->count != 0 ? rec->common_mechs : rec->local_mechs;
    } else {
        OM_uint32 minor = 0;
        major = zbgss_indicate_mechs(&minor, &librarySet);
        if (ZBGSS_ERROR(major)) {
            if (reason != nullptr) *reason = minor;
            return major;
        }
        set = librarySet;
    }
    const size_t count = set != nullptr ? set->count : 0;

    std::vector<std::string> names(count);
    bool haveNtlm = false;
    bool haveKrb5 = false;
    bool haveZb2 = false;
    // The first pass learns which base names exist, so that the older fallback names can be hidden
    // or renamed in the second pass.
    for (size_t i = 0; i < count; ++i) {
        names[i] = configuredMechName(&set->elements[i]);
        haveNtlm |= sameName(names[i], "NTLM");
        haveKrb5 |= sameName(names[i], "KRB5");
        haveZb2 |= sameName(names[i], "ZB2");
    }

    // calloc zeroes every byte, so an unnamed mechanism's record stays all zero. One record is
    // asked for when the set is empty, so that a non-null buffer comes back. The caller receives
    // this calloc block.
    auto* out = static_cast<uint8_t*>(std::calloc(count == 0 ? 1 : count, width));
    if (out == nullptr) {
        OM_uint32 ignored = 0;
        if (librarySet != nullptr) zbgss_release_oid_set(&ignored, &librarySet);
        return major = ZEMBSSO_MEM_FAIL;
    }
    size_t filled = 0;
    // filled counts only the records written, and hidden fallbacks take no slot. For example,
    // {NTLM, NTLMC, KRB5C} with width 10 gives NTLM and then KRB5C shown as KRB5, for a length of
    // 20.
    for (size_t i = 0; i < count; ++i) {
        uint8_t* slot = out + filled * width;
        std::string shown = names[i];
        if (shown.empty()) {
            ++filled;  // an all-zero record
            continue;
        }
        // A fallback is hidden when its base mechanism is also present, and is otherwise shown
        // under the base name.
        if (sameName(shown, "ZB1")) {
            if (haveZb2) continue;
            shown = "ZB2";
        } else if (sameName(shown, "NTLMC")) {
            if (haveNtlm) continue;
            shown = "NTLM";
        } else if (sameName(shown, "KRB5C")) {
            if (haveKrb5) continue;
            shown = "KRB5";
        }
        mech_properties_desc props{};
        OM_uint32 minor = 0;
        get_mech_properties(&minor, &set->elements[i], &props);
        std::memset(slot, ' ', ZEMBSSO_MECH_NAME_LENGTH);
        std::memcpy(slot, shown.data(), std::min(shown.size(), ZEMBSSO_MECH_NAME_LENGTH));
        slot[8] = props.DefaultMechanism == 1 ? 'D' : ' ';
        slot[9] = props.generate_cred_from_logon == 1 ? 'Y' : 'N';
        ++filled;
    }
    if (librarySet != nullptr) {
        OM_uint32 ignored = 0;
        zbgss_release_oid_set(&ignored, &librarySet);
    }
    *mechs = out;
    *length = static_cast<uint32_t>(filled * width);
    return major = 0;
}

// Uses the record's local mechanisms, or the library's list when there is no record. It stops at
// the first mechanism whose negotiation_supported is 1.
OM_uint32 gss_get_negomech_support(security_struct** record, uint32_t logMask, OM_uint32* minor, int* supported) {
    OM_uint32 major = 0;
    CallTrace trace(logMask, "gss_get_negomech_support", major);
    if (minor != nullptr) *minor = 0;
    if (supported == nullptr) return major = ZEMBSSO_BADPARM_FAIL;
    *supported = 0;
    zbgss_OID_set set = nullptr;
    zbgss_OID_set librarySet = nullptr;
    if (record != nullptr && *record != nullptr) {
        set = (*record)->local_mechs;
    } else {
        OM_uint32 localMinor = 0;
        major = zbgss_indicate_mechs(&localMinor, &librarySet);
        if (ZBGSS_ERROR(major)) {
            if (minor != nullptr) *minor = localMinor;
            return major;
        }
        set = librarySet;
    }
    for (size_t i = 0; set != nullptr && i < set->count && *supported == 0; ++i) {
        mech_properties_desc props{};
        OM_uint32 ignored = 0;
        get_mech_properties(&ignored, &set->elements[i], &props);
        if (props.negotiation_supported == 1) *supported = 1;
    }
    if (librarySet != nullptr) {
        OM_uint32 ignored = 0;
        zbgss_release_oid_set(&ignored, &librarySet);
    }
    // major stays 0 unless listing the library's mechanisms failed.
    return major;
}

}  // namespace zembsso
