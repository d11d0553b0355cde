#include "zembricasql/errors/stacktrace.h"

#include <cxxabi.h>
#include <fcntl.h>
#include <link.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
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

#include <fmt/format.h>

#include "zembricasql/errors/errors.h"
#include "zembricasql/errors/stacktrace_module.h"

namespace zembrica {
namespace {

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

// A module's file mapped read-only for as long as the process runs: only the pages a lookup
// reads are ever loaded.
class MappedFile {
public:
    // Nothing when the file cannot be opened or is not a regular file (the kernel's vDSO has
    // no file). `read` is called while the file is still open, with a way to copy bytes from
    // it without touching the mapping.
    template <class Read>
    static std::unique_ptr<MappedFile> open(const std::string& path, Read&& read) {
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            return nullptr;
        }
        struct stat status {};
        void* address = MAP_FAILED;
        if (fstat(fd, &status) == 0 && S_ISREG(status.st_mode) && status.st_size > 0) {
            address = mmap(nullptr, static_cast<size_t>(status.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
        }
        if (address == MAP_FAILED) {
            ::close(fd);
            return nullptr;
        }
        std::unique_ptr<MappedFile> file(
            new MappedFile(static_cast<const uint8_t*>(address), static_cast<size_t>(status.st_size)));
        int descriptor = fd;
        const FileCopy copy{[](void* context, uint64_t offset, void* out, size_t size) {
                                const int from = *static_cast<int*>(context);
                                return pread(from, out, size, static_cast<off_t>(offset)) == static_cast<ssize_t>(size);
                            },
                            &descriptor};
        read(file->bytes(), copy);
        ::close(fd);
        return file;
    }

    MappedFile(const MappedFile&) = delete;
    MappedFile& operator=(const MappedFile&) = delete;
    ~MappedFile() { munmap(const_cast<uint8_t*>(m_bytes.data()), m_bytes.size()); }

    std::span<const uint8_t> bytes() const { return m_bytes; }

private:
    MappedFile(const uint8_t* data, size_t size) : m_bytes(data, size) {}

    std::span<const uint8_t> m_bytes;
};

std::string demangleName(std::string_view name) {
    return demangle(std::string(name).c_str());
}

// A loaded object: where it is mapped, and its file when that could be read.
struct LoadedModule {
    uintptr_t bias = 0;
    std::vector<std::pair<uintptr_t, uintptr_t>> segments;  // [start, end) of each loaded segment
    std::unique_ptr<MappedFile> file;
    std::unique_ptr<ModuleDebug> debug;

