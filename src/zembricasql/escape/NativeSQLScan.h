// The fast part of the escape translator's scan: a stretch of text outside escape blocks, where
// every change the translator makes keeps the length (a line break outside strings, identifiers,
// block comments and the pass-through region becomes CR). The stretch is appended to the output
// in windows of a few KiB and the stops of each window are found 64 bytes at a time as bit masks,
// so runs of ordinary bytes cost no step of their own. The scan ends at the first brace in plain
// text, which the caller's escape-block handling takes over, or at the end of the text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace zembrica {

// Scanner states of the translator.
enum ScanState : int { kPlain = 0, kLineComment = 1, kBlockComment = 2, kString = 3, kIdentifier = 4, kPassThru = 5 };

inline constexpr std::string_view kBeginPassThru = "@BEGIN_PASS_THRU";
inline constexpr std::string_view kEndPassThru = "@END_PASS_THRU";

// Appends text[pos, end) to the output, rewritten, where end is the position of the first "{"
// or "}" met in the plain state (then state is kPlain), else the text's size. Returns end;
// state is the state at end.
size_t scanStretch(std::string_view text, size_t pos, int& state, std::string& output);

// The bytes any state may stop at: line breaks, quotes, "-", "/", "*", "@" and braces. Bit i of
// masks[k] is set when byte 64k+i at data is one of them; data holds 64 * chunks bytes.
enum class StopMaskMethod { Portable, Avx2, Avx512 };
void findStops(const uint8_t* data, size_t chunks, uint64_t* masks);
// The same with one way of finding: false when the processor lacks its instructions.
bool findStopsUsing(StopMaskMethod method, const uint8_t* data, size_t chunks, uint64_t* masks);

}  // namespace zembrica
