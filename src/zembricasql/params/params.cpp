// Connection parameters: decoding, validation, delegation to further sessions and the text
// form for log lines. The one table kParamSpecs below drives all four.
#include "zembricasql/params/params.h"

#include <array>
#include <charconv>
#include <exception>
#include <limits>
#include <string>
#include <system_error>
#include <type_traits>
#include <variant>

#include <nlohmann/json.hpp>
#include <openssl/crypto.h>

#include "utfconvert/ConvertUTF.h"
#include "zembricasql/errors/package_tables.h"

namespace zembrica {

namespace {

// How a key's value is written in the JSON object.
enum class Form {
    Text,           // a JSON string
    NumberInText,   // a JSON string holding decimal digits
    BooleanInText,  // a JSON string holding exactly true or false
};

using MemberPointer = std::variant<std::string ConParams::*, bool ConParams::*, uint16_t ConParams::*,
                                   uint32_t ConParams::*, uint64_t ConParams::*>;

struct ParamSpec {
    std::string_view key;
    std::string_view member;  // the member's name, for the text form
    MemberPointer pointer;
    bool delegated;  // handed on to a further session by getDelegatedConParams
    bool secret;     // masked in the text form
};

constexpr bool kDelegated = true;
constexpr bool kSecret = true;

// Every parameter, in the order of the record's members.
const std::array<ParamSpec, 45> kParamSpecs = {{
    {"account", "M_sAccount", &ConParams::M_sAccount, kDelegated, false},
    {"browser", "M_sBrowser", &ConParams::M_sBrowser, false, false},
    {"browser_timeout", "M_uBrowserTimeout", &ConParams::M_uBrowserTimeout, false, false},
    {"client_extra", "M_sClientExtra", &ConParams::M_sClientExtra, kDelegated, false},
    {"client_kind", "M_sClientKind", &ConParams::M_sClientKind, kDelegated, false},
    {"client_osname", "M_sClientOsName", &ConParams::M_sClientOsName, kDelegated, false},
    {"client_stack", "M_sClientStack", &ConParams::M_sClientStack, kDelegated, false},
    {"client_vmname", "M_sClientVmName", &ConParams::M_sClientVmName, kDelegated, false},
    {"column_name", "M_bColumnName", &ConParams::M_bColumnName, false, false},
    {"concurrent_interval", "M_uLCCIntervalMs", &ConParams::M_uLCCIntervalMs, kDelegated, false},
    {"concurrent_limit", "M_uLCCLimit", &ConParams::M_uLCCLimit, kDelegated, false},
    {"connect_failure_ttl", "M_uConnectFailureTTL", &ConParams::M_uConnectFailureTTL, kDelegated, false},
    {"connect_function", "M_uConnectFunction", &ConParams::M_uConnectFunction, false, false},
    {"connect_timeout", "M_uConnectTimeoutMs", &ConParams::M_uConnectTimeoutMs, kDelegated, false},
    {"cop", "M_bCop", &ConParams::M_bCop, kDelegated, false},
    {"coplast", "M_bCopLast", &ConParams::M_bCopLast, kDelegated, false},
    {"database", "M_sDatabase", &ConParams::M_sDatabase, false, false},
    {"dbs_port", "M_uDbsPort", &ConParams::M_uDbsPort, kDelegated, false},
    {"encryptdata", "M_bEncryptData", &ConParams::M_bEncryptData, kDelegated, false},
    {"fake_result_sets", "M_bFakeResultSets", &ConParams::M_bFakeResultSets, false, false},
    {"field_quote", "M_sFieldQuote", &ConParams::M_sFieldQuote, false, false},
    {"field_sep", "M_sFieldSeparator", &ConParams::M_sFieldSeparator, false, false},
    {"host", "M_sHostName", &ConParams::M_sHostName, kDelegated, false},
    {"https_port", "M_uHTTPSPort", &ConParams::M_uHTTPSPort, kDelegated, false},
    {"immediate", "M_bImmediate", &ConParams::M_bImmediate, false, false},
    {"lob_support", "M_bLOBSupport", &ConParams::M_bLOBSupport, false, false},
    {"log", "M_uLog", &ConParams::M_uLog, kDelegated, false},
    {"logdata", "M_sLogData", &ConParams::M_sLogData, kDelegated, kSecret},
    {"logmech", "M_sLogMech", &ConParams::M_sLogMech, kDelegated, false},
    {"logon_sequence_number", "M_uLogonSequenceNumber", &ConParams::M_uLogonSequenceNumber, false, false},
    {"max_message_body", "M_uMaxMessageBodySize", &ConParams::M_uMaxMessageBodySize, kDelegated, false},
    {"oidc_scope", "M_sOIDCScope", &ConParams::M_sOIDCScope, false, false},
    {"oidc_token", "M_sOIDCToken", &ConParams::M_sOIDCToken, false, false},
    {"partition", "M_sPartition", &ConParams::M_sPartition, false, false},
    {"password", "M_sPassword", &ConParams::M_sPassword, kDelegated, kSecret},
    {"posixlt", "M_bPOSIXlt", &ConParams::M_bPOSIXlt, false, false},
    {"sip_support", "M_bSIPSupport", &ConParams::M_bSIPSupport, false, false},
    {"sslca", "M_sSSLCAFile", &ConParams::M_sSSLCAFile, kDelegated, false},
    {"sslcapath", "M_sSSLCAPath", &ConParams::M_sSSLCAPath, kDelegated, false},
    {"sslcipher", "M_sSSLCipher", &ConParams::M_sSSLCipher, kDelegated, false},
    {"sslmode", "M_sSSLMode", &ConParams::M_sSSLMode, kDelegated, false},
    {"sslprotocol", "M_sSSLProtocol", &ConParams::M_sSSLProtocol, kDelegated, false},
    {"tmode", "M_sTMode", &ConParams::M_sTMode, false, false},
    {"user", "M_sUserName", &ConParams::M_sUserName, kDelegated, false},
    {"zembrica_values", "M_bZembricaValues", &ConParams::M_bZembricaValues, kDelegated, false},
}};

constexpr std::string_view kMask = "********";

Form formOf(const MemberPointer& pointer) {
    if (std::holds_alternative<std::string ConParams::*>(pointer)) {
        return Form::Text;
    }
    if (std::holds_alternative<bool ConParams::*>(pointer)) {
        return Form::BooleanInText;
    }
    return Form::NumberInText;
}

char asciiLower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool equalIgnoringCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (size_t i = 0; i < a.size(); ++i) {
        if (asciiLower(a[i]) != asciiLower(b[i])) {
            return false;
        }
    }
    return true;
}

// The parameter a JSON key names: the exact name, else the name matched regardless of case.
const ParamSpec* findSpec(std::string_view key) {
    for (const ParamSpec& spec : kParamSpecs) {
        if (spec.key == key) {
            return &spec;
        }
    }
    for (const ParamSpec& spec : kParamSpecs) {
        if (equalIgnoringCase(spec.key, key)) {
            return &spec;
        }
    }
    return nullptr;
}

}  // namespace

