// Builds the driver's read-only tables once; see package_tables.h.
#include "zembricasql/errors/package_tables.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <utility>

#include <openssl/ssl.h>

namespace zembrica {

namespace {

// A fixed pattern of the driver that does not compile cannot be worked around at run time.
[[noreturn]] void failPattern(std::string_view pattern, const std::string& why) {
    // The pattern comes as a string_view, which need not end in a null byte, so "%.*s" prints
    // exactly pattern.size() bytes. std::abort then ends the process without returning.
    std::fprintf(stderr, "zembricasql: built-in regular expression %.*s does not compile: %s\n",
                 static_cast<int>(pattern.size()), pattern.data(), why.c_str());
    std::abort();
}

// RE2 does not throw on a bad pattern. It records the failure, readable through ok() and error(),
// so every pattern has to be checked explicitly before it is used.
void checkCompiled(const RE2& re) {
    if (!re.ok()) {
        failPattern(re.pattern(), re.error());
    }
}

// Builds the pattern on the heap and returns it only after checkCompiled has passed. NamedPattern
// holds it through a unique_ptr, so the entries can be moved into the vectors even though RE2
// itself cannot be copied.
std::unique_ptr<RE2> compile(const std::string& pattern) {
    auto re = std::make_unique<RE2>(pattern);
    checkCompiled(*re);
    return re;
}

// Each keyword becomes "(?i)^\{" + keyword + "\s+". Because at least one white-space character
// must follow, "{ts x" cannot match the "t" pattern, so these keywords need no prefix ordering.
constexpr std::array<std::string_view, 7> kEscapeClauses = {"d", "t", "ts", "fn", "oj", "call", "escape"};

// The translated scalar functions and the driver's escape functions (each without its
// "ZEMBRICA_" prefix) in the order the translator tries them: the first name that is a prefix
// of the written name wins, so a name that begins with another one comes before it (LOG10
// before LOG, AUTOCOMMIT_OFF before AUTOCOMMIT).
constexpr std::array<std::string_view, 38> kScalarFunctions = {
    "ATAN2",  "CHAR",      "CONCAT",    "COT",      "CURDATE",      "CURTIME",      "DAYOFMONTH", "DIFFERENCE",
    "HOUR",   "IFNULL",    "INSERT",    "LCASE",    "LEFT",         "LENGTH",       "LOCATE",     "LOG10",
    "LOG",    "LTRIM",     "MINUTE",    "MOD",      "MONTH",        "NOW",          "PI",         "RAND",
    "REPEAT", "REPLACE",   "RIGHT",     "RTRIM",    "SECOND",       "SPACE",        "SUBSTRING",  "TRUNCATE",
    "UCASE",  "WEEK",      "YEAR",      "CONVERT",  "TIMESTAMPADD", "TIMESTAMPDIFF"};

// The array's declared size must equal the number of names. Extra names fail to compile, and the
// constructor compiles every element as "(?i)^ZEMBRICA_" + name + "\s*".
constexpr std::array<std::string_view, 44> kDriverEscapeFunctions = {
    "AMP_COUNT",            "AUTOCOMMIT_OFF",       "AUTOCOMMIT_ON",        "AUTOCOMMIT",
    "BYPASS_TX_COMMANDS",   "COMMIT",               "DATABASE_VERSION",     "DRIVER_VERSION",
    "FAILFAST",             "FAKE_RESULT_SETS",     "GETLOGLEVEL",          "HOST_RUNTIME",
    "LOGON_SEQUENCE_NUMBER", "NATIVESQL",           "POSIXLT_OFF",          "POSIXLT_ON",
    "PROGRAM_NAME",         "SESSION_NUMBER",       "UNTRUSTED",            "ERROR_TABLE_1_SUFFIX",
    "ERROR_TABLE_2_SUFFIX", "ERROR_TABLE_DATABASE", "GET_ERRORS",           "GET_WARNINGS",
    "REQUIRE_BURSTLOAD",    "TRY_BURSTLOAD",        "REQUIRE_BURSTEXPORT",  "TRY_BURSTEXPORT",
    "ERROR_QUERY_COUNT",    "ERROR_QUERY_INTERVAL", "READ_CSV",             "WRITE_CSV",
    "FIELD_SEP",            "FIELD_QUOTE",          "SET_FILE_EXPORTER",    "SESSIONS",
    "ROLLBACK",             "ROWS_HANDLE",          "RPO",                  "LOBSELECT",
    "CLOBTRANSLATE",        "PARAMETER",            "SOCKET_INFO",          "PROVIDE"};

// Certificate object identifiers and their names, as two parallel lists.
constexpr std::array<std::string_view, 59> kOIDs = {
    "1.3.6.1.4.1.11129.2.4.2", "1.3.6.1.4.1.11129.2.4.5", "1.3.6.1.5.5.7.1.1",    "1.3.6.1.5.5.7.1.11",
    "1.3.6.1.5.5.7.3.1",       "1.3.6.1.5.5.7.3.2",       "1.3.6.1.5.5.7.3.3",    "1.3.6.1.5.5.7.3.4",
    "1.3.6.1.5.5.7.3.5",       "1.3.6.1.5.5.7.3.6",       "1.3.6.1.5.5.7.3.7",    "1.3.6.1.5.5.7.3.8",
    "1.3.6.1.5.5.7.3.9",       "1.3.6.1.5.5.7.48.1",      "1.3.6.1.5.5.7.48.1.1", "1.3.6.1.5.5.7.48.1.2",
    "1.3.6.1.5.5.7.48.1.5",    "1.3.6.1.5.5.7.48.2",      "1.3.6.1.5.5.7.48.3",   "1.3.6.1.5.5.7.48.5",
    "2.5.4.3",                 "2.5.4.4",                 "2.5.4.5",              "2.5.4.6",
    "2.5.4.7",                 "2.5.4.8",                 "2.5.4.9",              "2.5.4.10",
    "2.5.4.11",                "2.5.4.12",                "2.5.4.42",             "2.5.4.43",
    "2.5.4.44",                "2.5.4.46",                "2.5.29.9",             "2.5.29.14",
    "2.5.29.15",               "2.5.29.16",               "2.5.29.17",            "2.5.29.18",
    "2.5.29.19",               "2.5.29.20",               "2.5.29.21",            "2.5.29.23",
    "2.5.29.24",               "2.5.29.27",               "2.5.29.28",            "2.5.29.29",
    "2.5.29.30",               "2.5.29.31",               "2.5.29.32",            "2.5.29.32.0",
    "2.5.29.33",               "2.5.29.35",               "2.5.29.36",            "2.5.29.37",
    "2.5.29.37.0",             "2.5.29.46",               "2.5.29.54"};

// The entries pair with kOIDs by position: kOIDNames[0] names kOIDs[0], "1.3.6.1.4.1.11129.2.4.2".
// An insertion into one list needs the same position in the other.
constexpr std::array<std::string_view, 59> kOIDNames = {
    "CertificateExtension-SignedCertificateTimestampList",
    "OCSPExtension-SignedCertificateTimestampList",
    "PKIX-AuthInfoAccess",
    "PKIX-SubjectInfoAccess",
    "KeyPurpose-ServerAuth",
    "KeyPurpose-ClientAuth",
    "KeyPurpose-CodeSigning",
    "KeyPurpose-EmailProtection",
    "KeyPurpose-IPsecEndSystem",
    "KeyPurpose-IPsecTunnel",
    "KeyPurpose-IPsecUser",
    "KeyPurpose-TimeStamping",
    "KeyPurpose-OCSPSigning",
    "AccessDescriptor-OCSP",
    "AccessDescriptor-OCSPBasicResponse",
    "AccessDescriptor-OCSPNonceExt",
    "AccessDescriptor-OCSPNoCheck",
    "AccessDescriptor-CAIssuers",
    "AccessDescriptor-TimeStamping",
    "AccessDescriptor-CARepository",
    "X500-CommonName",
    "X500-Surname",
    "X500-SerialNumber",
    "X500-CountryName",
    "X500-LocalityName",
    "X500-StateName",
    "X500-StreetAddress",
    "X500-OrganizationName",
    "X500-OrganizationalUnitName",
    "X500-Title",
    "X500-GivenName",
    "X500-Initials",
    "X500-GenerationQualifier",
    "X500-DNQualifier",
    "CertificateExtension-SubjectDirectoryAttributes",
    "CertificateExtension-SubjectKeyID",
    "CertificateExtension-KeyUsage",
    "CertificateExtension-PrivateKeyUsage",
    "CertificateExtension-SubjectAlternativeName",
    "CertificateExtension-IssuerAlternativeName",
    "CertificateExtension-BasicConstraints",
    "CertificateExtension-CRLNumber",
    "CertificateExtension-ReasonCode",
    "CertificateExtension-HoldInstructionCode",
    "CertificateExtension-InvalidityDate",
    "CertificateExtension-DeltaCRLIndicator",
    "CertificateExtension-IssuingDistributionPoint",
    "CertificateExtension-CertificateIssuer",
    "CertificateExtension-NameConstraints",
    "CertificateExtension-CRLDistributionPoints",
    "CertificateExtension-CertificatePolicies",
    "CertificateExtension-AnyCertificatePolicy",
    "CertificateExtension-PolicyMappings",
    "CertificateExtension-AuthorityKeyID",
    "CertificateExtension-PolicyConstraints",
    "CertificateExtension-ExtendedKeyUsage",
    "CertificateExtension-AnyExtendedKeyUsage",
    "CertificateExtension-FreshestCRL",
    "CertificateExtension-InhibitAnyPolicy"};

// These are two-byte protocol version identifiers, major byte then minor byte. The same values key
// g_mapTLSVersionIDToName.
constexpr uint16_t kSSL3 = 0x0300;
constexpr uint16_t kTLS10 = 0x0301;
constexpr uint16_t kTLS12 = 0x0303;
constexpr uint16_t kTLS13 = 0x0304;

// Maps the version text of a cipher suite to its identifier. "TLSv1" and "TLSv1.0" both give
// 0x0301. Any text not listed, "SSLv3" included, gives 0x0300, which loadTLSTables then raises to
// TLS 1.0.
uint16_t versionFromName(std::string_view name) {
    if (name == "TLSv1.3") return kTLS13;
    if (name == "TLSv1.2") return kTLS12;
    if (name == "TLSv1.1") return 0x0302;
    if (name == "TLSv1") return kTLS10;
    if (name == "TLSv1.0") return kTLS10;
    return kSSL3;
}

// Every cipher suite of the TLS library that authenticates the server and encrypts (suites
// without either could neither have their certificate verified nor keep the logon secret),
// TLS 1.3 suites included. Fills the name map and the versions the suites can run over.
// The driver never offers SSL 3.0, so a suite that dates from it counts from TLS 1.0 on.
void loadTLSTables(PackageTables& tables) {
    // The deleter frees the context on every return path, the early return below included.
    std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_client_method()), &SSL_CTX_free);
    // "!aNULL:!eNULL" drops suites without authentication and suites without encryption. TLS 1.3
    // suites are set by a separate call. If either call fails, the cipher map and the version-name
    // map stay empty, while the ID-to-name map is already filled by the constructor.
    if (!ctx || SSL_CTX_set_cipher_list(ctx.get(), "ALL:!aNULL:!eNULL") != 1 ||
        SSL_CTX_set_ciphersuites(ctx.get(),
                                 "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256:"
                                 "TLS_AES_128_CCM_SHA256:TLS_AES_128_CCM_8_SHA256") != 1) {
        // Without a TLS library there is nothing to offer: every sslcipher and sslprotocol
        // value is then refused by the parameter parser, which is the truthful answer.
        return;
    }
    // Starts above every real version, so the first suite below TLS 1.3 sets it. It is read only
    // when anyBelowTLS13 is true.
    uint16_t lowest = kTLS13 + 1;
    bool anyBelowTLS13 = false;
    bool anyTLS13 = false;
    STACK_OF(SSL_CIPHER)* ciphers = SSL_CTX_get_ciphers(ctx.get());
    for (int i = 0; i < sk_SSL_CIPHER_num(ciphers); ++i) {
        const SSL_CIPHER* cipher = sk_SSL_CIPHER_value(ciphers, i);
        const char* standardName = SSL_CIPHER_standard_name(cipher);
        // A suite without a standard name is neither mapped nor counted toward the versions.
        if (standardName == nullptr) {
            continue;
        }
        // emplace keeps the first entry when a name repeats. The protocol id is the suite's
        // two-byte identifier.
        tables.g_mapCipherNameToID.emplace(standardName, static_cast<uint16_t>(SSL_CIPHER_get_protocol_id(cipher)));
        // For example, a suite reported as "SSLv3" gives 0x0300, and std::max raises it to 0x0301.
        // A suite reported as "TLSv1.2" stays 0x0303.
        uint16_t minimum = std::max(versionFromName(SSL_CIPHER_get_version(cipher)), kTLS10);
        if (minimum == kTLS13) {
            anyTLS13 = true;
        } else {
            anyBelowTLS13 = true;
            lowest = std::min(lowest, minimum);
        }
    }
    for (const auto& [id, name] : tables.g_mapTLSVersionIDToName) {
        // The versions below TLS 1.3 form a range from the lowest suite version to TLS 1.2, so
        // versions in between count even when no suite names them. Example: suites at 0x0301 and
        // 0x0303 plus a TLS 1.3 suite admit 0x0301, 0x0302, 0x0303 and 0x0304. 0x0300 is below
        // lowest and is never admitted.
        bool supported = (id == kTLS13) ? anyTLS13 : (anyBelowTLS13 && id >= lowest && id <= kTLS12);
        if (supported) {
            tables.g_mapTLSVersionNameToID.emplace(name, id);
        }
    }
}

}  // namespace

