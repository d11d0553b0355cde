#include "zembricasql/errors/stacktrace.h"

#include <cxxabi.h>
#include <dwarf.h>
#include <elfutils/libdwfl.h>
#include <link.h>
#include <unwind.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "zembricasql/errors/errors.h"
#include "zembricasql/errors/stacktrace_dwarf.h"

namespace zembrica {
namespace {

std::string baseName(const char* path) {
    if (path == nullptr || *path == '\0') {
        return "?";
    }
    std::string_view text(path);
    size_t slash = text.find_last_of('/');
    return std::string(slash == std::string_view::npos ? text : text.substr(slash + 1));
}

std::string demangle(const char* name) {
    if (name == nullptr || *name == '\0') {
        return "?";
    }
    int status = 0;
    std::unique_ptr<char, decltype(&std::free)> plain(abi::__cxa_demangle(name, nullptr, nullptr, &status), &std::free);
    if (status != 0 || !plain) {
        return name;
    }
    return trimFunctionName(plain.get());
}

struct PcList {
    uintptr_t pcs[kMaxStackFrames];
    int count = 0;
    int skip = 0;
};

_Unwind_Reason_Code collectPc(_Unwind_Context* context, void* data) {
    auto* list = static_cast<PcList*>(data);
    int beforeInstruction = 0;
    uintptr_t pc = _Unwind_GetIPInfo(context, &beforeInstruction);
    if (pc == 0 || pc == UINTPTR_MAX) {
        return _URC_END_OF_STACK;
    }
    if (list->skip > 0) {
        --list->skip;
        return _URC_NO_REASON;
    }
    // A return address is the instruction after the call; the call's own line is one byte back.
    // A signal frame's address is the interrupted instruction itself.
    if (beforeInstruction == 0) {
        --pc;
    }
    list->pcs[list->count++] = pc;
    return list->count == kMaxStackFrames ? _URC_END_OF_STACK : _URC_NO_REASON;
}

// Skips the matching bracket pair that ends at `end` (exclusive), walking backwards.
size_t skipBracketsBackward(std::string_view text, size_t end, char open, char close) {
    int depth = 0;
    for (size_t i = end; i > 0; --i) {
        char c = text[i - 1];
        if (c == close) {
            ++depth;
        } else if (c == open) {
            if (--depth == 0) {
                return i - 1;
            }
        }
    }
    return 0;
}

}  // namespace

std::string trimFunctionName(std::string_view demangled) {
    // ABI tags ("f[abi:cxx11]") say how a name links, not what it is.
    std::string untagged(demangled);
    for (size_t tag = untagged.find("[abi:"); tag != std::string::npos; tag = untagged.find("[abi:", tag)) {
        size_t close = untagged.find(']', tag);
        untagged.erase(tag, close == std::string::npos ? std::string::npos : close - tag + 1);
    }
    std::string_view name = untagged;

    // Trailing qualifiers after the parameter list: " const", " &", " volatile", " noexcept".
    while (!name.empty() && name.back() != ')') {
        size_t blank = name.find_last_of(' ');
        if (blank == std::string_view::npos || name.substr(blank).find_first_of("()<>") != std::string_view::npos) {
            break;
        }
        name = name.substr(0, blank);
    }
    if (!name.empty() && name.back() == ')') {
        size_t open = skipBracketsBackward(name, name.size(), '(', ')');
        // "operator()" keeps its own brackets when they are what remains at the end.
        if (open > 0) {
            name = name.substr(0, open);
        }
    }
    // Template arguments of the function itself: "f<std::basic_string<...> const&>" -> "f".
    // Operators whose names end in '>' keep their names.
    if (name.ends_with('>') && !name.ends_with("operator>") && !name.ends_with("operator>>") &&
        !name.ends_with("operator->") && !name.ends_with("operator<=>")) {
        size_t open = skipBracketsBackward(name, name.size(), '<', '>');
        if (open > 0) {
            name = name.substr(0, open);
        }
    }
    // A return type in front (templates): the last blank outside brackets separates it.
    int angle = 0;
    int round = 0;
    for (size_t i = name.size(); i > 0; --i) {
        char c = name[i - 1];
        if (c == '>') {
            ++angle;
        } else if (c == '<' && angle > 0) {
            --angle;
        } else if (c == ')') {
            ++round;
        } else if (c == '(' && round > 0) {
            --round;
        } else if (c == ' ' && angle == 0 && round == 0) {
            return std::string(name.substr(i));
        }
    }
    return std::string(name);
}

namespace {

// Only the debug information inside a module's own file is read. Separate debug files (the
// system's installed ones) are left alone: they are large and compressed, and naming a single
// frame of the C library from them costs a quarter of a second; those frames are named from
// the symbol table instead. Nor is a debug-information server ever asked, which would put a
// network fetch behind an error text.
int noSeparateDebugFile(Dwfl_Module*, void**, const char*, Dwarf_Addr, const char*, const char*, GElf_Word, char**) {
    return -1;
}

const Dwfl_Callbacks kCallbacks = {
    /*find_elf=*/nullptr,  // every module is reported with its file name
    /*find_debuginfo=*/noSeparateDebugFile,
    /*section_address=*/nullptr,
    /*debuginfo_path=*/nullptr,
};

// The loaded object that holds an address: its file and load bias.
struct LoadedObject {
    uintptr_t pc;
    std::string file;
    uintptr_t bias = 0;
    bool found = false;
};

int findLoadedObject(dl_phdr_info* info, size_t, void* data) {
    auto* object = static_cast<LoadedObject*>(data);
    for (ElfW(Half) i = 0; i < info->dlpi_phnum; ++i) {
        const ElfW(Phdr)& segment = info->dlpi_phdr[i];
        const uintptr_t start = info->dlpi_addr + segment.p_vaddr;
        if (segment.p_type == PT_LOAD && object->pc >= start && object->pc - start < segment.p_memsz) {
            // The program itself has no name in the list.
            object->file = info->dlpi_name != nullptr && *info->dlpi_name != '\0' ? info->dlpi_name : "/proc/self/exe";
            object->bias = info->dlpi_addr;
            object->found = true;
            return 1;
        }
    }
    return 0;
}

std::string attributeFunctionName(Dwarf_Die* die) {
    Dwarf_Attribute attribute;
    // The linkage name is found through the declaration or the abstract instance a DIE refers to.
    for (int name : {DW_AT_linkage_name, DW_AT_MIPS_linkage_name}) {
        if (dwarf_attr_integrate(die, name, &attribute) != nullptr) {
            if (const char* linkage = dwarf_formstring(&attribute); linkage != nullptr) {
                return demangle(linkage);
            }
        }
    }
    return {};
}

std::string plainFunctionName(Dwarf_Die* die) {
    Dwarf_Attribute attribute;
    const char* name = dwarf_attr_integrate(die, DW_AT_name, &attribute) != nullptr ? dwarf_formstring(&attribute) : nullptr;
    if (name == nullptr || *name == '\0') {
        return "?";
    }
    // Instances of templates are named with their arguments ("f<int>"), which the texts leave
    // out; such a name has no parameter list. Operators whose names end in '>' keep them.
    std::string_view text(name);
    if (text.ends_with('>') && !text.starts_with("operator")) {
        if (size_t open = skipBracketsBackward(text, text.size(), '<', '>'); open > 0) {
            text = text.substr(0, open);
        }
    }
    return std::string(text);
}

// The line program of a compile unit: its offset in .debug_line.
std::optional<uint64_t> lineProgramOffset(Dwarf_Die* unit) {
    Dwarf_Attribute attribute;
    Dwarf_Word offset = 0;
    if (dwarf_formudata(dwarf_attr(unit, DW_AT_stmt_list, &attribute), &offset) != 0) {
        return std::nullopt;
    }
    return offset;
}

// The file and line of an inlined call, in the function it was inlined into. The file is
// looked up in the unit's file table alone; the line table is not decoded for it.
void callSite(Dwarf_Die* inlined, Dwarf_Die* unit, const DwarfSections& sections, StackFrame& frame) {
    Dwarf_Attribute attribute;
    Dwarf_Word value = 0;
    if (dwarf_formudata(dwarf_attr(inlined, DW_AT_call_line, &attribute), &value) == 0) {
        frame.line = static_cast<int>(value);
    }
    if (dwarf_formudata(dwarf_attr(inlined, DW_AT_call_file, &attribute), &value) == 0) {
        if (std::optional<uint64_t> program = lineProgramOffset(unit)) {
            frame.file = sourceFileName(sections, *program, value);
        }
    }
}

// The views of a module's own debug sections that the symbolizer reads itself. The debug
// library has opened them already (a compressed section is expanded then); the views point
// into its mapping of the file, so only the pages a lookup reads are ever loaded.
DwarfSections debugSections(Dwarf* dwarf, std::span<const uint8_t>* aranges) {
    DwarfSections sections;
    Elf* elf = dwarf_getelf(dwarf);
    size_t names = 0;
    if (elf == nullptr || elf_getshdrstrndx(elf, &names) != 0) {
        return sections;
    }
    for (Elf_Scn* section = elf_nextscn(elf, nullptr); section != nullptr; section = elf_nextscn(elf, section)) {
        GElf_Shdr header;
        if (gelf_getshdr(section, &header) == nullptr || header.sh_type == SHT_NOBITS ||
            (header.sh_flags & SHF_COMPRESSED) != 0) {
            continue;
        }
        const char* name = elf_strptr(elf, names, header.sh_name);
        std::span<const uint8_t>* view = nullptr;
        if (name == nullptr) {
            continue;
        } else if (std::strcmp(name, ".debug_line") == 0) {
            view = &sections.line;
        } else if (std::strcmp(name, ".debug_line_str") == 0) {
            view = &sections.lineStr;
        } else if (std::strcmp(name, ".debug_str") == 0) {
            view = &sections.str;
        } else if (std::strcmp(name, ".debug_aranges") == 0) {
            view = aranges;
        }
        Elf_Data* data = view != nullptr ? elf_getdata(section, nullptr) : nullptr;
        if (data != nullptr && data->d_buf != nullptr) {
            *view = std::span<const uint8_t>(static_cast<const uint8_t*>(data->d_buf), data->d_size);
        }
    }
    return sections;
}

// A module's symbol table (the full one, or the dynamic one when the full one was stripped),
// read where the module is mapped. It is scanned for each address: the library's own lookup
// does the same but takes a lock per symbol, and an index of a large program's symbols would
// cost more in page faults than the scans of a stack text.
class SymbolTable {
public:
    void open(Elf* elf) {
        Elf_Scn* table = findTable(elf, SHT_SYMTAB);
        if (table == nullptr) {
            table = findTable(elf, SHT_DYNSYM);
        }
        GElf_Shdr header;
        Elf_Data* data = table != nullptr ? elf_getdata(table, nullptr) : nullptr;
        if (data == nullptr || gelf_getshdr(table, &header) == nullptr || gelf_getclass(elf) != ELFCLASS64 ||
            data->d_type != ELF_T_SYM || data->d_buf == nullptr) {
            return;
        }
        m_elf = elf;
        m_names = header.sh_link;
        m_symbols = std::span<const Elf64_Sym>(static_cast<const Elf64_Sym*>(data->d_buf),
                                               data->d_size / sizeof(Elf64_Sym));
    }

