// The stand-in's processes and jobs used from several threads at once, with real processes (also
// under ThreadSanitizer): waiters on one process while it is killed and its handles close, and
// jobs closing while the reapers record and reap their processes.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "platform/advapi32.h"
#include "platform/kernel32.h"
#include "platform/sim/identity.h"
#include "platform/sim/machine.h"
#include "platform/sim/processes.h"
#include "platform/text.h"
#include "tests/support/fake_browser_host.h"

namespace {

using qvplatform::toWide;

class ProcessesConcurrently : public ::testing::Test {
protected:
    void SetUp() override
    {
        qvsim::reset();
        ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token_));
    }
    void TearDown() override
    {
        // The processes are killed before their reaping is awaited, as a fake still running would
        // not be reaped. The handle count is checked before the reset, which closes what is open
        // and would hide a leak, so each test must close its own handles.
        CloseHandle(token_);
        qvsim::killStartedProcesses();
        for (const auto& started : qvsim::startedProcesses())
            EXPECT_TRUE(qvsim::waitUntilReaped(started.pid)) << started.pid;
        EXPECT_EQ(qvsim::openKernelHandles(), 0u);
        qvsim::reset();
    }

    PROCESS_INFORMATION start(const std::string& host, const std::u16string& arguments)
    {
        // The quotes keep a path with spaces in one argument. The line is a local string because
        // the call takes a writable buffer.
        std::u16string line = u"\"" + toWide(host) + u"\"" + arguments;
        STARTUPINFOW startup{};
        startup.cb = sizeof startup;
        PROCESS_INFORMATION started{};
        EXPECT_TRUE(CreateProcessAsUserW(token_, nullptr, line.data(), nullptr, nullptr, FALSE,
                                         NORMAL_PRIORITY_CLASS, nullptr, nullptr, &startup,
                                         &started));
        return started;
    }

    qvtest::ReachableTempDir folder_;
    HANDLE token_ = nullptr;
};

TEST_F(ProcessesConcurrently, WaitersOfOneProcessAllSeeItsEndWhileItsHandlesClose)
{
    const auto host = qvtest::installFakeBrowserHost(folder_.path());
    const auto started = start(host, u"");
    constexpr int kWaiters = 4;
    std::atomic<int> signalled{0};
    std::atomic<int> readers{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kWaiters; ++i) {
        threads.emplace_back([&, i] {
            // Even waiters use the process handle and odd ones the thread handle; the end of the
            // process must signal both.
            if (WaitForSingleObject(i % 2 == 0 ? started.hProcess : started.hThread, INFINITE) ==
                WAIT_OBJECT_0)
                ++signalled;
        });
    }
    threads.emplace_back([&] {
        // Polls the exit code while the process is being killed, and stops once the code is no
        // longer STILL_ACTIVE, which the 9 below brings about.
        DWORD code = STILL_ACTIVE;
        while (code == STILL_ACTIVE && GetExitCodeProcess(started.hProcess, &code)) ++readers;
    });
    ASSERT_TRUE(TerminateProcess(started.hProcess, 9));
    // All waiters and the reader are joined before the handles they use are closed further down.
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(signalled, kWaiters);
    DWORD code = 0;
    ASSERT_TRUE(GetExitCodeProcess(started.hProcess, &code));
    EXPECT_EQ(code, 9u);

    // A waiter whose handle another thread closes keeps waiting on the process, as on Windows.
    const auto second = start(host, u" --fake-exit=5 --fake-lifetime=1");
    // The waiter holds the thread handle while this thread closes the process handle, so the wait
    // must not depend on the other handle staying open. The 20 second limit turns a hang into a
    // failure.
    std::thread waiter([&] { EXPECT_EQ(WaitForSingleObject(second.hThread, 20'000), WAIT_OBJECT_0); });
    EXPECT_TRUE(CloseHandle(second.hProcess));
    waiter.join();
    EXPECT_TRUE(CloseHandle(second.hThread));
    EXPECT_TRUE(CloseHandle(started.hThread));
    EXPECT_TRUE(CloseHandle(started.hProcess));
}

TEST_F(ProcessesConcurrently, JobsCloseWhileTheirProcessesEndAndAreReaped)
{
    constexpr int kJobs = 4;
    std::vector<std::string> hosts;
    std::vector<PROCESS_INFORMATION> started;
    std::vector<HANDLE> jobs;
    for (int i = 0; i < kJobs; ++i) {
        // Each host gets a folder of its own, so that its report can be told from those of the
        // others.
        hosts.push_back(qvtest::installFakeBrowserHost(folder_.path() + "/" + std::to_string(i)));
        // Half of them end on their own at about the time their job closes.
        started.push_back(start(hosts.back(), i % 2 == 0 ? u" --fake-child"
                                                         : u" --fake-child --fake-exit=0"));
        HANDLE job = CreateJobObjectW(nullptr, nullptr);
        JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
        limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
        ASSERT_TRUE(SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits,
                                            sizeof limits));
        ASSERT_TRUE(AssignProcessToJobObject(job, started.back().hProcess));
        jobs.push_back(job);
    }
    std::vector<pid_t> children;
    // The reports are awaited before any job closes, since the child's pid is known only from
    // there and a host killed too early might not have written one.
    for (const auto& host : hosts) {
        const auto report = qvtest::waitForFakeBrowserReport(host);
        ASSERT_TRUE(report);
        children.push_back(report->childPid);
    }

    std::vector<std::thread> threads;
    // Three threads for each job compete: one closes it, one waits for its process and one reads
    // the process records. The index is captured by value because the loop goes on changing it.
    for (int i = 0; i < kJobs; ++i) {
        threads.emplace_back([&, i] { EXPECT_TRUE(CloseHandle(jobs[i])); });
        threads.emplace_back([&, i] {
            EXPECT_EQ(WaitForSingleObject(started[i].hProcess, 20'000), WAIT_OBJECT_0);
        });
        threads.emplace_back([] { (void)qvsim::startedProcesses(); });
    }
    for (auto& thread : threads) thread.join();
    // Only the hosts were assigned to the jobs, yet their children must go too, including those
    // whose host had already ended by itself.
    for (const pid_t child : children) EXPECT_TRUE(qvtest::waitUntilGone(child));
    for (const auto& process : started) {
        EXPECT_TRUE(qvsim::waitUntilReaped(static_cast<int>(process.dwProcessId)));
        CloseHandle(process.hThread);
        CloseHandle(process.hProcess);
    }
}

}  // namespace
