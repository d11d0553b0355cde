/*
 * Checks ParseConParams, which reads a JSON object whose values are written as strings and maps
 * each key, ignoring case, onto a ConParams field. Any key not given, or given as null, keeps its
 * default, and the decoded values are then validated in a fixed order. Every failure comes back as
 * an Error whose text is the message, then stack lines beginning "\n at ", then optionally
 * "\nCaused by " followed by the reader's text; the two helpers below split that text so each case
 * can compare its parts. The same ConParams also prints itself with secrets masked and hands a
 * subset of its settings on as a string map that parses back to the same values, and
 * validFieldDelimiter judges single-character delimiters.
 */
#include "zembricasql/params/params.h"

#include <functional>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace zembrica {
namespace {

// The message of an error text: everything before the first stack line.
std::string messageOf(const Error& error) {
    const std::string& text = error.text();
    // When the text has no stack line, find gives npos and substr returns the whole text.
    return text.substr(0, text.find("\n at "));
}

// The text after "Caused by ", empty when the error has no cause.
std::string causeOf(const Error& error) {
    const std::string& text = error.text();
    size_t at = text.find("\nCaused by ");
    // 11 is the length of "\nCaused by " (one line feed plus ten characters), so the substring
    // starts at the cause itself.
    return at == std::string::npos ? std::string() : text.substr(at + 11);
}

// Parsing "{}" leaves every field at its default. The three derived fields at the end follow from
// the default texts: sslmode PREFER gives SSLMODE_PREFER, an empty sslcipher gives no suites, and
// TLSv1.2 gives 0x0303, the TLS 1.2 protocol version code.
TEST(ParseConParams, EmptyObjectGivesEveryDefault) {
    Result<ConParams> result = ParseConParams("{}");
    ASSERT_TRUE(result.ok()) << result.error().text();
    const ConParams& p = result.value();
    EXPECT_EQ(p.M_sAccount, "");
    EXPECT_EQ(p.M_sBrowser, "");
    EXPECT_EQ(p.M_uBrowserTimeout, 180u);
    EXPECT_EQ(p.M_sClientExtra, "");
    EXPECT_EQ(p.M_sClientKind, "");
    EXPECT_EQ(p.M_sClientOsName, "");
    EXPECT_EQ(p.M_sClientStack, "");
    EXPECT_EQ(p.M_sClientVmName, "");
    EXPECT_FALSE(p.M_bColumnName);
    EXPECT_EQ(p.M_uLCCIntervalMs, 1000u);
    EXPECT_EQ(p.M_uLCCLimit, 3u);
    EXPECT_EQ(p.M_uConnectFailureTTL, 0u);
    EXPECT_EQ(p.M_uConnectFunction, 0u);
    EXPECT_EQ(p.M_uConnectTimeoutMs, 10000u);
    EXPECT_TRUE(p.M_bCop);
    EXPECT_FALSE(p.M_bCopLast);
    EXPECT_EQ(p.M_sDatabase, "");
    EXPECT_EQ(p.M_uDbsPort, 1025u);
    EXPECT_FALSE(p.M_bEncryptData);
    EXPECT_FALSE(p.M_bFakeResultSets);
    EXPECT_EQ(p.M_sFieldQuote, "\"");
    EXPECT_EQ(p.M_sFieldSeparator, ",");
    EXPECT_EQ(p.M_sHostName, "");
    EXPECT_EQ(p.M_uHTTPSPort, 443u);
    EXPECT_TRUE(p.M_bImmediate);
    EXPECT_TRUE(p.M_bLOBSupport);
    EXPECT_EQ(p.M_uLog, 0u);
    EXPECT_EQ(p.M_sLogData, "");
    EXPECT_EQ(p.M_sLogMech, "ZB2");
    EXPECT_EQ(p.M_uLogonSequenceNumber, 0u);
    EXPECT_EQ(p.M_uMaxMessageBodySize, 2097000u);
    EXPECT_EQ(p.M_sOIDCScope, "openid");
    EXPECT_EQ(p.M_sOIDCToken, "access_token");
    EXPECT_EQ(p.M_sPartition, "KRV/SQL");
    EXPECT_EQ(p.M_sPassword, "");
    EXPECT_FALSE(p.M_bPOSIXlt);
    EXPECT_TRUE(p.M_bSIPSupport);
    EXPECT_EQ(p.M_sSSLCAFile, "");
    EXPECT_EQ(p.M_sSSLCAPath, "");
    EXPECT_EQ(p.M_sSSLCipher, "");
    EXPECT_EQ(p.M_sSSLMode, "PREFER");
    EXPECT_EQ(p.M_sSSLProtocol, "TLSv1.2");
    EXPECT_EQ(p.M_sTMode, "DEFAULT");
    EXPECT_EQ(p.M_sUserName, "");
    EXPECT_FALSE(p.M_bZembricaValues);

    EXPECT_EQ(p.m_nSSLModeLevel, SSLMODE_PREFER);
    EXPECT_TRUE(p.m_auTLSCiphers.empty());
    EXPECT_EQ(p.m_uTLSVersion, 0x0303);
    // M_uLog is 0, so none of the four log queries is on; the case with log 15 below turns all
    // four on.
    EXPECT_FALSE(p.hasTraceLog() || p.hasDebugLog() || p.hasDumpLog() || p.hasTimingLog());
}

TEST(ParseConParams, AcceptedValues) {
    struct Case {
        const char* name;
        std::string json;
        std::function<void(const ConParams&)> check;
    };
    // Every value is written as a JSON string, numbers and booleans included; RefusedValues shows
    // that bare JSON numbers and booleans are rejected.
    const Case cases[] = {
        {"every text key takes its string",
         R"({"account":"acct","browser":"open PLACEHOLDER","client_extra":"x","client_kind":"k","client_osname":"os",
             "client_stack":"st","client_vmname":"vm","database":"db","host":"h.example","logdata":"authcid=u",
             "logmech":"LDAP","oidc_scope":"openid email","oidc_token":"id_token","partition":"BURSTLOAD",
             "password":"pw","sslca":"/ca.pem","sslcapath":"/cas","user":"u1"})",
         [](const ConParams& p) {
             EXPECT_EQ(p.M_sAccount, "acct");
             EXPECT_EQ(p.M_sBrowser, "open PLACEHOLDER");
             EXPECT_EQ(p.M_sClientExtra, "x");
             EXPECT_EQ(p.M_sClientKind, "k");
             EXPECT_EQ(p.M_sClientOsName, "os");
             EXPECT_EQ(p.M_sClientStack, "st");
             EXPECT_EQ(p.M_sClientVmName, "vm");
             EXPECT_EQ(p.M_sDatabase, "db");
             EXPECT_EQ(p.M_sHostName, "h.example");
             EXPECT_EQ(p.M_sLogData, "authcid=u");
             EXPECT_EQ(p.M_sLogMech, "LDAP");
             EXPECT_EQ(p.M_sOIDCScope, "openid email");
             EXPECT_EQ(p.M_sOIDCToken, "id_token");
             EXPECT_EQ(p.M_sPartition, "BURSTLOAD");
             EXPECT_EQ(p.M_sPassword, "pw");
             EXPECT_EQ(p.M_sSSLCAFile, "/ca.pem");
             EXPECT_EQ(p.M_sSSLCAPath, "/cas");
             EXPECT_EQ(p.M_sUserName, "u1");
         }},
        {"every number key takes its digits",
         R"({"browser_timeout":"5","concurrent_interval":"6","concurrent_limit":"7","connect_failure_ttl":"8",
             "connect_function":"2","connect_timeout":"9","dbs_port":"10","https_port":"11","log":"15",
             "logon_sequence_number":"12","max_message_body":"13"})",
         [](const ConParams& p) {
             EXPECT_EQ(p.M_uBrowserTimeout, 5u);
             EXPECT_EQ(p.M_uLCCIntervalMs, 6u);
             EXPECT_EQ(p.M_uLCCLimit, 7u);
             EXPECT_EQ(p.M_uConnectFailureTTL, 8u);
             EXPECT_EQ(p.M_uConnectFunction, 2u);
             EXPECT_EQ(p.M_uConnectTimeoutMs, 9u);
             EXPECT_EQ(p.M_uDbsPort, 10u);
             EXPECT_EQ(p.M_uHTTPSPort, 11u);
             EXPECT_EQ(p.M_uLog, 15u);
             EXPECT_EQ(p.M_uLogonSequenceNumber, 12u);
             EXPECT_EQ(p.M_uMaxMessageBodySize, 13u);
             // With log at 15, every one of the four log queries answers true.
             EXPECT_TRUE(p.hasTraceLog() && p.hasDebugLog() && p.hasDumpLog() && p.hasTimingLog());
         }},
        {"every boolean key takes the opposite of its default",
         R"({"column_name":"true","cop":"false","coplast":"true","encryptdata":"true","fake_result_sets":"true",
             "immediate":"false","lob_support":"false","posixlt":"true","sip_support":"false",
             "zembrica_values":"true"})",
         [](const ConParams& p) {
             EXPECT_TRUE(p.M_bColumnName);
             EXPECT_FALSE(p.M_bCop);
             EXPECT_TRUE(p.M_bCopLast);
             EXPECT_TRUE(p.M_bEncryptData);
             EXPECT_TRUE(p.M_bFakeResultSets);
             EXPECT_FALSE(p.M_bImmediate);
             EXPECT_FALSE(p.M_bLOBSupport);
             EXPECT_TRUE(p.M_bPOSIXlt);
             EXPECT_FALSE(p.M_bSIPSupport);
             EXPECT_TRUE(p.M_bZembricaValues);
         }},
        {"log holds a full 64-bit mask", R"({"log":"18446744073709551615"})",
         [](const ConParams& p) { EXPECT_EQ(p.M_uLog, UINT64_MAX); }},
        {"connect_function holds 65535", R"({"connect_function":"65535"})",
         [](const ConParams& p) { EXPECT_EQ(p.M_uConnectFunction, 65535u); }},
        {"32-bit number at its limit", R"({"connect_timeout":"4294967295"})",
         [](const ConParams& p) { EXPECT_EQ(p.M_uConnectTimeoutMs, 4294967295u); }},
        {"leading zeros are decimal digits", R"({"dbs_port":"0001026"})",
         [](const ConParams& p) { EXPECT_EQ(p.M_uDbsPort, 1026u); }},
        {"JSON null keeps a text default", R"({"logmech":null,"host":null})",
         [](const ConParams& p) {
             // A JSON null counts as the key not being given, so logmech keeps ZB2 and host stays
             // empty.
             EXPECT_EQ(p.M_sLogMech, "ZB2");
             EXPECT_EQ(p.M_sHostName, "");
         }},
        {"JSON null keeps a boolean default", R"({"cop":null})", [](const ConParams& p) { EXPECT_TRUE(p.M_bCop); }},
        {"text null keeps number and boolean defaults", R"({"dbs_port":"null","cop":"null"})",
         [](const ConParams& p) {
             // The text "null" also counts as not given for number and boolean keys, yet a text
             // key such as database takes it literally as four letters.
             EXPECT_EQ(p.M_uDbsPort, 1025u);
             EXPECT_TRUE(p.M_bCop);
         }},
        {"text null is a plain text for a text key", R"({"database":"null"})",
         [](const ConParams& p) { EXPECT_EQ(p.M_sDatabase, "null"); }},
        {"null after a value leaves the earlier value", R"({"host":"a","host":null})",
         [](const ConParams& p) { EXPECT_EQ(p.M_sHostName, "a"); }},
        {"key in upper case", R"({"HOST":"h1"})", [](const ConParams& p) { EXPECT_EQ(p.M_sHostName, "h1"); }},
        {"key in mixed case", R"({"Dbs_Port":"1030"})", [](const ConParams& p) { EXPECT_EQ(p.M_uDbsPort, 1030u); }},
        {"later duplicate wins", R"({"host":"a","host":"b"})",
         [](const ConParams& p) { EXPECT_EQ(p.M_sHostName, "b"); }},
        {"later key in another case wins", R"({"host":"a","HOST":"b"})",
         [](const ConParams& p) { EXPECT_EQ(p.M_sHostName, "b"); }},
        {"exact key after a case-folded one wins", R"({"HOST":"b","host":"a"})",
         [](const ConParams& p) { EXPECT_EQ(p.M_sHostName, "a"); }},
        {"text after the first value is ignored", R"({"host":"a"} {"host":"b"} junk)",
         [](const ConParams& p) { EXPECT_EQ(p.M_sHostName, "a"); }},
        {"white space around the object", " \n\t{ \"host\" : \"a\" }\n",
         [](const ConParams& p) { EXPECT_EQ(p.M_sHostName, "a"); }},
        {"JSON null instead of an object gives the defaults", "null",
         [](const ConParams& p) { EXPECT_EQ(p.M_uDbsPort, 1025u); }},
        {"escapes in texts are decoded", R"({"password":"a\"b\\c\u00e9\n"})",
         [](const ConParams& p) { EXPECT_EQ(p.M_sPassword, "a\"b\\c\xc3\xa9\n"); }},
        {"sslmode in lower case", R"({"sslmode":"verify-full"})",
         [](const ConParams& p) {
             // sslmode is matched ignoring case and kept as written; the derived level is the same
             // as for the upper-case name.
             EXPECT_EQ(p.M_sSSLMode, "verify-full");
             EXPECT_EQ(p.m_nSSLModeLevel, SSLMODE_VERIFY_FULL);
         }},
        {"sslmode DISABLE", R"({"sslmode":"DISABLE"})",
         [](const ConParams& p) { EXPECT_EQ(p.m_nSSLModeLevel, 1); }},
        {"sslmode ALLOW", R"({"sslmode":"Allow"})", [](const ConParams& p) { EXPECT_EQ(p.m_nSSLModeLevel, 2); }},
        {"sslmode REQUIRE", R"({"sslmode":"REQUIRE"})",
         [](const ConParams& p) { EXPECT_EQ(p.m_nSSLModeLevel, 4); }},
        {"sslmode VERIFY-CA", R"({"sslmode":"VERIFY-CA"})",
         [](const ConParams& p) { EXPECT_EQ(p.m_nSSLModeLevel, 5); }},
        {"sslprotocol TLSv1.0", R"({"sslprotocol":"TLSv1.0"})",
         [](const ConParams& p) { EXPECT_EQ(p.m_uTLSVersion, 0x0301); }},
        {"sslprotocol TLSv1.1", R"({"sslprotocol":"TLSv1.1"})",
         [](const ConParams& p) { EXPECT_EQ(p.m_uTLSVersion, 0x0302); }},
        {"sslprotocol TLSv1.3", R"({"sslprotocol":"TLSv1.3"})",
         [](const ConParams& p) { EXPECT_EQ(p.m_uTLSVersion, 0x0304); }},
        {"sslcipher of TLS 1.3", R"({"sslcipher":"TLS_AES_128_GCM_SHA256"})",
         [](const ConParams& p) { EXPECT_EQ(p.m_auTLSCiphers, std::vector<uint16_t>{0x1301}); }},
        {"sslcipher of TLS 1.2", R"({"sslcipher":"TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256"})",
         [](const ConParams& p) { EXPECT_EQ(p.m_auTLSCiphers, std::vector<uint16_t>{0xC02F}); }},
        {"tmode ANSI", R"({"tmode":"ANSI"})", [](const ConParams& p) { EXPECT_EQ(p.M_sTMode, "ANSI"); }},
        {"tmode ZEMB", R"({"tmode":"ZEMB"})", [](const ConParams& p) { EXPECT_EQ(p.M_sTMode, "ZEMB"); }},
        {"field_sep tab", R"({"field_sep":"\t"})", [](const ConParams& p) { EXPECT_EQ(p.M_sFieldSeparator, "\t"); }},
        {"field_sep of several bytes", R"({"field_sep":"\u00a7"})",
         [](const ConParams& p) { EXPECT_EQ(p.M_sFieldSeparator, "\xc2\xa7"); }},
        {"field_quote and field_sep swapped", R"({"field_quote":",","field_sep":"\""})",
         [](const ConParams& p) {
             // Swapping the quote and the separator is accepted, because the check only requires
             // the two to differ.
             EXPECT_EQ(p.M_sFieldQuote, ",");
             EXPECT_EQ(p.M_sFieldSeparator, "\"");
         }},
        {"ports swapped", R"({"dbs_port":"443","https_port":"1025"})",
         [](const ConParams& p) {
             // The ports only have to differ from each other, so swapping their defaults passes.
             EXPECT_EQ(p.M_uDbsPort, 443u);
             EXPECT_EQ(p.M_uHTTPSPort, 1025u);
         }},
        {"logmech and host are not checked here", R"({"logmech":"NOSUCH","host":"not a host name"})",
         [](const ConParams& p) { EXPECT_EQ(p.M_sLogMech, "NOSUCH"); }},
    };
    // Each accepted case must parse before its own check runs. The duplicate-key cases show that
    // the last occurrence of a key wins whatever its case, and that a later null keeps the earlier
    // value.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Result<ConParams> result = ParseConParams(c.json);
        ASSERT_TRUE(result.ok()) << result.error().text();
        c.check(result.value());
    }
}

