// The driver's own escape functions (zembrica_...): request options set on the rows object,
// the auto-commit switches of the connection, and answers about the connection and the
// driver that replace their block. Also the parsers of their typed-parameter and CSV
// delimiter arguments.
#include <charconv>
#include <limits>

#include <fmt/format.h>

#include "zembricasql/connect/connect.h"
#include "zembricasql/errors/helpers.h"
#include "zembricasql/errors/log.h"
#include "zembricasql/errors/package_tables.h"
#include "zembricasql/escape/NativeSQL.h"
#include "zembricasql/escape/NativeSQLConfig.h"
#include "zembricasql/logon/logon.h"
#include "zembricasql/params/params.h"
#include "zembricasql/rows/ZembricaRows.h"
#include "zembricasql/transport/transport.h"
#include "zembricasql/wire/connection.h"

namespace zembrica {

namespace {

using A = escCall;

// The two words returned here are the answers that AUTOCOMMIT, LOB_SUPPORT, SIP_SUPPORT and the
// other yes/no keywords of zembrica_provide give in place of their block.
std::string boolText(bool value) { return value ? "true" : "false"; }

// Accepts only unsigned decimal digits that fill the whole text. "" and "12a" give invalid syntax,
// and so do "+5" and "-5", since from_chars takes no sign for an unsigned type.
// "18446744073709551616" gives out of range: from_chars still consumes every digit, so the end
// check passes and the range error is reported on its own.
Result<uint64_t> parse10Uint64(std::string_view text) {
    uint64_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 10);
    if (text.empty() || end != text.data() + text.size() || (ec != std::errc() && ec != std::errc::result_out_of_range)) {
        return Error::fromText(fmt::format("parsing \"{}\": invalid syntax", text));
    }
    if (ec == std::errc::result_out_of_range) return Error::fromText(fmt::format("parsing \"{}\": value out of range", text));
    return value;
}

// An optional sign and decimal digits.
Result<int64_t> parse10Int64(std::string_view text) {
    std::string_view digits = text;
    // from_chars takes a leading '-' but not '+', so one '+' is stripped here. The error texts
    // below still quote the original argument.
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    int64_t value = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value, 10);
    // A lone "+" leaves no digits, and "++5" leaves a second '+'. Both are refused as invalid
    // syntax, as are trailing bytes after the digits.
    if (digits.empty() || digits.front() == '+' || end != digits.data() + digits.size() ||
        (ec != std::errc() && ec != std::errc::result_out_of_range)) {
        return Error::fromText(fmt::format("parsing \"{}\": invalid syntax", text));
    }
    if (ec == std::errc::result_out_of_range) return Error::fromText(fmt::format("parsing \"{}\": value out of range", text));
    return value;
}

// A decimal argument into a request field; otherwise "Escape function NAME requires numeric
// argument" with the parser's error as cause.
template <class T>
std::string numericArgument(A& c, std::string_view function, T& field) {
    // The argument is always read as an unsigned 64-bit number and then narrowed to the field's
    // type, so a negative text such as "-1" fails as invalid syntax.
    Result<uint64_t> number = parse10Uint64(c.a[0]);
    // A value that fits 64 bits but not T is given the same out-of-range error. With a uint16_t
    // field, "70000" exceeds 65535 and is refused.
    if (number.ok() && number.value() > std::numeric_limits<T>::max()) {
        number = Error::fromText(fmt::format("parsing \"{}\": value out of range", c.a[0]));
    }
    if (!number.ok()) {
        // On failure the field keeps its earlier value and the error is left in c.error. The block
        // is still replaced by nothing.
        c.error = c.rows.con().makeDriverError(number.error(), "Escape function {} requires numeric argument", function);
        return "";
    }
    // The check above keeps the value within T, so the cast keeps it whole.
    field = static_cast<T>(number.value());
    return "";
}

