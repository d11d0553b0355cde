// BurstLoad from CSV files end to end: the file's records are read segment by segment and
// dealt round robin over the load sessions as VARCHAR fields without row numbers.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "zembricasql/bulk/burstload_fixture.h"

namespace zembrica {
namespace {

using namespace zembrica::testing;

class BurstLoadCSV : public BurstLoadSession {
protected:
    std::string writeFile(const std::string& contents) {
        const std::string path = (std::filesystem::temp_directory_path() /
                                  fmt::format("burstload_{}_{}.csv", ::getpid(), ++m_files))
                                     .string();
        std::ofstream(path, std::ios::binary) << contents;
        m_paths.push_back(path);
        return path;
    }

    Result<int64_t> load(const std::string& path) {
        return exec("{fn zembrica_require_burstload}{fn zembrica_read_csv(" + path + ")}" + kLoadInsert);
    }

    void TearDown() override {
        BurstLoadSession::TearDown();
        for (const std::string& path : m_paths) std::filesystem::remove(path);
    }

    int m_files = 0;
    std::vector<std::string> m_paths;
};

std::string records(int first, int last) {
    std::string contents = "a,b\n";
    for (int i = first; i <= last; ++i) contents += fmt::format("{},row{}\n", i, i);
    return contents;
}

// The data parcels of the Start messages whose request text is text.
size_t dataParcelsOf(const std::vector<zbpeer::ReceivedMessage>& messages, const std::string& text) {
    size_t count = 0;
    for (const zbpeer::ReceivedMessage& m : messages) {
        if (m.header.kind != zbpeer::kStart) continue;
        auto parcels = zbpeer::splitParcels(m.body());
        if (!parcels) continue;
        size_t data = 0;
        bool named = false;
        for (const zbpeer::Parcel& p : *parcels) {
            if (p.flavor == zbpeer::kPclIndicReq) named = std::string(p.data.begin(), p.data.end()) == text;
            if (p.flavor == zbpeer::kPclIndicData) ++data;
        }
        if (named) count += data;
    }
    return count;
}

TEST_F(BurstLoadCSV, RecordsAreDealtOverThreeSessions) {
    open();
    ASSERT_TRUE(exec("{fn zembrica_nativesql}{fn zembrica_autocommit_off}").ok());
    std::string contents = "a,b\n";
    for (int i = 1; i <= 10; ++i) contents += fmt::format("{},row{}\n", i, i);
    Result<int64_t> loaded = load(writeFile(contents));
    ASSERT_TRUE(loaded.ok()) << loaded.error().text();
    EXPECT_EQ(loaded.value(), 10);

    const std::vector<zbpeer::UsingField> layout = db->layout();
    ASSERT_EQ(layout.size(), 2u);
    EXPECT_EQ(layout[0].type, "VARCHAR");
    EXPECT_EQ(layout[0].length, 11u);  // INTEGER of precision 10
    EXPECT_EQ(layout[1].length, 10u);

    std::map<int, std::vector<std::string>> bySession;
    for (const zbpeer::LoadedRow& row : db->loadedRows()) bySession[row.session].push_back(textOf(row.fields[0]));
    ASSERT_EQ(bySession.size(), 3u);
    std::vector<std::vector<std::string>> lists;
    for (auto& [session, rows] : bySession) lists.push_back(rows);
    EXPECT_EQ(lists[0], (std::vector<std::string>{"1", "4", "7", "10"}));
    EXPECT_EQ(lists[1], (std::vector<std::string>{"2", "5", "8"}));
    EXPECT_EQ(lists[2], (std::vector<std::string>{"3", "6", "9"}));

    // A second file of the same load goes on with the second session.
    ASSERT_TRUE(load(writeFile("a,b\n11,x\n")).ok());
    EXPECT_EQ(db->loadedRows().back().session, bySession.begin()->first + 1);
}

TEST_F(BurstLoadCSV, FileErrors) {
    struct Case {
        const char* name;
        std::string contents;
        std::string expected;
    };
    const std::vector<Case> cases{
        {"three fields for two parameters", "a,b,c\n1,2,3\n",
         "[Error 513] Batched row 1 actual bound parameter count 3 differs from expected bound parameter count 2"},
        {"header only", "a,b\n", "contains no records"},
        {"stray quote", "a,b\n1,x\"y\n", "[Error 543] Cannot BurstLoad because an error occured while reading data "
                                         "from the file"},
    };
    open();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Result<int64_t> loaded = load(writeFile(c.contents));
        ASSERT_FALSE(loaded.ok());
        EXPECT_NE(loaded.error().text().find(c.expected), std::string::npos) << loaded.error().text();
    }
    EXPECT_TRUE(db->loadedRows().empty());
}

// The first fields of the data parcels of the Start messages whose request text is text, each
// parcel decoded as the two VARCHAR fields a record of the file travels as the ordinary way.
std::vector<std::string> recordsSent(const std::vector<zbpeer::ReceivedMessage>& messages, const std::string& text) {
    const std::vector<zbpeer::UsingField> layout{{"a", "VARCHAR", 11}, {"b", "VARCHAR", 10}};
    std::vector<std::string> out;
    for (const zbpeer::ReceivedMessage& m : messages) {
        if (m.header.kind != zbpeer::kStart) continue;
        auto parcels = zbpeer::splitParcels(m.body());
        if (!parcels) continue;
        bool named = false;
        for (const zbpeer::Parcel& p : *parcels) {
            if (p.flavor == zbpeer::kPclIndicReq) named = std::string(p.data.begin(), p.data.end()) == text;
            if (!named || p.flavor != zbpeer::kPclIndicData) continue;
            const std::optional<std::vector<Field>> fields = zbpeer::decodeUsingRow(layout, p.data);
            out.push_back(fields ? textOf(fields->front()) : "<undecodable>");
        }
    }
    return out;
}

// Writes the chunks to fd with a pause between them, then closes it.
void writeChunks(int fd, const std::vector<std::string>& chunks, std::chrono::milliseconds pause) {
    for (size_t i = 0; i < chunks.size(); ++i) {
        if (i > 0) std::this_thread::sleep_for(pause);
        for (size_t at = 0; at < chunks[i].size();) {
            const ssize_t n = ::write(fd, chunks[i].data() + at, chunks[i].size() - at);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            at += static_cast<size_t>(n);
        }
    }
    ::close(fd);
}

// Without a load session under the try escape the request runs the ordinary way, which reads
// the file from its start: the segment the manager read first is sent too.
TEST_F(BurstLoadCSV, FallbackWithoutLoadSessionsSendsEveryRecord) {
    options.ampCount = 0;
    open();
    const std::string path = writeFile(records(1, 10));
    Result<int64_t> loaded = exec("{fn zembrica_try_burstload}{fn zembrica_read_csv(" + path + ")}" + kLoadInsert);
    ASSERT_TRUE(loaded.ok()) << loaded.error().text();
    EXPECT_NE(answer("{fn zembrica_get_warnings}", kLoadInsert).find("[Warning 571]"), std::string::npos);
    EXPECT_EQ(dataParcelsOf(gateway.messages(), kLoadInsert), 10u);
    EXPECT_TRUE(db->loadedRows().empty());
}

// The fall-back is decided before the source is read, and the ordinary route goes on with the
// same reader: a source that cannot be read from its start again reaches the database whole,
// and nothing waits to open it a second time. The pipe's second chunk comes after a pause, so
// that a first read takes only the first one; the FIFO's writer is gone before the first read.
TEST_F(BurstLoadCSV, FallbackFromAPipeOrFifoSendsEveryRecord) {
    struct Case {
        const char* name;
        bool fifo;  // else a pipe named as /dev/fd/N
        std::vector<std::string> chunks;
    };
    const std::vector<Case> cases{
        {"pipe written in two chunks", false, {records(1, 30), records(31, 40).substr(4)}},
        {"FIFO whose writer wrote the whole file and closed", true, {records(1, 40)}},
    };
    constexpr std::chrono::milliseconds kPause{200};
    // The request needs well under a second.
    constexpr std::chrono::seconds kBound{10};
    std::vector<std::string> every;
    for (int i = 1; i <= 40; ++i) every.push_back(std::to_string(i));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        options = {};
        db = std::make_shared<zbpeer::BurstLoadDatabase>();
        SetUp();
        options.ampCount = 0;
        open(R"(,"max_message_body":"100")");

        std::string path;
        int readEnd = -1;
        int writeEnd = -1;
        if (c.fifo) {
            path = (std::filesystem::temp_directory_path() / fmt::format("burstload_{}_{}.fifo", ::getpid(), ++m_files))
                       .string();
            ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0) << std::strerror(errno);
            m_paths.push_back(path);
        } else {
            int ends[2];
            ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0) << std::strerror(errno);
            readEnd = ends[0];
            writeEnd = ends[1];
            path = fmt::format("/dev/fd/{}", readEnd);
        }
        std::atomic<bool> writerEnded{false};
        std::atomic<bool> requestEnded{false};
        std::mutex mutex;
        std::condition_variable ended;
        std::thread writer([&] {
            // A FIFO's writer waits in open() for a reader: the request's.
            const int fd = c.fifo ? ::open(path.c_str(), O_WRONLY | O_CLOEXEC) : writeEnd;
            if (fd >= 0) writeChunks(fd, c.chunks, kPause);
            writerEnded = true;
        });
        // Nothing may wait for ever on the FIFO, whatever the request does: past the bound, or
        // once the request has ended with the writer still waiting for a reader, opening the
        // FIFO for reading and writing lets a blocked open() on either side return.
        std::thread watchdog([&] {
            if (!c.fifo) return;
            {
                std::unique_lock<std::mutex> lock(mutex);
                ended.wait_for(lock, kBound, [&] { return requestEnded.load(); });
            }
            while (!requestEnded || !writerEnded) {
                const int fd = ::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
                if (fd >= 0) ::close(fd);
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        });
        // The gateway keeps the messages of the cases before.
        const size_t earlier = gateway.messages().size();
        const auto started = std::chrono::steady_clock::now();
        Result<int64_t> loaded = exec("{fn zembrica_try_burstload}{fn zembrica_read_csv(" + path + ")}" + kLoadInsert);
        const auto took = std::chrono::steady_clock::now() - started;
        {
            std::lock_guard<std::mutex> lock(mutex);
            requestEnded = true;
        }
        ended.notify_all();
        watchdog.join();
        writer.join();
        if (readEnd >= 0) ::close(readEnd);

        EXPECT_LT(took, kBound);
        ASSERT_TRUE(loaded.ok()) << loaded.error().text();
        EXPECT_NE(answer("{fn zembrica_get_warnings}", kLoadInsert).find("[Warning 571]"), std::string::npos);
        std::vector<zbpeer::ReceivedMessage> messages = gateway.messages();
        messages.erase(messages.begin(), messages.begin() + static_cast<std::ptrdiff_t>(earlier));
        EXPECT_EQ(recordsSent(messages, kLoadInsert), every);
        EXPECT_TRUE(db->loadedRows().empty());
    }
}

