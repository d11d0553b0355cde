// ZBNEGO's configuration (the negotiable list), mechanism facts, credentials (the logon name
// kept encrypted in memory) and display of the candidate ordering.
#include <cstdio>
#include <cstring>

#include "mech/zbat/zbat.h"
#include "mech/zbnego/zbnego.h"
#include "zbgss/gssp_helpers.h"
#include "zbgss/status_texts.h"
#include "zbgss/zbgss_status.h"

// Set by ZBNEGO_configure from the "ZBNEGO" mechanism string; null until that lookup succeeds.
zbgss_OID pZbnegoMechOid = nullptr;
// Stays -1 until configure finds it; ZBNEGO_INT_InitNegMechList refuses to build a list while it
// is out of range.
int ZbnegoMechIndex = -1;
// One-member set holding pZbnegoMechOid, copied out as the actual mechanisms of each acquired
// credential.
zbgss_OID_set pZbnegoMechOidSet = nullptr;
NegMechList_desc ZbnegoMechList;

namespace {

// Property identifiers handed to the gssp property queries when each candidate is inspected.
constexpr uint16_t kPropAuthentication = 2;
constexpr uint16_t kPropAuthorization = 3;
constexpr uint16_t kPropSingleSignOn = 8;
constexpr uint16_t kPropRank = 17;

// Built by configure: preferred holds the UTF-8 type, supported the four mechdata types
// acquire_cred accepts, and all adds the host-based service type that inquire_names_for_mech
// reports.
zbgss_OID_set g_preferredTypes = nullptr;
zbgss_OID_set g_supportedTypes = nullptr;
zbgss_OID_set g_allTypes = nullptr;

// Stores the ZBNEGO-specific minor code and returns the major status unchanged.
OM_uint32 done(OM_uint32* minor, OM_uint32 major, OM_uint32 number) {
    zbgss_set_minor(minor, ZBNEGO_minor(number));
    return major;
}

// Appends the configuration report line to the caller's text (no separator, no NUL).
OM_uint32 reportDisabled(OM_uint32* minor, zbgss_buffer_t info, const char* format, OM_uint32 status,
                         const char* (*texts)(OM_uint32)) {
    // Without a buffer the report is skipped; either way the call fails with the disabled minor
    // code, unless growing the buffer fails, which fails with the allocation minor instead.
    if (info != nullptr) {
        const char* text = texts(status);
        char message[512];
        const int n = std::snprintf(message, sizeof message, format, text != nullptr ? text : "?");
        // snprintf counts a message at its full length even when it was cut to the 512-byte
        // buffer, so the length is clamped to the 511 bytes written; e.g. n = 600 appends 511
        // bytes.
        const size_t length = n < 0 ? 0 : std::min<size_t>(static_cast<size_t>(n), sizeof message - 1);
        // The new buffer is one byte larger than the text it holds, and that byte is neither
        // written nor counted in length; old bytes are copied and the old value freed, so info
        // ends owning one allocation.
        auto* grown = static_cast<uint8_t*>(zbgss_alloc(info->length + length + 1));
        if (grown == nullptr) return done(minor, ZBGSS_S_FAILURE, zbnego::E_MALLOC);
        if (info->length != 0) std::memcpy(grown, info->value, info->length);
        std::memcpy(grown + info->length, message, length);
        zbgss_free(info->value);
        info->value = grown;
        info->length += length;
    }
    zbgss_set_minor(minor, ZBGSS_MINOR_MECH_INIT_DISABLED);
    return ZBGSS_S_FAILURE;
}

// Lets core status codes be rendered through the same callback slot that takes zbnegoerrtostr for
// ZBNEGO codes.
const char* coreText(OM_uint32 status) { return zbgsserrtostr(status); }

// The first element's text buffer, or null for a missing or empty name; callers replace the text
// in place through it.
zbgss_buffer_desc* nameText(zbgss_name_desc* name) {
    if (name == nullptr || name->Count == 0 || name->pElements == nullptr) return nullptr;
    return &name->pElements[0].Name;
}

}  // namespace

