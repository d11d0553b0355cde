// Whole sessions through the exported functions against the test gateway: connection and rows
// handles, result sets in the go and jsgo forms, failures, the rows-handle escape in a host's
// text, closing a connection with open rows handles, calls from several threads, required
// output pointers passed as NULL, secrets kept out of the log lines, and row buffers written
// straight from the records against those written from the row's values.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <span>
#include <string_view>
#include <thread>
#include <utility>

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

// Builds one statement's reply: a success whose activity count is the number of values, then the
// prep info of one 4-byte column named N. One record follows per value, each in 4 big-endian
// bytes, then the end of the statement. `last` appends the end of the request, so replies can
// chain several statements.
Bytes integers(uint16_t statement, const std::vector<int32_t>& values, bool last) {
    const std::vector<Column> columns{{496, false, 4, 0, 0, "N"}};
    Bytes out = zbpeer::statementSuccess(statement, static_cast<uint32_t>(values.size()), 1);
    zbpeer::append(out, zbpeer::prepInfo(columns));
    // The cast to uint32_t keeps a negative value's two's-complement bits, so -1 is sent as four
    // 0xFF bytes.
    for (int32_t v : values) zbpeer::append(out, zbpeer::record(columns, {be(static_cast<uint32_t>(v), 4)}));
    zbpeer::append(out, zbpeer::endStatement());
    if (last) zbpeer::append(out, zbpeer::endRequest());
    return out;
}

// A BIGINT, a VARCHAR and a DATE column with one row, then a second result set of integers.
Bytes mixed() {
    // Three columns, with width 8 for BIGINT, 20 for VARCHAR and 4 for DATE.
    const std::vector<Column> columns{{600, true, 8, 0, 0, "B"}, {448, true, 20, 0, 0, "V"},
                                      {752, false, 4, 0, 0, "D"}};
    Bytes out = zbpeer::statementSuccess(1, 2, 1);
    zbpeer::append(out, zbpeer::prepInfo(columns));
    // The first record holds -1 as eight 0xFF bytes, the 6-byte UTF-8 text, and the DATE integer
    // 1261213. The session test reads that integer back as 2026-12-13.
    zbpeer::append(out, zbpeer::record(columns, {be(static_cast<uint64_t>(-1), 8), zbpeer::textBytes("héllo"),
                                                 be(1261213, 4)}));
    // The second record leaves out the first two fields, so they come back as NULL. The DATE field
    // is present again.
    zbpeer::append(out, zbpeer::record(columns, {std::nullopt, std::nullopt, be(1261213, 4)}));
    zbpeer::append(out, zbpeer::endStatement());
    // Statement 2, with rows 7 and 8, follows and ends the request. The activity count 2 given to
    // statement 1 matches its two records.
    zbpeer::append(out, integers(2, {7, 8}, true));
    return out;
}

// Reads one tagged value of a row buffer: its tag and payload.
struct Tagged {
    // The tag letter as written in the buffer.
    char tag;
    // The value's bytes, without the 8-byte length of counted tags.
    Bytes payload;
};

// The jsgo form writes L as a counted decimal text, the go form as 8 bytes.
std::vector<Tagged> parseRow(const uint8_t* p, size_t n, Form form = Form::Go) {
    std::vector<Tagged> out;
    // The position moves through tag, optional length, and payload. Reading stops at the first Z
    // or at `n` bytes.
    size_t i = 0;
    while (i < n && p[i] != 'Z') {
        const char tag = static_cast<char>(p[i++]);
        size_t len = 0;
        // These tags carry an 8-byte length; L does so only in the jsgo form.
        const bool counted = std::strchr("BSMUVWXY", tag) != nullptr || (tag == 'L' && form == Form::Js);
        if (counted) {
            // The eight length bytes are read big-endian. A length of 2 reads as 0,0,0,0,0,0,0,2.
            for (size_t k = 0; k < 8; ++k) len = (len << 8) | p[i + k];
            i += 8;
        } else if (tag == 'I') {
            len = 4;
        } else if (tag == 'D' || tag == 'L') {
            // D and go-form L carry eight bytes. Any other tag, such as N, T or F, has no payload,
            // so `len` stays 0.
            len = 8;
        }
        out.push_back({tag, Bytes(p + i, p + i + len)});
        i += len;
    }
    return out;
}

// The payload as text, for comparing names and rendered values.
std::string str(const Bytes& b) { return std::string(b.begin(), b.end()); }

// A request text with a rows-handle escape of its own is refused with this text.
constexpr std::string_view kRowsHandleTwice =
    "Escape function ZEMBRICA_ROWS_HANDLE may appear only once in a request text, and the exported interface puts "
    "it in front of every request";

// Each test gets a fresh gateway and a fresh set of request scripts, installed on that gateway in
// `SetUp`.
class CapiSession : public ::testing::Test {
protected:
    void SetUp() override {
        // Registers the driver, so that connections made through the exported functions can reach
        // it.
        registerZembricaDriver();
        // The session scripts answer the connection steps. The request scripts answer each request
        // by its text, from what each test adds with `scripts->add`.
        zbpeer::installSessionScripts(gateway, {});
        zbpeer::RequestScripts::install(gateway, scripts);
    }

    std::string params(std::string_view extra = "") const {
        // In fmt, `{{` and `}}` are literal braces. `extra` lands just before the closing brace,
        // so it must begin with a comma. The password Secr3tPw is the text the log tests check
        // never appears.
        return fmt::format(R"({{"host":"127.0.0.1","dbs_port":"{}","sslmode":"DISABLE","logmech":"NONE",)"
                           R"("cop":"false","connect_timeout":"2000","user":"u","password":"Secr3tPw"{}}})",
                           gateway.plainPort(), extra);
    }

    uint64_t connect(uint64_t log = 0, std::string_view extra = "") {
        std::string text = params(extra);
        // A writable array, because the exported call takes a `char*`.
        char version[] = "20.00.01";
        char* error = nullptr;
        uint64_t handle = 0;
        // Log mask, version, parameters, error out and handle out, in that order.
        goCreateConnection(log, version, text.data(), &error, &handle);
        EXPECT_EQ(error, nullptr) << error;
        goFreePointer(0, error);
        // Zero when the connection failed, since `handle` starts at 0.
        return handle;
    }

    // CreateRows; the error text ("" for none) and the handle written.
    std::pair<std::string, uint64_t> createRows(uint64_t con, std::string text, Bytes bind = {'Z'},
                                                Form form = Form::Go) {
        // Both forms share one signature, so the conditional picks a function pointer. The bind
        // buffer goes in as a byte count and its bytes. The default {'Z'} binds no rows.
        char* error = nullptr;
        uint64_t rows = 0;
        (form == Form::Go ? goCreateRows : jsgoCreateRows)(0, con, text.data(), bind.size(),
                                                           reinterpret_cast<char*>(bind.data()), &error, &rows);
        return {taken(error), rows};
    }

