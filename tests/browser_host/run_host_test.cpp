// RunHost from start to end over the recording back end: helper processes, a start the engine
// refuses, and a run whose window is closed.
#include <gtest/gtest.h>

#include "browser_host/cef/cef_command_line.h"
#include "browser_host/run_host.h"
#include "browser_host/simple_handler.h"
#include "tests/browser_host/recording_backend.h"

namespace {

using qvcef::testing::RecordingBackend;

// Builds argc and argv as main would get them: {"--type=gpu"} gives argc 2 and argv {"qvcef",
// "--type=gpu", null}, the closing null not counted.
int runHost(std::vector<std::string> arguments)
{
    arguments.insert(arguments.begin(), "qvcef");
    std::vector<char*> argv;
    // The pointers are taken only after the insert, which may move the strings; `arguments` must
    // then stay unchanged until RunHost returns.
    for (std::string& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    return RunHost(static_cast<int>(arguments.size()), argv.data());
}

TEST(RunHost, HelperProcessTypeEndsAtOnce)
{
    RecordingBackend backend;
    qvcef::BackendScope scope(backend);
    EXPECT_EQ(runHost({"--type=gpu"}), 0);
    EXPECT_TRUE(backend.calls.empty());
    EXPECT_FALSE(CefCommandLine::GetGlobalCommandLine());
}

TEST(RunHost, FailedInitializationReturnsTheEnginesExitCode)
{
    RecordingBackend backend;
    qvcef::BackendScope scope(backend);
    backend.failInitialize = true;
    backend.exitCode = 1;
    EXPECT_EQ(runHost({"--url=https://idp.test/reset"}), 1);
    // The whole list is compared, so a message loop or CefShutdown call after the refused start
    // would fail here too.
    EXPECT_EQ(backend.calls, (std::vector<std::string>{"CefInitialize(no_sandbox=true)"}));
    EXPECT_TRUE(backend.browsers.empty());
    EXPECT_TRUE(backend.windows.empty());
}

TEST(RunHost, NoBackEndIsAFailedStart)
{
    EXPECT_EQ(runHost({"--url=https://idp.test/reset"}), 1);
}

TEST(RunHost, ClosingTheOnlyWindowEndsTheRunAndReleasesEverything)
{
    const struct {
        std::vector<std::string> arguments;
    } cases[] = {{{"--url=https://idp.test/reset"}}, {{"--url=https://idp.test/reset", "--use-native"}},
        {{"--use-alloy-style"}}};
    for (const auto& c : cases) {
        RecordingBackend backend;
        qvcef::BackendScope scope(backend);
        // Only the second row has two arguments, so the count picks the close event; a new
        // two-argument row would also be closed as native.
        const bool native = c.arguments.size() > 1;
        // Queued before the run because runHost blocks until the loop ends; the captured locals
        // outlive that call.
        backend.tasks.push_back([&] {
            ASSERT_NE(HostHandler::GetInstance(), nullptr);
            if (native) {
                backend.raiseBrowserClose(*backend.browsers.at(0));
            } else {
                backend.raiseWindowClose(*backend.windows.at(0));
            }
        });
        EXPECT_EQ(runHost(c.arguments), 0);
        EXPECT_FALSE(backend.loopRanDry);
        // Guards the index below: with fewer than two calls, size() - 2 would wrap around.
        ASSERT_GE(backend.calls.size(), 2u);
        EXPECT_EQ(backend.calls[backend.calls.size() - 2], "CefQuitMessageLoop");
        EXPECT_EQ(backend.calls.back(), "CefShutdown");
        // Nothing of the program is left: the handler is gone, the back end holds nothing.
        EXPECT_EQ(HostHandler::GetInstance(), nullptr);
        // Counted while `backend` is still alive, so its own destruction can't hide a reference
        // left behind.
        EXPECT_EQ(backend.heldReferences(), 0u);
        EXPECT_FALSE(CefCommandLine::GetGlobalCommandLine());
    }
}

}  // namespace
