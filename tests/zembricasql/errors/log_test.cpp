/*
 * Tests the logging front end by swapping its output for a ScopedLogSink that records each write,
 * then checking the text each writer produces: timestamp, bracketed task name, category word,
 * caller file and line, message and newline. CapturedLog owns such a sink for its lifetime, so
 * each test that builds one sees only the writes made while it lives. The standard-output test
 * instead points file descriptor 1 at a pipe. The TraceScope tests use CountedValue's formatter to
 * show that a clear mask bit skips formatting entirely. The remaining tests cover hex dump layout,
 * millisecond rounding, per-thread task names, nested sinks and whole lines under concurrent
 * writers.
 */
#include "zembricasql/errors/log.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <mutex>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace zembrica {
namespace {

// Collects every write that reaches the log sink, one entry per write.
class CapturedLog {
public:
    // The lambda captures this, so the sink may only run while the object lives; m_mutex and
    // m_writes are declared earlier and so exist before the sink is installed.
    CapturedLog()
        : m_sink([this](std::string_view text) {
              // Writes can come from several threads at once, as in the many-threads test, so each
              // append holds the lock.
              std::lock_guard<std::mutex> lock(m_mutex);
              m_writes.emplace_back(text);
          }) {}

    // Returns a copy taken under the lock, so callers can inspect it while other threads keep
    // writing.
    std::vector<std::string> writes() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_writes;
    }

private:
    // Mutable so that the const writes() can still lock it.
    mutable std::mutex m_mutex;
    std::vector<std::string> m_writes;
    // Declared last, so it is destroyed first and the sink is removed before the vector and mutex
    // it writes to go away.
    ScopedLogSink m_sink;
};

// Counts how often it is formatted: shows that a disabled line formats nothing.
struct CountedValue {
    // Shared by every CountedValue; the test that reads it resets it to zero first.
    static inline int formatted = 0;
};

}  // namespace
}  // namespace zembrica

// Reuses the string_view formatter's parsing, so each format call prints "counted" and adds one to
// the counter.
template <>
struct fmt::formatter<zembrica::CountedValue> : fmt::formatter<std::string_view> {
    template <class FormatContext>
    auto format(const zembrica::CountedValue&, FormatContext& ctx) const {
        ++zembrica::CountedValue::formatted;
        return fmt::formatter<std::string_view>::format("counted", ctx);
    }
};