// Three selection passes: the first moves every authentication-capable entry ahead of the rest,
// the second orders the capable ones by ascending MechanismRank, the third does the same for the
// others. Example: A(auth, rank 5), B(none, rank 1), C(auth, rank 2) become A,C,B after pass 0 and
// C,A,B after pass 1. Swaps are not stable, so equal-rank entries of the same kind keep no
// guaranteed order.
void ZBNEGO_INT_SortNegMechList(std::vector<NegMechEntry_t>& e) {
    const size_t n = e.size();
    for (int pass = 0; pass < 3; ++pass) {
        for (size_t j = 0; j + 1 < n; ++j) {
            for (size_t k = j + 1; k < n; ++k) {
                const bool jAuth = e[j].AuthenticationSupported != 0;
                const bool kAuth = e[k].AuthenticationSupported != 0;
                bool swap = false;
                if (pass == 0) swap = kAuth && !jAuth;
                // Passes 1 and 2 swap only pairs on the same side of the split, so they cannot
                // undo pass 0.
                if (pass == 1) swap = kAuth && jAuth && e[k].MechanismRank < e[j].MechanismRank;
                if (pass == 2) swap = !kAuth && !jAuth && e[k].MechanismRank < e[j].MechanismRank;
                if (swap) std::swap(e[j], e[k]);
            }
        }
    }
}

// Rebuilds the list from this mechanism's configured negotiated entries; fails with E_NO_MECHS
// when the index is unset, nothing is enabled, or nothing survives the filters.
OM_uint32 ZBNEGO_INT_InitNegMechList(OM_uint32* minor, NegMechList_desc* list) {
    list->entries.clear();
    if (ZbnegoMechIndex < 0 || ZbnegoMechIndex >= MechCount) return done(minor, ZBGSS_S_FAILURE, zbnego::E_NO_MECHS);
    const MechInfo_t& self = pMechInfo[ZbnegoMechIndex];
    uint32_t enabled = 0;
    for (uint32_t i = 0; i < self.NegotiatedMechCount; ++i) enabled += self.pNegMechInfo[i].fEnabled ? 1 : 0;
    if (enabled == 0) return done(minor, ZBGSS_S_FAILURE, zbnego::E_NO_MECHS);
    zbgss_OID proxy = nullptr;
    // Without a PROXY mechanism the OID stays null and the proxy check below excludes nothing.
    if (ZBGSS_ERROR(gssp_mechstr_to_oid(nullptr, "PROXY", &proxy))) proxy = nullptr;
    for (uint32_t i = 0; i < self.NegotiatedMechCount; ++i) {
        const NegMechInfo_t& neg = self.pNegMechInfo[i];
        // Each filter skips the entry silently: disabled or unnamed entries, names with no OID or
        // index, the proxy mechanism, unusable mechanisms and ZBNEGO itself.
        if (!neg.fEnabled || neg.pNegotiatedMech == nullptr) continue;
        zbgss_OID oid = nullptr;
        if (ZBGSS_ERROR(gssp_mechoidstr_to_oid(nullptr, neg.pNegotiatedMech, &oid)) || oid == nullptr) continue;
        int index = -1;
        if (ZBGSS_ERROR(gssp_oid_to_mechindex(nullptr, oid, &index)) || index < 0) continue;
        int differ = 1;
        if (proxy != nullptr && !ZBGSS_ERROR(gssp_compare_oids(nullptr, oid, proxy, &differ)) && differ == 0) continue;
        if (!zbgss_INT_IsUsableMech(index) || index == ZbnegoMechIndex) continue;
        NegMechEntry_t e;
        // A mechanism whose authentication, authorization, rank or single-sign-on property cannot
        // be read is left out, not given defaults.
        if (ZBGSS_ERROR(gssp_inquire_one_mech_property_boolean(nullptr, oid, kPropAuthentication,
                                                               &e.AuthenticationSupported)) ||
            ZBGSS_ERROR(gssp_inquire_one_mech_property_boolean(nullptr, oid, kPropAuthorization,
                                                               &e.AuthorizationSupported)) ||
            ZBGSS_ERROR(gssp_inquire_one_mech_property_int(nullptr, oid, kPropRank, &e.MechanismRank)) ||
            ZBGSS_ERROR(gssp_inquire_one_mech_property_boolean(nullptr, oid, kPropSingleSignOn, &e.SingleSignOn))) {
            continue;
        }
        const auto* bytes = static_cast<const uint8_t*>(oid->elements);
        e.MechOid.assign(bytes, bytes + oid->length);
        // Every candidate starts available and local, with its state marked changed.
        e.IsMechStateChanged = 1;
        e.MechState = NEG_MECH_STATE_AVAILABLE;
        e.MechReason = NEG_MECH_REASON_AVAILABLE;
        e.IsMechLocal = 1;
        e.MechIndex = index;
        list->entries.push_back(std::move(e));
    }
    if (list->entries.empty()) return done(minor, ZBGSS_S_FAILURE, zbnego::E_NO_MECHS);
    ZBNEGO_INT_SortNegMechList(list->entries);
    return done(minor, ZBGSS_S_COMPLETE, zbnego::S_SUCCESS);
}

