// KRB5's configuration: finds the system's Kerberos GSS-API library with the dynamic loader,
// binds its functions by name, reads the mechanism's properties and builds the name types.
// Runs once, while the security library configures itself; afterwards the state written
// here is only read. Lines for the caller's configuration text are collected on the way and
// handed over only when the mechanism ends up disabled.
#include <dlfcn.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "mech/krb5/krb5.h"
#include "zbgss/gssp_helpers.h"
#include "zbgss/init.h"
#include "zbgss/mechprops.h"

void* Gssp2gssFtnTable[ZBGSS_FTN_SLOT_COUNT] = {};
void* ftn_gss_krb5_ccache_name = nullptr;

const char* const pszGssp2gssFtnNames[SYS_BOUND_COUNT] = {
    "gss_acquire_cred", "gss_release_cred", "gss_inquire_cred", "gss_add_cred", "gss_inquire_cred_by_mech",
    "gss_export_cred", "gss_import_cred_by_mech", "gss_import_cred", "gss_store_cred", "gss_store_cred_into",
    "gss_ccache_name_by_mech", "gss_init_sec_context", "gss_accept_sec_context", "gss_delete_sec_context",
    "gss_export_sec_context", "gss_process_context_token", "gss_inquire_context", "gss_import_sec_context",
    "gss_context_time", "gss_wrap_size_limit", "gss_wrap", "gss_unwrap", "gss_get_mic", "gss_verify_mic",
    "gss_compare_name", "gss_release_name", "gss_export_name", "gss_import_name", "gss_inquire_names_for_mech",
    "gss_inquire_mechs_for_name", "gss_display_name", "gss_canonicalize_name", "gss_duplicate_name",
    "gss_release_buffer", "gss_indicate_mechs", "gss_display_status", "gss_add_oid_set_member",
    "gss_release_oid_set", "gss_create_empty_oid_set", "gss_test_oid_set_member",
};

int32_t fKrb5MechanismIgnoresQop = 0;
zbgss_OID pGssSupportedCredNameTypes[4] = {};
zbgss_OID pGssSupportedSpnNameTypes[1] = {};
zbgss_OID_set pGssSupportedNameOids = nullptr;
gssp_mechprops_t* krb5_mechprops = nullptr;

