// The driver's rows-handle table: who enters, who leaves, the refusal of a handle held by
// another live rows object, lookups from several threads, the accessors and the naming of
// export files per result set. End to end where the escape function gives the handle.
#include "zembricasql/rows/ZembricaRowsHandles.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <iterator>
#include <thread>

#include "peer/cert_factory.h"
#include "zembricasql/rows/rows_fixture.h"

namespace zembrica {
namespace {

using namespace zembrica::testing;
using zbpeer::be;
using zbpeer::Bytes;
using zbpeer::Column;

// Handles far above the ones other tests of this process take.
constexpr uint64_t kHandleBase = 7'000'000'000ULL;

Bytes integers(const std::vector<int32_t>& values, bool last = true) {
    const std::vector<Column> columns{{496, false, 4, 0, 0, "N"}};
    Bytes out = zbpeer::statementSuccess(1, static_cast<uint32_t>(values.size()), 1);
    zbpeer::append(out, zbpeer::prepInfo(columns));
    for (int32_t v : values) zbpeer::append(out, zbpeer::record(columns, {be(static_cast<uint32_t>(v), 4)}));
    zbpeer::append(out, zbpeer::endStatement());
    if (last) zbpeer::append(out, zbpeer::endRequest());
    return out;
}

// The doubled braces are fmt escapes for literal braces, so withHandle(7000000010, "sel") yields
// "{fn zembrica_rows_handle(7000000010)}sel", the escape that makes the driver enter the request's
// rows object under that handle.
std::string withHandle(uint64_t handle, std::string_view text) {
    return fmt::format("{{fn zembrica_rows_handle({})}}{}", handle, text);
}

// dynamic_cast yields nullptr when the driver rows are not a ZembricaRows; callers dereference or
// compare the result without a check.
ZembricaRows* driverRowsOf(sqldriver::QueryRows& rows) { return dynamic_cast<ZembricaRows*>(rows.driverRows()); }

class RowsHandleTable : public ::testing::Test {
protected:
    // The handle is written straight into m_uRowsHandle and nothing is entered in the table, so
    // each test decides when registerRowsHandle and removeRowsHandle run.
    std::unique_ptr<ZembricaRows> make(uint64_t handle) {
        auto rows = std::make_unique<ZembricaRows>(zembricaStatementRecord{&con, "select 1", nullptr}, true);
        rows->m_uRowsHandle = handle;
        return rows;
    }
    // Every rows object from make points at con, so con must outlive them; the tests keep their
    // rows in locals that are destroyed before the fixture.
    zembricaConnection con{ConParams{}};
};

TEST_F(RowsHandleTable, EnteredFoundAndRemovedOnlyByItsOwner) {
    auto none = make(0);
    // registerRowsHandle returns an Error that is false on success; handle 0 is accepted without
    // an error yet is never entered, as the lookup of 0 below shows.
    EXPECT_FALSE(registerRowsHandle(*none));
    EXPECT_EQ(ZembricaRowsFromHandle(0, 0), nullptr);

    auto first = make(kHandleBase + 1);
    ASSERT_FALSE(registerRowsHandle(*first));
    EXPECT_EQ(ZembricaRowsFromHandle(0, kHandleBase + 1), first.get());
    EXPECT_EQ(ZembricaRowsFromHandle(0, kHandleBase + 1), first.get()) << "a lookup leaves the entry";
    // Registering the same object a second time under its own handle is accepted and leaves the
    // single entry unchanged.
    EXPECT_FALSE(registerRowsHandle(*first)) << "entering itself again is no takeover";

    // Another rows object naming the same handle is refused and cannot remove the entry.
    auto intruder = make(kHandleBase + 1);
    // The refusal text carries the handle in decimal: kHandleBase + 1 prints as 7000000001.
    Error refused = registerRowsHandle(*intruder);
    ASSERT_TRUE(refused);
    EXPECT_NE(refused.text().find("Rows handle 7000000001 is already in use by another request"), std::string::npos)
        << refused.text();
    // Removal through an object that does not own the entry is ignored, and so is the destruction
    // on the next line, so the lookup afterwards still finds first.
    removeRowsHandle(*intruder);
    intruder.reset();
    EXPECT_EQ(ZembricaRowsFromHandle(0, kHandleBase + 1), first.get());

    removeRowsHandle(*first);
    EXPECT_EQ(ZembricaRowsFromHandle(0, kHandleBase + 1), nullptr);
    removeRowsHandle(*first);  // not there: nothing happens
}

TEST_F(RowsHandleTable, DestroyedRowsObjectLeavesTheTable) {
    auto rows = make(kHandleBase + 2);
    ASSERT_FALSE(registerRowsHandle(*rows));
    // Destroying the object removes its entry without any explicit removeRowsHandle call.
    rows.reset();
    EXPECT_EQ(ZembricaRowsFromHandle(0, kHandleBase + 2), nullptr);
    auto next = make(kHandleBase + 2);
    EXPECT_FALSE(registerRowsHandle(*next)) << "the handle of a destroyed object is free again";
}

TEST_F(RowsHandleTable, LookupsFromSeveralThreadsWhileOthersComeAndGo) {
    auto stable = make(kHandleBase + 3);
    ASSERT_FALSE(registerRowsHandle(*stable));
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    // The even threads 0, 2 and 4 only look up the stable handle. The odd threads 1, 3 and 5 each
    // register kHandleBase + 100 + t again on every iteration. That works only because the
    // previous iteration's object left the table when it was destroyed. Any mismatch bumps the
    // shared atomic counter.
    for (int t = 0; t < 6; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 2000; ++i) {
                if (t % 2 == 0) {
                    if (ZembricaRowsFromHandle(0, kHandleBase + 3) != stable.get()) ++wrong;
                } else {
                    auto mine = make(kHandleBase + 100 + static_cast<uint64_t>(t));
                    if (registerRowsHandle(*mine)) ++wrong;
                    if (ZembricaRowsFromHandle(0, mine->m_uRowsHandle) != mine.get()) ++wrong;
                }
            }
        });
    }
    // All threads are joined before wrong is read; stable stays alive until the test ends, so its
    // entry is present during every lookup.
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(wrong.load(), 0);
}