// A one-byte argument into an OPTIONS parcel byte.
std::string byteArgument(A& c, std::string_view function, uint8_t& field) {
    // The length is counted in bytes, so a character that takes two or more bytes in UTF-8 is
    // refused as well as an empty or longer argument.
    if (c.a[0].size() != 1) {
        c.error = c.rows.con().makeDriverError(Error(), "Invalid argument {} for escape function {}", c.a[0], function);
        return "";
    }
    field = static_cast<uint8_t>(c.a[0][0]);
    return "";
}

std::string delimiterArgument(A& c, std::string_view function, std::string& field) {
    // The field is written before the result is checked, so even on an invalid argument it takes
    // the text that validateFieldDelimiter returns.
    fieldDelimiter checked = validateFieldDelimiter(c.a[0]);
    field = std::move(checked.text);
    if (!checked.ok) {
        c.error = c.rows.con().makeDriverError(Error(), "Escape function {} has invalid argument {}", function, c.a[0]);
    }
    return "";
}

std::string setFileExporter(A& c) {
    ZembricaRows& rows = c.rows;
    // Once an exporter is set on the rows object, further calls leave it unchanged and do not even
    // look up their argument.
    if (rows.m_fileExporter) return "";
    const auto& managers = rows.con().m_mapRequestToManager;
    // The argument is used as the key into the connection's map from request text to manager. An
    // unknown key is an error.
    const auto found = managers.find(std::string(c.a[0]));
    if (found == managers.end()) {
        c.error = rows.con().makeDriverError(Error(),
                                             "Escape function ZEMBRICA_SET_FILE_EXPORTER is unable to retrieve the "
                                             "BurstExportManager associated with the query '{}'",
                                             c.a[0]);
        return "";
    }
    // A null entry, or one that yields no burst export manager, leaves both exporter fields
    // unchanged and sets no error.
    burstExportManager* manager = found->second ? found->second->ValueAsBurstExport() : nullptr;
    if (manager != nullptr) {
        rows.m_fileExporter = manager->Value().getFileExporter();
        rows.m_nFileExporterType = manager->Value().getFileExporterType();
    }
    return "";
}

// Which parsed numbers a typed parameter keeps.
enum Keep : uint8_t { kNone = 0, kByteCount = 1, kPrecisionScale = 2, kDigits = 4, kScale = 8 };

// One row of the typed-parameter table. code is stored as the cooked data type, and keep is a mask
// of Keep bits naming which parsed numbers are copied.
struct ParameterType {
    std::string_view name;
    uint16_t code;
    uint8_t keep;
};

// Names are compared whole against the type name after parseEscapeParameterMetadata has normalised
// it. The search is linear and the first equal name wins.
constexpr ParameterType kParameterTypes[] = {
    {"BLOB AS LOCATOR", 408, kNone},
    {"CLOB AS LOCATOR", 424, kNone},
    {"XML AS LOCATOR", 860, kNone},
    {"JSON AS LOCATOR", 884, kNone},
    {"JSON", 880, kByteCount},
    {"BYTE", 692, kByteCount},
    {"CHAR", 452, kByteCount},
    {"VARBYTE", 688, kByteCount},
    {"VARCHAR", 448, kByteCount},
    {"LONG VARBYTE", 696, kNone},
    {"LONG VARCHAR", 456, kNone},
    {"XML", 852, kNone},
    {"BYTEINT", 756, kNone},
    {"SMALLINT", 500, kNone},
    {"INTEGER", 496, kNone},
    {"BIGINT", 600, kNone},
    {"FLOAT", 480, kNone},
    {"NUMBER", 604, kNone},
    {"DECIMAL", 484, kPrecisionScale},
    {"INTERVAL YEAR", 776, kDigits},
    {"INTERVAL YEAR TO MONTH", 780, kDigits},
    {"INTERVAL MONTH", 784, kDigits},
    {"INTERVAL DAY", 788, kDigits},
    {"INTERVAL DAY TO HOUR", 792, kDigits},
    {"INTERVAL DAY TO MINUTE", 796, kDigits},
    {"INTERVAL DAY TO SECOND", 800, kDigits | kScale},
    {"INTERVAL HOUR", 804, kDigits},
    {"INTERVAL HOUR TO MINUTE", 808, kDigits},
    {"INTERVAL HOUR TO SECOND", 812, kDigits | kScale},
    {"INTERVAL MINUTE", 816, kDigits},
    {"INTERVAL MINUTE TO SECOND", 820, kDigits | kScale},
    {"INTERVAL SECOND", 824, kDigits | kScale},
    {"PERIOD(DATE)", 832, kNone},
    {"PERIOD(TIME)", 836, kScale},
    {"PERIOD(TIME WITH TIME ZONE)", 840, kScale},
    {"PERIOD(TIMESTAMP)", 844, kScale},
    {"PERIOD(TIMESTAMP WITH TIME ZONE)", 848, kScale},
    {"DATE ANSI", 748, kNone},
    {"DATE INTEGER", 752, kNone},
    {"TIME", 760, kScale},
    {"TIME WITH TIME ZONE", 768, kScale},
    {"TIMESTAMP", 764, kScale},
    {"TIMESTAMP WITH TIME ZONE", 772, kScale},
    {"DATASET STORAGE FORMAT AVRO", 512, kByteCount},
    {"DATASET STORAGE FORMAT CSV", 516, kByteCount},
};