// Every failure while reading the JSON text or mapping its keys shares this message; the detail
// appears only in the cause.
constexpr const char* kUnparsable = "Unable to parse JSON connection parameters";

TEST(ParseConParams, RefusedValues) {
    struct Case {
        const char* name;
        std::string json;
        std::string message;
        std::string causePart;  // a part of the cause's text; empty: the error has no cause
    };
    // Value checks run only after the whole object has been read and mapped, so the unknown-key
    // case reports the unknown field even though its dbs_port 443 would also clash with the
    // default https_port. Among the value checks the order is: ports, sslcipher, sslmode,
    // sslprotocol, tmode, field_quote, then field_sep.
    const Case cases[] = {
        // Reading the JSON text: every failure has the same message and the reader's text as cause.
        {"empty text", "", kUnparsable, "unexpected end of input"},
        {"truncated object", R"({"host":)", kUnparsable, "syntax error"},
        {"missing comma", R"({"host":"a" "user":"b"})", kUnparsable, "syntax error"},
        {"array instead of an object", R"([{"host":"a"}])", kUnparsable, "must be a JSON object, not an array"},
        {"string instead of an object", R"("host")", kUnparsable, "must be a JSON object, not a string"},
        {"number instead of an object", "17", kUnparsable, "must be a JSON object, not a number"},
        {"boolean instead of an object", "true", kUnparsable, "must be a JSON object, not a boolean"},
        {"unknown key", R"({"hostname":"a"})", kUnparsable, "unknown field \"hostname\""},
        {"key with a blank", R"({"host ":"a"})", kUnparsable, "unknown field \"host \""},
        {"bare number for a number key", R"({"dbs_port":1025})", kUnparsable, "\"dbs_port\" must be a number"},
        {"bare boolean for a boolean key", R"({"cop":false})", kUnparsable, "\"cop\" must be true or false"},
        {"bare number for a text key", R"({"host":5})", kUnparsable, "\"host\" must be a JSON string, not a number"},
        {"boolean for a text key", R"({"password":true})", kUnparsable, "\"password\" must be a JSON string"},
        {"object for a text key", R"({"logdata":{"token":"x"}})", kUnparsable, "\"logdata\" must be a JSON string, not an object"},
        {"array for a number key", R"({"log":["1"]})", kUnparsable, "\"log\" must be a number written as a JSON string, not an array"},
        {"boolean other than true or false", R"({"cop":"yes"})", kUnparsable, "\"cop\" must be true or false, not \"yes\""},
        {"boolean in upper case", R"({"cop":"TRUE"})", kUnparsable, "not \"TRUE\""},
        {"empty boolean", R"({"posixlt":""})", kUnparsable, "\"posixlt\" must be true or false"},
        {"16-bit number too large", R"({"connect_function":"65536"})", kUnparsable, "\"connect_function\" must be decimal digits of an unsigned 16-bit number, not \"65536\""},
        {"32-bit number too large", R"({"dbs_port":"4294967296"})", kUnparsable, "unsigned 32-bit number, not \"4294967296\""},
        {"64-bit number too large", R"({"log":"18446744073709551616"})", kUnparsable, "unsigned 64-bit number"},
        {"negative number", R"({"concurrent_limit":"-1"})", kUnparsable, "not \"-1\""},
        {"plus sign", R"({"concurrent_limit":"+1"})", kUnparsable, "not \"+1\""},
        {"exponent", R"({"max_message_body":"1e3"})", kUnparsable, "not \"1e3\""},
        {"blank around digits", R"({"dbs_port":" 1026"})", kUnparsable, "not \" 1026\""},
        {"hexadecimal", R"({"log":"0x1"})", kUnparsable, "not \"0x1\""},
        {"empty number", R"({"browser_timeout":""})", kUnparsable, "not \"\""},
        {"invalid UTF-8 in a text", "{\"host\":\"a\xff\"}", kUnparsable, "invalid string"},
        {"unknown key stops before later errors", R"({"bogus":"1","dbs_port":"443"})", kUnparsable, "unknown field"},

        // Checks of the decoded values, in their fixed order; none has a cause.
        {"dbs_port equal to the default https_port", R"({"dbs_port":"443"})",
         "Different values must be specified for the dbs_port and https_port connection parameters, but the same "
         "value 443 was specified",
         ""},
        {"https_port equal to the default dbs_port", R"({"https_port":"1025"})",
         "Different values must be specified for the dbs_port and https_port connection parameters, but the same "
         "value 1025 was specified",
         ""},
        {"unknown cipher suite", R"({"sslcipher":"TLS_NO_SUCH_SUITE"})",
         "Invalid argument TLS_NO_SUCH_SUITE was specified for the sslcipher connection parameter", ""},
        {"cipher suite name in another case", R"({"sslcipher":"tls_aes_128_gcm_sha256"})",
         "Invalid argument tls_aes_128_gcm_sha256 was specified for the sslcipher connection parameter", ""},
        {"cipher suite without encryption", R"({"sslcipher":"TLS_RSA_WITH_NULL_SHA256"})",
         "Invalid argument TLS_RSA_WITH_NULL_SHA256 was specified for the sslcipher connection parameter", ""},
        {"unknown sslmode", R"({"sslmode":"VERIFY"})",
         "Invalid argument VERIFY was specified for the sslmode connection parameter", ""},
        {"empty sslmode", R"({"sslmode":""})", "Invalid argument  was specified for the sslmode connection parameter",
         ""},
        {"sslprotocol in lower case", R"({"sslprotocol":"tlsv1.2"})",
         "Invalid argument tlsv1.2 was specified for the sslprotocol connection parameter", ""},
        {"sslprotocol SSLv3", R"({"sslprotocol":"SSLv3"})",
         "Invalid argument SSLv3 was specified for the sslprotocol connection parameter", ""},
        {"tmode in lower case", R"({"tmode":"ansi"})",
         "Invalid argument ansi was specified for the tmode connection parameter", ""},
        {"field_quote of two characters", R"({"field_quote":"''"})",
         "Invalid argument '' was specified for the field_quote connection parameter", ""},
        {"empty field_quote", R"({"field_quote":""})",
         "Invalid argument  was specified for the field_quote connection parameter", ""},
        {"field_sep line feed", R"({"field_sep":"\n"})",
         "Invalid argument \n was specified for the field_sep connection parameter", ""},
        {"field_sep carriage return", R"({"field_sep":"\r"})",
         "Invalid argument \r was specified for the field_sep connection parameter", ""},
        {"field_sep replacement character", R"({"field_sep":"\ufffd"})",
         "Invalid argument \xef\xbf\xbd was specified for the field_sep connection parameter", ""},
        {"field_sep equal to the default field_quote", R"({"field_sep":"\""})",
         "Different values must be specified for the field_quote and field_sep connection parameters, but the same "
         "value \" was specified",
         ""},
        {"field_quote equal to the default field_sep", R"({"field_quote":","})",
         "Different values must be specified for the field_quote and field_sep connection parameters, but the same "
         "value , was specified",
         ""},

        // The first failing check is the one reported.
        {"ports before sslmode", R"({"dbs_port":"443","sslmode":"bad","tmode":"bad"})",
         "Different values must be specified for the dbs_port and https_port connection parameters, but the same "
         "value 443 was specified",
         ""},
        {"sslcipher before sslmode", R"({"sslcipher":"bad","sslmode":"bad"})",
         "Invalid argument bad was specified for the sslcipher connection parameter", ""},
        {"sslmode before sslprotocol", R"({"sslmode":"bad","sslprotocol":"bad"})",
         "Invalid argument bad was specified for the sslmode connection parameter", ""},
        {"sslprotocol before tmode", R"({"sslprotocol":"bad","tmode":"bad"})",
         "Invalid argument bad was specified for the sslprotocol connection parameter", ""},
        {"tmode before field_quote", R"({"tmode":"bad","field_quote":"bad"})",
         "Invalid argument bad was specified for the tmode connection parameter", ""},
        {"field_quote before field_sep", R"({"field_quote":"bad","field_sep":"bad"})",
         "Invalid argument bad was specified for the field_quote connection parameter", ""},
    };
    // Each refusal is checked three ways: the message before the stack, the text starting with
    // exactly that message, and either a cause containing the expected part or no cause at all.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Result<ConParams> result = ParseConParams(c.json);
        ASSERT_FALSE(result.ok());
        const Error error = result.error();
        EXPECT_EQ(messageOf(error), c.message);
        // No source tag: the text starts with the message itself, followed by the stack lines.
        EXPECT_EQ(error.text().compare(0, c.message.size() + 5, c.message + "\n at "), 0) << error.text();
        if (c.causePart.empty()) {
            EXPECT_EQ(error.text().find("\nCaused by "), std::string::npos) << error.text();
        } else {
            EXPECT_NE(causeOf(error).find(c.causePart), std::string::npos) << error.text();
        }
    }
}

