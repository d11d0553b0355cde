// The kinds of host values a request may bind, as the validators tell them apart: no value
// (NULL), the signed integers of 8 to 64 bits, double, text, byte arrays, the framework's
// nullable and raw-bytes kinds, and typed values given by the caller.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/sqldriver.h"
#include "zembricasql/values/ZembricaValue.h"

namespace zembrica {

inline bool isHostNull(const sqldriver::Value& host) { return !host.has_value(); }

// A text (std::string), else nothing.
inline const std::string* hostText(const sqldriver::Value& host) { return sqldriver::any_cast<std::string>(&host); }

// A byte array (std::vector<uint8_t>, or the bytes of a fetched value), else nothing.
inline std::optional<std::span<const uint8_t>> hostByteArray(const sqldriver::Value& host) {
    if (const auto* bytes = sqldriver::any_cast<std::vector<uint8_t>>(&host)) return std::span<const uint8_t>(*bytes);
    if (const auto* bytes = sqldriver::any_cast<ValueBytes>(&host)) return bytes->span();
    return std::nullopt;
}

// A 64-bit signed integer, else nothing.
inline const int64_t* hostInt64(const sqldriver::Value& host) { return sqldriver::any_cast<int64_t>(&host); }

// The host kind's name for texts and log lines.
std::string hostTypeName(const sqldriver::Value& host);

}  // namespace zembrica
