// Where the fields of CSV records end, found 64 bytes at a time without a branch per byte or
// per quote: for each 64 bytes, bit masks of the quotes, separators, line feeds and carriage
// returns; the quoted stretches follow from the quotes by a running exclusive or (a doubled
// quote closes and reopens its field, so nothing between its two quotes is outside), and the
// separators and line feeds outside them are the field ends, written out in order.
//
// The scan checks only that the quotes sit where well-formed records put them: an opening
// quote starts a field or follows a closing quote (a doubled quote), and a closing quote is
// followed by a separator, a line feed, a quote, or a carriage return and a line feed. At the
// first quote that breaks this the scan stops, so a stray quote never makes the rest of the
// text look quoted; the reader then takes the careful way for the record holding it.
// Everything else about a record (its line ends, field count and limits) is the reader's.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zembrica {

// The scan's state between one call and the next: the bytes are scanned in order, and each
// call goes on where the last one stopped.
struct csvFieldEndScan {
    uint64_t inside = 0;       // all ones when the byte before is inside quotes
    uint64_t endBefore = 1;    // 1 when the byte before ends a field (or the scan starts a record)
    uint64_t closeBefore = 0;  // 1 when the byte before is a closing quote
    uint64_t closeCrBefore = 0;  // 1 when the two bytes before are a closing quote and a CR
    uint64_t doubledCarry = 0;   // 1 when a doubled quote came after the last end
    uint64_t lineFeeds = 0;      // line feeds in the pieces scanned, inside quotes or not

    // For a scan that starts at the first byte of a record.
    void restart() { *this = csvFieldEndScan(); }
};

// An end's offset from the start of the scanned bytes, with this bit set when its field holds
// a doubled quote (the reader then undoes it).
inline constexpr uint32_t kFieldEndDoubledQuote = uint32_t{1} << 31;
// Room the output needs beyond one entry per scanned byte.
inline constexpr size_t kFieldEndSlack = 16;

// Scans the chunks 64-byte pieces at p. Writes the field ends
// (separators and line feeds outside quotes), as offsets from p, to ends, which has room for
// 64 * chunks + kFieldEndSlack entries; returns their count. trouble is set to the offset of
// the first misplaced quote (no end at or after it is written, and the scan ends with its
// piece), else to SIZE_MAX. A quote at the end of a piece is checked with the next piece's
// bytes: trouble may lie up to two bytes after the quote.
size_t csvFindFieldEnds(const uint8_t* p, size_t chunks, uint8_t separator, uint8_t quote, csvFieldEndScan& scan,
                        uint32_t* ends, size_t& trouble);

// The same through one named way, for the tests of each way: false when the processor lacks
// its instructions.
enum class csvFieldEndMethod { Portable, Vector, Wide };
bool csvFindFieldEndsUsing(csvFieldEndMethod method, const uint8_t* p, size_t chunks, uint8_t separator,
                           uint8_t quote, csvFieldEndScan& scan, uint32_t* ends, size_t& trouble, size_t& count);

}  // namespace zembrica
