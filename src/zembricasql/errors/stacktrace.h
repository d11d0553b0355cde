// The call stack at the point of a failure, for error texts, and the list of modules on the
// stack for the client attributes. Frames are found with the compiler's unwinder. For error
// texts they are named from the debug information inside the loaded object each is in, opened
// when a frame in that object is first named; only the unit that holds a frame and the rows of
// its line table up to the frame's address are read. The symbolizer's state lives as long as
// the process and is shared by all threads. A frame without debug information (the system's
// libraries, whose separate debug files are not read) is named from the symbol table when
// possible ("?" and line 0 otherwise).
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace zembrica {

// One logical frame: an inlined call has its own frame, before the frame it was inlined into.
struct StackFrame {
    std::string function;  // qualified function name (see trimFunctionName), or "?"
    std::string file;      // base name of the source file, or "?"
    int line = 0;
};

inline constexpr int kMaxStackFrames = 64;

// The logical frames of at most kMaxStackFrames physical frames, starting with the caller of
// captureStack when skipFrames is 0 and leaving out skipFrames more frames above it.
std::vector<StackFrame> captureStack(int skipFrames = 0);

// The module names on the caller's stack, outermost first, each once, joined by the
// separator. A frame's module is the first component of its qualified name, taken from the
// symbol table (one name per physical frame; no debug information is read for it); frames of
// the standard library, of the runtime and of unqualified (C) functions are left out; frames of
// the exported C interface (namespace "capi") are named by their source file's base name.
std::string simpleCallStack(std::string_view separator);

// A demangled name without its parameter list, trailing qualifiers, return type and the
// function's own template arguments: "zembrica::Error zembrica::f<int>(int) const" ->
// "zembrica::f".
std::string trimFunctionName(std::string_view demangled);

}  // namespace zembrica
