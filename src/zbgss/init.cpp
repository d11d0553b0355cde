/*
 * Configures the security library in several stages: it picks installation paths, reads a
 * configuration document from a file or from the embedded data into a table of mechanisms, binds
 * each enabled mechanism to an operation table, and lets each mechanism configure itself.
 * zbgss_INT_ConfigureLibrary runs the whole sequence through configureSequence,
 * zbgss_INT_LibInitialize, zbgss_INT_GetConfig, zbgss_INT_ReadConfig and zbgss_INT_BindMechanisms,
 * in that order. Any failure tears everything down with zbgss_INT_LibTerminate. MechanismReader
 * fills one MechInfo_t for each Mechanisms child, and the arrays and texts that entry points at
 * are kept in g_storage, so the table is valid only until g_storage is reset. Warnings and loader
 * messages collect in g_loadStatus and are handed to the caller's information buffer.
 */
#include "zbgss/init.h"

#include <dlfcn.h>
#include <sys/stat.h>

#include <cerrno>
#include <cinttypes>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "algapi/algapi.h"
#include "zbgss/config_document.h"
#include "zbgss/gssp_helpers.h"
#include "zbgss/qop_negotiation.h"
#include "zbgss/status_texts.h"

// Set to ready only after a full configuration succeeds. It goes back to not configured on failure
// or release, and zbgss_INT_ReleaseAtExit checks it under zbgss_mutex.
std::atomic<int> LibraryStatus{ZBGSS_LIBRARY_NOT_CONFIGURED};
// Held by zbgss_INT_ReleaseAtExit while it checks LibraryStatus and tears the library down.
std::mutex zbgss_mutex;
// Mode of the latest configuration attempt, recorded before any other step runs.
int ZbgssClientServer = 0;
// Indexes in pMechInfo of the mechanisms named ZB1, NTLMC and KRB5C, set by
// MechanismReader::finish. Each stays -1 while no mechanism of that name has been read
// successfully.
int Mech_ZB1 = -1;
int Mech_NTLMC = -1;
int Mech_KRB5C = -1;
// Filled by zbgss_INT_ReadConfig. Its entries live in g_storage->legalLists, so it is reset
// whenever g_storage is.
LegalInfo_t LegalInfo{};

// The linked-in operation tables are weak references: a mechanism that is not linked into
// the program leaves its entry empty instead of failing the link.
extern "C" {
// Taking the address of an unresolved weak symbol yields null, and g_vectorTable then holds that
// null.
__attribute__((weak)) extern const zbgss_ftn_table_struct ZB2_vector;
__attribute__((weak)) extern const zbgss_ftn_table_struct ldapv3_vector;
__attribute__((weak)) extern const zbgss_ftn_table_struct gssp2gss_vector;
__attribute__((weak)) extern const zbgss_ftn_table_struct ZBNEGO_vector;
__attribute__((weak)) extern const zbgss_ftn_table_struct JWT_vector;
}

