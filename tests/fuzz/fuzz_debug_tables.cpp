// Feeds arbitrary bytes to the symbolizer's readers of a module's debug tables. Input: one byte
// choosing the reader, 8 bytes of address (or file index), then
//   readers 0-2: 2 bytes of length and that many bytes of .debug_line_str, then the section
//     itself: a line program looked up for an address, a file of its file table, or the unit
//     index scanned for an address;
//   reader 3: the entries of units: 4 lengths of 2 bytes, then .debug_abbrev, .debug_str,
//     .debug_rnglists (also read as .debug_ranges) and .debug_addr of those lengths, the rest
//     .debug_info; every unit is walked for the address (and for a second address 64 bytes up),
//     the names of each scope found are read, and the units' ranges are indexed;
//   reader 4: a whole module file, named for the address and the next one.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "platform/byte_reader.h"
#include "zembricasql/errors/stacktrace_dies.h"
#include "zembricasql/errors/stacktrace_dwarf.h"
#include "zembricasql/errors/stacktrace_module.h"

namespace {

std::string sameName(std::string_view name) {
    return std::string(name);
}

void walkUnits(zembrica::ByteReader& in, uint64_t address) {
    const uint16_t abbrevSize = in.readU16LE();
    const uint16_t strSize = in.readU16LE();
    const uint16_t rangesSize = in.readU16LE();
    const uint16_t addrSize = in.readU16LE();
    zembrica::DwarfSections sections;
    sections.abbrev = in.readBytes(abbrevSize);
    sections.str = in.readBytes(strSize);
    sections.rnglists = in.readBytes(rangesSize);
    sections.ranges = sections.rnglists;
    sections.addr = in.readBytes(addrSize);
    sections.strOffsets = sections.addr;
    sections.lineStr = sections.str;
    if (!in.ok()) {
        return;
    }
    sections.info = in.rest();
    zembrica::DebugInfo info(sections);
    const uint64_t addresses[] = {address, address + 64};
    for (uint64_t offset = 0; offset < sections.info.size();) {
        const zembrica::DebugUnit* unit = info.unit(offset);
        if (unit == nullptr) {
            break;
        }
        std::vector<std::vector<zembrica::DebugScope>> chains(2);
        unit->enclosingScopes(addresses, chains);
        for (const auto& chain : chains) {
            for (const zembrica::DebugScope& scope : chain) {
                info.names(*unit, scope.offset);
            }
        }
        offset = unit->end();
        info.trim();
    }
    zembrica::UnitAddressIndex index;
    info.addUnitRanges(index);
    index.find(address);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    zembrica::ByteReader in(std::span<const uint8_t>(data, size));
    const uint8_t reader = in.readU8();
    const uint64_t address = in.readU64LE();
    if (!in.ok()) {
        return 0;
    }
    switch (reader % 5) {
        case 3:
            walkUnits(in, address);
            return 0;
        case 4: {
            zembrica::ModuleDebug module(in.rest(), sameName);
            const uint64_t addresses[] = {address, address + 1};
            std::vector<std::vector<zembrica::StackFrame>> frames(2);
            module.frames(addresses, frames);
            std::string names[2];
            module.symbolNames(addresses, names);
            return 0;
        }
        default:
            break;
    }
    const std::span<const uint8_t> lineStr = in.readBytes(in.readU16LE());
    if (!in.ok()) {
        return 0;
    }
    const std::span<const uint8_t> section = in.rest();
    zembrica::DwarfSections sections;
    sections.line = section;
    sections.lineStr = lineStr;
    sections.str = lineStr;
    switch (reader % 5) {
        case 0:
            zembrica::findSourceLine(sections, 0, address);
            break;
        case 1:
            zembrica::sourceFileName(sections, 0, address);
            break;
        default:
            zembrica::findUnitInAranges(section, address);
            break;
    }
    return 0;
}