// Steps run in order: own OID, own index, the one-member set, the candidate list (which needs the
// index), then the name-type sets; the first failure reports the mechanism disabled with that
// step's status text. The mode and path arguments are ignored.
OM_uint32 ZBNEGO_configure(OM_uint32* minor, int /*mode*/, zbgss_buffer_t /*path*/,
                           zbgss_buffer_t configuration_info) {
    OM_uint32 status = 0;
    if (ZBGSS_ERROR(gssp_mechstr_to_oid(&status, "ZBNEGO", &pZbnegoMechOid)) || pZbnegoMechOid == nullptr) {
        return reportDisabled(minor, configuration_info,
                              "ZBNEGO_configure:  Error when calling gssp_mechstr_to_oid(%s) Mechanism Disabled",
                              status, coreText);
    }
    if (ZBGSS_ERROR(gssp_oid_to_mechindex(&status, pZbnegoMechOid, &ZbnegoMechIndex)) || ZbnegoMechIndex < 0) {
        return reportDisabled(
            minor, configuration_info,
            "ZBNEGO_configure: Error when calling functiom gssp_oid_to_mechindex(%s) Mechanism Disabled", status,
            coreText);
    }
    // Earlier sets are released first, so a repeated configure replaces them.
    gssp_release_oid_set(nullptr, &pZbnegoMechOidSet);
    if (ZBGSS_ERROR(gssp_create_empty_oid_set(&status, &pZbnegoMechOidSet))) {
        return reportDisabled(minor, configuration_info,
                              "ZBNEGO_configure: Error when calling gssp_create_empty_oid_set(%s) Mechanism Disabled",
                              status, coreText);
    }
    if (ZBGSS_ERROR(gssp_add_oid_set_member(&status, pZbnegoMechOid, &pZbnegoMechOidSet))) {
        return reportDisabled(minor, configuration_info,
                              "ZBNEGO_configure: Error when calling gssp_add_oid_set_member(%s) Mechanism Disabled",
                              status, coreText);
    }
    // This status is a ZBNEGO minor code set through done, so it is rendered with zbnegoerrtostr
    // rather than the core text table.
    if (ZBGSS_ERROR(ZBNEGO_INT_InitNegMechList(&status, &ZbnegoMechList))) {
        return reportDisabled(
            minor, configuration_info,
            "ZBNEGO_configure: Error when calling ZBNEGO_INT_InitNegMechList(%s) Mechanism Disabled", status,
            zbnegoerrtostr);
    }
    gssp_release_oid_set(nullptr, &g_preferredTypes);
    gssp_release_oid_set(nullptr, &g_supportedTypes);
    gssp_release_oid_set(nullptr, &g_allTypes);
    if (ZBGSS_ERROR(zbat_make_oid_set(&status, {GSS_C_NT_ZBAT_MECHDATA_UTF8}, &g_preferredTypes)) ||
        ZBGSS_ERROR(zbat_make_oid_set(&status,
                                      {GSS_C_NT_ZBAT_MECHDATA, GSS_C_NT_ZBAT_MECHDATA_UTF8,
                                       GSS_C_NT_ZBAT_MECHDATA_UTF16, GSS_C_NT_ZBAT_MECHDATA_UTF32},
                                      &g_supportedTypes)) ||
        ZBGSS_ERROR(
            zbat_make_oid_set(&status,
                              {GSS_C_NT_ZBAT_MECHDATA, GSS_C_NT_ZBAT_MECHDATA_UTF8, GSS_C_NT_ZBAT_MECHDATA_UTF16,
                               GSS_C_NT_ZBAT_MECHDATA_UTF32, GSS_C_NT_HOSTBASED_SERVICE},
                              &g_allTypes))) {
        return reportDisabled(minor, configuration_info,
                              "ZBNEGO_configure: Error when calling gssp_add_oid_set_member(%s) Mechanism Disabled",
                              status, coreText);
    }
    return done(minor, ZBGSS_S_COMPLETE, zbnego::S_SUCCESS);
}