    // The name of the function whose code holds an address of the module; null when none
    // does. Of several, the one starting nearest below the address, a global name before a
    // weak or local alias; a symbol without a size reaches up to the next function symbol.
    const char* find(uint64_t address) const {
        const Elf64_Sym* best = nullptr;
        const Elf64_Sym* sizeless = nullptr;
        uint64_t next = UINT64_MAX;  // the lowest function start above the address
        for (const Elf64_Sym& symbol : m_symbols) {
            const int type = ELF64_ST_TYPE(symbol.st_info);
            if ((type != STT_FUNC && type != STT_GNU_IFUNC) || symbol.st_shndx == SHN_UNDEF || symbol.st_value == 0) {
                continue;
            }
            if (symbol.st_value > address) {
                next = std::min<uint64_t>(next, symbol.st_value);
            } else if (symbol.st_size == 0) {
                if (sizeless == nullptr || better(symbol, *sizeless)) {
                    sizeless = &symbol;
                }
            } else if (address - symbol.st_value < symbol.st_size && (best == nullptr || better(symbol, *best))) {
                best = &symbol;
            }
        }
        if (best == nullptr && sizeless != nullptr && next != UINT64_MAX) {
            best = sizeless;
        }
        const char* name = best != nullptr ? elf_strptr(m_elf, m_names, best->st_name) : nullptr;
        return name != nullptr && *name != '\0' ? name : nullptr;
    }

private:
    static bool better(const Elf64_Sym& candidate, const Elf64_Sym& current) {
        if (candidate.st_value != current.st_value) {
            return candidate.st_value > current.st_value;
        }
        return bindingRank(candidate.st_info) < bindingRank(current.st_info);
    }