namespace {

// Everything the configuration allocates lives here, so that a failed configuration can
// release it all and the mechanism table's raw pointers stay valid until then.
struct MechStorage {
    // Paths of the RequiredLibrary children with trailing null slots removed; ppRequiredLib points
    // at this data.
    std::vector<const char*> requiredLibs;
    std::vector<NameValueList_t> propNVL;
    std::vector<NegMechInfo_t> negMechs;
    std::vector<NewQopData_t> newQops;
    // Kept as a deque so that adding one global QOP's attribute list leaves earlier lists in
    // place, since MechInfo_t and NewQopData_t point into them.
    std::deque<std::vector<NameValueList_t>> globalQopNVLs;
    // Named QOPs by level index 0 to 3 (Default, Low, Medium, High), published as the pDefaultQOPs
    // to pHighQOPs arrays.
    std::vector<AlgQOPEx> levels[4];
    // Text of the legacy QOP's OID; pszQopOid points at its buffer.
    std::string qopOid;
    // Packed property records built by buildPropertyBuffer; MechPropBuffer points at this data.
    std::vector<uint8_t> propBuffer;
    // The words of the MechQop tokens; the QOP entries point into them.
    std::deque<std::vector<std::string>> qopWords;
};

struct ConfigStorage {
    // Assigned once to the number of Mechanisms children. pMechInfo is its data, so it must not be
    // resized while the table is in use.
    std::vector<MechInfo_t> mechs;
    // One MechStorage for each entry of mechs, at the same index.
    std::deque<MechStorage> perMech;
    // Entries of the six legal lists, in kLegalLists order.
    std::vector<NameValueList_t> legalLists[6];
};

// Created anew by each zbgss_INT_ReadConfig and released by zbgss_INT_GetConfig before re-reading
// or by zbgss_INT_LibTerminate. Everything pMechInfo and LegalInfo point at is freed with it.
std::unique_ptr<ConfigStorage> g_storage;
// A configuration file's bytes, when one was read: FileHeader and the table point into them.
std::vector<uint8_t> g_fileDocument;

// Paths of the library: absent unless an installation path or the host's callbacks give one.
std::optional<std::string> pszConfigFile;
std::optional<std::string> pszMechLibPath;
std::optional<std::string> pszIPFilterFile;

// Cleared, with its capacity released, each time zbgss_INT_GetLoadStatus runs.
std::string g_loadStatus;  // lines of the running configuration, each ended by "\n"

// Minor codes for problems in the document's structure. Depending on where a code is raised, it
// ends configuration, disables one mechanism, or is only logged.
constexpr OM_uint32 MINOR_BAD_ROOT = 0xe100009c;
constexpr OM_uint32 MINOR_NO_LEGAL_VALUES = 0xe100009d;
constexpr OM_uint32 MINOR_NO_MECHANISMS = 0xe10000a8;
constexpr OM_uint32 MINOR_MECHANISMS_CHILDREN = 0xe10000a9;
constexpr OM_uint32 MINOR_NO_MECH_PROPERTIES = 0xe10000af;
constexpr OM_uint32 MINOR_MECH_PROPERTIES_ATTRIBUTES = 0xe10000b0;
constexpr OM_uint32 MINOR_MECHQOP_CHILDREN = 0xe10000b1;
constexpr OM_uint32 MINOR_MECHQOP_NO_VALUE = 0xe10000b2;
constexpr OM_uint32 MINOR_MECHQOP_DATA = 0xe10000b3;
constexpr OM_uint32 MINOR_NO_GLOBAL_QOPS = 0xe10000b4;
constexpr OM_uint32 MINOR_GLOBAL_QOPS_CHILDREN = 0xe10000b5;
constexpr OM_uint32 MINOR_GLOBAL_QOP_NO_VALUE = 0xe10000b6;
constexpr OM_uint32 MINOR_GLOBAL_QOP_UNKNOWN = 0xe10000b7;
constexpr OM_uint32 MINOR_GLOBAL_QOP_ATTRIBUTES = 0xe10000b8;
constexpr OM_uint32 MINOR_USER_CONFIG_CLIENT_PATH = 0xe1000100;
// An operation table name such as "ABC_vector" (10 characters) is refused when it is longer than
// 63 characters.
constexpr int kMaxVectorName = 63;
// Longest library path zbgss_INT_BindMechanisms passes to dlopen. A longer path is logged and the
// mechanism stays unused.
constexpr size_t kMaxLibraryPath = 119;

// One legal list of LegalValues: element name, its LegalInfo list, the minors when the
// element or its attributes are missing.
struct LegalList {
    const char* element;
    // Member pointer into LegalInfo_t, so zbgss_INT_ReadConfig can fill every list in one loop.
    NameValueData_t LegalInfo_t::*list;
    OM_uint32 missing;
    OM_uint32 unreadable;
};
// Read in this order by zbgss_INT_ReadConfig, and the index also selects g_storage->legalLists[i].
// Any list that is missing or unreadable ends configuration.
constexpr LegalList kLegalLists[6] = {
    {"AlgorithmName", &LegalInfo_t::AlgNameTypeNVL, 0xe100009e, 0xe100009f},
    {"KeyLength", &LegalInfo_t::KeyLengthTypeNVL, 0xe10000a0, 0xe10000a1},
    {"KeyLengthP", &LegalInfo_t::KeyLengthPTypeNVL, 0xe10000e5, 0xe10000e6},
    {"Mode", &LegalInfo_t::ModeTypeNVL, 0xe10000a2, 0xe10000a3},
    {"Padding", &LegalInfo_t::PaddingTypeNVL, 0xe10000a4, 0xe10000a5},
    {"MechanismProperties", &LegalInfo_t::MechPropTypeNVL, 0xe10000a6, 0xe10000a7},
};

// A mechanism's required attributes and the minor that disables it when one is missing.
struct RequiredAttribute {
    const char* name;
    // Member pointer of the MechInfo_t string that receives the attribute's value.
    const char* MechInfo_t::*field;
    OM_uint32 missing;
};
// Checked in this order by MechanismReader::readAttributes. The first missing attribute disables
// the mechanism with its minor and leaves the later fields unset.
constexpr RequiredAttribute kRequiredAttributes[5] = {
    {"Name", &MechInfo_t::pszMechName, 0xe10000aa},
    {"LibraryName", &MechInfo_t::pszLibraryName, 0xe10000ab},
    {"Prefix", &MechInfo_t::pszMechPrefix, 0xe10000ac},
    {"InterfaceType", &MechInfo_t::pszInterfaceType, 0xe10000ad},
    {"ObjectId", &MechInfo_t::pszMechOidString, 0xe10000ae},
};

// The algorithm attributes of a global QOP, in the order they make up the QOP's OID text,
// with the legal list each maps through and the minor of a value outside it.
struct QopAttribute {
    const char* name;
    NameValueData_t LegalInfo_t::*list;
    uint32_t AlgQOP::*field;
    OM_uint32 illegal;
};
// The order matters because algorithmNumbers appends the numbers to the OID text in this sequence,
// cipher first and digest last.
constexpr QopAttribute kQopAttributes[5] = {
    {"ConfidentialityAlgorithm", &LegalInfo_t::AlgNameTypeNVL, &AlgQOP::iCipher, 0xe10000b9},
    {"KeyLength", &LegalInfo_t::KeyLengthTypeNVL, &AlgQOP::iKeySize, 0xe10000ba},
    {"Mode", &LegalInfo_t::ModeTypeNVL, &AlgQOP::iMode, 0xe10000bb},
    {"Padding", &LegalInfo_t::PaddingTypeNVL, &AlgQOP::iPadding, 0xe10000bc},
    {"IntegrityAlgorithm", &LegalInfo_t::AlgNameTypeNVL, &AlgQOP::iDigest, 0xe10000bd},
};
// Minors of the named-QOP attributes that only readNamedQops reads, outside kQopAttributes.
constexpr OM_uint32 MINOR_KEY_EXCHANGE_ILLEGAL = 0xe10000e7;
constexpr OM_uint32 MINOR_KEY_LENGTH_P_ILLEGAL = 0xe10000e8;

// Minor of a named QOP this side cannot perform, by level.
constexpr OM_uint32 kUnsupportedLevel[4] = {0xe10000dd, 0xe10000de, 0xe10000df, 0xe10000e0};
// Level names, matched ignoring case against a named MechQop's Value. The index is the level
// number and also indexes kUnsupportedLevel and MechStorage::levels.
constexpr const char* kLevelNames[4] = {"Default", "Low", "Medium", "High"};

// Outcome of one reading step: go on, skip the entry at hand, disable this mechanism, or end
// configuration.
enum class Outcome { Ok, Skip, Disable, Fatal };

// A default-constructed StepResult, as returned by {}, means Ok with complete status and the
// success minor.
struct StepResult {
    Outcome outcome = Outcome::Ok;
    OM_uint32 major = ZBGSS_S_COMPLETE;
    OM_uint32 minor = ZBGSS_MINOR_SUCCESS;
};

// Ends configuration without logging; its major and minor become the result of
// zbgss_INT_ReadConfig.
StepResult fatal(OM_uint32 minor, OM_uint32 major = ZBGSS_S_FAILURE) { return {Outcome::Fatal, major, minor}; }

// Logs the minor as a configuration warning. zbgss_INT_ReadConfig then goes on to the next
// mechanism and leaves this one disabled.
StepResult disable(OM_uint32 minor) {
    zbgss_INT_LogConfigIssue(minor);
    return {Outcome::Disable, ZBGSS_S_FAILURE, minor};
}

// Logs the minor and lets the caller drop the entry at hand and carry on.
void warn(OM_uint32 minor) { zbgss_INT_LogConfigIssue(minor); }

bool equalsIgnoringCase(const char* a, const char* b) {
    // False when either text is null, so a missing attribute never matches.
    return a != nullptr && b != nullptr && zbgss_INT_zb_strcmp(a, b) == 0;
}

bool isDigits(const char* text) {
    // A null or empty text is not a number.
    if (text == nullptr || *text == '\0') {
        return false;
    }
    for (const char* p = text; *p != '\0'; ++p) {
        if (*p < '0' || *p > '9') {
            return false;
        }
    }
    return true;
}

// Base-10 conversion. Every caller passes text already checked by isDigits, so it holds no sign
// and no stray characters.
uint32_t numberOf(const char* text) { return static_cast<uint32_t>(std::strtoul(text, nullptr, 10)); }

NameValueData_t listOf(int32_t element, std::vector<NameValueList_t>& entries) {
    // Builds the list from the element id, the entry count and the entry data (null when empty).
    // The entries vector must outlive the result and must not grow afterwards.
    return NameValueData_t{element, static_cast<int32_t>(entries.size()), entries.empty() ? nullptr : entries.data()};
}

// ---------------------------------------------------------------------------------------
// Property records.

void appendRecord(std::vector<uint8_t>& buffer, uint16_t id, uint32_t type, const char* text) {
    // Appends one record: a 16-bit id, a 16-bit record length and a 32-bit type, all in host byte
    // order. For a number it then holds a 32-bit value at offset 8; for a text, a 16-bit text
    // length just before ZBGSS_PROP_TEXT_OFFSET followed by the text bytes. The buffer grows
    // zero-filled, so any padding the record length allows stays zero. A boolean stores 1 only for
    // "yes" ignoring case, and an integer is parsed base 10.
    const size_t start = buffer.size();
    size_t length = ZBGSS_PROP_VALUE_RECORD_SIZE;
    if (type == ZBGSS_PROP_STRING) {
        length = zbgss_prop_text_record_length(std::strlen(text));
    }
    buffer.resize(start + length, 0);
    uint8_t* record = buffer.data() + start;
    const auto length16 = static_cast<uint16_t>(length);
    std::memcpy(record, &id, 2);
    std::memcpy(record + 2, &length16, 2);
    std::memcpy(record + 4, &type, 4);
    if (type == ZBGSS_PROP_STRING) {
        const auto textLength = static_cast<uint16_t>(std::strlen(text));
        std::memcpy(record + ZBGSS_PROP_TEXT_OFFSET - 2, &textLength, 2);
        std::memcpy(record + ZBGSS_PROP_TEXT_OFFSET, text, textLength);
    } else {
        int32_t value = 0;
        if (type == ZBGSS_PROP_BOOLEAN) {
            value = equalsIgnoringCase(text, "yes") ? 1 : 0;
        } else {
            value = static_cast<int32_t>(std::strtoll(text, nullptr, 10));
        }
        std::memcpy(record + 8, &value, 4);
    }
}

// One record per attribute whose name is a legal property, in attribute order. Values
// "yes"/"no" become booleans, [+-]digits{1,10} integers, anything else texts.
void buildPropertyBuffer(MechStorage& storage) {
    // Property names become record ids through LegalInfo.MechPropTypeNVL, so the legal lists must
    // be read before any mechanism. A name missing from that list, or mapped to a non-numeric id,
    // is skipped.
    std::vector<uint8_t>& buffer = storage.propBuffer;
    for (const NameValueList_t& attribute : storage.propNVL) {
        const char* number = zbgss_INT_GetValueString(&LegalInfo.MechPropTypeNVL, attribute.pszName);
        if (number == nullptr || zbgss_INT_TestNumeric(number) == 0) {
            continue;
        }
        // An id outside 0 to 65535, such as 70000, cannot fit the 16-bit id field and is left out.
        const long long id = std::strtoll(number, nullptr, 10);
        // A record's length is 16 bits; a text that cannot fit one is left out.
        if (id < 0 || id > UINT16_MAX ||
            zbgss_prop_text_record_length(std::strlen(attribute.pszValue)) > UINT16_MAX) {
            continue;
        }
        uint32_t type = ZBGSS_PROP_STRING;
        // "yes" and "no" are tested before numbers, so they always become booleans.
        if (equalsIgnoringCase(attribute.pszValue, "yes") || equalsIgnoringCase(attribute.pszValue, "no")) {
            type = ZBGSS_PROP_BOOLEAN;
        } else if (zbgss_INT_TestNumeric(attribute.pszValue) != 0) {
            type = ZBGSS_PROP_INTEGER;
        }
        appendRecord(buffer, static_cast<uint16_t>(id), type, attribute.pszValue);
    }
}

// ---------------------------------------------------------------------------------------
// Global QOPs.

// The GlobalQOP child whose Value equals `name` ignoring case; -1 when there is none.
StepResult findGlobalQop(const std::vector<ElementList_t>& globalQops, const char* name, int32_t* found) {
    *found = -1;
    // A child without a Value is logged and passed over rather than ending the search. The first
    // match wins, so of two children with the same Value only the earlier one is ever used. When
    // nothing matches, configuration ends.
    for (const ElementList_t& candidate : globalQops) {
        const char* value = nullptr;
        if (TcfgGetAttribute(candidate.ElementId, "Value", &value) != 0 || value == nullptr) {
            warn(MINOR_GLOBAL_QOP_NO_VALUE);
            continue;
        }
        if (equalsIgnoringCase(value, name)) {
            *found = candidate.ElementId;
            return {};
        }
    }
    return fatal(MINOR_GLOBAL_QOP_UNKNOWN);
}

// Lists the children of the root's GlobalQOPs element. A missing element or unreadable children
// disable the mechanism when disableOnFailure is set and end configuration otherwise. An
// enumeration result of 1 means out of memory and always ends configuration.
StepResult globalQopChildren(std::vector<ElementList_t>& globalQops, bool disableOnFailure) {
    int32_t root = -1;
    int32_t element = -1;
    if (TcfgGetRootElement(&root) != 0 || TcfgGetChildElement(root, "GlobalQOPs", &element) != 0 || element < 0) {
        return disableOnFailure ? disable(MINOR_NO_GLOBAL_QOPS) : fatal(MINOR_NO_GLOBAL_QOPS);
    }
    if (const int result = TcfgEnumElements(element, globalQops); result != 0) {
        if (result == 1) {
            return fatal(ZBGSS_MINOR_NO_MEMORY);
        }
        return disableOnFailure ? disable(MINOR_GLOBAL_QOPS_CHILDREN) : fatal(MINOR_GLOBAL_QOPS_CHILDREN);
    }
    return {};
}

// Maps one algorithm attribute of a global QOP through its legal list.
StepResult mapQopValue(const NameValueData_t& qopNVL, const char* attribute, const NameValueData_t& legal,
                       OM_uint32 illegal, const char** number) {
    // The attribute's value in qopNVL is translated through the legal list. The result must be
    // non-empty digits, or the attribute's minor ends configuration.
    if (zbgss_INT_IndirectLookupNVL(attribute, number, &qopNVL, &legal) != 0 || !isDigits(*number)) {
        return fatal(illegal);
    }
    return {};
}

// Whether this side's algorithm layer can perform a named QOP: tested against this side's
// own cipher-suite parcel.
OM_uint32 qopSupportedHere(OM_uint32* minor, const AlgQOPEx& qop, int* supported) {
    // The cipher-suite list is fetched on every call and freed after the test. When fetching
    // fails, its major is returned and supported is left untouched.
    gssp_cipher_suites suites{};
    OM_uint32 major = gssp_get_cipher_suites(minor, &suites);
    if (ZBGSS_ERROR(major)) {
        return major;
    }
    major = gssp_test_algqop_supported(minor, &qop, &suites, supported);
    zbgss_free(suites.ciphersuites);
    return major;
}

// ---------------------------------------------------------------------------------------
// Reading one mechanism.

class MechanismReader {
public:
    // info and storage must be the entries of g_storage at the same index, because every pointer
    // read() stores in info refers into storage.
    MechanismReader(int index, int32_t element, MechInfo_t& info, MechStorage& storage)
        : m_index(index), m_element(element), m_info(info), m_storage(storage) {}