// Builds a fresh set holding just the ZBNEGO OID on each call; a lookup or build failure returns
// that major status with the minor left by the failing call.
OM_uint32 ZBNEGO_indicate_mechs(OM_uint32* minor, zbgss_OID_set* mechs) {
    if (mechs == nullptr) return done(minor, ZBGSS_S_CALL_INACCESSIBLE_WRITE, zbnego::E_MEMORY_ACCESS);
    zbgss_OID oid = nullptr;
    OM_uint32 major = gssp_mechstr_to_oid(minor, "ZBNEGO", &oid);
    if (!ZBGSS_ERROR(major)) major = zbat_make_oid_set(minor, {oid}, mechs);
    if (ZBGSS_ERROR(major)) return major;
    return done(minor, ZBGSS_S_COMPLETE, zbnego::S_SUCCESS);
}

// Copies the all-types set from configure whatever mechanism is asked about; the caller owns the
// copy.
OM_uint32 ZBNEGO_inquire_names_for_mech(OM_uint32* minor, zbgss_OID /*mech*/, zbgss_OID_set* name_types) {
    if (name_types == nullptr) {
        return done(minor, ZBGSS_S_CALL_INACCESSIBLE_WRITE | ZBGSS_S_FAILURE, zbnego::E_MEMORY_ACCESS);
    }
    const OM_uint32 major = gssp_duplicate_oid_set(minor, g_allTypes, name_types);
    if (ZBGSS_ERROR(major)) return major;
    return done(minor, ZBGSS_S_COMPLETE, zbnego::S_SUCCESS);
}

// ---------------------------------------------------------------------------------------
// Credentials. The desired name holds the logon data (a password among it): its text is
// converted to UTF-8 and then kept encrypted under the library's in-memory key.

