// Linked into every test program that CTest runs (zb_add_gtests): when a run skipped tests and
// failed none, it ends its output with one line per skipped test behind the marker
// "ZB-TESTS-SKIPPED:", which CTest's SKIP_REGULAR_EXPRESSION matches, so the run shows as
// skipped instead of passed. A run with a failure prints no marker and stays a failure: CTest
// would report a matching run as skipped whatever its exit status.
#include <gtest/gtest.h>

#include <cstdio>

namespace {

class SkipReport : public ::testing::EmptyTestEventListener {
    void OnTestProgramEnd(const ::testing::UnitTest& unit) override {
        if (unit.skipped_test_count() == 0 || !unit.Passed()) return;
        for (int s = 0; s < unit.total_test_suite_count(); ++s) {
            const ::testing::TestSuite& suite = *unit.GetTestSuite(s);
            for (int t = 0; t < suite.total_test_count(); ++t) {
                const ::testing::TestInfo& test = *suite.GetTestInfo(t);
                if (!test.should_run() || !test.result()->Skipped()) continue;
                const char* reason = "";
                for (int p = 0; p < test.result()->total_part_count(); ++p) {
                    if (test.result()->GetTestPartResult(p).skipped()) reason = test.result()->GetTestPartResult(p).message();
                }
                std::printf("ZB-TESTS-SKIPPED: %s.%s: %s\n", suite.name(), test.name(), reason);
            }
        }
        std::fflush(stdout);
    }
};

// Registered before main runs; the listener list owns the listener.
[[maybe_unused]] const bool g_skipReportRegistered = [] {
    ::testing::UnitTest::GetInstance()->listeners().Append(new SkipReport);
    return true;
}();

}  // namespace
