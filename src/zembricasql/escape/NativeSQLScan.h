// The fast part of the escape translator's scan: a stretch of text outside escape blocks, where
// every change the translator makes keeps the length (a line break outside strings, identifiers,
// block comments and the pass-through region becomes CR). The stretch is scanned in windows of a
// few KiB, 64 bytes at a time as bit masks: string and identifier regions are marked across a
// whole chunk from the running parity of its quotes, comments and the pass-through region are
// skipped from opener to closer, and the window then goes to the output with its CRs in place.
// The scan ends at the first brace in plain text, which the caller's escape-block handling takes
// over, or at the end of the text.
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

// The stop bytes of one 64-byte chunk; bit i stands for byte i.
struct StopMasks {
    // Bit i set when bytes 0 to i hold an odd number of "'" (of '"'): the prefix XOR of the
    // quote bytes, from which the quotes and, given the state before the chunk, the string
    // (identifier) regions follow.
    uint64_t quoteParity;
    uint64_t doubleQuoteParity;
    // CR and LF.
    uint64_t lineBreaks;
    // "-", "/", "*", "@", "{" and "}": the bytes that may open or close a comment, the
    // pass-through region or an escape block.
    uint64_t others;
};

// Fills masks[k] for the chunk of bytes 64k to 64k + 63 at data; data holds 64 * chunks bytes.
enum class StopMaskMethod { Portable, Avx2, Avx512 };
void findStops(const uint8_t* data, size_t chunks, StopMasks* masks);
// The same with one way of finding: false when the processor lacks its instructions.
bool findStopsUsing(StopMaskMethod method, const uint8_t* data, size_t chunks, StopMasks* masks);

}  // namespace zembrica
