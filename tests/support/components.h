// Tests that need a real component which scripts/install-deps.sh installs (a browser, node
// with the identity provider's modules, a wrapper library): without it such a test is skipped,
// and CTest shows it as skipped, not passed (cmake/Components.cmake). The test command
// (scripts/test.sh) installs every component and sets ZB_REQUIRE_COMPONENTS=1: there a missing
// component is a failure, so that a broken installation cannot pass as a run of every test.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <string_view>

namespace zbtest {

inline bool componentsRequired() {
    const char* required = std::getenv("ZB_REQUIRE_COMPONENTS");
    return required != nullptr && std::string_view(required) == "1";
}

}  // namespace zbtest

// Ends the calling test (or its SetUp) for the missing component named by why: a skip, or a
// failure when components are required.
#define ZB_SKIP_FOR_MISSING_COMPONENT(why)                                                          \
    do {                                                                                            \
        if (::zbtest::componentsRequired()) GTEST_FAIL() << "Required component missing: " << (why); \
        GTEST_SKIP() << "Component missing: " << (why);                                             \
    } while (false)