    static int bindingRank(unsigned char info) {
        switch (ELF64_ST_BIND(info)) {
            case STB_GLOBAL:
                return 0;
            case STB_WEAK:
                return 1;
            default:
                return 2;
        }
    }

    static Elf_Scn* findTable(Elf* elf, GElf_Word type) {
        for (Elf_Scn* section = elf_nextscn(elf, nullptr); section != nullptr; section = elf_nextscn(elf, section)) {
            GElf_Shdr header;
            if (gelf_getshdr(section, &header) != nullptr && header.sh_type == type) {
                return section;
            }
        }
        return nullptr;
    }

    Elf* m_elf = nullptr;
    size_t m_names = 0;
    std::span<const Elf64_Sym> m_symbols;
};

// Names addresses from the debug information of the module each is in. A module is opened
// when a frame in it is first named, and only the parts of its debug information that cover
// that frame are read: the unit that holds it is found through the module's address index,
// and the unit's line program runs only until the row of the address. The library state is
// not thread-safe: one lock serves all callers (named addresses are cached above it).
class Symbolizer {
public:
    static constexpr int kMaxScopeDepth = 64;

    Symbolizer() : m_session(dwfl_begin(&kCallbacks)) {}

    std::vector<StackFrame> frames(uintptr_t pc) {
        std::lock_guard<std::mutex> lock(m_mutex);
        std::vector<StackFrame> frames;
        Dwfl_Module* module = moduleOf(pc);
        if (module != nullptr) {
            fromDebugInformation(module, pc, frames);
        }
        if (frames.empty()) {
            frames.push_back(StackFrame{symbolName(module, pc), "?", 0});
        }
        return frames;
    }