namespace {

constexpr const char* kLastResortPath = "/usr/lib64/libgssapi_krb5.so";
constexpr const char* kWarningPrefix = "ConfigureWarning: gssp2gss: ";

// The configuration text: one line per message, no terminating zero byte.
char* pszParseStatus = nullptr;
size_t iParseCur = 0;
size_t iParseMax = 0;

void gssp2gss_INT_AddParseStatus(const char* message) {
    const size_t prefix = std::strlen(kWarningPrefix);
    const size_t length = std::strlen(message);
    const size_t needed = prefix + length + 1;
    if (iParseCur + needed > iParseMax) {
        const size_t shortfall = iParseCur + needed - iParseMax;
        const size_t capacity = iParseMax + (shortfall + 499) / 500 * 500;
        auto* grown = static_cast<char*>(zbgss_alloc(capacity));
        if (grown == nullptr) return;  // the message is dropped
        if (pszParseStatus != nullptr) std::memcpy(grown, pszParseStatus, iParseCur);
        zbgss_free(pszParseStatus);
        pszParseStatus = grown;
        iParseMax = capacity;
    }
    std::memcpy(pszParseStatus + iParseCur, kWarningPrefix, prefix);
    std::memcpy(pszParseStatus + iParseCur + prefix, message, length);
    pszParseStatus[iParseCur + prefix + length] = '\n';
    iParseCur += needed;
}

// Hands the collected text to the caller's buffer (or drops it) and empties the collector.
void gssp2gss_INT_GetParseStatus(zbgss_buffer_t information) {
    if (information != nullptr) {
        information->value = pszParseStatus;
        information->length = iParseCur;
    } else {
        zbgss_free(pszParseStatus);
    }
    pszParseStatus = nullptr;
    iParseCur = iParseMax = 0;
}

OM_uint32 disabled(OM_uint32* minor, zbgss_buffer_t information) {
    gssp2gss_INT_GetParseStatus(information);
    zbgss_set_minor(minor, ZBGSS_MINOR_MECH_INIT_DISABLED);
    return ZBGSS_S_FAILURE;
}

// The library override: only an absolute path, and never in a process that changed identity
// (secure_getenv answers null there), so that neither the working directory nor the
// environment of a privileged program chooses the code loaded.
const char* overridePath() {
    const char* path = secure_getenv("ZBGSS_KRB5_KRB5LIB");
    return path != nullptr && path[0] == '/' ? path : nullptr;
}

void* openLibrary(int mech) {
    auto tryPath = [](const char* path) -> void* {
        if (path == nullptr || path[0] == '\0') return nullptr;
        void* handle = dlopen(path, RTLD_NOW);
        if (handle != nullptr) {
            gssp2gss_INT_AddParseStatus("Loaded Kerberos provider library");
            gssp2gss_INT_AddParseStatus(path);
        }
        return handle;
    };
    if (void* handle = tryPath(overridePath())) return handle;
    const MechInfo_t& info = pMechInfo[mech];
    for (uint32_t i = 0; i < info.RequiredLibCount && info.ppRequiredLib != nullptr; ++i) {
        if (void* handle = tryPath(info.ppRequiredLib[i])) return handle;
    }
    return tryPath(kLastResortPath);
}

OM_uint32 gssp2gss_INT_SetGssSupportedNameTypes(OM_uint32* minor) {
    pGssSupportedCredNameTypes[0] = GSS_C_NT_ZBAT_MECHDATA;
    pGssSupportedCredNameTypes[1] = GSS_C_NT_ZBAT_MECHDATA_UTF8;
    pGssSupportedCredNameTypes[2] = GSS_C_NT_ZBAT_MECHDATA_UTF16;
    pGssSupportedCredNameTypes[3] = GSS_C_NT_ZBAT_MECHDATA_UTF32;
    pGssSupportedSpnNameTypes[0] = GSS_C_NT_HOSTBASED_SERVICE;
    if (pGssSupportedNameOids != nullptr) gssp_release_oid_set(nullptr, &pGssSupportedNameOids);
    return zbat_make_oid_set(
        minor,
        {pGssSupportedCredNameTypes[0], pGssSupportedCredNameTypes[1], pGssSupportedCredNameTypes[2],
         pGssSupportedCredNameTypes[3], pGssSupportedSpnNameTypes[0]},
        &pGssSupportedNameOids);
}

}  // namespace

