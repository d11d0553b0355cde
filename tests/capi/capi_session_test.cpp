// Whole sessions through the exported functions against the test gateway: connection and rows
// handles, result sets in the go and jsgo forms, failures, the rows-handle escape in a host's
// text, closing a connection with open rows handles, calls from several threads, and secrets
// kept out of the log lines.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "capi/capi_formats.h"
#include "capi/capi_memory.h"
#include "capi/zembricasql.h"
#include "peer/result_sets.h"
#include "peer/session_scripts.h"
#include "peer/test_gateway.h"
#include "zembricasql/driver/driver.h"
#include "zembricasql/rows/ZembricaRowsHandles.h"

namespace zembrica::capi {
namespace {

using zbpeer::be;
using zbpeer::Bytes;
using zbpeer::Column;

Bytes integers(uint16_t statement, const std::vector<int32_t>& values, bool last) {
    const std::vector<Column> columns{{496, false, 4, 0, 0, "N"}};
    Bytes out = zbpeer::statementSuccess(statement, static_cast<uint32_t>(values.size()), 1);
    zbpeer::append(out, zbpeer::prepInfo(columns));
    for (int32_t v : values) zbpeer::append(out, zbpeer::record(columns, {be(static_cast<uint32_t>(v), 4)}));
    zbpeer::append(out, zbpeer::endStatement());
    if (last) zbpeer::append(out, zbpeer::endRequest());
    return out;
}

// A BIGINT, a VARCHAR and a DATE column with one row, then a second result set of integers.
Bytes mixed() {
    const std::vector<Column> columns{{600, true, 8, 0, 0, "B"}, {448, true, 20, 0, 0, "V"},
                                      {752, false, 4, 0, 0, "D"}};
    Bytes out = zbpeer::statementSuccess(1, 2, 1);
    zbpeer::append(out, zbpeer::prepInfo(columns));
    zbpeer::append(out, zbpeer::record(columns, {be(static_cast<uint64_t>(-1), 8), zbpeer::textBytes("héllo"),
                                                 be(1261213, 4)}));
    zbpeer::append(out, zbpeer::record(columns, {std::nullopt, std::nullopt, be(1261213, 4)}));
    zbpeer::append(out, zbpeer::endStatement());
    zbpeer::append(out, integers(2, {7, 8}, true));
    return out;
}

// Reads one tagged value of a row buffer: its tag and payload.
struct Tagged {
    char tag;
    Bytes payload;
};

// The jsgo form writes L as a counted decimal text, the go form as 8 bytes.
std::vector<Tagged> parseRow(const uint8_t* p, size_t n, Form form = Form::Go) {
    std::vector<Tagged> out;
    size_t i = 0;
    while (i < n && p[i] != 'Z') {
        const char tag = static_cast<char>(p[i++]);
        size_t len = 0;
        const bool counted = std::strchr("BSMUVWXY", tag) != nullptr || (tag == 'L' && form == Form::Js);
        if (counted) {
            for (size_t k = 0; k < 8; ++k) len = (len << 8) | p[i + k];
            i += 8;
        } else if (tag == 'I') {
            len = 4;
        } else if (tag == 'D' || tag == 'L') {
            len = 8;
        }
        out.push_back({tag, Bytes(p + i, p + i + len)});
        i += len;
    }
    return out;
}

std::string str(const Bytes& b) { return std::string(b.begin(), b.end()); }

class CapiSession : public ::testing::Test {
protected:
    void SetUp() override {
        registerZembricaDriver();
        zbpeer::installSessionScripts(gateway, {});
        zbpeer::RequestScripts::install(gateway, scripts);
    }

    std::string params(std::string_view extra = "") const {
        return fmt::format(R"({{"host":"127.0.0.1","dbs_port":"{}","sslmode":"DISABLE","logmech":"NONE",)"
                           R"("cop":"false","connect_timeout":"2000","user":"u","password":"Secr3tPw"{}}})",
                           gateway.plainPort(), extra);
    }