    // Copies the error text, or "" for none, then hands the pointer back to the library.
    static std::string taken(char* error) {
        std::string out = error != nullptr ? error : "";
        goFreePointer(0, error);
        return out;
    }

    // FetchRow until the end: each row's tagged values.
    std::vector<std::vector<Tagged>> fetchAll(uint64_t rows, Form form = Form::Go) {
        // Each call hands out one row buffer, whose `count` bytes include the closing Z. End of
        // data leaves `values` null.
        std::vector<std::vector<Tagged>> out;
        for (;;) {
            char* error = nullptr;
            char* values = nullptr;
            int32_t count = -1;
            (form == Form::Go ? goFetchRow : jsgoFetchRow)(0, rows, &error, &count, &values);
            EXPECT_EQ(error, nullptr) << error;
            // A null `values` is the end of the current result set.
            if (values == nullptr) break;
            out.push_back(parseRow(reinterpret_cast<uint8_t*>(values), static_cast<size_t>(count), form));
            // The last of the `count` bytes is the row's closing Z.
            EXPECT_EQ(values[count - 1], 'Z');
            goFreePointer(0, values);
        }
        return out;
    }

    // `avail` starts as '?' so a call that writes nothing shows. The tests expect 'Y' when another
    // result set follows, else 'N'.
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

    // The test gateway the connections reach through its plain port.
    zbpeer::TestGateway gateway;
    // Shared, so the gateway's scripts and the test both see the texts received and the cancels.
    std::shared_ptr<zbpeer::RequestScripts> scripts = std::make_shared<zbpeer::RequestScripts>();
};

TEST_F(CapiSession, FullSessionInBothForms) {
    scripts->add("sel", {mixed()});
    const uint64_t con = connect();
    ASSERT_NE(con, 0u);
    int32_t status = -1;
    // A live connection pings as 1. An unknown handle gives 0, as tested below.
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
        // The 2 given to `statementSuccess` in `mixed()`.
        EXPECT_EQ(activity, 2u);
        // `parseRow` stops at the metadata's single Z. The first three values are the first
        // column's name, type name and type letter.
        const std::vector<Tagged> meta =
            parseRow(reinterpret_cast<uint8_t*>(metadata), static_cast<size_t>(count), form);
        ASSERT_GE(meta.size(), 3u);
        EXPECT_EQ(str(meta[0].payload), "B");
        EXPECT_EQ(str(meta[1].payload), "BIGINT");
        EXPECT_EQ(str(meta[2].payload), "l");
        goFreePointer(0, metadata);

        // Statement 1 has two records.
        auto set1 = fetchAll(rows, form);
        ASSERT_EQ(set1.size(), 2u);
        ASSERT_EQ(set1[0].size(), 3u);
        EXPECT_EQ(set1[0][0].tag, 'L');
        // The BIGINT -1 comes back as eight 0xFF bytes in go, or as the text "-1" in jsgo.
        if (form == Form::Go) {
            EXPECT_EQ(set1[0][0].payload, Bytes(8, 0xFF));
        } else {
            EXPECT_EQ(str(set1[0][0].payload), "-1");
        }
        EXPECT_EQ(set1[0][1].tag, 'S');
        EXPECT_EQ(str(set1[0][1].payload), "héllo");
        EXPECT_EQ(set1[0][2].tag, 'U');
        // The DATE integer 1261213 from the record comes back as the U text 2026-12-13.
        EXPECT_EQ(str(set1[0][2].payload), "2026-12-13");
        // The absent fields come back as N with no payload.
        EXPECT_EQ(set1[1][0].tag, 'N');
        EXPECT_EQ(set1[1][1].tag, 'N');

        // 'Y' moves the rows handle to statement 2.
        EXPECT_EQ(nextResult(rows), 'Y');
        auto set2 = fetchAll(rows, form);
        ASSERT_EQ(set2.size(), 2u);
        EXPECT_EQ(set2[1][0].tag, 'I');
        // The second row of statement 2 is 8 in four big-endian bytes.
        EXPECT_EQ(set2[1][0].payload, (Bytes{0, 0, 0, 8}));
        // No statement follows the second.
        EXPECT_EQ(nextResult(rows), 'N');

        // End of data leaves the error pointer and the count as the caller set them.
        char* untouched = reinterpret_cast<char*>(0x1);
        int32_t keep = 77;
        char* values = reinterpret_cast<char*>(0x2);
        // Called in the go form in both loops. Only the values pointer is written: to null.
        goFetchRow(0, rows, &untouched, &keep, &values);
        EXPECT_EQ(values, nullptr);
        EXPECT_EQ(untouched, reinterpret_cast<char*>(0x1));
        EXPECT_EQ(keep, 77);

        EXPECT_EQ(closeRows(rows), "");
        // A closed rows handle is no longer known, so a second close is refused by its number.
        EXPECT_EQ(closeRows(rows), fmt::format("{} is not a valid rows handle", rows));
    }
    EXPECT_EQ(closeConnection(con), "");
}