    bool holds(uintptr_t pc) const {
        return std::any_of(segments.begin(), segments.end(),
                           [pc](const auto& segment) { return pc >= segment.first && pc < segment.second; });
    }
};

// Which loaded object holds an address, from the dynamic linker's list.
struct ObjectSearch {
    uintptr_t pc;
    LoadedModule* module;
    std::string file;
    bool found = false;
};

int findLoadedObject(dl_phdr_info* info, size_t, void* data) {
    auto* search = static_cast<ObjectSearch*>(data);
    bool holds = false;
    for (ElfW(Half) i = 0; i < info->dlpi_phnum; ++i) {
        const ElfW(Phdr)& segment = info->dlpi_phdr[i];
        const uintptr_t start = info->dlpi_addr + segment.p_vaddr;
        holds = holds || (segment.p_type == PT_LOAD && search->pc >= start && search->pc - start < segment.p_memsz);
    }
    if (!holds) {
        return 0;
    }
    for (ElfW(Half) i = 0; i < info->dlpi_phnum; ++i) {
        const ElfW(Phdr)& segment = info->dlpi_phdr[i];
        if (segment.p_type == PT_LOAD) {
            const uintptr_t start = info->dlpi_addr + segment.p_vaddr;
            search->module->segments.emplace_back(start, start + segment.p_memsz);
        }
    }
    // The program itself has no name in the list.
    search->file = info->dlpi_name != nullptr && *info->dlpi_name != '\0' ? info->dlpi_name : "/proc/self/exe";
    search->module->bias = info->dlpi_addr;
    search->found = true;
    return 1;
}

// Names addresses from the symbol table and the debug information of the module each is in.
// A module's file is mapped when a frame in it is first named, and only the parts of its debug
// information that cover that frame are read: the unit that holds it is found through the
// module's address index, its line program runs only until the row of the address, and only
// the branches of its entries that hold the address are walked. Only the debug information
// inside a module's own file is read: separate debug files (the system's installed ones) are
// large and compressed, and naming a single frame of the C library from them would cost a
// quarter of a second; those frames are named from the symbol table instead. One lock serves
// all callers (named addresses are cached above it).
class Symbolizer {
public:
    // The logical frames of each address: the addresses of one module are named together
    // (one walk of each unit's entries, one run of its line program, one scan of the symbol
    // table).
    std::vector<std::vector<StackFrame>> frames(std::span<const uintptr_t> pcs) {
        std::lock_guard<std::mutex> lock(m_mutex);
        std::vector<std::vector<StackFrame>> frames(pcs.size());
        forEachModule(pcs, [&](LoadedModule* module, std::span<const uint64_t> addresses, std::span<const size_t> indexes) {
            if (module == nullptr || module->debug == nullptr) {
                for (size_t index : indexes) {
                    frames[index].push_back(StackFrame{"?", "?", 0});
                }
                return;
            }
            std::vector<std::vector<StackFrame>> named(addresses.size());
            module->debug->frames(addresses, named);
            // What the debug information does not cover is named from the symbol table.
            std::vector<uint64_t> unnamed;
            std::vector<size_t> unnamedIndexes;
            for (size_t k = 0; k < addresses.size(); ++k) {
                if (named[k].empty()) {
                    unnamed.push_back(addresses[k]);
                    unnamedIndexes.push_back(indexes[k]);
                } else {
                    frames[indexes[k]] = std::move(named[k]);
                }
            }
            std::vector<std::string> names(unnamed.size());
            module->debug->symbolNames(unnamed, names);
            for (size_t k = 0; k < unnamed.size(); ++k) {
                frames[unnamedIndexes[k]].push_back(StackFrame{std::move(names[k]), "?", 0});
            }
        });
        return frames;
    }

    // The symbol table's names of the functions whose code holds each address, without
    // reading any debug information ("?" where there is none).
    std::vector<std::string> functionNames(std::span<const uintptr_t> pcs) {
        std::lock_guard<std::mutex> lock(m_mutex);
        std::vector<std::string> functions(pcs.size(), "?");
        forEachModule(pcs, [&](LoadedModule* module, std::span<const uint64_t> addresses, std::span<const size_t> indexes) {
            if (module == nullptr || module->debug == nullptr) {
                return;
            }
            std::vector<std::string> names(addresses.size());
            module->debug->symbolNames(addresses, names);
            for (size_t k = 0; k < addresses.size(); ++k) {
                functions[indexes[k]] = std::move(names[k]);
            }
        });
        return functions;
    }

private:
    // The module that holds pc, its file mapped on first use; null for an address in no
    // loaded object.
    LoadedModule* moduleOf(uintptr_t pc) {
        for (const std::unique_ptr<LoadedModule>& module : m_modules) {
            if (module->holds(pc)) {
                return module.get();
            }
        }
        auto module = std::make_unique<LoadedModule>();
        ObjectSearch search{pc, module.get(), {}};
        dl_iterate_phdr(findLoadedObject, &search);
        if (!search.found) {
            return nullptr;
        }
        // An object whose file cannot be read is kept without one, and not tried again.
        module->file = MappedFile::open(search.file, [&](std::span<const uint8_t> image, const FileCopy& copy) {
            module->debug = std::make_unique<ModuleDebug>(image, demangleName, &copy);
        });
        m_modules.push_back(std::move(module));
        return m_modules.back().get();
    }

