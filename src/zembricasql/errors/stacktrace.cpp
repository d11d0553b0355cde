#include "zembricasql/errors/stacktrace.h"

#include <cxxabi.h>

#include <cstdlib>
#include <iterator>
#include <memory>
#include <shared_mutex>
#include <unordered_map>

#include <backtrace.h>

#include <fmt/format.h>

#include "zembricasql/errors/errors.h"

namespace zembrica {
namespace {

// The symbolizer reads the debug information of the executable and its shared objects on
// first use and caches it; the state cannot be freed, so there is exactly one per process.
backtrace_state* symbolizer() {
    static backtrace_state* const state = backtrace_create_state(nullptr, /*threaded=*/1, nullptr, nullptr);
    return state;
}

void ignoreError(void*, const char*, int) {}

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
};

int collectPc(void* data, uintptr_t pc) {
    auto* list = static_cast<PcList*>(data);
    if (pc == 0 || pc == UINTPTR_MAX) {
        return 0;  // the unwinder's end marker, not a frame
    }
    list->pcs[list->count++] = pc;
    return list->count == kMaxStackFrames ? 1 : 0;
}

struct FrameSink {
    std::vector<StackFrame>* frames;
    uintptr_t pc;
    bool any = false;
    bool lastIsMangled = false;
};

int collectFrame(void* data, uintptr_t, const char* file, int line, const char* function) {
    auto* sink = static_cast<FrameSink*>(data);
    if (function == nullptr && file == nullptr) {
        return 0;  // nothing known; the symbol table is asked below
    }
    sink->any = true;
    sink->frames->push_back(StackFrame{demangle(function), baseName(file), line});
    sink->lastIsMangled = function != nullptr && std::string_view(function).starts_with("_Z");
    return 0;
}

void collectSymbol(void* data, uintptr_t, const char* symbol, uintptr_t, uintptr_t) {
    auto* frame = static_cast<StackFrame*>(data);
    frame->function = demangle(symbol);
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

// The logical frames of one return address, read from the debug information.
std::vector<StackFrame> symbolize(backtrace_state* state, uintptr_t pc) {
    std::vector<StackFrame> frames;
    FrameSink sink{&frames, pc};
    backtrace_pcinfo(state, pc, collectFrame, ignoreError, &sink);
    if (sink.any && !sink.lastIsMangled) {
        // The debug information names some functions (members defined outside their class)
        // without their scope; the symbol of the frame's own function has the full name.
        StackFrame symbol{"", "", 0};
        backtrace_syminfo(state, pc, collectSymbol, ignoreError, &symbol);
        if (!symbol.function.empty() && symbol.function != "?") {
            frames.back().function = std::move(symbol.function);
        }
    }
    if (!sink.any) {
        StackFrame frame{"?", "?", 0};
        backtrace_syminfo(state, pc, collectSymbol, ignoreError, &frame);
        frames.push_back(std::move(frame));
    }
    return frames;
}

// Return addresses already named. Errors tend to come from the same few places, and naming an
// address is the expensive part of a stack text. Bounded: emptied when it grows too large.
class SymbolCache {
public:
    void append(backtrace_state* state, uintptr_t pc, std::vector<StackFrame>& out) {
        {
            std::shared_lock<std::shared_mutex> lock(m_mutex);
            auto found = m_frames.find(pc);
            if (found != m_frames.end()) {
                out.insert(out.end(), found->second.begin(), found->second.end());
                return;
            }
        }
        std::vector<StackFrame> frames = symbolize(state, pc);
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
    backtrace_state* state = symbolizer();
    if (state == nullptr) {
        return frames;
    }
    PcList list;
    // Frame 0 of backtrace_simple is this function.
    backtrace_simple(state, skipFrames + 1, collectPc, ignoreError, &list);
    frames.reserve(static_cast<size_t>(list.count) + 8);
    for (int i = 0; i < list.count; ++i) {
        symbolCache().append(state, list.pcs[i], frames);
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