    uint64_t connect(uint64_t log = 0, std::string_view extra = "") {
        std::string text = params(extra);
        char version[] = "20.00.01";
        char* error = nullptr;
        uint64_t handle = 0;
        goCreateConnection(log, version, text.data(), &error, &handle);
        EXPECT_EQ(error, nullptr) << error;
        goFreePointer(0, error);
        return handle;
    }

    // CreateRows; the error text ("" for none) and the handle written.
    std::pair<std::string, uint64_t> createRows(uint64_t con, std::string text, Bytes bind = {'Z'},
                                                Form form = Form::Go) {
        char* error = nullptr;
        uint64_t rows = 0;
        (form == Form::Go ? goCreateRows : jsgoCreateRows)(0, con, text.data(), bind.size(),
                                                           reinterpret_cast<char*>(bind.data()), &error, &rows);
        return {taken(error), rows};
    }

    static std::string taken(char* error) {
        std::string out = error != nullptr ? error : "";
        goFreePointer(0, error);
        return out;
    }

    // FetchRow until the end: each row's tagged values.
    std::vector<std::vector<Tagged>> fetchAll(uint64_t rows, Form form = Form::Go) {
        std::vector<std::vector<Tagged>> out;
        for (;;) {
            char* error = nullptr;
            char* values = nullptr;
            int32_t count = -1;
            (form == Form::Go ? goFetchRow : jsgoFetchRow)(0, rows, &error, &count, &values);
            EXPECT_EQ(error, nullptr) << error;
            if (values == nullptr) break;
            out.push_back(parseRow(reinterpret_cast<uint8_t*>(values), static_cast<size_t>(count), form));
            EXPECT_EQ(values[count - 1], 'Z');
            goFreePointer(0, values);
        }
        return out;
    }

    char nextResult(uint64_t rows) {
        char* error = nullptr;
        char avail = '?';
        goNextResult(0, rows, &error, &avail);
        EXPECT_EQ(error, nullptr) << error;
        goFreePointer(0, error);
        return avail;
    }

    std::string closeRows(uint64_t rows) {
        char* error = nullptr;
        goCloseRows(0, rows, &error);
        return taken(error);
    }

    std::string closeConnection(uint64_t con) {
        char* error = nullptr;
        goCloseConnection(0, con, &error);
        return taken(error);
    }

