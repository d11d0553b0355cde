// Errors of the driver: an error is an immutable text and nothing else (the Error and Result
// types of platform/error.h). Numbers live inside the text and are read back by
// zembricaConnection::getErrorCode. Nothing here throws.
//
// The error texts reach the host unchanged, so their layout is fixed: the message, one line
// "\n at FUNCTION FILE:LINE" per caller frame (at most 64), then "\nCaused by " and the
// cause's whole text when there is a cause.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "platform/error.h"
#include "zembricasql/errors/gofmt.h"

namespace zembrica {

// The driver-wide version text shown in every driver error text. Starts as "17.10.14"; the
// exported interface replaces it with the host's version text. Readers and the writer may run
// on different threads at once.
class VersionText {
public:
    explicit VersionText(std::string initial) : m_text(std::make_shared<const std::string>(std::move(initial))) {}

    std::shared_ptr<const std::string> get() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_text;
    }

    void set(std::string text) {
        auto fresh = std::make_shared<const std::string>(std::move(text));
        std::lock_guard<std::mutex> lock(m_mutex);
        m_text.swap(fresh);
    }

private:
    mutable std::mutex m_mutex;
    std::shared_ptr<const std::string> m_text;
};

extern VersionText G_sVersionNumber;

// The stack lines of the calling frame and its callers: "\n at FUNCTION FILE:LINE" for each
// logical frame (inlined calls expanded), at most 64. skipFrames leaves out that many frames
// nearest the caller. Implemented in stacktrace.cpp.
std::string captureStackLines(int skipFrames = 0);

// The message, the stack lines of the caller, and "\nCaused by " with the cause text when it
// is not empty. Not inlined, so the first stack line is the function that called it.
std::string formatStackTraceMessage(std::string_view causeText, std::string message);

template <class... Args>
std::string formatStackTrace(std::string_view causeText, fmt::format_string<Args...> format, Args&&... args) {
    return formatStackTraceMessage(causeText, fmt::format(format, std::forward<Args>(args)...));
}

// An error whose text is the message with the stack lines and the cause (none gives no
// "Caused by" line). Used directly where no source tag belongs, e.g. by the parameter parser.
Error formatErrorMessage(const Error& cause, std::string message);

template <class... Args>
Error formatError(const Error& cause, fmt::format_string<Args...> format, Args&&... args) {
    return formatErrorMessage(cause, fmt::format(format, std::forward<Args>(args)...));
}

// A warning text with stack lines (driver warnings of the request code and the bulk managers;
// the format carries the warning tag, see driverWarningTag()).
template <class... Args>
std::string formatWarning(std::string_view causeText, fmt::format_string<Args...> format, Args&&... args) {
    return formatStackTraceMessage(causeText, fmt::format(format, std::forward<Args>(args)...));
}

// "[Version V] [Session S] [Zembrica SQL Driver] [Warning N] ": the tag that starts a driver
// warning's text.
std::string driverWarningTag(uint32_t sessionNumber, int warningNumber);

// A failure followed by a second failure met while cleaning up after it: both present gives
// "FIRST\nFollowed by SECOND"; otherwise the one present (unchanged), or none.
Error chainError(const Error& first, const Error& second);

// One error listing all: "Error 1 of N: TEXT", then "\nError 2 of N: TEXT", ... No tag, no
// stack lines. An empty list gives an error whose text is empty.
Error enumerateErrors(const std::vector<Error>& errors);

}  // namespace zembrica

// The version text prints as its current value: fmt::format("{}", G_sVersionNumber).
template <>
struct fmt::formatter<zembrica::VersionText> : fmt::formatter<std::string_view> {
    template <class FormatContext>
    auto format(const zembrica::VersionText& version, FormatContext& ctx) const {
        return fmt::formatter<std::string_view>::format(*version.get(), ctx);
    }
};
