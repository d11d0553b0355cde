#include "zembricasql/errors/stacktrace_dwarf.h"

#include <dwarf.h>
#include <endian.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "platform/byte_reader.h"

namespace zembrica {
namespace dwarf {

uint64_t readUlebSlow(ByteReader& in) {
    uint64_t value = 0;
    for (int shift = 0; in.ok(); shift += 7) {
        const uint8_t byte = in.readU8();
        if (shift < 64) {
            value |= static_cast<uint64_t>(byte & 0x7f) << shift;
        }
        if ((byte & 0x80) == 0) {
            return value;
        }
        if (shift > 70) {  // longer than any 64-bit value needs
            in.fail();
        }
    }
    return 0;
}

int64_t readSlebSlow(ByteReader& in) {
    uint64_t value = 0;
    int shift = 0;
    uint8_t byte = 0x80;
    while (in.ok() && (byte & 0x80) != 0) {
        byte = in.readU8();
        if (shift < 64) {
            value |= static_cast<uint64_t>(byte & 0x7f) << shift;
        }
        shift += 7;
        if (shift > 77) {
            in.fail();
        }
    }
    if (shift < 64 && (byte & 0x40) != 0) {
        value |= ~uint64_t{0} << shift;
    }
    return static_cast<int64_t>(value);
}

uint64_t readUnsigned(ByteReader& in, size_t size) {
    uint64_t value = 0;
    // Wider fields (malformed) are consumed whole; their low 8 bytes are the value.
    std::span<const uint8_t> bytes = in.readBytes(size);
    for (size_t i = std::min<size_t>(bytes.size(), 8); i > 0; --i) {
        value = (value << 8) | bytes[i - 1];
    }
    return value;
}

uint64_t readInitialLength(ByteReader& in, bool& dwarf64) {
    uint64_t length = in.readU32LE();
    dwarf64 = length == 0xffffffff;
    if (dwarf64) {
        length = in.readU64LE();
    }
    return length;
}

std::string_view readInlineString(ByteReader& in) {
    const std::span<const uint8_t> rest = in.rest();
    const auto* start = reinterpret_cast<const char*>(rest.data());
    const auto* end = rest.empty() ? nullptr : static_cast<const char*>(std::memchr(start, '\0', rest.size()));
    if (end == nullptr) {
        in.fail();
        return {};
    }
    const size_t length = static_cast<size_t>(end - start);
    in.skip(length + 1);
    return {start, length};
}

std::optional<std::string_view> stringAt(std::span<const uint8_t> section, uint64_t offset) {
    if (offset >= section.size()) {
        return std::nullopt;
    }
    const auto* start = reinterpret_cast<const char*>(section.data() + offset);
    const size_t room = section.size() - offset;
    const auto* end = static_cast<const char*>(std::memchr(start, '\0', room));
    if (end == nullptr) {
        return std::nullopt;
    }
    return std::string_view(start, static_cast<size_t>(end - start));
}

}  // namespace dwarf

namespace {

using dwarf::readInitialLength;
using dwarf::readInlineString;
using dwarf::readSleb;
using dwarf::readUleb;
using dwarf::readUnsigned;

// A little-endian integer of 4 or 8 bytes from a view of exactly that many (the hot loop of the
// unit lookup, which has checked the length of its tuples once).
uint64_t loadLE(std::span<const uint8_t> bytes) {
    if (bytes.size() == 8) {
        uint64_t value;
        std::memcpy(&value, bytes.data(), 8);
        return le64toh(value);
    }
    uint32_t value = 0;
    std::memcpy(&value, bytes.data(), std::min<size_t>(bytes.size(), 4));
    return le32toh(value);
}

// The text at `offset` of a string section; empty when it is not there.
std::string_view stringAt(std::span<const uint8_t> section, uint64_t offset) {
    return dwarf::stringAt(section, offset).value_or(std::string_view());
}

// Reads one attribute value of a version 5 directory or file entry. Texts are returned through
// `text` when the form holds one this reader can find; other values are skipped. False for a
// form it does not know the size of.
bool readEntryValue(ByteReader& in, uint64_t form, bool dwarf64, const DwarfSections& sections,
                    std::string_view* text) {
    const size_t offsetSize = dwarf64 ? 8 : 4;
    switch (form) {
        case DW_FORM_string:
            *text = readInlineString(in);
            return true;
        case DW_FORM_line_strp:
            *text = stringAt(sections.lineStr, readUnsigned(in, offsetSize));
            return true;
        case DW_FORM_strp:
            *text = stringAt(sections.str, readUnsigned(in, offsetSize));
            return true;
        case DW_FORM_udata:
        case DW_FORM_strx:  // names through the unit's string offsets are not looked up
            readUleb(in);
            return true;
        case DW_FORM_sdata:
            readSleb(in);
            return true;
        case DW_FORM_data1:
        case DW_FORM_strx1:
            in.skip(1);
            return true;
        case DW_FORM_data2:
        case DW_FORM_strx2:
            in.skip(2);
            return true;
        case DW_FORM_strx3:
            in.skip(3);
            return true;
        case DW_FORM_data4:
        case DW_FORM_strx4:
            in.skip(4);
            return true;
        case DW_FORM_data8:
            in.skip(8);
            return true;
        case DW_FORM_data16:
            in.skip(16);
            return true;
        case DW_FORM_block:
            in.skip(readUleb(in));
            return true;
        case DW_FORM_block1:
            in.skip(in.readU8());
            return true;
        case DW_FORM_block2:
            in.skip(in.readU16LE());
            return true;
        case DW_FORM_block4:
            in.skip(in.readU32LE());
            return true;
        default:
            return false;
    }
}

std::string baseName(std::string_view path) {
    const size_t slash = path.find_last_of('/');
    if (slash != std::string_view::npos) {
        path = path.substr(slash + 1);
    }
    return path.empty() ? std::string("?") : std::string(path);
}

// The header of one unit's line program: what running the program and naming its files need.
struct LineProgram {
    int version = 0;
    bool dwarf64 = false;
    uint8_t minInstructionLength = 1;
    uint8_t maxOpsPerInstruction = 1;
    int8_t lineBase = 0;
    uint8_t lineRange = 0;
    uint8_t opcodeBase = 0;
    std::span<const uint8_t> standardLengths;  // operands of standard opcodes 1 .. opcodeBase-1
    ByteReader files;                          // at the file table (version 5: its entry format)
    ByteReader program;                        // the opcodes, to the end of the unit
};

// Skips the version 5 directory table, or the include directories of earlier versions.
bool skipDirectories(ByteReader& in, const LineProgram& header, const DwarfSections& sections) {
    if (header.version < 5) {
        while (in.ok() && !readInlineString(in).empty()) {
        }
        return in.ok();
    }
    const uint8_t formatCount = in.readU8();
    std::vector<uint64_t> forms;
    for (uint8_t i = 0; i < formatCount && in.ok(); ++i) {
        readUleb(in);  // content type
        forms.push_back(readUleb(in));
    }
    const uint64_t count = readUleb(in);
    if (forms.empty()) {
        return in.ok();  // entries without attributes take no bytes, however many there are
    }
    for (uint64_t i = 0; i < count && in.ok(); ++i) {
        for (uint64_t form : forms) {
            std::string_view ignored;
            if (!readEntryValue(in, form, header.dwarf64, sections, &ignored)) {
                return false;
            }
        }
    }
    return in.ok();
}

bool readLineProgram(const DwarfSections& sections, uint64_t offset, LineProgram& header) {
    if (offset >= sections.line.size()) {
        return false;
    }
    ByteReader section(sections.line.subspan(offset));
    const uint64_t unitLength = readInitialLength(section, header.dwarf64);
    if (!section.ok() || unitLength > section.remaining()) {
        return false;
    }
    ByteReader unit = section.readReader(unitLength);
    header.version = unit.readU16LE();
    if (header.version < 2 || header.version > 5) {
        return false;
    }
    if (header.version >= 5) {
        unit.skip(2);  // address size and segment selector size: addresses carry their own length
    }
    const uint64_t headerLength = header.dwarf64 ? unit.readU64LE() : unit.readU32LE();
    if (!unit.ok() || headerLength > unit.remaining()) {
        return false;
    }
    ByteReader fields = unit.readReader(headerLength);
    header.program = ByteReader(unit.rest());
    header.minInstructionLength = fields.readU8();
    header.maxOpsPerInstruction = header.version >= 4 ? fields.readU8() : 1;
    fields.skip(1);  // default is_stmt: every row counts, statement or not
    header.lineBase = static_cast<int8_t>(fields.readU8());
    header.lineRange = fields.readU8();
    header.opcodeBase = fields.readU8();
    header.standardLengths = fields.readBytes(header.opcodeBase > 0 ? header.opcodeBase - 1u : 0u);
    if (!fields.ok() || header.lineRange == 0 || header.opcodeBase == 0) {
        return false;
    }
    if (header.maxOpsPerInstruction == 0) {
        header.maxOpsPerInstruction = 1;
    }
    if (!skipDirectories(fields, header, sections)) {
        return false;
    }
    header.files = ByteReader(fields.rest());
    return true;
}

std::string fileName(const LineProgram& header, const DwarfSections& sections, uint64_t index) {
    ByteReader in = header.files;
    if (header.version < 5) {
        // Files count from 1; each entry is a name, a directory index, a time and a length.
        for (uint64_t number = 1; in.ok(); ++number) {
            const std::string_view name = readInlineString(in);
            if (name.empty()) {
                break;
            }
            readUleb(in);
            readUleb(in);
            readUleb(in);
            if (number == index && in.ok()) {
                return baseName(name);
            }
        }
        return "?";
    }
    struct Format {
        uint64_t content;
        uint64_t form;
    };
    std::vector<Format> formats;
    const uint8_t formatCount = in.readU8();
    for (uint8_t i = 0; i < formatCount && in.ok(); ++i) {
        const uint64_t content = readUleb(in);
        formats.push_back(Format{content, readUleb(in)});
    }
    if (formats.empty()) {
        return "?";  // entries without attributes name nothing
    }
    // Files count from 0, the unit's primary source file.
    const uint64_t count = readUleb(in);
    for (uint64_t number = 0; number < count && in.ok(); ++number) {
        std::string_view path;
        for (const Format& format : formats) {
            std::string_view text;
            if (!readEntryValue(in, format.form, header.dwarf64, sections, &text)) {
                return "?";
            }
            if (format.content == DW_LNCT_path) {
                path = text;
            }
        }
        if (number == index && in.ok()) {
            return baseName(path);
        }
    }
    return "?";
}

// The registers of the line-number state machine that the lookup needs.
struct Row {
    uint64_t address = 0;
    uint64_t opIndex = 0;
    uint64_t file = 1;
    uint64_t line = 1;  // wraps like the machine's register instead of overflowing
};

}  // namespace

void findUnitsInAranges(std::span<const uint8_t> aranges, std::span<const uint64_t> addresses,
                        std::span<std::optional<uint64_t>> units) {
    std::vector<uint64_t> foundLow(addresses.size(), 0);
    ByteReader section(aranges);
    while (section.remaining() > 0) {
        bool dwarf64 = false;
        const uint64_t length = readInitialLength(section, dwarf64);
        if (!section.ok() || length > section.remaining()) {
            break;
        }
        ByteReader set = section.readReader(length);
        set.readU16LE();  // version
        const uint64_t unitOffset = dwarf64 ? set.readU64LE() : set.readU32LE();
        const uint8_t addressSize = set.readU8();
        const uint8_t segmentSize = set.readU8();
        if (!set.ok() || (addressSize != 4 && addressSize != 8) || segmentSize != 0) {
            continue;  // its length is known: the next set can still be read
        }
        // Tuples start at a multiple of their own size from the start of the set.
        const size_t tupleSize = 2u * addressSize;
        const size_t headerSize = (dwarf64 ? 12 : 4) + set.offset();
        set.skip((tupleSize - headerSize % tupleSize) % tupleSize);
        const std::span<const uint8_t> tuples = set.readBytes(set.remaining() / tupleSize * tupleSize);
        for (size_t at = 0; at < tuples.size(); at += tupleSize) {
            const uint64_t low = loadLE(tuples.subspan(at, addressSize));
            const uint64_t size = loadLE(tuples.subspan(at + addressSize, addressSize));
            if (low == 0 && size == 0) {
                break;
            }
            // Of several ranges that hold the address, the one starting nearest below it: the
            // ranges of code the linker discarded start at 0 and may reach over real code. Of
            // equal ones (an inline function that every unit using it describes), the first:
            // sets are in link order, and the linker keeps the first copy it meets.
            for (size_t i = 0; i < addresses.size(); ++i) {
                if (addresses[i] - low < size && (!units[i] || low > foundLow[i])) {
                    units[i] = unitOffset;
                    foundLow[i] = low;
                }
            }
        }
    }
}

std::optional<uint64_t> findUnitInAranges(std::span<const uint8_t> aranges, uint64_t address) {
    std::optional<uint64_t> unit;
    findUnitsInAranges(aranges, std::span<const uint64_t>(&address, 1), std::span<std::optional<uint64_t>>(&unit, 1));
    return unit;
}

void UnitAddressIndex::add(uint64_t low, uint64_t high, uint64_t unitOffset) {
    if (high <= low) {
        return;
    }
    if (m_units.empty() || m_units.back() != unitOffset) {
        m_units.push_back(unitOffset);
    }
    // One entry per range, however long (a malformed one may span the address space).
    m_ranges.push_back(Range{low, high - low, m_units.size() - 1});
}

void UnitAddressIndex::finish() {
    std::sort(m_ranges.begin(), m_ranges.end(), [](const Range& a, const Range& b) { return a.low < b.low; });
    m_ranges.shrink_to_fit();
    m_units.shrink_to_fit();
}

std::optional<uint64_t> UnitAddressIndex::find(uint64_t address) const {
    auto after = std::upper_bound(m_ranges.begin(), m_ranges.end(), address,
                                  [](uint64_t a, const Range& r) { return a < r.low; });
    // Ranges may nest or overlap (a unit's range around another's): look back over the ranges
    // that start at or before the address.
    for (auto it = after; it != m_ranges.begin();) {
        --it;
        if (address - it->low < it->size) {
            return m_units[it->unit];
        }
    }
    return std::nullopt;
}

void findSourceLines(const DwarfSections& sections, uint64_t offset, std::span<const uint64_t> addresses,
                     std::span<std::optional<SourceLine>> lines) {
    LineProgram header;
    if (!readLineProgram(sections, offset, header)) {
        return;
    }
    ByteReader& in = header.program;
    Row row;
    // For each address, the last row at or below it in this sequence, and the row found.
    std::vector<std::optional<Row>> below(addresses.size());
    std::vector<std::optional<Row>> found(addresses.size());
    size_t left = addresses.size();

    auto advance = [&](uint64_t operations) {
        const uint64_t total = row.opIndex + operations;
        row.address += header.minInstructionLength * (total / header.maxOpsPerInstruction);
        row.opIndex = total % header.maxOpsPerInstruction;
    };
    // A row of the line table. Addresses do not decrease within a sequence, so the first row
    // past the address settles it.
    auto emit = [&] {
        for (size_t i = 0; i < addresses.size(); ++i) {
            if (found[i]) {
                continue;
            }
            if (row.address <= addresses[i]) {
                below[i] = row;
            } else if (below[i]) {
                found[i] = below[i];
                --left;
            }
        }
    };
    auto endSequence = [&] {
        for (size_t i = 0; i < addresses.size(); ++i) {
            if (!found[i] && below[i] && addresses[i] < row.address) {
                found[i] = below[i];
                --left;
            }
            below[i].reset();
        }
        row = Row();
    };

    while (left > 0 && in.remaining() > 0 && in.ok()) {
        const uint8_t opcode = in.readU8();
        if (opcode >= header.opcodeBase) {
            const uint8_t adjusted = static_cast<uint8_t>(opcode - header.opcodeBase);
            advance(adjusted / header.lineRange);
            row.line += static_cast<uint64_t>(header.lineBase + adjusted % header.lineRange);
            emit();
            continue;
        }
        switch (opcode) {
            case 0: {  // extended opcode with its own length
                const uint64_t length = readUleb(in);
                if (length == 0 || length > in.remaining()) {
                    in.fail();
                    break;
                }
                ByteReader body = in.readReader(length);
                const uint8_t extended = body.readU8();
                if (extended == DW_LNE_end_sequence) {
                    endSequence();
                } else if (extended == DW_LNE_set_address) {
                    row.address = readUnsigned(body, std::min<size_t>(body.remaining(), 8));
                    row.opIndex = 0;
                }
                break;  // others (file definitions, discriminators) do not move a row
            }
            case DW_LNS_copy:
                emit();
                break;
            case DW_LNS_advance_pc:
                advance(readUleb(in));
                break;
            case DW_LNS_advance_line:
                row.line += static_cast<uint64_t>(readSleb(in));
                break;
            case DW_LNS_set_file:
                row.file = readUleb(in);
                break;
            case DW_LNS_const_add_pc:
                advance((255u - header.opcodeBase) / header.lineRange);
                break;
            case DW_LNS_fixed_advance_pc:
                row.address += in.readU16LE();
                row.opIndex = 0;
                break;
            default:
                // Column, statement flags, ISA and opcodes of later versions: skip their
                // operands as the header counts them.
                for (uint8_t i = 0; i < header.standardLengths[opcode - 1u]; ++i) {
                    readUleb(in);
                }
                break;
        }
    }
    for (size_t i = 0; i < addresses.size(); ++i) {
        if (found[i]) {
            const int line = found[i]->line > INT_MAX ? 0 : static_cast<int>(found[i]->line);
            lines[i] = SourceLine{fileName(header, sections, found[i]->file), line};
        }
    }
}

std::optional<SourceLine> findSourceLine(const DwarfSections& sections, uint64_t offset, uint64_t address) {
    std::optional<SourceLine> line;
    findSourceLines(sections, offset, std::span<const uint64_t>(&address, 1),
                    std::span<std::optional<SourceLine>>(&line, 1));
    return line;
}

std::string sourceFileName(const DwarfSections& sections, uint64_t offset, uint64_t index) {
    LineProgram header;
    if (!readLineProgram(sections, offset, header)) {
        return "?";
    }
    return fileName(header, sections, index);
}

}  // namespace zembrica