// Members are initialised in their declared order, which this list follows. Examples:
// regexErrorCode captures "42" from "[Error 42]", regexIntervalToSecondScale captures "3" from
// "INTERVAL DAY TO SECOND(3)", and regexIntervalDigits captures "2" from "INTERVAL DAY(2) TO
// SECOND".
PackageTables::PackageTables()
    : regexNonAlphaNumeric(R"([\W])"),
      regexBackslashAsterisk(R"(\\\*)"),
      regexBurstLoadInsertValuesStatement(
          R"((?is)\s*INSERT\s+INTO\s+(?:([^"][^\s.]*|"(?:""|[^"])*")\s*\.\s*)?([^"][^\s]*|"(?:""|[^"])*")\s*(?:\((.*)\))?\s*(?:VALUES)?\s*\([\s?,]+\)\s*(?:;\s*)?)"),
      regexErrorCode(R"(\[Error (\d+)\])"),
      g_mapTLSVersionIDToName{
          {0x0300, "SSLv3"}, {0x0301, "TLSv1.0"}, {0x0302, "TLSv1.1"}, {0x0303, "TLSv1.2"}, {0x0304, "TLSv1.3"}},
      regexParameterTypeNumbers(R"( ?\(([0-9, ]+)\))"),
      regexIntervalToSecondScale(R"((?:.*)TO SECOND ?\(([0-6])\))"),
      regexIntervalDigits(R"(INTERVAL [A-Z]* ?\(([0-4])\).*)"),
      reNonDigits(R"(\D+)"),
      reWhiteSpace(R"(\s+)") {
    // Every member pattern is checked before the constructor goes on. A failure aborts the
    // process, so packageTables() never hands out a pattern that did not compile.
    checkCompiled(regexNonAlphaNumeric);
    checkCompiled(regexBackslashAsterisk);
    checkCompiled(regexBurstLoadInsertValuesStatement);
    checkCompiled(regexErrorCode);
    checkCompiled(regexParameterTypeNumbers);
    checkCompiled(regexIntervalToSecondScale);
    checkCompiled(regexIntervalDigits);
    checkCompiled(reNonDigits);
    checkCompiled(reWhiteSpace);

    // For example, "{fn ucase(x)}" matches the "fn" pattern, since case is ignored. The vector
    // keeps the array order, which is the order the translator tries the patterns.
    for (std::string_view clause : kEscapeClauses) {
        escapeClausePatterns.push_back({clause, compile("(?i)^\\{" + std::string(clause) + "\\s+")});
    }
    for (std::string_view function : kScalarFunctions) {
        // "\s*" allows zero blanks, so a match shows only that the name begins the text: "LOG"
        // would also match "LOG10(x)".
        scalarFunctionPatterns.push_back({function, compile("(?i)^" + std::string(function) + "\\s*")});
    }
    for (std::string_view function : kDriverEscapeFunctions) {
        // The stored name omits the "ZEMBRICA_" that the pattern requires.
        driverEscapeFunctionPatterns.push_back({function, compile("(?i)^ZEMBRICA_" + std::string(function) + "\\s*")});
    }

    // loadTLSTables reads g_mapTLSVersionIDToName, which the initializer list has already filled.
    loadTLSTables(*this);

    // Both arrays hold 59 entries, so index i stays in bounds for each. If an identifier repeats,
    // emplace keeps its first name.
    for (size_t i = 0; i < kOIDs.size(); ++i) {
        g_mapOIDs.emplace(kOIDs[i], kOIDNames[i]);
    }
}

// Callers get a const reference. The tables are read only after construction, and an RE2 can be
// matched through a const reference from several threads.
const PackageTables& packageTables() {
    static const PackageTables tables;
    return tables;
}

}  // namespace zembrica
