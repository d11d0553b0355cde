// Small text helpers shared by the CSV reader and writer.
#pragma once

#include <string>
#include <string_view>
#include <utility>

namespace zembrica {

// The first UTF-8 character of the text as its bytes and its code point. A byte that does not
// start a well-formed character is taken alone, as its own value; an empty text gives nothing.
inline std::pair<std::string, char32_t> firstCharacter(std::string_view text) {
    if (text.empty()) return {std::string(), 0};
    const auto lead = static_cast<unsigned char>(text[0]);
    size_t length = 1;
    char32_t codePoint = lead;
    if (lead >= 0xF0 && lead < 0xF8) {
        length = 4;
        codePoint = lead & 0x07u;
    } else if (lead >= 0xE0 && lead < 0xF0) {
        length = 3;
        codePoint = lead & 0x0Fu;
    } else if (lead >= 0xC0 && lead < 0xE0) {
        length = 2;
        codePoint = lead & 0x1Fu;
    }
    if (length > text.size()) return {std::string(text.substr(0, 1)), lead};
    for (size_t i = 1; i < length; ++i) {
        const auto next = static_cast<unsigned char>(text[i]);
        if ((next & 0xC0u) != 0x80u) return {std::string(text.substr(0, 1)), lead};
        codePoint = (codePoint << 6) | (next & 0x3Fu);
    }
    return {std::string(text.substr(0, length)), codePoint};
}

}  // namespace zembrica
