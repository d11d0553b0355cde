/*
 * Reads the section table of a 64-bit little-endian ELF image into views of its debug sections and
 * symbol table, finds the function symbols that hold given addresses, and builds each address's
 * frames from the debug information. ModuleDebug reads the sections once, at construction.
 * frames() finds each address's compile unit, either through .debug_aranges or through an index
 * built on first use, and groups the addresses by unit so that each unit's line program and
 * entries are read once per call. unitFrames() then turns each address's scope chain into frames,
 * innermost first, using symbol-table names where the debug information has no linkage name.
 */
#include "zembricasql/errors/stacktrace_module.h"

#include <dwarf.h>
#include <elf.h>

#include <cstring>

namespace zembrica {
namespace {

// NOBITS sections have no file bytes, and compressed sections would need inflating, so both give
// an empty view. The bounds check subtracts instead of adding offset and size, so a huge sh_size
// cannot overflow past the test.
std::span<const uint8_t> sectionBytes(std::span<const uint8_t> image, const Elf64_Shdr& header) {
    if (header.sh_type == SHT_NOBITS || (header.sh_flags & SHF_COMPRESSED) != 0 || header.sh_offset > image.size() ||
        image.size() - header.sh_offset < header.sh_size) {
        return {};
    }
    return image.subspan(header.sh_offset, header.sh_size);
}

// Lower is preferred: global 0, weak 1, local and every other binding 2.
int bindingRank(unsigned char info) {
    switch (ELF64_ST_BIND(info)) {
        case STB_GLOBAL:
            return 0;
        case STB_WEAK:
            return 1;
        default:
            return 2;
    }
}

// Only symbols at or below the address are compared, so the higher start is the nearer one. At an
// equal start the stronger binding wins, and a full tie keeps the current symbol, which is the one
// met first in the table.
bool better(const Elf64_Sym& candidate, const Elf64_Sym& current) {
    if (candidate.st_value != current.st_value) {
        return candidate.st_value > current.st_value;
    }
    return bindingRank(candidate.st_info) < bindingRank(current.st_info);
}

// Functions that hold no linkage name in the debug information (C functions, some members
// defined outside their class) and have no symbol are named by their plain name. Instances of
// templates are named with their arguments ("f<int>"), which the texts leave out; such a name
// has no parameter list. Operators whose names end in '>' keep them.
std::string plainFunctionName(const std::optional<std::string_view>& name) {
    // Walks back from the final '>' and counts brackets until the matching '<', then cuts there.
    // For "f<vector<int>>" the depth goes 1, 2, then back to 1 and 0 at the '<' after "f", which
    // leaves "f". A name whose list starts at its first character, or whose brackets never
    // balance, is kept whole.
    if (!name || name->empty()) {
        return "?";
    }
    std::string_view text = *name;
    if (text.ends_with('>') && !text.starts_with("operator")) {
        int depth = 0;
        for (size_t i = text.size(); i > 0; --i) {
            if (text[i - 1] == '>') {
                ++depth;
            } else if (text[i - 1] == '<' && --depth == 0) {
                if (i > 1) {
                    text = text.substr(0, i - 1);
                }
                break;
            }
        }
    }
    return std::string(text);
}

// Lets the constructor initialise m_sections in its initialiser list. A failed read is ignored
// because readModuleSections has already reset every view to empty.
ModuleSections sectionsOf(std::span<const uint8_t> image, const FileCopy* copy) {
    ModuleSections sections;
    readModuleSections(image, sections, copy);
    return sections;
}

}  // namespace

bool readModuleSections(std::span<const uint8_t> image, ModuleSections& sections, const FileCopy* copy) {
    // The reset means that a false return, or a section that is never found, leaves its view
    // empty.
    sections = ModuleSections();
    // Bytes of the header, the section table and the section names, checked against the image.
    auto fetch = [&](uint64_t offset, void* out, uint64_t size) {
        if (offset > image.size() || image.size() - offset < size) {
            return false;
        }
        if (copy != nullptr) {
            return copy->copy(copy->context, offset, out, static_cast<size_t>(size));
        }
        std::memcpy(out, image.data() + offset, static_cast<size_t>(size));
        return true;
    };
    Elf64_Ehdr file;
    // The headers are read directly as Elf64_Shdr records, so any other class, byte order or
    // header entry size is rejected.
    if (!fetch(0, &file, sizeof(file)) || std::memcmp(file.e_ident, ELFMAG, SELFMAG) != 0 ||
        file.e_ident[EI_CLASS] != ELFCLASS64 || file.e_ident[EI_DATA] != ELFDATA2LSB ||
        file.e_shentsize != sizeof(Elf64_Shdr)) {
        return false;
    }
    // With many sections, their count and the index of their names are in section 0.
    Elf64_Shdr first;
    if (!fetch(file.e_shoff, &first, sizeof(first))) {
        return false;
    }
    // A zero e_shnum means the count is stored in section 0's sh_size, and SHN_XINDEX means the
    // names index is stored in its sh_link.
    const uint64_t count = file.e_shnum != 0 ? file.e_shnum : first.sh_size;
    const uint64_t namesIndex = file.e_shstrndx != SHN_XINDEX ? file.e_shstrndx : first.sh_link;
    // fetch at e_shoff has already succeeded, so e_shoff is within the image. Bounding count by
    // the headers that fit after it keeps the vector size and count*sizeof from overflowing.
    if (count > (image.size() - file.e_shoff) / sizeof(Elf64_Shdr) || namesIndex >= count) {
        return false;
    }
    std::vector<Elf64_Shdr> headers(static_cast<size_t>(count));
    if (!fetch(file.e_shoff, headers.data(), count * sizeof(Elf64_Shdr))) {
        return false;
    }
    auto header = [&](uint64_t index) { return headers[static_cast<size_t>(index)]; };
    const Elf64_Shdr& namesHeader = headers[static_cast<size_t>(namesIndex)];
    std::vector<uint8_t> names;
    // If the names cannot be read, or their copy fails, names stays empty. stringAt then finds no
    // name, so no debug section is taken, but the symbol tables are still found.
    if (!sectionBytes(image, namesHeader).empty()) {
        names.resize(static_cast<size_t>(namesHeader.sh_size));
        if (!fetch(namesHeader.sh_offset, names.data(), names.size())) {
            names.clear();
        }
    }
    struct Named {
        const char* name;
        std::span<const uint8_t>* view;
    };
    const Named wanted[] = {
        {".debug_info", &sections.dwarf.info},
        {".debug_abbrev", &sections.dwarf.abbrev},
        {".debug_line", &sections.dwarf.line},
        {".debug_line_str", &sections.dwarf.lineStr},
        {".debug_str", &sections.dwarf.str},
        {".debug_ranges", &sections.dwarf.ranges},
        {".debug_rnglists", &sections.dwarf.rnglists},
        {".debug_addr", &sections.dwarf.addr},
        {".debug_str_offsets", &sections.dwarf.strOffsets},
        {".debug_aranges", &sections.aranges},
    };
    uint64_t symtab = 0;
    uint64_t dynsym = 0;
    // Section 0 is the reserved null entry. Only the first SYMTAB and the first DYNSYM are
    // remembered.
    for (uint64_t index = 1; index < count; ++index) {
        const Elf64_Shdr section = header(index);
        if (section.sh_type == SHT_SYMTAB && symtab == 0) {
            symtab = index;
        } else if (section.sh_type == SHT_DYNSYM && dynsym == 0) {
            dynsym = index;
        }
        const std::optional<std::string_view> name =
            dwarf::stringAt(std::span<const uint8_t>(names), section.sh_name);
        // The prefix test skips most sections before the ten name comparisons.
        if (!name || !name->starts_with(".debug_")) {
            continue;
        }
        for (const Named& named : wanted) {
            if (*name == named.name) {
                *named.view = sectionBytes(image, section);
                break;
            }
        }
    }
    // .symtab is used when present; .dynsym is used only without it.
    const uint64_t table = symtab != 0 ? symtab : dynsym;
    if (table != 0) {
        const Elf64_Shdr symbols = header(table);
        // sh_link is the index of the symbols' string table. Zero or an out-of-range index leaves
        // both views empty.
        if (symbols.sh_link < count && symbols.sh_link != 0) {
            sections.symbols = sectionBytes(image, symbols);
            sections.symbolNames = sectionBytes(image, header(symbols.sh_link));
        }
    }
    return true;
}

void functionSymbols(const ModuleSections& sections, std::span<const uint64_t> addresses,
                     std::span<std::optional<std::string_view>> names) {
    struct Best {
        Elf64_Sym best{};
        Elf64_Sym sizeless{};
        bool haveBest = false;
        bool haveSizeless = false;
        uint64_t next = UINT64_MAX;  // the lowest function start above the address
    };
    std::vector<Best> found(addresses.size());
    const std::span<const uint8_t> table = sections.symbols;
    // The loop reads whole entries only, so a partial entry at the end is ignored and at never
    // passes the table's size.
    for (size_t at = 0; table.size() - at >= sizeof(Elf64_Sym); at += sizeof(Elf64_Sym)) {
        Elf64_Sym symbol;
        std::memcpy(&symbol, table.data() + at, sizeof(symbol));
        const int type = ELF64_ST_TYPE(symbol.st_info);
        // Only defined function symbols (including GNU indirect functions) with a nonzero value
        // are candidates.
        if ((type != STT_FUNC && type != STT_GNU_IFUNC) || symbol.st_shndx == SHN_UNDEF || symbol.st_value == 0) {
            continue;
        }
        for (size_t i = 0; i < addresses.size(); ++i) {
            Best& f = found[i];
            if (symbol.st_value > addresses[i]) {
                f.next = std::min<uint64_t>(f.next, symbol.st_value);
            } else if (symbol.st_size == 0) {
                if (!f.haveSizeless || better(symbol, f.sizeless)) {
                    f.sizeless = symbol;
                    f.haveSizeless = true;
                }
            } else if (addresses[i] - symbol.st_value < symbol.st_size && (!f.haveBest || better(symbol, f.best))) {
                f.best = symbol;
                f.haveBest = true;
            }
        }
    }
    for (size_t i = 0; i < addresses.size(); ++i) {
        Best& f = found[i];
        // A sizeless symbol is used only when no sized symbol covers the address and some function
        // starts above it. So it reaches up to the next function, but past the last function it
        // names nothing.
        if (!f.haveBest && f.haveSizeless && f.next != UINT64_MAX) {
            f.best = f.sizeless;
            f.haveBest = true;
        }
        if (f.haveBest) {
            const std::optional<std::string_view> name = dwarf::stringAt(sections.symbolNames, f.best.st_name);
            if (name && !name->empty()) {
                names[i] = name;
            }
        }
    }
}

std::optional<std::string_view> functionSymbol(const ModuleSections& sections, uint64_t address) {
    std::optional<std::string_view> name;
    functionSymbols(sections, std::span<const uint64_t>(&address, 1),
                    std::span<std::optional<std::string_view>>(&name, 1));
    return name;
}

// m_info is built from m_sections.dwarf, which works because m_sections is declared before m_info
// and so is initialised first.
ModuleDebug::ModuleDebug(std::span<const uint8_t> image, Demangle demangle, const FileCopy* copy)
    : m_sections(sectionsOf(image, copy)), m_demangle(demangle), m_info(m_sections.dwarf) {}

std::string ModuleDebug::symbolName(uint64_t address) const {
    const std::optional<std::string_view> symbol = functionSymbol(m_sections, address);
    return symbol ? m_demangle(*symbol) : "?";
}

void ModuleDebug::symbolNames(std::span<const uint64_t> addresses, std::span<std::string> names) const {
    std::vector<std::optional<std::string_view>> symbols(addresses.size());
    functionSymbols(m_sections, addresses, symbols);
    for (size_t i = 0; i < addresses.size(); ++i) {
        names[i] = symbols[i] ? m_demangle(*symbols[i]) : "?";
    }
}

void ModuleDebug::frames(std::span<const uint64_t> addresses, std::span<std::vector<StackFrame>> frames) {
    // Without .debug_info, or with no addresses, no frame is appended to any vector.
    if (m_sections.dwarf.info.empty() || addresses.empty()) {
        return;
    }
    m_info.trim();
    std::vector<std::optional<uint64_t>> units(addresses.size());
    if (!m_sections.aranges.empty()) {
        findUnitsInAranges(m_sections.aranges, addresses, units);
    } else {
        // Some compilers write no address index of the units: one is built once from the
        // units' own address ranges.
        if (!m_units) {
            m_units.emplace();
            m_info.addUnitRanges(*m_units);
        }
        for (size_t i = 0; i < addresses.size(); ++i) {
            units[i] = m_units->find(addresses[i]);
        }
    }
    // The addresses of each unit together, in the order the units are first met.
    std::vector<bool> done(addresses.size(), false);
    std::vector<uint64_t> unitAddresses;
    std::vector<size_t> indexes;
    // Each pass collects every remaining address of the first ungrouped address's unit. For units
    // [A, B, A], the first group is {0, 2} and the second is {1}. Addresses without a unit get no
    // frames.
    for (size_t first = 0; first < addresses.size(); ++first) {
        if (done[first] || !units[first]) {
            continue;
        }
        unitAddresses.clear();
        indexes.clear();
        for (size_t i = first; i < addresses.size(); ++i) {
            if (!done[i] && units[i] == units[first]) {
                done[i] = true;
                unitAddresses.push_back(addresses[i]);
                indexes.push_back(i);
            }
        }
        // The group's addresses are already marked done, so an unreadable unit leaves them without
        // frames.
        const DebugUnit* unit = m_info.unit(*units[first]);
        if (unit == nullptr) {
            continue;
        }
        std::vector<std::optional<SourceLine>> lines(unitAddresses.size());
        if (const std::optional<uint64_t> program = unit->lineProgram()) {
            findSourceLines(m_sections.dwarf, *program, unitAddresses, lines);
        }
        std::vector<std::vector<DebugScope>> chains(unitAddresses.size());
        unit->enclosingScopes(unitAddresses, chains);
        for (size_t k = 0; k < unitAddresses.size(); ++k) {
            // indexes maps each unit-local result back to its caller's position.
            unitFrames(*unit, unitAddresses[k], std::move(lines[k]), chains[k], frames[indexes[k]]);
        }
    }
}

void ModuleDebug::unitFrames(const DebugUnit& unit, uint64_t address, std::optional<SourceLine> line,
                             const std::vector<DebugScope>& chain, std::vector<StackFrame>& frames) {
    // Remembers where this address's frames begin, so the fallback below can drop what this call
    // pushed.
    const size_t first = frames.size();
    StackFrame innermost{"?", "?", 0};
    if (line) {
        innermost.file = std::move(line->file);
        innermost.line = line->line;
    }
    const std::optional<uint64_t> program = unit.lineProgram();
    StackFrame next = innermost;
    // Iterates from the chain's last entry, which is treated as the innermost scope; scopes other
    // than functions and inlined calls are skipped.
    for (auto scope = chain.rbegin(); scope != chain.rend(); ++scope) {
        if (scope->tag != DW_TAG_inlined_subroutine && scope->tag != DW_TAG_subprogram) {
            continue;
        }
        const ScopeNames names = m_info.names(unit, scope->offset);
        // An empty name means there is no linkage name. For a subprogram, the fallbacks are then
        // the symbol table and finally the plain name or "?".
        next.function = names.linkageName ? m_demangle(*names.linkageName) : std::string();
        if (scope->tag == DW_TAG_subprogram) {
            // A function without a linkage name is named by the symbol table first.
            if (next.function.empty()) {
                next.function = symbolName(address);
            }
            if (next.function == "?") {
                next.function = plainFunctionName(names.name);
            }
            // A subprogram is the outermost frame for the address, so returning here also skips
            // the fallback.
            frames.push_back(std::move(next));
            return;
        }
        // The symbol table is not consulted for an inlined call, because the symbol at the address
        // names the function the call was inlined into.
        if (next.function.empty()) {
            next.function = plainFunctionName(names.name);
        }
        frames.push_back(next);
        // The caller's frame is at the line of the call, in the file the unit's line table
        // names for it (the line table is not run for it).
        next = StackFrame{"?", "?", 0};
        // The caller's line and file come from the inlined entry's call attributes. The file is
        // resolved through the unit's file table index.
        if (names.callLine) {
            next.line = static_cast<int>(*names.callLine);
        }
        if (names.callFile && program) {
            next.file = sourceFileName(m_sections.dwarf, *program, *names.callFile);
        }
    }
    // No enclosing function in the debug information: the line is still known.
    innermost.function = symbolName(address);
    frames.resize(first);
    frames.push_back(std::move(innermost));
}

}  // namespace zembrica