    // Steps run in a fixed order, each only after the previous one returned Ok, and a mechanism
    // that fails any step keeps fEnabled and fUseMech cleared. MechElementId is set first because
    // readRequiredLibraries finds the element through pMechInfo[m_index]. Only Fatal stops the
    // whole configuration; Disable lets the next mechanism be read.
    StepResult read() {
        m_info.MechElementId = m_element;
        m_info.fEnabled = 0;
        m_info.fUseMech = 0;
        StepResult step = readAttributes();
        if (step.outcome != Outcome::Ok) {
            return step;
        }
        step = readRequiredLibraries();
        if (step.outcome == Outcome::Ok) step = readProperties();
        if (step.outcome == Outcome::Ok) step = readNegotiatedMechanisms();
        if (step.outcome == Outcome::Ok) step = readMechQops();
        if (step.outcome == Outcome::Ok) step = readLegacyQop();
        if (step.outcome == Outcome::Ok) step = readNamedQops();
        if (step.outcome == Outcome::Ok) step = readObjectId();
        if (step.outcome != Outcome::Ok) {
            m_info.fEnabled = 0;
            m_info.fUseMech = 0;
            return step;
        }
        // Only a mechanism that passed every step can become enabled.
        finish();
        return {};
    }

private:
    StepResult readAttributes() {
        // The stored values are the pointers TcfgGetAttribute returns.
        for (const RequiredAttribute& required : kRequiredAttributes) {
            const char* value = nullptr;
            if (TcfgGetAttribute(m_element, required.name, &value) != 0 || value == nullptr) {
                return disable(required.missing);
            }
            m_info.*required.field = value;
        }
        // Directory is optional. When given, zbgss_INT_BindMechanisms prefixes it directly to the
        // library file name with no separator added.
        const char* directory = nullptr;
        if (TcfgGetAttribute(m_element, "Directory", &directory) == 0 && directory != nullptr) {
            m_info.pszDirectoryName = directory;
            m_info.fUseDirectoryName = 1;
        }
        return {};
    }

    StepResult readRequiredLibraries() {
        int count = 0;
        OM_uint32 minor = 0;
        // A RequiredLibrary child without a Path is logged with the disabled-required-library
        // minor, but the step goes on.
        const OM_uint32 major = zbgss_INT_GetMechElementAttributes(
            &minor, m_index, "RequiredLibrary", "Path", ZBGSS_MINOR_MECH_DISABLED_REQUIRED_LIBRARY, &count,
            m_storage.requiredLibs);
        if (ZBGSS_ERROR(major)) {
            return fatal(minor, major);
        }
        // zbgss_INT_GetMechElementAttributes sizes the list by the matching children and leaves a
        // null slot at the end for each one without a Path. Dropping those slots makes the count
        // cover only real paths; for example, three RequiredLibrary children with one lacking Path
        // give two paths.
        while (!m_storage.requiredLibs.empty() && m_storage.requiredLibs.back() == nullptr) {
            m_storage.requiredLibs.pop_back();
        }
        m_info.RequiredLibCount = static_cast<uint32_t>(m_storage.requiredLibs.size());
        m_info.ppRequiredLib = m_storage.requiredLibs.empty() ? nullptr : m_storage.requiredLibs.data();
        return {};
    }

    StepResult readProperties() {
        int32_t element = -1;
        // A mechanism without MechanismProperties cannot be enabled, since MechanismEnabled is
        // read from that list.
        if (TcfgGetChildElement(m_element, "MechanismProperties", &element) != 0 || element < 0) {
            return disable(MINOR_NO_MECH_PROPERTIES);
        }
        if (const int result = TcfgEnumAttributes(element, m_storage.propNVL); result != 0) {
            return fatal(result == 1 ? ZBGSS_MINOR_NO_MEMORY : MINOR_MECH_PROPERTIES_ATTRIBUTES);
        }
        // finish later reads MechanismEnabled and DefaultMechanism from this list.
        m_info.MechPropNVL = listOf(element, m_storage.propNVL);
        buildPropertyBuffer(m_storage);
        m_info.MechPropBuffer.length = m_storage.propBuffer.size();
        m_info.MechPropBuffer.value = m_storage.propBuffer.empty() ? nullptr : m_storage.propBuffer.data();
        return {};
    }

    // Each child's ObjectId and Enable are read together, so that a child missing one of
    // them cannot pair its neighbour's values.
    StepResult readNegotiatedMechanisms() {
        // Children other than NegotiatedMechanism are ignored. A missing Enable counts as enabled,
        // and a missing ObjectId drops the child; both cases are logged first.
        std::vector<ElementList_t> children;
        if (const int result = TcfgEnumElements(m_element, children); result != 0) {
            return fatal(result == 1 ? ZBGSS_MINOR_NO_MEMORY : MINOR_MECHANISMS_CHILDREN);
        }
        for (const ElementList_t& child : children) {
            if (!equalsIgnoringCase(child.pszElementName, "NegotiatedMechanism")) {
                continue;
            }
            const char* oid = nullptr;
            const char* enable = nullptr;
            TcfgGetAttribute(child.ElementId, "ObjectId", &oid);
            TcfgGetAttribute(child.ElementId, "Enable", &enable);
            if (oid == nullptr || enable == nullptr) {
                warn(ZBGSS_MINOR_NEGOTIATED_MECH_NOT_FOUND);
            }
            if (oid == nullptr) {
                continue;
            }
            m_storage.negMechs.push_back({enable == nullptr || equalsIgnoringCase(enable, "yes"), oid});
        }
        m_info.NegotiatedMechCount = static_cast<uint32_t>(m_storage.negMechs.size());
        m_info.pNegMechInfo = m_storage.negMechs.empty() ? nullptr : m_storage.negMechs.data();
        return {};
    }

    // A MechQop whose Value is all digits supplies the legacy QOP. Only the first such element is
    // kept, and its first word names the global QOP. Any other Value gives one named-QOP entry per
    // word, each with that Value as its level name. Elements lacking a Value or a single data
    // token are logged and skipped, and only out of memory ends configuration.
    StepResult readMechQops() {
        std::vector<int32_t> qops;
        if (const int result = TcfgGetChildElements(m_element, "MechQop", qops); result != 0) {
            if (result == 1) {
                return fatal(ZBGSS_MINOR_NO_MEMORY);
            }
            // Children that cannot be listed cost only the QOPs, not the mechanism.
            warn(MINOR_MECHQOP_CHILDREN);
            return {};
        }
        for (int32_t qop : qops) {
            const char* value = nullptr;
            if (TcfgGetAttribute(qop, "Value", &value) != 0 || value == nullptr) {
                warn(MINOR_MECHQOP_NO_VALUE);
                continue;
            }
            std::vector<TokenList_t> tokens;
            if (TcfgGetData(qop, tokens) != 0 || tokens.size() != 1) {
                warn(MINOR_MECHQOP_DATA);
                continue;
            }
            // The words stay in m_storage.qopWords, and the entries below keep c_str() pointers
            // into them. Growing the deque at its end leaves earlier word lists in place, so those
            // pointers stay valid.
            m_storage.qopWords.emplace_back();
            if (TcfgGetDataEx(qop, m_storage.qopWords.back()) != 0) {
                warn(MINOR_MECHQOP_DATA);
                continue;
            }
            for (const std::string& word : m_storage.qopWords.back()) {
                if (isDigits(value)) {
                    if (m_info.LegacyQopCount == 0) {
                        m_info.LegacyQopCount = 1;
                        m_info.MechQopElementId = qop;
                        m_info.pszMechQopValue = value;
                        m_info.MechQopValue = static_cast<int32_t>(numberOf(value));
                        m_info.pszGlobalQop = word.c_str();
                    }
                } else {
                    m_storage.newQops.push_back({qop, value, word.c_str(), {}});
                }
            }
        }
        m_info.NewQopDataCount = static_cast<int32_t>(m_storage.newQops.size());
        m_info.pNewQopData = m_storage.newQops.empty() ? nullptr : m_storage.newQops.data();
        return {};
    }

