// Small fmt adapters for the places where the driver's texts show a value the way its
// original log and error layouts always did and fmt's own "{}" would differ:
//   goSlice(range)  "[a b c]"  (elements separated by one blank, no commas)
//   goBytes(span)   "[1 2 255]" (bytes as decimal numbers)
//   goPtr(p)        "0x..." for a pointer, "0x0" for null
// An Error prints as its text or "<nil>" (formatter in errors.h).
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include <fmt/format.h>

namespace zembrica {

template <class Range>
struct GoSlice {
    const Range& range;
};

template <class Range>
GoSlice<Range> goSlice(const Range& range) {
    return GoSlice<Range>{range};
}

struct GoBytes {
    std::span<const uint8_t> bytes;
};

inline GoBytes goBytes(std::span<const uint8_t> bytes) { return GoBytes{bytes}; }

inline const void* goPtr(const void* p) { return p; }

}  // namespace zembrica

template <class Range>
struct fmt::formatter<zembrica::GoSlice<Range>> {
    constexpr auto parse(format_parse_context& ctx) { return ctx.begin(); }

    template <class FormatContext>
    auto format(const zembrica::GoSlice<Range>& slice, FormatContext& ctx) const {
        auto out = ctx.out();
        *out++ = '[';
        bool first = true;
        for (const auto& element : slice.range) {
            if (!first) {
                *out++ = ' ';
            }
            first = false;
            out = fmt::format_to(out, "{}", element);
        }
        *out++ = ']';
        return out;
    }
};

template <>
struct fmt::formatter<zembrica::GoBytes> {
    constexpr auto parse(format_parse_context& ctx) { return ctx.begin(); }

    template <class FormatContext>
    auto format(const zembrica::GoBytes& value, FormatContext& ctx) const {
        auto out = ctx.out();
        *out++ = '[';
        for (size_t i = 0; i < value.bytes.size(); ++i) {
            if (i > 0) {
                *out++ = ' ';
            }
            out = fmt::format_to(out, "{}", static_cast<unsigned>(value.bytes[i]));
        }
        *out++ = ']';
        return out;
    }
};
