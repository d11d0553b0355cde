// One module's file image (an ELF file, 64-bit little-endian) as the symbolizer reads it: the
// section table, the symbol table, and the debug information that names the code at an address
// with its inlined calls, files and lines. The image is usually the whole file mapped read-only,
// so only the pages a lookup reads are ever loaded. Nothing is read past the image or past a
// section; a malformed or foreign image names nothing ("?"), never fails.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zembricasql/errors/stacktrace.h"
#include "zembricasql/errors/stacktrace_dies.h"
#include "zembricasql/errors/stacktrace_dwarf.h"

namespace zembrica {

// Views of the sections of a module image that the symbolizer reads; a section that is
// missing, compressed or runs past the image is an empty view.
struct ModuleSections {
    DwarfSections dwarf;
    std::span<const uint8_t> aranges;      // .debug_aranges
    std::span<const uint8_t> symbols;      // .symtab, or .dynsym when the full table was stripped
    std::span<const uint8_t> symbolNames;  // the string table of those symbols
};

// Copies bytes of a module's file for the section table reader. By default they are copied
// from the image; the symbolizer reads them from the file instead (a system call costs less
// than the page faults of touching the header, the section table and the section names in a
// fresh mapping of the file).
struct FileCopy {
    bool (*copy)(void* context, uint64_t offset, void* out, size_t size);
    void* context;
};

// Reads the section table of an image; false when it is not a 64-bit little-endian ELF file
// with a readable section table.
bool readModuleSections(std::span<const uint8_t> image, ModuleSections& sections, const FileCopy* copy = nullptr);

// The symbol table's names of the functions whose code holds each address of the module (not
// demangled); nothing where none does. Of several, the one starting nearest below the address,
// a global name before a weak or local alias; a symbol without a size reaches up to the next
// function symbol. One scan of the table serves all the addresses: an index of a large
// program's symbols would cost more in page faults than the scans of a stack text.
void functionSymbols(const ModuleSections& sections, std::span<const uint64_t> addresses,
                     std::span<std::optional<std::string_view>> names);
std::optional<std::string_view> functionSymbol(const ModuleSections& sections, uint64_t address);

class ModuleDebug {
public:
    // Turns a linkage name into the function name of a frame.
    using Demangle = std::string (*)(std::string_view linkageName);

    ModuleDebug(std::span<const uint8_t> image, Demangle demangle, const FileCopy* copy = nullptr);
    ModuleDebug(const ModuleDebug&) = delete;
    ModuleDebug& operator=(const ModuleDebug&) = delete;

    // For each address of the module (less its load bias), appends one frame per function on
    // the inline chain there, innermost first: the innermost at the address's own line, each
    // outer one at the line of the call inlined into it. Appends nothing for an address the
    // debug information does not cover. The addresses of one unit are named in one walk of
    // its entries and one run of its line program.
    void frames(std::span<const uint64_t> addresses, std::span<std::vector<StackFrame>> frames);

    // The symbol table's names of the functions at the addresses, demangled; "?" where there
    // is none.
    void symbolNames(std::span<const uint64_t> addresses, std::span<std::string> names) const;
    std::string symbolName(uint64_t address) const;

private:
    // The frames of one address of a unit, from its line row and its enclosing scopes.
    void unitFrames(const DebugUnit& unit, uint64_t address, std::optional<SourceLine> line,
                    const std::vector<DebugScope>& chain, std::vector<StackFrame>& frames);

    ModuleSections m_sections;
    Demangle m_demangle;
    DebugInfo m_info;
    // Which unit holds an address, built from the units themselves on first use when the
    // module has no .debug_aranges.
    std::optional<UnitAddressIndex> m_units;
};

}  // namespace zembrica
