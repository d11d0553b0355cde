// Small helpers shared by the typed-value and date tests: hex texts of bytes, and the parts
// of a driver error text (the message before the stack lines, and the cause).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zembricasql/errors/errors.h"

namespace zembrica::testing {

inline std::vector<uint8_t> fromHex(std::string_view hex) {
    std::vector<uint8_t> bytes;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) {
        bytes.push_back(static_cast<uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
    }
    return bytes;
}

inline std::string toHex(std::span<const uint8_t> bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string hex;
    for (uint8_t b : bytes) {
        hex.push_back(kDigits[b >> 4]);
        hex.push_back(kDigits[b & 0x0F]);
    }
    return hex;
}

// The message of an error text: everything before the first stack line.
inline std::string messageOf(const Error& error) {
    const std::string& text = error.text();
    return text.substr(0, text.find("\n at "));
}

// The cause of an error text: everything after "\nCaused by "; empty without a cause.
inline std::string causeOf(const Error& error) {
    const std::string& text = error.text();
    const size_t at = text.find("\nCaused by ");
    return at == std::string::npos ? std::string() : text.substr(at + 11);
}

}  // namespace zembrica::testing