TEST(ParseConParams, ReaderErrorsDoNotQuoteTheFailingText) {
    // A malformed escape inside a password stops the reader in the middle of the secret;
    // the error text that reaches the host and its logs must not carry any of it.
    const std::string secret = "Sup3rS3cretValue";
    // The \q escape is not valid JSON, so the reader fails while still inside the secret.
    Result<ConParams> result = ParseConParams(R"({"password":")" + secret + R"(\q"})");
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(messageOf(result.error()), kUnparsable);
    EXPECT_NE(causeOf(result.error()).find("invalid string"), std::string::npos) << result.error().text();
    EXPECT_EQ(result.error().text().find("Sup3r"), std::string::npos) << result.error().text();
}

TEST(ParseConParams, DeeplyNestedInputIsRefusedWithoutDescending) {
    // 100000 opening brackets followed by 100000 closing ones make an array nested 100000 deep as
    // the value of host; the expected cause names only the outer array type for host.
    std::string json = R"({"host":)" + std::string(100000, '[') + std::string(100000, ']') + "}";
    Result<ConParams> result = ParseConParams(json);
    ASSERT_FALSE(result.ok());
    EXPECT_NE(causeOf(result.error()).find("\"host\" must be a JSON string, not an array"), std::string::npos);
}

TEST(ConParamsText, MasksPasswordAndLogonData) {
    Result<ConParams> result =
        ParseConParams(R"({"user":"alice","password":"pw-Secret-1","logdata":"token=eyJhbGciOi.payload.sig",
                           "host":"db.example","log":"3"})");
    ASSERT_TRUE(result.ok()) << result.error().text();
    // String() and fmt formatting must mask in the same way, so both texts go through every check.
    for (const std::string& text : {result.value().String(), fmt::format("{}", result.value())}) {
        EXPECT_EQ(text.find("pw-Secret-1"), std::string::npos) << text;
        EXPECT_EQ(text.find("eyJhbGciOi"), std::string::npos) << text;
        // The password has eleven characters yet shows as eight asterisks; the blank after each
        // mask marks the end of that field.
        EXPECT_NE(text.find("M_sPassword:******** "), std::string::npos) << text;
        EXPECT_NE(text.find("M_sLogData:******** "), std::string::npos) << text;
        // Everything else stays readable.
        EXPECT_NE(text.find("M_sUserName:alice "), std::string::npos) << text;
        EXPECT_NE(text.find("M_sHostName:db.example "), std::string::npos) << text;
        EXPECT_NE(text.find("M_uLog:3 "), std::string::npos) << text;
        // With no sslmode given the level is 3, SSLMODE_PREFER, and 771 is 0x0303, the TLS 1.2
        // default; the closing brace shows that these derived fields are printed last.
        EXPECT_NE(text.find("m_nSSLModeLevel:3 m_auTLSCiphers:[] m_uTLSVersion:771}"), std::string::npos) << text;
    }
}