std::string parameter(A& c) {
    ZembricaRows& rows = c.rows;
    zembricaConnection& con = rows.con();
    // The index is parsed as a signed number, so a negative index is accepted and used as a map
    // key like any other.
    const Result<int64_t> index = parse10Int64(c.a[0]);
    if (!index.ok()) {
        c.error = con.makeDriverError(index.error(), "Invalid parameter index {} for escape function ZEMBRICA_PARAMETER",
                                      c.a[0]);
        return "";
    }
    const escapeParameterMetadata parsed = parseEscapeParameterMetadata(c.a[1]);
    if (con.hasDebugLog()) {
        debugLog("processEscapeBlock: fn zembrica_parameter sDataType={} uPrecision={} uScale={} uIntervalDigits={} "
                 "uByteCount={}",
                 parsed.sTypeName, parsed.uPrecision, parsed.uScale, parsed.uIntervalDigits, parsed.uByteCount);
    }
    // Numbers not named by the entry's keep bits stay at the defaults of escParamDataTypeMetadata.
    // For example, DECIMAL keeps precision and scale, and INTERVAL DAY TO SECOND keeps interval
    // digits and scale.
    for (const ParameterType& type : kParameterTypes) {
        if (type.name != parsed.sTypeName) continue;
        escParamDataTypeMetadata fixed;
        fixed.m_uCookedDataType = type.code;
        if (type.keep & kByteCount) fixed.m_uByteCount = parsed.uByteCount;
        if (type.keep & kPrecisionScale) {
            fixed.m_uPrecision = parsed.uPrecision;
            fixed.m_uScale = parsed.uScale;
        }
        if (type.keep & kDigits) fixed.m_uIntervalDigits = parsed.uIntervalDigits;
        if (type.keep & kScale) fixed.m_uScale = parsed.uScale;
        // A later block for the same index replaces the earlier metadata.
        rows.m_mapParameterDataTypes[index.value()] = fixed;
        return "";
    }
    // An unknown type name sets an error and leaves the parameter map unchanged.
    c.error = con.makeDriverError(
        Error(), "Invalid data type '{}' (parameter index {}) for escape function ZEMBRICA_PARAMETER", parsed.sTypeName,
        c.a[0]);
    return "";
}