bool isSecretParamKey(std::string_view key) {
    const ParamSpec* spec = findSpec(key);
    return spec == nullptr || spec->secret;
}

namespace {

// Decimal digits only (no sign, no blanks), at least one, and a value that fits T.
template <class T>
bool parseDecimal(std::string_view text, T& value) {
    if (text.empty()) {
        return false;
    }
    for (char c : text) {
        if (c < '0' || c > '9') {
            return false;
        }
    }
    T parsed = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), parsed);
    if (ec != std::errc() || end != text.data() + text.size()) {
        return false;
    }
    value = parsed;
    return true;
}

template <class T>
constexpr unsigned bitsOf() {
    return std::numeric_limits<T>::digits;
}

// Receives the JSON reader's events and stores the parameters' values as they come, so that
// when a key occurs twice (also in another letter case) the later value wins. Stops at the
// first problem and keeps its description, which becomes the cause of the parse error.
// A value never appears in a description unless it is a number or boolean parameter's.
class ParamsReader : public nlohmann::json_sax<nlohmann::json> {
public:
    explicit ParamsReader(ConParams& params) : m_params(params) {}

    const std::string& problem() const { return m_sProblem; }

    bool null() override {
        // Leaves the value as it is: the default, or what an earlier occurrence set.
        return true;
    }

    bool boolean(bool) override { return wrongKind("a boolean"); }
    bool number_integer(number_integer_t) override { return wrongKind("a number"); }
    bool number_unsigned(number_unsigned_t) override { return wrongKind("a number"); }
    bool number_float(number_float_t, const string_t&) override { return wrongKind("a number"); }
    bool binary(binary_t&) override { return wrongKind("binary data"); }

    bool string(string_t& value) override {
        if (m_nDepth == 0) {
            return wrongKind("a string");
        }
        return std::visit([&](auto pointer) { return store(pointer, value); }, m_pSpec->pointer);
    }

    bool start_object(std::size_t) override {
        if (m_nDepth != 0) {
            return wrongKind("an object");
        }
        m_nDepth = 1;
        return true;
    }

