/*
 * Tests the process-wide PackageTables returned by packageTables(): one object shared by every
 * thread, its RE2 patterns, and its maps of TLS versions, cipher suites and certificate
 * identifiers. Each pattern case runs through RE2::PartialMatch or GlobalReplace and compares both
 * the match result and any captured groups. firstMatch models an ordered lookup, so the position
 * of a pattern in its list decides which of two overlapping patterns wins. The last test checks
 * the host platform and runtime texts.
 */
#include "zembricasql/errors/package_tables.h"

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace zembrica {
namespace {

TEST(PackageTables, BuiltOnceForAllThreads) {
    // Eight threads make their first call at once; each stores the address it got, and all must
    // equal the later address.
    std::vector<const PackageTables*> seen(8);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < seen.size(); ++i) {
        threads.emplace_back([&seen, i] { seen[i] = &packageTables(); });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    for (const PackageTables* tables : seen) {
        EXPECT_EQ(tables, &packageTables());
    }
}

TEST(PackageTables, ErrorNumberPattern) {
    // The pattern has one capture group: the digits after "[Error ".
    const RE2& re = packageTables().regexErrorCode;
    struct Case {
        const char* name;
        std::string text;
        bool found;
        std::string digits;
    };
    // Only the first "[Error n]" is taken, and it needs exactly one blank; digits are captured as
    // text, so a number longer than any integer still matches whole.
    const Case cases[] = {
        {"driver error", "[Version 1] [Session 0] [Zembrica SQL Driver] [Error 512] x", true, "512"},
        {"first of two", "[Error 3807] a\nCaused by [Error 500] b", true, "3807"},
        {"warning is no error", "[Zembrica Database] [Warning 3] x", false, ""},
        {"no digits", "[Error ] x", false, ""},
        {"two blanks", "[Error  5]", false, ""},
        {"longer than any integer", "[Error 123456789012345678901234567890]", true, "123456789012345678901234567890"},
    };
    for (const Case& c : cases) {
        // PartialMatch assigns captures only on success, so digits stays empty for the cases that
        // must not match.
        std::string digits;
        EXPECT_EQ(RE2::PartialMatch(c.text, re, &digits), c.found) << c.name;
        EXPECT_EQ(digits, c.digits) << c.name;
    }
}

TEST(PackageTables, CharacterClassPatterns) {
    const PackageTables& tables = packageTables();

    std::string digits = "v17.10a--14 x";
    // Each run of non-digits becomes one blank: "v", ".", "a--" and " x" each turn into a single
    // space.
    RE2::GlobalReplace(&digits, tables.reNonDigits, " ");
    EXPECT_EQ(digits, " 17 10 14 ");

    std::string blanks = "a \t\r\n b\fc";
    // A run of mixed white space, including tab, CR, LF and form feed, collapses to one
    // underscore.
    RE2::GlobalReplace(&blanks, tables.reWhiteSpace, "_");
    EXPECT_EQ(blanks, "a_b_c");

    std::string name = "*.db-1_x.example";
    // The rewrite is a backslash followed by the whole match, so every character except letters,
    // digits and underscore gets escaped.
    RE2::GlobalReplace(&name, tables.regexNonAlphaNumeric, "\\\\\\0");
    EXPECT_EQ(name, R"(\*\.db\-1_x\.example)");
    // Turns each escaped asterisk back into ".*", leaving the other escapes in place.
    RE2::GlobalReplace(&name, tables.regexBackslashAsterisk, ".*");
    EXPECT_EQ(name, R"(.*\.db\-1_x\.example)");
}

TEST(PackageTables, BurstLoadInsertPattern) {
    // Three captures: database, table and column list; database and columns stay empty when
    // absent.
    const RE2& re = packageTables().regexBurstLoadInsertValuesStatement;
    struct Case {
        const char* name;
        std::string sql;
        bool matches;
        std::string database, table, columns;
    };
    // Only a VALUES list of "?" placeholders matches; text before INSERT is accepted, while
    // literals, a SELECT source or an empty list are not.
    const Case cases[] = {
        {"database, table, columns", "INSERT INTO db1.tab1 (a, b) VALUES (?, ?)", true, "db1", "tab1", "a, b"},
        {"lower case, no VALUES, semicolon", "insert into t(?,?);", true, "", "t", ""},
        {"quoted names with doubled quotes", R"(Insert Into "my db"."t ""x""" Values(?))", true, R"("my db")",
         R"("t ""x""")", ""},
        {"column list over lines", "INSERT INTO t (a,\n b)\nVALUES\n(?,\n?)", true, "", "t", "a,\n b"},
        {"leading text before the statement", "{fn zembrica_try_burstload}INSERT INTO t VALUES (?)", true, "", "t",
         ""},
        {"literal values", "INSERT INTO t VALUES (1, 2)", false, "", "", ""},
        {"insert from a query", "INSERT INTO t SELECT * FROM u", false, "", "", ""},
        {"empty parameter list", "INSERT INTO t VALUES ()", false, "", "", ""},
    };
    for (const Case& c : cases) {
        std::string database, table, columns;
        EXPECT_EQ(RE2::PartialMatch(c.sql, re, &database, &table, &columns), c.matches) << c.name;
        EXPECT_EQ(database, c.database) << c.name;
        EXPECT_EQ(table, c.table) << c.name;
        EXPECT_EQ(columns, c.columns) << c.name;
    }
}

// The name of the first pattern of the list that matches at the start of the text.
std::string_view firstMatch(const std::vector<NamedPattern>& patterns, std::string_view text) {
    // Patterns are tried in list order, and the first match wins; "" means none matched.
    for (const NamedPattern& named : patterns) {
        if (RE2::PartialMatch(text, *named.pattern)) {
            return named.name;
        }
    }
    return "";
}

TEST(PackageTables, EscapePatternsMatchAtTheStartRegardlessOfCase) {
    const PackageTables& tables = packageTables();
    struct Case {
        const char* name;
        const std::vector<NamedPattern>& patterns;
        std::string text;
        std::string_view expected;
    };
    // Clause words match regardless of case but only at the very start and followed by white
    // space; the listed order picks "ts" over a shorter clause and LOG10 over LOG.
    const Case cases[] = {
        {"date clause", tables.escapeClausePatterns, "{d '2024-01-02'}", "d"},
        {"timestamp clause, not the time clause", tables.escapeClausePatterns, "{TS '2024-01-02 10:00:00'}", "ts"},
        {"function clause after a line end", tables.escapeClausePatterns, "{Fn\nNOW()}", "fn"},
        {"escape clause", tables.escapeClausePatterns, "{escape '\\'}", "escape"},
        {"clause needs white space", tables.escapeClausePatterns, "{fnNOW()}", ""},
        {"clause only at the start", tables.escapeClausePatterns, " {fn NOW()}", ""},
        {"scalar function", tables.scalarFunctionPatterns, "atan2(1, 2)", "ATAN2"},
        {"scalar function with blanks", tables.scalarFunctionPatterns, "CurDate  ()", "CURDATE"},
        {"LOG10 before LOG in the list", tables.scalarFunctionPatterns, "log10(5)", "LOG10"},
        {"a longer written name", tables.scalarFunctionPatterns, "logx(5)", "LOG"},
        {"unknown scalar function", tables.scalarFunctionPatterns, "SQRT(4)", ""},
        {"driver function", tables.driverEscapeFunctionPatterns, "zembrica_rows_handle(7)", "ROWS_HANDLE"},
        {"longer name listed first", tables.driverEscapeFunctionPatterns, "ZEMBRICA_AUTOCOMMIT_OFF", "AUTOCOMMIT_OFF"},
        {"last driver function", tables.driverEscapeFunctionPatterns, "Zembrica_Write_CSV(x)", "WRITE_CSV"},
        {"driver function needs its prefix", tables.driverEscapeFunctionPatterns, "ROWS_HANDLE(7)", ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(firstMatch(c.patterns, c.text), c.expected) << c.name;
    }
}

TEST(PackageTables, TLSVersionMaps) {
    const PackageTables& tables = packageTables();
    const std::map<uint16_t, std::string> names = {
        {0x0300, "SSLv3"}, {0x0301, "TLSv1.0"}, {0x0302, "TLSv1.1"}, {0x0303, "TLSv1.2"}, {0x0304, "TLSv1.3"}};
    // Maps IDs to names for five versions, SSLv3 included.
    EXPECT_EQ(tables.g_mapTLSVersionIDToName, names);

    // Every version the suites can run over, each named as above; never SSL 3.0.
    EXPECT_EQ(tables.g_mapTLSVersionNameToID.count("SSLv3"), 0u);
    // Each name in the reverse map must lead to an ID that maps back to the same name.
    for (const auto& [name, id] : tables.g_mapTLSVersionNameToID) {
        EXPECT_EQ(names.at(id), name);
    }
    EXPECT_EQ(tables.g_mapTLSVersionNameToID.at("TLSv1.2"), 0x0303);
    EXPECT_EQ(tables.g_mapTLSVersionNameToID.at("TLSv1.3"), 0x0304);
}

TEST(PackageTables, CipherSuitesThatAuthenticateAndEncrypt) {
    const auto& ciphers = packageTables().g_mapCipherNameToID;
    struct Case {
        const char* name;
        bool present;
        uint16_t id;
    };
    // Suites that use NULL encryption or anonymous key exchange are absent; keys are the standard
    // suite names.
    const Case cases[] = {
        {"TLS_AES_128_GCM_SHA256", true, 0x1301},
        {"TLS_AES_256_GCM_SHA384", true, 0x1302},
        {"TLS_CHACHA20_POLY1305_SHA256", true, 0x1303},
        {"TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256", true, 0xC02F},
        {"TLS_ECDHE_ECDSA_WITH_AES_256_GCM_SHA384", true, 0xC02C},
        {"TLS_RSA_WITH_AES_128_CBC_SHA", true, 0x002F},
        {"TLS_RSA_WITH_NULL_SHA256", false, 0},
        {"TLS_ECDHE_RSA_WITH_NULL_SHA", false, 0},
        {"TLS_DH_anon_WITH_AES_128_CBC_SHA", false, 0},
        {"TLS_ECDH_anon_WITH_AES_256_CBC_SHA", false, 0},
        {"ECDHE-RSA-AES128-GCM-SHA256", false, 0},  // the TLS library's own name, not the standard one
    };
    for (const Case& c : cases) {
        auto found = ciphers.find(c.name);
        // ASSERT ends the test at the first presence mismatch, so found is never dereferenced when
        // absent.
        ASSERT_EQ(found != ciphers.end(), c.present) << c.name;
        if (c.present) {
            EXPECT_EQ(found->second, c.id) << c.name;
        }
    }
}

TEST(PackageTables, CertificateIdentifierNames) {
    const auto& oids = packageTables().g_mapOIDs;
    // One identifier from each stretch of the two parallel lists, so a shifted entry shows.
    const std::pair<const char*, const char*> samples[] = {
        {"1.3.6.1.4.1.11129.2.4.2", "CertificateExtension-SignedCertificateTimestampList"},
        {"1.3.6.1.5.5.7.3.1", "KeyPurpose-ServerAuth"},
        {"1.3.6.1.5.5.7.48.1.5", "AccessDescriptor-OCSPNoCheck"},
        {"2.5.4.3", "X500-CommonName"},
        {"2.5.4.46", "X500-DNQualifier"},
        {"2.5.29.17", "CertificateExtension-SubjectAlternativeName"},
        {"2.5.29.32.0", "CertificateExtension-AnyCertificatePolicy"},
        {"2.5.29.37.0", "CertificateExtension-AnyExtendedKeyUsage"},
        {"2.5.29.54", "CertificateExtension-InhibitAnyPolicy"},
    };
    for (const auto& [oid, name] : samples) {
        auto found = oids.find(oid);
        ASSERT_NE(found, oids.end()) << oid;
        EXPECT_EQ(found->second, name) << oid;
    }
    EXPECT_EQ(oids.count("2.5.4.99"), 0u);
    // The samples catch an entry shifted between the lists; the size of 59 catches a lost or
    // repeated identifier.
    EXPECT_EQ(oids.size(), 59u);  // both lists have every entry, and no identifier repeats
}

TEST(PackageTables, HostTexts) {
#if defined(__linux__) && defined(__x86_64__)
    // The exact platform text is checked only on x86-64 Linux builds.
    EXPECT_EQ(G_sHostPlatform, "linux amd64");
#endif
    // The runtime text is one word followed by a blank and the platform.
    std::string_view runtime = G_sHostRuntime;
    // The runtime text must be longer than the platform text plus the blank before it.
    ASSERT_GT(runtime.size(), G_sHostPlatform.size() + 1);
    EXPECT_EQ(runtime[runtime.size() - G_sHostPlatform.size() - 1], ' ');
    EXPECT_EQ(runtime.substr(runtime.size() - G_sHostPlatform.size()), G_sHostPlatform);
    // The part before that blank is a single word with no blank inside it.
    EXPECT_EQ(runtime.substr(0, runtime.size() - G_sHostPlatform.size() - 1).find(' '), std::string_view::npos);
}

}  // namespace
}  // namespace zembrica