// The keyword of zembrica_provide in upper case, as a Unicode upper-casing would give it for
// the keywords (only ASCII letters, the long s and the dotless i upper-case to ASCII).
std::string provideKeyword(std::string_view written) {
    std::string out;
    out.reserve(written.size());
    for (size_t i = 0; i < written.size();) {
        const std::string_view rest = written.substr(i);
        // Each step advances by one whole character, so the bytes of a multibyte character are
        // never upper-cased one at a time.
        const size_t length = utf8CharLength(rest);
        // These two-byte characters are tested before the ASCII case because they upper-case to
        // ASCII letters. For example, "config_reſponse" becomes "CONFIG_RESPONSE".
        if (rest.starts_with("\xC5\xBF")) {
            out += 'S';  // U+017F LATIN SMALL LETTER LONG S
        } else if (rest.starts_with("\xC4\xB1")) {
            out += 'I';  // U+0131 LATIN SMALL LETTER DOTLESS I
        } else if (length == 1 && rest[0] >= 'a' && rest[0] <= 'z') {
            out += static_cast<char>(rest[0] - 'a' + 'A');
        } else {
            // Any other character is copied unchanged, so a keyword written with another non-ASCII
            // letter matches nothing and ends in the unrecognised-argument error.
            out += rest.substr(0, length);
        }
        i += length;
    }
    return out;
}

std::string socketAddress(const zembricaConnection& con, bool local) {
    // Without a socket the address text is empty.
    if (!con.m_socket) return "";
    return local ? con.m_socket->localAddress() : con.m_socket->remoteAddress();
}

std::string provide(A& c) {
    ZembricaRows& rows = c.rows;
    zembricaConnection& con = rows.con();
    const std::string keyword = provideKeyword(c.a[0]);
    // Keywords that answer a question return text that replaces the block. The REQUEST_SCOPE_
    // keywords change the rows object instead and leave nothing in place of the block.
    if (keyword == "CONFIG_RESPONSE") return configResponseJSON(con.m_config);
    if (keyword == "CONNECTION_ID") return con.m_sConnectionID;
    if (keyword == "DEFAULT_CONNECTION") return "false";
    if (keyword == "HOST_ID") return fmt::format("{}", con.m_uHostID);
    if (keyword == "JAVA_CHARSET_NAME") return "UTF8";
    if (keyword == "LOB_SUPPORT") return boolText(rows.m_bUseLOB);
    if (keyword == "LOCAL_ADDRESS") return hostFromAddr(socketAddress(con, true));
    if (keyword == "LOCAL_PORT") return portFromAddr(socketAddress(con, true));
    if (keyword == "ORIGINAL_HOSTNAME") return con.m_params.M_sHostName;
    if (keyword == "REDRIVE_ACTIVE") return boolText(con.m_bRedriveActive);
    // The answer is the connected host name, a slash, then the host part of the socket's remote
    // address.
    if (keyword == "REMOTE_ADDRESS") return con.m_sConnectedHostName + "/" + hostFromAddr(socketAddress(con, false));
    if (keyword == "REMOTE_PORT") return portFromAddr(socketAddress(con, false));
    if (keyword == "REQUEST_SCOPE_LOB_SUPPORT_OFF") {
        rows.m_bUseLOB = false;
        return "";
    }
    if (keyword == "REQUEST_SCOPE_RECEIVE_ONLY") {
        rows.m_bReceiveOnly = true;
        return "";
    }
    if (keyword == "REQUEST_SCOPE_REFRESH_RSMD") {
        // This writes the same byte that ZEMBRICA_RPO sets, so whichever of the two is applied
        // last decides its value.
        rows.m_byRPO = 'B';
        return "";
    }
    if (keyword == "REQUEST_SCOPE_SEND_ONLY") {
        rows.m_bSendOnly = true;
        return "";
    }
    if (keyword == "REQUEST_SCOPE_SIP_SUPPORT_OFF") {
        // Turning SIP off clears sending as well as wanting it.
        rows.m_bWantSIP = false;
        rows.m_bSendSIP = false;
        return "";
    }
    if (keyword == "RNP_ACTIVE") return boolText(con.m_bRNPActive);
    if (keyword == "SESSION_CHARSET_CODE") return "191";
    if (keyword == "SESSION_CHARSET_NAME") return "UTF8";
    if (keyword == "SIP_SUPPORT") return boolText(rows.m_bWantSIP);
    if (keyword == "TRANSACTION_MODE") return isAnsiMode(con) ? "ANSI" : "ZEMB";
    c.error = con.makeDriverError(Error(), "Unrecognized argument {} for escape function ZEMBRICA_PROVIDE", c.a[0]);
    return "";
}