    // The global QOP's attributes, kept for the mechanism. Unreadable ones disable the
    // mechanism (legacy QOP) or skip the entry (named QOP).
    StepResult qopAttributes(int32_t globalQop, NameValueData_t& nvl, bool disableOnFailure) {
        // Each call adds a new list, even when reading fails, so earlier lists the mechanism
        // points into stay where they are. Out of memory always ends configuration, and an empty
        // attribute list counts as unreadable.
        m_storage.globalQopNVLs.emplace_back();
        std::vector<NameValueList_t>& attributes = m_storage.globalQopNVLs.back();
        const int result = TcfgEnumAttributes(globalQop, attributes);
        if (result == 1) {
            return fatal(ZBGSS_MINOR_NO_MEMORY);
        }
        if (result != 0 || attributes.empty()) {
            if (disableOnFailure) {
                return disable(MINOR_GLOBAL_QOP_ATTRIBUTES);
            }
            warn(MINOR_GLOBAL_QOP_ATTRIBUTES);
            return {Outcome::Skip, ZBGSS_S_COMPLETE, MINOR_GLOBAL_QOP_ATTRIBUTES};
        }
        nvl = listOf(globalQop, attributes);
        return {};
    }

    // The five algorithm numbers of a global QOP; `oidText` receives them each followed by ".".
    StepResult algorithmNumbers(const NameValueData_t& nvl, AlgQOP& qop, std::string* oidText) {
        // Stops at the first attribute that does not map to digits and leaves the later fields of
        // qop unset.
        for (const QopAttribute& attribute : kQopAttributes) {
            const char* number = nullptr;
            const StepResult step =
                mapQopValue(nvl, attribute.name, LegalInfo.*attribute.list, attribute.illegal, &number);
            if (step.outcome != Outcome::Ok) {
                return step;
            }
            qop.*attribute.field = numberOf(number);
            if (oidText != nullptr) {
                oidText->append(number).append(".");
            }
        }
        return {};
    }

    // Runs only when readMechQops found a numeric MechQop. It reads the global QOP named by that
    // element's first word and turns its five algorithm numbers into the QOP's OID and OID set.
    StepResult readLegacyQop() {
        if (m_info.LegacyQopCount == 0) {
            return {};
        }
        std::vector<ElementList_t> globalQops;
        StepResult step = globalQopChildren(globalQops, true);
        int32_t globalQop = -1;
        if (step.outcome == Outcome::Ok) step = findGlobalQop(globalQops, m_info.pszGlobalQop, &globalQop);
        if (step.outcome == Outcome::Ok) step = qopAttributes(globalQop, m_info.GlobalQopNVL, true);
        if (step.outcome != Outcome::Ok) {
            return step;
        }
        m_info.QopInfo.MechQop = m_info.MechQopValue;
        AlgQOP& qop = m_info.QopInfo.AlgQop;
        qop.iVersion = 1;
        qop.iReserved = 0;
        qop.iCustom = 0;
        // The OID text is "0.0.", then the five numbers, then the MechQop value. For example,
        // cipher 3, key length 128, mode 2, padding 1, digest 5 and Value "7" give
        // "0.0.3.128.2.1.5.7".
        m_storage.qopOid = "0.0.";
        step = algorithmNumbers(m_info.GlobalQopNVL, qop, &m_storage.qopOid);
        if (step.outcome != Outcome::Ok) {
            return step;
        }
        m_storage.qopOid.append(m_info.pszMechQopValue);
        m_info.pszQopOid = m_storage.qopOid.c_str();

        OM_uint32 minor = 0;
        size_t length = 0;
        unsigned char* bytes = nullptr;
        // The DER bytes are freed right after the add step, whether or not it succeeded. The set
        // itself is released by zbgss_INT_LibTerminate.
        OM_uint32 major = gssp_oidstr_to_oidder(&minor, 0, 0, m_info.pszQopOid, &length, &bytes);
        if (ZBGSS_ERROR(major)) {
            return fatal(minor, major);
        }
        zbgss_OID_desc oid{static_cast<OM_uint32>(length), bytes};
        major = gssp_create_empty_oid_set(&minor, &m_info.pQopOidSet);
        if (!ZBGSS_ERROR(major)) {
            major = gssp_add_oid_set_member(&minor, &oid, &m_info.pQopOidSet);
        }
        zbgss_free(bytes);
        if (ZBGSS_ERROR(major)) {
            return fatal(minor, major);
        }
        return {};
    }

    // Each named entry must name an existing global QOP and carry one of the four level names;
    // either failure ends configuration. An entry whose global QOP has unreadable attributes is
    // skipped with a warning. Every other entry needs the five algorithm numbers plus key exchange
    // and KeyLengthP, and must pass qopSupportedHere, or configuration ends.
    StepResult readNamedQops() {
        if (m_info.NewQopDataCount == 0) {
            return {};
        }
        std::vector<ElementList_t> globalQops;
        StepResult step = globalQopChildren(globalQops, true);
        if (step.outcome != Outcome::Ok) {
            return step;
        }
        // Each level gets room for every entry, since any number of entries may share one level.
        for (std::vector<AlgQOPEx>& level : m_storage.levels) {
            level.reserve(static_cast<size_t>(m_info.NewQopDataCount));
        }
        for (NewQopData_t& entry : m_storage.newQops) {
            int32_t globalQop = -1;
            step = findGlobalQop(globalQops, entry.pszGlobalQop, &globalQop);
            if (step.outcome != Outcome::Ok) {
                return step;
            }
            int level = -1;
            for (int i = 0; i < 4; ++i) {
                if (equalsIgnoringCase(entry.pszMechQopValue, kLevelNames[i])) {
                    level = i;
                }
            }
            if (level < 0) {
                return fatal(MINOR_GLOBAL_QOP_UNKNOWN);
            }
            step = qopAttributes(globalQop, entry.GlobalQopNVL, false);
            if (step.outcome == Outcome::Skip) {
                continue;
            }
            if (step.outcome != Outcome::Ok) {
                return step;
            }
            AlgQOPEx qop{};
            qop.iMechQOP = static_cast<uint32_t>(level);
            qop.legacyQOP.iVersion = 1;
            step = algorithmNumbers(entry.GlobalQopNVL, qop.legacyQOP, nullptr);
            const char* number = nullptr;
            if (step.outcome == Outcome::Ok) {
                step = mapQopValue(entry.GlobalQopNVL, "KeyExchangeAlgorithm", LegalInfo.AlgNameTypeNVL,
                                   MINOR_KEY_EXCHANGE_ILLEGAL, &number);
            }
            if (step.outcome != Outcome::Ok) {
                return step;
            }
            qop.iKeyExchAlg = numberOf(number);
            step = mapQopValue(entry.GlobalQopNVL, "KeyLengthP", LegalInfo.KeyLengthPTypeNVL,
                               MINOR_KEY_LENGTH_P_ILLEGAL, &number);
            if (step.outcome != Outcome::Ok) {
                return step;
            }
            qop.iPKeySize = numberOf(number);

            OM_uint32 minor = 0;
            int supported = 0;
            const OM_uint32 major = qopSupportedHere(&minor, qop, &supported);
            if (ZBGSS_ERROR(major)) {
                return fatal(minor, major);
            }
            if (supported == 0) {
                return fatal(kUnsupportedLevel[level]);
            }
            m_storage.levels[level].push_back(qop);
        }
        // Published only after all entries are sorted, so the arrays point at the final vector
        // data. An empty level gives a null array and a count of 0.
        AlgQOPEx** arrays[4] = {&m_info.pDefaultQOPs, &m_info.pLowQOPs, &m_info.pMediumQOPs, &m_info.pHighQOPs};
        int32_t* counts[4] = {&m_info.DefaultQopCount, &m_info.LowQopCount, &m_info.MediumQopCount,
                              &m_info.HighQopCount};
        for (int i = 0; i < 4; ++i) {
            *arrays[i] = m_storage.levels[i].empty() ? nullptr : m_storage.levels[i].data();
            *counts[i] = static_cast<int32_t>(m_storage.levels[i].size());
        }
        return {};
    }

    // The DER bytes become MechOid and are freed by zbgss_INT_LibTerminate. A conversion failure
    // ends configuration.
    StepResult readObjectId() {
        OM_uint32 minor = 0;
        size_t length = 0;
        unsigned char* bytes = nullptr;
        const OM_uint32 major = gssp_oidstr_to_oidder(&minor, 0, 0, m_info.pszMechOidString, &length, &bytes);
        if (ZBGSS_ERROR(major)) {
            return fatal(minor, major);
        }
        m_info.MechOid = {static_cast<OM_uint32>(length), bytes};
        return {};
    }

