// The two tables of a module's debug information that the symbolizer reads itself, because
// the debug-information library only decodes them whole: the address index of the compile
// units (.debug_aranges) and a unit's line program (.debug_line), which is run only until the
// row that holds one address is found. Both read byte views of the sections, never past their
// ends; malformed input gives "not found" (or leaves out the malformed part), never a failure.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace zembrica {

// Views of a module's debug sections; a missing section is an empty view.
struct DwarfSections {
    std::span<const uint8_t> line;     // .debug_line
    std::span<const uint8_t> lineStr;  // .debug_line_str (names in version 5 line tables)
    std::span<const uint8_t> str;      // .debug_str
};

// Addresses [low, high) of the compile unit whose header is at unitOffset in .debug_info.
struct UnitAddressRange {
    uint64_t low;
    uint64_t high;
    uint64_t unitOffset;
};

// Every non-empty range of a .debug_aranges section, sorted by low address. A set that cannot
// be read ends the walk; the sets before it are kept.
std::vector<UnitAddressRange> readUnitAddressRanges(std::span<const uint8_t> aranges);

// The compile unit that holds an address among ranges sorted by low address (ranges may nest).
std::optional<uint64_t> findUnitOffset(const std::vector<UnitAddressRange>& ranges, uint64_t address);

struct SourceLine {
    std::string file;  // base name, or "?" when the program names no file for the row
    int line = 0;      // 0: code the compiler attributes to no line
};

// The row of the line program at `offset` in .debug_line that holds `address`: the last row at
// or below the address in the sequence that covers it. Nothing when no sequence covers it.
std::optional<SourceLine> findSourceLine(const DwarfSections& sections, uint64_t offset, uint64_t address);

// The base name of file `index` in the file table of the line program at `offset` ("?" when
// there is no such file).
std::string sourceFileName(const DwarfSections& sections, uint64_t offset, uint64_t index);

}  // namespace zembrica