    zbpeer::TestGateway gateway;
    std::shared_ptr<zbpeer::RequestScripts> scripts = std::make_shared<zbpeer::RequestScripts>();
};

TEST_F(CapiSession, FullSessionInBothForms) {
    scripts->add("sel", {mixed()});
    const uint64_t con = connect();
    ASSERT_NE(con, 0u);
    int32_t status = -1;
    goPingConnection(0, con, &status);
    EXPECT_EQ(status, 1);

    for (Form form : {Form::Go, Form::Js}) {
        SCOPED_TRACE(form == Form::Go ? "go" : "jsgo");
        // One row of bound values: I, S and L.
        Bytes bind{'I', 0, 0, 0, 5, 'S', 0, 0, 0, 0, 0, 0, 0, 1, 'x', 'L', 0, 0, 0, 0, 0, 0, 0, 9, 'Z', 'Z'};
        auto [error, rows] = createRows(con, "sel", bind, form);
        ASSERT_EQ(error, "");
        ASSERT_NE(rows, 0u);

        char* e = nullptr;
        uint64_t activity = 0;
        int32_t count = 0;
        char* metadata = nullptr;
        (form == Form::Go ? goResultMetaData : jsgoResultMetaData)(0, rows, &e, &activity, &count, &metadata);
        ASSERT_EQ(e, nullptr) << e;
        EXPECT_EQ(activity, 2u);
        const std::vector<Tagged> meta =
            parseRow(reinterpret_cast<uint8_t*>(metadata), static_cast<size_t>(count), form);
        ASSERT_GE(meta.size(), 3u);
        EXPECT_EQ(str(meta[0].payload), "B");
        EXPECT_EQ(str(meta[1].payload), "BIGINT");
        EXPECT_EQ(str(meta[2].payload), "l");
        goFreePointer(0, metadata);

        auto set1 = fetchAll(rows, form);
        ASSERT_EQ(set1.size(), 2u);
        ASSERT_EQ(set1[0].size(), 3u);
        EXPECT_EQ(set1[0][0].tag, 'L');
        if (form == Form::Go) {
            EXPECT_EQ(set1[0][0].payload, Bytes(8, 0xFF));
        } else {
            EXPECT_EQ(str(set1[0][0].payload), "-1");
        }
        EXPECT_EQ(set1[0][1].tag, 'S');
        EXPECT_EQ(str(set1[0][1].payload), "héllo");
        EXPECT_EQ(set1[0][2].tag, 'U');
        EXPECT_EQ(str(set1[0][2].payload), "2026-12-13");
        EXPECT_EQ(set1[1][0].tag, 'N');
        EXPECT_EQ(set1[1][1].tag, 'N');

        EXPECT_EQ(nextResult(rows), 'Y');
        auto set2 = fetchAll(rows, form);
        ASSERT_EQ(set2.size(), 2u);
        EXPECT_EQ(set2[1][0].tag, 'I');
        EXPECT_EQ(set2[1][0].payload, (Bytes{0, 0, 0, 8}));
        EXPECT_EQ(nextResult(rows), 'N');

        // End of data leaves the error pointer and the count as the caller set them.
        char* untouched = reinterpret_cast<char*>(0x1);
        int32_t keep = 77;
        char* values = reinterpret_cast<char*>(0x2);
        goFetchRow(0, rows, &untouched, &keep, &values);
        EXPECT_EQ(values, nullptr);
        EXPECT_EQ(untouched, reinterpret_cast<char*>(0x1));
        EXPECT_EQ(keep, 77);

        EXPECT_EQ(closeRows(rows), "");
        EXPECT_EQ(closeRows(rows), fmt::format("{} is not a valid rows handle", rows));
    }
    EXPECT_EQ(closeConnection(con), "");
}

TEST_F(CapiSession, ConnectionHandlesZeroUnknownAndDoubleClose) {
    EXPECT_EQ(closeConnection(0), "0 is not a valid connection pool handle");
    EXPECT_EQ(closeConnection(987654321), "987654321 is not a valid connection pool handle");
    goCloseConnection(0, 0, nullptr);  // reports nothing
    int32_t status = 5;
    goPingConnection(0, 987654321, &status);
    EXPECT_EQ(status, 0);

    const uint64_t con = connect();
    const uint64_t next = connect();
    EXPECT_EQ(next, con + 1);
    EXPECT_EQ(closeConnection(con), "");
    EXPECT_EQ(closeConnection(con), fmt::format("{} is not a valid connection pool handle", con));
    goCloseConnection(0, next, nullptr);
    EXPECT_EQ(closeConnection(next), fmt::format("{} is not a valid connection pool handle", next));

    // A failed CreateConnection takes no handle number.
    std::string bad = R"({"host":"127.0.0.1","dbs_port":"1","logmech":"NONE","connect_timeout":"300"})";
    char version[] = "v";
    char* error = nullptr;
    uint64_t handle = 4242;
    goCreateConnection(0, version, bad.data(), &error, &handle);
    EXPECT_NE(error, nullptr);
    goFreePointer(0, error);
    EXPECT_EQ(handle, 4242u);
    const uint64_t after = connect();
    EXPECT_EQ(after, next + 1);
    closeConnection(after);

    auto [rowsError, rows] = createRows(con, "sel");
    EXPECT_EQ(rowsError, fmt::format("{} is not a valid connection pool handle", con));
    EXPECT_EQ(rows, 0u);
}

TEST_F(CapiSession, RowsHandlesOfAClosedConnectionAreGoneWithoutCancel) {
    scripts->add("long", {integers(1, {1, 2, 3, 4, 5, 6}, true), 3});
    const uint64_t con = connect();
    auto [e1, a] = createRows(con, "long");
    auto [e2, b] = createRows(con, "long");
    ASSERT_EQ(e1 + e2, "");
    EXPECT_EQ(fetchAll(a).size() > 0, true);
    EXPECT_EQ(closeConnection(con), "");
    EXPECT_EQ(scripts->cancels(), 0);
    for (uint64_t rows : {uint64_t{a}, uint64_t{b}}) {
        EXPECT_EQ(closeRows(rows), fmt::format("{} is not a valid rows handle", rows));
        EXPECT_EQ(ZembricaRowsFromHandle(0, rows), nullptr);
    }
}

TEST_F(CapiSession, FailedRequestsAndForeignRowsHandles) {
    scripts->add("bad", {zbpeer::failureParcel(3807, "Object 'nope' does not exist.")});
    scripts->add("long", {integers(1, {1, 2, 3, 4, 5, 6}, true), 3});
    const uint64_t con = connect();
    const uint64_t other = connect();

    auto [badError, badRows] = createRows(con, "bad");
    EXPECT_NE(badError.find("Object 'nope' does not exist."), std::string::npos) << badError;
    ASSERT_NE(badRows, 0u);
    EXPECT_EQ(closeRows(badRows), fmt::format("{} is not a valid rows handle", badRows));

    auto [ok, live] = createRows(con, "long");
    ASSERT_EQ(ok, "");
    // The host's own rows-handle escape naming the live handle of another connection.
    auto [hijackError, hijackRows] = createRows(other, fmt::format("{{fn zembrica_rows_handle({})}}long", live));
    EXPECT_NE(hijackError.find("already in use by another request"), std::string::npos) << hijackError;
    EXPECT_EQ(closeRows(hijackRows), fmt::format("{} is not a valid rows handle", hijackRows));
    // ... or a handle no one holds: the rows object then sits under that number, not under the
    // interface's handle, and the interface refuses it.
    auto [strayError, strayRows] = createRows(other, "{fn zembrica_rows_handle(99999999999)}long");
    EXPECT_EQ(strayError, fmt::format("Missing ZembricaRows for rows handle {}", strayRows));
    EXPECT_EQ(ZembricaRowsFromHandle(0, 99999999999ULL), nullptr);

    EXPECT_EQ(fetchAll(live).size(), 6u);
    EXPECT_EQ(closeRows(live), "");
    closeConnection(con);
    closeConnection(other);
}

TEST_F(CapiSession, BadBindBuffersTakeNoHandle) {
    const uint64_t con = connect();
    auto [e1, r1] = createRows(con, "sel", Bytes{'N', 'A', 'Z', 'Z'});
    EXPECT_EQ(e1, "Bind row 1 column 2 unrecognized bind type 65 at byte offset 1");
    EXPECT_EQ(r1, 0u);
    auto [e2, r2] = createRows(con, "sel", Bytes{});
    EXPECT_NE(e2.find("is cut off"), std::string::npos);
    EXPECT_EQ(r2, 0u);
    closeConnection(con);
}

TEST_F(CapiSession, LogLinesNeverShowThePassword) {
    scripts->add("sel", {integers(1, {1}, true)});
    ::testing::internal::CaptureStdout();
    const uint64_t con = connect(3, R"(,"logdata":"token=abc123")");
    auto [error, rows] = createRows(con, "sel");
    fetchAll(rows);
    closeRows(rows);
    closeConnection(con);
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(error, "");
    EXPECT_NE(out.find("LIBSIDE-TRACE"), std::string::npos);
    EXPECT_NE(out.find("> enter goCreateConnection G_sVersionNumber=20.00.01 sConnectParams="), std::string::npos);
    EXPECT_NE(out.find("********"), std::string::npos);
    EXPECT_EQ(out.find("Secr3tPw"), std::string::npos);
    EXPECT_EQ(out.find("abc123"), std::string::npos);
}

// The driver takes a key in any letter case, so the log lines mask it in any letter case too,
// and after its JSON escapes are decoded.
TEST_F(CapiSession, LogLinesMaskSecretsUnderEverySpellingOfTheirKey) {
    struct Case {
        const char* name;
        const char* key;
        const char* value;
    } cases[] = {
        {"password", "password", "s3cretPw"},
        {"mixed case", "PassWord", "s3cretPw"},
        {"upper case", "PASSWORD", "s3cretPw"},
        {"logdata mixed case", "LogData", "password=s3cretPw"},
        {"logdata upper case", "LOGDATA", "password=s3cretPw"},
        {"key with a JSON escape", R"(pass\u0057ord)", "s3cretPw"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string text = fmt::format(R"({{"host":"127.0.0.1","dbs_port":"{}","sslmode":"DISABLE","logmech":"NONE",)"
                                       R"("cop":"false","log":"3","user":"u","{}":"{}"}})",
                                       gateway.plainPort(), c.key, c.value);
        char version[] = "20.00.01";
        char* error = nullptr;
        uint64_t con = 0;
        ::testing::internal::CaptureStdout();
        goCreateConnection(3, version, text.data(), &error, &con);
        const std::string failure = taken(error);
        const std::string closed = closeConnection(con);
        const std::string out = ::testing::internal::GetCapturedStdout();
        EXPECT_EQ(failure, "");
        EXPECT_EQ(closed, "");
        EXPECT_NE(out.find("> enter goCreateConnection G_sVersionNumber=20.00.01 sConnectParams="), std::string::npos);
        EXPECT_NE(out.find("goCreateConnection sConnectParams="), std::string::npos);
        EXPECT_NE(out.find("********"), std::string::npos);
        const size_t leak = out.find("s3cretPw");
        EXPECT_EQ(leak, std::string::npos) << out.substr(out.rfind('\n', leak) + 1, 300);
    }
}

TEST_F(CapiSession, EightConnectionsInParallel) {
    scripts->add("sel", {integers(1, {1, 2, 3}, true)});
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&] {
            const uint64_t con = connect();
            for (int i = 0; i < 5; ++i) {
                auto [error, rows] = createRows(con, "sel");
                if (!error.empty() || fetchAll(rows).size() != 3 || !closeRows(rows).empty()) ++failures;
            }
            if (!closeConnection(con).empty()) ++failures;
        });
    }
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(failures.load(), 0);
}

