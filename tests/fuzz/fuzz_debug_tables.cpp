// Feeds arbitrary bytes to the symbolizer's readers of a module's debug tables: a line program
// looked up for an address, a file of its file table, and the unit index scanned for an
// address. Input: one byte choosing the reader, 8 bytes of address (or file index), 2 bytes
// of length and that many bytes of .debug_line_str, then the section itself.
#include <cstddef>
#include <cstdint>
#include <span>

#include "platform/byte_reader.h"
#include "zembricasql/errors/stacktrace_dwarf.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    zembrica::ByteReader in(std::span<const uint8_t>(data, size));
    const uint8_t reader = in.readU8();
    const uint64_t address = in.readU64LE();
    const std::span<const uint8_t> lineStr = in.readBytes(in.readU16LE());
    if (!in.ok()) {
        return 0;
    }
    const std::span<const uint8_t> section = in.rest();
    const zembrica::DwarfSections sections{section, lineStr, lineStr};
    switch (reader % 3) {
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
