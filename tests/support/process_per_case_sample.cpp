// A test program for the per-case runner of the test main (process_per_case_test.cpp): its
// cases pass unless the environment asks one of them to fail in a given way.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>

namespace {

int casesSeenByThisProcess = 0;
int* volatile leakedBlock = nullptr;

bool asked(const char* name) { return std::getenv(name) != nullptr; }

TEST(Sample, First) { EXPECT_EQ(++casesSeenByThisProcess, 1); }

TEST(Sample, Second) { EXPECT_EQ(++casesSeenByThisProcess, 1); }

TEST(Sample, Fails)
{
    if (asked("QV_SAMPLE_FAIL")) ADD_FAILURE() << "failing as asked";
}

TEST(Sample, Crashes)
{
    if (asked("QV_SAMPLE_CRASH")) std::abort();
}

TEST(Sample, Leaks)
{
    if (asked("QV_SAMPLE_LEAK")) {
        leakedBlock = new int[64];
        leakedBlock = nullptr;  // the only pointer to the block is gone
    }
}

TEST(Sample, Hangs)
{
    if (asked("QV_SAMPLE_HANG")) pause();
}

TEST(Sample, DISABLED_NeverRuns) { ADD_FAILURE() << "a disabled case ran"; }

}  // namespace