OM_uint32 gssp2gss_configure(OM_uint32* minor, int mode, zbgss_buffer_t /*path*/, zbgss_buffer_t configuration_info) {
    // 1-2: the mechanism's place in the table.
    size_t derLength = 0;
    unsigned char* der = nullptr;
    if (ZBGSS_ERROR(gssp_oidstr_to_oidder(nullptr, 0, 0, "1.2.840.113554.1.2.2", &derLength, &der))) {
        gssp2gss_INT_AddParseStatus("gssp_oidstr_to_oidder failed: KRB5 mechanism disabled");
        return disabled(minor, configuration_info);
    }
    zbgss_OID_desc oid = {static_cast<OM_uint32>(derLength), der};
    int mech = -1;
    const OM_uint32 indexMajor = gssp_oid_to_mechindex(nullptr, &oid, &mech);
    zbgss_free(der);
    if (ZBGSS_ERROR(indexMajor) || mech < 0) {
        gssp2gss_INT_AddParseStatus("gssp_oid_to_mechindex failed: KRB5 mechanism disabled");
        return disabled(minor, configuration_info);
    }

    // 3: MechanismIgnoresQop.
    OM_uint32 major =
        gssp_inquire_one_mech_property_boolean(minor, GSSP2GSS_OID, ZBGSS_PROP_MECHANISM_IGNORES_QOP,
                                               &fKrb5MechanismIgnoresQop);
    if (ZBGSS_ERROR(major)) {
        gssp2gss_INT_GetParseStatus(nullptr);
        return major;
    }

    // 4-6: the system library and its functions.
    void* library = openLibrary(mech);
    if (library == nullptr) {
        library = dlopen(nullptr, RTLD_NOW);
        if (library == nullptr) {
            const char* error = dlerror();
            gssp2gss_INT_AddParseStatus(error != nullptr ? error : "MIT KRB5 Library dlopen failed");
            return disabled(minor, configuration_info);
        }
    }
    int found = 0;
    for (int slot = 0; slot < SYS_BOUND_COUNT; ++slot) {
        Gssp2gssFtnTable[slot] = dlsym(library, pszGssp2gssFtnNames[slot]);
        found += Gssp2gssFtnTable[slot] != nullptr ? 1 : 0;
    }
    if (found == 0) {
        gssp2gss_INT_AddParseStatus("All function pointers are NULL: KRB5 mechanism disabled");
        return disabled(minor, configuration_info);
    }
    ftn_gss_krb5_ccache_name = dlsym(library, "gss_krb5_ccache_name");
    // The library stays open for the life of the process.

    // 7-8: the properties. With AuthorizationSupported (and no directory configuration of its
    // own) the directory service settings must name the system and ask for canonicalization.
    if (krb5_mechprops != nullptr) gssp_release_mechprops(nullptr, &krb5_mechprops);
    if (ZBGSS_ERROR(gssp_get_mechprops(nullptr, "KRB5", &krb5_mechprops))) {
        gssp2gss_INT_GetParseStatus(nullptr);
        zbgss_set_minor(minor, ZBGSS_MINOR_MECH_INIT_DISABLED);
        return ZBGSS_S_FAILURE;
    }
    if (krb5_mechprops->AuthorizationSupported == 1 && krb5_mechprops->UseLdapConfig == 0) {
        OM_uint32 missing = 0;
        if (krb5_mechprops->LdapService.ts_systemfqdn == nullptr ||
            krb5_mechprops->LdapService.ts_systemfqdn[0] == '\0') {
            missing = GSSP2GSS_E_NO_FQDN;
        } else if (krb5_mechprops->LdapNeedcanon == 0) {
            missing = GSSP2GSS_E_NO_CANON;
        }
        if (missing != 0) {
            if (configuration_info != nullptr) {
                gssp2gss_INT_AddParseStatus(
                    ("\nKRB5 Mechanism Disabled:(" + std::string(gssperrtostr(GSSP2GSS_minor(missing))) + ")")
                        .c_str());
            }
            return disabled(minor, configuration_info);
        }
    }

    // 9: the keytab. A client never reads a keytab, and setting the variable from inside a
    // library races with host threads that read the environment, so a client leaves it alone.
    if (mode != ZBGSS_CONFIGURE_CLIENT && krb5_mechprops->ZembricaKeyTab != nullptr &&
        krb5_mechprops->ZembricaKeyTab[0] != '\0') {
        if (setenv("KRB5_KTNAME", krb5_mechprops->ZembricaKeyTab, 1) != 0) {
            gssp2gss_INT_AddParseStatus("setenv failed: KRB5 mechanism disabled.");
            return disabled(minor, configuration_info);
        }
    }

    // 10: the name types.
    major = gssp2gss_INT_SetGssSupportedNameTypes(minor);
    gssp2gss_INT_GetParseStatus(nullptr);
    if (ZBGSS_ERROR(major)) return major;
    zbgss_set_minor(minor, GSSP2GSS_minor(GSSP2GSS_S_SUCCESS));
    return ZBGSS_S_COMPLETE;
}