// Sets a flag of the rows object and leaves nothing in place of the block.
template <bool ZembricaRows::*Field, bool Value = true>
std::string setFlag(A& c) {
    // Value defaults to true, so only entries that pass false, such as POSIXLT_OFF, clear a flag.
    c.rows.*Field = Value;
    return "";
}

// The rows handle names the request in the driver's table of rows objects, and the exported
// interface writes it in front of every request text. A second one in the same text would put
// the request under a number of the host's choosing (another request's handle, or one the
// interface hands out next), so it ends the request before it is registered or sent.
std::string rowsHandle(A& c) {
    // The flag is set before the number is parsed, so a second block is refused even when the
    // first one's argument was invalid.
    if (c.rows.m_bRowsHandleGiven) {
        c.error = c.rows.con().makeDriverError(
            Error(), "Escape function ZEMBRICA_ROWS_HANDLE may appear only once in a request text, and the exported "
                     "interface puts it in front of every request");
        return "";
    }
    c.rows.m_bRowsHandleGiven = true;
    return numericArgument(c, "ZEMBRICA_ROWS_HANDLE", c.rows.m_uRowsHandle);
}

template <std::string ZembricaRows::*Field>
std::string setText(A& c) {
    // The argument is copied without any check. An empty argument never arrives here:
    // processEscapeBlock counts a single empty argument as none, so the entry's count of 1 refuses
    // it first.
    c.rows.*Field = std::string(c.a[0]);
    return "";
}