    // The symbol table's name of the function whose code holds pc, without reading any debug
    // information ("?" when there is none).
    std::string functionName(uintptr_t pc) {
        std::lock_guard<std::mutex> lock(m_mutex);
        return symbolName(moduleOf(pc), pc);
    }

private:
    // What is kept of a module's debug information: the views of its sections and the
    // address ranges of its compile units.
    struct ModuleDebug {
        Dwarf* dwarf = nullptr;
        Dwarf_Addr bias = 0;
        DwarfSections sections;
        std::span<const uint8_t> aranges;  // the compiler's index of units by address
        UnitAddressIndex units;            // built from the units when there is none
    };

    Dwfl_Module* moduleOf(uintptr_t pc) {
        if (m_session == nullptr) {
            return nullptr;
        }
        if (Dwfl_Module* module = dwfl_addrmodule(m_session, pc); module != nullptr) {
            return module;
        }
        LoadedObject object{pc, {}};
        dl_iterate_phdr(findLoadedObject, &object);
        // An object that cannot be opened (the kernel's vDSO) is tried once.
        if (!object.found || !m_tried.insert(object.bias).second) {
            return nullptr;
        }
        dwfl_report_begin_add(m_session);
        Dwfl_Module* module = dwfl_report_elf(m_session, baseName(object.file.c_str()).c_str(), object.file.c_str(),
                                              -1, object.bias, /*add_p_vaddr=*/true);
        dwfl_report_end(m_session, nullptr, nullptr);
        return module != nullptr ? dwfl_addrmodule(m_session, pc) : nullptr;
    }