TEST(ConParamsText, EmptySecretsShowAsEmpty) {
    std::string text = ConParams().String();
    // "{M_sAccount:" is twelve characters long, so the text opens with the account field.
    EXPECT_EQ(text.substr(0, 12), "{M_sAccount:");
    EXPECT_NE(text.find("M_sPassword: "), std::string::npos) << text;
    EXPECT_NE(text.find("M_sLogData: "), std::string::npos) << text;
    // An empty password or empty logon data prints as nothing after the colon instead of as the
    // mask, so the mask does not appear at all.
    EXPECT_EQ(text.find("********"), std::string::npos) << text;
}

TEST(GetDelegatedConParams, CopiesOnlyTheSessionSettings) {
    Result<ConParams> result = ParseConParams(R"({"log":"4"})");
    ASSERT_TRUE(result.ok()) << result.error().text();
    // The map holds every value as text in the form ParseConParams accepts: numbers as decimal
    // digits and booleans as true or false.
    std::map<std::string, std::string> delegated = result.value().getDelegatedConParams();
    EXPECT_EQ(delegated.at("log"), "4");
    EXPECT_EQ(delegated.at("logmech"), "ZB2");
    EXPECT_EQ(delegated.at("cop"), "true");
    EXPECT_EQ(delegated.at("dbs_port"), "1025");
    // The password is handed on even when it is empty.
    EXPECT_EQ(delegated.at("password"), "");
    // These keys stay out of the map, and the count of 28 below fixes exactly how many keys are
    // handed on.
    for (const char* notCopied : {"tmode", "partition", "connect_function", "logon_sequence_number", "browser",
                                  "database", "field_sep", "field_quote", "oidc_scope", "immediate"}) {
        EXPECT_EQ(delegated.count(notCopied), 0u) << notCopied;
    }
    EXPECT_EQ(delegated.size(), 28u);
}