// The number goes in as _n before the last dot of the final path component. For example,
// out.tar.gz with 1 gives out.tar_1.gz. A file name that is only an extension gets the number in
// front of the dot. An n of 0 or less, or an empty path, returns the path unchanged.
TEST_F(RowsHandleTable, ExportFilePathPerResultSet) {
    struct Case {
        const char* path;
        int64_t n;
        const char* expected;
    } cases[] = {
        {"out.csv", 0, "out.csv"},
        {"out.csv", 1, "out_1.csv"},
        {"out.csv", 2, "out_2.csv"},
        {"out", 1, "out_1"},
        {"out.tar.gz", 1, "out.tar_1.gz"},
        {"dir.d/out", 1, "dir.d/out_1"},  // a dot in a directory name does not count
        {"dir.d/out.csv", 1, "dir.d/out_1.csv"},
        {"a.b/c.d/e", 3, "a.b/c.d/e_3"},
        {".csv", 1, "_1.csv"},
        {"dir/.csv", 1, "dir/_1.csv"},
        {"", 1, ""},
        {"", 0, ""},
        {"out.csv", -1, "out.csv"},
        {"dir.d/out", -5, "dir.d/out"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(fmt::format("{} {}", c.path, c.n));
        EXPECT_EQ(ZembricaRows::getExportFilePathName(c.path, c.n), c.expected);
    }
}

TEST_F(RowsHandleTable, CreateFileExporterWritesTheHeaderOrNamesTheBadPath) {
    const zbpeer::TempDir scratch;
    const std::string dir = scratch.path().string();
    auto rows = make(0);

    const std::string path = dir + "/handles_header.csv";
    // Only the first four bytes, "a,b ", are checked, so how the exporter quotes "b c" after the
    // separator is left open here.
    auto made = rows->createFileExporter(path, {"a", "b c"}, ",", "\"");
    ASSERT_TRUE(made.ok()) << made.error().text();
    EXPECT_FALSE(made.value()->close());
    std::ifstream in(path, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text.substr(0, 4), "a,b ") << text;

    const std::string empty = dir + "/handles_empty.csv";
    auto none = rows->createFileExporter(empty, {}, ",", "\"");
    ASSERT_TRUE(none.ok());
    EXPECT_FALSE(none.value()->close());
    std::ifstream emptyIn(empty, std::ios::binary);
    std::string line;
    EXPECT_TRUE(std::getline(emptyIn, line)) << "an empty first line";
    // With no columns the file still starts with one empty line; it may end in CRLF, so getline
    // can return a lone "\r".
    EXPECT_TRUE(line.empty() || line == "\r");

    const std::string bad = dir + "/no_such_dir_for_export/out.csv";
    // The parent directory does not exist, so creation fails; the error text carries both the
    // error number and the full path.
    auto failed = rows->createFileExporter(bad, {"a"}, ",", "\"");
    ASSERT_FALSE(failed.ok());
    EXPECT_NE(failed.error().text().find("[Error 548]"), std::string::npos) << failed.error().text();
    EXPECT_NE(failed.error().text().find("invalid file path name " + bad), std::string::npos);
}

class RowsHandleEndToEnd : public RowsSession {};

TEST_F(RowsHandleEndToEnd, RequestEntersItselfAndCloseRemovesIt) {
    const uint64_t h = kHandleBase + 10;
    // Four values make the reply's row count 4, which ActivityCount reports below.
    scripts->add("sel", {integers({1, 2, 3, 4}), 2});
    open("");
    auto rows = query(withHandle(h, "sel"));
    ASSERT_TRUE(rows);
    ZembricaRows* found = ZembricaRowsFromHandle(1, h);
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found, driverRowsOf(*rows));
    EXPECT_EQ(found->ActivityCount(), 4u);
    EXPECT_FALSE(found->ResultPOSIXlt());

    // Without the escape nothing is entered.
    auto plain = query("sel");
    ASSERT_TRUE(plain);
    EXPECT_EQ(driverRowsOf(*plain)->m_uRowsHandle, 0u);
    EXPECT_FALSE(plain->Close());

    // Only one of the four rows is read, so the request is still open when Close runs; Close
    // therefore sends one cancel, counted by scripts->cancels().
    ASSERT_TRUE(rows->Next());
    const int cancelsBefore = scripts->cancels();
    EXPECT_FALSE(rows->Close());
    EXPECT_EQ(scripts->cancels(), cancelsBefore + 1) << "the request had not ended";
    EXPECT_EQ(ZembricaRowsFromHandle(0, h), nullptr);
}