OM_uint32 ZBNEGO_acquire_cred(OM_uint32* minor, zbgss_name_t desired_name, OM_uint32 time_req,
                              zbgss_OID_set desired_mechs, int cred_usage, zbgss_cred_id_t* cred,
                              zbgss_OID_set* actual_mechs, OM_uint32* time_rec) {
    // Outputs are cleared first, so none keeps a stale value after a failure.
    if (actual_mechs != nullptr) *actual_mechs = nullptr;
    if (time_rec != nullptr) *time_rec = 0;
    if (cred == nullptr) return done(minor, ZBGSS_S_CALL_INACCESSIBLE_WRITE | ZBGSS_S_NO_CRED, zbnego::E_NO_CRED);
    *cred = nullptr;
    // A null desired name gives a credential without a name; a given name needs a first element
    // whose type is in the supported set, so a host-based service name is refused here even though
    // inquire_names_for_mech lists it.
    const auto* name = static_cast<const zbgss_name_desc*>(desired_name);
    if (name != nullptr) {
        int present = 0;
        const zbgss_OID type = name->Count != 0 && name->pElements != nullptr ? name->pElements[0].pNameType : nullptr;
        if (type == nullptr || ZBGSS_ERROR(gssp_test_oid_set_member(nullptr, type, g_supportedTypes, &present)) ||
            present == 0) {
            return done(minor, ZBGSS_S_FAILURE, zbnego::E_BAD_NAMETYPE);
        }
    }
    // Usage values outside 0 to 2 are refused before anything is allocated.
    if (cred_usage < 0 || cred_usage > 2) return done(minor, ZBGSS_S_NO_CRED, zbnego::E_BAD_USAGE);
    auto c = std::make_unique<ZbnegoCredDescStruct>();
    zbgss_cred_id_t partial = nullptr;
    OM_uint32 major = ZBGSS_S_COMPLETE;
    if (name != nullptr) {
        major = gssp_duplicate_name(minor, name, &c->pDesiredName);
        zbgss_buffer_desc* text = nameText(c->pDesiredName);
        int differ = 1;
        // The copy's text is converted to UTF-8 unless its type already is UTF-8; if the
        // comparison itself fails, differ stays 1 and conversion runs anyway. Converting before
        // sealing means ZBNEGO_INT_ClearName recovers UTF-8 text.
        if (!ZBGSS_ERROR(major) && text != nullptr) {
            gssp_compare_oids(nullptr, c->pDesiredName->pElements[0].pNameType, GSS_C_NT_ZBAT_MECHDATA_UTF8, &differ);
            if (differ != 0) {
                const gssp_utf_convert_flags_t flags = {0, GSSP_UTF8, GSSP_UTF_STRICT_CONVERSION};
                zbgss_buffer_desc utf8{};
                major = gssp_convertname_utf(minor, c->pDesiredName, &utf8, &flags);
                if (!ZBGSS_ERROR(major)) {
                    // The old plaintext goes through the secure release before the descriptor is
                    // overwritten with the new buffer.
                    gssp_release_secure_buffer(nullptr, text);
                    *text = utf8;
                    c->pDesiredName->pElements[0].pNameType = GSS_C_NT_ZBAT_MECHDATA_UTF8;
                }
            }
        }
        // Empty text stays unsealed, matching ZBNEGO_INT_ClearName, which decrypts only non-empty
        // text.
        if (!ZBGSS_ERROR(major) && text != nullptr && text->length != 0) {
            zbgss_buffer_desc sealed{};
            major = gssp_encrypt_buffer(minor, text, &sealed);
            if (!ZBGSS_ERROR(major)) {
                gssp_release_secure_buffer(nullptr, text);
                *text = sealed;
            }
        }
    }
    c->TimeReq = time_req;
    c->CredUsage = cred_usage;
    if (!ZBGSS_ERROR(major) && desired_mechs != nullptr) {
        major = gssp_duplicate_oid_set(minor, desired_mechs, &c->pDesiredMechs);
    }
    if (!ZBGSS_ERROR(major) && actual_mechs != nullptr) {
        major = gssp_duplicate_oid_set(minor, pZbnegoMechOidSet, actual_mechs);
    }
    // The partly built credential is freed through ZBNEGO_release_cred; the minor code is the one
    // the failing call left.
    if (ZBGSS_ERROR(major)) {
        partial = c.release();
        ZBNEGO_release_cred(nullptr, &partial);
        return ZBGSS_S_FAILURE;
    }
    // The granted time is simply the requested one.
    if (time_rec != nullptr) *time_rec = time_req;
    *cred = c.release();
    return done(minor, ZBGSS_S_COMPLETE, zbnego::S_SUCCESS);
}