TEST(GetDelegatedConParams, ParsesBackToTheSameSettings) {
    // Every delegated key away from its default, as a bulk manager or browser sign-on
    // would hand it to a further session, plus the keys those callers add.
    Result<ConParams> original = ParseConParams(R"({
        "account":"acct","client_extra":"e","client_kind":"k","client_osname":"o","client_stack":"s",
        "client_vmname":"v","concurrent_interval":"1500","concurrent_limit":"5","connect_failure_ttl":"60",
        "connect_timeout":"2500","cop":"false","coplast":"true","dbs_port":"2000","encryptdata":"true",
        "host":"db.example","https_port":"8443","log":"18446744073709551615","logdata":"authcid=x password=y",
        "logmech":"LDAP","max_message_body":"65000","password":"p\"w","sslca":"/a","sslcapath":"/b",
        "sslcipher":"TLS_AES_256_GCM_SHA384","sslmode":"verify-ca","sslprotocol":"TLSv1.3","user":"u",
        "zembrica_values":"true","tmode":"ANSI","database":"not copied"})");
    ASSERT_TRUE(original.ok()) << original.error().text();

    std::map<std::string, std::string> delegated = original.value().getDelegatedConParams();
    // partition and connect_function are not in the delegated map, so the caller adds them here
    // before the map becomes a JSON object of strings.
    delegated["partition"] = "BURSTLOAD";
    delegated["connect_function"] = "2";
    nlohmann::json object(delegated);
    // Parsing the dumped text runs every key and value check again, so a delegated key the parser
    // does not know, or a value it cannot read, would fail here.
    Result<ConParams> copy = ParseConParams(object.dump());
    ASSERT_TRUE(copy.ok()) << copy.error().text();

    const ConParams& a = original.value();
    const ConParams& b = copy.value();
    EXPECT_EQ(b.M_sAccount, a.M_sAccount);
    EXPECT_EQ(b.M_sClientExtra, a.M_sClientExtra);
    EXPECT_EQ(b.M_sClientKind, a.M_sClientKind);
    EXPECT_EQ(b.M_sClientOsName, a.M_sClientOsName);
    EXPECT_EQ(b.M_sClientStack, a.M_sClientStack);
    EXPECT_EQ(b.M_sClientVmName, a.M_sClientVmName);
    EXPECT_EQ(b.M_uLCCIntervalMs, a.M_uLCCIntervalMs);
    EXPECT_EQ(b.M_uLCCLimit, a.M_uLCCLimit);
    EXPECT_EQ(b.M_uConnectFailureTTL, a.M_uConnectFailureTTL);
    EXPECT_EQ(b.M_uConnectTimeoutMs, a.M_uConnectTimeoutMs);
    EXPECT_EQ(b.M_bCop, a.M_bCop);
    EXPECT_EQ(b.M_bCopLast, a.M_bCopLast);
    EXPECT_EQ(b.M_uDbsPort, a.M_uDbsPort);
    EXPECT_EQ(b.M_bEncryptData, a.M_bEncryptData);
    EXPECT_EQ(b.M_sHostName, a.M_sHostName);
    EXPECT_EQ(b.M_uHTTPSPort, a.M_uHTTPSPort);
    EXPECT_EQ(b.M_uLog, a.M_uLog);
    EXPECT_EQ(b.M_sLogData, a.M_sLogData);
    EXPECT_EQ(b.M_sLogMech, a.M_sLogMech);
    EXPECT_EQ(b.M_uMaxMessageBodySize, a.M_uMaxMessageBodySize);
    EXPECT_EQ(b.M_sPassword, a.M_sPassword);
    EXPECT_EQ(b.M_sSSLCAFile, a.M_sSSLCAFile);
    EXPECT_EQ(b.M_sSSLCAPath, a.M_sSSLCAPath);
    EXPECT_EQ(b.M_sSSLCipher, a.M_sSSLCipher);
    EXPECT_EQ(b.M_sSSLMode, a.M_sSSLMode);
    EXPECT_EQ(b.M_sSSLProtocol, a.M_sSSLProtocol);
    EXPECT_EQ(b.M_sUserName, a.M_sUserName);
    EXPECT_EQ(b.M_bZembricaValues, a.M_bZembricaValues);
    // The derived fields are rebuilt from the handed-on texts: verify-ca gives SSLMODE_VERIFY_CA,
    // TLS_AES_256_GCM_SHA384 gives suite 0x1302, and TLSv1.3 gives 0x0304.
    EXPECT_EQ(b.m_nSSLModeLevel, SSLMODE_VERIFY_CA);
    EXPECT_EQ(b.m_auTLSCiphers, std::vector<uint16_t>{0x1302});
    EXPECT_EQ(b.m_uTLSVersion, 0x0304);

    // Not handed on: defaults again, unless the caller added them.
    EXPECT_EQ(b.M_sTMode, "DEFAULT");
    // The original set database to "not copied", yet the copy is back to the empty default.
    EXPECT_EQ(b.M_sDatabase, "");
    EXPECT_EQ(b.M_sPartition, "BURSTLOAD");
    EXPECT_EQ(b.M_uConnectFunction, 2u);
}