    void finish() {
        // Enabled and default only on "yes" ignoring case; an absent property means no. The
        // operation table is cleared here and filled later by zbgss_INT_BindMechanisms.
        const char* enabled = zbgss_INT_GetValueString(&m_info.MechPropNVL, "MechanismEnabled");
        const char* isDefault = zbgss_INT_GetValueString(&m_info.MechPropNVL, "DefaultMechanism");
        m_info.fEnabled = equalsIgnoringCase(enabled, "yes") ? 1 : 0;
        m_info.fUseMech = m_info.fEnabled;
        m_info.fDefaultMech = equalsIgnoringCase(isDefault, "yes") ? 1 : 0;
        m_info.MechFtnTable = {};
        m_info.fRepackageBuffer = 0;
        m_info.fRepackageOidSet = 0;
        // Names are compared ignoring case, and a later mechanism with the same name overwrites
        // the index.
        if (equalsIgnoringCase(m_info.pszMechName, "ZB1")) {
            Mech_ZB1 = m_index;
        } else if (equalsIgnoringCase(m_info.pszMechName, "NTLMC")) {
            Mech_NTLMC = m_index;
        } else if (equalsIgnoringCase(m_info.pszMechName, "KRB5C")) {
            Mech_KRB5C = m_index;
        }
    }

    int m_index;
    int32_t m_element;
    MechInfo_t& m_info;
    MechStorage& m_storage;
};

// ---------------------------------------------------------------------------------------
// The linked-in operation tables.

constexpr size_t kVectorSlots = 10;
// Ends at the entry named "NULL", where every search stops; the entries after it are free slots
// for zbgss_INT_RegisterLinkedVector. A table whose weak symbol is absent holds a null pointer.
zbgss_vector_entry_t g_vectorTable[kVectorSlots + 1] = {
    {"ZB2_vector", &ZB2_vector},
    {"ldapv3_vector", &ldapv3_vector},
    {"gssp2gss_vector", &gssp2gss_vector},
    {"ZBNEGO_vector", &ZBNEGO_vector},
    {"JWT_vector", &JWT_vector},
    {"NULL", nullptr},
};
// Owns the names of registered entries. A deque keeps each string in place as more are added, so
// the table's name pointers stay valid.
std::deque<std::string> g_registeredNames;

// Case-sensitive search up to the sentinel. A matching entry with a null table gives null, so the
// caller falls back to the program's own symbols.
const zbgss_ftn_table_struct* linkedVector(const std::string& name) {
    for (const zbgss_vector_entry_t* entry = g_vectorTable; std::strcmp(entry->pszName, "NULL") != 0; ++entry) {
        if (name == entry->pszName) {
            return entry->pTable;
        }
    }
    return nullptr;
}

std::string loaderError() {
    // dlerror reports the most recent loader error and clears it, so it must be read right after
    // the failing call.
    const char* text = dlerror();
    return text != nullptr ? text : "unknown dynamic loader error";
}

// ---------------------------------------------------------------------------------------
// Buffers handed to the configuring caller.

bool appendToBuffer(zbgss_buffer_desc* buffer, const void* bytes, size_t length) {
    // Grows the buffer by allocating a block of the old length plus the new length plus one byte,
    // copying both parts, and freeing the old value with zbgss_free, so the value must come from
    // zbgss_alloc. A null buffer or zero length does nothing and reports success. False means the
    // allocation failed and the buffer is unchanged.
    if (buffer == nullptr || length == 0) {
        return true;
    }
    auto* grown = static_cast<char*>(zbgss_alloc(buffer->length + length + 1));
    if (grown == nullptr) {
        return false;
    }
    if (buffer->length != 0 && buffer->value != nullptr) {
        std::memcpy(grown, buffer->value, buffer->length);
    }
    std::memcpy(grown + buffer->length, bytes, length);
    zbgss_free(buffer->value);
    buffer->value = grown;
    buffer->length += length;
    return true;
}

// ---------------------------------------------------------------------------------------
// Installation paths.

bool exists(const std::string& path) {
    struct stat status{};
    // Any successful stat counts, whatever the entry type.
    return ::stat(path.c_str(), &status) == 0;
}

void setPaths(const std::string& installation) {
    // Paths for the path mode, built from the installation text taken straight from the caller's
    // buffer.
    pszMechLibPath = installation + "/lib64/";
    pszConfigFile = installation + "/etc/zbgssconfig.bin";
    pszIPFilterFile = installation + "/etc/ipfilter.bin";
}

// Host callbacks (looked up in the process's global symbol scope).
using GetClientPathFn = int (*)(void** error, char** path);
using GetErrorDescriptionFn = const char* (*)(void* error);
using FreeErrorFn = void (*)(void* error);
using FreeStringFn = void (*)(char* text);

struct HostCallbacks {
    GetErrorDescriptionFn getErrorDescription = nullptr;
    GetClientPathFn getClientPath = nullptr;
    FreeErrorFn freeError = nullptr;
    FreeStringFn freeString = nullptr;
};

HostCallbacks lookUpCallbacks() {
    // All four callbacks are looked up in the program's global scope, and any of them may come
    // back null. The handle from dlopen(nullptr) refers to the program itself, so closing it
    // leaves the resolved functions usable.
    HostCallbacks callbacks;
    void* self = dlopen(nullptr, RTLD_LAZY);
    if (self == nullptr) {
        return callbacks;
    }
    callbacks.getErrorDescription =
        reinterpret_cast<GetErrorDescriptionFn>(dlsym(self, "zembsso_ZbClient_getErrorDescription"));
    callbacks.getClientPath = reinterpret_cast<GetClientPathFn>(dlsym(self, "zembsso_ZbClient_getClientPath"));
    callbacks.freeError = reinterpret_cast<FreeErrorFn>(dlsym(self, "zembsso_ZbClient_freeError"));
    callbacks.freeString = reinterpret_cast<FreeStringFn>(dlsym(self, "zembsso_ZbClient_freeString"));
    dlclose(self);
    return callbacks;
}

// The host's client path through its callback, or the failure (with its load-status line).
std::optional<std::string> hostClientPath(const HostCallbacks& callbacks, const char* caller, OM_uint32* minor) {
    // Needs all four callbacks, which zbgss_INT_IsUSelDirPresented checks. On failure the
    // load-status line is "caller: description" from the host's error, the error is freed, and
    // minor gets MINOR_USER_CONFIG_CLIENT_PATH. On success the host's string is copied and freed
    // at once.
    void* error = nullptr;
    char* path = nullptr;
    if (callbacks.getClientPath(&error, &path) != 0 || path == nullptr) {
        const char* text = error != nullptr ? callbacks.getErrorDescription(error) : nullptr;
        zbgss_INT_AddLoadStrings(caller, text != nullptr ? text : "no client path");
        if (error != nullptr) {
            callbacks.freeError(error);
        }
        *minor = MINOR_USER_CONFIG_CLIENT_PATH;
        return std::nullopt;
    }
    std::string result = path;
    callbacks.freeString(path);
    return result;
}

// Paths in the client and server modes, only when the host exports its callbacks.
OM_uint32 derivePathsFromHost(OM_uint32* minor, int mode) {
    // Without the host's callbacks the paths stay absent. The embedded configuration is then used,
    // and mechanisms bind only to linked tables, the program's own symbols, or a Directory
    // attribute.
    if (zbgss_INT_IsUSelDirPresented() == 0) {
        return ZBGSS_S_COMPLETE;
    }
    if (mode == ZBGSS_CONFIGURE_SERVER) {
        // The server mode uses a fixed installation directory and lib rather than lib64.
        const std::string base = "/opt/zembrica/zbgss";
        pszMechLibPath = base + "/lib/";
        pszConfigFile = base + "/etc/zbgssconfig.bin";
        pszIPFilterFile = base + "/etc/ipfilter.bin";
        return ZBGSS_S_COMPLETE;
    }
    const HostCallbacks callbacks = lookUpCallbacks();
    OM_uint32 failure = 0;
    const auto clientPath = hostClientPath(callbacks, "GetUserInstallDir()", &failure);
    if (!clientPath) {
        zbgss_set_minor(minor, failure);
        return ZBGSS_S_FAILURE;
    }
    // A fixed subdirectory of the client path must exist, or configuration fails with not found.
    const std::string directory = *clientPath + "/" + "16.20";
    if (!exists(directory)) {
        zbgss_set_minor(minor, ZBGSS_LOADER_MINOR_NOT_FOUND);
        return ZBGSS_S_FAILURE;
    }
    pszMechLibPath = directory + "/lib64/";
    pszConfigFile = directory + "/etc/zbgssconfig.bin";

    // Settings a customer changed after the configuration file was written must be merged
    // into it first.
    const auto sitePath = hostClientPath(callbacks, "GetUserClientPath()", &failure);
    if (!sitePath) {
        zbgss_set_minor(minor, failure);
        return ZBGSS_S_FAILURE;
    }
    struct stat site{};
    struct stat config{};
    // Fails when the site file exists and the configuration file is missing or older than it. A
    // missing site file needs no check.
    if (::stat((*sitePath + "/etc/site/ZbgssUserConfigFile.xml").c_str(), &site) == 0 &&
        (::stat(pszConfigFile->c_str(), &config) != 0 || config.st_mtime < site.st_mtime)) {
        zbgss_set_minor(minor, ZBGSS_MINOR_USER_CONFIG_CHANGED);
        return ZBGSS_S_FAILURE;
    }
    // The IP filter path is set only once every check has passed.
    pszIPFilterFile = directory + "/etc/ipfilter.bin";
    return ZBGSS_S_COMPLETE;
}

// Reads the configuration file named by pszConfigFile; false (with a load-status line unless
// the file does not exist) when it cannot be read.
bool readConfigFile(std::vector<uint8_t>& bytes) {
    // pszConfigFile must hold a value. A missing file is silent so the embedded configuration can
    // take over. Other stat, open or read errors log the path followed by text such as "open error
    // N - description".
    const char* path = pszConfigFile->c_str();
    char text[128];
    struct stat status{};
    if (::stat(path, &status) != 0) {
        if (errno != ENOENT) {
            const int error = errno;
            std::snprintf(text, sizeof text, "stat error %d - %s", error, std::strerror(error));
            zbgss_INT_LogConfigFilenameIssue(path, text);
        }
        return false;
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        const int error = errno;
        std::snprintf(text, sizeof text, "open error %d - %s", error, std::strerror(error));
        zbgss_INT_LogConfigFilenameIssue(path, text);
        return false;
    }
    // Reads exactly the size stat reported. A short read counts as a failure and leaves bytes
    // empty.
    bytes.resize(static_cast<size_t>(status.st_size));
    if (!in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()))) {
        const int error = errno;
        std::snprintf(text, sizeof text, "read error %d - %s", error, std::strerror(error));
        zbgss_INT_LogConfigFilenameIssue(path, text);
        bytes.clear();
        return false;
    }
    zbgss_INT_AddLoadStatus(nullptr, (std::string(path) + " used.").c_str());
    return true;
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Load status.