    // Calls fn(module, addresses less the module's bias, their indexes in pcs) once per module
    // (null for addresses in no loaded object).
    template <class Fn>
    void forEachModule(std::span<const uintptr_t> pcs, Fn&& fn) {
        std::vector<LoadedModule*> modules(pcs.size());
        for (size_t i = 0; i < pcs.size(); ++i) {
            modules[i] = moduleOf(pcs[i]);
        }
        std::vector<bool> done(pcs.size(), false);
        std::vector<uint64_t> addresses;
        std::vector<size_t> indexes;
        for (size_t first = 0; first < pcs.size(); ++first) {
            if (done[first]) {
                continue;
            }
            addresses.clear();
            indexes.clear();
            LoadedModule* module = modules[first];
            for (size_t i = first; i < pcs.size(); ++i) {
                if (!done[i] && modules[i] == module) {
                    done[i] = true;
                    addresses.push_back(pcs[i] - (module != nullptr ? module->bias : 0));
                    indexes.push_back(i);
                }
            }
            fn(module, addresses, indexes);
        }
    }

    std::mutex m_mutex;
    std::vector<std::unique_ptr<LoadedModule>> m_modules;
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
    // The value of each address: cached ones from the cache, the others from
    // name(addresses not cached), computed outside the cache's lock and kept.
    template <class Name>
    std::vector<Named> get(std::span<const uintptr_t> pcs, Name&& name) {
        std::vector<Named> named(pcs.size());
        std::vector<uintptr_t> missing;
        std::vector<size_t> indexes;
        {
            std::shared_lock<std::shared_mutex> lock(m_mutex);
            for (size_t i = 0; i < pcs.size(); ++i) {
                auto found = m_named.find(pcs[i]);
                if (found != m_named.end()) {
                    named[i] = found->second;
                } else {
                    missing.push_back(pcs[i]);
                    indexes.push_back(i);
                }
            }
        }
        if (missing.empty()) {
            return named;
        }
        std::vector<Named> computed = name(std::span<const uintptr_t>(missing));
        std::unique_lock<std::shared_mutex> lock(m_mutex);
        for (size_t k = 0; k < missing.size(); ++k) {
            if (m_named.size() >= kMaxEntries) {
                m_named.clear();
            }
            m_named.emplace(missing[k], computed[k]);
            named[indexes[k]] = std::move(computed[k]);
        }
        return named;
    }

private:
    static constexpr size_t kMaxEntries = 4096;
    std::shared_mutex m_mutex;
    std::unordered_map<uintptr_t, Named> m_named;
};

// The logical frames of each address, with file and line.
std::vector<std::vector<StackFrame>> framesAt(std::span<const uintptr_t> pcs) {
    static auto* const cache = new AddressCache<std::vector<StackFrame>>();  // lives as long as the process
    return cache->get(pcs, [](std::span<const uintptr_t> missing) { return symbolizer().frames(missing); });
}

// The symbol table's names of the functions that hold each address.
std::vector<std::string> functionsAt(std::span<const uintptr_t> pcs) {
    static auto* const cache = new AddressCache<std::string>();  // lives as long as the process
    return cache->get(pcs, [](std::span<const uintptr_t> missing) { return symbolizer().functionNames(missing); });
}

}  // namespace

[[gnu::noinline]] std::vector<StackFrame> captureStack(int skipFrames) {
    std::vector<StackFrame> frames;
    PcList list;
    list.skip = skipFrames + 1;  // frame 0 of the unwinder is this function
    _Unwind_Backtrace(collectPc, &list);
    const std::vector<std::vector<StackFrame>> named =
        framesAt(std::span<const uintptr_t>(list.pcs, static_cast<size_t>(list.count)));
    frames.reserve(static_cast<size_t>(list.count) + 8);
    for (const std::vector<StackFrame>& logical : named) {
        frames.insert(frames.end(), logical.begin(), logical.end());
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
    const std::span<const uintptr_t> pcs(list.pcs, static_cast<size_t>(list.count));
    const std::vector<std::string> functions = functionsAt(pcs);
    std::vector<std::string> modules;  // outermost first
    for (size_t i = 0; i < pcs.size(); ++i) {
        std::string_view name = functions[i];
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
            const std::vector<std::vector<StackFrame>> frames = framesAt(pcs.subspan(i, 1));
            module = frames[0].empty() ? std::string() : frames[0].back().file;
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
