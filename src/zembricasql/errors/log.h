// The driver's log lines. One line per call on standard output, written with one write(2):
//   "2026-12-13.19:20:01.123 [thread 4711] LIBSQL-DEBUG file.cpp:42 text\n"
// (local time, the calling task, the category, the caller's source file base name and line,
// the text). The connection parameter `log` is a bit mask; callers test it first
// (hasTraceLog(mask) and friends), so a line whose bit is clear costs one test and no
// formatting. logMsg and the writers below never test the mask themselves.
//
// Tests capture the lines by installing a sink (ScopedLogSink); without one, lines go to fd 1.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <fmt/format.h>

#include "zembricasql/errors/gofmt.h"

namespace zembrica {

inline constexpr uint64_t kLogTrace = 1;   // "> enter NAME" / "< leave NAME" lines
inline constexpr uint64_t kLogDebug = 2;   // detail lines and hex dumps of security tokens
inline constexpr uint64_t kLogDump = 4;    // hex dumps of every message sent and received
inline constexpr uint64_t kLogTiming = 8;  // elapsed times

constexpr bool hasTraceLog(uint64_t mask) { return (mask & kLogTrace) != 0; }
constexpr bool hasDebugLog(uint64_t mask) { return (mask & kLogDebug) != 0; }
constexpr bool hasDumpLog(uint64_t mask) { return (mask & kLogDump) != 0; }
constexpr bool hasTimingLog(uint64_t mask) { return (mask & kLogTiming) != 0; }

// Where a log call was written. The defaults of here() are filled in at the call site by the
// compiler (both compilers we build with have these builtins; clang 14's library lacks
// std::source_location).
struct CallerLocation {
    const char* file = "";
    unsigned line = 0;

    static constexpr CallerLocation here(const char* file = __builtin_FILE(), unsigned line = __builtin_LINE()) {
        return CallerLocation{file, line};
    }
};

// A compile-time checked format text that also records where the log call stands.
template <class... Args>
struct LogFormat {
    fmt::format_string<Args...> format;
    CallerLocation where;

    template <class S>
    consteval LogFormat(const S& text, const char* file = __builtin_FILE(), unsigned line = __builtin_LINE())
        : format(text), where{file, line} {}
};

// Writes one line "TIME [TASK] LIBSQL-CATEGORY FILE:LINE TEXT\n".
void logMsg(std::string_view category, std::string_view text, CallerLocation where = CallerLocation::here());

// The same line with another source word in place of "LIBSQL" (the exported interface writes
// its lines as "LIBSIDE").
void logMsgFrom(std::string_view source, std::string_view category, std::string_view text,
                CallerLocation where = CallerLocation::here());

// Writes text exactly as given (no prefix, no newline added) with one write. Used for the
// few bare lines (deferred large objects) and for hex dumps that follow their header line.
void writeLogText(std::string_view text);

template <class... Args>
void traceLog(LogFormat<std::type_identity_t<Args>...> format, Args&&... args) {
    logMsg("TRACE", fmt::format(format.format, std::forward<Args>(args)...), format.where);
}

template <class... Args>
void debugLog(LogFormat<std::type_identity_t<Args>...> format, Args&&... args) {
    logMsg("DEBUG", fmt::format(format.format, std::forward<Args>(args)...), format.where);
}

template <class... Args>
void timingLog(LogFormat<std::type_identity_t<Args>...> format, Args&&... args) {
    logMsg("TIMING", fmt::format(format.format, std::forward<Args>(args)...), format.where);
}

// A DEBUG (or DUMP) line with the text, then the hex dump of the bytes as a separate write.
void debugLogHexDump(std::string_view text, std::span<const uint8_t> bytes,
                     CallerLocation where = CallerLocation::here());
void dumpLogHexDump(std::string_view text, std::span<const uint8_t> bytes,
                    CallerLocation where = CallerLocation::here());

// Writes "> enter TEXT" when constructed and "< leave TEXT" when destroyed (so also on every
// early return), both only when the mask has the TRACE bit. TEXT is the operation's name and
// any details, formatted once on entry.
class TraceScope {
public:
    template <class... Args>
    TraceScope(uint64_t mask, LogFormat<std::type_identity_t<Args>...> format, Args&&... args)
        : m_enabled(hasTraceLog(mask)), m_where(format.where) {
        if (m_enabled) {
            m_text = fmt::format(format.format, std::forward<Args>(args)...);
            logMsg("TRACE", "> enter " + m_text, m_where);
        }
    }

    ~TraceScope() {
        if (m_enabled) {
            logMsg("TRACE", "< leave " + m_text, m_where);
        }
    }

    TraceScope(const TraceScope&) = delete;
    TraceScope& operator=(const TraceScope&) = delete;

private:
    bool m_enabled;
    CallerLocation m_where;
    std::string m_text;
};

// The identity of the calling task for the log line's second field. Our tasks are OS
// threads, so this is the word "thread", a blank and the kernel's thread id.
const std::string& TaskName();

// The 16-bytes-per-line hex-and-characters dump ("00000000  41 42 ...  |AB..|\n" per line).
// An empty byte string gives an empty text.
std::string hexDump(std::span<const uint8_t> bytes);

// The hex dump with surrounding white space trimmed and linePrefix inserted after every
// newline; textForNone when there are no bytes at all (an empty byte string is not none).
std::string formatByteSliceAsHexDump(std::optional<std::span<const uint8_t>> bytes, std::string_view linePrefix,
                                     std::string_view textForNone);

// "%.f ms": the duration in whole milliseconds (rounded) and " ms".
std::string formatDuration(std::chrono::nanoseconds duration);

// formatDuration of the time since start.
std::string formatElapsed(std::chrono::steady_clock::time_point start);

// Receives every line (with its newline) instead of standard output, one line at a time.
// Tests only.
using LogSink = std::function<void(std::string_view line)>;

// Installs a sink for its lifetime and restores the previous one when destroyed.
class ScopedLogSink {
public:
    explicit ScopedLogSink(LogSink sink);
    ~ScopedLogSink();
    ScopedLogSink(const ScopedLogSink&) = delete;
    ScopedLogSink& operator=(const ScopedLogSink&) = delete;

private:
    std::shared_ptr<const LogSink> m_previous;
};

}  // namespace zembrica
