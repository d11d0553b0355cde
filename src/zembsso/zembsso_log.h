// The adapter's own log lines on standard output, one write per line:
//   "2026-12-13 19:20:01.123 [tid 0] ZEMBSSO-DEBUG file.cpp:42 text\n"
// Bit 0 of the log mask gives the TRACE lines, bit 1 the DEBUG lines; a call whose bit is
// clear costs one test and no formatting. Lines go through the driver's log writer, so a
// test's log sink sees them too.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <fmt/format.h>

#include "zbgss/zbgss_types.h"
#include "zembsso/zembsso.h"
#include "zembricasql/errors/log.h"

namespace zembsso {

inline constexpr uint32_t ZEMBSSO_LOG_TRACE = 1;
inline constexpr uint32_t ZEMBSSO_LOG_DEBUG = 2;

constexpr bool traceOn(uint32_t mask) { return (mask & ZEMBSSO_LOG_TRACE) != 0; }
constexpr bool debugOn(uint32_t mask) { return (mask & ZEMBSSO_LOG_DEBUG) != 0; }

// Writes one line with the adapter's prefix.
void writeLine(std::string_view category, std::string_view text, zembrica::CallerLocation where);

template <class... Args>
void trace(uint32_t mask, zembrica::LogFormat<std::type_identity_t<Args>...> format, Args&&... args) {
    if (traceOn(mask)) writeLine("TRACE", fmt::format(format.format, std::forward<Args>(args)...), format.where);
}

template <class... Args>
void debug(uint32_t mask, zembrica::LogFormat<std::type_identity_t<Args>...> format, Args&&... args) {
    if (debugOn(mask)) writeLine("DEBUG", fmt::format(format.format, std::forward<Args>(args)...), format.where);
}

// The 8 characters of a blank-padded name field.
inline std::string_view mechNameText(const char* name) { return {name, ZEMBSSO_MECH_NAME_LENGTH}; }

// The dotted form of DER OID contents: the first byte split into first/40 and first%40,
// later arcs base 128. Bytes that end inside an arc are left out.
std::string oidDottedText(std::span<const uint8_t> contents);

// DEBUG "TITLE length = N (0xNN) raw hex bytes = 2b 06 ... oid = 1.3.6..." for an OID.
void debugOid(uint32_t mask, std::string_view title, const zbgss_OID_desc* oid,
              zembrica::CallerLocation where = zembrica::CallerLocation::here());

// What the log shows in place of a password or the logon data.
inline constexpr std::string_view kMaskedSecret = "********";

}  // namespace zembsso