    // The symbol table's name of the function at pc ("?" when there is none).
    std::string symbolName(Dwfl_Module* module, uintptr_t pc) {
        if (module == nullptr) {
            return "?";
        }
        auto [entry, added] = m_symbols.try_emplace(module);
        Dwarf_Addr bias = 0;
        Elf* elf = dwfl_module_getelf(module, &bias);
        if (added && elf != nullptr) {
            entry->second.open(elf);
        }
        return demangle(elf != nullptr ? entry->second.find(pc - bias) : nullptr);
    }

    // The module's debug information, opened on first use; null when it has none.
    const ModuleDebug* debugOf(Dwfl_Module* module) {
        auto [entry, added] = m_modules.try_emplace(module);
        ModuleDebug& debug = entry->second;
        if (!added) {
            return debug.dwarf != nullptr ? &debug : nullptr;
        }
        debug.dwarf = dwfl_module_getdwarf(module, &debug.bias);
        if (debug.dwarf == nullptr) {
            return nullptr;
        }
        debug.sections = debugSections(debug.dwarf, &debug.aranges);
        // Some compilers write no address index: one is then built once from the units' own
        // address ranges.
        if (debug.aranges.empty()) {
            debug.units = unitRangesFromUnits(debug.dwarf);
        }
        return &debug;
    }

    static UnitAddressIndex unitRangesFromUnits(Dwarf* dwarf) {
        UnitAddressIndex index;
        Dwarf_Off offset = 0;
        Dwarf_Off next = 0;
        size_t headerSize = 0;
        while (dwarf_nextcu(dwarf, offset, &next, &headerSize, nullptr, nullptr, nullptr) == 0) {
            Dwarf_Die unit;
            if (dwarf_offdie(dwarf, offset + headerSize, &unit) != nullptr) {
                Dwarf_Addr base = 0, low = 0, high = 0;
                for (ptrdiff_t at = 0; (at = dwarf_ranges(&unit, at, &base, &low, &high)) > 0;) {
                    index.add(low, high, offset);
                }
            }
            offset = next;
        }
        index.finish();
        return index;
    }

    // The compile unit that holds an address of the module (pc less the load bias).
    static bool unitOf(const ModuleDebug& debug, Dwarf_Addr address, Dwarf_Die* unit) {
        std::optional<uint64_t> offset =
            debug.aranges.empty() ? debug.units.find(address) : findUnitInAranges(debug.aranges, address);
        Dwarf_Off next = 0;
        size_t headerSize = 0;
        return offset && dwarf_nextcu(debug.dwarf, *offset, &next, &headerSize, nullptr, nullptr, nullptr) == 0 &&
               dwarf_offdie(debug.dwarf, *offset + headerSize, unit) != nullptr;
    }

