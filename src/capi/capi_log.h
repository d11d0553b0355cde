// Log lines of the exported interface: the driver's line layout with "LIBSIDE" as source word.
// A line whose bit is clear in the caller's mask costs one test and no formatting.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <type_traits>

#include "zembricasql/errors/log.h"

namespace zembrica::capi {

template <class... Args>
void capiTrace(uint64_t uLog, LogFormat<std::type_identity_t<Args>...> format, Args&&... args) {
    if (hasTraceLog(uLog)) logMsgFrom("LIBSIDE", "TRACE", fmt::format(format.format, std::forward<Args>(args)...), format.where);
}

template <class... Args>
void capiDebug(uint64_t uLog, LogFormat<std::type_identity_t<Args>...> format, Args&&... args) {
    if (hasDebugLog(uLog)) logMsgFrom("LIBSIDE", "DEBUG", fmt::format(format.format, std::forward<Args>(args)...), format.where);
}

template <class... Args>
void capiTiming(uint64_t uLog, LogFormat<std::type_identity_t<Args>...> format, Args&&... args) {
    if (hasTimingLog(uLog)) logMsgFrom("LIBSIDE", "TIMING", fmt::format(format.format, std::forward<Args>(args)...), format.where);
}

// Writes the enter line now and the leave line when the scope ends, on every path. Callers
// pass texts only when hasTraceLog(uLog); the handle form formats nothing unless traced.
class CapiTraceScope {
public:
    CapiTraceScope(uint64_t uLog, std::string enter, std::string leave, CallerLocation where = CallerLocation::here())
        : m_enabled(hasTraceLog(uLog)), m_leave(std::move(leave)), m_where(where) {
        if (m_enabled) logMsgFrom("LIBSIDE", "TRACE", enter, m_where);
    }
    // "> enter FUNCTION NAME=VALUE" and "< leave FUNCTION NAME=VALUE", for a handle or an address.
    template <class Value>
        requires(std::is_same_v<Value, uint64_t> || std::is_same_v<Value, const void*>)
    CapiTraceScope(uint64_t uLog, std::string_view function, std::string_view name, Value value,
                   CallerLocation where = CallerLocation::here())
        : m_enabled(hasTraceLog(uLog)), m_where(where) {
        // Per fetched row: with the bit clear, one test here and one in the destructor.
        if (m_enabled) [[unlikely]] enter(function, name, fmt::format("{}", value));
    }
    ~CapiTraceScope() {
        if (m_enabled) [[unlikely]] leave();
    }
    CapiTraceScope(const CapiTraceScope&) = delete;
    CapiTraceScope& operator=(const CapiTraceScope&) = delete;

private:
    [[gnu::cold, gnu::noinline]] void enter(std::string_view function, std::string_view name, const std::string& value) {
        m_leave = fmt::format("< leave {} {}={}", function, name, value);
        logMsgFrom("LIBSIDE", "TRACE", fmt::format("> enter {} {}={}", function, name, value), m_where);
    }
    [[gnu::cold, gnu::noinline]] void leave() { logMsgFrom("LIBSIDE", "TRACE", m_leave, m_where); }

    bool m_enabled;
    std::string m_leave;
    CallerLocation m_where;
};

}  // namespace zembrica::capi