// Takes ownership and clears the caller's handle before releasing anything; a null pointer and a
// null handle are told apart by the write versus read error. Both members are released even if the
// first release fails, and the first error is the one reported.
OM_uint32 ZBNEGO_release_cred(OM_uint32* minor, zbgss_cred_id_t* cred) {
    if (cred == nullptr) return done(minor, ZBGSS_S_CALL_INACCESSIBLE_WRITE | ZBGSS_S_NO_CRED, zbnego::E_NO_CRED);
    if (*cred == nullptr) return done(minor, ZBGSS_S_CALL_INACCESSIBLE_READ | ZBGSS_S_NO_CRED, zbnego::E_NO_CRED);
    std::unique_ptr<ZbnegoCredDescStruct> c(static_cast<ZbnegoCredDescStruct*>(*cred));
    *cred = nullptr;
    OM_uint32 status = 0;
    OM_uint32 major = gssp_release_name(&status, &c->pDesiredName);
    OM_uint32 setStatus = 0;
    const OM_uint32 setMajor = gssp_release_oid_set(&setStatus, &c->pDesiredMechs);
    if (!ZBGSS_ERROR(major) && ZBGSS_ERROR(setMajor)) {
        major = setMajor;
        status = setStatus;
    }
    if (ZBGSS_ERROR(major)) {
        zbgss_set_minor(minor, status);
        return major;
    }
    return done(minor, ZBGSS_S_COMPLETE, zbnego::S_SUCCESS);
}

// The credential's name with its text in the clear (a new name; the caller releases it).
OM_uint32 ZBNEGO_INT_ClearName(OM_uint32* minor, const ZbnegoCredDescStruct* c, zbgss_name_desc** name) {
    *name = nullptr;
    // A missing credential or one without a name succeeds with a null name, so callers must accept
    // null.
    if (c == nullptr || c->pDesiredName == nullptr) return done(minor, ZBGSS_S_COMPLETE, zbnego::S_SUCCESS);
    OM_uint32 major = gssp_duplicate_name(minor, c->pDesiredName, name);
    zbgss_buffer_desc* text = nameText(*name);
    // Only the copy is decrypted; the credential's stored name stays sealed, and on failure the
    // copy is released.
    if (!ZBGSS_ERROR(major) && text != nullptr && text->length != 0) {
        zbgss_buffer_desc clear{};
        major = gssp_decrypt_buffer(minor, text, &clear);
        if (!ZBGSS_ERROR(major)) {
            gssp_release_secure_buffer(nullptr, text);
            *text = clear;
        }
    }
    if (ZBGSS_ERROR(major)) {
        gssp_release_name(nullptr, name);
        return ZBGSS_S_FAILURE;
    }
    return done(minor, ZBGSS_S_COMPLETE, zbnego::S_SUCCESS);
}

// Hands out the name in the clear; the name output is assigned last, so the clear copy is released
// rather than returned when copying the mechanisms fails.
OM_uint32 ZBNEGO_inquire_cred(OM_uint32* minor, zbgss_cred_id_t cred, zbgss_name_t* name, OM_uint32* lifetime,
                              int* cred_usage, zbgss_OID_set* mechanisms) {
    if (name != nullptr) *name = nullptr;
    if (mechanisms != nullptr) *mechanisms = nullptr;
    if (lifetime != nullptr) *lifetime = 0;
    if (cred_usage != nullptr) *cred_usage = 0;
    if (cred == nullptr) return done(minor, ZBGSS_S_NO_CRED, zbnego::E_NO_CRED);
    const auto* c = static_cast<const ZbnegoCredDescStruct*>(cred);
    zbgss_name_desc* copy = nullptr;
    if (name != nullptr && ZBGSS_ERROR(ZBNEGO_INT_ClearName(minor, c, &copy))) return ZBGSS_S_DEFECTIVE_CREDENTIAL;
    // The mechanisms output stays null for a credential acquired without desired mechanisms.
    if (mechanisms != nullptr && c->pDesiredMechs != nullptr &&
        ZBGSS_ERROR(gssp_duplicate_oid_set(minor, c->pDesiredMechs, mechanisms))) {
        gssp_release_name(nullptr, &copy);
        return ZBGSS_S_DEFECTIVE_CREDENTIAL;
    }
    if (name != nullptr) *name = copy;
    // Lifetime is the stored requested time, not a remaining time.
    if (lifetime != nullptr) *lifetime = c->TimeReq;
    if (cred_usage != nullptr) *cred_usage = c->CredUsage;
    return done(minor, ZBGSS_S_COMPLETE, zbnego::S_SUCCESS);
}