// A load that fails at a later segment, then another execution of the same text: in
// auto-commit mode the failed load was rolled back, otherwise the rows of the segments sent
// are counted. Either way the table ends with the rows END LOADING expects, and with only the
// second file's rows in auto-commit mode.
TEST_F(BurstLoadCSV, FailedLaterSegmentThenAnotherExecution) {
    for (const bool autoCommit : {true, false}) {
        SCOPED_TRACE(autoCommit ? "auto-commit" : "explicit transaction");
        TearDown();
        options = {};
        db = std::make_shared<zbpeer::BurstLoadDatabase>();
        SetUp();
        open(R"(,"max_message_body":"100")");
        if (!autoCommit) {
            ASSERT_TRUE(exec("{fn zembrica_nativesql}{fn zembrica_autocommit_off}").ok());
        }
        Result<int64_t> failed = load(writeFile(records(1, 40) + "41,x\"y\n"));
        ASSERT_FALSE(failed.ok());
        EXPECT_NE(failed.error().text().find("[Error 543]"), std::string::npos) << failed.error().text();
        // The records of the first segments were sent before the failing one was read.
        ASSERT_FALSE(db->loadedRows().empty());
        const uint64_t firstRows = db->tableRows();
        EXPECT_EQ(firstRows == 0, autoCommit);
        Result<int64_t> next = load(writeFile(records(101, 103)));
        ASSERT_TRUE(next.ok()) << next.error().text();
        EXPECT_EQ(next.value(), 3);
        if (!autoCommit) {
            ASSERT_TRUE(exec("{fn zembrica_commit}").ok());
        }
        EXPECT_EQ(db->tableRows(), firstRows + 3);
        const std::string warnings = answer("{fn zembrica_get_warnings}", kLoadInsert);
        EXPECT_EQ(warnings.find("[Warning 518]"), std::string::npos) << warnings;
        EXPECT_EQ(db->logoffs(), db->connects() - 1);
    }
}

