// Escape translation on a connection that is never connected: one table of request texts with
// their context (database version, transaction mode, export session, send-only block key) and
// the translated text, the error message or the effects on the rows object and connection.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <random>

#include "zembricasql/errors/helpers.h"
#include "zembricasql/errors/package_tables.h"
#include "zembricasql/escape/NativeSQL.h"
#include "zembricasql/escape/NativeSQLScan.h"
#include "zembricasql/escape/NativeSQL_reference.h"
#include "zembricasql/interface_doubles.h"
#include "zembricasql/rows/ZembricaRows.h"
#include "zembricasql/wire/connection.h"

namespace zembrica {
namespace {

// Holds the settings translate applies to the connection. Fields are set by position, so {170000,
// false, true, 4} means version 170000, ANSI off, export session on and a block key length of 4.
struct Context {
    uint32_t version = 170000;   // database version number
    bool ansi = false;
    bool exportSession = false;
    // Copied into m_nBurstExportReqMsgLen. It applies only to export sessions and only after
    // send-only is set.
    int blockKeyLength = 0;
    bool autoCommit = true;
};

using Check = std::function<void(const ZembricaRows&, const zembricaConnection&)>;

// Describes one table row: a request text plus either the expected translation or the expected
// error message, with optional context and an extra check.
struct Case {
    const char* name;
    std::string text;
    std::string expected;  // the translated text, when error is empty ("*": checked by check)
    std::string error;     // the driver error's message
    Context context = {};
    // When set, check runs after the outcome comparison, whether the case expected success or an
    // error.
    Check check = nullptr;
};

// The message of a driver error without number: between the source tag and the stack lines.
std::string messageOf(const Error& error) {
    // Returns the text after the first driver tag, up to the first "\n at ". If the tag is
    // missing, the whole text is returned with a prefix so the mismatch shows in the test output.
    const std::string& text = error.text();
    const std::string tag = "[Zembrica SQL Driver] ";
    const size_t start = text.find(tag);
    if (start == std::string::npos) return "no driver error: " + text;
    const size_t from = start + tag.size();
    // With no stack lines, end is npos and substr takes the rest of the text.
    const size_t end = text.find("\n at ", from);
    return text.substr(from, end == std::string::npos ? std::string::npos : end - from);
}

// rows holds a raw pointer to con. Members are destroyed in reverse order of declaration, so rows
// is destroyed before the connection it points to.
struct Translation {
    std::unique_ptr<zembricaConnection> con;
    std::unique_ptr<ZembricaRows> rows;
    Error error;
};

// Each call builds a fresh connection that is never connected, with fixed values. The AMP count
// 24, session number 1234, logon sequence number 777, host name and version text are the answers
// the driver-function cases expect.
Translation translate(const std::string& text, const Context& context) {
    ConParams params;
    params.M_sHostName = "db.example";
    if (context.ansi) params.M_sTMode = "ANSI";
    // The lower-case value is enough, because the translator upper-cases the partition before
    // comparing it.
    if (context.exportSession) params.M_sPartition = "export";
    Translation t;
    t.con = std::make_unique<zembricaConnection>(params);
    t.con->m_config.M_uDatabaseVersionNumber = context.version;
    t.con->m_config.M_sDatabaseVersion = "17.00.01.02";
    t.con->m_config.M_uAMPCount = 24;
    t.con->m_nBurstExportReqMsgLen = context.blockKeyLength;
    t.con->m_uSessionNumber = 1234;
    t.con->m_uLogonSequenceNumber = 777;
    t.con->m_bAutoCommit = context.autoCommit;
    // The statement record takes the connection and the raw request text; translation reads the
    // text from m_stmt.m_sRequestText.
    t.rows = std::make_unique<ZembricaRows>(zembricaStatementRecord{t.con.get(), text, nullptr}, true);
    // The translation itself is left in t.rows->m_sNativeSQL. Only the error is kept here.
    t.error = toNativeSQL(*t.rows);
    return t;
}

// Every case gets its own Translation, so flags set on one case's rows or connection never carry
// into the next.
void runCases(const std::vector<Case>& cases) {
    for (const Case& c : cases) {
        // Tags any failure inside this iteration with the case name.
        SCOPED_TRACE(c.name);
        Translation t = translate(c.text, c.context);
        if (c.error.empty()) {
            EXPECT_FALSE(t.error) << t.error.text();
            // "*" skips the text comparison and leaves the output to the check function.
            if (c.expected != "*") {
                EXPECT_EQ(t.rows->m_sNativeSQL, c.expected);
            }
        } else {
            // ASSERT_TRUE returns from runCases, so a case that unexpectedly succeeds stops the
            // remaining cases of the table.
            ASSERT_TRUE(t.error);
            EXPECT_EQ(messageOf(t.error), c.error);
        }
        if (c.check) c.check(*t.rows, *t.con);
    }
}

// Builds the argument-count message for a function that expected `expected` arguments and received
// `provided`. For example, countError(4, 5) is the message for INSERT with five arguments.
std::string countError(int expected, int provided) {
    return fmt::format("Escape clause expected {} argument(s) but {} argument(s) were provided", expected, provided);
}

TEST(NativeSQL, Scanner) {
    // Sets an export session with a block key of 4 bytes, for the byte-for-byte tail cases.
    const Context exportKey4{170000, false, true, 4};
    runCases({
        {"empty text", "", "", ""},
        {"white space only", " \t\r\n\u3000", "", ""},
        {"trimmed of Unicode white space", "\u00a0 SELECT 1\u2003\n", "SELECT 1", ""},
        {"invalid byte is not white space", "\xff SELECT 1", "\xff SELECT 1", ""},
        {"brace in a string constant", "SELECT '{fn x}' FROM t", "SELECT '{fn x}' FROM t", ""},
        {"brace in an identifier", "SELECT \"a{b\" FROM t", "SELECT \"a{b\" FROM t", ""},
        {"brace in comments", "SELECT 1 /* { */ -- }\nFROM t", "SELECT 1 /* { */ -- }\rFROM t", ""},
        {"brace and comma in a string inside a block", "{fn UCASE('a}b,c')}", "UPPER('a}b,c')", ""},
        {"LF becomes CR", "SELECT 1\nFROM t", "SELECT 1\rFROM t", ""},
        {"CR LF becomes two CRs", "SELECT 1\r\nFROM t", "SELECT 1\r\rFROM t", ""},
        {"line breaks inside strings and block comments stay", "'a\nb' /* c\r\nd */ \"e\nf\"",
         "'a\nb' /* c\r\nd */ \"e\nf\"", ""},
        {"doubled quote inside a string", "SELECT 'It''s {'", "SELECT 'It''s {'", ""},
        {"unclosed string is copied to the end", "SELECT '{fn x", "SELECT '{fn x", ""},
        {"comments do not nest", "/* /* */ {fn PI} */", "/* /* */ 3.14159265358979323 */", ""},
        {"keyword in any case", "{FN Ucase(x)} {fn ucase(y)}", "UPPER(x) UPPER(y)", ""},
        {"blank after the brace", "{ fn ucase(x)}", "", "Unrecognized escape syntax { fn ucase(x)}"},
        {"no blank after the keyword", "{fn(x)} rest", "", "Unrecognized escape syntax {fn(x)} rest"},
        {"date clause", "{d '2024-01-31'}", "date '2024-01-31'", ""},
        {"time clause", "{t\t'10:00:00'}", "time '10:00:00'", ""},
        {"timestamp clause", "{ts '2024-01-31 10:00:00'}", "timestamp '2024-01-31 10:00:00'", ""},
        {"outer join clause", "{oj t1 LEFT OUTER JOIN t2 ON t1.a=t2.a}", "t1 LEFT OUTER JOIN t2 ON t1.a=t2.a", ""},
        {"escape clause", "{escape '\\'}", "escape '\\'", ""},
        {"call without arguments", "{call p}", "call p()", ""},
        {"call with semicolons", "{call p;;}", "call p()", ""},
        {"call keeps its argument list", "{call p(1, 2)}", "call p(1, 2)", ""},
        {"second top-level pair", "{oj a LEFT JOIN b ON (a.x=b.x) AND (a.y=b.y)}", "",
         "Too many pairs of parentheses inside escape syntax"},
        {"nested pairs are not top level", "{fn ABS((1))}", "ABS((1))", ""},
        {"open parenthesis left", "{fn ABS(1}", "", "Too many open parentheses inside escape syntax"},
        {"close parenthesis extra", "{fn ABS(1))}", "", "Too many close parentheses inside escape syntax"},
        {"unexpected brace", "x}", "", "Unexpected escape syntax character }"},
        {"missing brace", "{fn ABS(1)", "", "Missing escape syntax character }"},
        {"nested blocks innermost first", "{fn UCASE({fn LCASE(x)})}", "UPPER(LOWER(x))", ""},
        {"nested block as an argument", "{fn CONCAT({fn LCASE(a)}, {fn UCASE(b)})}", "(LOWER(a) || UPPER(b))", ""},
        {"pass-through region", "@BEGIN_PASS_THRU {fn x} 'a\n@END_PASS_THRU\n{fn PI}",
         "@BEGIN_PASS_THRU {fn x} 'a\n@END_PASS_THRU\r3.14159265358979323", ""},
        {"lower-case markers are ordinary text", "@begin_pass_thru {fn PI}", "@begin_pass_thru 3.14159265358979323", ""},
        {"unknown function stays", "{fn ABS(-1)}", "ABS(-1)", ""},
        {"unknown function keeps the text after its arguments", "{fn ABS(x) y}", "ABS(x) y", ""},
        {"invalid bytes and NUL are characters", std::string("a\xc3(") + '\0' + "{fn PI}\xf0\x9f",
         std::string("a\xc3(") + '\0' + "3.14159265358979323\xf0\x9f", ""},
        {"multibyte characters pass through", "SELECT '\u00e9' || {fn UCASE(\u00fc)}", "SELECT '\u00e9' || UPPER(\u00fc)",
         ""},
        {"block key copied byte for byte after send-only", "{fn zembrica_provide(request_scope_send_only)}SEL{'\n",
         "SEL{'\n", "", exportKey4},
        {"export session keeps trailing white space", " X \n", " X \r", "", exportKey4},
        {"block key only after send-only", "{fn zembrica_nativesql}SEL{'\n", "", "Unrecognized escape syntax {'\n",
         exportKey4},
        {"block key starts inside a character: not at a step boundary",
         "{fn zembrica_provide(request_scope_send_only)}\u00e9\u00e9\n", "\u00e9\u00e9\r", "",
         {170000, false, true, 4}},
    });
}

TEST(NativeSQL, NestingIsCapped) {
    // Builds `depth` nested UCASE blocks around x. For depth 2 that is "{fn UCASE({fn
    // UCASE(x)})}".
    auto nested = [](size_t depth) {
        std::string text;
        for (size_t i = 0; i < depth; ++i) text += "{fn UCASE(";
        text += "x";
        for (size_t i = 0; i < depth; ++i) text += ")}";
        return text;
    };
    std::string expected = "x";
    // Wraps x in UPPER once per level, innermost first. At depth 2 this gives "UPPER(UPPER(x))".
    for (size_t i = 0; i < kMaxEscapeBlockDepth; ++i) expected = "UPPER(" + expected + ")";
    runCases({
        {"at the cap", nested(kMaxEscapeBlockDepth), expected, ""},
        {"one deeper", nested(kMaxEscapeBlockDepth + 1), "",
         fmt::format("Escape syntax is nested more than {} levels deep", kMaxEscapeBlockDepth)},
    });
}

TEST(NativeSQL, ScalarFunctions) {
    // Version 150900 is below 151000, the version used for the RIGHT case that keeps RIGHT
    // unchanged.
    const Context before1510{150900};
    runCases({
        {"ATAN2 swaps", "{fn ATAN2(y, x)}", "ATAN2(x,y)", ""},
        {"CHAR", "{fn CHAR(65)}", "CHR(65)", ""},
        {"a name that begins with CHAR", "{fn CHAR_LENGTH(s)}", "CHR(s)", ""},
        {"CONCAT", "{fn CONCAT(a, b)}", "(a || b)", ""},
        {"COT", "{fn COT(x)}", "(1 / TAN(x))", ""},
        {"CURDATE", "{fn CURDATE()}", "CURRENT_DATE", ""},
        {"CURTIME", "{fn CURTIME}", "CURRENT_TIME(0)", ""},
        {"DAYOFMONTH", "{fn DAYOFMONTH(d)}", "EXTRACT(DAY FROM d)", ""},
        {"DIFFERENCE", "{fn DIFFERENCE(a, b)}", "(4 - EDITDISTANCE(SOUNDEX(a),SOUNDEX(b)))", ""},
        {"HOUR", "{fn HOUR(t)}", "EXTRACT(HOUR FROM t)", ""},
        {"IFNULL", "{fn IFNULL(a, 0)}", "COALESCE(a,0)", ""},
        {"INSERT", "{fn INSERT(a, 1, 2, 'x')}", "ZOROZOV.ESCINSERT(a,1,2,'x')", ""},
        {"INSERT with five arguments", "{fn INSERT(a,b,c,d,e)}", "", countError(4, 5)},
        {"LCASE", "{fn LCASE(a)}", "LOWER(a)", ""},
        {"a name that begins with LCASE", "{fn LCASEX(a)}", "LOWER(a)", ""},
        {"LEFT", "{fn LEFT(s, 3)}", "SUBSTRING(s FROM 1 FOR 3)", ""},
        {"LENGTH", "{fn LENGTH(s)}", "CHARACTER_LENGTH(s)", ""},
        {"LOCATE swaps", "{fn LOCATE('b', 'abc')}", "INDEX('abc','b')", ""},
        {"LOG10", "{fn LOG10(100)}", "LOG(100)", ""},
        {"LOG10 with a blank before the list", "{fn LOG10 (100)}", "LOG(100)", ""},
        {"LOG", "{fn LOG(100)}", "LN(100)", ""},
        {"LTRIM", "{fn LTRIM(s)}", "TRIM(LEADING FROM s)", ""},
        {"MINUTE", "{fn MINUTE(t)}", "EXTRACT(MINUTE FROM t)", ""},
        {"MOD", "{fn MOD(7, 2)}", "(7 MOD 2)", ""},
        {"MONTH", "{fn MONTH(d)}", "EXTRACT(MONTH FROM d)", ""},
        {"NOW with an empty list", "{fn NOW()}", "CURRENT_TIMESTAMP(0)", ""},
        {"NOW without a list", "{fn NOW}", "CURRENT_TIMESTAMP(0)", ""},
        {"NOW with an argument", "{fn NOW(1)}", "", countError(0, 1)},
        {"PI", "{fn pi()}", "3.14159265358979323", ""},
        {"RAND", "{fn RAND()}", "(CAST(RANDOM(0, 999999999) AS FLOAT) / 1000000000.0)", ""},
        {"RAND with a seed", "{fn RAND(5)}", "(CAST(RANDOM(0, 999999999) AS FLOAT) / 1000000000.0)", ""},
        {"RAND with two arguments", "{fn RAND(1,2)}", "", countError(1, 2)},
        {"REPEAT", "{fn REPEAT(s, 3)}", "ZOROZOV.ESCREPEAT(s,3)", ""},
        {"REPLACE", "{fn REPLACE(s, 'a', 'b')}", "OREPLACE(s,'a','b')", ""},
        {"RIGHT before 15.10", "{fn RIGHT('abc', 2)}", "ZOROZOV.ESCRIGHT('abc',2)", "", before1510},
        {"RIGHT from 15.10 on", "{fn RIGHT('abc', 2)}", "RIGHT('abc', 2)", "", Context{151000}},
        {"RTRIM", "{fn RTRIM(s)}", "TRIM(TRAILING FROM s)", ""},
        {"SECOND", "{fn SECOND(t)}", "EXTRACT(SECOND FROM t)", ""},
        {"SPACE", "{fn SPACE(4)}", "RPAD('', 4)", ""},
        {"SUBSTRING", "{fn SUBSTRING(s, 2, 3)}", "SUBSTRING(s FROM 2 FOR 3)", ""},
        {"TRUNCATE", "{fn TRUNCATE(x, 2)}", "TRUNC(x,2)", ""},
        {"UCASE keeps inner spacing", "{fn UCASE(  a  b )}", "UPPER(a  b)", ""},
        {"UCASE drops text after its arguments", "{fn UCASE(x) y}", "UPPER(x)", ""},
        {"WEEK", "{fn WEEK(d)}", "EXTRACT(WEEK FROM d)", ""},
        {"YEAR", "{fn YEAR(d)}", "EXTRACT(YEAR FROM d)", ""},
        {"CONVERT with a length", "{fn CONVERT(x, SQL_VARCHAR(10))}", "CAST(x AS VARCHAR(10))", ""},
        {"CONVERT in lower case", "{fn convert(x, sql_double)}", "CAST(x AS DOUBLE PRECISION)", ""},
        {"CONVERT VARBINARY", "{fn CONVERT(x, SQL_VARBINARY(8))}", "CAST(x AS VARBYTE(8))", ""},
        {"CONVERT BINARY", "{fn CONVERT(x, BINARY(4))}", "CAST(x AS BYTE(4))", ""},
        {"CONVERT LONGVARBINARY", "{fn CONVERT(x, SQL_LONGVARBINARY)}", "CAST(x AS VARBYTE(64000))", ""},
        {"CONVERT LONGVARCHAR", "{fn CONVERT(x, SQL_LONGVARCHAR)}", "CAST(x AS LONG VARCHAR)", ""},
        {"CONVERT NUMERIC", "{fn CONVERT(x, SQL_NUMERIC)}", "CAST(x AS NUMBER)", ""},
        {"CONVERT TINYINT", "{fn CONVERT(x, tinyint)}", "CAST(x AS BYTEINT)", ""},
        {"CONVERT other", "{fn CONVERT(x, SQL_SQL_INTEGER)}", "CAST(x AS SQL_INTEGER)", ""},
        {"TIMESTAMPADD", "{fn TIMESTAMPADD(SQL_TSI_DAY, 1, ts)}", "((ts) + (1) * INTERVAL '1' DAY)", ""},
        {"TIMESTAMPADD MONTH", "{fn TIMESTAMPADD(SQL_TSI_MONTH, 2, d)}", "ADD_MONTHS(d,2)", ""},
        {"TIMESTAMPDIFF", "{fn TIMESTAMPDIFF(sql_tsi_day, t1, t2)}", "CAST((((t2) - (t1)) DAY) AS INTEGER)", ""},
        {"TIMESTAMPDIFF with two arguments", "{fn TIMESTAMPDIFF(DAY, t1)}", "", countError(3, 2)},
        {"a non-ASCII letter that case-folds to S", "{fn \u017fPACE(3)}", "RPAD('', 3)", ""},
    });
}

// The expected message when ZEMBRICA_ROWS_HANDLE appears twice. It is reported even when the first
// handle is 0.
constexpr const char* kRowsHandleTwice =
    "Escape function ZEMBRICA_ROWS_HANDLE may appear only once in a request text, and the exported interface puts "
    "it in front of every request";

// The ansi context turns on the ANSI transaction mode, which changes the ROLLBACK and
// TRANSACTION_MODE answers.
TEST(NativeSQL, DriverFunctions) {
    const Context ansi{170000, true};
    runCases({
        {"AMP_COUNT", "{fn zembrica_amp_count}", "24", ""},
        {"AUTOCOMMIT_OFF then AUTOCOMMIT", "{fn zembrica_autocommit_off}{fn zembrica_autocommit}", "false", "", {},
         [](const ZembricaRows&, const zembricaConnection& con) { EXPECT_FALSE(con.m_bAutoCommit); }},
        {"AUTOCOMMIT_ON in any case", "{fn Zembrica_AutoCommit_On}{fn ZEMBRICA_AUTOCOMMIT}", "true", "",
         Context{170000, false, false, 0, false},
         [](const ZembricaRows&, const zembricaConnection& con) { EXPECT_TRUE(con.m_bAutoCommit); }},
        {"auto-commit switch stays after a later failure", "{fn zembrica_autocommit_off}{fn zembrica_rpo(EE)}", "",
         "Invalid argument EE for escape function ZEMBRICA_RPO", {},
         [](const ZembricaRows&, const zembricaConnection& con) { EXPECT_FALSE(con.m_bAutoCommit); }},
        {"AUTOCOMMIT with an argument", "{fn zembrica_autocommit(1)}", "", countError(0, 1)},
        {"BYPASS_TX_COMMANDS", "{fn zembrica_bypass_tx_commands}--ping", "--ping", "", {},
         [](const ZembricaRows& rows, const zembricaConnection&) { EXPECT_TRUE(rows.m_bBypassTxCommands); }},
        {"COMMIT", "{fn zembrica_commit}", "", "", Context{170000, false, false, 0, false},
         [](const ZembricaRows& rows, const zembricaConnection&) { EXPECT_TRUE(rows.m_bCommitRequest); }},
        {"a name that begins with COMMIT", "{fn zembrica_commitx}", "", "", Context{170000, false, false, 0, false},
         [](const ZembricaRows& rows, const zembricaConnection&) { EXPECT_TRUE(rows.m_bCommitRequest); }},
        {"DATABASE_VERSION", "{fn zembrica_database_version}", "17.00.01.02", ""},
        {"DRIVER_VERSION", "{fn zembrica_driver_version}", *G_sVersionNumber.get(), ""},
        {"FAILFAST", "{fn zembrica_failfast}", "", "", {},
         [](const ZembricaRows& rows, const zembricaConnection&) { EXPECT_TRUE(rows.m_bFailFast); }},
        {"FAKE_RESULT_SETS", "{fn zembrica_fake_result_sets}", "", "", {},
         [](const ZembricaRows& rows, const zembricaConnection&) { EXPECT_TRUE(rows.m_bFakeResultSets); }},
        {"GETLOGLEVEL", "{fn zembrica_getloglevel}", "0", ""},
        {"HOST_RUNTIME", "{fn zembrica_host_runtime}", std::string(G_sHostRuntime), ""},
        {"POSIXLT_ON then OFF", "{fn zembrica_posixlt_on}{fn zembrica_posixlt_off}", "", "", {},
         [](const ZembricaRows& rows, const zembricaConnection&) { EXPECT_FALSE(rows.m_bPOSIXlt); }},
        {"POSIXLT_ON", "{fn zembrica_posixlt_on}", "", "", {},
         [](const ZembricaRows& rows, const zembricaConnection&) { EXPECT_TRUE(rows.m_bPOSIXlt); }},
        {"PROGRAM_NAME", "{fn zembrica_program_name}", getOSProgramName(), ""},
        {"SESSION_NUMBER", "{fn zembrica_session_number}", "1234", ""},
        {"UNTRUSTED", "SELECT {fn zembrica_untrusted}1", "SELECT 1", ""},
        {"error tables", "{fn zembrica_error_table_1_suffix(_e1)}{fn zembrica_error_table_2_suffix( _e2 )}"
         "{fn zembrica_error_table_database(db)}", "", "", {},
         [](const ZembricaRows& rows, const zembricaConnection&) {
             // The suffix set with blanks inside its parentheses, " _e2 ", is expected without
             // them.
             EXPECT_EQ(rows.m_sErrorTable1Suffix, "_e1");
             EXPECT_EQ(rows.m_sErrorTable2Suffix, "_e2");
             EXPECT_EQ(rows.m_sErrorTableDatabase, "db");
         }},
        {"error table without argument", "{fn zembrica_error_table_1_suffix}", "", countError(1, 0)},
        {"bulk flags", "{fn zembrica_require_burstload}{fn zembrica_try_burstload}{fn zembrica_require_burstexport}"
         "{fn zembrica_try_burstexport}INSERT", "INSERT", "", {},
         [](const ZembricaRows& rows, const zembricaConnection&) {
             EXPECT_TRUE(rows.m_bRequireBurstLoad && rows.m_bTryBurstLoad && rows.m_bRequireBurstExport &&
                         rows.m_bTryBurstExport);
         }},
        {"ERROR_QUERY_COUNT and INTERVAL", "{fn zembrica_error_query_count(3)}{fn zembrica_error_query_interval(4294967295)}",
         "", "", {},
         [](const ZembricaRows& rows, const zembricaConnection&) {
             // 4294967295 is the largest 32-bit unsigned value. 4294967296 is rejected in the next
             // case.
             EXPECT_EQ(rows.m_uErrorQueryCount, 3u);
             EXPECT_EQ(rows.m_uErrorQueryInterval, 4294967295u);
         }},
        {"ERROR_QUERY_COUNT with a sign", "{fn zembrica_error_query_count(+3)}", "",
         "Escape function ZEMBRICA_ERROR_QUERY_COUNT requires numeric argument"},
        {"ERROR_QUERY_INTERVAL too large", "{fn zembrica_error_query_interval(4294967296)}", "",
         "Escape function ZEMBRICA_ERROR_QUERY_INTERVAL requires numeric argument"},
        {"READ_CSV", "{fn zembrica_read_csv(/tmp/in.csv)}INSERT", "INSERT", "", {},
         [](const ZembricaRows& rows, const zembricaConnection&) { EXPECT_EQ(rows.m_sCSVPathName, "/tmp/in.csv"); }},
        {"WRITE_CSV before NATIVESQL", "{fn zembrica_write_csv(out.csv)}{fn zembrica_nativesql}", "", "", {},
         [](const ZembricaRows& rows, const zembricaConnection&) {
             // WRITE_CSV placed before NATIVESQL sets both the export path and exporter type 1.
             EXPECT_EQ(rows.m_sExportPathName, "out.csv");
             EXPECT_EQ(rows.m_nFileExporterType, 1);
         }},
        {"WRITE_CSV after NATIVESQL", "{fn zembrica_nativesql}{fn zembrica_write_csv(out.csv)}", "", "", {},
         [](const ZembricaRows& rows, const zembricaConnection&) {
             // WRITE_CSV placed after NATIVESQL leaves both the path and the exporter type at
             // their defaults.
             EXPECT_EQ(rows.m_sExportPathName, "");
             EXPECT_EQ(rows.m_nFileExporterType, 0);
         }},
        {"FIELD_SEP", "{fn zembrica_field_sep(';')}{fn zembrica_field_quote('''')}", "", "", {},
         [](const ZembricaRows& rows, const zembricaConnection&) {
             // A quote written as four single quotes is a quoted, doubled single quote, and it
             // yields one quote character.
             EXPECT_EQ(rows.m_sFieldSeparator, ";");
             EXPECT_EQ(rows.m_sFieldQuote, "'");
         }},
        {"FIELD_SEP without argument", "{fn zembrica_field_sep}", "",
         "Escape function ZEMBRICA_FIELD_SEP has invalid argument "},
        {"FIELD_QUOTE of two characters", "{fn zembrica_field_quote('ab')}", "",
         "Escape function ZEMBRICA_FIELD_QUOTE has invalid argument 'ab'"},
        {"FIELD_SEP with two arguments", "{fn zembrica_field_sep(a, b)}", "", countError(1, 2)},
        {"SESSIONS", "{fn zembrica_sessions(4)}", "", "", {},
         [](const ZembricaRows& rows, const zembricaConnection&) { EXPECT_EQ(rows.m_uSessions, 4u); }},
        {"SESSIONS with a long s that case-folds to S", "{fn zembrica_\u017fessions(5)}", "", "", {},
         [](const ZembricaRows& rows, const zembricaConnection&) { EXPECT_EQ(rows.m_uSessions, 5u); }},
        {"SESSIONS negative", "{fn zembrica_sessions(-1)}", "", "Escape function ZEMBRICA_SESSIONS requires numeric argument"},
        {"SESSIONS too large", "{fn zembrica_sessions(4294967296)}", "",
         "Escape function ZEMBRICA_SESSIONS requires numeric argument"},
        {"ROLLBACK", "{fn zembrica_rollback}", "ABORT", "", {},
         [](const ZembricaRows& rows, const zembricaConnection&) { EXPECT_TRUE(rows.m_bBypassTxCommands); }},
        {"ROLLBACK in ANSI mode", "{fn zembrica_rollback}", "ROLLBACK", "", ansi},
        {"ROWS_HANDLE largest", "{fn zembrica_rows_handle(18446744073709551615)}SELECT 1", "SELECT 1", "", {},
         [](const ZembricaRows& rows, const zembricaConnection&) {
             // 18446744073709551615 is the largest 64-bit unsigned value. One more is rejected in
             // the next case.
             EXPECT_EQ(rows.m_uRowsHandle, 18446744073709551615ull);
         }},
        {"ROWS_HANDLE too large", "{fn zembrica_rows_handle(18446744073709551616)}", "",
         "Escape function ZEMBRICA_ROWS_HANDLE requires numeric argument"},
        {"ROWS_HANDLE with blanks inside", "{fn zembrica_rows_handle(1 2)}", "",
         "Escape function ZEMBRICA_ROWS_HANDLE requires numeric argument"},
        // The exported interface writes the first one; a second one may not move the request.
        {"ROWS_HANDLE twice", "{fn zembrica_rows_handle(7)}SELECT {FN Zembrica_Rows_Handle(8)}", "", kRowsHandleTwice},
        {"ROWS_HANDLE twice, the first 0", "{fn zembrica_rows_handle(0)}{fn zembrica_rows_handle(8)}", "",
         kRowsHandleTwice},
        {"RPO, LOBSELECT, CLOBTRANSLATE", "{fn zembrica_rpo(E)}{fn zembrica_lobselect(D)}{fn zembrica_clobtranslate(U)}",
         "", "", {},
         [](const ZembricaRows& rows, const zembricaConnection&) {
             // Each of these three functions stores its single ASCII byte argument as a character.
             EXPECT_EQ(rows.m_byRPO, 'E');
             EXPECT_EQ(rows.m_byLOBSelect, 'D');
             EXPECT_EQ(rows.m_byCLOBTranslate, 'U');
         }},
        {"RPO with two bytes", "{fn zembrica_rpo(EE)}", "", "Invalid argument EE for escape function ZEMBRICA_RPO"},
        {"RPO without argument", "{fn zembrica_rpo()}", "", countError(1, 0)},
        {"LOBSELECT non-ASCII", "{fn zembrica_lobselect(\u00e9)}", "",
         "Invalid argument \u00e9 for escape function ZEMBRICA_LOBSELECT"},
        {"CLOBTRANSLATE two bytes", "{fn zembrica_clobtranslate(UU)}", "",
         "Invalid argument UU for escape function ZEMBRICA_CLOBTRANSLATE"},
        {"PARAMETER VARCHAR", "{fn zembrica_parameter(1, VARCHAR(10))}", "", "", {},
         [](const ZembricaRows& rows, const zembricaConnection&) {
             const escParamDataTypeMetadata& m = rows.m_mapParameterDataTypes.at(1);
             // These are the cooked data type code and byte count this case expects for
             // VARCHAR(10).
             EXPECT_EQ(m.m_uCookedDataType, 448);
             EXPECT_EQ(m.m_uByteCount, 10u);
         }},
        {"PARAMETER DECIMAL, later entry wins",
         "{fn zembrica_parameter(+2, INTEGER)}{fn zembrica_parameter(2, DECIMAL(10,2))}", "", "", {},
         [](const ZembricaRows& rows, const zembricaConnection&) {
             // "+2" is parsed as index 2. The later entry for the same index replaces the INTEGER
             // entry.
             const escParamDataTypeMetadata& m = rows.m_mapParameterDataTypes.at(2);
             EXPECT_EQ(m.m_uCookedDataType, 484);
             EXPECT_EQ(m.m_uPrecision, 10);
             EXPECT_EQ(m.m_uScale, 2);
         }},
        {"PARAMETER keeps only its type's numbers", "{fn zembrica_parameter(-3, INTEGER(9))}", "", "", {},
         [](const ZembricaRows& rows, const zembricaConnection&) {
             // A negative index is accepted as a map key. The length given to INTEGER is not kept
             // as a byte count.
             const escParamDataTypeMetadata& m = rows.m_mapParameterDataTypes.at(-3);
             EXPECT_EQ(m.m_uCookedDataType, 496);
             EXPECT_EQ(m.m_uByteCount, 0u);
         }},
        {"PARAMETER interval", "{fn zembrica_parameter(1, INTERVAL DAY(4) TO SECOND(3))}", "", "", {},
         [](const ZembricaRows& rows, const zembricaConnection&) {
             const escParamDataTypeMetadata& m = rows.m_mapParameterDataTypes.at(1);
             EXPECT_EQ(m.m_uCookedDataType, 800);
             // The interval's leading digits and its seconds scale are stored in separate fields.
             EXPECT_EQ(m.m_uIntervalDigits, 4);
             EXPECT_EQ(m.m_uScale, 3);
         }},
        {"PARAMETER bad index", "{fn zembrica_parameter(x, INTEGER)}", "",
         "Invalid parameter index x for escape function ZEMBRICA_PARAMETER"},
        {"PARAMETER lower-case type", "{fn zembrica_parameter(2, varchar(10))}", "",
         "Invalid data type 'varchar' (parameter index 2) for escape function ZEMBRICA_PARAMETER"},
        {"PARAMETER with one argument", "{fn zembrica_parameter(1)}", "", countError(2, 1)},
        {"SOCKET_INFO without a socket", "{fn zembrica_socket_info}", "socket orig=db.example local= remote= connectattempts=0", ""},
        {"PROVIDE answers", "{fn zembrica_provide(java_charset_name)},{fn zembrica_provide(session_charset_code)},"
         "{fn zembrica_provide(default_connection)},{fn zembrica_provide(original_hostname)},"
         "{fn zembrica_provide(transaction_mode)},{fn zembrica_provide(lob_support)}",
         "UTF8,191,false,db.example,ZEMB,false", ""},
        {"PROVIDE transaction mode in ANSI mode", "{fn zembrica_provide(TRANSACTION_MODE)}", "ANSI", "", ansi},
        {"PROVIDE request scope keywords", "{fn zembrica_rpo(E)}{fn zembrica_provide(request_scope_refresh_rsmd)}"
         "{fn zembrica_provide(request_scope_receive_only)}{fn zembrica_provide(Request_Scope_Send_Only)}"
         "{fn zembrica_provide(request_scope_sip_support_off)}{fn zembrica_provide(request_scope_lob_support_off)}",
         "", "", {},
         [](const ZembricaRows& rows, const zembricaConnection&) {
             // The case expects RPO 'B' after the request-scope keywords, even though E was set
             // first in the same text.
             EXPECT_EQ(rows.m_byRPO, 'B');
             EXPECT_TRUE(rows.m_bReceiveOnly && rows.m_bSendOnly);
             EXPECT_FALSE(rows.m_bWantSIP || rows.m_bSendSIP || rows.m_bUseLOB);
         }},
        {"PROVIDE long s upper-cases to S", "{fn zembrica_provide(\u017fession_charset_name)}", "UTF8", ""},
        {"PROVIDE unknown keyword", "{fn zembrica_provide(send_only)}", "",
         "Unrecognized argument send_only for escape function ZEMBRICA_PROVIDE"},
        {"PROVIDE config response", "{fn zembrica_provide(config_response)}", "*", "", {},
         [](const ZembricaRows& rows, const zembricaConnection&) {
             // The config response is written as the translation text, so its fields are searched
             // for in m_sNativeSQL.
             EXPECT_NE(rows.m_sNativeSQL.find("\"M_uAMPCount\":24"), std::string::npos) << rows.m_sNativeSQL;
             EXPECT_NE(rows.m_sNativeSQL.find("\"M_aVProcs\":null"), std::string::npos);
             EXPECT_EQ(rows.m_sNativeSQL.find("m_uExtensionAreaFollows"), std::string::npos);
         }},
    });
}

TEST(NativeSQL, AnswerFunctionsCombine) {
    runCases({
        {"logon sequence number of the session", "{fn zembrica_nativesql}{fn zembrica_logon_sequence_number}", "777", ""},
        {"logon sequence number alone", "{fn zembrica_logon_sequence_number}", "",
         "Escape function zembrica_nativesql is required with escape function zembrica_logon_sequence_number"},
        {"logon sequence number with errors",
         "{fn zembrica_nativesql}{fn zembrica_get_errors}{fn zembrica_logon_sequence_number}", "",
         "Escape functions zembrica_logon_sequence_number and zembrica_get_errors cannot be used together"},
        {"logon sequence number with warnings",
         "{fn zembrica_nativesql}{fn zembrica_get_warnings}{fn zembrica_logon_sequence_number}", "",
         "Escape functions zembrica_logon_sequence_number and zembrica_get_warnings cannot be used together"},
        {"logon sequence number of an unknown request",
         "{fn zembrica_nativesql}{fn zembrica_logon_sequence_number}INSERT INTO t", "", ""},
        {"errors alone", "{fn zembrica_get_errors}", "",
         "Escape function zembrica_nativesql is required with escape function zembrica_get_errors"},
        {"errors with warnings", "{fn zembrica_nativesql}{fn zembrica_get_errors}{fn zembrica_get_warnings}", "",
         "Escape functions zembrica_get_errors and zembrica_get_warnings cannot be used together"},
        {"warnings alone", "{fn zembrica_get_warnings}", "",
         "Escape function zembrica_nativesql is required with escape function zembrica_get_warnings"},
        {"errors of an unknown request", "{fn zembrica_nativesql}{fn zembrica_get_errors}INSERT", "", ""},
    });
}

// The connection's tables of managers and error texts answer the three answer functions.
TEST(NativeSQL, AnswerFunctionsReadTheConnectionTables) {
    // con owns the manager tables. control is only the connection that the fake managers point at,
    // and its logon sequence number 4321 is what a connected manager answers.
    ConParams params;
    zembricaConnection con(params);
    zembricaConnection control(params);
    control.m_uLogonSequenceNumber = 4321;
    auto load = std::make_shared<doubles::FakeBurstLoadManager>();
    // Assigned in the fake's field order. The rows named "connected" and "not connected" pair with
    // the true and false values set here.
    load->state = {true, &control, {Error::fromText("w1"), Error::fromText("w2")}};
    auto exporter = std::make_shared<doubles::FakeBurstExportManager>();
    exporter->state = {false, &control, {Error::fromText("e1")}};
    con.m_mapRequestToManager["INSERT INTO t"] = load;
    con.m_mapRequestToManager["SELECT * FROM t"] = exporter;
    // A null manager under a matching key answers with empty text.
    con.m_mapRequestToManager["empty"] = nullptr;
    // Errors are stored under both the untrimmed and the trimmed request text. The row "errors
    // under the untrimmed text" expects the list stored under " INSERT INTO t".
    con.m_mapRequestToErrors[" INSERT INTO t"] = {"row 1 failed", "row 2 failed"};
    con.m_mapRequestToErrors["INSERT INTO t"] = {"trimmed key"};

    struct Row {
        const char* name;
        std::string text;
        std::string expected;
    };
    const Row rows[] = {
        {"connected load manager", "{fn zembrica_nativesql}{fn zembrica_logon_sequence_number} INSERT INTO t ", "4321"},
        {"export manager not connected", "{fn zembrica_nativesql}{fn zembrica_logon_sequence_number}SELECT * FROM t", ""},
        {"empty entry", "{fn zembrica_nativesql}{fn zembrica_logon_sequence_number}empty", ""},
        {"errors under the untrimmed text", "{fn zembrica_nativesql}{fn zembrica_get_errors} INSERT INTO t",
         "row 1 failed\nrow 2 failed"},
        {"warnings of a load manager", "{fn zembrica_nativesql}{fn zembrica_get_warnings}INSERT INTO t ", "w1\nw2"},
        {"warnings of a manager not connected", "{fn zembrica_nativesql}{fn zembrica_get_warnings}SELECT * FROM t", "e1"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        // Each row is built directly on con, so every row reads the same manager and error tables.
        ZembricaRows z(zembricaStatementRecord{&con, r.text, nullptr}, true);
        ASSERT_FALSE(toNativeSQL(z));
        EXPECT_EQ(z.m_sNativeSQL, r.expected);
    }
}

TEST(NativeSQL, SetFileExporterTakesTheExportManagersWriter) {
    ConParams params;
    zembricaConnection con(params);
    auto exporter = std::make_shared<doubles::FakeBurstExportManager>();
    // The pointer is only compared by identity. The empty deleter keeps the shared pointer from
    // deleting con.
    exporter->exporter = std::shared_ptr<fileExporter>(reinterpret_cast<fileExporter*>(&con), [](fileExporter*) {});
    exporter->exporterType = 1;
    con.m_mapRequestToManager["SELECT * FROM t"] = exporter;
    // A load manager under a matching key gives no exporter. The second request below checks that
    // it ends with an empty m_fileExporter.
    con.m_mapRequestToManager["INSERT"] = std::make_shared<doubles::FakeBurstLoadManager>();

    ZembricaRows found(zembricaStatementRecord{&con, "{fn zembrica_set_file_exporter(SELECT * FROM t)}", nullptr}, true);
    ASSERT_FALSE(toNativeSQL(found));
    EXPECT_EQ(found.m_fileExporter, exporter->exporter);
    EXPECT_EQ(found.m_nFileExporterType, 1);

    ZembricaRows other(zembricaStatementRecord{&con, "{fn zembrica_set_file_exporter(INSERT)}", nullptr}, true);
    ASSERT_FALSE(toNativeSQL(other));
    EXPECT_FALSE(other.m_fileExporter);

    // A query with no manager entry fails with the message naming that query.
    ZembricaRows missing(zembricaStatementRecord{&con, "{fn zembrica_set_file_exporter(x)}", nullptr}, true);
    EXPECT_EQ(messageOf(toNativeSQL(missing)),
              "Escape function ZEMBRICA_SET_FILE_EXPORTER is unable to retrieve the BurstExportManager associated "
              "with the query 'x'");
}

TEST(NativeSQL, NumericArgumentsCarryTheParserError) {
    Translation t = translate("{fn zembrica_sessions(x1)}", {});
    ASSERT_TRUE(t.error);
    // The numeric parser's own error is appended to the driver error's text as a "Caused by" line.
    EXPECT_NE(t.error.text().find("\nCaused by parsing \"x1\": invalid syntax"), std::string::npos) << t.error.text();
}

TEST(NativeSQL, ParameterTypeText) {
    // Holds the fields parseEscapeParameterMetadata is expected to return for one type text.
    struct Row {
        const char* text;
        std::string name;
        unsigned precision, scale, digits;
        uint64_t byteCount;
    };
    // Expected values in this table: the digits 18446744073709551617 give a byte count of 1, which
    // is that number modulo 2^64. A lower-case type name keeps its spelling with all numbers zero.
    // TIMESTAMP with no scale gets scale 6. Intervals with no leading digits get 2.
    const Row rows[] = {
        {"VARCHAR(100)", "VARCHAR", 0, 0, 0, 100},
        {"VARCHAR (100)", "VARCHAR", 0, 0, 0, 100},
        {"VARBYTE(18446744073709551617)", "VARBYTE", 0, 0, 0, 1},
        {"TIMESTAMP", "TIMESTAMP", 0, 6, 0, 0},
        {"TIMESTAMP(3) WITH TIME ZONE", "TIMESTAMP WITH TIME ZONE", 0, 3, 0, 0},
        {"PERIOD (TIME(2))", "PERIOD(TIME)", 0, 2, 0, 0},
        {"PERIOD (DATE)", "PERIOD(DATE)", 0, 0, 0, 0},
        {"DECIMAL(18, 2)", "DECIMAL", 18, 2, 0, 0},
        {"DECIMAL(300,2)", "DECIMAL", 44, 2, 0, 0},
        {"DECIMAL", "DECIMAL", 0, 0, 0, 0},
        {"decimal(10,2)", "decimal", 0, 0, 0, 0},
        {"INTERVAL DAY(4) TO SECOND(3)", "INTERVAL DAY TO SECOND", 0, 3, 4, 0},
        {"INTERVAL HOUR TO SECOND", "INTERVAL HOUR TO SECOND", 0, 6, 2, 0},
        {"INTERVAL MINUTE(9) TO SECOND(8)", "INTERVAL MINUTE TO SECOND", 0, 6, 2, 0},
        {"INTERVAL SECOND(4,3)", "INTERVAL SECOND", 0, 3, 4, 0},
        {"INTERVAL SECOND", "INTERVAL SECOND", 0, 6, 2, 0},
        {"INTERVAL YEAR(3) TO MONTH", "INTERVAL YEAR TO MONTH", 0, 0, 3, 0},
        {"INTERVAL DAY", "INTERVAL DAY", 0, 0, 2, 0},
        {"INTEGER(5)", "INTEGER", 0, 0, 0, 0},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.text);
        const escapeParameterMetadata m = parseEscapeParameterMetadata(r.text);
        EXPECT_EQ(m.sTypeName, r.name);
        EXPECT_EQ(m.uPrecision, r.precision);
        EXPECT_EQ(m.uScale, r.scale);
        EXPECT_EQ(m.uIntervalDigits, r.digits);
        EXPECT_EQ(m.uByteCount, r.byteCount);
    }
}

// Checks validateFieldDelimiter on its own: whether an argument is accepted and the text it
// yields.
TEST(NativeSQL, FieldDelimiter) {
    struct Row {
        std::string argument;
        bool ok;
        std::string text;
    };
    // Accepted arguments are one character between matching quotes, with a doubled quote standing
    // for itself. The rejected rows still expect a specific text back.
    const Row rows[] = {
        {"','", true, ","},
        {"''''", true, "'"},
        {"\"\"\"\"", true, "\""},
        {"\"\t\"", true, "\t"},
        {"'\u00e9'", true, "\u00e9"},
        {"'ab'", false, "'ab'"},
        {"','x", false, "','x"},
        {"'x\"", false, "x"},
        {"", false, ""},
        {"'\n'", false, "\n"},
        {"'\xff'", false, "\xff"},
        {"'\uFFFD'", false, "\uFFFD"},
        {"x,x", false, ","},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.argument);
        const fieldDelimiter d = validateFieldDelimiter(r.argument);
        EXPECT_EQ(d.ok, r.ok);
        EXPECT_EQ(d.text, r.text);
    }
}

// The function table and the package tables' patterns list the same names in the same order.
TEST(NativeSQL, TablesMatchThePatterns) {
    const PackageTables& tables = packageTables();
    // Sizes are asserted first, so the indexed loops below never run past the shorter table.
    ASSERT_EQ(scalarEscapeEntries().size(), tables.scalarFunctionPatterns.size());
    ASSERT_EQ(driverEscapeEntries().size(), tables.driverEscapeFunctionPatterns.size());
    for (size_t i = 0; i < scalarEscapeEntries().size(); ++i) {
        EXPECT_EQ(scalarEscapeEntries()[i].name, tables.scalarFunctionPatterns[i].name);
    }
    for (size_t i = 0; i < driverEscapeEntries().size(); ++i) {
        EXPECT_EQ(driverEscapeEntries()[i].name, tables.driverEscapeFunctionPatterns[i].name);
    }
}

// Long texts, long runs inside strings, many blocks and an unclosed block finish promptly: the
// scan is linear (a bound far above what it needs).
TEST(NativeSQL, LongTextsEnd) {
    std::string text;
    // Each copy holds a string with braces, one function block, a line comment, a block comment
    // and an identifier, repeated 20000 times.
    for (int i = 0; i < 20000; ++i) text += "SELECT '{x}', {fn UCASE(a)} -- c\n/* d */ \"e\" ";
    // An open block followed by 1 MiB of letters, which must end with the missing-brace error.
    const std::string unclosed = "{fn UCASE(" + std::string(1 << 20, 'a');
    const auto start = std::chrono::steady_clock::now();
    Translation many = translate(text, {});
    Translation open = translate(unclosed, {});
    const auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_FALSE(many.error);
    // Each copy translates to the line shown here. The result is one byte short in total because
    // the trailing blank of the last copy is trimmed from the text of a non-export session.
    EXPECT_EQ(many.rows->m_sNativeSQL.size(), 20000 * std::string("SELECT '{x}', UPPER(a) -- c\r/* d */ \"e\" ").size() - 1);
    EXPECT_EQ(messageOf(open.error), "Missing escape syntax character }");
    // Both translations are timed together against this 10-second bound.
    EXPECT_LT(elapsed, std::chrono::seconds(10));
}

// The translation of a text and its error message equal those of the byte-at-a-time reference.
void expectSameAsReference(const std::string& text, const Context& context) {
    Translation t = translate(text, context);
    // The reference gets its own connection, built by translating an empty text. The real text is
    // set afterwards, so toNativeSQL runs on it only once, in t.
    Translation r = translate("", context);
    r.rows->m_stmt.m_sRequestText = text;
    std::string expected;
    const Error referenceError = referenceNativeSQL(*r.rows, expected);
    // Both must fail or both must succeed. The messages are compared only when both fail.
    ASSERT_EQ(static_cast<bool>(t.error), static_cast<bool>(referenceError)) << t.error.text() << referenceError.text();
    if (referenceError) {
        EXPECT_EQ(messageOf(t.error), messageOf(referenceError));
    } else {
        // The reference stops before the answer functions, so a text that sets any of them would
        // not be comparable.
        ASSERT_FALSE(t.rows->m_bLSN || t.rows->m_bGetErrors || t.rows->m_bGetWarnings);
        EXPECT_EQ(t.rows->m_sNativeSQL, expected);
    }
}

// Random SQL-like texts of every token the scanner knows, split and mixed with runs of ordinary
// bytes long enough to cross the 64-byte masks and the copy windows, give the same translation
// or error as the byte-at-a-time reference.
TEST(NativeSQL, MatchesByteAtATimeReference) {
    // Each token the scanner stops on, split pieces of markers and clauses, multibyte, invalid and
    // NUL bytes, and Unicode white space.
    static const std::vector<std::string> kPieces = {
        "SELECT ", "x", " ", ",", "(", ")", ";", "'", "'str'", "''", "\"", "\"id\"", "-", "--", "/", "/*", "*/",
        "*", "\r", "\n", "\r\n", "@", "@BEGIN_PASS_THRU", "@END_PASS_THRU", "@BEGIN_PASS", "{", "}", "{fn UCASE(",
        "{fn PI}", "{fn CONCAT(a, b)}", "{d '2024-01-31'}", "{call p;", "{oj ", "{ts '", "{fn zembrica_provide(request_scope_send_only)}",
        "\xc3\xa9", "\xe3\x80\x80", "\xff", "\xc3", std::string(1, '\0'), "\t", "\xc2\xa0"};
    static const char kOrdinary[] = "abcdefghij ABC.=<>+0123456789_\t";
    // A fixed seed makes every round's text the same on each run, and the round number in the
    // trace finds it again.
    std::mt19937 random(20261214);
    auto below = [&](size_t n) { return static_cast<size_t>(random() % n); };
    for (int round = 0; round < 1000; ++round) {
        std::string text;
        // About one round in four builds up to 400 pieces; the others build up to 40.
        const size_t pieces = below(4) == 0 ? below(400) : below(40);
        for (size_t i = 0; i < pieces; ++i) {
            if (below(3) == 0) {
                // A run of ordinary bytes, sometimes longer than a window.
                const size_t length = below(8) == 0 ? below(6000) : below(130);
                for (size_t j = 0; j < length; ++j) text += kOrdinary[below(sizeof(kOrdinary) - 1)];
            } else {
                text += kPieces[below(kPieces.size())];
            }
        }
        Context context;
        // About a quarter of rounds use an export session, with a key length of 0 to 7 bytes, so
        // the byte-for-byte tail is also compared.
        context.exportSession = below(4) == 0;
        context.blockKeyLength = static_cast<int>(below(8));
        SCOPED_TRACE(::testing::Message() << "round " << round << " export " << context.exportSession << " key "
                                          << context.blockKeyLength << " text [" << text << "]");
        expectSameAsReference(text, context);
    }
}

// Tokens of two or more bytes that straddle the end of a 64-byte mask or of a copy window (the
// first windows end 256 and 768 bytes into a text); a quote inside each comment or region tells
// whether it was recognised.
TEST(NativeSQL, TokensAcrossMaskAndWindowEnds) {
    static const std::vector<std::string> kSnippets = {
        "/* ' */ a\n", "-- ' b\r\nc\n", "'d\n' e\n", "\"f\n\" g\n", "/*/ ' */\n", "@BEGIN_PASS_THRU ' \n@END_PASS_THRU h\n",
        "{fn PI}\n"};
    for (const std::string& snippet : kSnippets) {
        // Offsets run 0 to 140, then 230 to 290, then 740 to 799. This moves each snippet across
        // the 64-byte mask ends and the window ends at 256 and 768 bytes.
        for (size_t offset = 0; offset < 800; offset = offset == 140 ? 230 : offset == 290 ? 740 : offset + 1) {
            // The snippet is written twice, so the second copy straddles a different boundary than
            // the first.
            const std::string text = std::string(offset, 'x') + snippet + snippet;
            SCOPED_TRACE(::testing::Message() << "offset " << offset << " snippet [" << snippet << "]");
            expectSameAsReference(text, {});
        }
    }
}

// A text of several MiB, long enough for the scan to fetch ahead of each window, translates as
// the reference does.
TEST(NativeSQL, LongTextMatchesReference) {
    static const char* const kLines[] = {"SELECT a, 'b\nc' FROM t -- d '\n", "/* e\n\"f\" */ WHERE g = \"h\ni\"\r\n",
                                         "@BEGIN_PASS_THRU x\n@END_PASS_THRU y - z / w * v\n"};
    std::string text;
    // Lines are repeated until the text reaches 9 << 19 bytes, which is 4.5 MiB.
    for (size_t i = 0; text.size() < (size_t{9} << 19); ++i) text += kLines[i % std::size(kLines)];
    text += "{fn PI}\n";
    expectSameAsReference(text, {});
}

// The stop masks are the same whichever way the processor finds them, for every byte value at
// every position of a chunk.
TEST(NativeSQL, StopMasksAgreeAcrossMethods) {
    // Holds eight chunks of 64 bytes, one mask word per chunk.
    std::vector<uint8_t> data(64 * 8);
    std::mt19937 random(7);
    for (int round = 0; round < 200; ++round) {
        // In the first four rounds, byte i is i*4+round truncated to 8 bits, so together they put
        // every byte value at many positions. Later rounds use random bytes.
        for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(round < 4 ? i * 4 + round : random());
        uint64_t portable[8];
        ASSERT_TRUE(findStopsUsing(StopMaskMethod::Portable, data.data(), 8, portable));
        for (StopMaskMethod method : {StopMaskMethod::Avx2, StopMaskMethod::Avx512}) {
            uint64_t fast[8];
            // A method that returns false is not available on this processor and is skipped. The
            // portable method must always succeed.
            if (!findStopsUsing(method, data.data(), 8, fast)) continue;  // not on this processor
            for (size_t k = 0; k < 8; ++k) {
                EXPECT_EQ(fast[k], portable[k]) << "method " << static_cast<int>(method) << " chunk " << k;
            }
        }
    }
    // The portable masks mark exactly the stop bytes.
    const std::string stops = "\r\n'\"-/*@{}";
    // The first 256 bytes are set to their own values, so chunk k covers byte values 64k to
    // 64k+63.
    for (size_t i = 0; i < 256; ++i) data[i] = static_cast<uint8_t>(i);
    uint64_t masks[4];
    findStopsUsing(StopMaskMethod::Portable, data.data(), 4, masks);
    for (size_t i = 0; i < 256; ++i) {
        // Only bytes below 0x80 that appear in the stops string are expected to be marked. No byte
        // of 0x80 or above is.
        const bool stop = i < 0x80 && stops.find(static_cast<char>(i)) != std::string::npos;
        // Byte i's flag is bit i % 64 of mask word i / 64.
        EXPECT_EQ((masks[i / 64] >> (i % 64)) & 1, stop ? 1u : 0u) << "byte " << i;
    }
}

}  // namespace
}  // namespace zembrica
