// gss_init: choosing the logon mechanism, composing the logon name, and acquiring the
// credential and the target name. The user's mechanism, the name type and the choice are
// all settled before any library object is made, so a refusal leaves nothing behind.
#include <cstring>
#include <string>

#include "zbgss/api.h"
#include "zembsso/logon_name.h"
#include "zembsso/zembsso_internal.h"

namespace zembsso {

namespace {

// Passed to zbgss_acquire_cred as the credential usage.
constexpr int kCredentialInitiate = 1;

// Compares only strlen(prefix) characters, case-insensitively, so a blank-padded 8-character field
// need not be NUL-terminated.
bool startsWith(const char* name, const char* prefix) { return ::strncasecmp(name, prefix, std::strlen(prefix)) == 0; }

// All 8 blanks means no mechanism was named by the user.
bool allBlank(const char* name) {
    for (size_t i = 0; i < ZEMBSSO_MECH_NAME_LENGTH; ++i) {
        if (name[i] != ' ') return false;
    }
    return true;
}

zbgss_OID commonByName(security_struct* rec, const char* name) {
    char padded[ZEMBSSO_MECH_NAME_LENGTH];
    std::memset(padded, ' ', sizeof padded);
    // Names longer than 8 characters are cut, and shorter ones are blank-padded, to match the
    // field form the lookup takes. The result is null when the common set has no such name.
    std::memcpy(padded, name, std::min(std::strlen(name), sizeof padded));
    OM_uint32 minor = 0;
    zbgss_OID oid = nullptr;
    get_oid_from_set_by_mechname(&minor, rec->common_mechs, padded, &oid);
    return oid;
}

// The user's mechanism, resolved in the common set; older names stand in for the gateway's
// older mechanisms. ZEMBSSO_MECHUNAVAILABLE when the gateway does not offer it.
OM_uint32 resolveUserMech(security_struct* rec, uint32_t logMask) {
    // These presence checks run before the name is rewritten, so they test the names exactly as
    // written.
    const bool ntlm = commonByName(rec, "NTLM") != nullptr;
    const bool krb5 = commonByName(rec, "KRB5") != nullptr;
    const bool zb2 = commonByName(rec, "ZB2") != nullptr;
    debug(logMask, "user selected: [{}]", mechNameText(rec->userlgn_mech_name));
    char name[ZEMBSSO_MECH_NAME_LENGTH];
    std::memcpy(name, rec->userlgn_mech_name, sizeof name);
    // When the gateway lacks the named mechanism, the older one is tried instead. For example,
    // "NTLM    " without NTLM becomes "NTLMC   ", and "ZB2     " without ZB2 becomes "ZB1     ".
    if ((startsWith(name, "NTLM") && !ntlm) || (startsWith(name, "KRB5") && !krb5)) {
        name[4] = 'C';
    } else if (startsWith(name, "ZB2") && !zb2) {
        name[2] = '1';
    }
    debug(logMask, "zembsso final: [{}]", mechNameText(name));
    OM_uint32 minor = 0;
    get_oid_from_set_by_mechname(&minor, rec->common_mechs, name, &rec->userlgn_mech);
    // The lookup sets userlgn_mech, or leaves it null when even the rewritten name is not in the
    // common set.
    return rec->userlgn_mech != nullptr ? 0 : ZEMBSSO_MECHUNAVAILABLE;
}

// Chooses desired_mech (step by step as the gateway and this side's defaults allow).
OM_uint32 chooseMechanism(security_struct* rec, uint32_t logMask, bool haveUser, bool havePassword) {
    OM_uint32 minor = 0;
    // A mechanism the user resolved wins outright. It is refused only when it negotiates and the
    // gateway's negotiation level is 0.
    if (rec->userlgn_mech != nullptr) {
        mech_properties_desc props{};
        get_mech_properties(&minor, rec->userlgn_mech, &props);
        if (rec->gtw_negomech_level == 0 && props.negotiation_supported != 0) {
            debug(logMask, "user selected a negotiating mechanism, but negotiation is not supported by Gateway.");
            return ZEMBSSO_SECPKGMATCH_FAIL;
        }
        rec->desired_mech = rec->userlgn_mech;
        debug(logMask, "desired_mech = userlgn_mech: [{}]", configuredMechName(rec->desired_mech));
        return 0;
    }

    // Legacy SSO applies only when there is no logon data, no user and no password. It prefers
    // KRB5 over NTLM from the common set, and fails when neither is there.
    if (rec->userlgn_data.length == 0 && !haveUser && !havePassword) {
        debug(logMask, "using legacy SSO");
        if (zbgss_OID krb5 = commonByName(rec, "KRB5")) {
            rec->client_default_mech = krb5;
            debug(logMask, "legacy SSO selected KRB5");
        } else if (zbgss_OID ntlm = commonByName(rec, "NTLM")) {
            rec->client_default_mech = ntlm;
            debug(logMask, "legacy SSO selected NTLM");
        } else {
            return ZEMBSSO_SECPKGMATCH_FAIL;
        }
    }

    const size_t localCount = rec->local_mechs != nullptr ? rec->local_mechs->count : 0;
    // The loop stops once both client defaults are known, and the first local mechanism flagged
    // for each one wins. A client_default_mech already set by legacy SSO is kept. A default
    // mechanism outside the common set refuses the logon, while a default negotiating one there is
    // only logged.
    for (size_t i = 0; i < localCount && (rec->client_default_mech == nullptr || rec->client_default_negomech == nullptr);
         ++i) {
        zbgss_OID mech = &rec->local_mechs->elements[i];
        mech_properties_desc props{};
        get_mech_properties(&minor, mech, &props);
        if (rec->client_default_mech == nullptr && props.DefaultMechanism != 0) {
            rec->client_default_mech = mech;
            if (!isMember(mech, rec->common_mechs)) {
                debug(logMask, "client default mechanism not in common_mechs");
                return ZEMBSSO_SECPKGMATCH_FAIL;
            }
        }
        if (rec->client_default_negomech == nullptr && props.DefaultNegotiatingMechanism != 0) {
            rec->client_default_negomech = mech;
            if (!isMember(mech, rec->common_mechs)) debug(logMask, "client default negotiating mechanism not in common_mechs");
        }
    }
    if (rec->client_default_mech != nullptr) {
        debug(logMask, "client_default_mech_name = [{}]", configuredMechName(rec->client_default_mech));
    }
    if (rec->client_default_negomech != nullptr) {
        debug(logMask, "client_default_negomech_name = [{}]", configuredMechName(rec->client_default_negomech));
    }

    // The choice order is fixed. When the gateway negotiates, the client's default negotiating
    // mechanism is tried if it is common, then the server's. After that come the client's default
    // mechanism and then the server's.
    if (rec->gtw_negomech_level != 0) {
        if (isMember(rec->client_default_negomech, rec->common_mechs)) {
            rec->desired_mech = rec->client_default_negomech;
            debug(logMask, "desired_mech = client_default_negomech");
            return 0;
        }
        if (rec->server_default_negomech != nullptr) {
            rec->desired_mech = rec->server_default_negomech;
            debug(logMask, "desired_mech = server_default_negomech");
            return 0;
        }
    }
    if (rec->client_default_mech != nullptr) {
        rec->desired_mech = rec->client_default_mech;
        debug(logMask, "desired_mech = client_default_mech");
        return 0;
    }
    if (rec->server_default_mech != nullptr) {
        rec->desired_mech = rec->server_default_mech;
        debug(logMask, "desired_mech = server_default_mech");
        return 0;
    }
    debug(logMask, "no default mech found, returning ZEMBSSO_SECPKGMATCH_FAIL");
    return ZEMBSSO_SECPKGMATCH_FAIL;
}

// Imports text with the name type; the text is wiped by its owner.
OM_uint32 importName(security_struct* rec, uint32_t logMask, const SecretBytes& text, zbgss_OID type,
                     zbgss_name_t* name) {
    // The buffer points at the text's own bytes without copying them, so the text must stay alive
    // until the import returns.
    zbgss_buffer_desc buffer{text.size(), const_cast<uint8_t*>(text.data())};
    const OM_uint32 major = zbgss_import_name(&rec->min_stat, &buffer, type, name);
    if (ZBGSS_ERROR(major)) {
        debug(logMask, "zbgss_import_name() error maj_stat = 0x{:X}, min_stat = 0x{:X}", major, rec->min_stat);
    }
    return major;
}

}  // namespace

OM_uint32 gss_init(security_struct** record, uint32_t logMask, OM_uint32* reason, uint32_t* /*maxTokenSize*/,
                   char** /*packageList*/, std::string_view hostName, std::string_view user, std::string_view password,
                   std::string_view domain) {
    OM_uint32 major = 0;
    CallTrace trace(logMask, "gss_init", major);
    if (reason == nullptr || record == nullptr || *record == nullptr) return major = ZEMBSSO_BADPARM_FAIL;
    *reason = 0;
    security_struct* rec = *record;
    // A library failure answers its status with the record's minor status as the reason.
    auto libraryFailure = [&](OM_uint32 status) {
        *reason = rec->min_stat;
        // Assigning to major here also gives CallTrace's leave line the failing status.
        return major = status;
    };

    // The record serves this logon and the session; a second logon on it starts over with
    // the same settings.
    if (rec->using_cache != 0) {
        // Cleaning resets the record for the new logon. If cleaning fails, its status is returned
        // with the reason still 0.
        major = security_struct_clean(record, 1);
        if (major != 0) return major;
    }
    rec->using_cache = 1;
    // The choice is cleared so that a mechanism or properties from an earlier logon are never
    // reused.
    rec->desired_mech = nullptr;
    rec->mech_properties = {};

    // A user mechanism name is resolved first, so that chooseMechanism sees userlgn_mech.
    if (!allBlank(rec->userlgn_mech_name)) {
        major = resolveUserMech(rec, logMask);
        if (major != 0) return major;
    }
    major = chooseMechanism(rec, logMask, !user.empty(), !password.empty());
    if (major != 0) return major;
    // The properties follow desired_mech, and the record's mask then limits which services are
    // requested.
    get_mech_properties(&rec->min_stat, rec->desired_mech, &rec->mech_properties);
    rec->mech_properties.desired_services &= rec->desired_services_mask;

    // The logon name.
    const std::string_view logonData(static_cast<const char*>(rec->userlgn_data.value),
                                      rec->userlgn_data.value != nullptr ? rec->userlgn_data.length : 0);
    // The record's character-set name type is the default for the logon name.
    zbgss_OID nameType = rec->desired_char_set;
    LogonName name;
    bool haveName = true;
    int accepted = 0;
    // With user, password and domain all present, the name is a domain sign-on of the mechdata
    // type. The mechanism must accept that type, or the result is ZEMBSSO_CHARSETNOTSUPP.
    if (!user.empty() && !password.empty() && !domain.empty()) {
        nameType = GSS_C_NT_ZBAT_MECHDATA;
        major = test_name_for_mech(&rec->min_stat, rec->desired_mech, nameType, &accepted);
        if (ZBGSS_ERROR(major)) return libraryFailure(major);
        if (!accepted) return major = ZEMBSSO_CHARSETNOTSUPP;
        name = composeDomainSignOn(user, domain, password);
        debug(logMask, "legacy third-party sign-on using SPN: [{}]", name.shown);
    } else {
        major = test_name_for_mech(&rec->min_stat, rec->desired_mech, nameType, &accepted);
        if (ZBGSS_ERROR(major)) return libraryFailure(major);
        if (!accepted) return major = ZEMBSSO_CHARSETNOTSUPP;
        if (!user.empty() && !password.empty()) {
            // The UTF-16 form of direct sign-on is chosen only when the character-set name type is
            // the UTF-16 mechdata type. The name's bytes are then logged as hex, between begin and
            // end lines.
            if (nameType == GSS_C_NT_ZBAT_MECHDATA_UTF16) {
                name = composeDirectSignOnUtf16(user, password, logonData);
                debug(logMask, "direct sign-on (UTF16) spn begin hex bytes");
                debug(logMask, "{}", name.shown);
                debug(logMask, "direct sign-on (UTF16) spn end hex bytes");
            } else {
                name = composeDirectSignOn(user, password, logonData);
                debug(logMask, "direct sign-on spn = [{}]", name.shown);
            }
        } else if (!logonData.empty()) {
            // Externally supplied logon data is copied into secret bytes as it stands and logged
            // only as the mask.
            name.bytes = SecretBytes(logonData.size());
            std::memcpy(name.bytes.data(), logonData.data(), logonData.size());
            debug(logMask, "externally authenticated logon spn = [{}]", kMaskedSecret);
        } else {
            // With no name, desiredName stays null and the credential is acquired without one.
            haveName = false;
            debug(logMask, "single sign-on; desired_name = {}", fmt::ptr(static_cast<void*>(nullptr)));
        }
    }
    zbgss_name_t desiredName = nullptr;
    if (haveName) {
        major = importName(rec, logMask, name.bytes, nameType, &desiredName);
        // The logon name is emptied right after the import, whether or not the import failed, so
        // the secret bytes do not live on to the end of the call.
        name = LogonName{};
        if (ZBGSS_ERROR(major)) return libraryFailure(major);
    }

    // The credential, for the chosen mechanism only.
    OM_uint32 minor = 0;
    zbgss_OID_set mechs = nullptr;
    // Each step runs only if the one before it did not fail. The one-member set limits the
    // credential to desired_mech, and the credential handle is kept in the record.
    major = zbgss_create_empty_oid_set(&rec->min_stat, &mechs);
    if (!ZBGSS_ERROR(major)) major = zbgss_add_oid_set_member(&rec->min_stat, rec->desired_mech, &mechs);
    if (!ZBGSS_ERROR(major)) {
        major = zbgss_acquire_cred(&rec->min_stat, desiredName, rec->mech_properties.desired_cred_time, mechs,
                                   kCredentialInitiate, &rec->cred_hdl, nullptr, &rec->actual_cred_time);
        if (ZBGSS_ERROR(major)) {
            debug(logMask, "zbgss_acquire_cred() error maj_stat = 0x{:X}, min_stat = 0x{:X}", major, rec->min_stat);
        }
    }
    // The set and the name are released on every outcome before the status is checked.
    if (mechs != nullptr) zbgss_release_oid_set(&minor, &mechs);
    if (desiredName != nullptr) zbgss_release_name(&minor, &desiredName);
    if (ZBGSS_ERROR(major)) return libraryFailure(major);

    // The target name, for mechanisms that take host-based service names.
    if (!hostName.empty()) {
        int hostBased = 0;
        major = test_name_for_mech(&rec->min_stat, rec->desired_mech, GSS_C_NT_HOSTBASED_SERVICE, &hostBased);
        if (ZBGSS_ERROR(major)) return libraryFailure(major);
        if (hostBased) {
            const std::string prefix = "ZEMBRICA/";
            SecretBytes target(prefix.size() + hostName.size());
            std::memcpy(target.data(), prefix.data(), prefix.size());
            std::memcpy(target.data() + prefix.size(), hostName.data(), hostName.size());
            major = importName(rec, logMask, target, GSS_C_NT_HOSTBASED_SERVICE, &rec->target_name);
            if (ZBGSS_ERROR(major)) return libraryFailure(major);
            debug(logMask, "target_name = [{}]", target.text());
        }
    }
    *reason = rec->min_stat;
    return major = 0;
}

}  // namespace zembsso