TEST_F(CapiSession, FetchRacingCloseRowsAndCreateRacingCloseConnection) {
    scripts->add("long", {integers(1, std::vector<int32_t>(200, 1), true), 5});
    for (int round = 0; round < 10; ++round) {
        const uint64_t con = connect();
        auto [error, rows] = createRows(con, "long");
        ASSERT_EQ(error, "");
        std::thread fetcher([&, rows = rows] {
            for (int i = 0; i < 300; ++i) {
                char* e = nullptr;
                char* values = nullptr;
                goFetchRow(0, rows, &e, nullptr, &values);
                goFreePointer(0, values);
                const bool gone = e != nullptr;
                goFreePointer(0, e);
                if (gone || values == nullptr) break;
            }
        });
        std::thread creator([&] {
            for (int i = 0; i < 20; ++i) {
                auto [e, r] = createRows(con, "long");
                if (!e.empty()) break;  // the connection is gone
            }
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(round));
        closeRows(rows);
        closeConnection(con);
        fetcher.join();
        creator.join();
    }
    // No rows handle of a closed connection survives in the driver's table: a later request
    // can take any handle, and every connection handle is gone.
    EXPECT_EQ(closeConnection(1), "1 is not a valid connection pool handle");
}

}  // namespace
}  // namespace zembrica::capi