    // The DIEs that enclose an address in the code: functions, inlined calls and blocks, each
    // inside the one before. Only the branches that hold the address are entered. Namespaces
    // are entered only when asked: some compilers describe a function's code at the top of its
    // unit (pointing back to the declaration inside the namespace), and a unit's namespaces
    // hold most of its entries.
    static void enclosingScopes(Dwarf_Die* parent, Dwarf_Addr address, std::vector<Dwarf_Die>& chain, int depth,
                                bool intoNamespaces) {
        Dwarf_Die child;
        if (depth > kMaxScopeDepth || dwarf_child(parent, &child) != 0) {
            return;
        }
        do {
            switch (dwarf_tag(&child)) {
                case DW_TAG_subprogram:
                case DW_TAG_inlined_subroutine:
                case DW_TAG_lexical_block:
                case DW_TAG_try_block:
                case DW_TAG_catch_block:
                    if (dwarf_haspc(&child, address) > 0) {
                        chain.push_back(child);
                        enclosingScopes(&child, address, chain, depth + 1, true);
                        return;
                    }
                    break;
                // Classes are not entered: a member function's code is described outside its
                // class, where the definition refers back to the declaration in it, and a
                // header's classes are most of a unit.
                case DW_TAG_namespace: {
                    if (!intoNamespaces) {
                        break;
                    }
                    const size_t before = chain.size();
                    enclosingScopes(&child, address, chain, depth + 1, true);
                    if (chain.size() > before) {
                        return;
                    }
                    break;
                }
                default:
                    break;
            }
        } while (dwarf_siblingof(&child, &child) == 0);
    }

    // One frame per function on the inline chain at pc, innermost first: the innermost at pc's
    // own line, each outer one at the line of the call that was inlined into it.
    void fromDebugInformation(Dwfl_Module* module, uintptr_t pc, std::vector<StackFrame>& frames) {
        const ModuleDebug* debug = debugOf(module);
        Dwarf_Die unit;
        if (debug == nullptr || !unitOf(*debug, pc - debug->bias, &unit)) {
            return;
        }
        const Dwarf_Addr address = pc - debug->bias;
        StackFrame innermost{"?", "?", 0};
        if (std::optional<uint64_t> program = lineProgramOffset(&unit)) {
            if (std::optional<SourceLine> line = findSourceLine(debug->sections, *program, address)) {
                innermost.file = std::move(line->file);
                innermost.line = line->line;
            }
        }
        std::vector<Dwarf_Die> chain;  // outermost first
        enclosingScopes(&unit, address, chain, 0, false);
        if (chain.empty()) {
            enclosingScopes(&unit, address, chain, 0, true);
        }
        StackFrame next = innermost;
        for (auto scope = chain.rbegin(); scope != chain.rend(); ++scope) {
            const int tag = dwarf_tag(&*scope);
            if (tag != DW_TAG_inlined_subroutine && tag != DW_TAG_subprogram) {
                continue;
            }
            next.function = attributeFunctionName(&*scope);
            if (tag == DW_TAG_subprogram) {
                // Functions without a linkage name in the debug information (C functions, some
                // members defined outside their class) are named by the symbol table first.
                if (next.function.empty()) {
                    next.function = symbolName(module, pc);
                }
                if (next.function == "?") {
                    next.function = plainFunctionName(&*scope);
                }
                frames.push_back(std::move(next));
                return;
            }
            if (next.function.empty()) {
                next.function = plainFunctionName(&*scope);
            }
            frames.push_back(next);
            next = StackFrame{"?", "?", 0};
            callSite(&*scope, &unit, debug->sections, next);
        }
        // No enclosing function in the debug information: the line is still known.
        innermost.function = symbolName(module, pc);
        frames.assign(1, std::move(innermost));
    }