// clang-format off
constexpr escEntry kDriverEntries[] = {
    {"AMP_COUNT", {0}, 1, [](A& c) { return fmt::format("{}", c.rows.con().m_config.M_uAMPCount); }},
    {"AUTOCOMMIT_OFF", {0}, 1, [](A& c) { c.rows.con().m_bAutoCommit = false; return std::string(); }},
    {"AUTOCOMMIT_ON", {0}, 1, [](A& c) { c.rows.con().m_bAutoCommit = true; return std::string(); }},
    {"AUTOCOMMIT", {0}, 1, [](A& c) { return boolText(c.rows.con().m_bAutoCommit); }},
    {"BYPASS_TX_COMMANDS", {0}, 1, setFlag<&ZembricaRows::m_bBypassTxCommands>},
    {"COMMIT", {0}, 1, setFlag<&ZembricaRows::m_bCommitRequest>},
    {"DATABASE_VERSION", {0}, 1, [](A& c) { return c.rows.con().m_config.M_sDatabaseVersion; }},
    {"DRIVER_VERSION", {0}, 1, [](A&) { return *G_sVersionNumber.get(); }},
    {"FAILFAST", {0}, 1, setFlag<&ZembricaRows::m_bFailFast>},
    {"FAKE_RESULT_SETS", {0}, 1, setFlag<&ZembricaRows::m_bFakeResultSets>},
    {"GETLOGLEVEL", {0}, 1, [](A& c) { return fmt::format("{}", c.rows.con().m_params.M_uLog); }},
    {"HOST_RUNTIME", {0}, 1, [](A&) { return std::string(G_sHostRuntime); }},
    {"LOGON_SEQUENCE_NUMBER", {0}, 1, setFlag<&ZembricaRows::m_bLSN>},
    {"NATIVESQL", {0}, 1, setFlag<&ZembricaRows::m_bNoExecute>},
    {"POSIXLT_OFF", {0}, 1, setFlag<&ZembricaRows::m_bPOSIXlt, false>},
    {"POSIXLT_ON", {0}, 1, setFlag<&ZembricaRows::m_bPOSIXlt>},
    {"PROGRAM_NAME", {0}, 1, [](A&) { return getOSProgramName(); }},
    {"SESSION_NUMBER", {0}, 1, [](A& c) { return fmt::format("{}", c.rows.con().m_uSessionNumber); }},
    {"UNTRUSTED", {0}, 1, [](A&) { return std::string(); }},
    {"ERROR_TABLE_1_SUFFIX", {1}, 1, setText<&ZembricaRows::m_sErrorTable1Suffix>},
    {"ERROR_TABLE_2_SUFFIX", {1}, 1, setText<&ZembricaRows::m_sErrorTable2Suffix>},
    {"ERROR_TABLE_DATABASE", {1}, 1, setText<&ZembricaRows::m_sErrorTableDatabase>},
    {"GET_ERRORS", {0}, 1, setFlag<&ZembricaRows::m_bGetErrors>},
    {"GET_WARNINGS", {0}, 1, setFlag<&ZembricaRows::m_bGetWarnings>},
    {"REQUIRE_BURSTLOAD", {0}, 1, setFlag<&ZembricaRows::m_bRequireBurstLoad>},
    {"TRY_BURSTLOAD", {0}, 1, setFlag<&ZembricaRows::m_bTryBurstLoad>},
    {"REQUIRE_BURSTEXPORT", {0}, 1, setFlag<&ZembricaRows::m_bRequireBurstExport>},
    {"TRY_BURSTEXPORT", {0}, 1, setFlag<&ZembricaRows::m_bTryBurstExport>},
    {"ERROR_QUERY_COUNT", {1}, 1, [](A& c) { return numericArgument(c, "ZEMBRICA_ERROR_QUERY_COUNT", c.rows.m_uErrorQueryCount); }},
    {"ERROR_QUERY_INTERVAL", {1}, 1, [](A& c) { return numericArgument(c, "ZEMBRICA_ERROR_QUERY_INTERVAL", c.rows.m_uErrorQueryInterval); }},
    {"READ_CSV", {1}, 1, setText<&ZembricaRows::m_sCSVPathName>},
    {"WRITE_CSV", {1}, 1, [](A& c) {
        // When m_bNoExecute is already set (ZEMBRICA_NATIVESQL sets it), this block leaves the
        // export fields alone. In that case the relative order of the two blocks in the text
        // matters.
        if (!c.rows.m_bNoExecute) {
            c.rows.m_sExportPathName = std::string(c.a[0]);
            // This is the same type field that setFileExporter fills from a manager.
            c.rows.m_nFileExporterType = 1;
        }
        return std::string();
    }},
    {"FIELD_SEP", {1, 0}, 2, [](A& c) { return delimiterArgument(c, "ZEMBRICA_FIELD_SEP", c.rows.m_sFieldSeparator); }},
    {"FIELD_QUOTE", {1, 0}, 2, [](A& c) { return delimiterArgument(c, "ZEMBRICA_FIELD_QUOTE", c.rows.m_sFieldQuote); }},
    {"SET_FILE_EXPORTER", {1}, 1, setFileExporter},
    {"SESSIONS", {1}, 1, [](A& c) { return numericArgument(c, "ZEMBRICA_SESSIONS", c.rows.m_uSessions); }},
    {"ROLLBACK", {0}, 1, [](A& c) {
        // The rollback is written into the text as a statement: ROLLBACK in ANSI mode, ABORT
        // otherwise. The bypass flag is set along with it.
        c.rows.m_bBypassTxCommands = true;
        return std::string(isAnsiMode(c.rows.con()) ? "ROLLBACK" : "ABORT");
    }},
    {"ROWS_HANDLE", {1}, 1, rowsHandle},
    {"RPO", {1}, 1, [](A& c) { return byteArgument(c, "ZEMBRICA_RPO", c.rows.m_byRPO); }},
    {"LOBSELECT", {1}, 1, [](A& c) { return byteArgument(c, "ZEMBRICA_LOBSELECT", c.rows.m_byLOBSelect); }},
    {"CLOBTRANSLATE", {1}, 1, [](A& c) { return byteArgument(c, "ZEMBRICA_CLOBTRANSLATE", c.rows.m_byCLOBTranslate); }},
    {"PARAMETER", {2}, 1, parameter},
    {"SOCKET_INFO", {0}, 1, [](A& c) {
        // Without a socket, the local and remote parts of this text are empty.
        const zembricaConnection& con = c.rows.con();
        return fmt::format("socket orig={} local={} remote={} connectattempts={}", con.m_params.M_sHostName,
                           socketAddress(con, true), socketAddress(con, false), con.m_nConnectAttempts);
    }},
    {"PROVIDE", {1}, 1, provide},
};
// clang-format on