// Every column type the reader takes, each field in the width of its column (text-form times
// and intervals as text, BIGINT and FLOAT also in widths that show as text, texts both
// inline-short and longer than a typed value keeps inline), then a row of NULLs.
Bytes everyType() {
    // A field's text bytes, as the reply carries them.
    const auto text = [](std::string t) { return zbpeer::textBytes(t); };
    // `n` bytes starting at `first` and stepping by 37, wrapping modulo 256. For example,
    // `bytes(3, 0x81)` gives 0x81, 0xA6, 0xCB.
    const auto bytes = [](size_t n, uint8_t first) {
        Bytes b(n);
        for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(first + 37 * i);
        return b;
    };
    const std::string longText = "a text of more than thirty-two bytes, kept in the reply";
    // A column description paired with the field its present record carries.
    struct Typed {
        Column column;
        zbpeer::Field value;
    };
    // 42 columns. That count is why the test expects the log line "column 1 of 42" and a NULL row
    // of 42 N bytes.
    const std::vector<Typed> typed{
        {{756, true, 1}, be(0xFE, 1)},
        {{500, true, 2}, be(0x8001, 2)},
        {{496, true, 4}, be(0xFFFFFFF0u, 4)},
        {{600, true, 8}, be(static_cast<uint64_t>(-1234567890123LL), 8)},
        {{480, true, 8}, be(0xC004000000000000ULL, 8)},
        {{480, true, 8}, be(0x7FF4000000000001ULL, 8)},
        {{496, true, 2}, be(0x1234, 2)},
        {{600, true, 4}, be(0x89ABCDEF, 4)},
        {{480, true, 4}, be(0x40490FDB, 4)},
        {{484, true, 0, 18, 2}, be(static_cast<uint64_t>(-123456789LL), 8)},
        {{484, true, 0, 38, 4}, bytes(16, 0x81)},
        {{484, true, 0, 2, 1}, be(0x85, 1)},
        {{604, true, 20}, Bytes{0x00, 0x02, 0x30, 0x39}},
        {{752, true, 4}, be(1261214, 4)},
        {{748, true, 10}, text("2026-12-14")},
        {{760, true, 15}, text("23:05:01.123456")},
        {{764, true, 26}, text("2026-12-14 23:05:01.123456")},
        {{768, true, 14}, text("23:05:01+01:00")},
        {{772, true, 25}, text("2026-12-14 23:05:01+01:00")},
        {{780, true, 5}, text(" 12-3")},
        {{800, true, 18}, text("  5 10:20:30.12345")},
        {{448, true, 64}, text("héllo")},
        {{448, true, 64}, text(longText)},
        {{452, true, 4}, text("abcd")},
        {{456, true, 64000}, text(longText + longText)},
        {{688, true, 64}, bytes(6, 1)},
        {{688, true, 64}, bytes(40, 2)},
        {{692, true, 5}, bytes(5, 3)},
        {{696, true, 64000}, bytes(70, 4)},
        {{400, true, 1000}, bytes(33, 5)},
        {{416, true, 1000}, text(longText)},
        {{852, true, 1000}, text("<a>x</a>")},
        {{880, true, 1000}, text(R"({"a":1})")},
        {{408, true, 64}, bytes(16, 6)},
        {{424, true, 64}, bytes(16, 7)},
        {{860, true, 64}, bytes(16, 8)},
        {{884, true, 64}, bytes(16, 9)},
        {{832, true, 8}, Bytes{0x00, 0x13, 0x3E, 0x9E, 0x00, 0x13, 0x3E, 0xA0}},
        {{836, true, 12, 0, 6}, bytes(12, 10)},
        {{840, true, 16, 0, 6}, bytes(16, 11)},
        {{844, true, 64, 0, 6}, bytes(24, 12)},
        {{848, true, 64, 0, 6}, bytes(28, 13)},
    };
    std::vector<Column> columns;
    std::vector<zbpeer::Field> present;
    std::vector<zbpeer::Field> absent;
    // Columns and fields are built in step. The absent record has no field in any column.
    for (const Typed& t : typed) {
        columns.push_back(t.column);
        present.push_back(t.value);
        absent.push_back(std::nullopt);
    }
    // The activity count 3 covers the present, absent, present records below.
    Bytes out = zbpeer::statementSuccess(1, 3, 1);
    zbpeer::append(out, zbpeer::prepInfo(columns));
    zbpeer::append(out, zbpeer::record(columns, present));
    zbpeer::append(out, zbpeer::record(columns, absent));
    zbpeer::append(out, zbpeer::record(columns, present));
    zbpeer::append(out, zbpeer::endStatement());
    // A second statement with one row, then the end of the request, so the second result set holds
    // one row buffer.
    zbpeer::append(out, integers(2, {7}, true));
    return out;
}

// A row buffer is written straight from the record's fields unless a DEBUG line asks for each
// value, when it is written from the row of typed values: both ways give the same bytes in
// both forms, for every type, NULLs, both result sets, and ways changing from row to row.
TEST_F(CapiSession, RowsWrittenFromTheRecordEqualRowsWrittenFromTheValues) {
    scripts->add("all", {everyType()});
    const uint64_t con = connect();
    ASSERT_NE(con, 0u);
    // The log mask under which each fetch writes DEBUG lines and builds the row from the typed
    // values.
    constexpr uint64_t kDebug = 2;
    // Each result set's raw row buffers, fetched with the log mask logOfRow gives each row.
    const auto fetchRaw = [&](Form form, const std::function<uint64_t(size_t)>& logOfRow) {
        auto [error, rows] = createRows(con, "all", {'Z'}, form);
        EXPECT_EQ(error, "");
        std::vector<std::vector<std::string>> sets;
        // Counts rows across both result sets, so a parity mask carries on from set 1 into set 2:
        // rows 0 to 2, then row 3.
        size_t fetched = 0;
        do {
            std::vector<std::string>& set = sets.emplace_back();
            for (;;) {
                char* e = nullptr;
                char* values = nullptr;
                int32_t count = 0;
                (form == Form::Go ? goFetchRow : jsgoFetchRow)(logOfRow(fetched), rows, &e, &count, &values);
                EXPECT_EQ(e, nullptr) << e;
                goFreePointer(0, e);
                if (values == nullptr) break;
                // Built from the byte count, because row buffers hold zero bytes and must not be
                // read as C strings.
                set.emplace_back(values, static_cast<size_t>(count));
                goFreePointer(0, values);
                ++fetched;
            }
        } while (nextResult(rows) == 'Y');
        closeRows(rows);
        return sets;
    };
    // The DEBUG lines are held back until every fetch is done, and checked after.
    using Sets = std::vector<std::vector<std::string>>;
    // For each form: all DEBUG, none, alternating starting without DEBUG, and alternating starting
    // with it. This is the order unpacked below.
    std::vector<std::array<Sets, 4>> results;
    ::testing::internal::CaptureStdout();
    for (Form form : {Form::Go, Form::Js}) {
        results.push_back({fetchRaw(form, [](size_t) { return kDebug; }),
                           fetchRaw(form, [](size_t) { return uint64_t{0}; }),
                           fetchRaw(form, [](size_t row) { return row % 2 == 0 ? uint64_t{0} : kDebug; }),
                           fetchRaw(form, [](size_t row) { return row % 2 == 0 ? kDebug : uint64_t{0}; })});
    }
    const std::string log = ::testing::internal::GetCapturedStdout();
    // At least one DEBUG line shows that the value-by-value way was taken at all.
    EXPECT_NE(log.find("goFetchRow column 1 of 42"), std::string::npos);
    for (const auto& [fromValues, fromRecords, directFirst, debugFirst] : results) {
        // Statement 1 gives three row buffers and statement 2 gives one.
        ASSERT_EQ(fromValues.size(), 2u);
        ASSERT_EQ(fromValues[0].size(), 3u);
        ASSERT_EQ(fromValues[1].size(), 1u);
        // The absent record: 42 N values and the closing Z, 43 bytes in all.
        EXPECT_EQ(fromValues[0][1], std::string(42, 'N') + "Z");
        // The record-direct buffers must match the value-built ones byte for byte, and so must
        // both alternating runs.
        EXPECT_EQ(fromRecords, fromValues);
        EXPECT_EQ(directFirst, fromValues);
        EXPECT_EQ(debugFirst, fromValues);
    }
    closeConnection(con);
}

