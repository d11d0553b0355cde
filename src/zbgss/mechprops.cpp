/*
 * Builds the property record of one named mechanism from its configuration records. PropertyReader
 * fetches each record by number and turns it into a boolean, integer, text or group-key field, and
 * fill applies it field by field, keeping the current value or a default where a record is absent.
 * The mechanism's configuration elements are then walked so registerCanons can flag LDAP name
 * canonicalisation. Allocation failures inside the helpers throw std::bad_alloc, which
 * gssp_get_mechprops catches by releasing the partial record and reporting no memory.
 * gssp_release_mechprops frees every text, wipes the two secret ones, and frees the group-key
 * buffers.
 */
#include "zbgss/mechprops.h"

#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "zbgss/gssp_helpers.h"
#include "zbgss/init.h"

// 640-bit safe prime, made once with a standard safe-prime generator (generator 2) and
// checked; the same group the embedded configuration carries.
const unsigned char ZBGSS_DH_DEFAULT_P640[80] = {
    0xEE, 0xB7, 0xD8, 0xC0, 0xC0, 0x4E, 0x72, 0xC6, 0x89, 0x1C, 0x18, 0x37, 0x06, 0x63, 0xDF, 0x8F,
    0xAD, 0x8B, 0x02, 0x0D, 0x48, 0x9F, 0xC8, 0x31, 0x32, 0x1F, 0xC0, 0x26, 0x15, 0x91, 0x93, 0x1E,
    0x79, 0x56, 0xC0, 0x1F, 0x64, 0x67, 0x91, 0xF8, 0xDB, 0x8D, 0x56, 0x11, 0x7B, 0x07, 0x42, 0x67,
    0xD8, 0x26, 0x8B, 0xA8, 0x44, 0x4A, 0xAF, 0xCD, 0x7D, 0x9E, 0xAA, 0xB4, 0xD8, 0xBC, 0xCC, 0x9D,
    0x98, 0xC4, 0x3E, 0xAE, 0x6A, 0x79, 0x06, 0x82, 0xB2, 0xEA, 0xDB, 0x23, 0x4E, 0xD2, 0x0F, 0xF7};