    bool end_object() override {
        m_nDepth = 0;
        return true;
    }

    bool start_array(std::size_t) override { return wrongKind("an array"); }
    bool end_array() override { return true; }

    bool key(string_t& key) override {
        m_pSpec = findSpec(key);
        if (m_pSpec == nullptr) {
            m_sProblem = fmt::format("unknown field \"{}\"", key);
            return false;
        }
        return true;
    }

    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
        // The reader's text quotes the token it failed on, which may be part of a password:
        // keep what it says about the failure and drop the quotation.
        std::string_view text = ex.what();
        size_t quoted = text.find("; last read: '");
        m_sProblem = std::string(text.substr(0, quoted));
        return false;
    }

private:
    // A value of a kind that the parameter (or, outside any object, the record) cannot take.
    bool wrongKind(std::string_view kind) {
        if (m_nDepth == 0) {
            m_sProblem = fmt::format("the connection parameters must be a JSON object, not {}", kind);
        } else {
            switch (formOf(m_pSpec->pointer)) {
                case Form::Text:
                    m_sProblem = fmt::format("the value of field \"{}\" must be a JSON string, not {}", m_pSpec->key, kind);
                    break;
                case Form::NumberInText:
                    m_sProblem = fmt::format("the value of field \"{}\" must be a number written as a JSON string, not {}",
                                             m_pSpec->key, kind);
                    break;
                case Form::BooleanInText:
                    m_sProblem = fmt::format(
                        "the value of field \"{}\" must be true or false written as a JSON string, not {}", m_pSpec->key,
                        kind);
                    break;
            }
        }
        return false;
    }

    bool store(std::string ConParams::*member, std::string& value) {
        m_params.*member = std::move(value);
        return true;
    }

    bool store(bool ConParams::*member, const std::string& value) {
        if (value == "true") {
            m_params.*member = true;
        } else if (value == "false") {
            m_params.*member = false;
        } else if (value != "null") {
            m_sProblem = fmt::format("the value of field \"{}\" must be true or false, not \"{}\"", m_pSpec->key, value);
            return false;
        }
        return true;
    }

    template <class T>
    bool store(T ConParams::*member, const std::string& value) {
        if (value == "null") {
            return true;
        }
        if (!parseDecimal(value, m_params.*member)) {
            m_sProblem = fmt::format("the value of field \"{}\" must be decimal digits of an unsigned {}-bit number, not \"{}\"",
                                     m_pSpec->key, bitsOf<T>(), value);
            return false;
        }
        return true;
    }

    ConParams& m_params;
    int m_nDepth = 0;                     // 1 inside the parameters object
    const ParamSpec* m_pSpec = nullptr;   // the parameter of the latest key
    std::string m_sProblem;
};

// The sslmode names, in the order of their levels (1 to 6).
constexpr std::array<std::string_view, 6> kSSLModes = {"DISABLE", "ALLOW", "PREFER", "REQUIRE", "VERIFY-CA",
                                                       "VERIFY-FULL"};

// Checks the values whose mistakes would otherwise surface late, in a fixed order, and fills
// the derived members. The first failure is returned.
Error validateAndDerive(ConParams& params) {
    const PackageTables& tables = packageTables();

    if (params.M_uDbsPort == params.M_uHTTPSPort) {
        return formatError(Error(),
                           "Different values must be specified for the dbs_port and https_port connection parameters, "
                           "but the same value {} was specified",
                           params.M_uDbsPort);
    }

    if (!params.M_sSSLCipher.empty()) {
        auto cipher = tables.g_mapCipherNameToID.find(params.M_sSSLCipher);
        if (cipher == tables.g_mapCipherNameToID.end()) {
            return formatError(Error(), "Invalid argument {} was specified for the sslcipher connection parameter",
                               params.M_sSSLCipher);
        }
        params.m_auTLSCiphers = {cipher->second};
    }

    params.m_nSSLModeLevel = 0;
    for (size_t i = 0; i < kSSLModes.size(); ++i) {
        if (equalIgnoringCase(params.M_sSSLMode, kSSLModes[i])) {
            params.m_nSSLModeLevel = static_cast<int>(i) + 1;
            break;
        }
    }
    if (params.m_nSSLModeLevel == 0) {
        return formatError(Error(), "Invalid argument {} was specified for the sslmode connection parameter",
                           params.M_sSSLMode);
    }

    auto version = tables.g_mapTLSVersionNameToID.find(params.M_sSSLProtocol);
    if (version == tables.g_mapTLSVersionNameToID.end()) {
        return formatError(Error(), "Invalid argument {} was specified for the sslprotocol connection parameter",
                           params.M_sSSLProtocol);
    }
    params.m_uTLSVersion = version->second;

    if (params.M_sTMode != "ANSI" && params.M_sTMode != "ZEMB" && params.M_sTMode != "DEFAULT") {
        return formatError(Error(), "Invalid argument {} was specified for the tmode connection parameter",
                           params.M_sTMode);
    }

    if (!validFieldDelimiter(params.M_sFieldQuote)) {
        return formatError(Error(), "Invalid argument {} was specified for the field_quote connection parameter",
                           params.M_sFieldQuote);
    }
    if (!validFieldDelimiter(params.M_sFieldSeparator)) {
        return formatError(Error(), "Invalid argument {} was specified for the field_sep connection parameter",
                           params.M_sFieldSeparator);
    }
    if (params.M_sFieldQuote == params.M_sFieldSeparator) {
        return formatError(Error(),
                           "Different values must be specified for the field_quote and field_sep connection "
                           "parameters, but the same value {} was specified",
                           params.M_sFieldQuote);
    }
    return Error();
}

