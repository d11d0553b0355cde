/*
 * Formats and writes the adapter's log lines. writeLine builds the prefix from the local time with
 * milliseconds, the category and the caller's file base name and line, then appends the text and a
 * newline and hands the whole line to the driver's writer in one call. oidDottedText turns DER OID
 * contents into dotted text, which debugOid uses; debugOid tests the DEBUG bit before any
 * formatting.
 */
#include "zembsso/zembsso_log.h"

#include <sys/time.h>

#include <cstring>
#include <ctime>

namespace zembsso {

namespace {

// Returns the text after the last slash, or the whole path when there is none.
std::string_view baseName(const char* path) {
    const char* slash = std::strrchr(path, '/');
    return slash != nullptr ? slash + 1 : path;
}

}  // namespace

void writeLine(std::string_view category, std::string_view text, zembrica::CallerLocation where) {
    timeval now{};
    ::gettimeofday(&now, nullptr);
    std::tm local{};
    const time_t seconds = now.tv_sec;
    ::localtime_r(&seconds, &local);
    char stamp[32];
    // The stamp has a fixed 19 characters, well within 32. strftime returns 0 if it does not fit,
    // which would give an empty stamp.
    const size_t stampLength = std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
    // The thread number of these lines is always 0.
    std::string line = fmt::format("{}.{:03d} [tid {}] ZEMBSSO-{} {}:{} ", std::string_view(stamp, stampLength),
                                   static_cast<int>(now.tv_usec / 1000), 0L, category, baseName(where.file),
                                   where.line);
    line.append(text);
    line.push_back('\n');
    zembrica::writeLogText(line);
}

std::string oidDottedText(std::span<const uint8_t> contents) {
    if (contents.empty()) return {};
    // For example, the first byte 0x2b (43) gives "1.3". A later pair 0x86 0x48 gives (6 << 7) |
    // 0x48 = 840.
    std::string text = fmt::format("{}.{}", contents[0] / 40, contents[0] % 40);
    uint64_t arc = 0;
    for (size_t i = 1; i < contents.size(); ++i) {
        arc = (arc << 7) | (contents[i] & 0x7f);
        // An arc ends at the first byte whose high bit is clear. Trailing bytes that all have the
        // high bit set leave an unfinished arc, and it is never printed.
        if ((contents[i] & 0x80) == 0) {
            fmt::format_to(std::back_inserter(text), ".{}", arc);
            arc = 0;
        }
    }
    return text;
}

void debugOid(uint32_t mask, std::string_view title, const zbgss_OID_desc* oid, zembrica::CallerLocation where) {
    if (!debugOn(mask)) return;
    std::span<const uint8_t> contents;
    if (oid != nullptr && oid->elements != nullptr) {
        // A null OID or a null elements pointer leaves the span empty, which logs length 0 and an
        // empty dotted text.
        contents = {static_cast<const uint8_t*>(oid->elements), oid->length};
    }
    writeLine("DEBUG",
              fmt::format("{} length = {} (0x{:02x}) raw hex bytes = {:02x} oid = {}", title, contents.size(),
                          contents.size(), fmt::join(contents, " "), oidDottedText(contents)),
              where);
}

}  // namespace zembsso