// A record that ends inside its fields fails with the same text either way.
TEST_F(CapiSession, ACutRecordFailsTheSameEitherWay) {
    // A 4-byte column and a text column with width 64.
    const std::vector<Column> columns{{496, true, 4}, {448, true, 64}};
    Bytes out = zbpeer::statementSuccess(1, 1, 1);
    zbpeer::append(out, zbpeer::prepInfo(columns));
    // The record is built from the first column alone, so its bytes end before the second column's
    // field begins.
    zbpeer::append(out, zbpeer::record({columns[0]}, {be(1, 4)}));
    zbpeer::append(out, zbpeer::endStatement());
    zbpeer::append(out, zbpeer::endRequest());
    scripts->add("cut", {out});
    const uint64_t con = connect();
    ASSERT_NE(con, 0u);
    ::testing::internal::CaptureStdout();
    std::vector<std::string> errors;
    // Mask 0 writes from the record, and 2 writes from the typed values.
    for (uint64_t log : {uint64_t{0}, uint64_t{2}}) {
        auto [error, rows] = createRows(con, "cut");
        ASSERT_EQ(error, "");
        char* e = nullptr;
        char* values = nullptr;
        // A null byte count is allowed, as `NullOutputsAreRefusedBeforeAnyWork` also shows.
        goFetchRow(log, rows, &e, nullptr, &values);
        // The text's first line; the stack lines after it name the functions each way went through.
        const std::string text = taken(e);
        errors.push_back(text.substr(0, text.find('\n')));
        closeRows(rows);
    }
    ::testing::internal::GetCapturedStdout();
    // The first line names the overrun. The second way must give the same first line.
    EXPECT_NE(errors[0].find("runs past the end of its"), std::string::npos) << errors[0];
    EXPECT_EQ(errors[1], errors[0]);
    closeConnection(con);
}

TEST_F(CapiSession, ConnectionHandlesZeroUnknownAndDoubleClose) {
    // Handle 0 and an unknown number are both refused, with the number named in the text.
    EXPECT_EQ(closeConnection(0), "0 is not a valid connection pool handle");
    EXPECT_EQ(closeConnection(987654321), "987654321 is not a valid connection pool handle");
    // With a null error out, the refusal cannot be reported, and the call returns.
    goCloseConnection(0, 0, nullptr);  // reports nothing
    int32_t status = 5;
    // An unknown handle pings as 0.
    goPingConnection(0, 987654321, &status);
    EXPECT_EQ(status, 0);

    const uint64_t con = connect();
    const uint64_t next = connect();
    // Connection handles are numbered in order, so the second connect gets the next number.
    EXPECT_EQ(next, con + 1);
    EXPECT_EQ(closeConnection(con), "");
    EXPECT_EQ(closeConnection(con), fmt::format("{} is not a valid connection pool handle", con));
    // A null error out does not stop a valid close: `next` is gone afterwards.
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
    // The handle out is left as the caller set it.
    EXPECT_EQ(handle, 4242u);
    const uint64_t after = connect();
    // The failed connect took no number, so the next one is `next + 1`.
    EXPECT_EQ(after, next + 1);
    closeConnection(after);

    // `con` was closed above, so its rows are refused and the handle stays 0.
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
    // Statement rows are fetched on `a` only. `b` stays untouched, with its request answered but
    // unread.
    EXPECT_EQ(fetchAll(a).size() > 0, true);
    EXPECT_EQ(closeConnection(con), "");
    // Closing the connection sends no cancel for its open rows.
    EXPECT_EQ(scripts->cancels(), 0);
    // Both handles are gone, the fetched one and the unread one alike.
    for (uint64_t rows : {uint64_t{a}, uint64_t{b}}) {
        EXPECT_EQ(closeRows(rows), fmt::format("{} is not a valid rows handle", rows));
        // The library's own lookup finds neither handle.
        EXPECT_EQ(ZembricaRowsFromHandle(0, rows), nullptr);
    }
}

TEST_F(CapiSession, FailedRequestsAndForeignRowsHandles) {
    // A failure reply carrying the given code and message.
    scripts->add("bad", {zbpeer::failureParcel(3807, "Object 'nope' does not exist.")});
    scripts->add("long", {integers(1, {1, 2, 3, 4, 5, 6}, true), 3});
    const uint64_t con = connect();
    const uint64_t other = connect();

    auto [badError, badRows] = createRows(con, "bad");
    EXPECT_NE(badError.find("Object 'nope' does not exist."), std::string::npos) << badError;
    // A failed request still writes a rows handle number, but closing it is refused, so no live
    // handle stays behind.
    ASSERT_NE(badRows, 0u);
    EXPECT_EQ(closeRows(badRows), fmt::format("{} is not a valid rows handle", badRows));

    auto [ok, live] = createRows(con, "long");
    ASSERT_EQ(ok, "");
    // A host's text with a rows-handle escape of its own, naming the live handle of another
    // connection or a handle no one holds, is refused before anything is sent.
    const size_t sent = scripts->texts().size();
    // fmt turns `{{` and `}}` into braces, so the first text is "{fn
    // zembrica_rows_handle(<live>)}long".
    for (const std::string& text : {fmt::format("{{fn zembrica_rows_handle({})}}long", live),
                                    std::string("{fn zembrica_rows_handle(99999999999)}long")}) {
        SCOPED_TRACE(text);
        auto [error, rows] = createRows(other, text);
        EXPECT_NE(error.find(kRowsHandleTwice), std::string::npos) << error;
        EXPECT_EQ(closeRows(rows), fmt::format("{} is not a valid rows handle", rows));
    }
    // Neither refused text reached the gateway.
    EXPECT_EQ(scripts->texts().size(), sent);
    EXPECT_EQ(ZembricaRowsFromHandle(0, 99999999999ULL), nullptr);

    // The live rows of the other connection are untouched and yield all six rows.
    EXPECT_EQ(fetchAll(live).size(), 6u);
    EXPECT_EQ(closeRows(live), "");
    closeConnection(con);
    closeConnection(other);
}

