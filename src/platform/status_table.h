// Tables that map status numbers to their texts: rows sorted by number, looked up by binary
// search. The texts are static; a number not in the table gets the caller's fallback text.
// Header-only, so every component can keep its table as plain constant data.
#pragma once

#include <algorithm>
#include <cstddef>
#include <iterator>

namespace zembrica {

template <class Code>
struct StatusText {
    Code code;
    const char* text;
};

// For a static_assert next to each table: the lookup needs rows in increasing order.
template <class Code, size_t N>
constexpr bool statusTextsSorted(const StatusText<Code> (&table)[N]) {
    return std::is_sorted(std::begin(table), std::end(table),
                          [](const StatusText<Code>& a, const StatusText<Code>& b) { return a.code < b.code; });
}

template <class Code, size_t N>
const char* findStatusText(const StatusText<Code> (&table)[N], Code code, const char* missing) {
    const auto* end = std::end(table);
    const auto* found = std::lower_bound(std::begin(table), end, code,
                                         [](const StatusText<Code>& row, Code value) { return row.code < value; });
    return (found != end && found->code == code) ? found->text : missing;
}

}  // namespace zembrica