void zbgss_INT_AddLoadStrings(const char* path, const char* message) {
    // Each line is "path: message", or just the message when path is null, ended by a newline. A
    // null message gives an empty text.
    try {
        if (path != nullptr) {
            g_loadStatus.append(path).append(": ");
        }
        g_loadStatus.append(message != nullptr ? message : "").append("\n");
    } catch (const std::bad_alloc&) {
        // A line that cannot be kept is dropped.
    }
}

// The path argument is ignored.
void zbgss_INT_AddLoadStatus(const char* /*path*/, const char* message) { zbgss_INT_AddLoadStrings(nullptr, message); }

void zbgss_INT_LogConfigIssue(OM_uint32 status) {
    zbgss_INT_AddLoadStrings(nullptr, (std::string("ConfigureWarning: ") + zbgsserrtostr(status)).c_str());
}

void zbgss_INT_LogConfigFilenameIssue(const char* file_name, const char* message) {
    // The file name and the message are joined with no separator.
    zbgss_INT_AddLoadStrings(nullptr, (std::string(file_name != nullptr ? file_name : "") + message).c_str());
}

void zbgss_INT_GetLoadStatus(zbgss_buffer_desc* buffer) {
    // Hands over all the lines and empties the status even when buffer is null. If the allocation
    // fails, the lines are lost.
    if (buffer != nullptr && !g_loadStatus.empty()) {
        appendToBuffer(buffer, g_loadStatus.data(), g_loadStatus.size());
    }
    std::string().swap(g_loadStatus);
}

// ---------------------------------------------------------------------------------------
// Reading the document.

OM_uint32 zbgss_INT_GetMechElementAttributes(OM_uint32* minor, int mech, const char* element, const char* attribute,
                                             OM_uint32 warning, int* count, std::vector<const char*>& values) {
    // Counts the mechanism's children named element, ignoring case, sizes values to that count,
    // and fills the slots from the front with each child's attribute. A child lacking the
    // attribute is logged with warning and leaves a null slot at the end. count reports every
    // matching child, including those without the attribute. Only an enumeration result of 1 is
    // treated as a failure.
    values.clear();
    if (mech < 0 || mech >= MechCount || pMechInfo == nullptr || element == nullptr || attribute == nullptr ||
        count == nullptr) {
        zbgss_set_minor(minor, ZBGSS_MINOR_BAD_ARGUMENT);
        return ZBGSS_S_FAILURE;
    }
    *count = 0;
    std::vector<ElementList_t> children;
    if (TcfgEnumElements(pMechInfo[mech].MechElementId, children) == 1) {
        zbgss_set_minor(minor, ZBGSS_MINOR_NO_MEMORY);
        return ZBGSS_S_FAILURE;
    }
    for (const ElementList_t& child : children) {
        if (equalsIgnoringCase(child.pszElementName, element)) {
            ++*count;
        }
    }
    values.assign(static_cast<size_t>(*count), nullptr);
    size_t filled = 0;
    for (const ElementList_t& child : children) {
        if (!equalsIgnoringCase(child.pszElementName, element)) {
            continue;
        }
        const char* value = nullptr;
        if (TcfgGetAttribute(child.ElementId, attribute, &value) != 0 || value == nullptr) {
            warn(warning);
            continue;
        }
        values[filled++] = value;
    }
    zbgss_set_minor(minor, ZBGSS_MINOR_SUCCESS);
    return ZBGSS_S_COMPLETE;
}

OM_uint32 zbgss_INT_ReadConfig(OM_uint32* minor) {
    // Resets the mechanism table and the legal lists before reading, so a failure part-way leaves
    // only what was read so far, all held in g_storage. The legal lists must be read before any
    // mechanism because property ids and QOP numbers are mapped through them.
    try {
        g_storage = std::make_unique<ConfigStorage>();
        pMechInfo = nullptr;
        MechCount = 0;
        DefaultMech = -1;
        Mech_ZB1 = Mech_NTLMC = Mech_KRB5C = -1;
        LegalInfo = {};

        int32_t root = -1;
        if (TcfgGetRootElement(&root) != 0) {
            zbgss_set_minor(minor, MINOR_BAD_ROOT);
            return ZBGSS_S_FAILURE;
        }
        int32_t legal = -1;
        if (TcfgGetChildElement(root, "LegalValues", &legal) != 0 || legal < 0) {
            zbgss_set_minor(minor, MINOR_NO_LEGAL_VALUES);
            return ZBGSS_S_FAILURE;
        }
        for (size_t i = 0; i < 6; ++i) {
            const LegalList& list = kLegalLists[i];
            int32_t element = -1;
            if (TcfgGetChildElement(legal, list.element, &element) != 0 || element < 0) {
                zbgss_set_minor(minor, list.missing);
                return ZBGSS_S_FAILURE;
            }
            if (const int result = TcfgEnumAttributes(element, g_storage->legalLists[i]); result != 0) {
                zbgss_set_minor(minor, result == 1 ? ZBGSS_MINOR_NO_MEMORY : list.unreadable);
                return ZBGSS_S_FAILURE;
            }
            LegalInfo.*list.list = listOf(element, g_storage->legalLists[i]);
        }

        int32_t mechanisms = -1;
        if (TcfgGetChildElement(root, "Mechanisms", &mechanisms) != 0 || mechanisms < 0) {
            zbgss_set_minor(minor, MINOR_NO_MECHANISMS);
            return ZBGSS_S_FAILURE;
        }
        std::vector<ElementList_t> children;
        if (const int result = TcfgEnumElements(mechanisms, children); result != 0) {
            zbgss_set_minor(minor, result == 1 ? ZBGSS_MINOR_NO_MEMORY : MINOR_MECHANISMS_CHILDREN);
            return ZBGSS_S_FAILURE;
        }
        // Sized once here because MechanismReader keeps references into these containers, which
        // must not be resized while reading. pMechInfo and MechCount are set before reading
        // because readRequiredLibraries goes through pMechInfo.
        g_storage->mechs.assign(children.size(), MechInfo_t{});
        g_storage->perMech.resize(children.size());
        pMechInfo = g_storage->mechs.empty() ? nullptr : g_storage->mechs.data();
        MechCount = static_cast<int>(children.size());

        for (size_t i = 0; i < children.size(); ++i) {
            MechanismReader reader(static_cast<int>(i), children[i].ElementId, g_storage->mechs[i],
                                   g_storage->perMech[i]);
            const StepResult result = reader.read();
            // Disabled mechanisms stay in the table with their flags cleared. Only a fatal step
            // stops the loop and returns its major and minor.
            if (result.outcome == Outcome::Fatal) {
                zbgss_set_minor(minor, result.minor);
                return result.major;
            }
        }
    } catch (const std::bad_alloc&) {
        zbgss_set_minor(minor, ZBGSS_MINOR_NO_MEMORY);
        return ZBGSS_S_FAILURE;
    }
    zbgss_set_minor(minor, ZBGSS_MINOR_SUCCESS);
    return ZBGSS_S_COMPLETE;
}

OM_uint32 zbgss_INT_GetConfig(OM_uint32* minor) {
    // Drops the previous configuration before reading. A configuration file is used only when a
    // path is known and the file reads completely; otherwise the embedded data is used.
    // g_fileDocument must outlive FileHeader, which refers into it.
    try {
        g_storage.reset();
        g_fileDocument.clear();
        if (pszConfigFile.has_value() && readConfigFile(g_fileDocument)) {
            FileHeader = ConfigDocument(g_fileDocument);
        } else {
            zbgss_INT_AddLoadStatus(nullptr, "Embedded configuration used.");
            FileHeader = ConfigDocument({zbgssConfigData, zbgssConfigDataSize});
        }
        return zbgss_INT_ReadConfig(minor);
    } catch (const std::bad_alloc&) {
        zbgss_set_minor(minor, ZBGSS_MINOR_NO_MEMORY);
        return ZBGSS_S_FAILURE;
    }
}