const unsigned char ZBGSS_DH_DEFAULT_G640[80] = {
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2};
// The 2048-bit MODP group 14 of RFC 3526.
const unsigned char ZBGSS_DH_DEFAULT_P2048[256] = {
    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xC9, 0x0F, 0xDA, 0xA2, 0x21, 0x68, 0xC2, 0x34,
    0xC4, 0xC6, 0x62, 0x8B, 0x80, 0xDC, 0x1C, 0xD1, 0x29, 0x02, 0x4E, 0x08, 0x8A, 0x67, 0xCC, 0x74,
    0x02, 0x0B, 0xBE, 0xA6, 0x3B, 0x13, 0x9B, 0x22, 0x51, 0x4A, 0x08, 0x79, 0x8E, 0x34, 0x04, 0xDD,
    0xEF, 0x95, 0x19, 0xB3, 0xCD, 0x3A, 0x43, 0x1B, 0x30, 0x2B, 0x0A, 0x6D, 0xF2, 0x5F, 0x14, 0x37,
    0x4F, 0xE1, 0x35, 0x6D, 0x6D, 0x51, 0xC2, 0x45, 0xE4, 0x85, 0xB5, 0x76, 0x62, 0x5E, 0x7E, 0xC6,
    0xF4, 0x4C, 0x42, 0xE9, 0xA6, 0x37, 0xED, 0x6B, 0x0B, 0xFF, 0x5C, 0xB6, 0xF4, 0x06, 0xB7, 0xED,
    0xEE, 0x38, 0x6B, 0xFB, 0x5A, 0x89, 0x9F, 0xA5, 0xAE, 0x9F, 0x24, 0x11, 0x7C, 0x4B, 0x1F, 0xE6,
    0x49, 0x28, 0x66, 0x51, 0xEC, 0xE4, 0x5B, 0x3D, 0xC2, 0x00, 0x7C, 0xB8, 0xA1, 0x63, 0xBF, 0x05,
    0x98, 0xDA, 0x48, 0x36, 0x1C, 0x55, 0xD3, 0x9A, 0x69, 0x16, 0x3F, 0xA8, 0xFD, 0x24, 0xCF, 0x5F,
    0x83, 0x65, 0x5D, 0x23, 0xDC, 0xA3, 0xAD, 0x96, 0x1C, 0x62, 0xF3, 0x56, 0x20, 0x85, 0x52, 0xBB,
    0x9E, 0xD5, 0x29, 0x07, 0x70, 0x96, 0x96, 0x6D, 0x67, 0x0C, 0x35, 0x4E, 0x4A, 0xBC, 0x98, 0x04,
    0xF1, 0x74, 0x6C, 0x08, 0xCA, 0x18, 0x21, 0x7C, 0x32, 0x90, 0x5E, 0x46, 0x2E, 0x36, 0xCE, 0x3B,
    0xE3, 0x9E, 0x77, 0x2C, 0x18, 0x0E, 0x86, 0x03, 0x9B, 0x27, 0x83, 0xA2, 0xEC, 0x07, 0xA2, 0x8F,
    0xB5, 0xC5, 0x5D, 0xF0, 0x6F, 0x4C, 0x52, 0xC9, 0xDE, 0x2B, 0xCB, 0xF6, 0x95, 0x58, 0x17, 0x18,
    0x39, 0x95, 0x49, 0x7C, 0xEA, 0x95, 0x6A, 0xE5, 0x15, 0xD2, 0x26, 0x18, 0x98, 0xFA, 0x05, 0x10,
    0x15, 0x72, 0x8E, 0x5A, 0x8A, 0xAC, 0xAA, 0x68, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
const unsigned char ZBGSS_DH_DEFAULT_G2048[256] = {
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2};

namespace {

// 512 hexadecimal digits decode to at most 256 bytes, the size of the largest built-in group
// value.
constexpr size_t kMaxDhDigits = 512;

using zbgss_minor::fail;

// Throws std::bad_alloc instead of returning null, so code running under gssp_get_mechprops needs
// no null checks and a failure unwinds to its catch.
char* copyText(const std::string& text) {
    auto* copy = static_cast<char*>(zbgss_alloc(text.size() + 1));
    if (copy == nullptr) {
        throw std::bad_alloc();
    }
    std::memcpy(copy, text.data(), text.size());
    return copy;
}

// Secret texts go through the secure free with their strlen length. The pointer is nulled either
// way, so freeing the same field twice does nothing the second time.
void freeText(char*& text, bool secret = false) {
    if (text != nullptr) {
        if (secret) {
            zbgss_secure_free(text, std::strlen(text));
        } else {
            zbgss_free(text);
        }
        text = nullptr;
    }
}

// Returns -1 for anything that is not a hexadecimal digit, which dhKey treats as malformed input.
int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Reads one mechanism's property records into a record.
class PropertyReader {
public:
    explicit PropertyReader(const zbgss_OID_desc* mech) : m_mech(mech) {}

    // A failed inquiry and a missing record both come back as nullptr, which every reader below
    // takes as leaving the field as it is.
    const zbgss_data_mech_prop_t* find(uint16_t id) const {
        const zbgss_data_mech_prop_t* record = nullptr;
        if (ZBGSS_ERROR(gssp_inquire_one_mech_property_frame(nullptr, m_mech, id, &record))) {
            return nullptr;
        }
        return record;
    }

    // 1 only for a boolean record holding a non-zero value.
    void boolean(uint16_t id, int32_t& field) const {
        if (const auto* record = find(id)) {
            field = record->zbgss_Type == ZBGSS_PROP_BOOLEAN && record->zbgss_Value != 0 ? 1 : 0;
        }
    }

    void integer(uint16_t id, int32_t& field) const {
        if (const auto* record = find(id)) {
            // A record of the wrong type sets -1. An absent record, by contrast, leaves the field
            // untouched.
            field = record->zbgss_Type == ZBGSS_PROP_INTEGER ? record->zbgss_Value : -1;
        }
    }

    // The record as text: a text record's text, "yes"/"no", or an integer in decimal.
    std::optional<std::string> text(uint16_t id) const {
        const auto* record = find(id);
        if (record == nullptr) {
            return std::nullopt;
        }
        if (record->zbgss_Type == ZBGSS_PROP_BOOLEAN) {
            return std::string(record->zbgss_Value != 0 ? "yes" : "no");
        }
        if (record->zbgss_Type == ZBGSS_PROP_INTEGER) {
            return std::to_string(record->zbgss_Value);
        }
        // Any other type is read as text through zbgss_INT_PropertyText, and a record it cannot
        // read counts as absent.
        const char* bytes = nullptr;
        size_t length = 0;
        if (!zbgss_INT_PropertyText(record, &bytes, &length)) {
            return std::nullopt;
        }
        return std::string(bytes, length);
    }

    enum class Empty { Keep, Absent };
    // An absent record keeps the field. With Empty::Absent an empty text counts as absent too, so
    // a null field stays null and a later default can fill it. Otherwise the old text is freed and
    // replaced, so with Empty::Keep an empty text becomes an allocated empty copy.
    void text(uint16_t id, char*& field, Empty empty = Empty::Keep) const {
        const auto value = text(id);
        if (!value) {
            return;
        }
        if (value->empty() && empty == Empty::Absent) {
            return;
        }
        freeText(field);
        field = copyText(*value);
    }

    // A group value: hexadecimal digit pairs, first digit high (an odd last digit is
    // dropped); anything malformed, empty or too long keeps the built-in value.
    void dhKey(uint16_t id, gssp_keystring_desc& key, const unsigned char* fallback, size_t fallbackLength) const {
        // The result starts as the built-in value and is replaced only by a fully valid decode.
        std::vector<unsigned char> bytes(fallback, fallback + fallbackLength);
        if (auto value = text(id)) {
            std::string digits = *value;
            // A generator written least significant byte first ("02" then zeros) is turned
            // around.
            if (digits.size() == 160 && digits.find_first_not_of('0', 2) == std::string::npos &&
                digits.substr(0, 2) != "00") {
                digits = std::string(158, '0') + digits.substr(0, 2);
            }
            std::vector<unsigned char> decoded;
            bool valid = digits.size() <= kMaxDhDigits;
            // Digits are taken two at a time, so "0a1" decodes to the single byte 0x0A and the odd
            // last digit never forms a pair. One bad digit ends the loop and the whole text is
            // discarded.
            for (size_t i = 0; valid && i + 1 < digits.size(); i += 2) {
                const int high = hexValue(digits[i]);
                const int low = hexValue(digits[i + 1]);
                valid = high >= 0 && low >= 0;
                decoded.push_back(static_cast<unsigned char>(high * 16 + low));
            }
            // A text without a digit pair leaves the group unset: the built-in value stays.
            if (valid && !decoded.empty()) {
                bytes = std::move(decoded);
            }
        }
        // The key gets its own allocation whether the bytes are built-in or configured, or the
        // call throws, so release can free Data without a check.
        key.Length = static_cast<uint32_t>(bytes.size());
        key.Data = static_cast<unsigned char*>(zbgss_alloc(bytes.size()));
        if (key.Data == nullptr) {
            throw std::bad_alloc();
        }
        if (!bytes.empty()) {
            std::memcpy(key.Data, bytes.data(), bytes.size());
        }
    }

private:
    const zbgss_OID_desc* m_mech;
};

// Every listed name must appear among the first count attributes; a single missing name fails the
// test.
bool hasAttributes(int count, const zbgss_attribute_t* attributes, std::initializer_list<const char*> names) {
    for (const char* name : names) {
        bool found = false;
        for (int i = 0; i < count && !found; ++i) {
            found = zbgss_INT_zb_strcmp(attributes[i].AttributeName, name) == 0;
        }
        if (!found) {
            return false;
        }
    }
    return true;
}

// Identity maps and searches below a mechanism ask the LDAP mechanism to canonicalise names;
// a search also needs the service to bind first.
int registerCanons(void* context, const char* element, int count, const zbgss_attribute_t* attributes) {
    // context is the record gssp_get_mechprops passes to zbgss_INT_WalkMechanismElements. An
    // element lacking any required attribute changes nothing.
    auto& props = *static_cast<gssp_mechprops_t*>(context);
    if (zbgss_INT_zb_strcmp(element, "IdentityMap") == 0 &&
        hasAttributes(count, attributes, {"Match", "Pattern", "BindName", "DatabaseName"})) {
        props.LdapNeedcanon = 1;
    } else if (zbgss_INT_zb_strcmp(element, "IdentitySearch") == 0 &&
               hasAttributes(count, attributes, {"Match", "Base", "Scope", "Filter", "BindName", "DatabaseName"})) {
        props.LdapNeedcanon = 1;
        props.LdapService.ts_svcbindrqd = 1;
    }
    return 0;
}

// Fields are filled by record number. Order matters only where a later default copies an earlier
// field, as the group and user bases copy ts_basefqdn.
void fill(const PropertyReader& read, const zbgss_OID_desc* oid, gssp_mechprops_t& p) {
    using Empty = PropertyReader::Empty;
    read.boolean(2, p.AuthenticationSupported);
    read.boolean(3, p.AuthorizationSupported);
    read.boolean(8, p.SingleSignOnSupported);
    read.boolean(1, p.MechanismEnabled);
    read.boolean(16, p.DefaultMechanism);
    // These hold numbers or empty texts in the documents, so they read as 0; nothing uses them.
    read.boolean(17, p.MechanismRank);
    read.boolean(24, p.DesiredContextTime);
    read.boolean(25, p.DesiredCredentialTime);
    read.boolean(26, p.CredentialUsage);
    read.boolean(41, p.GenerateCredentialFromLogon);
    read.boolean(18, p.DelegateCredentials);
    read.boolean(19, p.MutualAuthentication);
    read.boolean(20, p.ReplayDetection);
    read.boolean(33, p.OutOfSequenceDetection);
    read.boolean(21, p.ConfidentialityDesired);
    read.boolean(22, p.IntegrityDesired);
    read.boolean(23, p.AnonymousAuthentication);
    read.boolean(58, p.UseLdapConfig);

    zbs_ldap_service_t& s = p.LdapService;
    // MechName is set before fill runs, so a mechanism named "X" gets the service name
    // "default_X".
    s.ts_servicename = copyText(std::string("default_") + p.MechName);
    read.text(28, s.ts_server);
    read.text(30, s.ts_realm);
    // A port record that is present but not an integer makes integer() set -1, which becomes 389.
    // An absent record leaves ts_port untouched.
    if (read.find(29) != nullptr) {
        int32_t port = -1;
        read.integer(29, port);
        s.ts_port = port >= 0 ? port : 389;
    }
    read.text(31, s.ts_systemfqdn, Empty::Absent);
    read.text(32, s.ts_basefqdn);
    // ts_basefqdn is never left null here, so the group and user bases below can fall back to a
    // copy of it.
    if (s.ts_basefqdn == nullptr) {
        s.ts_basefqdn = copyText("");
    }
    read.text(34, s.ts_grpbasefqdn, Empty::Absent);
    read.text(35, s.ts_userbasefqdn, Empty::Absent);
    for (char** field : {&s.ts_grpbasefqdn, &s.ts_userbasefqdn}) {
        if (*field == nullptr) {
            *field = copyText(s.ts_basefqdn);
        }
    }
    zbs_ldap_options_t& o = s.ts_ldapoptions;
    read.text(36, o.tl_ldaprefer);
    read.text(37, o.tl_ldapderef);
    read.integer(38, o.tl_ldapdebug);
    read.boolean(39, o.tl_ldaprebind);
    read.boolean(57, o.tl_unsafeserverconnect);
    read.boolean(55, s.ts_svcpasswdprot);
    read.boolean(44, s.ts_svcbindrqd);
    read.boolean(45, s.ts_usetls);
    read.text(42, s.ts_svcpassword);
    read.text(43, s.ts_mechanism);
    read.text(46, s.ts_svcfqdn);
    // ts_svcfqdn likewise ends up allocated, as an empty text when not configured.
    if (s.ts_svcfqdn == nullptr) {
        s.ts_svcfqdn = copyText("");
    }
    zbs_tls_props_t& t = o.tl_tlsprops;
    read.text(47, t.tt_cacert, Empty::Absent);
    read.text(48, t.tt_cacertdir, Empty::Absent);
    read.text(49, t.tt_cert, Empty::Absent);
    read.text(50, t.tt_key, Empty::Absent);
    read.text(51, t.tt_randfile, Empty::Absent);
    read.text(53, t.tt_ciphersuite, Empty::Absent);
    read.text(56, o.tl_ldapsaslsecprops, Empty::Absent);
    read.text(52, t.tt_reqcert);
    read.text(54, t.tt_crlcheck);

    // The 640-bit and 2048-bit pairs are read separately, each falling back to its own built-in
    // bytes when its record is absent or malformed.
    read.dhKey(101, p.DHKeyG, ZBGSS_DH_DEFAULT_G640, sizeof ZBGSS_DH_DEFAULT_G640);
    read.dhKey(100, p.DHKeyP, ZBGSS_DH_DEFAULT_P640, sizeof ZBGSS_DH_DEFAULT_P640);
    read.dhKey(103, p.DHKeyG2048, ZBGSS_DH_DEFAULT_G2048, sizeof ZBGSS_DH_DEFAULT_G2048);
    read.dhKey(102, p.DHKeyP2048, ZBGSS_DH_DEFAULT_P2048, sizeof ZBGSS_DH_DEFAULT_P2048);
    gssp_mechqop_to_algqop(nullptr, oid, 0, &p.MechQop);  // a mechanism without one keeps zeros

    read.boolean(59, p.ProxySupported);
    read.boolean(63, p.PrivateKeyPasswdProtected);
    read.boolean(67, p.CredentialIsUPN);
    read.text(60, p.CertFile, Empty::Absent);
    read.text(61, p.PrivateKeyFile, Empty::Absent);
    read.text(64, p.CACertFile, Empty::Absent);
    read.text(65, p.CACertDir, Empty::Absent);
    read.text(62, p.PrivateKeyPasswd);
    // Only "SHA256" and "SHA512", as matched by zbgss_INT_zb_strcmp, set the algorithm to 6 or 7;
    // any other text leaves SigningHashAlg as it was.
    if (const auto hash = read.text(66)) {
        if (zbgss_INT_zb_strcmp(hash->c_str(), "SHA256") == 0) {
            p.SigningHashAlg = 6;
        } else if (zbgss_INT_zb_strcmp(hash->c_str(), "SHA512") == 0) {
            p.SigningHashAlg = 7;
        }
    }
    read.text(110, p.ZembricaKeyTab);
    read.text(114, p.JWTDecryptionKeyFile);
    read.text(115, p.JWTVerificationKeyFile);
    read.integer(116, p.JWTSkewTime);
    read.boolean(111, p.MechanismIgnoresQop);
}

}  // namespace

OM_uint32 gssp_get_mechprops(OM_uint32* minor, const char* name, gssp_mechprops_t** record) {
    // An empty name is refused like a null one, before any lookup.
    if (name == nullptr || *name == '\0' || record == nullptr) {
        return fail(minor, ZBGSS_S_CALL_INACCESSIBLE_READ, ZBGSS_MINOR_MECH_PROPERTIES_INDEX);
    }
    *record = nullptr;
    zbgss_OID oid = nullptr;
    // Unknown or unusable names fail here with the lookup's own status, leaving *record null.
    const OM_uint32 major = gssp_mechstr_to_oid(minor, name, &oid);
    if (ZBGSS_ERROR(major)) {
        return major;
    }
    auto* props = static_cast<gssp_mechprops_t*>(zbgss_alloc(sizeof(gssp_mechprops_t)));
    if (props == nullptr) {
        return fail(minor, ZBGSS_S_FAILURE, ZBGSS_MINOR_NO_MEMORY);
    }
    *record = props;
    // The record is published through *record before filling, so the catch below can hand whatever
    // was allocated so far to gssp_release_mechprops.
    try {
        props->MechName = copyText(name);
        props->MechOID = oid;
        fill(PropertyReader(oid), oid, *props);
        const OM_uint32 walked =
            zbgss_INT_WalkMechanismElements(minor, zbgss_INT_OidToMechIndex(oid), props, registerCanons);
        if (ZBGSS_ERROR(walked)) {
            return walked;
        }
    } catch (const std::bad_alloc&) {
        gssp_release_mechprops(nullptr, record);
        return fail(minor, ZBGSS_S_FAILURE, ZBGSS_MINOR_NO_MEMORY);
    }
    return fail(minor, ZBGSS_S_COMPLETE, ZBGSS_MINOR_SUCCESS);
}

OM_uint32 gssp_release_mechprops(OM_uint32* minor, gssp_mechprops_t** record) {
    // A null pointer or an already released record is accepted and changes nothing.
    if (record != nullptr && *record != nullptr) {
        gssp_mechprops_t& p = **record;
        zbs_ldap_service_t& s = p.LdapService;
        zbs_tls_props_t& t = s.ts_ldapoptions.tl_tlsprops;
        for (char** text : {&p.MechName, &s.ts_servicename, &s.ts_server, &s.ts_realm, &s.ts_systemfqdn,
                            &s.ts_basefqdn, &s.ts_grpbasefqdn, &s.ts_userbasefqdn, &s.ts_ldapoptions.tl_ldaprefer,
                            &s.ts_ldapoptions.tl_ldapderef, &s.ts_ldapoptions.tl_ldapsaslsecprops, &t.tt_cacert,
                            &t.tt_cacertdir, &t.tt_cert, &t.tt_key, &t.tt_randfile, &t.tt_reqcert, &t.tt_ciphersuite,
                            &t.tt_crlcheck, &s.ts_randomdev, &s.ts_mechanism, &s.ts_svcfqdn, &p.CertFile,
                            &p.PrivateKeyFile, &p.CACertFile, &p.CACertDir, &p.LdapRegex, &p.LdapError,
                            &p.AuthSearch, &p.ZembricaKeyTab, &p.JWTDecryptionKeyFile, &p.JWTVerificationKeyFile}) {
            freeText(*text);
        }
        // The two secret texts are wiped through the secure free rather than plainly freed.
        freeText(s.ts_svcpassword, true);
        freeText(p.PrivateKeyPasswd, true);
        // Each group key's buffer is freed and its descriptor zeroed, so Length no longer claims
        // data that is gone.
        for (gssp_keystring_desc* key : {&p.DHKeyP, &p.DHKeyG, &p.DHKeyP2048, &p.DHKeyG2048}) {
            zbgss_free(key->Data);
            *key = {};
        }
        // After the record itself is freed, *record is nulled so a second call is harmless.
        zbgss_free(*record);
        *record = nullptr;
    }
    return fail(minor, ZBGSS_S_COMPLETE, ZBGSS_MINOR_SUCCESS);
}