// Connection B's request is in flight, held by the gateway, while connection A runs its own.
// B's text either is plain, or names with an escape of its own the rows handle that A's
// CreateRows is given next. A plain request is served when the gateway lets it go, and A
// neither fails nor waits for it; a text with its own escape is refused before it is sent,
// whatever its spelling, and A's request is served as its own.
TEST_F(CapiSession, ARequestInFlightOnAnotherConnectionLeavesCreateRowsAlone) {
    scripts->add("sel", {integers(1, {7}, true)});
    scripts->add("held", {integers(1, {9}, true)});
    struct Hold {
        std::atomic<int> received{0};
        std::atomic<bool> released{false};
    };
    auto hold = std::make_shared<Hold>();
    // Replaces the start-step script. A request whose body contains "held" is counted, then held
    // for up to 20 s until released. Every request is then answered by the request scripts as
    // usual.
    gateway.setScript(zbpeer::kStart, zbpeer::Script{[hold, scripts = scripts](const zbpeer::ReceivedMessage& request) {
        const std::span<const uint8_t> body = request.body();
        if (std::string_view(reinterpret_cast<const char*>(body.data()), body.size()).find("held") !=
            std::string_view::npos) {
            // Lets the main thread see that B's request has reached the gateway.
            ++hold->received;
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
            while (!hold->released && std::chrono::steady_clock::now() < deadline) {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        }
        return scripts->answer(request);
    }});
    const uint64_t a = connect();
    const uint64_t b = connect();

    struct Case {
        const char* name;
        const char* text;  // {} is A's next rows handle
        bool refused;
    };
    // The escapes vary in letter case, in position in the text, and in spaces inside the
    // parentheses.
    const Case cases[] = {
        {"plain", "held", false},
        {"escape at the front", "{{fn zembrica_rows_handle({})}}held", true},
        {"escape at the end", "held{{FN ZEMBRICA_ROWS_HANDLE({})}}", true},
        {"escape in the middle", "he{{Fn Zembrica_Rows_Handle( {} )}}ld", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Resets the hold for each case, and records the count so that arrivals in this case can
        // be told apart.
        hold->released = false;
        const int receivedBefore = hold->received;
        // The last handle taken: B's CreateRows takes the next one, and A's the one after.
        const auto [probeError, probeRows] = createRows(a, "sel");
        ASSERT_EQ(probeError, "");
        EXPECT_EQ(closeRows(probeRows), "");
        const uint64_t probe = probeRows;

        std::atomic<bool> bDone{false};
        std::pair<std::string, uint64_t> bResult;
        std::thread bThread([&] {
            // `fmt::runtime` because `c.text` is chosen at run time. The plain text has no `{}`,
            // and fmt leaves it as "held" despite the unused argument.
            bResult = createRows(b, fmt::format(fmt::runtime(c.text), probe + 2));
            // Set after `bResult` is written, so the main thread reads `bResult` only after the
            // join.
            bDone = true;
        });
        // B's CreateRows has ended, or its request has reached the gateway.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        // Waits until B was refused, and so is done, or until its plain request is held at the
        // gateway.
        while (!bDone && hold->received == receivedBefore && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }

        // A's request goes out while B's plain request may still be held.
        auto [aError, aRows] = createRows(a, "sel");
        // A held plain request leaves B unfinished, which shows A did not wait for it. A refused
        // one has returned before this point.
        EXPECT_EQ(bDone, c.refused) << (c.refused ? "B's request was sent" : "A's CreateRows waited for B's request");
        EXPECT_EQ(aError, "");
        // B took `probe + 1` first, so A gets `probe + 2`.
        EXPECT_EQ(aRows, probe + 2);
        const auto aSet = fetchAll(aRows);
        ASSERT_EQ(aSet.size(), 1u);
        // A is answered from its own script (7), not from B's (9).
        EXPECT_EQ(aSet[0][0].payload, be(7, 4));
        EXPECT_EQ(closeRows(aRows), "");

        // Releases the gateway's hold before the join, so the plain case can finish.
        hold->released = true;
        bThread.join();
        const auto& [bError, bRows] = bResult;
        // B's CreateRows took `probe + 1` even when refused.
        EXPECT_EQ(bRows, probe + 1);
        if (c.refused) {
            EXPECT_NE(bError.find(kRowsHandleTwice), std::string::npos) << bError;
            // The gateway never saw the refused text.
            EXPECT_EQ(hold->received, receivedBefore) << "the gateway received B's request";
            EXPECT_EQ(closeRows(bRows), fmt::format("{} is not a valid rows handle", bRows));
        } else {
            EXPECT_EQ(bError, "");
            const auto bSet = fetchAll(bRows);
            ASSERT_EQ(bSet.size(), 1u);
            EXPECT_EQ(bSet[0][0].payload, be(9, 4));
            EXPECT_EQ(closeRows(bRows), "");
        }
    }
    EXPECT_EQ(closeConnection(a), "");
    EXPECT_EQ(closeConnection(b), "");
}

TEST_F(CapiSession, BadBindBuffersTakeNoHandle) {
    const uint64_t con = connect();
    // N sits at 0 and 'A' (65) at 1, so row 1, column 2, offset 1.
    auto [e1, r1] = createRows(con, "sel", Bytes{'N', 'A', 'Z', 'Z'});
    EXPECT_EQ(e1, "Bind row 1 column 2 unrecognized bind type 65 at byte offset 1");
    // A bind buffer refused in decoding leaves the handle at 0.
    EXPECT_EQ(r1, 0u);
    // An empty buffer ends where the first row would begin.
    auto [e2, r2] = createRows(con, "sel", Bytes{});
    EXPECT_NE(e2.find("is cut off"), std::string::npos);
    EXPECT_EQ(r2, 0u);
    closeConnection(con);
}

TEST_F(CapiSession, LogLinesNeverShowThePassword) {
    scripts->add("sel", {integers(1, {1}, true)});
    ::testing::internal::CaptureStdout();
    // Log mask 3, with a logdata value that carries its own secret.
    const uint64_t con = connect(3, R"(,"logdata":"token=abc123")");
    auto [error, rows] = createRows(con, "sel");
    fetchAll(rows);
    closeRows(rows);
    closeConnection(con);
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(error, "");
    // Trace lines were written, so the absence checks below are not empty passes.
    EXPECT_NE(out.find("LIBSIDE-TRACE"), std::string::npos);
    EXPECT_NE(out.find("> enter goCreateConnection G_sVersionNumber=20.00.01 sConnectParams="), std::string::npos);
    // The secrets show as this mask wherever the parameters are logged.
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
        bool accepted;  // a key that names no parameter is refused, after the log lines
    } cases[] = {
        {"password", "password", "s3cretPw", true},
        {"mixed case", "PassWord", "s3cretPw", true},
        {"upper case", "PASSWORD", "s3cretPw", true},
        {"logdata mixed case", "LogData", "password=s3cretPw", true},
        {"logdata upper case", "LOGDATA", "password=s3cretPw", true},
        {"key with a JSON escape", R"(pass\u0057ord)", "s3cretPw", true},
        {"misspelt password", "passwrd", "s3cretPw", false},
        {"misspelt password, other letter", "pasword", "s3cretPw", false},
        {"misspelt logdata", "logdat", "password=s3cretPw", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Parameters with the log level 3, and the key and value under test in place of the
        // password.
        std::string text = fmt::format(R"({{"host":"127.0.0.1","dbs_port":"{}","sslmode":"DISABLE","logmech":"NONE",)"
                                       R"("cop":"false","log":"3","user":"u","{}":"{}"}})",
                                       gateway.plainPort(), c.key, c.value);
        char version[] = "20.00.01";
        char* error = nullptr;
        uint64_t con = 0;
        ::testing::internal::CaptureStdout();
        // Log mask 3 on the call, so the parameters are logged before the keys are checked.
        goCreateConnection(3, version, text.data(), &error, &con);
        const std::string failure = taken(error);
        // Called whether or not the connect worked. `con` stays 0 on failure, and the refusal this
        // close gives is not checked.
        const std::string closed = closeConnection(con);
        const std::string out = ::testing::internal::GetCapturedStdout();
        if (c.accepted) {
            EXPECT_EQ(failure, "");
            EXPECT_EQ(closed, "");
        } else {
            // The refusal names the key as it was spelled.
            EXPECT_NE(failure.find(fmt::format(R"(unknown field "{}")", c.key)), std::string::npos) << failure;
            // The refusal text does not echo the secret.
            EXPECT_EQ(failure.find("s3cretPw"), std::string::npos);
        }
        EXPECT_NE(out.find("> enter goCreateConnection G_sVersionNumber=20.00.01 sConnectParams="), std::string::npos);
        // A second line logs the parameters as well. Both must show the mask.
        EXPECT_NE(out.find("goCreateConnection sConnectParams="), std::string::npos);
        EXPECT_NE(out.find("********"), std::string::npos);
        const size_t leak = out.find("s3cretPw");
        // The message is built only when the check fails. It shows 300 characters from the start
        // of the line that carries the secret.
        EXPECT_EQ(leak, std::string::npos) << out.substr(out.rfind('\n', leak) + 1, 300);
    }
}

// A required output pointer passed as NULL is named in the error out, or the call returns
// without one, before any work: no connection reaches the gateway, no request is sent, no rows
// handle number is taken, no row is consumed and nothing is released. The three outputs that
// may be NULL keep working.
TEST_F(CapiSession, NullOutputsAreRefusedBeforeAnyWork) {
    scripts->add("sel", {integers(1, {1, 2, 3}, true)});
    const uint64_t con = connect();
    const auto created = createRows(con, "sel");
    ASSERT_EQ(created.first, "");
    const uint64_t rows = created.second;
    // Baselines: the sessions the gateway has accepted and the requests it has received, so the
    // checks at the end can show no work was done.
    const int accepted = gateway.acceptedConnections();
    const size_t requests = scripts->texts().size();
    // A text handed out before the cases. It must still be handed out at the end, which shows no
    // case released it.
    char* kept = handOutText("kept");

    // The error text a go or jsgo call writes through the error out it is given ("" for none).
    auto goError = [](const std::function<void(char**)>& call) {
        char* error = nullptr;
        call(&error);
        return taken(error);
    };
    // The same for an rgo call's byte count and address.
    auto rgoError = [](const std::function<void(int32_t*, uint64_t*)>& call) {
        int32_t count = 0;
        uint64_t address = 0;
        call(&count, &address);
        if (count == 0) return std::string();
        std::string text(static_cast<size_t>(count), '\0');
        char* dest = text.data();
        rgoFreeCharPointer(nullptr, &count, &address, &dest);
        return std::string(text.c_str());
    };
    std::string text = params();
    char* pp = text.data();
    char version[] = "20.00.01";
    char* pv = version;
    char sel[] = "sel";
    char* ps = sel;
    char bind[] = "Z";
    unsigned char rbind[] = "Z";
    // rgo calls take every input through a pointer. These cells hold the log mask, the handles,
    // the bind byte count 1 and a spare output.
    uint64_t u = 0, log = 0, conCell = con, rowsCell = rows, one = 1, cell = 0;
    uint64_t keptAddress = reinterpret_cast<uintptr_t>(kept);
    // The byte count 5 is "kept" plus its terminating NUL byte.
    int32_t n = 0, four = 4, keptCount = 5;
    char c = 0;
    char* out = nullptr;
    // A buffer that `rgoNextResult` can write through `pa`.
    char avail[2] = "?";
    char* pa = avail;
    // A null buffer pointer, passed by address so that `*ppcAvail` is NULL.
    char* noBuffer = nullptr;
    char dest[8] = {};
    char* pd = dest;

    struct Case {
        const char* name;
        std::function<std::string()> call;
        const char* expected;  // the error text, "" where there is no error out to write
    } cases[] = {
        {"goParseParams puLog", [&] { return goError([&](char** e) { goParseParams(pp, e, nullptr); }); }, "puLog is NULL"},
        {"jsgoParseParams puLog", [&] { return goError([&](char** e) { jsgoParseParams(pp, e, nullptr); }); }, "puLog is NULL"},
        {"goCombineJSON ppcCombined", [&] { return goError([&](char** e) { goCombineJSON(pp, pp, e, nullptr); }); }, "ppcCombined is NULL"},
        {"goGetRandomBytes ppcRandom", [&] { return goError([&](char** e) { goGetRandomBytes(0, 4, e, nullptr); }); }, "ppcRandom is NULL"},
        {"goCreateConnection puConnHandle", [&] { return goError([&](char** e) { goCreateConnection(0, pv, pp, e, nullptr); }); }, "puConnHandle is NULL"},
        {"jsgoCreateConnection puConnHandle", [&] { return goError([&](char** e) { jsgoCreateConnection(0, pv, pp, e, nullptr); }); }, "puConnHandle is NULL"},
        {"goCreateRows puRowsHandle", [&] { return goError([&](char** e) { goCreateRows(0, con, ps, 1, bind, e, nullptr); }); }, "puRowsHandle is NULL"},
        {"jsgoCreateRows puRowsHandle", [&] { return goError([&](char** e) { jsgoCreateRows(0, con, ps, 1, bind, e, nullptr); }); }, "puRowsHandle is NULL"},
        {"goResultMetaData puActivityCount", [&] { return goError([&](char** e) { goResultMetaData(0, rows, e, nullptr, &n, &out); }); }, "puActivityCount is NULL"},
        {"goResultMetaData ppcColumnMetaData", [&] { return goError([&](char** e) { goResultMetaData(0, rows, e, &u, &n, nullptr); }); }, "ppcColumnMetaData is NULL"},
        {"jsgoResultMetaData puActivityCount", [&] { return goError([&](char** e) { jsgoResultMetaData(0, rows, e, nullptr, &n, &out); }); }, "puActivityCount is NULL"},
        {"jsgoResultMetaData ppcColumnMetaData", [&] { return goError([&](char** e) { jsgoResultMetaData(0, rows, e, &u, &n, nullptr); }); }, "ppcColumnMetaData is NULL"},
        {"goResultPOSIXlt pnPOSIXlt", [&] { return goError([&](char** e) { goResultPOSIXlt(0, rows, e, nullptr); }); }, "pnPOSIXlt is NULL"},
        {"goFetchRow ppcColumnValues", [&] { return goError([&](char** e) { goFetchRow(0, rows, e, &n, nullptr); }); }, "ppcColumnValues is NULL"},
        {"jsgoFetchRow ppcColumnValues", [&] { return goError([&](char** e) { jsgoFetchRow(0, rows, e, &n, nullptr); }); }, "ppcColumnValues is NULL"},
        {"goNextResult pcAvail", [&] { return goError([&](char** e) { goNextResult(0, rows, e, nullptr); }); }, "pcAvail is NULL"},
        {"jsgoNextResult pcAvail", [&] { return goError([&](char** e) { jsgoNextResult(0, rows, e, nullptr); }); }, "pcAvail is NULL"},
        {"goPingConnection pnStatus", [&] { goPingConnection(0, con, nullptr); return std::string(); }, ""},
        {"jsgoPingConnection pnStatus", [&] { jsgoPingConnection(0, con, nullptr); return std::string(); }, ""},
        // A NULL error out: the call cannot report anything, so it does nothing.
        {"goParseParams ppcError", [&] { goParseParams(pp, nullptr, &u); return std::string(); }, ""},
        {"goCombineJSON ppcError", [&] { goCombineJSON(pp, pp, nullptr, &out); return std::string(); }, ""},
        {"goGetRandomBytes ppcError", [&] { goGetRandomBytes(0, 4, nullptr, &out); return std::string(); }, ""},
        {"goCreateConnection ppcError", [&] { goCreateConnection(0, pv, pp, nullptr, &u); return std::string(); }, ""},
        {"jsgoCreateConnection ppcError", [&] { jsgoCreateConnection(0, pv, pp, nullptr, &u); return std::string(); }, ""},
        {"goCreateRows ppcError", [&] { goCreateRows(0, con, ps, 1, bind, nullptr, &u); return std::string(); }, ""},
        {"goResultMetaData ppcError", [&] { goResultMetaData(0, rows, nullptr, &u, &n, &out); return std::string(); }, ""},
        {"goResultPOSIXlt ppcError", [&] { goResultPOSIXlt(0, rows, nullptr, &n); return std::string(); }, ""},
        {"goFetchRow ppcError", [&] { goFetchRow(0, rows, nullptr, &n, &out); return std::string(); }, ""},
        {"jsgoFetchRow ppcError", [&] { jsgoFetchRow(0, rows, nullptr, &n, &out); return std::string(); }, ""},
        {"goNextResult ppcError", [&] { goNextResult(0, rows, nullptr, &c); return std::string(); }, ""},
        {"goCloseRows ppcError", [&] { goCloseRows(0, rows, nullptr); return std::string(); }, ""},
        {"jsgoCloseRows ppcError", [&] { jsgoCloseRows(0, rows, nullptr); return std::string(); }, ""},
        // rgo: outputs, inputs read through their pointers, and the error count and address.
        {"rgoParseParams puLog", [&] { return rgoError([&](int32_t* en, uint64_t* ep) { rgoParseParams(&pp, en, ep, nullptr, &n); }); }, "puLog is NULL"},
        {"rgoParseParams pnImmediate", [&] { return rgoError([&](int32_t* en, uint64_t* ep) { rgoParseParams(&pp, en, ep, &cell, nullptr); }); }, "pnImmediate is NULL"},
        {"rgoCombineJSON pnCombinedByteCount", [&] { return rgoError([&](int32_t* en, uint64_t* ep) { rgoCombineJSON(&pp, &pp, en, ep, nullptr, &cell); }); }, "pnCombinedByteCount is NULL"},
        {"rgoCombineJSON puCombinedPtr", [&] { return rgoError([&](int32_t* en, uint64_t* ep) { rgoCombineJSON(&pp, &pp, en, ep, &n, nullptr); }); }, "puCombinedPtr is NULL"},
        {"rgoGetRandomBytes pnRandomByteCount", [&] { return rgoError([&](int32_t* en, uint64_t* ep) { rgoGetRandomBytes(&log, nullptr, en, ep, &cell); }); }, "pnRandomByteCount is NULL"},
        {"rgoGetRandomBytes ppcRandom", [&] { return rgoError([&](int32_t* en, uint64_t* ep) { rgoGetRandomBytes(&log, &four, en, ep, nullptr); }); }, "ppcRandom is NULL"},
        {"rgoCreateConnection puConnHandle", [&] { return rgoError([&](int32_t* en, uint64_t* ep) { rgoCreateConnection(&log, &pv, &pp, en, ep, nullptr); }); }, "puConnHandle is NULL"},
        {"rgoCreateRows puRowsHandle", [&] { return rgoError([&](int32_t* en, uint64_t* ep) { rgoCreateRows(&log, &conCell, &ps, &one, rbind, en, ep, nullptr); }); }, "puRowsHandle is NULL"},
        {"rgoResultMetaData puActivityCount", [&] { return rgoError([&](int32_t* en, uint64_t* ep) { rgoResultMetaData(&log, &rowsCell, en, ep, nullptr, &n, &cell); }); }, "puActivityCount is NULL"},
        {"rgoResultMetaData ppcColumnMetaData", [&] { return rgoError([&](int32_t* en, uint64_t* ep) { rgoResultMetaData(&log, &rowsCell, en, ep, &cell, &n, nullptr); }); }, "ppcColumnMetaData is NULL"},
        {"rgoResultPOSIXlt pnPOSIXlt", [&] { return rgoError([&](int32_t* en, uint64_t* ep) { rgoResultPOSIXlt(&log, &rowsCell, en, ep, nullptr); }); }, "pnPOSIXlt is NULL"},
        {"rgoFetchRow ppcColumnValues", [&] { return rgoError([&](int32_t* en, uint64_t* ep) { rgoFetchRow(&log, &rowsCell, en, ep, &n, nullptr); }); }, "ppcColumnValues is NULL"},
        {"rgoNextResult ppcAvail", [&] { return rgoError([&](int32_t* en, uint64_t* ep) { rgoNextResult(&log, &rowsCell, en, ep, nullptr); }); }, "ppcAvail is NULL"},
        {"rgoNextResult *ppcAvail", [&] { return rgoError([&](int32_t* en, uint64_t* ep) { rgoNextResult(&log, &rowsCell, en, ep, &noBuffer); }); }, "*ppcAvail is NULL"},
        {"rgoPingConnection pnStatus", [&] { rgoPingConnection(&log, &conCell, nullptr); return std::string(); }, ""},
        {"rgoFreeCharPointer pnByteCount", [&] { rgoFreeCharPointer(&log, nullptr, &keptAddress, &pd); return std::string(); }, ""},
        {"rgoFreeRawPointer pnByteCount", [&] { rgoFreeRawPointer(&log, nullptr, &keptAddress, reinterpret_cast<unsigned char*>(dest)); return std::string(); }, ""},
        {"rgoCreateConnection pnErrorByteCount", [&] { rgoCreateConnection(&log, &pv, &pp, nullptr, &cell, &cell); return std::string(); }, ""},
        {"rgoCreateConnection puErrorPtr", [&] { rgoCreateConnection(&log, &pv, &pp, &n, nullptr, &cell); return std::string(); }, ""},
        {"rgoCreateRows puErrorPtr", [&] { rgoCreateRows(&log, &conCell, &ps, &one, rbind, &n, nullptr, &cell); return std::string(); }, ""},
        {"rgoFetchRow puErrorPtr", [&] { rgoFetchRow(&log, &rowsCell, &n, nullptr, &n, &cell); return std::string(); }, ""},
        {"rgoNextResult puErrorPtr", [&] { rgoNextResult(&log, &rowsCell, &n, nullptr, &pa); return std::string(); }, ""},
        {"rgoCloseRows pnErrorByteCount", [&] { rgoCloseRows(&log, &rowsCell, nullptr, &cell); return std::string(); }, ""},
    };
    // Each case must return exactly the text expected, with "" where there is no error out to
    // write.
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(row.call(), row.expected);
    }

    // After every case, no session was opened, no request was sent, and the handed-out text was
    // never released.
    EXPECT_EQ(gateway.acceptedConnections(), accepted) << "no session was opened";
    EXPECT_EQ(scripts->texts().size(), requests) << "no request was sent";
    EXPECT_TRUE(isHandedOut(kept)) << "nothing was released";
    // A real release, with a byte count, copies "kept" into `dest` and frees it.
    rgoFreeCharPointer(&log, &keptCount, &keptAddress, &pd);
    EXPECT_STREQ(dest, "kept");
    // The rows handle still holds all its rows; FetchRow without a byte count is allowed.
    char* error = nullptr;
    char* first = nullptr;
    // The first of the three rows is fetched with a null byte count; two rows remain.
    goFetchRow(0, rows, &error, nullptr, &first);
    EXPECT_EQ(error, nullptr);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first[0], 'I');
    goFreePointer(0, first);
    EXPECT_EQ(fetchAll(rows).size(), 2u);
    EXPECT_EQ(closeRows(rows), "");
    // No rows handle number was taken.
    auto [nextError, next] = createRows(con, "sel");
    EXPECT_EQ(nextError, "");
    EXPECT_EQ(next, rows + 1);
    EXPECT_EQ(closeRows(next), "");
    EXPECT_EQ(closeConnection(con), "");
}