// Overwrites a text's whole buffer (its unused capacity included) with zero bytes.
void wipe(std::string& text) {
    text.resize(text.capacity());
    OPENSSL_cleanse(text.data(), text.size());
    text.clear();
}

}  // namespace

ConParams::~ConParams() {
    wipe(M_sPassword);
    wipe(M_sLogData);
}

bool validFieldDelimiter(std::string_view sText) {
    // A strict conversion into room for one code point takes the whole text only when it is
    // exactly one well-formed character (no overlong form, surrogate or value past U+10FFFF).
    const auto* begin = reinterpret_cast<const UTF8*>(sText.data());
    const UTF8* source = begin;
    UTF32 codePoint = 0;
    UTF32* target = &codePoint;
    const ConversionResult result =
        ConvertUTF8toUTF32(&source, begin + sText.size(), &target, &codePoint + 1, strictConversion);
    if (result != conversionOK || target != &codePoint + 1) {
        return false;  // empty, more than one character, or not valid UTF-8
    }
    return codePoint != U'\r' && codePoint != U'\n' && codePoint != U'\uFFFD';
}

Result<ConParams> ParseConParams(std::string_view sJSON) {
    ConParams params;
    std::string problem;
    try {
        ParamsReader reader(params);
        // strict = false: the first JSON value is read and whatever follows it is ignored.
        bool complete = nlohmann::json::sax_parse(sJSON.begin(), sJSON.end(), &reader,
                                                  nlohmann::json::input_format_t::json, false);
        if (!complete) {
            problem = reader.problem();
        }
    } catch (const std::exception& ex) {
        problem = ex.what();
    }
    if (!problem.empty()) {
        return formatError(Error::fromText(std::move(problem)), "Unable to parse JSON connection parameters");
    }
    if (Error error = validateAndDerive(params)) {
        return error;
    }
    return params;
}

std::map<std::string, std::string> ConParams::getDelegatedConParams() const {
    std::map<std::string, std::string> delegated;
    for (const ParamSpec& spec : kParamSpecs) {
        if (!spec.delegated) {
            continue;
        }
        std::visit(
            [&](auto pointer) {
                const auto& value = this->*pointer;
                using T = std::decay_t<decltype(value)>;
                if constexpr (std::is_same_v<T, std::string>) {
                    delegated.emplace(spec.key, value);
                } else if constexpr (std::is_same_v<T, bool>) {
                    delegated.emplace(spec.key, value ? "true" : "false");
                } else {
                    delegated.emplace(spec.key, std::to_string(value));
                }
            },
            spec.pointer);
    }
    return delegated;
}

std::string ConParams::String() const {
    std::string text = "{";
    for (const ParamSpec& spec : kParamSpecs) {
        text += spec.member;
        text += ':';
        std::visit(
            [&](auto pointer) {
                const auto& value = this->*pointer;
                using T = std::decay_t<decltype(value)>;
                if constexpr (std::is_same_v<T, std::string>) {
                    text += (spec.secret && !value.empty()) ? std::string(kMask) : value;
                } else if constexpr (std::is_same_v<T, bool>) {
                    text += value ? "true" : "false";
                } else {
                    text += std::to_string(value);
                }
            },
            spec.pointer);
        text += ' ';
    }
    text += fmt::format("m_nSSLModeLevel:{} m_auTLSCiphers:[{}] m_uTLSVersion:{}}}", m_nSSLModeLevel,
                        fmt::join(m_auTLSCiphers, " "), m_uTLSVersion);
    return text;
}

}  // namespace zembrica