OM_uint32 zbgss_INT_WalkMechanismElements(OM_uint32* minor, int mech, void* context,
                                          zbgss_element_callback callback) {
    // Walks the mechanism's element depth-first in document order and calls callback with each
    // descendant's name and attributes; the mechanism element itself is not reported.
    // MechanismProperties and MechQop children are neither reported nor entered. A nonzero return
    // from callback stops the walk with failure.
    if (callback == nullptr) {
        zbgss_set_minor(minor, ZBGSS_MINOR_BAD_ARGUMENT);
        return ZBGSS_S_CALL_INACCESSIBLE_WRITE;
    }
    if (mech < 0 || mech >= MechCount || pMechInfo == nullptr) {
        zbgss_set_minor(minor, ZBGSS_MINOR_ONE_MECH_PROPERTY);
        return ZBGSS_S_BAD_MECH;
    }
    // An explicit stack with a bound on visits: a damaged document cannot recurse without end.
    constexpr int kMaxVisits = 4096;
    try {
        std::vector<int32_t> pending{pMechInfo[mech].MechElementId};
        bool root = true;
        for (int visits = 0; !pending.empty(); ++visits) {
            // visits counts the elements already popped, so the walk handles the mechanism element
            // plus up to 4096 descendants and fails on the next one.
            if (visits > kMaxVisits) {
                zbgss_set_minor(minor, ZBGSS_MINOR_ONE_MECH_PROPERTY);
                return ZBGSS_S_CALL_INACCESSIBLE_READ;
            }
            const int32_t element = pending.back();
            pending.pop_back();
            if (!root) {
                const char* name = nullptr;
                std::vector<NameValueList_t> attributes;
                if (TcfgGetElementName(element, &name) != 0 || TcfgEnumAttributes(element, attributes) != 0) {
                    zbgss_set_minor(minor, ZBGSS_MINOR_ONE_MECH_PROPERTY);
                    return ZBGSS_S_CALL_INACCESSIBLE_READ;
                }
                // The pairs point at the attribute strings and are meant for use only during the
                // callback.
                std::vector<zbgss_attribute_t> pairs;
                for (const NameValueList_t& attribute : attributes) {
                    pairs.push_back({attribute.pszName, attribute.pszValue});
                }
                if (callback(context, name, static_cast<int>(pairs.size()), pairs.empty() ? nullptr : pairs.data()) !=
                    0) {
                    zbgss_set_minor(minor, ZBGSS_MINOR_BAD_ARGUMENT);
                    return ZBGSS_S_FAILURE;
                }
            }
            root = false;
            std::vector<ElementList_t> children;
            if (TcfgEnumElements(element, children) != 0) {
                zbgss_set_minor(minor, ZBGSS_MINOR_ONE_MECH_PROPERTY);
                return ZBGSS_S_CALL_INACCESSIBLE_READ;
            }
            // Pushed in reverse so that children are visited in document order.
            for (auto child = children.rbegin(); child != children.rend(); ++child) {
                if (std::strcmp(child->pszElementName, "MechanismProperties") != 0 &&
                    std::strcmp(child->pszElementName, "MechQop") != 0) {
                    pending.push_back(child->ElementId);
                }
            }
        }
    } catch (const std::bad_alloc&) {
        zbgss_set_minor(minor, ZBGSS_MINOR_NO_MEMORY);
        return ZBGSS_S_FAILURE;
    }
    zbgss_set_minor(minor, ZBGSS_MINOR_SUCCESS);
    return ZBGSS_S_COMPLETE;
}

// ---------------------------------------------------------------------------------------
// Binding.

void* zbgss_INT_linux_loadLibrary(const char* file_name, int kind) {
    // STATIC_LIBRARY gives a handle to the program's global scope. DYNAMIC_LIBRARY loads the named
    // file with RTLD_NOW, so unresolved symbols fail at load time rather than at first call. Any
    // other case gives null.
    if (kind == STATIC_LIBRARY) {
        return dlopen(nullptr, RTLD_LAZY);
    }
    if (kind == DYNAMIC_LIBRARY && file_name != nullptr) {
        return dlopen(file_name, RTLD_NOW);
    }
    return nullptr;
}

// For each enabled mechanism other than SPNEGO and PROXY, finds its operation table named prefix +
// "_vector". The search goes first through the linked tables, then the program's symbols, then
// lib<LibraryName>.so in the Directory attribute or pszMechLibPath. A mechanism whose library and
// prefix match an earlier bound one copies that table without loading anything. Each failure is
// logged and leaves fUseMech at 0, and none of them stops the loop.
void zbgss_INT_BindMechanisms() {
    void* self = nullptr;
    for (int i = 0; i < MechCount; ++i) {
        MechInfo_t& mech = pMechInfo[i];
        if (mech.fEnabled == 0 || mech.pszMechName == nullptr || std::strcmp(mech.pszMechName, "SPNEGO") == 0 ||
            std::strcmp(mech.pszMechName, "PROXY") == 0) {
            mech.fUseMech = 0;
            continue;
        }
        // For example, LibraryName "abc" with pszMechLibPath "/inst/lib64/" gives
        // "/inst/lib64/libabc.so".
        const std::string file = std::string("lib") + mech.pszLibraryName + ".so";
        std::string path = file;
        if (mech.fUseDirectoryName != 0 && mech.pszDirectoryName != nullptr) {
            path = mech.pszDirectoryName + file;
        } else if (pszMechLibPath) {
            path = *pszMechLibPath + file;
        }

        bool shared = false;
        for (int j = 0; j < i && !shared; ++j) {
            const MechInfo_t& earlier = pMechInfo[j];
            // Sharing comes only from an earlier usable mechanism, and the copy leaves LibHandle
            // null, so zbgss_INT_LibTerminate closes each loaded library once. The sharing
            // mechanism keeps the fUseMech that finish gave it.
            if (earlier.fUseMech != 0 && std::strcmp(earlier.pszLibraryName, mech.pszLibraryName) == 0 &&
                std::strcmp(earlier.pszMechPrefix, mech.pszMechPrefix) == 0) {
                mech.MechFtnTable = earlier.MechFtnTable;
                shared = true;
            }
        }
        if (shared) {
            continue;
        }
        // Cleared here so that any failure below leaves the mechanism unused.
        mech.fUseMech = 0;

        const std::string vectorName = std::string(mech.pszMechPrefix) + "_vector";
        if (vectorName.size() > kMaxVectorName) {
            zbgss_INT_AddLoadStrings(vectorName.c_str(), "operation table name too long");
            continue;
        }
        const zbgss_ftn_table_struct* table = linkedVector(vectorName);
        if (table == nullptr) {
            // The program's handle is opened once, for the first mechanism that needs it, and
            // closed after the loop.
            if (self == nullptr) {
                self = zbgss_INT_linux_loadLibrary(nullptr, STATIC_LIBRARY);
            }
            if (self != nullptr) {
                table = static_cast<const zbgss_ftn_table_struct*>(dlsym(self, vectorName.c_str()));
            }
        }
        if (table == nullptr) {
            // A library file is loaded only from a directory the configuration names; a bare
            // file name would let the loader's search path choose the code.
            if (path == file) {
                zbgss_INT_AddLoadStrings(path.c_str(), "not loaded: no mechanism library directory is configured");
                continue;
            }
            if (path.size() > kMaxLibraryPath) {
                zbgss_INT_AddLoadStrings(path.c_str(), "library path too long");
                continue;
            }
            void* library = zbgss_INT_linux_loadLibrary(path.c_str(), DYNAMIC_LIBRARY);
            if (library == nullptr) {
                zbgss_INT_AddLoadStrings(path.c_str(), loaderError().c_str());
                continue;
            }
            table = static_cast<const zbgss_ftn_table_struct*>(dlsym(library, vectorName.c_str()));
            if (table == nullptr) {
                zbgss_INT_AddLoadStrings(path.c_str(), loaderError().c_str());
                dlclose(library);
                continue;
            }
            // Kept so zbgss_INT_LibTerminate can close the library. Tables found without loading a
            // file need no handle.
            mech.LibHandle = library;
        }
        mech.MechFtnTable = *table;
        mech.fUseMech = 1;
    }
    if (self != nullptr) {
        dlclose(self);
    }
}