static_assert(std::size(kDriverEntries) == 44);

// The low-order 64 bits of the number a run of digits writes (the field takes its own width).
uint64_t wrappingNumber(std::string_view digits) {
    // Digits are accumulated modulo 2^64, and callers narrow the result further. For
    // DECIMAL(300,2), 300 cast to uint8_t gives a precision of 44.
    uint64_t value = 0;
    for (char c : digits) value = value * 10 + static_cast<uint64_t>(c - '0');
    return value;
}

// The runs of decimal digits of the text, in order.
std::vector<std::string_view> digitRuns(std::string_view text) {
    // For example, "DECIMAL(18, 2)" yields "18" then "2". Every non-digit byte only separates
    // runs.
    std::vector<std::string_view> runs;
    for (size_t i = 0; i < text.size();) {
        if (text[i] < '0' || text[i] > '9') {
            ++i;
            continue;
        }
        const size_t start = i;
        while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
        runs.push_back(text.substr(start, i - start));
    }
    return runs;
}

bool isOneOf(std::string_view name, std::initializer_list<std::string_view> names) {
    for (std::string_view candidate : names) {
        if (name == candidate) return true;
    }
    return false;
}

uint16_t intervalDigits(std::string_view text) {
    std::string digit;
    // Only the first byte of the pattern's capture is read, as one digit. When the pattern does
    // not match, the default is 2.
    if (RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), packageTables().regexIntervalDigits, &digit)) {
        return static_cast<uint16_t>(digit[0] - '0');
    }
    return 2;
}

}  // namespace

std::span<const escEntry> driverEscapeEntries() { return kDriverEntries; }

