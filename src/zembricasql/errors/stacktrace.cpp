#include "zembricasql/errors/stacktrace.h"

#include <cxxabi.h>
#include <dwarf.h>
#include <elfutils/libdwfl.h>
#include <link.h>
#include <unwind.h>

#include <algorithm>
#include <cstdlib>
#include <iterator>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "zembricasql/errors/errors.h"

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

// The file and line of an inlined call, in the function it was inlined into.
void callSite(Dwarf_Die* inlined, StackFrame& frame) {
    Dwarf_Attribute attribute;
    Dwarf_Word value = 0;
    if (dwarf_formudata(dwarf_attr(inlined, DW_AT_call_line, &attribute), &value) == 0) {
        frame.line = static_cast<int>(value);
    }
    Dwarf_Die unit;
    Dwarf_Files* files = nullptr;
    if (dwarf_formudata(dwarf_attr(inlined, DW_AT_call_file, &attribute), &value) == 0 &&
        dwarf_diecu(inlined, &unit, nullptr, nullptr) != nullptr && dwarf_getsrcfiles(&unit, &files, nullptr) == 0) {
        frame.file = baseName(dwarf_filesrc(files, value, nullptr, nullptr));
    }
}

// Names addresses from the debug information of the module each is in. A module is opened
// when a frame in it is first named, and only the parts of its debug information that cover
// that frame are read. The library state is not thread-safe: one lock serves all callers
// (named addresses are cached above it).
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

private:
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
    static std::string symbolName(Dwfl_Module* module, uintptr_t pc) {
        const char* symbol = module != nullptr ? dwfl_module_addrname(module, pc) : nullptr;
        return demangle(symbol);
    }

    // The compile unit that holds pc, found through the module's address index. Some
    // compilers write no such index: for those modules one is built once from the units' own
    // address ranges.
    bool unitOf(Dwfl_Module* module, uintptr_t pc, Dwarf_Die* unit, Dwarf_Addr* bias) {
        Dwarf* dwarf = dwfl_module_getdwarf(module, bias);
        if (dwarf == nullptr) {
            return false;
        }
        const Dwarf_Addr address = pc - *bias;
        auto [entry, added] = m_unitRanges.try_emplace(module);
        UnitRanges& index = entry->second;
        if (added) {
            Dwarf_Aranges* aranges = nullptr;
            size_t count = 0;
            index.fromAranges = dwarf_getaranges(dwarf, &aranges, &count) == 0 && count > 0;
            if (!index.fromAranges) {
                index.build(dwarf);
            }
        }
        if (index.fromAranges) {
            return dwarf_addrdie(dwarf, address, unit) != nullptr;
        }
        return index.find(dwarf, address, unit);
    }

    // The DIEs that enclose an address in the code: functions, inlined calls and blocks, each
    // inside the one before, looked for through namespaces. Only the branches that hold the
    // address are entered.
    static void enclosingScopes(Dwarf_Die* parent, Dwarf_Addr address, std::vector<Dwarf_Die>& chain, int depth) {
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
                        enclosingScopes(&child, address, chain, depth + 1);
                        return;
                    }
                    break;
                // Classes are not entered: a member function's code is described outside its
                // class, where the definition refers back to the declaration in it, and a
                // header's classes are most of a unit.
                case DW_TAG_namespace: {
                    const size_t before = chain.size();
                    enclosingScopes(&child, address, chain, depth + 1);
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
        Dwarf_Addr bias = 0;
        Dwarf_Die unit;
        if (!unitOf(module, pc, &unit, &bias)) {
            return;
        }
        StackFrame innermost{"?", "?", 0};
        if (Dwarf_Line* line = dwarf_getsrc_die(&unit, pc - bias); line != nullptr) {
            int number = 0;
            dwarf_lineno(line, &number);
            innermost.file = baseName(dwarf_linesrc(line, nullptr, nullptr));
            innermost.line = number;
        }
        std::vector<Dwarf_Die> chain;  // outermost first
        enclosingScopes(&unit, pc - bias, chain, 0);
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
            callSite(&*scope, next);
        }
        // No enclosing function in the debug information: the line is still known.
        innermost.function = symbolName(module, pc);
        frames.assign(1, std::move(innermost));
    }

    // The address ranges of a module's compile units, for a module without an address index.
    struct UnitRanges {
        struct Range {
            Dwarf_Addr low;
            Dwarf_Addr high;  // exclusive
            Dwarf_Off unit;
        };
        bool fromAranges = false;
        std::vector<Range> ranges;  // sorted by low

        void build(Dwarf* dwarf) {
            Dwarf_Off offset = 0;
            Dwarf_Off next = 0;
            size_t headerSize = 0;
            while (dwarf_nextcu(dwarf, offset, &next, &headerSize, nullptr, nullptr, nullptr) == 0) {
                Dwarf_Die unit;
                if (dwarf_offdie(dwarf, offset + headerSize, &unit) != nullptr) {
                    Dwarf_Addr base = 0, low = 0, high = 0;
                    for (ptrdiff_t at = 0; (at = dwarf_ranges(&unit, at, &base, &low, &high)) > 0;) {
                        if (low < high) {
                            ranges.push_back(Range{low, high, offset + headerSize});
                        }
                    }
                }
                offset = next;
            }
            std::sort(ranges.begin(), ranges.end(), [](const Range& a, const Range& b) { return a.low < b.low; });
        }

        bool find(Dwarf* dwarf, Dwarf_Addr address, Dwarf_Die* unit) const {
            auto after = std::upper_bound(ranges.begin(), ranges.end(), address,
                                          [](Dwarf_Addr a, const Range& r) { return a < r.low; });
            // Ranges may nest or overlap (a unit's range list around another's): look back
            // over the ranges that start at or before the address.
            for (auto it = after; it != ranges.begin();) {
                --it;
                if (address < it->high) {
                    return dwarf_offdie(dwarf, it->unit, unit) != nullptr;
                }
            }
            return false;
        }
    };

    std::mutex m_mutex;
    Dwfl* m_session;
    std::unordered_set<uintptr_t> m_tried;  // load biases of objects reported or tried
    std::unordered_map<Dwfl_Module*, UnitRanges> m_unitRanges;
};