// Once END LOADING has committed the rows, error tables that cannot be read are a warning.
TEST_F(BurstLoadCSV, UnreadErrorTablesAfterTheEndAreAWarning) {
    db->refuseErrorTableReads = true;
    open();
    Result<int64_t> loaded = load(writeFile(records(1, 2)));
    ASSERT_TRUE(loaded.ok()) << loaded.error().text();
    EXPECT_EQ(loaded.value(), 2);
    EXPECT_EQ(db->tableRows(), 2u);
    EXPECT_NE(answer("{fn zembrica_get_warnings}", kLoadInsert).find("[Warning 574]"), std::string::npos);
}

// Rows the database did not take are reported: a warning for the execution, and at the end
// of the load the error tables are read into the error texts before anything can drop them.
TEST_F(BurstLoadCSV, RejectedRecordsAreReported) {
    db->rule = [](const std::vector<Field>& f) { return textOf(f[0]) == "2" ? 1 : textOf(f[0]) == "3" ? 2 : 0; };
    open();
    Result<int64_t> loaded = load(writeFile("a,b\n1,x\n2,y\n3,z\n"));
    ASSERT_TRUE(loaded.ok()) << loaded.error().text();
    EXPECT_EQ(loaded.value(), 2);
    const std::string warnings = answer("{fn zembrica_get_warnings}", kLoadInsert);
    EXPECT_NE(warnings.find("[Warning 573] BurstLoad of database table \"D\".\"T\" inserted 2 of the 3 rows read"),
              std::string::npos)
        << warnings;
    EXPECT_NE(warnings.find("[Warning 518] Found 1 duplicate"), std::string::npos) << warnings;
    const std::string errors = answer("{fn zembrica_get_errors}", kLoadInsert);
    EXPECT_NE(errors.find("[Error 2679] BurstLoad failed to insert row because of Zembrica Database error 2679 in "
                          "\"D\".\"T\".\"a\""),
              std::string::npos)
        << errors;
    EXPECT_NE(errors.find("[Error 519]"), std::string::npos) << errors;
    // The drops before the load began found no table; after the end the tables stay.
    const std::vector<std::string> control = controlTexts();
    const auto end = std::find(control.begin(), control.end(), "END LOADING");
    ASSERT_NE(end, control.end());
    for (auto it = end; it != control.end(); ++it) EXPECT_EQ(it->find("DROP TABLE"), std::string::npos) << *it;
}