TEST(ValidFieldDelimiter, OneValidCharacterOtherThanALineEnd) {
    struct Case {
        const char* name;
        std::string text;
        bool valid;
    };
    // The valid cases are single UTF-8 characters of one to four bytes. \xf4\x8f\xbf\xbf encodes
    // U+10FFFF, the last code point, while \xf4\x90\x80\x80 lies one past it; \xc0\xaf writes a
    // slash in two bytes instead of one, and \xed\xa0\x80 encodes a UTF-16 surrogate.
    const Case cases[] = {
        {"comma", ",", true},
        {"double quote", "\"", true},
        {"tab", "\t", true},
        {"two-byte character", "\xc2\xa7", true},
        {"three-byte character", "\xe2\x82\xac", true},
        {"four-byte character", "\xf0\x9f\x98\x80", true},
        {"highest code point", "\xf4\x8f\xbf\xbf", true},
        {"empty", "", false},
        {"two characters", ",,", false},
        {"character and blank", ", ", false},
        {"line feed", "\n", false},
        {"carriage return", "\r", false},
        {"carriage return and line feed", "\r\n", false},
        {"replacement character", "\xef\xbf\xbd", false},
        {"lone continuation byte", "\x80", false},
        {"invalid lead byte", "\xff", false},
        {"truncated sequence", "\xe2\x82", false},
        {"overlong slash", "\xc0\xaf", false},
        {"overlong three bytes", "\xe0\x80\xaf", false},
        {"surrogate", "\xed\xa0\x80", false},
        {"past U+10FFFF", "\xf4\x90\x80\x80", false},
        {"character followed by a stray byte", "\xc2\xa7\x80", false},
    };
    for (const Case& c : cases) {
        // This loop uses no SCOPED_TRACE, so the case name is streamed into the failure message
        // instead.
        EXPECT_EQ(validFieldDelimiter(c.text), c.valid) << c.name;
    }
}

}  // namespace
}  // namespace zembrica