Symbolizer& symbolizer() {
    static Symbolizer* const instance = new Symbolizer();  // lives as long as the process
    return *instance;
}

// Return addresses already named. Errors tend to come from the same few places, and naming an
// address is the expensive part of a stack text. Bounded: emptied when it grows too large.
class SymbolCache {
public:
    void append(uintptr_t pc, std::vector<StackFrame>& out) {
        {
            std::shared_lock<std::shared_mutex> lock(m_mutex);
            auto found = m_frames.find(pc);
            if (found != m_frames.end()) {
                out.insert(out.end(), found->second.begin(), found->second.end());
                return;
            }
        }
        std::vector<StackFrame> frames = symbolizer().frames(pc);
        out.insert(out.end(), frames.begin(), frames.end());
        std::unique_lock<std::shared_mutex> lock(m_mutex);
        if (m_frames.size() >= kMaxEntries) {
            m_frames.clear();
        }
        m_frames.emplace(pc, std::move(frames));
    }

private:
    static constexpr size_t kMaxEntries = 4096;
    std::shared_mutex m_mutex;
    std::unordered_map<uintptr_t, std::vector<StackFrame>> m_frames;
};

SymbolCache& symbolCache() {
    static SymbolCache* const cache = new SymbolCache();  // lives as long as the process
    return *cache;
}

}  // namespace

[[gnu::noinline]] std::vector<StackFrame> captureStack(int skipFrames) {
    std::vector<StackFrame> frames;
    PcList list;
    list.skip = skipFrames + 1;  // frame 0 of the unwinder is this function
    _Unwind_Backtrace(collectPc, &list);
    frames.reserve(static_cast<size_t>(list.count) + 8);
    for (int i = 0; i < list.count; ++i) {
        symbolCache().append(list.pcs[i], frames);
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
    std::vector<StackFrame> frames = captureStack(1);
    std::vector<std::string> modules;  // outermost first
    for (const StackFrame& frame : frames) {
        std::string_view name = frame.function;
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
            module = frame.file;
        }
        if (module.empty() || module == "?") {
            continue;
        }
        bool known = false;
        for (const std::string& m : modules) {
            known = known || m == module;
        }
        if (!known) {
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
