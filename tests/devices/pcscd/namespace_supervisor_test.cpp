// The namespace supervisor of the pcscd tests with two runs at once, as CTest starts the pcscd
// integration test and the card road: the run that created the socket folder ends while the other
// still works in its private tmpfs on it, and that tmpfs must stay.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "tests/devices/pcscd/namespace_supervisor.h"
#include "tests/devices/pcscd/private_namespaces.h"
#include "tests/support/temp_dir.h"

namespace {

using qvtest::pcscd::ScenarioRun;

// A shell script the supervisor can exec, with `body` after the interpreter line.
std::string script(const qvtest::TempDir& dir, const std::string& name, const std::string& body)
{
    const std::string path = dir.write(name, "#!/bin/sh\n" + body);
    ::chmod(path.c_str(), 0755);
    return path;
}

// What a run's status says, for a failure message.
std::string described(const ScenarioRun& run)
{
    if (!run.ended) return "did not end";
    if (WIFEXITED(run.status))
        return "exited with " + std::to_string(WEXITSTATUS(run.status)) + " " + run.setupFailure;
    return "ended by signal " + std::to_string(WTERMSIG(run.status));
}

bool exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

// Waits, in real time and up to `limit`, for the file at `path`; whether it appeared.
bool appears(const std::string& path, std::chrono::seconds limit)
{
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!exists(path)) {
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

TEST(NamespaceSupervisorTest, ARunEndingLeavesTheSocketFolderAnotherRunIsMountedOn)
{
    const std::string reason = qvtest::pcscd::unavailableReason();
    if (!reason.empty()) GTEST_SKIP() << reason;

    const qvtest::TempDir dir;
    // A folder no run has created yet, as pcscd's on a machine whose pcscd never ran.
    const std::string folder = dir.file("sockets");
    const std::string first = script(dir, "first.sh",
        "touch '" + dir.file("first-started") + "'\n"
        "i=0; until [ -e '" + dir.file("second-mounted") + "' ]; do\n"
        "  sleep 0.05; i=$((i+1)); [ $i -gt 600 ] && exit 11\n"
        "done\n"
        "exit 0\n");
    const std::string second = script(dir, "second.sh",
        "touch '" + folder + "/mine' || exit 10\n"
        "touch '" + dir.file("second-mounted") + "'\n"
        "i=0; until [ -e '" + dir.file("first-ended") + "' ]; do\n"
        "  sleep 0.05; i=$((i+1)); [ $i -gt 600 ] && exit 11\n"
        "done\n"
        "[ -e '" + folder + "/mine' ] || exit 12\n"
        "exit 0\n");

    constexpr auto kRunTime = std::chrono::seconds(60);
    auto firstRun = std::async(std::launch::async, [&] {
        return qvtest::pcscd::runInPrivateNamespaces(first, kRunTime, folder);
    });
    const bool firstStarted = appears(dir.file("first-started"), std::chrono::seconds(30));
    auto secondRun = std::async(std::launch::async, [&] {
        return qvtest::pcscd::runInPrivateNamespaces(second, kRunTime, folder);
    });
    const ScenarioRun firstResult = firstRun.get();
    qvtest::writeFile(dir.file("first-ended"), "");
    const ScenarioRun secondResult = secondRun.get();

    ASSERT_TRUE(firstStarted) << "the first run's program did not start within 30 s";
    if (WIFEXITED(firstResult.status) && WEXITSTATUS(firstResult.status) == 3)
        GTEST_SKIP() << "the private namespaces could not be set up: " << firstResult.setupFailure;
    EXPECT_TRUE(firstResult.ended && WIFEXITED(firstResult.status) && WEXITSTATUS(firstResult.status) == 0)
        << "the first run " << described(firstResult);
    EXPECT_TRUE(secondResult.ended && WIFEXITED(secondResult.status) && WEXITSTATUS(secondResult.status) == 0)
        << "the second run " << described(secondResult)
        << " (12: its tmpfs was detached when the first run ended)";
    EXPECT_TRUE(exists(folder)) << "the socket folder was removed";
}

}  // namespace
