// The test main's per-case runner, on a sample program: each case in a fresh process, the
// failures of a case's process reported by name, the others run all the same.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/program_run.h"

namespace {

using Environment = std::map<std::string, std::optional<std::string>>;

qvtest::ProgramRun runSample(const std::vector<std::string>& arguments,
                             const Environment& environment = {})
{
    return qvtest::runProgram(QV_SAMPLE_PROGRAM, arguments, environment);
}

size_t count(const std::string& text, const std::string& part)
{
    size_t found = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++found;
    return found;
}

TEST(ProcessPerCase, EachCaseStartsFromAFreshProcess)
{
    const qvtest::ProgramRun run = runSample({"--qv_process_per_case"});
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_EQ(count(run.out, "[       OK ] Sample."), 6u) << run.out;
    EXPECT_NE(run.out.find("[ PROCESSES] 6 cases, each in a process of its own; 0 failed."),
              std::string::npos)
        << run.out;
    EXPECT_EQ(run.out.find("NeverRuns"), std::string::npos) << run.out;

    // The same cases in one process: the second sees the first's state, so the check above is
    // one that can fail.
    const qvtest::ProgramRun shared = runSample({});
    EXPECT_NE(shared.status, 0);
    EXPECT_NE(shared.out.find("[  FAILED  ] Sample.Second"), std::string::npos) << shared.out;
}

TEST(ProcessPerCase, AFailedCaseIsNamedAndTheOthersStillRun)
{
    struct Row {
        const char* variable;
        std::vector<std::string> extraArguments;
        const char* failure;
        size_t passedCases;  // the cases GoogleTest saw pass, the failed one's process aside
    };
    const Row rows[] = {
        {"QV_SAMPLE_FAIL", {}, "[  FAILED  ] Sample.Fails: exited with 1", 5},
        {"QV_SAMPLE_CRASH", {}, "[  FAILED  ] Sample.Crashes: ended by signal 6", 5},
        // The case passes; the leak check at the end of its process fails it.
        {"QV_SAMPLE_LEAK", {}, "[  FAILED  ] Sample.Leaks: exited with", 6},
        {"QV_SAMPLE_HANG", {"--qv_case_timeout=1"}, "[  FAILED  ] Sample.Hangs: ran out of its 1 s",
         5},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.variable);
        std::vector<std::string> arguments = {"--qv_process_per_case"};
        arguments.insert(arguments.end(), row.extraArguments.begin(), row.extraArguments.end());
        const auto started = std::chrono::steady_clock::now();
        const qvtest::ProgramRun run = runSample(arguments, {{row.variable, "1"}});
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(60));
        EXPECT_EQ(run.status, 1) << run.out << run.err;
        EXPECT_NE(run.out.find(row.failure), std::string::npos) << run.out;
        EXPECT_NE(run.out.find("6 cases, each in a process of its own; 1 failed:"),
                  std::string::npos)
            << run.out;
        EXPECT_EQ(count(run.out, "[       OK ] Sample."), row.passedCases) << run.out;
    }
}

TEST(ProcessPerCase, TheFilterAndTheShardSelectTheCases)
{
    const qvtest::ProgramRun some =
        runSample({"--qv_process_per_case", "--gtest_filter=Sample.?ails:*Second*-*.Fails"},
                  {{"QV_SAMPLE_FAIL", "1"}});
    EXPECT_EQ(some.status, 0) << some.out;
    EXPECT_NE(some.out.find("[       OK ] Sample.Second"), std::string::npos) << some.out;
    EXPECT_NE(some.out.find("1 case, each in a process of its own; 0 failed."),
              std::string::npos)
        << some.out;

    // A filter that selects nothing is no pass.
    const qvtest::ProgramRun none = runSample({"--qv_process_per_case", "--gtest_filter=Nothing.*"});
    EXPECT_EQ(none.status, 1) << none.out;
    EXPECT_NE(none.out.find("no case matches the filter"), std::string::npos) << none.out;

    // Two shards run every case once between them.
    std::string both;
    for (const char* index : {"0", "1"}) {
        const qvtest::ProgramRun shard = runSample(
            {"--qv_process_per_case"}, {{"GTEST_TOTAL_SHARDS", "2"}, {"GTEST_SHARD_INDEX", index}});
        EXPECT_EQ(shard.status, 0) << shard.out;
        EXPECT_EQ(count(shard.out, "[       OK ] Sample."), 3u) << shard.out;
        both += shard.out;
    }
    for (const char* name : {"First", "Second", "Fails", "Crashes", "Leaks", "Hangs"})
        EXPECT_EQ(count(both, std::string("[       OK ] Sample.") + name), 1u) << name;
    const qvtest::ProgramRun badShard = runSample(
        {"--qv_process_per_case"}, {{"GTEST_TOTAL_SHARDS", "2"}, {"GTEST_SHARD_INDEX", "2"}});
    EXPECT_EQ(badShard.status, 1) << badShard.out;

    const qvtest::ProgramRun refused = runSample({"--qv_process_per_case", "--qv_case_timeout=x"});
    EXPECT_EQ(refused.status, 2);
    EXPECT_NE(refused.err.find("--qv_case_timeout=x is not a number of seconds"),
              std::string::npos)
        << refused.err;
}

}  // namespace
