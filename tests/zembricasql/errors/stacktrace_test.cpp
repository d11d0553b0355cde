#include "zembricasql/errors/stacktrace.h"

#include <gtest/gtest.h>

namespace outer_module {
[[gnu::noinline]] std::string callInner();
}

namespace inner_module {
[[gnu::noinline]] std::string modules() {
    std::string list = zembrica::simpleCallStack(" ");
    asm volatile("");
    return list;
}
}  // namespace inner_module

namespace outer_module {
std::string callInner() {
    std::string list = inner_module::modules();
    asm volatile("");
    return list;
}
}  // namespace outer_module

// A frame of the exported interface's namespace is listed by its source file.
namespace capi {
[[gnu::noinline]] std::string callFromInterface() {
    std::string list = outer_module::callInner();
    asm volatile("");
    return list;
}
}  // namespace capi

namespace inlining {
// The stack seen from inside a function inlined into its caller: the inlined function and the
// caller are separate frames, the caller's at the line of the call.
[[gnu::always_inline]] inline std::vector<zembrica::StackFrame> inlinedCapture() {
    return zembrica::captureStack();
}
constexpr int kCallLine = __LINE__ + 2;
[[gnu::noinline]] std::vector<zembrica::StackFrame> callerOfInlined() {
    std::vector<zembrica::StackFrame> frames = inlinedCapture();
    asm volatile("");
    return frames;
}
}  // namespace inlining

namespace zembrica {
namespace {

TEST(TrimFunctionName, Table) {
    struct Case {
        const char* name;
        const char* demangled;
        const char* trimmed;
    };
    const Case cases[] = {
        {"plain", "zembrica::f(int, char const*)", "zembrica::f"},
        {"const member", "zembrica::A::g() const", "zembrica::A::g"},
        {"template with return type", "zembrica::Error zembrica::formatError<int>(fmt::v9::basic_format_string<char, int>, int&&)",
         "zembrica::formatError"},
        {"member template of a class template", "void std::vector<int, std::allocator<int> >::emplace_back<int>(int&&)",
         "std::vector<int, std::allocator<int> >::emplace_back"},
        {"abi tag", "zembrica::f[abi:cxx11](int)", "zembrica::f"},
        {"arrow operator", "zembrica::Ptr::operator->() const", "zembrica::Ptr::operator->"},
        {"shift operator", "zembrica::operator<<(std::ostream&, zembrica::Error const&)", "zembrica::operator<<"},
        {"lambda call operator", "zembrica::h()::{lambda(int)#1}::operator()(int) const",
         "zembrica::h()::{lambda(int)#1}::operator()"},
        {"anonymous namespace", "(anonymous namespace)::k(int)", "(anonymous namespace)::k"},
        {"no parameter list (symbol table)", "main", "main"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(trimFunctionName(c.demangled), c.trimmed) << c.name;
    }
}

TEST(CaptureStack, FirstFrameIsTheCaller) {
    constexpr int kCaptureLine = __LINE__ + 1;
    std::vector<StackFrame> frames = captureStack();
    ASSERT_FALSE(frames.empty());
    EXPECT_NE(frames.front().function.find("CaptureStack_FirstFrameIsTheCaller_Test::TestBody"), std::string::npos)
        << frames.front().function << " " << frames.front().file << ":" << frames.front().line;
    EXPECT_EQ(frames.front().file, "stacktrace_test.cpp");
    EXPECT_EQ(frames.front().line, kCaptureLine);
}

TEST(CaptureStack, InlinedCallIsItsOwnFrameAtTheCallLine) {
    std::vector<StackFrame> frames = inlining::callerOfInlined();
    ASSERT_GE(frames.size(), 2u);
    EXPECT_EQ(frames[0].function, "inlining::inlinedCapture");
    EXPECT_EQ(frames[0].file, "stacktrace_test.cpp");
    EXPECT_EQ(frames[1].function, "inlining::callerOfInlined");
    EXPECT_EQ(frames[1].file, "stacktrace_test.cpp");
    EXPECT_EQ(frames[1].line, inlining::kCallLine);
}

// Frames of the C library, which carries no debug information of its own, are named from its
// symbol table, and every frame has the shape the stack lines print.
TEST(CaptureStack, FramesWithoutDebugInformationKeepTheirShape) {
    std::vector<StackFrame> frames = captureStack();
    bool startMain = false;
    for (const StackFrame& frame : frames) {
        EXPECT_FALSE(frame.function.empty());
        EXPECT_FALSE(frame.file.empty());
        EXPECT_GE(frame.line, 0);
        startMain = startMain || frame.function == "__libc_start_main";
    }
    EXPECT_TRUE(startMain);
}

TEST(SimpleCallStack, ModulesOutermostFirstWithoutRuntime) {
    std::string list = outer_module::callInner();
    size_t outer = list.find("outer_module");
    size_t inner = list.find("inner_module");
    ASSERT_NE(outer, std::string::npos) << list;
    ASSERT_NE(inner, std::string::npos) << list;
    EXPECT_LT(outer, inner) << list;
    // simpleCallStack itself (namespace zembrica) is not the last, innermost module.
    EXPECT_TRUE(list.ends_with("outer_module inner_module")) << list;
    EXPECT_EQ(list.find("std"), std::string::npos) << list;
}

TEST(SimpleCallStack, InterfaceFramesAreNamedByTheirFile) {
    std::string list = capi::callFromInterface();
    EXPECT_TRUE(list.ends_with("stacktrace_test.cpp outer_module inner_module")) << list;
}

}  // namespace
}  // namespace zembrica
