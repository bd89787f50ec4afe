// A thread's first line is preceded by an empty line, the process's START line (first thread
// only) and a "THREAD:" line, each written separately; checked in fresh child processes.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <string>

#include "tests/support/temp_dir.h"

namespace {

struct ChildOutput {
    std::string log;                             // standard error
    std::map<std::string, std::string> threads;  // "main"/"worker" -> os thread id
};

ChildOutput runChild(const std::string& scenario)
{
    qvtest::TempDir dir;
    const std::string command = std::string("TZ=UTC ") + LOG_FIRST_LINE_CHILD + " " + scenario +
                                " >" + dir.file("out") + " 2>" + dir.file("err");
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
    ChildOutput result;
    std::ifstream err(dir.file("err"), std::ios::binary);
    result.log.assign(std::istreambuf_iterator<char>(err), {});
    std::ifstream out(dir.file("out"));
    for (std::string line; std::getline(out, line);) {
        const auto eq = line.find('=');
        if (eq != std::string::npos) result.threads[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return result;
}

const std::string kStart =
    "********** START ****************************************************";

TEST(LogFirstLine, FirstThreadGetsStartLineOthersOnlyTheirThreadLine)
{
    ASSERT_EQ(kStart.size(), 69u);
    const ChildOutput out = runChild("first-lines");
    const std::string expected =
        "\r\n"
        "03-05 09:07:03.000 INFO  1   " + kStart + "\r\n"
        "03-05 09:07:03.000 DEBUG 1   THREAD: " + out.threads.at("main") + "\r\n"
        "03-05 09:07:03.000 WARN  1   one\r\n"
        "\r\n"
        "03-05 09:07:03.000 DEBUG 2   THREAD: " + out.threads.at("worker") + "\r\n"
        "03-05 09:07:03.000 INFO  2   two\r\n"
        "03-05 09:07:03.000 INFO  1   three\r\n";
    EXPECT_EQ(out.log, expected);
}

TEST(LogFirstLine, SeparatorLinesPassTheLevelGate)
{
    const ChildOutput out = runChild("info-disabled");
    // The first thread arrived while INFO was off: the process never writes its START line.
    const std::string expected =
        "\r\n"
        "03-05 09:07:03.000 WARN  1   one\r\n"
        "\r\n"
        "03-05 09:07:03.000 DEBUG 2   THREAD: " + out.threads.at("worker") + "\r\n"
        "03-05 09:07:03.000 INFO  2   two\r\n";
    EXPECT_EQ(out.log, expected);
}

}  // namespace