TEST_F(RowsHandleEndToEnd, AvoidFreeingSpoolThenCloseSendsNoCancel) {
    const uint64_t h = kHandleBase + 11;
    scripts->add("sel", {integers({1, 2, 3, 4}), 2});
    open("");
    auto rows = query(withHandle(h, "sel"));
    ASSERT_TRUE(rows && rows->Next());
    ZembricaRows* found = ZembricaRowsFromHandle(0, h);
    ASSERT_NE(found, nullptr);
    // After AvoidFreeingSpool, Close sends no cancel even though three rows are unread. found is
    // still valid after Close because rows has not been reset.
    found->AvoidFreeingSpool();
    EXPECT_FALSE(rows->Close());
    EXPECT_EQ(scripts->cancels(), 0);
    EXPECT_EQ(ZembricaRowsFromHandle(0, h), nullptr);
    EXPECT_TRUE(found->IsClosed());
}

TEST_F(RowsHandleEndToEnd, SecondConnectionNamingALiveHandleIsRefused) {
    const uint64_t h = kHandleBase + 12;
    scripts->add("sel", {integers({1, 2, 3, 4}), 2});
    open("");
    auto rows = query(withHandle(h, "sel"));
    ASSERT_TRUE(rows);

    // The second session needs no logon of its own.
    Result<std::shared_ptr<sqldriver::Pool>> otherPool = sqldriver::Pool::Open(
        "zembrica", fmt::format(R"({{"host":"127.0.0.1","dbs_port":"{}","sslmode":"DISABLE","logmech":"NONE",)"
                                R"("cop":"false","connect_timeout":"10000"}})",
                                gateway.plainPort()));
    ASSERT_TRUE(otherPool.ok());
    Result<std::unique_ptr<sqldriver::PooledConn>> other = otherPool.value()->Conn(Context::background());
    ASSERT_TRUE(other.ok()) << other.error().text();
    const size_t sentBefore = scripts->texts().size();
    Result<std::unique_ptr<sqldriver::QueryRows>> hijack =
        other.value()->QueryContext(Context::background(), withHandle(h, "sel"));
    ASSERT_FALSE(hijack.ok());
    EXPECT_NE(hijack.error().text().find("is already in use by another request"), std::string::npos);
    // The handle is checked before anything is written, so the gateway receives no request text
    // and the first connection keeps the entry.
    EXPECT_EQ(scripts->texts().size(), sentBefore) << "nothing of the refused request is sent";
    EXPECT_EQ(ZembricaRowsFromHandle(0, h), driverRowsOf(*rows));
    other.value()->Close();
    otherPool.value()->Close();
    EXPECT_FALSE(rows->Close());
}

TEST_F(RowsHandleEndToEnd, FailedRequestLeavesNoEntry) {
    const uint64_t h = kHandleBase + 13;
    scripts->add("bad", {zbpeer::failureParcel(3807, "Object 'nope' does not exist.")});
    open("");
    // The failure reply means no rows object survives, so the handle is not left in the table and
    // the later request can take it.
    EXPECT_TRUE(queryError(withHandle(h, "bad")));
    EXPECT_EQ(ZembricaRowsFromHandle(0, h), nullptr);
    // The handle can be used again by a later request.
    auto later = query(withHandle(h, "sel"));
    ASSERT_TRUE(later);
    EXPECT_EQ(ZembricaRowsFromHandle(0, h), driverRowsOf(*later));
    later.reset();  // dropped without Close: destruction removes the entry
    EXPECT_EQ(ZembricaRowsFromHandle(0, h), nullptr);
}

}  // namespace
}  // namespace zembrica
