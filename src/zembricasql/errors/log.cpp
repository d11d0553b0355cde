#include "zembricasql/errors/log.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <ctime>
#include <iterator>
#include <mutex>

#include "zembricasql/errors/helpers.h"

namespace zembrica {
namespace {

// Lines go to standard output unless a test installed a sink. The flag keeps the usual path
// free of any lock: only while a sink is installed is the mutex taken to reach it.
std::atomic<bool> g_bLogSinkInstalled{false};
std::mutex g_mutexLogSink;
std::shared_ptr<const LogSink> g_logSink;

std::shared_ptr<const LogSink> currentSink() {
    std::lock_guard<std::mutex> lock(g_mutexLogSink);
    return g_logSink;
}

// One write(2) of the whole text; the loop only continues after a signal or when the
// kernel took part of the text (a pipe under pressure).
void writeStdout(std::string_view text) {
    const char* data = text.data();
    size_t left = text.size();
    while (left > 0) {
        ssize_t n = ::write(STDOUT_FILENO, data, left);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return;  // nowhere to report a failed log write
        }
        data += n;
        left -= static_cast<size_t>(n);
    }
}

std::string_view baseName(const char* path) {
    std::string_view text(path == nullptr ? "" : path);
    size_t slash = text.find_last_of('/');
    return slash == std::string_view::npos ? text : text.substr(slash + 1);
}

// formatTime of now. The date and time of day change once a second, so each thread keeps the
// text of its last second and only the milliseconds are formatted per line.
std::string logTimestamp() {
    thread_local std::time_t cachedSecond = -1;
    thread_local std::string cachedText;  // "YYYY-MM-DD.HH:MM:SS"
    auto now = std::chrono::system_clock::now().time_since_epoch();
    auto seconds = std::chrono::floor<std::chrono::seconds>(now);
    auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(now - seconds).count();
    std::time_t second = static_cast<std::time_t>(seconds.count());
    if (second != cachedSecond) {
        std::string full = formatTime(std::chrono::system_clock::time_point(seconds));
        cachedText = full.substr(0, full.size() - 4);
        cachedSecond = second;
    }
    return fmt::format("{}.{:03}", cachedText, millis);
}

char printable(uint8_t byte) { return byte < 32 || byte > 126 ? '.' : static_cast<char>(byte); }

}  // namespace

void writeLogText(std::string_view text) {
    if (g_bLogSinkInstalled.load(std::memory_order_acquire)) {
        if (auto sink = currentSink()) {
            // Lines reach a sink one at a time, whichever threads write them (a logon's
            // callback listener logs from its own thread), so that a sink need not lock.
            static std::mutex sinkCalls;
            std::lock_guard<std::mutex> lock(sinkCalls);
            (*sink)(text);
            return;
        }
    }
    writeStdout(text);
}

void logMsgFrom(std::string_view source, std::string_view category, std::string_view text, CallerLocation where) {
    std::string line;
    line.reserve(64 + text.size());
    fmt::format_to(std::back_inserter(line), "{} [{}] {}-{} {}:{} {}\n", logTimestamp(), TaskName(), source, category,
                   baseName(where.file), where.line, text);
    writeLogText(line);
}

void logMsg(std::string_view category, std::string_view text, CallerLocation where) {
    logMsgFrom("LIBSQL", category, text, where);
}

void debugLogHexDump(std::string_view text, std::span<const uint8_t> bytes, CallerLocation where) {
    logMsg("DEBUG", text, where);
    if (!bytes.empty()) {
        writeLogText(hexDump(bytes));
    }
}

void dumpLogHexDump(std::string_view text, std::span<const uint8_t> bytes, CallerLocation where) {
    logMsg("DUMP", text, where);
    if (!bytes.empty()) {
        writeLogText(hexDump(bytes));
    }
}

const std::string& TaskName() {
    thread_local const std::string name = fmt::format("thread {}", static_cast<long>(::syscall(SYS_gettid)));
    return name;
}

std::string hexDump(std::span<const uint8_t> bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve((bytes.size() + 15) / 16 * 79);
    for (size_t start = 0; start < bytes.size(); start += 16) {
        size_t count = std::min<size_t>(16, bytes.size() - start);
        fmt::format_to(std::back_inserter(out), "{:08x}  ", start);
        for (size_t i = 0; i < 16; ++i) {
            if (i < count) {
                uint8_t b = bytes[start + i];
                out += kDigits[b >> 4];
                out += kDigits[b & 0x0f];
                out += ' ';
            } else {
                out += "   ";
            }
            if (i == 7 || i == 15) {
                out += ' ';
            }
        }
        out += '|';
        for (size_t i = 0; i < count; ++i) {
            out += printable(bytes[start + i]);
        }
        out += "|\n";
    }
    return out;
}

std::string formatByteSliceAsHexDump(std::optional<std::span<const uint8_t>> bytes, std::string_view linePrefix,
                                     std::string_view textForNone) {
    if (!bytes) {
        return std::string(textForNone);
    }
    std::string dump = hexDump(*bytes);
    // Trim surrounding white space; a dump line starts with its offset and ends with "|\n".
    size_t end = dump.find_last_not_of(" \t\r\n");
    dump.resize(end == std::string::npos ? 0 : end + 1);
    std::string out;
    out.reserve(dump.size() + (dump.size() / 79 + 1) * linePrefix.size());
    for (char c : dump) {
        out += c;
        if (c == '\n') {
            out += linePrefix;
        }
    }
    return out;
}

std::string formatDuration(std::chrono::nanoseconds duration) {
    double ms = std::chrono::duration<double, std::milli>(duration).count();
    return fmt::format("{:.0f} ms", ms);
}

std::string formatElapsed(std::chrono::steady_clock::time_point start) {
    return formatDuration(std::chrono::steady_clock::now() - start);
}

ScopedLogSink::ScopedLogSink(LogSink sink) {
    auto fresh = std::make_shared<const LogSink>(std::move(sink));
    std::lock_guard<std::mutex> lock(g_mutexLogSink);
    m_previous = std::exchange(g_logSink, std::move(fresh));
    g_bLogSinkInstalled.store(true, std::memory_order_release);
}

ScopedLogSink::~ScopedLogSink() {
    std::lock_guard<std::mutex> lock(g_mutexLogSink);
    g_logSink = std::move(m_previous);
    g_bLogSinkInstalled.store(g_logSink != nullptr, std::memory_order_release);
}

}  // namespace zembrica
