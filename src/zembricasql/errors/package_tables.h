// Tables the driver builds once and only reads afterwards: compiled regular expressions, the
// TLS cipher-suite and protocol-version maps taken from the TLS library, and the names of
// certificate object identifiers.
//
// They are built by the first call of packageTables() (a function-local static, so the
// build runs exactly once even when several threads ask at the same time, and never depends
// on the order in which the library's static objects are constructed). The driver's
// registration at load calls it, so in practice the tables exist before any connection.
// A pattern that does not compile is a fault of the driver itself: it stops the process.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <re2/re2.h>

namespace zembrica {

#define ZB_STRINGIFY_VALUE(x) #x
#define ZB_STRINGIFY(x) ZB_STRINGIFY_VALUE(x)

#if defined(__APPLE__)
#define ZB_HOST_OS "darwin"
#else
#define ZB_HOST_OS "linux"
#endif
#if defined(__x86_64__)
#define ZB_HOST_ARCH "amd64"
#elif defined(__aarch64__)
#define ZB_HOST_ARCH "arm64"
#else
#define ZB_HOST_ARCH "unknown"
#endif
#if defined(__clang__)
#define ZB_HOST_COMPILER \
    "clang-" ZB_STRINGIFY(__clang_major__) "." ZB_STRINGIFY(__clang_minor__) "." ZB_STRINGIFY(__clang_patchlevel__)
#elif defined(__GNUC__)
#define ZB_HOST_COMPILER "gcc-" ZB_STRINGIFY(__GNUC__) "." ZB_STRINGIFY(__GNUC_MINOR__) "." ZB_STRINGIFY(__GNUC_PATCHLEVEL__)
#else
#define ZB_HOST_COMPILER "c++"
#endif

// Operating system and processor, as two words ("linux amd64").
inline constexpr std::string_view G_sHostPlatform = ZB_HOST_OS " " ZB_HOST_ARCH;

// The runtime the driver was built with (compiler and version), a blank and the platform
// ("gcc-12.2.0 linux amd64"). Sent in the client attributes and returned by the
// host-runtime escape function.
inline constexpr std::string_view G_sHostRuntime = ZB_HOST_COMPILER " " ZB_HOST_OS " " ZB_HOST_ARCH;

#undef ZB_HOST_COMPILER
#undef ZB_HOST_ARCH
#undef ZB_HOST_OS
#undef ZB_STRINGIFY
#undef ZB_STRINGIFY_VALUE

// A compiled pattern with the word it recognises: an escape clause keyword ("d", "fn"), a
// scalar function name ("ATAN2") or a driver escape function name without its prefix
// ("AMP_COUNT").
struct NamedPattern {
    std::string_view name;
    std::unique_ptr<RE2> pattern;
};

struct PackageTables {
    PackageTables();
    PackageTables(const PackageTables&) = delete;
    PackageTables& operator=(const PackageTables&) = delete;

    // Host-name patterns of certificate names: any character other than an ASCII letter,
    // digit or underscore; a backslash followed by an asterisk.
    RE2 regexNonAlphaNumeric;
    RE2 regexBackslashAsterisk;

    // INSERT INTO [database.]table [(columns)] [VALUES] (?, ?, ...) [;] with the groups
    // database, table and column list; case ignored, "." also matches line ends.
    RE2 regexBurstLoadInsertValuesStatement;

    // "[Error N]": the number of a numbered driver or database error.
    RE2 regexErrorCode;

    // Anchored, case-ignoring patterns of the escape translator, in the order they are tried:
    // the clause keywords ("{d ", "{fn ", ...), the translated scalar functions and the
    // driver's own escape functions (each "ZEMBRICA_" and the name).
    std::vector<NamedPattern> escapeClausePatterns;
    std::vector<NamedPattern> scalarFunctionPatterns;
    std::vector<NamedPattern> driverEscapeFunctionPatterns;

    // Standard cipher-suite name ("TLS_AES_128_GCM_SHA256") -> 16-bit suite identifier, for
    // every suite the TLS library implements that both authenticates the server and encrypts.
    std::map<std::string, uint16_t, std::less<>> g_mapCipherNameToID;

    // Protocol version identifier -> name, 0x0300 "SSLv3" to 0x0304 "TLSv1.3".
    std::map<uint16_t, std::string> g_mapTLSVersionIDToName;

    // Name -> identifier of each version that at least one of those suites can run over.
    // SSL 3.0 is never among them.
    std::map<std::string, uint16_t, std::less<>> g_mapTLSVersionNameToID;

    // Dotted certificate object identifier -> descriptive name (59 entries).
    std::map<std::string, std::string, std::less<>> g_mapOIDs;

    // The SQL type text of a typed-parameter escape: a parenthesised list of numbers with an
    // optional blank before it; the scale of an INTERVAL ... TO SECOND(n) type; the leading
    // field digits of an INTERVAL type.
    RE2 regexParameterTypeNumbers;
    RE2 regexIntervalToSecondScale;
    RE2 regexIntervalDigits;

    RE2 reNonDigits;  // runs of non-digits
    RE2 reWhiteSpace;  // runs of white space
};

// The one set of tables, built on the first call.
const PackageTables& packageTables();

}  // namespace zembrica