namespace zembrica {
namespace {

TEST(LogLine, LayoutNamesCallerFileAndLine) {
    CapturedLog log;
    // The debugLog call sits on the next line, and the written line must name exactly that line
    // number.
    const unsigned line = __LINE__ + 1;
    debugLog("hello {} {}", 42, "world");
    std::vector<std::string> writes = log.writes();
    ASSERT_EQ(writes.size(), 1u);
    std::smatch match;
    // Group 1 is the timestamp, group 2 the task name and group 3 the line number; only the file's
    // base name appears.
    std::regex layout(R"(^(\d{4}-\d\d-\d\d\.\d\d:\d\d:\d\d\.\d{3}) \[(thread \d+)\] LIBSQL-DEBUG log_test\.cpp:(\d+) hello 42 world\n$)");
    ASSERT_TRUE(std::regex_match(writes[0], match, layout)) << writes[0];
    EXPECT_EQ(match[2].str(), TaskName());
    EXPECT_EQ(match[3].str(), std::to_string(line));
}

TEST(LogLine, WithoutSinkTheLineGoesToStandardOutput) {
    // Flushes first so that stdout text already buffered by earlier tests does not land in the
    // pipe.
    std::fflush(stdout);
    int pipeFds[2];
    ASSERT_EQ(pipe(pipeFds), 0);
    // Keeps the real stdout so it can be restored after the single write.
    int saved = dup(STDOUT_FILENO);
    dup2(pipeFds[1], STDOUT_FILENO);
    debugLog("to standard output {}", 7);
    // Restoring fd 1 and then closing pipeFds[1] drops the last write end, so the read loop below
    // ends at end of file.
    dup2(saved, STDOUT_FILENO);
    close(saved);
    close(pipeFds[1]);
    std::string out;
    char buffer[512];
    // read returns 0 once every write end is closed, or -1 on error; either stops the loop.
    for (ssize_t n; (n = read(pipeFds[0], buffer, sizeof buffer)) > 0;) {
        out.append(buffer, static_cast<size_t>(n));
    }
    close(pipeFds[0]);
    EXPECT_TRUE(std::regex_match(out, std::regex(R"(^\S+ \[thread \d+\] LIBSQL-DEBUG log_test\.cpp:\d+ to standard output 7\n$)")))
        << out;
}

TEST(LogLine, CategoryWordsOfTheWriters) {
    CapturedLog log;
    traceLog("t");
    timingLog("took {}", formatDuration(std::chrono::milliseconds(3)));
    logMsg("DEBUG", "plain");
    logMsgFrom("LIBSIDE", "DEBUG", "from the exported interface");
    std::vector<std::string> writes = log.writes();
    ASSERT_EQ(writes.size(), 4u);
    // logMsgFrom puts its first argument where the other writers put LIBSQL.
    EXPECT_NE(writes[3].find("] LIBSIDE-DEBUG log_test.cpp:"), std::string::npos) << writes[3];
    EXPECT_NE(writes[0].find("] LIBSQL-TRACE log_test.cpp:"), std::string::npos) << writes[0];
    // formatDuration of 3 ms gives "3 ms", the text timingLog receives.
    EXPECT_TRUE(writes[1].ends_with(" took 3 ms\n")) << writes[1];
    EXPECT_NE(writes[1].find("] LIBSQL-TIMING "), std::string::npos);
    EXPECT_TRUE(writes[2].ends_with(" plain\n"));
}

// TraceScope writes an enter line when built and a leave line when destroyed, but only when the
// mask has the trace bit; after is set only on the path that does not return early.
[[gnu::noinline]] void tracedOperation(uint64_t mask, bool returnEarly, int& after) {
    TraceScope trace(mask, "tracedOperation {} {}", "x", CountedValue{});
    if (returnEarly) {
        return;
    }
    after = 1;
}

TEST(TraceScope, EnterAndLeaveAlsoOnEarlyReturn) {
    CapturedLog log;
    int after = 0;
    // Returning early still destroys the scope, so the leave line is written.
    tracedOperation(kLogTrace, true, after);
    std::vector<std::string> writes = log.writes();
    ASSERT_EQ(writes.size(), 2u);
    EXPECT_TRUE(writes[0].ends_with(" > enter tracedOperation x counted\n")) << writes[0];
    EXPECT_TRUE(writes[1].ends_with(" < leave tracedOperation x counted\n")) << writes[1];
    EXPECT_EQ(after, 0);
}

TEST(TraceScope, ClearBitWritesAndFormatsNothing) {
    CapturedLog log;
    CountedValue::formatted = 0;
    int after = 0;
    // The mask lacks kLogTrace, so neither line is written.
    tracedOperation(kLogDebug | kLogDump | kLogTiming, false, after);
    EXPECT_TRUE(log.writes().empty());
    // Zero shows the arguments were never formatted.
    EXPECT_EQ(CountedValue::formatted, 0);
    EXPECT_EQ(after, 1);
}

// Golden dumps, written by hand from the line layout: offset, two blanks, 16 bytes each
// followed by a blank with one more blank after the 8th and the 16th, "|", characters, "|".
TEST(HexDump, Layout) {
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        std::string dump;
    };
    // The bytes 0x41 through 0x51 fill one whole line and one byte of the next.
    std::vector<uint8_t> seventeen;
    for (int i = 0; i < 17; ++i) {
        seventeen.push_back(static_cast<uint8_t>(0x41 + i));
    }
    // A zero byte and 0x7f print as '.', while a blank (0x20) prints as itself in the character
    // column.
    seventeen[1] = 0x00;
    seventeen[2] = 0x7f;
    seventeen[3] = 0x20;
    const Case cases[] = {
        {"empty gives no lines", {}, ""},
        {"three bytes pad to the bar column", {0x41, 0x42, 0x0a},
         "00000000  41 42 0a                                          |AB.|\n"},
        {"eight bytes end with the extra blank", {0x30, 0x31, 0x32, 0x33, 0x34, 0x35, 0x36, 0x37},
         "00000000  30 31 32 33 34 35 36 37                           |01234567|\n"},
        {"seventeen bytes: full line and a one-byte line", seventeen,
         "00000000  41 00 7f 20 45 46 47 48  49 4a 4b 4c 4d 4e 4f 50  |A.. EFGHIJKLMNOP|\n"
         "00000010  51                                                |Q|\n"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(hexDump(c.bytes), c.dump) << c.name;
    }
}

TEST(HexDump, FormatByteSliceTrimsAndPrefixesInnerLines) {
    std::vector<uint8_t> bytes(20, 0x61);
    // Only lines after the first carry the prefix, and the trailing newline of the last line is
    // dropped.
    std::string text = formatByteSliceAsHexDump(std::span<const uint8_t>(bytes), "    ", "not present");
    EXPECT_EQ(text,
              "00000000  61 61 61 61 61 61 61 61  61 61 61 61 61 61 61 61  |aaaaaaaaaaaaaaaa|\n"
              "    00000010  61 61 61 61                                       |aaaa|");

    std::vector<uint8_t> empty;
    EXPECT_EQ(formatByteSliceAsHexDump(std::span<const uint8_t>(empty), "  ", "not present"), "");
    // An empty span gives "", but no span at all gives the fallback text.
    EXPECT_EQ(formatByteSliceAsHexDump(std::nullopt, "  ", "not present"), "not present");
}

TEST(HexDump, HeaderLineAndDumpAreSeparateWrites) {
    CapturedLog log;
    const uint8_t bytes[] = {1, 2, 3};
    // The header goes out as one LIBSQL-DUMP line and the dump as a second, separate write.
    dumpLogHexDump("sent", bytes);
    debugLogHexDump("token", std::span<const uint8_t>());
    std::vector<std::string> writes = log.writes();
    ASSERT_EQ(writes.size(), 3u);
    EXPECT_NE(writes[0].find("] LIBSQL-DUMP log_test.cpp:"), std::string::npos) << writes[0];
    EXPECT_TRUE(writes[0].ends_with(" sent\n"));
    EXPECT_EQ(writes[1], "00000000  01 02 03                                          |...|\n");
    // An empty byte string has no dump lines, so only its header line is written.
    EXPECT_NE(writes[2].find("] LIBSQL-DEBUG "), std::string::npos);
}

// 1400 µs rounds to 1 ms and 1600 µs to 2 ms; 400 µs rounds to 0 ms.
TEST(Durations, RoundToWholeMilliseconds) {
    using namespace std::chrono;
    struct Case {
        const char* name;
        nanoseconds duration;
        const char* text;
    };
    const Case cases[] = {
        {"zero", nanoseconds(0), "0 ms"},
        {"below half rounds down", microseconds(1400), "1 ms"},
        {"above half rounds up", microseconds(1600), "2 ms"},
        {"seconds", milliseconds(2500), "2500 ms"},
        {"sub-millisecond", microseconds(400), "0 ms"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(formatDuration(c.duration), c.text) << c.name;
    }
    std::string elapsed = formatElapsed(steady_clock::now() - milliseconds(50));
    EXPECT_TRUE(std::regex_match(elapsed, std::regex(R"(\d+ ms)"))) << elapsed;
    // stoi reads the leading digits and stops at the blank before "ms".
    EXPECT_GE(std::stoi(elapsed), 50);
}

TEST(TaskName, ThreadWordAndNumberDifferingPerThread) {
    std::string mine = TaskName();
    EXPECT_TRUE(std::regex_match(mine, std::regex(R"(thread \d+)"))) << mine;
    std::string other;
    // The name is computed on the thread that calls TaskName, so a second thread must get a
    // different number.
    std::thread([&] { other = TaskName(); }).join();
    EXPECT_NE(mine, other);
}

// Each ScopedLogSink puts back the sink that was active when it was built, so "three" goes to the
// outer sink again.
TEST(LogSink, NestedSinksRestoreThePreviousOne) {
    std::vector<std::string> outer;
    std::vector<std::string> inner;
    {
        ScopedLogSink a([&](std::string_view t) { outer.emplace_back(t); });
        writeLogText("one\n");
        {
            ScopedLogSink b([&](std::string_view t) { inner.emplace_back(t); });
            writeLogText("two\n");
        }
        writeLogText("three\n");
    }
    EXPECT_EQ(outer, (std::vector<std::string>{"one\n", "three\n"}));
    EXPECT_EQ(inner, (std::vector<std::string>{"two\n"}));
}

// Four threads write 50 lines each, giving 200 writes; each write must match the whole layout, so
// no line is split or interleaved, and four distinct task names must appear.
TEST(LogSink, LinesFromManyThreadsArriveWhole) {
    CapturedLog log;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([t] {
            for (int i = 0; i < 50; ++i) {
                debugLog("worker {} line {}", t, i);
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    std::vector<std::string> writes = log.writes();
    ASSERT_EQ(writes.size(), 200u);
    std::set<std::string> tasks;
    std::regex layout(R"(^\S+ \[(thread \d+)\] LIBSQL-DEBUG log_test\.cpp:\d+ worker \d line \d+\n$)");
    for (const std::string& line : writes) {
        std::smatch match;
        ASSERT_TRUE(std::regex_match(line, match, layout)) << line;
        tasks.insert(match[1].str());
    }
    EXPECT_EQ(tasks.size(), 4u);
}

}  // namespace
}  // namespace zembrica
