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
    std::vector<StackFrame> frames = captureStack();
    ASSERT_FALSE(frames.empty());
    EXPECT_NE(frames.front().function.find("CaptureStack_FirstFrameIsTheCaller_Test::TestBody"), std::string::npos)
        << frames.front().function << " " << frames.front().file << ":" << frames.front().line;
    EXPECT_EQ(frames.front().file, "stacktrace_test.cpp");
    EXPECT_GT(frames.front().line, 0);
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

}  // namespace
}  // namespace zembrica
