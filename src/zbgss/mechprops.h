// The property record of one configured mechanism, filled from its property records in the
// configuration document; the mechanisms read their settings from it (LDAP service, key
// files, Diffie-Hellman groups, the legacy QOP). Texts are NUL-terminated copies owned by
// the record; gssp_release_mechprops frees them (zeroing the password texts first).
#pragma once

#include <cstdint>

#include "algapi/algapi.h"
#include "zbgss/zbgss_types.h"

struct zbs_tls_props_t {
    char* tt_cacert;
    char* tt_cacertdir;
    char* tt_cert;
    char* tt_key;
    char* tt_randfile;
    char* tt_reqcert;
    char* tt_ciphersuite;
    char* tt_crlcheck;
};

struct zbs_ldap_options_t {
    char* tl_ldaprefer;
    char* tl_ldapderef;
    int32_t tl_ldapdebug;
    int32_t tl_ldaprebind;
    char* tl_ldapsaslsecprops;
    zbs_tls_props_t tl_tlsprops;
    int32_t tl_unsafeserverconnect;
};

struct zbs_ldap_service_t {
    char* ts_servicename;
    char* ts_server;
    int32_t ts_port;
    char* ts_realm;
    char* ts_systemfqdn;
    char* ts_basefqdn;
    char* ts_grpbasefqdn;
    char* ts_userbasefqdn;
    zbs_ldap_options_t ts_ldapoptions;
    char* ts_randomdev;
    char* ts_mechanism;
    int32_t ts_svcbindrqd;
    int32_t ts_usetls;
    char* ts_svcfqdn;
    char* ts_svcpassword;
    int32_t ts_svcpasswdprot;
    void* ts_policy;
};

struct gssp_keystring_desc {
    uint32_t Length;
    unsigned char* Data;
};

struct gssp_mechprops_t {
    char* MechName;
    zbgss_OID MechOID;  // the configured OID (not owned)
    int32_t AuthenticationSupported;
    int32_t AuthorizationSupported;
    int32_t SingleSignOnSupported;
    int32_t MechanismEnabled;
    int32_t DefaultMechanism;
    int32_t MechanismRank;
    int32_t GenerateCredentialFromLogon;
    int32_t DelegateCredentials;
    int32_t MutualAuthentication;
    int32_t ReplayDetection;
    int32_t OutOfSequenceDetection;
    int32_t ConfidentialityDesired;
    int32_t IntegrityDesired;
    int32_t AnonymousAuthentication;
    int32_t DesiredContextTime;
    int32_t DesiredCredentialTime;
    int32_t CredentialUsage;
    int32_t UseLdapConfig;
    zbs_ldap_service_t LdapService;
    int32_t ProxySupported;
    char* CertFile;
    char* PrivateKeyFile;
    char* PrivateKeyPasswd;
    int32_t PrivateKeyPasswdProtected;
    char* CACertFile;
    char* CACertDir;
    int32_t SigningHashAlg;  // 6 SHA-256, 7 SHA-512, 0 other
    int32_t CredentialIsUPN;
    int32_t VerifyDHKey;
    gssp_keystring_desc DHKeyP;
    gssp_keystring_desc DHKeyG;
    gssp_keystring_desc DHKeyP2048;
    gssp_keystring_desc DHKeyG2048;
    AlgQOP MechQop;  // the legacy QOP
    int32_t LdapNeedcanon;
    char* LdapRegex;
    char* LdapError;
    char* AuthSearch;
    char* ZembricaKeyTab;
    int32_t MechanismIgnoresQop;
    char* JWTDecryptionKeyFile;
    char* JWTVerificationKeyFile;
    int32_t JWTSkewTime;
};

// Allocates and fills the record of the mechanism configured under `name`.
OM_uint32 gssp_get_mechprops(OM_uint32* minor, const char* name, gssp_mechprops_t** record);
OM_uint32 gssp_release_mechprops(OM_uint32* minor, gssp_mechprops_t** record);

// The Diffie-Hellman group values used when the configuration gives none (or a malformed
// one): a 640-bit and a 2048-bit safe prime, generator 2, big-endian.
extern const unsigned char ZBGSS_DH_DEFAULT_P640[80];
extern const unsigned char ZBGSS_DH_DEFAULT_G640[80];
extern const unsigned char ZBGSS_DH_DEFAULT_P2048[256];
extern const unsigned char ZBGSS_DH_DEFAULT_G2048[256];