    std::mutex m_mutex;
    Dwfl* m_session;
    std::unordered_set<uintptr_t> m_tried;  // load biases of objects reported or tried
    std::unordered_map<Dwfl_Module*, ModuleDebug> m_modules;
    std::unordered_map<Dwfl_Module*, SymbolTable> m_symbols;
};

Symbolizer& symbolizer() {
    static Symbolizer* const instance = new Symbolizer();  // lives as long as the process
    return *instance;
}

// Return addresses already named. Errors tend to come from the same few places, and naming an
// address is the expensive part of a stack text. Bounded: emptied when it grows too large.
template <class Named>
class AddressCache {
public:
    // The cached value for pc, or name(pc) computed outside the cache's lock and kept.
    template <class Name>
    Named get(uintptr_t pc, Name&& name) {
        {
            std::shared_lock<std::shared_mutex> lock(m_mutex);
            auto found = m_named.find(pc);
            if (found != m_named.end()) {
                return found->second;
            }
        }
        Named named = name(pc);
        std::unique_lock<std::shared_mutex> lock(m_mutex);
        if (m_named.size() >= kMaxEntries) {
            m_named.clear();
        }
        m_named.emplace(pc, named);
        return named;
    }

private:
    static constexpr size_t kMaxEntries = 4096;
    std::shared_mutex m_mutex;
    std::unordered_map<uintptr_t, Named> m_named;
};

// The logical frames of an address, with file and line.
std::vector<StackFrame> framesAt(uintptr_t pc) {
    static auto* const cache = new AddressCache<std::vector<StackFrame>>();  // lives as long as the process
    return cache->get(pc, [](uintptr_t address) { return symbolizer().frames(address); });
}

// The symbol table's name of the function that holds an address.
std::string functionAt(uintptr_t pc) {
    static auto* const cache = new AddressCache<std::string>();  // lives as long as the process
    return cache->get(pc, [](uintptr_t address) { return symbolizer().functionName(address); });
}

}  // namespace

[[gnu::noinline]] std::vector<StackFrame> captureStack(int skipFrames) {
    std::vector<StackFrame> frames;
    PcList list;
    list.skip = skipFrames + 1;  // frame 0 of the unwinder is this function
    _Unwind_Backtrace(collectPc, &list);
    frames.reserve(static_cast<size_t>(list.count) + 8);
    for (int i = 0; i < list.count; ++i) {
        std::vector<StackFrame> named = framesAt(list.pcs[i]);
        frames.insert(frames.end(), named.begin(), named.end());
    }
    return frames;
}

[[gnu::noinline]] std::string captureStackLines(int skipFrames) {
    std::vector<StackFrame> frames = captureStack(skipFrames + 1);
    std::string lines;
    lines.reserve(frames.size() * 64);
    for (const StackFrame& frame : frames) {
        fmt::format_to(std::back_inserter(lines), "\n at {} {}:{}", frame.function, frame.file, frame.line);
    }
    return lines;
}

[[gnu::noinline]] std::string simpleCallStack(std::string_view separator) {
    // Only function names are needed: each physical frame is named from the symbol table, and
    // the debug information is read only for a frame of the C interface, named by its file.
    PcList list;
    list.skip = 1;  // frame 0 of the unwinder is this function
    _Unwind_Backtrace(collectPc, &list);
    std::vector<std::string> modules;  // outermost first
    for (int i = 0; i < list.count; ++i) {
        const std::string function = functionAt(list.pcs[i]);
        std::string_view name = function;
        if (name.starts_with("std::") || name.starts_with("__") ||
            name.starts_with("(anonymous namespace)")) {
            continue;
        }
        size_t colons = name.find("::");
        if (colons == std::string_view::npos || colons == 0) {
            continue;
        }
        std::string module(name.substr(0, colons));
        if (module == "capi") {
            const std::vector<StackFrame> frames = framesAt(list.pcs[i]);
            module = frames.empty() ? std::string() : frames.back().file;
        }
        if (module.empty() || module == "?") {
            continue;
        }
        if (std::find(modules.begin(), modules.end(), module) == modules.end()) {
            modules.insert(modules.begin(), std::move(module));
        }
    }
    std::string joined;
    for (size_t i = 0; i < modules.size(); ++i) {
        if (i > 0) {
            joined += separator;
        }
        joined += modules[i];
    }
    return joined;
}

}  // namespace zembrica