// The type name is the text with the numbers pattern's matches removed. The numbers themselves are
// read from the original text, so a name such as DECIMAL still gets its precision and scale. Types
// in no branch keep the metadata defaults.
escapeParameterMetadata parseEscapeParameterMetadata(std::string_view typeText) {
    const PackageTables& tables = packageTables();
    escapeParameterMetadata out;
    out.sTypeName = std::string(typeText);
    RE2::GlobalReplace(&out.sTypeName, tables.regexParameterTypeNumbers, "");
    // Only the first "PERIOD (" is closed up to "PERIOD(", so that it matches the table spelling.
    if (const size_t at = out.sTypeName.find("PERIOD ("); at != std::string::npos) {
        out.sTypeName.replace(at, 8, "PERIOD(");
    }
    const std::string_view name = out.sTypeName;

    if (name == "DECIMAL") {
        const std::vector<std::string_view> runs = digitRuns(typeText);
        if (!runs.empty()) out.uPrecision = static_cast<uint8_t>(wrappingNumber(runs[0]));
        if (runs.size() > 1) out.uScale = static_cast<uint8_t>(wrappingNumber(runs[1]));
    } else if (isOneOf(name, {"BYTE", "CHAR", "JSON", "VARBYTE", "VARCHAR", "DATASET STORAGE FORMAT AVRO",
                              "DATASET STORAGE FORMAT CSV"})) {
        const std::vector<std::string_view> runs = digitRuns(typeText);
        if (!runs.empty()) out.uByteCount = wrappingNumber(runs[0]);
    } else if (isOneOf(name, {"TIME", "TIMESTAMP", "TIME WITH TIME ZONE", "TIMESTAMP WITH TIME ZONE", "PERIOD(TIME)",
                              "PERIOD(TIMESTAMP)", "PERIOD(TIME WITH TIME ZONE)",
                              "PERIOD(TIMESTAMP WITH TIME ZONE)"})) {
        const std::vector<std::string_view> runs = digitRuns(typeText);
        // With no digits, the TIME and TIMESTAMP family, and their PERIOD forms, take a scale of
        // 6.
        out.uScale = runs.empty() ? 6 : static_cast<uint8_t>(wrappingNumber(runs[0]));
    } else if (name == "INTERVAL SECOND") {
        out.uIntervalDigits = 2;
        out.uScale = 6;
        int found = 0;
        // Only the bytes '0' to '6' are read: the first becomes the interval digits and the second
        // the scale. "INTERVAL SECOND(4,3)" gives 4 and 3, and "INTERVAL SECOND(2)" gives 2 with
        // the default scale of 6.
        for (char c : typeText) {
            if (c < '0' || c > '6') continue;
            if (found == 0) out.uIntervalDigits = static_cast<uint16_t>(c - '0');
            if (found == 1) out.uScale = static_cast<uint8_t>(c - '0');
            if (++found == 2) break;
        }
    } else if (isOneOf(name, {"INTERVAL DAY TO SECOND", "INTERVAL HOUR TO SECOND", "INTERVAL MINUTE TO SECOND"})) {
        std::string digit;
        // The scale comes from the first byte of this pattern's capture, or 6 without a match. The
        // interval digits come from intervalDigits, which defaults to 2.
        out.uScale = RE2::PartialMatch(re2::StringPiece(typeText.data(), typeText.size()),
                                       tables.regexIntervalToSecondScale, &digit)
                         ? static_cast<uint8_t>(digit[0] - '0')
                         : 6;
        out.uIntervalDigits = intervalDigits(typeText);
    } else if (isOneOf(name, {"INTERVAL YEAR", "INTERVAL YEAR TO MONTH", "INTERVAL MONTH", "INTERVAL DAY",
                              "INTERVAL DAY TO HOUR", "INTERVAL DAY TO MINUTE", "INTERVAL HOUR",
                              "INTERVAL HOUR TO MINUTE", "INTERVAL MINUTE"})) {
        out.uIntervalDigits = intervalDigits(typeText);
    }
    return out;
}

fieldDelimiter validateFieldDelimiter(std::string_view argument) {
    // A doubled quote inside quotes names the quote character itself as the delimiter.
    if (argument == "''''") return {true, "'"};
    if (argument == "\"\"\"\"") return {true, "\""};
    // Three characters, an invalid byte counting as one.
    std::array<std::string_view, 3> chars;
    size_t count = 0;
    // Every character is counted, but only the first three are kept, so a longer argument still
    // fails the count test below.
    for (size_t i = 0; i < argument.size(); ++count) {
        const size_t length = utf8CharLength(argument.substr(i));
        if (count < 3) chars[count] = argument.substr(i, length);
        i += length;
    }
    // Anything other than three characters is refused, and the whole argument is returned as the
    // text.
    if (count != 3) return {false, std::string(argument)};
    const std::string middle(chars[1]);
    // The opening and closing characters must be the same kind of quote. "'|'" gives {true, "|"},
    // while "'|\"" gives {false, "|"}.
    const bool quoted = chars[0] == chars[2] && (chars[0] == "'" || chars[0] == "\"");
    // One valid character, not CR, LF or the replacement character.
    return {quoted && validFieldDelimiter(middle), middle};
}

}  // namespace zembrica