OM_uint32 zbgss_INT_LibInitialize(OM_uint32* minor, zbgss_buffer_desc* information) {
    // Reads the configuration and starts the algorithm layer, whose status becomes the minor when
    // it does not report 1. From here on, the load-status lines go to information before any
    // return. After binding, at least one mechanism must be usable.
    OM_uint32 major = zbgss_INT_GetConfig(minor);
    if (!ZBGSS_ERROR(major)) {
        uint32_t algStatus = 0;
        if (AlgINIT_InitializeLibrary(&algStatus) != 1) {
            zbgss_set_minor(minor, algStatus);
            major = ZBGSS_S_FAILURE;
        }
    }
    if (ZBGSS_ERROR(major)) {
        zbgss_INT_GetLoadStatus(information);
        return major;
    }
    zbgss_INT_BindMechanisms();
    zbgss_INT_GetLoadStatus(information);

    int usable = 0;
    for (int i = 0; i < MechCount; ++i) {
        usable += pMechInfo[i].fUseMech != 0 ? 1 : 0;
    }
    if (usable == 0) {
        zbgss_set_minor(minor, ZBGSS_MINOR_NO_VALID_MECHS);
        return ZBGSS_S_FAILURE;
    }
    // Default selection counts the enabled mechanisms marked default: two or more fail, exactly
    // one is taken, and none falls back to the first enabled mechanism. For example, enabled
    // mechanisms 0 and 2 with no default mark give DefaultMech 0. The choice must then pass
    // zbgss_INT_IsUsableMech.
    int defaults = 0;
    for (int i = 0; i < MechCount; ++i) {
        if (pMechInfo[i].fDefaultMech != 0 && pMechInfo[i].fEnabled != 0) {
            ++defaults;
            if (DefaultMech == -1) {
                DefaultMech = i;
            }
        }
    }
    if (defaults > 1) {
        zbgss_set_minor(minor, ZBGSS_MINOR_MULTIPLE_DEFAULTS);
        return ZBGSS_S_FAILURE;
    }
    if (defaults == 0) {
        for (int i = 0; i < MechCount && DefaultMech == -1; ++i) {
            if (pMechInfo[i].fEnabled != 0) {
                DefaultMech = i;
            }
        }
    }
    if (!zbgss_INT_IsUsableMech(DefaultMech)) {
        zbgss_set_minor(minor, ZBGSS_MINOR_BAD_DEFAULT);
        return ZBGSS_S_FAILURE;
    }
    zbgss_set_minor(minor, ZBGSS_MINOR_SUCCESS);
    return ZBGSS_S_COMPLETE;
}

void zbgss_INT_LibTerminate() {
    // Releases each mechanism's resources while pMechInfo is still valid, skipping null OID sets
    // and handles. It then resets the globals and frees g_storage, the document and the paths, so
    // a later configuration starts from nothing.
    for (int i = 0; i < MechCount && pMechInfo != nullptr; ++i) {
        MechInfo_t& mech = pMechInfo[i];
        if (mech.pQopOidSet != nullptr) {
            gssp_release_oid_set(nullptr, &mech.pQopOidSet);
        }
        zbgss_free(mech.MechOid.elements);
        mech.MechOid = {};
        if (mech.LibHandle != nullptr) {
            dlclose(mech.LibHandle);
            mech.LibHandle = nullptr;
        }
    }
    gssp_release_oid_set(nullptr, &pIndicateMechsOidSet);
    gssp_crypt_term();
    pMechInfo = nullptr;
    MechCount = 0;
    DefaultMech = -1;
    Mech_ZB1 = Mech_NTLMC = Mech_KRB5C = -1;
    LegalInfo = {};
    g_storage.reset();
    // FileHeader is reset before g_fileDocument is released, since it refers into those bytes.
    FileHeader = ConfigDocument();
    std::vector<uint8_t>().swap(g_fileDocument);
    pszConfigFile.reset();
    pszMechLibPath.reset();
    pszIPFilterFile.reset();
}

void zbgss_INT_ReleaseAtExit() {
    // Tears down only a library in the ready state, and marks it not configured before releasing
    // it, all under zbgss_mutex.
    try {
        std::lock_guard lock(zbgss_mutex);
        if (LibraryStatus.load() != ZBGSS_LIBRARY_READY) {
            return;
        }
        LibraryStatus.store(ZBGSS_LIBRARY_NOT_CONFIGURED);
        zbgss_INT_LibTerminate();
    } catch (const std::system_error&) {
        // The lock cannot be had: leave everything as it is rather than free it unguarded.
    }
}

// ---------------------------------------------------------------------------------------
// The whole sequence.

namespace {

// Its destructor releases the configuration when the program ends or this library is
// unloaded (a function-local static is destroyed with the module that holds it). It is made
// when the first configuration succeeds, after the storage it releases was set up, so it
// is destroyed before that storage.
struct ReleaseAtExit {
    ~ReleaseAtExit() { zbgss_INT_ReleaseAtExit(); }
};

OM_uint32 configureSequence(OM_uint32* minor, int mode, const zbgss_buffer_desc* path,
                            zbgss_buffer_desc* information) {
    // Paths come from the caller's buffer in the path mode and from the host otherwise. After
    // initialization and crypto start-up, each usable mechanism with a configure function is
    // called with the library path and its own report buffer, whose contents are appended to
    // information. The list of mechanisms for indicate_mechs is built last.
    ZbgssClientServer = mode;
    OM_uint32 major = ZBGSS_S_COMPLETE;
    if (mode == ZBGSS_CONFIGURE_PATH) {
        // path must be non-null in this mode, and its bytes need no terminating zero.
        setPaths(std::string(static_cast<const char*>(path->value), path->length));
    } else {
        major = derivePathsFromHost(minor, mode);
    }
    if (!ZBGSS_ERROR(major)) {
        major = zbgss_INT_LibInitialize(minor, information);
    }
    if (!ZBGSS_ERROR(major)) {
        major = gssp_crypt_init(minor);
    }
    for (int i = 0; i < MechCount && !ZBGSS_ERROR(major); ++i) {
        MechInfo_t& mech = pMechInfo[i];
        if (mech.fUseMech == 0 || mech.MechFtnTable.ftn_gssp_configure == nullptr) {
            continue;
        }
        zbgss_buffer_desc libraryPath{};
        if (pszMechLibPath) {
            libraryPath = {pszMechLibPath->size(), pszMechLibPath->data()};
        }
        zbgss_buffer_desc report{};
        OM_uint32 mechMinor = 0;
        const OM_uint32 mechMajor =
            mech.MechFtnTable.ftn_gssp_configure(&mechMinor, mode, &libraryPath, information ? &report : nullptr);
        if (report.length != 0 && report.value != nullptr) {
            appendToBuffer(information, report.value, report.length);
        }
        gssp_release_buffer(nullptr, &report);
        // A major above 0xffff is an error. With ZBGSS_MINOR_MECH_INIT_DISABLED only this
        // mechanism is dropped; otherwise the loop stops with its major and minor.
        if (mechMajor > 0xffff) {
            if (mechMinor == ZBGSS_MINOR_MECH_INIT_DISABLED) {
                mech.fUseMech = 0;
                continue;
            }
            zbgss_set_minor(minor, mechMinor);
            major = mechMajor;
        }
    }
    if (!ZBGSS_ERROR(major)) {
        major = zbgss_INT_indicate_mechs_init(minor);
    }
    return major;
}

}  // namespace

OM_uint32 zbgss_INT_ConfigureLibrary(OM_uint32* minor, int mode, const zbgss_buffer_desc* path,
                                     zbgss_buffer_desc* information) {
    OM_uint32 major = ZBGSS_S_FAILURE;
    try {
        // Any exception from the sequence counts as out of memory.
        major = configureSequence(minor, mode, path, information);
    } catch (const std::exception&) {
        zbgss_set_minor(minor, ZBGSS_MINOR_NO_MEMORY);
        major = ZBGSS_S_FAILURE;
    }
    if (ZBGSS_ERROR(major)) {
        // Nothing of a failed attempt is kept, so that a later call can try again.
        zbgss_INT_GetLoadStatus(nullptr);
        zbgss_INT_LibTerminate();
        LibraryStatus.store(ZBGSS_LIBRARY_NOT_CONFIGURED);
        return major;
    }
    // Constructed on the first successful configuration only, after the storage it releases
    // already exists.
    static ReleaseAtExit releaseAtExit;
    LibraryStatus.store(ZBGSS_LIBRARY_READY);
    zbgss_set_minor(minor, 0);
    return ZBGSS_S_COMPLETE;
}

// ---------------------------------------------------------------------------------------

int zbgss_INT_IsUSelDirPresented() {
    const HostCallbacks callbacks = lookUpCallbacks();
    // Reports 1 only when all four host callbacks are found.
    return callbacks.getErrorDescription != nullptr && callbacks.getClientPath != nullptr &&
                   callbacks.freeError != nullptr && callbacks.freeString != nullptr
               ? 1
               : 0;
}

// The table ends at its "NULL" entry.
const zbgss_vector_entry_t* zbgss_INT_VectorTable() { return g_vectorTable; }

bool zbgss_INT_RegisterLinkedVector(const char* name, const zbgss_ftn_table_struct* table) {
    // An existing name has its table replaced, and a null name is refused. A new name takes the
    // sentinel's slot and moves the sentinel one slot down. With five built-in entries, five more
    // names fit in slots 5 to 9 and the sixth is refused, since slot 10 must stay free for the
    // sentinel.
    if (name == nullptr) {
        return false;
    }
    size_t i = 0;
    for (; std::strcmp(g_vectorTable[i].pszName, "NULL") != 0; ++i) {
        if (std::strcmp(g_vectorTable[i].pszName, name) == 0) {
            g_vectorTable[i].pTable = table;
            return true;
        }
    }
    if (i >= kVectorSlots) {
        return false;
    }
    // The name is copied into g_registeredNames, so the table does not depend on the caller's
    // string.
    g_registeredNames.emplace_back(name);
    g_vectorTable[i] = {g_registeredNames.back().c_str(), table};
    g_vectorTable[i + 1] = {"NULL", nullptr};
    return true;
}