TEST_F(CapiSession, EightConnectionsInParallel) {
    scripts->add("sel", {integers(1, {1, 2, 3}, true)});
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    // Eight threads, each with its own connection through the shared fixture helpers, run five
    // requests in turn.
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&] {
            const uint64_t con = connect();
            for (int i = 0; i < 5; ++i) {
                auto [error, rows] = createRows(con, "sel");
                // Any failing step counts as a failure, whether an error text, a row count other
                // than 3, or a refused close.
                if (!error.empty() || fetchAll(rows).size() != 3 || !closeRows(rows).empty()) ++failures;
            }
            if (!closeConnection(con).empty()) ++failures;
        });
    }
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(failures.load(), 0);
}

// A thread that fetched from a rows handle finds it again without the table; once another
// thread closed the rows, or their connection, its next fetch is refused all the same.
TEST_F(CapiSession, RowsClosedOnAnotherThreadAreRefusedToTheFetchingOne) {
    scripts->add("long", {integers(1, {1, 2, 3, 4, 5, 6}, true), 3});
    // The rows are closed either directly or through their connection.
    for (bool closeTheConnection : {false, true}) {
        SCOPED_TRACE(closeTheConnection ? "CloseConnection" : "CloseRows");
        const uint64_t con = connect();
        auto [error, rows] = createRows(con, "long");
        ASSERT_EQ(error, "");
        char* e = nullptr;
        char* values = nullptr;
        // One fetch on this thread before the rows are closed elsewhere.
        goFetchRow(0, rows, &e, nullptr, &values);
        ASSERT_EQ(e, nullptr) << e;
        ASSERT_NE(values, nullptr);
        goFreePointer(0, values);

        // Closes on another thread and joins it before the next fetch, so the close has ended when
        // that fetch begins.
        std::thread([&, rows = rows] {
            EXPECT_EQ(closeTheConnection ? closeConnection(con) : closeRows(rows), "");
        }).join();
        // A sentinel showing whether the refused fetch writes the values pointer.
        values = reinterpret_cast<char*>(0x2);
        goFetchRow(0, rows, &e, nullptr, &values);
        EXPECT_EQ(taken(e), fmt::format("{} is not a valid rows handle", rows));
        // The refusal leaves the values pointer as it was.
        EXPECT_EQ(values, reinterpret_cast<char*>(0x2));
        // Only the rows were closed, so the connection is still open and closes cleanly.
        if (!closeTheConnection) {
            EXPECT_EQ(closeConnection(con), "");
        }
    }
}

TEST_F(CapiSession, FetchRacingCloseRowsAndCreateRacingCloseConnection) {
    // 200 rows, so the fetcher is still reading when the close comes.
    scripts->add("long", {integers(1, std::vector<int32_t>(200, 1), true), 5});
    for (int round = 0; round < 10; ++round) {
        const uint64_t con = connect();
        auto [error, rows] = createRows(con, "long");
        ASSERT_EQ(error, "");
        // Fetches until the handle is refused or its rows end, up to 300 times.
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
        // Creates rows on the same connection until refused, as happens once the connection is
        // closed.
        std::thread creator([&] {
            for (int i = 0; i < 20; ++i) {
                auto [e, r] = createRows(con, "long");
                if (!e.empty()) break;  // the connection is gone
            }
        });
        // Waits 0 to 9 ms, one more each round, so the closes land at different points in the two
        // threads' calls.
        std::this_thread::sleep_for(std::chrono::milliseconds(round));
        // The rows are closed, then the connection, while both threads may still be inside calls.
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
