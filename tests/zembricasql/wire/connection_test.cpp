/*
 * Checks the connection record: its initial state and text form, distinct hex identities across
 * threads, the driver, security and database error builders with their tag prefixes, stack lines
 * and causes, error chaining and code lookup, the deferred LOB token table, and what each call
 * writes to the log under each mask. Parcels for the database error cases are built by hand from
 * the header layout through parcel and errorBody rather than through makeParcel. CapturedLog
 * installs its sink only for its own lifetime, so the logging tests create it after the connection
 * and see only the lines written by later calls.
 */
#include "zembricasql/wire/connection.h"

#include <gtest/gtest.h>

#include <limits>
#include <mutex>
#include <regex>
#include <set>
#include <thread>

namespace zembrica {
namespace {

// Default parameters except the log mask, which selects which kinds of log lines the connection
// writes.
ConParams paramsWithLog(uint64_t mask) {
    ConParams params;
    params.M_uLog = mask;
    return params;
}

// Everything written to the log while it lives.
class CapturedLog {
public:
    // The sink appends under the mutex and text() copies under the same lock, so concurrent writes
    // and reads never overlap on m_text.
    CapturedLog()
        : m_sink([this](std::string_view text) {
              std::lock_guard<std::mutex> lock(m_mutex);
              m_text += text;
          }) {}
    std::string text() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_text;
    }

private:
    mutable std::mutex m_mutex;
    std::string m_text;
    // Members initialize in declaration order, so the mutex and string exist before the sink can
    // call the lambda, and the sink is destroyed first, before they go away.
    ScopedLogSink m_sink;
};

// The text up to the first newline, which is the tagged message without stack lines or cause; with
// no newline, npos makes substr return the whole text.
std::string firstLine(const Error& error) { return error.text().substr(0, error.text().find('\n')); }

// A parcel built by hand from the header layout: flavor and 16-bit total length (4-byte
// header), or flavor with bit 15 set, 16-bit zero and 32-bit total (8-byte header), then the
// body. Failure and Error bodies: statement number (2), info (2), code (2), message length
// (2), message.
std::vector<uint8_t> parcel(uint16_t flavor, std::vector<uint8_t> body, bool longHeader = false) {
    std::vector<uint8_t> out;
    // Writes the low 16 bits of v big-endian, high byte first.
    auto u16 = [&](uint32_t v) {
        out.push_back(static_cast<uint8_t>(v >> 8));
        out.push_back(static_cast<uint8_t>(v));
    };
    if (longHeader) {
        // Bit 15 of the flavor marks the long header; the following 16-bit field stays zero.
        u16(flavor | 0x8000);
        u16(0);
        // The total counts the 8-byte header, e.g. a 10-byte body gives 18, written as high then
        // low 16 bits.
        uint32_t total = static_cast<uint32_t>(body.size() + 8);
        u16(total >> 16);
        u16(total & 0xffff);
    } else {
        u16(flavor);
        // The short total keeps only 16 bits, so bodies over 65531 bytes need longHeader.
        u16(static_cast<uint32_t>(body.size() + 4));
    }
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

std::vector<uint8_t> errorBody(uint16_t code, std::string_view message, int declaredLength = -1) {
    // declaredLength lets a case claim a message length that differs from the bytes actually
    // appended; a negative value means the real size.
    uint16_t length = declaredLength < 0 ? static_cast<uint16_t>(message.size()) : static_cast<uint16_t>(declaredLength);
    // Statement number 1 and info 0, then code and message length, all big-endian.
    std::string body{'\x00', '\x01', '\x00', '\x00', static_cast<char>(code >> 8), static_cast<char>(code),
                     static_cast<char>(length >> 8), static_cast<char>(length)};
    body += message;
    return std::vector<uint8_t>(body.begin(), body.end());
}

// A new record autocommits and has no session, socket or security context; String() gives the
// version, the record's address and the session number.
TEST(ConnectionRecord, NewRecordStateAndTextForm) {
    zembricaConnection con(ConParams{});
    EXPECT_TRUE(con.m_bAutoCommit);
    EXPECT_EQ(con.m_uSessionNumber, 0u);
    EXPECT_EQ(con.m_socket, nullptr);
    EXPECT_EQ(con.m_pSecurity, nullptr);
    std::smatch match;
    std::string text = con.String();
    ASSERT_TRUE(std::regex_match(text, match, std::regex(R"(^17\.10\.14 con=(0x[0-9a-f]+) sess=0$)"))) << text;
    // The con= value is the record's own address as fmt prints pointers.
    EXPECT_EQ(match[1].str(), fmt::format("{}", fmt::ptr(&con)));

    con.m_uSessionNumber = 4711;
    // The fmt formatter for the record prints the same text, so the new session number shows at
    // its end.
    EXPECT_TRUE(fmt::format("{}", con).ends_with(" sess=4711"));
}

TEST(ConnectionRecord, IdentitiesAreHexAndDistinctAcrossThreads) {
    std::mutex mutex;
    std::set<std::string> ids;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        // Four threads build 25 records each; all 100 identities must differ and be lowercase hex.
        threads.emplace_back([&] {
            for (int i = 0; i < 25; ++i) {
                // Only the set insert is locked; the record itself is built outside the lock, so
                // identities are handed out concurrently.
                zembricaConnection con(ConParams{});
                std::lock_guard<std::mutex> lock(mutex);
                ids.insert(con.m_sConnectionID);
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(ids.size(), 100u);
    for (const std::string& id : ids) {
        EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]+"))) << id;
    }
    zembricaConnection a(ConParams{});
    zembricaConnection b(ConParams{});
    // Parsed as hex, b's identity is a's plus one: two records made in a row on one thread get
    // consecutive numbers.
    EXPECT_EQ(std::stoull(b.m_sConnectionID, nullptr, 16), std::stoull(a.m_sConnectionID, nullptr, 16) + 1);
}

TEST(DriverErrors, TagsAndNestedCauses) {
    zembricaConnection con(ConParams{});
    con.m_uSessionNumber = 1234;

    // An empty Error() as cause means no cause; the message is formatted fmt-style from the
    // arguments.
    Error plain = con.makeDriverError(Error(), "Connection {} is closed", "x");
    EXPECT_EQ(firstLine(plain), "[Version 17.10.14] [Session 1234] [Zembrica SQL Driver] Connection x is closed");
    EXPECT_NE(plain.text().find("\n at "), std::string::npos);

    Error numbered = con.makeDriverErrorCode(plain, 549, "status {} for statement {}", 3, 2);
    EXPECT_EQ(firstLine(numbered),
              "[Version 17.10.14] [Session 1234] [Zembrica SQL Driver] [Error 549] status 3 for statement 2");
    // The cause's whole text, stack lines included, follows the new error's own text after the
    // Caused by marker.
    EXPECT_TRUE(numbered.text().ends_with("\nCaused by " + plain.text()));

    // The constructor's own frames are part of the stack, right after the text builder.
    EXPECT_NE(numbered.text().find("makeDriverErrorCodeMessage connection.cpp:"), std::string::npos)
        << numbered.text();
}

TEST(SecurityErrors, MessageChosenByStatus) {
    ConParams params;
    params.M_sLogMech = "LDAP";
    zembricaConnection con(std::move(params));
    struct Case {
        const char* name;
        uint32_t status;
        std::string message;
    };
    // Known major status values choose a numbered message, naming the logon mechanism from the
    // params where relevant; any other status, here 851968, gives just the word Error.
    const Case cases[] = {
        {"memory", 1200, "[Error 1200] Memory allocation failure"},
        {"parameter", 1201, "[Error 1201] Invalid parameter value"},
        {"gateway lacks mechanism", 1206, "[Error 1206] Gateway does not support logon mechanism LDAP"},
        {"invalid mechanism", 1215, "[Error 1215] Invalid logon mechanism LDAP"},
        {"character set", 1216, "[Error 1216] Character set not supported by logon mechanism LDAP"},
        {"any other status", 851968, "Error"},
    };
    for (const Case& c : cases) {
        // The minor status is printed as unsigned decimal and as hex: 0xA0000001 shows as
        // 2684354561.
        Error error = con.makeSecurityError("gss_init", c.status, 0xA0000001);
        EXPECT_EQ(firstLine(error), fmt::format("[Version 17.10.14] [Session 0] [Zembrica Security] {} from gss_init "
                                                "maj_stat={} (0x{:X}) min_stat=2684354561 (0xA0000001)",
                                                c.message, c.status, c.status))
            << c.name;
        // Security errors carry no cause.
        EXPECT_EQ(error.text().find("Caused by"), std::string::npos) << c.name;
    }
    EXPECT_EQ(firstLine(con.makeSecurityError("zembsso_gss_wrap", 0xD0000, 0)),
              "[Version 17.10.14] [Session 0] [Zembrica Security] Error from zembsso_gss_wrap maj_stat=851968 "
              "(0xD0000) min_stat=0 (0x0)");
}

TEST(DatabaseErrors, FromFailureAndErrorParcels) {
    zembricaConnection con(ConParams{});
    con.m_uSessionNumber = 77;
    struct Case {
        const char* name;
        std::vector<uint8_t> parcel;
        std::string first;
    };
    std::string big(70000, 'x');
    // Flavor 9 and flavor 49 bodies give the same tagged text. Missing fields default: a body
    // without the length field gives an empty message, and one too short for the code gives code
    // 0.
    const Case cases[] = {
        {"failure parcel", parcel(9, errorBody(3807, "Object 'T1' does not exist.")),
         "[Version 17.10.14] [Session 77] [Zembrica Database] [Error 3807] Object 'T1' does not exist."},
        {"error parcel", parcel(49, errorBody(2631, "Transaction ABORTed due to deadlock.")),
         "[Version 17.10.14] [Session 77] [Zembrica Database] [Error 2631] Transaction ABORTed due to deadlock."},
        {"long header", parcel(9, errorBody(8017, "The UserId, Password or Account is invalid."), true),
         "[Version 17.10.14] [Session 77] [Zembrica Database] [Error 8017] The UserId, Password or Account is invalid."},
        {"message length past the body is cut", parcel(9, errorBody(5, "short", 500)),
         "[Version 17.10.14] [Session 77] [Zembrica Database] [Error 5] short"},
        {"body without message length", parcel(9, {0, 1, 0, 0, 0x0e, 0xd8}),
         "[Version 17.10.14] [Session 77] [Zembrica Database] [Error 3800] "},
        {"body shorter than the code", parcel(9, {0, 1, 0}),
         "[Version 17.10.14] [Session 77] [Zembrica Database] [Error 0] "},
        {"header only", {0x00, 0x09}, "[Version 17.10.14] [Session 77] [Zembrica Database] [Error 0] "},
        {"empty", {}, "[Version 17.10.14] [Session 77] [Zembrica Database] [Error 0] "},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(firstLine(con.makeDatabaseError(c.parcel)), c.first) << c.name;
    }

    // A total length beyond the bytes given reads only the bytes given.
    std::vector<uint8_t> lying = parcel(9, errorBody(3807, "abc"));
    // Byte 3 is the low byte of the short total; 0xff claims 255 bytes, but reading stops at the
    // end of the vector.
    lying[3] = 0xff;
    EXPECT_EQ(firstLine(con.makeDatabaseError(lying)),
              "[Version 17.10.14] [Session 77] [Zembrica Database] [Error 3807] abc");

    // A total length shorter than the body ends the body there.
    std::vector<uint8_t> shortTotal = parcel(9, errorBody(3807, "abcdef"));
    // 4 header bytes plus 8 fixed fields plus 2 leave room for two message bytes, so abcdef is cut
    // to ab although its declared message length is 6.
    shortTotal[3] = 4 + 8 + 2;
    EXPECT_EQ(firstLine(con.makeDatabaseError(shortTotal)),
              "[Version 17.10.14] [Session 77] [Zembrica Database] [Error 3807] ab");

    Error cause = Error::fromText("cause text");
    // The chained form puts the given cause after the database message.
    Error chained = con.makeChainedDatabaseError(cause, parcel(49, errorBody(1, "m")));
    EXPECT_TRUE(chained.text().ends_with("\nCaused by cause text"));
}

TEST(DatabaseWarnings, NoStackLines) {
    zembricaConnection con(ConParams{});
    // Warnings are plain strings: no version or session tags and no stack lines.
    EXPECT_EQ(con.formatDatabaseWarning(3514, "User-generated transaction ABORT"),
              "[Zembrica Database] [Warning 3514] User-generated transaction ABORT");
}

TEST(ChainErrors, BareNewline) {
    zembricaConnection con(ConParams{});
    Error a = Error::fromText("A");
    Error b = Error::fromText("B");
    // Two empty errors give an empty error.
    EXPECT_FALSE(con.chainErrors(Error(), Error()));
    // With one side empty the other is returned itself, as the matching text address shows.
    EXPECT_EQ(&con.chainErrors(a, Error()).text(), &a.text());
    EXPECT_EQ(&con.chainErrors(Error(), b).text(), &b.text());
    // Two errors are joined with a bare newline, not a Caused by marker.
    EXPECT_EQ(con.chainErrors(a, b).text(), "A\nB");
}

TEST(GetErrorCode, FirstBracketedNumber) {
    zembricaConnection con(ConParams{});
    Error inner = con.makeDriverErrorCode(Error(), 512, "inner");
    Error outer = con.makeDriverErrorCode(inner, 549, "outer");
    struct Case {
        const char* name;
        Error error;
        int64_t code;
    };
    // The code is the first [Error N] number anywhere in the text, so an outer error's number wins
    // and a cause's number is found when the outer has none; a number too big for int64 or a
    // Warning mark gives 0.
    const Case cases[] = {
        {"no error", Error(), 0},
        {"no number", con.makeDriverError(Error(), "plain"), 0},
        {"numbered driver error", inner, 512},
        {"outer number of a chain", outer, 549},
        {"database error", con.formatDatabaseError(Error(), 3807, "gone"), 3807},
        {"cause carries the only number", con.makeDriverError(inner, "wrapper"), 512},
        {"largest 64-bit value", Error::fromText("[Error 9223372036854775807] x"), 9223372036854775807},
        {"too many digits", Error::fromText("[Error 99999999999999999999] x"), 0},
        {"warning mark is not an error mark", Error::fromText("[Warning 3514] x"), 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(con.getErrorCode(c.error), c.code) << c.name;
    }
}

TEST(DeferredLobs, TokensStartAtOneAndTakeBackOnce) {
    zembricaConnection con(ConParams{});
    // Tokens start at 1 and rise by one per registration; an empty LOB still gets a token.
    int32_t first = con.registerDeferredLob({1, 2, 3});
    int32_t second = con.registerDeferredLob({});
    EXPECT_EQ(first, 1);
    EXPECT_EQ(second, 2);

    // An unknown token gives nullopt and leaves the map untouched.
    EXPECT_EQ(con.unRegisterDeferredLob(99), std::nullopt);
    EXPECT_EQ(con.m_mapDeferredLobs.size(), 2u);

    EXPECT_EQ(con.unRegisterDeferredLob(first), (std::vector<uint8_t>{1, 2, 3}));
    // Taking a LOB back removes its entry, so a second take of the same token gives nullopt.
    EXPECT_EQ(con.unRegisterDeferredLob(first), std::nullopt);
    EXPECT_EQ(con.unRegisterDeferredLob(second), std::vector<uint8_t>{});  // present, but empty
    EXPECT_TRUE(con.m_mapDeferredLobs.empty());
}

TEST(DeferredLobs, TokensWrapToOneAndSkipTokensInUse) {
    zembricaConnection con(ConParams{});
    EXPECT_EQ(con.registerDeferredLob({1}), 1);
    // The counter sits just below the maximum: the next token is the maximum, and the one after
    // wraps to 1, which is still in use, so 2 is handed out.
    con.m_nDeferredLobToken = std::numeric_limits<int32_t>::max() - 1;
    EXPECT_EQ(con.registerDeferredLob({2}), std::numeric_limits<int32_t>::max());
    EXPECT_EQ(con.registerDeferredLob({3}), 2);  // 1 is still registered
    EXPECT_EQ(con.unRegisterDeferredLob(1), std::vector<uint8_t>{1});
}

TEST(DeferredLobs, ConcurrentRegistrationsGetDistinctTokens) {
    zembricaConnection con(ConParams{});
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        // Each thread registers 100 LOBs and takes back every other one at once, leaving 50 per
        // thread.
        threads.emplace_back([&con, t] {
            for (int i = 0; i < 100; ++i) {
                int32_t token = con.registerDeferredLob({static_cast<uint8_t>(t)});
                if (i % 2 == 0) {
                    // ASSERT inside the lambda returns only from the lambda, ending that thread's
                    // loop early.
                    ASSERT_EQ(con.unRegisterDeferredLob(token), (std::vector<uint8_t>{static_cast<uint8_t>(t)}));
                }
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    // Without any wrap the counter holds the last of the 400 tokens handed out, and 200 entries
    // remain.
    EXPECT_EQ(con.m_nDeferredLobToken, 400);
    EXPECT_EQ(con.m_mapDeferredLobs.size(), 200u);
}

TEST(ConnectionLogging, ConstructorsTraceAndDebug) {
    // With trace, the call writes enter and leave lines; with debug, a line holding the built
    // error text.
    zembricaConnection con(paramsWithLog(kLogTrace | kLogDebug));
    CapturedLog log;
    Error error = con.makeDriverError(Error(), "went wrong");
    std::string text = log.text();
    std::string name = con.String();
    // Trace lines carry a bracketed prefix, the LIBSQL-TRACE tag and the source file.
    size_t enter = text.find("] LIBSQL-TRACE connection.cpp:");
    ASSERT_NE(enter, std::string::npos) << text;
    EXPECT_NE(text.find(" > enter makeDriverError " + name + "\n"), std::string::npos) << text;
    EXPECT_NE(text.find(" makeDriverError: " + name + " " + error.text() + "\n"), std::string::npos) << text;
    EXPECT_TRUE(text.ends_with(" < leave makeDriverError " + name + "\n")) << text;
}

TEST(ConnectionLogging, ChainedDatabaseErrorNamesTheFlavor) {
    zembricaConnection con(paramsWithLog(kLogDebug));
    CapturedLog log;
    // makeDatabaseError logs through makeChainedDatabaseError, whose debug line names the flavor;
    // flavor 49 with the long-header bit still reads as PCLERROR.
    Error error = con.makeDatabaseError(parcel(49, errorBody(2631, "deadlock"), true));
    EXPECT_NE(log.text().find(" makeChainedDatabaseError: " + con.String() + " PCLERROR " + error.text() + "\n"),
              std::string::npos)
        << log.text();
}

TEST(ConnectionLogging, DeferredLobLinesAreBare) {
    zembricaConnection con(paramsWithLog(kLogTrace));
    CapturedLog log;
    int32_t token = con.registerDeferredLob({9});
    con.unRegisterDeferredLob(token);
    std::string name = con.String();
    // The exact text shows that the deferred LOB lines start at the arrow with no prefix and that
    // nothing else is logged.
    EXPECT_EQ(log.text(), "> enter registerDeferredLob " + name + "\n" +            //
                              "< leave registerDeferredLob " + name + " token=1\n" +  //
                              "> enter unRegisterDeferredLob " + name + " token=1\n" +
                              "< leave unRegisterDeferredLob " + name + " token=1\n");
}

TEST(ConnectionLogging, ClearMaskWritesNothing) {
    // Dump and timing bits enable neither trace nor debug lines, so none of these calls writes
    // anything.
    zembricaConnection con(paramsWithLog(kLogDump | kLogTiming));
    CapturedLog log;
    con.makeDriverError(Error(), "x");
    con.makeSecurityError("gss_init", 1, 2);
    con.unRegisterDeferredLob(con.registerDeferredLob({}));
    EXPECT_EQ(log.text(), "");
}

TEST(ConnectionLogging, SecretsNeverReachTheLog) {
    ConParams params = paramsWithLog(kLogTrace | kLogDebug);
    params.M_sPassword = "pw-Secret-1";
    params.M_sLogData = "authcid=u password=ld-Secret-2";
    zembricaConnection con(std::move(params));
    CapturedLog log;
    con.makeDriverError(Error(), "failed");
    con.makeSecurityError("gss_init", 1215, 0);
    // Even the parameters formatted directly into a debug line show neither the password nor the
    // logon data.
    debugLog("params {}", con.m_params);
    std::string text = log.text();
    EXPECT_NE(text.find("params "), std::string::npos);
    EXPECT_EQ(text.find("pw-Secret-1"), std::string::npos) << text;
    EXPECT_EQ(text.find("ld-Secret-2"), std::string::npos) << text;
}

}  // namespace
}  // namespace zembrica
