// The test tools that start programs: the running program's standard input, and the browser host
// installed from any program.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <filesystem>

#include "tests/support/fake_browser_host.h"
#include "tests/support/program_run.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace std::chrono_literals;

TEST(RunningProgramInput, LinesReachTheChildAndClosingEndsItsInput)
{
    qvtest::RunningProgram cat("/bin/cat", {});
    cat.writeLine("click 40");
    EXPECT_EQ(cat.readLine(10s), "click 40");
    cat.writeLine("");
    EXPECT_EQ(cat.readLine(10s), "");
    cat.closeInput();
    const qvtest::ProgramRun run = cat.wait();  // cat ends only at the end of its input
    EXPECT_EQ(run.status, 0);
    EXPECT_THROW(cat.writeLine("late"), std::runtime_error);
}

TEST(RunningProgramInput, WritingToAChildThatEndedIsAnError)
{
    qvtest::RunningProgram done("/bin/true", {});
    EXPECT_EQ(done.wait().status, 0);
    // Its input's reading end is gone: the write fails instead of raising SIGPIPE.
    EXPECT_THROW(
        {
            for (int i = 0; i < 100000; ++i) done.writeLine(std::string(1024, 'x'));
        },
        std::runtime_error);
}

mode_t modeOf(const std::string& path)
{
    struct stat info{};
    EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777;
}

TEST(InstallBrowserHost, CopiesAnyProgramIntoAFolderOnlyItsOwnerWrites)
{
    qvtest::ReachableTempDir root;
    const std::string folder = root.path() + "/Program Files/Quorvane/cef";
    const std::string installed = qvtest::installBrowserHost("/bin/echo", folder);
    EXPECT_EQ(installed, folder + "/qvcef");
    EXPECT_EQ(modeOf(installed), 0755u);
    EXPECT_EQ(modeOf(folder), 0755u);
    EXPECT_EQ(modeOf(root.path() + "/Program Files"), 0755u);
    const qvtest::ProgramRun run = qvtest::runProgram(installed, {"copied"});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, "copied\n");

    // The fake keeps its folder writable by every account, for its report.
    const std::string fake = qvtest::installFakeBrowserHost(root.path() + "/fake");
    EXPECT_EQ(modeOf(root.path() + "/fake"), 0777u);
    EXPECT_EQ(modeOf(fake), 0755u);

    EXPECT_THROW(qvtest::installBrowserHost(root.path() + "/missing", folder), std::runtime_error);
}

}  // namespace