// A load rolled back or aborted drops its error tables: the rejected records are read into the
// error texts first.
TEST_F(BurstLoadCSV, RollbackReadsTheErrorTablesBeforeTheDrop) {
    for (const char* request : {"ROLLBACK", "ABORT"}) {
        SCOPED_TRACE(request);
        db = std::make_shared<zbpeer::BurstLoadDatabase>();
        db->columns = {Column(496, true, 4, 10, 0, "a"), Column(448, true, 10, 0, 0, "b")};
        db->rule = [](const std::vector<Field>& f) { return textOf(f[0]) == "2" ? 1 : textOf(f[0]) == "3" ? 2 : 0; };
        open();
        ASSERT_TRUE(exec("{fn zembrica_nativesql}{fn zembrica_autocommit_off}").ok());
        ASSERT_TRUE(load(writeFile("a,b\n1,x\n2,y\n3,z\n")).ok());
        ASSERT_TRUE(exec(request).ok());
        const std::string errors = answer("{fn zembrica_get_errors}", kLoadInsert);
        EXPECT_NE(errors.find("[Error 2679] BurstLoad failed to insert row because of Zembrica Database error 2679 in "
                              "\"D\".\"T\".\"a\""),
                  std::string::npos)
            << errors;
        EXPECT_NE(errors.find("[Error 519]"), std::string::npos) << errors;
        const std::vector<std::string> control = controlTexts();
        const auto read = std::find_if(control.begin(), control.end(), [](const std::string& t) {
            return t.find("SELECT ErrorCode, ErrorFieldName") != std::string::npos;
        });
        // The drops before the load began found no table; those of the rollback follow the read.
        ASSERT_NE(read, control.end());
        EXPECT_NE(std::find(read, control.end(), "DROP TABLE \"D\".\"T_ERR_1\""), control.end());
        EXPECT_NE(std::find(read, control.end(), "DROP TABLE \"D\".\"T_ERR_2\""), control.end());
        TearDown();
    }
}

}  // namespace
}  // namespace zembrica
