// Two tables of a module's debug information that the symbolizer reads: the address index of
// the compile units (.debug_aranges) and a unit's line program (.debug_line), which is run only
// until the row that holds one address is found; and the encodings that every debug table uses.
// All read byte views of the sections, never past their ends; malformed input gives "not
// found" (or leaves out the malformed part), never a failure.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/byte_reader.h"

namespace zembrica {

// Views of a module's debug sections; a missing section is an empty view.
struct DwarfSections {
    std::span<const uint8_t> line{};        // .debug_line
    std::span<const uint8_t> lineStr{};     // .debug_line_str (names in version 5 tables)
    std::span<const uint8_t> str{};         // .debug_str
    std::span<const uint8_t> info{};        // .debug_info: the units and their entries
    std::span<const uint8_t> abbrev{};      // .debug_abbrev: the units' abbreviations
    std::span<const uint8_t> ranges{};      // .debug_ranges: address ranges before version 5
    std::span<const uint8_t> rnglists{};    // .debug_rnglists: address ranges from version 5
    std::span<const uint8_t> addr{};        // .debug_addr: addresses named by index
    std::span<const uint8_t> strOffsets{};  // .debug_str_offsets: names in .debug_str by index
};

// The encodings of the debug tables, read through the bounds-checked reader: a read past the
// end fails the reader (sticky) and yields 0 or an empty view.
namespace dwarf {

uint64_t readUlebSlow(ByteReader& in);
int64_t readSlebSlow(ByteReader& in);

// Most values fit in one byte (codes, names, forms, small numbers): that case is inline.
inline uint64_t readUleb(ByteReader& in) {
    if (in.has(1)) {
        const uint8_t byte = in.rest()[0];
        if (byte < 0x80) {
            in.skip(1);
            return byte;
        }
    }
    return readUlebSlow(in);
}

inline int64_t readSleb(ByteReader& in) {
    if (in.has(1)) {
        const uint8_t byte = in.rest()[0];
        if (byte < 0x80) {
            in.skip(1);
            return (byte & 0x40) != 0 ? static_cast<int64_t>(byte) - 0x80 : byte;
        }
    }
    return readSlebSlow(in);
}
// A little-endian integer of `size` bytes (0 to 8; of a wider field, the low 8 bytes).
uint64_t readUnsigned(ByteReader& in, size_t size);
// The length that starts a unit or a table: 4 bytes, or 0xffffffff and 8 bytes in the 64-bit
// form (dwarf64 tells which).
uint64_t readInitialLength(ByteReader& in, bool& dwarf64);
// A NUL-terminated text read in place (the view leaves the NUL out); fails the reader when
// the input ends before the NUL.
std::string_view readInlineString(ByteReader& in);
// The NUL-terminated text at `offset` of a string section; nothing when it is not there or
// has no NUL before the section ends.
std::optional<std::string_view> stringAt(std::span<const uint8_t> section, uint64_t offset);

}  // namespace dwarf

// The header offsets in .debug_info of the compile units whose code holds each address (of
// ranges that nest, the innermost), looked up in one scan of a .debug_aranges section: a scan
// costs less than the page faults of building an index of a large program's tens of thousands
// of ranges (one per out-of-line template or inline function of each unit), and named
// addresses are cached above. A set that cannot be read ends the scan.
void findUnitsInAranges(std::span<const uint8_t> aranges, std::span<const uint64_t> addresses,
                        std::span<std::optional<uint64_t>> units);
std::optional<uint64_t> findUnitInAranges(std::span<const uint8_t> aranges, uint64_t address);

// Which compile unit's code holds an address, for a module without .debug_aranges: built once
// from the units' own address ranges.
class UnitAddressIndex {
public:
    // Adds the addresses [low, high) of the unit whose header is at unitOffset in .debug_info;
    // units are added one after the other. finish() readies the index for find().
    void add(uint64_t low, uint64_t high, uint64_t unitOffset);
    void finish();

    // The header offset of the unit that holds the address (ranges may nest).
    std::optional<uint64_t> find(uint64_t address) const;

private:
    struct Range {
        uint64_t low;
        uint64_t size;
        uint64_t unit;  // index into m_units
    };
    std::vector<Range> m_ranges;   // sorted by low address once finished
    std::vector<uint64_t> m_units;  // header offsets
};

struct SourceLine {
    std::string file;  // base name, or "?" when the program names no file for the row
    int line = 0;      // 0: code the compiler attributes to no line
};

// The rows of the line program at `offset` in .debug_line that hold each address: the last row
// at or below the address in the sequence that covers it; nothing when no sequence covers it.
// The program runs once, only until every address has its row.
void findSourceLines(const DwarfSections& sections, uint64_t offset, std::span<const uint64_t> addresses,
                     std::span<std::optional<SourceLine>> lines);
std::optional<SourceLine> findSourceLine(const DwarfSections& sections, uint64_t offset, uint64_t address);

// The base name of file `index` in the file table of the line program at `offset` ("?" when
// there is no such file).
std::string sourceFileName(const DwarfSections& sections, uint64_t offset, uint64_t index);

}  // namespace zembrica
