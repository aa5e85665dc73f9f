// The main of every unit-test program. Each test case expects a process of its
// own (process-wide state such as once-flags and caches starts fresh), which
// CTest gives; run directly over more than one case, the program says so in one
// line and then runs them anyway.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

namespace {

class OneProcessNote : public ::testing::EmptyTestEventListener {
    void OnTestIterationStart(const ::testing::UnitTest& unit, int iteration) override
    {
        // CTest sets ZOR_BINARY_DIR for every case it runs.
        if (iteration == 0 && unit.test_to_run_count() > 1 && std::getenv("ZOR_BINARY_DIR") == nullptr)
            std::fprintf(stderr,
                         "note: each test case here needs a process of its own: run them through ctest "
                         "(ctest -R <program>) or one at a time with --gtest_filter=<suite>.<case>\n");
    }
};

}  // namespace

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::UnitTest::GetInstance()->listeners().Append(new OneProcessNote);
    return RUN_ALL_TESTS();
}
